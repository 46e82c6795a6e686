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
#include <cerrno>
#include <cstring>

#include "platform/clock.h"
#include "protocol/constants.h"
#include "protocol/payloads.h"
#include "sorvane/coordinate_graphs.h"
#include "sorvane/data_list.h"
#include "sorvane/file_list.h"
#include "sorvane/link_session.h"
#include "sorvane/link_timer.h"
#include "sorvane/lls_writer.h"
#include "sorvane/log_render.h"
#include "sorvane/log_setting_dlg.h"
#include "sorvane/output_actions.h"
#include "sorvane/sorvane_app.h"
#include "sorvane/view_texts.h"

namespace sorvane {

namespace {

constexpr const char* kActionNames[CGraphicDlg::kCommandCount] = {
    "upload", "start", "delete", "realTime", "stop", "print", "preview", "txt", "pdf", "bmp"};
constexpr const char* kBuiltInPictures[CGraphicDlg::kCommandCount] = {
    "0_upload.svg", "1_start.svg",   "2_delete.svg", "3_real_time.svg", "4_stop.svg",
    "5_print.svg",  "6_preview.svg", "7_txt.svg",    "8_pdf.svg",       "9_bmp.svg"};

// Space left and right of the toolbar on the graph page.
constexpr int kToolbarMargin = 10;
constexpr int kTickMs = 1000;
constexpr int kStartDelayMs = 1000;
constexpr int kStateDelayMs = 500;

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
    QImage cell(CGraphicDlg::kPictureWidth, CGraphicDlg::kPictureHeight,
                QImage::Format_ARGB32_Premultiplied);
    cell.fill(face);
    QPainter painter(&cell);
    painter.drawImage(QPoint(0, 0), strip,
                      QRect(i * CGraphicDlg::kPictureWidth, 0, CGraphicDlg::kPictureWidth,
                            CGraphicDlg::kPictureHeight));
    return cell;
}

bool parseLeadingInt(const QString& text, long long& out) {
    const QByteArray bytes = text.trimmed().toLatin1();
    qsizetype i = 0;
    bool negative = false;
    if (i < bytes.size() && (bytes[i] == '+' || bytes[i] == '-'))
        negative = bytes[i++] == '-';
    long long value = 0;
    const qsizetype firstDigit = i;
    for (; i < bytes.size() && bytes[i] >= '0' && bytes[i] <= '9'; ++i)
        value = std::min<long long>(value * 10 + (bytes[i] - '0'), 1'000'000'000LL);
    if (i == firstDigit)
        return false;
    out = negative ? -value : value;
    return true;
}

}  // namespace

CGraphicDlg::CGraphicDlg(CSorvaneApp& app, CLogSettingDlg& settings, TimerFactory* timers,
                         platform::Clock* clock, QWidget* parent)
    : QWidget(parent),
      app_(app),
      settings_(settings),
      session_(settings.session()),
      clock_(clock != nullptr ? *clock : platform::systemClock()),
      boxes_(this) {
    setObjectName(QStringLiteral("graphPage"));
    app_.graphPage = this;
    TimerFactory& factory = timers != nullptr ? *timers : qtTimerFactory();
    tickTimer_ = factory.createTimer(false);
    startTimer_ = factory.createTimer(true);
    stateTimer_ = factory.createTimer(true);
    tickTimer_->setCallback([this] { onTick(); });
    startTimer_->setCallback([this] { onStartDelay(); });
    stateTimer_->setCallback([this] { onStateDelay(); });

    buildToolbar();

    caption_ = new QLabel(this);
    caption_->setObjectName(QStringLiteral("captionLine"));
    caption_->setGeometry(313, 94, 500, 18);
    caption_->setFont(plotFont());

    connect(&session_, &LinkSession::realTimeSample, this, &CGraphicDlg::onRealTimeSample);
    connect(&session_, &LinkSession::deviceInfoReceived, this,
            [this](const protocol::DeviceInfo& info, const QString&) { onDeviceInfo(info); });
    connect(
        &session_, &LinkSession::recordParamsReceived, this,
        [this](const protocol::RecordParams& params, quint32, quint32) { onRecordParams(params); });
    connect(&session_, &LinkSession::uploadFinished, this, &CGraphicDlg::onUploadFinished);

    recoverLeftOverJournal();
    refreshPage();
}

CGraphicDlg::~CGraphicDlg() {
    if (app_.graphPage == this)
        app_.graphPage = nullptr;
}

// --- Toolbar ----------------------------------------------------------------------------------

std::array<QImage, CGraphicDlg::kCommandCount> CGraphicDlg::toolbarPictures(
    const QString& programDirectory, QString* source) {
    // The working directory first, then the program's own folder.
    QImage strip(QStringLiteral("toolbar.png"));
    QString from = QDir::current().absoluteFilePath(QStringLiteral("toolbar.png"));
    if (strip.isNull()) {
        from = programDirectory + QStringLiteral("toolbar.png");
        strip = QImage(from);
    }
    std::array<QImage, kCommandCount> out;
    const QColor face = QApplication::palette().color(QPalette::Button);
    const int cellsInStrip = strip.isNull() || strip.height() < kPictureHeight
                                 ? 0
                                 : std::min(kCommandCount, strip.width() / kPictureWidth);
    for (int i = 0; i < kCommandCount; ++i)
        out[i] = i < cellsInStrip ? stripCell(strip, i, face) : builtInPicture(i);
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
        connect(action, &QAction::triggered, this,
                [this, i] { runCommand(static_cast<Command>(i)); });
        actions_[i] = action;
    }
    toolbar_->setGeometry(kToolbarMargin, 8, 880, toolbar_->sizeHint().height());
    setIdle(true);
}

void CGraphicDlg::setIdle(bool idle) {
    for (QAction* action : actions_)
        action->setEnabled(idle);
    actions_[Stop]->setEnabled(!idle);
}

// --- Commands ---------------------------------------------------------------------------------

void CGraphicDlg::show(int kind, const QString& text) {
    boxes_.show(kind, QString(), text);
}

bool CGraphicDlg::portTest() {
    if (session_.isOpen())
        return true;
    show(kPortClosed, viewText::pleaseOpenPort(app_.language));
    return false;
}

void CGraphicDlg::runCommand(Command command) {
    if (!actions_[command]->isEnabled())
        return;
    switch (command) {
        case Upload:
            if (portTest())
                settings_.startUpload();
            break;
        case Start:
            if (portTest()) {
                session_.sendSetWorkState(protocol::kWorkLogging);
                startTimer_->start(kStartDelayMs);
            }
            break;
        case Delete:
            if (portTest())
                askDelete();
            break;
        case RealTime:
            startRealTime();
            break;
        case Stop:
            stopRealTime();
            break;
        case Print:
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
    if (deleteQuestion_ && deleteQuestion_->isVisible()) {
        deleteQuestion_->raise();
        return;
    }
    auto* box = new QMessageBox(QMessageBox::Question, QStringLiteral("Sorvane"),
                                viewText::deleteQuestion(app_.language),
                                QMessageBox::Ok | QMessageBox::Cancel, this);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setObjectName(QStringLiteral("deleteQuestion"));
    box->setDefaultButton(QMessageBox::Cancel);
    deleteQuestion_ = box;
    connect(box, &QMessageBox::finished, this, [this, box](int) {
        if (box->clickedButton() == box->button(QMessageBox::Ok) && session_.isOpen())
            session_.sendEraseAllRecords();
    });
    box->open();
}

void CGraphicDlg::onStartDelay() {
    session_.sendReadDeviceInfo();
    stateTimer_->start(kStateDelayMs);
}

void CGraphicDlg::onStateDelay() {
    const int state = session_.deviceInfo().workState;
    if (state == protocol::kWorkLogging)
        show(kWorkState, viewText::machineStarts(app_.language));
    else if (state == protocol::kWorkStandby)
        show(kWorkState, viewText::standby(app_.language));
}

void CGraphicDlg::onUploadFinished(const QString& path) {
    if (app_.fileList == nullptr)
        return;
    app_.fileList->RefreshTree();
    app_.fileList->OpenFile(path);
}

// --- Real time --------------------------------------------------------------------------------

int CGraphicDlg::refreshPeriodMs(const QString& intervalText) {
    long long seconds = 0;
    if (!parseLeadingInt(intervalText, seconds))
        seconds = kMinRefreshSeconds;
    seconds = std::clamp<long long>(seconds, kMinRefreshSeconds, kMaxRefreshSeconds);
    return static_cast<int>(seconds * 1000);
}

QString CGraphicDlg::journalPath() const {
    return app_.programDirectory + QStringLiteral("realtime.journal");
}

JournalHeader CGraphicDlg::journalHeader() const {
    const LoadedLog& log = app_.loadedLog;
    return JournalHeader{log.fileName, log.loggerType, log.recordFormat, log.isFahrenheit,
                         log.loggerName};
}

void CGraphicDlg::recoverLeftOverJournal() {
    if (app_.programDirectory.isEmpty())
        return;
    const auto recovered = recoverJournal(
        QFile::encodeName(journalPath()).toStdString(),
        QFile::encodeName(app_.programDirectory + QStringLiteral("Files")).toStdString());
    if (!recovered)
        return;
    recoveredFile_ = QFile::decodeName(QByteArray::fromStdString(*recovered));
    if (app_.fileList != nullptr)
        app_.fileList->RefreshTree();
}

void CGraphicDlg::startRealTime() {
    LoadedLog& log = app_.loadedLog;
    log.clearSamples();
    tickTimer_->stop();
    session_.resetRealTime();
    if (app_.dataList != nullptr)
        app_.dataList->RefreshCount();
    if (app_.plot != nullptr)
        app_.plot->redraw();
    refreshPage();
    if (app_.refreshIntervalText.isEmpty()) {
        show(kSetInterval, viewText::setIntervalFirst(app_.language));
        return;
    }
    tickCounter_ = 0;
    session_.sendReadDeviceInfo();
    tickTimer_->start(kTickMs);
    setIdle(false);
    app_.setRealTimeActive(1);

    if (!journal_.begin(QFile::encodeName(journalPath()).toStdString(), journalHeader())) {
        const QString reason = journal_.heldElsewhere()
                                   ? viewText::journalHeldElsewhere(app_.language)
                                   : QString::fromLocal8Bit(std::strerror(errno));
        show(kJournal, viewText::journalUnavailable(app_.language, journalPath(), reason));
    }
}

void CGraphicDlg::onTick() {
    if (!session_.isOpen()) {
        tickTimer_->stop();
        show(kPortClosed, viewText::pleaseOpenPort(app_.language));
        return;
    }
    ++tickCounter_;
    if (tickCounter_ >= 3)
        tickTimer_->start(refreshPeriodMs(app_.refreshIntervalText));
    if (tickCounter_ == 1)
        session_.sendReadRecordParams();
    else
        session_.sendReadCurrentSample();
    if (app_.plot != nullptr)
        app_.plot->setEnabled(false);
}

void CGraphicDlg::onDeviceInfo(const protocol::DeviceInfo& info) {
    if (app_.realTimeActive() == 0)
        return;
    app_.loadedLog.loggerType = info.loggerType & 7;
    updateUnits();
}

void CGraphicDlg::onRecordParams(const protocol::RecordParams& params) {
    if (app_.realTimeActive() == 0)
        return;
    // The name goes into the run's file as it is; "null" is only how a reader shows an empty one.
    app_.loadedLog.loggerName = QString::fromStdU16String(params.name).toStdString();
    app_.loadedLog.isFahrenheit = params.temperatureUnit == 1;
    updateUnits();
    refreshPage();
}

void CGraphicDlg::updateUnits() {
    const auto titles = app_.loadedLog.SetUnitTexts(app_.language);
    if (app_.dataList != nullptr) {
        app_.dataList->SetColumnTitle(1, QString::fromStdString(titles[0]));
        app_.dataList->SetColumnTitle(2, QString::fromStdString(titles[1]));
    }
}

void CGraphicDlg::onRealTimeSample(const QByteArray& record, int recordFormat,
                                   const QString& serial, bool stored) {
    if (app_.realTimeActive() == 0)
        return;
    if (!stored) {
        // The buffer is full (the link has said so once): the run stops growing, and the
        // view keeps exactly what Stop will write.
        tickTimer_->stop();
        return;
    }
    LoadedLog& log = app_.loadedLog;
    log.fileName = serial.toStdString();
    log.recordFormat = recordFormat;
    const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(record.constData()),
                                 static_cast<std::size_t>(record.size()));
    if (journal_.active()) {
        journal_.setHeader(journalHeader());
        journal_.append(bytes);
    }
    log.appendSample(bytes, recordFormat);
    if (app_.plot != nullptr)
        app_.plot->redraw();
    if (app_.dataList != nullptr) {
        app_.dataList->RefreshCount();
        app_.dataList->scrollToLastRow();
    }
    refreshPage();
}

void CGraphicDlg::stopRealTime() {
    tickTimer_->stop();
    setIdle(true);
    const LoadedLog& log = app_.loadedLog;
    const std::time_t when = clock_.now();
    const QString filesDir = app_.programDirectory + QStringLiteral("Files");
    QString written;
    QString failedPath;
    QString reason;
    if (journal_.active()) {
        journal_.setHeader(journalHeader());
        if (const auto path = journal_.finish(QFile::encodeName(filesDir).toStdString(), when))
            written = QFile::decodeName(QByteArray::fromStdString(*path));
        else {
            failedPath =
                QString::fromStdString(llsPathFor(filesDir.toStdString(), log.fileName, when));
            reason = QString::fromLocal8Bit(std::strerror(errno));
        }
    } else {
        const LlsHeader header{log.loggerType, log.recordFormat, log.isFahrenheit,
                               QString::fromStdString(log.loggerName)};
        written = writeLlsFile(app_.programDirectory.chopped(1), log.fileName, when, header,
                               session_.recordBuffer().bytes(), &failedPath, &reason);
    }
    lastRealTimeFile_ = written;
    if (written.isEmpty())
        show(kRealTimeFile, viewText::realTimeFileError(app_.language, failedPath, reason));
    if (app_.fileList != nullptr)
        app_.fileList->RefreshTree();
    if (app_.plot != nullptr)
        app_.plot->setEnabled(true);
    app_.setRealTimeActive(0);
}

// --- Painting ---------------------------------------------------------------------------------

QString CGraphicDlg::captionText() const {
    return QString::fromStdString(sorvane::captionText(app_.loadedLog));
}

void CGraphicDlg::refreshPage() {
    caption_->setText(captionText());
    update();
}

int CGraphicDlg::preferredWidth() const {
    return std::max(2 * kSummaryLeft + kSummaryWidth,
                    2 * kToolbarMargin + toolbar_->sizeHint().width());
}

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
