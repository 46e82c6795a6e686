#pragma once
// Slows repeated failed sign-ins, per user name and per address, so that guessing passwords
// takes years instead of minutes while a user who mistypes twice is not held up.

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/clock.h"

namespace quenwick::web {

class SignInThrottle {
public:
    /// Lock: lock_ guards failures_.
    explicit SignInThrottle(platform::Clock& clock) : clock_(clock) {}

    /// Failures allowed before waits begin; each further failure doubles the wait, up to
    /// kMaxWaitSeconds. A key with no failure for kForgetSeconds starts afresh.
    static constexpr int kFreeFailures = 5;
    static constexpr std::int64_t kMaxWaitSeconds = 15 * 60;
    static constexpr std::int64_t kForgetSeconds = 60 * 60;

    /// Seconds to wait before name may try again from address; 0 when it may try now.
    std::int64_t waitSeconds(std::string_view name, std::string_view address);
    void failed(std::string_view name, std::string_view address);
    /// A success clears the name's count; the address keeps its own.
    void succeeded(std::string_view name);

private:
    struct Record {
        int count = 0;
        std::int64_t last = 0;
    };
    std::int64_t waitFor(const std::string& key, std::int64_t now);
    void note(const std::string& key, std::int64_t now);

    platform::Clock& clock_;
    std::mutex lock_;
    std::unordered_map<std::string, Record> failures_;
};

}  // namespace quenwick::web
