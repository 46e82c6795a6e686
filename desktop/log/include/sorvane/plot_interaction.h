#pragma once
// Zoom and click on the plot as arithmetic on the log's view: the widget passes its size and
// the mouse's x, and applies what comes back. Pure, so it is tested and fuzzed without a window.

#include <array>
#include <cstddef>
#include <optional>
#include <string>

#include "sorvane/loaded_log.h"

namespace sorvane {

/// The plot's client size and the coordinates derived from it (window coordinates).
struct PlotGeometry {
    int width = 0;   ///< W
    int height = 0;  ///< H

    static constexpr int kLeft = 48;                  ///< time-axis origin
    static constexpr int kTop = 40;                   ///< first grid line
    int right() const { return width - 52; }          ///< right axis
    double mouseRight() const { return width - 53; }  ///< right limit of the mouse
    int bottom() const { return height - 40; }        ///< time axis
    /// Narrower than one pixel of data: zoom and click are skipped.
    bool tooNarrow() const { return mouseRight() - kLeft < 1; }
    /// Curve coordinates of a point (x in 0..1, y normalised).
    double curveX(double x) const { return (width - 100) * x + kLeft; }
    double curveY(double y) const { return height - ((height - 79) * y + 40); }
};

/// The left scale's labels from top to bottom: axisMax − i × ((axisMax − axisMin) / 5), i = 0..5.
std::array<std::string, 6> leftScaleLabels(int axisMax, int axisMin);

/// What a left-button release did.
struct ReleaseOutcome {
    PlotView view;               ///< the view afterwards (the old one when nothing zoomed)
    bool zoomed = false;         ///< the view changed
    bool cannotMagnify = false;  ///< show "Can't be magnified!" / "不能放大!" and stop
    bool render = false;         ///< render and compose the plot again
    bool clicked = false;        ///< it was a click on the time axis
    std::optional<std::size_t> clickedPoint;    ///< the point the click located
    std::optional<std::size_t> selectedSample;  ///< the sample matching that point
};

/// Left button pressed at x = pressX and released at releaseX (either order) on a plot of
/// `geometry` showing `log`'s view. Pure: when `zoomed` the caller applies `view` with setView
/// (which keeps the old view as zoom source); with a `selectedSample` it sets
/// `log.selectedSample` and the data-list rows by selectRow, then `previousSelected`.
ReleaseOutcome releaseLeftButton(const LoadedLog& log, PlotGeometry geometry, int pressX,
                                 int releaseX);

/// True when a right click returns to the whole log (ComputePoints): both remembered selection
/// x lie within the plot. Before any press both are 0, so it does not.
bool rightClickResets(PlotGeometry geometry, int selectionStartX, int selectionEndX);

/// The data-list rows a click on the plot touches.
struct RowSelection {
    std::optional<std::size_t> clearRow;  ///< the previous selection's row, to deselect
    std::size_t visibleRow = 0;           ///< make this row visible
    std::size_t selectRow = 0;            ///< select this row (not focused)
};
/// Keeps the selected row 17 rows inside the list in the direction of travel, within the rows.
RowSelection selectRow(std::optional<std::size_t> previous, std::size_t selected,
                       std::size_t rowCount);

std::string cannotMagnifyMessage(int language);  ///< zoom left fewer than 2 points

}  // namespace sorvane
