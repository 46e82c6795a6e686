/*
 * Turns mouse input on the plot into outcomes the widget applies. A left release either zooms to a
 * sub-range of the current view or counts as a click that picks a point and the last sample
 * sharing its stamp. A right click resets only when the selection lies inside the plot. The file
 * also builds the six left-axis labels, the list row to select and scroll to, and the bilingual
 * message for a view too small to magnify.
 */
#include "sorvane/plot_interaction.h"

#include <algorithm>
#include <cmath>

#include "sorvane/bilingual.h"

namespace sorvane {

ReleaseOutcome releaseLeftButton(const LoadedLog& log, PlotGeometry g, int pressX, int releaseX) {
    ReleaseOutcome out;
    out.view = log.view();
    double start = std::min(pressX, releaseX);
    double end = std::max(pressX, releaseX);
    const bool dragged = end - start >= 1;
    const double left = PlotGeometry::kLeft;
    const double right = g.mouseRight();
    const bool narrow = g.tooNarrow();
    const std::size_t count = log.view().count;

    if (!narrow && dragged && end >= left && right >= start) {
        if (end >= right)
            end = std::floor(right);
        if (start <= left)
            start = left;
        // Tested after clipping: a drag that only touches the plot's edge selects nothing.
        if (end - start >= 1) {
            // The zoom keeps the dragged share of the plot width: dragging across half the width
            // of a 100-point view gives zoomCount 50.
            const float fraction = static_cast<float>((end - start) / (right - left));
            auto zoomCount = static_cast<std::size_t>(static_cast<float>(count) * fraction);
            const float startFraction = static_cast<float>((start - left) / (right - left));
            auto zoomStart =
                static_cast<std::size_t>(static_cast<float>(count + 1) * startFraction);
            // The count == 0 test keeps count - 1 from wrapping around, and the clamp keeps the
            // start on a real point.
            zoomStart = count == 0 ? 0 : std::min(zoomStart, count - 1);
            zoomCount = std::min(zoomCount, count - zoomStart);
            out.view = PlotView{log.view().first + zoomStart, zoomCount};
            out.zoomed = true;
        }
    }
    // A view under two points is reported before any render or click is set.
    if (out.view.count < 2) {
        out.cannotMagnify = true;
        return out;
    }
    // A drag that zoomed nothing (left of the axis) still draws the plot again.
    out.render = dragged;
    // A drag cut down to nothing at an edge is no click.
    if (!narrow && !dragged && start >= left && right >= end) {
        out.clicked = true;
        // For example, with count 100, a click a quarter of the way across gives pos 24 and so
        // point 24. The clamp keeps it in range, and count is at least 2 here.
        const double pos = static_cast<double>(count) * ((start - left) / (right - left)) - 1;
        auto point = static_cast<long long>(pos);
        point = std::clamp<long long>(point, 0, static_cast<long long>(count) - 1);
        out.clickedPoint = static_cast<std::size_t>(point);
        // The point maps to its sample, then to the last sample with the same stamp.
        out.selectedSample =
            log.lastIndexOfStamp(log.stamp(log.pointSample(static_cast<std::size_t>(point))));
    }
    return out;
}

std::array<std::string, 6> leftScaleLabels(int axisMax, int axisMin) {
    // This is integer division: axisMax 100 and axisMin 0 give labels 100 down to 0 in steps of
    // 20. When the span is not a multiple of 5, the last label misses axisMin.
    const int step = (axisMax - axisMin) / 5;
    std::array<std::string, 6> labels;
    for (int i = 0; i < 6; ++i)
        labels[i] = formatFixed(axisMax - i * step, 0);
    return labels;
}

// Both selection ends must lie between kLeft and mouseRight.
bool rightClickResets(PlotGeometry g, int selectionStartX, int selectionEndX) {
    const double right = g.mouseRight();
    return selectionStartX >= PlotGeometry::kLeft && selectionEndX >= PlotGeometry::kLeft &&
           selectionStartX <= right && selectionEndX <= right;
}

RowSelection selectRow(std::optional<std::size_t> previous, std::size_t selected,
                       std::size_t rowCount) {
    RowSelection r;
    r.clearRow = previous;
    r.selectRow = selected;
    const std::size_t before = previous.value_or(0);
    // The view scrolls 17 rows past the selected row in the direction of travel, or to the row
    // itself near the ends. The result is then clamped to the last row.
    if (selected >= before)
        r.visibleRow = selected + 17 <= rowCount ? selected + 17 : selected;
    else
        r.visibleRow = selected >= 17 ? selected - 17 : selected;
    if (rowCount > 0)
        r.visibleRow = std::min(r.visibleRow, rowCount - 1);
    return r;
}

std::string cannotMagnifyMessage(int language) {
    return Bilingual{"Can't be magnified!", "不能放大!"}.text(language);
}

}  // namespace sorvane
