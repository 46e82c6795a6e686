/*
 * CPrintView paints one graph page from a fixed PrintContent, scaled to fit an area and centred in
 * it. CPrintFrame owns a high-resolution printer set to one A4 landscape page. It opens either a
 * print dialog or a maximized preview, and both paint through the view. The frame deletes itself
 * after its dialog is destroyed, so the printer outlives every use the dialog makes of it.
 */
#include "sorvane/print_view.h"

#include <QPageLayout>
#include <QPageSize>
#include <QPainter>
#include <QPrintDialog>
#include <QPrinter>
#include <QWidget>

#include <algorithm>

#include "sorvane/graph_page.h"

namespace sorvane {

CPrintView::CPrintView(PrintContent content, QObject* parent)
    : QObject(parent), content_(std::move(content)) {}

void CPrintView::applyPageSettings(QPrinter& printer) {
    printer.setPageSize(QPageSize(QPageSize::A4));
    printer.setPageOrientation(QPageLayout::Landscape);
    // The range is fixed at page 1 to 1, and the dialog limits it the same way with setMinMax.
    printer.setFromTo(1, 1);
    printer.setPrintRange(QPrinter::AllPages);
}

void CPrintView::paintPage(QPainter& painter, const QRectF& area) const {
    // Without a log nothing is painted and the page stays blank.
    if (!content_.log)
        return;
    const QSize size = graphPageSize(content_.plotWidth, content_.plotHeight);
    // The same scale on both axes keeps the page's proportions. For example, a 1000×700 page in a
    // 2000×1000 area gives min(2, 1.43) = 1.43, so the page is 1429 wide and shifted right by
    // about 286, with no vertical offset.
    const double scale = std::min(area.width() / size.width(), area.height() / size.height());
    // save and restore keep the translation and scale from leaking into later painting on the same
    // painter.
    painter.save();
    painter.translate(area.left() + (area.width() - size.width() * scale) / 2,
                      area.top() + (area.height() - size.height() * scale) / 2);
    painter.scale(scale, scale);
    paintGraphPage(painter, *content_.log, content_.language, content_.plotWidth,
                   content_.plotHeight);
    painter.restore();
}

void CPrintView::printDocument(QPrinter* printer) const {
    QPainter painter;
    // If the printer cannot be opened, nothing is painted.
    if (!painter.begin(printer))
        return;
    // One page, whatever range the dialog offered.
    // The painter's origin is the top-left corner of the printable area.
    const QRect printable = printer->pageLayout().paintRectPixels(printer->resolution());
    paintPage(painter, QRectF(QPointF(0, 0), QSizeF(printable.size())));
    painter.end();
}

CPreviewPrint::CPreviewPrint(QPrinter* printer, QWidget* parent)
    : QPrintPreviewDialog(printer, parent) {
    setObjectName(QStringLiteral("printPreview"));
    setWindowTitle(QStringLiteral("Print Preview"));
    setAttribute(Qt::WA_DeleteOnClose);
}

CPrintFrame::CPrintFrame(QWidget* owner, PrintContent content)
    : QObject(owner),
      owner_(owner),
      view_(std::move(content), this),
      printer_(std::make_unique<QPrinter>(QPrinter::HighResolution)) {
    CPrintView::applyPageSettings(*printer_);
}

CPrintFrame::~CPrintFrame() = default;

void CPrintFrame::print() {
    auto* dialog = new QPrintDialog(printer_.get(), owner_);
    dialog->setObjectName(QStringLiteral("printDialog"));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setMinMax(1, 1);
    // Painting runs only when the user accepts the dialog. On Cancel nothing is printed.
    connect(dialog, &QDialog::accepted, this, [this] { view_.printDocument(printer_.get()); });
    // The dialog goes first (it uses the printer), then this frame with the printer.
    connect(dialog, &QObject::destroyed, this, &QObject::deleteLater);
    dialog->open();
}

void CPrintFrame::preview() {
    auto* dialog = new CPreviewPrint(printer_.get(), owner_);
    connect(dialog, &QPrintPreviewDialog::paintRequested, this,
            [this](QPrinter* printer) { view_.printDocument(printer); });
    connect(dialog, &QObject::destroyed, this, &QObject::deleteLater);
    dialog->setWindowState(dialog->windowState() | Qt::WindowMaximized);
    dialog->open();
}

}  // namespace sorvane
