#pragma once
// Sample records, packed time stamps, the current-sample and record-package responses, the
// server-side decode target.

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

/// Limits, offset (tenths) and unit text of one channel as the server keeps them.
struct ChannelRecord {
    std::int32_t lowLimit = 0;
    std::int32_t highLimit = 0;
    std::int32_t offset = 0;
    char unit[12] = "C";
};

/// The fields a server-side decoder writes for one logger. The server's logger record extends
/// it; the protocol library never sees more than this.
struct LoggerRecord {
    char serialNumber[12] = {};
    char model[12] = {};
    char firmwareVersion[8] = {};
    char16_t name[20] = {};
    std::uint8_t loggerType = 0;
    std::uint8_t workState = 0;
    std::uint8_t battery = 0;
    std::uint8_t power = 0;
    std::int32_t temperatureUnit = 0;
    std::array<ChannelRecord, 4> channels{};
    std::int32_t startMode = 0, stopMode = 0, uploadMode = 0, startParameter = 0;
    bool alarmSwitch = false, printSwitch = false;
    std::int32_t logCount = 0, capacity = 0;
    std::int32_t alarmInterval = 0, alarmDelay = 0;
    char phoneNumbers[5][20] = {};  ///< as read from the logger
    char apn[52] = {};
    char serverAddress[52] = {};
    std::int32_t logInterval = 0;
    std::uint16_t refreshInterval = 0;
    char serverPort[24] = {};
    std::int32_t packageIndex = 0, packageTotal = 0, pendingPackages = 0;
    std::int32_t recordFormat = 0, packageRecordCount = 0;
    /// The samples of the response in hand, at most kMaxSamples; a package's samples follow
    /// those already held. Holds only what was decoded, so a record that is done with them can
    /// give the memory back.
    std::vector<Sample> sampleBuffer;
    std::int32_t sampleCount = 0;
    std::int32_t alarmBits = 0;
};

/// True when the serial number is a provisional key: first and tenth character '*'.
bool isProvisionalKey(const char* serialNumber);

/// Decodes an accepted response into the record as the server does. The frame has been
/// validated and its status is non-zero; unknown codes change nothing. Sample times come from
/// toTime.
void decodeServerResponse(std::span<const std::uint8_t> frame, LoggerRecord& target,
                          StampToTime toTime);

}  // namespace protocol
