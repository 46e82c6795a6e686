#pragma once

#include "quenwick/db_connection.h"

namespace quenwick::bench {

/// Drops and creates the database of s through admin, then creates the web front end's tables
/// in it. False when any step fails.
bool createFrontendDatabase(DbConnection& admin, const DatabaseSettings& s);

}  // namespace quenwick::bench
