// Dew points, the temperature axis, plot points, statistics, unit texts, real-time appends and
// the data list's cells.

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

#include "process.h"
#include "sorvane/data_list_cells.h"
#include "sorvane/loaded_log.h"
#include "sorvane/plot_interaction.h"
#include "test_support.h"

namespace {

using namespace sorvane;
using namespace desktop_log_test;

// Builds an .lls image with the given header byte, logger name "L" and records, and loads it in
// the chosen language. The load status is not checked.
LoadedLog load(std::uint8_t header, const std::vector<Record>& records, int language = 0) {
    LoadedLog log;
    log.loadBytes(llsFile(header, text("L"), records), language);
    return log;
}

// The case labels bear out the header byte: the high digit is the logger type, the low digit the
// record format.
TEST(DewPoint, MatchesTheFormula) {
    const struct {
        const char* label;
        float t, rh;
        bool fahrenheit;
        float expected;
    } cases[] = {
        {"celsius_25_60", 25.0f, 60.0f, false, 16.70f},
        {"fahrenheit_77_60", 77.0f, 60.0f, true, 62.05f},
        {"celsius_20_50", 20.0f, 50.0f, false, 9.27f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_NEAR(DewPoint(c.t, c.rh, c.fahrenheit), c.expected, 0.005);
    }
    // At 0 %RH the dew point is not finite. The tests below check that it stays out of axis,
    // statistics, curve and cells.
    EXPECT_FALSE(std::isfinite(DewPoint(25.0f, 0.0f, false)));
}

TEST(DewPoint, ZeroHumidityIsLeftOutOfAxisStatisticsCurveAndCells) {
    // Type 1: CH1 temperature, CH2 humidity, DP1 from both. The middle sample has 0 %RH.
    const LoadedLog log =
        load(0x12, {{1, {250, 600, 0, 0}}, {2, {240, 0, 0, 0}}, {3, {230, 500, 0, 0}}});
    ASSERT_EQ(log.sampleCount(), 3u);
    EXPECT_FALSE(std::isfinite(log.value(1, Series::DP1)));
    // With the bad point left out, CH1 25 gives a top of 40 and the lowest dew point (about 11.9)
    // a bottom of 0.
    EXPECT_EQ(log.axisMax, 40);  // an infinite dew point would have widened the axis
    EXPECT_EQ(log.axisMin, 0);
    const SeriesStats& dp = log.stats[static_cast<int>(Series::DP1)];
    EXPECT_NEAR(dp.maximum, DewPoint(25.0f, 60.0f, false), 1e-4);
    EXPECT_NEAR(dp.minimum, DewPoint(23.0f, 50.0f, false), 1e-4);
    EXPECT_NEAR(dp.average, (DewPoint(25.0f, 60.0f, false) + DewPoint(23.0f, 50.0f, false)) / 2,
                1e-4);
    EXPECT_FALSE(std::isfinite(log.pointY(1, Series::DP1)));
    EXPECT_EQ(dataListCell(log, 1, 5), "");
    EXPECT_EQ(dataListCell(log, 0, 5), formatFixed(DewPoint(25.0f, 60.0f, false), 1));
}

// The expected values fit this rule: round the highest value up and the lowest down to a multiple
// of ten, then widen each by ten. 23.9 → 30 → 40, -3.5 → -10 → -20, and an exact 20 → 20 → 30.
TEST(AxisRange, RoundsOutToTensWithAMargin) {
    const struct {
        const char* label;
        std::uint8_t header;
        std::vector<Record> records;
        int max, min;
    } cases[] = {
        {"ch1_23_9_and_minus_3_5", 0x21, {{1, {239, 0, 0, 0}}, {2, {-35, 0, 0, 0}}}, 40, -20},
        {"ch1_20_and_10", 0x21, {{1, {200, 0, 0, 0}}, {2, {100, 0, 0, 0}}}, 30, 0},
        {"ch1_15", 0x21, {{1, {155, 0, 0, 0}}}, 30, 0},
        // Type 2 leaves CH2 out; type 3 and 5 take it in.
        {"type2_ignores_ch2", 0x22, {{1, {200, 900, 0, 0}}}, 30, 10},
        {"type3_takes_ch2", 0x32, {{1, {200, 900, 0, 0}}}, 100, 10},
        {"type5_takes_ch4", 0x55, {{1, {200, 200, 200, -450}}}, 30, -60},
        // Type 4 takes CH3 and DP2 but not CH2, CH4 (humidity) nor DP1.
        {"type4_takes_ch3", 0x44, {{1, {200, 500, 655, 500}}}, 80, 10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const LoadedLog log = load(c.header, c.records);
        EXPECT_EQ(log.axisMax, c.max);
        EXPECT_EQ(log.axisMin, c.min);
    }
    // Six labels step evenly from top to bottom: (40 - -20) / 5 = 12, giving 40, 28, 16, 4, -8,
    // -20.
    const std::array<std::string, 6> labels = {"40", "28", "16", "4", "-8", "-20"};
    EXPECT_EQ(leftScaleLabels(40, -20), labels);
}

// 153.96 C at 100.37 %RH gives a finite dew point of about 1.4e12: the axis must stay a real,
// upright integer range that still holds the temperature, whether loaded or appended live.
TEST(AxisRange, ExtremeButFiniteDewPointKeepsAnUprightAxis) {
    const Record extreme{1, {15396, 10037, 0, 0}};
    LoadedLog loaded = load(0x12, {extreme});
    LoadedLog live;
    live.loggerType = 1;
    live.clearSamples();
    live.recordFormat = 2;
    // The live log gets its type and format around clearSamples, as a real run does, then takes
    // the record through the append path.
    live.appendSample(protocol::SampleRecord{extreme.stamp, {15396, 10037, 0, 0}});
    for (const LoadedLog* log : {&loaded, &live}) {
        ASSERT_EQ(log->sampleCount(), 1u);
        const float dew = log->value(0, Series::DP1);
        ASSERT_TRUE(std::isfinite(dew));
        EXPECT_GT(dew, 1e9f);
        EXPECT_GT(log->axisMax, log->axisMin);
        EXPECT_GE(log->axisMax - log->axisMin, 20);
        // CH1 is 1539.6, so the axis must reach from 1539 or lower to 1540 or higher.
        EXPECT_LE(log->axisMin, 1539);
        EXPECT_GE(log->axisMax, 1540);
        EXPECT_EQ(log->axisMax % 10, 0);
        EXPECT_EQ(log->axisMin % 10, 0);
        const float y = log->normalise(log->value(0, Series::CH1), Series::CH1);
        EXPECT_TRUE(y >= 0.0f && y <= 1.0f) << y;
        EXPECT_EQ(leftScaleLabels(log->axisMax, log->axisMin)[0], std::to_string(log->axisMax));
    }
}

TEST(Points, NormaliseByTypeAndStretchTheTimeAxis) {
    // Type 4: CH1, CH3 on the temperature axis, CH2, CH4 as humidity; DP1 is left out of the
    // axis, so a dry sample puts it below the plot.
    const LoadedLog log = load(0x44, {{1, {200, 100, 210, 800}}, {2, {220, 100, 230, 800}}});
    ASSERT_EQ(log.pointCount(), 2u);
    // DP2 (about 17.4) sets the bottom: 0; CH3 the top: 40.
    EXPECT_EQ(log.axisMax, 40);
    EXPECT_EQ(log.axisMin, 0);
    // The time axis spreads points evenly and ends at 1: with two samples, x is 1/2 and 2/2.
    EXPECT_FLOAT_EQ(log.pointX(0), 0.5f);
    EXPECT_FLOAT_EQ(log.pointX(1), 1.0f);
    // Temperatures map as (value - axisMin) / (axisMax - axisMin): 20 / 40. Humidity maps as
    // percent / 100, so 10 %RH is 0.10.
    EXPECT_FLOAT_EQ(log.pointY(0, Series::CH1), 20.0f / 40);
    EXPECT_FLOAT_EQ(log.pointY(0, Series::CH2), 0.10f);
    EXPECT_FLOAT_EQ(log.pointY(1, Series::CH3), 23.0f / 40);
    EXPECT_FLOAT_EQ(log.pointY(1, Series::CH4), 0.80f);
    EXPECT_LT(log.pointY(0, Series::DP1), 0.0f);
    EXPECT_NEAR(log.pointY(0, Series::DP2), DewPoint(21.0f, 80.0f, false) / 40, 1e-6);

    // Type 2 has neither CH2 nor dew points: they lie on the time axis.
    const LoadedLog single = load(0x22, {{1, {200, 500, 0, 0}}});
    EXPECT_FLOAT_EQ(single.pointY(0, Series::CH2), 0.0f);
    EXPECT_FLOAT_EQ(single.pointY(0, Series::DP1), 0.0f);
    EXPECT_FLOAT_EQ(single.pointX(0), 1.0f);
}

TEST(Statistics, SumsInDoublePrecision) {
    // In single precision a million readings of 25.3 average 25.46.
    std::vector<Record> records;
    records.reserve(1000000);
    for (std::uint32_t i = 1; i <= 1000000; ++i)
        records.push_back({i, {253, 0, 0, 0}});
    const LoadedLog log = load(0x21, records);
    // Every one of the 1,000,000 records holds 253 tenths, so maximum, minimum and average should
    // all be 25.3.
    const SeriesStats& ch1 = log.stats[0];
    EXPECT_FLOAT_EQ(ch1.maximum, 25.3f);
    EXPECT_FLOAT_EQ(ch1.minimum, 25.3f);
    EXPECT_NEAR(ch1.average, 25.3, 1e-5);
}

TEST(Statistics, CoverAllSixSeriesAndSurviveEmptyLoads) {
    const LoadedLog log = load(0x44, {{1, {100, 400, 300, 700}}, {2, {-100, 600, 500, 900}}});
    const auto& s = log.stats;
    // CH1 is 10 and -10, average 0. CH2 is 40 and 60, average 50. CH3 tops out at 50 and CH4
    // bottoms out at 70.
    EXPECT_FLOAT_EQ(s[0].maximum, 10.0f);
    EXPECT_FLOAT_EQ(s[0].minimum, -10.0f);
    EXPECT_FLOAT_EQ(s[0].average, 0.0f);
    EXPECT_FLOAT_EQ(s[1].average, 50.0f);
    EXPECT_FLOAT_EQ(s[2].maximum, 50.0f);
    EXPECT_FLOAT_EQ(s[3].minimum, 70.0f);
    // A type without dew points has them 0 throughout.
    const LoadedLog plain = load(0x21, {{1, {100, 0, 0, 0}}});
    EXPECT_FLOAT_EQ(plain.stats[static_cast<int>(Series::DP2)].average, 0.0f);

    // A file without records loaded over this log empties the samples and keeps the statistics
    // and the axis the summary and the plot frame still show, untouched and finite.
    LoadedLog reused = load(0x44, {{1, {100, 400, 300, 700}}, {2, {-100, 600, 500, 900}}});
    const auto before = reused.stats;
    const int axisMax = reused.axisMax, axisMin = reused.axisMin;
    // Both files give NoData: one has no records, and the other has a single record with stamp 0,
    // which counts as no data.
    for (const auto& empty :
         {llsFile(0x44, text("E"), {}), llsFile(0x44, text("E"), {{0, {1, 2, 3, 4}}})}) {
        const OpenOutcome out = reused.loadBytes(empty, 0);
        EXPECT_EQ(out.status, OpenStatus::NoData);
        EXPECT_EQ(reused.sampleCount(), 0u);
        EXPECT_EQ(reused.pointCount(), 0u);
        for (int i = 0; i < kSeriesCount; ++i) {
            SCOPED_TRACE(i);
            EXPECT_FLOAT_EQ(reused.stats[i].maximum, before[i].maximum);
            EXPECT_FLOAT_EQ(reused.stats[i].minimum, before[i].minimum);
            EXPECT_FLOAT_EQ(reused.stats[i].average, before[i].average);
        }
        EXPECT_EQ(reused.axisMax, axisMax);
        EXPECT_EQ(reused.axisMin, axisMin);
    }
    // The very first load being empty leaves the initial zeros, never a 0 / 0.
    LoadedLog fresh;
    fresh.loadBytes(llsFile(0x12, text("E"), {}), 0);
    for (const SeriesStats& st : fresh.stats) {
        EXPECT_EQ(st.maximum, 0.0f);
        EXPECT_EQ(st.minimum, 0.0f);
        EXPECT_EQ(st.average, 0.0f);
    }
}

// Header 0x92 against 0x12 turns C into F. Language 1 writes ℃ in place of C. The two titles are a
// space followed by the CH1 and CH2 units, so type 0 gives two lone spaces.
TEST(UnitTexts, FollowTypeLanguageAndUnit) {
    const struct {
        const char* label;
        std::uint8_t header;
        int language;
        std::array<std::string, 6> units;  // CH1 CH2 CH3 CH4 DP1 DP2
        std::array<std::string, 2> titles;
    } cases[] = {
        {"type1_english", 0x12, 0, {"C", "%RH", "", "", "C", ""}, {" C", " %RH"}},
        {"type1_fahrenheit", 0x92, 0, {"F", "%RH", "", "", "F", ""}, {" F", " %RH"}},
        {"type4_chinese", 0x44, 1, {"℃", "%RH", "℃", "%RH", "℃", "℃"}, {" ℃", " %RH"}},
        {"type5_chinese_f", 0xD5, 1, {"F", "F", "F", "F", "F", ""}, {" F", " F"}},
        {"type2", 0x21, 0, {"C", "", "", "", "", ""}, {" C", " "}},
        {"type0", 0x01, 0, {"", "", "", "", "", ""}, {" ", " "}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        LoadedLog log;
        const OpenOutcome out = log.loadBytes(llsFile(c.header, text("u"), {}), c.language);
        EXPECT_EQ(log.unitTexts, c.units);
        EXPECT_EQ(out.columnTitles, c.titles);
    }
}

TEST(Caption, LoggerNameAndFileName) {
    LoadedLog log = load(0x12, {{1, {1, 2, 0, 0}}});
    log.fileName = "AB12345678_20161012_083805.lls";
    // The caption is the logger name, a slash and the file name.
    EXPECT_EQ(captionText(log), "L/AB12345678_20161012_083805.lls");
}

TEST(RealTime, AppendsUpdateAxisAndStatisticsLikeAFullComputation) {
    LoadedLog live;
    live.loggerType = 1;
    live.clearSamples();
    const std::vector<Record> records = {
        {1, {215, 500, 0, 0}}, {2, {219, 510, 0, 0}}, {3, {315, 0, 0, 0}},
        {4, {-15, 520, 0, 0}}, {3, {210, 530, 0, 0}},  // a repeated stamp is kept in real time
    };
    // Trace for type 1, where the dew point counts: 21.5 °C with a dew point near 10.7 gives 40/0.
    // 21.9 leaves that as it is. 31.5 at 0 %RH drops its dew point and lifts the top to 50. -1.5
    // lowers the bottom to -20. 21.0 changes nothing.
    const bool expectedChange[] = {true, false, true, true, false};
    for (std::size_t i = 0; i < records.size(); ++i) {
        SCOPED_TRACE(i);
        std::uint8_t buf[8];
        protocol::encodeSampleRecord({records[i].stamp, records[i].tenths}, 2, buf);
        const AppendResult r = live.appendSample(std::span(buf, 8), 2);
        EXPECT_EQ(r.axisChanged, expectedChange[i]);
        EXPECT_EQ(live.view(), (PlotView{0, i + 1}));

        // A copy recomputed from scratch must match the incremental state after every append. NaN
        // counts as equal to NaN.
        LoadedLog full = live;
        full.ComputeAxisRange();
        full.ComputePoints();
        full.ComputeStatistics();
        EXPECT_EQ(live.axisMax, full.axisMax);
        EXPECT_EQ(live.axisMin, full.axisMin);
        for (int s = 0; s < kSeriesCount; ++s) {
            const auto& a = live.stats[s];
            const auto& b = full.stats[s];
            EXPECT_TRUE(a.maximum == b.maximum || (std::isnan(a.maximum) && std::isnan(b.maximum)));
            EXPECT_TRUE(a.minimum == b.minimum || (std::isnan(a.minimum) && std::isnan(b.minimum)));
            EXPECT_NEAR(a.average, b.average, 1e-5);
        }
    }
    EXPECT_EQ(live.recordFormat, 2);
    // Stamp 3 occurs at indexes 2 and 4, and the later one is returned.
    EXPECT_EQ(live.lastIndexOfStamp(3), std::optional<std::size_t>(4));
    live.clearSamples();
    EXPECT_EQ(live.sampleCount(), 0u);
    EXPECT_EQ(live.pointCount(), 0u);
}

// An export or a print takes a copy of the log on the window thread: the copy shares the
// samples instead of duplicating them, and what it holds never changes afterwards, whatever
// the shown log does next (a sample appended in real time, another file loaded, a new run).
TEST(Copies, ShareTheSamplesAndNeverChangeAfterwards) {
    TempDir dir;
    const std::vector<Record> records = {{stampAt(1, 0), {215, 500, 0, 0}},
                                         {stampAt(2, 0), {219, 510, 0, 0}},
                                         {stampAt(3, 0), {223, 520, 0, 0}}};
    const std::string first = dir.write("first.lls", llsFile(0x12, text("a"), records));
    const std::string second =
        dir.write("second.lls", llsFile(0x12, text("b"), {{stampAt(9, 0), {999, 100, 0, 0}}}));
    LoadedLog shown;
    ASSERT_EQ(shown.OpenFile(first, 0).status, OpenStatus::Loaded);

    const auto copyHolds = [](const LoadedLog& copy, const std::vector<Record>& expected) {
        ASSERT_EQ(copy.sampleCount(), expected.size());
        for (std::size_t i = 0; i < expected.size(); ++i) {
            EXPECT_EQ(copy.stamp(i), expected[i].stamp);
            EXPECT_FLOAT_EQ(copy.value(i, Series::CH1), expected[i].tenths[0] / 10.0f);
        }
    };
    const struct {
        const char* name;
        std::function<void(LoadedLog&)> change;
    } changes[] = {
        {"a real-time sample appended",
         [](LoadedLog& log) {
             std::uint8_t buf[8];
             protocol::encodeSampleRecord({stampAt(4, 0), {300, 600, 0, 0}}, 2, buf);
             log.appendSample(std::span(buf, 8), 2);
         }},
        {"another file loaded", [&](LoadedLog& log) { log.OpenFile(second, 0); }},
        {"a new run", [](LoadedLog& log) { log.clearSamples(); }},
    };
    for (const auto& c : changes) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(shown.OpenFile(first, 0).status, OpenStatus::Loaded);
        const auto copy = std::make_shared<const LoadedLog>(shown);
        // Equal data pointers show the copy shares the shown log's arrays. The copy must still
        // hold the first file after each change below.
        EXPECT_EQ(copy->stamps().data(), shown.stamps().data()) << "shared, not copied";
        EXPECT_EQ(copy->series(Series::CH1).data(), shown.series(Series::CH1).data());
        c.change(shown);
        copyHolds(*copy, records);
    }
}

TEST(DataList, CellsFollowTypeAndFormat) {
    // Columns: No., date, time, CH1, CH2, DP1, CH3, CH4, DP2; "-" marks an empty cell.
    const struct {
        const char* label;
        std::uint8_t header;
        std::array<std::int32_t, 4> tenths;
        std::array<const char*, 9> cells;
    } cases[] = {
        {"type1_format2",
         0x12,
         {235, 600, 0, 0},
         {"1", "2016-11-04", "19:27:05", "23.5", "60.0", "15.3", "-", "-", "-"}},
        {"type2_format1",
         0x21,
         {-233, 0, 0, 0},
         {"1", "2016-11-04", "19:27:05", "-23.3", "-", "-", "-", "-", "-"}},
        {"type4_format4",
         0x44,
         {250, 600, 200, 500},
         {"1", "2016-11-04", "19:27:05", "25.0", "60.0", "16.7", "20.0", "50.0", "9.3"}},
        {"type5_format5",
         0x55,
         {1, 2, 3, 4},
         {"1", "2016-11-04", "19:27:05", "0.1", "0.2", "-", "0.3", "0.4", "-"}},
        {"type3_format2",
         0x32,
         {-5, -7, 0, 0},
         {"1", "2016-11-04", "19:27:05", "-0.5", "-0.7", "-", "-", "-", "-"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const LoadedLog log = load(c.header, {{0x42C936C5, c.tenths}});
        for (int col = 0; col < kDataListColumns; ++col) {
            // "-" in the table stands for an empty cell. Row 1 lies beyond the single sample, so
            // every column there must be empty too.
            const std::string expected = std::string(c.cells[col]) == "-" ? "" : c.cells[col];
            EXPECT_EQ(dataListCell(log, 0, col), expected) << "column " << col;
            EXPECT_EQ(dataListCell(log, 1, col), "") << "beyond the samples, column " << col;
        }
    }
    // An empty log gives empty cells, even for row 0.
    EXPECT_EQ(dataListCell(LoadedLog{}, 0, 0), "");
}

TEST(DataList, HeadingsWidthsAndTitles) {
    const std::array<std::string, 9> english = {"\tNo.", "\tDATE", "\tTIME", "\tC", "\t%RH",
                                                "\tDP",  "\tC",    "\t%RH",  "\tDP"};
    const std::array<std::string, 9> chinese = {"\tNo.", "\t日期", "\t时间", "\t℃", "\t%RH",
                                                "\tDP",  "\t℃",    "\t%RH",  "\tDP"};
    const int widths[9] = {35, 70, 65, 45, 45, 50, 45, 45, 50};
    for (int col = 0; col < kDataListColumns; ++col) {
        EXPECT_EQ(dataListHeading(col, 0), english[col]);
        EXPECT_EQ(dataListHeading(col, 1), chinese[col]);
        // Language 2 has no headings, so each one is empty.
        EXPECT_EQ(dataListHeading(col, 2), "");
        EXPECT_EQ(dataListColumnWidth(col), widths[col]);
    }
    // Title index 1 maps to column 3 and index 2 to column 4. Anything outside the known indexes,
    // such as 7 or -3, gives -1.
    EXPECT_EQ(columnForTitleIndex(1), 3);
    EXPECT_EQ(columnForTitleIndex(2), 4);
    EXPECT_EQ(columnForTitleIndex(7), -1);
    EXPECT_EQ(columnForTitleIndex(-3), -1);
    const std::string longTitle = std::string(254, 'a') + "℃";
    // A title of 254 'a' characters followed by ℃ comes back as the 254 'a' characters alone.
    EXPECT_EQ(columnTitleText(longTitle), std::string(254, 'a'));
}

/// A locale with a decimal comma, built in a private folder (the system may have none).
bool useGermanLocale(const TempDir& dir) {
    // localedef compiles de_DE into the temporary folder, and LOCPATH tells setlocale to look
    // there. It returns false if the build fails or the locale cannot be set.
    if (testsupport::runCommand("localedef",
                                {"-i", "de_DE", "-f", "UTF-8", dir.file("de_DE.UTF-8")})
            .exitCode != 0)
        return false;
    ::setenv("LOCPATH", dir.path().c_str(), 1);
    return std::setlocale(LC_ALL, "de_DE.UTF-8") != nullptr;
}

TEST(DataList, NumbersUseADecimalPointUnderAGermanLocale) {
    TempDir dir;
    if (!useGermanLocale(dir))
        GTEST_SKIP() << "no de_DE locale could be made";
    // printf under the locale proves a decimal comma is in force. The cells and label are taken
    // while it holds, and the C locale comes back before any expectation, so a failure does not
    // leave it set for later tests.
    char printed[16];
    std::snprintf(printed, sizeof printed, "%.1f", 21.5);
    const LoadedLog log = load(0x12, {{0x42C936C5, {215, -55, 0, 0}}});
    const std::string cell = dataListCell(log, 0, 3);
    const std::string negative = dataListCell(log, 0, 4);
    const std::string label = leftScaleLabels(40, -20)[4];
    std::setlocale(LC_ALL, "C");
    ::unsetenv("LOCPATH");
    EXPECT_STREQ(printed, "21,5");  // the locale is in force
    EXPECT_EQ(cell, "21.5");
    EXPECT_EQ(negative, "-5.5");
    EXPECT_EQ(label, "-8");
}

}  // namespace
