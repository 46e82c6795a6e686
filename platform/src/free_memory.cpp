#include "platform/free_memory.h"

#include <malloc.h>

#include <atomic>

namespace platform {

void releaseFreeMemory() {
    // One trim serves every thread's arena: a thread that finishes a burst while another trims
    // leaves it to that one.
    static std::atomic<bool> trimming{false};
    if (trimming.exchange(true))
        return;
    malloc_trim(0);
    trimming.store(false);
}

}  // namespace platform
