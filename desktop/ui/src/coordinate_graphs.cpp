/*
 * The Data Graphic tab's plot, drawn in two layers. RenderPlot paints the loaded log into an
 * off-screen image sized in device pixels. ComposeFrame copies that image and draws the dotted
 * drag rectangle on the copy, so a mouse move redraws only the rectangle and not the plot. A left
 * drag picks an x range that releaseLeftButton turns into a zoom or a sample choice on release,
 * and a right press may recompute the points; the document's observers are told after each.
 */
#include "sorvane/coordinate_graphs.h"

#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>

#include <algorithm>

#include "sorvane/log_render.h"
#include "sorvane/sorvane_app.h"

namespace sorvane {

CCoordinateGraphs::CCoordinateGraphs(CSorvaneApp& app, QWidget* parent)
    : QWidget(parent), app_(app) {
    setObjectName(QStringLiteral("plot"));
    // Registered here and removed in the destructor; the two must stay paired.
    app_.document.addObserver(this);
    // Painting covers every pixel from the frame; nothing needs erasing first.
    setAttribute(Qt::WA_OpaquePaintEvent);
    setMouseTracking(false);
    // Render and compose once so the first paint has a frame even before any resize arrives.
    RenderPlot();
    ComposeFrame();
}

CCoordinateGraphs::~CCoordinateGraphs() {
    app_.document.removeObserver(this);
}

void CCoordinateGraphs::RenderPlot() {
    const qreal ratio = devicePixelRatioF();
    // A zero-sized widget is raised to 1 x 1 so the image is never empty; e.g. 400 x 300 at ratio
    // 1.5 gives a 600 x 450 image.
    const QSize logical = size().expandedTo(QSize(1, 1));
    const QSize physical = (QSizeF(logical) * ratio).toSize();
    // The image is reallocated only when its pixel size or ratio changed; otherwise it is drawn
    // over in place.
    if (rendered_.size() != physical || rendered_.devicePixelRatio() != ratio) {
        rendered_ = QImage(physical, QImage::Format_ARGB32_Premultiplied);
        rendered_.setDevicePixelRatio(ratio);
    }
    QPainter painter(&rendered_);
    painter.setRenderHint(QPainter::Antialiasing, false);
    // This is the free function, not this member; it draws in logical units, and the image's ratio
    // maps them to device pixels.
    sorvane::RenderPlot(painter, app_.loadedLog, app_.language, logical.width(), logical.height());
}

void CCoordinateGraphs::ComposeFrame() {
    // The copy keeps the rectangle out of the rendered plot; the ratio is set so the frame paints
    // at logical size.
    frame_ = rendered_.copy();
    frame_.setDevicePixelRatio(rendered_.devicePixelRatio());
    if (!dragging_)
        return;
    QPainter painter(&frame_);
    QPen pen(QColor(100, 100, 100), 1, Qt::DotLine);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    // Normalized so a drag up or to the left still gives a rectangle of positive size.
    painter.drawRect(QRect(startPoint_, currentPoint_).normalized());
}

void CCoordinateGraphs::redraw() {
    RenderPlot();
    ComposeFrame();
    update();
}

void CCoordinateGraphs::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.drawImage(QPoint(0, 0), frame_);
}

void CCoordinateGraphs::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    redraw();
}

void CCoordinateGraphs::mousePressEvent(QMouseEvent* event) {
    const QPoint p = event->position().toPoint();
    if (event->button() == Qt::LeftButton) {
        // Both corners start at the press point, so the rectangle is empty until the mouse moves.
        startPoint_ = currentPoint_ = p;
        dragging_ = true;
        selectionStartX_ = p.x();
        // Qt grabs the mouse for the pressed button until its release.
    } else if (event->button() == Qt::RightButton) {
        // The right button acts on press, not on release.
        rightPressed();
    }
    QWidget::mousePressEvent(event);
}

void CCoordinateGraphs::mouseMoveEvent(QMouseEvent* event) {
    // With tracking off, moves arrive only while a button is held; only a left drag redraws.
    if (dragging_) {
        currentPoint_ = event->position().toPoint();
        ComposeFrame();
        update();
    }
    QWidget::mouseMoveEvent(event);
}

void CCoordinateGraphs::mouseReleaseEvent(QMouseEvent* event) {
    // A release with no left press before it is ignored.
    if (event->button() == Qt::LeftButton && dragging_) {
        // Cleared before leftReleased so its ComposeFrame drops the rectangle.
        dragging_ = false;
        leftReleased(event->position().toPoint().x());
    }
    QWidget::mouseReleaseEvent(event);
}

void CCoordinateGraphs::leftReleased(int x) {
    selectionEndX_ = x;
    // Sorted so start is never past end: a drag from 300 back to 120 becomes 120..300.
    if (selectionEndX_ < selectionStartX_)
        std::swap(selectionStartX_, selectionEndX_);
    LoadedLog& log = app_.loadedLog;
    const ReleaseOutcome out = releaseLeftButton(log, geometry(), selectionStartX_, selectionEndX_);
    if (out.zoomed)
        log.setView(out.view);
    // Observers hear of a view change even when nothing zoomed.
    app_.document.notifyViewChanged();
    if (out.cannotMagnify) {
        // The view stays as the zoom left it; the drag rectangle goes.
        redraw();
        // Opened window-modal without a nested loop; the return skips sample selection.
        auto* box = new QMessageBox(QMessageBox::NoIcon, QStringLiteral("Sorvane"),
                                    QString::fromStdString(cannotMagnifyMessage(app_.language)),
                                    QMessageBox::Ok, this);
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->setObjectName(QStringLiteral("cannotMagnify"));
        box->open();
        return;
    }
    // A full render only when the outcome asks; otherwise just the rectangle is removed.
    if (out.render) {
        redraw();
    } else {
        ComposeFrame();
        update();
    }
    if (out.clicked && out.selectedSample) {
        log.selectedSample = out.selectedSample;
        app_.document.notifySampleSelected(
            selectRow(log.previousSelected, *out.selectedSample, log.sampleCount()));
        // Stored after selectRow so the next click deselects this sample's row.
        log.previousSelected = out.selectedSample;
    }
}

void CCoordinateGraphs::rightPressed() {
    // The last selected x range decides whether the points are recomputed; the plot redraws either
    // way.
    if (rightClickResets(geometry(), selectionStartX_, selectionEndX_))
        app_.loadedLog.ComputePoints();
    app_.document.notifyViewChanged();
    redraw();
}

}  // namespace sorvane
