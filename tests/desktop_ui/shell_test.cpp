// The main window without a logger: tab captions in both languages, the tab lock of a real-time
// run, the window's keys, the wheel rule, the scrolling page and the window sizes.

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalSpy>
#include <QSizeGrip>
#include <QTabBar>
#include <QTabWidget>
#include <QToolBar>
#include <QToolButton>
#include <QWheelEvent>
#include <QtTest>

#include <memory>

#include "desktop_ui_support.h"
#include "sorvane/data_graphic_tab.h"
#include "sorvane/graphic_dlg.h"
#include "sorvane/log_render.h"
#include "sorvane/log_setting_dlg.h"
#include "sorvane/serial_data_dlg.h"
#include "sorvane/sorvane_app.h"
#include "sorvane/sorvane_dlg.h"

using namespace sorvane;
using sorvane::test::TempHome;

namespace {

struct Window {
    TempHome home;
    CSorvaneApp app;
    std::unique_ptr<CSorvaneDlg> dlg;

    explicit Window(int language = 0) {
        home.fill(app, language);
        dlg = std::make_unique<CSorvaneDlg>(app);
    }
    void showActive() {
        dlg->show();
        dlg->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(dlg.get()));
    }
};

// A wheel turn delivered the way the application delivers it: to the widget under the mouse.
void turnWheel(QWidget* target, int delta) {
    const QPoint local = target->rect().center();
    QWheelEvent event(QPointF(local), QPointF(target->mapToGlobal(local)), QPoint(),
                      QPoint(0, delta), Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(target, &event);
}

}  // namespace

class ShellTest : public QObject {
    Q_OBJECT
private slots:
    void tabCaptions_data();
    void tabCaptions();
    void tabsAtLeast150Wide();
    void tabLockWhileRealTime();
    void enterAndEscapeInsideThePagesDoNothing_data();
    void enterAndEscapeInsideThePagesDoNothing();
    void escapeOutsideThePagesCloses();
    void f7ShowsMonitorFromAnEdit();
    void f1IsConsumedBeforeTheField();
    void wheelOverDropListScrollsThePage();
    void wheelOnDataGraphicTabScrollsSettingsPage();
    void scrollAreaClampsAndHasGrip();
    void windowSizes();
    void dataGraphicPlacement();
    void dataGraphicTabHoldsTheViews();
    void wantedWidthShowsWholeGraphPage_data();
    void wantedWidthShowsWholeGraphPage();
    void viewReferences();
    void aboutFromTheSettingsPage_data();
    void aboutFromTheSettingsPage();
};

void ShellTest::tabCaptions_data() {
    QTest::addColumn<int>("language");
    QTest::addColumn<QString>("settings");
    QTest::addColumn<QString>("graph");
    QTest::newRow("English") << 0 << "      Logger Setting"
                             << "      Data Graphic";
    QTest::newRow("Chinese") << 1 << QString::fromUtf8("      设备配置")
                             << QString::fromUtf8("      曲线图");
    QTest::newRow("other value reads as English") << 7 << "      Logger Setting"
                                                  << "      Data Graphic";
}

void ShellTest::tabCaptions() {
    QFETCH(int, language);
    QFETCH(QString, settings);
    QFETCH(QString, graph);
    Window w(language);
    QCOMPARE(w.dlg->windowTitle(), QStringLiteral("Sorvane"));
    QCOMPARE(w.dlg->tabs().count(), 2);
    QCOMPARE(w.dlg->tabs().tabText(0), settings);
    QCOMPARE(w.dlg->tabs().tabText(1), graph);
    QCOMPARE(w.dlg->tabs().currentIndex(), 0);
    QVERIFY(!w.dlg->windowIcon().isNull());
}

void ShellTest::tabsAtLeast150Wide() {
    Window w;
    w.showActive();
    QTabBar* bar = w.dlg->tabs().tabBar();
    for (int i = 0; i < bar->count(); ++i) {
        QVERIFY(bar->tabRect(i).width() >= 150);
        QCOMPARE(bar->tabRect(i).height(), 30);
    }
}

void ShellTest::tabLockWhileRealTime() {
    Window w;
    w.showActive();
    QTabWidget& tabs = w.dlg->tabs();
    w.app.document.setRealTimeActive(true);
    QCOMPARE(tabs.currentIndex(), 1);
    tabs.setCurrentIndex(0);
    QCOMPARE(tabs.currentIndex(), 1);
    QVERIFY(w.dlg->dataGraphicPage().isVisible());
    QVERIFY(!w.dlg->settingsPage().isVisible());
    w.app.document.setRealTimeActive(false);
    tabs.setCurrentIndex(0);
    QCOMPARE(tabs.currentIndex(), 0);
    QVERIFY(w.dlg->settingsPage().isVisible());
}

void ShellTest::enterAndEscapeInsideThePagesDoNothing_data() {
    QTest::addColumn<int>("tab");
    QTest::addColumn<QString>("widget");
    QTest::addColumn<bool>("realTime");
    QTest::newRow("typed limit on the settings page") << 0 << "high1" << false;
    QTest::newRow("name on the settings page") << 0 << "name" << false;
    QTest::newRow("data list during a real-time run") << 1 << "dataList" << true;
    QTest::newRow("plot during a real-time run") << 1 << "plot" << true;
    QTest::newRow("file list without a run") << 1 << "fileList" << false;
}

// A typed value, the open port and a running real-time run are lost when the window closes: keys
// that reach the main window from inside a page change nothing.
void ShellTest::enterAndEscapeInsideThePagesDoNothing() {
    QFETCH(int, tab);
    QFETCH(QString, widget);
    QFETCH(bool, realTime);
    Window w;
    w.showActive();
    w.dlg->tabs().setCurrentIndex(tab);
    if (realTime)
        w.app.document.setRealTimeActive(true);
    QSignalSpy finished(w.dlg.get(), &QDialog::finished);
    auto* high = w.dlg->findChild<QLineEdit*>("high1");
    high->setText(QStringLiteral("25.5"));
    QWidget* target = w.dlg->findChild<QWidget*>(widget);
    QVERIFY(target != nullptr);
    if (target->focusPolicy() == Qt::NoFocus)
        target->setFocusPolicy(Qt::StrongFocus);
    target->setFocus();
    QTRY_VERIFY(target->hasFocus());
    for (Qt::Key key : {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Escape, Qt::Key_Escape})
        QTest::keyClick(target, key);
    QVERIFY(w.dlg->isVisible());
    QCOMPARE(finished.count(), 0);
    QCOMPARE(high->text(), QStringLiteral("25.5"));
    QCOMPARE(w.app.document.realTimeActive(), realTime);
    QCOMPARE(w.dlg->tabs().currentIndex(), tab);
}

// The window's own Escape, with the focus on the tab bar and no run going, closes it as the close
// button does; during a run it does nothing.
void ShellTest::escapeOutsideThePagesCloses() {
    Window w;
    w.showActive();
    QSignalSpy finished(w.dlg.get(), &QDialog::finished);
    QTabBar* bar = w.dlg->tabs().tabBar();
    bar->setFocus();
    QTRY_VERIFY(bar->hasFocus());
    w.app.document.setRealTimeActive(true);
    QTest::keyClick(bar, Qt::Key_Escape);
    QVERIFY(w.dlg->isVisible());
    w.app.document.setRealTimeActive(false);
    QTest::keyClick(bar, Qt::Key_Return);
    QVERIFY(w.dlg->isVisible());
    QCOMPARE(finished.count(), 0);
    QTest::keyClick(bar, Qt::Key_Escape);
    QVERIFY(!w.dlg->isVisible());
    QCOMPARE(finished.count(), 1);
}

void ShellTest::f7ShowsMonitorFromAnEdit() {
    Window w;
    w.showActive();
    CSerialDataDlg& monitor = w.dlg->settingsPage().monitor();
    QVERIFY(!monitor.isVisible());
    QCOMPARE(monitor.windowTitle(), QString::fromUtf8("串口数据监控"));
    auto* high = w.dlg->findChild<QLineEdit*>("high1");
    high->setFocus();
    QTest::keyClick(high, Qt::Key_F7);
    QVERIFY(monitor.isVisible());
    // Its Escape hides it again; it is never destroyed.
    QTest::keyClick(&monitor, Qt::Key_Escape);
    QVERIFY(!monitor.isVisible());
    QVERIFY(w.dlg->isVisible());
}

// The help key is taken by the window before any page sees it, so no field or view can start
// something of its own on it.
void ShellTest::f1IsConsumedBeforeTheField() {
    Window w;
    w.showActive();
    for (const char* name : {"name", "high1"}) {
        auto* field = w.dlg->findChild<QLineEdit*>(name);
        field->setFocus();
        QTRY_VERIFY(field->hasFocus());
        QSignalSpy edited(field, &QLineEdit::textEdited);
        int seen = 0;
        struct KeySpy : QObject {
            int* seen;
            explicit KeySpy(int* s) : seen(s) {}
            bool eventFilter(QObject*, QEvent* e) override {
                if (e->type() == QEvent::KeyPress &&
                    static_cast<QKeyEvent*>(e)->key() == Qt::Key_F1)
                    ++*seen;
                return false;
            }
        } spy(&seen);
        field->installEventFilter(&spy);
        QTest::keyClick(field, Qt::Key_F1);
        field->removeEventFilter(&spy);
        QVERIFY2(seen == 0, name);
        QCOMPARE(edited.count(), 0);
        QVERIFY(field->hasFocus());
    }
    QVERIFY(w.dlg->isVisible());
}

// A value the wheel changed would be written to the logger by Save: the wheel moves the page.
void ShellTest::wheelOverDropListScrollsThePage() {
    Window w;
    w.dlg->resize(CSorvaneDlg::kMinimumClientWidth, CSorvaneDlg::kMinimumClientHeight);
    w.showActive();
    CLogSettingDlg& page = w.dlg->settingsPage();
    QScrollBar* bar = page.verticalScrollBar();
    QVERIFY(bar->maximum() > 16);
    for (const char* name : {"startMode", "temperatureUnit", "alarmSwitch", "portList"}) {
        auto* combo = page.findChild<QComboBox*>(name);
        QVERIFY(combo != nullptr);
        combo->setFocus();
        bar->setValue(0);
        const int index = combo->currentIndex();
        turnWheel(combo, -120);
        QVERIFY2(combo->currentIndex() == index, name);
        QCOMPARE(bar->value(), 8);
        turnWheel(combo, -240);
        QCOMPARE(bar->value(), 24);
        turnWheel(combo, 120);
        QCOMPARE(combo->currentIndex(), index);
        QCOMPARE(bar->value(), 16);
    }
    // Over a label the event travels up through the page's frames and still counts once.
    bar->setValue(0);
    turnWheel(page.findChild<QLabel*>("capacityLabel"), -120);
    QCOMPARE(bar->value(), 8);
}

void ShellTest::wheelOnDataGraphicTabScrollsSettingsPage() {
    Window w;
    w.dlg->resize(CSorvaneDlg::kMinimumClientWidth, CSorvaneDlg::kMinimumClientHeight);
    w.showActive();
    w.dlg->tabs().setCurrentIndex(1);
    QScrollBar* bar = w.dlg->settingsPage().verticalScrollBar();
    bar->setValue(0);
    // The wheel reaches the widget under the mouse: here the plot.
    turnWheel(w.dlg->dataGraphicPage().findChild<QWidget*>(QStringLiteral("plot")), -120);
    QCOMPARE(bar->value(), 8);
}

void ShellTest::scrollAreaClampsAndHasGrip() {
    Window w;
    w.dlg->resize(CSorvaneDlg::kMinimumClientWidth, CSorvaneDlg::kMinimumClientHeight);
    w.showActive();
    CLogSettingDlg& page = w.dlg->settingsPage();
    QCOMPARE(page.horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
    QCOMPARE(page.verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
    QVERIFY(qobject_cast<QSizeGrip*>(page.cornerWidget()) != nullptr);
    QVERIFY(page.page()->width() >= CScrollDialog::kVirtualWidth);
    QVERIFY(page.page()->height() >= CScrollDialog::kVirtualHeight);
    // The content never gets narrower than its layout needs.
    QVERIFY(page.page()->width() >= page.page()->layout()->minimumSize().width());
    QVERIFY(page.page()->height() >= page.page()->layout()->minimumSize().height());

    QScrollBar* bar = page.verticalScrollBar();
    QCOMPARE(bar->singleStep(), CScrollDialog::kLineStep);
    QCOMPARE(bar->maximum(), page.page()->height() - page.viewport()->height());
    bar->setValue(bar->maximum() - 3);
    page.scrollLines(1);
    QCOMPARE(bar->value(), bar->maximum());
    page.scrollLines(1);
    QCOMPARE(bar->value(), bar->maximum());
    page.scrollLines(-1000);
    QCOMPARE(bar->value(), 0);
    // The content moves by exactly what the bar took.
    page.scrollLines(2);
    QCOMPARE(page.page()->y(), -16);

    // A larger window needs less scrolling; a position beyond the new end is pulled back to it
    // and the content follows.
    bar->setValue(bar->maximum());
    const int oldMaximum = bar->maximum();
    w.dlg->resize(1400, 1000);
    QTRY_VERIFY(bar->maximum() < oldMaximum);
    QCOMPARE(bar->value(), bar->maximum());
    QCOMPARE(-page.page()->y(), bar->value());
}

void ShellTest::windowSizes() {
    Window w;
    QCOMPARE(w.dlg->minimumSize(),
             QSize(CSorvaneDlg::kMinimumClientWidth, CSorvaneDlg::kMinimumClientHeight));
    // 739 x 421 dialog units at 6 x 15 pixel base units.
    const QSize wanted = CSorvaneDlg::templateClientSize(6, 15);
    QCOMPARE(wanted, QSize(1108, 789));
    // A Data Graphic tab wider than the template widens the window; a narrower one does not.
    QCOMPARE(CSorvaneDlg::wantedClientSize(wanted, 1300),
             QSize(1300 + CSorvaneDlg::kPageChromeWidth, 789));
    QCOMPARE(CSorvaneDlg::wantedClientSize(wanted, 900), wanted);
    const QSize frame(16, 40);
    QCOMPARE(CSorvaneDlg::initialClientSize(wanted, QSize(1920, 1040), frame), QSize(1108, 789));
    // A screen lower than the window: the client fits the available height.
    QCOMPARE(CSorvaneDlg::initialClientSize(wanted, QSize(1366, 728), frame), QSize(1108, 688));
    // Never below the minimum, even on a small screen.
    QCOMPARE(CSorvaneDlg::initialClientSize(wanted, QSize(800, 560), frame),
             QSize(CSorvaneDlg::kMinimumClientWidth, CSorvaneDlg::kMinimumClientHeight));
}

void ShellTest::dataGraphicPlacement() {
    const DataGraphicPlacement at = CSorvaneDlg::dataGraphicPlacement(QSize(1108, 789));
    QCOMPARE(at.leftPanel, QRect(2, 33, 358, 734));
    QCOMPARE(at.graphPage, QRect(358, 33, 726, 307));
    QCOMPARE(at.plot, QRect(358, 340, 726, 427));
    // At the minimum window the plot keeps room for its axes and six time divisions.
    const DataGraphicPlacement small = CSorvaneDlg::dataGraphicPlacement(
        QSize(CSorvaneDlg::kMinimumClientWidth, CSorvaneDlg::kMinimumClientHeight));
    QVERIFY(small.plot.width() - 100 >= 6 * 70);
    QVERIFY(small.plot.height() - 80 >= 5 * 30);
}

void ShellTest::wantedWidthShowsWholeGraphPage_data() {
    QTest::addColumn<int>("language");
    QTest::newRow("English") << 0;
    QTest::newRow("Chinese") << 1;
}

// At the width the window asks for, no toolbar button hides behind the extension and the
// summary table is not cut; a window as narrow as the minimum still offers the rest there.
void ShellTest::wantedWidthShowsWholeGraphPage() {
    QFETCH(int, language);
    Window w(language);
    auto& tab = static_cast<DataGraphicTab&>(w.dlg->dataGraphicPage());
    const QSize wanted =
        CSorvaneDlg::wantedClientSize(CSorvaneDlg::templateClientSize(6, 15), tab.preferredWidth());
    QVERIFY(wanted.width() > CSorvaneDlg::templateClientSize(6, 15).width());
    w.dlg->resize(wanted);
    w.dlg->tabs().setCurrentIndex(1);
    w.showActive();
    CGraphicDlg& page = tab.graphPage();
    QVERIFY(page.width() >= kSummaryLeft + kSummaryWidth);
    QToolBar& bar = page.toolbar();
    auto* extension = bar.findChild<QToolButton*>(QStringLiteral("qt_toolbar_ext_button"));
    QVERIFY(extension != nullptr);
    QTRY_VERIFY(!extension->isVisible());
    for (int i = 0; i < CGraphicDlg::kCommandCount; ++i) {
        QWidget* button = bar.widgetForAction(page.action(static_cast<CGraphicDlg::Command>(i)));
        QVERIFY2(button != nullptr && button->isVisible(), qPrintable(QString::number(i)));
        QVERIFY(button->geometry().right() < bar.width());
    }

    w.dlg->resize(CSorvaneDlg::kMinimumClientWidth, CSorvaneDlg::kMinimumClientHeight);
    QTRY_VERIFY(extension->isVisible());
}

void ShellTest::dataGraphicTabHoldsTheViews() {
    Window w;
    QWidget& tab = w.dlg->dataGraphicPage();
    for (const char* view : {"leftPanel", "graphPage", "plot", "fileList", "dataList"})
        QVERIFY2(tab.findChild<QWidget*>(QLatin1String(view)) != nullptr, view);
}

void ShellTest::viewReferences() {
    Window w;
    // The buffer the views and Stop read is the one the link fills with real-time samples.
    QCOMPARE(w.app.recordBuffer, &w.dlg->settingsPage().session().recordBuffer());
    QVERIFY(!w.app.document.realTimeActive());
    QVERIFY(w.app.loadedLog.empty());
}

void ShellTest::aboutFromTheSettingsPage_data() {
    QTest::addColumn<int>("language");
    QTest::addColumn<QString>("button");
    QTest::addColumn<QString>("title");
    QTest::newRow("English") << 0 << "About"
                             << "About Sorvane";
    QTest::newRow("Chinese") << 1 << QString::fromUtf8("关于") << QString::fromUtf8("关于 Sorvane");
}

void ShellTest::aboutFromTheSettingsPage() {
    QFETCH(int, language);
    QFETCH(QString, button);
    QFETCH(QString, title);
    Window w(language);
    w.showActive();
    auto* about = w.dlg->findChild<QPushButton*>("aboutButton");
    QVERIFY(about != nullptr);
    QCOMPARE(about->text(), button);
    about->click();
    about->click();
    QMessageBox* box = w.dlg->settingsPage().messageBoxes().visible(CLogSettingDlg::kAboutBox);
    QVERIFY(box != nullptr);
    QCOMPARE(box->windowTitle(), title);
    QVERIFY(box->text().contains(QStringLiteral("Sorvane")));
    QVERIFY(box->text().contains(QStringLiteral("1.0")));
    // Shown without a nested event loop, and only once.
    QCOMPARE(w.dlg->settingsPage().messageBoxes().visibleCount(), 1);
    box->done(QMessageBox::Ok);
}

QTEST_MAIN(ShellTest)
#include "shell_test.moc"
