#pragma once

#include <optional>

#include "quenwick/db_connection.h"

namespace quenwick::bench {

/// The private MariaDB of scripts/db, from QUENWICK_TEST_DB_HOST, _PORT and _USER, with no
/// database selected; nullopt (and a hint on standard error) when they are not set.
std::optional<DatabaseSettings> serverFromEnvironment();

/// Drops and creates the database of s through admin, then creates the web front end's tables
/// in it. False when any step fails.
bool createFrontendDatabase(DbConnection& admin, const DatabaseSettings& s);

}  // namespace quenwick::bench
