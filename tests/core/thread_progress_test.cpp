// The watchdog's view of the engine threads: pings only while every thread moves on, and a
// wedged thread named once before the pings stop for good. Time comes from a manual clock; the
// threads are played by the test, one supervision tick at a time.

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <optional>
#include <string>

#include "platform/clock.h"
#include "quenwick/event_log.h"
#include "quenwick/server_app.h"
#include "quenwick/thread_progress.h"

namespace quenwick {
namespace {

constexpr std::uint32_t kTickMs = 500;
constexpr std::uint32_t kStuckAfterMs = 15000;

// The threads a running server watches; the stores wait for work between jobs.
struct Thread {
    const char* name;
    bool waitsForWork;
};
constexpr std::array<Thread, 11> kThreads{{{"serial polling", false},
                                           {"serial store", true},
                                           {"network accept", false},
                                           {"network worker", false},
                                           {"network store 1", true},
                                           {"network store 2", true},
                                           {"network store 3", true},
                                           {"network store 4", true},
                                           {"alarm store", true},
                                           {"e-mail", false},
                                           {"report", false}}};

class ProgressWatchTest : public ::testing::Test {
protected:
    ProgressWatchTest() : watch_(log_, clock_, kStuckAfterMs) {
        for (std::size_t i = 0; i < kThreads.size(); ++i)
            watch_.watch(kThreads[i].name, progress_[i]);
    }

    /// One tick: every thread but the wedged one shows it is alive (a store waits for work, the
    /// e-mail thread turns only once a second), then the watch decides.
    bool tick(std::optional<std::size_t> wedged) {
        clock_.advanceMs(kTickMs);
        ++ticks_;
        for (std::size_t i = 0; i < kThreads.size(); ++i) {
            if (wedged == i)
                continue;
            if (kThreads[i].waitsForWork)
                progress_[i].setWaiting(true);
            else if (std::string(kThreads[i].name) != "e-mail" || ticks_ % 2 == 0)
                progress_[i].beat();
        }
        return watch_.tick();
    }

    int stuckLines(const std::string& name) {
        const std::string text =
            "The " + name + " thread has made no progress for 15 s; " + "watchdog pings stopped.";
        int n = 0;
        for (int i = 0; i < log_.entryCount(); ++i) {
            const std::optional<LogEntry> e = log_.entryAt(i);
            n += e && e->text == text ? 1 : 0;
        }
        return n;
    }

    platform::ManualClock clock_;
    std::atomic<bool> stop_{false};
    std::string logDirectory_;  // nothing is saved: far fewer lines than a save takes
    ServerSink* sink_ = nullptr;
    EventLog log_{clock_, stop_, logDirectory_, sink_};
    ProgressWatch watch_;
    std::array<ThreadProgress, kThreads.size()> progress_;
    int ticks_ = 0;
};

TEST_F(ProgressWatchTest, PingsWhileEveryThreadMovesOnOrWaitsForWork) {
    int pings = 0;
    for (int i = 0; i < 200; ++i)
        pings += tick(std::nullopt) ? 1 : 0;
    // The e-mail thread turns every other tick, so at least every other tick pings.
    EXPECT_GE(pings, 100);
    EXPECT_FALSE(watch_.stuck());
    EXPECT_EQ(log_.entryCount(), 0);
}

TEST_F(ProgressWatchTest, EachWedgedThreadStopsThePingsAndIsNamedOnce) {
    for (std::size_t wedged = 0; wedged < kThreads.size(); ++wedged) {
        SCOPED_TRACE(kThreads[wedged].name);
        platform::ManualClock clock;
        EventLog log(clock, stop_, logDirectory_, sink_);
        ProgressWatch watch(log, clock, kStuckAfterMs);
        std::array<ThreadProgress, kThreads.size()> progress;
        for (std::size_t i = 0; i < kThreads.size(); ++i)
            watch.watch(kThreads[i].name, progress[i]);
        // A store thread wedges inside a job: it had left its wait for work.
        progress[wedged].setWaiting(false);
        bool lastPing = true;
        int ticks = 0;
        for (; ticks < 100; ++ticks) {
            clock.advanceMs(kTickMs);
            for (std::size_t i = 0; i < kThreads.size(); ++i) {
                if (i != wedged)
                    progress[i].beat();
            }
            lastPing = watch.tick();
            if (watch.stuck())
                break;
        }
        EXPECT_TRUE(watch.stuck());
        EXPECT_FALSE(lastPing);
        // Named once stuckAfter after the last ping (the first tick still pinged).
        EXPECT_EQ(ticks, static_cast<int>(kStuckAfterMs / kTickMs));
        ASSERT_EQ(log.entryCount(), 1);
        EXPECT_EQ(log.entryAt(0)->text, "The " + std::string(kThreads[wedged].name) +
                                            " thread has made no progress for 15 s; watchdog "
                                            "pings stopped.");
        // The thread comes back: the pings stay stopped, for the manager to restart the server.
        for (int i = 0; i < 20; ++i) {
            clock.advanceMs(kTickMs);
            for (ThreadProgress& p : progress)
                p.beat();
            EXPECT_FALSE(watch.tick());
        }
        EXPECT_EQ(log.entryCount(), 1);
    }
}

TEST_F(ProgressWatchTest, APauseShorterThanTheLimitOnlyDelaysThePing) {
    // The serial thread waits out a logger's time-out: no ping until it turns again.
    for (int i = 0; i < 4; ++i)
        EXPECT_FALSE(tick(0)) << "tick " << i;
    EXPECT_TRUE(tick(std::nullopt) || tick(std::nullopt));
    EXPECT_FALSE(watch_.stuck());
    EXPECT_EQ(stuckLines("serial polling"), 0);
}

}  // namespace
}  // namespace quenwick
