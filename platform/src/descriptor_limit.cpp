/*
 * Reports the process's open-file limits and raises the soft limit to the hard one. A refused
 * raise is no error: the old limits come back with raised left false. An unlimited value reads as
 * the largest 64-bit number.
 */
#include "platform/descriptor_limit.h"

#include <sys/resource.h>

#include <limits>

namespace platform {

namespace {

std::uint64_t figure(rlim_t value) {
    return value == RLIM_INFINITY ? std::numeric_limits<std::uint64_t>::max()
                                  : static_cast<std::uint64_t>(value);
}

}  // namespace

Result<DescriptorLimit> raiseDescriptorLimit() {
    DescriptorLimit result;
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return errnoError("read the open file limit");
    // Nothing to do when the soft limit already equals the hard one.
    if (limit.rlim_cur != limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) {
            limit = raised;
            result.raised = true;
        }
    }
    result.soft = figure(limit.rlim_cur);
    result.hard = figure(limit.rlim_max);
    return result;
}

Result<std::uint64_t> descriptorLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return errnoError("read the open file limit");
    return figure(limit.rlim_cur);
}

}  // namespace platform
