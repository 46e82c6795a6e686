/*
 * Sets up a throwaway MariaDB database for the benchmarks. serverFromEnvironment reads the
 * server's address from the environment and selects no database; the caller opens those settings
 * as an admin connection. The caller then names a database in a copy of the settings and passes
 * both to createFrontendDatabase, which recreates that database and runs the schema file's
 * create-table statements in it.
 */
#include "bench_db.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace quenwick::bench {

std::optional<DatabaseSettings> serverFromEnvironment() {
    const char* host = std::getenv("QUENWICK_TEST_DB_HOST");
    const char* port = std::getenv("QUENWICK_TEST_DB_PORT");
    const char* user = std::getenv("QUENWICK_TEST_DB_USER");
    if (host == nullptr || port == nullptr || user == nullptr) {
        std::fprintf(
            stderr, "QUENWICK_TEST_DB_* not set: scripts/db start; set -a; . var/db.env; set +a\n");
        return std::nullopt;
    }
    DatabaseSettings server;
    server.host = host;
    server.port = static_cast<std::uint16_t>(std::atoi(port));
    server.user = user;
    server.password.clear();
    server.dbName.clear();
    server.service.clear();
    return server;
}

bool createFrontendDatabase(DbConnection& admin, const DatabaseSettings& s) {
    (void)admin.execute("drop database if exists `" + s.dbName + "`");  // best effort
    if (!admin.execute("create database `" + s.dbName + "` character set utf8mb4"))
        return false;
    DbConnection db;
    if (!db.Open(s))
        return false;
    std::ifstream file(QUENWICK_FRONTEND_SCHEMA);
    std::stringstream text;
    text << file.rdbuf();
    const std::string schema = text.str();
    // Splits the schema at each semicolon that ends a line. The text after the last one is tested
    // as a final statement, so the loop breaks only after handling it.
    for (std::size_t start = 0;;) {
        const std::size_t end = schema.find(";\n", start);
        const std::string statement =
            schema.substr(start, end == std::string::npos ? std::string::npos : end - start);
        // Any statement without create table is skipped.
        if (statement.find("create table") != std::string::npos && !db.execute(statement))
            return false;
        if (end == std::string::npos)
            break;
        start = end + 2;
    }
    return true;
}

}  // namespace quenwick::bench
