// The window's outputs from the button to the message: the save dialogs (proposed name, suffix),
// the no-data message after the dialog, the export on its worker over a copy of the log, the
// failure message, the BMP picture and the preview window made and released per use.

#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>
#include <QPointer>
#include <QPrintDialog>
#include <QPrinter>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>
#include <QWidget>

#include <gtest/gtest.h>

#include "export_test_support.h"
#include "sorvane/export_job.h"
#include "sorvane/graph_page.h"
#include "sorvane/output_actions.h"
#include "sorvane/print_view.h"
#include "sorvane/sorvane_app.h"

namespace {

using namespace exporttest;

// Each test gets a fresh folder, a bare parent widget and an app whose loaded log starts empty.
// Dialogs, message boxes and print frames are looked up as children of page, so each one the flow
// makes must be parented to it. Members are destroyed in reverse order, so app and page go before
// the folder they may still write into.
class OutputFlowTest : public ::testing::Test {
protected:
    // Replaces the app's log with one read back from a freshly written .lls in the private folder.
    // The .lls is built from the given type, format, name and count of series samples, and the
    // app's current language is passed along.
    void load(int type, int format, const std::string& name, int samples) {
        app.loadedLog = loaded(dir, llsFile(type, format, name, series(samples)), app.language);
    }
    QFileDialog* dialog() {
        return page.findChild<QFileDialog*>(QStringLiteral("exportFileDialog"));
    }
    /// Accepts the open save dialog with a file name in the private folder.
    void choose(const std::string& name) {
        QFileDialog* d = dialog();
        ASSERT_NE(d, nullptr);
        d->selectFile(QString::fromStdString(dir.file(name)));
        static_cast<QDialog*>(d)->accept();
    }
    /// Waits for the message box of that kind and returns its text.
    QString messageText(int kind) {
        // Message boxes are told apart by object name, "messageBox" followed by the kind number;
        // kDone, for example, gives "messageBox301".
        const QString name = QStringLiteral("messageBox%1").arg(kind);
        QMessageBox* box = nullptr;
        // qWaitFor keeps processing events until the box appears or its timeout passes. An empty
        // string then makes the caller's comparison fail instead of dereferencing null.
        const bool shown = QTest::qWaitFor([&] {
            box = page.findChild<QMessageBox*>(name);
            return box != nullptr;
        });
        return shown ? box->text() : QString();
    }
    void finish(sorvane::ExportJob* job) {
        // The spy records the job's finished signal, and wait spins the event loop for up to 60 s,
        // which also covers the 3000-sample PDF.
        QSignalSpy done(job, &sorvane::ExportJob::finished);
        ASSERT_TRUE(done.wait(60000));
    }

    TempDir dir;
    QWidget page;
    sorvane::CSorvaneApp app;
};

// Kinds of message box, as used in the object names that messageText searches for.
constexpr int kNoData = 300, kDone = 301, kFailed = 302;

TEST_F(OutputFlowTest, TxtThroughTheSaveDialog) {
    load(2, 1, "Flow", 5);
    sorvane::exportTxt(&page, app);
    QFileDialog* d = dialog();
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->acceptMode(), QFileDialog::AcceptSave);
    EXPECT_EQ(d->defaultSuffix(), QStringLiteral("txt"));
    EXPECT_FALSE(d->testOption(QFileDialog::DontConfirmOverwrite));
    EXPECT_TRUE(d->nameFilters().contains(QStringLiteral("TXT File(*.txt)")));
    // The proposed name is eight digits, an underscore, six digits and ".txt". Only the file name
    // is checked, so the folder the dialog proposes does not matter.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^\\d{8}_\\d{6}\\.txt$"))
                    .match(QFileInfo(d->selectedFiles().value(0)).fileName())
                    .hasMatch())
        << d->selectedFiles().value(0).toStdString();
    // No suffix is given: the dialog's default suffix turns "flow" into flow.txt, the file read
    // below.
    choose("flow");

    EXPECT_EQ(messageText(kDone), QStringLiteral("Export the TXT file successfully!"));
    const std::string written = readText(dir.file("flow.txt"));
    const std::string direct = dir.file("direct.txt");
    // The window's file must equal, byte for byte, what ExportTxt writes directly for the same log
    // with language 0.
    ASSERT_TRUE(sorvane::ExportTxt(app.loadedLog, app.loadedLog.view(), 0, direct).ok());
    EXPECT_EQ(written, readText(direct));
}

TEST_F(OutputFlowTest, NoDataMessageComesAfterTheDialogAndNothingIsWritten) {
    app.language = 1;
    sorvane::exportPdf(&page, app);
    ASSERT_NE(dialog(), nullptr);
    EXPECT_EQ(dialog()->defaultSuffix(), QStringLiteral("pdf"));
    // No log is loaded, yet no message may appear before the user has answered the dialog.
    EXPECT_EQ(page.findChild<QMessageBox*>(), nullptr);
    choose("nothing.pdf");
    EXPECT_EQ(messageText(kNoData), QStringLiteral("不能导出PDF文件!"));
    EXPECT_FALSE(std::filesystem::exists(dir.file("nothing.pdf")));
}

TEST_F(OutputFlowTest, CancelledDialogDoesNothing) {
    load(2, 1, "Cancel", 3);
    sorvane::exportTxt(&page, app);
    ASSERT_NE(dialog(), nullptr);
    dialog()->reject();
    // Lets any reaction queued by the rejection run before checking that none produced a message
    // or a file; in.lls is the log that load wrote.
    QCoreApplication::processEvents();
    EXPECT_EQ(page.findChild<QMessageBox*>(), nullptr);
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"in.lls"}));
}

TEST_F(OutputFlowTest, ExportWritesTheLogAsItWasWhenStarted) {
    load(2, 1, "First", 3000);
    // The job is started directly with a target, without a dialog; the returned job's finished
    // signal is awaited below.
    auto* job = sorvane::startExport(&page, app, sorvane::OutputKind::Pdf,
                                     QString::fromStdString(dir.file("first.pdf")));
    // Loading another file while the worker runs changes nothing in what it writes.
    load(2, 1, "Second", 2);
    finish(job);
    EXPECT_EQ(messageText(kDone), QStringLiteral("Export PDF file successfully!"));
    // 75 pages can only come from the 3000-sample first log, not the 2-sample second one, and page
    // one names the first logger.
    EXPECT_EQ(pdfPages(dir.file("first.pdf")), 75);
    EXPECT_NE(pdfText(dir.file("first.pdf"), 1).find("First"), std::string::npos);
}

// A print takes the page as it is now without copying the samples on the window thread; a
// real-time sample appended afterwards is not in it.
TEST_F(OutputFlowTest, PrintSharesTheSamplesAndKeepsThemAsTheyWere) {
    load(2, 1, "Shared", 3000);
    const sorvane::PrintContent content = sorvane::printContent(&page, app);
    ASSERT_NE(content.log, nullptr);
    // The same data pointer shows that the print content shares the app's stamp storage instead of
    // holding a copy of its own.
    EXPECT_EQ(content.log->stamps().data(), app.loadedLog.stamps().data());
    std::uint8_t record[8];
    // A format-1 record one minute after the last sample is encoded into the 8 bytes that format
    // uses, then appended as a real-time sample would be.
    protocol::encodeSampleRecord({app.loadedLog.stamp(2999) + 60, {1, 2, 0, 0}}, 1, record);
    app.loadedLog.appendSample(std::span(record, 8), 1);
    EXPECT_EQ(app.loadedLog.sampleCount(), 3001u);
    // The content still sees 3000 samples, although the app's log now has 3001.
    EXPECT_EQ(content.log->sampleCount(), 3000u);
}

TEST_F(OutputFlowTest, EmptyNameBecomesNullInTheLogItself) {
    load(2, 1, "", 2);
    // Building the file with "" and then clearing loggerName gives the empty name both ways it can
    // arise.
    app.loadedLog.loggerName.clear();
    finish(sorvane::startExport(&page, app, sorvane::OutputKind::Txt,
                                QString::fromStdString(dir.file("null.txt"))));
    // The export writes "null" into the app's own log, not only into the file.
    EXPECT_EQ(app.loadedLog.loggerName, "null");
    EXPECT_EQ(readText(dir.file("null.txt")).substr(0, 8), "\t\tnull\r\n");
}

TEST_F(OutputFlowTest, FailureIsReportedAndLeavesNoFile) {
    load(2, 1, "Fail", 3);
    const std::string target = dir.file("missing/out.txt");
    finish(
        sorvane::startExport(&page, app, sorvane::OutputKind::Txt, QString::fromStdString(target)));
    // The folder "missing" does not exist, so the write fails and the failure message starts with
    // the target path.
    const QString text = messageText(kFailed);
    EXPECT_TRUE(
        text.startsWith(QStringLiteral("Cannot write the file ") + QString::fromStdString(target)))
        << text.toStdString();
    // Neither the file nor its folder was created.
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"in.lls"}));
}

TEST_F(OutputFlowTest, BmpThroughTheSaveDialog) {
    load(4, 4, "Picture", 20);
    // Even with a file name set, the proposed name checked below is fourteen digits and ".bmp".
    app.loadedLog.fileName = "picture.lls";
    sorvane::saveScreenshot(&page, app);
    ASSERT_NE(dialog(), nullptr);
    EXPECT_EQ(dialog()->defaultSuffix(), QStringLiteral("bmp"));
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^\\d{14}\\.bmp$"))
                    .match(QFileInfo(dialog()->selectedFiles().value(0)).fileName())
                    .hasMatch());
    choose("picture");
    EXPECT_EQ(messageText(kDone), QStringLiteral("Screenshot successed"));
    const std::string bytes = readText(dir.file("picture.bmp"));
    // No plot widget here: the picture has the plot's default size.
    const QSize size = sorvane::graphPageSize(907, 322);
    // A 54-byte header (14-byte file header plus 40-byte info header) and 4 bytes per pixel, so a
    // w by h picture takes 54 + 4·w·h bytes.
    EXPECT_EQ(bytes.size(), 54u + 4u * size.width() * size.height());
}

TEST_F(OutputFlowTest, PreviewIsMadePerUseAndReleasedWhenClosed) {
    load(1, 2, "Preview", 30);
    // true asks for the preview; the print dialog test below passes false.
    sorvane::printGraph(&page, app, true);
    auto* preview = page.findChild<sorvane::CPreviewPrint*>(QStringLiteral("printPreview"));
    ASSERT_NE(preview, nullptr);
    EXPECT_EQ(preview->windowTitle(), QStringLiteral("Print Preview"));
    // The QPointer becomes null once the frame is deleted, which is how its release is observed.
    QPointer<sorvane::CPrintFrame> frame = page.findChild<sorvane::CPrintFrame*>();
    ASSERT_FALSE(frame.isNull());
    EXPECT_EQ(frame->printer().pageLayout().orientation(), QPageLayout::Landscape);
    EXPECT_EQ(frame->printer().pageLayout().pageSize().id(), QPageSize::A4);

    // A second preview gets a frame of its own.
    sorvane::printGraph(&page, app, true);
    // Each call adds a frame of its own, so two previews hold two frames.
    EXPECT_EQ(page.findChildren<sorvane::CPrintFrame*>().size(), 2);

    // Closing the first preview deletes only its own frame; the second preview's frame stays.
    preview->close();
    EXPECT_TRUE(QTest::qWaitFor([&] { return frame.isNull(); }));
    EXPECT_EQ(page.findChildren<sorvane::CPrintFrame*>().size(), 1);
}

TEST_F(OutputFlowTest, PrintDialogIsMadePerUseAndReleasedWhenCancelled) {
    load(2, 1, "Print", 5);
    sorvane::printGraph(&page, app, false);
    auto* dialog = page.findChild<QPrintDialog*>(QStringLiteral("printDialog"));
    ASSERT_NE(dialog, nullptr);
    QPointer<sorvane::CPrintFrame> frame = page.findChild<sorvane::CPrintFrame*>();
    ASSERT_FALSE(frame.isNull());
    EXPECT_EQ(frame->printer().pageLayout().orientation(), QPageLayout::Landscape);
    // The graph prints as a single page.
    EXPECT_EQ(dialog->maxPage(), 1);
    dialog->reject();
    // Rejecting the dialog releases both the frame and the dialog itself.
    EXPECT_TRUE(QTest::qWaitFor([&] { return frame.isNull(); }));
    EXPECT_EQ(page.findChild<QPrintDialog*>(), nullptr);
}

}  // namespace
