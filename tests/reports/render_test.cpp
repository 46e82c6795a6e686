// The renderer on data in memory, read back with poppler: pages, cell texts and their boxes,
// the unit rule, the title in Helvetica and in the Chinese font, the grid as drawn.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <span>
#include <string>
#include <vector>

#include "quenwick/db_connection.h"
#include "quenwick/pdf_report.h"
#include "report_test_support.h"

namespace {

using quenwick::ReportLayout;
using quenwick::ReportLogger;
using quenwick::ReportRow;
using reportstest::TempDir;

// The base time in epoch seconds; row i is kStart + 60·i.
constexpr std::int64_t kStart = 1700000000;

// Reading i: one a minute, distinct values per channel, CH3 NULL on every seventh.
std::vector<ReportRow> readings(int count) {
    std::vector<ReportRow> rows;
    for (int i = 0; i < count; ++i) {
        ReportRow row;
        row.time = kStart + 60 * i;
        // CH3 starts as null and is set to 0.5·i unless i % 7 == 3, so readings 3, 10, 17, … have
        // no CH3. CH2 cycles through 40..89.
        row.channels = {20.0 + 0.1 * i, 40.0 + (i % 50), std::nullopt, -5.3 - i};
        if (i % 7 != 3)
            row.channels[2] = 0.5 * i;
        rows.push_back(row);
    }
    return rows;
}

ReportLogger logger(const std::string& name = "Cold room") {
    // The serial, the name and one unit text per channel; these become the title "Cold
    // room(SN00000042)" and headings such as CH2(%RH).
    return {"SN00000042", name, {"F", "%RH", "F", "F"}};
}

// The local-time reference text "YYYY-MM-DD H:MM:SS", with no padding on the hour, compared with
// the renderer's time cell.
std::string localStamp(std::int64_t t) {
    const std::time_t time = static_cast<std::time_t>(t);
    std::tm local{};
    ::localtime_r(&time, &local);
    char text[64];
    std::snprintf(text, sizeof text, "%4d-%02d-%02d %d:%02d:%02d", local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    return text;
}

std::string printed(double value) {
    char text[64];
    // Uses the C library's %0.1f, so expected cells round exactly as printf does.
    std::snprintf(text, sizeof text, "%0.1f", value);
    return text;
}

// The fields pdftotext -layout shows for reading i: No., date, time, then the present channels.
std::vector<std::string> expectedFields(std::size_t i, const ReportRow& row) {
    std::vector<std::string> fields = {std::to_string(i + 1)};
    const std::string stamp = localStamp(*row.time);
    // The stamp is split at its space because pdftotext shows the date and the time as separate
    // fields; absent channels add no field at all.
    fields.push_back(stamp.substr(0, stamp.find(' ')));
    fields.push_back(stamp.substr(stamp.find(' ') + 1));
    for (const auto& value : row.channels) {
        if (value)
            fields.push_back(printed(*value));
    }
    return fields;
}

// Renders into a fresh TempDir and returns the path "<pdfId>.pdf". EXPECT rather than ASSERT lets
// the caller go on to inspect whatever was written.
class RenderTest : public ::testing::Test {
protected:
    std::string render(const std::vector<ReportRow>& rows, const ReportLogger& who = logger(),
                       int pdfId = 7) {
        EXPECT_TRUE(quenwick::RenderPdfReport(folder.path(), pdfId, who, rows));
        return folder / (std::to_string(pdfId) + ".pdf");
    }
    TempDir folder;
};

TEST(ReportLayoutTest, LinesAndColumnsSitWhereThePageNeedsThem) {
    const ReportLayout& layout = quenwick::reportLayout();
    EXPECT_EQ(layout.pageWidth, 595);
    EXPECT_EQ(layout.pageHeight, 842);
    EXPECT_DOUBLE_EQ(layout.rowHeight, 717.0 / 51.0);
    EXPECT_EQ(layout.lineY[0], 769);
    for (int k = 1; k < ReportLayout::kLineCount; ++k) {
        SCOPED_TRACE(k);
        EXPECT_NEAR(layout.lineY[k], 767 - k * 717.0 / 51.0, 1e-9);
    }
    EXPECT_NEAR(layout.lineY[51], 50, 1e-9);
    // No. spans 50–100 and Time 100–250; the four channel columns share 250–545, each (545−250)/4
    // = 73.75 wide.
    const std::array<double, 7> x = {50, 100, 250, 323.75, 397.5, 471.25, 545};
    EXPECT_EQ(layout.columnX, x);
}

struct UnitCase {
    const char* name;
    int temperatureUnit;
    std::array<std::optional<std::string>, 4> units;
    std::array<std::string, 4> shown;
};

// Makes gtest print the case name instead of raw bytes.
void PrintTo(const UnitCase& c, std::ostream* out) {
    *out << c.name;
}

class UnitRuleTest : public ::testing::TestWithParam<UnitCase> {};

// A unit text stays only if it is exactly "%RH"; every other text, whether null, empty, lowercase
// or with a trailing space, becomes F when temperatureUnit is non-zero and C when it is zero.
TEST_P(UnitRuleTest, OnlyPercentRhKeepsItsText) {
    const UnitCase& c = GetParam();
    EXPECT_EQ(quenwick::reportUnitTexts(c.temperatureUnit, c.units), c.shown);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UnitRuleTest,
    ::testing::Values(
        UnitCase{"FahrenheitLogger", 1, {"C", "%RH", "C", "C"}, {"F", "%RH", "F", "F"}},
        UnitCase{"CelsiusLogger", 0, {"F", "%RH", "C", "C"}, {"C", "%RH", "C", "C"}},
        UnitCase{"AnyNonZeroIsFahrenheit", -3, {"C", "C", "%RH", "%RH"}, {"F", "F", "%RH", "%RH"}},
        UnitCase{"NullAndEmptyUnits",
                 0,
                 {std::nullopt, "", "%RH", std::nullopt},
                 {"C", "C", "%RH", "C"}},
        UnitCase{"OtherTextsAreReplaced", 1, {"%rh", "Pa", "%RH ", "RH"}, {"F", "F", "F", "F"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ReportCellsTest, NumberTimeAndValuesAsPrintedWithOneDecimal) {
    ReportRow row;
    row.time = kStart;
    row.channels = {23.45, -5.3, std::nullopt, 0.05};
    const auto cells = quenwick::reportCellTexts(0, row);
    EXPECT_EQ(cells[0], "1");
    EXPECT_EQ(cells[1], localStamp(kStart));
    EXPECT_EQ(cells[2], printed(23.45));
    EXPECT_EQ(cells[3], "-5.3");
    EXPECT_EQ(cells[4], "");
    EXPECT_EQ(cells[5], printed(0.05));
    EXPECT_EQ(quenwick::reportCellTexts(4299, row)[0], "4300");
}

TEST(ReportCellsTest, MissingTimeGivesAnEmptyCell) {
    ReportRow row;
    row.channels = {1.0, 2.0, 3.0, 4.0};
    EXPECT_EQ(quenwick::reportCellTexts(2, row)[1], "");
}

TEST(ReportCellsTest, HourHasNoLeadingZero) {
    // Find a minute after local midnight so the test holds in any time zone.
    std::time_t t = static_cast<std::time_t>(kStart);
    std::tm local{};
    ::localtime_r(&t, &local);
    // Moves to the next local midnight plus 65 s; for a local time of 22:13:20 that is 7200 − 780
    // − 20 + 65 = 6465 s, giving 00:01:05, shown as " 0:01:05".
    t += (24 - local.tm_hour) * 3600 - local.tm_min * 60 - local.tm_sec + 65;
    ReportRow row;
    row.time = t;
    const std::string stamp = quenwick::reportCellTexts(0, row)[1];
    EXPECT_NE(stamp.find(" 0:01:05"), std::string::npos) << stamp;
}

TEST(ReportCellsTest, RoundsLikeTheOneDecimalFormat) {
    // Values near a rounding half, such as 0.15, 2.675 and 99.95, and -0.04, which printf shows as
    // "-0.0", must match printf rather than a rounding of the renderer's own.
    for (double v : {0.05, 0.15, 0.25, 2.675, -0.04, -0.05, 1e6 + 0.05, 99.95, -40.0}) {
        SCOPED_TRACE(v);
        ReportRow row;
        row.channels[0] = v;
        EXPECT_EQ(quenwick::reportCellTexts(0, row)[2], printed(v));
    }
}

struct PageCase {
    const char* name;
    int readings;
    int pages;
};

void PrintTo(const PageCase& c, std::ostream* out) {
    *out << c.name;
}

// Combines the rendering fixture with a page case.
class PageCountTest : public RenderTest, public ::testing::WithParamInterface<PageCase> {};

TEST_P(PageCountTest, FiftyRowsAPageAndEveryReadingOnItsPage) {
    const PageCase& c = GetParam();
    const auto rows = readings(c.readings);
    const std::string path = render(rows);
    ASSERT_EQ(reportstest::pdfPageCount(path), c.pages);

    for (int page = 1; page <= c.pages; ++page) {
        SCOPED_TRACE(page);
        const std::string text = reportstest::pdfText(path, page);
        EXPECT_NE(text.find("Cold room(SN00000042)"), std::string::npos);
        for (const char* heading : {"No.", "Time", "CH1(F)", "CH2(%RH)", "CH3(F)", "CH4(F)"}) {
            EXPECT_NE(text.find(heading), std::string::npos) << heading;
        }
        // Reading i sits on page i/50 + 1; each page repeats the title and headings above its own
        // readings.
        const int first = (page - 1) * 50;
        const int last = std::min(page * 50, c.readings);
        for (int i = first; i < last; ++i) {
            EXPECT_EQ(reportstest::rowFields(text, i + 1), expectedFields(i, rows[i])) << i;
        }
        // The number just after the page's last reading must be absent, so no reading spills onto
        // the wrong page.
        EXPECT_TRUE(reportstest::rowFields(text, last + 1).empty()) << "row after " << last;
        // title, heading line, then exactly the readings of this page
        EXPECT_EQ(reportstest::nonEmptyLines(text).size(),
                  static_cast<std::size_t>(2 + last - first));
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, PageCountTest,
                         ::testing::Values(PageCase{"One", 1, 1}, PageCase{"Fifty", 50, 1},
                                           PageCase{"FiftyOne", 51, 2}, PageCase{"Hundred", 100, 2},
                                           PageCase{"HundredTwenty", 120, 3}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(RenderTest, CellsLieCentredInTheirBoxes) {
    const auto rows = readings(51);
    const std::string path = render(rows);
    const ReportLayout& layout = quenwick::reportLayout();
    // Reading 1 and reading 51 share the first box of their pages; 50 is the last box of page 1.
    struct Probe {
        int page, row, reading;
    };
    for (const Probe probe :
         {Probe{1, 0, 0}, Probe{1, 49, 49}, Probe{2, 0, 50}, Probe{1, 24, 24}}) {
        SCOPED_TRACE("reading " + std::to_string(probe.reading + 1));
        const auto cells = quenwick::reportCellTexts(probe.reading, rows[probe.reading]);
        const double bottom = layout.lineY[probe.row + 2];
        const double top = layout.lineY[probe.row + 1];
        const auto words = reportstest::pdfWords(path, probe.page);
        for (std::size_t c = 0; c < cells.size(); ++c) {
            SCOPED_TRACE("column " + std::to_string(c));
            const double left = layout.columnX[c], right = layout.columnX[c + 1];
            // The box is inset 1 pt on every side so that the text of neighbouring cells and the
            // grid lines are kept out.
            EXPECT_EQ(reportstest::pdfTextInBox(path, probe.page, left + 1, bottom + 1,
                                                right - left - 2, top - bottom - 2),
                      cells[c]);
            if (cells[c].empty())
                continue;
            // The words of the cell (the time is two) span a run centred on the column.
            double xMin = 1e9, xMax = -1e9;
            for (const auto& word : words) {
                // Subtracting from the page height 842 turns the word's top-down y into the
                // layout's bottom-up y.
                const double middleY = 842 - (word.yMin + word.yMax) / 2;
                if (word.xMin >= left && word.xMax <= right && middleY > bottom && middleY < top) {
                    xMin = std::min(xMin, word.xMin);
                    xMax = std::max(xMax, word.xMax);
                    EXPECT_GE(842 - word.yMax, bottom) << word.text;
                    EXPECT_LE(842 - word.yMin, top) << word.text;
                }
            }
            // The run must be centred on the column within 0.5 pt.
            EXPECT_NEAR((xMin + xMax) / 2, (left + right) / 2, 0.5);
        }
    }
}

TEST_F(RenderTest, TitleAndHeadingsStandAtTheirComputedPositions) {
    const std::string path = render(readings(3));
    const ReportLayout& layout = quenwick::reportLayout();
    const auto words = reportstest::pdfWords(path, 1);
    auto find = [&](const std::string& text) -> const reportstest::PdfWord* {
        for (const auto& word : words) {
            if (word.text == text)
                return &word;
        }
        return nullptr;
    };
    const std::string title = "Cold room(SN00000042)";
    const auto* cold = find("Cold");
    ASSERT_NE(cold, nullptr);
    // The title is centred on the grid assuming 12 pt per character: 21 characters give (595 −
    // 252)/2 = 171.5.
    EXPECT_NEAR(cold->xMin, (50 + 545 - 12.0 * title.size()) / 2, 0.01);
    EXPECT_GT(842 - cold->yMin, layout.lineY[0]);  // above the grid
    const char* headings[] = {"No.", "Time", "CH1(F)", "CH2(%RH)", "CH3(F)", "CH4(F)"};
    for (int c = 0; c < 6; ++c) {
        SCOPED_TRACE(headings[c]);
        const auto* word = find(headings[c]);
        ASSERT_NE(word, nullptr);
        const double n = std::string(headings[c]).size();
        // Headings assume 6 pt per character; "No." gives (50 + 100 − 18)/2 = 66.
        EXPECT_NEAR(word->xMin, (layout.columnX[c] + layout.columnX[c + 1] - 6 * n) / 2, 0.01);
        const double middleY = 842 - (word->yMin + word->yMax) / 2;
        EXPECT_GT(middleY, layout.lineY[1]);
        EXPECT_LT(middleY, layout.lineY[0]);
    }
}

TEST_F(RenderTest, GridIsDrawnAtTheGivenLines) {
    const std::string path = render(readings(51));
    const ReportLayout& layout = quenwick::reportLayout();
    for (int page : {1, 2}) {  // page 2 shows the full grid though it holds one reading
        SCOPED_TRACE(page);
        // The page is rendered to grey at 144 dpi; below 128 counts as ink and above 200 as blank.
        const auto grey = reportstest::renderPage(path, page, 144);
        ASSERT_TRUE(grey);
        for (int k = 0; k < ReportLayout::kLineCount; ++k) {
            SCOPED_TRACE("horizontal " + std::to_string(k));
            const double y = layout.lineY[k];
            for (double x : {51.0, 297.0, 544.0})
                EXPECT_LT(grey->darkestNear(x, y, 1), 128) << x;
            // A light pixel 2 pt beyond each end shows that the horizontal lines stop at the
            // grid's edges.
            EXPECT_GT(grey->darkestNear(48, y, 1), 200);   // starts at x = 50
            EXPECT_GT(grey->darkestNear(547, y, 1), 200);  // ends at x = 545
        }
        for (int k = 0; k + 1 < ReportLayout::kLineCount; ++k) {
            // halfway between two lines, at the left edge, the page is blank
            EXPECT_GT(grey->darkestNear(52, (layout.lineY[k] + layout.lineY[k + 1]) / 2, 1), 200)
                << k;
        }
        for (double x : layout.columnX) {
            SCOPED_TRACE("vertical " + std::to_string(x));
            for (double y : {layout.lineY[0] - 1, 400.0, layout.lineY[51] + 1}) {
                EXPECT_LT(grey->darkestNear(x, y, 1), 128) << y;
            }
            // 3 pt above the top line and below the bottom line the verticals must have stopped.
            EXPECT_GT(grey->darkestNear(x, layout.lineY[0] + 3, 1), 200);
            EXPECT_GT(grey->darkestNear(x, layout.lineY[51] - 3, 1), 200);
        }
    }
}

TEST_F(RenderTest, DocumentInformation) {
    const std::string path = render(readings(2));
    // The Title entry is the logger name alone, without the serial.
    EXPECT_EQ(reportstest::pdfInfoField(path, "Title"), "Cold room");
    EXPECT_EQ(reportstest::pdfInfoField(path, "Creator"), "Quenwick");
    EXPECT_EQ(reportstest::pdfInfoField(path, "Author"), "Quenwick");
    EXPECT_EQ(reportstest::pdfInfoField(path, "Subject"), "T & RH Record");
    EXPECT_EQ(reportstest::pdfInfoField(path, "Keywords"), "Quenwick");
    EXPECT_EQ(reportstest::pdfInfoField(path, "Page size"), "595 x 842 pts (A4)");
}

struct TitleCase {
    const char* name;
    const char* logName;
};

void PrintTo(const TitleCase& c, std::ostream* out) {
    *out << c.name;
}

class ChineseTitleTest : public RenderTest, public ::testing::WithParamInterface<TitleCase> {};

TEST_P(ChineseTitleTest, ReadsBackAsWritten) {
    const std::string name = GetParam().logName;
    // The first non-empty text line is the title, which must read back as name plus "(SN00000042)"
    // whatever the script; the Title entry must match the name.
    const std::string path = render(readings(2), logger(name));
    const auto lines = reportstest::nonEmptyLines(reportstest::pdfText(path, 1));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), name + "(SN00000042)");
    EXPECT_EQ(reportstest::pdfInfoField(path, "Title"), name);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ChineseTitleTest,
    ::testing::Values(TitleCase{"Chinese", "冷库一号"}, TitleCase{"Mixed", "1号冷库 Room-B"},
                      // 喆 exists in GBK only; it must not upset the characters after it
                      TitleCase{"GbkOnly", "喆冷库"}, TitleCase{"Latin", "Kühlraum"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RenderTest, ReplacesAnExistingFile) {
    const std::string path = folder / "9.pdf";
    // A 100000-byte junk file at 9.pdf must be overwritten; three pages prove that the new report
    // replaced it.
    std::ofstream(path) << std::string(100000, 'x');
    render(readings(120), logger(), 9);
    EXPECT_EQ(reportstest::pdfPageCount(path), 3);
}

// Each failure says why: the console shows the reason beside the failed task.
TEST_F(RenderTest, FailuresGiveTheirReasonAndNoFile) {
    // A regular file named "plain", so that using it as a folder fails with "Not a directory".
    std::ofstream(folder / "plain") << "a file, not a folder";
    const auto rows = readings(3);
    struct Case {
        const char* name;
        std::string folder;
        std::size_t readings;
        quenwick::PdfTaskFailure reason;
        const char* says;
    };
    const Case cases[] = {
        {"no readings", folder.path(), 0, quenwick::PdfTaskFailure::NoReadings, "no reading"},
        {"missing folder", folder / "missing", 3, quenwick::PdfTaskFailure::WriteFailed,
         "No such file or directory"},
        {"file for a folder", folder / "plain", 3, quenwick::PdfTaskFailure::WriteFailed,
         "Not a directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const platform::Status rendered =
            quenwick::RenderPdfReport(c.folder, 3, logger(), std::span(rows).first(c.readings));
        ASSERT_FALSE(rendered);
        // The error code is the PdfTaskFailure value as an int, and the message contains the
        // system's reason text.
        EXPECT_EQ(rendered.error().code, static_cast<int>(c.reason));
        EXPECT_NE(rendered.error().message.find(c.says), std::string::npos)
            << rendered.error().message;
        // A failed render leaves no 3.pdf behind.
        EXPECT_FALSE(reportstest::fileExists(c.folder + "/3.pdf"));
    }
}

}  // namespace
