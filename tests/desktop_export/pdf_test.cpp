// The PDF export read back with poppler: pages of 40 samples, the cells of a row and where they
// stand, the presence rules, the Chinese title and headings, the document information, a zoomed
// range and the failures that must leave no file.

#include <gtest/gtest.h>

#include "export_test_support.h"
#include "sorvane/log_export.h"

namespace {

using namespace exporttest;
using sorvane::ExportStatus;
using sorvane::LoadedLog;

class PdfExportTest : public ::testing::Test {
protected:
    // Every call writes the same out.pdf, so a later export in a test replaces the earlier one. A
    // status other than Written fails the test, but the path is still returned.
    std::string exportPdf(const LoadedLog& log, int language = 0) {
        const std::string path = dir.file("out.pdf");
        const auto r = sorvane::ExportPdf(log, log.view(), language, path);
        EXPECT_EQ(r.status, ExportStatus::Written) << r.error;
        return path;
    }
    TempDir dir;
};

// One page-count expectation: the sample count, the pages it yields, the page that is checked and
// that page's first sample number.
struct PageCase {
    int samples;
    int pages;
    int lastPage;
    int lastPageFirst;  ///< the number of the first sample on the last page
};

class PdfPageCountTest : public PdfExportTest, public ::testing::WithParamInterface<PageCase> {};

TEST_P(PdfPageCountTest, FortySamplesAPageAndEverySampleOnItsPage) {
    const PageCase c = GetParam();
    const LoadedLog log = loaded(dir, llsFile(2, 1, "Pages", series(c.samples)));
    const std::string path = exportPdf(log);
    ASSERT_EQ(pdfPages(path), c.pages);
    const std::string last = pdfText(path, c.lastPage);
    // With type 2 format 1 a row has four fields: number, date, time and CH1.
    for (int n = c.lastPageFirst; n <= c.samples; ++n) {
        const auto row = rowOf(last, std::to_string(n));
        ASSERT_EQ(row.size(), 4u) << n;
        const int i = n - 1;
        // CH1 shows the raw value divided by ten. For example, sample 41 has i 40 and raw 240,
        // shown as 24.0.
        EXPECT_EQ(row[3], sorvane::formatFixed((200 + i) / 10.0f, 1)) << n;
    }
    // The rows just after the last sample and just before the page's first must be absent, so the
    // page holds exactly its own range; for the first case that earlier row is "0".
    EXPECT_TRUE(rowOf(last, std::to_string(c.samples + 1)).empty());
    EXPECT_TRUE(rowOf(last, std::to_string(c.lastPageFirst - 1)).empty());
}

// At 40 samples a page, 41 samples put one row on page 2, and 100 fill pages of 1-40, 41-80 and
// 81-100.
INSTANTIATE_TEST_SUITE_P(Cases, PdfPageCountTest,
                         ::testing::Values(PageCase{40, 1, 1, 1}, PageCase{41, 2, 2, 41},
                                           PageCase{100, 3, 3, 81}),
                         [](const auto& info) {
                             return std::to_string(info.param.samples) + "Samples";
                         });

TEST_F(PdfExportTest, CellsStandInTheirColumnsAndRows) {
    // Type 4 format 4 has two temperatures and two humidities, with a dew point after each pair.
    const LoadedLog log = loaded(dir, llsFile(4, 4, "Grid", series(2)));
    const std::string path = exportPdf(log);
    const auto words = pdfWords(path, 1);
    auto find = [&](const std::string& text) {
        for (const Word& w : words)
            if (w.text == text)
                return w;
        ADD_FAILURE() << "no word " << text;
        return Word{};
    };
    // Sample 1 lies in the row from y 50.5 to 70, its text at the column's left edge + 5.
    const Word date = find("2016-11-04");
    // Positions are in points from poppler's word boxes, checked to within one point.
    EXPECT_NEAR(date.xMin, 85, 1);
    EXPECT_GT(date.yMin, 50.5);
    EXPECT_LT(date.yMax, 70);
    const Word ch1 = find("20.0");
    EXPECT_NEAR(ch1.xMin, 220, 1);
    const Word ch4 = find("48.0");
    EXPECT_NEAR(ch4.xMin, 460, 1);
    const Word heading = find("DP2");
    EXPECT_NEAR(heading.xMin, 520, 1);
    EXPECT_GT(heading.yMin, 31);
    EXPECT_LT(heading.yMax, 50.5);
    const Word title = find("Grid");
    EXPECT_NEAR(title.xMin, 250, 1);
    EXPECT_LT(title.yMax, 31);

    const auto row = rowOf(pdfText(path, 1), "2");
    // No., date, time, CH1, CH2, DP1, CH3, CH4, DP2.
    ASSERT_EQ(row.size(), 9u);
    EXPECT_EQ(row[1] + " " + row[2], "2016-11-04 19:28:05");
    EXPECT_EQ(row[3], "20.1");
    // CH2 of sample 2 is raw 501, so 50.1.
    EXPECT_EQ(row[4], "50.1");
    // Field 5 is the computed DP1 and is skipped. CH3 of sample 2 is raw 210 - 1 = 209, so 20.9.
    EXPECT_EQ(row[6], "20.9");
    EXPECT_EQ(row[7], "48.1");
}

TEST_F(PdfExportTest, AbsentSeriesLeaveTheirCellsEmpty) {
    const LoadedLog hum = loaded(dir, llsFile(1, 2, "Hum", {{stampAt(0), {215, 602, 0, 0}}}));
    // Empty cells give no words, so a row's field count shows only the series present. For this
    // type that is number, date, time, CH1, CH2 and their dew point.
    auto row = rowOf(pdfText(exportPdf(hum), 1), "1");
    ASSERT_EQ(row.size(), 6u);
    EXPECT_EQ(row[3], "21.5");
    EXPECT_EQ(row[4], "60.2");
    // The dew point must equal DewPoint of the row's own temperature and humidity, formatted to
    // one decimal.
    EXPECT_EQ(row[5], sorvane::formatFixed(sorvane::DewPoint(21.5f, 60.2f, false), 1));

    const LoadedLog one = loaded(dir, llsFile(2, 1, "One", {{stampAt(0), {-35, 0, 0, 0}}}));
    row = rowOf(pdfText(exportPdf(one), 1), "1");
    ASSERT_EQ(row.size(), 4u);
    // Raw -35 becomes -3.5, so negative values keep their sign.
    EXPECT_EQ(row[3], "-3.5");
}

TEST_F(PdfExportTest, ChineseNameAndHeadingsInTheChineseFont) {
    const LoadedLog log = loaded(dir, llsFile(2, 1, "1号冷库 Room-B", series(1)));
    const std::string path = exportPdf(log, 1);
    const std::string page = pdfText(path, 1);
    EXPECT_NE(page.find("1号冷库 Room-B"), std::string::npos) << page;
    EXPECT_NE(page.find("时间"), std::string::npos);
    // pdffonts lists the document's fonts: SimSun for the Chinese text and Helvetica for the rest.
    const std::string fonts = toolOutput("pdffonts", {path});
    EXPECT_NE(fonts.find("SimSun"), std::string::npos);
    EXPECT_NE(fonts.find("Helvetica"), std::string::npos);

    // An ASCII name in English needs no Chinese font at all.
    const LoadedLog latin = loaded(dir, llsFile(2, 1, "Room", series(1)));
    const std::string plain = exportPdf(latin, 0);
    EXPECT_EQ(toolOutput("pdffonts", {plain}).find("SimSun"), std::string::npos);
    EXPECT_NE(pdfText(plain, 1).find("Time"), std::string::npos);
}

TEST_F(PdfExportTest, DocumentInformationAndA4) {
    const std::string path = exportPdf(loaded(dir, llsFile(2, 1, "Info", series(1))));
    EXPECT_EQ(pdfInfo(path, "Creator"), "qpm");
    EXPECT_EQ(pdfInfo(path, "Author"), "TestPDF");
    EXPECT_EQ(pdfInfo(path, "Title"), "Test-qpm");
    // 595 x 842 points is A4 portrait.
    EXPECT_EQ(pdfInfo(path, "Page size"), "595 x 842 pts (A4)");
}

TEST_F(PdfExportTest, ZoomedRangeIsNumberedFromOneWithItsOwnTimes) {
    LoadedLog log = loaded(dir, llsFile(2, 1, "Zoom", series(100)));
    // The view starts at sample index 50 and holds 45 samples. They fill 40 rows on page 1 and 5
    // on page 2, numbered from 1.
    log.setView({50, 45});
    const std::string path = exportPdf(log);
    EXPECT_EQ(pdfPages(path), 2);
    const auto first = rowOf(pdfText(path, 1), "1");
    ASSERT_EQ(first.size(), 4u);
    EXPECT_EQ(first[2], "20:17:05");  // sample 50 is 50 minutes after 19:27:05
    // Index 50 has raw value 250, shown as 25.0.
    EXPECT_EQ(first[3], "25.0");
    const auto last = rowOf(pdfText(path, 2), "45");
    ASSERT_EQ(last.size(), 4u);
    // Row 45 is index 94, whose raw value 294 is shown as 29.4.
    EXPECT_EQ(last[3], "29.4");
}

TEST_F(PdfExportTest, UnwritableTargetFailsAndLeavesNothing) {
    const LoadedLog log = loaded(dir, llsFile(2, 1, "No", series(3)));
    // The parent folder does not exist, so the file cannot be created.
    auto r = sorvane::ExportPdf(log, log.view(), 0, dir.file("missing/out.pdf"));
    EXPECT_EQ(r.status, ExportStatus::Failed);
    EXPECT_FALSE(r.error.empty());
    // A folder standing at the target path cannot be replaced by the PDF.
    std::filesystem::create_directory(dir.file("taken.pdf"));
    r = sorvane::ExportPdf(log, log.view(), 0, dir.file("taken.pdf"));
    EXPECT_EQ(r.status, ExportStatus::Failed);
    // Neither failure may leave a partial or temporary file beside the input, and the folder must
    // stay empty.
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"in.lls", "taken.pdf"}));
    EXPECT_TRUE(std::filesystem::is_empty(dir.file("taken.pdf")));
}

// A node of the page tree takes at most 32,767 pages, and 40 samples a page would pass that
// at 1,310,681 samples: the pages are spread over nodes of kPdfPagesPerNode, enough for the
// largest log that loads. Checked on a document just past one node.
TEST_F(PdfExportTest, PagesAreSpreadOverPageTreeNodes) {
    // The bound takes eight bytes per sample of the largest loadable file and 40 samples a page,
    // plus one page, and requires that the nodes, at 32,767 each, hold them all.
    static_assert(static_cast<std::uint64_t>(sorvane::kPdfPagesPerNode) * 32767 >=
                  sorvane::kMaxLogFileBytes / 8 / 40 + 1);
    // One sample more than kPdfPagesPerNode full pages forces one page past a single node.
    const int samples = static_cast<int>(sorvane::kPdfPagesPerNode) * 40 + 1;
    const LoadedLog log = loaded(dir, llsFile(2, 1, "Tree", series(samples)));
    const std::string path = exportPdf(log);
    ASSERT_EQ(pdfPages(path), static_cast<int>(sorvane::kPdfPagesPerNode) + 1);
    const auto lastRow = rowOf(pdfText(path, pdfPages(path)), std::to_string(samples));
    ASSERT_EQ(lastRow.size(), 4u);

    // Every /Kids array of the page tree, with the number of objects it refers to.
    const std::string pdf = readText(path);
    std::vector<std::size_t> kids;
    // The scan reads the raw file and counts " R" references between each /Kids "[" and its "]".
    // If the page tree were stored compressed, no /Kids would be found and the size check below
    // would fail.
    for (std::size_t at = pdf.find("/Kids"); at != std::string::npos;
         at = pdf.find("/Kids", at + 1)) {
        const std::size_t open = pdf.find('[', at);
        const std::size_t close = pdf.find(']', open);
        ASSERT_NE(close, std::string::npos);
        const std::string list = pdf.substr(open, close - open);
        std::size_t refs = 0;
        for (std::size_t r = list.find(" R"); r != std::string::npos; r = list.find(" R", r + 1))
            ++refs;
        kids.push_back(refs);
    }
    ASSERT_GE(kids.size(), 2u) << "more than one node";
    // Every node, the root included, must refer to no more than kPdfPagesPerNode children.
    for (std::size_t n : kids)
        EXPECT_LE(n, sorvane::kPdfPagesPerNode);
}

TEST_F(PdfExportTest, CancelKeepsTheOldFile) {
    // 20,000 samples make 500 pages, so the export still has work left when the progress callback
    // first answers false.
    const LoadedLog log = loaded(dir, llsFile(2, 1, "Long", series(20000)));
    std::ofstream(dir.file("old.pdf")) << "old";
    const auto r = sorvane::ExportPdf(log, log.view(), 0, dir.file("old.pdf"),
                                      [](std::size_t, std::size_t) { return false; });
    EXPECT_EQ(r.status, ExportStatus::Cancelled);
    // Cancelling must leave the existing file's contents as they were and no temporary file in the
    // folder.
    EXPECT_EQ(readText(dir.file("old.pdf")), "old");
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"in.lls", "old.pdf"}));
}

}  // namespace
