/*
 * Runs the graph page: a toolbar of ten commands, a caption line and a summary of the loaded log
 * painted by paintEvent. Each toolbar action calls runCommand with its index, which checks the
 * open port where needed and hands the work to the settings page, the link session, the real-time
 * run or the output helpers. Start sends the logging work state and then chains two timers: the
 * first asks for device info, and the second reports the work state the session then holds. The
 * RealTimeRun started and stopped signals switch the buttons through setIdle, and its problem
 * reports become message boxes.
 */
#include "sorvane/graphic_dlg.h"

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QIcon>
#include <QLabel>
#include <QMessageBox>
#include <QPainter>
#include <QPalette>
#include <QResizeEvent>
#include <QToolBar>

#include <algorithm>

#include "protocol/constants.h"
#include "protocol/payloads.h"
#include "sorvane/link_session.h"
#include "sorvane/link_timer.h"
#include "sorvane/log_render.h"
#include "sorvane/log_setting_dlg.h"
#include "sorvane/output_actions.h"
#include "sorvane/sorvane_app.h"
#include "sorvane/view_texts.h"

namespace sorvane {

namespace {

// Indexed by Command: the toolbar loop casts each index i to Command, so these entries must follow
// the enum's order.
constexpr const char* kActionNames[CGraphicDlg::kCommandCount] = {
    "upload", "start", "delete", "realTime", "stop", "print", "preview", "txt", "pdf", "bmp"};
// One picture per command, in the same order, used for every slot the toolbar.png strip does not
// cover.
constexpr const char* kBuiltInPictures[CGraphicDlg::kCommandCount] = {
    "0_upload.svg", "1_start.svg",   "2_delete.svg", "3_real_time.svg", "4_stop.svg",
    "5_print.svg",  "6_preview.svg", "7_txt.svg",    "8_pdf.svg",       "9_bmp.svg"};

// Space left and right of the toolbar on the graph page.
constexpr int kToolbarMargin = 10;
// Wait after sending the logging state before asking for device info.
constexpr int kStartDelayMs = 1000;
// Wait after asking for device info before reading the work state the session holds.
constexpr int kStateDelayMs = 500;

// Paints the SVG as a square of side kPictureHeight, centred across the width; in a cell 40 wide
// and 32 high it would sit at x 4. The rest of the cell stays transparent.
QImage builtInPicture(int i) {
    QImage cell(CGraphicDlg::kPictureWidth, CGraphicDlg::kPictureHeight,
                QImage::Format_ARGB32_Premultiplied);
    cell.fill(Qt::transparent);
    const QIcon icon(QStringLiteral(":/sorvane/graph_toolbar/") +
                     QLatin1String(kBuiltInPictures[i]));
    QPainter painter(&cell);
    const int side = CGraphicDlg::kPictureHeight;
    icon.paint(&painter, QRect((CGraphicDlg::kPictureWidth - side) / 2, 0, side, side));
    return cell;
}

// The strip's pictures blend their transparency against the button face, as the toolbar shows
// them.
QImage stripCell(const QImage& strip, int i, const QColor& face) {
    // Cell i is cut from x = i * kPictureWidth of the strip. The cell is filled with the face
    // colour first, so transparent strip pixels show as the button colour.
    QImage cell(CGraphicDlg::kPictureWidth, CGraphicDlg::kPictureHeight,
                QImage::Format_ARGB32_Premultiplied);
    cell.fill(face);
    QPainter painter(&cell);
    painter.drawImage(QPoint(0, 0), strip,
                      QRect(i * CGraphicDlg::kPictureWidth, 0, CGraphicDlg::kPictureWidth,
                            CGraphicDlg::kPictureHeight));
    return cell;
}

}  // namespace

CGraphicDlg::CGraphicDlg(CSorvaneApp& app, CLogSettingDlg& settings, RealTimeRun& run,
                         TimerFactory& timers, QWidget* parent)
    : QWidget(parent),
      app_(app),
      settings_(settings),
      session_(settings.session()),
      run_(run),
      boxes_(this) {
    setObjectName(QStringLiteral("graphPage"));
    // Single-use timers: startTimer_ fires onStartDelay, which in turn starts stateTimer_.
    startTimer_ = timers.createTimer(true);
    stateTimer_ = timers.createTimer(true);
    startTimer_->setCallback([this] { onStartDelay(); });
    stateTimer_->setCallback([this] { onStateDelay(); });

    buildToolbar();

    caption_ = new QLabel(this);
    caption_->setObjectName(QStringLiteral("captionLine"));
    caption_->setGeometry(313, 94, 500, 18);
    caption_->setFont(plotFont());

    // Buttons follow the run itself, not the click, so a run that fails to start leaves the page
    // idle.
    connect(&run_, &RealTimeRun::started, this, [this] { setIdle(false); });
    connect(&run_, &RealTimeRun::stopped, this, [this] { setIdle(true); });
    connect(&run_, &RealTimeRun::problem, this, &CGraphicDlg::showRunProblem);
    app_.document.addObserver(this);
    refreshPage();
}

CGraphicDlg::~CGraphicDlg() {
    app_.document.removeObserver(this);
}

// --- Toolbar ----------------------------------------------------------------------------------

std::array<QImage, CGraphicDlg::kCommandCount> CGraphicDlg::toolbarPictures(
    const QString& programDirectory, QString* source) {
    // The working directory first, then the program's own folder.
    QImage strip(QStringLiteral("toolbar.png"));
    // Records where the first load looked; a relative QImage path resolves against the working
    // directory.
    QString from = QDir::current().absoluteFilePath(QStringLiteral("toolbar.png"));
    if (strip.isNull()) {
        // The program directory is joined with no separator, so it must already end in one.
        from = programDirectory + QStringLiteral("toolbar.png");
        strip = QImage(from);
    }
    std::array<QImage, kCommandCount> out;
    const QColor face = QApplication::palette().color(QPalette::Button);
    // Counts the whole cells in the strip, at most kCommandCount, and none if the strip is missing
    // or shorter than a cell. A strip 3.5 cells wide gives 3 strip pictures, and the other 7 slots
    // use built-in ones.
    const int cellsInStrip = strip.isNull() || strip.height() < kPictureHeight
                                 ? 0
                                 : std::min(kCommandCount, strip.width() / kPictureWidth);
    for (int i = 0; i < kCommandCount; ++i)
        out[i] = i < cellsInStrip ? stripCell(strip, i, face) : builtInPicture(i);
    // Reports the file path if at least one cell came from the strip, otherwise the resource
    // folder.
    if (source != nullptr)
        *source = cellsInStrip > 0 ? from : QStringLiteral(":/sorvane/graph_toolbar");
    return out;
}

void CGraphicDlg::buildToolbar() {
    toolbar_ = new QToolBar(this);
    toolbar_->setObjectName(QStringLiteral("graphToolbar"));
    toolbar_->setIconSize(QSize(kPictureWidth, kPictureHeight));
    toolbar_->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    toolbar_->setMovable(false);
    toolbar_->setFloatable(false);
    const auto pictures = toolbarPictures(app_.programDirectory);
    const auto captions = viewText::toolbarCaptions(app_.language);
    for (int i = 0; i < kCommandCount; ++i) {
        QAction* action = toolbar_->addAction(QIcon(QPixmap::fromImage(pictures[i])), captions[i]);
        action->setObjectName(QLatin1String(kActionNames[i]));
        action->setToolTip(captions[i]);
        // Each action passes its own index, which runCommand treats as a Command.
        connect(action, &QAction::triggered, this,
                [this, i] { runCommand(static_cast<Command>(i)); });
        actions_[i] = action;
    }
    // Starting width only; resizeEvent sets the width from the page from then on.
    toolbar_->setGeometry(kToolbarMargin, 8, 880, toolbar_->sizeHint().height());
    setIdle(true);
}

// Called with false when a run starts and true when it stops, so during a run Stop is the only
// enabled command.
void CGraphicDlg::setIdle(bool idle) {
    for (QAction* action : actions_)
        action->setEnabled(idle);
    // A run whose file could not be written keeps Stop, which saves it again.
    actions_[Stop]->setEnabled(!idle || run_.hasUnsavedRun());
}

// --- Commands ---------------------------------------------------------------------------------

void CGraphicDlg::show(int kind, const QString& text) {
    // Sends an empty title with the message kind.
    boxes_.show(kind, QString(), text);
}

// Gate for the commands that talk to the logger; when the port is closed it shows the open-port
// message and returns false.
bool CGraphicDlg::portTest() {
    if (session_.isOpen())
        return true;
    show(kPortClosed, viewText::pleaseOpenPort(app_.language));
    return false;
}

void CGraphicDlg::runCommand(Command command) {
    // Refuses any command whose action setIdle has disabled, whoever calls it.
    if (!actions_[command]->isEnabled())
        return;
    switch (command) {
        case Upload:
            if (portTest())
                settings_.startUpload();
            break;
        case Start:
            if (portTest()) {
                // Nothing is reported here; the timer chain reads the logger's state back before
                // anything is shown.
                session_.sendSetWorkState(protocol::kWorkLogging);
                startTimer_->start(kStartDelayMs);
            }
            break;
        case Delete:
            if (portTest())
                askDelete();
            break;
        case RealTime:
            // No port check here; a run's port problem comes back through RealTimeRun::problem as
            // PortClosed.
            run_.start();
            break;
        case Stop:
            run_.stop();
            break;
        case Print:
            // Print and Preview share printGraph, and only Preview passes true.
            printGraph(this, app_, false);
            break;
        case Preview:
            printGraph(this, app_, true);
            break;
        case Txt:
            exportTxt(this, app_);
            break;
        case Pdf:
            exportPdf(this, app_);
            break;
        case Bmp:
            saveScreenshot(this, app_);
            break;
    }
}

void CGraphicDlg::askDelete() {
    // Only one question at a time: a second Delete raises the open box instead of stacking
    // another.
    if (deleteQuestion_ && deleteQuestion_->isVisible()) {
        deleteQuestion_->raise();
        return;
    }
    auto* box = new QMessageBox(QMessageBox::Question, QStringLiteral("Sorvane"),
                                viewText::deleteQuestion(app_.language),
                                QMessageBox::Ok | QMessageBox::Cancel, this);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setObjectName(QStringLiteral("deleteQuestion"));
    // Cancel is the default, so pressing Enter does not erase the logger.
    box->setDefaultButton(QMessageBox::Cancel);
    deleteQuestion_ = box;
    // Erases only on Ok, and only if the port is still open when the box closes, because it may
    // have been closed while the box was shown.
    connect(box, &QMessageBox::finished, this, [this, box](int) {
        if (box->clickedButton() == box->button(QMessageBox::Ok) && session_.isOpen())
            session_.sendEraseAllRecords();
    });
    // open() returns at once, so the answer is handled in the finished handler, and
    // WA_DeleteOnClose frees the box.
    box->open();
}

void CGraphicDlg::onStartDelay() {
    session_.sendReadDeviceInfo();
    stateTimer_->start(kStateDelayMs);
}

void CGraphicDlg::onStateDelay() {
    // Any work state other than logging or standby shows nothing.
    const int state = session_.deviceInfo().workState;
    if (state == protocol::kWorkLogging)
        show(kWorkState, viewText::machineStarts(app_.language));
    else if (state == protocol::kWorkStandby)
        show(kWorkState, viewText::standby(app_.language));
}

void CGraphicDlg::showRunProblem(const RealTimeRun::Report& report) {
    const int language = app_.language;
    switch (report.problem) {
        case RealTimeRun::Problem::PortClosed:
            show(kPortClosed, viewText::pleaseOpenPort(language));
            break;
        case RealTimeRun::Problem::NoRefreshInterval:
            show(kSetInterval, viewText::setIntervalFirst(language));
            break;
        case RealTimeRun::Problem::JournalUnavailable: {
            QString reason = report.reason;
            // The two known begin failures replace the raw reason with a localized explanation;
            // any other failure keeps report.reason.
            if (report.beginFailure == RealTimeJournal::BeginFailure::HeldElsewhere)
                reason = viewText::journalHeldElsewhere(language);
            else if (report.beginFailure == RealTimeJournal::BeginFailure::HoldsUnsaved)
                reason = viewText::journalHoldsUnsaved(language);
            show(kJournal, viewText::journalUnavailable(language, report.path, reason));
            break;
        }
        case RealTimeRun::Problem::JournalWriteFailed:
            show(kJournal, viewText::journalWriteFailed(language, report.path, report.reason));
            break;
        case RealTimeRun::Problem::RecordFormatChanged:
            show(kRecordFormat, viewText::recordFormatChanged(language));
            break;
        case RealTimeRun::Problem::RecordFormatUnsized:
            show(kRecordFormat, viewText::recordFormatUnsized(language));
            break;
        case RealTimeRun::Problem::FileNotWritten:
            // The write error and the note that the run was kept are shown together in one box,
            // one per line.
            show(kRealTimeFile, viewText::realTimeFileError(language, report.path, report.reason) +
                                    QStringLiteral("\n") + viewText::realTimeFileKept(language));
            break;
    }
}

// --- Painting ---------------------------------------------------------------------------------

QString CGraphicDlg::captionText() const {
    return QString::fromStdString(sorvane::captionText(app_.loadedLog));
}

void CGraphicDlg::refreshPage() {
    // The caption is updated first, then a repaint is scheduled for the summary.
    caption_->setText(captionText());
    update();
}

int CGraphicDlg::preferredWidth() const {
    // The wider of the summary with its left inset on both sides and the toolbar with its margins.
    // With a summary 600 wide at 20, and a toolbar hint of 700, this returns max(640, 720) = 720.
    return std::max(2 * kSummaryLeft + kSummaryWidth,
                    2 * kToolbarMargin + toolbar_->sizeHint().width());
}

// Keeps the toolbar 10 pixels in from each side: a 500 wide page gives a toolbar 480 wide at x 10,
// and a page under 20 wide gives width 0.
void CGraphicDlg::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // A page narrower than the ten buttons keeps the rest behind the toolbar's extension
    // button instead of cutting them off.
    toolbar_->setGeometry(kToolbarMargin, 8, std::max(0, width() - 2 * kToolbarMargin),
                          toolbar_->sizeHint().height());
}

void CGraphicDlg::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    PaintSummary(painter, app_.loadedLog, app_.language);
}

}  // namespace sorvane
