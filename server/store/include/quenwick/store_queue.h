#pragma once
// A store thread: runs database jobs in the order they were posted, on one long-lived
// connection, so that the thread that posts them (the network worker) never waits on the
// database. A job that must report back posts its own completion to its caller.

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

    StoreQueue(const DatabaseSettings& settings, DatabaseStatus& status, platform::Clock& clock)
        : session_(settings, status, clock) {}
    ~StoreQueue() { stop(); }
    StoreQueue(const StoreQueue&) = delete;
    StoreQueue& operator=(const StoreQueue&) = delete;

    /// Starts the thread; jobs posted before wait for it.
    void start();
    /// Runs the jobs still queued, ends the thread and closes the connection.
    void stop();
    /// Any thread; never blocks on the database.
    void post(Job job);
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
    void run();

    StoreSession session_;  ///< store thread only
    std::mutex lock_;
    std::condition_variable wake_;
    std::deque<Job> jobs_;
    std::size_t running_ = 0;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace quenwick
