/*
 * Lays out and paints a graph page: a caption and summary in the header, with the plot directly
 * beneath. It can paint to any painter, or to a new image. graphPageSize and paintGraphPage both
 * use the GraphPageLayout constants, so the page size and the drawing offsets stay consistent.
 */
#include "sorvane/graph_page.h"

#include <algorithm>

#include "sorvane/log_render.h"

namespace sorvane {

namespace {
const QColor kPageBackground(240, 240, 240);
}  // namespace

QString graphPageCaption(const LoadedLog& log) {
    return QString::fromStdString(log.loggerName) + QLatin1Char('/') +
           QString::fromStdString(log.fileName);
}

QSize graphPageSize(int plotWidth, int plotHeight) {
    // Example: a plot 300 wide gives kMinimumWidth when that is larger, and 300 otherwise.
    const int width = std::max(std::max(plotWidth, 1), GraphPageLayout::kMinimumWidth);
    // Header height is kPageHeight minus the kTop that is cut off, plus at least 1 pixel of plot.
    const int height =
        GraphPageLayout::kPageHeight - GraphPageLayout::kTop + std::max(plotHeight, 1);
    return {width, height};
}

void paintGraphPage(QPainter& p, const LoadedLog& log, int language, int plotWidth,
                    int plotHeight) {
    plotWidth = std::max(plotWidth, 1);
    plotHeight = std::max(plotHeight, 1);
    const QSize size = graphPageSize(plotWidth, plotHeight);
    p.save();
    p.fillRect(QRect(QPoint(0, 0), size), kPageBackground);
    // Shifting up by kTop makes layout y = kTop land on the image's first row.
    p.translate(0, -GraphPageLayout::kTop);

    p.setFont(plotFont());
    p.setPen(Qt::black);
    p.drawText(QRect(GraphPageLayout::kCaptionX, GraphPageLayout::kCaptionY,
                     size.width() - GraphPageLayout::kCaptionX, 20),
               Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine, graphPageCaption(log));
    PaintSummary(p, log, language);

    // The net offset is now kPageHeight - kTop, so the plot starts right where the header ends,
    // matching graphPageSize.
    p.translate(0, GraphPageLayout::kPageHeight);
    // Clipping keeps the plot from drawing outside its own area.
    p.setClipRect(QRect(0, 0, plotWidth, plotHeight));
    RenderPlot(p, log, language, plotWidth, plotHeight);
    p.restore();
}

QImage renderGraphPage(const LoadedLog& log, int language, int plotWidth, int plotHeight) {
    QImage image(graphPageSize(plotWidth, plotHeight), QImage::Format_RGB32);
    // A new QImage holds uninitialised pixels, so it is filled before painting.
    image.fill(kPageBackground);
    QPainter p(&image);
    paintGraphPage(p, log, language, plotWidth, plotHeight);
    p.end();
    return image;
}

}  // namespace sorvane
