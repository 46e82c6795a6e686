// SIGTERM while the server still waits for its database at start-up ends the process at once
// instead of after the minute of retries.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;

std::uint16_t closedPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    std::uint16_t port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) == 0)
        port = ntohs(a.sin_port);
    ::close(fd);
    return port;
}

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
    // A database nobody answers for: the start sequence keeps retrying for a minute.
    std::ofstream(home + "/Quenwick.ini")
        << "[DATABASE]\nHOST=127.0.0.1\nPORT=" << closedPort() << "\nSERVICE=\n";

    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::close(out[0]);
        ::unsetenv("DISPLAY");
        ::unsetenv("WAYLAND_DISPLAY");
        ::unsetenv("QT_QPA_PLATFORM");
        if (c.mode != nullptr)
            ::execl(c.binary, c.binary, "--home", home.c_str(), c.mode,
                    static_cast<char*>(nullptr));
        else
            ::execl(c.binary, c.binary, "--home", home.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(out[1]);

    // Wait until the server says it is connecting, then stop it.
    std::string output;
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (output.find("Connecting to database...") == std::string::npos &&
           Clock::now() < deadline) {
        pollfd p{out[0], POLLIN, 0};
        if (::poll(&p, 1, 50) > 0) {
            char buffer[512];
            const ssize_t n = ::read(out[0], buffer, sizeof buffer);
            if (n <= 0)
                break;
            output.append(buffer, static_cast<std::size_t>(n));
        }
    }
    ASSERT_NE(output.find("Connecting to database..."), std::string::npos) << output;
    ::kill(pid, SIGTERM);

    // The retries would last a minute; well before that the process must be gone.
    int status = 0;
    bool ended = false;
    const auto limit = Clock::now() + std::chrono::seconds(20);
    while (!ended && Clock::now() < limit) {
        ended = ::waitpid(pid, &status, WNOHANG) == pid;
        if (!ended)
            ::poll(nullptr, 0, 20);
    }
    if (!ended) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
    ::close(out[0]);
    std::filesystem::remove_all(home);
    ASSERT_TRUE(ended);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "a requested stop is no failure";
}

INSTANTIATE_TEST_SUITE_P(Binaries, StartSignalTest,
                         ::testing::Values(StartCase{"Headless", QUENWICK_BINARY, "--headless"},
                                           StartCase{"Service", QUENWICKD_BINARY, nullptr}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
