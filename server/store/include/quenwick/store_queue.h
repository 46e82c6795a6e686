#pragma once
// A store thread: runs database jobs in the order they were posted, on one long-lived
// connection, so that the thread that posts them (the network worker) never waits on the
// database. A job that must report back posts its own completion to its caller.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "quenwick/store_session.h"

namespace quenwick {

class StoreQueue {
public:
    /// Runs with the open connection, or with null while the database is unreachable.
    using Job = std::function<void(DbConnection* db)>;
    /// A write that an outage must not lose. True when it is done, or when it failed on an open
    /// connection (the statement itself is refused: trying again would not help).
    using Write = std::function<bool(DbConnection& db)>;

    StoreQueue(const DatabaseSettings& settings, DatabaseStatus& status, platform::Clock& clock)
        : status_(status), session_(settings, status, clock) {}
    ~StoreQueue() { stop(); }
    StoreQueue(const StoreQueue&) = delete;
    StoreQueue& operator=(const StoreQueue&) = delete;

    /// Starts the thread; jobs posted before wait for it.
    void start();
    /// Runs the jobs still queued, ends the thread and closes the connection.
    void stop();
    /// Any thread; never blocks on the database.
    void post(Job job);
    /// Any thread. A write that finds the database unreachable is held, with its original
    /// values, and written when the database is back, in the order posted. At most
    /// heldRowLimit rows are held; beyond that the oldest are dropped with a log line.
    void postDurable(std::size_t rows, Write write);
    /// Rows held for the database's return (store thread's count, read from any thread).
    std::size_t heldRows() const { return heldRows_.load(); }
    /// For tests: a smaller bound than kHeldRowLimit.
    void setHeldRowLimit(std::size_t rows) { heldRowLimit_ = rows; }

    static constexpr std::size_t kHeldRowLimit = 20000;
    /// Jobs queued or running.
    std::size_t pending();

    /// The queue that takes the calling thread's database writes, or null. Work a thread derives
    /// from what it has just decoded (an alarm row that names the logger) goes to the same queue,
    /// so it is stored after the writes that came before it instead of racing them.
    static StoreQueue* ofThisThread();
    /// Makes `queue` the calling thread's queue for its lifetime.
    class ThreadBinding {
    public:
        explicit ThreadBinding(StoreQueue& queue);
        ~ThreadBinding();
        ThreadBinding(const ThreadBinding&) = delete;
        ThreadBinding& operator=(const ThreadBinding&) = delete;

    private:
        StoreQueue* previous_;
    };

private:
    struct Held {
        std::size_t rows;
        Write write;
    };
    struct Item {
        Job job;      ///< set for a plain job
        Write write;  ///< set for a durable write
        std::size_t rows = 0;
    };

    void run();
    /// Store thread: writes the held writes in order while the database takes them.
    void flushHeld();
    void hold(std::size_t rows, Write write);

    DatabaseStatus& status_;
    StoreSession session_;   ///< store thread only
    std::deque<Held> held_;  ///< store thread only
    std::atomic<std::size_t> heldRows_{0};
    std::atomic<std::size_t> heldRowLimit_{kHeldRowLimit};
    std::mutex lock_;
    std::condition_variable wake_;
    std::deque<Item> jobs_;
    std::size_t running_ = 0;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace quenwick
