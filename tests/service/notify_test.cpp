// quenwickd as the service manager runs it: the real binary against the private MariaDB, with
// NOTIFY_SOCKET pointing at a datagram socket this test listens on.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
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

// The process environment with NOTIFY_SOCKET replaced (or removed when socketPath is empty).
std::vector<std::string> environmentWith(const std::string& socketPath) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        if (std::strncmp(*e, "NOTIFY_SOCKET=", 14) != 0 &&
            std::strncmp(*e, "QUENWICK_HOME=", 14) != 0)
            env.emplace_back(*e);
    }
    if (!socketPath.empty())
        env.push_back("NOTIFY_SOCKET=" + socketPath);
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

    std::unique_ptr<Child> startServer(const std::string& socketPath) {
        return std::make_unique<Child>(std::vector<std::string>{QUENWICKD_BINARY, "--home", home_},
                                       environmentWith(socketPath), output());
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
              "serial /dev/quenwick-no-such-port not open; network port " + port +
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
    ASSERT_TRUE(manager.waitFor("STATUS=serial /dev/quenwick-no-such-port not open; network port " +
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

}  // namespace
