#pragma once
// A real-time run: polls the logger's current sample on a timer, appends each sample to the
// shown log and to a journal outside Files/, and on Stop writes the run as a `.lls` file. A
// journal left by a killed run is turned into a file at the next start. The run changes the
// document and tells its observers; problems go out as reports for the window to show.

#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <string>

#include "sorvane/realtime_journal.h"
#include "sorvane/record_buffer.h"

namespace platform {
class Clock;
}

namespace protocol {
struct DeviceInfo;
struct RecordParams;
}  // namespace protocol

namespace sorvane {

class LinkSession;
class LinkTimer;
class LogDocument;
class TimerFactory;

class RealTimeRun : public QObject {
    Q_OBJECT
public:
    /// Bounds of the refresh period, seconds.
    static constexpr int kMinRefreshSeconds = 1;
    static constexpr int kMaxRefreshSeconds = 86'400;

    /// Values the run reads when it needs them, since the window may change them meanwhile.
    struct Setup {
        std::function<QString()> home;  ///< the program directory, with its trailing '/'
        std::function<int()> language;  ///< 0 English, 1 Chinese: the unit texts
        /// The logger's refresh interval in seconds as the settings page last read it.
        std::function<QString()> refreshInterval;
    };

    /// What went wrong, for the window to say.
    enum class Problem {
        PortClosed,           ///< the port closed under the run
        NoRefreshInterval,    ///< the settings page has not read the interval yet
        JournalUnavailable,   ///< beginFailure tells why; reason is errno's text for System
        JournalWriteFailed,   ///< reason: errno's text
        RecordFormatChanged,  ///< one file holds one record size: the run ended
        RecordFormatUnsized,
        FileNotWritten,  ///< path: what could not be written; the run is kept for Stop
    };
    struct Report {
        Problem problem = Problem::PortClosed;
        QString path;
        QString reason;
        RealTimeJournal::BeginFailure beginFailure = RealTimeJournal::BeginFailure::None;
    };

    /// timers and clock: the page's timers and the clock that names the run's file.
    RealTimeRun(LogDocument& document, LinkSession& session, Setup setup, TimerFactory& timers,
                platform::Clock& clock, QObject* parent = nullptr);
    ~RealTimeRun() override;

    /// The Real-time command: saves a stopped run first, then clears the log and starts polling.
    void start();
    /// The Stop command: stops polling and writes the run's file.
    void stop();
    /// Turns a journal left by a killed run into a file (at start-up, and before each run).
    void recoverLeftOverJournal();

    bool active() const;
    /// The refresh period in milliseconds for the interval text (its leading integer), within
    /// 1 s and 86,400 s.
    static int refreshPeriodMs(const QString& intervalText);
    /// Where a real-time run is journalled while it runs.
    QString journalPath() const;
    /// The file a journal left by a killed run was turned into at start-up (empty: none).
    const QString& recoveredFile() const { return recoveredFile_; }
    /// The file the last Stop wrote (empty: none yet, or it failed).
    const QString& lastRealTimeFile() const { return lastRealTimeFile_; }
    /// True while a stopped run's file could not be written yet: Stop (and Real-time, before
    /// anything else) tries again, and nothing of the run is cleared meanwhile.
    bool hasUnsavedRun() const { return unsaved_; }
    int tickCounter() const { return tickCounter_; }

signals:
    /// Polling began: the toolbar is busy until stopped.
    void started();
    /// Stop ran, whether or not the run's file could be written.
    void stopped();
    void problem(const sorvane::RealTimeRun::Report& report);

private:
    void onTick();
    void onDeviceInfo(const protocol::DeviceInfo& info);
    void onRecordParams(const protocol::RecordParams& params);
    void onSample(const QByteArray& record, int recordFormat, const QString& serial,
                  RecordAppend outcome);
    void updateUnits();
    /// Writes the stopped run's file; on failure reports why and keeps the run.
    bool saveRun();
    void reportJournalFailure(int error);
    void report(Problem problem, QString path = {}, QString reason = {});
    /// The program directory without its trailing '/'.
    QString home() const;

    LogDocument& document_;
    LinkSession& session_;
    Setup setup_;
    platform::Clock& clock_;
    std::unique_ptr<LinkTimer> tickTimer_;
    int tickCounter_ = 0;
    JournalHeader run_;  ///< the running (or unsaved) run's header and serial number
    bool unsaved_ = false;
    bool journalFailureShown_ = false;
    RealTimeJournal journal_;
    QString recoveredFile_;
    QString lastRealTimeFile_;
};

}  // namespace sorvane
