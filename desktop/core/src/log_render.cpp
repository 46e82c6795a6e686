#include "sorvane/log_render.h"

#include <QFontMetrics>
#include <QPen>
#include <QPoint>
#include <QString>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "sorvane/bilingual.h"

namespace sorvane {

namespace {

const QColor kPlotBackground(240, 240, 240);
const QColor kGridGrey(191, 191, 191);
const QColor kBandOdd(249, 249, 241);
const QColor kBandEven(244, 244, 237);
const QColor kSummaryBackground(238, 238, 227);
const QColor kSummaryHighlight(239, 235, 204);

QString qs(const std::string& s) {
    return QString::fromStdString(s);
}

QString text(const Bilingual& both, int language) {
    const std::string_view chosen = both.in(language);
    return QString::fromUtf8(chosen.data(), static_cast<qsizetype>(chosen.size()));
}

/// Text whose cell's top-left corner is (x, y); with `background` valid the cell is filled first
/// (an opaque text background).
void textAt(QPainter& p, int x, int y, const QString& text, const QColor& background = {}) {
    constexpr int flags = Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine;
    const QRect cell = p.fontMetrics().boundingRect(QRect(x, y, 8192, 1024), flags, text);
    if (background.isValid())
        p.fillRect(cell, background);
    p.drawText(cell, flags, text);
}

int trunc(double v) {
    return static_cast<int>(v);
}

/// Integer pixel x of point j of n (the plot's own rounding: x as a float, then truncated).
struct CurveMapper {
    PlotGeometry g;
    std::size_t count;

    int x(std::size_t j) const {
        const auto fx = static_cast<float>(static_cast<double>(j + 1) / static_cast<double>(count));
        return trunc(g.curveX(fx));
    }
};

/// Draws one series of the view as connected segments; NaN values break the curve. Segments
/// are stroked one by one: the raster engine strokes a whole polyline as one outline, whose
/// cost grows far faster than its length (a million-point curve would take minutes).
class CurveBuilder {
public:
    CurveBuilder(QPainter& p, const CurveMapper& m) : p_(p), m_(m) {}

    void add(int x, float normalised) {
        if (!std::isfinite(normalised)) {
            endRun();
            return;
        }
        // Values far outside the axis (a 32-bit channel) stay drawable.
        const QPoint point(x, trunc(std::clamp(m_.g.curveY(normalised), -1e6, 1e6)));
        if (runPoints_ > 0)
            lines_.push_back(QLine(last_, point));
        last_ = point;
        ++runPoints_;
        if (lines_.size() >= 4096)
            drawLines();
    }
    void flush() {
        endRun();
        drawLines();
    }

private:
    void endRun() {
        // A run of one point is a dot.
        if (runPoints_ == 1)
            p_.drawPoint(last_);
        runPoints_ = 0;
    }
    void drawLines() {
        if (!lines_.empty())
            p_.drawLines(lines_.data(), static_cast<int>(lines_.size()));
        lines_.clear();
    }

    QPainter& p_;
    const CurveMapper& m_;
    std::vector<QLine> lines_;
    QPoint last_;
    std::size_t runPoints_ = 0;
};

void drawSeriesFull(QPainter& p, const LoadedLog& log, const CurveMapper& m, Series s) {
    CurveBuilder b(p, m);
    const std::size_t n = m.count;
    b.add(PlotGeometry::kLeft, log.pointY(0, s));
    for (std::size_t j = 0; j < n; ++j)
        b.add(m.x(j), log.pointY(j, s));
    b.flush();
}

/// One vertex per extreme of each pixel column: first, lowest/highest in the direction of
/// travel, last. Covers the same pixels as the full polyline, at a cost of one pass.
void drawSeriesReduced(QPainter& p, const LoadedLog& log, const CurveMapper& m, Series s) {
    CurveBuilder b(p, m);
    const std::size_t n = m.count;
    const std::size_t first = log.view().first;
    const std::span<const float> column = log.series(s);
    if (column.empty()) {
        // Zero throughout: a straight line at the height of 0.
        const float y = log.normalise(0.0f, s);
        b.add(PlotGeometry::kLeft, y);
        b.add(m.x(0), y);
        b.add(m.x(n - 1), y);
        b.flush();
        return;
    }
    const float* data = column.data() + first;
    b.add(PlotGeometry::kLeft, log.normalise(data[0], s));
    std::size_t a = 0;
    while (a < n) {
        const int x = m.x(a);
        // End of this pixel column: the first point whose x is beyond it (x grows with j).
        std::size_t lo = a + 1, hi = n;
        while (lo < hi) {
            const std::size_t mid = lo + (hi - lo) / 2;
            if (m.x(mid) > x)
                hi = mid;
            else
                lo = mid + 1;
        }
        const std::size_t end = lo;
        if (end - a <= 4) {
            for (std::size_t j = a; j < end; ++j)
                b.add(x, log.normalise(data[j], s));
        } else {
            float vmin = 0, vmax = 0;
            finiteRange(std::span(data + a, end - a), vmin, vmax);
            std::size_t f = a;
            while (f < end && !std::isfinite(data[f]))
                ++f;
            std::size_t l = end;
            while (l > f && !std::isfinite(data[l - 1]))
                --l;
            if (f < end) {
                if (f > a)
                    b.flush();
                const float vf = data[f], vl = data[l - 1];
                b.add(x, log.normalise(vf, s));
                if (vf <= vl) {
                    b.add(x, log.normalise(vmin, s));
                    b.add(x, log.normalise(vmax, s));
                } else {
                    b.add(x, log.normalise(vmax, s));
                    b.add(x, log.normalise(vmin, s));
                }
                b.add(x, log.normalise(vl, s));
                if (l < end)
                    b.flush();
            } else {
                b.flush();
            }
        }
        a = end;
    }
    b.flush();
}

}  // namespace

QColor seriesColor(Series s) {
    switch (s) {
        case Series::CH1:
            return QColor(230, 50, 50);
        case Series::CH2:
            return QColor(50, 50, 230);
        case Series::DP1:
            return QColor(230, 230, 50);
        case Series::CH3:
            return QColor(50, 230, 230);
        case Series::CH4:
            return QColor(50, 230, 50);
        case Series::DP2:
            return QColor(0, 0, 0);
    }
    return QColor(0, 0, 0);
}

QFont plotFont() {
    QFont font;
    // Latin letters and signs (℃ among them, which the CJK face leaves blank) from the sans face,
    // Chinese from the CJK face.
    font.setFamilies({QStringLiteral("DejaVu Sans"), QStringLiteral("WenQuanYi Micro Hei")});
    font.setStyleHint(QFont::SansSerif);
    font.setPixelSize(14);
    font.setWeight(QFont::Normal);
    return font;
}

void RenderPlot(QPainter& p, const LoadedLog& log, int language, int width, int height) {
    RenderPlot(p, log, language, width, height, PlotRenderOptions{});
}

void RenderPlot(QPainter& p, const LoadedLog& log, int language, int W, int H,
                PlotRenderOptions options) {
    p.save();
    // Labels and axes of an area too small for them would land on whatever lies around the plot
    // (the graph page, the printed page).
    p.setClipRect(QRect(0, 0, std::max(W, 0), std::max(H, 0)), Qt::IntersectClip);
    p.setRenderHint(QPainter::Antialiasing, false);
    p.setRenderHint(QPainter::TextAntialiasing, true);
    p.fillRect(QRect(0, 0, W, H), kPlotBackground);
    p.setFont(plotFont());
    p.setPen(QPen(Qt::black, 1));
    p.setBrush(Qt::NoBrush);

    const double w = W, h = H;
    const double vdiv = (h - 80) / 5;
    const double hdiv = (w - 100) / 6;

    // Major ticks with the two scales, minor ticks, time ticks; the bands cover their inner parts.
    const auto labels = leftScaleLabels(log.axisMax, log.axisMin);
    for (int i = 1; i <= 6; ++i) {
        const int y = trunc(vdiv * (i - 1));
        p.drawLine(40, 40 + y, W - 44, 40 + y);
        textAt(p, 25, 33 + y, qs(labels[i - 1]), kPlotBackground);
        textAt(p, W - 44, 33 + y, QString::number((6 - i) * 20), kPlotBackground);
    }
    for (int j = 1; j <= 15; ++j) {
        const int y = trunc(vdiv * (j - 1) / 3);
        p.drawLine(44, 40 + y, W - 47, 40 + y);
    }
    for (int k = 1; k <= 6; ++k) {
        const int x = trunc(48 + hdiv * (k - 1));
        p.drawLine(x, 40, x, H - 29);
    }

    p.setPen(QPen(kGridGrey, 1));
    const int bandBottom = trunc(vdiv * 5 + 40);
    for (int l = 1; l <= 6; ++l) {
        const double x = 48 + hdiv * (l - 1);
        const QRect band(QPoint(trunc(x), 40), QPoint(trunc(x + hdiv) - 1, bandBottom - 1));
        p.fillRect(band, l % 2 == 1 ? kBandOdd : kBandEven);
    }
    for (int m = 1; m <= 7; ++m) {
        const int x = trunc(48 + hdiv * (m - 1));
        p.drawLine(x, 40, x, H - 39);
    }
    for (int n = 1; n <= 6; ++n) {
        const int y = trunc(40 + vdiv * (n - 1));
        p.drawLine(48, y, W - 52, y);
    }

    p.setPen(QPen(Qt::black, 1));
    const QPoint leftAxis[] = {{48, H - 30}, {48, 0}, {43, 15}};
    p.drawPolyline(leftAxis, 3);
    p.drawLine(48, 0, 53, 15);
    const QPoint timeAxis[] = {{38, H - 40}, {W, H - 40}, {W - 15, H - 35}};
    p.drawPolyline(timeAxis, 3);
    p.drawLine(W, H - 40, W - 15, H - 45);
    const QPoint rightAxis[] = {{W - 52, H - 30}, {W - 52, 0}, {W - 57, 15}};
    p.drawPolyline(rightAxis, 3);
    p.drawLine(W - 52, 0, W - 47, 15);

    if (knownLanguage(language)) {
        constexpr Bilingual kFahrenheitAxis{"Temperature/DP(F)", "温度/DP(F)"};
        constexpr Bilingual kCelsiusAxis{"Temperature/DP(C)", "温度/DP(℃)"};
        textAt(p, 55, 0, text(log.isFahrenheit ? kFahrenheitAxis : kCelsiusAxis, language),
               kPlotBackground);
        // The shorter Chinese title keeps its end as near the axis as the English one.
        textAt(p, language == kChinese ? W - 115 : W - 160, 0,
               text({"Humidity(%RH)", "湿度(%RH)"}, language), kPlotBackground);
        textAt(p, W - 40, H - 65, text({"Time", "时间"}, language), kPlotBackground);
    }

    const std::size_t count = log.pointCount();
    if (count > 0) {
        for (unsigned c = 0; c <= 6; ++c) {
            const int x = trunc(hdiv * c);
            const std::size_t j = ((count - 1) * c) / 6;
            const std::uint32_t stamp = log.stamp(log.pointSample(j));
            textAt(p, 25 + x, H - 30, qs(timeText(stamp)), kPlotBackground);
            textAt(p, 15 + x, H - 15, qs(dateText(stamp)), kPlotBackground);
        }

        const PlotGeometry g{W, H};
        const CurveMapper mapper{g, count};
        const bool dense =
            options.reduceDenseCurves && count > static_cast<std::size_t>(std::max(W - 100, 1));
        for (Series s : kDrawOrder) {
            p.setPen(QPen(seriesColor(s), 2));
            if (dense)
                drawSeriesReduced(p, log, mapper, s);
            else
                drawSeriesFull(p, log, mapper, s);
        }
    }
    p.restore();
}

QImage renderPlotImage(const LoadedLog& log, int language, int width, int height) {
    QImage image(std::max(width, 1), std::max(height, 1), QImage::Format_ARGB32_Premultiplied);
    QPainter p(&image);
    RenderPlot(p, log, language, width, height);
    return image;
}

void PaintSummary(QPainter& p, const LoadedLog& log, int language) {
    constexpr int kStampGap = 4;
    p.save();
    p.setRenderHint(QPainter::Antialiasing, false);
    p.setFont(plotFont());
    auto cell = [](int col, int row, int cols = 1) {
        return QRect(kSummaryLeft + 90 * col, kSummaryTop + 25 * row, 90 * cols, 25);
    };
    p.fillRect(QRect(kSummaryLeft, kSummaryTop, kSummaryWidth, kSummaryHeight), kSummaryBackground);
    p.fillRect(cell(0, 0, 3), kSummaryHighlight);
    p.fillRect(cell(4, 0, 2), kSummaryHighlight);
    p.fillRect(cell(7, 0, 2), kSummaryHighlight);
    for (int row = 1; row <= 6; ++row)
        for (int col : {4, 6, 8})
            p.fillRect(cell(col, row), kSummaryHighlight);

    // Lines end one pixel short of their end point, so row 0's merged cells stay open.
    p.setPen(QPen(kGridGrey, 1));
    for (int i = 0; i <= 9; ++i) {
        const int x = kSummaryLeft + 90 * i;
        const int top = (i == 1 || i == 5 || i == 8) ? 145 : 120;
        p.drawLine(x, top, x, 294);
    }
    for (int i = 0; i <= 7; ++i) {
        const int y = kSummaryTop + 25 * i;
        p.drawLine(20, y, 830, y);
    }

    for (int k = 0; k < kSeriesCount; ++k)
        p.fillRect(QRect(QPoint(36, 150 + 25 * k), QPoint(95, 166 + 25 * k)),
                   seriesColor(kDrawOrder[k]));

    p.setPen(Qt::black);
    p.setBackgroundMode(Qt::TransparentMode);
    auto at = [&](int col, int row, const QString& text) {
        textAt(p, kSummaryLeft + 90 * col + 35, kSummaryTop + 25 * row + 6, text);
    };
    for (int k = 0; k < kSeriesCount; ++k)
        at(2, k + 1, qs(log.unitTexts[static_cast<int>(kDrawOrder[k])]));

    if (knownLanguage(language)) {
        at(3, 0, text({"Begin:", "开始:"}, language));
        at(6, 0, text({"End:", "停止:"}, language));
        // In kDrawOrder.
        constexpr Bilingual kNames[kSeriesCount] = {{"Sensor1", "传感器1"}, {"Sensor2", "传感器2"},
                                                    {"DP1", "露点1"},       {"Sensor3", "传感器3"},
                                                    {"Sensor4", "传感器4"}, {"DP2", "露点2"}};
        for (int k = 0; k < kSeriesCount; ++k) {
            const bool dew = kDrawOrder[k] == Series::DP1 || kDrawOrder[k] == Series::DP2;
            textAt(p, dew ? 145 : 135, kSummaryTop + 25 * (k + 1) + 6, text(kNames[k], language));
            at(3, k + 1, text({"Max:", "最大:"}, language));
            at(5, k + 1, text({"Min:", "最小:"}, language));
            at(7, k + 1, text({"Ave:", "平均:"}, language));
        }
    }

    const std::size_t count = log.pointCount();
    if (count > 0) {
        if (knownLanguage(language)) {
            textAt(p, 75, 126,
                   QString::number(log.recordFormat) + text({"sensors", "传感器"}, language));
            textAt(
                p, 225, 126,
                QString::number(static_cast<qulonglong>(count)) + text({"logs", "记录"}, language));
        }
        const auto when = [&](std::size_t j) {
            const std::uint32_t stamp = log.stamp(log.pointSample(j));
            return qs(dateText(stamp) + " " + timeText(stamp));
        };
        // The first and last time stand in two merged cells from their usual place; where the
        // font is too wide for that they move left just enough to end inside the table.
        const auto stampAt = [&](int col, const QString& text) {
            const int cellRight = kSummaryLeft + 90 * (col + 2);
            const int width = p.fontMetrics().horizontalAdvance(text);
            textAt(p, std::min(kSummaryLeft + 90 * col + 35, cellRight - kStampGap - width),
                   kSummaryTop + 6, text);
        };
        stampAt(4, when(0));
        stampAt(7, when(count - 1));
        for (int k = 0; k < kSeriesCount; ++k) {
            const Series s = kDrawOrder[k];
            if (!seriesShown(log.loggerType, log.recordFormat, s))
                continue;
            const SeriesStats& st = log.stats[static_cast<int>(s)];
            at(4, k + 1, qs(formatFixed(st.maximum, 1)));
            at(6, k + 1, qs(formatFixed(st.minimum, 1)));
            at(8, k + 1, qs(formatFixed(st.average, 1)));
        }
    }
    p.restore();
}

}  // namespace sorvane
