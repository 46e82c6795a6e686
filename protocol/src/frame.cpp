/*
 * Builds and checks the logger's command frames: a 4-byte header, the serial number, a one-byte
 * code, a body, an XOR checksum and a 4-byte trailer. Each build helper packs its payload and
 * hands it to finishFrame, which lays the frame out in the caller's buffer and returns its length.
 * frameIsValid checks a received frame from both ends. expectedLength and its two refine functions
 * give the frame assembler the full length to wait for, first from the code and status and then
 * from a field that arrives later.
 */
#include "protocol/frame.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace protocol {

// Setting all serial bytes to 0xFF addresses every logger, and isBroadcast tests for exactly this
// pattern.
SerialNumber SerialNumber::broadcast() {
    SerialNumber sn;
    sn.bytes.fill(0xFF);
    return sn;
}

// Copies at most kSerialLength bytes and adds no terminator, so longer text is cut off.
SerialNumber SerialNumber::fromText(std::string_view text) {
    SerialNumber sn;
    const std::size_t n = std::min<std::size_t>(text.size(), kSerialLength);
    std::memcpy(sn.bytes.data(), text.data(), n);
    return sn;
}

bool SerialNumber::isBroadcast() const {
    return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0xFF; });
}

std::string_view SerialNumber::text() const {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The serial sits right after the 4-byte header, from byte 4 onward.
SerialNumber DeviceFrame::serial() const {
    SerialNumber sn;
    std::copy_n(bytes.begin() + 4, kSerialLength, sn.bytes.begin());
    return sn;
}

// This is the XOR of all bytes: an empty span gives 0, and the order of the bytes does not change
// the result.
std::uint8_t checksum(std::span<const std::uint8_t> data) {
    std::uint8_t x = 0;
    for (std::uint8_t b : data)
        x ^= b;
    return x;
}

// A frame needs at least 20 bytes. The checksum byte sits just before the trailer, at n - 5, and
// covers bytes 4 to n - 6. In a 21-byte frame, for example, bytes 4..15 are XORed and compared
// with byte 16, and bytes 17..20 are the trailer.
bool frameIsValid(std::span<const std::uint8_t> frame) {
    const std::size_t n = frame.size();
    if (n < 20)
        return false;
    if (!std::equal(kHeader.begin(), kHeader.end(), frame.begin()))
        return false;
    if (!std::equal(kTrailer.begin(), kTrailer.end(), frame.end() - 4))
        return false;
    return frame[n - 5] == checksum(frame.subspan(4, n - 9));
}

namespace {

// The buffer must hold 4 + kSerialLength + 1 + body + 1 + 4 bytes, and nothing here checks its
// size. The checksum covers serial, code and body, the same bytes frameIsValid checks.
std::size_t finishFrame(std::span<std::uint8_t> out, const SerialNumber& sn, std::uint8_t code,
                        std::span<const std::uint8_t> body) {
    std::size_t pos = 0;
    std::copy(kHeader.begin(), kHeader.end(), out.begin());
    pos += 4;
    std::copy(sn.bytes.begin(), sn.bytes.end(), out.begin() + pos);
    pos += kSerialLength;
    out[pos++] = code;
    std::copy(body.begin(), body.end(), out.begin() + pos);
    pos += body.size();
    out[pos] = checksum(out.subspan(4, pos - 4));
    ++pos;
    std::copy(kTrailer.begin(), kTrailer.end(), out.begin() + pos);
    return pos + 4;
}

}  // namespace

std::size_t buildRequest(std::span<std::uint8_t> out, const SerialNumber& sn, std::uint8_t code,
                         std::span<const std::uint8_t> payload) {
    return finishFrame(out, sn, code, payload);
}

// The status byte lands at byte 15, right after the code at 14, which is where the frame assembler
// reads both.
std::size_t buildResponse(std::span<std::uint8_t> out, const SerialNumber& sn, std::uint8_t code,
                          std::uint8_t status, std::span<const std::uint8_t> payload) {
    // The status byte and payload are the frame's body after the code.
    std::vector<std::uint8_t> body;
    body.reserve(payload.size() + 1);
    body.push_back(status);
    body.insert(body.end(), payload.begin(), payload.end());
    return finishFrame(out, sn, code, body);
}

std::size_t buildReadDeviceInfo(std::span<std::uint8_t> out, const SerialNumber& sn) {
    return buildRequest(out, sn, READ_DEVICE_INFO);
}

std::size_t buildSetWorkState(std::span<std::uint8_t> out, const SerialNumber& sn,
                              std::uint8_t workState) {
    const std::uint8_t payload[1] = {workState};
    return buildRequest(out, sn, SET_WORK_STATE, payload);
}

std::size_t buildSyncTime(std::span<std::uint8_t> out, const SerialNumber& sn,
                          const std::tm& localTime) {
    // encodeClock gives 8 bytes, the payload length requestPayloadLength lists for SYNC_TIME.
    const auto clock = encodeClock(localTime);
    return buildRequest(out, sn, SYNC_TIME, clock);
}

std::size_t buildReadRecordParams(std::span<std::uint8_t> out, const SerialNumber& sn) {
    return buildRequest(out, sn, READ_RECORD_PARAMS);
}

std::size_t buildWriteRecordParams(std::span<std::uint8_t> out, const SerialNumber& sn,
                                   const RecordParams& params) {
    std::array<std::uint8_t, kRecordParamsSize> block{};
    encodeRecordParams(params, block);
    return buildRequest(out, sn, WRITE_RECORD_PARAMS, block);
}

std::size_t buildReadWirelessParams(std::span<std::uint8_t> out, const SerialNumber& sn) {
    return buildRequest(out, sn, READ_WIRELESS_PARAMS);
}

std::size_t buildWriteWirelessParams(std::span<std::uint8_t> out, const SerialNumber& sn,
                                     const WirelessParams& params) {
    std::array<std::uint8_t, kWirelessParamsSize> block{};
    encodeWirelessParams(params, block);
    return buildRequest(out, sn, WRITE_WIRELESS_PARAMS, block);
}

std::size_t buildReadCurrentSample(std::span<std::uint8_t> out, const SerialNumber& sn) {
    return buildRequest(out, sn, READ_CURRENT_SAMPLE);
}

std::size_t buildUploadRecordPackage(std::span<std::uint8_t> out, const SerialNumber& sn,
                                     std::uint16_t packageNumber) {
    std::uint8_t payload[2];
    writeU16(payload, packageNumber);
    return buildRequest(out, sn, UPLOAD_RECORD_PACKAGE, payload);
}

std::size_t buildDeleteHistory(std::span<std::uint8_t> out, const SerialNumber& sn) {
    // Delete and erase send the same confirmation bytes, so only the code tells the two requests
    // apart.
    return buildRequest(out, sn, DELETE_HISTORY, kEraseConfirmation);
}

std::size_t buildEraseAllRecords(std::span<std::uint8_t> out, const SerialNumber& sn) {
    return buildRequest(out, sn, ERASE_ALL_RECORDS, kEraseConfirmation);
}

// Gives the payload size of each request code, which has to match what the builders above write.
// An unknown code gives nullopt.
std::optional<std::size_t> requestPayloadLength(std::uint8_t code) {
    switch (code) {
        case READ_DEVICE_INFO:
        case READ_RECORD_PARAMS:
        case READ_WIRELESS_PARAMS:
        case READ_CURRENT_SAMPLE:
            return 0;
        case SET_WORK_STATE:
            return 1;
        case UPLOAD_RECORD_PACKAGE:
        case DELETE_HISTORY:
        case ERASE_ALL_RECORDS:
            return 2;
        case SYNC_TIME:
            return 8;
        case WRITE_RECORD_PARAMS:
            return kRecordParamsSize;
        case WRITE_WIRELESS_PARAMS:
            return kWirelessParamsSize;
        default:
            return std::nullopt;
    }
}

// Gives the total frame length, header to trailer. Any nonzero status counts as success. For
// current-sample and package responses, the success length is only a first guess, which the
// assembler narrows once the record format and count have arrived.
std::optional<int> expectedLength(std::uint8_t responseCode, std::uint8_t status) {
    const bool ok = status != 0;
    switch (responseCode) {
        case READ_DEVICE_INFO_RESPONSE:
            return ok ? 39 : 21;
        case SET_WORK_STATE_RESPONSE:
        case SYNC_TIME_RESPONSE:
        case WRITE_RECORD_PARAMS_RESPONSE:
        case WRITE_WIRELESS_PARAMS_RESPONSE:
        case DELETE_HISTORY_RESPONSE:
            return 21;
        case READ_RECORD_PARAMS_RESPONSE:
            return ok ? 133 : 21;
        case READ_WIRELESS_PARAMS_RESPONSE:
            return ok ? 177 : 21;
        case READ_CURRENT_SAMPLE_RESPONSE:
            return ok ? 45 : 21;
        case UPLOAD_RECORD_PACKAGE_RESPONSE:
            return ok ? 539 : 26;
        default:
            return std::nullopt;
    }
}

// Formats from 3 on use 16-byte records instead of 8, so the frame grows by 8 bytes: 45 against
// 37.
int refineCurrentSampleLength(std::uint8_t recordFormat) {
    return recordFormat >= 3 ? 45 : 37;
}

// The length is 27 fixed bytes plus one record size per record. A format-3 package of 32 records
// gives 27 + 32 × 16 = 539, the same as 64 format-2 records and the length expectedLength guesses.
int refinePackageLength(std::uint8_t recordFormat, std::uint8_t recordCount) {
    return 27 + recordCount * (recordFormat >= 3 ? 16 : 8);
}

}  // namespace protocol
