#pragma once
// Sample records, packed time stamps and the decoded reading both programs share.

#include <array>
#include <cstdint>
#include <ctime>
#include <span>
#include <string_view>
#include <vector>

#include "protocol/constants.h"

namespace protocol {

/// Fields of a packed 32-bit time stamp, raw (not normalised).
struct PackedTime {
    int year = 2000, month = 1, day = 1, hour = 0, minute = 0, second = 0;
    bool operator==(const PackedTime&) const = default;
};
PackedTime unpackTime(std::uint32_t stamp);
/// Fields are masked to their bit widths; a year below 2000 or past 2063 wraps.
std::uint32_t packTime(const PackedTime& t);
/// Turns a packed stamp into the calendar time a Sample carries. The codec holds no clock and no
/// time zone: the program that decodes says how its stamps are read.
using StampToTime = std::time_t (*)(std::uint32_t stamp);

/// 8 bytes for formats below 3, 16 from 3 on (also for formats outside 1..6).
constexpr int recordSize(int recordFormat) {
    return recordFormat < 3 ? 8 : 16;
}

/// One record's stamp and channel values in tenths; channels the format lacks are 0.
struct SampleRecord {
    std::uint32_t stamp = 0;
    std::array<std::int32_t, 4> values{};
    bool operator==(const SampleRecord&) const = default;
};
/// The record must hold recordSize(format) bytes. Formats 1..6 carry values; others none.
SampleRecord decodeSampleRecord(std::span<const std::uint8_t> record, int recordFormat);
/// Writes recordSize(format) bytes (the logger's side).
void encodeSampleRecord(const SampleRecord& sample, int recordFormat, std::span<std::uint8_t> out);

/// A decoded reading: local calendar time and four channel values in tenths.
struct Sample {
    std::time_t time = 0;
    std::array<std::int32_t, 4> values{};
};

}  // namespace protocol
