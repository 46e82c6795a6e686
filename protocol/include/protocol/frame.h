#pragma once
// Frame layout, checksum, request builders and the response length rules.

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <span>
#include <string_view>

#include "protocol/constants.h"
#include "protocol/payloads.h"

namespace protocol {

/// A logger's ten-character serial number, or the broadcast value (ten 0xFF bytes).
struct SerialNumber {
    std::array<std::uint8_t, kSerialLength> bytes{};

    static SerialNumber broadcast();
    /// Takes the first ten characters of text, padding a shorter text with NUL bytes.
    static SerialNumber fromText(std::string_view text);
    bool isBroadcast() const;
    std::string_view text() const;  ///< The ten bytes as characters (NULs included).
    bool operator==(const SerialNumber&) const = default;
};

/// Largest request a builder writes (WRITE_WIRELESS_PARAMS).
inline constexpr std::size_t kMaxRequestLength = 20 + kWirelessParamsSize;

/// One protocol frame as held in memory; a view over bytes that start with the header.
struct DeviceFrame {
    std::span<const std::uint8_t> bytes;

    std::uint8_t code() const { return bytes[14]; }
    /// Response frames only.
    std::uint8_t status() const { return bytes[15]; }
    SerialNumber serial() const;
    /// Response payload (after the status byte, before the checksum).
    std::span<const std::uint8_t> responsePayload() const {
        return bytes.subspan(16, bytes.size() - 21);
    }
};

/// XOR of the given bytes, starting from 0.
std::uint8_t checksum(std::span<const std::uint8_t> data);

/// True when the bytes are one complete frame: header, trailer, and a checksum over 4..size-6.
bool frameIsValid(std::span<const std::uint8_t> frame);

// Request builders. Each writes one complete request into out (at least kMaxRequestLength bytes)
// and returns its length.
std::size_t buildRequest(std::span<std::uint8_t> out, const SerialNumber& sn, std::uint8_t code,
                         std::span<const std::uint8_t> payload = {});
std::size_t buildReadDeviceInfo(std::span<std::uint8_t> out, const SerialNumber& sn);
std::size_t buildSetWorkState(std::span<std::uint8_t> out, const SerialNumber& sn,
                              std::uint8_t workState);
/// Carries the given local calendar time; the caller reads it from its own clock.
std::size_t buildSyncTime(std::span<std::uint8_t> out, const SerialNumber& sn,
                          const std::tm& localTime);
std::size_t buildReadRecordParams(std::span<std::uint8_t> out, const SerialNumber& sn);
std::size_t buildWriteRecordParams(std::span<std::uint8_t> out, const SerialNumber& sn,
                                   const RecordParams& params);
std::size_t buildReadWirelessParams(std::span<std::uint8_t> out, const SerialNumber& sn);
std::size_t buildWriteWirelessParams(std::span<std::uint8_t> out, const SerialNumber& sn,
                                     const WirelessParams& params);
std::size_t buildReadCurrentSample(std::span<std::uint8_t> out, const SerialNumber& sn);
std::size_t buildUploadRecordPackage(std::span<std::uint8_t> out, const SerialNumber& sn,
                                     std::uint16_t packageNumber);
std::size_t buildDeleteHistory(std::span<std::uint8_t> out, const SerialNumber& sn);
std::size_t buildEraseAllRecords(std::span<std::uint8_t> out, const SerialNumber& sn);

/// Builds a response frame (the logger's side): status byte, then payload. Returns its length.
std::size_t buildResponse(std::span<std::uint8_t> out, const SerialNumber& sn, std::uint8_t code,
                          std::uint8_t status, std::span<const std::uint8_t> payload = {});

/// Payload length of a request with the given code, or nullopt for an unknown code.
std::optional<std::size_t> requestPayloadLength(std::uint8_t code);

/// Total response length from its code and status byte; nullopt when the code is unknown.
std::optional<int> expectedLength(std::uint8_t responseCode, std::uint8_t status);

/// 0xC2 with status 1, once 20 bytes are held: byte 19 is the record format.
int refineCurrentSampleLength(std::uint8_t recordFormat);
/// 0xCA with status 1, once 22 bytes are held: byte 16 the format, byte 21 the record count.
int refinePackageLength(std::uint8_t recordFormat, std::uint8_t recordCount);

}  // namespace protocol
