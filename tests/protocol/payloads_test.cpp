// Payload codecs: DeviceInfo, RecordParams, WirelessParams, clock, start parameter.

#include "protocol/payloads.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>

#include "protocol/frame.h"
#include "protocol/text.h"
#include "test_support.h"

namespace {

using namespace protocol;
using protocol_test::Bytes;

// Copies n bytes starting at offset from out of a fixed array into a Bytes vector; there is no
// bounds check, so the caller keeps from + n within N.
template <std::size_t N>
Bytes slice(const std::array<std::uint8_t, N>& a, std::size_t from, std::size_t n) {
    return Bytes(a.begin() + from, a.begin() + from + n);
}

// Also true for an empty vector, since all_of over an empty range holds; callers pass slices of
// known non-zero length.
bool allZero(const Bytes& b) {
    return std::all_of(b.begin(), b.end(), [](std::uint8_t x) { return x == 0; });
}

// The block is built by hand rather than by the encoder: model text in bytes 0..7 with no
// terminator, firmware text from byte 8, then one byte each at 14..17. The decoder must read an
// 8-character model whole even though no zero ends it.
TEST(DeviceInfo, DecodesEveryField) {
    std::array<std::uint8_t, kDeviceInfoSize> b{};
    const char model[] = "TH20R-EX";  // exactly 8 characters, no terminator
    std::copy(model, model + 8, b.begin());
    const char fw[] = "V1.2";
    std::copy(fw, fw + 4, b.begin() + 8);
    // Bytes 14, 15, 16 and 17 map to loggerType, workState, battery and power in that order, as
    // the expectations below show.
    b[14] = 3;
    b[15] = 1;
    b[16] = 4;
    b[17] = 1;
    const DeviceInfo info = decodeDeviceInfo(b);
    EXPECT_EQ(info.model, "TH20R-EX");
    EXPECT_EQ(info.firmwareVersion, "V1.2");
    EXPECT_EQ(info.loggerType, 3);
    EXPECT_EQ(info.workState, 1);
    EXPECT_EQ(info.battery, 4);
    EXPECT_EQ(info.power, 1);
}

// The block starts as 0xEE, so a short text reads back cleanly only if the encoder zero-fills the
// rest of each field; the long case shows the model is cut to 8 characters and the firmware to 6.
TEST(DeviceInfo, RoundTripsAndCutsLongTexts) {
    struct Case {
        const char* name;
        DeviceInfo in;
        DeviceInfo out;
    };
    // The "empty" case needs a default DeviceInfo to encode and decode back to an equal default,
    // with empty texts and zero bytes.
    const Case cases[] = {
        {"short texts", {"T1", "1.0", 1, 2, 3, 0}, {"T1", "1.0", 1, 2, 3, 0}},
        {"full texts", {"ABCDEFGH", "123456", 5, 1, 1, 1}, {"ABCDEFGH", "123456", 5, 1, 1, 1}},
        {"long texts", {"ABCDEFGHIJ", "12345678", 9, 9, 9, 9}, {"ABCDEFGH", "123456", 9, 9, 9, 9}},
        {"empty", {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::array<std::uint8_t, kDeviceInfoSize> b;
        b.fill(0xEE);
        encodeDeviceInfo(c.in, b);
        EXPECT_EQ(decodeDeviceInfo(b), c.out);
    }
}

// The name is written twice: bytes 0..31 as 16 two-byte cells with the high byte first (an ASCII
// letter becomes 0x00 then the letter), and bytes 32..63 as little-endian UTF-16. Both copies are
// padded with zeros.
TEST(RecordParams, NameAbInBothForms) {
    RecordParams p;
    p.name = u"AB";
    std::array<std::uint8_t, kRecordParamsSize> b;
    b.fill(0xEE);
    encodeRecordParams(p, b);
    Bytes cells = slice(b, 0, 32);
    Bytes utf16 = slice(b, 32, 32);
    EXPECT_EQ(Bytes(cells.begin(), cells.begin() + 4), (Bytes{0x00, 0x41, 0x00, 0x42}));
    EXPECT_TRUE(allZero(Bytes(cells.begin() + 4, cells.end())));
    EXPECT_EQ(Bytes(utf16.begin(), utf16.begin() + 4), (Bytes{0x41, 0x00, 0x42, 0x00}));
    EXPECT_TRUE(allZero(Bytes(utf16.begin() + 4, utf16.end())));
    EXPECT_TRUE(allZero(slice(b, 64, 40))) << "the block is zero-filled before writing";
    // The name read back comes from the UTF-16 copy, not the cells.
    EXPECT_EQ(decodeRecordParams(b).name, u"AB");
}

// Sixteen characters fill both 32-byte copies exactly. A seventeenth must be dropped rather than
// written at byte 64, which RoundTripsEveryField shows is where temperatureUnit lives.
TEST(RecordParams, SixteenCharactersFillBothFieldsAndSeventeenthIsDropped) {
    for (const std::u16string name : {u"ABCDEFGHIJKLMNOP", u"ABCDEFGHIJKLMNOPQ"}) {
        SCOPED_TRACE(name.size());
        RecordParams p;
        p.name = name;
        std::array<std::uint8_t, kRecordParamsSize> b{};
        encodeRecordParams(p, b);
        // For letter i the cell is {0x00, letter} at 2i, and the UTF-16 unit is {letter, 0x00} at
        // 32 + 2i; for i = 0 that is b[0]=0, b[1]='A', b[32]='A', b[33]=0.
        for (int i = 0; i < 16; ++i) {
            EXPECT_EQ(b[2 * i], 0x00);
            EXPECT_EQ(b[2 * i + 1], 'A' + i);
            EXPECT_EQ(b[32 + 2 * i], 'A' + i);
            EXPECT_EQ(b[32 + 2 * i + 1], 0x00);
        }
        EXPECT_EQ(b[64], 0) << "no cell spills into the next field";
        EXPECT_EQ(decodeRecordParams(b).name, u"ABCDEFGHIJKLMNOP");
        // The second argument caps the number of units decoded: 15 keeps the first fifteen letters
        // even though sixteen are stored.
        EXPECT_EQ(decodeRecordParams(b, 15).name, u"ABCDEFGHIJKLMNO");
    }
}

// In the cell copy, a character with a two-byte GBK form fills one cell as-is, ASCII takes a 0x00
// lead byte, and a character GBK lacks becomes the cell 0x00 '?'.
TEST(RecordParams, ChineseNameAsGbkCells) {
    struct Case {
        const char* name;
        std::u16string text;
        Bytes cells;
    };
    const Case cases[] = {
        {"温度", u"温度", {0xCE, 0xC2, 0xB6, 0xC8}},
        {"mixed", u"A温1", {0x00, 0x41, 0xCE, 0xC2, 0x00, 0x31}},
        {"冷库3号", u"冷库3号", {0xC0, 0xE4, 0xBF, 0xE2, 0x00, 0x33, 0xBA, 0xC5}},
        {"not in GBK", u"\u0E01", {0x00, '?'}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RecordParams p;
        p.name = c.text;
        std::array<std::uint8_t, kRecordParamsSize> b{};
        encodeRecordParams(p, b);
        EXPECT_EQ(slice(b, 0, c.cells.size()), c.cells);
        // Whatever the cells leave of the 32-byte field stays zero; "A温1" uses 6 bytes, so 26 zero
        // bytes must follow.
        EXPECT_TRUE(allZero(slice(b, c.cells.size(), 32 - c.cells.size())));
        // The UTF-16 form carries the name unchanged and is what is read back.
        for (std::size_t i = 0; i < c.text.size(); ++i) {
            EXPECT_EQ(readU16(&b[32 + 2 * i]), c.text[i]);
        }
        // Even the "not in GBK" case, whose cell holds '?', reads back as the original character,
        // because decoding ignores the cells.
        EXPECT_EQ(decodeRecordParams(b).name, c.text);
    }
}

TEST(RecordParams, NameIsReadFromItsFieldOnly) {
    // The UTF-16 field is followed by non-zero bytes; however many units are allowed, at most
    // the field's 16 are read.
    std::array<std::uint8_t, kRecordParamsSize> b{};
    for (int i = 0; i < 16; ++i)
        writeU16(&b[32 + 2 * i], static_cast<std::uint16_t>(u'a' + i));
    // Bytes from 64 onward are set to 0x41, so any read past the UTF-16 field would surface as
    // extra 0x4141 units in the result.
    std::fill(b.begin() + 64, b.end(), 0x41);
    const std::u16string expected = u"abcdefghijklmnop";
    // Only the 32-byte UTF-16 field is passed in, so a limit of 100 still yields the 16 units that
    // fit.
    EXPECT_EQ(decodeNameUtf16(std::span(b).subspan<32, 32>(), 100), expected);
    EXPECT_EQ(decodeRecordParams(b, 100).name, expected);
    EXPECT_EQ(decodeRecordParams(b, 3).name, u"abc");
    // A limit of zero gives an empty name, whatever the field holds.
    EXPECT_EQ(decodeRecordParams(b, 0).name, u"");
}

TEST(RecordParams, SurrogatePairIsNeverSplit) {
    // 15 letters and one character outside the BMP: the pair would need units 16 and 17.
    std::u16string name = u"ABCDEFGHIJKLMNO";
    // The emoji adds a surrogate pair, so the name is 17 units; the encoder drops the whole pair
    // instead of keeping its lead unit as unit 16.
    name += u"\U0001F600";
    std::array<std::uint8_t, 32> field{};
    encodeNameUtf16(name, field);
    EXPECT_EQ(decodeNameUtf16(field, 16), u"ABCDEFGHIJKLMNO");

    // Fourteen letters plus the two-unit pair make exactly 16 units, so this name fits and decodes
    // whole.
    std::u16string fits = u"ABCDEFGHIJKLMN";
    fits += u"\U0001F600";
    encodeNameUtf16(fits, field);
    EXPECT_EQ(decodeNameUtf16(field, 16), fits);
}

// Each field gets a distinct value, several at the edge of their range, so a swapped or truncated
// field would break the round trip or the offset checks.
TEST(RecordParams, RoundTripsEveryField) {
    RecordParams p;
    p.name = u"冷库 A-1";
    p.temperatureUnit = 1;
    p.startMode = 2;
    p.stopMode = 1;
    p.uploadMode = 1;
    p.alarmSwitch = 1;
    p.printSwitch = 1;
    p.refreshInterval = 0xFFFE;
    p.logInterval = 0x89ABCDEF;
    p.startParameter = 8301705;
    // Each channel holds three 16-bit values. The checks below show that the first two of every
    // channel are packed at 80..95, four bytes per channel, and the third at 96 + 2 × channel
    // (channel 3 at 102).
    p.channels = {ChannelLimits{350, -125, 5}, ChannelLimits{900, 100, -3},
                  ChannelLimits{32767, -32768, 0}, ChannelLimits{-1, -2, -32768}};
    std::array<std::uint8_t, kRecordParamsSize> b{};
    encodeRecordParams(p, b);
    EXPECT_EQ(decodeRecordParams(b), p);

    // Fixed offsets inside the block.
    EXPECT_EQ(b[64], 1);
    EXPECT_EQ(b[65], 2);
    EXPECT_EQ(b[66], 1);
    EXPECT_EQ(b[67], 1);
    EXPECT_EQ(b[68], 1);
    EXPECT_EQ(b[69], 1);
    EXPECT_EQ(slice(b, 70, 2), (Bytes{0xFE, 0xFF}));
    // logInterval 0x89ABCDEF is stored little-endian, low byte first: EF CD AB 89.
    EXPECT_EQ(slice(b, 72, 4), (Bytes{0xEF, 0xCD, 0xAB, 0x89}));
    EXPECT_EQ(readU32(&b[76]), 8301705u);
    // 350 is 0x015E and -125 is 0xFF83, each stored low byte first.
    EXPECT_EQ(slice(b, 80, 4), (Bytes{0x5E, 0x01, 0x83, 0xFF}));  // 350, -125
    EXPECT_EQ(slice(b, 96, 2), (Bytes{0x05, 0x00}));
    EXPECT_EQ(slice(b, 98, 2), (Bytes{0xFD, 0xFF}));
    EXPECT_EQ(slice(b, 102, 2), (Bytes{0x00, 0x80}));
}

// The decoder neither clamps nor maps the unit and switch bytes: 7, 0x80 and 0xFF come back as
// stored, and a zeroed name field gives an empty name.
TEST(RecordParams, DecodeKeepsBytesAsReceived) {
    std::array<std::uint8_t, kRecordParamsSize> b{};
    b[64] = 7;
    b[68] = 0x80;
    b[69] = 0xFF;
    const RecordParams p = decodeRecordParams(b);
    EXPECT_EQ(p.temperatureUnit, 7);
    EXPECT_EQ(p.alarmSwitch, 0x80);
    EXPECT_EQ(p.printSwitch, 0xFF);
    EXPECT_EQ(p.name, u"");
}

// Five phone fields of 16 bytes start at offset 4 and end at 83. With 32-byte APN and address
// fields after them, the port lands at 148 and is 8 bytes wide. The 0xEE prefill checks that the
// padding is written as zeros.
TEST(WirelessParams, SixteenDigitPhoneReadsBackWhole) {
    WirelessParams p;
    p.alarmDelay = 30;
    p.alarmInterval = 600;
    p.phone = {"1234567890123456", "13800138000", "", "+8613912345678", "1"};
    p.apn = "cmnet";
    p.serverAddress = "monitor.example.com";
    p.serverPort = "7788";
    std::array<std::uint8_t, kWirelessParamsSize> b;
    b.fill(0xEE);
    encodeWirelessParams(p, b);
    EXPECT_EQ(slice(b, 4, 16), Bytes(p.phone[0].begin(), p.phone[0].end()));
    EXPECT_EQ(b[20], '1') << "the second number follows without a terminator";
    EXPECT_EQ(slice(b, 148, 8), (Bytes{'7', '7', '8', '8', 0, 0, 0, 0}));
    EXPECT_EQ(decodeWirelessParams(b), p);
}

TEST(WirelessParams, LongTextsAreCutToTheirWidth) {
    WirelessParams p;
    // A 20-digit number is cut to its 16-byte field and must not run into phone[3], which stays
    // empty.
    p.phone[2] = "12345678901234567890";
    p.apn = std::string(40, 'a');
    p.serverAddress = std::string(32, 'b');
    p.serverPort = "123456789";
    std::array<std::uint8_t, kWirelessParamsSize> b{};
    encodeWirelessParams(p, b);
    const WirelessParams q = decodeWirelessParams(b);
    EXPECT_EQ(q.phone[2], "1234567890123456");
    EXPECT_EQ(q.phone[3], "");
    EXPECT_EQ(q.apn, std::string(32, 'a'));
    EXPECT_EQ(q.serverAddress, std::string(32, 'b'));
    EXPECT_EQ(q.serverPort, "12345678");
}

// The clock is the BCD of the two-digit year, month (1-based), day, hour, minute and second, then
// the two kSyncTimeTail bytes; for example 2016 becomes 16, i.e. 0x16, and tm_mon 9 becomes month
// 10, i.e. 0x10.
TEST(SyncTime, ClockBytesForAKnownTime) {
    std::tm t{};
    t.tm_year = 2016 - 1900;
    t.tm_mon = 10 - 1;
    t.tm_mday = 12;
    t.tm_hour = 8;
    t.tm_min = 38;
    t.tm_sec = 5;
    const auto clock = encodeClock(t);
    EXPECT_EQ(Bytes(clock.begin(), clock.end()),
              (Bytes{0x16, 0x10, 0x12, 0x08, 0x38, 0x05, kSyncTimeTail[0], kSyncTimeTail[1]}));

    // The frame is header 4 + serial 10 + code 1, so the clock starts at byte 15 and fills 15..22;
    // one checksum byte and a 4-byte trailer then give 28.
    std::array<std::uint8_t, kMaxRequestLength> frame{};
    const std::size_t n = buildSyncTime(frame, SerialNumber::fromText("ABCDEFGHIJ"), t);
    ASSERT_EQ(n, 28u);
    EXPECT_EQ(slice(frame, 15, 8), Bytes(clock.begin(), clock.end()));
}

// Each decimal digit takes one nibble, so 59 is 0x59. The upper edge, 2099 with tm_mon 11, must
// encode as year 0x99 and month 0x12.
TEST(SyncTime, BcdBothWays) {
    const std::pair<int, std::uint8_t> cases[] = {
        {0, 0x00}, {9, 0x09}, {10, 0x10}, {59, 0x59}, {99, 0x99}};
    for (const auto& [value, bcd] : cases) {
        EXPECT_EQ(toBcd(value), bcd) << value;
        EXPECT_EQ(fromBcd(bcd), value) << value;
    }
    std::tm t{};
    t.tm_year = 2099 - 1900;
    t.tm_mon = 11;
    t.tm_mday = 31;
    t.tm_hour = 23;
    t.tm_min = 59;
    t.tm_sec = 59;
    const auto clock = encodeClock(t);
    EXPECT_EQ(Bytes(clock.begin(), clock.begin() + 6), (Bytes{0x99, 0x12, 0x31, 0x23, 0x59, 0x59}));
}

// The four window fields are packed as decimal digit pairs: a×1000000 + b×10000 + c×100 + d, so
// {8,30,17,5} gives 8000000 + 300000 + 1700 + 5 = 8301705.
TEST(StartParameter, PacksAndUnpacks) {
    struct Case {
        std::uint32_t value;
        TimingWindow window;
    };
    const Case cases[] = {
        {8301705, {8, 30, 17, 5}}, {0, {0, 0, 0, 0}},   {23592359, {23, 59, 23, 59}},
        {1000000, {1, 0, 0, 0}},   {59, {0, 0, 0, 59}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(packStartParameter(c.window), c.value);
        EXPECT_EQ(unpackStartParameter(c.value), c.window);
    }
}

// For the values listed: workState 0 is blank, 1–2 are shown and 3 is an error; battery 0 is
// blank, 1–4 are shown and 5 or more are errors; power 0–1 are shown and 2 is an error.
TEST(StateShow, DeviceStateBytes) {
    struct Case {
        const char* name;
        StateShow (*show)(std::uint8_t);
        std::uint8_t value;
        StateShow expected;
    };
    const Case cases[] = {
        {"work 0", showWorkState, 0, StateShow::Blank},
        {"work 1", showWorkState, 1, StateShow::Value},
        {"work 2", showWorkState, 2, StateShow::Value},
        {"work 3", showWorkState, 3, StateShow::Error},
        {"battery 0", showBattery, 0, StateShow::Blank},
        {"battery 1", showBattery, 1, StateShow::Value},
        {"battery 4", showBattery, 4, StateShow::Value},
        {"battery 5", showBattery, 5, StateShow::Error},
        {"battery 255", showBattery, 255, StateShow::Error},
        {"power 0", showPower, 0, StateShow::Value},
        {"power 1", showPower, 1, StateShow::Value},
        {"power 2", showPower, 2, StateShow::Error},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.show(c.value), c.expected);
    }
}

// writeText cuts to the field width and zero-pads, so in 6 bytes "abcdefgh" becomes "abcdef";
// readText stops at the first zero or at the field's end.
TEST(FixedText, WriteAndRead) {
    std::array<std::uint8_t, 6> field;
    field.fill(0xEE);
    writeText(field, "abc");
    EXPECT_EQ(Bytes(field.begin(), field.end()), (Bytes{'a', 'b', 'c', 0, 0, 0}));
    EXPECT_EQ(readText(field), "abc");
    writeText(field, "abcdefgh");
    EXPECT_EQ(readText(field), "abcdef");
    writeText(field, "");
    EXPECT_EQ(readText(field), "");
}

TEST(Text, ConversionsBetweenUtf8Utf16AndGbk) {
    EXPECT_EQ(utf8ToUtf16("温度 A"), u"温度 A");
    EXPECT_EQ(utf16ToUtf8(u"温度 A"), "温度 A");
    EXPECT_EQ(utf8ToGbk("温度"), "\xCE\xC2\xB6\xC8");
    EXPECT_EQ(gbkToUtf8("\xCE\xC2\xB6\xC8"), "温度");
    EXPECT_EQ(utf8ToGbk("a\xE0\xB8\x81"), "a?");  // Thai ko kai has no GBK form
    EXPECT_EQ(gbkToUtf8("\xCE"), "\xEF\xBF\xBD");
    EXPECT_EQ(codePointToGbk(U'温'), std::optional<std::string>("\xCE\xC2"));
    // cutUtf8 limits UTF-8 bytes without splitting a character: 温 takes 3 bytes, so a limit of 4
    // keeps only 温.
    EXPECT_EQ(cutUtf8("温度", 4), "温");
    EXPECT_EQ(cutUtf8("温度", 6), "温度");
    EXPECT_EQ(cutUtf8("ab", 1), "a");
    // gbkLength counts 2 per Chinese character and 1 per ASCII byte: 2+2+1+1 = 6. An unmappable
    // character counts as its one-byte '?', so the next string gives 2.
    EXPECT_EQ(gbkLength("温度 A"), 6u);
    EXPECT_EQ(gbkLength("a\xE0\xB8\x81"), 2u);
    // 温度 is 4 GBK bytes, and adding 计 would reach 6, above the limit of 5.
    EXPECT_EQ(cutToGbkLength("温度计", 5), "温度") << "a limit in GBK bytes, not UTF-8 bytes";
    EXPECT_EQ(cutToGbkLength("温度计", 6), "温度计");
    EXPECT_EQ(cutToGbkLength("a温度", 2), "a") << "never half a character";
    EXPECT_EQ(cutToGbkLength("", 0), "");
    const std::u16string nonBmp = u"\U0001F600";
    EXPECT_EQ(utf16ToUtf8(nonBmp), "\xF0\x9F\x98\x80");
    EXPECT_EQ(utf8ToUtf16("\xF0\x9F\x98\x80"), nonBmp);
}

}  // namespace
