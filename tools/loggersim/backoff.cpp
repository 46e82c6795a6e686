#include "backoff.h"

#include <algorithm>

namespace loggersim {

Backoff::Backoff(int firstMs, int capMs, std::uint32_t seed)
    : firstMs_(std::max(0, firstMs)),
      capMs_(std::max(firstMs_, capMs)),
      stepMs_(firstMs_),
      random_(seed) {}

int Backoff::nextPauseMs() {
    const int step = stepMs_;
    // Doubling in 64 bits: a cap near INT_MAX must not overflow the step.
    stepMs_ = static_cast<int>(std::min<long long>(capMs_, std::max<long long>(1, 2LL * step)));
    if (!growing())
        return step;
    std::uniform_int_distribution<int> pick(step - step / 2, step);
    return pick(random_);
}

}  // namespace loggersim
