#pragma once
// How many bytes the desktop waits for before it takes a response as whole. The desktop trusts
// its receive buffer to begin with a frame and decides the length from the code and status
// alone, unlike the server's assembler, which searches and validates.

#include <cstdint>
#include <span>

namespace sorvane {

/// Largest response the desktop waits for, and the "not decidable yet / unknown" length.
inline constexpr int kDesktopReceiveLimit = 1024;

/// The completion length for the bytes held at the start of the receive buffer.
int desktopCompletionLength(std::span<const std::uint8_t> held);

}  // namespace sorvane
