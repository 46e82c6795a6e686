// The BMP picture (headers, sizes, pixel order, replacing a file), the graph page rendered from
// the log, and the print job: one A4 landscape page written through a QPrinter into a PDF and
// read back with poppler.

#include <QImage>
#include <QPrinter>

#include <gtest/gtest.h>

#include "export_test_support.h"
#include "sorvane/bmp_writer.h"
#include "sorvane/graph_page.h"
#include "sorvane/print_view.h"

namespace {

using namespace exporttest;

std::uint32_t u32(const std::vector<std::uint8_t>& b, std::size_t at) {
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) |
           (static_cast<std::uint32_t>(b[at + 3]) << 24);
}
std::uint16_t u16(const std::vector<std::uint8_t>& b, std::size_t at) {
    return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}

class BmpHeaderTest : public ::testing::TestWithParam<QSize> {};

TEST_P(BmpHeaderTest, ExactHeadersAndFourBytesAPixel) {
    const QSize size = GetParam();
    QImage image(size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::white);
    const auto bytes = sorvane::encodeBmp(image);
    const std::uint32_t pixels = 4u * size.width() * size.height();
    ASSERT_EQ(bytes.size(), 54u + pixels);
    EXPECT_EQ(bytes[0], 'B');
    EXPECT_EQ(bytes[1], 'M');
    EXPECT_EQ(u32(bytes, 2), 54u + pixels);
    EXPECT_EQ(u32(bytes, 6), 0u);
    EXPECT_EQ(u32(bytes, 10), 54u);
    EXPECT_EQ(u32(bytes, 14), 40u);
    EXPECT_EQ(u32(bytes, 18), static_cast<std::uint32_t>(size.width()));
    EXPECT_EQ(u32(bytes, 22), static_cast<std::uint32_t>(size.height()));
    EXPECT_EQ(u16(bytes, 26), 1u);
    EXPECT_EQ(u16(bytes, 28), 32u);
    EXPECT_EQ(u32(bytes, 30), 0u);
    EXPECT_EQ(u32(bytes, 34), pixels);
    for (std::size_t at = 38; at < 54; ++at)
        EXPECT_EQ(bytes[at], 0) << at;
}

INSTANTIATE_TEST_SUITE_P(Sizes, BmpHeaderTest,
                         ::testing::Values(QSize(1, 1), QSize(3, 2), QSize(907, 545),
                                           QSize(851, 7)),
                         [](const auto& info) {
                             return std::to_string(info.param.width()) + "x" +
                                    std::to_string(info.param.height());
                         });

TEST(BmpPixelTest, BottomRowFirstInBlueGreenRedOrder) {
    QImage image(3, 2, QImage::Format_RGB32);
    image.fill(Qt::black);
    image.setPixel(0, 0, qRgb(10, 20, 30));  // top left
    image.setPixel(2, 1, qRgb(40, 50, 60));  // bottom right
    const auto bytes = sorvane::encodeBmp(image);
    // Row 0 of the file is the image's bottom row.
    const std::uint8_t* bottomRight = bytes.data() + 54 + 2 * 4;
    EXPECT_EQ(bottomRight[0], 60);
    EXPECT_EQ(bottomRight[1], 50);
    EXPECT_EQ(bottomRight[2], 40);
    const std::uint8_t* topLeft = bytes.data() + 54 + 3 * 4;
    EXPECT_EQ(topLeft[0], 30);
    EXPECT_EQ(topLeft[1], 20);
    EXPECT_EQ(topLeft[2], 10);
    // Read back by an independent decoder.
    QImage decoded;
    ASSERT_TRUE(decoded.loadFromData(bytes.data(), static_cast<int>(bytes.size()), "BMP"));
    EXPECT_EQ(decoded.pixel(0, 0) & 0xFFFFFF, qRgb(10, 20, 30) & 0xFFFFFF);
    EXPECT_EQ(decoded.pixel(2, 1) & 0xFFFFFF, qRgb(40, 50, 60) & 0xFFFFFF);
}

TEST(BmpFileTest, ReplacesAnExistingFileAndFailsCleanly) {
    TempDir dir;
    const std::string path = dir.file("page.bmp");
    std::ofstream(path) << std::string(5'000'000, 'x');
    QImage image(5, 3, QImage::Format_RGB32);
    image.fill(Qt::red);
    ASSERT_TRUE(sorvane::SaveBmp(image, path).ok());
    EXPECT_EQ(std::filesystem::file_size(path), 54u + 4 * 5 * 3);
    EXPECT_EQ(readText(path).substr(0, 2), "BM");

    const auto r = sorvane::SaveBmp(image, dir.file("missing/page.bmp"));
    EXPECT_EQ(r.status, sorvane::ExportStatus::Failed);
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"page.bmp"}));
}

TEST(GraphPageTest, PictureHoldsCaptionSummaryAndPlotAtTheGivenSize) {
    TempDir dir;
    sorvane::LoadedLog log = loaded(dir, llsFile(4, 4, "Cold room", series(30)));
    log.fileName = "cold.lls";
    EXPECT_EQ(sorvane::graphPageCaption(log), QStringLiteral("Cold room/cold.lls"));

    const QImage page = sorvane::renderGraphPage(log, 0, 907, 322);
    ASSERT_EQ(page.size(), sorvane::graphPageSize(907, 322));
    EXPECT_EQ(page.size(), QSize(907, 307 - 84 + 322));
    // The summary's CH1 swatch (page y 150..166, so 66..82 here) and a plot pixel of its
    // background.
    EXPECT_EQ(page.pixel(60, 75) & 0xFFFFFF, qRgb(230, 50, 50) & 0xFFFFFF);
    const int plotTop = 307 - 84;
    EXPECT_EQ(page.pixel(5, plotTop + 5) & 0xFFFFFF, qRgb(240, 240, 240) & 0xFFFFFF);
    // A narrow plot still shows the whole summary table.
    EXPECT_EQ(sorvane::graphPageSize(301, 101).width(), 850);
    // Drawn from the log, not from a screen: the same log renders the same picture.
    EXPECT_EQ(sorvane::renderGraphPage(log, 0, 907, 322), page);
}

TEST(PrintJobTest, OneLandscapeA4PageShowingTheWholeGraphPage) {
    TempDir dir;
    auto log =
        std::make_shared<sorvane::LoadedLog>(loaded(dir, llsFile(1, 2, "Print room", series(50))));
    log->fileName = "print.lls";
    sorvane::CPrintView view({log, 0, 907, 322});

    QPrinter printer(QPrinter::HighResolution);
    // The user's printer may default to portrait and letter; the job sets its own page.
    printer.setPageSize(QPageSize(QPageSize::Letter));
    printer.setPageOrientation(QPageLayout::Portrait);
    sorvane::CPrintView::applyPageSettings(printer);
    printer.setOutputFormat(QPrinter::PdfFormat);
    const std::string path = dir.file("print.pdf");
    printer.setOutputFileName(QString::fromStdString(path));
    view.printDocument(&printer);

    EXPECT_EQ(pdfPages(path), 1);
    EXPECT_EQ(pdfInfo(path, "Page size"), "842 x 595 pts (A4)");
    const std::string text = pdfText(path, 1);
    EXPECT_NE(text.find("Print room/print.lls"), std::string::npos) << text;
    EXPECT_NE(text.find("Sensor1"), std::string::npos);
    EXPECT_NE(text.find("Humidity(%RH)"), std::string::npos);

    // Scaled uniformly: a horizontal and a vertical distance of the picture (caption at
    // (313, 94), "50logs" at (225, 126) in page pixels) keep their ratio on paper.
    const auto words = pdfWords(path, 1);
    double captionX = -1, captionY = -1, logsX = -1, logsY = -1;
    for (const Word& w : words) {
        if (w.text.rfind("Print", 0) == 0 && captionX < 0) {
            captionX = w.xMin;
            captionY = w.yMin;
        }
        if (w.text == "50logs") {
            logsX = w.xMin;
            logsY = w.yMin;
        }
    }
    ASSERT_GT(captionX, 0);
    ASSERT_GT(logsX, 0);
    EXPECT_NEAR((captionX - logsX) / (logsY - captionY), 88.0 / 32.0, 0.15);
    // The picture fills the page's width or height: 907 pixels wide are most of 842 points.
    EXPECT_GT(captionX - logsX, 88.0 * 0.8);
}

}  // namespace
