// Frame layout, checksum, request builders and the response length rules.

#include "protocol/frame.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <optional>
#include <string>

#include "protocol/payloads.h"
#include "test_support.h"

namespace {

using namespace protocol;
using protocol_test::Bytes;
using protocol_test::makeResponse;

using Buffer = std::array<std::uint8_t, kMaxRequestLength>;

// Copies the first n bytes a builder reported, so comparisons cover exactly the frame and none of
// the unused buffer tail.
Bytes prefix(const Buffer& buf, std::size_t n) {
    return Bytes(buf.begin(), buf.begin() + n);
}

TEST(Checksum, XorsFromZero) {
    struct Case {
        const char* name;
        Bytes data;
        std::uint8_t expected;
    };
    // The checksum is a plain XOR fold that starts at zero, so an empty input gives 0x00 and equal
    // bytes cancel. For the last case, 'A' through 'J' fold to 0x0B, and 0x0B ^ 0xB1 gives 0xBA.
    const Case cases[] = {
        {"empty", {}, 0x00},
        {"one byte", {0xFF}, 0xFF},
        {"two bytes", {0x12, 0x34}, 0x26},
        {"cancelling pair", {0xA5, 0xA5}, 0x00},
        {"serial and code", {'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', 'I', 'J', 0xB1}, 0xBA},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(checksum(c.data), c.expected);
    }
}

TEST(Frame, RequestWithoutPayloadIsTwentyBytesByteForByte) {
    Buffer buf{};
    const std::size_t n = buildReadRecordParams(buf, SerialNumber::fromText("ABCDEFGHIJ"));
    // A request with no payload is a 4-byte header, a 10-byte serial at offsets 4 to 13, the code
    // at 14, the checksum at 15 and a 4-byte trailer, so 20 bytes in all. The checksum 0xBA is the
    // same fold as the last checksum case: serial plus code.
    const Bytes expected{0x01, 0x16, 0x7B, 0x28, 'A',  'B',  'C',  'D',  'E',  'F',
                         'G',  'H',  'I',  'J',  0xB1, 0xBA, 0x29, 0x7D, 0x7E, 0x04};
    ASSERT_EQ(n, 20u);
    EXPECT_EQ(prefix(buf, n), expected);
    EXPECT_TRUE(frameIsValid(std::span(buf.data(), n)));
}

// The payload sits between the code and the checksum, so a request is 20 plus the payload size,
// and the checksum also covers the payload.
TEST(Frame, BuildRequestWritesPayloadBeforeChecksum) {
    Buffer buf{};
    const Bytes payload{0x10, 0x20, 0x30};
    const std::size_t n = buildRequest(buf, SerialNumber::fromText("ABCDEFGHIJ"), 0x42, payload);
    EXPECT_EQ(prefix(buf, n), protocol_test::makeFrame("ABCDEFGHIJ", 0x42, payload));
}

// Responses add a status byte after the code, so the shortest response is 21 bytes and five
// payload bytes make 26.
TEST(Frame, BuildResponsePutsStatusAtFifteen) {
    Buffer buf{};
    const Bytes payload{1, 2, 3, 4, 5};
    const std::size_t n =
        buildResponse(buf, SerialNumber::fromText("QW00000042"), 0xA4, 0x01, payload);
    EXPECT_EQ(prefix(buf, n), makeResponse(0xA4, 0x01, payload));
    EXPECT_EQ(n, 26u);

    const std::size_t shortest = buildResponse(buf, SerialNumber::fromText("QW00000042"), 0xA4, 0);
    EXPECT_EQ(shortest, 21u);
    EXPECT_EQ(prefix(buf, shortest), makeResponse(0xA4, 0x00));
}

TEST(Frame, EveryBuilderHasItsLengthCodeAndPayload) {
    const SerialNumber sn = SerialNumber::fromText("QW12345678");
    RecordParams rp;
    rp.name = u"Cold room";
    rp.logInterval = 60;
    WirelessParams wp;
    wp.apn = "internet";
    std::tm clock{};
    // tm_year 116, tm_mon 9 and tm_mday 12 must come out as 0x16, 0x10 and 0x12 in the SYNC_TIME
    // payload below. That is the two-digit year, the one-based month and the day, each written as
    // BCD digits.
    clock.tm_year = 116;
    clock.tm_mon = 9;
    clock.tm_mday = 12;

    std::array<std::uint8_t, kRecordParamsSize> rpBlock{};
    encodeRecordParams(rp, rpBlock);
    std::array<std::uint8_t, kWirelessParamsSize> wpBlock{};
    encodeWirelessParams(wp, wpBlock);

    struct Case {
        const char* name;
        std::function<std::size_t(std::span<std::uint8_t>)> build;
        std::size_t length;
        std::uint8_t code;
        Bytes payload;
    };
    // Each length is 20 plus the payload size, for example 124 for the record-parameter block. The
    // package index 0x0102 is written low byte first as {0x02, 0x01}.
    const Case cases[] = {
        {"READ_DEVICE_INFO", [&](auto out) { return buildReadDeviceInfo(out, sn); }, 20, 0xA1, {}},
        {"SET_WORK_STATE",
         [&](auto out) { return buildSetWorkState(out, sn, kWorkStandby); },
         21,
         0xA3,
         {0x02}},
        {"SYNC_TIME",
         [&](auto out) { return buildSyncTime(out, sn, clock); },
         28,
         0xA5,
         {0x16, 0x10, 0x12, 0x00, 0x00, 0x00, kSyncTimeTail[0], kSyncTimeTail[1]}},
        {"READ_RECORD_PARAMS",
         [&](auto out) { return buildReadRecordParams(out, sn); },
         20,
         0xB1,
         {}},
        {"WRITE_RECORD_PARAMS", [&](auto out) { return buildWriteRecordParams(out, sn, rp); }, 124,
         0xB3, Bytes(rpBlock.begin(), rpBlock.end())},
        {"READ_WIRELESS_PARAMS",
         [&](auto out) { return buildReadWirelessParams(out, sn); },
         20,
         0xB5,
         {}},
        {"WRITE_WIRELESS_PARAMS", [&](auto out) { return buildWriteWirelessParams(out, sn, wp); },
         176, 0xB7, Bytes(wpBlock.begin(), wpBlock.end())},
        {"READ_CURRENT_SAMPLE",
         [&](auto out) { return buildReadCurrentSample(out, sn); },
         20,
         0xC1,
         {}},
        {"UPLOAD_RECORD_PACKAGE",
         [&](auto out) { return buildUploadRecordPackage(out, sn, 0x0102); },
         22,
         0xC9,
         {0x02, 0x01}},
        {"DELETE_HISTORY",
         [&](auto out) { return buildDeleteHistory(out, sn); },
         22,
         0xD1,
         {kEraseConfirmation[0], kEraseConfirmation[1]}},
        {"ERASE_ALL_RECORDS",
         [&](auto out) { return buildEraseAllRecords(out, sn); },
         22,
         0xD7,
         {kEraseConfirmation[0], kEraseConfirmation[1]}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Buffer buf;
        // Filling with 0xEE before building lets the check below catch a builder that writes past
        // the length it returns.
        buf.fill(0xEE);
        const std::size_t n = c.build(buf);
        ASSERT_EQ(n, c.length);
        EXPECT_EQ(prefix(buf, n), protocol_test::makeFrame("QW12345678", c.code, c.payload));
        // The payload-length table must agree with what every builder actually writes, so parsers
        // and builders cannot drift apart.
        EXPECT_EQ(requestPayloadLength(c.code), std::optional<std::size_t>(c.payload.size()));
        // Nothing is written past the frame.
        if (n < buf.size()) {
            EXPECT_EQ(buf[n], 0xEE);
        }
    }
}

// The broadcast serial is ten 0xFF bytes at offsets 4 to 13. They XOR to zero, so the checksum
// equals the code.
TEST(Frame, BroadcastAddressesAnyLogger) {
    Buffer buf{};
    const std::size_t n = buildReadDeviceInfo(buf, SerialNumber::broadcast());
    ASSERT_EQ(n, 20u);
    for (int i = 4; i < 14; ++i)
        EXPECT_EQ(buf[i], 0xFF) << "offset " << i;
    EXPECT_EQ(buf[14], 0xA1);
    EXPECT_EQ(buf[15], 0xA1);  // ten 0xFF bytes cancel out in pairs
    EXPECT_TRUE(SerialNumber::broadcast().isBroadcast());
    EXPECT_FALSE(SerialNumber::fromText("ABCDEFGHIJ").isBroadcast());
}

// Codes outside the request set, including the response code 0xA2, have no payload length, so
// callers must handle an empty optional.
TEST(Frame, UnknownRequestCodeHasNoPayloadLength) {
    for (std::uint8_t code : {0x00, 0xA2, 0xD8, 0xFF}) {
        EXPECT_EQ(requestPayloadLength(code), std::nullopt) << int(code);
    }
}

// Text longer than ten characters is cut, and shorter text is padded with zero bytes rather than
// spaces. Equality compares all ten bytes.
TEST(SerialNumber, TextIsCutOrPaddedToTen) {
    EXPECT_EQ(SerialNumber::fromText("ABCDEFGHIJKLM").text(), "ABCDEFGHIJ");
    const SerialNumber shortSn = SerialNumber::fromText("ABC");
    EXPECT_EQ(shortSn.text(), std::string_view("ABC\0\0\0\0\0\0\0", 10));
    EXPECT_EQ(SerialNumber::fromText("ABCDEFGHIJ"), SerialNumber::fromText("ABCDEFGHIJ"));
}

// The helper's last argument sets the serial, which frame.serial() must read back from offsets 4
// to 13. The payload view starts after the status byte at 15 and stops before the checksum.
TEST(DeviceFrame, ViewsTheResponseFields) {
    const Bytes f = makeResponse(0xA4, 0x07, {9, 8, 7}, "ZYXWVUTSRQ");
    const DeviceFrame frame{f};
    EXPECT_EQ(frame.code(), 0xA4);
    EXPECT_EQ(frame.status(), 0x07);
    EXPECT_EQ(frame.serial(), SerialNumber::fromText("ZYXWVUTSRQ"));
    const auto payload = frame.responsePayload();
    EXPECT_EQ(Bytes(payload.begin(), payload.end()), (Bytes{9, 8, 7}));
}

// A valid frame needs at least 20 bytes, the fixed header and trailer, and a checksum matching
// everything between the serial's start and the checksum byte.
TEST(FrameIsValid, JudgesHeaderTrailerAndChecksum) {
    const Bytes good = makeResponse(0xA4, 1);
    struct Case {
        const char* name;
        Bytes frame;
        bool valid;
    };
    Bytes badHeader = good;
    badHeader[2] ^= 1;
    Bytes badSerialByte = good;
    badSerialByte[7] ^= 1;  // the checksum no longer matches
    // 19 bytes that look like a frame without a code: header, ten bytes, their XOR, trailer.
    Bytes nineteen(kHeader.begin(), kHeader.end());
    for (int i = 0; i < 10; ++i)
        nineteen.push_back(static_cast<std::uint8_t>('A' + i));
    // The checksum covers the ten serial bytes, so only the missing code byte makes this frame
    // fail, which shows that 19 bytes are refused.
    nineteen.push_back(checksum(std::span(nineteen).subspan(4)));
    nineteen.insert(nineteen.end(), kTrailer.begin(), kTrailer.end());
    const Case cases[] = {
        {"good", good, true},
        {"19 well-formed bytes", nineteen, false},
        {"header and trailer only", Bytes{0x01, 0x16, 0x7B, 0x28, 0x29, 0x7D, 0x7E, 0x04}, false},
        {"bad checksum", protocol_test::withBadChecksum(good), false},
        {"bad trailer", protocol_test::withBadTrailer(good), false},
        {"bad header", badHeader, false},
        {"changed serial", badSerialByte, false},
        {"too short", Bytes(good.begin(), good.begin() + 19), false},
        {"empty", {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(frameIsValid(c.frame), c.valid);
    }
}

TEST(ExpectedLength, FollowsTheResponseTable) {
    struct Case {
        std::uint8_t code;
        std::optional<int> accepted;
        std::optional<int> refused;
    };
    // Response codes are the request code plus one. A refusal (status 0) shrinks most responses to
    // the bare 21 bytes, but 0xCA keeps five payload bytes (26). Request codes such as 0xA1 and
    // the unlisted 0xD8 give no length.
    const Case cases[] = {
        {0xA2, 39, 21},
        {0xA4, 21, 21},
        {0xA6, 21, 21},
        {0xB2, 133, 21},
        {0xB4, 21, 21},
        {0xB6, 177, 21},
        {0xB8, 21, 21},
        {0xC2, 45, 21},
        {0xCA, 539, 26},
        {0xD2, 21, 21},
        {0xD8, std::nullopt, std::nullopt},
        {0xA1, std::nullopt, std::nullopt},
        {0x00, std::nullopt, std::nullopt},
        {0xFF, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "code 0x" << std::hex << int(c.code));
        // Any nonzero status, from 1 up to 0xFF, counts as accepted and gives the same length.
        EXPECT_EQ(expectedLength(c.code, 1), c.accepted);
        EXPECT_EQ(expectedLength(c.code, 2), c.accepted);
        EXPECT_EQ(expectedLength(c.code, 0xFF), c.accepted);
        EXPECT_EQ(expectedLength(c.code, 0), c.refused);
    }
}

// Kinds 0 to 2 yield 37 bytes (16 payload bytes), and kind 3 and above, up to 255, yield 45 (24
// payload bytes), the same as the unrefined 0xC2 length.
TEST(ExpectedLength, CurrentSampleRefinementBySampleKind) {
    const std::pair<std::uint8_t, int> cases[] = {{0, 37}, {1, 37}, {2, 37}, {3, 45},
                                                  {4, 45}, {5, 45}, {6, 45}, {255, 45}};
    for (const auto& [kind, length] : cases) {
        EXPECT_EQ(refineCurrentSampleLength(kind), length) << "kind " << int(kind);
    }
}

TEST(ExpectedLength, PackageRefinementByKindAndCount) {
    struct Case {
        std::uint8_t kind, records;
        int length;
    };
    // The length is 27 plus a per-record size: 8 bytes for kinds 0 to 2 and 16 for kinds 3 and
    // above. For example, 27 + 64 × 8 = 539 and 27 + 255 × 16 = 4107. The default 539 therefore
    // fits 64 short or 32 long records.
    const Case cases[] = {
        {1, 0, 27}, {4, 0, 27},   {1, 1, 35},     {2, 64, 539},
        {3, 1, 43}, {4, 32, 539}, {0, 255, 2067}, {6, 255, 4107},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "kind " << int(c.kind) << " records " << int(c.records));
        EXPECT_EQ(refinePackageLength(c.kind, c.records), c.length);
    }
}

}  // namespace
