#pragma once
// The graph page's outputs: TXT and PDF export, print and preview, the BMP picture. Each asks for
// what it needs (a file name, a printer), takes the log, the language and the zoomed range from
// the app and reports the result in a message box. The page image comes from the core's
// renderers, never from the screen, so a covered window prints the same.

#include <QImage>
#include <QString>

class QWidget;

namespace sorvane {

class CSorvaneApp;
class ExportJob;
struct PrintContent;

/// The samples of the view as a tab-separated CR LF text file.
void exportTxt(QWidget* parent, CSorvaneApp& app);
/// The samples of the view as an A4 PDF table, 40 samples a page.
void exportPdf(QWidget* parent, CSorvaneApp& app);
/// The graph page on one A4 landscape page; `preview` shows it in a preview window first.
void printGraph(QWidget* parent, CSorvaneApp& app, bool preview);
/// The graph page as a 32-bit uncompressed BMP picture.
void saveScreenshot(QWidget* parent, CSorvaneApp& app);

// The steps after the dialogs, for the dialogs' callbacks and for tests.

enum class OutputKind { Txt, Pdf };
/// Starts the export of the log's view into path on a worker thread; the outcome is shown in a
/// message box. The job deletes itself when done.
ExportJob* startExport(QWidget* parent, CSorvaneApp& app, OutputKind kind, const QString& path);
/// Writes the picture and shows the outcome; true when written.
bool writeScreenshot(QWidget* parent, CSorvaneApp& app, const QImage& page, const QString& path);
/// What a print of the page shows now: a copy of the log, the language, the plot's size.
PrintContent printContent(QWidget* parent, const CSorvaneApp& app);

}  // namespace sorvane
