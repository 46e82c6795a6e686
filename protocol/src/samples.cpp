/*
 * Packs and unpacks the 32-bit time stamps and converts sample records between bytes and
 * SampleRecord for each record format. Decoding and encoding share one layout per format, so a
 * record written here reads back the same as long as its values fit their field widths.
 */
#include "protocol/samples.h"

#include <algorithm>
#include <cstring>

#include "protocol/payloads.h"

namespace protocol {

// Bits from the low end hold 6 for seconds, 6 for minutes, 5 for hours, 5 for days, 4 for months
// and the top 6 for years after 2000. No field is checked, so a month of 0 or 15 comes back
// unchanged.
PackedTime unpackTime(std::uint32_t s) {
    PackedTime t;
    t.second = static_cast<int>(s & 0x3F);
    t.minute = static_cast<int>((s >> 6) & 0x3F);
    t.hour = static_cast<int>((s >> 12) & 0x1F);
    t.day = static_cast<int>((s >> 17) & 0x1F);
    t.month = static_cast<int>((s >> 22) & 0x0F);
    t.year = 2000 + static_cast<int>(s >> 26);
    return t;
}

std::uint32_t packTime(const PackedTime& t) {
    const auto y = static_cast<std::uint32_t>(t.year - 2000) & 0x3F;
    return (y << 26) | ((static_cast<std::uint32_t>(t.month) & 0x0F) << 22) |
           ((static_cast<std::uint32_t>(t.day) & 0x1F) << 17) |
           ((static_cast<std::uint32_t>(t.hour) & 0x1F) << 12) |
           ((static_cast<std::uint32_t>(t.minute) & 0x3F) << 6) |
           (static_cast<std::uint32_t>(t.second) & 0x3F);
}

SampleRecord decodeSampleRecord(std::span<const std::uint8_t> r, int format) {
    SampleRecord s;
    // A record shorter than its format needs gives a zero stamp and zero values.
    if (r.size() < static_cast<std::size_t>(recordSize(format)))
        return s;
    s.stamp = readU32(r.data());
    // 16-bit values are sign-extended: 0xFFF6 becomes -10, which is -1.0 in tenths.
    auto i16 = [&](int off) {
        return static_cast<std::int32_t>(static_cast<std::int16_t>(readU16(&r[off])));
    };
    auto i32 = [&](int off) { return static_cast<std::int32_t>(readU32(&r[off])); };
    switch (format) {
        case 1:
            s.values = {i16(4), 0, 0, 0};
            break;
        case 2:
            s.values = {i16(4), i16(6), 0, 0};
            break;
        case 3:
            s.values = {i32(4), i32(8), i32(12), 0};
            break;
        case 4:
            s.values = {i16(4), i16(6), i32(8), i32(12)};
            break;
        case 5:
        case 6:
            s.values = {i16(4), i16(6), i16(8), i16(10)};
            break;
        default:
            break;
    }
    return s;
}

void encodeSampleRecord(const SampleRecord& s, int format, std::span<std::uint8_t> out) {
    // out must hold recordSize(format) bytes. Bytes the format does not use stay zero, and a value
    // wider than its 16-bit field keeps only its low 16 bits.
    std::fill_n(out.begin(), recordSize(format), 0);
    writeU32(out.data(), s.stamp);
    auto w16 = [&](int off, std::int32_t v) { writeU16(&out[off], static_cast<std::uint16_t>(v)); };
    auto w32 = [&](int off, std::int32_t v) { writeU32(&out[off], static_cast<std::uint32_t>(v)); };
    const auto& v = s.values;
    switch (format) {
        case 1:
            w16(4, v[0]);
            break;
        case 2:
            w16(4, v[0]);
            w16(6, v[1]);
            break;
        case 3:
            w32(4, v[0]);
            w32(8, v[1]);
            w32(12, v[2]);
            break;
        case 4:
            w16(4, v[0]);
            w16(6, v[1]);
            w32(8, v[2]);
            w32(12, v[3]);
            break;
        case 5:
        case 6:
            w16(4, v[0]);
            w16(6, v[1]);
            w16(8, v[2]);
            w16(10, v[3]);
            break;
        default:
            break;
    }
}

}  // namespace protocol
