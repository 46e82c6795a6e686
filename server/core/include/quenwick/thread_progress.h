#pragma once
// How the supervised threads show that they are alive, and the watch that decides from it
// whether the service manager's watchdog may be pinged. A deadlocked worker, a store thread
// stuck in a statement or a hung serial read must stop the pings, so that the service manager
// restarts the server.

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "quenwick/event_log.h"

namespace quenwick {

/// One thread's sign of life: a count bumped at every turn of its loop, and whether it is
/// waiting for work (a thread with nothing to do moves no count and is not stuck). Written by
/// its thread, read by the supervising one.
class ThreadProgress {
public:
    void beat() { turns_.fetch_add(1, std::memory_order_relaxed); }
    /// Around a wait for work that has no time limit.
    void setWaiting(bool waiting) {
        waiting_.store(waiting, std::memory_order_relaxed);
        beat();
    }
    std::uint64_t turns() const { return turns_.load(std::memory_order_relaxed); }
    bool waiting() const { return waiting_.load(std::memory_order_relaxed); }

private:
    std::atomic<std::uint64_t> turns_{0};
    std::atomic<bool> waiting_{false};
};

/// Supervising thread only. Pings are allowed only while every watched thread has moved on (or
/// waits for work) since the last ping. A thread that has not for stuckAfterMs is named in the
/// event log once, and no ping is allowed again: the service manager's watchdog then fires.
class ProgressWatch {
public:
    ProgressWatch(EventLog& log, platform::Clock& clock, std::uint32_t stuckAfterMs);

    /// progress must outlive the watch.
    void watch(std::string name, const ThreadProgress& progress);
    /// One supervision tick: true when the watchdog may be pinged now.
    bool tick();
    /// A thread was found stuck; no ping is allowed any more.
    bool stuck() const { return stuck_; }
    /// The names watched, in the order added.
    std::vector<std::string> names() const;

private:
    struct Watched {
        std::string name;
        const ThreadProgress* progress;
        std::uint64_t turnsAtPing;
    };
    EventLog& log_;
    platform::Clock& clock_;
    std::uint32_t stuckAfterMs_;
    std::vector<Watched> watched_;
    std::uint32_t lastPingTick_;
    bool stuck_ = false;
};

}  // namespace quenwick
