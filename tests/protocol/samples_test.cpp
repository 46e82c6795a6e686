// Packed time stamps and sample records.

#include "protocol/samples.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/frame.h"
#include "protocol/payloads.h"
#include "test_support.h"

namespace {

using namespace protocol;
using protocol_test::Bytes;
using protocol_test::putU16;
using protocol_test::putU32;

// The one stamp shared by the tests below.
constexpr std::uint32_t kStamp = 0x42C936C5;  // 2016-11-04 19:27:05

TEST(PackedTime, KnownStamp) {
    EXPECT_EQ(unpackTime(kStamp), (PackedTime{2016, 11, 4, 19, 27, 5}));
    EXPECT_EQ(packTime({2016, 11, 4, 19, 27, 5}), kStamp);
}

// The extreme years 2000 and 2063, and the all-ones stamp decoding to 2063, 15, 31, 31, 63, 63,
// imply 6+4+5+5+6+6 = 32 bits. Out-of-calendar values such as month 15 or hour 31 round-trip, so
// fields are packed to their bit widths without validation.
TEST(PackedTime, FieldBoundariesRoundTrip) {
    const PackedTime cases[] = {
        {2000, 1, 1, 0, 0, 0}, {2063, 12, 31, 23, 59, 59}, {2016, 2, 29, 12, 30, 30},
        {2000, 0, 0, 0, 0, 0}, {2063, 15, 31, 31, 63, 63},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(testing::Message() << t.year << "-" << t.month << "-" << t.day);
        EXPECT_EQ(unpackTime(packTime(t)), t);
    }
    EXPECT_EQ(unpackTime(0xFFFFFFFF), (PackedTime{2063, 15, 31, 31, 63, 63}));
    EXPECT_EQ(unpackTime(0), (PackedTime{2000, 0, 0, 0, 0, 0}));
}

// Formats 0–2, and negative ones, use 8-byte records; 3 and above, up to 255, use 16.
TEST(SampleRecord, RecordSizeByFormat) {
    const std::pair<int, int> cases[] = {{0, 8},  {1, 8},  {2, 8},  {3, 16},   {4, 16},
                                         {5, 16}, {6, 16}, {7, 16}, {255, 16}, {-1, 8}};
    for (const auto& [format, size] : cases)
        EXPECT_EQ(recordSize(format), size) << format;
}

// Format 1 reads one int16 at 4; 2 reads two int16; 3 reads int32s at 4, 8 and 12; 4 reads two
// int16 then int32s at 8 and 12; 5 and 6 read four int16. Other formats keep the stamp but leave
// the values at zero.
TEST(SampleRecord, DecodesEveryFormat) {
    // 16 bytes: stamp, then 0x0102, 0x0304, ... as they fall per format.
    Bytes r(16);
    putU32(r, 0, kStamp);
    putU16(r, 4, 0xFF17);   // -233
    putU16(r, 6, 0x0258);   // 600
    putU16(r, 8, 0xFFFE);   // int16 -2; low half of int32 0x8000FFFE
    putU16(r, 10, 0x8000);  // int16 -32768
    putU32(r, 12, 0x00012345);
    const std::int32_t i32at4 = static_cast<std::int32_t>(0x0258FF17);
    const std::int32_t i32at8 = static_cast<std::int32_t>(0x8000FFFEu);
    struct Case {
        int format;
        std::array<std::int32_t, 4> values;
    };
    const Case cases[] = {
        {1, {-233, 0, 0, 0}},
        {2, {-233, 600, 0, 0}},
        {3, {i32at4, i32at8, 0x12345, 0}},
        {4, {-233, 600, i32at8, 0x12345}},
        {5, {-233, 600, -2, -32768}},
        {6, {-233, 600, -2, -32768}},
        {0, {0, 0, 0, 0}},
        {7, {0, 0, 0, 0}},
        {200, {0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "format " << c.format);
        const SampleRecord s = decodeSampleRecord(r, c.format);
        EXPECT_EQ(s.stamp, kStamp);
        EXPECT_EQ(s.values, c.values);
        // Exactly the record size is enough ...
        const std::size_t size = static_cast<std::size_t>(recordSize(c.format));
        EXPECT_EQ(decodeSampleRecord(std::span(r.data(), size), c.format), s);
        // ... and one byte less yields nothing.
        EXPECT_EQ(decodeSampleRecord(std::span(r.data(), size - 1), c.format), SampleRecord{});
    }
}

TEST(SampleRecord, FormatTwoKnownValues) {
    // Little-endian bytes: C5 36 C9 42 are kStamp, 17 FF is 0xFF17 = -233, and 58 02 is 600.
    const Bytes r{0xC5, 0x36, 0xC9, 0x42, 0x17, 0xFF, 0x58, 0x02};
    const SampleRecord s = decodeSampleRecord(r, 2);
    EXPECT_EQ(s.stamp, kStamp);
    EXPECT_EQ(s.values, (std::array<std::int32_t, 4>{-233, 600, 0, 0}));
}

TEST(SampleRecord, EncodeDecodeRoundTrip) {
    for (int format = 0; format <= 8; ++format) {
        SCOPED_TRACE(testing::Message() << "format " << format);
        SampleRecord s{kStamp, {-1, 2, -3, 4}};
        // Formats 3 and 4 get values that need 32 bits, so encoding them as int16 would fail the
        // round trip.
        if (format == 3)
            s.values = {-100000, 200000, 0x7FFFFFFF, 0};
        if (format == 4)
            s.values = {-1, 2, -300000, 400000};
        // The buffer is prefilled with 0xEE so that a write beyond recordSize shows up at
        // out[size].
        Bytes out(16, 0xEE);
        encodeSampleRecord(s, format, out);
        const std::size_t size = static_cast<std::size_t>(recordSize(format));
        if (size < out.size()) {
            EXPECT_EQ(out[size], 0xEE) << "wrote past the record";
        }
        SampleRecord expected = s;
        // Formats 1 and 2 keep only their first one or two channels. Formats outside 1..6 store no
        // values and decode to zeros.
        if (format == 1)
            expected.values = {-1, 0, 0, 0};
        if (format == 2)
            expected.values = {-1, 2, 0, 0};
        if (format < 1 || format > 6)
            expected.values = {};
        EXPECT_EQ(decodeSampleRecord(std::span(out.data(), size), format), expected);
    }
}

}  // namespace
