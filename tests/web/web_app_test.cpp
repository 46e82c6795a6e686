// The quenwick-web program: its command line, exit codes, adding a user from standard input and
// refusing to start without one.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "database.h"
#include "process.h"
#include "web/accounts.h"

namespace quenwick::web::test {
namespace {

using namespace std::chrono_literals;

TEST(WebProgram, HelpVersionAndUsage) {
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        const char* says;
    };
    const Case cases[] = {
        {{"--help"}, 0, "--add-user NAME"},
        {{"--version"}, 0, "quenwick-web "},
        {{"--bogus"}, 2, "usage: quenwick-web"},
        {{"--home"}, 2, "usage: quenwick-web"},
        {{"--role", "admin"}, 2, "usage: quenwick-web"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.front());
        // Each case runs the binary with one argument list and looks for a fragment in the
        // result's output. An unknown option, "--home" with no value and "--role" given alone all
        // end with exit code 2 and the usage line.
        const auto result = testsupport::runCommand(QUENWICK_WEB_BINARY, c.args, true);
        EXPECT_EQ(result.exitCode, c.exitCode);
        EXPECT_NE(result.output.find(c.says), std::string::npos) << result.output;
    }
}

// The fixture gives each test its own home directory. That directory holds a Quenwick.ini aimed at
// the database from StoreTest's settings and at a loopback port that is free when the test starts.
class WebProgramDb : public quenwick::test::StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        // Stop here when the base fixture skipped or failed, so that no home directory or ini is
        // written for a test that will not run.
        if (IsSkipped() || HasFatalFailure())
            return;
        // The process id and the test name go into the directory name, so concurrent runs and
        // different tests never share a home.
        home_ = std::filesystem::temp_directory_path() /
                ("qwweb-" + std::to_string(::getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(home_);
        port_ = testsupport::freeLoopbackPort();
        std::ofstream ini(home_ / "Quenwick.ini");
        // [WEB] is written last. That is why the HTTPS test can append TLS_CERT and TLS_KEY with a
        // plain append, and they land in that section.
        ini << "[DATABASE]\nHOST=" << settings.host << "\nPORT=" << settings.port
            << "\nUSER=" << settings.user << "\nPASSWORD=\nDBNAME=" << settings.dbName
            << "\nSERVICE=\n[WEB]\nLISTEN=127.0.0.1:" << port_ << "\n";
    }
    void TearDown() override {
        std::filesystem::remove_all(home_);
        StoreTest::TearDown();
    }

    // Starts the program with --add-user and --role and writes the password to its standard input.
    // It closes that input so the program sees the end of it, then returns the exit code, waiting
    // at most 30 s.
    int addUser(const std::string& name, const std::string& role, const std::string& input) {
        testsupport::ChildProcess child;
        testsupport::ChildProcess::Options options;
        options.pipeInput = true;
        options.captureErrors = true;
        EXPECT_TRUE(child.start(QUENWICK_WEB_BINARY,
                                {"--home", home_.string(), "--add-user", name, "--role", role},
                                options));
        const ssize_t written = ::write(child.input(), input.data(), input.size());
        // A short write would leave the program with a truncated password, so it is checked here
        // rather than retried.
        EXPECT_EQ(written, static_cast<ssize_t>(input.size()));
        child.closeInput();
        return child.finish(30s);
    }

    std::filesystem::path home_;
    std::uint16_t port_ = 0;
};

// The ini is complete but no user exists, so the program exits 1 and prints the command that would
// add an admin.
TEST_F(WebProgramDb, RefusesToStartWithoutAUserAndSaysHowToAddOne) {
    const auto result =
        testsupport::runCommand(QUENWICK_WEB_BINARY, {"--home", home_.string()}, true, 30s);
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_NE(result.output.find("--add-user NAME --role admin"), std::string::npos)
        << result.output;
}

TEST_F(WebProgramDb, AddsAUserFromStandardInputThenServes) {
    struct Case {
        const char* name;
        const char* role;
        const char* input;
        int exitCode;
    };
    // The cases share one database and run in order. The first adds boss, so the second fails only
    // because the name is taken; the others fail on the password or the role.
    const Case cases[] = {
        {"boss", "admin", "a long password\n", 0},
        {"boss", "admin", "another password\n", 1},  // the name is taken
        {"clerk", "viewer", "short\n", 1},           // under 8 bytes
        {"clerk", "owner", "a long password\n", 2},  // no such role
        {"clerk", "viewer", "", 1},                  // no password at all
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + c.role + " " + c.input);
        EXPECT_EQ(addUser(c.name, c.role, c.input), c.exitCode);
    }
    // One row, with the admin role, shows that none of the failing cases wrote anything.
    EXPECT_EQ(scalar("select count(*) from `to_web_user`"), "1");
    EXPECT_EQ(scalar("select `wu_role` from `to_web_user`"), "admin");
    const auto hash = scalar("select `wu_hash` from `to_web_user`");
    ASSERT_TRUE(hash);
    // rfind with position 0 tests only the prefix: the stored hash is an argon2id encoded string.
    EXPECT_EQ(hash->rfind("$argon2id$", 0), 0u) << *hash;
    // The password text must not appear anywhere in what was stored.
    EXPECT_EQ(hash->find("a long password"), std::string::npos);

    testsupport::ChildProcess web;
    ASSERT_TRUE(web.start(QUENWICK_WEB_BINARY, {"--home", home_.string()}));
    // The program is taken as ready once it prints a line containing its listen address.
    ASSERT_TRUE(web.waitForLine("127.0.0.1:" + std::to_string(port_) + "/", 30s));
    EXPECT_EQ(web.stop(30s), 0) << "SIGTERM ends it cleanly";
}

TEST_F(WebProgramDb, ServesHttpsWithSecureHostOnlyCookies) {
    const std::string cert = (home_ / "cert.pem").string(), key = (home_ / "key.pem").string();
    const auto made =
        testsupport::runCommand("openssl",
                                {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                                 "-subj", "/CN=127.0.0.1", "-keyout", key, "-out", cert},
                                true, 60s);
    if (made.exitCode != 0)
        GTEST_SKIP() << "openssl cannot make a certificate: " << made.output;
    {
        // The inner block closes the stream, which flushes the appended keys before the program
        // reads the ini.
        std::ofstream ini(home_ / "Quenwick.ini", std::ios::app);
        ini << "TLS_CERT=" << cert << "\nTLS_KEY=" << key << "\n";
    }
    // A user is needed both to sign in and because the program refuses to start without one.
    ASSERT_EQ(addUser("boss", "admin", "a long password\n"), 0);
    testsupport::ChildProcess web;
    ASSERT_TRUE(web.start(QUENWICK_WEB_BINARY, {"--home", home_.string()}));
    ASSERT_TRUE(web.waitForLine("https://127.0.0.1:" + std::to_string(port_) + "/", 30s));
    // -k accepts the self-signed certificate. "-D -" writes the response headers to standard
    // output and the body goes to /dev/null, so the output holds only headers.
    const auto signIn = testsupport::runCommand(
        "curl",
        {"-sS", "-k", "-D", "-", "-o", "/dev/null", "-H", "Content-Type: application/json",
         "--data", R"({"name":"boss","password":"a long password"})",
         "https://127.0.0.1:" + std::to_string(port_) + "/api/v1/session"},
        true, 30s);
    // An exit code of -1, or the shell's "not found" text, is taken to mean curl could not be run
    // at all.
    if (signIn.exitCode == -1 || signIn.output.find("curl: not found") != std::string::npos)
        GTEST_SKIP() << "no curl";
    EXPECT_NE(signIn.output.find("HTTP/1.1 200"), std::string::npos) << signIn.output;
    // Browsers accept a cookie with the __Host- prefix only when it is Secure, has Path=/ and has
    // no Domain.
    EXPECT_NE(signIn.output.find("Set-Cookie: __Host-qw_session="), std::string::npos)
        << signIn.output;
    EXPECT_NE(signIn.output.find("; Secure"), std::string::npos) << signIn.output;
    EXPECT_NE(signIn.output.find("Strict-Transport-Security"), std::string::npos);
    EXPECT_EQ(web.stop(30s), 0);
}

}  // namespace
}  // namespace quenwick::web::test
