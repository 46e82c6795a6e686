#pragma once
// Time as the engines see it. Production code uses SystemClock; tests pass a ManualClock so that
// seconds-long time-outs and pauses run in no time.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <mutex>

namespace platform {

class Clock {
public:
    virtual ~Clock() = default;
    /// Milliseconds on a monotonic scale (wraps like a 32-bit system tick).
    virtual std::uint32_t tickMs() = 0;
    /// Calendar time, seconds since 1970.
    virtual std::time_t now() = 0;
    /// Pauses the calling thread.
    virtual void sleepMs(std::uint32_t ms) = 0;
};

class SystemClock final : public Clock {
public:
    std::uint32_t tickMs() override;
    std::time_t now() override;
    void sleepMs(std::uint32_t ms) override;
};

/// The process's clock unless a test replaced it.
Clock& systemClock();

/// A clock that moves only when told, or by the amount a sleeper asks for. Sleeping advances the
/// clock immediately, so a loop that pauses 100 ms per pass runs a minute of passes at once.
class ManualClock final : public Clock {
public:
    explicit ManualClock(std::time_t start = 1700000000, std::uint32_t tick = 1000)
        : now_(start), tickMs_(tick) {}

    std::uint32_t tickMs() override { return tickMs_.load(); }
    std::time_t now() override { return now_.load(); }
    void sleepMs(std::uint32_t ms) override { advanceMs(ms); }

    /// Moves both scales forward.
    void advanceMs(std::uint32_t ms) {
        std::lock_guard lock(mutex_);
        subSecondMs_ += ms;
        tickMs_ += ms;
        now_ += subSecondMs_ / 1000;
        subSecondMs_ %= 1000;
    }
    void setNow(std::time_t t) { now_ = t; }

private:
    std::mutex mutex_;
    std::atomic<std::time_t> now_;
    std::atomic<std::uint32_t> tickMs_;
    std::uint32_t subSecondMs_ = 0;
};

}  // namespace platform
