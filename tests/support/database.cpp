/*
 * Reads the address of the test MariaDB server from QUENWICK_TEST_DB_* and gives each test its own
 * freshly created database on it. SetUp opens an admin connection to the bare server, creates the
 * database, opens the test's connection on it and runs the front end's create table statements.
 * TearDown drops the database through the admin connection. The scalar and run helpers work
 * through the per-test connection that SetUp opened.
 */
#include "database.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

namespace quenwick::test {

// Host, port and user must all be set and the host non-empty; atoi turns a non-numeric port into
// 0.
std::optional<DatabaseSettings> testServerSettings() {
    const char* host = std::getenv("QUENWICK_TEST_DB_HOST");
    const char* port = std::getenv("QUENWICK_TEST_DB_PORT");
    const char* user = std::getenv("QUENWICK_TEST_DB_USER");
    if (host == nullptr || port == nullptr || user == nullptr || *host == '\0')
        return std::nullopt;
    DatabaseSettings s;
    s.host = host;
    s.port = static_cast<std::uint16_t>(std::atoi(port));
    s.user = user;
    // With no database name the admin connection reaches the bare server, where SetUp can create
    // one.
    s.password.clear();
    s.dbName.clear();
    s.service.clear();
    return s;
}

void StoreTest::SetUp() {
    const auto server = testServerSettings();
    if (!server)
        GTEST_SKIP() << "QUENWICK_TEST_DB_* not set; run scripts/db start and source var/db.env";

    const platform::Status opened = admin_.Open(*server);
    ASSERT_TRUE(opened) << "cannot reach the test database server: " << opened.error().message;
    // The pid, a process-wide counter and a random number keep parallel test processes and
    // successive tests apart, for example qwt_4321_0_57012.
    static std::atomic<int> counter{0};
    std::random_device random;
    name_ = "qwt_" + std::to_string(::getpid()) + "_" + std::to_string(counter++) + "_" +
            std::to_string(random() % 100000);
    ASSERT_TRUE(admin_.execute("create database `" + name_ + "` character set utf8mb4"));

    settings = *server;
    settings.dbName = name_;
    ASSERT_TRUE(db.Open(settings));

    std::ifstream file(QUENWICK_FRONTEND_SCHEMA);
    ASSERT_TRUE(file) << QUENWICK_FRONTEND_SCHEMA;
    std::stringstream text;
    text << file.rdbuf();
    const std::string schema = text.str();
    std::size_t start = 0;
    // Statements are split on ";\n" and only those containing lowercase "create table" are run;
    // the last piece, with no terminator, is taken whole before the loop ends.
    while (true) {
        const std::size_t end = schema.find(";\n", start);
        const std::string statement =
            schema.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (statement.find("create table") != std::string::npos) {
            ASSERT_TRUE(db.execute(statement)) << statement;
        }
        if (end == std::string::npos)
            break;
        start = end + 2;
    }
}

void StoreTest::TearDown() {
    db.Close();
    // The drop only runs once SetUp got as far as naming a database, and its failure is ignored.
    if (admin_.isOpen() && !name_.empty())
        (void)admin_.execute("drop database if exists `" + name_ + "`");  // best effort
    admin_.Close();
}

std::optional<std::string> StoreTest::scalar(const std::string& statement) {
    const auto rows = db.select(statement);
    // A failed query, no row or an empty row give nullopt; otherwise the first cell is returned as
    // stored, so NULL stays nullopt.
    if (!rows || rows->empty() || rows->front().empty())
        return std::nullopt;
    return rows->front()[0];
}

void StoreTest::run(const std::string& statement) {
    const platform::Status done = db.execute(statement);
    ASSERT_TRUE(done) << statement << " -> error " << done.error().code << ": "
                      << done.error().message;
}

}  // namespace quenwick::test
