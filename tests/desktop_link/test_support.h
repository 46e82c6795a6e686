#pragma once
// Shared pieces of the link suites: a scripted port for the pure logic, a recorder of what a
// session reports, loggersim as a child process on a pseudo-terminal, and an event-loop wait.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "file_size_limit.h"
#include "protocol/frame.h"
#include "protocol/payloads.h"
#include "protocol/samples.h"
#include "sorvane/home.h"
#include "sorvane/link_session.h"

extern char** environ;

// Readable failure output for Qt's text types.
inline void PrintTo(const QString& text, std::ostream* os) {
    *os << '"' << text.toStdString() << '"';
}
inline void PrintTo(const QByteArray& bytes, std::ostream* os) {
    *os << bytes.toHex(' ').toStdString();
}
inline void PrintTo(const QStringList& list, std::ostream* os) {
    *os << '{' << list.join(QStringLiteral(", ")).toStdString() << '}';
}

namespace sorvane::test {

using Bytes = std::vector<std::uint8_t>;
using SteadyClock = std::chrono::steady_clock;

/// Bound for anything that should happen at once on a real line; only a failing test waits it.
inline constexpr int kWaitMs = 5000;

inline int remainingMs(SteadyClock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

using desktoptest::FileSizeLimit;

/// Runs the event loop until done() holds; false when the bound passed first.
inline bool spinUntil(const std::function<bool()>& done, int boundMs = kWaitMs) {
    const auto deadline = SteadyClock::now() + std::chrono::milliseconds(boundMs);
    while (!done()) {
        if (remainingMs(deadline) == 0)
            return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
    }
    return true;
}

/// A port whose line the test plays: written frames are kept, received bytes are handed in.
class FakePort final : public LinkPort {
public:
    bool open(const QString& name) override {
        if (failOpen)
            return false;
        openedName = name;
        open_ = true;
        return true;
    }
    void close() override { open_ = false; }
    bool isOpen() const override { return open_; }
    bool write(std::span<const std::uint8_t> bytes) override {
        written.emplace_back(bytes.begin(), bytes.end());
        return open_;
    }
    std::size_t read(std::span<std::uint8_t> into) override {
        readSizes.push_back(into.size());
        const std::size_t n = std::min(into.size(), pending.size());
        std::copy_n(pending.begin(), n, into.begin());
        pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(n));
        return n;
    }
    std::size_t bytesAvailable() const override { return pending.size(); }
    QString errorString() const override { return QStringLiteral("fake"); }

    /// The line delivers bytes (one notification for all of them).
    void deliver(const Bytes& bytes) {
        pending.insert(pending.end(), bytes.begin(), bytes.end());
        emit received();
    }
    void lose() {
        open_ = false;
        emit lost(QStringLiteral("gone"));
    }
    /// A modem line changed, the ring indicator came on or a break arrived.
    void signalLine(LineEvent event) { emit lineEvent(event); }

    bool failOpen = false;
    QString openedName;
    std::vector<Bytes> written;
    std::vector<std::size_t> readSizes;
    std::deque<std::uint8_t> pending;

private:
    bool open_ = false;
};

/// Everything a session reports, in order.
struct Recorder {
    struct Message {
        LinkMessage kind;
        QString text;
        QString title;
    };
    std::vector<Message> messages;
    std::vector<QByteArray> sent, received, bad;
    std::vector<QString> sentDumps, receivedDumps, titles;
    std::vector<std::pair<int, int>> progress;
    std::vector<QString> finished;
    int failed = 0, opened = 0, closed = 0, cleared = 0;
    std::vector<protocol::DeviceInfo> infos;
    std::vector<protocol::RecordParams> params;
    std::vector<QByteArray> samples;
    std::vector<RecordAppend> sampleOutcomes;
    std::vector<QList<PortEntry>> rediscovered;

    explicit Recorder(LinkSession& s) {
        QObject::connect(&s, &LinkSession::message,
                         [this](LinkMessage k, const QString& t, const QString& title) {
                             messages.push_back({k, t, title});
                         });
        QObject::connect(&s, &LinkSession::frameSent,
                         [this](const QByteArray& b, const QString& d) {
                             sent.push_back(b);
                             sentDumps.push_back(d);
                         });
        QObject::connect(&s, &LinkSession::frameReceived,
                         [this](const QByteArray& b, const QString& d) {
                             received.push_back(b);
                             receivedDumps.push_back(d);
                         });
        QObject::connect(&s, &LinkSession::badFrameReceived,
                         [this](const QByteArray& b, const QString&) { bad.push_back(b); });
        QObject::connect(&s, &LinkSession::monitorTitleChanged,
                         [this](const QString& t) { titles.push_back(t); });
        QObject::connect(&s, &LinkSession::uploadProgress,
                         [this](int n, int total) { progress.emplace_back(n, total); });
        QObject::connect(&s, &LinkSession::uploadFinished,
                         [this](const QString& p) { finished.push_back(p); });
        QObject::connect(&s, &LinkSession::uploadFailed, [this] { ++failed; });
        QObject::connect(&s, &LinkSession::portOpened, [this](const PortEntry&) { ++opened; });
        QObject::connect(&s, &LinkSession::portClosed, [this] { ++closed; });
        QObject::connect(&s, &LinkSession::identityCleared, [this] { ++cleared; });
        QObject::connect(
            &s, &LinkSession::deviceInfoReceived,
            [this](const protocol::DeviceInfo& i, const QString&) { infos.push_back(i); });
        QObject::connect(
            &s, &LinkSession::recordParamsReceived,
            [this](const protocol::RecordParams& p, quint32, quint32) { params.push_back(p); });
        QObject::connect(&s, &LinkSession::realTimeSample,
                         [this](const QByteArray& r, int, const QString&, RecordAppend outcome) {
                             samples.push_back(r);
                             sampleOutcomes.push_back(outcome);
                         });
        QObject::connect(&s, &LinkSession::portsRediscovered,
                         [this](const QList<PortEntry>& p) { rediscovered.push_back(p); });
    }

    int count(LinkMessage kind) const {
        return static_cast<int>(std::count_if(messages.begin(), messages.end(),
                                              [kind](const Message& m) { return m.kind == kind; }));
    }
    /// Request codes sent, in order.
    std::vector<int> sentCodes() const {
        std::vector<int> codes;
        for (const auto& f : sent)
            codes.push_back(static_cast<std::uint8_t>(f[14]));
        return codes;
    }
};

inline Bytes response(const std::string& sn, std::uint8_t code, std::uint8_t status,
                      const Bytes& payload = {}) {
    Bytes out(21 + payload.size());
    out.resize(
        protocol::buildResponse(out, protocol::SerialNumber::fromText(sn), code, status, payload));
    return out;
}

inline Bytes deviceInfoResponse(const std::string& sn, std::uint8_t loggerType = 4,
                                std::uint8_t workState = 1) {
    protocol::DeviceInfo info{"TH-20", "2.1", loggerType, workState, 3, 1};
    Bytes block(protocol::kDeviceInfoSize);
    protocol::encodeDeviceInfo(info, std::span<std::uint8_t, protocol::kDeviceInfoSize>(block));
    return response(sn, 0xA2, 1, block);
}

inline Bytes recordParamsResponse(const std::string& sn, const protocol::RecordParams& p,
                                  std::uint32_t capacity, std::uint32_t logCount) {
    Bytes payload(protocol::kRecordParamsSize + 8);
    protocol::encodeRecordParams(p, std::span<std::uint8_t, protocol::kRecordParamsSize>(
                                        payload.data(), protocol::kRecordParamsSize));
    protocol::writeU32(&payload[protocol::kRecordParamsSize], capacity);
    protocol::writeU32(&payload[protocol::kRecordParamsSize + 4], logCount);
    return response(sn, 0xB2, 1, payload);
}

/// A package of count records (stamps 1, 2, ...) of the given format.
inline Bytes packageResponse(const std::string& sn, int format, int total, int number, int count) {
    const int size = protocol::recordSize(format);
    Bytes payload(6 + static_cast<std::size_t>(count * size));
    payload[0] = static_cast<std::uint8_t>(format);
    protocol::writeU16(&payload[1], static_cast<std::uint16_t>(total));
    protocol::writeU16(&payload[3], static_cast<std::uint16_t>(number));
    payload[5] = static_cast<std::uint8_t>(count);
    for (int i = 0; i < count; ++i) {
        protocol::SampleRecord r;
        r.stamp = static_cast<std::uint32_t>(number * 1000 + i);
        r.values = {number, i, 7, 8};
        protocol::encodeSampleRecord(r, format, std::span(payload).subspan(6 + i * size, size));
    }
    return response(sn, 0xCA, 1, payload);
}

inline Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const auto& p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

inline QByteArray readAll(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

/// A child process with its stdout (and optionally stderr) on pipes.
class Child {
public:
    Child(const std::string& program, const std::vector<std::string>& args,
          const std::vector<std::string>& env = {}) {
        int out[2], err[2];
        if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
        std::vector<std::string> all{program};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : all)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> envText;
        for (char** e = environ; *e != nullptr; ++e)
            envText.emplace_back(*e);
        envText.insert(envText.end(), env.begin(), env.end());
        std::vector<char*> envp;
        for (auto& e : envText)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        ::close(err[1]);
        stdout_ = out[0];
        stderr_ = err[0];
    }
    ~Child() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (stdout_ >= 0)
            ::close(stdout_);
        if (stderr_ >= 0)
            ::close(stderr_);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    bool running() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }

    /// Next stdout line, or nullopt when none arrives in time.
    std::optional<std::string> nextLine(int timeoutMs = kWaitMs) {
        const auto deadline = SteadyClock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            if (const auto nl = pending_.find('\n'); nl != std::string::npos) {
                std::string line = pending_.substr(0, nl);
                pending_.erase(0, nl + 1);
                return line;
            }
            pollfd p{stdout_, POLLIN, 0};
            if (::poll(&p, 1, remainingMs(deadline)) <= 0)
                return std::nullopt;
            char buffer[512];
            const ssize_t n = ::read(stdout_, buffer, sizeof buffer);
            if (n <= 0)
                return std::nullopt;
            pending_.append(buffer, static_cast<std::size_t>(n));
        }
    }

    /// Every stdout line that is already waiting (none is waited for).
    std::vector<std::string> waitingLines() {
        std::vector<std::string> lines;
        while (auto line = nextLine(0))
            lines.push_back(*line);
        return lines;
    }

    /// Waits for the end (killing it after boundMs) and collects both outputs.
    struct Result {
        int exitCode = -1;
        std::string out, err;
    };
    Result wait(int boundMs = 20000) {
        Result r;
        r.out = pending_;
        pending_.clear();
        const auto deadline = SteadyClock::now() + std::chrono::milliseconds(boundMs);
        bool outOpen = true, errOpen = true;
        while ((outOpen || errOpen) && remainingMs(deadline) > 0) {
            pollfd p[2] = {{outOpen ? stdout_ : -1, POLLIN, 0},
                           {errOpen ? stderr_ : -1, POLLIN, 0}};
            if (::poll(p, 2, remainingMs(deadline)) <= 0)
                break;
            char buffer[1024];
            for (int i = 0; i < 2; ++i) {
                if (!(p[i].revents & (POLLIN | POLLHUP)))
                    continue;
                const ssize_t n = ::read(p[i].fd, buffer, sizeof buffer);
                if (n <= 0)
                    (i == 0 ? outOpen : errOpen) = false;
                else
                    (i == 0 ? r.out : r.err).append(buffer, static_cast<std::size_t>(n));
            }
        }
        if (outOpen || errOpen)
            ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return r;
    }

    /// SIGTERM, then the exit code (-1 when it had to be killed).
    int stop() {
        if (pid_ <= 0)
            return -1;
        ::kill(pid_, SIGTERM);
        return wait(kWaitMs).exitCode;
    }

private:
    pid_t pid_ = -1;
    int stdout_ = -1;
    int stderr_ = -1;
    std::string pending_;
};

/// loggersim serving one logger on a pty whose symlink lies in a temporary folder.
class Simulator {
public:
    Simulator(const QString& folder, const std::string& sn, std::vector<std::string> extra = {})
        : link_((folder + QStringLiteral("/tty-") +
                 QString::fromStdString(std::to_string(++counter())))
                    .toStdString()) {
        std::vector<std::string> args{"serial", "--link", link_, "--sn", sn};
        args.insert(args.end(), extra.begin(), extra.end());
        child_.emplace(LOGGERSIM_BINARY, args);
        const auto ready = child_->nextLine();
        ready_ = ready.has_value() && ready->find(link_) != std::string::npos;
    }
    ~Simulator() {
        if (child_ && child_->running())
            child_->stop();
    }

    bool ready() const { return ready_; }
    const std::string& link() const { return link_; }
    PortEntry entry() const { return portEntryFor(QString::fromStdString(link_)); }
    Child& process() { return *child_; }
    /// The request codes the simulator logged so far ("SN 0xA1 -> ..." lines).
    std::vector<std::string> log() {
        for (auto& line : child_->waitingLines())
            lines_.push_back(line);
        return lines_;
    }
    int stop() { return child_->stop(); }

private:
    static int& counter() {
        static int n = 0;
        return n;
    }
    std::string link_;
    std::optional<Child> child_;
    std::vector<std::string> lines_;
    bool ready_ = false;
};

}  // namespace sorvane::test
