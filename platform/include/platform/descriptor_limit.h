#pragma once
// The process's limit of open file descriptors. A service manager starts programs with a soft
// limit of 1,024 whatever the hard limit allows, which a server of thousands of sockets outgrows.

#include <cstdint>

#include "platform/result.h"

namespace platform {

struct DescriptorLimit {
    std::uint64_t soft = 0;  ///< the limit in force after the call
    std::uint64_t hard = 0;
    bool raised = false;  ///< the soft limit was below the hard one and now equals it
};

/// Raises the soft limit of open files to the hard limit; the figures in force afterwards. An
/// unlimited value reads as UINT64_MAX. A limit that cannot be raised is no failure (raised
/// stays false); one that cannot be read is.
Result<DescriptorLimit> raiseDescriptorLimit();

/// The soft limit of open files in force now; UINT64_MAX when unlimited.
Result<std::uint64_t> descriptorLimit();

}  // namespace platform
