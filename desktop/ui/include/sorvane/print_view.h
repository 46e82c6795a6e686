#pragma once
// Printing and print preview of the graph page: one A4 landscape page drawn from a render of the
// page (caption line, summary, plot) taken when Print or Preview was pressed, scaled uniformly
// onto the printable area. Each use makes its own frame, printer and dialog and releases them
// when the dialog closes.

#include <QObject>
#include <QPrintPreviewDialog>

#include <memory>

#include "sorvane/loaded_log.h"

class QPainter;
class QPrinter;
class QRectF;
class QWidget;

namespace sorvane {

/// What a printed page shows: a copy of the log as it was when printing was asked for.
struct PrintContent {
    std::shared_ptr<const LoadedLog> log;
    int language = 0;
    int plotWidth = 0;
    int plotHeight = 0;
};

/// Draws the page: sets a printer up for the job and paints its one page.
class CPrintView : public QObject {
    Q_OBJECT
public:
    explicit CPrintView(PrintContent content, QObject* parent = nullptr);

    /// A4, landscape, exactly one page.
    static void applyPageSettings(QPrinter& printer);
    /// Paints the page onto the printer (the page's own MSG_PRINT_PAGE hand-off).
    void printDocument(QPrinter* printer) const;
    /// The render scaled uniformly into `area` and centred there.
    void paintPage(QPainter& painter, const QRectF& area) const;

private:
    PrintContent content_;
};

/// The preview window: the platform's preview with its Print and Close buttons.
class CPreviewPrint : public QPrintPreviewDialog {
    Q_OBJECT
public:
    CPreviewPrint(QPrinter* printer, QWidget* parent);
};

/// One print or preview of the owning page. Made per use; deletes itself (with its printer and
/// dialog) when the dialog closes.
class CPrintFrame : public QObject {
    Q_OBJECT
public:
    CPrintFrame(QWidget* owner, PrintContent content);
    ~CPrintFrame() override;

    CPrintView& view() { return view_; }
    QPrinter& printer() { return *printer_; }
    /// The print dialog, then the page on the chosen printer.
    void print();
    /// The preview window, maximised.
    void preview();

private:
    QWidget* owner_;
    CPrintView view_;
    std::unique_ptr<QPrinter> printer_;
};

}  // namespace sorvane
