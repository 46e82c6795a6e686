/*
 * The system clock: a millisecond tick for measuring intervals, calendar seconds, and sleeping,
 * all behind one shared instance.
 */
#include "platform/clock.h"

#include <chrono>
#include <thread>

namespace platform {

std::uint32_t SystemClock::tickMs() {
    using namespace std::chrono;
    // steady_clock does not follow changes to the wall clock; cut to 32 bits, the tick wraps about
    // every 49.7 days.
    return static_cast<std::uint32_t>(
        duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

std::time_t SystemClock::now() {
    return std::time(nullptr);
}

void SystemClock::sleepMs(std::uint32_t ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

Clock& systemClock() {
    static SystemClock clock;
    return clock;
}

}  // namespace platform
