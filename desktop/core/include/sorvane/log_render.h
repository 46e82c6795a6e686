#pragma once
// The plot and the statistics summary drawn with QPainter (QtGui only), for the plot widget's
// back buffer, the graph page, print, preview and the BMP picture.

#include <QColor>
#include <QFont>
#include <QImage>
#include <QPainter>

#include "sorvane/loaded_log.h"
#include "sorvane/plot_interaction.h"

namespace sorvane {

/// Curve and swatch colour of a series.
QColor seriesColor(Series s);
/// The 14-pixel sans font of the plot and the summary: DejaVu Sans, WenQuanYi Micro Hei for
/// Chinese.
QFont plotFont();

/// Draws the plot of `log` for a client area of width x height at the painter's origin
/// (logical coordinates; the painter's device may have a device pixel ratio). Curves with more
/// points than the plot has pixel columns are drawn from the first, lowest, highest and last
/// point of each column.
void RenderPlot(QPainter& painter, const LoadedLog& log, int language, int width, int height);
/// The same into a new image of that size (ARGB32 premultiplied).
QImage renderPlotImage(const LoadedLog& log, int language, int width, int height);

/// Options of RenderPlot that benchmarks and tests compare against each other.
struct PlotRenderOptions {
    bool reduceDenseCurves = true;  ///< false: every point is a vertex
};
void RenderPlot(QPainter& painter, const LoadedLog& log, int language, int width, int height,
                PlotRenderOptions options);

/// The summary table's place on the graph page and its size.
inline constexpr int kSummaryLeft = 20;
inline constexpr int kSummaryTop = 120;
inline constexpr int kSummaryWidth = 810;
inline constexpr int kSummaryHeight = 175;

/// Draws the 9 x 7 summary table at its page position (20, 120) in the painter's coordinates.
void PaintSummary(QPainter& painter, const LoadedLog& log, int language);

}  // namespace sorvane
