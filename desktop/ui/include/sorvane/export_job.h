#pragma once
// One export running on a worker thread over its own copy of the log, so that a long one (a
// million samples are 25,000 PDF pages) neither freezes the window nor sees a file loaded
// meanwhile. A progress window with Cancel appears when it takes more than a moment.

#include <QObject>
#include <QPointer>
#include <QProgressDialog>
#include <QString>

#include <atomic>
#include <functional>
#include <memory>

#include "sorvane/log_export.h"

class QThread;
class QTimer;
class QWidget;

namespace sorvane {

class ExportJob : public QObject {
    Q_OBJECT
public:
    using Work = std::function<ExportResult(const ExportProgress&)>;

    /// label: the progress window's text. The job deletes itself after finished().
    ExportJob(QWidget* parent, const QString& label, Work work);
    ~ExportJob() override;

    void start();
    /// Asks the worker to stop at its next progress report.
    void cancel() { cancelled_ = true; }
    const ExportResult& result() const { return result_; }
    QProgressDialog* progressDialog() const { return progress_; }

signals:
    /// On the window thread, once the worker is done (result() holds the outcome).
    void finished();

private:
    void showProgress();
    void onWorkerDone();

    Work work_;
    QThread* thread_ = nullptr;
    QPointer<QProgressDialog> progress_;
    QTimer* poll_ = nullptr;
    std::atomic<bool> cancelled_{false};
    std::atomic<std::size_t> done_{0};
    std::atomic<std::size_t> total_{0};
    ExportResult result_;
};

}  // namespace sorvane
