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

#include "process.h"
#include "quenwick/db_connection.h"
#include "store_test_support.h"
#include "test_support.h"

namespace {

using coretest::TempDir;

/// The server binary with its standard output and error on pipes.
class ServerProcess : public testsupport::ChildProcess {
public:
    // Runs the binary with --home and --headless. captureErrors makes standard error readable
    // through errors(). started_ records whether the launch succeeded.
    explicit ServerProcess(const std::string& home) {
        Options options;
        options.captureErrors = true;
        started_ = start(QUENWICK_BINARY, {"--home", home, "--headless"}, options);
    }
    bool started() const { return started_; }

private:
    bool started_ = false;
};

class HeadlessServerTest : public ::testing::Test {
protected:
    // Skips when no test database is configured. Each test gets its own database named after the
    // pid and a counter, so parallel processes and successive tests never share tables.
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
        // Splits the schema file on ";\n" and runs only the create table statements. Advancing by
        // two skips the separator, and the last piece ends at the file's end, which stops the
        // loop.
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
        networkPort_ = testsupport::freeLoopbackPort();
        ASSERT_NE(networkPort_, 0);
        // Points the serial port at a path that does not exist, so the log reports that opening it
        // failed. It also sets a free loopback port for the network and a record period of 30,
        // which the startup line echoes.
        ASSERT_TRUE(
            db.execute("insert into `to_config` (`co_name`,`co_value`) values "
                       "('soft_com','/dev/quenwick-no-such-port'),('soft_web_com','" +
                       std::to_string(networkPort_) + "'),('soft_recorde','30')"));
    }
    // Drops the database only if one was named, so a skipped SetUp leaves the server untouched.
    void TearDown() override {
        if (admin_.isOpen() && !dbName_.empty())
            (void)admin_.execute("drop database if exists `" + dbName_ + "`");  // best effort
        admin_.Close();
    }

    // Writes the settings file the server reads from its home. The password is passed in so one
    // test can supply a wrong one.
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
    // The server runs with its soft limit of open files raised to the hard one it inherited.
    rlimit files{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
    // The server's lines in start order, each expected after its timestamp.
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
    // "[ \d]\d" accepts the space-padded hour, as in " 9:04:05", and the group keeps the source
    // and text.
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

    // SIGTERM leads to "Safe existing..." and then a clean exit with status 0.
    process.signal(SIGTERM);
    ASSERT_TRUE(process.waitForLine("System Safe existing...", std::chrono::seconds(30)));
    EXPECT_EQ(process.finish(std::chrono::seconds(30)), 0) << process.errors();
    // "Safe existing..." is the last line the log accepts.
    EXPECT_NE(process.lines().back().find("Safe existing..."), std::string::npos);
    // Without a window there is no placement to keep.
    EXPECT_EQ(coretest::readFile(home_ / "Quenwick.ini").find("WINDOW"), std::string::npos);
}

// A regular file named Log keeps the folder from being created. The server still starts and
// reports "cannot create" with the path on standard error.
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

// finish gives -1 for a process still running, so the status must be neither 0 nor -1. The server
// exits right after the failed connection, leaving "Connecting to database..." as its last output
// line.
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
