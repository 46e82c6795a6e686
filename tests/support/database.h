#pragma once
// A fresh database per test on the private MariaDB of scripts/db, with the front end's tables.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "quenwick/db_connection.h"

namespace quenwick::test {

/// Settings for the private server from QUENWICK_TEST_DB_*; nullopt when they are not set.
std::optional<DatabaseSettings> testServerSettings();

/// Creates a uniquely named database with the front end's tables before each test and drops it
/// after. Skips the test when no test server is configured.
class StoreTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    /// First column of the first row, nullopt when NULL, no row, or the query failed.
    std::optional<std::string> scalar(const std::string& statement);
    /// Runs a set-up statement and fails the test when it does not succeed.
    void run(const std::string& statement);

    DatabaseSettings settings;  ///< points at this test's database
    DbConnection db;            ///< open on this test's database

private:
    DbConnection admin_;
    std::string name_;
};

}  // namespace quenwick::test
