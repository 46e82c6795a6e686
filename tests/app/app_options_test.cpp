// quenwick and quenwickd started with --version, --help or a wrong option: they answer on the
// terminal and end without reading settings, creating folders or connecting to a database.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <string>

#include "process.h"

namespace {

using testsupport::runCommand;

class EmptyHome {
public:
    EmptyHome() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "quenwick-app-XXXXXX").string();
        path_ = ::mkdtemp(pattern.data()) != nullptr ? pattern : std::string();
    }
    ~EmptyHome() {
        std::error_code ec;
        if (!path_.empty())
            std::filesystem::remove_all(path_, ec);
    }
    const std::string& path() const { return path_; }
    bool stillEmpty() const { return std::filesystem::is_empty(path_); }

private:
    std::string path_;
};

struct OptionCase {
    const char* name;
    const char* binary;
    const char* option;
    int exitCode;
    const char* outputStart;  ///< what standard output begins with
    friend std::ostream& operator<<(std::ostream& os, const OptionCase& c) { return os << c.name; }
};

class OptionTest : public ::testing::TestWithParam<OptionCase> {};

TEST_P(OptionTest, AnswersWithoutTouchingSettingsOrDatabase) {
    const OptionCase& c = GetParam();
    EmptyHome home;
    ASSERT_FALSE(home.path().empty());
    // A database that cannot be reached: an option that tried it would fail or hang here. The
    // variable names the same home, so a program that read it before the option still finds it.
    ASSERT_EQ(::setenv("QUENWICK_HOME", home.path().c_str(), 1), 0);
    const testsupport::CommandResult run = runCommand(c.binary, {"--home", home.path(), c.option});
    ::unsetenv("QUENWICK_HOME");
    EXPECT_EQ(run.exitCode, c.exitCode);
    EXPECT_EQ(run.output.rfind(c.outputStart, 0), 0u) << run.output;
    if (!run.output.empty()) {
        EXPECT_EQ(run.output.back(), '\n');
    }
    EXPECT_TRUE(home.stillEmpty()) << "no settings file and no Log folder";
}

const std::string kQuenwickVersion = std::string("quenwick ") + QUENWICK_VERSION + "\n";
const std::string kQuenwickdVersion = std::string("quenwickd ") + QUENWICK_VERSION + "\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, OptionTest,
    ::testing::Values(
        OptionCase{"WindowVersion", QUENWICK_BINARY, "--version", 0, kQuenwickVersion.c_str()},
        OptionCase{"DaemonVersion", QUENWICKD_BINARY, "--version", 0, kQuenwickdVersion.c_str()},
        OptionCase{"WindowHelp", QUENWICK_BINARY, "--help", 0,
                   "usage: quenwick [--home DIR] [--headless | --test-email]\n"},
        OptionCase{"DaemonHelp", QUENWICKD_BINARY, "--help", 0,
                   "usage: quenwickd [--home DIR] [--test-email]\n"},
        OptionCase{"WindowUnknownOption", QUENWICK_BINARY, "--bogus", 2, ""},
        OptionCase{"DaemonUnknownOption", QUENWICKD_BINARY, "--bogus", 2, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(OptionTest, HelpNamesEveryOption) {
    for (const char* binary : {QUENWICK_BINARY, QUENWICKD_BINARY}) {
        SCOPED_TRACE(binary);
        const testsupport::CommandResult run = runCommand(binary, {"--help"});
        for (const char* option : {"--home", "--headless", "--test-email", "--version", "--help"})
            EXPECT_NE(run.output.find(option), std::string::npos) << option;
    }
}

TEST(DaemonTest, LinksNoQt) {
    const testsupport::CommandResult service = runCommand("ldd", {QUENWICKD_BINARY});
    ASSERT_EQ(service.exitCode, 0);
    EXPECT_EQ(service.output.find("libQt"), std::string::npos) << service.output;
    // The check can see Qt where it is linked.
    const testsupport::CommandResult window = runCommand("ldd", {QUENWICK_BINARY});
    EXPECT_NE(window.output.find("libQt"), std::string::npos);
}

}  // namespace
