#pragma once
// The graph page of the Data Graphic tab: the toolbar of ten commands, the caption line
// "logger name/file name" and the statistics summary. Upload, Start and Delete ask the link
// session for requests; Real-time and Stop start and stop the real-time run, whose problems
// this page shows.

#include <QImage>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <array>
#include <memory>

#include "sorvane/log_document.h"
#include "sorvane/message_boxes.h"
#include "sorvane/realtime_run.h"

class QAction;
class QLabel;
class QMessageBox;
class QToolBar;

namespace sorvane {

class CSorvaneApp;
class CLogSettingDlg;
class LinkSession;
class LinkTimer;
class TimerFactory;

class CGraphicDlg : public QWidget, private LogObserver {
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

    /// timers: the Start command's delays. The settings page owns the link.
    CGraphicDlg(CSorvaneApp& app, CLogSettingDlg& settings, RealTimeRun& run, TimerFactory& timers,
                QWidget* parent = nullptr);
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
    MessageBoxes& messageBoxes() { return boxes_; }

    /// Message kinds of this page.
    enum Message {
        kPortClosed = 200,
        kWorkState,
        kSetInterval,
        kRealTimeFile,
        kJournal,
        kRecordFormat,
    };

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void buildToolbar();
    void setIdle(bool idle);
    bool portTest();
    void onStartDelay();
    void onStateDelay();
    void askDelete();
    void showRunProblem(const RealTimeRun::Report& report);
    void show(int kind, const QString& text);

    // The caption and the summary follow the log.
    void logReplaced() override { refreshPage(); }
    void sampleAppended() override { refreshPage(); }
    void headerChanged() override { refreshPage(); }
    void viewChanged() override { refreshPage(); }

    CSorvaneApp& app_;
    CLogSettingDlg& settings_;
    LinkSession& session_;
    RealTimeRun& run_;
    MessageBoxes boxes_;
    QToolBar* toolbar_ = nullptr;
    std::array<QAction*, kCommandCount> actions_{};
    QLabel* caption_ = nullptr;
    QPointer<QMessageBox> deleteQuestion_;
    std::unique_ptr<LinkTimer> startTimer_;
    std::unique_ptr<LinkTimer> stateTimer_;
};

}  // namespace sorvane
