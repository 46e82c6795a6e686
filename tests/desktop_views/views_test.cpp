// The Data Graphic tab offscreen: the file tree's order and link rule and its double-click
// rule, the data list's cells and cached row count, the plot's zoom, reset and click through
// mouse events, the toolbar's pictures, captions and commands with the port closed, and a log
// named on the command line.

#include <QAction>
#include <QFileDialog>
#include <QHeaderView>
#include <QMessageBox>
#include <QSignalSpy>
#include <QTabWidget>
#include <QTableView>
#include <QToolBar>
#include <QtTest>

#include <cstdio>
#include <memory>

#include "desktop_ui_support.h"
#include "sorvane/coordinate_graphs.h"
#include "sorvane/data_graphic_tab.h"
#include "sorvane/data_list.h"
#include "sorvane/data_list_cells.h"
#include "sorvane/file_list.h"
#include "sorvane/gr_left_dlg.h"
#include "sorvane/graphic_dlg.h"
#include "sorvane/link_session.h"
#include "sorvane/link_timer.h"
#include "sorvane/log_render.h"
#include "sorvane/log_setting_dlg.h"
#include "sorvane/realtime_run.h"
#include "sorvane/serial_data_dlg.h"
#include "sorvane/sorvane_app.h"
#include "sorvane/sorvane_dlg.h"
#include "views_support.h"

using namespace sorvane;
using sorvane::test::shownBox;
using sorvane::test::TempHome;
using sorvane::views_test::llsBytes;
using sorvane::views_test::writeFile;

namespace {

// The tab with all its views over a temporary home; nothing is connected.
struct Views {
    // Members are declared in build order: the home and application come first, and the tab is
    // built last over the settings and session. Destruction runs the other way, so the tab goes
    // before the settings it holds by reference, and the temporary home outlives every view that
    // reads from it.
    TempHome home;
    CSorvaneApp app;
    // These timers are shared by the session and the tab, so link and page time move only when a
    // test calls advance.
    ManualTimers timers;
    std::unique_ptr<LinkSession> session;
    std::unique_ptr<CLogSettingDlg> settings;
    std::unique_ptr<DataGraphicTab> tab;

    // `prepare` runs after the home is filled but before any view exists. Files it writes are
    // therefore already listed when the tree is first built, with no RefreshTree needed.
    explicit Views(int language = 0, const std::function<void(const QString&)>& prepare = {}) {
        home.fill(app, language);
        if (prepare)
            prepare(home.path());
        // The session is never opened, so every logger command finds the port closed.
        session = std::make_unique<LinkSession>(nullptr, &timers);
        settings = std::make_unique<CLogSettingDlg>(app, session.get());
        // The settings dialog must exist before the tab, because the tab keeps a reference to it.
        tab = std::make_unique<DataGraphicTab>(app, *settings, &timers);
        // The tab is shown at a fixed size, so the click points and page grabs below always meet
        // the same layout.
        tab->resize(1400, 800);
        tab->show();
    }
    // Closing the boxes here keeps a message left open by one test from being counted by the next.
    ~Views() { sorvane::test::closeBoxes(); }

    QString files() const { return home.path() + "/Files"; }
    CFileList& fileList() { return tab->leftPanel().fileList(); }
    CDataList& dataList() { return tab->leftPanel().dataList(); }
    CCoordinateGraphs& plot() { return tab->plot(); }
    CGraphicDlg& page() { return tab->graphPage(); }
    // The cell is read through the model's DisplayRole, the text the table shows. A series that
    // the type or record format lacks reads as an empty string.
    QString cell(int row, int column) {
        return dataList()
            .model()
            .data(dataList().model().index(row, column), Qt::DisplayRole)
            .toString();
    }
    /// Writes a log under Files/ and loads it.
    bool load(const QByteArray& bytes, const QString& name = "log.lls") {
        // The name is relative to Files/, and a second load under the same name overwrites the
        // file. The write is checked before OpenFile is tried, so a failed write returns false
        // without loading.
        const QString path = files() + "/" + name;
        return writeFile(path, bytes) && fileList().OpenFile(path);
    }
};

// Returns the column-0 texts in the tree's current child order, so a comparison checks the sort as
// well as the contents.
QStringList childTexts(QTreeWidgetItem* item) {
    QStringList out;
    for (int i = 0; i < item->childCount(); ++i)
        out << item->child(i)->text(0);
    return out;
}

// Double-clicks with the left button and no modifier, at a point in viewport coordinates.
void doubleClick(QWidget* viewport, QPoint at) {
    QTest::mouseDClick(viewport, Qt::LeftButton, Qt::NoModifier, at);
}

}  // namespace

class ViewsTest : public QObject {
    Q_OBJECT
private slots:
    void treeSortedWithoutCaseAndWithoutLinks();
    void doubleClickOpensOnlyOnLabelOrIcon();
    void dataListCellsFollowTheType_data();
    void dataListCellsFollowTheType();
    void rowCountChangesOnlyThroughRefreshCount();
    void fahrenheitRetitlesColumns();
    void chineseHeadings();
    void backBufferFollowsSizeAndRatio();
    void dragZoomsAndRightClickResets();
    void dragLeftOfAxisDoesNotZoom();
    void rightClickBeforeAnyPressKeepsView();
    void zoomToOnePointCannotMagnify();
    void clickSelectsMatchingRow();
    void toolbarCommandsAndCaptions_data();
    void toolbarCommandsAndCaptions();
    void toolbarPicturesLookup();
    void refreshPeriodClamped_data();
    void refreshPeriodClamped();
    void portClosedRefusesLoggerCommands();
    void summaryAndCaptionShowTheLog();
    void commandLineOpensLog();
};

void ViewsTest::treeSortedWithoutCaseAndWithoutLinks() {
    // The symlink targets sit outside the home. The expected child lists hold neither linkedDir
    // nor linked.lls, so links are left out of the tree.
    QTemporaryDir outside;
    QDir().mkpath(outside.path() + "/secret");
    writeFile(outside.path() + "/secret/x.lls", llsBytes(2, 1, 3));
    Views v(0, [&](const QString& home) {
        const QString f = home + "/Files";
        for (const char* dir : {"c", "Beta", "c/inner"})
            QDir().mkpath(f + "/" + dir);
        for (const char* file : {"b.lls", "A.lls", "c/Z.lls", "c/a.lls", "c/inner/m.lls"})
            writeFile(f + "/" + file, llsBytes(2, 1, 1));
        QFile::link(outside.path() + "/secret", f + "/linkedDir");
        QFile::link(outside.path() + "/secret/x.lls", f + "/linked.lls");
    });
    QTreeWidget& tree = v.fileList().tree();
    QCOMPARE(tree.topLevelItemCount(), 1);
    QTreeWidgetItem* root = tree.topLevelItem(0);
    QCOMPARE(root->text(0), QString("Files"));
    // Folders and files share one sort, without case. For example, "b.lls" comes before "Beta"
    // because '.' sorts before 'e' once both start with 'b'.
    QCOMPARE(childTexts(root), (QStringList{"A.lls", "b.lls", "Beta", "c"}));
    // "c" is the fourth child under the order checked just above.
    QTreeWidgetItem* c = root->child(3);
    QCOMPARE(childTexts(c), (QStringList{"a.lls", "inner", "Z.lls"}));
    QCOMPARE(childTexts(c->child(1)), QStringList{"m.lls"});
    // Every folder is shown open; each item carries its full path.
    for (QTreeWidgetItem* folder : {root, c, c->child(1), root->child(2)})
        QVERIFY(folder->isExpanded());
    QCOMPARE(c->child(2)->data(0, CFileList::kPathRole).toString(), v.files() + "/c/Z.lls");
    // Only items under the root carry a path. The root "Files" item has none.
    QVERIFY(!root->data(0, CFileList::kPathRole).isValid());

    // A new file shows after RefreshTree, in its place.
    writeFile(v.files() + "/B2.lls", llsBytes(2, 1, 1));
    v.fileList().RefreshTree();
    // "B2.lls" lands between "b.lls" ('.' before '2') and "Beta" ('2' before 'e').
    QCOMPARE(childTexts(tree.topLevelItem(0)),
             (QStringList{"A.lls", "b.lls", "B2.lls", "Beta", "c"}));
}

void ViewsTest::doubleClickOpensOnlyOnLabelOrIcon() {
    Views v(0, [](const QString& home) {
        QDir().mkpath(home + "/Files/AB12345678");
        writeFile(home + "/Files/AB12345678/AB12345678_20200101_000000.lls", llsBytes(1, 2, 20));
    });
    FileTree& tree = v.fileList().tree();
    QWidget* viewport = tree.viewport();
    QTreeWidgetItem* root = tree.topLevelItem(0);
    // The folder is the root's only child, and the file is the folder's only child.
    QTreeWidgetItem* folder = root->child(0);
    QTreeWidgetItem* file = folder->child(0);
    const QRect fileRow = tree.visualItemRect(file);
    // The points below take the label to start 26 pixels into the row and place the icon about 14
    // pixels in. The label width measured here marks where the text ends.
    const int labelWidth = tree.fontMetrics().horizontalAdvance(file->text(0));

    // Right of the label, on the same row: nothing opens.
    tree.setColumnWidth(0, 1200);
    doubleClick(viewport, QPoint(fileRow.left() + 26 + labelWidth + 120, fileRow.center().y()));
    QVERIFY(v.app.loadedLog.empty());
    QVERIFY(v.app.loadedLog.filePath.empty());

    // The folder's label sets the path but opens nothing; the root does neither.
    const QRect folderRow = tree.visualItemRect(folder);
    // At 40 pixels into its row, the point lies on the folder's label.
    doubleClick(viewport, QPoint(folderRow.left() + 40, folderRow.center().y()));
    QCOMPARE(QString::fromStdString(v.app.loadedLog.filePath), v.files() + "/AB12345678");
    QVERIFY(v.app.loadedLog.empty());
    // The double-click leaves the folder expanded.
    QVERIFY(folder->isExpanded());
    // The path is cleared so the next check shows whether the root sets it.
    v.app.loadedLog.filePath.clear();
    const QRect rootRow = tree.visualItemRect(root);
    doubleClick(viewport, QPoint(rootRow.left() + 40, rootRow.center().y()));
    QVERIFY(v.app.loadedLog.filePath.empty());

    // On the file's label it loads, and fileName becomes the item's text.
    doubleClick(viewport, QPoint(fileRow.left() + 26 + labelWidth / 2, fileRow.center().y()));
    QCOMPARE(v.app.loadedLog.sampleCount(), std::size_t{20});
    QCOMPARE(QString::fromStdString(v.app.loadedLog.fileName), file->text(0));
    QCOMPARE(v.dataList().model().rowCount(), 20);
    QCOMPARE(v.page().captionText(), "Cold room/" + file->text(0));
    // Its trace reached the monitor.
    QVERIFY(v.settings->monitor().receiveDump().startsWith("OpenFile开始"));

    // The icon opens it too.
    v.app.loadedLog.clearSamples();
    // Checking the hit test on its own separates a wrong hit area from a failure to open.
    QVERIFY(tree.hitsIconOrLabel(QPoint(fileRow.left() + 14, fileRow.center().y())));
    doubleClick(viewport, QPoint(fileRow.left() + 14, fileRow.center().y()));
    QCOMPARE(v.app.loadedLog.sampleCount(), std::size_t{20});
}

void ViewsTest::dataListCellsFollowTheType_data() {
    QTest::addColumn<int>("type");
    QTest::addColumn<int>("format");
    // Each row holds nine cells: number, date, time, CH1, CH2, DP1, CH3, CH4, DP2. Row index 3 is
    // numbered "4".
    QTest::addColumn<QStringList>("row3");
    // Row 3: CH1 20.3, CH2 53.0, CH3 10.0, CH4 40.0; DP1 10.4, DP2 -3.0.
    QTest::newRow("type 1: CH1, CH2 and DP1")
        << 1 << 2 << QStringList{"4", "2020-01-01", "00:03:00", "20.3", "53.0", "10.4", "", "", ""};
    // Type 2 with record format 1 shows only CH1, so CH2 and every derived column stay empty.
    QTest::newRow("record format 1 leaves CH2 empty")
        << 2 << 1 << QStringList{"4", "2020-01-01", "00:03:00", "20.3", "", "", "", "", ""};
    QTest::newRow("type 4: all six")
        << 4 << 4 << QStringList{"4",    "2020-01-01", "00:03:00", "20.3", "53.0",
                                 "10.4", "10.0",       "40.0",     "-3.0"};
    // Type 5 fills all four channels but leaves both dew-point columns empty.
    QTest::newRow("type 5: four channels, no dew point")
        << 5 << 4
        << QStringList{"4", "2020-01-01", "00:03:00", "20.3", "53.0", "", "10.0", "40.0", ""};
}

void ViewsTest::dataListCellsFollowTheType() {
    QFETCH(int, type);
    QFETCH(int, format);
    QFETCH(QStringList, row3);
    // Under the German locale, the check proves the process really writes a decimal comma. The
    // row3 expectations use points all the same, so the cells must be formatted without depending
    // on that locale.
    if (qEnvironmentVariable("LC_ALL") == QLatin1String("de_DE.UTF-8")) {
        // The German run must really have the locale that writes a decimal comma.
        char text[16];
        std::snprintf(text, sizeof text, "%.1f", 1.5);
        QCOMPARE(QByteArray(text), QByteArray("1,5"));
    }
    Views v;
    QVERIFY(v.load(llsBytes(type, format, 10)));
    QCOMPARE(v.dataList().model().rowCount(), 10);
    // The column count stays nine for every type and format; absent series only leave cells empty.
    QCOMPARE(v.dataList().model().columnCount(), 9);
    QStringList cells;
    for (int c = 0; c < 9; ++c)
        cells << v.cell(3, c);
    QCOMPARE(cells, row3);
    // Fixed row heights and widths: the table never measures its rows.
    QCOMPARE(v.dataList().view().verticalHeader()->sectionResizeMode(0), QHeaderView::Fixed);
    QVERIFY(v.dataList().view().columnWidth(1) >= 70);
    QCOMPARE(v.dataList().view().columnWidth(0), 35);
}

// Appending to or clearing the log never changes the model's row count by itself.
void ViewsTest::rowCountChangesOnlyThroughRefreshCount() {
    Views v;
    QVERIFY(v.load(llsBytes(1, 2, 5)));
    QCOMPARE(v.dataList().model().rowCount(), 5);
    // A sample added to the log shows only after RefreshCount.
    std::uint8_t record[8] = {};
    // The record is stamped at minute 100 with CH1 = 250, which should show as "25.0" in row 5,
    // column 3.
    protocol::encodeSampleRecord({views_test::minuteStamp(100), {250, 600, 0, 0}}, 2, record);
    v.app.loadedLog.appendSample(record, 2);
    QCOMPARE(v.dataList().model().rowCount(), 5);
    v.dataList().RefreshCount();
    QCOMPARE(v.dataList().model().rowCount(), 6);
    QCOMPARE(v.cell(5, 3), QString("25.0"));
    // Rows the log no longer holds stay empty until the next RefreshCount.
    v.app.loadedLog.clearSamples();
    // Even after the log is cleared, the cached count still reports 6 rows. The cells of those
    // rows read empty until RefreshCount brings the count to 0.
    QCOMPARE(v.dataList().model().rowCount(), 6);
    QCOMPARE(v.cell(2, 1), QString());
    v.dataList().RefreshCount();
    QCOMPARE(v.dataList().model().rowCount(), 0);
}

void ViewsTest::fahrenheitRetitlesColumns() {
    Views v;
    // Before any log is loaded, the temperature heading is the Celsius one. Loading a log stored
    // in Fahrenheit retitles it, and the header data returns the same text as heading().
    QCOMPARE(v.dataList().model().heading(3), QString("\tC"));
    QVERIFY(v.load(llsBytes(1, 2, 3, true)));
    QCOMPARE(v.dataList().model().heading(3), QString(" F"));
    QCOMPARE(v.dataList().model().heading(4), QString(" %RH"));
    QCOMPARE(v.dataList().model().headerData(3, Qt::Horizontal, Qt::DisplayRole).toString(),
             QString(" F"));
}

void ViewsTest::chineseHeadings() {
    // Language 1 is the Chinese captions. Both left-panel tab titles carry six leading spaces.
    Views v(1);
    QCOMPARE(v.dataList().model().heading(1), QString("\t日期"));
    QCOMPARE(v.dataList().model().heading(2), QString("\t时间"));
    QCOMPARE(v.dataList().model().heading(3), QString("\t℃"));
    QCOMPARE(v.tab->leftPanel().tabs().tabText(0), QString("      文件列表"));
    QCOMPARE(v.tab->leftPanel().tabs().tabText(1), QString("      数据列表"));
}

void ViewsTest::backBufferFollowsSizeAndRatio() {
    Views v;
    CCoordinateGraphs& plot = v.plot();
    plot.resize(640, 300);
    const qreal ratio = plot.devicePixelRatioF();
    // The suite also runs at a scale factor of 2 (a high-density screen).
    if (qEnvironmentVariable("QT_SCALE_FACTOR") == QLatin1String("2"))
        QCOMPARE(ratio, 2.0);
    // The buffer is kept in device pixels: the widget size times the ratio, with that ratio set on
    // the image. Resizing the widget resizes the buffer.
    QCOMPARE(plot.backBuffer().size(), (QSizeF(640, 300) * ratio).toSize());
    QCOMPARE(plot.backBuffer().devicePixelRatio(), ratio);
    plot.resize(900, 420);
    QCOMPARE(plot.backBuffer().size(), (QSizeF(900, 420) * ratio).toSize());
    // The buffer holds what the core renderer draws for this log and size, at full density.
    QVERIFY(v.load(llsBytes(1, 2, 50)));
    // The expected image uses the same physical size and ratio, so RenderPlot's logical 900 × 420
    // drawing fills it exactly as it fills the plot's buffer.
    QImage expected((QSizeF(900, 420) * ratio).toSize(), QImage::Format_ARGB32_Premultiplied);
    expected.setDevicePixelRatio(ratio);
    {
        QPainter painter(&expected);
        RenderPlot(painter, v.app.loadedLog, 0, 900, 420);
    }
    // Both images are converted to RGB32, so only colours are compared, not formats.
    QCOMPARE(plot.backBuffer().convertToFormat(QImage::Format_RGB32),
             expected.convertToFormat(QImage::Format_RGB32));
}

void ViewsTest::dragZoomsAndRightClickResets() {
    Views v;
    QVERIFY(v.load(llsBytes(1, 2, 100)));
    CCoordinateGraphs& plot = v.plot();
    plot.resize(1000, 400);
    const QImage before = plot.backBuffer();
    // From left of the axis to x 200 on a 1000-pixel plot: from 48, 152 / 899 of the points.
    QTest::mousePress(&plot, Qt::LeftButton, Qt::NoModifier, QPoint(20, 200));
    QTest::mouseMove(&plot, QPoint(120, 220));
    QVERIFY(plot.dragging());
    QVERIFY(plot.frame() != plot.backBuffer());  // the selection rectangle
    QTest::mouseRelease(&plot, Qt::LeftButton, Qt::NoModifier, QPoint(200, 220));
    QVERIFY(!plot.dragging());
    // The press left of the axis counts as the axis at x 48. 152 / 899 of 100 points rounds down
    // to the 16 points from 0.
    QCOMPARE(v.app.loadedLog.view(), (PlotView{0, 16}));
    QVERIFY(plot.backBuffer() != before);
    // Once the drag ends, the shown frame is the buffer again, without the rectangle.
    QCOMPARE(plot.frame(), plot.backBuffer());

    // The second zoom narrows the current view.
    QTest::mousePress(&plot, Qt::LeftButton, Qt::NoModifier, QPoint(497, 200));
    QTest::mouseRelease(&plot, Qt::LeftButton, Qt::NoModifier, QPoint(947, 200));
    QCOMPARE(v.app.loadedLog.view(), (PlotView{8, 8}));

    QTest::mousePress(&plot, Qt::RightButton, Qt::NoModifier, QPoint(500, 200));
    QCOMPARE(v.app.loadedLog.view(), (PlotView{0, 100}));
    // The right click restores the full 100 points, and the buffer matches the first unzoomed
    // image pixel for pixel.
    QCOMPARE(plot.backBuffer(), before);
}

void ViewsTest::dragLeftOfAxisDoesNotZoom() {
    Views v;
    QVERIFY(v.load(llsBytes(1, 2, 100)));
    v.plot().resize(1000, 400);
    // Both press and release lie left of the axis at 48, so there is no zoom and no "Can't"
    // message.
    QTest::mousePress(&v.plot(), Qt::LeftButton, Qt::NoModifier, QPoint(5, 200));
    QTest::mouseRelease(&v.plot(), Qt::LeftButton, Qt::NoModifier, QPoint(40, 200));
    QCOMPARE(v.app.loadedLog.view(), (PlotView{0, 100}));
    QVERIFY(shownBox("Can't") == nullptr);
}

void ViewsTest::rightClickBeforeAnyPressKeepsView() {
    Views v;
    QVERIFY(v.load(llsBytes(1, 2, 100)));
    v.plot().resize(1000, 400);
    // The view is set directly, with no drag, so the right click that follows has no zoom to undo
    // and keeps {10, 30}.
    v.app.loadedLog.setView({10, 30});
    QTest::mousePress(&v.plot(), Qt::RightButton, Qt::NoModifier, QPoint(500, 200));
    QCOMPARE(v.app.loadedLog.view(), (PlotView{10, 30}));
}

void ViewsTest::zoomToOnePointCannotMagnify() {
    Views v;
    QVERIFY(v.load(llsBytes(1, 2, 100)));
    v.plot().resize(1000, 400);
    // 10 / 899 of 100 points is one point.
    QTest::mousePress(&v.plot(), Qt::LeftButton, Qt::NoModifier, QPoint(300, 200));
    QTest::mouseRelease(&v.plot(), Qt::LeftButton, Qt::NoModifier, QPoint(310, 200));
    QCOMPARE(v.app.loadedLog.view().count, std::size_t{1});
    QVERIFY(shownBox("Can't be magnified!") != nullptr);
    sorvane::test::closeBoxes();
    // Even after the refused magnification, a right click returns to all 100 points.
    QTest::mousePress(&v.plot(), Qt::RightButton, Qt::NoModifier, QPoint(300, 200));
    QCOMPARE(v.app.loadedLog.view(), (PlotView{0, 100}));
}

void ViewsTest::clickSelectsMatchingRow() {
    Views v;
    QVERIFY(v.load(llsBytes(1, 2, 100)));
    v.plot().resize(1000, 400);
    // Half-way along the time axis of 100 points: point 49.
    QTest::mouseClick(&v.plot(), Qt::LeftButton, Qt::NoModifier, QPoint(498, 200));
    QCOMPARE(v.app.loadedLog.selectedSample, std::optional<std::size_t>(49));
    QTableView& table = v.dataList().view();
    QVERIFY(table.selectionModel()->isRowSelected(49, {}));
    // A click on the axis itself takes the first point; the previous row is cleared.
    QTest::mouseClick(&v.plot(), Qt::LeftButton, Qt::NoModifier, QPoint(48, 200));
    QCOMPARE(v.app.loadedLog.selectedSample, std::optional<std::size_t>(0));
    QVERIFY(table.selectionModel()->isRowSelected(0, {}));
    QVERIFY(!table.selectionModel()->isRowSelected(49, {}));
    // The last point is selectable; the row to show is kept within the table.
    QTest::mouseClick(&v.plot(), Qt::LeftButton, Qt::NoModifier, QPoint(947, 200));
    QCOMPARE(v.app.loadedLog.selectedSample, std::optional<std::size_t>(99));
    QVERIFY(table.selectionModel()->isRowSelected(99, {}));
}

void ViewsTest::toolbarCommandsAndCaptions_data() {
    QTest::addColumn<int>("language");
    QTest::addColumn<QStringList>("captions");
    // The captions are listed in toolbar order. Stop is fifth, which is why toolbarPicturesLookup
    // looks for the stop sign in picture 4.
    QTest::newRow("English") << 0 << QStringList{"Upload", "Start",   "Delete", "Real-time", "Stop",
                                                 "Print",  "Preview", "TXT",    "PDF",       "BMP"};
    QTest::newRow("Chinese") << 1
                             << QStringList{"上传", "开始",     "删除",     "实时温度", "停止",
                                            "打印", "打印预览", "保存文本", "PDF",      "位图"};
}

void ViewsTest::toolbarCommandsAndCaptions() {
    QFETCH(int, language);
    QFETCH(QStringList, captions);
    Views v(language);
    const QList<QAction*> actions = v.page().toolbar().actions();
    QCOMPARE(actions.size(), 10);
    QStringList texts;
    for (QAction* a : actions) {
        texts << a->text();
        QVERIFY(!a->icon().isNull());
    }
    QCOMPARE(texts, captions);
    // With no real-time run, Stop is the only command that starts disabled.
    QVERIFY(!v.page().action(CGraphicDlg::Stop)->isEnabled());
    for (auto c :
         {CGraphicDlg::Upload, CGraphicDlg::Start, CGraphicDlg::Delete, CGraphicDlg::RealTime})
        QVERIFY(v.page().action(c)->isEnabled());
    // The output commands hand over to the output code: each save command asks for a name.
    for (auto c : {CGraphicDlg::Print, CGraphicDlg::Preview, CGraphicDlg::Txt, CGraphicDlg::Pdf,
                   CGraphicDlg::Bmp})
        QVERIFY(v.page().action(c)->isEnabled());
    for (auto c : {CGraphicDlg::Txt, CGraphicDlg::Pdf, CGraphicDlg::Bmp}) {
        v.page().action(c)->trigger();
        auto* dialog = v.page().findChild<QFileDialog*>(QStringLiteral("exportFileDialog"));
        QVERIFY(dialog != nullptr && dialog->isVisible());
        dialog->reject();
        // The test waits for the rejected dialog to be gone, so the next command's findChild
        // cannot find the old one.
        QTRY_VERIFY(v.page().findChild<QFileDialog*>(QStringLiteral("exportFileDialog")) ==
                    nullptr);
    }
}

void ViewsTest::toolbarPicturesLookup() {
    QTemporaryDir work;
    QTemporaryDir program;
    auto strip = [](QColor colour) {
        // The strip is ten pictures wide, one per toolbar action.
        QImage image(CGraphicDlg::kPictureWidth * 10, CGraphicDlg::kPictureHeight,
                     QImage::Format_ARGB32);
        image.fill(colour);
        return image;
    };
    // The current directory is changed for the lookup and restored at the end.
    const QString before = QDir::currentPath();
    QDir::setCurrent(work.path());
    QString source;
    // Neither folder has one: the built-in drawings.
    auto pictures = CGraphicDlg::toolbarPictures(program.path() + "/", &source);
    QCOMPARE(source, QString(":/sorvane/graph_toolbar"));
    QCOMPARE(pictures[0].size(), QSize(80, 48));
    // Point (40, 24) is the centre of an 80 × 48 picture.
    QVERIFY(pictures[4].pixelColor(40, 24).alpha() > 0);  // the stop sign's centre
    // The program's folder next.
    QVERIFY(strip(Qt::blue).save(program.path() + "/toolbar.png"));
    pictures = CGraphicDlg::toolbarPictures(program.path() + "/", &source);
    QCOMPARE(source, program.path() + "/toolbar.png");
    // Picture 9, the last one, comes from the strip's last tenth, so the whole strip was cut into
    // ten.
    QCOMPARE(pictures[9].pixelColor(10, 10), QColor(Qt::blue));
    // The working directory wins.
    QVERIFY(strip(Qt::red).save(work.path() + "/toolbar.png"));
    // Once both folders hold a toolbar.png, the working directory's file is used first.
    pictures = CGraphicDlg::toolbarPictures(program.path() + "/", &source);
    QCOMPARE(source, work.path() + "/toolbar.png");
    QCOMPARE(pictures[3].pixelColor(10, 10), QColor(Qt::red));
    QDir::setCurrent(before);
}

void ViewsTest::refreshPeriodClamped_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("ms");
    QTest::newRow("ten seconds") << "10" << 10'000;
    // Only the leading number is read, so "15s" gives 15 s.
    QTest::newRow("leading number") << "15s" << 15'000;
    // Zero, negative values and text with no number all fall back to one second.
    QTest::newRow("zero") << "0" << 1'000;
    QTest::newRow("negative") << "-5" << 1'000;
    QTest::newRow("no number") << "abc" << 1'000;
    QTest::newRow("a day") << "86400" << 86'400'000;
    // A value far beyond an int's range still ends at a day, not at an overflowed number.
    QTest::newRow("beyond a day") << "9999999999" << 86'400'000;
}

void ViewsTest::refreshPeriodClamped() {
    QFETCH(QString, text);
    QFETCH(int, ms);
    QCOMPARE(RealTimeRun::refreshPeriodMs(text), ms);
}

void ViewsTest::portClosedRefusesLoggerCommands() {
    Views v;
    QSignalSpy sent(v.session.get(), &LinkSession::frameSent);
    // Delete is refused before its question appears, so no "Whether" box is ever shown.
    for (auto c : {CGraphicDlg::Upload, CGraphicDlg::Start, CGraphicDlg::Delete}) {
        v.page().action(c)->trigger();
        QVERIFY(shownBox("Please open the serial port!") != nullptr);
        QVERIFY(shownBox("Whether") == nullptr);
        sorvane::test::closeBoxes();
    }
    QCOMPARE(sent.count(), 0);
    // Real-time without an interval: refused after the loaded samples were emptied.
    QVERIFY(v.load(llsBytes(1, 2, 10)));
    v.page().action(CGraphicDlg::RealTime)->trigger();
    QVERIFY(shownBox("Please set the real-time acquisition interval time!") != nullptr);
    QVERIFY(v.app.loadedLog.empty());
    QCOMPARE(v.dataList().model().rowCount(), 0);
    QVERIFY(!v.app.document.realTimeActive());

    // With an interval the run starts; its first tick finds the port closed, says so and stops
    // asking, and the run stays until Stop. No logger answered and no sample came: there is no
    // log to keep, and the name of the file shown before never becomes a log's folder.
    v.app.refreshIntervalText = QStringLiteral("10");
    // A serial-like file name is left in the log. The checks after Stop show it never becomes a
    // folder under Files.
    v.app.loadedLog.fileName = "AB12345678";
    v.page().action(CGraphicDlg::RealTime)->trigger();
    QVERIFY(v.app.document.realTimeActive());
    // The first tick comes after one second of page time.
    v.timers.advance(1000);
    QVERIFY(shownBox("Please open the serial port!") != nullptr);
    sorvane::test::closeBoxes();
    // A minute more brings no new message, so the run stopped asking after the first failed tick.
    v.timers.advance(60'000);
    QVERIFY(shownBox("Please open the serial port!") == nullptr);
    QVERIFY(v.app.document.realTimeActive());
    v.page().action(CGraphicDlg::Stop)->trigger();
    QVERIFY(!v.app.document.realTimeActive());
    QVERIFY(v.tab->realTimeRun().lastRealTimeFile().isEmpty());
    QVERIFY(!v.tab->realTimeRun().hasUnsavedRun());
    QVERIFY(!QFileInfo::exists(v.files() + "/AB12345678"));
    QVERIFY(!QFileInfo::exists(v.tab->realTimeRun().journalPath()));
    // Only the start's device-information request was built (the closed port carried nothing);
    // no tick asked for more.
    QCOMPARE(sent.count(), 1);
}

void ViewsTest::summaryAndCaptionShowTheLog() {
    Views v;
    // The caption is made of the log's name field and the file name, joined by a slash.
    QVERIFY(v.load(llsBytes(4, 4, 30, false, "Freezer 2"), "F2.lls"));
    QCOMPARE(v.page().captionText(), QString("Freezer 2/F2.lls"));
    const QImage page = v.page().grab().toImage();
    // The CH1 swatch of the summary's first series row, drawn by the page.
    QCOMPARE(page.pixelColor(60, 158), seriesColor(Series::CH1));
    QCOMPARE(page.pixelColor(60, 258), seriesColor(Series::CH4));
}

void ViewsTest::commandLineOpensLog() {
    // The value after a separate --home is skipped. The --home=... form takes no second word, so
    // nothing is left to open.
    QCOMPARE(logFileArgument({"sorvane", "--home", "/tmp/h", "/tmp/a.lls"}), QString("/tmp/a.lls"));
    QCOMPARE(logFileArgument({"sorvane", "--home=/tmp/h"}), QString());
    // A relative name is made absolute against the current directory.
    QCOMPARE(logFileArgument({"sorvane", "rel.lls"}), QDir::current().absoluteFilePath("rel.lls"));

    TempHome home;
    CSorvaneApp app;
    home.fill(app, 0);
    const QString path = home.path() + "/elsewhere.lls";
    QVERIFY(writeFile(path, llsBytes(1, 2, 12)));
    CSorvaneDlg window(app);
    window.show();
    // Opening a log at start switches the window to tab 1, the Data Graphic tab.
    QVERIFY(openLogAtStart(window, path));
    QCOMPARE(window.tabs().currentIndex(), 1);
    QCOMPARE(app.loadedLog.sampleCount(), std::size_t{12});
    QCOMPARE(QString::fromStdString(app.loadedLog.fileName), QString("elsewhere.lls"));
    auto& tab = static_cast<DataGraphicTab&>(window.dataGraphicPage());
    QCOMPARE(tab.leftPanel().dataList().model().rowCount(), 12);
    // A file that is not there is reported, not loaded.
    QVERIFY(!openLogAtStart(window, home.path() + "/missing.lls"));
    QVERIFY(shownBox(home.path() + "/missing.lls") != nullptr);
    sorvane::test::closeBoxes();
}

QTEST_MAIN(ViewsTest)
#include "views_test.moc"
