// The server window over a real ServerApp in a temporary program directory: toolbar, commands,
// log list, status bar, accelerators, tray menu, placement and the orderly exit. The start
// sequence is never run, so no database or engine is involved.

#include <QAction>
#include <QApplication>
#include <QFontMetrics>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTableView>
#include <QToolBar>
#include <QToolButton>
#include <QtTest>

#include <mutex>

#include "platform/ini_file.h"
#include "quenwick/autostart.h"
#include "quenwick/log_model.h"
#include "quenwick/server_window.h"
#include "ui_test_support.h"

using namespace quenwick;
using quenwick::test::CountingSound;
using quenwick::test::TempHome;

namespace {

// Builds a window over the temporary home's ServerApp with the counting sound, so tests can count
// how often a warning was cancelled. The screen is fixed at 1024 by 768, which the placement rows
// are measured against, and the test e-mail hook does nothing. Pass tray = false to get the window
// as it behaves where no system tray exists.
std::unique_ptr<ServerWindow> makeWindow(TempHome& home, CountingSound& sound, bool tray = true) {
    ServerWindow::Options options;
    options.sound = &sound;
    options.trayAvailable = tray;
    options.screenWidth = 1024;
    options.screenHeight = 768;
    options.testEmail = [](MessageSink&, const SmtpSettings&) {};
    return std::make_unique<ServerWindow>(*home.app, options);
}

// Turns actions into their texts with each separator as "|", so one list comparison checks both
// the order of the entries and where the separators fall.
QStringList actionTexts(const QList<QAction*>& actions) {
    QStringList texts;
    for (QAction* action : actions)
        texts << (action->isSeparator() ? QStringLiteral("|") : action->text());
    return texts;
}

// Number of lines still held in the app's event log ring; it is zero after a save has emptied it.
int entryCount(ServerApp& app) {
    return app.log.entryCount();
}

}  // namespace

// Each slot makes its own TempHome and window, so no test sees the files, settings or log lines of
// another; each _data slot feeds rows to the slot of the same name.
class ServerWindowTest : public QObject {
    Q_OBJECT
private slots:
    void toolbarButtonsInOrder();
    void initialToggleStates_data();
    void initialToggleStates();
    void menus();
    void autoScrollToggleAndAccelerator();
    void timeSyncWritesSystemSection();
    void autoRunCreatesAndRemovesEntry();
    void stopWarningFollowsAlarms();
    void saveLogWritesFileAndEmptiesList();
    void accelerators_data();
    void accelerators();
    void logModelFollowsRing();
    void logModelColours_data();
    void logModelColours();
    void logModelAfterWrap();
    void logViewPresentation();
    void autoScrollFollowsNewLines_data();
    void autoScrollFollowsNewLines();
    void statusTexts_data();
    void statusTexts();
    void closeHidesAndTrayReopens_data();
    void closeHidesAndTrayReopens();
    void placement_data();
    void placement();
    void systemChoosesPlacement();
    void exitRunsOrderlyShutdown();
};

void ServerWindowTest::toolbarButtonsInOrder() {
    TempHome home;
    CountingSound sound;
    auto window = makeWindow(home, sound);
    QToolBar* bar = window->toolBar();
    QCOMPARE(actionTexts(bar->actions()),
             QStringList({"Auto Sc&roll", "&Save Log", "|", "&Devices", "Auto&Run", "&TimeSync",
                          "&Smtp Server", "Stop &Warning", "&About", "|", "E&xit"}));
    QCOMPARE(bar->toolButtonStyle(), Qt::ToolButtonTextUnderIcon);
    QCOMPARE(bar->iconSize(), QSize(32, 32));

    // Both lists run over the nine non-separator buttons in toolbar order. Only Auto Scroll,
    // AutoRun and TimeSync are toggles, and only Stop Warning, the seventh, starts disabled
    // because no alarm is active yet.
    const QList<bool> toggles = {true, false, false, true, true, false, false, false, false};
    const QList<bool> enabled = {true, true, true, true, true, true, false, true, true};
    int i = 0;
    for (QAction* action : bar->actions()) {
        // Separators are skipped without advancing i, so the index stays in step with the two
        // lists.
        if (action->isSeparator())
            continue;
        QCOMPARE(action->isCheckable(), toggles[i]);
        QCOMPARE(action->isEnabled(), enabled[i]);
        // The pictures are compiled in and render through the svg plugin.
        QVERIFY2(!action->icon().pixmap(32, 32).isNull(), qPrintable(action->text()));
        ++i;
    }
    // With nothing stored in this home, Auto Scroll is the one toggle that starts pressed.
    QVERIFY(window->action(Command::AutoScroll)->isChecked());
    QVERIFY(!applicationIcon().pixmap(16, 16).isNull());
    QCOMPARE(window->windowTitle(), QStringLiteral("Quenwick"));
}

// Rows show how AutoRun is judged from an existing autostart entry. It is pressed only when Exec
// in the [Desktop Entry] group names test::kExecutable, compared without regard to case or
// surrounding quotes; a different path, or an Exec under another group, leaves it off. TimeSync is
// pressed for any stored value above zero, 7 as well as 1.
void ServerWindowTest::initialToggleStates_data() {
    QTest::addColumn<QByteArray>("autostart");  // empty: no entry
    QTest::addColumn<int>("timeSync");          // -1: no settings file
    QTest::addColumn<bool>("autoRunPressed");
    QTest::addColumn<bool>("timeSyncPressed");

    const QByteArray exact =
        QByteArray("[Desktop Entry]\nType=Application\nExec=") + test::kExecutable + "\n";
    QTest::newRow("nothing stored") << QByteArray() << -1 << false << false;
    QTest::newRow("entry matches") << exact << 0 << true << false;
    QTest::newRow("case differs") << QByteArray(
                                         "[Desktop Entry]\nExec=/OPT/quenwick/BIN/Quenwick\n")
                                  << 1 << true << true;
    QTest::newRow("quoted path") << QByteArray(
                                        "[Desktop Entry]\nExec=\"/opt/Quenwick/bin/quenwick\"\n")
                                 << 7 << true << true;
    QTest::newRow("executable moved")
        << QByteArray("[Desktop Entry]\nExec=/usr/local/bin/quenwick\n") << 0 << false << false;
    QTest::newRow("exec in another group")
        << QByteArray("[Desktop Action x]\nExec=/opt/Quenwick/bin/quenwick\n") << 0 << false
        << false;
}

void ServerWindowTest::initialToggleStates() {
    QFETCH(QByteArray, autostart);
    QFETCH(int, timeSync);
    QFETCH(bool, autoRunPressed);
    QFETCH(bool, timeSyncPressed);
    TempHome home;
    // An empty column means no entry file at all, which differs from a present but non-matching
    // entry.
    if (!autostart.isEmpty())
        test::writeFile(home.path("config/autostart/Quenwick.desktop"), autostart);
    if (timeSync >= 0)
        test::writeFile(home.settingsPath(),
                        "[SYSTEM]\nTIMESYNC=" + QByteArray::number(timeSync) + "\n");
    // The window is built without loading settings, so the app's flag is set as loading this row's
    // file would set it: -1 and 0 both give false.
    home.app->system.timeSync = timeSync > 0;  // as loadSettings leaves it

    CountingSound sound;
    auto window = makeWindow(home, sound);
    QCOMPARE(window->action(Command::AutoRun)->isChecked(), autoRunPressed);
    QCOMPARE(window->action(Command::TimeSync)->isChecked(), timeSyncPressed);
}

void ServerWindowTest::menus() {
    TempHome home;
    CountingSound sound;
    auto window = makeWindow(home, sound);
    QList<QAction*> top = window->menuBar()->actions();
    QCOMPARE(actionTexts(top), QStringList({"&File", "&Run", "&Help"}));
    QCOMPARE(actionTexts(top[0]->menu()->actions()), QStringList({"E&xit"}));
    QCOMPARE(actionTexts(top[1]->menu()->actions()), QStringList({"&Save Log", "&Devices"}));
    QCOMPARE(actionTexts(top[2]->menu()->actions()), QStringList({"&About"}));
    // The tray menu holds an Open entry, then Save Log, Devices and About between separators, then
    // Exit.
    QCOMPARE(window->trayMenu()->title(), QStringLiteral("M1"));
    QCOMPARE(actionTexts(window->trayMenu()->actions()),
             QStringList({"&Open Quenwick", "|", "&Save Log", "&Devices", "&About", "|", "E&xit"}));
}

// Clicks go to the real tool button, so the path from button to app->autoScroll is covered; the
// window must be shown and exposed before mouse and key events reach it.
void ServerWindowTest::autoScrollToggleAndAccelerator() {
    TempHome home;
    CountingSound sound;
    auto window = makeWindow(home, sound);
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    auto* button = qobject_cast<QToolButton*>(
        window->toolBar()->widgetForAction(window->action(Command::AutoScroll)));
    QVERIFY(button);

    // The first click turns auto scroll off, both in the button and in the app's atomic flag.
    QTest::mouseClick(button, Qt::LeftButton);
    QVERIFY(!button->isChecked());
    QVERIFY(!home.app->autoScroll.load());

    // The accelerator repeats the button's state; it does not toggle.
    QTest::keyClick(window->logView(), Qt::Key_R, Qt::AltModifier);
    QVERIFY(!button->isChecked());
    QVERIFY(!home.app->autoScroll.load());

    // The second click turns it back on; Alt+R must then leave it on, so the accelerator is
    // checked in both states.
    QTest::mouseClick(button, Qt::LeftButton);
    QVERIFY(home.app->autoScroll.load());
    QTest::keyClick(window->logView(), Qt::Key_R, Qt::AltModifier);
    QVERIFY(button->isChecked());
    QVERIFY(home.app->autoScroll.load());
}

// Starts from a settings file holding only an SMTP section. Toggling TimeSync must write the
// SYSTEM section with the flag and the app's internet address, keep the SMTP section, and not yet
// write WINDOW.
void ServerWindowTest::timeSyncWritesSystemSection() {
    TempHome home;
    home.app->system.internetIp = "203.0.113.7";
    test::writeFile(home.settingsPath(), "[SMTP]\nSERVER=mail.example.org\n");
    CountingSound sound;
    auto window = makeWindow(home, sound);
    QAction* timeSync = window->action(Command::TimeSync);

    timeSync->trigger();
    QVERIFY(home.app->system.timeSync);
    platform::IniFile ini = platform::IniFile::load(home.app->paths.settingsPath);
    QCOMPARE(ini.getInt("SYSTEM", "TIMESYNC", -1), 1);
    QCOMPARE(ini.getString("SYSTEM", "INTERNETIP", "", 256), std::string("203.0.113.7"));
    QCOMPARE(ini.getString("SMTP", "SERVER", "", 64), std::string("mail.example.org"));
    QCOMPARE(ini.getInt("WINDOW", "LEFT", -1), -1);  // WINDOW waits for the shutdown

    // A second trigger clears the flag and stores 0, so every trigger writes the file again.
    timeSync->trigger();
    QVERIFY(!home.app->system.timeSync);
    QCOMPARE(platform::IniFile::load(home.app->paths.settingsPath).getInt("SYSTEM", "TIMESYNC", -1),
             0);
}

// The entry lives under the temporary home's config/autostart, so AutoRun never touches the real
// desktop session.
void ServerWindowTest::autoRunCreatesAndRemovesEntry() {
    TempHome home;
    CountingSound sound;
    auto window = makeWindow(home, sound);
    const QString entry = home.path("config/autostart/Quenwick.desktop");
    QCOMPARE(QString::fromStdString(autostartEntryPath()), entry);

    window->action(Command::AutoRun)->trigger();
    QVERIFY(QFile::exists(entry));
    QVERIFY(test::readFile(entry).contains(QByteArray("\nExec=") + test::kExecutable + "\n"));
    QVERIFY(autostartMatches(test::kExecutable));
    {
        // A second window over the same home reads the entry afresh. It is destroyed at the end of
        // the block, before the first window removes the entry.
        auto second = makeWindow(home, sound);  // the next start shows it pressed
        QVERIFY(second->action(Command::AutoRun)->isChecked());
    }

    window->action(Command::AutoRun)->trigger();
    QVERIFY(!QFile::exists(entry));
    QVERIFY(!autostartMatches(test::kExecutable));

    // A path with blanks is quoted so that the desktop reads it as one program.
    QVERIFY(writeAutostartEntry("/opt/My Apps/quenwick"));
    QVERIFY(test::readFile(entry).contains("Exec=\"/opt/My Apps/quenwick\"\n"));
    // The match ignores case, so this differently cased path still counts as the stored one.
    QVERIFY(autostartMatches("/opt/my apps/QUENWICK"));
}

void ServerWindowTest::stopWarningFollowsAlarms() {
    TempHome home;
    CountingSound sound;
    auto window = makeWindow(home, sound);
    QAction* stop = window->action(Command::StopWarning);
    // Disabled at construction because alarmActive is false.
    QVERIFY(!stop->isEnabled());

    // Two rounds show that enabling and disabling repeat. Each alarm enables Stop Warning, and
    // each trigger clears alarmActive, disables the action and cancels the sound once more, so
    // cancelled reads 1, then 2.
    for (int round = 0; round < 2; ++round) {
        // What the alarm evaluation does, from any thread.
        home.app->alarmActive.store(true);
        home.app->sink->alarmRaised();
        // alarmRaised reaches the window through the event loop, so the check waits up to 2 s
        // instead of testing at once.
        QTRY_VERIFY_WITH_TIMEOUT(stop->isEnabled(), 2000);

        stop->trigger();
        QVERIFY(!home.app->alarmActive.load());
        QVERIFY(!stop->isEnabled());
        QCOMPARE(sound.cancelled, round + 1);
    }
}

void ServerWindowTest::saveLogWritesFileAndEmptiesList() {
    TempHome home;
    CountingSound sound;
    auto window = makeWindow(home, sound);
    home.app->log.append(COLOR_PROGRESS, LOG_SYSTEM, "first line");
    home.app->log.append(COLOR_FAILURE, LOG_SERIAL, "second line");
    // Appended lines reach the model only after the window refreshes, hence the wait for both
    // rows.
    QTRY_COMPARE_WITH_TIMEOUT(window->logModel()->rowCount(), 2, 2000);

    // Save Log writes one QWK*.txt file under Log, then empties both the ring and the model.
    window->action(Command::SaveLog)->trigger();
    QCOMPARE(entryCount(*home.app), 0);
    QCOMPARE(window->logModel()->rowCount(), 0);
    const QStringList files = QDir(home.path("Log")).entryList({"QWK*.txt"}, QDir::Files);
    QCOMPARE(files.size(), 1);
    const QByteArray text = test::readFile(home.path("Log/") + files[0]);
    // Each saved line carries the source name after its time: System for LOG_SYSTEM, Serial(RS485)
    // for LOG_SERIAL.
    QVERIFY(text.contains(" System first line"));
    QVERIFY(text.contains(" Serial(RS485) second line"));

    // Later lines are shown again from the emptied ring.
    home.app->log.append(COLOR_PROGRESS, LOG_NETWORK, "third line");
    QTRY_COMPARE_WITH_TIMEOUT(window->logModel()->rowCount(), 1, 2000);
    QCOMPARE(window->logModel()->index(0, 2).data().toString(), QStringLiteral("third line"));
}

// Each row names which of three effects a key press should have: a saved log, a cleared alarm or a
// requested stop. Only Alt with a plain letter counts, so Shift, which changes the character, and
// Ctrl both give no effect.
void ServerWindowTest::accelerators_data() {
    QTest::addColumn<int>("key");
    QTest::addColumn<int>("modifiers");
    QTest::addColumn<bool>("saved");
    QTest::addColumn<bool>("alarmCleared");
    QTest::addColumn<bool>("stopRequested");

    QTest::newRow("Alt+s saves the log")
        << int(Qt::Key_S) << int(Qt::AltModifier) << true << false << false;
    QTest::newRow("Alt+w stops the warning")
        << int(Qt::Key_W) << int(Qt::AltModifier) << false << true << false;
    QTest::newRow("Alt+x exits") << int(Qt::Key_X) << int(Qt::AltModifier) << false << false
                                 << true;
    QTest::newRow("Alt+d does nothing")
        << int(Qt::Key_D) << int(Qt::AltModifier) << false << false << false;
    QTest::newRow("Alt+Shift+s is another character")
        << int(Qt::Key_S) << int(Qt::AltModifier | Qt::ShiftModifier) << false << false << false;
    QTest::newRow("Ctrl+s is no accelerator")
        << int(Qt::Key_S) << int(Qt::ControlModifier) << false << false << false;
}

void ServerWindowTest::accelerators() {
    QFETCH(int, key);
    QFETCH(int, modifiers);
    QFETCH(bool, saved);
    QFETCH(bool, alarmCleared);
    QFETCH(bool, stopRequested);
    TempHome home;
    CountingSound sound;
    auto window = makeWindow(home, sound);
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    // A line and an active alarm are set up first, so a save shows as an empty ring and a cleared
    // alarm as a false flag.
    home.app->log.append(COLOR_PROGRESS, LOG_SYSTEM, "a line");
    home.app->alarmActive.store(true);
    // Snapshot of the settings file, compared after the key press: no accelerator, Alt+X included,
    // may write settings.
    const QByteArray settingsBefore = test::readFile(home.settingsPath());

    QTest::keyClick(window->logView(), Qt::Key(key), Qt::KeyboardModifiers(modifiers));

    // A save shows twice: the ring is empty and a QWK*.txt file exists.
    QCOMPARE(entryCount(*home.app) == 0, saved);
    QCOMPARE(!QDir(home.path("Log")).entryList({"QWK*.txt"}, QDir::Files).isEmpty(), saved);
    QCOMPARE(!home.app->alarmActive.load(), alarmCleared);
    QCOMPARE(home.app->stopRequested.load(), stopRequested);
    QCOMPARE(test::readFile(home.settingsPath()), settingsBefore);
    // Alt+X only requests the stop; the window stays visible.
    QVERIFY(window->isVisible());
}

void ServerWindowTest::logModelFollowsRing() {
    TempHome home;
    CountingSound sound;
    auto window = makeWindow(home, sound);
    LogModel* model = window->logModel();
    QCOMPARE(model->rowCount(), 0);
    // Three columns: time, source and message.
    QCOMPARE(model->columnCount(), 3);

    // Lines come from other threads; the window learns of them through queued calls.
    std::thread writer([&] {
        for (int i = 0; i < 300; ++i)
            home.app->log.appendFormat(COLOR_PROGRESS, LOG_SERIAL, "line %d", i);
    });
    // After the join all 300 lines are in the ring; the wait is only for the queued refreshes to
    // reach the model.
    writer.join();
    QTRY_COMPARE_WITH_TIMEOUT(model->rowCount(), 300, 2000);
    QCOMPARE(model->index(0, 2).data().toString(), QStringLiteral("line 0"));
    QCOMPARE(model->index(299, 2).data().toString(), QStringLiteral("line 299"));
    QCOMPARE(model->index(299, 1).data().toString(), QStringLiteral("Serial(RS485)"));

    // The model draws from its own copies, never waiting on the log: a line gone from the ring
    // stays until the next refresh follows the ring.
    home.app->log.clear();
    // Row 5 is still served from the model's copy although the ring is now empty.
    QCOMPARE(model->index(5, 2).data().toString(), QStringLiteral("line 5"));
    home.app->log.append(COLOR_PROGRESS, LOG_SYSTEM, "after");
    QTRY_COMPARE_WITH_TIMEOUT(model->rowCount(), 1, 2000);
    QCOMPARE(model->index(0, 2).data().toString(), QStringLiteral("after"));
    // After the refresh the model holds only the new line, and a row past the end gives an invalid
    // value.
    QVERIFY(!model->index(1, 2).data().isValid());
}

// A colour is stored with red in the lowest byte: 0x00102030 gives red 0x30, green 0x20 and blue
// 0x10. Each source value has its own name in the Source column.
void ServerWindowTest::logModelColours_data() {
    QTest::addColumn<quint32>("colour");
    QTest::addColumn<int>("source");
    QTest::addColumn<QColor>("text");
    QTest::addColumn<QString>("sourceName");

    QTest::newRow("progress") << quint32(COLOR_PROGRESS) << int(LOG_SYSTEM) << QColor(0, 128, 0)
                              << "System";
    QTest::newRow("failure") << quint32(COLOR_FAILURE) << int(LOG_SERIAL) << QColor(255, 0, 0)
                             << "Serial(RS485)";
    QTest::newRow("link fault") << quint32(COLOR_LINK_FAULT) << int(LOG_NETWORK)
                                << QColor(128, 0, 0) << "Network(TCP)";
    QTest::newRow("blue green red order")
        << quint32(0x00102030) << int(LOG_SYSTEM) << QColor(0x30, 0x20, 0x10) << "System";
}

void ServerWindowTest::logModelColours() {
    QFETCH(quint32, colour);
    QFETCH(int, source);
    QFETCH(QColor, text);
    QFETCH(QString, sourceName);
    TempHome home;
    CountingSound sound;
    auto window = makeWindow(home, sound);
    // Three lines, so rows 0 and 2 show the plain background and row 1 the tinted one; a line's
    // colour sets only its text, not the background.
    home.app->log.append(COLOR_PROGRESS, LOG_SYSTEM, "even row");
    home.app->log.append(colour, source, "odd row");
    home.app->log.append(colour, source, "even again");
    QTRY_COMPARE_WITH_TIMEOUT(window->logModel()->rowCount(), 3, 2000);
    LogModel* model = window->logModel();

    // The text colour and the alternating background apply to every column, not only to the
    // message.
    for (int column = 0; column < 3; ++column) {
        QCOMPARE(model->index(1, column).data(Qt::ForegroundRole).value<QColor>(), text);
        QCOMPARE(model->index(0, column).data(Qt::BackgroundRole).value<QColor>(),
                 QColor(255, 255, 255));
        QCOMPARE(model->index(1, column).data(Qt::BackgroundRole).value<QColor>(),
                 QColor(232, 255, 255));
        QCOMPARE(model->index(2, column).data(Qt::BackgroundRole).value<QColor>(),
                 QColor(255, 255, 255));
    }
    QCOMPARE(model->index(1, 1).data().toString(), sourceName);
    QCOMPARE(model->index(1, 2).data().toString(), QStringLiteral("odd row"));
    // The time column reads as year-month-day and a 24-hour time whose hour is padded with a
    // blank, not a zero.
    QVERIFY(QRegularExpression(R"(^\d{4}-\d\d-\d\d [ \d]\d:\d\d:\d\d$)")
                .match(model->index(1, 0).data().toString())
                .hasMatch());

    // Selected rows: white text on 0, 170, 255, with or without the focus.
    const QPalette palette = window->logView()->palette();
    // Both palette groups are checked, so a selected row keeps its colours when the view loses
    // focus.
    for (auto group : {QPalette::Active, QPalette::Inactive}) {
        QCOMPARE(palette.color(group, QPalette::Highlight), QColor(0, 170, 255));
        QCOMPARE(palette.color(group, QPalette::HighlightedText), QColor(Qt::white));
    }
}

void ServerWindowTest::logModelAfterWrap() {
    TempHome home;
    // Without a Log folder a full ring cannot be saved away, so it keeps its newest kSlots lines
    // and drops the oldest.
    QVERIFY(QDir(home.path("Log")).removeRecursively());  // saves fail, so the ring wraps
    CountingSound sound;
    auto window = makeWindow(home, sound);
    const int lines = EventLog::kSlots + 5;
    for (int i = 0; i < lines; ++i)
        home.app->log.appendFormat(COLOR_PROGRESS, LOG_SYSTEM, "line %d", i);
    QTRY_COMPARE_WITH_TIMEOUT(window->logModel()->rowCount(), EventLog::kSlots, 5000);
    QCOMPARE(window->logModel()->index(0, 2).data().toString(), QStringLiteral("line 5"));

    QSignalSpy changed(window->logModel(), &QAbstractItemModel::dataChanged);
    home.app->log.append(COLOR_PROGRESS, LOG_SYSTEM, "newest");
    QTRY_COMPARE_WITH_TIMEOUT(changed.count(), 1, 2000);
    QCOMPARE(window->logModel()->rowCount(), EventLog::kSlots);
    QCOMPARE(window->logModel()->index(0, 2).data().toString(), QStringLiteral("line 6"));
    QCOMPARE(window->logModel()->index(EventLog::kSlots - 1, 2).data().toString(),
             QStringLiteral("newest"));
}

void ServerWindowTest::logViewPresentation() {
    TempHome home;
    // Stored column widths are applied when the window is built.
    test::writeFile(home.settingsPath(),
                    "[WINDOW]\nCOLUMNWIDTH0=150\nCOLUMNWIDTH1=90\nCOLUMNWIDTH2=420\n");
    CountingSound sound;
    auto window = makeWindow(home, sound);
    QTableView* view = window->logView();
    QCOMPARE(view->columnWidth(0), 150);
    QCOMPARE(view->columnWidth(1), 90);
    QCOMPARE(view->columnWidth(2), 420);
    QStringList headers;
    for (int i = 0; i < 3; ++i)
        headers << view->model()->headerData(i, Qt::Horizontal).toString();
    QCOMPARE(headers, QStringList({"Time", "Source", "Message"}));
    QVERIFY(view->showGrid());
    QCOMPARE(view->selectionBehavior(), QAbstractItemView::SelectRows);
    QVERIFY(!view->isSortingEnabled());
    // Columns of the log line up: narrow and wide glyphs take the same width on screen.
    const QFontMetrics metrics(view->font());
    QCOMPARE(metrics.horizontalAdvance(QLatin1Char('i')),
             metrics.horizontalAdvance(QLatin1Char('W')));

    home.app->log.append(COLOR_PROGRESS, LOG_SYSTEM, "x");
    home.app->log.append(COLOR_PROGRESS, LOG_SYSTEM, "y");
    QTRY_COMPARE_WITH_TIMEOUT(view->model()->rowCount(), 2, 2000);
    // Each row is 20 pixels high.
    QCOMPARE(view->rowHeight(0), 20);
    QCOMPARE(view->rowHeight(1), 20);

    {
        // A home with no settings file gives the default widths of 180, 100 and 600 pixels.
        TempHome defaults;
        auto plain = makeWindow(defaults, sound);
        QCOMPARE(plain->logView()->columnWidth(0), 180);
        QCOMPARE(plain->logView()->columnWidth(1), 100);
        QCOMPARE(plain->logView()->columnWidth(2), 600);
    }
}

void ServerWindowTest::autoScrollFollowsNewLines_data() {
    QTest::addColumn<bool>("autoScroll");
    QTest::newRow("on") << true;
    QTest::newRow("off") << false;
}

// With 200 lines in an 800 by 400 window the view must scroll, which the scroll bar's maximum
// confirms before its position is judged.
void ServerWindowTest::autoScrollFollowsNewLines() {
    QFETCH(bool, autoScroll);
    TempHome home;
    CountingSound sound;
    auto window = makeWindow(home, sound);
    window->resize(800, 400);
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    if (!autoScroll)
        window->action(Command::AutoScroll)->trigger();
    QCOMPARE(home.app->autoScroll.load(), autoScroll);

    for (int i = 0; i < 200; ++i)
        home.app->log.appendFormat(COLOR_PROGRESS, LOG_SYSTEM, "line %d", i);
    QTRY_COMPARE_WITH_TIMEOUT(window->logModel()->rowCount(), 200, 2000);
    QScrollBar* bar = window->logView()->verticalScrollBar();
    QVERIFY(bar->maximum() > 0);
    if (autoScroll) {
        // With auto scroll on, the view ends at the bottom and the last row, 199, sits at the
        // bottom edge of the viewport; with it off, the view stays at the top.
        QTRY_COMPARE_WITH_TIMEOUT(bar->value(), bar->maximum(), 2000);
        QTableView* view = window->logView();
        QCOMPARE(view->rowAt(view->viewport()->height() - 1), 199);
    } else {
        QCOMPARE(bar->value(), 0);
    }
}

// The serial text is "Serial: " with the port name and Open or Close; the network text is
// "Network: " with the port number and Listen or Close.
void ServerWindowTest::statusTexts_data() {
    QTest::addColumn<bool>("serialOk");
    QTest::addColumn<QString>("portName");
    QTest::addColumn<bool>("networkOk");
    QTest::addColumn<int>("networkPort");
    QTest::addColumn<QString>("serialText");
    QTest::addColumn<QString>("networkText");

    QTest::newRow("both up") << true << "COM3" << true << 7788 << "Serial: COM3 Open"
                             << "Network: 7788 Listen";
    QTest::newRow("both down") << false << "/dev/ttyUSB0" << false << 9000
                               << "Serial: /dev/ttyUSB0 Close"
                               << "Network: 9000 Close";
}

void ServerWindowTest::statusTexts() {
    QFETCH(bool, serialOk);
    QFETCH(QString, portName);
    QFETCH(bool, networkOk);
    QFETCH(int, networkPort);
    QFETCH(QString, serialText);
    QFETCH(QString, networkText);
    TempHome home;
    CountingSound sound;
    auto window = makeWindow(home, sound);
    {
        // The port name is a string shared with other threads, so it is set under its lock; the
        // other values are atomics.
        std::lock_guard lock(home.app->serialPortNameLock);
        home.app->serialPortName = portName.toStdString();
    }
    home.app->serialOk.store(serialOk);
    home.app->networkOk.store(networkOk);
    home.app->networkPort.store(static_cast<std::uint16_t>(networkPort));

    // The notices come from a separate thread, as the engine's would, and the labels change only
    // once the queued calls reach the window.
    std::thread engine([&] {
        home.app->sink->serialStatusChanged();
        home.app->sink->networkStatusChanged();
    });
    engine.join();
    QTRY_COMPARE_WITH_TIMEOUT(window->serialStatusLabel()->text(), serialText, 2000);
    QTRY_COMPARE_WITH_TIMEOUT(window->networkStatusLabel()->text(), networkText, 2000);

    // The serial part follows the polling thread's later reports.
    home.app->serialOk.store(!serialOk);
    home.app->sink->serialStatusChanged();
    // Only serialOk is flipped and only the serial notice sent; the serial label must then end in
    // the opposite word.
    QTRY_VERIFY_WITH_TIMEOUT(
        window->serialStatusLabel()->text().endsWith(serialOk ? " Close" : " Open"), 2000);
}

// With a tray, closing hides the window; without one, closing minimises it. Reopening goes through
// the tray menu's first action or through showFromTray, and both must give a visible, unminimised
// window.
void ServerWindowTest::closeHidesAndTrayReopens_data() {
    QTest::addColumn<bool>("tray");
    QTest::addColumn<bool>("reopenByMenu");
    QTest::newRow("tray, reopened from the menu") << true << true;
    QTest::newRow("tray, reopened by double-click") << true << false;
    QTest::newRow("no tray: minimised instead") << false << true;
}

void ServerWindowTest::closeHidesAndTrayReopens() {
    QFETCH(bool, tray);
    QFETCH(bool, reopenByMenu);
    TempHome home;
    CountingSound sound;
    auto window = makeWindow(home, sound, tray);
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));

    // close() returns false because the window refuses the close event; closing is not an exit, so
    // no stop is requested.
    QVERIFY(!window->close());
    QVERIFY(!home.app->stopRequested.load());
    if (tray) {
        QVERIFY(!window->isVisible());
    } else {
        QVERIFY(window->isVisible());
        QVERIFY(window->isMinimized());
    }

    if (reopenByMenu) {
        window->trayMenu()->actions().first()->trigger();
    } else {
        window->showFromTray();  // what the tray icon's double-click calls
    }
    QVERIFY(window->isVisible());
    QVERIFY(!window->isMinimized());
}

// Placement is judged against the 1024 by 768 screen that makeWindow sets. A 500 by 300 window at
// left 960 leaves 1024 - 960 = 64 pixels on screen and is kept; at 1000 only 24 remain. The other
// rejected rows leave 50, 50 and 768 - 720 = 48 pixels.
void ServerWindowTest::placement_data() {
    QTest::addColumn<QByteArray>("window");
    QTest::addColumn<bool>("kept");

    QTest::newRow("on screen") << QByteArray("LEFT=100\nTOP=120\nWIDTH=500\nHEIGHT=300\n") << true;
    QTest::newRow("64 pixels visible on the right")
        << QByteArray("LEFT=960\nTOP=120\nWIDTH=500\nHEIGHT=300\n") << true;
    QTest::newRow("right of the screen")
        << QByteArray("LEFT=1000\nTOP=120\nWIDTH=500\nHEIGHT=300\n") << false;
    QTest::newRow("left of the screen")
        << QByteArray("LEFT=-450\nTOP=120\nWIDTH=500\nHEIGHT=300\n") << false;
    QTest::newRow("above the screen")
        << QByteArray("LEFT=100\nTOP=-250\nWIDTH=500\nHEIGHT=300\n") << false;
    QTest::newRow("below the screen")
        << QByteArray("LEFT=100\nTOP=720\nWIDTH=500\nHEIGHT=300\n") << false;
}

void ServerWindowTest::placement() {
    QFETCH(QByteArray, window);
    QFETCH(bool, kept);
    TempHome home;
    test::writeFile(home.settingsPath(), "[WINDOW]\n" + window);
    // The stored rectangle is read back through the same ini reader, so the comparison is with the
    // values as parsed.
    platform::IniFile ini = platform::IniFile::load(home.app->paths.settingsPath);
    const QRect stored(ini.getInt("WINDOW", "LEFT", 0), ini.getInt("WINDOW", "TOP", 0),
                       ini.getInt("WINDOW", "WIDTH", 0), ini.getInt("WINDOW", "HEIGHT", 0));
    CountingSound sound;
    auto w = makeWindow(home, sound);
    const WindowLayout& layout = w->storedLayout();
    if (kept) {
        QCOMPARE(QRect(layout.left, layout.top, layout.width, layout.height), stored);
        QCOMPARE(w->pos(), stored.topLeft());
        QCOMPARE(w->size(), stored.size());
    } else {
        // A rejected placement becomes kSystemChooses in all four fields, and the window gets a
        // position and size of the system's choosing, over 64 pixels each way.
        QCOMPARE(layout.left, kSystemChooses);
        QCOMPARE(layout.top, kSystemChooses);
        QCOMPARE(layout.width, kSystemChooses);
        QCOMPARE(layout.height, kSystemChooses);
        QVERIFY(w->pos() != stored.topLeft());
        QVERIFY(w->width() > 64 && w->height() > 64);
    }
}

void ServerWindowTest::systemChoosesPlacement() {
    TempHome home;
    // LEFT at the system's choice skips the on-screen rule; the other values are not used.
    test::writeFile(home.settingsPath(),
                    "[WINDOW]\nLEFT=2147483648\nTOP=9999\nWIDTH=1\nHEIGHT=1\n");
    CountingSound sound;
    auto w = makeWindow(home, sound);
    // LEFT reads as kSystemChooses while TOP keeps its stored 9999 in the layout, yet the window
    // is not placed there.
    QCOMPARE(w->storedLayout().left, kSystemChooses);
    QCOMPARE(w->storedLayout().top, 9999);
    QVERIFY(w->y() != 9999);
    QVERIFY(w->width() > 64 && w->height() > 64);
}

void ServerWindowTest::exitRunsOrderlyShutdown() {
    TempHome home;
    // SHOW=2 is stored; the shutdown writes back 1, as checked below.
    test::writeFile(home.settingsPath(),
                    "[WINDOW]\nLEFT=40\nTOP=50\nWIDTH=700\nHEIGHT=450\nSHOW=2\n");
    CountingSound sound;
    auto window = makeWindow(home, sound);
    // showAsStored applies the stored rectangle and show value.
    window->showAsStored();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    // Only the message column is widened; the other two keep their defaults, so the saved widths
    // are 180, 100 and 333.
    window->logView()->setColumnWidth(2, 333);
    window->close();  // hidden in the tray at Exit: still stored with its normal rectangle
    QVERIFY(!window->isVisible());
    // Supervision is started before Exit, and shutdownFinished must then fire exactly once within
    // 3 s.
    window->startSupervision();
    QSignalSpy finished(window.get(), &ServerWindow::shutdownFinished);

    home.app->log.append(COLOR_PROGRESS, LOG_SYSTEM, "before exit");
    // Exit requests the stop at once and logs its own line last; lines appended after this point
    // are kept out of the saved file.
    window->action(Command::Exit)->trigger();
    QVERIFY(home.app->stopRequested.load());
    {
        const int n = home.app->log.entryCount();
        QCOMPARE(QString::fromStdString(home.app->log.entryAt(n - 1)->text),
                 QStringLiteral("Safe existing..."));
    }
    home.app->log.append(COLOR_PROGRESS, LOG_SYSTEM, "after exit");  // dropped

    // Settings and the log file are checked only once the shutdown has finished writing them.
    QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 3000);
    platform::IniFile ini = platform::IniFile::load(home.app->paths.settingsPath);
    QCOMPARE(ini.getInt("WINDOW", "LEFT", -1), 40);
    QCOMPARE(ini.getInt("WINDOW", "TOP", -1), 50);
    QCOMPARE(ini.getInt("WINDOW", "WIDTH", -1), 700);
    QCOMPARE(ini.getInt("WINDOW", "HEIGHT", -1), 450);
    // SHOW comes back as 1 although 2 was stored and the window is hidden.
    QCOMPARE(ini.getInt("WINDOW", "SHOW", -1), 1);
    QCOMPARE(ini.getInt("WINDOW", "COLUMNWIDTH0", -1), 180);
    QCOMPARE(ini.getInt("WINDOW", "COLUMNWIDTH1", -1), 100);
    QCOMPARE(ini.getInt("WINDOW", "COLUMNWIDTH2", -1), 333);
    // The lines of the run, the stop's own among them, are saved to Log/ at the end; what came
    // after the stop began is not.
    QCOMPARE(entryCount(*home.app), 0);
    const QStringList files = QDir(home.path("Log")).entryList({"QWK*.txt"}, QDir::Files);
    QCOMPARE(files.size(), 1);
    const QByteArray text = test::readFile(home.path("Log/") + files[0]);
    QVERIFY(text.contains(" System before exit"));
    QVERIFY(text.contains(" System Safe existing..."));
    QVERIFY(!text.contains("after exit"));

    // After the shutdown the close box really closes.
    QVERIFY(!window->isVisible());
    // Close now returns true, unlike the refused close before Exit.
    QVERIFY(window->close());
}

QTEST_MAIN(ServerWindowTest)
#include "server_window_test.moc"
