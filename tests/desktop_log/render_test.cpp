// The plot and the summary rendered into images: layout colours, texts in both languages,
// values by logger type, and the per-column reduction of dense curves against the full polyline.

#include <gtest/gtest.h>

#include <QImage>
#include <QPainter>

#include <algorithm>
#include <cmath>

#include "sorvane/log_render.h"
#include "test_support.h"

namespace {

using namespace sorvane;
using namespace desktop_log_test;

// Builds an .lls file with the given header byte, the name "R" and the records, then loads it with
// language 0, whose texts in these tests are English.
LoadedLog load(std::uint8_t header, const std::vector<Record>& records) {
    LoadedLog log;
    log.loadBytes(llsFile(header, text("R"), records), 0);
    return log;
}

/// Text drawn the renderers' way (cell top-left at x, y) on a plain background.
QImage referenceText(QSize size, int x, int y, const QString& text, const QColor& background,
                     QRect* cell) {
    QImage ref(size, QImage::Format_ARGB32_Premultiplied);
    ref.fill(background);
    QPainter p(&ref);
    p.setFont(plotFont());
    p.setPen(Qt::black);
    constexpr int flags = Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine;
    *cell = p.fontMetrics().boundingRect(QRect(x, y, 8192, 1024), flags, text);
    p.drawText(*cell, flags, text);
    return ref;
}

/// The image shows `text` at (x, y) on `background` within `clip`, pixel for pixel.
::testing::AssertionResult showsText(const QImage& image, int x, int y, const QString& text,
                                     const QColor& background, QRect clip) {
    // Only the part of the text cell inside clip is compared, so grid lines and neighbouring cells
    // do not count. Matching pixels need the same font, and the reference takes it from plotFont()
    // like the renderers.
    QRect cell;
    const QImage ref = referenceText(image.size(), x, y, text, background, &cell);
    const QRect area = cell.intersected(clip);
    if (area.isEmpty())
        return ::testing::AssertionFailure() << "no area to compare";
    bool inked = false;
    for (int yy = area.top(); yy <= area.bottom(); ++yy)
        for (int xx = area.left(); xx <= area.right(); ++xx) {
            if (ref.pixel(xx, yy) != background.rgb())
                inked = true;
            if (image.pixel(xx, yy) != ref.pixel(xx, yy))
                return ::testing::AssertionFailure()
                       << "'" << text.toStdString() << "' differs at " << xx << "," << yy;
        }
    // Guards against a vacuous pass where the compared area holds only background in the
    // reference.
    if (!inked)
        return ::testing::AssertionFailure() << "'" << text.toStdString() << "' draws nothing";
    return ::testing::AssertionSuccess();
}

/// Every pixel of the area has the colour.
::testing::AssertionResult plain(const QImage& image, QRect area, const QColor& colour) {
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x)
            if (image.pixel(x, y) != colour.rgb())
                return ::testing::AssertionFailure() << "ink at " << x << "," << y;
    return ::testing::AssertionSuccess();
}

// ---- summary ---------------------------------------------------------------------------------

const QColor kTable(238, 238, 227);
const QColor kHighlight(239, 235, 204);

// The summary is painted on white, so anything drawn outside the table shows as non-white.
QImage summaryImage(const LoadedLog& log, int language) {
    QImage image(860, 320, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::white);
    QPainter p(&image);
    PaintSummary(p, log, language);
    return image;
}

/// Inside of a table cell, without its grid lines.
QRect cellInside(int col, int row, int cols = 1) {
    // The grid starts at (20, 120) with cells 90 by 25 pixels, and +1 / -1 skip the grid lines.
    // Example: column 4, row 1 gives x 381, y 146, 89 by 24.
    return QRect(20 + 90 * col + 1, 120 + 25 * row + 1, 90 * cols - 1, 24);
}

// Row 0 is highlighted except the "Begin:" and "End:" label columns 3 and 6. Other rows highlight
// only the value columns 4, 6 and 8.
QColor cellColour(int col, int row) {
    if (row == 0)
        return col == 3 || col == 6 ? kTable : kHighlight;
    return col == 4 || col == 6 || col == 8 ? kHighlight : kTable;
}

::testing::AssertionResult cellShows(const QImage& image, int col, int row, const QString& text,
                                     int cols = 1) {
    // Text sits 35 pixels right of and 6 below the cell's top-left corner.
    return showsText(image, 20 + 90 * col + 35, 120 + 25 * row + 6, text, cellColour(col, row),
                     cellInside(col, row, cols));
}

/// A first or last time in row 0: at its usual place in the two merged cells from `col`, or
/// further left where it would otherwise cross the cells' right edge (4 pixels kept free).
::testing::AssertionResult stampShows(const QImage& image, int col, const QString& text) {
    // Measures the text with the plot font on a 1-by-1 scratch image. Example: for column 4 the
    // usual x is 415 and the pair's right edge is 560, so any stamp wider than 141 pixels is moved
    // left to 556 - width.
    QImage probe(1, 1, QImage::Format_ARGB32_Premultiplied);
    QPainter p(&probe);
    p.setFont(plotFont());
    const int width = p.fontMetrics().horizontalAdvance(text);
    const int x = std::min(20 + 90 * col + 35, 20 + 90 * (col + 2) - 4 - width);
    return showsText(image, x, 126, text, cellColour(col, 0), cellInside(col, 0, 2));
}

/// Value cells (columns 4, 6, 8) of a row are empty.
::testing::AssertionResult valuesEmpty(const QImage& image, int row) {
    for (int col : {4, 6, 8}) {
        auto r = plain(image, cellInside(col, row), kHighlight);
        if (!r)
            return r << " (row " << row << ", column " << col << ")";
    }
    return ::testing::AssertionSuccess();
}

// (295, 150) is column 3 of row 1 and (385, 150) is column 4. (110, 150) lies on a vertical grid
// line, while (110, 130) is highlight because row 0 merges that line away. y 120 and y 295 = 120 +
// 25 * 7 are the top and bottom grid lines. Each swatch fills x 36..95 of its row in the series
// colour taken in kDrawOrder, and x 96 is table again.
TEST(Summary, LayoutColoursAndSwatches) {
    const QImage image = summaryImage(LoadedLog{}, 0);
    EXPECT_EQ(image.pixelColor(295, 150), kTable);
    EXPECT_EQ(image.pixelColor(385, 150), kHighlight);
    EXPECT_EQ(image.pixelColor(110, 130), kHighlight);  // row 0 merges columns 0..2
    EXPECT_EQ(image.pixelColor(110, 150), QColor(191, 191, 191));
    EXPECT_EQ(image.pixelColor(500, 120), QColor(191, 191, 191));
    EXPECT_EQ(image.pixelColor(500, 295), QColor(191, 191, 191));
    for (int k = 0; k < kSeriesCount; ++k) {
        SCOPED_TRACE(k);
        EXPECT_TRUE(plain(image, QRect(36, 150 + 25 * k, 60, 17), seriesColor(kDrawOrder[k])));
    }
    EXPECT_EQ(image.pixelColor(96, 158), kTable);
}

TEST(Summary, OneChannelLogShowsCh1Only) {
    // Type 2, format 1: 1 sensor, two records.
    const LoadedLog log = load(0x21, {{0x42C936C5, {-233, 0, 0, 0}}, {0x42C936C6, {255, 0, 0, 0}}});
    const QImage image = summaryImage(log, 0);
    EXPECT_TRUE(showsText(image, 75, 126, "1sensors", kHighlight, cellInside(0, 0, 3)));
    EXPECT_TRUE(showsText(image, 225, 126, "2logs", kHighlight, cellInside(0, 0, 3)));
    EXPECT_TRUE(cellShows(image, 3, 0, "Begin:"));
    EXPECT_TRUE(stampShows(image, 4, "2016-11-04 19:27:05"));
    EXPECT_TRUE(cellShows(image, 6, 0, "End:"));
    EXPECT_TRUE(stampShows(image, 7, "2016-11-04 19:27:06"));
    EXPECT_TRUE(cellShows(image, 2, 1, "C"));
    EXPECT_TRUE(cellShows(image, 3, 1, "Max:"));
    EXPECT_TRUE(cellShows(image, 4, 1, "25.5"));
    EXPECT_TRUE(cellShows(image, 6, 1, "-23.3"));
    EXPECT_TRUE(cellShows(image, 8, 1, "1.1"));
    EXPECT_TRUE(showsText(image, 135, 151, "Sensor1", kTable, cellInside(1, 1)));
    EXPECT_TRUE(showsText(image, 145, 201, "DP1", kTable, cellInside(1, 3)));
    // With one sensor, the rows for CH2, DP1, CH3, CH4 and DP2 keep their value cells empty.
    for (int row = 2; row <= 6; ++row)
        EXPECT_TRUE(valuesEmpty(image, row));
}

TEST(Summary, TypeFourInChineseFillsEveryRow) {
    LoadedLog log;
    // Header 0x44 with language 1 for both loading and painting. One record of 25.0 °C, 60 %RH,
    // 20.0 °C and 50 %RH yields the dew points 16.7 and 9.3.
    log.loadBytes(llsFile(0x44, text("R"), {{0x42C936C5, {250, 600, 200, 500}}}), 1);
    const QImage image = summaryImage(log, 1);
    EXPECT_TRUE(showsText(image, 75, 126, "4传感器", kHighlight, cellInside(0, 0, 3)));
    EXPECT_TRUE(showsText(image, 225, 126, "1记录", kHighlight, cellInside(0, 0, 3)));
    EXPECT_TRUE(cellShows(image, 3, 0, "开始:"));
    EXPECT_TRUE(cellShows(image, 6, 0, "停止:"));
    EXPECT_TRUE(showsText(image, 135, 151, "传感器1", kTable, cellInside(1, 1)));
    EXPECT_TRUE(showsText(image, 145, 201, "露点1", kTable, cellInside(1, 3)));
    EXPECT_TRUE(showsText(image, 145, 276, "露点2", kTable, cellInside(1, 6)));
    // Rows: CH1, CH2, DP1, CH3, CH4, DP2.
    const char* maxima[] = {"25.0", "60.0", "16.7", "20.0", "50.0", "9.3"};
    for (int row = 1; row <= 6; ++row) {
        SCOPED_TRACE(row);
        EXPECT_TRUE(cellShows(image, 3, row, "最大:"));
        EXPECT_TRUE(cellShows(image, 5, row, "最小:"));
        EXPECT_TRUE(cellShows(image, 7, row, "平均:"));
        // With a single record the maximum and the average (column 8) are the same number.
        EXPECT_TRUE(cellShows(image, 4, row, maxima[row - 1]));
        EXPECT_TRUE(cellShows(image, 8, row, maxima[row - 1]));
    }
    // The Chinese unit text is ℃, where language 0 shows "C".
    EXPECT_TRUE(cellShows(image, 2, 1, "℃"));
    EXPECT_TRUE(cellShows(image, 2, 2, "%RH"));
}

TEST(Summary, EmptyLogShowsLabelsButNoNumbers) {
    LoadedLog log;
    // Without records, setting a logger type and unit texts is enough for the labels and unit
    // column to be drawn.
    log.loggerType = 1;
    log.SetUnitTexts(0);
    const QImage image = summaryImage(log, 0);
    EXPECT_TRUE(cellShows(image, 3, 1, "Max:"));
    EXPECT_TRUE(cellShows(image, 2, 1, "C"));
    // x 21..199 of row 0 (the count texts) and both stamp cell pairs stay blank highlight.
    EXPECT_TRUE(plain(image, QRect(21, 121, 179, 24), kHighlight));  // counts
    EXPECT_TRUE(plain(image, cellInside(4, 0, 2), kHighlight));
    EXPECT_TRUE(plain(image, cellInside(7, 0, 2), kHighlight));
    for (int row = 1; row <= 6; ++row)
        EXPECT_TRUE(valuesEmpty(image, row));
}

TEST(Summary, AnotherLanguageShowsValuesWithoutLabels) {
    const LoadedLog log = load(0x21, {{0x42C936C5, {100, 0, 0, 0}}});
    // Language 2 leaves the label cells blank but still prints values and stamps: 100 tenths shows
    // as 10.0.
    const QImage image = summaryImage(log, 2);
    EXPECT_TRUE(plain(image, cellInside(3, 1), kTable));
    EXPECT_TRUE(plain(image, cellInside(3, 0), kTable));
    EXPECT_TRUE(plain(image, QRect(21, 121, 179, 24), kHighlight));
    EXPECT_TRUE(cellShows(image, 4, 1, "10.0"));
    EXPECT_TRUE(stampShows(image, 4, "2016-11-04 19:27:05"));
}

// Both times end inside the table: the grid line after each pair of merged cells is whole and
// nothing is drawn right of the table.
TEST(Summary, TimesStayInsideTheirCells) {
    const LoadedLog log = load(0x21, {{0x42C936C5, {100, 0, 0, 0}}, {0x42C936C6, {100, 0, 0, 0}}});
    for (int language : {0, 1}) {
        SCOPED_TRACE(language);
        const QImage image = summaryImage(log, language);
        for (int y = 121; y < 145; ++y) {
            // x 560 = 20 + 90 * 6 is the grid line after the first stamp pair and x 830 = 20 + 90
            // * 9 the table's right edge. Both must stay grey over the whole inner height of row
            // 0.
            EXPECT_EQ(image.pixelColor(560, y), QColor(191, 191, 191)) << y;
            EXPECT_EQ(image.pixelColor(830, y), QColor(191, 191, 191)) << y;
        }
        EXPECT_TRUE(plain(image, QRect(831, 120, 29, 25), Qt::white));
    }
}

TEST(Summary, FollowsTheZoomedView) {
    std::vector<Record> records;
    for (int i = 0; i < 10; ++i)
        records.push_back({0x42C936C5u + i, {100, 0, 0, 0}});
    LoadedLog log = load(0x21, records);
    // The view {3, 4} covers records 3..6. The summary then counts 4 logs, and its stamps are 3
    // and 6 seconds after the first record.
    log.setView({3, 4});
    const QImage image = summaryImage(log, 0);
    EXPECT_TRUE(showsText(image, 225, 126, "4logs", kHighlight, cellInside(0, 0, 3)));
    EXPECT_TRUE(stampShows(image, 4, "2016-11-04 19:27:08"));
    EXPECT_TRUE(stampShows(image, 7, "2016-11-04 19:27:11"));
}

// ---- plot ------------------------------------------------------------------------------------

const QColor kPlotBack(240, 240, 240);

TEST(Plot, EmptyLogDrawsFrameWithoutCurvesOrTimes) {
    LoadedLog log;
    log.axisMax = 40;
    log.axisMin = -20;
    // An axis of 40 to -20 puts labels 64 pixels apart that fall by 12 each step: 40 at y 33 and
    // -8 four steps lower.
    const QImage image = renderPlotImage(log, 0, 700, 400);
    EXPECT_EQ(image.pixelColor(60, 100), QColor(249, 249, 241));        // first band
    EXPECT_EQ(image.pixelColor(160, 100), QColor(244, 244, 237));       // second band
    EXPECT_EQ(image.pixelColor(48 + 100, 100), QColor(191, 191, 191));  // vertical grid
    EXPECT_EQ(image.pixelColor(48, 100), QColor(Qt::black));            // left axis
    EXPECT_EQ(image.pixelColor(300, 360), QColor(Qt::black));           // time axis
    EXPECT_TRUE(showsText(image, 25, 33, "40", kPlotBack, QRect(0, 30, 40, 20)));
    EXPECT_TRUE(showsText(image, 25, 33 + 4 * 64, "-8", kPlotBack, QRect(0, 280, 40, 20)));
    EXPECT_TRUE(showsText(image, 55, 0, "Temperature/DP(C)", kPlotBack, QRect(55, 0, 200, 17)));
    EXPECT_TRUE(showsText(image, 540, 0, "Humidity(%RH)", kPlotBack, QRect(540, 0, 100, 17)));
    // With no records the date strip at the bottom stays background, and no pixel anywhere has
    // CH1's colour.
    EXPECT_TRUE(plain(image, QRect(0, 372, 700, 28), kPlotBack));  // no dates
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            ASSERT_NE(image.pixelColor(x, y), seriesColor(Series::CH1)) << x << "," << y;
}

TEST(Plot, ChineseTitles) {
    LoadedLog log;
    // The Fahrenheit flag switches the title unit to F, and language 1 gives Chinese titles and
    // the time-axis label.
    log.isFahrenheit = true;
    const QImage image = renderPlotImage(log, 1, 700, 400);
    EXPECT_TRUE(showsText(image, 55, 0, "温度/DP(F)", kPlotBack, QRect(55, 0, 200, 17)));
    EXPECT_TRUE(showsText(image, 585, 0, "湿度(%RH)", kPlotBack, QRect(585, 0, 60, 17)));
    EXPECT_TRUE(showsText(image, 660, 335, "时间", kPlotBack, QRect(660, 335, 40, 16)));
}

TEST(Plot, CurvesTimeLabelsAndColours) {
    // Type 1: CH1 at 20.0 on the 40 / 0 axis is half way up, CH2 at 80 %RH.
    std::vector<Record> records;
    for (int i = 0; i < 13; ++i)
        records.push_back({0x42C936C5u + 2 * i, {200, 800, 0, 0}});
    const LoadedLog log = load(0x12, records);
    // Type 1 with these values gives the 30 / 0 axis asserted here, so CH1 at 20.0 lies two thirds
    // of the way up.
    ASSERT_EQ(log.axisMax, 30);
    ASSERT_EQ(log.axisMin, 0);
    const int W = 700, H = 400;
    const QImage image = renderPlotImage(log, 0, W, H);
    const PlotGeometry g{W, H};
    // Accepts the series colour within one pixel above or below the expected row, to allow for
    // rounding of y.
    auto near = [&](int x, double y, Series s) {
        for (int dy = -1; dy <= 1; ++dy)
            if (image.pixelColor(x, static_cast<int>(y) + dy) == seriesColor(s))
                return true;
        return false;
    };
    EXPECT_TRUE(near(300, g.curveY(20.0 / 30), Series::CH1));
    EXPECT_TRUE(near(300, g.curveY(0.8), Series::CH2));
    // Types without CH3 draw it on the time axis.
    EXPECT_TRUE(near(300, g.curveY(0), Series::DP2) || near(300, g.curveY(0), Series::CH4));
    // 13 points: labels of points 0, 2, 4, ... 12; point 2 is 4 seconds after the first.
    const int x1 = static_cast<int>((W - 100) / 6.0);
    EXPECT_TRUE(
        showsText(image, 25 + x1, H - 30, "19:27:09", kPlotBack, QRect(25 + x1, H - 30, 60, 14)));
    EXPECT_TRUE(showsText(image, 15, H - 15, "2016-11-04", kPlotBack, QRect(15, H - 15, 80, 15)));
}

/// Differing pixels between two images of one size.
int differingPixels(const QImage& a, const QImage& b) {
    // Compares the packed ARGB values exactly; both images must be the same size.
    int n = 0;
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x)
            n += a.pixel(x, y) != b.pixel(x, y);
    return n;
}

TEST(Plot, DenseCurvesReduceToThePicturesOfTheFullPolyline) {
    // 60,000 samples of type 4 with noise, slow waves, a one-sample spike and a dry stretch
    // whose dew points are not finite.
    constexpr int kSpike = 37457;
    std::vector<Record> records;
    // A fixed seed keeps the noise repeatable. The noise lies in -20..19 tenths and the wave
    // swings ±150 tenths with a period of about 17,000 samples. Humidity is 0 for samples
    // 45000..45029.
    std::uint32_t seed = 1;
    for (int i = 0; i < 60000; ++i) {
        seed = seed * 1103515245u + 12345u;
        const int noise = static_cast<int>((seed >> 16) % 40) - 20;
        const int wave = static_cast<int>(150 * std::sin(i / 2700.0));
        const int spike = i == kSpike ? 900 : 0;
        const int humidity = i >= 45000 && i < 45030 ? 0 : 500 + wave / 2 + noise;
        records.push_back(
            {static_cast<std::uint32_t>(i + 1),
             {200 + wave + noise + spike, humidity, 100 - wave + noise, 600 + noise}});
    }
    const LoadedLog log = load(0x44, records);
    const int W = 900, H = 420;
    QImage reduced(W, H, QImage::Format_ARGB32_Premultiplied);
    QImage full(W, H, QImage::Format_ARGB32_Premultiplied);
    {
        QPainter p(&reduced);
        RenderPlot(p, log, 0, W, H, PlotRenderOptions{true});
    }
    {
        QPainter p(&full);
        RenderPlot(p, log, 0, W, H, PlotRenderOptions{false});
    }
    const int differing = differingPixels(reduced, full);
    RecordProperty("differing_pixels", differing);
    // The reduced picture may differ from the full polyline in at most W * H / 1000 = 378 pixels.
    // The count is recorded as a test property.
    EXPECT_LE(differing, W * H / 1000) << differing << " pixels differ";

    // The spike survives: its column reaches the spike's height in CH1's colour.
    const PlotGeometry g{W, H};
    // Timestamps are i + 1, so the spike's x is taken at the fraction (kSpike + 1) / 60000 of the
    // time axis. The search window of 3 by 7 pixels allows for rounding.
    const int x = static_cast<int>(g.curveX(static_cast<float>((kSpike + 1.0) / 60000)));
    const int y =
        static_cast<int>(g.curveY(log.normalise(log.value(kSpike, Series::CH1), Series::CH1)));
    bool found = false;
    for (int dx = -1; dx <= 1; ++dx)
        for (int dy = -3; dy <= 3; ++dy)
            found = found || reduced.pixelColor(x + dx, y + dy) == seriesColor(Series::CH1);
    EXPECT_TRUE(found);
}

TEST(Plot, SparseCurvesAreDrawnPointByPoint) {
    // Fewer points than columns: the reduced and the full picture are the same image.
    std::vector<Record> records;
    // 300 samples against 800 columns: the reduced path must fall back to drawing every point.
    for (int i = 0; i < 300; ++i)
        records.push_back(
            {static_cast<std::uint32_t>(i + 1), {(i * 37) % 400 - 100, (i * 13) % 1000, 0, 0}});
    const LoadedLog log = load(0x12, records);
    QImage a(800, 400, QImage::Format_ARGB32_Premultiplied);
    QImage b(800, 400, QImage::Format_ARGB32_Premultiplied);
    {
        QPainter p(&a);
        RenderPlot(p, log, 0, 800, 400, PlotRenderOptions{true});
    }
    {
        QPainter p(&b);
        RenderPlot(p, log, 0, 800, 400, PlotRenderOptions{false});
    }
    EXPECT_EQ(differingPixels(a, b), 0);
}

TEST(Plot, RendersIntoAHighDensityBuffer) {
    const LoadedLog log = load(0x12, {{1, {200, 500, 0, 0}}, {2, {210, 510, 0, 0}}});
    QImage buffer(1400, 800, QImage::Format_ARGB32_Premultiplied);
    // Logical size 700 by 400 on a 1400 by 800 buffer. (120, 200) must show the first band's
    // colour seen at logical (60, 100), and the bottom-right pixel must be plot background, so the
    // whole buffer is covered.
    buffer.setDevicePixelRatio(2.0);
    QPainter p(&buffer);
    RenderPlot(p, log, 0, 700, 400);
    p.end();
    EXPECT_EQ(buffer.pixelColor(2 * 60, 2 * 100), QColor(249, 249, 241));
    EXPECT_EQ(buffer.pixelColor(1398, 798), kPlotBack);
}

// The plot is drawn into a part of a larger picture (the graph page, the printed page): whatever
// its size, even one too small for its axes, it paints its whole area and nothing around it.
TEST(Plot, TinyAndEmptyAreasPaintOnlyTheirOwnArea) {
    std::vector<Record> records;
    for (int i = 0; i < 5000; ++i)
        records.push_back({static_cast<std::uint32_t>(i + 1), {i % 300, 500, 0, 0}});
    const LoadedLog log = load(0x12, records);
    // Any pixel still in the sentinel colour was never painted. Drawing happens 200 pixels in from
    // each side, so spill in any direction is caught.
    const QColor sentinel(1, 2, 3);
    constexpr int kMargin = 200;
    for (QSize size : {QSize(0, 0), QSize(1, 1), QSize(60, 30), QSize(101, 81), QSize(2000, 90),
                       QSize(90, 2000), QSize(300, 200)}) {
        for (int language : {0, 1}) {
            SCOPED_TRACE(std::to_string(size.width()) + "x" + std::to_string(size.height()) +
                         " language " + std::to_string(language));
            QImage canvas(size.width() + 2 * kMargin, size.height() + 2 * kMargin,
                          QImage::Format_ARGB32_Premultiplied);
            canvas.fill(sentinel);
            {
                QPainter p(&canvas);
                p.translate(kMargin, kMargin);
                RenderPlot(p, log, language, size.width(), size.height());
            }
            const QRect own(kMargin, kMargin, size.width(), size.height());
            int outside = 0, unpainted = 0;
            for (int y = 0; y < canvas.height(); ++y)
                for (int x = 0; x < canvas.width(); ++x) {
                    const bool same = canvas.pixelColor(x, y) == sentinel;
                    if (own.contains(x, y))
                        unpainted += same;
                    else
                        outside += !same;
                }
            EXPECT_EQ(outside, 0);
            EXPECT_EQ(unpainted, 0);
            const QImage image = renderPlotImage(log, language, size.width(), size.height());
            // renderPlotImage never returns an empty image: 0 by 0 comes back as 1 by 1.
            EXPECT_EQ(image.size(), size.expandedTo(QSize(1, 1)));
        }
    }
    QImage small(120, 120, QImage::Format_ARGB32_Premultiplied);
    QPainter p(&small);
    // A 120 by 120 target is smaller than the 860-pixel-wide table; the call only has to finish.
    PaintSummary(p, log, 0);  // the table lies partly outside: clipped, not a fault
}

}  // namespace
