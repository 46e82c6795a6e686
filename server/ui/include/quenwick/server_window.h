#pragma once
// The server's main window: toolbar, event log list, three-part status bar, menu bar and tray
// icon. It only presents the core and forwards commands to it; the core reaches it through
// WindowSink, whose calls arrive here queued on the UI thread.

#include <QMainWindow>
#include <QPointer>

#include <array>
#include <atomic>
#include <memory>

#include "platform/event_sound.h"
#include "quenwick/server_app.h"
#include "quenwick/smtp_dialog.h"

class QAction;
class QLabel;
class QMenu;
class QSystemTrayIcon;
class QTableView;
class QTimer;
class QToolBar;

namespace quenwick {

class LogModel;
class ServerWindow;

/// Forwards the core's notifications to the window's thread without blocking the caller.
class WindowSink final : public ServerSink {
public:
    explicit WindowSink(ServerWindow& window) : window_(&window) {}
    void logChanged() override;
    void serialStatusChanged() override;
    void networkStatusChanged() override;
    void alarmRaised() override;
    bool windowPlacement(WindowLayout& layout) override;

private:
    QPointer<ServerWindow> window_;
    std::atomic<bool> logPending_{false};  // one queued refresh covers a burst of lines
    friend class ServerWindow;
};

/// Toolbar commands in button order.
enum class Command {
    AutoScroll = 1000,
    SaveLog = 1001,
    Devices = 1002,
    AutoRun = 1003,
    TimeSync = 1004,
    SmtpServer = 1005,
    StopWarning = 1006,
    About = 1007,
    OpenWindow = 1008,
    Exit = 1099,
};

class ServerWindow final : public QMainWindow {
    Q_OBJECT
public:
    struct Options {
        /// Plays and cancels the warning sound.
        platform::EventSound* sound = nullptr;
        /// Runs the Test EMail button off the window thread; defaults to RunTestEmail.
        TestEmailHook testEmail;
        /// Whether closing may hide into a tray icon; without a tray, closing minimises.
        bool trayAvailable = true;
        /// Primary screen size for the on-screen rule; taken from the screen when zero.
        int screenWidth = 0, screenHeight = 0;
        /// Set from a signal handler: the next supervision tick requests the stop.
        const std::atomic<bool>* stopSignal = nullptr;
    };

    /// Builds the window over app and registers itself as app's sink. The start sequence is
    /// the caller's; nothing is started here.
    ServerWindow(ServerApp& app, Options options);
    ~ServerWindow() override;

    /// Shows the window as WINDOW's SHOW asks.
    void showAsStored();
    /// Starts the 500 ms supervision timer (after a successful start sequence).
    void startSupervision();
    /// Runs one command as the menus, accelerators and toolbar do.
    void runCommand(Command command);

    QAction* action(Command command) const;
    QToolBar* toolBar() const { return toolBar_; }
    QTableView* logView() const { return logView_; }
    LogModel* logModel() const { return logModel_; }
    QLabel* serialStatusLabel() const { return serialText_; }
    QLabel* networkStatusLabel() const { return networkText_; }
    QMenu* trayMenu() const { return trayMenu_; }
    const WindowLayout& storedLayout() const { return layout_; }

    /// Placement and column widths as WINDOW stores them.
    WindowLayout currentLayout() const;

signals:
    /// The orderly shutdown has run; the program may end.
    void shutdownFinished();

public slots:
    void refreshLog();
    void refreshSerialStatus();
    void refreshNetworkStatus();
    void raiseStopWarning();
    void showFromTray();
    /// One supervision tick; also called by the timer.
    void supervise();

protected:
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void buildActions();
    void buildMenus();
    void buildToolBar();
    void buildLogView();
    void buildStatusBar();
    void buildTray();
    void applyStoredPlacement();
    void finishShutdown();
    bool runAccelerator(int key);

    ServerApp& app_;
    Options options_;
    std::unique_ptr<platform::EventSound> ownSound_;
    std::unique_ptr<WindowSink> sink_;
    WindowLayout layout_;
    bool shutDown_ = false;

    std::array<QAction*, 10> actions_{};
    QToolBar* toolBar_ = nullptr;
    QTableView* logView_ = nullptr;
    LogModel* logModel_ = nullptr;
    QLabel* serialText_ = nullptr;
    QLabel* networkText_ = nullptr;
    QWidget* statusParts_[3] = {};
    QMenu* trayMenu_ = nullptr;
    QSystemTrayIcon* tray_ = nullptr;
    QTimer* supervision_ = nullptr;
};

/// The application icon.
QIcon applicationIcon();

}  // namespace quenwick
