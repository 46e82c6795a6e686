/*
 * Converts between time_t and local calendar time under one shared mutex, and turns a packed
 * protocol stamp into a time_t.
 */
#include "platform/local_time.h"

#include <cstring>
#include <mutex>
#include <string>

#include "protocol/samples.h"

namespace platform {

namespace {

std::mutex& conversionLock() {
    static std::mutex lock;
    return lock;
}

}  // namespace

Result<std::tm> toLocalTime(std::time_t t) {
    std::tm out{};
    std::lock_guard lock(conversionLock());
    if (::localtime_r(&t, &out) == nullptr)
        return errnoError("local time of " + std::to_string(static_cast<long long>(t)));
    return out;
}

std::time_t fromLocalTime(std::tm local) {
    // -1 lets mktime decide whether daylight saving applies to that date.
    local.tm_isdst = -1;
    std::lock_guard lock(conversionLock());
    return std::mktime(&local);
}

std::time_t stampToLocalTime(std::uint32_t stamp) {
    const protocol::PackedTime p = protocol::unpackTime(stamp);
    std::tm t{};
    // tm counts years from 1900 and months from 0.
    t.tm_year = p.year - 1900;
    t.tm_mon = p.month - 1;
    t.tm_mday = p.day;
    t.tm_hour = p.hour;
    t.tm_min = p.minute;
    t.tm_sec = p.second;
    return fromLocalTime(t);
}

}  // namespace platform
