/*
 * Encodes and decodes the fixed-size payload blocks of the logger's frames: device information,
 * record parameters, wireless parameters, the clock and the packed start parameter. Text fields
 * are zero-padded byte fields, written by writeText and read back by readText. The logger name is
 * written twice in the record parameters, once as two-byte GBK cells and once as UTF-16 units, but
 * only the UTF-16 copy is read back. The show functions sort raw status bytes into blank, shown or
 * error.
 */
#include "protocol/payloads.h"

#include <algorithm>
#include <cstring>

#include "protocol/text.h"

namespace protocol {

// Zero-fills the field, then copies as much text as fits. Text that fills the whole field ends
// without a zero byte.
void writeText(std::span<std::uint8_t> field, std::string_view text) {
    std::fill(field.begin(), field.end(), 0);
    const std::size_t n = std::min(field.size(), text.size());
    std::memcpy(field.data(), text.data(), n);
}

// Reading stops at the first zero byte or at the end of the field, so a full field comes back
// whole.
std::string readText(std::span<const std::uint8_t> field) {
    const auto end = std::find(field.begin(), field.end(), 0);
    return {field.begin(), end};
}

// Layout: model in bytes 0..7, firmware version in 8..13, then one byte each for type, work state,
// battery and power.
DeviceInfo decodeDeviceInfo(std::span<const std::uint8_t, kDeviceInfoSize> b) {
    DeviceInfo info;
    info.model = readText(b.subspan(0, 8));
    info.firmwareVersion = readText(b.subspan(8, 6));
    info.loggerType = b[14];
    info.workState = b[15];
    info.battery = b[16];
    info.power = b[17];
    return info;
}

void encodeDeviceInfo(const DeviceInfo& info, std::span<std::uint8_t, kDeviceInfoSize> b) {
    writeText(b.subspan(0, 8), info.model);
    writeText(b.subspan(8, 6), info.firmwareVersion);
    b[14] = info.loggerType;
    b[15] = info.workState;
    b[16] = info.battery;
    b[17] = info.power;
}

namespace {

// Next code point of UTF-16 text; advances i past it (one or two units).
char32_t nextCodePoint(std::u16string_view s, std::size_t& i) {
    // A high surrogate followed by a low one is combined: D83D DE00 gives 0x10000 + (0x3D << 10) +
    // 0x200 = 0x1F600. A lone surrogate is returned unchanged as its own code point.
    const char32_t u = s[i++];
    if (u >= 0xD800 && u < 0xDC00 && i < s.size() && s[i] >= 0xDC00 && s[i] < 0xE000) {
        const char32_t low = s[i++];
        return 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00);
    }
    return u;
}

}  // namespace

// Each character takes one two-byte cell. ASCII is written as 0 then the byte, and a character
// with a two-byte GBK form as those two bytes. Anything else is written as 0 then '?'. A surrogate
// pair fills a single cell, and at most kMaxNameCharacters cells are written.
void encodeNameCells(std::u16string_view name, std::span<std::uint8_t, 32> cells) {
    std::fill(cells.begin(), cells.end(), 0);
    std::size_t i = 0;
    for (int cell = 0; cell < kMaxNameCharacters && i < name.size(); ++cell) {
        const char32_t cp = nextCodePoint(name, i);
        std::uint8_t hi = 0, lo = '?';
        if (cp < 0x80) {
            lo = static_cast<std::uint8_t>(cp);
        } else if (const auto gbk = codePointToGbk(cp); gbk && gbk->size() == 2) {
            hi = static_cast<std::uint8_t>((*gbk)[0]);
            lo = static_cast<std::uint8_t>((*gbk)[1]);
        }
        cells[2 * cell] = hi;
        cells[2 * cell + 1] = lo;
    }
}

void encodeNameUtf16(std::u16string_view name, std::span<std::uint8_t, 32> field) {
    std::fill(field.begin(), field.end(), 0);
    std::size_t units = 0;
    std::size_t i = 0;
    while (i < name.size()) {
        std::size_t next = i;
        nextCodePoint(name, next);
        // next counts UTF-16 units, so the limit applies to units, and a pair that would cross it
        // is dropped whole.
        if (next > static_cast<std::size_t>(kMaxNameCharacters))
            break;  // keep pairs whole
        for (; i < next; ++i, ++units)
            writeU16(field.data() + 2 * units, name[i]);
    }
}

// Reads at most maxUnits units, never more than the field's 16, and stops at the first zero unit.
std::u16string decodeNameUtf16(std::span<const std::uint8_t, 32> field, int maxUnits) {
    std::u16string name;
    for (int k = 0; k < maxUnits && k < 16; ++k) {
        const char16_t u = readU16(field.data() + 2 * k);
        if (u == 0)
            break;
        name.push_back(u);
    }
    return name;
}

void encodeRecordParams(const RecordParams& p, std::span<std::uint8_t, kRecordParamsSize> b) {
    std::fill(b.begin(), b.end(), 0);
    // The block is zeroed first, so unused name cells and the gaps between fields stay 0.
    encodeNameCells(p.name, b.subspan<0, 32>());
    encodeNameUtf16(p.name, b.subspan<32, 32>());
    b[64] = p.temperatureUnit;
    b[65] = p.startMode;
    b[66] = p.stopMode;
    b[67] = p.uploadMode;
    b[68] = p.alarmSwitch;
    b[69] = p.printSwitch;
    writeU16(&b[70], p.refreshInterval);
    writeU32(&b[72], p.logInterval);
    writeU32(&b[76], p.startParameter);
    for (int ch = 0; ch < 4; ++ch) {
        // Each channel takes 4 bytes of limits, high then low, starting at byte 80, and a 2-byte
        // offset starting at byte 96. Negative values travel as two's complement and come back
        // through the int16_t casts when decoding.
        writeU16(&b[80 + 4 * ch], static_cast<std::uint16_t>(p.channels[ch].highLimit));
        writeU16(&b[82 + 4 * ch], static_cast<std::uint16_t>(p.channels[ch].lowLimit));
        writeU16(&b[96 + 2 * ch], static_cast<std::uint16_t>(p.channels[ch].offset));
    }
}

RecordParams decodeRecordParams(std::span<const std::uint8_t, kRecordParamsSize> b,
                                int maxNameUnits) {
    RecordParams p;
    // Only the UTF-16 copy at byte 32 is read; the GBK cells at byte 0 are ignored.
    p.name = decodeNameUtf16(b.subspan<32, 32>(), maxNameUnits);
    p.temperatureUnit = b[64];
    p.startMode = b[65];
    p.stopMode = b[66];
    p.uploadMode = b[67];
    p.alarmSwitch = b[68];
    p.printSwitch = b[69];
    p.refreshInterval = readU16(&b[70]);
    p.logInterval = readU32(&b[72]);
    p.startParameter = readU32(&b[76]);
    for (int ch = 0; ch < 4; ++ch) {
        p.channels[ch].highLimit = static_cast<std::int16_t>(readU16(&b[80 + 4 * ch]));
        p.channels[ch].lowLimit = static_cast<std::int16_t>(readU16(&b[82 + 4 * ch]));
        p.channels[ch].offset = static_cast<std::int16_t>(readU16(&b[96 + 2 * ch]));
    }
    return p;
}

void encodeWirelessParams(const WirelessParams& p, std::span<std::uint8_t, kWirelessParamsSize> b) {
    std::fill(b.begin(), b.end(), 0);
    writeU16(&b[0], p.alarmDelay);
    writeU16(&b[2], p.alarmInterval);
    // Five phone numbers of 16 bytes each fill bytes 4..83, followed by the APN, server address
    // and port.
    for (int i = 0; i < 5; ++i)
        writeText(b.subspan(4 + 16 * i, 16), p.phone[i]);
    writeText(b.subspan(84, 32), p.apn);
    writeText(b.subspan(116, 32), p.serverAddress);
    writeText(b.subspan(148, 8), p.serverPort);
}

WirelessParams decodeWirelessParams(std::span<const std::uint8_t, kWirelessParamsSize> b) {
    WirelessParams p;
    p.alarmDelay = readU16(&b[0]);
    p.alarmInterval = readU16(&b[2]);
    for (int i = 0; i < 5; ++i)
        p.phone[i] = readText(b.subspan(4 + 16 * i, 16));
    p.apn = readText(b.subspan(84, 32));
    p.serverAddress = readText(b.subspan(116, 32));
    p.serverPort = readText(b.subspan(148, 8));
    return p;
}

std::array<std::uint8_t, 8> encodeClock(const std::tm& t) {
    // tm_year counts from 1900 and tm_mon from 0, so 2024 gives year 24 and January gives month 1.
    return {toBcd(t.tm_year - 100), toBcd(t.tm_mon + 1), toBcd(t.tm_mday), toBcd(t.tm_hour),
            toBcd(t.tm_min),        toBcd(t.tm_sec),     kSyncTimeTail[0], kSyncTimeTail[1]};
}

std::uint32_t packStartParameter(const TimingWindow& w) {
    // A parameter read back from the logger can hold 4294 "hours": the sum is taken in 64-bit
    // unsigned arithmetic, where it cannot overflow, and then kept to the field's 32 bits.
    const auto part = [](int value) { return static_cast<std::uint64_t>(value); };
    // Each part takes two decimal digits: 8:30 to 17:45 gives 8000000 + 300000 + 1700 + 45 =
    // 8301745.
    return static_cast<std::uint32_t>(part(w.startHour) * 1000000u + part(w.startMinute) * 10000u +
                                      part(w.stopHour) * 100u + part(w.stopMinute));
}

TimingWindow unpackStartParameter(std::uint32_t v) {
    // Splits by decimal places: 8301745 gives 8, 30, 17 and 45. The start hour takes everything
    // above the lower six digits.
    return {static_cast<int>(v / 1000000), static_cast<int>(v % 1000000 / 10000),
            static_cast<int>(v % 10000 / 100), static_cast<int>(v % 100)};
}

// 0 shows blank, 1 and 2 show as values, and anything else is an error.
StateShow showWorkState(std::uint8_t s) {
    if (s == 0)
        return StateShow::Blank;
    return (s == 1 || s == 2) ? StateShow::Value : StateShow::Error;
}

// 0 shows blank, 1 to 4 are shown levels, and anything higher is an error.
StateShow showBattery(std::uint8_t b) {
    if (b == 0)
        return StateShow::Blank;
    return b <= 4 ? StateShow::Value : StateShow::Error;
}

// 0 and 1 are shown; there is no blank value here.
StateShow showPower(std::uint8_t p) {
    return p <= 1 ? StateShow::Value : StateShow::Error;
}

}  // namespace protocol
