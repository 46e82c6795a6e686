#pragma once
// The graph page's outputs: TXT and PDF export, print and preview, the BMP picture. Each asks for
// what it needs (a file name, a printer), takes the log, the language and the zoomed range from
// the app and reports the result in a message box. The page image comes from the core's
// renderers, never from the screen, so a covered window prints the same.

class QWidget;

namespace sorvane {

class CSorvaneApp;

/// The samples of the view as a tab-separated CR LF text file.
void exportTxt(QWidget* parent, CSorvaneApp& app);
/// The samples of the view as an A4 PDF table, 40 samples a page.
void exportPdf(QWidget* parent, CSorvaneApp& app);
/// The graph page on one A4 landscape page; `preview` shows it in a preview window first.
void printGraph(QWidget* parent, CSorvaneApp& app, bool preview);
/// The graph page as a 32-bit uncompressed BMP picture.
void saveScreenshot(QWidget* parent, CSorvaneApp& app);

}  // namespace sorvane
