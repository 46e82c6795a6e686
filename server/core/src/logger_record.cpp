/*
 * Decodes a logger's responses into a LoggerRecord and takes snapshots of a record's settings.
 * decodeServerResponse dispatches on the command byte f[14] and checks each frame's length before
 * reading fixed offsets. A frame too short for its command leaves the record unchanged, except
 * that a short package still updates its header fields. A current sample replaces the sample
 * buffer with one sample, while upload packages append to it up to protocol::kMaxSamples. Text
 * fields are copied with a terminator and zero padding.
 */
#include "quenwick/logger_record.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "protocol/constants.h"
#include "protocol/payloads.h"

namespace quenwick {

// decodeServerResponse replaces a key with '*' at index 0 and 9 by the real serial number. sn must
// hold at least ten readable chars.
bool isProvisionalKey(const char* sn) {
    return sn[0] == '*' && sn[9] == '*';
}

// Copies a record's settings and status into a LoggerState, leaving out the work state, samples,
// package fields and phone numbers.
LoggerState LoggerState::of(const LoggerRecord& r) {
    LoggerState s;
    std::memcpy(s.serialNumber, r.serialNumber, sizeof s.serialNumber);
    std::memcpy(s.model, r.model, sizeof s.model);
    std::memcpy(s.firmwareVersion, r.firmwareVersion, sizeof s.firmwareVersion);
    // name's elements are wide characters (the decoder fills them with u'\0'), and they are copied
    // one by one.
    std::copy(std::begin(r.name), std::end(r.name), std::begin(s.name));
    std::memcpy(s.apn, r.apn, sizeof s.apn);
    std::memcpy(s.serverAddress, r.serverAddress, sizeof s.serverAddress);
    s.loggerType = r.loggerType;
    s.battery = r.battery;
    s.power = r.power;
    s.alarmSwitch = r.alarmSwitch;
    s.printSwitch = r.printSwitch;
    s.refreshInterval = r.refreshInterval;
    s.temperatureUnit = r.temperatureUnit;
    s.startMode = r.startMode;
    s.stopMode = r.stopMode;
    s.uploadMode = r.uploadMode;
    s.startParameter = r.startParameter;
    s.logCount = r.logCount;
    s.capacity = r.capacity;
    s.alarmInterval = r.alarmInterval;
    s.alarmDelay = r.alarmDelay;
    s.logInterval = r.logInterval;
    // One entry per element of s.channels, each made of the low limit, high limit and offset.
    for (std::size_t i = 0; i < s.channels.size(); ++i)
        s.channels[i] = {r.channels[i].lowLimit, r.channels[i].highLimit, r.channels[i].offset};
    return s;
}

namespace {

// Copies at most dstSize - 1 chars and zeroes the rest, so dst always ends in a terminator.
// Example: a 10-char text in an 8-byte field keeps 7 chars, and dst[7] is 0. dstSize must be at
// least 1.
void copyText(char* dst, std::size_t dstSize, std::span<const std::uint8_t> src) {
    const std::string text = protocol::readText(src);
    const std::size_t n = std::min(text.size(), dstSize - 1);
    std::memcpy(dst, text.data(), n);
    std::memset(dst + n, 0, dstSize - n);
}

// Layout: work state, battery and power at 16 to 18, the record format at 19, one record of
// recordSize(format) bytes at 20, then two 16-bit counts. The 37-byte check makes f[19] readable.
// The second check covers the record and both counts: a record size of 12 needs 41 bytes.
void decodeCurrentSample(std::span<const std::uint8_t> f, LoggerRecord& t,
                         protocol::StampToTime toTime) {
    if (f.size() < 37)
        return;
    const int format = f[19];
    const int rs = protocol::recordSize(format);
    if (f.size() < static_cast<std::size_t>(25 + rs + 4))
        return;
    t.sampleCount = 0;
    t.workState = f[16];
    t.battery = f[17];
    t.power = f[18];
    t.recordFormat = format;
    const protocol::SampleRecord rec = protocol::decodeSampleRecord(f.subspan(20, rs), format);
    protocol::Sample sample{toTime(rec.stamp), rec.values};
    const std::uint16_t first = protocol::readU16(&f[20 + rs]);
    const std::uint16_t second = protocol::readU16(&f[22 + rs]);
    t.logCount = first;
    // The first count minus the second, so 120 and 100 give 20; the result is negative when the
    // second count is larger.
    t.pendingPackages = static_cast<std::int32_t>(first) - static_cast<std::int32_t>(second);
    // A fresh vector: what an earlier package held is given back.
    t.sampleBuffer = std::vector<protocol::Sample>{sample};
    t.sampleCount = 1;
}

// Header: format at 16, package total and index as 16-bit values at 17 and 19, the record count n
// at 21, and the records from 22. The header is stored before the length check, so a package cut
// short still updates it but adds no samples. Example: a record size of 8 with n 5 needs 67 bytes.
void decodePackage(std::span<const std::uint8_t> f, LoggerRecord& t, protocol::StampToTime toTime) {
    if (f.size() < 27)
        return;
    const int format = f[16];
    const int rs = protocol::recordSize(format);
    const int n = f[21];
    t.recordFormat = format;
    t.packageTotal = protocol::readU16(&f[17]);
    t.packageIndex = protocol::readU16(&f[19]);
    t.packageRecordCount = n;
    if (f.size() < static_cast<std::size_t>(27 + n * rs))
        return;
    // The package's samples follow the ones held; whatever lies beyond sampleCount is stale.
    t.sampleBuffer.resize(
        static_cast<std::size_t>(std::clamp(t.sampleCount, 0, protocol::kMaxSamples)));
    t.sampleBuffer.reserve(
        static_cast<std::size_t>(std::min(protocol::kMaxSamples, t.sampleCount + n)));
    // Records beyond kMaxSamples are dropped. Example: sampleCount 3 and n 10 leave 13 samples.
    for (int i = 0; i < n && t.sampleCount < protocol::kMaxSamples; ++i) {
        const protocol::SampleRecord rec =
            protocol::decodeSampleRecord(f.subspan(22 + i * rs, rs), format);
        t.sampleBuffer.push_back(protocol::Sample{toTime(rec.stamp), rec.values});
        ++t.sampleCount;
    }
}

}  // namespace

// At least 21 bytes are needed to read the command at 14; each case then checks its own minimum
// length.
void decodeServerResponse(std::span<const std::uint8_t> f, LoggerRecord& t,
                          protocol::StampToTime toTime) {
    if (f.size() < 21)
        return;
    switch (f[14]) {
        case protocol::READ_DEVICE_INFO_RESPONSE: {
            if (f.size() < 39)
                return;
            const protocol::DeviceInfo info =
                protocol::decodeDeviceInfo(f.subspan<16, protocol::kDeviceInfoSize>());
            // Model text comes from bytes 16 to 23 and firmware text from 24 to 29, read directly
            // from the frame beside the decoded device info.
            copyText(t.model, sizeof t.model, f.subspan(16, 8));
            copyText(t.firmwareVersion, sizeof t.firmwareVersion, f.subspan(24, 6));
            t.loggerType = info.loggerType;
            t.workState = info.workState;
            t.battery = info.battery;
            t.power = info.power;
            // Only a provisional key is replaced, by the kSerialLength bytes at offset 4; a real
            // serial number stays.
            if (isProvisionalKey(t.serialNumber)) {
                std::memcpy(t.serialNumber, &f[4], protocol::kSerialLength);
                t.serialNumber[protocol::kSerialLength] = 0;
            }
            break;
        }
        case protocol::READ_RECORD_PARAMS_RESPONSE: {
            if (f.size() < 133)
                return;
            const protocol::RecordParams p =
                protocol::decodeRecordParams(f.subspan<16, protocol::kRecordParamsSize>(), 15);
            // The name is cleared first, so a shorter name leaves no tail of the earlier one.
            std::fill(std::begin(t.name), std::end(t.name), u'\0');
            std::copy(p.name.begin(), p.name.end(), t.name);
            t.temperatureUnit = p.temperatureUnit;
            t.startMode = p.startMode;
            t.stopMode = p.stopMode;
            t.uploadMode = p.uploadMode;
            t.alarmSwitch = p.alarmSwitch != 0;
            t.printSwitch = p.printSwitch != 0;
            t.refreshInterval = p.refreshInterval;
            t.logInterval = static_cast<std::int32_t>(p.logInterval);
            t.startParameter = static_cast<std::int32_t>(p.startParameter);
            for (int ch = 0; ch < 4; ++ch) {
                t.channels[ch].highLimit = p.channels[ch].highLimit;
                t.channels[ch].lowLimit = p.channels[ch].lowLimit;
                t.channels[ch].offset = p.channels[ch].offset;
            }
            // Capacity and log count are 32-bit values at 120 and 124, read from the frame rather
            // than from the decoded block.
            t.capacity = static_cast<std::int32_t>(protocol::readU32(&f[120]));
            t.logCount = static_cast<std::int32_t>(protocol::readU32(&f[124]));
            break;
        }
        case protocol::READ_WIRELESS_PARAMS_RESPONSE: {
            if (f.size() < 177)
                return;
            // Block layout: alarm delay at 0, alarm interval at 2, five 16-byte phone numbers from
            // 4, then APN at 84, server address at 116 and port text at 148.
            const auto block = f.subspan<16, protocol::kWirelessParamsSize>();
            t.alarmDelay = protocol::readU16(&block[0]);
            t.alarmInterval = protocol::readU16(&block[2]);
            for (int i = 0; i < 5; ++i)
                copyText(t.phoneNumbers[i], sizeof t.phoneNumbers[i],
                         block.subspan(4 + 16 * i, 16));
            copyText(t.apn, sizeof t.apn, block.subspan(84, 32));
            copyText(t.serverAddress, sizeof t.serverAddress, block.subspan(116, 32));
            copyText(t.serverPort, sizeof t.serverPort, block.subspan(148, 8));
            break;
        }
        case protocol::READ_CURRENT_SAMPLE_RESPONSE:
            decodeCurrentSample(f, t, toTime);
            break;
        case protocol::UPLOAD_RECORD_PACKAGE_RESPONSE:
            decodePackage(f, t, toTime);
            break;
        // Other commands leave the record unchanged.
        default:
            break;
    }
}

}  // namespace quenwick
