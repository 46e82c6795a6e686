#pragma once
// Frames written byte by byte here, independently of the library's builders, so that the tests
// check the library against the layout rather than against itself.

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>
#include <vector>

namespace protocol_test {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint8_t kHeaderBytes[4] = {0x01, 0x16, 0x7B, 0x28};
inline constexpr std::uint8_t kTrailerBytes[4] = {0x29, 0x7D, 0x7E, 0x04};

inline void append(Bytes& out, std::span<const std::uint8_t> more) {
    out.insert(out.end(), more.begin(), more.end());
}

inline void putU16(Bytes& out, std::size_t at, std::uint16_t v) {
    out[at] = static_cast<std::uint8_t>(v);
    out[at + 1] = static_cast<std::uint8_t>(v >> 8);
}

inline void putU32(Bytes& out, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        out[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

/// A frame: header, serial number, code, body (status + payload for a response), XOR of
/// bytes 4 .. end of body, trailer.
inline Bytes makeFrame(std::string_view serial, std::uint8_t code, const Bytes& body) {
    Bytes f(kHeaderBytes, kHeaderBytes + 4);
    for (int i = 0; i < 10; ++i)
        f.push_back(i < static_cast<int>(serial.size()) ? static_cast<std::uint8_t>(serial[i]) : 0);
    f.push_back(code);
    append(f, body);
    std::uint8_t x = 0;
    for (std::size_t i = 4; i < f.size(); ++i)
        x ^= f[i];
    f.push_back(x);
    f.insert(f.end(), kTrailerBytes, kTrailerBytes + 4);
    return f;
}

inline Bytes makeResponse(std::uint8_t code, std::uint8_t status, const Bytes& payload = {},
                          std::string_view serial = "QW00000042") {
    Bytes body{status};
    append(body, payload);
    return makeFrame(serial, code, body);
}

/// A 0xC2 payload (after the status byte) for a record format, one raw record and two counters.
inline Bytes currentSamplePayload(std::uint8_t format, const Bytes& record, std::uint16_t first,
                                  std::uint16_t second, std::uint8_t workState = 1,
                                  std::uint8_t battery = 3, std::uint8_t power = 1) {
    Bytes p{workState, battery, power, format};
    append(p, record);
    p.resize(p.size() + 4);
    putU16(p, p.size() - 4, first);
    putU16(p, p.size() - 2, second);
    return p;
}

/// A 0xCA payload: format, package total, package number, record count, then the records.
inline Bytes packagePayload(std::uint8_t format, std::uint16_t total, std::uint16_t index,
                            std::uint8_t declaredCount, const Bytes& records) {
    Bytes p(6);
    p[0] = format;
    putU16(p, 1, total);
    putU16(p, 3, index);
    p[5] = declaredCount;
    append(p, records);
    return p;
}

/// One raw sample record: stamp and channel bytes filled with a recognisable pattern.
inline Bytes rawRecord(int size, std::uint32_t stamp, std::uint8_t fill) {
    Bytes r(static_cast<std::size_t>(size), fill);
    putU32(r, 0, stamp);
    return r;
}

/// Corrupts a frame's checksum byte.
inline Bytes withBadChecksum(Bytes f) {
    f[f.size() - 5] ^= 0x5A;
    return f;
}

/// Corrupts a frame's last trailer byte.
inline Bytes withBadTrailer(Bytes f) {
    f.back() ^= 0xFF;
    return f;
}

}  // namespace protocol_test
