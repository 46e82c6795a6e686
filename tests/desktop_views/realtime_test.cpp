// Real-time acquisition on the graph page against loggersim on a pseudo-terminal: the request
// timing on manual timers, the samples reaching the log, table and plot, the tabs held on Data
// Graphic and Data List, the file written at Stop, the buffer limit, and a run killed midway
// turned into a file at the next start.

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QMessageBox>
#include <QSignalSpy>
#include <QTabWidget>
#include <QtTest>

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

#include "desktop_ui_support.h"
#include "file_size_limit.h"
#include "platform/clock.h"
#include "process.h"
#include "protocol/constants.h"
#include "sorvane/coordinate_graphs.h"
#include "sorvane/data_graphic_tab.h"
#include "sorvane/data_list.h"
#include "sorvane/file_list.h"
#include "sorvane/gr_left_dlg.h"
#include "sorvane/graphic_dlg.h"
#include "sorvane/link_session.h"
#include "sorvane/link_timer.h"
#include "sorvane/lls_writer.h"
#include "sorvane/loaded_log.h"
#include "sorvane/log_setting_dlg.h"
#include "sorvane/realtime_journal.h"
#include "sorvane/realtime_run.h"
#include "sorvane/sorvane_app.h"
#include "sorvane/sorvane_dlg.h"
#include "views_support.h"

using namespace sorvane;
using sorvane::test::Simulator;
using sorvane::test::spinUntil;
using sorvane::test::TempHome;

namespace {

constexpr std::time_t kStopTime = 1'463'839'389;  // 2016-05-21 14:03:09 UTC

struct Sent {
    std::int64_t atMs;
    std::uint8_t code;
    bool operator==(const Sent&) const = default;
};

// The main window over a home, its link on the simulator's pty, with manual timers for the link
// and for the graph page and a manual clock for file names.
struct Station {
    QString homePath;
    CSorvaneApp app;
    ManualTimers linkTimers;
    ManualTimers viewTimers;
    platform::ManualClock clock{kStopTime};
    std::unique_ptr<LinkSession> session;
    std::unique_ptr<CSorvaneDlg> window;
    std::vector<Sent> sent;
    int responses = 0;

    Station(const QString& home, const QString& link) : homePath(home) {
        app.programDirectory = home + "/";
        session = std::make_unique<LinkSession>(nullptr, &linkTimers);
        window = std::make_unique<CSorvaneDlg>(app, session.get(), nullptr, &viewTimers, &clock);
        QObject::connect(session.get(), &LinkSession::frameSent, session.get(),
                         [this](const QByteArray& f, const QString&) {
                             sent.push_back({viewTimers.nowMs(), static_cast<std::uint8_t>(f[14])});
                         });
        QObject::connect(session.get(), &LinkSession::responseHandled, session.get(),
                         [this](std::uint8_t, std::uint8_t) { ++responses; });
        window->show();
        session->open(portEntryFor(link), false);
    }
    ~Station() { sorvane::test::closeBoxes(); }

    DataGraphicTab& tab() { return static_cast<DataGraphicTab&>(window->dataGraphicPage()); }
    CGraphicDlg& page() { return tab().graphPage(); }
    RealTimeRun& realTime() { return tab().realTimeRun(); }
    /// Every request sent so far has had its answer.
    bool answered() {
        return spinUntil([this] { return responses >= static_cast<int>(sent.size()); });
    }
    /// Moves the page's time forward in steps, letting each request be answered.
    bool run(std::int64_t ms, std::int64_t step = 500) {
        for (std::int64_t t = 0; t < ms; t += step) {
            viewTimers.advance(step);
            if (!answered())
                return false;
        }
        return true;
    }
    bool startRealTime() {
        app.refreshIntervalText = QStringLiteral("10");
        page().action(CGraphicDlg::RealTime)->trigger();
        return app.document.realTimeActive() && answered();
    }
};

QByteArray readAll(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The child of killedRunIsRecovered: a run that collects three samples and then waits to be
// killed.
int runChild() {
    const QString home = qEnvironmentVariable("SORVANE_VIEWS_CHILD_HOME");
    Station s(home, qEnvironmentVariable("SORVANE_VIEWS_CHILD_LINK"));
    if (!s.startRealTime() || !s.run(3000))
        return 2;
    const auto records = s.session->recordBuffer().bytes();
    std::printf("samples %zu records %s\n", s.app.loadedLog.sampleCount(),
                QByteArray(reinterpret_cast<const char*>(records.data()),
                           static_cast<qsizetype>(records.size()))
                    .toHex()
                    .constData());
    std::fflush(stdout);
    for (;;)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 1000);
}

}  // namespace

class RealTimeTest : public QObject {
    Q_OBJECT
private slots:
    void requestTimingSamplesAndStop();
    void bufferLimitStopsTheView();
    void startReportsTheWorkStateAndDeleteAsksFirst();
    void uploadListsAndShowsTheNewFile();
    void killedRunIsRecovered();
    void twoStopsInOneSecondGiveTwoFiles();
    void serialNumbersThatAreNoTextKeepTheirOwnFolders();
    void aJournalThatCannotBeWrittenLosesNoSample();
    void aFailedStopKeepsTheRunUntilItIsSaved();
    void aFormatChangeEndsTheRunWithItsSamples();
};

void RealTimeTest::requestTimingSamplesAndStop() {
    TempHome home;
    Simulator sim(home.path(), {"--type", "1", "--format", "2"});
    QVERIFY(sim.ready());
    Station s(home.path(), sim.link());
    // Something else was loaded before: Real-time empties it.
    const QString old = home.path() + "/Files/old.lls";
    QVERIFY(views_test::writeFile(old, views_test::llsBytes(2, 1, 5)));
    QVERIFY(s.tab().leftPanel().fileList().OpenFile(old));
    s.window->tabs().setCurrentIndex(0);

    QVERIFY(s.startRealTime());
    QCOMPARE(s.window->tabs().currentIndex(), 1);
    QCOMPARE(s.tab().leftPanel().tabs().currentIndex(), 1);
    QVERIFY(s.page().action(CGraphicDlg::Stop)->isEnabled());
    QVERIFY(!s.page().action(CGraphicDlg::RealTime)->isEnabled());
    for (auto c : {CGraphicDlg::Upload, CGraphicDlg::Start, CGraphicDlg::Delete, CGraphicDlg::Print,
                   CGraphicDlg::Preview, CGraphicDlg::Txt, CGraphicDlg::Pdf, CGraphicDlg::Bmp})
        QVERIFY(!s.page().action(c)->isEnabled());
    QVERIFY(QFile::exists(s.realTime().journalPath()));

    QVERIFY(s.run(25'000));
    using protocol::Command;
    const auto code = [](Command c) { return static_cast<std::uint8_t>(c); };
    const std::vector<Sent> expected{
        {0, code(Command::READ_DEVICE_INFO)},        {1000, code(Command::READ_RECORD_PARAMS)},
        {2000, code(Command::READ_CURRENT_SAMPLE)},  {3000, code(Command::READ_CURRENT_SAMPLE)},
        {13000, code(Command::READ_CURRENT_SAMPLE)}, {23000, code(Command::READ_CURRENT_SAMPLE)}};
    QCOMPARE(s.sent, expected);

    // Four samples in the log, the table, the plot and the caption.
    const LoadedLog& log = s.app.loadedLog;
    QCOMPARE(log.sampleCount(), std::size_t{4});
    QCOMPARE(log.loggerType, 1);
    QVERIFY(std::isfinite(log.value(3, Series::DP1)));
    QCOMPARE(s.tab().leftPanel().dataList().model().rowCount(), 4);
    QCOMPARE(log.view().count, std::size_t{4});
    QCOMPARE(QString::fromStdString(log.fileName), QString("SV00000042"));
    QCOMPARE(s.page().captionText(), QString("SIM-SV00000042/SV00000042"));
    QVERIFY(!s.tab().plot().isEnabled());

    // Both tab controls stay on their second tab.
    s.window->tabs().setCurrentIndex(0);
    QCOMPARE(s.window->tabs().currentIndex(), 1);
    s.tab().leftPanel().tabs().setCurrentIndex(0);
    QCOMPARE(s.tab().leftPanel().tabs().currentIndex(), 1);

    s.page().action(CGraphicDlg::Stop)->trigger();
    const QString expectedPath =
        llsFolder(home.path(), "SV00000042") + "/" + llsBaseName("SV00000042", kStopTime) + ".lls";
    QCOMPARE(s.realTime().lastRealTimeFile(), expectedPath);
    const QByteArray file = readAll(expectedPath);
    QCOMPARE(file.size(), 33 + 4 * 8);
    QCOMPARE(static_cast<std::uint8_t>(file[0]), llsHeaderByte(1, 2, false));
    const auto name = encodeNameField("SIM-SV00000042");
    QCOMPARE(file.mid(1, 32), QByteArray(reinterpret_cast<const char*>(name.data()), 32));
    const auto buffer = s.session->recordBuffer().bytes();
    QCOMPARE(file.mid(33), QByteArray(reinterpret_cast<const char*>(buffer.data()),
                                      static_cast<qsizetype>(buffer.size())));
    QVERIFY(!QFile::exists(s.realTime().journalPath()));
    QVERIFY(s.tab().leftPanel().fileList().itemForPath(expectedPath) != nullptr);
    // The samples stay shown; everything is free again.
    QCOMPARE(log.sampleCount(), std::size_t{4});
    QVERIFY(!s.app.document.realTimeActive());
    QVERIFY(s.tab().plot().isEnabled());
    QVERIFY(!s.page().action(CGraphicDlg::Stop)->isEnabled());
    for (auto c :
         {CGraphicDlg::Upload, CGraphicDlg::RealTime, CGraphicDlg::Print, CGraphicDlg::Bmp})
        QVERIFY(s.page().action(c)->isEnabled());
    s.window->tabs().setCurrentIndex(0);
    QCOMPARE(s.window->tabs().currentIndex(), 0);
    // No tick after Stop.
    const std::size_t before = s.sent.size();
    s.viewTimers.advance(60'000);
    QCOMPARE(s.sent.size(), before);
}

void RealTimeTest::bufferLimitStopsTheView() {
    TempHome home;
    Simulator sim(home.path(), {"--type", "2", "--format", "2"});
    QVERIFY(sim.ready());
    Station s(home.path(), sim.link());
    QVERIFY(s.startRealTime());
    // Fill the buffer up to one free record, as a run of about fifteen days at 1 s would.
    RecordBuffer& buffer = s.session->recordBuffer();
    const std::uint8_t filler[8] = {1, 0, 0, 0, 0, 0, 0, 0};
    while (buffer.used() + 16 <= RecordBuffer::kCapacity)
        QVERIFY(buffer.append(filler, 2) == RecordAppend::Stored);
    QVERIFY(s.run(3000));  // record parameters, then two samples: one fits, one does not
    QCOMPARE(s.app.loadedLog.sampleCount(), std::size_t{1});
    QCOMPARE(s.tab().leftPanel().dataList().model().rowCount(), 1);
    QCOMPARE(sorvane::test::visibleBoxCount(), 1);
    QVERIFY(s.window->settingsPage().messageBoxes().visible(
                static_cast<int>(LinkMessage::RecordBufferFull)) != nullptr);
    // Acquisition asks for nothing more; Stop still saves.
    const std::size_t before = s.sent.size();
    QVERIFY(s.run(60'000, 10'000));
    QCOMPARE(s.sent.size(), before);
    QCOMPARE(s.app.loadedLog.sampleCount(), std::size_t{1});
    s.page().action(CGraphicDlg::Stop)->trigger();
    QVERIFY(!s.realTime().lastRealTimeFile().isEmpty());
    // The file holds the whole buffer (the filler stands for the run's earlier samples), and
    // its last record is the one sample that fitted, which the view shows.
    const QByteArray file = readAll(s.realTime().lastRealTimeFile());
    QCOMPARE(static_cast<std::size_t>(file.size()), 33 + buffer.used());
    const auto last = buffer.bytes().last(8);
    QCOMPARE(file.right(8), QByteArray(reinterpret_cast<const char*>(last.data()), 8));
    QCOMPARE(protocol::readU32(last.data()), s.app.loadedLog.stamp(0));
}

void RealTimeTest::startReportsTheWorkStateAndDeleteAsksFirst() {
    TempHome home;
    Simulator sim(home.path(), {"--work-state", "2"});
    QVERIFY(sim.ready());
    Station s(home.path(), sim.link());
    using protocol::Command;
    const auto code = [](Command c) { return static_cast<std::uint8_t>(c); };

    // Start: logging asked at once, the state read 1 s later and reported 0.5 s after that.
    s.page().action(CGraphicDlg::Start)->trigger();
    QVERIFY(s.answered());
    QVERIFY(s.run(1000));
    QCOMPARE(s.sent, (std::vector<Sent>{{0, code(Command::SET_WORK_STATE)},
                                        {1000, code(Command::READ_DEVICE_INFO)}}));
    QVERIFY(sorvane::test::shownBox("The machine") == nullptr);
    s.viewTimers.advance(500);
    QVERIFY(sorvane::test::shownBox("The machine starts recording!") != nullptr);
    sorvane::test::closeBoxes();

    // Delete answered with Cancel sends nothing; with OK the memory is erased.
    const auto answerDelete = [&](QMessageBox::StandardButton button) {
        s.page().action(CGraphicDlg::Delete)->trigger();
        auto* box = s.page().findChild<QMessageBox*>(QStringLiteral("deleteQuestion"));
        QVERIFY(box != nullptr && box->isVisible());
        QCOMPARE(box->text(), QString("Whether or not to delete?"));
        box->button(button)->click();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    };
    const std::size_t before = s.sent.size();
    answerDelete(QMessageBox::Cancel);
    QCOMPARE(s.sent.size(), before);
    answerDelete(QMessageBox::Ok);
    QCOMPARE(s.sent.size(), before + 1);
    QCOMPARE(s.sent.back().code, code(Command::ERASE_ALL_RECORDS));
    QVERIFY(s.answered());
    QVERIFY(spinUntil([] {
        return sorvane::test::shownBox("All recorded data deleted successfully!") != nullptr;
    }));
}

void RealTimeTest::uploadListsAndShowsTheNewFile() {
    TempHome home;
    Simulator sim(home.path(), {"--records", "69", "--type", "4", "--format", "4"});
    QVERIFY(sim.ready());
    Station s(home.path(), sim.link());
    // The logger is identified as the connect sequence would.
    s.session->sendReadDeviceInfo();
    QVERIFY(s.answered());
    s.session->sendReadRecordParams();
    QVERIFY(s.answered());
    QSignalSpy finished(s.session.get(), &LinkSession::uploadFinished);
    s.page().action(CGraphicDlg::Upload)->trigger();
    QVERIFY(spinUntil([&] { return finished.count() == 1; }));
    const QString path = QDir::cleanPath(finished.at(0).at(0).toString());
    QVERIFY(path.startsWith(home.path() + "/Files/SV00000042/SV00000042_"));
    // Listed in the tree and shown in every view.
    QVERIFY(s.tab().leftPanel().fileList().itemForPath(path) != nullptr);
    QCOMPARE(s.app.loadedLog.sampleCount(), std::size_t{69});
    QCOMPARE(s.app.loadedLog.loggerType, 4);
    QCOMPARE(QString::fromStdString(s.app.loadedLog.fileName), QFileInfo(path).fileName());
    QCOMPARE(s.tab().leftPanel().dataList().model().rowCount(), 69);
    QCOMPARE(s.page().captionText(), "SIM-SV00000042/" + QFileInfo(path).fileName());
}

void RealTimeTest::killedRunIsRecovered() {
    TempHome home;
    Simulator sim(home.path(), {"--type", "1", "--format", "2"});
    QVERIFY(sim.ready());
    // This test program itself, told by its environment to run a real-time acquisition and
    // report the first samples: it is then killed as a crash or power cut would end it.
    testsupport::ChildProcess child;
    testsupport::ChildProcess::Options options;
    options.environment = {"SORVANE_VIEWS_CHILD_HOME=" + home.path().toStdString(),
                           "SORVANE_VIEWS_CHILD_LINK=" + sim.link().toStdString()};
    QVERIFY(child.start(QCoreApplication::applicationFilePath().toStdString(), {}, options));
    const auto line = child.nextLine(std::chrono::milliseconds(sorvane::test::kWaitMs));
    QVERIFY(line.has_value());
    const QList<QByteArray> words = QByteArray::fromStdString(*line).trimmed().split(' ');
    QCOMPARE(words.size(), 4);
    QCOMPARE(words[0] + ' ' + words[1], QByteArray("samples 2"));
    const QByteArray records = QByteArray::fromHex(words[3]);
    QCOMPARE(records.size(), 2 * 8);
    child.signal(SIGKILL);  // no Stop, no clean-up
    QCOMPARE(child.finish(std::chrono::milliseconds(sorvane::test::kWaitMs)), -1);
    QVERIFY(!child.running());
    const QString journal = home.path() + "/realtime.journal";
    QVERIFY(QFile::exists(journal));

    // The next start turns the journal into a file named by its last sample and lists it.
    CSorvaneApp app;
    home.fill(app, 0);
    CSorvaneDlg window(app);
    auto& tab = static_cast<DataGraphicTab&>(window.dataGraphicPage());
    const QString recovered = tab.realTimeRun().recoveredFile();
    QVERIFY(!recovered.isEmpty());
    QVERIFY(recovered.startsWith(home.path() + "/Files/SV00000042/SV00000042_"));
    QVERIFY(!QFile::exists(journal));
    const QByteArray file = readAll(recovered);
    QCOMPARE(file.size(), 33 + 2 * 8);
    QCOMPARE(static_cast<std::uint8_t>(file[0]), llsHeaderByte(1, 2, false));
    QCOMPARE(file.mid(33), records);
    QVERIFY(tab.leftPanel().fileList().itemForPath(recovered) != nullptr);
    // The simulated logger stamps its readings by the second; two answers within one second
    // share a stamp and the loader keeps the first, so the view holds one sample per stamp.
    QVERIFY(tab.leftPanel().fileList().OpenFile(recovered));
    const std::uint32_t first =
        protocol::readU32(reinterpret_cast<const std::uint8_t*>(records.constData()));
    const std::uint32_t second =
        protocol::readU32(reinterpret_cast<const std::uint8_t*>(records.constData()) + 8);
    QCOMPARE(app.loadedLog.sampleCount(), std::size_t{second > first ? 2u : 1u});
    QCOMPARE(app.loadedLog.stamp(0), first);
}

void RealTimeTest::twoStopsInOneSecondGiveTwoFiles() {
    TempHome home;
    Simulator sim(home.path(), {"--type", "1", "--format", "2"});
    QVERIFY(sim.ready());
    Station s(home.path(), sim.link());
    QVERIFY(s.startRealTime());
    QVERIFY(s.run(3000));
    QCOMPARE(s.app.loadedLog.sampleCount(), std::size_t{2});
    s.page().action(CGraphicDlg::Stop)->trigger();
    const QString first = s.realTime().lastRealTimeFile();
    QCOMPARE(first, llsFolder(home.path(), "SV00000042") + "/" +
                        llsBaseName("SV00000042", kStopTime) + ".lls");
    const QByteArray firstBytes = readAll(first);
    QCOMPARE(firstBytes.size(), 33 + 2 * 8);

    // Real-time and Stop again within the same second (the clock does not move).
    QVERIFY(s.startRealTime());
    s.page().action(CGraphicDlg::Stop)->trigger();
    const QString second = s.realTime().lastRealTimeFile();
    QCOMPARE(second, first.chopped(4) + "_2.lls");
    QCOMPARE(readAll(second).size(), 33);
    QCOMPARE(readAll(first), firstBytes);
    QVERIFY(s.tab().leftPanel().fileList().itemForPath(second) != nullptr);
}

void RealTimeTest::serialNumbersThatAreNoTextKeepTheirOwnFolders() {
    // Two loggers whose serial numbers differ only in a byte that is no text, after a NUL: as
    // text both read "AB", yet each run goes into a folder of its own, the one its upload uses.
    const struct {
        const char* hex;
        std::string bytes;
    } loggers[] = {{"hex:4142FE00585900000000", std::string("AB\xFE\0XY", 6)},
                   {"hex:4142FF00585900000000", std::string("AB\xFF\0XY", 6)}};
    TempHome home;
    QStringList folders;
    for (const auto& logger : loggers) {
        Simulator sim(home.path(), {"--type", "1", "--format", "2"},
                      QString::fromLatin1(logger.hex));
        QVERIFY(sim.ready());
        Station s(home.path(), sim.link());
        QVERIFY(s.startRealTime());
        QVERIFY(s.run(1000));
        s.page().action(CGraphicDlg::Stop)->trigger();
        const QString file = s.realTime().lastRealTimeFile();
        const QString folder = llsFolder(home.path(), logger.bytes);
        QVERIFY2(file.startsWith(folder + "/"), qPrintable(file));
        folders << folder;
    }
    QVERIFY(folders[0] != folders[1]);
}

void RealTimeTest::aJournalThatCannotBeWrittenLosesNoSample() {
    TempHome home;
    Simulator sim(home.path(), {"--type", "1", "--format", "2"});
    QVERIFY(sim.ready());
    Station s(home.path(), sim.link());
    QVERIFY(s.startRealTime());
    {
        // The disk fills up: the journal has room for two samples, the run's file for all.
        desktoptest::FileSizeLimit limit(40 + 33 + 2 * 8 + 4);
        QVERIFY(limit.active());
        QVERIFY(s.run(23'000));  // samples at 2 s, 3 s, 13 s and 23 s
        QCOMPARE(s.app.loadedLog.sampleCount(), std::size_t{4});
        QCOMPARE(s.tab().leftPanel().dataList().model().rowCount(), 4);
        QVERIFY(spinUntil(
            [&] { return s.page().messageBoxes().visible(CGraphicDlg::kJournal) != nullptr; }));
        QCOMPARE(sorvane::test::visibleBoxCount(), 1);
        QVERIFY(s.page()
                    .messageBoxes()
                    .visible(CGraphicDlg::kJournal)
                    ->text()
                    .startsWith("The real-time journal cannot be written"));
        s.page().action(CGraphicDlg::Stop)->trigger();
    }
    // Stop saved every sample the view shows, under a header that matches them.
    const QByteArray file = readAll(s.realTime().lastRealTimeFile());
    QCOMPARE(file.size(), 33 + 4 * 8);
    QCOMPARE(static_cast<std::uint8_t>(file[0]), llsHeaderByte(1, 2, false));
    const auto buffer = s.session->recordBuffer().bytes();
    QCOMPARE(file.mid(33), QByteArray(reinterpret_cast<const char*>(buffer.data()),
                                      static_cast<qsizetype>(buffer.size())));
    QVERIFY(!QFile::exists(s.realTime().journalPath()));
    // One message for the whole run.
    QCOMPARE(sorvane::test::visibleBoxCount(), 1);
}

void RealTimeTest::aFailedStopKeepsTheRunUntilItIsSaved() {
    TempHome home;
    Simulator sim(home.path(), {"--type", "1", "--format", "2"});
    QVERIFY(sim.ready());
    Station s(home.path(), sim.link());
    // A file where the logger's folder should go: the run's file cannot be written.
    QVERIFY(QDir().mkpath(home.path() + "/Files"));
    const QString blocker = home.path() + "/Files/SV00000042";
    QVERIFY(views_test::writeFile(blocker, "x"));
    QVERIFY(s.startRealTime());
    QVERIFY(s.run(3000));
    QCOMPARE(s.app.loadedLog.sampleCount(), std::size_t{2});
    s.page().action(CGraphicDlg::Stop)->trigger();
    QVERIFY(s.page().messageBoxes().visible(CGraphicDlg::kRealTimeFile) != nullptr);
    QVERIFY(s.realTime().lastRealTimeFile().isEmpty());
    QVERIFY(s.realTime().hasUnsavedRun());
    QVERIFY(!s.app.document.realTimeActive());
    QVERIFY(s.page().action(CGraphicDlg::Stop)->isEnabled());
    QVERIFY(QFile::exists(s.realTime().journalPath()));
    const QByteArray journal = readAll(s.realTime().journalPath());
    sorvane::test::closeBoxes();

    // Real-time first tries to save the run; while that fails nothing of it is cleared.
    s.page().action(CGraphicDlg::RealTime)->trigger();
    QVERIFY(!s.app.document.realTimeActive());
    QVERIFY(s.page().messageBoxes().visible(CGraphicDlg::kRealTimeFile) != nullptr);
    QCOMPARE(s.app.loadedLog.sampleCount(), std::size_t{2});
    QCOMPARE(s.session->recordBuffer().realtimeIndex(), 2);
    QCOMPARE(readAll(s.realTime().journalPath()), journal);
    sorvane::test::closeBoxes();

    // Room again: Stop saves the run, and everything is as after any Stop.
    QVERIFY(QFile::remove(blocker));
    s.page().action(CGraphicDlg::Stop)->trigger();
    const QByteArray file = readAll(s.realTime().lastRealTimeFile());
    QCOMPARE(file.size(), 33 + 2 * 8);
    QCOMPARE(file.mid(33), journal.mid(40 + 33));
    QVERIFY(!s.realTime().hasUnsavedRun());
    QVERIFY(!s.page().action(CGraphicDlg::Stop)->isEnabled());
    QVERIFY(!QFile::exists(s.realTime().journalPath()));
    QCOMPARE(sorvane::test::visibleBoxCount(), 0);
}

void RealTimeTest::aFormatChangeEndsTheRunWithItsSamples() {
    TempHome home;
    Simulator sim(home.path(), {"--type", "1", "--format", "2"});
    QVERIFY(sim.ready());
    Station s(home.path(), sim.link());
    QVERIFY(s.startRealTime());
    QVERIFY(s.run(3000));
    QCOMPARE(s.app.loadedLog.sampleCount(), std::size_t{2});
    // The link refused a sample of another format (it never reaches the buffer).
    emit s.session->realTimeSample(QByteArray(16, '\x11'), 4, "SV00000042",
                                   RecordAppend::FormatChanged);
    QVERIFY(!s.app.document.realTimeActive());
    QVERIFY(s.page().messageBoxes().visible(CGraphicDlg::kRecordFormat) != nullptr);
    QCOMPARE(s.app.loadedLog.sampleCount(), std::size_t{2});
    const QByteArray file = readAll(s.realTime().lastRealTimeFile());
    QCOMPARE(file.size(), 33 + 2 * 8);
    QCOMPARE(static_cast<std::uint8_t>(file[0]), llsHeaderByte(1, 2, false));
    const std::size_t before = s.sent.size();
    s.viewTimers.advance(60'000);
    QCOMPARE(s.sent.size(), before);
}

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    if (qEnvironmentVariableIsSet("SORVANE_VIEWS_CHILD_HOME"))
        return runChild();
    RealTimeTest test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "realtime_test.moc"
