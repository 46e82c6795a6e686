// SIGTERM while the server still waits for its database at start-up ends the process within a
// second instead of after the minute of retries, even in the middle of a connect to an address
// that does not answer.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "server.h"

namespace {

/// A loopback listener that never accepts and whose backlog is full: a connect to it gets no
/// answer at all (its SYN is dropped) until the connecting side gives up.
class SilentListener {
public:
    SilentListener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof a;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::listen(fd_, 0) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &length) != 0)
            return;
        port_ = ntohs(a.sin_port);
        // A backlog of 0 still queues one connection; these fill it.
        for (int i = 0; i < 2; ++i) {
            const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            (void)::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
            fillers_.push_back(c);
        }
    }
    ~SilentListener() {
        for (int c : fillers_)
            ::close(c);
        if (fd_ >= 0)
            ::close(fd_);
    }
    std::uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::vector<int> fillers_;
};

struct StartCase {
    const char* name;
    const char* binary;
    const char* mode;  ///< extra option, or null
    friend std::ostream& operator<<(std::ostream& os, const StartCase& c) { return os << c.name; }
};

class StartSignalTest : public ::testing::TestWithParam<StartCase> {};

TEST_P(StartSignalTest, SigtermDuringTheDatabaseWaitEndsTheProcess) {
    const StartCase& c = GetParam();
    testsupport::ServerHome home("quenwick-start");
    ASSERT_FALSE(home.path().empty());
    // A database address that does not answer: each connect waits for its time-out, and the
    // start sequence keeps retrying for a minute.
    SilentListener database;
    ASSERT_NE(database.port(), 0);
    quenwick::DatabaseSettings silent;
    silent.host = "127.0.0.1";
    silent.port = database.port();
    ASSERT_TRUE(home.writeSettings(silent));

    testsupport::ServerProcess::Options options;
    // The window program must take the terminal path, whatever display the test runs under.
    options.environment = {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"};
    if (c.mode != nullptr)
        options.extraArgs.emplace_back(c.mode);
    testsupport::ServerProcess server;
    ASSERT_TRUE(server.start(c.binary, home, options));

    // Wait until the server says it is connecting, then stop it.
    ASSERT_TRUE(server.waitForLine("Connecting to database...", std::chrono::seconds(20)))
        << server.log();
    server.signal(SIGTERM);

    // The connect under way would last seconds and the retries a minute; the process must be
    // gone within the second a stop may take, and a requested stop is no failure. finish gives
    // -1 for a process still running at the limit (it is then killed) or ended by a signal.
    EXPECT_EQ(server.finish(std::chrono::seconds(1)), 0);
}

INSTANTIATE_TEST_SUITE_P(Binaries, StartSignalTest,
                         ::testing::Values(StartCase{"Headless", QUENWICK_BINARY, "--headless"},
                                           StartCase{"Service", QUENWICKD_BINARY, nullptr}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
