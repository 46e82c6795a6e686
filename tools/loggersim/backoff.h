#pragma once
// How long a network logger waits before it connects again after losing its server.

#include <cstdint>
#include <random>

namespace loggersim {

/// The pauses between one logger's connection attempts. The first pause is firstMs; each
/// attempt that ends without the server asking anything doubles the step, up to capMs; a
/// connection the server used starts over at firstMs. With capMs above firstMs each pause is
/// drawn from the upper half of its step, so that a crowd of loggers cut off by one server's
/// end does not come back in lock-step; with capMs at firstMs every pause is exactly firstMs.
class Backoff {
public:
    Backoff(int firstMs, int capMs, std::uint32_t seed);

    /// The pause before the next attempt; the step after it is doubled.
    int nextPauseMs();
    /// The last connection was served: the next pause is the first one again.
    void served() { stepMs_ = firstMs_; }
    /// The step the next pause is drawn from.
    int stepMs() const { return stepMs_; }
    bool growing() const { return capMs_ > firstMs_; }

private:
    int firstMs_;
    int capMs_;
    int stepMs_;
    std::mt19937 random_;
};

}  // namespace loggersim
