// The server's response decoder: what each accepted response writes into a logger record.

#include "quenwick/logger_record.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "../protocol/test_support.h"
#include "protocol/assembler.h"
#include "protocol/frame.h"
#include "protocol/payloads.h"

namespace quenwick {
namespace {

using namespace protocol;
using protocol_test::Bytes;
using protocol_test::currentSamplePayload;
using protocol_test::makeResponse;
using protocol_test::packagePayload;
using protocol_test::putU16;
using protocol_test::putU32;

constexpr std::uint32_t kStamp = 0x42C936C5;  // 2016-11-04 19:27:05

// Builds a time_t from calendar fields with mktime, so the result follows whatever TZ is in force.
// tm_isdst of -1 lets mktime decide daylight saving itself; forcing 0 or 1 would shift results by
// an hour on the wrong side of a switch.
std::time_t localTime(int y, int mo, int d, int h, int mi, int s) {
    std::tm t{};
    t.tm_year = y - 1900;
    t.tm_mon = mo - 1;
    t.tm_mday = d;
    t.tm_hour = h;
    t.tm_min = mi;
    t.tm_sec = s;
    t.tm_isdst = -1;
    return std::mktime(&t);
}

/// How these tests read a stamp: as the local calendar, the way the server does.
std::time_t stampTime(std::uint32_t stamp) {
    // Passed to decodeServerResponse as its time converter. unpackTime splits the packed stamp
    // into calendar fields, which are then read as local time, so expectations built with
    // localTime agree in whatever zone the tests run.
    const PackedTime p = unpackTime(stamp);
    return localTime(p.year, p.month, p.day, p.hour, p.minute, p.second);
}

/// Sets TZ for one test and restores it afterwards.
class ScopedTimeZone {
public:
    // Reads the old TZ before overwriting it, and records separately whether TZ was set at all.
    // tzset is called after setenv so that the next mktime sees the new zone at once.
    explicit ScopedTimeZone(const char* zone) {
        if (const char* old = std::getenv("TZ"))
            saved_ = old;
        hadValue_ = std::getenv("TZ") != nullptr;
        setenv("TZ", zone, 1);
        tzset();
    }
    // Puts back exactly the earlier state: a TZ that was unset is unset again rather than given an
    // empty value. tzset again makes later conversions use the restored zone.
    ~ScopedTimeZone() {
        if (hadValue_) {
            setenv("TZ", saved_.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }

private:
    std::string saved_;
    bool hadValue_ = false;
};

// Builds an 18-byte payload with model text at offset 0 and firmware text at offset 8, each
// zero-padded. Single bytes at 14 to 17 become loggerType, workState, battery and power, as the
// tests below check.
Bytes deviceInfoPayload() {
    Bytes p(18, 0);
    std::memcpy(p.data(), "TH20R", 5);
    std::memcpy(p.data() + 8, "V2.01", 5);
    p[14] = 2;
    p[15] = 1;
    p[16] = 3;
    p[17] = 1;
    return p;
}

// Only a serial that both starts and ends with '*' is treated as provisional and replaced by the
// serial carried in the response. A real serial, and one with a star only at the start, stay as
// they were.
TEST(DecodeServerResponse, DeviceInfoReplacesProvisionalKey) {
    struct Case {
        const char* name;
        const char* before;
        const char* after;
    };
    const Case cases[] = {
        {"provisional key", "*00000001*", "QW00000042"},
        {"real serial kept", "AB12345678", "AB12345678"},
        {"star only at the start", "*000000011", "*000000011"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LoggerRecord rec;
        std::strcpy(rec.serialNumber, c.before);
        decodeServerResponse(makeResponse(0xA2, 1, deviceInfoPayload(), "QW00000042"), rec,
                             stampTime);
        EXPECT_STREQ(rec.serialNumber, c.after);
        EXPECT_STREQ(rec.model, "TH20R");
        EXPECT_STREQ(rec.firmwareVersion, "V2.01");
        EXPECT_EQ(rec.loggerType, 2);
        EXPECT_EQ(rec.workState, 1);
        EXPECT_EQ(rec.battery, 3);
        EXPECT_EQ(rec.power, 1);
    }
}

// The model fills all 8 bytes and the firmware all 6 bytes before offset 14, with no zero after
// either. Both still read back whole, so the decoder terminates the copied text itself rather than
// relying on a zero in the frame.
TEST(DecodeServerResponse, DeviceInfoFullWidthTexts) {
    Bytes p = deviceInfoPayload();
    std::memcpy(p.data(), "ABCDEFGH", 8);
    std::memcpy(p.data() + 8, "123456", 6);
    LoggerRecord rec;
    decodeServerResponse(makeResponse(0xA2, 1, p), rec, stampTime);
    EXPECT_STREQ(rec.model, "ABCDEFGH");
    EXPECT_STREQ(rec.firmwareVersion, "123456");
}

// Appends 8 bytes after the encoded RecordParams block and writes capacity and logCount at payload
// offsets 104 and 108. The test below finds them at frame offsets 120 and 124, so the payload
// starts 16 bytes into the frame.
Bytes recordParamsPayload(const RecordParams& params, std::uint32_t capacity,
                          std::uint32_t logCount) {
    std::array<std::uint8_t, kRecordParamsSize> block{};
    encodeRecordParams(params, block);
    Bytes p(block.begin(), block.end());
    p.resize(p.size() + 8);
    putU32(p, 104, capacity);
    putU32(p, 108, logCount);
    return p;
}

// Covers every RecordParams field, including negative channel limits and offsets in all four
// channels. Capacity and logCount come from the bytes after the block.
TEST(DecodeServerResponse, RecordParams) {
    RecordParams params;
    params.name = u"ABCDEFGHIJKLMNOP";  // 16 units; the server keeps 15
    params.temperatureUnit = 1;
    params.startMode = 2;
    params.stopMode = 1;
    params.uploadMode = 1;
    params.refreshInterval = 30;
    params.logInterval = 300;
    params.startParameter = 8301705;
    params.channels = {ChannelLimits{350, -125, 5}, ChannelLimits{900, 100, -3},
                       ChannelLimits{1, 2, 3}, ChannelLimits{-4, -5, -6}};
    Bytes payload = recordParamsPayload(params, 32000, 1234);
    payload[68] = 0x80;  // alarmSwitch: any non-zero byte is on
    payload[69] = 0x02;  // printSwitch
    const Bytes frame = makeResponse(0xB2, 1, payload);
    ASSERT_EQ(frame.size(), 133u);
    EXPECT_EQ(readU32(&frame[120]), 32000u);
    EXPECT_EQ(readU32(&frame[124]), 1234u);

    LoggerRecord rec;
    // Every unit of the name, including the one a terminator would need, is set to 'Z' first. The
    // comparison therefore only passes if the decoder writes its own terminator after the 15 kept
    // units.
    std::fill(std::begin(rec.name), std::end(rec.name), u'Z');
    decodeServerResponse(frame, rec, stampTime);
    EXPECT_EQ(std::u16string(rec.name), u"ABCDEFGHIJKLMNO");
    EXPECT_EQ(rec.temperatureUnit, 1);
    EXPECT_EQ(rec.startMode, 2);
    EXPECT_EQ(rec.stopMode, 1);
    EXPECT_EQ(rec.uploadMode, 1);
    EXPECT_TRUE(rec.alarmSwitch);
    EXPECT_TRUE(rec.printSwitch);
    EXPECT_EQ(rec.refreshInterval, 30);
    EXPECT_EQ(rec.logInterval, 300);
    EXPECT_EQ(rec.startParameter, 8301705);
    EXPECT_EQ(rec.channels[0].highLimit, 350);
    EXPECT_EQ(rec.channels[0].lowLimit, -125);
    EXPECT_EQ(rec.channels[0].offset, 5);
    EXPECT_EQ(rec.channels[1].offset, -3);
    EXPECT_EQ(rec.channels[3].highLimit, -4);
    EXPECT_EQ(rec.channels[3].lowLimit, -5);
    EXPECT_EQ(rec.channels[3].offset, -6);
    EXPECT_EQ(rec.capacity, 32000);
    EXPECT_EQ(rec.logCount, 1234);

    // Switches off, shorter name: the old name does not linger.
    RecordParams shorter = params;
    shorter.name = u"温度";
    Bytes p2 = recordParamsPayload(shorter, 1, 0);
    decodeServerResponse(makeResponse(0xB2, 1, p2), rec, stampTime);
    EXPECT_EQ(std::u16string(rec.name), u"温度");
    EXPECT_FALSE(rec.alarmSwitch);
    EXPECT_FALSE(rec.printSwitch);
    EXPECT_EQ(rec.logCount, 0);
}

// Each text is given its full field width: a 16-character phone number, a 32-character APN and an
// 8-character port. The record's buffers keep each one whole, and empty phone slots read back
// empty.
TEST(DecodeServerResponse, WirelessParams) {
    WirelessParams w;
    w.alarmDelay = 10;
    w.alarmInterval = 3600;
    w.phone = {"1234567890123456", "13800138000", "", "", "9"};
    w.apn = std::string(32, 'n');
    w.serverAddress = "10.0.0.1";
    w.serverPort = "12345678";
    std::array<std::uint8_t, kWirelessParamsSize> block{};
    encodeWirelessParams(w, block);
    const Bytes frame = makeResponse(0xB6, 1, Bytes(block.begin(), block.end()));
    ASSERT_EQ(frame.size(), 177u);
    LoggerRecord rec;
    decodeServerResponse(frame, rec, stampTime);
    EXPECT_EQ(rec.alarmDelay, 10);
    EXPECT_EQ(rec.alarmInterval, 3600);
    EXPECT_STREQ(rec.phoneNumbers[0], "1234567890123456");
    EXPECT_STREQ(rec.phoneNumbers[1], "13800138000");
    EXPECT_STREQ(rec.phoneNumbers[2], "");
    EXPECT_STREQ(rec.phoneNumbers[4], "9");
    EXPECT_EQ(std::string(rec.apn), std::string(32, 'n'));
    EXPECT_STREQ(rec.serverAddress, "10.0.0.1");
    EXPECT_STREQ(rec.serverPort, "12345678");
}

// In format 2, an 8-byte record carries two signed 16-bit channels at offsets 4 and 6. 0xFF17 is
// 65303, and 65303 - 65536 = -233; 0x0258 is 600. Channels 3 and 4 come out as zero.
TEST(DecodeServerResponse, CurrentSampleReplacesTheBuffer) {
    Bytes record = protocol_test::rawRecord(8, kStamp, 0);
    putU16(record, 4, 0xFF17);
    putU16(record, 6, 0x0258);
    const Bytes frame = makeResponse(0xC2, 1, currentSamplePayload(2, record, 500, 120, 1, 4, 0));
    ASSERT_EQ(frame.size(), 37u);

    LoggerRecord rec;
    // The buffer is primed with five entries and a count of 5 so the test can show that a current
    // sample resets both to a single entry instead of appending.
    rec.sampleCount = 5;
    rec.sampleBuffer.resize(5);
    rec.sampleBuffer[1].values = {9, 9, 9, 9};
    decodeServerResponse(frame, rec, stampTime);
    EXPECT_EQ(rec.sampleCount, 1);
    EXPECT_EQ(rec.sampleBuffer.size(), 1u) << "the earlier samples are given back";
    EXPECT_EQ(rec.sampleBuffer[0].time, localTime(2016, 11, 4, 19, 27, 5));
    EXPECT_EQ(rec.sampleBuffer[0].values, (std::array<std::int32_t, 4>{-233, 600, 0, 0}));
    EXPECT_EQ(rec.workState, 1);
    EXPECT_EQ(rec.battery, 4);
    EXPECT_EQ(rec.power, 0);
    EXPECT_EQ(rec.recordFormat, 2);
    EXPECT_EQ(rec.logCount, 500);
    // pendingPackages is logCount minus the payload's second counter: 500 - 120 = 380.
    EXPECT_EQ(rec.pendingPackages, 380);
}

// Format 5 reads four signed 16-bit channels at offsets 4 to 10 of a 16-byte record and ignores
// bytes 12 to 15. 0xFF9C is 65436 - 65536 = -100. The frame is 8 bytes longer than the format-2
// one.
TEST(DecodeServerResponse, CurrentSampleFormatFiveAndCounters) {
    Bytes record = protocol_test::rawRecord(16, kStamp, 0);
    putU16(record, 4, 235);
    putU16(record, 6, 0xFF9C);  // -100
    putU16(record, 8, 601);
    putU16(record, 10, 7);
    putU32(record, 12, 0xDEADBEEF);  // not read by format 5
    const Bytes frame = makeResponse(0xC2, 1, currentSamplePayload(5, record, 10, 65535));
    ASSERT_EQ(frame.size(), 45u);
    LoggerRecord rec;
    decodeServerResponse(frame, rec, stampTime);
    EXPECT_EQ(rec.sampleCount, 1);
    EXPECT_EQ(rec.sampleBuffer[0].values, (std::array<std::int32_t, 4>{235, -100, 601, 7}));
    EXPECT_EQ(rec.recordFormat, 5);
    EXPECT_EQ(rec.logCount, 10);
    // The subtraction is signed and not clamped: 10 - 65535 = -65525.
    EXPECT_EQ(rec.pendingPackages, 10 - 65535);
}

// Format 3 reads three signed 32-bit channels at offsets 4, 8 and 12. -70000, stored through an
// unsigned cast, comes back negative, and the fourth channel is zero.
TEST(DecodeServerResponse, CurrentSampleFormatThreeChannelFourIsZero) {
    Bytes record = protocol_test::rawRecord(16, kStamp, 0);
    putU32(record, 4, static_cast<std::uint32_t>(-70000));
    putU32(record, 8, 70000);
    putU32(record, 12, 1);
    LoggerRecord rec;
    decodeServerResponse(makeResponse(0xC2, 1, currentSamplePayload(3, record, 0, 0)), rec,
                         stampTime);
    EXPECT_EQ(rec.sampleBuffer[0].values, (std::array<std::int32_t, 4>{-70000, 70000, 1, 0}));
}

// Encodes n records of recordSize(format) bytes each. Record i has stamp kStamp + i, one second
// after the previous, and channel values base + i and -(base + i), so each record can be told
// apart after decoding.
Bytes packageRecords(int n, int format, std::int32_t base) {
    Bytes out;
    for (int i = 0; i < n; ++i) {
        Bytes r(static_cast<std::size_t>(recordSize(format)));
        encodeSampleRecord(
            SampleRecord{kStamp + static_cast<std::uint32_t>(i), {base + i, -(base + i), 0, 0}},
            format, r);
        protocol_test::append(out, r);
    }
    return out;
}

// packagePayload arguments here are format 2, total 7, index 3 and count 4. Four format-2 records
// add 4 * 8 = 32 bytes to a 27-byte frame. With sampleCount already 2, they land in slots 2 to 5,
// growing the buffer beyond its earlier size.
TEST(DecodeServerResponse, PackageAppendsToTheBuffer) {
    LoggerRecord rec;
    rec.sampleCount = 2;
    const Bytes frame =
        makeResponse(0xCA, 1, packagePayload(2, 7, 3, 4, packageRecords(4, 2, 100)));
    ASSERT_EQ(frame.size(), 27u + 32u);
    decodeServerResponse(frame, rec, stampTime);
    EXPECT_EQ(rec.sampleCount, 6);
    EXPECT_EQ(rec.recordFormat, 2);
    EXPECT_EQ(rec.packageTotal, 7);
    EXPECT_EQ(rec.packageIndex, 3);
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(rec.sampleBuffer[2 + i].values,
                  (std::array<std::int32_t, 4>{100 + i, -(100 + i), 0, 0}));
        EXPECT_EQ(rec.sampleBuffer[2 + i].time, localTime(2016, 11, 4, 19, 27, 5 + i));
    }
}

// A package with a count of zero still stores its format, total and index, but leaves sampleCount
// unchanged.
TEST(DecodeServerResponse, PackageWithoutRecordsAddsNothing) {
    LoggerRecord rec;
    rec.sampleCount = 3;
    const Bytes frame = makeResponse(0xCA, 1, packagePayload(1, 2, 2, 0, {}));
    ASSERT_EQ(frame.size(), 27u);
    decodeServerResponse(frame, rec, stampTime);
    EXPECT_EQ(rec.sampleCount, 3);
    EXPECT_EQ(rec.packageTotal, 2);
    EXPECT_EQ(rec.packageIndex, 2);
    EXPECT_EQ(rec.recordFormat, 1);
}

// 250 + 32 would exceed kMaxSamples. The value 5 in slot 255 shows that records 0 to 5 fill slots
// 250 to 255 and the remaining 26 are dropped, rather than older samples being pushed out.
TEST(DecodeServerResponse, PackageKeepsAtMost256Samples) {
    LoggerRecord rec;
    rec.sampleCount = 250;
    decodeServerResponse(
        makeResponse(0xCA, 1, packagePayload(4, 1, 1, 32, packageRecords(32, 4, 0))), rec,
        stampTime);
    EXPECT_EQ(rec.sampleCount, kMaxSamples);
    EXPECT_EQ(rec.sampleBuffer[255].values[0], 5);
}

// Covers frames too short for their kind, kinds the decoder does not fill (0xA4, 0x77), and ten
// bytes that are not a frame at all. In every case the count, the first byte of each text and
// recordFormat must stay at their defaults.
TEST(DecodeServerResponse, ShortOrUnknownFramesChangeNothing) {
    const Bytes frames[] = {
        makeResponse(0xA2, 1),                    // too short for DeviceInfo
        makeResponse(0xB2, 1, Bytes(50, 0x11)),   // too short for RecordParams
        makeResponse(0xB6, 1, Bytes(100, 0x11)),  // too short for WirelessParams
        makeResponse(0xC2, 1, Bytes(10, 0x11)),   // too short for a sample
        makeResponse(0xC2, 1, currentSamplePayload(5, Bytes(8, 0x11), 1, 1)),  // kind 5 needs 45
        makeResponse(0xA4, 1),
        makeResponse(0x77, 1, Bytes(300, 0x11)),
        Bytes(10, 0xC2),
    };
    for (const auto& f : frames) {
        SCOPED_TRACE(testing::Message() << "length " << f.size());
        // A fresh record per frame, so a write by one frame cannot hide or cause a failure for
        // another.
        LoggerRecord rec;
        rec.sampleCount = 3;
        decodeServerResponse(f, rec, stampTime);
        EXPECT_EQ(rec.sampleCount, 3);
        EXPECT_EQ(rec.model[0], 0);
        EXPECT_EQ(rec.name[0], 0);
        EXPECT_EQ(rec.apn[0], 0);
        EXPECT_EQ(rec.recordFormat, 0);
    }
}

TEST(DecodeServerResponse, PackageShorterThanItsRecordsAddsNothing) {
    // 10 records declared, 2 present: the header fields are stored, no record is read.
    LoggerRecord rec;
    // Header fields are stored even though the records are refused, so the record-length check
    // comes after the header is written into the record.
    decodeServerResponse(
        makeResponse(0xCA, 1, packagePayload(1, 5, 4, 10, packageRecords(2, 1, 0))), rec,
        stampTime);
    EXPECT_EQ(rec.sampleCount, 0);
    EXPECT_EQ(rec.packageTotal, 5);
    EXPECT_EQ(rec.packageIndex, 4);
}

// ---- current sample ----

TEST(DecodeServerResponse, CurrentSampleIsTheLoggersLocalTimeAndLeavesTheAlarmStateAlone) {
    // A zone away from UTC where one is installed, so that the time must come from the
    // local-time conversion.
    const bool berlin = access("/usr/share/zoneinfo/Europe/Berlin", R_OK) == 0;
    // The zone is set only when Berlin zone data can be read; otherwise the test runs in the
    // current zone and only the zone-independent comparison applies.
    std::optional<ScopedTimeZone> zone;
    if (berlin)
        zone.emplace("Europe/Berlin");
    LoggerRecord rec;
    rec.alarmBits = 0x21;  // the server's evaluation owns it, not the decoder

    Bytes record = protocol_test::rawRecord(16, kStamp, 0);
    putU16(record, 4, 0xFF17);
    putU16(record, 6, 0x0258);
    putU16(record, 8, 11);
    putU16(record, 10, 12);
    decodeServerResponse(makeResponse(0xC2, 1, currentSamplePayload(6, record, 0, 0)), rec,
                         stampTime);

    ASSERT_EQ(rec.sampleCount, 1);
    EXPECT_EQ(rec.recordFormat, 6);
    // Compared with localTime in the same zone, so this holds anywhere. The fixed number below is
    // checked only where the zone is known.
    EXPECT_EQ(rec.sampleBuffer[0].time, localTime(2016, 11, 4, 19, 27, 5));
    if (berlin) {
        EXPECT_EQ(rec.sampleBuffer[0].time, 1478284025);  // 18:27:05 UTC
    }
    EXPECT_EQ(rec.sampleBuffer[0].values, (std::array<std::int32_t, 4>{-233, 600, 11, 12}));
    EXPECT_EQ(rec.alarmBits, 0x21);
}

// The assembler hands an accepted frame to a decoder that fills a LoggerRecord, before feed
// returns; a refused one decodes nothing.
class RecordDecoder : public FrameDecoder {
public:
    // The assembler calls this with each accepted frame; it hands the frame straight to
    // decodeServerResponse with the same stamp converter as the direct tests.
    void decodeFrame(std::span<const std::uint8_t> frame) override {
        decodeServerResponse(frame, record, stampTime);
    }
    LoggerRecord record;
};

// feedAll passes one byte at a time with the expected response code and returns the last
// FeedResult, the one reported at a frame's final byte. Leading noise shows that the assembler
// finds a frame after garbage.
TEST(DecodeServerResponse, ThroughTheAssembler) {
    RecordDecoder decoder;
    std::strcpy(decoder.record.serialNumber, "*0000000A*");
    FrameAssembler a(&decoder);
    const Bytes noise(30, 0x55);

    auto feedAll = [&](const Bytes& bytes, std::uint8_t code) {
        FeedResult last;
        for (std::uint8_t byte : bytes)
            last = a.feed(byte, code);
        return last;
    };
    feedAll(noise, 0xA2);
    // A response built with 0 in place of 1 is matched but not accepted, and the provisional
    // serial is unchanged, so decodeFrame was never called.
    FeedResult r = feedAll(makeResponse(0xA2, 0), 0xA2);
    EXPECT_TRUE(r.matched);
    EXPECT_FALSE(r.accepted);
    EXPECT_STREQ(decoder.record.serialNumber, "*0000000A*") << "a refusal decoded something";

    r = feedAll(makeResponse(0xA2, 1, deviceInfoPayload(), "QW00000042"), 0xA2);
    EXPECT_TRUE(r.accepted);
    EXPECT_STREQ(decoder.record.serialNumber, "QW00000042");

    Bytes record = protocol_test::rawRecord(8, kStamp, 0);
    putU16(record, 4, static_cast<std::uint16_t>(-5));
    r = feedAll(makeResponse(0xC2, 1, currentSamplePayload(2, record, 0, 0), "QW00000042"), 0xC2);
    EXPECT_TRUE(r.accepted);
    ASSERT_EQ(decoder.record.sampleCount, 1);
    EXPECT_EQ(decoder.record.sampleBuffer[0].values[0], -5);

    // Marks the sample with 99 before the refused frame. A decode of it would have reset the
    // buffer and lost the mark.
    decoder.record.sampleBuffer[0].values[0] = 99;
    r = feedAll(makeResponse(0xC2, 0), 0xC2);
    EXPECT_TRUE(r.matched);
    EXPECT_FALSE(r.accepted);
    EXPECT_EQ(decoder.record.sampleBuffer[0].values[0], 99) << "a refusal decoded something";
}

}  // namespace
}  // namespace quenwick
