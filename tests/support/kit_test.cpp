// The shared kit itself: a child's environment, folder and outputs as asked, a chatty child that
// nobody reads never stalls, loggersim ready on its pty or refused on a bad option, and a server
// home whose settings say what was given.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "process.h"
#include "server.h"
#include "simulator.h"

namespace {

using namespace std::chrono_literals;
using testsupport::ChildProcess;
using testsupport::runCommand;

// Reads the whole file as bytes; a missing file gives an empty string.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(ChildProcessTest, EnvironmentChangesSetAndRemove) {
    ::setenv("KIT_KEPT", "kept", 1);
    ::setenv("KIT_GONE", "gone", 1);
    ::setenv("KIT_CHANGED", "before", 1);
    ChildProcess::Options options;
    // A bare name removes that variable from the child, and NAME=value sets or replaces it;
    // variables not listed are inherited.
    options.environment = {"KIT_GONE", "KIT_CHANGED=after", "KIT_NEW=new"};
    const auto result = runCommand("/usr/bin/env", {}, options);
    ASSERT_EQ(result.exitCode, 0) << result.errors;
    struct Case {
        const char* line;
        bool present;
    };
    const Case cases[] = {{"KIT_KEPT=kept", true},
                          {"KIT_GONE=gone", false},
                          {"KIT_CHANGED=after", true},
                          {"KIT_CHANGED=before", false},
                          {"KIT_NEW=new", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // A line counts as present only when it is whole: either preceded by a newline or at the
        // very start, and ending in a newline.
        EXPECT_EQ(result.output.find(std::string("\n") + c.line + "\n") != std::string::npos ||
                      result.output.rfind(std::string(c.line) + "\n", 0) == 0,
                  c.present)
            << result.output;
    }
    ::unsetenv("KIT_KEPT");
    ::unsetenv("KIT_GONE");
    ::unsetenv("KIT_CHANGED");
}

TEST(ChildProcessTest, OutputsGoWhereTheyAreAsked) {
    const testsupport::ServerHome folder("kit");
    ASSERT_FALSE(folder.path().empty());
    // Writes the working directory and "out" to stdout, "err" to stderr, and "tail" with no
    // trailing newline.
    const std::string script = "pwd; echo out; echo err >&2; printf tail";

    ChildProcess::Options inFolder;
    inFolder.workingDirectory = folder.path();
    const auto piped = runCommand("/bin/sh", {"-c", script}, inFolder);
    EXPECT_EQ(piped.exitCode, 0);
    // Through runCommand the unterminated "tail" comes back with a newline, while stderr is kept
    // apart in errors.
    EXPECT_EQ(piped.output, folder.path() + "\nout\ntail\n");
    EXPECT_EQ(piped.errors, "err\n");

    ChildProcess raw;
    ASSERT_TRUE(raw.start("/bin/sh", {"-c", script}, inFolder));
    EXPECT_EQ(raw.finish(10s), 0);
    EXPECT_EQ(raw.output(), folder.path() + "\nout\ntail") << "byte for byte, no newline added";

    ChildProcess::Options toFile = inFolder;
    toFile.outputFile = folder.file("both.txt");
    // Pre-filled, so the check below shows the output file is truncated rather than appended to.
    std::ofstream(toFile.outputFile) << "left over from before\n";
    ChildProcess filed;
    ASSERT_TRUE(filed.start("/bin/sh", {"-c", script}, toFile));
    EXPECT_EQ(filed.finish(10s), 0);
    // Both streams land in the one file in the order written, and lines() stays empty because
    // nothing came through a pipe.
    EXPECT_EQ(readFile(toFile.outputFile), folder.path() + "\nout\nerr\ntail");
    EXPECT_TRUE(filed.lines().empty());
}

// Far more than a pipe holds: without the background reader the child would block on its
// writes and be killed at the limit instead of ending by itself.
TEST(ChildProcessTest, DiscardedOutputNeverStallsTheChild) {
    ChildProcess chatty;
    ASSERT_TRUE(chatty.start("/bin/sh", {"-c", "echo first; seq 1 300000"}));
    // The first line is read normally; discardOutput then leaves the rest to a background reader
    // that does not keep it.
    ASSERT_EQ(chatty.nextLine(10s).value_or(""), "first");
    chatty.discardOutput();
    // Wait for its end without reading anything here (finish would read the pipe itself): a
    // pidfd turns readable once the process has ended.
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, chatty.pid(), 0));
    ASSERT_GE(pidfd, 0);
    pollfd ended{pidfd, POLLIN, 0};
    // Up to 60 seconds; a child blocked on a full pipe would not end within that.
    EXPECT_EQ(::poll(&ended, 1, 60000), 1) << "the child stalled on its output";
    ::close(pidfd);
    EXPECT_EQ(chatty.finish(10s), 0);
    EXPECT_EQ(chatty.lines().front(), "first");
    // Fewer lines than were written are kept, so at least some of the discarded output was
    // dropped.
    EXPECT_LT(chatty.lines().size(), 300001u) << "what came after was dropped, not kept";
}

TEST(SimulatorTest, ServesOnItsPtyLinkAndRemovesItOnStop) {
    const std::string link = testsupport::freshLinkPath("kit-sim");
    testsupport::Simulator sim;
    // The serial numbers are given in both plain and hex: form, and --records limits how much the
    // simulator sends.
    ASSERT_TRUE(
        sim.startSerial(link, {"KIT0000001", "hex:4142FE00585900000000"}, {"--records", "3"}));
    EXPECT_TRUE(sim.ready());
    EXPECT_EQ(sim.link(), link);
    // The requested path is a symlink to the pty the simulator opened.
    EXPECT_EQ(std::filesystem::read_symlink(link).string(), sim.ptyPath());
    EXPECT_TRUE(sim.ptyPath().starts_with("/dev/pts/")) << sim.ptyPath();
    // Exactly one log line by the time it is ready, the one announcing what it serves.
    ASSERT_EQ(sim.log().size(), 1u);
    EXPECT_NE(sim.log().front().find(" serving KIT0000001"), std::string::npos);
    EXPECT_EQ(sim.stop(), 0);
    EXPECT_FALSE(std::filesystem::is_symlink(link));
}

TEST(SimulatorTest, RefusedOptionsAreNoReadySimulator) {
    struct Case {
        const char* name;
        std::vector<std::string> serials;
        std::vector<std::string> options;
    };
    // Each case must be refused before the simulator is ready, with exit status 2 from loggersim.
    const Case cases[] = {
        {"serial number too short", {"KIT01"}, {}},
        {"hex serial number of odd length", {"hex:414"}, {}},
        {"unknown option", {"KIT0000001"}, {"--no-such-option", "1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::Simulator sim;
        EXPECT_FALSE(sim.startSerial(testsupport::freshLinkPath("kit-sim"), c.serials, c.options));
        EXPECT_FALSE(sim.ready());
        EXPECT_EQ(sim.process().finish(10s), 2) << "loggersim's usage error";
    }
}

TEST(SimulatorTest, TcpLoggersAreReadyBeforeTheServerListens) {
    testsupport::Simulator sim;
    const std::string address = "127.0.0.1:" + std::to_string(testsupport::freeLoopbackPort());
    ASSERT_TRUE(sim.startTcp(address, {"KIT0000002"},
                             {"--reconnect-ms", "50", "--reconnect-max-ms", "100"}));
    EXPECT_NE(sim.log().front().find("tcp to " + address + " serving KIT0000002"),
              std::string::npos);
    // Refused, it says when it tries again (a growing back-off is announced).
    const auto retry = sim.nextLine();
    ASSERT_TRUE(retry.has_value());
    EXPECT_NE(retry->find(" retry in "), std::string::npos) << *retry;
    EXPECT_EQ(sim.stop(), 0);
}

TEST(ServerHomeTest, SettingsCarryTheDatabaseAndWhatFollows) {
    std::string path;
    {
        testsupport::ServerHome home("kit-home");
        path = home.path();
        ASSERT_FALSE(path.empty());
        // The bus path inside the home must be at most 31 characters long.
        EXPECT_LE(home.file("bus").size(), 31u) << "a serial link in it fits the server's limit";
        quenwick::DatabaseSettings database;
        database.host = "127.0.0.1";
        database.port = 3310;
        database.user = "kit";
        database.password = "secret";
        database.dbName = "kit_db";
        ASSERT_TRUE(home.writeSettings(database, "[SYSTEM]\nNAME=north\n"));
        // The [DATABASE] section comes first with its keys in a fixed order and an unset SERVICE
        // written empty, and the extra text is appended verbatim.
        EXPECT_EQ(readFile(home.file("Quenwick.ini")),
                  "[DATABASE]\nHOST=127.0.0.1\nPORT=3310\nUSER=kit\nPASSWORD=secret\n"
                  "DBNAME=kit_db\nSERVICE=\n[SYSTEM]\nNAME=north\n");
    }
    // The home folder is removed when the object goes out of scope at the end of the block above.
    EXPECT_FALSE(std::filesystem::exists(path)) << "removed with the object";
}

}  // namespace
