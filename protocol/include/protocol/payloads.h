#pragma once
// Payload layouts of the identity, record-settings and wireless-settings blocks.

#include <array>
#include <cstdint>
#include <ctime>
#include <span>
#include <string>

#include "protocol/constants.h"

namespace protocol {

/// Identity and state reported by READ_DEVICE_INFO.
struct DeviceInfo {
    std::string model;            ///< up to 8 ASCII characters
    std::string firmwareVersion;  ///< up to 6 ASCII characters
    std::uint8_t loggerType = 0;
    std::uint8_t workState = 0;
    std::uint8_t battery = 0;
    std::uint8_t power = 0;
    bool operator==(const DeviceInfo&) const = default;
};

struct ChannelLimits {
    std::int16_t highLimit = 0;  ///< tenths of the channel's unit
    std::int16_t lowLimit = 0;
    std::int16_t offset = 0;
    bool operator==(const ChannelLimits&) const = default;
};

/// The 104-byte record-settings block.
struct RecordParams {
    std::u16string name;  ///< at most 16 UTF-16 code units
    std::uint8_t temperatureUnit = 0;
    std::uint8_t startMode = 0;
    std::uint8_t stopMode = 0;
    std::uint8_t uploadMode = 0;
    std::uint8_t alarmSwitch = 0;
    std::uint8_t printSwitch = 0;
    std::uint16_t refreshInterval = 0;
    std::uint32_t logInterval = 0;
    std::uint32_t startParameter = 0;
    std::array<ChannelLimits, 4> channels{};
    bool operator==(const RecordParams&) const = default;
};

/// The 156-byte wireless-settings block.
struct WirelessParams {
    std::uint16_t alarmDelay = 0;
    std::uint16_t alarmInterval = 0;
    std::array<std::string, 5> phone{};  ///< 16 bytes each
    std::string apn;                     ///< 32 bytes
    std::string serverAddress;           ///< 32 bytes
    std::string serverPort;              ///< 8 bytes, decimal text
    bool operator==(const WirelessParams&) const = default;
};

inline constexpr int kMaxNameCharacters = 16;

/// Reads the 18 bytes at frame offset 16 of a READ_DEVICE_INFO response.
DeviceInfo decodeDeviceInfo(std::span<const std::uint8_t, kDeviceInfoSize> block);
void encodeDeviceInfo(const DeviceInfo& info, std::span<std::uint8_t, kDeviceInfoSize> block);

/// Zero-fills the block, then writes every field; the name goes in both forms.
void encodeRecordParams(const RecordParams& params,
                        std::span<std::uint8_t, kRecordParamsSize> block);
/// Reads every field; the name comes from the UTF-16 form, at most maxNameUnits code units.
RecordParams decodeRecordParams(std::span<const std::uint8_t, kRecordParamsSize> block,
                                int maxNameUnits = kMaxNameCharacters);

void encodeWirelessParams(const WirelessParams& params,
                          std::span<std::uint8_t, kWirelessParamsSize> block);
WirelessParams decodeWirelessParams(std::span<const std::uint8_t, kWirelessParamsSize> block);

/// Name cells: each character as GBK, most significant byte first, in a two-byte cell; an
/// ASCII character c is 0x00 c. At most 16 characters; a character GBK lacks becomes '?'.
void encodeNameCells(std::u16string_view name, std::span<std::uint8_t, 32> cells);
/// UTF-16LE form, at most 16 code units; a surrogate pair is never split.
void encodeNameUtf16(std::u16string_view name, std::span<std::uint8_t, 32> field);
std::u16string decodeNameUtf16(std::span<const std::uint8_t, 32> field, int maxUnits);

/// Packed BCD: tens in the high nibble, units in the low nibble.
constexpr std::uint8_t toBcd(int value) {
    return static_cast<std::uint8_t>((value / 10) * 16 + value % 10);
}
constexpr int fromBcd(std::uint8_t b) {
    return (b >> 4) * 10 + (b & 0x0F);
}

/// The six clock bytes of SYNC_TIME followed by the fixed pair.
std::array<std::uint8_t, 8> encodeClock(const std::tm& localTime);

/// Start and stop times of the timing start mode, packed as the decimal number hhmmHHMM.
struct TimingWindow {
    int startHour = 0, startMinute = 0, stopHour = 0, stopMinute = 0;
    bool operator==(const TimingWindow&) const = default;
};
std::uint32_t packStartParameter(const TimingWindow& window);
TimingWindow unpackStartParameter(std::uint32_t value);

/// How a DeviceInfo state byte shows.
enum class StateShow { Blank, Value, Error };
StateShow showWorkState(std::uint8_t workState);  ///< 1, 2 values; 0 blank
StateShow showBattery(std::uint8_t battery);      ///< 1 low, 2..4 normal; 0 blank
StateShow showPower(std::uint8_t power);          ///< 0 unplugged, 1 plugged

/// Fixed-width text: copies at most width bytes, NUL-pads the rest.
void writeText(std::span<std::uint8_t> field, std::string_view text);
/// Reads up to the first NUL or the whole field.
std::string readText(std::span<const std::uint8_t> field);

// Little-endian helpers.
inline std::uint16_t readU16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
inline std::uint32_t readU32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
inline void writeU16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}
inline void writeU32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace protocol
