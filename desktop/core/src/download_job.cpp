/*
 * Runs an unattended download from a logger as a step machine driven by LinkSession signals. It
 * opens the port and reads the device info and the record parameters, stopping early when there
 * are no records. It then optionally syncs the clock, puts a logging logger into standby and
 * uploads. Each request arms the response timeout through await(). Every failure after the standby
 * request goes through restoreThenFinish, which asks the logger to return to its former work state
 * for up to kRestoreAttempts tries. finish() then runs once: it disconnects, closes the session
 * and emits finished with the exit code.
 */
#include "sorvane/download_job.h"

namespace sorvane {

DownloadJob::DownloadJob(LinkSession& session, DownloadOptions options, TimerFactory* timers,
                         QObject* parent)
    : QObject(parent), session_(session), options_(std::move(options)) {
    // A supplied factory is used when given; otherwise the timer comes from qtTimerFactory().
    timeout_ = (timers != nullptr ? *timers : qtTimerFactory()).createTimer(true);
    timeout_->setCallback([this] { onTimeout(); });
}

DownloadJob::~DownloadJob() = default;

void DownloadJob::start() {
    // These connections are made here and all removed again in finish().
    connect(&session_, &LinkSession::message, this,
            [this](LinkMessage kind, const QString& text, const QString&) {
                // The upload's own end is reported through finished(); its texts still help.
                if (kind != LinkMessage::UploadCompleted)
                    emit note(text);
            });
    connect(&session_, &LinkSession::responseHandled, this, &DownloadJob::onResponse);
    connect(&session_, &LinkSession::uploadProgress, this, [this](int number, int total) {
        // Each progress report rearms the timeout, so a long upload fails only when progress
        // stalls for responseTimeoutMs.
        await(Step::Upload);
        emit note(QStringLiteral("uploading %1/%2").arg(number).arg(total));
    });
    connect(&session_, &LinkSession::uploadFinished, this, [this](const QString& path) {
        // Upload outcomes are ignored outside the Upload step, for example after a timeout has
        // already moved the job to Restore or Done.
        if (step_ != Step::Upload)
            return;
        filePath_ = path;
        restoreThenFinish(kDownloadDone);
    });
    connect(&session_, &LinkSession::uploadFailed, this, [this] {
        if (step_ != Step::Upload)
            return;
        if (const QString& partial = session_.uploadPath(); !partial.isEmpty())
            emit note(QStringLiteral("incomplete file kept: %1").arg(partial));
        restoreThenFinish(kDownloadFailed);
    });

    // The port of an unattended run is not the window's choice: config.ini keeps the window's.
    session_.setRemembersPort(false);
    // No request has been sent and no state changed yet, so a failed open finishes directly.
    if (!session_.open(options_.port, false)) {
        emit note(QStringLiteral("cannot open %1").arg(options_.port.devicePath));
        finish(kDownloadFailed);
        return;
    }
    await(Step::DeviceInfo);
    session_.sendReadDeviceInfo();
}

void DownloadJob::await(Step step) {
    step_ = step;
    // Each call replaces the previous deadline, so only the most recent request is timed.
    timeout_->start(options_.responseTimeoutMs);
}

void DownloadJob::onResponse(std::uint8_t code, std::uint8_t status) {
    // A response with an unexpected code is ignored and leaves the current timeout running.
    switch (step_) {
        case Step::DeviceInfo:
            if (code != protocol::READ_DEVICE_INFO_RESPONSE)
                return;
            if (status == 0)
                return fail(QStringLiteral("the logger refused to identify itself"));
            foundWorkState_ = session_.deviceInfo().workState;
            emit note(QStringLiteral("logger %1").arg(session_.serialNumberText()));
            await(Step::RecordParams);
            session_.sendReadRecordParams();
            return;
        case Step::RecordParams:
            if (code != protocol::READ_RECORD_PARAMS_RESPONSE)
                return;
            if (status == 0)
                return fail(QStringLiteral("the logger refused its record parameters"));
            // No records: the job ends before any work-state change, so nothing needs restoring.
            if (session_.logCount() == 0) {
                emit note(QStringLiteral("the logger holds no records"));
                finish(kDownloadNoRecords);
                return;
            }
            if (options_.syncTime) {
                await(Step::SyncTime);
                session_.sendSyncTime();
                return;
            }
            next();
            return;
        case Step::SyncTime:
            if (code != protocol::SYNC_TIME_RESPONSE)
                return;
            if (status == 0)
                return fail(QStringLiteral("the logger refused the clock"));
            next();
            return;
        case Step::Standby:
            if (code != protocol::SET_WORK_STATE_RESPONSE)
                return;
            if (status == 0) {
                // A refusal leaves the logger in its former state, so no restore is attempted.
                stateChanged_ = false;
                return fail(QStringLiteral("the logger refused the standby state"));
            }
            await(Step::Upload);
            // The logger is in standby by now, so a failed start still has to restore it.
            if (!session_.startUpload())
                restoreThenFinish(kDownloadFailed);
            return;
        case Step::Restore:
            if (code != protocol::SET_WORK_STATE_RESPONSE)
                return;
            if (status == 0) {
                emit note(QStringLiteral("the logger refused its former work state"));
                retryRestore();
                return;
            }
            // pendingExit_ is the result saved when restoring began.
            finish(pendingExit_);
            return;
        default:
            return;
    }
}

void DownloadJob::next() {
    // Uploading is done in standby; a logging logger goes back to logging afterwards.
    if (foundWorkState_ == protocol::kWorkLogging) {
        // Counted as changed from the moment it is sent: a logger whose answer was lost is in
        // standby all the same and must be asked to log again.
        stateChanged_ = true;
        await(Step::Standby);
        session_.sendSetWorkState(protocol::kWorkStandby);
        return;
    }
    await(Step::Upload);
    if (!session_.startUpload())
        finish(kDownloadFailed);
}

void DownloadJob::onTimeout() {
    emit note(QStringLiteral("no response from the logger within %1 s")
                  .arg(options_.responseTimeoutMs / 1000));
    // A timeout while restoring counts as a failed attempt and is retried.
    if (step_ == Step::Restore) {
        retryRestore();
        return;
    }
    restoreThenFinish(kDownloadFailed);
}

void DownloadJob::fail(const QString& why) {
    emit note(why);
    restoreThenFinish(kDownloadFailed);
}

void DownloadJob::restoreThenFinish(int exitCode) {
    // The step check keeps a failure during Restore from resetting the attempt count and starting
    // over.
    if (stateChanged_ && step_ != Step::Restore) {
        pendingExit_ = exitCode;
        restoreAttempts_ = 0;
        sendRestore();
        return;
    }
    finish(exitCode);
}

void DownloadJob::sendRestore() {
    // With the session closed no request can be sent, so the job gives up at once.
    if (!session_.isOpen()) {
        restoreFailed();
        return;
    }
    ++restoreAttempts_;
    await(Step::Restore);
    session_.sendSetWorkState(foundWorkState_);
}

void DownloadJob::retryRestore() {
    // The first sendRestore sets the count to 1; retries continue until it reaches
    // kRestoreAttempts.
    if (restoreAttempts_ < kRestoreAttempts)
        sendRestore();
    else
        restoreFailed();
}

void DownloadJob::restoreFailed() {
    // A written file is kept, but the distinct exit code tells the caller the logger was left in
    // standby.
    if (pendingExit_ == kDownloadDone) {
        emit note(
            QStringLiteral("file written, but the logger's work state was not restored: it "
                           "stays in standby until it is set to logging again"));
        finish(kDownloadStateNotRestored);
        return;
    }
    emit note(QStringLiteral("the logger's work state was not restored: it stays in standby"));
    finish(pendingExit_);
}

void DownloadJob::finish(int exitCode) {
    // Only the first call counts; a late timeout or signal after the end does nothing.
    if (finished_)
        return;
    finished_ = true;
    step_ = Step::Done;
    timeout_->stop();
    exitCode_ = exitCode;
    // The file path is kept only for the two exit codes where the file was written.
    if (exitCode != kDownloadDone && exitCode != kDownloadStateNotRestored)
        filePath_.clear();
    // Disconnecting before close() keeps any signals raised while closing from reaching this job.
    disconnect(&session_, nullptr, this, nullptr);
    session_.close();
    emit finished(exitCode);
}

}  // namespace sorvane
