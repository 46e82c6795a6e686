#include "web/db_pool.h"

#include <string>

namespace quenwick::web {

DbPool::DbPool(DatabaseSettings settings, std::size_t size, unsigned statementSeconds)
    : settings_(std::move(settings)), statementSeconds_(statementSeconds) {
    for (std::size_t i = 0; i < size; ++i)
        idle_.push_back(std::make_unique<DbConnection>());
}

DbPool::Lease DbPool::acquire(std::chrono::milliseconds wait) {
    std::unique_ptr<DbConnection> db;
    {
        std::unique_lock lock(lock_);
        if (!freed_.wait_for(lock, wait, [&] { return !idle_.empty(); }))
            return {};
        db = std::move(idle_.back());
        idle_.pop_back();
    }
    // Connecting happens outside the lock: it may take seconds.
    if (!db->isOpen() || db->reopenWanted()) {
        if (db->Open(settings_)) {
            // A server without this variable runs the console's statements unbounded; that is
            // no reason to refuse it.
            (void)db->execute("set session max_statement_time=" +
                              std::to_string(statementSeconds_));
        }
    }
    Lease lease(this, std::move(db));
    if (!lease->isOpen())
        return {};
    return lease;
}

void DbPool::giveBack(std::unique_ptr<DbConnection> db) {
    {
        std::lock_guard lock(lock_);
        idle_.push_back(std::move(db));
    }
    freed_.notify_one();
}

}  // namespace quenwick::web
