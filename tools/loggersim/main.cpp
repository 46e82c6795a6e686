// loggersim: a fleet of simulated loggers on a pseudo-terminal bus or on TCP connections.

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "backoff.h"
#include "line.h"
#include "logger_model.h"
#include "options.h"

namespace loggersim {
namespace {

// Written once by the signal handler; every wait in the program also watches its read end.
int gStopPipe[2] = {-1, -1};
// Set by onSignal before it writes the pipe, so a loop woken by the pipe sees true when it
// re-checks this flag and leaves. Nothing ever reads the pipe, so once written it stays readable
// and every later poll on its read end, in any thread, returns at once.
std::atomic<bool> gStop{false};

// Does only an atomic store and a write, both usable inside a signal handler. The write result is
// ignored: the pipe is non-blocking, and if it is full the bytes already in it keep it readable.
void onSignal(int) {
    gStop.store(true);
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(gStopPipe[1], &byte, 1);
}

// The pipe is made before the handlers are installed, so onSignal never writes to an invalid
// descriptor. Returns false only when the pipe cannot be made; the sigaction results are not
// checked.
bool installSignals() {
    if (::pipe2(gStopPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return false;
    // sa_flags stays zero, so there is no SA_RESTART and an interrupted poll or read returns
    // EINTR, which the loops treat as a retry.
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
    return true;
}

void note(const std::string& text) {
    std::fprintf(stderr, "loggersim: %s\n", text.c_str());
}

/// A file descriptor that closes itself.
class Fd {
public:
    // Holds one descriptor; -1 means none.
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    // reset closes the descriptor held now before adopting the other one. On self-move, release
    // leaves -1 first, so nothing is closed.
    Fd& operator=(Fd&& other) noexcept {
        reset(other.release());
        return *this;
    }
    ~Fd() { reset(); }
    int get() const { return fd_; }
    // Gives the descriptor up without closing it and leaves this Fd empty.
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1) {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_;
};

// Each model gets a copy of the shared options with only its serial number changed, in the order
// of config.serialNumbers, and uses the default host clock.
std::vector<std::unique_ptr<LoggerModel>> makeLoggers(const Config& config) {
    std::vector<std::unique_ptr<LoggerModel>> loggers;
    for (const auto& sn : config.serialNumbers) {
        LoggerOptions options = config.logger;
        options.serialNumber = sn;
        loggers.push_back(std::make_unique<LoggerModel>(options));
    }
    return loggers;
}

// The simulator reads and writes the pty master. The host opens the slave through the symlink at
// config.link. Returns 1 on any setup failure. After the loop it removes the link and returns 0,
// or 1 if poll failed.
int runSerial(const Config& config) {
    Fd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (master.get() < 0 || ::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0) {
        note(std::string("cannot open a pseudo-terminal: ") + std::strerror(errno));
        return 1;
    }
    const char* slaveName = ::ptsname(master.get());
    if (slaveName == nullptr) {
        note("cannot name the pseudo-terminal");
        return 1;
    }
    const std::string slavePath = slaveName;
    // Holding the slave open keeps the line up while a host closes and reopens it.
    Fd slave(::open(slavePath.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (slave.get() < 0) {
        note("cannot open " + slavePath + ": " + std::strerror(errno));
        return 1;
    }
    // Raw mode at 19200 on the slave, so no line discipline edits the bytes. The master is made
    // non-blocking so a read after poll never stalls the loop.
    termios tio{};
    ::tcgetattr(slave.get(), &tio);
    ::cfmakeraw(&tio);
    ::cfsetispeed(&tio, B19200);
    ::cfsetospeed(&tio, B19200);
    ::tcsetattr(slave.get(), TCSANOW, &tio);
    ::fcntl(master.get(), F_SETFL, ::fcntl(master.get(), F_GETFL) | O_NONBLOCK);

    // Only an existing symbolic link is replaced; any other file at that path stops the start.
    struct stat st {};
    if (::lstat(config.link.c_str(), &st) == 0) {
        if (!S_ISLNK(st.st_mode)) {
            note(config.link + " exists and is not a symbolic link");
            return 1;
        }
        ::unlink(config.link.c_str());
    }
    if (::symlink(slavePath.c_str(), config.link.c_str()) != 0) {
        note("cannot link " + config.link + ": " + std::strerror(errno));
        return 1;
    }

    // owned keeps the models alive for the whole loop, because Line is given only raw pointers.
    auto owned = makeLoggers(config);
    std::vector<LoggerModel*> loggers;
    for (auto& l : owned)
        loggers.push_back(l.get());
    Line line(loggers, config.faults, master.get(), gStopPipe[0]);

    std::string names;
    for (const auto& sn : config.serialNumbers)
        names += " " + sn;
    printLine("loggersim: serial bus " + config.link + " -> " + slavePath + " serving" + names);

    int rc = 0;
    std::vector<std::uint8_t> buffer(4096);
    while (!gStop.load()) {
        pollfd p[2] = {{master.get(), POLLIN, 0}, {gStopPipe[0], POLLIN, 0}};
        // The one-second timeout makes the loop re-check gStop even when no bytes arrive.
        const int ready = ::poll(p, 2, 1000);
        if (ready < 0 && errno != EINTR) {
            rc = 1;
            break;
        }
        // A timeout, EINTR or a stop byte goes back to the loop test. On a stop byte gStop is
        // already true, so the loop ends.
        if (ready <= 0 || (p[1].revents & POLLIN))
            continue;
        const ssize_t n = ::read(master.get(), buffer.data(), buffer.size());
        if (n > 0) {
            line.received(std::span(buffer.data(), static_cast<std::size_t>(n)));
        } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
            // Cannot happen while we hold the slave; avoid spinning if it does.
            ::poll(p + 1, 1, 100);
        }
    }
    ::unlink(config.link.c_str());
    return rc;
}

// Connects to the server, or returns an invalid Fd (refused, unreachable, or asked to stop).
Fd connectTo(const Config& config, std::string& error) {
    // Tries each address from getaddrinfo in turn. error keeps the text of the last failure. The
    // connect is non-blocking, is waited on for up to three seconds, and its outcome is read from
    // SO_ERROR.
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (const int e = ::getaddrinfo(config.host.c_str(), config.port.c_str(), &hints, &found)) {
        error = ::gai_strerror(e);
        return Fd();
    }
    // Frees the address list on every return path.
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, ::freeaddrinfo);
    for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
        // A socket that fails is closed when s goes out of scope at continue.
        Fd s(::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol));
        if (s.get() < 0)
            continue;
        if (::connect(s.get(), a->ai_addr, a->ai_addrlen) != 0 && errno != EINPROGRESS) {
            error = std::strerror(errno);
            continue;
        }
        pollfd p[2] = {{s.get(), POLLOUT, 0}, {gStopPipe[0], POLLIN, 0}};
        // A timeout, a poll error or a stop byte all move on to the next address. Once stopping,
        // each later address also gives up at once, because the stop pipe stays readable.
        if (::poll(p, 2, 3000) <= 0 || (p[1].revents & POLLIN)) {
            error = "no answer";
            continue;
        }
        int soError = 0;
        socklen_t len = sizeof soError;
        ::getsockopt(s.get(), SOL_SOCKET, SO_ERROR, &soError, &len);
        if (soError != 0) {
            error = std::strerror(soError);
            continue;
        }
        // Turns off Nagle's algorithm so each short response frame goes out without waiting for
        // more data.
        const int one = 1;
        ::setsockopt(s.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        return s;
    }
    return Fd();
}

// One logger's connection: serve it until it drops, then connect again after a pause.
void runTcpLogger(const Config& config, LoggerModel& logger, std::uint32_t seed) {
    // who names this logger in every message from this thread.
    const std::string who(logger.serial().text());
    // Without --reconnect-max-ms, reconnectMs is passed as both the start and the cap.
    Backoff backoff(config.reconnectMs,
                    config.reconnectMaxMs < 0 ? config.reconnectMs : config.reconnectMaxMs, seed);
    std::vector<std::uint8_t> buffer(4096);
    while (!gStop.load()) {
        std::string error;
        Fd socket = connectTo(config, error);
        if (socket.get() >= 0) {
            note(who + " connected to " + config.host + ":" + config.port);
            // Each TCP connection gets its own Line that serves only this one logger.
            Line line({&logger}, config.faults, socket.get(), gStopPipe[0]);
            while (!gStop.load()) {
                pollfd p[2] = {{socket.get(), POLLIN, 0}, {gStopPipe[0], POLLIN, 0}};
                const int ready = ::poll(p, 2, 1000);
                if (ready < 0 && errno != EINTR)
                    break;
                if (ready <= 0 || (p[1].revents & POLLIN))
                    continue;
                const ssize_t n = ::read(socket.get(), buffer.data(), buffer.size());
                // Zero means the server closed the connection. Any error other than EAGAIN or
                // EINTR also drops it.
                if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
                    break;
                // A false return from Line::received also drops the connection.
                if (n > 0 &&
                    !line.received(std::span(buffer.data(), static_cast<std::size_t>(n)))) {
                    break;
                }
            }
            // When stopping, the thread returns at once without the pause.
            if (gStop.load())
                break;
            note(who + " connection closed");
            // A balancer accepts and closes at once when no server is behind it: only a
            // connection that carried a request counts as served.
            if (line.responses() > 0)
                backoff.served();
        } else if (!gStop.load()) {
            note(who + " cannot connect to " + config.host + ":" + config.port + ": " + error);
        }
        // A retry message is printed only while the backoff is growing, with the pause just drawn
        // and the step.
        const int stepMs = backoff.stepMs();
        const int pauseMs = backoff.nextPauseMs();
        if (backoff.growing()) {
            printLine("loggersim: " + who + " retry in " + std::to_string(pauseMs) + " ms (step " +
                      std::to_string(stepMs) + " ms)");
        }
        // The pause waits on the stop pipe, so a signal ends it early.
        pollfd stop{gStopPipe[0], POLLIN, 0};
        ::poll(&stop, 1, pauseMs);
    }
}

// Runs one thread per logger, each connecting on its own. Returns 0 only after every thread has
// seen gStop and returned.
int runTcp(const Config& config) {
    auto loggers = makeLoggers(config);
    std::string names;
    for (const auto& sn : config.serialNumbers)
        names += " " + sn;
    printLine("loggersim: tcp to " + config.host + ":" + config.port + " serving" + names);
    std::vector<std::thread> threads;
    // Each logger its own jitter, and each run its own: two simulators started together must
    // not pace their loggers alike either.
    std::random_device entropy;
    for (auto& logger : loggers) {
        const std::uint32_t seed = entropy();
        // The lambda captures a reference to the unique_ptr inside loggers. This holds because the
        // vector is not changed after this loop and outlives the threads through the joins.
        threads.emplace_back([&config, &logger, seed] { runTcpLogger(config, *logger, seed); });
    }
    for (auto& t : threads)
        t.join();
    return 0;
}

}  // namespace
}  // namespace loggersim

// Exit codes: 0 for help, version or a normal stop, 2 for a bad command line, 1 for setup
// failures.
int main(int argc, char** argv) {
    using namespace loggersim;
    // Both answer before anything else, for scripts and the manual page.
    if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
        std::fputs(
            "loggersim: a fleet of simulated temperature and humidity loggers speaking the "
            "logger protocol\non a pseudo-terminal bus or as TCP clients, for tests and "
            "demonstrations.\n\n",
            stdout);
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("loggersim %s\n", QUENWICK_VERSION);
        return 0;
    }
    Config config;
    // argv[0] is skipped, as parseCommandLine expects.
    const std::string error = parseCommandLine({argv + 1, argv + argc}, config);
    if (!error.empty()) {
        std::fprintf(stderr, "loggersim: %s\n%s", error.c_str(), kUsage);
        return 2;
    }
    // Handlers are installed only after the command line is accepted, and before either mode opens
    // anything.
    if (!installSignals()) {
        std::perror("loggersim: pipe");
        return 1;
    }
    return config.mode == Mode::Serial ? runSerial(config) : runTcp(config);
}
