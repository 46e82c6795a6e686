/*
 * Decides whether a watchdog may be pinged. Each tick checks every watched thread and allows a
 * ping only when each one is waiting or has turned since the last ping. A thread that stays busy
 * without turning for stuckAfterMs gets one log line. After that the watch is stuck and tick keeps
 * returning false.
 */
#include "quenwick/thread_progress.h"

namespace quenwick {

ProgressWatch::ProgressWatch(EventLog& log, platform::Clock& clock, std::uint32_t stuckAfterMs)
    : log_(log), clock_(clock), stuckAfterMs_(stuckAfterMs), lastPingTick_(clock.tickMs()) {}

void ProgressWatch::watch(std::string name, const ThreadProgress& progress) {
    // Keeps a pointer, so progress must outlive the watch; the current turn count becomes the
    // baseline.
    watched_.push_back(Watched{std::move(name), &progress, progress.turns()});
}

bool ProgressWatch::tick() {
    if (stuck_)
        return false;
    const Watched* still = nullptr;
    for (const Watched& w : watched_) {
        if (!w.progress->waiting() && w.progress->turns() == w.turnsAtPing) {
            still = &w;
            break;
        }
    }
    const std::uint32_t now = clock_.tickMs();
    if (still == nullptr) {
        for (Watched& w : watched_)
            w.turnsAtPing = w.progress->turns();
        lastPingTick_ = now;
        return true;
    }
    // Unsigned subtraction survives the millisecond counter wrapping: with the last ping at
    // 4294967000 and now at 704, the difference is 1000.
    if (now - lastPingTick_ >= stuckAfterMs_) {
        stuck_ = true;
        log_.appendFormat(COLOR_FAILURE, LOG_SYSTEM,
                          "The %s thread has made no progress for %u s; watchdog pings stopped.",
                          still->name.c_str(), static_cast<unsigned>((now - lastPingTick_) / 1000));
    }
    return false;
}

std::vector<std::string> ProgressWatch::names() const {
    std::vector<std::string> names;
    for (const Watched& w : watched_)
        names.push_back(w.name);
    return names;
}

}  // namespace quenwick
