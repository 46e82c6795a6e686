// SIGTERM while the server still waits for its database at start-up ends the process at once
// instead of after the minute of retries.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "process.h"

namespace {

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
        << "[DATABASE]\nHOST=127.0.0.1\nPORT=" << testsupport::freeLoopbackPort() << "\nSERVICE=\n";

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

    // The retries would last a minute; well before that the process must be gone, and a
    // requested stop is no failure. finish gives -1 for a process still running at the limit
    // (it is then killed) or ended by a signal.
    const int exitCode = server.finish(std::chrono::seconds(20));
    std::filesystem::remove_all(home);
    EXPECT_EQ(exitCode, 0);
}

INSTANTIATE_TEST_SUITE_P(Binaries, StartSignalTest,
                         ::testing::Values(StartCase{"Headless", QUENWICK_BINARY, "--headless"},
                                           StartCase{"Service", QUENWICKD_BINARY, nullptr}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
