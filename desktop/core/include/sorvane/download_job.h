#pragma once
// The unattended download: identify the logger, upload its record memory into a .lls file and
// leave the logger as it was found. Runs a LinkSession without any window.

#include <QObject>
#include <QString>

#include <cstdint>
#include <memory>

#include "sorvane/link_session.h"

namespace sorvane {

/// Exit codes of `sorvane --download`.
enum DownloadExit : int {
    kDownloadDone = 0,
    kDownloadFailed = 1,  ///< the port, the logger, the file, or 30 s without a response
    kDownloadUsage = 2,
    kDownloadNoRecords = 3,
    /// The file is complete (its path is printed) but the logger did not confirm its former
    /// work state after every attempt.
    kDownloadStateNotRestored = 4,
};

struct DownloadOptions {
    PortEntry port;
    bool syncTime = false;          ///< set the logger's clock to the host's
    int responseTimeoutMs = 30000;  ///< longest wait for any single response
};

/// Order of work: READ_DEVICE_INFO, READ_RECORD_PARAMS (no records: exit 3), SYNC_TIME when
/// asked, standby when the logger was logging (the upload runs in standby), the upload, then
/// the logging state again when the standby request was sent — on failure too, and even when
/// its answer was lost; the restore is asked up to kRestoreAttempts times. The session's port is
/// not remembered in config.ini.
class DownloadJob : public QObject {
    Q_OBJECT
public:
    /// The session's home must be set. Timers as for the session (QTimer when null).
    DownloadJob(LinkSession& session, DownloadOptions options, TimerFactory* timers = nullptr,
                QObject* parent = nullptr);
    ~DownloadJob() override;

    /// Opens the port and starts; finished() follows exactly once.
    void start();
    int exitCode() const { return exitCode_; }
    /// The written file, once finished with kDownloadDone or kDownloadStateNotRestored.
    const QString& filePath() const { return filePath_; }

    static constexpr int kRestoreAttempts = 3;

signals:
    /// A line for standard error: progress ("uploading n/N") and messages.
    void note(const QString& line);
    void finished(int exitCode);

private:
    enum class Step { Idle, DeviceInfo, RecordParams, SyncTime, Standby, Upload, Restore, Done };
    void onResponse(std::uint8_t code, std::uint8_t status);
    void onTimeout();
    void next();
    void fail(const QString& why);
    void restoreThenFinish(int exitCode);
    void sendRestore();
    void retryRestore();
    void restoreFailed();
    void finish(int exitCode);
    void await(Step step);

    LinkSession& session_;
    DownloadOptions options_;
    std::unique_ptr<LinkTimer> timeout_;
    Step step_ = Step::Idle;
    std::uint8_t foundWorkState_ = 0;
    bool stateChanged_ = false;
    int restoreAttempts_ = 0;
    int exitCode_ = kDownloadFailed;
    int pendingExit_ = kDownloadFailed;
    QString filePath_;
    bool finished_ = false;
};

}  // namespace sorvane
