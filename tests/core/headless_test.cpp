// The headless server as its users meet it: the real binary against the private MariaDB.

#include <sys/resource.h>

#include <gtest/gtest.h>
#include <signal.h>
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

#include "database.h"
#include "process.h"
#include "quenwick/db_connection.h"
#include "server.h"
#include "test_support.h"

namespace {

using testsupport::ServerHome;
using testsupport::ServerProcess;

class HeadlessServerTest : public quenwick::test::StoreTest {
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
    }

    void writeSettings(const std::string& password) {
        quenwick::DatabaseSettings database = settings;
        database.password = password;
        ASSERT_TRUE(home_.writeSettings(database));
    }

    /// `quenwick --headless` on the home, its output and errors on pipes.
    bool start(ServerProcess& server) {
        ServerProcess::Options headless;
        headless.extraArgs = {"--headless"};
        return server.start(QUENWICK_BINARY, home_, headless);
    }

    std::uint16_t networkPort_ = 0;
    ServerHome home_{"qcore"};
};

TEST_F(HeadlessServerTest, StartsLogsEachStepAndStopsOnSigterm) {
    writeSettings("");
    ServerProcess server;
    ASSERT_TRUE(start(server));
    ASSERT_TRUE(server.waitForLine("Start working thread...", std::chrono::seconds(60)))
        << server.process().errors();

    const std::string port = std::to_string(networkPort_);
    // The server runs with its soft limit of open files raised to the hard one it inherited.
    rlimit files{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
    const std::vector<std::string> expected = {
        "System Open file limit: " + std::to_string(files.rlim_max) + " descriptors.",
        "System Server name: " + quenwick::localHostName() + ".",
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
    for (const std::string& line : server.process().lines()) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, stamp)) << line;
        seen.push_back(m[1]);
    }
    EXPECT_EQ(seen, expected);
    // The folder the event log is saved into when its ring fills up.
    EXPECT_TRUE(std::filesystem::is_directory(home_.file("Log")));
    EXPECT_EQ(server.process().errors(), "");

    server.signal(SIGTERM);
    ASSERT_TRUE(server.waitForLine("System Safe existing...", std::chrono::seconds(30)));
    EXPECT_EQ(server.finish(std::chrono::seconds(30)), 0) << server.process().errors();
    // "Safe existing..." is the last line the log accepts.
    EXPECT_NE(server.process().lines().back().find("Safe existing..."), std::string::npos);
    // Without a window there is no placement to keep.
    EXPECT_EQ(coretest::readFile(home_.file("Quenwick.ini")).find("WINDOW"), std::string::npos);
}

TEST_F(HeadlessServerTest, SaysSoWhenTheLogFolderCannotBeMade) {
    writeSettings("");
    coretest::writeFile(home_.file("Log"), "a file where the folder belongs");
    ServerProcess server;
    ASSERT_TRUE(start(server));
    ASSERT_TRUE(server.waitForLine("Start working thread...", std::chrono::seconds(60)))
        << server.process().errors();
    server.signal(SIGTERM);
    EXPECT_EQ(server.finish(std::chrono::seconds(30)), 0) << server.process().errors();
    EXPECT_NE(server.process().errors().find("cannot create " + home_.file("Log")),
              std::string::npos)
        << server.process().errors();
}

TEST_F(HeadlessServerTest, WrongPasswordEndsWithAFailureStatus) {
    writeSettings("not-the-password");
    ServerProcess server;
    ASSERT_TRUE(start(server));
    const int status = server.finish(std::chrono::seconds(60));
    EXPECT_NE(status, 0);
    EXPECT_NE(status, -1) << "still running";
    EXPECT_NE(server.process().errors().find("Connect database failed, please check your configs!"),
              std::string::npos)
        << server.process().errors();
    ASSERT_FALSE(server.process().lines().empty());
    EXPECT_NE(server.process().lines().back().find("Connecting to database..."), std::string::npos);
}

}  // namespace
