// The settings page against loggersim on a pseudo-terminal: the port list and the saved port,
// the connect sequence filling the page, read and save of both settings blocks, refused
// numbers, the mode rules, the monitor, the upload window and one box per kind of message.

#include <QComboBox>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QtTest>

#include <QScopeGuard>

#include <clocale>
#include <memory>
#include <optional>

#include "desktop_ui_support.h"
#include "protocol/payloads.h"
#include "sorvane/link_session.h"
#include "sorvane/link_timer.h"
#include "sorvane/log_setting_dlg.h"
#include "sorvane/progress_bar.h"
#include "sorvane/serial_data_dlg.h"
#include "sorvane/sorvane_app.h"

using namespace sorvane;
using sorvane::test::Simulator;
using sorvane::test::spinUntil;
using sorvane::test::TempHome;

namespace {

// Bundles one settings page with what it needs: a temporary home, the application object,
// hand-driven timers, a LinkSession and spies on two of its signals. Members are destroyed in
// reverse order of declaration, so the spies and the page go before the session they point at, and
// the session goes before the timers it was given.
struct Page {
    TempHome home;
    CSorvaneApp app;
    // The session receives a pointer to these timers, and the tests move time only by calling
    // advance() with the tick lengths that LinkSession names.
    ManualTimers timers;
    std::unique_ptr<LinkSession> session;
    std::unique_ptr<CLogSettingDlg> page;
    // Counts responseHandled emissions since the page was built. awaitResponses compares against
    // this running total, so each test keeps its own count of expected responses.
    std::unique_ptr<QSignalSpy> responses;
    // Each recorded emission carries the whole frame as its first argument; lastSent searches
    // these.
    std::unique_ptr<QSignalSpy> sent;

    // With a saved port, config.ini is written before the page exists, so the page can find the
    // port when it builds its list. With language 1 and port "/tmp/a/logger-tty" the file reads
    // "[Config]\r\nLanguage=1\r\nCOM=/tmp/a/logger-tty\r\n". With no port, no config.ini is
    // written.
    explicit Page(int language = 0, const QString& savedPort = {}) {
        if (!savedPort.isEmpty())
            home.writeConfig("[Config]\r\nLanguage=" + QByteArray::number(language) +
                             "\r\nCOM=" + savedPort.toUtf8() + "\r\n");
        // Points the app at the temporary home (with a trailing slash) and sets the language
        // before the page reads either of them.
        home.fill(app, language);
        session = std::make_unique<LinkSession>(nullptr, &timers);
        // The page keeps the session pointer, so the session must outlive the page; the member
        // order makes sure of that.
        page = std::make_unique<CLogSettingDlg>(app, session.get());
        // The spies attach after the page is built, so nothing the page emits while it is being
        // built is counted.
        responses = std::make_unique<QSignalSpy>(session.get(), &LinkSession::responseHandled);
        sent = std::make_unique<QSignalSpy>(session.get(), &LinkSession::frameSent);
    }
    // This runs before any member is destroyed. Closing every visible box here keeps one test's
    // boxes out of the next test's counts.
    ~Page() { sorvane::test::closeBoxes(); }

    // Looks the widget up by object name among the page's descendants. The helpers below use the
    // result directly, so every name they are given must exist on the page.
    template <typename T>
    T* child(const char* name) const {
        return page->findChild<T*>(QLatin1String(name));
    }
    QString text(const char* edit) const { return child<QLineEdit>(edit)->text(); }
    // Sets the text directly and does not send keystrokes.
    void type(const char* edit, const QString& text) const {
        child<QLineEdit>(edit)->setText(text);
    }
    QComboBox* list(const char* name) const { return child<QComboBox>(name); }
    // QPushButton::click emits clicked at once, so the page's handler has run by the time this
    // returns.
    void click(const char* button) const { child<QPushButton>(button)->click(); }

    // True once at least `count` responses have been handled in total since construction. It gives
    // up after kWaitMs, 5000 ms.
    bool awaitResponses(qsizetype count) {
        return spinUntil([&] { return responses->count() >= count; });
    }
    /// Opens the selected port and runs the connect sequence to its end.
    bool connectLogger() {
        // The open button toggles the port; here it opens the port that is selected in the list.
        click("openButton");
        // Opening starts the first exchange, so one response must arrive before any tick is
        // advanced.
        if (!session->isOpen() || !awaitResponses(1))
            return false;
        // Each of the four ticks must bring exactly one more response. After the loop at least
        // five have been handled: one from the open and four from the ticks.
        for (int tick = 1; tick <= 4; ++tick) {
            timers.advance(LinkSession::kConnectTickMs);
            if (!awaitResponses(1 + tick))
                return false;
        }
        // The fifth tick is not followed by a wait for a response; whether the link is ready
        // decides the result.
        timers.advance(LinkSession::kConnectTickMs);
        return session->linkReady();
    }
    /// The last frame sent with that request code.
    std::optional<QByteArray> lastSent(std::uint8_t code) const {
        // Searches newest first, so a repeated save returns its latest frame.
        for (qsizetype i = sent->count() - 1; i >= 0; --i) {
            const QByteArray frame = sent->at(i).at(0).toByteArray();
            // The request code sits at offset 14. Frames of 14 bytes or fewer cannot hold one and
            // are skipped.
            if (frame.size() > 14 && static_cast<std::uint8_t>(frame[14]) == code)
                return frame;
        }
        // Tests write !lastSent(code) to show that no frame with that code went out at all.
        return std::nullopt;
    }
    // Asks the page's own message-box register rather than scanning top-level widgets. It takes an
    // int so that page-specific kinds such as kFieldRefused fit in as well.
    QMessageBox* box(int kind) const { return page->messageBoxes().visible(kind); }
    QMessageBox* box(LinkMessage kind) const { return box(static_cast<int>(kind)); }
};

// The payload starts right after the code byte, at offset 15, and exactly kRecordParamsSize bytes
// are read. The caller must pass a frame that is long enough; the 124-byte save frame is.
protocol::RecordParams sentRecordParams(const QByteArray& frame) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(frame.constData());
    return protocol::decodeRecordParams(std::span<const std::uint8_t, protocol::kRecordParamsSize>(
        bytes + 15, protocol::kRecordParamsSize));
}

// Same layout as the record parameters, read from offset 15; the 176-byte wireless save frame
// holds the whole block.
protocol::WirelessParams sentWirelessParams(const QByteArray& frame) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(frame.constData());
    return protocol::decodeWirelessParams(
        std::span<const std::uint8_t, protocol::kWirelessParamsSize>(
            bytes + 15, protocol::kWirelessParamsSize));
}

// Item texts in list order. Placeholder entries such as "----" are included.
QStringList entries(QComboBox* combo) {
    QStringList out;
    for (int i = 0; i < combo->count(); ++i)
        out << combo->itemText(i);
    return out;
}

}  // namespace

// Each private slot is one test. A slot ending in _data supplies the rows that the slot of the
// same name reads with QFETCH.
class SettingsPageTest : public QObject {
    Q_OBJECT
private slots:
    void portListShowsSavedPort_data();
    void portListShowsSavedPort();
    void absentSavedPortSelectsFirst();
    void refreshEntryRediscovers();
    void connectSequenceFillsThePage_data();
    void connectSequenceFillsThePage();
    void saveBeforeReadIsRefused();
    void saveRecordParams();
    void outOfRangeValueIsRefused();
    void readAndSaveWirelessParams();
    void wirelessTextsTravelAsGbk();
    void openingAPortClearsTheLastLoggersValues();
    void modeRules();
    void readWithPortClosed();
    void monitorShowsBothDumps();
    void openWritesSavedPortAndCloseRestoresList();
    void uploadShowsProgress();
    void numbersUnderGermanLocale();
    void vanishingPortClosesTheLink();
};

// One row per language; each row gives the text the trailing refresh entry must show.
void SettingsPageTest::portListShowsSavedPort_data() {
    QTest::addColumn<int>("language");
    QTest::addColumn<QString>("refresh");
    QTest::newRow("English") << 0 << "-Refresh-";
    QTest::newRow("Chinese") << 1 << QString::fromUtf8("-刷新-");
}

void SettingsPageTest::portListShowsSavedPort() {
    QFETCH(int, language);
    QFETCH(QString, refresh);
    QTemporaryDir folder;
    // The simulator starts first so that its link exists when the page lists the ports.
    Simulator sim(folder.path());
    QVERIFY(sim.ready());
    Page p(language, sim.link());
    QComboBox* ports = p.list("portList");
    // At least the simulator's link plus the refresh entry, which always comes last.
    QVERIFY(ports->count() >= 2);
    QCOMPARE(ports->itemText(ports->count() - 1), refresh);
    QCOMPARE(ports->currentText(), sim.link());
    QCOMPARE(p.page->currentPort().devicePath, sim.link());
    // A closed port shows "Off" (or its Chinese form) on the open button.
    QCOMPARE(p.child<QPushButton>("openButton")->text(),
             language == 1 ? QString::fromUtf8("关") : QStringLiteral("Off"));
}

void SettingsPageTest::absentSavedPortSelectsFirst() {
    // A saved port that does not exist on this machine.
    Page p(0, QStringLiteral("/nonexistent/tty-gone"));
    QComboBox* ports = p.list("portList");
    QCOMPARE(ports->itemText(ports->count() - 1), QStringLiteral("-Refresh-"));
    QVERIFY(!entries(ports).contains(QStringLiteral("/nonexistent/tty-gone")));
    // Which branch runs depends on the machine's real ports: with none the list holds only the
    // refresh entry.
    if (p.page->ports().isEmpty()) {
        // Nothing to choose: the open button tries the saved name and says it failed.
        p.click("openButton");
        QVERIFY(!p.session->isOpen());
        QVERIFY(p.box(LinkMessage::OpenSerialFailed) != nullptr);
    } else {
        QCOMPARE(ports->currentIndex(), 0);
        QCOMPARE(p.page->currentPort(), p.page->ports().front());
    }
}

void SettingsPageTest::refreshEntryRediscovers() {
    QTemporaryDir folder;
    // The page is built before the simulator, so the saved link does not exist yet and is missing
    // from the list.
    Page p(0, folder.path() + "/logger-tty");
    QComboBox* ports = p.list("portList");
    QVERIFY(!entries(ports).contains(folder.path() + "/logger-tty"));
    Simulator sim(folder.path());
    QVERIFY(sim.ready());
    // Picking the trailing refresh entry, as a user would, rebuilds the list now that the link
    // exists and selects the saved port in it.
    emit ports->activated(ports->count() - 1);
    QVERIFY(entries(ports).contains(sim.link()));
    QCOMPARE(ports->currentText(), sim.link());
    QCOMPARE(ports->itemText(ports->count() - 1), QStringLiteral("-Refresh-"));
}

void SettingsPageTest::connectSequenceFillsThePage_data() {
    QTest::addColumn<int>("language");
    QTest::addColumn<QStringList>("stateTexts");
    QTest::addColumn<QString>("startMode");
    QTest::newRow("English") << 0 << QStringList{"Standby", "Normal", "Plug-in"} << "Immediately";
    QTest::newRow("Chinese") << 1
                             << QStringList{QString::fromUtf8("待机状态"),
                                            QString::fromUtf8("正常"), QString::fromUtf8("有外电")}
                             << QString::fromUtf8("立即启动");
}

void SettingsPageTest::connectSequenceFillsThePage() {
    QFETCH(int, language);
    QFETCH(QStringList, stateTexts);
    QFETCH(QString, startMode);
    QTemporaryDir folder;
    // These options set the values the page must show after connecting: battery 3, power 1, model,
    // firmware, 40 records and a capacity of 16000.
    Simulator sim(folder.path(), {"--battery", "3", "--power", "1", "--model", "TH-20",
                                  "--firmware", "2.1", "--records", "40", "--capacity", "16000"});
    QVERIFY(sim.ready());
    Page p(language, sim.link());
    QVERIFY(p.connectLogger());
    QCOMPARE(p.child<QPushButton>("openButton")->text(),
             language == 1 ? QString::fromUtf8("开") : QStringLiteral("On"));
    // The port list stays disabled while a port is open.
    QVERIFY(!p.list("portList")->isEnabled());
    QCOMPARE(p.text("serialNumber"), QStringLiteral("SV00000042"));
    QCOMPARE(p.text("model"), QStringLiteral("TH-20"));
    QCOMPARE(p.text("firmware"), QStringLiteral("2.1"));
    // The connect sequence put the logger in standby before reading it again.
    QCOMPARE(p.text("workState"), stateTexts[0]);
    QCOMPARE(p.text("battery"), stateTexts[1]);
    QCOMPARE(p.text("power"), stateTexts[2]);
    QCOMPARE(p.text("name"), QStringLiteral("SIM-SV00000042"));
    QCOMPARE(p.text("logs"), QStringLiteral("40"));
    QCOMPARE(p.text("capacity"), QStringLiteral("16000"));
    // The refresh interval is shown on the page and also copied into the application object.
    QCOMPARE(p.text("refreshInterval"), QStringLiteral("10"));
    QCOMPARE(p.app.refreshIntervalText, QStringLiteral("10"));
    // Limits are shown with one decimal, as the simulator's defaults of 40.0 and -10.0 show.
    QCOMPARE(p.text("high1"), QStringLiteral("40.0"));
    QCOMPARE(p.text("low1"), QStringLiteral("-10.0"));
    QCOMPARE(p.text("offset4"), QStringLiteral("0.0"));
    QCOMPARE(p.list("startMode")->currentText(), startMode);
    QCOMPARE(p.list("alarmSwitch")->currentIndex(), 1);
}

void SettingsPageTest::saveBeforeReadIsRefused() {
    QTemporaryDir folder;
    Simulator sim(folder.path());
    QVERIFY(sim.ready());
    Page p(0, sim.link());
    // Only opens the port. No tick is advanced, so the connect sequence never reaches the settings
    // read.
    p.click("openButton");
    QVERIFY(p.session->isOpen());
    // The connect sequence has not read the settings yet.
    p.click("saveRecord");
    QMessageBox* box = p.box(LinkMessage::ReadBeforeSave);
    QVERIFY(box != nullptr);
    QCOMPARE(box->text(), QStringLiteral("Read before save!"));
    // A second press shows the same box, not a second one.
    p.click("saveRecord");
    p.click("saveWireless");
    // Three presses of two save buttons leave a single box.
    QCOMPARE(p.page->messageBoxes().visibleCount(), 1);
    // Neither save frame, 0xB3 nor 0xB7, was sent.
    QVERIFY(!p.lastSent(0xB3));
    QVERIFY(!p.lastSent(0xB7));
}

void SettingsPageTest::saveRecordParams() {
    QTemporaryDir folder;
    Simulator sim(folder.path());
    QVERIFY(sim.ready());
    Page p(0, sim.link());
    QVERIFY(p.connectLogger());

    // "-5.55" goes out as -55 tenths and reads back as "-5.5".
    p.type("high2", QStringLiteral("-5.55"));
    p.type("low1", QStringLiteral("-12.5"));
    p.type("refreshInterval", QStringLiteral("30"));
    // Start mode 2 makes the stop mode 2 as well; the sent frame confirms this.
    p.list("startMode")->setCurrentIndex(2);
    p.list("startHour")->setCurrentIndex(8);
    p.list("startMinute")->setCurrentIndex(30);
    p.list("stopHour")->setCurrentIndex(17);
    p.list("stopMinute")->setCurrentIndex(5);
    p.list("temperatureUnit")->setCurrentIndex(1);
    // Taken before the save, so the save and the later read can be counted as +1 and +2.
    const qsizetype before = p.responses->count();
    p.click("saveRecord");
    const auto frame = p.lastSent(0xB3);
    QVERIFY(frame.has_value());
    // 124 bytes: the 15 bytes up to and including the code, the record block and whatever follows
    // it.
    QCOMPARE(frame->size(), 124);
    const protocol::RecordParams sent = sentRecordParams(*frame);
    QCOMPARE(sent.channels[1].highLimit, std::int16_t{-55});
    QCOMPARE(sent.channels[0].lowLimit, std::int16_t{-125});
    QCOMPARE(sent.startMode, std::uint8_t{2});
    QCOMPARE(sent.stopMode, std::uint8_t{2});
    QCOMPARE(sent.startParameter, std::uint32_t{8301705});
    QCOMPARE(sent.refreshInterval, std::uint16_t{30});
    QCOMPARE(sent.temperatureUnit, std::uint8_t{1});
    // The name read during connect goes back out unchanged.
    QCOMPARE(sent.name, std::u16string(u"SIM-SV00000042"));
    QVERIFY(p.awaitResponses(before + 1));
    QMessageBox* box = p.box(LinkMessage::SetSuccess);
    QVERIFY(box != nullptr);
    QCOMPARE(box->text(), QStringLiteral("Set Success!"));

    // Read back what the logger now holds: timing start 08:30, stop 17:05.
    p.list("startMode")->setCurrentIndex(0);
    // Clearing the field and resetting the mode first proves that the values which follow come
    // from the logger.
    p.type("high2", QString());
    p.click("readRecord");
    QVERIFY(p.awaitResponses(before + 2));
    QCOMPARE(p.text("high2"), QStringLiteral("-5.5"));
    QCOMPARE(p.list("startMode")->currentIndex(), 2);
    QCOMPARE(p.list("startHour")->currentText(), QStringLiteral("08"));
    QCOMPARE(p.list("startMinute")->currentText(), QStringLiteral("30"));
    QCOMPARE(p.list("stopHour")->currentText(), QStringLiteral("17"));
    QCOMPARE(p.list("stopMinute")->currentText(), QStringLiteral("05"));
    // In timing mode only the third stop entry is usable.
    QCOMPARE(entries(p.list("stopMode")), (QStringList{"----", "----", "Timing"}));
    QCOMPARE(p.list("stopMode")->currentIndex(), 2);
    QCOMPARE(p.list("temperatureUnit")->currentText(), QStringLiteral("Fahrenheit"));
}

void SettingsPageTest::outOfRangeValueIsRefused() {
    QTemporaryDir folder;
    Simulator sim(folder.path());
    QVERIFY(sim.ready());
    // Chinese, so the refused field is named by its Chinese label.
    Page p(1, sim.link());
    QVERIFY(p.connectLogger());
    // 4000.0 in tenths does not fit 16 bits; sent it would come back as -2553.6.
    p.type("high1", QStringLiteral("4000"));
    p.click("saveRecord");
    // Refused input shows the page's own kind of box and names the field at the start of its text.
    QMessageBox* box = p.box(CLogSettingDlg::kFieldRefused);
    QVERIFY(box != nullptr);
    QVERIFY2(box->text().startsWith(QString::fromUtf8("通道1上限")), qPrintable(box->text()));
    QVERIFY(!p.lastSent(0xB3));
    // Closes the first refusal so that the box found next belongs to the second attempt.
    sorvane::test::closeBoxes();
    // 3276.7 is 32767 tenths, the largest signed 16-bit value, so it is accepted; this time the
    // refusal must come from the log interval of -1.
    p.type("high1", QStringLiteral("3276.7"));
    p.type("logInterval", QStringLiteral("-1"));
    p.click("saveRecord");
    box = p.box(CLogSettingDlg::kFieldRefused);
    QVERIFY(box != nullptr);
    QVERIFY2(box->text().startsWith(QString::fromUtf8("记录间隔(S)")), qPrintable(box->text()));
    QVERIFY(!p.lastSent(0xB3));
}

void SettingsPageTest::readAndSaveWirelessParams() {
    QTemporaryDir folder;
    Simulator sim(folder.path());
    QVERIFY(sim.ready());
    Page p(0, sim.link());
    QVERIFY(p.connectLogger());
    // Running response count; each read or save below adds one.
    qsizetype count = p.responses->count();
    p.click("readWireless");
    QVERIFY(p.awaitResponses(++count));
    // The simulator's wireless defaults.
    QCOMPARE(p.text("alarmDelay"), QStringLiteral("60"));
    QCOMPARE(p.text("alarmInterval"), QStringLiteral("300"));
    QCOMPARE(p.text("apn"), QStringLiteral("internet"));

    p.type("alarmDelay", QStringLiteral("90"));
    // Twenty digits are typed and only the first sixteen are sent and read back.
    p.type("phone1", QStringLiteral("12345678901234567890"));
    p.type("serverAddress", QStringLiteral("logs.example.org"));
    p.type("serverPort", QStringLiteral("7788"));
    p.click("saveWireless");
    const auto frame = p.lastSent(0xB7);
    QVERIFY(frame.has_value());
    // The wireless save frame is 176 bytes long.
    QCOMPARE(frame->size(), 176);
    const protocol::WirelessParams sent = sentWirelessParams(*frame);
    QCOMPARE(sent.alarmDelay, std::uint16_t{90});
    QCOMPARE(sent.phone[0], std::string("1234567890123456"));
    QCOMPARE(sent.serverAddress, std::string("logs.example.org"));
    QVERIFY(p.awaitResponses(++count));
    QVERIFY(p.box(LinkMessage::SetSuccess) != nullptr);
    sorvane::test::closeBoxes();

    p.type("alarmDelay", QString());
    p.click("readWireless");
    QVERIFY(p.awaitResponses(++count));
    QCOMPARE(p.text("alarmDelay"), QStringLiteral("90"));
    QCOMPARE(p.text("phone1"), QStringLiteral("1234567890123456"));

    // 65536 is one more than 65535, so the save is refused before any frame is sent.
    p.type("alarmInterval", QStringLiteral("65536"));
    const auto sentBefore = p.sent->count();
    p.click("saveWireless");
    QVERIFY(p.box(CLogSettingDlg::kFieldRefused) != nullptr);
    QVERIFY(p.box(CLogSettingDlg::kFieldRefused)->text().startsWith("Alarm Interval(S)"));
    // The frame count is unchanged: nothing at all went out.
    QCOMPARE(p.sent->count(), sentBefore);
}

// APN and server address are in the logger's narrow code page, as the name is: a Chinese text
// goes out as GBK and comes back as the same text.
void SettingsPageTest::wirelessTextsTravelAsGbk() {
    QTemporaryDir folder;
    Simulator sim(folder.path());
    QVERIFY(sim.ready());
    Page p(1, sim.link());
    QVERIFY(p.connectLogger());
    qsizetype count = p.responses->count();
    p.click("readWireless");
    QVERIFY(p.awaitResponses(++count));
    // Chinese text in both the APN and the server address.
    p.type("apn", QString::fromUtf8("中国移动"));
    p.type("serverAddress", QString::fromUtf8("服务器.例子.cn"));
    p.click("saveWireless");
    const auto frame = p.lastSent(0xB7);
    QVERIFY(frame.has_value());
    const protocol::WirelessParams sent = sentWirelessParams(*frame);
    // Compares the raw payload bytes: the text goes out as GBK bytes, not as UTF-8.
    QCOMPARE(QByteArray::fromStdString(sent.apn), QByteArray("\xD6\xD0\xB9\xFA\xD2\xC6\xB6\xAF"));
    QCOMPARE(QByteArray::fromStdString(sent.serverAddress),
             QByteArray("\xB7\xFE\xCE\xF1\xC6\xF7.\xC0\xFD\xD7\xD3.cn"));
    QVERIFY(p.awaitResponses(++count));
    sorvane::test::closeBoxes();
    // Clears both fields so that the read must refill them from the logger.
    p.type("apn", QString());
    p.type("serverAddress", QString());
    p.click("readWireless");
    QVERIFY(p.awaitResponses(++count));
    QCOMPARE(p.text("apn"), QString::fromUtf8("中国移动"));
    QCOMPARE(p.text("serverAddress"), QString::fromUtf8("服务器.例子.cn"));
}

// Connect logger A, read everything, close; connect logger B, which refuses its record
// parameters: nothing of A may stay beside B's serial number, or Save would write it into B.
void SettingsPageTest::openingAPortClearsTheLastLoggersValues() {
    QTemporaryDir folderA;
    QTemporaryDir folderB;
    // Two simulators in separate folders with distinct serial numbers. A carries a name and record
    // counts that B must not inherit.
    Simulator a(folderA.path(), {"--name", "Alpha", "--records", "40", "--capacity", "16000"},
                QStringLiteral("SVA0000001"));
    // B refuses request 0xB1, so its record parameters are never read.
    Simulator b(folderB.path(), {"--refuse", "0xB1"}, QStringLiteral("SVB0000002"));
    QVERIFY(a.ready() && b.ready());
    Page p(0, a.link());
    QVERIFY(p.connectLogger());
    qsizetype count = p.responses->count();
    p.click("readWireless");
    QVERIFY(p.awaitResponses(++count));
    QCOMPARE(p.text("name"), QStringLiteral("Alpha"));
    QCOMPARE(p.text("apn"), QStringLiteral("internet"));
    // Closing leaves A's values on the page; the check below relies on that.
    p.click("openButton");
    QVERIFY(!p.session->isOpen());
    // What a closed port leaves on the page stays until the next port opens.
    QCOMPARE(p.text("name"), QStringLiteral("Alpha"));

    // Opening A saved its name from a worker thread; let that land before B's name is written,
    // or it may overwrite it.
    QVERIFY(p.session->flushSavedPort());
    // Points the saved port at B; refreshPorts rebuilds the list and selects it.
    p.home.writeConfig("[Config]\r\nLanguage=0\r\nCOM=" + b.link().toUtf8() + "\r\n");
    p.page->refreshPorts();
    QCOMPARE(p.page->currentPort().devicePath, b.link());
    count = p.responses->count();
    p.click("openButton");
    QVERIFY(p.session->isOpen());
    // The open brings B's first response, which already carries B's serial number.
    QVERIFY(p.awaitResponses(++count));
    QCOMPARE(p.text("serialNumber"), QStringLiteral("SVB0000002"));
    // The four connect ticks; one of them is refused.
    for (int tick = 1; tick <= 4; ++tick) {
        p.timers.advance(LinkSession::kConnectTickMs);
        QVERIFY(p.awaitResponses(++count));
    }
    QVERIFY(p.box(LinkMessage::Refused) != nullptr);
    QVERIFY(!p.session->recordParamsRead());
    // Every edit, wireless ones included, must be empty, so a later save cannot write A's values
    // into B.
    for (const char* edit :
         {"name", "logs", "capacity", "delay", "refreshInterval", "logInterval", "high1", "low1",
          "offset1", "high4", "low4", "offset4", "alarmDelay", "alarmInterval", "phone1", "phone5",
          "apn", "serverAddress", "serverPort"})
        QVERIFY2(p.text(edit).isEmpty(), edit);
    // Every list is left with no selection at all.
    for (const char* list :
         {"startMode", "stopMode", "uploadMode", "temperatureUnit", "alarmSwitch", "printSwitch",
          "startHour", "startMinute", "stopHour", "stopMinute"})
        QVERIFY2(p.list(list)->currentIndex() == -1, list);
    // The copy held in the application object is cleared as well.
    QVERIFY(p.app.refreshIntervalText.isEmpty());
}

void SettingsPageTest::modeRules() {
    // No simulator: the mode rules live in the page alone.
    Page p(0);
    QComboBox* start = p.list("startMode");
    QComboBox* stop = p.list("stopMode");
    auto* delay = p.child<QLineEdit>("delay");
    const QList<QComboBox*> times{p.list("startHour"), p.list("startMinute"), p.list("stopHour"),
                                  p.list("stopMinute")};
    // Counts how many of the four time lists are enabled.
    auto timesEnabled = [&] {
        int enabled = 0;
        for (QComboBox* t : times)
            enabled += t->isEnabled();
        return enabled;
    };

    start->setCurrentIndex(1);
    // Start mode 1 makes the delay editable and disables all four time lists.
    QVERIFY(!delay->isReadOnly());
    delay->setText(QStringLiteral("600"));
    QCOMPARE(entries(stop), (QStringList{"FIFO", "Stop as Full", "----"}));
    QCOMPARE(timesEnabled(), 0);
    // The "----" entry cannot be chosen; the selection falls back to entry 0.
    stop->setCurrentIndex(2);
    QCOMPARE(stop->currentIndex(), 0);
    stop->setCurrentIndex(1);
    QCOMPARE(stop->currentIndex(), 1);

    // Timing start forces timing stop, clears the delay and enables all four time lists.
    start->setCurrentIndex(2);
    QCOMPARE(entries(stop), (QStringList{"----", "----", "Timing"}));
    QCOMPARE(stop->currentIndex(), 2);
    QVERIFY(delay->isReadOnly());
    QVERIFY(delay->text().isEmpty());
    QCOMPARE(timesEnabled(), 4);
    // In timing mode the stop list cannot leave entry 2.
    stop->setCurrentIndex(0);
    QCOMPARE(stop->currentIndex(), 2);

    // Start mode 0 makes the delay read-only and empty, and sets the stop list to its first entry,
    // FIFO.
    start->setCurrentIndex(0);
    QCOMPARE(entries(stop), (QStringList{"FIFO", "Stop as Full", "----"}));
    QCOMPARE(stop->currentText(), QStringLiteral("FIFO"));
    QVERIFY(delay->isReadOnly());
    QVERIFY(delay->text().isEmpty());
    QCOMPARE(timesEnabled(), 0);
}

void SettingsPageTest::readWithPortClosed() {
    // No port is opened.
    Page p(1);
    p.click("readRecord");
    QMessageBox* box = p.box(LinkMessage::PleaseOpenSerial);
    QVERIFY(box != nullptr);
    QCOMPARE(box->text(), QString::fromUtf8("请先打开串口!"));
    p.click("readWireless");
    // The second press adds no box, and neither press sent a frame.
    QCOMPARE(p.page->messageBoxes().visibleCount(), 1);
    QCOMPARE(p.sent->count(), 0);
}

void SettingsPageTest::monitorShowsBothDumps() {
    QTemporaryDir folder;
    Simulator sim(folder.path());
    QVERIFY(sim.ready());
    Page p(0, sim.link());
    // Attached before opening so that the title change made by the open is caught.
    QSignalSpy titles(p.session.get(), &LinkSession::monitorTitleChanged);
    p.click("openButton");
    QVERIFY(p.awaitResponses(1));
    CSerialDataDlg& monitor = p.page->monitor();
    // Dumps start with the byte count: the first frame out is 20 bytes and the first frame in is
    // 39. Sent frames are shown numbered [0], [1] and so on.
    QVERIFY(monitor.sendDump().startsWith(QStringLiteral("20 BYTES--")));
    QVERIFY(monitor.sendDump().contains(QStringLiteral("[0]")));
    QVERIFY(monitor.sendDump().contains(QStringLiteral("[1]")));
    QVERIFY(monitor.receiveDump().startsWith(QStringLiteral("39 BYTES--")));
    QVERIFY(titles.count() > 0);
    // The window title follows the last title the session announced.
    QCOMPARE(monitor.windowTitle(), titles.last().at(0).toString());
    monitor.appendLine(QStringLiteral("loaded"));
    monitor.appendNumberLine(42);
    // Lines appended to the monitor go into the receive dump, each ending with \r\n.
    QVERIFY(monitor.receiveDump().endsWith(QStringLiteral("loaded\r\n42\r\n")));
}

void SettingsPageTest::openWritesSavedPortAndCloseRestoresList() {
    QTemporaryDir folder;
    Simulator sim(folder.path());
    QVERIFY(sim.ready());
    Page p(0, sim.link());
    // Drops the COM line after the page was built; the list still holds the link.
    p.home.writeConfig("[Config]\r\nLanguage=0\r\n");
    // The saved port is gone from config.ini; the list still shows the link it was built with.
    p.click("openButton");
    QVERIFY(p.session->isOpen());
    // Waits for the saved port to be written, which happens off the main thread.
    QVERIFY(p.session->flushSavedPort());
    // Opening writes the link back while the Language line is kept.
    QVERIFY(p.home.readConfig().contains(sim.link().toUtf8()));
    QVERIFY(p.home.readConfig().contains("Language=0"));
    // A second press closes the port: the list is enabled again and the button reads "Off".
    p.click("openButton");
    QVERIFY(!p.session->isOpen());
    QVERIFY(p.list("portList")->isEnabled());
    QCOMPARE(p.child<QPushButton>("openButton")->text(), QStringLiteral("Off"));
}

void SettingsPageTest::uploadShowsProgress() {
    QTemporaryDir folder;
    // 69 records in format 4.
    Simulator sim(folder.path(), {"--records", "69", "--format", "4"});
    QVERIFY(sim.ready());
    Page p(0, sim.link());
    QVERIFY(p.connectLogger());
    QSignalSpy finished(p.session.get(), &LinkSession::uploadFinished);
    QSignalSpy progress(p.session.get(), &LinkSession::uploadProgress);
    // Returns true once the upload has started.
    QVERIFY(p.page->startUpload());
    CProgressBar& window = p.page->progress();
    QVERIFY(window.isVisible());
    QVERIFY(spinUntil([&] { return finished.count() == 1; }));
    QVERIFY(!window.isVisible());
    // The second argument of the last progress emission is the total; the window must end on
    // "total/total".
    const int total = progress.last().at(1).toInt();
    QCOMPARE(window.text(), QStringLiteral("uploading...%1/%1").arg(total));
    QCOMPARE(window.value(), total);
    QFileInfo file(finished.at(0).at(0).toString());
    // 33 bytes for the header byte and the 32-byte name field, then 16 bytes per record: 33 + 69 ×
    // 16 = 1137.
    QCOMPARE(file.size(), 33 + 69 * 16);
    QVERIFY(p.box(LinkMessage::UploadCompleted) != nullptr);
}

// A German user locale writes "40,0"; the page shows and reads the logger's numbers in C form.
void SettingsPageTest::numbersUnderGermanLocale() {
    // Saves the C locale name, so that the guard can restore it.
    const std::string previous = std::setlocale(LC_ALL, nullptr);
    // Machines without the German locale skip this test instead of failing.
    if (std::setlocale(LC_ALL, "de_DE.UTF-8") == nullptr)
        QSKIP("de_DE.UTF-8 is not available (LOCPATH unset?)");
    const QLocale previousQt;
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    // Restores both locales on any exit, including a failed QCOMPARE returning early.
    auto restore = qScopeGuard([&] {
        std::setlocale(LC_ALL, previous.c_str());
        QLocale::setDefault(previousQt);
    });
    // Confirms that German formatting is really in effect before the page is tested.
    QCOMPARE(QLocale().toString(40.5, 'f', 1), QStringLiteral("40,5"));

    QTemporaryDir folder;
    Simulator sim(folder.path());
    QVERIFY(sim.ready());
    Page p(0, sim.link());
    QVERIFY(p.connectLogger());
    // The page still shows a point, not a comma.
    QCOMPARE(p.text("high1"), QStringLiteral("40.0"));
    QCOMPARE(p.text("low1"), QStringLiteral("-10.0"));
    p.type("high2", QStringLiteral("-5.55"));
    p.type("logInterval", QStringLiteral("1200"));
    p.click("saveRecord");
    const auto frame = p.lastSent(0xB3);
    QVERIFY(frame.has_value());
    // Typed "-5.55" is read as -55 tenths, and "1200" as 1200, despite the comma locale.
    QCOMPARE(sentRecordParams(*frame).channels[1].highLimit, std::int16_t{-55});
    QCOMPARE(sentRecordParams(*frame).logInterval, std::uint32_t{1200});
}

void SettingsPageTest::vanishingPortClosesTheLink() {
    QTemporaryDir folder;
    // Kept in a unique_ptr so it can be destroyed partway through the test.
    auto sim = std::make_unique<Simulator>(folder.path());
    QVERIFY(sim->ready());
    const QString link = sim->link();
    Page p(0, link);
    QVERIFY(p.connectLogger());
    QVERIFY(p.session->recordParamsRead());
    // Destroying the simulator removes the pseudo-terminal and its link.
    sim.reset();
    // The line's hang-up or the next port watch tick, whichever comes first.
    QVERIFY(spinUntil([&] {
        // Advances the port watch on every pass, so either the hang-up or a watch tick can close
        // the link.
        p.timers.advance(LinkSession::kPortWatchMs);
        return !p.session->isOpen();
    }));
    QCOMPARE(p.child<QPushButton>("openButton")->text(), QStringLiteral("Off"));
    QVERIFY(p.list("portList")->isEnabled());
    // The vanished link is dropped from the list, and the refresh entry stays last.
    QVERIFY(!entries(p.list("portList")).contains(link));
    QCOMPARE(entries(p.list("portList")).last(), QStringLiteral("-Refresh-"));
    QMessageBox* box = p.box(LinkMessage::SerialChanged);
    QVERIFY(box != nullptr);
    QCOMPARE(box->text(),
             QStringLiteral("Serial change, please refresh, and then open the serial port!"));
    // The values read stay on the page; saving them needs a new read.
    QCOMPARE(p.text("high1"), QStringLiteral("40.0"));
    sorvane::test::closeBoxes();
    p.click("saveRecord");
    // After the link is lost, a save asks for a new read first.
    QVERIFY(p.box(LinkMessage::ReadBeforeSave) != nullptr);
}

QTEST_MAIN(SettingsPageTest)
#include "settings_page_test.moc"
