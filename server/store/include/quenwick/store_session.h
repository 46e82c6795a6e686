#pragma once
// One thread's long-lived database connection: opened on first use, kept open, and opened again
// after the server dropped it. While the database cannot be reached, opening is tried again at
// most every kReopenIntervalMs, so a thread with other work is not held up by each use.

#include <cstdint>

#include "platform/clock.h"
#include "quenwick/db_connection.h"
#include "quenwick/server_app.h"

namespace quenwick {

inline constexpr std::uint32_t kReopenIntervalMs = 2000;

class StoreSession {
public:
    StoreSession(const DatabaseSettings& settings, DatabaseStatus& status, platform::Clock& clock)
        : settings_(settings), status_(status), clock_(clock) {}
    StoreSession(const StoreSession&) = delete;
    StoreSession& operator=(const StoreSession&) = delete;

    /// The open connection, or null while the database is unreachable. Reported to the status:
    /// a failed open starts an outage, a successful one ends it.
    DbConnection* get();
    /// The connection when it is open now, without trying to open it; else null.
    DbConnection* current() { return db_.isOpen() ? &db_ : nullptr; }
    /// Closes the connection; the next get opens a new one at once.
    void close();

private:
    const DatabaseSettings& settings_;
    DatabaseStatus& status_;
    platform::Clock& clock_;
    DbConnection db_;
    bool failedBefore_ = false;
    std::uint32_t failedAt_ = 0;
};

}  // namespace quenwick
