/*
 * Implements the main window. The constructor builds the actions first, because the menus, toolbar
 * and tray menu share those QAction objects. It then builds the log view, status bar and tray,
 * restores the stored placement, and registers a WindowSink with the app. The core's notifications
 * reach the window through that sink as queued calls to the refresh and warning slots. Every user
 * command, whether from the toolbar, menus, tray or Alt accelerators, ends in runCommand. A 500 ms
 * timer calls supervise, which forwards a signal-requested stop and calls superviseOnce. When
 * superviseOnce reports completion, finishShutdown stops the timer, closes the window for good and
 * emits shutdownFinished.
 */
#include "quenwick/server_window.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QScreen>
#include <QStatusBar>
#include <QSystemTrayIcon>
#include <QTableView>
#include <QTimer>
#include <QToolBar>

#include <cstdio>
#include <mutex>

#include "quenwick/autostart.h"
#include "quenwick/log_model.h"
#include "quenwick/server_lifecycle.h"
#include "quenwick/settings.h"

// Resources of a static library are registered by hand; the macro only works outside a namespace.
static void initQuenwickResources() {
    // Registers the embedded :/quenwick resources, which must happen before any icon or picture
    // below is loaded.
    Q_INIT_RESOURCE(quenwick);
}

namespace quenwick {

namespace {

constexpr int kSupervisionMs = 500;
constexpr int kRowHeight = 20;
// Minimum pixel width of the serial and network status parts.
constexpr int kStatusPartWidth = 200;
// Used when no stored rectangle exists, clipped to the screen: on an 800x600 screen the window
// starts at 800x600.
constexpr int kDefaultWidth = 1000, kDefaultHeight = 640;

// Whether the log lines line up as columns: what a reader sees, measured, rather than the font's
// pitch flag, which fontconfig leaves unset for some monospace families (Noto Sans Mono).
bool hasEqualAdvances(const QFont& font) {
    const QFontMetrics metrics(font);
    // A font counts as fixed only if a narrow glyph, a wide glyph and a digit all advance by the
    // same nonzero width; a zero advance fails.
    const int narrow = metrics.horizontalAdvance(QLatin1Char('i'));
    return narrow > 0 && narrow == metrics.horizontalAdvance(QLatin1Char('W')) &&
           narrow == metrics.horizontalAdvance(QLatin1Char('0'));
}

// The platform's fixed font is only filled in by a platform theme; without one (the offscreen
// platform, a bare window manager) it comes back proportional, and the generic "monospace" may
// resolve to a family that is not. So try the families in order of preference and keep the first
// whose glyphs have equal advances.
QFont fixedPitchFont() {
    QFont system = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    if (hasEqualAdvances(system))
        return system;
    static const char* const kFamilies[] = {"monospace", "DejaVu Sans Mono", "Noto Sans Mono",
                                            "Noto Mono", "Liberation Mono",  "Courier New",
                                            "Courier"};
    for (const char* family : kFamilies) {
        // Each candidate starts from the system font, so size and weight are kept; the TypeWriter
        // hint and fixed pitch steer matching when the family is absent.
        QFont font = system;
        font.setFamily(QString::fromLatin1(family));
        font.setStyleHint(QFont::TypeWriter);
        font.setFixedPitch(true);
        if (hasEqualAdvances(font))
            return font;
    }
    // If no candidate measures fixed, the system font is used anyway.
    return system;
}

// Show commands as WINDOW's SHOW stores them.
constexpr int kShowHidden = 0, kShowNormal = 1, kShowMinimised = 2, kShowMaximised = 3;

// One toolbar button: its command, its label with an & mnemonic, its embedded picture, and whether
// it is a checkable toggle.
struct ToolButton {
    Command command;
    const char* text;
    const char* picture;
    bool toggle;
};

// The order here is the toolbar's left-to-right order; OpenWindow has no button and is created
// separately.
constexpr ToolButton kToolButtons[] = {
    {Command::AutoScroll, "Auto Sc&roll", ":/quenwick/toolbar/0.svg", true},
    {Command::SaveLog, "&Save Log", ":/quenwick/toolbar/1.svg", false},
    {Command::Devices, "&Devices", ":/quenwick/toolbar/2.svg", false},
    {Command::AutoRun, "Auto&Run", ":/quenwick/toolbar/3.svg", true},
    {Command::TimeSync, "&TimeSync", ":/quenwick/toolbar/4.svg", true},
    {Command::SmtpServer, "&Smtp Server", ":/quenwick/toolbar/5.svg", false},
    {Command::StopWarning, "Stop &Warning", ":/quenwick/toolbar/6.svg", false},
    {Command::About, "&About", ":/quenwick/toolbar/7.svg", false},
    {Command::Exit, "E&xit", ":/quenwick/toolbar/8.svg", false},
};

// Maps each command to its index in actions_ (0..9), independent of the enum's numeric values; a
// value outside the enum also lands on index 9.
int slotOf(Command command) {
    switch (command) {
        case Command::AutoScroll:
            return 0;
        case Command::SaveLog:
            return 1;
        case Command::Devices:
            return 2;
        case Command::AutoRun:
            return 3;
        case Command::TimeSync:
            return 4;
        case Command::SmtpServer:
            return 5;
        case Command::StopWarning:
            return 6;
        case Command::About:
            return 7;
        case Command::Exit:
            return 8;
        case Command::OpenWindow:
            return 9;
    }
    return 9;
}

// Builds one status-bar part, a 16x16 icon followed by a stretching plain-text label, and hands
// the label back through text so the caller can update it later.
QWidget* statusPart(const QString& picture, QLabel*& text, const QFont& font, QWidget* parent) {
    auto* part = new QWidget(parent);
    auto* layout = new QHBoxLayout(part);
    layout->setContentsMargins(2, 0, 2, 0);
    layout->setSpacing(4);
    auto* icon = new QLabel(part);
    icon->setPixmap(QIcon(picture).pixmap(16, 16));
    layout->addWidget(icon);
    text = new QLabel(part);
    text->setFont(font);
    text->setTextFormat(Qt::PlainText);
    layout->addWidget(text, 1);
    return part;
}

}  // namespace

QIcon applicationIcon() {
    initQuenwickResources();
    return QIcon(QStringLiteral(":/quenwick/quenwick.svg"));
}

// exchange sets the flag and returns its old value, so only the first change after a refresh
// queues refreshLog. refreshLog clears the flag before reading the log, so lines added during a
// refresh queue another call.
void WindowSink::logChanged() {
    if (!logPending_.exchange(true)) {
        // Queued: the slot runs later on the window's thread, never inside the caller.
        QMetaObject::invokeMethod(window_, "refreshLog", Qt::QueuedConnection);
    }
}

void WindowSink::serialStatusChanged() {
    QMetaObject::invokeMethod(window_, "refreshSerialStatus", Qt::QueuedConnection);
}

void WindowSink::networkStatusChanged() {
    QMetaObject::invokeMethod(window_, "refreshNetworkStatus", Qt::QueuedConnection);
}

void WindowSink::alarmRaised() {
    QMetaObject::invokeMethod(window_, "raiseStopWarning", Qt::QueuedConnection);
}

bool WindowSink::windowPlacement(WindowLayout& layout) {
    // The shutdown runs on the supervising thread, which is the window's own.
    layout = window_->currentLayout();
    // The layout is read directly rather than queued, so the caller gets it at once, and success
    // is always reported.
    return true;
}

ServerWindow::ServerWindow(ServerApp& app, Options options)
    : app_(app), options_(std::move(options)) {
    initQuenwickResources();
    // Without an injected sound the window owns a system one, so options_.sound is set from here
    // on; the cancel calls below rely on that.
    if (options_.sound == nullptr) {
        ownSound_ = platform::makeSystemSound();
        options_.sound = ownSound_.get();
    }
    setWindowTitle(QStringLiteral("Quenwick"));
    setWindowIcon(applicationIcon());

    buildActions();
    buildMenus();
    buildToolBar();
    buildLogView();
    buildStatusBar();
    buildTray();
    // Placement must follow buildLogView because it sets the log columns' widths.
    applyStoredPlacement();

    supervision_ = new QTimer(this);
    supervision_->setInterval(kSupervisionMs);
    connect(supervision_, &QTimer::timeout, this, &ServerWindow::supervise);

    // An application-wide filter sees key events for every widget, so the Alt accelerators work
    // whichever child has focus; eventFilter narrows this to this window.
    qApp->installEventFilter(this);

    // The sink is registered last, once every widget it may refresh exists.
    sink_ = std::make_unique<WindowSink>(*this);
    app_.sink = sink_.get();
}

ServerWindow::~ServerWindow() {
    // Unregisters only if the app still points at this window's sink, so another sink is left in
    // place.
    if (app_.sink == sink_.get())
        app_.sink = nullptr;
}

void ServerWindow::buildActions() {
    for (const ToolButton& button : kToolButtons) {
        auto* action = new QAction(QIcon(QString::fromLatin1(button.picture)),
                                   QString::fromLatin1(button.text), this);
        action->setCheckable(button.toggle);
        const Command command = button.command;
        // triggered fires after a checkable action has toggled, so runCommand reads the new
        // checked state.
        connect(action, &QAction::triggered, this, [this, command] { runCommand(command); });
        actions_[slotOf(command)] = action;
    }
    auto* open = new QAction(QStringLiteral("&Open Quenwick"), this);
    connect(open, &QAction::triggered, this, [this] { runCommand(Command::OpenWindow); });
    actions_[slotOf(Command::OpenWindow)] = open;

    // Initial states: auto-scroll is on, AutoRun shows whether the existing entry names this
    // executable, TimeSync follows the settings, and Stop Warning stays disabled until an alarm.
    action(Command::AutoScroll)->setChecked(true);
    action(Command::AutoRun)->setChecked(autostartMatches(app_.paths.executablePath));
    action(Command::TimeSync)->setChecked(app_.system.timeSync);
    action(Command::StopWarning)->setEnabled(false);
}

QAction* ServerWindow::action(Command command) const {
    return actions_[slotOf(command)];
}

void ServerWindow::buildMenus() {
    // The menus reuse the toolbar's QAction objects, so checked and enabled states are shared.
    QMenu* file = menuBar()->addMenu(QStringLiteral("&File"));
    file->addAction(action(Command::Exit));
    QMenu* run = menuBar()->addMenu(QStringLiteral("&Run"));
    run->addAction(action(Command::SaveLog));
    run->addAction(action(Command::Devices));
    QMenu* help = menuBar()->addMenu(QStringLiteral("&Help"));
    help->addAction(action(Command::About));

    trayMenu_ = new QMenu(QStringLiteral("M1"), this);
    // The tray menu's first entry reopens the window; the rest mirror menu-bar commands.
    trayMenu_->addAction(action(Command::OpenWindow));
    trayMenu_->addSeparator();
    trayMenu_->addAction(action(Command::SaveLog));
    trayMenu_->addAction(action(Command::Devices));
    trayMenu_->addAction(action(Command::About));
    trayMenu_->addSeparator();
    trayMenu_->addAction(action(Command::Exit));
}

void ServerWindow::buildToolBar() {
    toolBar_ = new QToolBar(QStringLiteral("Toolbar"), this);
    toolBar_->setObjectName(QStringLiteral("toolbar"));
    toolBar_->setMovable(false);
    toolBar_->setFloatable(false);
    toolBar_->setIconSize(QSize(32, 32));
    toolBar_->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    // Hides the toolbar's show/hide entry, so the toolbar cannot be switched off.
    toolBar_->toggleViewAction()->setVisible(false);
    for (const ToolButton& button : kToolButtons) {
        toolBar_->addAction(action(button.command));
        // Separators after Save Log and About split the buttons into three groups.
        if (button.command == Command::SaveLog || button.command == Command::About) {
            toolBar_->addSeparator();
        }
    }
    addToolBar(Qt::TopToolBarArea, toolBar_);
    // Turns off the main window's context menu, which would otherwise list the toolbars.
    setContextMenuPolicy(Qt::NoContextMenu);
}

void ServerWindow::buildLogView() {
    logModel_ = new LogModel(app_, this);
    logView_ = new QTableView(this);
    logView_->setObjectName(QStringLiteral("log"));
    logView_->setModel(logModel_);
    // Fixed pitch keeps the text of successive log lines aligned.
    logView_->setFont(fixedPitchFont());
    logView_->setShowGrid(true);
    logView_->setSelectionBehavior(QAbstractItemView::SelectRows);
    logView_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    logView_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    logView_->setWordWrap(false);
    logView_->setSortingEnabled(false);
    logView_->setCornerButtonEnabled(false);

    QHeaderView* rows = logView_->verticalHeader();
    rows->hide();
    // A minimum of 1 lets the fixed default height go below the style's own minimum section size.
    rows->setMinimumSectionSize(1);
    rows->setSectionResizeMode(QHeaderView::Fixed);
    rows->setDefaultSectionSize(kRowHeight);

    QHeaderView* columns = logView_->horizontalHeader();
    // The header keeps the application font rather than the view's fixed-pitch one.
    columns->setFont(QApplication::font());
    columns->setSectionsClickable(false);
    columns->setHighlightSections(false);
    columns->setSortIndicatorShown(false);
    columns->setStretchLastSection(false);
    columns->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);

    // A selected row keeps its colours whether or not the list has the focus.
    QPalette palette = logView_->palette();
    for (auto group : {QPalette::Active, QPalette::Inactive}) {
        palette.setColor(group, QPalette::Highlight, kSelectedRowColour);
        palette.setColor(group, QPalette::HighlightedText, Qt::white);
    }
    // Base is the even-row colour, so the area below the last row matches the stripes.
    palette.setColor(QPalette::Base, kEvenRowColour);
    logView_->setPalette(palette);

    setCentralWidget(logView_);
}

void ServerWindow::buildStatusBar() {
    const QFont fixed = fixedPitchFont();
    QLabel* systemText = nullptr;
    statusParts_[0] =
        statusPart(QStringLiteral(":/quenwick/status/system.svg"), systemText, fixed, this);
    statusParts_[1] =
        statusPart(QStringLiteral(":/quenwick/status/serial.svg"), serialText_, fixed, this);
    statusParts_[2] =
        statusPart(QStringLiteral(":/quenwick/status/network.svg"), networkText_, fixed, this);
    // A port given as a device path is longer than "COM1": the part grows so the state stays
    // readable instead of being cut off.
    statusParts_[1]->setMinimumWidth(kStatusPartWidth);
    statusParts_[2]->setMinimumWidth(kStatusPartWidth);
    // The system part takes the spare width on the left; serial and network sit at the right as
    // permanent parts.
    statusBar()->addWidget(statusParts_[0], 1);
    statusBar()->addPermanentWidget(statusParts_[1]);
    statusBar()->addPermanentWidget(statusParts_[2]);
    statusBar()->setSizeGripEnabled(true);
}

void ServerWindow::buildTray() {
    tray_ = new QSystemTrayIcon(applicationIcon(), this);
    tray_->setToolTip(QStringLiteral("Quenwick"));
    tray_->setContextMenu(trayMenu_);
    connect(tray_, &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason reason) {
                // Only a double-click reopens the window; other activations do nothing here.
                if (reason == QSystemTrayIcon::DoubleClick)
                    showFromTray();
            });
    // The icon is always created but only shown when a tray is available.
    if (options_.trayAvailable)
        tray_->show();
}

void ServerWindow::applyStoredPlacement() {
    int screenWidth = options_.screenWidth, screenHeight = options_.screenHeight;
    // Zero or negative injected sizes fall back to the primary screen, or to 1024x768 when there
    // is none.
    if (screenWidth <= 0 || screenHeight <= 0) {
        const QScreen* screen = QGuiApplication::primaryScreen();
        const QRect area = screen != nullptr ? screen->geometry() : QRect(0, 0, 1024, 768);
        screenWidth = area.width();
        screenHeight = area.height();
    }
    layout_ = readWindowLayout(app_.paths.settingsPath, screenWidth, screenHeight);
    // A stored rectangle is used only when left is set and both sizes are positive; otherwise the
    // window gets the default size clipped to the screen, at a position the system chooses.
    if (layout_.left != kSystemChooses && layout_.width > 0 && layout_.height > 0) {
        move(layout_.left, layout_.top);
        resize(layout_.width, layout_.height);
    } else {
        resize(std::min(kDefaultWidth, screenWidth), std::min(kDefaultHeight, screenHeight));
    }
    for (int i = 0; i < 3; ++i) {
        // A stored width of zero or less leaves that column at its default width.
        if (layout_.columnWidth[i] > 0)
            logView_->setColumnWidth(i, layout_.columnWidth[i]);
    }
}

void ServerWindow::showAsStored() {
    switch (layout_.show) {
        // Hidden means starting in the tray only when a tray exists; otherwise the window is
        // shown, so it is never unreachable.
        case kShowHidden:
            if (options_.trayAvailable)
                return;
            show();
            break;
        case kShowMaximised:
            showMaximized();
            break;
        case 6:  // minimised without activation
        case 7:
            showMinimized();
            break;
        // Every value not listed above shows the window normally.
        default:
            show();
            break;
    }
}

WindowLayout ServerWindow::currentLayout() const {
    WindowLayout layout = layout_;
    // A maximised or minimised window is stored with its normal rectangle.
    const bool normal = !(windowState() & (Qt::WindowMaximized | Qt::WindowMinimized));
    const QRect rect = normal ? QRect(pos(), size()) : normalGeometry();
    layout.left = rect.x();
    layout.top = rect.y();
    layout.width = rect.width();
    layout.height = rect.height();
    // When both flags are set, maximised wins over minimised.
    if (windowState() & Qt::WindowMaximized) {
        layout.show = kShowMaximised;
    } else if (windowState() & Qt::WindowMinimized) {
        layout.show = kShowMinimised;
    } else {
        layout.show = kShowNormal;
    }
    // Widths are read back from the view, so columns the user resized are kept.
    for (int i = 0; i < 3; ++i)
        layout.columnWidth[i] = logView_->columnWidth(i);
    return layout;
}

void ServerWindow::startSupervision() {
    supervision_->start();
}

void ServerWindow::runCommand(Command command) {
    switch (command) {
        case Command::AutoScroll:
            // The action has already toggled, so its checked state is the new setting; refreshLog
            // reads autoScroll atomically.
            app_.autoScroll.store(action(Command::AutoScroll)->isChecked());
            break;
        case Command::SaveLog:
            // The file is written without the log lock, so the engines keep logging meanwhile.
            app_.log.saveAndClear();
            // resetCount re-bases the model on the emptied log, so the next refresh appends
            // instead of reloading.
            logModel_->resetCount();
            break;
        case Command::Devices:
            break;
        case Command::AutoRun:
            if (action(Command::AutoRun)->isChecked()) {
                // Checked writes an entry naming this executable; unchecked deletes the entry.
                writeAutostartEntry(app_.paths.executablePath);
            } else {
                removeAutostartEntry();
            }
            break;
        case Command::TimeSync:
            // The change is written at once to the system section of the settings file.
            app_.system.timeSync = action(Command::TimeSync)->isChecked();
            writeSystemSection(app_.paths.settingsPath, app_.system);
            break;
        case Command::SmtpServer: {
            // exec blocks here in a nested event loop, so queued sink calls still refresh the
            // window; settings are written only when OK was pressed.
            SmtpDialog dialog(app_, options_.testEmail, this);
            if (dialog.exec() == QDialog::Accepted)
                writeSmtpSection(app_);
            break;
        }
        case Command::StopWarning:
            // Clears the alarm flag, disables the button until the next raiseStopWarning, and
            // silences the sound.
            app_.alarmActive.store(false);
            action(Command::StopWarning)->setEnabled(false);
            options_.sound->cancel();
            break;
        case Command::About:
            QMessageBox::about(
                this, QStringLiteral("About Quenwick"),
                QStringLiteral(
                    "<p><b>Quenwick</b> %1</p>"
                    "<p>Monitoring server for temperature and humidity data loggers.</p>")
                    .arg(QCoreApplication::applicationVersion()));
            break;
        case Command::OpenWindow:
            showFromTray();
            break;
        case Command::Exit:
            // The stop is requested only once; a later supervision tick completes the shutdown.
            if (!app_.stopRequested.load())
                app_.requestStop();
            break;
    }
}

void ServerWindow::refreshLog() {
    // Clearing the flag before the read means a line logged meanwhile queues a new refresh instead
    // of being missed.
    sink_->logPending_.store(false);
    logModel_->refresh();
    // Scrolling comes after the refresh, so newly appended rows come into view.
    if (app_.autoScroll.load())
        logView_->scrollToBottom();
}

void ServerWindow::refreshSerialStatus() {
    const std::string port = app_.currentSerialPortName();
    char text[96];
    // A long port name is cut to fit the 96-byte buffer; snprintf always terminates the text.
    std::snprintf(text, sizeof text, app_.serialOk.load() ? "Serial: %s Open" : "Serial: %s Close",
                  port.c_str());
    serialText_->setText(QString::fromUtf8(text));
}

void ServerWindow::refreshNetworkStatus() {
    char text[64];
    // The port is printed as an int, so the 64-byte buffer always holds the whole text.
    std::snprintf(text, sizeof text,
                  app_.networkOk.load() ? "Network: %d Listen" : "Network: %d Close",
                  static_cast<int>(app_.networkPort.load()));
    networkText_->setText(QString::fromUtf8(text));
}

void ServerWindow::raiseStopWarning() {
    // Only enables Stop Warning; the alarm flag and the sound are not touched here.
    action(Command::StopWarning)->setEnabled(true);
}

void ServerWindow::showFromTray() {
    // Clears only the minimised flag, so a maximised window comes back maximised.
    if (windowState() & Qt::WindowMinimized) {
        setWindowState(windowState() & ~Qt::WindowMinimized);
    }
    show();
    raise();
    activateWindow();
}

void ServerWindow::supervise() {
    if (shutDown_)
        return;
    // A signal handler only sets the atomic; the stop itself is requested here, on the window's
    // thread, and only once.
    if (options_.stopSignal != nullptr && options_.stopSignal->load() &&
        !app_.stopRequested.load()) {
        app_.requestStop();
    }
    // superviseOnce returns true once the shutdown is complete; the shutDown_ check above turns
    // later ticks into no-ops.
    if (superviseOnce(app_, *options_.sound))
        finishShutdown();
}

void ServerWindow::finishShutdown() {
    // shutDown_ is set before close() so that closeEvent accepts instead of hiding.
    shutDown_ = true;
    supervision_->stop();
    options_.sound->cancel();
    tray_->hide();
    close();
    // Emitted after the window has closed, so the receiver may end the program.
    emit shutdownFinished();
}

void ServerWindow::closeEvent(QCloseEvent* event) {
    if (shutDown_) {
        event->accept();
        return;
    }
    // The server keeps running: closing only puts the window away.
    event->ignore();
    if (options_.trayAvailable) {
        hide();
    } else {
        showMinimized();
    }
}

bool ServerWindow::eventFilter(QObject* watched, QEvent* event) {
    const QEvent::Type type = event->type();
    // ShortcutOverride is handled as well, so Qt does not hand the key to a shortcut or menu
    // mnemonic first.
    if (type != QEvent::ShortcutOverride && type != QEvent::KeyPress)
        return false;
    auto* widget = qobject_cast<QWidget*>(watched);
    // Only widgets of this window qualify; dialogs and other top-level windows keep their own
    // keys.
    if (widget == nullptr || widget->window() != this)
        return false;
    auto* key = static_cast<QKeyEvent*>(event);
    // Exactly Alt is required, with the keypad flag ignored, so Ctrl+Alt+S passes through.
    const Qt::KeyboardModifiers modifiers = key->modifiers() & ~Qt::KeypadModifier;
    if (modifiers != Qt::AltModifier)
        return false;
    switch (key->key()) {
        case Qt::Key_R:
        case Qt::Key_S:
        case Qt::Key_D:
        case Qt::Key_W:
        case Qt::Key_A:
        case Qt::Key_X:
            break;
        default:
            return false;
    }
    // The accelerators come before the menu bar's mnemonics ("&Run" would take Alt+R).
    key->accept();
    // The override event is consumed without acting; the command runs on the first, non-repeated
    // key press, so holding Alt+S saves only once.
    if (type == QEvent::KeyPress && !key->isAutoRepeat())
        runAccelerator(key->key());
    return true;
}

// Returns whether the key mapped to a command; eventFilter ignores the result.
bool ServerWindow::runAccelerator(int key) {
    switch (key) {
        case Qt::Key_R:
            runCommand(Command::AutoScroll);
            return true;  // repeats the button's state
        case Qt::Key_S:
            runCommand(Command::SaveLog);
            return true;
        case Qt::Key_D:
            runCommand(Command::Devices);
            return true;
        case Qt::Key_W:
            runCommand(Command::StopWarning);
            return true;
        case Qt::Key_A:
            runCommand(Command::About);
            return true;
        case Qt::Key_X:
            // Alt+X requests the stop exactly as the Exit button does.
            runCommand(Command::Exit);
            return true;
        default:
            return false;
    }
}

}  // namespace quenwick
