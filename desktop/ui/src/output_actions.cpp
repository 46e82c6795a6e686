/*
 * Offers TXT and PDF export, printing, preview and BMP screenshots of the graph page. Exports run
 * as ask for a file name, check that the log has points, then hand a copy of the log to a
 * background ExportJob. Every outcome goes through message(), which keeps one box per outcome kind
 * on the parent. The save-dialog callbacks capture app by reference, so app must outlive any open
 * dialog.
 */
#include "sorvane/output_actions.h"

#include <QDateTime>
#include <QFileDialog>
#include <QMessageBox>
#include <QWidget>

#include <memory>

#include "sorvane/bmp_writer.h"
#include "sorvane/export_job.h"
#include "sorvane/graph_page.h"
#include "sorvane/log_export.h"
#include "sorvane/message_boxes.h"
#include "sorvane/print_view.h"
#include "sorvane/sorvane_app.h"

namespace sorvane {

namespace {

// Message kinds of the outputs (the graph page's own start at 200).
enum OutputMessage { kOutputNoData = 300, kOutputDone, kOutputFailed };

QString qs(const std::string& s) {
    return QString::fromStdString(s);
}

// One box of a kind at a time: a second outcome of that kind replaces the text of the first.
void message(QWidget* parent, int kind, const std::string& text) {
    // The MessageBoxes below is a temporary whose map is gone as soon as it returns, so this
    // object name is the only way back to a box it opened.
    const QString name = QStringLiteral("messageBox%1").arg(kind);
    if (auto* open = parent->findChild<QMessageBox*>(name, Qt::FindDirectChildrenOnly);
        open != nullptr && open->isVisible()) {
        open->setText(qs(text));
        open->raise();
        return;
    }
    MessageBoxes(parent).show(kind, {}, qs(text));
}

// The plot as the window shows it; the default size when there is none.
QSize plotSize(QWidget* parent) {
    // The default size is used with no parent, with no widget named "plot" in the window, or while
    // that widget still has a zero width or height.
    if (parent != nullptr) {
        if (const auto* plot = parent->window()->findChild<QWidget*>(QStringLiteral("plot"))) {
            if (plot->width() > 0 && plot->height() > 0)
                return plot->size();
        }
    }
    return {kDefaultPlotWidth, kDefaultPlotHeight};
}

// An empty name is "null" in the log itself from the first export on.
void nameNull(CSorvaneApp& app) {
    // Runs on app.loadedLog itself before startExport takes its snapshot, so the written file and
    // the loaded log both keep the new name.
    if (app.loadedLog.loggerName.empty())
        app.loadedLog.loggerName = "null";
}

// The save dialog: proposed name, default suffix, asks before replacing a file. `chosen` runs
// with the path when the user accepts; nothing happens on Cancel.
void askSaveName(QWidget* parent, const QString& proposed, const QString& suffix,
                 const QString& filter, std::function<void(const QString&)> chosen) {
    // The dialog is opened without blocking and deletes itself when closed.
    auto* dialog = new QFileDialog(parent);
    dialog->setObjectName(QStringLiteral("exportFileDialog"));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setAcceptMode(QFileDialog::AcceptSave);
    dialog->setFileMode(QFileDialog::AnyFile);
    dialog->setDefaultSuffix(suffix);
    dialog->setNameFilters({filter, QStringLiteral("All Files(*.*)")});
    dialog->selectFile(proposed);
    // fileSelected is emitted only on accept, and with parent as context the callback is dropped
    // if parent is destroyed first.
    QObject::connect(dialog, &QFileDialog::fileSelected, parent,
                     [chosen = std::move(chosen)](const QString& path) { chosen(path); });
    dialog->open();
}

QString now(const QString& format) {
    return QDateTime::currentDateTime().toString(format);
}

void runExport(QWidget* parent, CSorvaneApp& app, OutputKind kind, const QString& path) {
    // An empty log gets its message here and no job is started. The worker can still report NoData
    // on its own.
    if (app.loadedLog.pointCount() == 0) {
        message(parent, kOutputNoData,
                kind == OutputKind::Pdf ? pdfNoDataMessage(app.language)
                                        : txtNoDataMessage(app.language));
        return;
    }
    startExport(parent, app, kind, path);
}

}  // namespace

ExportJob* startExport(QWidget* parent, CSorvaneApp& app, OutputKind kind, const QString& path) {
    nameNull(app);
    // The worker writes from its own copy: loading another file meanwhile changes nothing.
    auto snapshot = std::make_shared<const LoadedLog>(app.loadedLog);
    const PlotView range = exportRange(*snapshot);
    const int language = app.language;
    const std::string file = path.toStdString();
    ExportJob::Work work = [snapshot, range, language, file, kind](const ExportProgress& progress) {
        return kind == OutputKind::Pdf ? ExportPdf(*snapshot, range, language, file, progress)
                                       : ExportTxt(*snapshot, range, language, file, progress);
    };
    const QString label = kind == OutputKind::Pdf ? QStringLiteral("PDF") : QStringLiteral("TXT");
    // The job's title is the kind followed by the path, for example "PDF: " and then the chosen
    // file.
    auto* job = new ExportJob(parent, label + QStringLiteral(": ") + path, std::move(work));
    // The handler reads job->result() after finished, so the outcome is final by then. A cancelled
    // export shows no box at all.
    QObject::connect(job, &ExportJob::finished, parent, [job, parent, kind, language, file] {
        const ExportResult& r = job->result();
        switch (r.status) {
            case ExportStatus::Written:
                message(parent, kOutputDone,
                        kind == OutputKind::Pdf ? pdfWrittenMessage(language)
                                                : txtWrittenMessage(language));
                break;
            case ExportStatus::NoData:
                message(parent, kOutputNoData,
                        kind == OutputKind::Pdf ? pdfNoDataMessage(language)
                                                : txtNoDataMessage(language));
                break;
            case ExportStatus::Cancelled:
                break;
            case ExportStatus::Failed:
                message(parent, kOutputFailed, exportFailedMessage(language, file, r.error));
                break;
        }
    });
    job->start();
    return job;
}

bool writeScreenshot(QWidget* parent, CSorvaneApp& app, const QImage& page, const QString& path) {
    // A failure with an empty error text is reported as "no picture".
    const ExportResult r = SaveBmp(page, path.toStdString());
    if (r.ok()) {
        message(parent, kOutputDone, bmpWrittenMessage(app.language));
        return true;
    }
    message(parent, kOutputFailed,
            exportFailedMessage(app.language, path.toStdString(),
                                r.error.empty() ? std::string("no picture") : r.error));
    return false;
}

void exportTxt(QWidget* parent, CSorvaneApp& app) {
    // The proposed name is a timestamp with no suffix. The dialog's default suffix adds ".txt"
    // when the user types none.
    askSaveName(parent, now(QStringLiteral("yyyyMMdd_HHmmss")), QStringLiteral("txt"),
                QStringLiteral("TXT File(*.txt)"), [parent, &app](const QString& path) {
                    runExport(parent, app, OutputKind::Txt, path);
                });
}

void exportPdf(QWidget* parent, CSorvaneApp& app) {
    // The PDF name already carries ".pdf", so the default suffix is not needed for the proposed
    // name.
    askSaveName(
        parent, now(QStringLiteral("yyyyMMdd_HHmmss")) + QStringLiteral(".pdf"),
        QStringLiteral("pdf"), QStringLiteral("pdf File(*.pdf)"),
        [parent, &app](const QString& path) { runExport(parent, app, OutputKind::Pdf, path); });
}

PrintContent printContent(QWidget* parent, const CSorvaneApp& app) {
    const QSize plot = plotSize(parent);
    // The log is copied and the plot size fixed at the time of the call, so later loads or resizes
    // do not change what is printed.
    return {std::make_shared<const LoadedLog>(app.loadedLog), app.language, plot.width(),
            plot.height()};
}

void printGraph(QWidget* parent, CSorvaneApp& app, bool preview) {
    // The page as it is now, like a capture taken when the button was pressed.
    auto* frame = new CPrintFrame(parent, printContent(parent, app));
    if (preview)
        frame->preview();
    else
        frame->print();
}

void saveScreenshot(QWidget* parent, CSorvaneApp& app) {
    const QSize plot = plotSize(parent);
    // The page is rendered before the dialog opens and captured by value, so the file holds the
    // graph as it was when the action started.
    const QImage page = renderGraphPage(app.loadedLog, app.language, plot.width(), plot.height());
    askSaveName(parent, now(QStringLiteral("yyyyMMddHHmmss")), QStringLiteral("bmp"),
                QStringLiteral("bmp File(*.bmp)"), [parent, &app, page](const QString& path) {
                    writeScreenshot(parent, app, page, path);
                });
}

}  // namespace sorvane
