#pragma once
// The plot of the Data Graphic tab. The curves are rendered into a back buffer only when the
// data, the size or the zoom change; a drag re-composes the buffer with the selection rectangle,
// and painting only copies the composed frame. Left drag zooms along the time axis, a right
// click returns to the whole log, a click selects the matching row of the data list.

#include <QImage>
#include <QPoint>
#include <QWidget>

#include "sorvane/loaded_log.h"
#include "sorvane/log_document.h"
#include "sorvane/plot_interaction.h"

namespace sorvane {

class CSorvaneApp;

class CCoordinateGraphs : public QWidget, private LogObserver {
    Q_OBJECT
public:
    explicit CCoordinateGraphs(CSorvaneApp& app, QWidget* parent = nullptr);
    ~CCoordinateGraphs() override;

    /// Draws the current log into the back buffer (sized to the widget times its device pixel
    /// ratio).
    void RenderPlot();
    /// The frame painting shows: the rendered plot, plus the selection rectangle while dragging.
    void ComposeFrame();
    /// Render, compose and repaint: after a load, a real-time sample, a reset.
    void redraw();

    PlotGeometry geometry() const { return {width(), height()}; }
    const QImage& backBuffer() const { return rendered_; }
    const QImage& frame() const { return frame_; }
    bool dragging() const { return dragging_; }
    int selectionStartX() const { return selectionStartX_; }
    int selectionEndX() const { return selectionEndX_; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    void leftReleased(int x);
    void rightPressed();

    void logReplaced() override { redraw(); }
    void sampleAppended() override { redraw(); }
    // A run's requests leave the plot alone until it ends.
    void realTimePolling() override { setEnabled(false); }
    void realTimeChanged(bool active) override {
        if (!active)
            setEnabled(true);
    }

    CSorvaneApp& app_;
    QImage rendered_;
    QImage frame_;
    bool dragging_ = false;
    QPoint startPoint_;
    QPoint currentPoint_;
    int selectionStartX_ = 0;
    int selectionEndX_ = 0;
};

}  // namespace sorvane
