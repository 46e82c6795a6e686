#pragma once
// The graph page as print, preview and the BMP picture show it: the caption line "name/file",
// the statistics summary and the plot below them, drawn from the log by the same renderers the
// window uses (never copied from the screen, so a covered or hidden window gives the same page).

#include <QImage>
#include <QPainter>
#include <QSize>
#include <QString>

#include "sorvane/loaded_log.h"

namespace sorvane {

/// The plot's size in a window of the template's size; the batch mode's picture size.
inline constexpr int kDefaultPlotWidth = 907;
inline constexpr int kDefaultPlotHeight = 322;

/// Where the page's parts sit, in page coordinates (the window's graph page): the picture starts
/// below the toolbar and ends with the plot, placed under the page.
struct GraphPageLayout {
    static constexpr int kTop = 84;          ///< page y of the picture's first row
    static constexpr int kPageHeight = 307;  ///< the plot starts here
    static constexpr int kCaptionX = 313;
    static constexpr int kCaptionY = 94;
    static constexpr int kMinimumWidth = 850;  ///< the summary table and its margins
};

/// "%s/%s" of the logger name and the file name.
QString graphPageCaption(const LoadedLog& log);
/// The picture's size for a plot of plotWidth x plotHeight.
QSize graphPageSize(int plotWidth, int plotHeight);
/// Draws the picture at the painter's origin in logical pixels (scale the painter for a printer).
void paintGraphPage(QPainter& painter, const LoadedLog& log, int language, int plotWidth,
                    int plotHeight);
/// The same into an opaque 32-bit image of graphPageSize().
QImage renderGraphPage(const LoadedLog& log, int language, int plotWidth, int plotHeight);

}  // namespace sorvane
