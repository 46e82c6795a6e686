// The text exports: the TXT file byte for byte (name line, heading, presence rules, tabs and
// blanks, CR LF) for each logger type and record format, a zoomed range, the C locale under a
// German locale, cancel and unwritable targets; the CSV file of the batch mode.

#include <gtest/gtest.h>

#include <clocale>
#include <locale>

#include "export_test_support.h"
#include "sorvane/log_export.h"

namespace {

using namespace exporttest;
using sorvane::ExportStatus;
using sorvane::LoadedLog;

std::string dp(float t, float h) {
    return sorvane::formatFixed(sorvane::DewPoint(t, h, false), 1);
}

struct LineCase {
    const char* name;
    int type;
    int format;
    std::array<std::int32_t, 4> tenths;
    std::string expected;  ///< the data line of sample 1
};

void PrintTo(const LineCase& c, std::ostream* out) {
    *out << c.name;
}

const std::string kStart = "1\t2016-11-04\t  19:27:05\t  ";

class TxtLineTest : public ::testing::TestWithParam<LineCase> {};

TEST_P(TxtLineTest, DataLineHoldsThePresentValuesWithTheirSeparators) {
    const LineCase& c = GetParam();
    TempDir dir;
    const LoadedLog log = loaded(dir, llsFile(c.type, c.format, "L", {{stampAt(0), c.tenths}}));
    ASSERT_EQ(log.sampleCount(), 1u);
    EXPECT_EQ(sorvane::txtDataLine(log, 0, 1), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Types, TxtLineTest,
    ::testing::Values(
        // Two of everything: six values, each followed by a tab and two blanks.
        LineCase{"Type4Format4",
                 4,
                 4,
                 {215, 602, 220, 589},
                 kStart + "21.5\t  60.2\t  " + dp(21.5f, 60.2f) + "\t  22.0\t  58.9\t  " +
                     dp(22.0f, 58.9f) + "\t  \r\n"},
        // Temperature, humidity, dew point; single tabs for CH3, CH4 and DP2.
        LineCase{"Type1Format2",
                 1,
                 2,
                 {215, 602, 0, 0},
                 kStart + "21.5\t  60.2\t  " + dp(21.5f, 60.2f) + "\t  \t\t\t\r\n"},
        // One channel: nothing at all for CH2, single tabs for the other four.
        LineCase{"Type2Format1", 2, 1, {-35, 0, 0, 0}, kStart + "-3.5\t  \t\t\t\t\r\n"},
        // Two temperatures: CH1 and CH2, no dew point.
        LineCase{"Type3Format2", 3, 2, {-5, 17, 0, 0}, kStart + "-0.5\t  1.7\t  \t\t\t\t\r\n"},
        // Four temperatures in 16-byte records.
        LineCase{"Type5Format5",
                 5,
                 5,
                 {100, -200, 305, -1},
                 kStart + "10.0\t  -20.0\t  \t30.5\t  -0.1\t  \t\r\n"},
        // A type the table does not know: CH1 and CH2 only.
        LineCase{"Type7Format2", 7, 2, {1, 2, 0, 0}, kStart + "0.1\t  0.2\t  \t\t\t\t\r\n"}),
    [](const auto& info) { return std::string(info.param.name); });

class TxtFileTest : public ::testing::Test {
protected:
    std::string exportText(const LoadedLog& log, int language) {
        const std::string path = dir.file("out.txt");
        const auto r = sorvane::ExportTxt(log, log.view(), language, path);
        EXPECT_EQ(r.status, ExportStatus::Written) << r.error;
        return readText(path);
    }
    TempDir dir;
};

TEST_F(TxtFileTest, WholeFileInEnglishAndChinese) {
    const LoadedLog log = loaded(
        dir,
        llsFile(2, 1, "Freezer 3", {{stampAt(0), {215, 0, 0, 0}}, {stampAt(1), {-35, 0, 0, 0}}}));
    const std::string lines =
        "1\t2016-11-04\t  19:27:05\t  21.5\t  \t\t\t\t\r\n"
        "2\t2016-11-04\t  19:28:05\t  -3.5\t  \t\t\t\t\r\n";
    EXPECT_EQ(exportText(log, 0),
              "\t\tFreezer 3\r\n"
              "No.\tdate\t\t  time\t\t  CH1\t  CH2\t  DP1\t  CH3\t  CH4\t  DP2\r\n" +
                  lines);
    EXPECT_EQ(exportText(log, 1),
              "\t\tFreezer 3\r\n"
              "No.\t日期\t\t  时间\t\t  CH1\t  CH2\t  DP1\t  CH3\t  CH4\t  DP2\r\n" +
                  lines);
    // Another language value writes no heading line.
    EXPECT_EQ(exportText(log, 2), "\t\tFreezer 3\r\n" + lines);
}

TEST_F(TxtFileTest, NamelessLoggerIsNullAndChineseNameIsUtf8) {
    LoadedLog log = loaded(dir, llsFile(2, 1, "", {{stampAt(0), {1, 0, 0, 0}}}));
    EXPECT_EQ(exportText(log, 0).substr(0, 8), "\t\tnull\r\n");
    // A name that the real-time path left empty is written as "null" too.
    log.loggerName.clear();
    EXPECT_EQ(exportText(log, 0).substr(0, 8), "\t\tnull\r\n");

    const LoadedLog chinese = loaded(dir, llsFile(2, 1, "冷库一号", {{stampAt(0), {1, 0, 0, 0}}}));
    EXPECT_EQ(exportText(chinese, 1).substr(0, 16), "\t\t冷库一号\r\n");
}

TEST_F(TxtFileTest, ZoomedExportWritesTheZoomedSamplesWithTheirOwnTimesAndValues) {
    LoadedLog log = loaded(dir, llsFile(2, 1, "Z", series(10)));
    log.setView({4, 3});
    const std::string text = exportText(log, 0);
    // Numbered from 1; times and values both of samples 4, 5 and 6.
    EXPECT_NE(text.find("1\t2016-11-04\t  19:31:05\t  20.4\t  \t\t\t\t\r\n"
                        "2\t2016-11-04\t  19:32:05\t  20.5\t  \t\t\t\t\r\n"
                        "3\t2016-11-04\t  19:33:05\t  20.6\t  \t\t\t\t\r\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 5);
}

TEST_F(TxtFileTest, GermanLocaleStillWritesPointDecimals) {
    const LoadedLog log = loaded(dir, llsFile(1, 2, "DE", {{stampAt(0), {215, -602, 0, 0}}}));
    const std::string before = exportText(log, 0);
    // A locale with a decimal comma, built in a private folder (the system may have none).
    TempDir locales;
    if (testsupport::runCommand("localedef",
                                {"-i", "de_DE", "-f", "UTF-8", locales.file("de_DE.UTF-8")})
            .exitCode != 0)
        GTEST_SKIP() << "no de_DE locale could be made";
    ::setenv("LOCPATH", locales.path().c_str(), 1);
    ASSERT_NE(std::setlocale(LC_ALL, "de_DE.UTF-8"), nullptr);
    std::locale::global(std::locale("de_DE.UTF-8"));
    char printed[16];
    std::snprintf(printed, sizeof printed, "%.1f", 21.5);
    const std::string german = exportText(log, 0);
    const std::string csvPath = dir.file("de.csv");
    const bool csv = sorvane::ExportCsv(log, log.view(), csvPath).ok();
    std::locale::global(std::locale::classic());
    std::setlocale(LC_ALL, "C");
    ::unsetenv("LOCPATH");

    EXPECT_STREQ(printed, "21,5");  // the locale was in force
    EXPECT_EQ(german, before);
    EXPECT_NE(german.find("21.5\t  -60.2"), std::string::npos);
    ASSERT_TRUE(csv);
    EXPECT_NE(readText(csvPath).find(",21.5,-60.2,"), std::string::npos);
}

TEST_F(TxtFileTest, NoSamplesWritesNothing) {
    LoadedLog empty;
    const auto r = sorvane::ExportTxt(empty, empty.view(), 0, dir.file("none.txt"));
    EXPECT_EQ(r.status, ExportStatus::NoData);
    EXPECT_TRUE(dir.entries().empty());
}

TEST_F(TxtFileTest, FailureAndCancelLeaveNoFileAndKeepTheOldOne) {
    const LoadedLog log = loaded(dir, llsFile(2, 1, "C", series(20000)));
    // A folder that does not exist, and a folder standing where the file should go.
    auto r = sorvane::ExportTxt(log, log.view(), 0, dir.file("missing/out.txt"));
    EXPECT_EQ(r.status, ExportStatus::Failed);
    EXPECT_FALSE(r.error.empty());
    std::filesystem::create_directory(dir.file("taken.txt"));
    r = sorvane::ExportTxt(log, log.view(), 0, dir.file("taken.txt"));
    EXPECT_EQ(r.status, ExportStatus::Failed);

    std::ofstream(dir.file("old.txt")) << "the previous export";
    std::size_t reports = 0;
    r = sorvane::ExportTxt(log, log.view(), 0, dir.file("old.txt"),
                           [&](std::size_t done, std::size_t total) {
                               EXPECT_LE(done, total);
                               return ++reports < 2;
                           });
    EXPECT_EQ(r.status, ExportStatus::Cancelled);
    EXPECT_EQ(readText(dir.file("old.txt")), "the previous export");
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"in.lls", "old.txt", "taken.txt"}));
}

TEST_F(TxtFileTest, ReplacesAnExistingFileCompletely) {
    std::ofstream(dir.file("out.txt")) << std::string(100000, 'x');
    const LoadedLog log = loaded(dir, llsFile(2, 1, "R", series(2)));
    const std::string text = exportText(log, 0);
    EXPECT_EQ(text.substr(0, 5), "\t\tR\r\n");
    EXPECT_EQ(text.find('x'), std::string::npos);
    EXPECT_EQ(std::filesystem::file_size(dir.file("out.txt")), text.size());
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 4);
}

TEST(CsvFieldTest, QuotesOnlyWhenNeeded) {
    EXPECT_EQ(sorvane::csvField("CH1 (C)"), "CH1 (C)");
    EXPECT_EQ(sorvane::csvField("a,b"), "\"a,b\"");
    EXPECT_EQ(sorvane::csvField("say \"hi\""), "\"say \"\"hi\"\"\"");
    EXPECT_EQ(sorvane::csvField("two\r\nlines"), "\"two\r\nlines\"");
}

TEST(CsvTest, HeaderIsoTimesAndOneColumnPerPresentChannel) {
    TempDir dir;
    const LoadedLog one = loaded(dir, llsFile(2, 1, "C", {{stampAt(0), {-35, 0, 0, 0}}}));
    ASSERT_TRUE(sorvane::ExportCsv(one, one.view(), dir.file("one.csv")).ok());
    EXPECT_EQ(readText(dir.file("one.csv")), "Time,CH1 (C)\r\n2016-11-04T19:27:05,-3.5\r\n");

    const LoadedLog hum = loaded(dir, llsFile(1, 2, "H", {{stampAt(61), {215, 602, 0, 0}}}), 1);
    ASSERT_TRUE(sorvane::ExportCsv(hum, hum.view(), dir.file("hum.csv")).ok());
    EXPECT_EQ(readText(dir.file("hum.csv")),
              "Time,CH1 (℃),CH2 (%RH),DP1 (℃)\r\n2016-11-04T20:28:05,21.5,60.2," +
                  dp(21.5f, 60.2f) + "\r\n");
}

}  // namespace
