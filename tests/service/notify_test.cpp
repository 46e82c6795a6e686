// quenwickd as the service manager runs it: the real binary against the private MariaDB, with
// NOTIFY_SOCKET pointing at a datagram socket this test listens on.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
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

#include "database.h"
#include "process.h"
#include "server.h"
#include "simulator.h"

namespace {

using Clock = std::chrono::steady_clock;
using testsupport::ServerHome;
using testsupport::ServerProcess;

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

class ServiceNotifyTest : public quenwick::test::StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        ASSERT_FALSE(home_.path().empty());
        networkPort_ = testsupport::freeLoopbackPort();
        ASSERT_NE(networkPort_, 0);
        run("insert into `to_config` (`co_name`,`co_value`) values "
            "('soft_com','/dev/quenwick-no-such-port'),('soft_web_com','" +
            std::to_string(networkPort_) + "'),('soft_recorde','30')");
        ASSERT_TRUE(home_.writeSettings(settings, "[SYSTEM]\nPDFPATH=PDF\n"));
    }

    /// quenwickd as the service manager starts it: NOTIFY_SOCKET set to socketPath (unset when
    /// empty), WATCHDOG_USEC when asked, and its output in a file, since the test waits on the
    /// socket and reads the output only now and then.
    std::unique_ptr<ServerProcess> startServer(const std::string& socketPath,
                                               unsigned watchdogUsec = 0) {
        ServerProcess::Options options;
        options.outputFile = output();
        options.environment = {
            "QUENWICK_HOME", "WATCHDOG_PID",
            socketPath.empty() ? "NOTIFY_SOCKET" : "NOTIFY_SOCKET=" + socketPath,
            watchdogUsec == 0 ? "WATCHDOG_USEC" : "WATCHDOG_USEC=" + std::to_string(watchdogUsec)};
        auto server = std::make_unique<ServerProcess>();
        server->start(QUENWICKD_BINARY, home_, options);
        return server;
    }
    std::string output() const { return home_.file("output.txt"); }
    /// A network logger of that serial number connecting to the server.
    bool startLogger(testsupport::Simulator& logger, const std::string& sn) {
        const bool started = logger.startTcp("127.0.0.1:" + std::to_string(networkPort_), {sn},
                                             {"--records", "5", "--reconnect-ms", "600000"});
        logger.discardOutput();
        return started;
    }

    ServerHome home_{"quenwick-service"};
    std::uint16_t networkPort_ = 0;
};

TEST_F(ServiceNotifyTest, ReadyAfterStartSequenceWatchdogStatusAndStopping) {
    run("insert into `to_logger_info` (`log_sn`,`log_comm_type`,`log_check`,`log_state`,"
        "`log_refresh`,`log_name`) values ('NF00000001',1,0,1,5,'Cold room')");
    NotifySocket manager(home_.file("notify"));
    ASSERT_TRUE(manager.bound());
    auto server = startServer(home_.file("notify"));
    ASSERT_TRUE(server->running());

    const auto ready = manager.waitFor("READY=1", std::chrono::seconds(60));
    ASSERT_TRUE(ready) << server->log();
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
    EXPECT_TRUE(server->waitForText("Start working thread...")) << server->log();

    // A network logger connects and tells its serial number: the status line counts it.
    testsupport::Simulator logger;
    ASSERT_TRUE(startLogger(logger, "NF00000001"));
    ASSERT_TRUE(manager.waitFor("STATUS=server " + quenwick::localHostName() +
                                    "; serial /dev/quenwick-no-such-port not open; network port " +
                                    port + " listening, 1 logger connected; database up",
                                std::chrono::seconds(30)))
        << server->log();

    server->signal(SIGTERM);
    ASSERT_TRUE(manager.waitFor("STOPPING=1", std::chrono::seconds(30)));
    EXPECT_EQ(server->finish(std::chrono::seconds(30)), 0) << server->log();
}

// Without a service manager, or with one that has gone away, the server runs and stops as usual.
TEST_F(ServiceNotifyTest, RunsWithoutOrWithADeadNotifySocket) {
    for (const std::string& socketPath : {std::string(), home_.file("nobody-listens")}) {
        SCOPED_TRACE(socketPath.empty() ? "NOTIFY_SOCKET unset" : socketPath);
        auto server = startServer(socketPath);
        ASSERT_TRUE(server->running());
        // The readiness message is tried right after this line, and a ping on every tick.
        ASSERT_TRUE(server->waitForText("Start working thread...")) << server->log();
        server->signal(SIGTERM);
        EXPECT_EQ(server->finish(std::chrono::seconds(30)), 0) << server->log();
        EXPECT_TRUE(server->waitForText("Safe existing..."));
    }
}

// A store thread that hangs in a statement (here: a table the test holds locked) stops the
// watchdog pings half a watchdog interval on, and the event log names it.
TEST_F(ServiceNotifyTest, AWedgedStoreThreadStopsTheWatchdogPings) {
    run("insert into `to_logger_info` (`log_sn`,`log_comm_type`,`log_check`,`log_state`,"
        "`log_refresh`,`log_name`) values ('WD00000001',1,0,1,5,'Cold room')");
    NotifySocket manager(home_.file("notify"));
    ASSERT_TRUE(manager.bound());
    auto server = startServer(home_.file("notify"), 6000000);
    ASSERT_TRUE(server->running());
    ASSERT_TRUE(manager.waitFor("READY=1", std::chrono::seconds(60))) << server->log();
    ASSERT_TRUE(manager.waitFor("WATCHDOG=1", std::chrono::seconds(10)));
    ASSERT_TRUE(manager.waitFor("WATCHDOG=1", std::chrono::seconds(10))) << "pings keep coming";

    // The logger's identification reads the table, which this connection now holds.
    run("lock tables `to_logger_info` write");
    testsupport::Simulator logger;
    ASSERT_TRUE(startLogger(logger, "WD00000001"));
    const bool named = server->waitForText("s; watchdog pings stopped.");
    const std::string log = server->log();
    EXPECT_TRUE(named) << log;
    EXPECT_NE(log.find("The network store "), std::string::npos) << log;
    manager.skipSent();
    // No ping after that line: the time the server took to find the thread stuck (half the
    // interval) passes without any.
    EXPECT_FALSE(manager.waitFor("WATCHDOG=1", std::chrono::seconds(3)));
    run("unlock tables");

    server->signal(SIGTERM);
    EXPECT_EQ(server->finish(std::chrono::seconds(30)), 0) << server->log();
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

        NotifySocket manager(home_.file("notify"));
        ASSERT_TRUE(manager.bound());
        auto server = startServer(home_.file("notify"));
        ASSERT_TRUE(server->running());
        const std::string port = std::to_string(networkPort_);
        EXPECT_TRUE(server->waitForText("Network port " + port +
                                        " cannot be opened; retrying in 2 s (1 of 5)."))
            << server->log();
        for (const std::string& message : manager.messages())
            EXPECT_FALSE(NotifySocket::hasLine(message, "READY=1"));
        if (c.portFreed) {
            ::close(holder);
            const auto ready = manager.waitFor("READY=1", std::chrono::seconds(30));
            ASSERT_TRUE(ready) << server->log();
            EXPECT_NE(NotifySocket::statusOf(*ready).find("network port " + port + " listening"),
                      std::string::npos);
            server->signal(SIGTERM);
            EXPECT_EQ(server->finish(std::chrono::seconds(30)), 0) << server->log();
        } else {
            EXPECT_EQ(server->finish(std::chrono::seconds(60)), 1) << server->log();
            ::close(holder);
            EXPECT_NE(
                server->log().find("Network port " + port + " cannot be opened; the server stops."),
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
    std::vector<std::string> serials;
    for (int i = 0; i < loggers; ++i) {
        char sn[16];
        std::snprintf(sn, sizeof sn, "FD%08d", i);
        values += std::string(i ? "," : "") + "('" + sn + "',1,0,1,3600)";
        serials.emplace_back(sn);
    }
    run("insert into `to_logger_info` (`log_sn`,`log_comm_type`,`log_check`,`log_state`,"
        "`log_refresh`) values " +
        values);

    NotifySocket manager(home_.file("notify"));
    ASSERT_TRUE(manager.bound());
    // The server inherits the soft limit in force when it is spawned.
    rlimit low = inherited;
    low.rlim_cur = static_cast<rlim_t>(softLimit);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    auto server = startServer(home_.file("notify"));
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &inherited), 0);
    ASSERT_TRUE(server->running());
    ASSERT_TRUE(manager.waitFor("READY=1", std::chrono::seconds(60))) << server->log();
    EXPECT_TRUE(server->waitForText("Open file limit: " + std::to_string(inherited.rlim_max) +
                                    " descriptors."));

    std::vector<int> silent;
    for (int i = 0; i < crowd; ++i) {
        silent.push_back(connectTo(networkPort_));
        ASSERT_GE(silent.back(), 0);
    }
    rlimit simulatorLimit = inherited;
    simulatorLimit.rlim_cur = inherited.rlim_max;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &simulatorLimit), 0);
    testsupport::Simulator fleet;
    const bool fleetStarted = fleet.startTcp("127.0.0.1:" + std::to_string(networkPort_), serials,
                                             {"--records", "1", "--reconnect-ms", "2000"});
    fleet.discardOutput();
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &inherited), 0);
    ASSERT_TRUE(fleetStarted);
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
    fleet.process().signal(SIGTERM);
    server->signal(SIGTERM);
    EXPECT_EQ(server->finish(std::chrono::seconds(60)), 0);
}

}  // namespace
