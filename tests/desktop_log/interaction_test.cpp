// Drag-zoom, right-click reset and click selection of the plot, and the data-list rows a click
// touches.

#include <gtest/gtest.h>

#include "sorvane/loaded_log.h"
#include "sorvane/plot_interaction.h"
#include "test_support.h"

namespace {

using namespace sorvane;
using namespace desktop_log_test;

/// A log of n samples with stamps 1..n and CH1 = index / 10.
LoadedLog logOf(std::size_t n) {
    std::vector<Record> records;
    records.reserve(n);
    for (std::size_t i = 0; i < n; ++i)
        records.push_back(
            {static_cast<std::uint32_t>(i + 1), {static_cast<std::int32_t>(i % 1000), 0, 0, 0}});
    LoadedLog log;
    log.loadBytes(llsFile(0x21, text("Z"), records), 0);
    return log;
}

// W = 1000 gives a mouse right limit of 947 and 899 pixels of data.
constexpr PlotGeometry kPlot{1000, 500};

struct DragCase {
    const char* label;
    std::size_t samples;
    PlotView before;  // count 0: the whole log
    int press, release;
    PlotView after;
    bool cannotMagnify;
    bool render;
};

void PrintTo(const DragCase& c, std::ostream* os) {
    *os << c.label;
}

class DragTest : public ::testing::TestWithParam<DragCase> {};

TEST_P(DragTest, ZoomsTheView) {
    const DragCase& c = GetParam();
    LoadedLog log = logOf(c.samples);
    if (c.before.count > 0)
        log.setView(c.before);
    const ReleaseOutcome out = releaseLeftButton(log, kPlot, c.press, c.release);
    EXPECT_EQ(out.view, c.after);
    EXPECT_EQ(out.cannotMagnify, c.cannotMagnify);
    EXPECT_EQ(out.render, c.render);
    EXPECT_FALSE(out.clicked);
    EXPECT_LE(out.view.first + out.view.count, log.sampleCount());
}

INSTANTIATE_TEST_SUITE_P(
    Drags, DragTest,
    ::testing::Values(
        // From 48 (the press left of the axis is moved onto it): 1000 x 152 / 899 = 169.07.
        DragCase{"from_20_to_200", 1000, {}, 20, 200, {0, 169}, false, true},
        DragCase{"released_before_pressed", 1000, {}, 200, 20, {0, 169}, false, true},
        // Ends right of the right axis: cut at 947, so the view runs to the last sample.
        DragCase{"past_the_right_axis", 1000, {}, 498, 1200, {501, 499}, false, true},
        // Left of the axis: nothing to zoom, the same points are drawn again.
        DragCase{"left_of_the_axis", 1000, {}, 5, 40, {0, 1000}, false, true},
        // Only the axis's own pixel after clipping: no zoom (not a zero-point view).
        DragCase{"touching_the_axis", 1000, {}, 10, 48, {0, 1000}, false, true},
        // The far right of a 999,999-point view: the start stays inside the samples and the
        // count within what is left after it.
        DragCase{"far_right_of_a_million", 999999, {}, 946, 5000, {998887, 1112}, false, true},
        DragCase{"last_pixel_of_a_small_view", 10, {}, 946, 947, {9, 0}, true, false},
        // A zoomed view zooms relative to itself.
        DragCase{"inside_a_zoomed_view", 1000, {100, 500}, 48, 497, {100, 249}, false, true},
        DragCase{"down_to_one_point", 10, {}, 48, 200, {0, 1}, true, false}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(Zoom, OnePointLeftThenRightClickRestoresAll) {
    LoadedLog log = logOf(10);
    const ReleaseOutcome out = releaseLeftButton(log, kPlot, 48, 200);
    ASSERT_TRUE(out.zoomed);
    ASSERT_TRUE(out.cannotMagnify);
    log.setView(out.view);
    EXPECT_EQ(log.pointCount(), 1u);
    EXPECT_EQ(cannotMagnifyMessage(0), "Can't be magnified!");
    EXPECT_EQ(cannotMagnifyMessage(1), "不能放大!");
    // Any release while one point is shown says so again.
    EXPECT_TRUE(releaseLeftButton(log, kPlot, 300, 300).cannotMagnify);
    ASSERT_TRUE(rightClickResets(kPlot, 48, 200));
    log.ComputePoints();
    EXPECT_EQ(log.view(), (PlotView{0, 10}));
}

TEST(Zoom, RightClickResetsOnlyAfterAPressInsideThePlot) {
    const struct {
        const char* label;
        int start, end;
        bool resets;
    } cases[] = {
        {"before_any_press", 0, 0, false},
        {"inside", 48, 947, true},
        {"start_left_of_axis", 47, 300, false},
        {"end_right_of_limit", 100, 948, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(rightClickResets(kPlot, c.start, c.end), c.resets);
    }
}

TEST(Click, LocatesThePointAndItsSample) {
    const struct {
        const char* label;
        std::size_t samples;
        PlotView view;
        PlotGeometry plot;
        int x;
        std::size_t point;
        std::size_t sample;
    } cases[] = {
        // 100 points, half way: 100 x 0.5 - 1 = 49.
        {"middle_of_100", 100, {0, 100}, {1001, 400}, 498, 49, 49},
        // On the axis the formula gives -1: the first point.
        {"on_the_axis", 100, {0, 100}, {1000, 400}, 48, 0, 0},
        {"on_the_right_limit", 100, {0, 100}, {1000, 400}, 947, 99, 99},
        // In a zoomed view the sample is found through the point's own time.
        {"zoomed_view", 1000, {300, 100}, {1001, 400}, 498, 49, 349},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        LoadedLog log = logOf(c.samples);
        log.setView(c.view);
        const ReleaseOutcome out = releaseLeftButton(log, c.plot, c.x, c.x);
        EXPECT_TRUE(out.clicked);
        EXPECT_FALSE(out.zoomed);
        EXPECT_FALSE(out.render);
        EXPECT_EQ(out.view, c.view);
        EXPECT_EQ(out.clickedPoint, c.point);
        EXPECT_EQ(out.selectedSample, c.sample);
    }
}

TEST(Click, OutsideThePlotOrOnANarrowPlotSelectsNothing) {
    LoadedLog log = logOf(100);
    EXPECT_FALSE(releaseLeftButton(log, kPlot, 30, 30).clicked);
    EXPECT_FALSE(releaseLeftButton(log, kPlot, 960, 960).clicked);
    // 101 pixels wide: less than one pixel of data between the axis and the mouse limit.
    for (int width : {0, 60, 101}) {
        SCOPED_TRACE(width);
        const PlotGeometry narrow{width, 300};
        EXPECT_TRUE(narrow.tooNarrow());
        const ReleaseOutcome click = releaseLeftButton(log, narrow, 48, 48);
        EXPECT_FALSE(click.clicked);
        const ReleaseOutcome drag = releaseLeftButton(log, narrow, 48, 300);
        EXPECT_FALSE(drag.zoomed);
        EXPECT_EQ(drag.view, log.view());
    }
    EXPECT_FALSE((PlotGeometry{102, 300}).tooNarrow());
}

TEST(Click, RowSelectionStaysInsideTheList) {
    const struct {
        const char* label;
        std::optional<std::size_t> previous;
        std::size_t selected, rows;
        std::size_t visible;
    } cases[] = {
        {"first_click_down", std::nullopt, 5, 100, 22},
        {"down_near_the_end", 10, 83, 100, 99},  // 83 + 17 = 100 is no row
        {"down_at_the_end", 10, 95, 100, 95},
        {"up", 50, 30, 100, 13},
        {"up_near_the_top", 50, 10, 100, 10},
        {"single_row", std::nullopt, 0, 1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const RowSelection r = selectRow(c.previous, c.selected, c.rows);
        EXPECT_EQ(r.visibleRow, c.visible);
        EXPECT_EQ(r.selectRow, c.selected);
        EXPECT_EQ(r.clearRow, c.previous);
    }
}

}  // namespace
