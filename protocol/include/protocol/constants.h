#pragma once
// The fixed values every program that talks to the loggers must agree on.

#include <array>
#include <cstdint>

namespace protocol {

inline constexpr std::array<std::uint8_t, 4> kHeader{0x01, 0x16, 0x7B, 0x28};
inline constexpr std::array<std::uint8_t, 4> kTrailer{0x29, 0x7D, 0x7E, 0x04};

/// Closes every SYNC_TIME request after the six clock bytes.
inline constexpr std::array<std::uint8_t, 2> kSyncTimeTail{0x5A, 0xA5};

/// Carried by DELETE_HISTORY and ERASE_ALL_RECORDS; a logger erases its memory only on this code.
inline constexpr std::array<std::uint8_t, 2> kEraseConfirmation{0x3C, 0xC3};

inline constexpr int kSerialLength = 10;
inline constexpr int kAssemblerBufferSize = 4096;
/// The assembler's "length not yet known" value.
inline constexpr int kUndecided = 4096;
/// At most this many samples are kept from one response.
inline constexpr int kMaxSamples = 256;

enum Command : std::uint8_t {
    READ_DEVICE_INFO = 0xA1,
    SET_WORK_STATE = 0xA3,
    SYNC_TIME = 0xA5,
    READ_RECORD_PARAMS = 0xB1,
    WRITE_RECORD_PARAMS = 0xB3,
    READ_WIRELESS_PARAMS = 0xB5,
    WRITE_WIRELESS_PARAMS = 0xB7,
    READ_CURRENT_SAMPLE = 0xC1,
    UPLOAD_RECORD_PACKAGE = 0xC9,
    DELETE_HISTORY = 0xD1,
    ERASE_ALL_RECORDS = 0xD7,
};

constexpr std::uint8_t responseCode(std::uint8_t requestCode) {
    return requestCode + 1;
}

/// The code a logger answers each request with.
enum Response : std::uint8_t {
    READ_DEVICE_INFO_RESPONSE = responseCode(READ_DEVICE_INFO),
    SET_WORK_STATE_RESPONSE = responseCode(SET_WORK_STATE),
    SYNC_TIME_RESPONSE = responseCode(SYNC_TIME),
    READ_RECORD_PARAMS_RESPONSE = responseCode(READ_RECORD_PARAMS),
    WRITE_RECORD_PARAMS_RESPONSE = responseCode(WRITE_RECORD_PARAMS),
    READ_WIRELESS_PARAMS_RESPONSE = responseCode(READ_WIRELESS_PARAMS),
    WRITE_WIRELESS_PARAMS_RESPONSE = responseCode(WRITE_WIRELESS_PARAMS),
    READ_CURRENT_SAMPLE_RESPONSE = responseCode(READ_CURRENT_SAMPLE),
    UPLOAD_RECORD_PACKAGE_RESPONSE = responseCode(UPLOAD_RECORD_PACKAGE),
    DELETE_HISTORY_RESPONSE = responseCode(DELETE_HISTORY),
    ERASE_ALL_RECORDS_RESPONSE = responseCode(ERASE_ALL_RECORDS),
};

inline constexpr int kRecordParamsSize = 104;
inline constexpr int kWirelessParamsSize = 156;
inline constexpr int kDeviceInfoSize = 18;

/// Work states a logger reports and accepts.
inline constexpr std::uint8_t kWorkLogging = 1;
inline constexpr std::uint8_t kWorkStandby = 2;

}  // namespace protocol
