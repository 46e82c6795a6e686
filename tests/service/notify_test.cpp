// quenwickd as the service manager runs it: the real binary against the private MariaDB, with
// NOTIFY_SOCKET pointing at a datagram socket this test listens on.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "process.h"
#include "store_test_support.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The service manager's end: a datagram socket that collects every message sent to it.
class NotifySocket {
public:
    explicit NotifySocket(const std::string& path) : path_(path) {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (path.size() >= sizeof address.sun_path)
            return;
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        bound_ =
            fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~NotifySocket() {
        if (fd_ >= 0)
            ::close(fd_);
        ::unlink(path_.c_str());
    }
    bool bound() const { return bound_; }

    /// Waits for a message holding the assignment line (such as "READY=1"); it and every message
    /// before it are kept in messages().
    std::optional<std::string> waitFor(const std::string& line, std::chrono::seconds limit) {
        const auto deadline = Clock::now() + limit;
        for (; scanned_ < messages_.size() || receive(deadline);) {
            for (; scanned_ < messages_.size(); ++scanned_) {
                if (hasLine(messages_[scanned_], line))
                    return messages_[scanned_++];
            }
        }
        return std::nullopt;
    }

    const std::vector<std::string>& messages() const { return messages_; }

    /// Takes every message sent so far and counts them as seen: a later waitFor finds only
    /// what comes after.
    void skipSent() {
        for (;;) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 0) <= 0)
                break;
            char buffer[4096];
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n < 0)
                break;
            messages_.emplace_back(buffer, static_cast<std::size_t>(n));
        }
        scanned_ = messages_.size();
    }

    static bool hasLine(const std::string& message, const std::string& line) {
        std::istringstream lines(message);
        for (std::string l; std::getline(lines, l);) {
            if (l == line)
                return true;
        }
        return false;
    }
    /// The value of the STATUS= line of a message, empty when it has none.
    static std::string statusOf(const std::string& message) {
        std::istringstream lines(message);
        for (std::string l; std::getline(lines, l);) {
            if (l.rfind("STATUS=", 0) == 0)
                return l.substr(7);
        }
        return {};
    }

private:
    bool receive(Clock::time_point deadline) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            return false;
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left)) <= 0)
            return false;
        char buffer[4096];
        const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        if (n < 0)
            return false;
        messages_.emplace_back(buffer, static_cast<std::size_t>(n));
        return true;
    }

    std::string path_;
    int fd_ = -1;
    bool bound_ = false;
    std::vector<std::string> messages_;
    std::size_t scanned_ = 0;
};

// A child process with its standard output in a file; killed if the test leaves it running.
class Child {
public:
    Child(const std::vector<std::string>& args, const std::vector<std::string>& environment,
          const std::string& outputPath) {
        std::vector<std::string> argStore = args, envStore = environment;
        std::vector<char*> argv, envp;
        for (auto& a : argStore)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto& e : envStore)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, outputPath.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Child() {
        if (pid_ > 0 && !reaped_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    bool started() const { return pid_ > 0; }
    void signal(int sig) { ::kill(pid_, sig); }

    /// The exit code once the process has ended; nullopt when it is still running at the limit
    /// or was ended by a signal.
    std::optional<int> wait(std::chrono::seconds limit) {
        const auto deadline = Clock::now() + limit;
        while (Clock::now() < deadline) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                reaped_ = true;
                if (WIFEXITED(status))
                    return WEXITSTATUS(status);
                return std::nullopt;
            }
            ::poll(nullptr, 0, 20);
        }
        return std::nullopt;
    }

private:
    pid_t pid_ = -1;
    bool reaped_ = false;
};

// The process environment with NOTIFY_SOCKET replaced (or removed when socketPath is empty),
// and with the watchdog interval the manager asks for (none when 0).
std::vector<std::string> environmentWith(const std::string& socketPath, unsigned watchdogUsec = 0) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        if (std::strncmp(*e, "NOTIFY_SOCKET=", 14) != 0 &&
            std::strncmp(*e, "QUENWICK_HOME=", 14) != 0 && std::strncmp(*e, "WATCHDOG_", 9) != 0)
            env.emplace_back(*e);
    }
    if (!socketPath.empty())
        env.push_back("NOTIFY_SOCKET=" + socketPath);
    if (watchdogUsec != 0)
        env.push_back("WATCHDOG_USEC=" + std::to_string(watchdogUsec));
    return env;
}

class ServiceNotifyTest : public quenwick::test::StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        std::string pattern =
            (std::filesystem::temp_directory_path() / "quenwick-service-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        home_ = pattern;
        networkPort_ = testsupport::freeLoopbackPort();
        ASSERT_NE(networkPort_, 0);
        run("insert into `to_config` (`co_name`,`co_value`) values "
            "('soft_com','/dev/quenwick-no-such-port'),('soft_web_com','" +
            std::to_string(networkPort_) + "'),('soft_recorde','30')");
        std::ofstream(home_ + "/Quenwick.ini")
            << "[DATABASE]\nHOST=" << settings.host << "\nPORT=" << settings.port
            << "\nUSER=" << settings.user << "\nPASSWORD=" << settings.password
            << "\nDBNAME=" << settings.dbName << "\nSERVICE=\n[SYSTEM]\nPDFPATH=PDF\n";
    }
    void TearDown() override {
        if (!home_.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(home_, ec);
        }
        StoreTest::TearDown();
    }

    std::unique_ptr<Child> startServer(const std::string& socketPath, unsigned watchdogUsec = 0) {
        return std::make_unique<Child>(std::vector<std::string>{QUENWICKD_BINARY, "--home", home_},
                                       environmentWith(socketPath, watchdogUsec), output());
    }
    std::string output() const { return home_ + "/output.txt"; }
    bool waitForOutput(const std::string& text) {
        const auto deadline = Clock::now() + std::chrono::seconds(60);
        while (readFile(output()).find(text) == std::string::npos) {
            if (Clock::now() >= deadline)
                return false;
            ::poll(nullptr, 0, 50);
        }
        return true;
    }

    std::string home_;
    std::uint16_t networkPort_ = 0;
};

TEST_F(ServiceNotifyTest, ReadyAfterStartSequenceWatchdogStatusAndStopping) {
    run("insert into `to_logger_info` (`log_sn`,`log_comm_type`,`log_check`,`log_state`,"
        "`log_refresh`,`log_name`) values ('NF00000001',1,0,1,5,'Cold room')");
    NotifySocket manager(home_ + "/notify");
    ASSERT_TRUE(manager.bound());
    auto server = startServer(home_ + "/notify");
    ASSERT_TRUE(server->started());

    const auto ready = manager.waitFor("READY=1", std::chrono::seconds(60));
    ASSERT_TRUE(ready) << readFile(output());
    const std::string port = std::to_string(networkPort_);
    EXPECT_EQ(NotifySocket::statusOf(*ready),
              "server " + quenwick::localHostName() +
                  "; serial /dev/quenwick-no-such-port not open; network port " + port +
                  " listening, 0 loggers connected; database up");
    // Before it, only a status line: nothing else claims readiness or a watchdog ping early.
    ASSERT_FALSE(manager.messages().empty());
    EXPECT_EQ(NotifySocket::statusOf(manager.messages().front()),
              "starting: connecting to database");
    for (std::size_t i = 0; i + 1 < manager.messages().size(); ++i)
        EXPECT_FALSE(NotifySocket::hasLine(manager.messages()[i], "WATCHDOG=1"));

    ASSERT_TRUE(manager.waitFor("WATCHDOG=1", std::chrono::seconds(10)));
    ASSERT_TRUE(manager.waitFor("WATCHDOG=1", std::chrono::seconds(10))) << "pings keep coming";
    // The start sequence ran to its end (the terminal printer may lag behind the messages).
    EXPECT_TRUE(waitForOutput("Start working thread...")) << readFile(output());

    // A network logger connects and tells its serial number: the status line counts it.
    Child logger({QUENWICK_LOGGERSIM, "tcp", "--connect", "127.0.0.1:" + port, "--sn", "NF00000001",
                  "--records", "5", "--reconnect-ms", "600000"},
                 environmentWith(""), home_ + "/loggersim.txt");
    ASSERT_TRUE(logger.started());
    ASSERT_TRUE(manager.waitFor("STATUS=server " + quenwick::localHostName() +
                                    "; serial /dev/quenwick-no-such-port not open; network port " +
                                    port + " listening, 1 logger connected; database up",
                                std::chrono::seconds(30)))
        << readFile(output());

    server->signal(SIGTERM);
    ASSERT_TRUE(manager.waitFor("STOPPING=1", std::chrono::seconds(30)));
    EXPECT_EQ(server->wait(std::chrono::seconds(30)), 0) << readFile(output());
}

// Without a service manager, or with one that has gone away, the server runs and stops as usual.
TEST_F(ServiceNotifyTest, RunsWithoutOrWithADeadNotifySocket) {
    for (const std::string& socketPath : {std::string(), home_ + "/nobody-listens"}) {
        SCOPED_TRACE(socketPath.empty() ? "NOTIFY_SOCKET unset" : socketPath);
        auto server = startServer(socketPath);
        ASSERT_TRUE(server->started());
        // The readiness message is tried right after this line, and a ping on every tick.
        ASSERT_TRUE(waitForOutput("Start working thread...")) << readFile(output());
        server->signal(SIGTERM);
        EXPECT_EQ(server->wait(std::chrono::seconds(30)), 0) << readFile(output());
        EXPECT_TRUE(waitForOutput("Safe existing..."));
    }
}

// A store thread that hangs in a statement (here: a table the test holds locked) stops the
// watchdog pings half a watchdog interval on, and the event log names it.
TEST_F(ServiceNotifyTest, AWedgedStoreThreadStopsTheWatchdogPings) {
    run("insert into `to_logger_info` (`log_sn`,`log_comm_type`,`log_check`,`log_state`,"
        "`log_refresh`,`log_name`) values ('WD00000001',1,0,1,5,'Cold room')");
    NotifySocket manager(home_ + "/notify");
    ASSERT_TRUE(manager.bound());
    auto server = startServer(home_ + "/notify", 6000000);
    ASSERT_TRUE(server->started());
    ASSERT_TRUE(manager.waitFor("READY=1", std::chrono::seconds(60))) << readFile(output());
    ASSERT_TRUE(manager.waitFor("WATCHDOG=1", std::chrono::seconds(10)));
    ASSERT_TRUE(manager.waitFor("WATCHDOG=1", std::chrono::seconds(10))) << "pings keep coming";

    // The logger's identification reads the table, which this connection now holds.
    run("lock tables `to_logger_info` write");
    Child logger(
        {QUENWICK_LOGGERSIM, "tcp", "--connect", "127.0.0.1:" + std::to_string(networkPort_),
         "--sn", "WD00000001", "--records", "5", "--reconnect-ms", "600000"},
        environmentWith(""), home_ + "/loggersim.txt");
    ASSERT_TRUE(logger.started());
    const bool named = waitForOutput("s; watchdog pings stopped.");
    const std::string log = readFile(output());
    EXPECT_TRUE(named) << log;
    EXPECT_NE(log.find("The network store "), std::string::npos) << log;
    manager.skipSent();
    // No ping after that line: the time the server took to find the thread stuck (half the
    // interval) passes without any.
    EXPECT_FALSE(manager.waitFor("WATCHDOG=1", std::chrono::seconds(3)));
    run("unlock tables");

    server->signal(SIGTERM);
    EXPECT_EQ(server->wait(std::chrono::seconds(30)), 0) << readFile(output());
}

// Readiness means that loggers can connect: while the network port is taken (here by a listener
// the test holds) the server says so, retries with a line each time, and is ready only once it
// listens; a port that stays taken ends it with a failure, never ready.
TEST_F(ServiceNotifyTest, ReadyOnlyOnceTheNetworkPortListens) {
    struct Case {
        const char* name;
        bool portFreed;
    };
    for (const Case& c :
         {Case{"port freed after the first retry", true}, Case{"port never freed", false}}) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(output());
        const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(networkPort_);
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        ASSERT_EQ(::listen(holder, 4), 0);

        NotifySocket manager(home_ + "/notify");
        ASSERT_TRUE(manager.bound());
        auto server = startServer(home_ + "/notify");
        ASSERT_TRUE(server->started());
        const std::string port = std::to_string(networkPort_);
        EXPECT_TRUE(
            waitForOutput("Network port " + port + " cannot be opened; retrying in 2 s (1 of 5)."))
            << readFile(output());
        for (const std::string& message : manager.messages())
            EXPECT_FALSE(NotifySocket::hasLine(message, "READY=1"));
        if (c.portFreed) {
            ::close(holder);
            const auto ready = manager.waitFor("READY=1", std::chrono::seconds(30));
            ASSERT_TRUE(ready) << readFile(output());
            EXPECT_NE(NotifySocket::statusOf(*ready).find("network port " + port + " listening"),
                      std::string::npos);
            server->signal(SIGTERM);
            EXPECT_EQ(server->wait(std::chrono::seconds(30)), 0) << readFile(output());
        } else {
            EXPECT_EQ(server->wait(std::chrono::seconds(60)), 1) << readFile(output());
            ::close(holder);
            EXPECT_NE(readFile(output()).find("Network port " + port +
                                              " cannot be opened; the server stops."),
                      std::string::npos);
            for (const std::string& message : manager.messages())
                EXPECT_FALSE(NotifySocket::hasLine(message, "READY=1"));
        }
    }
}

/// A figure from the environment (the benchmark runs the full size), else the default.
int sizeFromEnvironment(const char* name, int fallback) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? std::atoi(value) : fallback;
}

/// A connected loopback socket, or -1.
int connectTo(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Drill: the service manager starts the server with a soft limit of open files far below its
// fleet (1,024 under systemd; smaller here so that the suite stays light, with the full size in
// bench/). Beside a crowd of silent sockets that hold their connections, every logger of the
// fleet is identified and counted, and the server still stops cleanly.
TEST_F(ServiceNotifyTest, AFleetBesideACrowdIsServedFromALowSoftLimit) {
    const int loggers = sizeFromEnvironment("QUENWICK_DRILL_LOGGERS", 400);
    const int crowd = sizeFromEnvironment("QUENWICK_DRILL_CROWD", 300);
    const int softLimit = sizeFromEnvironment("QUENWICK_DRILL_SOFT_LIMIT", 256);
    rlimit inherited{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &inherited), 0);
    // The crowd's and the fleet's ends of the connections are in this process and loggersim.
    ASSERT_GE(inherited.rlim_max, static_cast<rlim_t>(loggers + crowd + 1024))
        << "raise the hard limit of open files";
    std::string values;
    std::vector<std::string> simulatorArgs{
        QUENWICK_LOGGERSIM, "tcp", "--connect",      "127.0.0.1:" + std::to_string(networkPort_),
        "--records",        "1",   "--reconnect-ms", "2000"};
    for (int i = 0; i < loggers; ++i) {
        char sn[16];
        std::snprintf(sn, sizeof sn, "FD%08d", i);
        values += std::string(i ? "," : "") + "('" + sn + "',1,0,1,3600)";
        simulatorArgs.insert(simulatorArgs.end(), {"--sn", sn});
    }
    run("insert into `to_logger_info` (`log_sn`,`log_comm_type`,`log_check`,`log_state`,"
        "`log_refresh`) values " +
        values);

    NotifySocket manager(home_ + "/notify");
    ASSERT_TRUE(manager.bound());
    // The server inherits the soft limit in force when it is spawned.
    rlimit low = inherited;
    low.rlim_cur = static_cast<rlim_t>(softLimit);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    auto server = startServer(home_ + "/notify");
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &inherited), 0);
    ASSERT_TRUE(server->started());
    ASSERT_TRUE(manager.waitFor("READY=1", std::chrono::seconds(60))) << readFile(output());
    EXPECT_TRUE(
        waitForOutput("Open file limit: " + std::to_string(inherited.rlim_max) + " descriptors."));

    std::vector<int> silent;
    for (int i = 0; i < crowd; ++i) {
        silent.push_back(connectTo(networkPort_));
        ASSERT_GE(silent.back(), 0);
    }
    rlimit simulatorLimit = inherited;
    simulatorLimit.rlim_cur = inherited.rlim_max;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &simulatorLimit), 0);
    Child fleet(simulatorArgs, environmentWith(""), home_ + "/loggersim.txt");
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &inherited), 0);
    ASSERT_TRUE(fleet.started());
    const std::string port = std::to_string(networkPort_);
    EXPECT_TRUE(manager.waitFor("STATUS=server " + quenwick::localHostName() +
                                    "; serial /dev/quenwick-no-such-port not open; network port " +
                                    port + " listening, " + std::to_string(loggers) +
                                    " loggers connected; database up",
                                std::chrono::seconds(240)))
        << "last status: "
        << (manager.messages().empty() ? "" : NotifySocket::statusOf(manager.messages().back()));

    for (int fd : silent)
        ::close(fd);
    fleet.signal(SIGTERM);
    server->signal(SIGTERM);
    EXPECT_EQ(server->wait(std::chrono::seconds(60)), 0);
}

}  // namespace
