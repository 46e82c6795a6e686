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

#include "process.h"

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
    std::string pattern =
        (std::filesystem::temp_directory_path() / "quenwick-start-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const std::string home = pattern;
    // A database address that does not answer: each connect waits for its time-out, and the
    // start sequence keeps retrying for a minute.
    SilentListener database;
    ASSERT_NE(database.port(), 0);
    std::ofstream(home + "/Quenwick.ini")
        << "[DATABASE]\nHOST=127.0.0.1\nPORT=" << database.port() << "\nSERVICE=\n";

    // The window program must take the terminal path, whatever display the test runs under.
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    ::unsetenv("QT_QPA_PLATFORM");
    std::vector<std::string> args{"--home", home};
    if (c.mode != nullptr)
        args.emplace_back(c.mode);
    testsupport::ChildProcess server;
    ASSERT_TRUE(server.start(c.binary, args));

    // Wait until the server says it is connecting, then stop it.
    const bool connecting =
        server.waitForLine("Connecting to database...", std::chrono::seconds(20));
    if (!connecting)
        std::filesystem::remove_all(home);
    ASSERT_TRUE(connecting) << server.errors();
    server.signal(SIGTERM);

    // The connect under way would last seconds and the retries a minute; the process must be
    // gone within the second a stop may take, and a requested stop is no failure. finish gives
    // -1 for a process still running at the limit (it is then killed) or ended by a signal.
    const int exitCode = server.finish(std::chrono::seconds(1));
    std::filesystem::remove_all(home);
    EXPECT_EQ(exitCode, 0);
}

INSTANTIATE_TEST_SUITE_P(Binaries, StartSignalTest,
                         ::testing::Values(StartCase{"Headless", QUENWICK_BINARY, "--headless"},
                                           StartCase{"Service", QUENWICKD_BINARY, nullptr}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
