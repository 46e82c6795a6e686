// The headless server as its users meet it: the real binary against the private MariaDB.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "quenwick/db_connection.h"
#include "store_test_support.h"
#include "test_support.h"

namespace {

using coretest::TempDir;
using Clock = std::chrono::steady_clock;

std::uint16_t freeTcpPort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    std::uint16_t port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        port = ntohs(address.sin_port);
    }
    ::close(fd);
    return port;
}

// The server binary with its standard output and error on pipes.
class ServerProcess {
public:
    ServerProcess(const std::string& home) {
        int out[2], err[2];
        if (::pipe(out) != 0 || ::pipe(err) != 0)
            return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(out[1], 1);
            ::dup2(err[1], 2);
            ::close(out[0]);
            ::close(err[0]);
            ::execl(QUENWICK_BINARY, QUENWICK_BINARY, "--home", home.c_str(), "--headless",
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(out[1]);
        ::close(err[1]);
        out_ = out[0];
        err_ = err[0];
    }
    ~ServerProcess() {
        if (pid_ > 0 && !reaped_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0)
            ::close(out_);
        if (err_ >= 0)
            ::close(err_);
    }

    bool started() const { return pid_ > 0; }
    void signal(int sig) { ::kill(pid_, sig); }

    /// Reads standard output until a line ends with text, the output ends, or the deadline.
    bool waitForLine(const std::string& text, std::chrono::seconds limit) {
        const auto deadline = Clock::now() + limit;
        while (true) {
            for (; scanned_ < lines_.size(); ++scanned_) {
                const std::string& line = lines_[scanned_];
                if (line.size() >= text.size() &&
                    line.compare(line.size() - text.size(), text.size(), text) == 0) {
                    ++scanned_;
                    return true;
                }
            }
            if (!pump(deadline))
                return false;
        }
    }

    /// Reads both outputs to their end and reaps the process; the exit code, or -1.
    int finish(std::chrono::seconds limit) {
        const auto deadline = Clock::now() + limit;
        while (pump(deadline)) {
        }
        while (Clock::now() < deadline) {
            int status = 0;
            pid_t r = ::waitpid(pid_, &status, WNOHANG);
            if (r == pid_) {
                reaped_ = true;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            ::poll(nullptr, 0, 10);
        }
        return -1;
    }

    const std::vector<std::string>& lines() const { return lines_; }
    const std::string& errors() const { return errText_; }

private:
    // One poll of both pipes; false once standard output has ended or time is up.
    bool pump(Clock::time_point deadline) {
        if (out_ < 0)
            return false;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            return false;
        pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
        if (::poll(fds, err_ >= 0 ? 2 : 1, static_cast<int>(left)) <= 0)
            return false;
        char buffer[4096];
        if (err_ >= 0 && fds[1].revents != 0) {
            ssize_t n = ::read(err_, buffer, sizeof buffer);
            if (n > 0)
                errText_.append(buffer, static_cast<std::size_t>(n));
            else {
                ::close(err_);
                err_ = -1;
            }
        }
        if (fds[0].revents != 0) {
            ssize_t n = ::read(out_, buffer, sizeof buffer);
            if (n <= 0) {
                ::close(out_);
                out_ = -1;
                return false;
            }
            partial_.append(buffer, static_cast<std::size_t>(n));
            for (std::size_t nl; (nl = partial_.find('\n')) != std::string::npos;) {
                lines_.push_back(partial_.substr(0, nl));
                partial_.erase(0, nl + 1);
            }
        }
        return true;
    }

    pid_t pid_ = -1;
    bool reaped_ = false;
    int out_ = -1, err_ = -1;
    std::string partial_, errText_;
    std::vector<std::string> lines_;
    std::size_t scanned_ = 0;
};

class HeadlessServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        server_ = quenwick::test::testServerSettings();
        if (!server_)
            GTEST_SKIP() << "QUENWICK_TEST_DB_* not set; run scripts/db start first";
        ASSERT_TRUE(admin_.Open(*server_));
        static std::atomic<int> counter{0};
        dbName_ = "qwcore_" + std::to_string(::getpid()) + "_" + std::to_string(counter++);
        ASSERT_TRUE(admin_.execute("create database `" + dbName_ + "` character set utf8mb4"));
        quenwick::DatabaseSettings settings = *server_;
        settings.dbName = dbName_;
        quenwick::DbConnection db;
        ASSERT_TRUE(db.Open(settings));
        std::ifstream file(QUENWICK_FRONTEND_SCHEMA);
        ASSERT_TRUE(file);
        std::stringstream text;
        text << file.rdbuf();
        const std::string schema = text.str();
        for (std::size_t start = 0; start < schema.size();) {
            std::size_t end = schema.find(";\n", start);
            if (end == std::string::npos)
                end = schema.size();
            const std::string statement = schema.substr(start, end - start);
            if (statement.find("create table") != std::string::npos) {
                ASSERT_TRUE(db.execute(statement)) << statement;
            }
            start = end + 2;
        }
        networkPort_ = freeTcpPort();
        ASSERT_NE(networkPort_, 0);
        ASSERT_TRUE(
            db.execute("insert into `to_config` (`co_name`,`co_value`) values "
                       "('soft_com','/dev/quenwick-no-such-port'),('soft_web_com','" +
                       std::to_string(networkPort_) + "'),('soft_recorde','30')"));
    }
    void TearDown() override {
        if (admin_.isOpen() && !dbName_.empty())
            admin_.execute("drop database if exists `" + dbName_ + "`");
        admin_.Close();
    }

    void writeSettings(const std::string& password) {
        coretest::writeFile(home_ / "Quenwick.ini",
                            "[DATABASE]\nHOST=" + server_->host + "\nPORT=" +
                                std::to_string(server_->port) + "\nUSER=" + server_->user +
                                "\nPASSWORD=" + password + "\nDBNAME=" + dbName_ + "\nSERVICE=\n");
    }

    std::optional<quenwick::DatabaseSettings> server_;
    quenwick::DbConnection admin_;
    std::string dbName_;
    std::uint16_t networkPort_ = 0;
    TempDir home_;
};

TEST_F(HeadlessServerTest, StartsLogsEachStepAndStopsOnSigterm) {
    writeSettings("");
    ServerProcess process(home_.path());
    ASSERT_TRUE(process.started());
    ASSERT_TRUE(process.waitForLine("Start working thread...", std::chrono::seconds(60)))
        << process.errors();

    const std::string port = std::to_string(networkPort_);
    const std::vector<std::string> expected = {
        "System Connecting to database...",
        "System Connect database success, load configs...",
        "System Load success!",
        "System Serial Port: /dev/quenwick-no-such-port, Network Port: " + port +
            ", Record Peroid: 30",
        "System Open serial port failed!",
        "System Initialize network success!",
        "System Initialize device list success, 0 serial devices!",
        "System Start working thread...",
    };
    const std::regex stamp(R"(\d{4}-\d\d-\d\d [ \d]\d:\d\d:\d\d (.*))");
    std::vector<std::string> seen;
    for (const std::string& line : process.lines()) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, stamp)) << line;
        seen.push_back(m[1]);
    }
    EXPECT_EQ(seen, expected);
    // The folder the event log is saved into when its ring fills up.
    EXPECT_TRUE(std::filesystem::is_directory(home_ / "Log"));
    EXPECT_EQ(process.errors(), "");

    process.signal(SIGTERM);
    ASSERT_TRUE(process.waitForLine("System Safe existing...", std::chrono::seconds(30)));
    EXPECT_EQ(process.finish(std::chrono::seconds(30)), 0) << process.errors();
    // "Safe existing..." is the last line the log accepts.
    EXPECT_NE(process.lines().back().find("Safe existing..."), std::string::npos);
    // Without a window there is no placement to keep.
    EXPECT_EQ(coretest::readFile(home_ / "Quenwick.ini").find("WINDOW"), std::string::npos);
}

TEST_F(HeadlessServerTest, SaysSoWhenTheLogFolderCannotBeMade) {
    writeSettings("");
    coretest::writeFile(home_ / "Log", "a file where the folder belongs");
    ServerProcess process(home_.path());
    ASSERT_TRUE(process.started());
    ASSERT_TRUE(process.waitForLine("Start working thread...", std::chrono::seconds(60)))
        << process.errors();
    process.signal(SIGTERM);
    EXPECT_EQ(process.finish(std::chrono::seconds(30)), 0) << process.errors();
    EXPECT_NE(process.errors().find("cannot create " + (home_ / "Log")), std::string::npos)
        << process.errors();
}

TEST_F(HeadlessServerTest, WrongPasswordEndsWithAFailureStatus) {
    writeSettings("not-the-password");
    ServerProcess process(home_.path());
    ASSERT_TRUE(process.started());
    const int status = process.finish(std::chrono::seconds(60));
    EXPECT_NE(status, 0);
    EXPECT_NE(status, -1) << "still running";
    EXPECT_NE(process.errors().find("Connect database failed, please check your configs!"),
              std::string::npos)
        << process.errors();
    ASSERT_FALSE(process.lines().empty());
    EXPECT_NE(process.lines().back().find("Connecting to database..."), std::string::npos);
}

}  // namespace
