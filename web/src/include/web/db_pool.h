#pragma once
// A small pool of long-lived database connections for the request threads. Each connection is
// opened on first use and again after the database dropped it, and every statement on it is
// bounded by the session's statement time-out.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "quenwick/db_connection.h"

namespace quenwick::web {

class DbPool {
public:
    /// Lock: lock_ guards idle_ and leased_.
    DbPool(DatabaseSettings settings, std::size_t size, unsigned statementSeconds = 10);
    DbPool(const DbPool&) = delete;
    DbPool& operator=(const DbPool&) = delete;

    class Lease {
    public:
        Lease() = default;
        Lease(DbPool* pool, std::unique_ptr<DbConnection> db) : pool_(pool), db_(std::move(db)) {}
        Lease(Lease&&) = default;
        Lease& operator=(Lease&&) = default;
        ~Lease() {
            if (pool_ && db_)
                pool_->giveBack(std::move(db_));
        }
        explicit operator bool() const { return db_ != nullptr; }
        DbConnection& operator*() { return *db_; }
        DbConnection* operator->() { return db_.get(); }

    private:
        DbPool* pool_ = nullptr;
        std::unique_ptr<DbConnection> db_;
    };

    /// An open connection, or an empty lease when none is free within wait or the database
    /// cannot be reached.
    Lease acquire(std::chrono::milliseconds wait = std::chrono::seconds(5));

private:
    void giveBack(std::unique_ptr<DbConnection> db);

    DatabaseSettings settings_;
    unsigned statementSeconds_;
    std::mutex lock_;
    std::condition_variable freed_;
    std::vector<std::unique_ptr<DbConnection>> idle_;
};

}  // namespace quenwick::web
