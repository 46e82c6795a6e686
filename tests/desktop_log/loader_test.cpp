// Loading `.lls` files: header byte, name field, record filter and decoding, short, truncated,
// missing and oversized files.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cmath>

#include "sorvane/loaded_log.h"
#include "test_support.h"

namespace {

using namespace sorvane;
using namespace desktop_log_test;

// 天津冷库 in GBK: 天 is CC EC, so a name may hold 0xCC bytes of its own.
const Bytes kTianjin = {0xCC, 0xEC, 0xBD, 0xF2, 0xC0, 0xE4, 0xBF, 0xE2};

// Resizes the name to the 32-byte field, filling with pad; a longer name would be cut to 32. For
// example, the 8 bytes of kTianjin become 8 name bytes followed by 24 pad bytes.
Bytes withPadding(Bytes name, std::uint8_t pad) {
    name.resize(32, pad);
    return name;
}

// label names the generated test; field is the raw name bytes handed to llsFile; expected is the
// loggerName the loader must produce from them.
struct NameCase {
    const char* label;
    Bytes field;
    std::string expected;
};

// gtest calls this to print a parameter in failure output, so a case shows its label rather than a
// dump of its bytes.
void PrintTo(const NameCase& c, std::ostream* os) {
    *os << c.label;
}

class NameFieldTest : public ::testing::TestWithParam<NameCase> {};

// Each file carries one valid record, so the status is Loaded whatever the name field holds, and
// only the name decoding is under test.
TEST_P(NameFieldTest, LoadsTheName) {
    const NameCase& c = GetParam();
    LoadedLog log;
    const Bytes file = llsFile(0x12, c.field, {{stampAt(0, 1), {235, 600, 0, 0}}});
    const OpenOutcome out = log.loadBytes(file, 0);
    EXPECT_EQ(out.status, OpenStatus::Loaded);
    EXPECT_EQ(log.loggerName, c.expected);
}

// A leading zero or a field of nothing but 0xCC yields "null". Thirty-two bytes with no terminator
// are kept whole. Otherwise the name stops at the first zero, and trailing 0xCC padding is dropped
// after both GBK and ASCII names.
INSTANTIATE_TEST_SUITE_P(
    Names, NameFieldTest,
    ::testing::Values(
        NameCase{"starting_with_zero", withPadding(text(std::string("\0Lab", 4)), 0), "null"},
        NameCase{"thirty_two_bytes", text(std::string(32, 'A')), std::string(32, 'A')},
        NameCase{"ends_at_first_zero", withPadding(text(std::string("Cold\0room", 9)), 0), "Cold"},
        NameCase{"chinese_zero_filled", kTianjin, "天津冷库"},
        NameCase{"chinese_cc_padded", withPadding(kTianjin, 0xCC), "天津冷库"},
        NameCase{"ascii_cc_padded", withPadding(text("Lab 2"), 0xCC), "Lab 2"},
        NameCase{"only_cc_padding", withPadding({}, 0xCC), "null"},
        NameCase{"cc_padding_then_zero",
                 [] {
                     // The name's own 0xCC (the first byte of 天) must survive, while the run of
                     // 0xCC between the name and the zero is treated as padding.
                     Bytes b = kTianjin;
                     b.insert(b.end(), {0xCC, 0xCC, 0xCC, 0});
                     return b;
                 }(),
                 "天津冷库"}),
    [](const auto& info) { return std::string(info.param.label); });

// Traced: 5 is kept, the second 5 equals the last kept stamp, 4 is lower and 6 is higher, so 5 and
// 6 remain. recordCount still counts all four whole records.
TEST(Loader, KeepsOnlyStrictlyIncreasingStamps) {
    LoadedLog log;
    const Bytes file =
        llsFile(0x22, text("T"),
                {{5, {1, 0, 0, 0}}, {5, {2, 0, 0, 0}}, {4, {3, 0, 0, 0}}, {6, {4, 0, 0, 0}}});
    const OpenOutcome out = log.loadBytes(file, 0);
    EXPECT_EQ(out.recordCount, 4u);
    EXPECT_EQ(out.acceptedCount, 2u);
    ASSERT_EQ(log.sampleCount(), 2u);
    EXPECT_EQ(log.stamp(0), 5u);
    EXPECT_FLOAT_EQ(log.value(0, Series::CH1), 0.1f);
    EXPECT_EQ(log.stamp(1), 6u);
    EXPECT_FLOAT_EQ(log.value(1, Series::CH1), 0.4f);
}

// A zero stamp is rejected even as the first record, so the first kept stamp is 7.
TEST(Loader, DropsAZeroStamp) {
    LoadedLog log;
    log.loadBytes(llsFile(0x22, text("T"), {{0, {1, 0, 0, 0}}, {7, {2, 0, 0, 0}}}), 0);
    ASSERT_EQ(log.sampleCount(), 1u);
    EXPECT_EQ(log.stamp(0), 7u);
}

TEST(Loader, HeaderByteGivesTypeFormatAndUnit) {
    LoadedLog log;
    // 0x93: Fahrenheit, type 1, format 3 (16-byte records with 32-bit values).
    const OpenOutcome out =
        log.loadBytes(llsFile(0x93, text("F"), {{stampAt(0, 1), {775, 600, -70000, 0}}}), 0);
    // 775 tenths give 77.5, and -70000 tenths give -7000, a value that would not fit 16 bits. The
    // dew point is checked against the formula with the Fahrenheit flag set.
    EXPECT_TRUE(log.isFahrenheit);
    EXPECT_EQ(log.loggerType, 1);
    EXPECT_EQ(log.recordFormat, 3);
    EXPECT_EQ(out.recordCount, 1u);
    ASSERT_EQ(log.sampleCount(), 1u);
    EXPECT_FLOAT_EQ(log.value(0, Series::CH1), 77.5f);
    EXPECT_FLOAT_EQ(log.value(0, Series::CH2), 60.0f);
    EXPECT_FLOAT_EQ(log.value(0, Series::CH3), -7000.0f);
    EXPECT_NEAR(log.value(0, Series::DP1), DewPoint(77.5f, 60.0f, true), 1e-4);
    EXPECT_EQ(log.unitTexts[0], "F");
}

// The low nibble of the header is the record format. The expected values show formats 1 to 6
// dividing tenths by ten, and format 7 yielding zeros on every channel.
TEST(Loader, DecodesEveryRecordFormat) {
    struct Case {
        std::uint8_t header;
        std::array<std::int32_t, 4> tenths;
        std::array<float, 4> expected;
    };
    const Case cases[] = {
        {0x21, {-233, 0, 0, 0}, {-23.3f, 0, 0, 0}},
        {0x12, {-233, 600, 0, 0}, {-23.3f, 60.0f, 0, 0}},
        {0x53, {1, 2, 3, 0}, {0.1f, 0.2f, 0.3f, 0}},
        {0x44, {250, 550, 100000, 455}, {25.0f, 55.0f, 10000.0f, 45.5f}},
        {0x55, {1, -2, 3, -4}, {0.1f, -0.2f, 0.3f, -0.4f}},
        {0x56, {10, 20, 30, 40}, {1.0f, 2.0f, 3.0f, 4.0f}},
        {0x57, {10, 20, 30, 40}, {0, 0, 0, 0}},
    };
    // The header is printed in hex so a failing case can be matched to its row in the table.
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "header 0x" << std::hex << int(c.header));
        LoadedLog log;
        log.loadBytes(llsFile(c.header, text("x"), {{9, c.tenths}}), 0);
        ASSERT_EQ(log.sampleCount(), 1u);
        for (int ch = 0; ch < 4; ++ch)
            EXPECT_FLOAT_EQ(log.value(0, static_cast<Series>(ch)), c.expected[ch]);
    }
}

// status and records are the expected OpenStatus and recordCount; name is the loggerName expected
// from the partial name field.
struct ShortCase {
    const char* label;
    Bytes file;
    OpenStatus status;
    std::size_t records;
    std::string name;
};

void PrintTo(const ShortCase& c, std::ostream* os) {
    *os << c.label;
}

class ShortFileTest : public ::testing::TestWithParam<ShortCase> {};

// The same bytes go through OpenFile and loadBytes, and both paths must agree on the status.
TEST_P(ShortFileTest, LoadsAsEmptyWithoutReadingPastTheEnd) {
    const ShortCase& c = GetParam();
    TempDir dir;
    const std::string path = dir.write("short.lls", c.file);
    LoadedLog log;
    const OpenOutcome out = log.OpenFile(path, 0);
    EXPECT_EQ(out.status, c.status);
    EXPECT_EQ(out.recordCount, c.records);
    EXPECT_EQ(log.sampleCount(), 0u);
    EXPECT_EQ(log.pointCount(), 0u);
    EXPECT_EQ(log.loggerName, c.name);
    // The same bytes from memory, where a sanitizer sees any read past them.
    LoadedLog fromMemory;
    EXPECT_EQ(fromMemory.loadBytes(c.file, 0).status, c.status);
}

// Every byte after the header is fill, so whatever part of the 32-byte name field the file holds
// reads as fill characters.
Bytes bytesOf(std::size_t n, std::uint8_t header, std::uint8_t fill) {
    Bytes b(n, fill);
    b[0] = header;
    return b;
}

// Traced: 20 bytes give a header and a 19-byte name, and 2 bytes give "Q". From 2 to 40 bytes the
// result is NoData with the partial name. Under 2 bytes it is TooShort and the name stays empty.
INSTANTIATE_TEST_SUITE_P(
    Files, ShortFileTest,
    ::testing::Values(
        // 40 bytes of format 1: the header and 7 bytes, no whole record.
        ShortCase{"forty_bytes", bytesOf(40, 0x21, 'N'), OpenStatus::NoData, 0,
                  std::string(32, 'N')},
        ShortCase{"header_only", bytesOf(33, 0x21, 'H'), OpenStatus::NoData, 0,
                  std::string(32, 'H')},
        ShortCase{"twenty_bytes", bytesOf(20, 0x21, 'S'), OpenStatus::NoData, 0,
                  std::string(19, 'S')},
        ShortCase{"two_bytes", bytesOf(2, 0x21, 'Q'), OpenStatus::NoData, 0, "Q"},
        ShortCase{"one_byte", bytesOf(1, 0x21, 0), OpenStatus::TooShort, 0, ""},
        ShortCase{"empty", {}, OpenStatus::TooShort, 0, ""}),
    [](const auto& info) { return std::string(info.param.label); });

// The three extra bytes are less than one record of format 4, so they are neither counted nor
// decoded.
TEST(Loader, IgnoresATrailingPartialRecord) {
    LoadedLog log;
    Bytes file = llsFile(0x24, text("P"), {{1, {1, 2, 3, 4}}, {2, {5, 6, 7, 8}}});
    file.insert(file.end(), {0x05, 0x00, 0x00});
    const OpenOutcome out = log.loadBytes(file, 0);
    EXPECT_EQ(out.recordCount, 2u);
    EXPECT_EQ(log.sampleCount(), 2u);
}

/// A loaded log with known derived values, for the failure cases that must leave it alone.
LoadedLog loadedReference(const TempDir& dir) {
    // Two samples (CH1 23.9 and -3.5) give the axisMax 40, axisMin -20 and two points that the
    // failure tests expect to find unchanged.
    LoadedLog log;
    log.OpenFile(dir.write("good.lls", llsFile(0x12, text("Good"),
                                               {{1, {239, 500, 0, 0}}, {2, {-35, 600, 0, 0}}})),
                 0);
    return log;
}

// Each case starts from a fresh reference log. A failed open must leave its samples, name, axis
// and points untouched. Only CannotOpen is required to carry error text.
TEST(Loader, FailuresBeforeReadingLeaveTheLogAlone) {
    TempDir dir;
    const std::string big = dir.file("big.lls");
    {
        // Sparse: one byte above the limit costs no disk and must cost no memory.
        const int fd = ::open(big.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        // One byte past kMaxLogFileBytes must already give TooLarge, so the size is judged before
        // any data is read.
        ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kMaxLogFileBytes + 1)), 0);
        ::close(fd);
    }
    const struct {
        const char* label;
        std::string path;
        OpenStatus status;
    } cases[] = {
        {"missing", dir.file("nothing-here.lls"), OpenStatus::CannotOpen},
        {"directory", dir.path(), OpenStatus::CannotOpen},
        {"one_byte", dir.write("one.lls", {0x12}), OpenStatus::TooShort},
        {"too_large", big, OpenStatus::TooLarge},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        LoadedLog log = loadedReference(dir);
        const OpenOutcome out = log.OpenFile(c.path, 0);
        EXPECT_EQ(out.status, c.status);
        if (c.status == OpenStatus::CannotOpen) {
            EXPECT_FALSE(out.error.empty());
        }
        EXPECT_EQ(log.sampleCount(), 2u);
        EXPECT_EQ(log.loggerName, "Good");
        EXPECT_EQ(log.axisMax, 40);
        EXPECT_EQ(log.pointCount(), 2u);
    }
}

// An empty log still replaces the name and clears samples and points. Axis limits and statistics
// carry over from the log before it. noDataMessage picks English for 0 and Chinese for 1.
TEST(Loader, ALogWithoutSamplesKeepsAxisAndStatistics) {
    TempDir dir;
    LoadedLog log = loadedReference(dir);
    const auto statsBefore = log.stats;
    const OpenOutcome out = log.OpenFile(dir.write("empty.lls", llsFile(0x21, text("E"), {})), 0);
    EXPECT_EQ(out.status, OpenStatus::NoData);
    EXPECT_EQ(log.sampleCount(), 0u);
    EXPECT_EQ(log.pointCount(), 0u);
    EXPECT_EQ(log.loggerName, "E");
    EXPECT_EQ(log.axisMax, 40);
    EXPECT_EQ(log.axisMin, -20);
    EXPECT_EQ(log.stats[0].maximum, statsBefore[0].maximum);
    EXPECT_EQ(noDataMessage(0), "No temperature and humidity, or data anomalies!");
    EXPECT_EQ(noDataMessage(1), "文件中没有温湿度数据，或数据异常!");
}

// Reopening the same file returns the view to the whole log ({0, 2}), clears the zoom source and
// drops both selections.
TEST(Loader, EveryLoadResetsViewZoomAndSelection) {
    TempDir dir;
    LoadedLog log = loadedReference(dir);
    log.setView({1, 1});
    log.selectedSample = 1;
    log.previousSelected = 0;
    log.OpenFile(dir.file("good.lls"), 0);
    EXPECT_EQ(log.view(), (PlotView{0, 2}));
    EXPECT_EQ(log.zoomSource(), PlotView{});
    EXPECT_FALSE(log.selectedSample.has_value());
    EXPECT_FALSE(log.previousSelected.has_value());
}

// Argument 1 turns the trace on. Its n:2 and m:1 match the two records read and the one kept,
// because the second repeats stamp 1. Header 0x12 (Celsius) gives the ℃ and %RH column titles.
TEST(Loader, TracesItsProgressForTheMonitor) {
    TempDir dir;
    LoadedLog log;
    const OpenOutcome out = log.OpenFile(
        dir.write("t.lls", llsFile(0x12, text("T"), {{1, {1, 2, 0, 0}}, {1, {1, 2, 0, 0}}})), 1);
    const std::vector<std::string> expected = {
        "OpenFile开始",         "n:2",          "m:1", "计算温度上下限结束",
        "计算曲线绘图坐标结束", "OpenFile 结束"};
    EXPECT_EQ(out.trace, expected);
    EXPECT_EQ(out.columnTitles[0], " ℃");
    EXPECT_EQ(out.columnTitles[1], " %RH");
}

TEST(Loader, ReadsALargeFileInSlicesExactly) {
    TempDir dir;
    std::vector<Record> records;
    for (int i = 0; i < 20000; ++i)
        records.push_back({static_cast<std::uint32_t>(i + 1), {i % 500, -(i % 300), 0, 0}});
    LoadedLog log;
    const OpenOutcome out =
        log.OpenFile(dir.write("many.lls", llsFile(0x22, text("M"), records)), 0);
    EXPECT_EQ(out.acceptedCount, 20000u);
    // The indices sit either side of 8192 and at both ends, so a record dropped or read twice
    // there shows as a wrong stamp. For example, at 8192 CH2 must be -(8192 % 300) / 10 = -9.2.
    for (std::size_t i : {0u, 8191u, 8192u, 19999u}) {
        EXPECT_EQ(log.stamp(i), i + 1);
        EXPECT_FLOAT_EQ(log.value(i, Series::CH2),
                        static_cast<float>(-(static_cast<int>(i) % 300)) / 10);
    }
}

}  // namespace

namespace {

// The loaded dew point must equal DewPoint on the same inputs exactly, including raw values at the
// 16-bit extremes and humidities below zero and above 100%.
TEST(Loader, DewPointsEqualTheFormulaBitForBit) {
    // Temperatures and humidities inside and outside the usual range, both units.
    std::vector<Record> records;
    std::uint32_t stamp = 1;
    for (int t : {-32768, -1001, -1000, -235, 0, 1, 255, 999, 2000, 2001, 32767})
        for (int h : {-5, 0, 1, 333, 600, 1000, 1001, 30000})
            records.push_back({stamp++, {t, h, h, t}});
    // 0x44 and 0xC4 are type 4 in both units; 0x12 and 0x92 are type 1 in both units. Bit 0x80 is
    // the Fahrenheit flag read on the next line.
    for (std::uint8_t header : {0x44, 0xC4, 0x12, 0x92}) {
        SCOPED_TRACE(int(header));
        LoadedLog log;
        log.loadBytes(llsFile(header, text("D"), records), 0);
        ASSERT_EQ(log.sampleCount(), records.size());
        const bool f = (header & 0x80) != 0;
        for (std::size_t i = 0; i < records.size(); ++i) {
            const auto& v = records[i].tenths;
            const float dp1 = DewPoint(v[0] / 10.0f, v[1] / 10.0f, f);
            const float got = log.value(i, Series::DP1);
            // NaN never equals NaN, so a pair of NaNs is accepted separately.
            EXPECT_TRUE(got == dp1 || (std::isnan(got) && std::isnan(dp1))) << i;
            // Bits 0x70 hold the type. Only type 4 records carry a second channel pair, and so a
            // DP2 to check.
            if ((header & 0x70) == 0x40) {
                const float dp2 = DewPoint(v[2] / 10.0f, v[3] / 10.0f, f);
                const float got2 = log.value(i, Series::DP2);
                EXPECT_TRUE(got2 == dp2 || (std::isnan(got2) && std::isnan(dp2))) << i;
            }
        }
    }
}

}  // namespace
