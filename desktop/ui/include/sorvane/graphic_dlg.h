#pragma once
// The graph page of the Data Graphic tab: the toolbar of ten commands, the caption line
// "logger name/file name" and the statistics summary. Upload, Start and Delete ask the link
// session for requests; Real-time polls the logger's current sample on a timer and Stop writes
// the run as a .lls file. Each sample of a run also goes to a journal outside Files/, so a
// killed run is turned into a file at the next start.

#include <QImage>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <array>
#include <memory>

#include "sorvane/message_boxes.h"
#include "sorvane/realtime_journal.h"

class QAction;
class QLabel;
class QMessageBox;
class QToolBar;

namespace platform {
class Clock;
}

namespace protocol {
struct DeviceInfo;
struct RecordParams;
}  // namespace protocol

namespace sorvane {

class CSorvaneApp;
class CLogSettingDlg;
class LinkSession;
class LinkTimer;
class TimerFactory;

class CGraphicDlg : public QWidget {
    Q_OBJECT
public:
    /// Toolbar commands in toolbar order (the picture strip's cell order).
    enum Command {
        Upload = 0,
        Start,
        Delete,
        RealTime,
        Stop,
        Print,
        Preview,
        Txt,
        Pdf,
        Bmp,
    };
    static constexpr int kCommandCount = 10;
    /// One picture of the strip "toolbar.png".
    static constexpr int kPictureWidth = 80;
    static constexpr int kPictureHeight = 48;
    /// Bounds of the real-time refresh period, seconds.
    static constexpr int kMinRefreshSeconds = 1;
    static constexpr int kMaxRefreshSeconds = 86'400;

    /// timers and clock null: Qt timers and the system clock. The settings page owns the link.
    CGraphicDlg(CSorvaneApp& app, CLogSettingDlg& settings, TimerFactory* timers = nullptr,
                platform::Clock* clock = nullptr, QWidget* parent = nullptr);
    ~CGraphicDlg() override;

    /// Runs a toolbar command as a click on its button would.
    void runCommand(Command command);
    QAction* action(Command command) const { return actions_[command]; }
    QToolBar& toolbar() { return *toolbar_; }
    /// "%s/%s" of the logger name and the file name.
    QString captionText() const;
    /// Repaints the caption and the summary after the log changed.
    void refreshPage();
    /// The width at which the summary table and all ten toolbar buttons show whole.
    int preferredWidth() const;

    /// The ten pictures: the cells of "toolbar.png" from the working directory, else from
    /// programDirectory, else the built-in drawings. source names what was used.
    static std::array<QImage, kCommandCount> toolbarPictures(const QString& programDirectory,
                                                             QString* source = nullptr);
    /// The refresh period in milliseconds for the interval text (its leading integer), within
    /// 1 s and 86,400 s.
    static int refreshPeriodMs(const QString& intervalText);
    /// Where a real-time run is journalled while it runs.
    QString journalPath() const;
    /// The file a journal left by a killed run was turned into at start-up (empty: none).
    const QString& recoveredFile() const { return recoveredFile_; }
    /// The file the last Stop wrote (empty: none yet, or it failed).
    const QString& lastRealTimeFile() const { return lastRealTimeFile_; }
    int tickCounter() const { return tickCounter_; }
    MessageBoxes& messageBoxes() { return boxes_; }

    /// Message kinds of this page.
    enum Message {
        kPortClosed = 200,
        kWorkState,
        kSetInterval,
        kRealTimeFile,
        kJournal,
    };

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void buildToolbar();
    void setIdle(bool idle);
    bool portTest();
    void startRealTime();
    void stopRealTime();
    void onTick();
    void onStartDelay();
    void onStateDelay();
    void askDelete();
    void onRealTimeSample(const QByteArray& record, int recordFormat, const QString& serial,
                          bool stored);
    void onDeviceInfo(const protocol::DeviceInfo& info);
    void onRecordParams(const protocol::RecordParams& params);
    void onUploadFinished(const QString& path);
    void updateUnits();
    JournalHeader journalHeader() const;
    void recoverLeftOverJournal();
    void show(int kind, const QString& text);

    CSorvaneApp& app_;
    CLogSettingDlg& settings_;
    LinkSession& session_;
    platform::Clock& clock_;
    MessageBoxes boxes_;
    QToolBar* toolbar_ = nullptr;
    std::array<QAction*, kCommandCount> actions_{};
    QLabel* caption_ = nullptr;
    QPointer<QMessageBox> deleteQuestion_;
    std::unique_ptr<LinkTimer> tickTimer_;
    std::unique_ptr<LinkTimer> startTimer_;
    std::unique_ptr<LinkTimer> stateTimer_;
    int tickCounter_ = 0;
    RealTimeJournal journal_;
    QString recoveredFile_;
    QString lastRealTimeFile_;
};

}  // namespace sorvane
