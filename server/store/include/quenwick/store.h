#pragma once
// The store operations the start-up sequence and the engines call. Each opens its own short-lived
// database connection and closes it again.

#include "quenwick/db_connection.h"
#include "quenwick/server_app.h"

namespace quenwick {

/// Service check, connection with retry, schema preparation. False when the database cannot be
/// reached or prepared.
bool PrepareSchema(ServerApp& app);
/// Applies to_config; true when at least one key was found.
bool LoadConfig(ServerApp& app);
/// Adds an entry for every serial logger row not yet in the serial table (the caller holds
/// serialTableLock). Returns the number of entries added, or -1 when the list cannot be loaded.
int LoadSerialLoggers(ServerApp& app);

}  // namespace quenwick
