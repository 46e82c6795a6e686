/*
 * Slows sign-in after repeated failures. One map keeps failure records keyed both by user name and
 * by client address, and the keys are prefixed so the two never collide. `waitSeconds` returns the
 * longer of the two waits. `failed` counts against both keys. `succeeded` clears only the name's
 * record, so failures from an address keep counting. Every public method takes the same mutex.
 */
#include "web/throttle.h"

#include <algorithm>

namespace quenwick::web {

namespace {

std::string nameKey(std::string_view name) {
    return "u:" + std::string(name);
}
std::string addressKey(std::string_view address) {
    return "a:" + std::string(address);
}

}  // namespace

std::int64_t SignInThrottle::waitFor(const std::string& key, std::int64_t now) {
    const auto it = failures_.find(key);
    if (it == failures_.end())
        return 0;
    // A record idle for `kForgetSeconds` is dropped, which ends its wait.
    if (now - it->second.last >= kForgetSeconds) {
        failures_.erase(it);
        return 0;
    }
    const int over = it->second.count - kFreeFailures;
    if (over < 0)
        return 0;
    // The wait doubles with each failure past the free ones: `over` 0 gives 1 s and 3 gives 8 s,
    // capped at `kMaxWaitSeconds`. The shift is never asked past 10. The wait is counted from the
    // last failure.
    const std::int64_t wait =
        over >= 10 ? kMaxWaitSeconds : std::min<std::int64_t>(kMaxWaitSeconds, 1LL << over);
    return std::max<std::int64_t>(0, it->second.last + wait - now);
}

void SignInThrottle::note(const std::string& key, std::int64_t now) {
    Record& r = failures_[key];
    // A stale count starts again at 1 rather than adding to old failures.
    if (r.count > 0 && now - r.last >= kForgetSeconds)
        r.count = 0;
    ++r.count;
    r.last = now;
}

std::int64_t SignInThrottle::waitSeconds(std::string_view name, std::string_view address) {
    const std::int64_t now = clock_.now();
    std::lock_guard lock(lock_);
    // The table must not grow without bound under a spray of made-up names.
    if (failures_.size() > 100000)
        failures_.clear();
    return std::max(waitFor(nameKey(name), now), waitFor(addressKey(address), now));
}

void SignInThrottle::failed(std::string_view name, std::string_view address) {
    const std::int64_t now = clock_.now();
    std::lock_guard lock(lock_);
    note(nameKey(name), now);
    note(addressKey(address), now);
}

void SignInThrottle::succeeded(std::string_view name) {
    std::lock_guard lock(lock_);
    failures_.erase(nameKey(name));
}

}  // namespace quenwick::web
