#include "protocol/samples.h"

#include <algorithm>
#include <cstring>

#include "protocol/payloads.h"

namespace protocol {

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
    if (r.size() < static_cast<std::size_t>(recordSize(format)))
        return s;
    s.stamp = readU32(r.data());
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

bool isProvisionalKey(const char* sn) {
    return sn[0] == '*' && sn[9] == '*';
}

namespace {

void copyText(char* dst, std::size_t dstSize, std::span<const std::uint8_t> src) {
    const std::string text = readText(src);
    const std::size_t n = std::min(text.size(), dstSize - 1);
    std::memcpy(dst, text.data(), n);
    std::memset(dst + n, 0, dstSize - n);
}

void decodeCurrentSample(std::span<const std::uint8_t> f, LoggerRecord& t, StampToTime toTime) {
    if (f.size() < 37)
        return;
    const int format = f[19];
    const int rs = recordSize(format);
    if (f.size() < static_cast<std::size_t>(25 + rs + 4))
        return;
    t.sampleCount = 0;
    t.workState = f[16];
    t.battery = f[17];
    t.power = f[18];
    t.recordFormat = format;
    const SampleRecord rec = decodeSampleRecord(f.subspan(20, rs), format);
    Sample sample{toTime(rec.stamp), rec.values};
    const std::uint16_t first = readU16(&f[20 + rs]);
    const std::uint16_t second = readU16(&f[22 + rs]);
    t.logCount = first;
    t.pendingPackages = static_cast<std::int32_t>(first) - static_cast<std::int32_t>(second);
    // A fresh vector: what an earlier package held is given back.
    t.sampleBuffer = std::vector<Sample>{sample};
    t.sampleCount = 1;
}

void decodePackage(std::span<const std::uint8_t> f, LoggerRecord& t, StampToTime toTime) {
    if (f.size() < 27)
        return;
    const int format = f[16];
    const int rs = recordSize(format);
    const int n = f[21];
    t.recordFormat = format;
    t.packageTotal = readU16(&f[17]);
    t.packageIndex = readU16(&f[19]);
    t.packageRecordCount = n;
    if (f.size() < static_cast<std::size_t>(27 + n * rs))
        return;
    // The package's samples follow the ones held; whatever lies beyond sampleCount is stale.
    t.sampleBuffer.resize(static_cast<std::size_t>(std::clamp(t.sampleCount, 0, kMaxSamples)));
    t.sampleBuffer.reserve(static_cast<std::size_t>(std::min(kMaxSamples, t.sampleCount + n)));
    for (int i = 0; i < n && t.sampleCount < kMaxSamples; ++i) {
        const SampleRecord rec = decodeSampleRecord(f.subspan(22 + i * rs, rs), format);
        t.sampleBuffer.push_back(Sample{toTime(rec.stamp), rec.values});
        ++t.sampleCount;
    }
}

}  // namespace

void decodeServerResponse(std::span<const std::uint8_t> f, LoggerRecord& t, StampToTime toTime) {
    if (f.size() < 21)
        return;
    switch (f[14]) {
        case READ_DEVICE_INFO_RESPONSE: {
            if (f.size() < 39)
                return;
            const DeviceInfo info = decodeDeviceInfo(f.subspan<16, kDeviceInfoSize>());
            copyText(t.model, sizeof t.model, f.subspan(16, 8));
            copyText(t.firmwareVersion, sizeof t.firmwareVersion, f.subspan(24, 6));
            t.loggerType = info.loggerType;
            t.workState = info.workState;
            t.battery = info.battery;
            t.power = info.power;
            if (isProvisionalKey(t.serialNumber)) {
                std::memcpy(t.serialNumber, &f[4], kSerialLength);
                t.serialNumber[kSerialLength] = 0;
            }
            break;
        }
        case READ_RECORD_PARAMS_RESPONSE: {
            if (f.size() < 133)
                return;
            const RecordParams p = decodeRecordParams(f.subspan<16, kRecordParamsSize>(), 15);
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
            t.capacity = static_cast<std::int32_t>(readU32(&f[120]));
            t.logCount = static_cast<std::int32_t>(readU32(&f[124]));
            break;
        }
        case READ_WIRELESS_PARAMS_RESPONSE: {
            if (f.size() < 177)
                return;
            const auto block = f.subspan<16, kWirelessParamsSize>();
            t.alarmDelay = readU16(&block[0]);
            t.alarmInterval = readU16(&block[2]);
            for (int i = 0; i < 5; ++i)
                copyText(t.phoneNumbers[i], sizeof t.phoneNumbers[i],
                         block.subspan(4 + 16 * i, 16));
            copyText(t.apn, sizeof t.apn, block.subspan(84, 32));
            copyText(t.serverAddress, sizeof t.serverAddress, block.subspan(116, 32));
            copyText(t.serverPort, sizeof t.serverPort, block.subspan(148, 8));
            break;
        }
        case READ_CURRENT_SAMPLE_RESPONSE:
            decodeCurrentSample(f, t, toTime);
            break;
        case UPLOAD_RECORD_PACKAGE_RESPONSE:
            decodePackage(f, t, toTime);
            break;
        default:
            break;
    }
}

}  // namespace protocol
