#include "sorvane/scroll_dialog.h"

#include <QLayout>
#include <QResizeEvent>
#include <QScrollBar>
#include <QSizeGrip>
#include <QWheelEvent>

#include <algorithm>

namespace sorvane {

CScrollDialog::CScrollDialog(QWidget* parent)
    : QScrollArea(parent), page_(new QWidget), grip_(new QSizeGrip(this)) {
    setFrameShape(QFrame::NoFrame);
    setWidgetResizable(false);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    // The corner between the two bars holds the grip; it resizes the main window.
    setCornerWidget(grip_);
    page_->setObjectName(QStringLiteral("scrollPage"));
    setWidget(page_);
    horizontalScrollBar()->setSingleStep(kLineStep);
    verticalScrollBar()->setSingleStep(kLineStep);
    setupScrollbars();
}

QSize CScrollDialog::virtualSize() const {
    QSize size(kVirtualWidth, kVirtualHeight);
    if (page_->layout() != nullptr)
        size = size.expandedTo(page_->layout()->minimumSize());
    return size.expandedTo(page_->minimumSize());
}

void CScrollDialog::setupScrollbars() {
    const QSize size = virtualSize();
    if (page_->size() != size)
        page_->resize(size);
    // The page step follows the window; QScrollArea keeps the bar ranges at content − window.
    horizontalScrollBar()->setPageStep(viewport()->width());
    verticalScrollBar()->setPageStep(viewport()->height());
}

void CScrollDialog::scrollLines(int lines) {
    QScrollBar* bar = verticalScrollBar();
    bar->setValue(std::clamp(bar->value() + lines * kLineStep, bar->minimum(), bar->maximum()));
}

void CScrollDialog::resizeEvent(QResizeEvent* event) {
    QScrollArea::resizeEvent(event);
    setupScrollbars();
}

void CScrollDialog::wheelEvent(QWheelEvent* event) {
    // One line per notch of 120, remainders of smooth wheels carried over.
    wheelRemainder_ += event->angleDelta().y();
    const int notches = wheelRemainder_ / 120;
    wheelRemainder_ -= notches * 120;
    if (notches != 0)
        scrollLines(-notches);
    event->accept();
}

}  // namespace sorvane
