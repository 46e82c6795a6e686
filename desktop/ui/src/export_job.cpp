/*
 * Runs one export function on a worker thread behind a window-modal progress dialog. The worker
 * reports through a callback that stores done and total in atomics and returns false once
 * cancelled_ is set; a 100 ms timer on the window's thread copies them into the dialog. When the
 * thread ends the job closes the dialog, emits finished and deletes itself; destroying it earlier
 * sets cancelled_ and waits for the worker.
 */
#include "sorvane/export_job.h"

#include <QProgressDialog>
#include <QThread>
#include <QTimer>
#include <QWidget>

namespace sorvane {

namespace {
// The dialog's scale: 250 of 2000 done shows as 125 of 1000.
constexpr int kProgressSteps = 1000;
constexpr int kPollMs = 100;
}  // namespace

ExportJob::ExportJob(QWidget* parent, const QString& label, Work work)
    : QObject(parent), work_(std::move(work)) {
    progress_ =
        new QProgressDialog(label, QProgressDialog::tr("Cancel"), 0, kProgressSteps, parent);
    progress_->setObjectName(QStringLiteral("exportProgress"));
    progress_->setWindowModality(Qt::WindowModal);
    // Neither closes nor resets itself at the maximum; only onWorkerDone closes it.
    progress_->setAutoClose(false);
    progress_->setAutoReset(false);
    // A short export finishes before the window would appear.
    progress_->setMinimumDuration(500);
    progress_->setValue(0);
    connect(progress_, &QProgressDialog::canceled, this, &ExportJob::cancel);

    poll_ = new QTimer(this);
    poll_->setInterval(kPollMs);
    connect(poll_, &QTimer::timeout, this, &ExportJob::showProgress);
}

ExportJob::~ExportJob() {
    if (thread_ != nullptr) {
        cancelled_ = true;
        thread_->wait();
        delete thread_;
    }
    if (progress_)
        progress_->deleteLater();
}

void ExportJob::start() {
    thread_ = QThread::create([this] {
        // result_ is written on the worker and read only after finished and the wait.
        result_ = work_([this](std::size_t done, std::size_t total) {
            done_ = done;
            total_ = total;
            // Returning false asks the work to stop early.
            return !cancelled_.load();
        });
    });
    // finished is emitted on the worker; the slot runs on this object's (the window's) thread.
    connect(thread_, &QThread::finished, this, &ExportJob::onWorkerDone);
    poll_->start();
    thread_->start();
}

void ExportJob::showProgress() {
    const std::size_t total = total_.load();
    // Nothing is shown before the first report gives a total, which also avoids dividing by zero.
    if (progress_ && total > 0)
        progress_->setValue(static_cast<int>(done_.load() * kProgressSteps / total));
}

void ExportJob::onWorkerDone() {
    poll_->stop();
    // Waiting makes sure the thread has fully ended before it is deleted.
    thread_->wait();
    delete thread_;
    thread_ = nullptr;
    if (progress_) {
        progress_->close();
        progress_->deleteLater();
    }
    emit finished();
    // The job deletes itself, so no caller may use it after finished.
    deleteLater();
}

}  // namespace sorvane
