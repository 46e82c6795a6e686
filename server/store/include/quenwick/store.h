#pragma once
// The store operations the start-up sequence calls. Each opens its own short-lived
// database connection and closes it again.

#include "platform/result.h"
#include "quenwick/db_connection.h"
#include "quenwick/server_app.h"

namespace quenwick {

/// Service check, connection with retry, schema preparation. Fails, with the reason, when the
/// database cannot be reached; a later step that fails is written to the event log instead.
platform::Status PrepareSchema(ServerApp& app);
/// Applies to_config; true when at least one key was found.
bool LoadConfig(ServerApp& app);

}  // namespace quenwick
