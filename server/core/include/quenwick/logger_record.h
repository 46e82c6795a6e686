#pragma once
// The server's view of one logger as its responses fill it in, and the decoder that fills it.
// Plain character arrays, so that the record can be copied to a store thread whole.

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "protocol/samples.h"

namespace quenwick {

/// Limits, offset (tenths) and unit text of one channel as the server keeps them.
struct ChannelRecord {
    std::int32_t lowLimit = 0;
    std::int32_t highLimit = 0;
    std::int32_t offset = 0;
    char unit[12] = "C";
};

/// The fields the response decoder writes for one logger; the devices' LoggerEntry holds one
/// beside its bookkeeping, and the store writes from it.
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
    std::vector<protocol::Sample> sampleBuffer;
    std::int32_t sampleCount = 0;
    std::int32_t alarmBits = 0;
};

/// What a logger's row in the database takes of its record. A write carries this much of the
/// record while it waits for the database, not the whole of it.
struct LoggerState {
    struct Channel {
        std::int32_t lowLimit = 0;
        std::int32_t highLimit = 0;
        std::int32_t offset = 0;
    };
    char serialNumber[12] = {};
    char model[12] = {};
    char firmwareVersion[8] = {};
    char16_t name[20] = {};
    char apn[52] = {};
    char serverAddress[52] = {};
    std::uint8_t loggerType = 0;
    std::uint8_t battery = 0;
    std::uint8_t power = 0;
    bool alarmSwitch = false, printSwitch = false;
    std::uint16_t refreshInterval = 0;
    std::int32_t temperatureUnit = 0;
    std::int32_t startMode = 0, stopMode = 0, uploadMode = 0, startParameter = 0;
    std::int32_t logCount = 0, capacity = 0;
    std::int32_t alarmInterval = 0, alarmDelay = 0;
    std::int32_t logInterval = 0;
    std::array<Channel, 4> channels{};

    static LoggerState of(const LoggerRecord& record);
};

/// True when the serial number is a provisional key: first and tenth character '*'.
bool isProvisionalKey(const char* serialNumber);

/// Decodes an accepted response into the record. The frame has been validated and its status is
/// non-zero; unknown codes change nothing. Sample times come from toTime.
void decodeServerResponse(std::span<const std::uint8_t> frame, LoggerRecord& target,
                          protocol::StampToTime toTime);

}  // namespace quenwick
