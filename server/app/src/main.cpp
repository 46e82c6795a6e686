// quenwick [--home DIR] [--headless | --test-email] and quenwickd [--home DIR] [--test-email]
//
// Headless mode runs the server core with the event log on standard output; SIGINT and SIGTERM
// lead to the same orderly stop as the Exit command. quenwickd is built from this file without
// the window and links no Qt.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/event_sound.h"
#include "quenwick/alarm_email.h"
#include "quenwick/db_connection.h"
#include "quenwick/server.h"
#include "quenwick/server_lifecycle.h"
#include "quenwick/settings.h"
#ifdef QUENWICK_WITH_WINDOW
#include "quenwick/window_main.h"
#else
#include "quenwick/service_status.h"
#include "service_notify.h"
#endif

namespace {

#ifdef QUENWICK_WITH_WINDOW
constexpr const char* kProgram = "quenwick";
constexpr const char* kUsage = "usage: quenwick [--home DIR] [--headless | --test-email]\n";
#else
constexpr const char* kProgram = "quenwickd";
constexpr const char* kUsage = "usage: quenwickd [--home DIR] [--test-email]\n";
#endif

constexpr const char* kHelp =
    "Monitors temperature and humidity loggers on an RS485 bus and over TCP, stores their\n"
    "readings in the database, sends alarm e-mails and renders PDF reports.\n"
    "\n"
    "  --home DIR     program directory (settings file, Log/); default $QUENWICK_HOME, else the\n"
    "                 executable's folder\n"
#ifdef QUENWICK_WITH_WINDOW
    "  --headless     no window: the event log goes to standard output; SIGINT or SIGTERM stops\n"
#else
    "  --headless     accepted for compatibility; this program never shows a window\n"
#endif
    "  --test-email   sends the test e-mail with the settings file's SMTP section\n"
    "  --version      prints the version and exits\n"
    "  --help         prints this text and exits\n";

struct Options {
    std::string home;
    bool headless = false;
    bool testEmail = false;
    bool version = false;
    bool help = false;
};

void usage() {
    std::fputs(kUsage, stderr);
}

// Returns false on an unknown or incomplete option.
bool parseOptions(int argc, char** argv, Options& options) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--headless") {
            options.headless = true;
        } else if (arg == "--version") {
            options.version = true;
        } else if (arg == "--help") {
            options.help = true;
        } else if (arg == "--test-email") {
            options.testEmail = true;
        } else if (arg == "--home" && i + 1 < argc) {
            options.home = argv[++i];
        } else if (arg.rfind("--home=", 0) == 0) {
            options.home = arg.substr(7);
        } else {
            return false;
        }
    }
    return true;
}

#ifdef QUENWICK_WITH_WINDOW
bool haveDisplay() {
    for (const char* name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"}) {
        const char* value = std::getenv(name);
        if (value != nullptr && *value != '\0')
            return true;
    }
    return false;
}
#endif

// Prints every new log line once, in order, on a thread of its own: a logging thread only wakes
// it, so a terminal or pipe that does not keep up never holds up an engine. Lines are copied
// from the log and written after.
class TerminalSink final : public quenwick::ServerSink {
public:
    explicit TerminalSink(quenwick::ServerApp& app) : app_(app), printer_([this] { run(); }) {}
    ~TerminalSink() override { stop(); }

    void logChanged() override {
        {
            std::lock_guard lock(wakeLock_);
            pending_ = true;
        }
        wake_.notify_one();
    }

    /// Prints what is left and ends the printing thread.
    void stop() {
        {
            std::lock_guard lock(wakeLock_);
            stopping_ = true;
        }
        wake_.notify_one();
        if (printer_.joinable())
            printer_.join();
    }

private:
    void run() {
        for (;;) {
            bool last = false;
            {
                std::unique_lock lock(wakeLock_);
                wake_.wait(lock, [this] { return pending_ || stopping_; });
                pending_ = false;
                last = stopping_;
            }
            printNew();
            if (last)
                return;
        }
    }

    void printNew() {
        std::string lines;
        {
            const quenwick::LogCopy copy = app_.log.copySince(printed_);
            printed_ = copy.first + copy.entries.size();
            for (const quenwick::LogEntry& line : copy.entries) {
                const quenwick::LogEntry* entry = &line;
                std::tm t{};
                quenwick::toLocalTime(entry->time, t);
                char stamp[64];
                std::snprintf(stamp, sizeof stamp, "%4d-%02d-%02d %2d:%02d:%02d", t.tm_year + 1900,
                              t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
                lines += stamp;
                lines += ' ';
                lines += quenwick::logSourceName(entry->source);
                lines += ' ';
                lines += entry->text;
                lines += '\n';
            }
        }
        if (lines.empty())
            return;
        std::fwrite(lines.data(), 1, lines.size(), stdout);
        std::fflush(stdout);
    }

    quenwick::ServerApp& app_;
    std::mutex wakeLock_;
    std::condition_variable wake_;
    bool pending_ = false;
    bool stopping_ = false;
    std::uint64_t printed_ = 0;  // sequence number of the next entry to print; printer only
    std::thread printer_;        // last: starts once the members above exist
};

#ifndef QUENWICK_WITH_WINDOW
constexpr int kListenerAttempts = 5;
constexpr std::uint32_t kListenerPauseMs = 2000;
// Without a watchdog interval from the manager, a thread still after this long is reported.
constexpr std::uint32_t kStuckAfterMs = 15000;
#endif

std::atomic<bool> stopSignal{false};
static_assert(std::atomic<bool>::is_always_lock_free);
// While the start sequence runs, a signal also ends its database wait. It does not set
// stopRequested: a signal that comes after the wait must still stop the engines through
// requestStop, which logs the stop.
std::atomic<std::atomic<bool>*> startStopFlag{nullptr};

extern "C" void onStopSignal(int) {
    stopSignal.store(true);
    if (std::atomic<bool>* flag = startStopFlag.load())
        flag->store(true);
}

int runHeadless(const Options& options) {
    quenwick::Server server(quenwick::AppPaths::locate(options.home));
    quenwick::ServerApp& app = server.app;
    if (!quenwick::prepareLogDirectory(app.paths)) {
        std::fprintf(stderr, "%s: cannot create %s\n", kProgram, app.paths.logDirectory.c_str());
    }
    if (!quenwick::loadSettings(app)) {
        std::fprintf(stderr, "%s: cannot write %s\n", kProgram, app.paths.settingsPath.c_str());
    }

    TerminalSink sink(app);
    app.sink = &sink;

    struct sigaction action {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);

#ifndef QUENWICK_WITH_WINDOW
    // Under systemd: ready once the start sequence has run, then a watchdog ping and the state
    // line from every supervision tick.
    quenwick::ServiceNotifier notifier;
    notifier.status("starting: connecting to database");
#endif
    startStopFlag = &app.startInterrupted;
    // The start sequence runs beside this thread: a connect to a database address that does not
    // answer takes seconds to time out, and a stop must not wait for it. Nothing has started yet
    // that a stop would have to wind down, so the process ends at once then.
    std::atomic<int> startOutcome{-1};
    std::thread starter([&] { startOutcome = quenwick::runStartSequence(server) ? 1 : 0; });
    while (startOutcome.load() < 0) {
        if (app.startInterrupted.load()) {
            // The sequence sees the stop itself and returns at once, unless a connect holds it:
            // a sequence that returns (it may already have started the engines) gets the
            // orderly stop below; only one stuck in a connect ends the process here.
            for (int waited = 0; waited < 250 && startOutcome.load() < 0; waited += 10)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            if (startOutcome.load() >= 0)
                break;
#ifndef QUENWICK_WITH_WINDOW
            notifier.stopping();
#endif
            sink.stop();
            std::fflush(stdout);
            std::_Exit(0);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    starter.join();
    const bool started = startOutcome.load() == 1;
    startStopFlag = nullptr;
    if (!started) {
#ifndef QUENWICK_WITH_WINDOW
        notifier.status(quenwick::kDatabaseFailedText);
#endif
        app.sink = nullptr;
        sink.stop();
        if (stopSignal.load())
            return 0;  // stopped while waiting for the database
        std::fprintf(stderr, "%s\n", quenwick::kDatabaseFailedText);
        return 1;
    }
#ifndef QUENWICK_WITH_WINDOW
    // The service is there for its loggers: it is not ready while nothing listens. A port still
    // held by a process on its way out is tried again; one that stays taken ends the process
    // with a failure, so that the manager restarts it.
    bool listenerFailed = false;
    if (!app.networkOk.load()) {
        notifier.status("starting: network port " + std::to_string(app.networkPort.load()) +
                        " cannot be opened");
        listenerFailed =
            !quenwick::retryListener(server, kListenerAttempts, kListenerPauseMs, stopSignal);
        if (listenerFailed && !stopSignal.load()) {
            app.log.appendFormat(quenwick::COLOR_FAILURE, quenwick::LOG_SYSTEM,
                                 "Network port %d cannot be opened; the server stops.",
                                 int(app.networkPort.load()));
            std::fprintf(stderr, "%s: network port %d cannot be opened\n", kProgram,
                         int(app.networkPort.load()));
        }
    }
#endif
    std::unique_ptr<platform::EventSound> sound = platform::makeSystemSound();
#ifdef QUENWICK_WITH_WINDOW
    quenwick::runSupervisionLoop(app, *sound, stopSignal);
#else
    quenwick::ServiceState state = quenwick::openedServiceState(server);
    if (listenerFailed)
        app.requestStop();
    else
        notifier.ready(quenwick::serviceStatusText(state));
    // A thread that has stopped moving stops the pings, half a watchdog interval on.
    const std::uint64_t interval = quenwick::ServiceNotifier::watchdogIntervalMs();
    quenwick::ProgressWatch watch(
        app.log, app.clock,
        interval != 0 ? static_cast<std::uint32_t>(interval / 2) : kStuckAfterMs);
    quenwick::watchEngineThreads(server, watch);
    quenwick::runSupervisionLoop(app, *sound, stopSignal, [&] {
        if (watch.tick())
            notifier.watchdog();
        if (app.stopRequested.load()) {
            notifier.stopping();
            return;
        }
        state = quenwick::readServiceState(server, state);
        notifier.status(quenwick::serviceStatusText(state));
    });
#endif
    sound->cancel();
    app.sink = nullptr;
    sink.stop();
#ifndef QUENWICK_WITH_WINDOW
    if (listenerFailed && !stopSignal.load())
        return 1;
#endif
    return 0;
}

class PrintingOwner final : public quenwick::MessageSink {
public:
    void showMessage(const std::string& text, const std::string& caption) override {
        std::printf("%s: %s\n", caption.c_str(), text.c_str());
    }
};

// The SMTP dialog's test e-mail with the settings file's SMTP section; 0 when every batch went out.
int runTestEmail(const Options& options) {
    quenwick::ServerApp app(quenwick::AppPaths::locate(options.home));
    quenwick::loadSettings(app);
    quenwick::DbConnection db;
    if (!db.Open(app.database)) {
        std::fprintf(stderr, "%s\n", quenwick::kDatabaseFailedText);
        return 1;
    }
    PrintingOwner owner;
    return quenwick::SendTestEmail(db, owner, app.smtp) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!parseOptions(argc, argv, options)) {
        usage();
        return 2;
    }
    // Both answer without reading settings or touching the database.
    if (options.help) {
        std::printf("%s%s", kUsage, kHelp);
        return 0;
    }
    if (options.version) {
        std::printf("%s %s\n", kProgram, QUENWICK_VERSION);
        return 0;
    }
    if (options.testEmail)
        return runTestEmail(options);
#ifdef QUENWICK_WITH_WINDOW
    if (!options.headless && haveDisplay())
        return quenwick::runWindow(argc, argv, options.home);
#else
    (void)argc;
#endif
    return runHeadless(options);
}
