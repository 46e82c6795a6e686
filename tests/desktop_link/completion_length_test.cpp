// The desktop's rule for when a response is whole: from the code and status, and for samples and
// packages from the bytes that give their size.

#include "sorvane/completion_length.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

using sorvane::desktopCompletionLength;

// From the cases: a refusal (status 0) ends at 21 bytes, except CA at 24. Accepted A2 ends at 39,
// B2 at 133, B6 at 177, and C2 at 37 or 45 by byte 19. CA is 27 plus the record count at byte 21,
// times 8 for kind 2 or 16 for kinds 3 and 4: 64·8+27 = 539 and 126·16+27 = 2043. The result is
// 1024 while the deciding bytes are not yet held, or when the code is unknown.
TEST(DesktopCompletionLength, FollowsTheDesktopRule) {
    // Builds a zero-filled response of the given size. It sets the code at byte 14, the status at
    // 15 and the size bytes 16, 19 and 21 only where the buffer reaches them, so a short buffer
    // models a response still arriving.
    auto held = [](std::size_t size, std::uint8_t code, std::uint8_t status,
                   std::uint8_t byte16 = 0, std::uint8_t byte19 = 0, std::uint8_t byte21 = 0) {
        std::vector<std::uint8_t> b(size, 0);
        if (size > 14)
            b[14] = code;
        if (size > 15)
            b[15] = status;
        if (size > 16)
            b[16] = byte16;
        if (size > 19)
            b[19] = byte19;
        if (size > 21)
            b[21] = byte21;
        return b;
    };
    struct Case {
        const char* name;
        std::vector<std::uint8_t> held;
        int length;
    };
    const Case cases[] = {
        {"nothing held", {}, 1024},
        {"14 bytes", held(14, 0xA2, 1), 1024},
        {"15 bytes, status not yet held", held(15, 0xA2, 1), 1024},
        {"A2 refused", held(16, 0xA2, 0), 21},
        {"A4 refused", held(16, 0xA4, 0), 21},
        {"A6 refused", held(16, 0xA6, 0), 21},
        {"B2 refused", held(16, 0xB2, 0), 21},
        {"B4 refused", held(16, 0xB4, 0), 21},
        {"B6 refused", held(16, 0xB6, 0), 21},
        {"B8 refused", held(16, 0xB8, 0), 21},
        {"C2 refused", held(16, 0xC2, 0), 21},
        {"D2 refused", held(16, 0xD2, 0), 21},
        {"D8 refused", held(16, 0xD8, 0), 21},
        {"CA refused, 21 held", held(21, 0xCA, 0), 1024},
        {"CA refused, 22 held", held(22, 0xCA, 0), 24},
        {"A2", held(16, 0xA2, 1), 39},
        {"B2", held(16, 0xB2, 1), 133},
        {"B6", held(16, 0xB6, 2), 177},
        {"A4", held(16, 0xA4, 1), 21},
        {"A6", held(16, 0xA6, 1), 21},
        {"B4", held(16, 0xB4, 1), 21},
        {"B8", held(16, 0xB8, 1), 21},
        {"D2", held(16, 0xD2, 1), 21},
        {"D8", held(16, 0xD8, 1), 21},
        {"C2, 19 held", held(19, 0xC2, 1), 1024},
        {"C2 kind 2", held(20, 0xC2, 1, 0, 2), 37},
        {"C2 kind 0", held(20, 0xC2, 1, 0, 0), 37},
        {"C2 kind 3", held(20, 0xC2, 1, 0, 3), 45},
        {"C2 kind 5, status 2", held(20, 0xC2, 2, 0, 5), 45},
        {"CA, 21 held", held(21, 0xCA, 1, 1), 1024},
        {"CA kind 1, 0 records", held(22, 0xCA, 1, 1, 0, 0), 27},
        {"CA kind 2, 64 records", held(22, 0xCA, 1, 2, 0, 64), 539},
        {"CA kind 4, 32 records", held(22, 0xCA, 1, 4, 0, 32), 539},
        {"CA kind 3, 126 records", held(40, 0xCA, 1, 3, 0, 126), 2043},
        {"unknown code", held(16, 0x55, 1), 1024},
        {"unknown code refused", held(16, 0x55, 0), 1024},
        {"request code", held(30, 0xA1, 1), 1024},
    };
    // SCOPED_TRACE puts the case name into any failure reported inside the loop.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(desktopCompletionLength(c.held), c.length);
    }
}

}  // namespace
