#pragma once
// Memory the process no longer uses, given back to the system.

namespace platform {

/// Returns the free pages the allocator keeps to the system. A burst of short-lived objects
/// leaves them scattered among live ones, where the allocator would hold them, resident, for as
/// long as the process runs. Takes each allocator arena's lock in turn: call it from a thread
/// that may wait, after a burst, not on every allocation. A call while another thread's is under
/// way does nothing.
void releaseFreeMemory();

}  // namespace platform
