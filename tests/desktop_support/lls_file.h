#pragma once
// Crafted .lls files for the desktop suites: the header byte, the 32-byte name field, then the
// records in the header's format.

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "protocol/samples.h"

namespace desktoptest {

using Bytes = std::vector<std::uint8_t>;

struct Record {
    std::uint32_t stamp;
    std::array<std::int32_t, 4> tenths;
};

/// Header byte, the given name field bytes (padded with zeros to 32 unless longer data is
/// wanted), then the records in the header's format (its low four bits).
inline Bytes llsFile(std::uint8_t header, const Bytes& nameField,
                     const std::vector<Record>& records) {
    Bytes out{header};
    Bytes name = nameField;
    name.resize(32, 0);
    out.insert(out.end(), name.begin(), name.end());
    const int format = header & 15;
    const int size = protocol::recordSize(format);
    for (const Record& r : records) {
        std::uint8_t buf[16];
        protocol::encodeSampleRecord({r.stamp, r.tenths}, format, std::span(buf, size));
        out.insert(out.end(), buf, buf + size);
    }
    return out;
}

}  // namespace desktoptest
