/*
 * Builds the logger settings page inside a scroll dialog. The left column holds the connection
 * fields, SMS alarm and wireless settings, and the right column holds base settings and
 * thresholds. LinkSession signals fill the fields and report port changes. Saving reads the fields
 * back as texts and parses them against the parameters last received, and it is refused until the
 * logger has been read. The mode rules keep the stop-mode list, the delay edit and the time lists
 * in line with the start mode. The applyingRule_ flag stops combo-box changes made by the code
 * from setting off those rules again.
 */
#include "sorvane/log_setting_dlg.h"

#include <QComboBox>
#include <QFrame>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QResizeEvent>
#include <QVBoxLayout>

#include <algorithm>

#include "protocol/text.h"
#include "sorvane/home.h"
#include "sorvane/progress_bar.h"
#include "sorvane/serial_data_dlg.h"
#include "sorvane/sorvane_app.h"

namespace sorvane {

namespace {

// Converts between std::string and QString as UTF-8.
QString q(const std::string& text) {
    return QString::fromStdString(text);
}
std::string s(const QString& text) {
    return text.toStdString();
}

// Label text in the given language, with an object name for lookup.
QLabel* labelFor(const Bilingual& text, int language, const char* name) {
    auto* label = new QLabel(q(text.text(language)));
    label->setObjectName(QLatin1String(name));
    return label;
}

QLineEdit* edit(const char* name, bool readOnly = false) {
    auto* e = new QLineEdit;
    e->setObjectName(QLatin1String(name));
    e->setReadOnly(readOnly);
    return e;
}

QComboBox* dropList(const char* name, const std::vector<std::string>& entries) {
    auto* combo = new QComboBox;
    combo->setObjectName(QLatin1String(name));
    // The wheel never reaches a drop list (the main window scrolls the page instead) and a
    // click is needed to focus one, so a value changes only when the user picks it.
    combo->setFocusPolicy(Qt::StrongFocus);
    for (const std::string& entry : entries)
        combo->addItem(q(entry));
    return combo;
}

QPushButton* button(const Bilingual& text, int language, const char* name) {
    auto* b = new QPushButton(q(text.text(language)));
    b->setObjectName(QLatin1String(name));
    // Enter in an edit must not press a button of the page.
    b->setAutoDefault(false);
    b->setDefault(false);
    return b;
}

QGroupBox* group(const Bilingual& title, int language, const char* name) {
    auto* box = new QGroupBox(q(title.text(language)));
    box->setObjectName(QLatin1String(name));
    return box;
}

QFrame* frame(const char* name) {
    auto* f = new QFrame;
    f->setObjectName(QLatin1String(name));
    f->setFrameShape(QFrame::StyledPanel);
    f->setFrameShadow(QFrame::Sunken);
    return f;
}

// Buttons at the right end of a row.
QHBoxLayout* buttonRow(std::initializer_list<QPushButton*> buttons) {
    // The leading stretch takes the spare width, which pushes the buttons to the right end.
    auto* row = new QHBoxLayout;
    row->addStretch(1);
    for (QPushButton* b : buttons)
        row->addWidget(b);
    return row;
}

// A sunken frame around two group boxes and, under them, their Read and Save buttons.
QFrame* boxesWithButtons(const char* name, QGroupBox* upper, QGroupBox* lower, QPushButton* read,
                         QPushButton* save) {
    // Group boxes stack above the button row, and the final stretch keeps them at the top when the
    // frame is taller than needed.
    QFrame* f = frame(name);
    auto* layout = new QVBoxLayout(f);
    layout->addWidget(upper);
    layout->addWidget(lower);
    layout->addLayout(buttonRow({read, save}));
    layout->addStretch(1);
    return f;
}

// An index outside the list shows no selection instead of keeping the old one: select(combo, 7) on
// a 5-entry list blanks it.
void select(QComboBox* combo, int index) {
    combo->setCurrentIndex(index >= 0 && index < combo->count() ? index : -1);
}

}  // namespace

// Any language other than kChinese becomes kEnglish. A session is created and owned only when none
// is passed in. session_ reads ownedSession_, so ownedSession_ must be declared before session_ in
// the class for its value to be set in time.
CLogSettingDlg::CLogSettingDlg(CSorvaneApp& app, LinkSession* session, QWidget* parent)
    : CScrollDialog(parent),
      app_(app),
      language_(app.language == kChinese ? kChinese : kEnglish),
      ownedSession_(session == nullptr ? std::make_unique<LinkSession>() : nullptr),
      session_(session == nullptr ? ownedSession_.get() : session),
      boxes_(this),
      monitor_(new CSerialDataDlg(this)),
      progress_(new CProgressBar(language_, this)) {
    setObjectName(QStringLiteral("logSettingPage"));
    session_->setLanguage(language_);
    session_->setHomeDirectory(app_.programDirectory);
    // The app reads records through this pointer into the session's buffer, so the pointer is only
    // valid while the session lives.
    app_.recordBuffer = &session_->recordBuffer();
    monitor_->hide();
    buildPage();
    // The form width is set before the scroll bars are set up, so they are sized for it.
    fitFormToWindow();
    setupScrollbars();

    connect(session_, &LinkSession::portOpened, this, [this] { onPortOpened(); });
    connect(session_, &LinkSession::portClosed, this, [this] { onPortClosed(); });
    connect(session_, &LinkSession::portsRediscovered, this,
            [this](const QList<PortEntry>& ports) { rebuildPortList(ports); });
    connect(session_, &LinkSession::identityCleared, this, [this] { onIdentityCleared(); });
    connect(session_, &LinkSession::deviceInfoReceived, this, &CLogSettingDlg::onDeviceInfo);
    connect(session_, &LinkSession::recordParamsReceived, this, &CLogSettingDlg::onRecordParams);
    connect(session_, &LinkSession::wirelessParamsReceived, this,
            &CLogSettingDlg::onWirelessParams);
    connect(session_, &LinkSession::message, this, &CLogSettingDlg::onMessage);
    // The monitor only shows the latest dump in each direction, and bad frames replace the receive
    // dump just as good ones do.
    connect(session_, &LinkSession::frameSent, monitor_,
            [this](const QByteArray&, const QString& dump) { monitor_->setSendDump(dump); });
    connect(session_, &LinkSession::frameReceived, monitor_,
            [this](const QByteArray&, const QString& dump) { monitor_->setReceiveDump(dump); });
    connect(session_, &LinkSession::badFrameReceived, monitor_,
            [this](const QByteArray&, const QString& dump) { monitor_->setReceiveDump(dump); });
    connect(session_, &LinkSession::monitorTitleChanged, monitor_, &QWidget::setWindowTitle);
    connect(session_, &LinkSession::uploadProgress, progress_, &CProgressBar::setProgress);
    // Success and failure both end the progress bar, so it never stays open after an upload ends.
    connect(session_, &LinkSession::uploadFinished, progress_, [this] { progress_->finish(); });
    connect(session_, &LinkSession::uploadFailed, progress_, [this] { progress_->finish(); });

    // Fills the port list before clearing the fields, since onIdentityCleared does not touch the
    // list.
    refreshPorts();
    // Nothing is selected until a logger was read: a default entry would look like a setting.
    onIdentityCleared();
}

CLogSettingDlg::~CLogSettingDlg() {
    // Closes the port as the page goes away, whether or not this page owns the session.
    if (session_ != nullptr)
        session_->close();
}

void CLogSettingDlg::buildPage() {
    const int lang = language_;
    QWidget* content = page();

    // --- Left column: Connect, then SMS alarm and wireless in a plain frame ------------------
    QGroupBox* connectBox = group(label::kConnect, lang, "connectGroup");
    portList_ = dropList("portList", {});
    openButton_ = button(label::kPortClosed, lang, "openButton");
    serialNumber_ = edit("serialNumber", true);
    model_ = edit("model", true);
    firmware_ = edit("firmware", true);
    status_ = edit("workState", true);
    battery_ = edit("battery", true);
    power_ = edit("power", true);
    auto* connectGrid = new QGridLayout(connectBox);
    connectGrid->addWidget(portList_, 0, 0, 1, 2);
    connectGrid->addWidget(openButton_, 0, 2, 1, 2);
    connectGrid->addWidget(labelFor(label::kSerialNumber, lang, "serialNumberLabel"), 1, 0);
    connectGrid->addWidget(serialNumber_, 1, 1);
    connectGrid->addWidget(labelFor(label::kStatus, lang, "workStateLabel"), 1, 2);
    connectGrid->addWidget(status_, 1, 3);
    connectGrid->addWidget(labelFor(label::kModel, lang, "modelLabel"), 2, 0);
    connectGrid->addWidget(model_, 2, 1);
    connectGrid->addWidget(labelFor(label::kBattery, lang, "batteryLabel"), 2, 2);
    connectGrid->addWidget(battery_, 2, 3);
    connectGrid->addWidget(labelFor(label::kFirmware, lang, "firmwareLabel"), 3, 0);
    connectGrid->addWidget(firmware_, 3, 1);
    connectGrid->addWidget(labelFor(label::kPower, lang, "powerLabel"), 3, 2);
    connectGrid->addWidget(power_, 3, 3);
    connectGrid->setColumnStretch(1, 1);
    connectGrid->setColumnStretch(3, 1);

    QGroupBox* smsBox = group(label::kSmsAlarm, lang, "smsGroup");
    alarmDelay_ = edit("alarmDelay");
    alarmInterval_ = edit("alarmInterval");
    auto* smsGrid = new QGridLayout(smsBox);
    smsGrid->addWidget(labelFor(label::kAlarmDelay, lang, "alarmDelayLabel"), 0, 0);
    smsGrid->addWidget(alarmDelay_, 0, 1);
    smsGrid->addWidget(labelFor(label::kAlarmInterval, lang, "alarmIntervalLabel"), 1, 0);
    smsGrid->addWidget(alarmInterval_, 1, 1);
    // Five phone rows, with edits named phone1 to phone5; all their labels share one object name.
    for (int i = 0; i < 5; ++i) {
        phone_[i] = edit(("phone" + std::to_string(i + 1)).c_str());
        smsGrid->addWidget(labelFor(label::kPhone[i], lang, "phoneLabel"), 2 + i, 0);
        smsGrid->addWidget(phone_[i], 2 + i, 1);
    }
    smsGrid->setColumnStretch(1, 1);

    QGroupBox* wirelessBox = group(label::kWireless, lang, "wirelessGroup");
    apn_ = edit("apn");
    serverAddress_ = edit("serverAddress");
    serverPort_ = edit("serverPort");
    auto* wirelessGrid = new QGridLayout(wirelessBox);
    wirelessGrid->addWidget(labelFor(label::kApn, lang, "apnLabel"), 0, 0);
    wirelessGrid->addWidget(apn_, 0, 1);
    wirelessGrid->addWidget(labelFor(label::kServerAddress, lang, "serverAddressLabel"), 1, 0);
    wirelessGrid->addWidget(serverAddress_, 1, 1);
    wirelessGrid->addWidget(labelFor(label::kServerPort, lang, "serverPortLabel"), 2, 0);
    wirelessGrid->addWidget(serverPort_, 2, 1);
    wirelessGrid->setColumnStretch(1, 1);

    readWireless_ = button(label::kRead, lang, "readWireless");
    saveWireless_ = button(label::kSave, lang, "saveWireless");
    QFrame* leftFrame =
        boxesWithButtons("wirelessFrame", smsBox, wirelessBox, readWireless_, saveWireless_);

    auto* left = new QVBoxLayout;
    left->addWidget(connectBox);
    left->addWidget(leftFrame, 1);

    // --- Right column: Base and Threshold in a plain frame, their buttons, About -------------
    QGroupBox* baseBox = group(label::kBase, lang, "baseGroup");
    name_ = edit("name");
    name_->setMaxLength(protocol::kMaxNameCharacters);
    logs_ = edit("logs", true);
    capacity_ = edit("capacity", true);
    startMode_ = dropList("startMode", startModeEntries(lang));
    delay_ = edit("delay");
    stopMode_ = dropList("stopMode", stopModeEntries(lang));
    uploadMode_ = dropList("uploadMode", uploadModeEntries(lang));
    temperatureUnit_ = dropList("temperatureUnit", temperatureUnitEntries(lang));
    refreshInterval_ = edit("refreshInterval");
    logInterval_ = edit("logInterval");
    alarmSwitch_ = dropList("alarmSwitch", switchEntries(lang));
    printSwitch_ = dropList("printSwitch", switchEntries(lang));
    // The lists have 24 and 60 entries, and recordTexts uses each selected index directly as the
    // hour or minute value.
    startHour_ = dropList("startHour", twoDigitEntries(24));
    startMinute_ = dropList("startMinute", twoDigitEntries(60));
    stopHour_ = dropList("stopHour", twoDigitEntries(24));
    stopMinute_ = dropList("stopMinute", twoDigitEntries(60));
    auto timeRow = [&](QComboBox* hour, QComboBox* minute, const char* hourName,
                       const char* minuteName) {
        auto* row = new QHBoxLayout;
        row->setContentsMargins(0, 0, 0, 0);
        row->addWidget(hour);
        row->addWidget(labelFor(label::kHour, lang, hourName));
        row->addWidget(minute);
        row->addWidget(labelFor(label::kMinute, lang, minuteName));
        row->addStretch(1);
        return row;
    };
    auto* baseGrid = new QGridLayout(baseBox);
    baseGrid->addWidget(labelFor(label::kName, lang, "nameLabel"), 0, 0);
    baseGrid->addWidget(name_, 0, 1);
    baseGrid->addWidget(labelFor(label::kLogs, lang, "logsLabel"), 0, 2);
    baseGrid->addWidget(logs_, 0, 3);
    baseGrid->addWidget(labelFor(label::kCapacity, lang, "capacityLabel"), 0, 4);
    baseGrid->addWidget(capacity_, 0, 5);
    baseGrid->addWidget(labelFor(label::kStartMode, lang, "startModeLabel"), 1, 0);
    baseGrid->addWidget(startMode_, 1, 1);
    baseGrid->addWidget(labelFor(label::kDelayTime, lang, "delayLabel"), 1, 2);
    baseGrid->addWidget(delay_, 1, 3);
    baseGrid->addWidget(labelFor(label::kUploadMode, lang, "uploadModeLabel"), 1, 4);
    baseGrid->addWidget(uploadMode_, 1, 5);
    baseGrid->addWidget(labelFor(label::kStartTime, lang, "startTimeLabel"), 2, 0);
    baseGrid->addLayout(timeRow(startHour_, startMinute_, "startHourLabel", "startMinuteLabel"), 2,
                        1);
    baseGrid->addWidget(labelFor(label::kRefreshInterval, lang, "refreshIntervalLabel"), 2, 2);
    baseGrid->addWidget(refreshInterval_, 2, 3);
    baseGrid->addWidget(labelFor(label::kTempUnit, lang, "temperatureUnitLabel"), 2, 4);
    baseGrid->addWidget(temperatureUnit_, 2, 5);
    baseGrid->addWidget(labelFor(label::kStopMode, lang, "stopModeLabel"), 3, 0);
    baseGrid->addWidget(stopMode_, 3, 1);
    baseGrid->addWidget(labelFor(label::kLoggingInterval, lang, "logIntervalLabel"), 3, 2);
    baseGrid->addWidget(logInterval_, 3, 3);
    baseGrid->addWidget(labelFor(label::kAlarmAll, lang, "alarmSwitchLabel"), 3, 4);
    baseGrid->addWidget(alarmSwitch_, 3, 5);
    baseGrid->addWidget(labelFor(label::kStopTime, lang, "stopTimeLabel"), 4, 0);
    baseGrid->addLayout(timeRow(stopHour_, stopMinute_, "stopHourLabel", "stopMinuteLabel"), 4, 1);
    baseGrid->addWidget(labelFor(label::kRealTimePrint, lang, "printSwitchLabel"), 4, 4);
    baseGrid->addWidget(printSwitch_, 4, 5);
    for (int column : {1, 3, 5})
        baseGrid->setColumnStretch(column, 1);
    // Room for ten digits when the window is narrow.
    const int numberWidth = QFontMetrics(font()).horizontalAdvance(QStringLiteral("4294967295  "));
    for (QLineEdit* e : {logs_, capacity_, delay_, refreshInterval_, logInterval_})
        e->setMinimumWidth(numberWidth);

    QGroupBox* thresholdBox = group(label::kThreshold, lang, "thresholdGroup");
    auto* thresholdGrid = new QGridLayout(thresholdBox);
    for (int i = 0; i < 4; ++i) {
        const std::string n = std::to_string(i + 1);
        high_[i] = edit(("high" + n).c_str());
        low_[i] = edit(("low" + n).c_str());
        offset_[i] = edit(("offset" + n).c_str());
        thresholdGrid->addWidget(labelFor(label::kHigh[i], lang, "highLabel"), i, 0);
        thresholdGrid->addWidget(high_[i], i, 1);
        thresholdGrid->addWidget(labelFor(label::kLow[i], lang, "lowLabel"), i, 2);
        thresholdGrid->addWidget(low_[i], i, 3);
        thresholdGrid->addWidget(labelFor(label::kOffset[i], lang, "offsetLabel"), i, 4);
        thresholdGrid->addWidget(offset_[i], i, 5);
    }
    for (int column : {1, 3, 5})
        thresholdGrid->setColumnStretch(column, 1);

    readRecord_ = button(label::kRead, lang, "readRecord");
    saveRecord_ = button(label::kSave, lang, "saveRecord");
    QFrame* rightFrame =
        boxesWithButtons("recordFrame", baseBox, thresholdBox, readRecord_, saveRecord_);

    about_ = button(label::kAbout, lang, "aboutButton");
    QHBoxLayout* aboutRow = buttonRow({about_});

    auto* right = new QVBoxLayout;
    right->addWidget(rightFrame, 1);
    right->addLayout(aboutRow);

    // The controls sit in the top-left corner of the virtual area, as wide as the window shows
    // (never narrower than they need); the rest of the area is empty page to scroll over.
    form_ = new QWidget;
    form_->setObjectName(QStringLiteral("settingsForm"));
    auto* columns = new QHBoxLayout(form_);
    columns->setContentsMargins(10, 10, 10, 10);
    // The two columns split spare width in proportion to these stretch factors.
    columns->addLayout(left, 281);
    columns->addSpacing(12);
    columns->addLayout(right, 414);
    // Row 1 and column 1 are empty and take all the stretch, which keeps the form in the top-left
    // corner of the page.
    auto* placement = new QGridLayout(content);
    placement->setContentsMargins(0, 0, 0, 0);
    placement->addWidget(form_, 0, 0);
    placement->setRowStretch(1, 1);
    placement->setColumnStretch(1, 1);

    // activated fires only for a choice made by the user, so rebuilding the list in code does not
    // start a rescan.
    connect(portList_, &QComboBox::activated, this, &CLogSettingDlg::onPortActivated);
    connect(openButton_, &QPushButton::clicked, this, &CLogSettingDlg::onOpenClicked);
    // Read goes straight to the session, while Save first checks and parses the fields here.
    connect(readRecord_, &QPushButton::clicked, session_, &LinkSession::readRecordParamsCommand);
    connect(saveRecord_, &QPushButton::clicked, this, &CLogSettingDlg::onSaveRecord);
    connect(readWireless_, &QPushButton::clicked, session_,
            &LinkSession::readWirelessParamsCommand);
    connect(saveWireless_, &QPushButton::clicked, this, &CLogSettingDlg::onSaveWireless);
    // currentIndexChanged also fires for changes made in code, which is why both handlers check
    // applyingRule_.
    connect(startMode_, &QComboBox::currentIndexChanged, this, &CLogSettingDlg::onStartModeChanged);
    connect(stopMode_, &QComboBox::currentIndexChanged, this, &CLogSettingDlg::onStopModeChanged);
    connect(about_, &QPushButton::clicked, this, &CLogSettingDlg::showAbout);
}

void CLogSettingDlg::fitFormToWindow() {
    // Viewport width, but never under the form's minimum and never over kVirtualWidth. The upper
    // bound is the larger of the two, so clamp still gets low ≤ high when the form needs more than
    // kVirtualWidth. With a minimum of 700, a viewport of 600 gives 700, and the page scrolls.
    const int width = std::clamp(viewport()->width(), form_->minimumSizeHint().width(),
                                 std::max(kVirtualWidth, form_->minimumSizeHint().width()));
    form_->setFixedWidth(width);
}

void CLogSettingDlg::resizeEvent(QResizeEvent* event) {
    // The form is refitted to the new viewport before the base class handles the resize.
    fitFormToWindow();
    CScrollDialog::resizeEvent(event);
}

// --- Port list ----------------------------------------------------------------------------

void CLogSettingDlg::refreshPorts() {
    // Scans for ports, passing the saved port name to the discovery call.
    rebuildPortList(discoverPorts(readSavedPort(app_.programDirectory)));
}

// The list holds the discovered ports and then a trailing refresh entry. With ports A and B and B
// saved, B (index 1) is selected and becomes currentPort_. With C saved, the refresh entry is
// shown and currentPort_ is built from C's name alone.
void CLogSettingDlg::rebuildPortList(const QList<PortEntry>& ports) {
    ports_ = ports;
    const QString saved = readSavedPort(app_.programDirectory);
    portList_->clear();
    for (const PortEntry& entry : ports_)
        portList_->addItem(entry.name);
    const int index = savedPortIndex(ports_, saved);
    if (index >= 0) {
        portList_->setCurrentIndex(index);
        currentPort_ = ports_[index];
    } else {
        // Nothing found: the open button tries the saved name and reports when it fails.
        currentPort_ = portEntryFor(saved);
    }
    portList_->addItem(refreshEntryText(language_));
    if (index < 0)
        portList_->setCurrentIndex(portList_->count() - 1);
}

void CLogSettingDlg::onPortActivated(int index) {
    // The last entry is the refresh item: choosing it rescans and rebuilds the list even when
    // nothing is found, leaving just that item after the message.
    if (index == portList_->count() - 1) {
        const QList<PortEntry> found = discoverPorts(readSavedPort(app_.programDirectory));
        if (found.isEmpty())
            boxes_.show(static_cast<int>(LinkMessage::FindNoSerialPort), {},
                        q(message::kNoSerialPort.text(language_)));
        rebuildPortList(found);
        return;
    }
    // Guards against indexes outside ports_, such as -1.
    if (index >= 0 && index < ports_.size())
        currentPort_ = ports_[index];
}

// The same button opens the chosen port or closes the open one.
void CLogSettingDlg::onOpenClicked() {
    if (session_->isOpen())
        session_->close();
    else
        session_->open(currentPort_);
}

// The port choice is locked while a port is open, so currentPort_ cannot change under an open
// link; the button text shows the state.
void CLogSettingDlg::onPortOpened() {
    portList_->setEnabled(false);
    openButton_->setText(q(label::kPortOpen.text(language_)));
}

void CLogSettingDlg::onPortClosed() {
    portList_->setEnabled(true);
    openButton_->setText(q(label::kPortClosed.text(language_)));
}

// --- What the logger reports --------------------------------------------------------------

void CLogSettingDlg::onIdentityCleared() {
    // A port opened: whatever the page shows came from the last logger and must not be saved
    // into this one, nor drive its real-time refresh.
    for (QLineEdit* e : {serialNumber_, model_, firmware_, status_, battery_, power_, name_, logs_,
                         capacity_, delay_, refreshInterval_, logInterval_, alarmDelay_,
                         alarmInterval_, apn_, serverAddress_, serverPort_})
        e->clear();
    // Four threshold rows, then five phone numbers, matching the arrays built in buildPage.
    for (std::size_t i = 0; i < 4; ++i) {
        high_[i]->clear();
        low_[i]->clear();
        offset_[i]->clear();
    }
    for (QLineEdit* phone : phone_)
        phone->clear();
    // Drops the saved bytes and wireless parameters, so a later Save cannot merge the last
    // logger's values.
    received_ = {};
    receivedWireless_.reset();
    app_.refreshIntervalText.clear();
    // Rebuilds the stop list for "no start mode" before every list is blanked.
    applyStartModeRule(-1);
    // Blanking with the guard set keeps the mode handlers from reapplying rules to the empty
    // selection.
    applyingRule_ = true;
    for (QComboBox* list : {startMode_, stopMode_, uploadMode_, temperatureUnit_, alarmSwitch_,
                            printSwitch_, startHour_, startMinute_, stopHour_, stopMinute_})
        list->setCurrentIndex(-1);
    applyingRule_ = false;
}

// Fills the read-only connection fields; the work state, battery and power are turned into texts
// in the page language.
void CLogSettingDlg::onDeviceInfo(const protocol::DeviceInfo& info, const QString& serialNumber) {
    serialNumber_->setText(serialNumber);
    model_->setText(q(info.model));
    firmware_->setText(q(info.firmwareVersion));
    status_->setText(q(workStateText(info.workState, language_)));
    battery_->setText(q(batteryText(info.battery, language_)));
    power_->setText(q(powerText(info.power, language_)));
}

// received_ keeps the raw parameters as the base for the next Save, and the refresh interval text
// is shared through the app.
void CLogSettingDlg::onRecordParams(const protocol::RecordParams& params, quint32 capacity,
                                    quint32 logCount) {
    const RecordParamsTexts texts = recordParamsToTexts(params, logCount, capacity);
    received_ = receivedListBytes(params);
    showRecordTexts(texts);
    app_.refreshIntervalText = q(texts.refreshInterval);
}

void CLogSettingDlg::showRecordTexts(const RecordParamsTexts& texts) {
    // The guard holds while fields are filled, so choosing the start mode does not rebuild the
    // stop list in the middle.
    applyingRule_ = true;
    name_->setText(q(texts.name));
    logs_->setText(q(texts.logCount));
    capacity_->setText(q(texts.capacity));
    refreshInterval_->setText(q(texts.refreshInterval));
    logInterval_->setText(q(texts.logInterval));
    select(temperatureUnit_, texts.temperatureUnit);
    select(startMode_, texts.startMode);
    select(uploadMode_, texts.uploadMode);
    select(alarmSwitch_, texts.alarmSwitch);
    select(printSwitch_, texts.printSwitch);
    for (std::size_t i = 0; i < 4; ++i) {
        high_[i]->setText(q(texts.highLimit[i]));
        low_[i]->setText(q(texts.lowLimit[i]));
        offset_[i]->setText(q(texts.offset[i]));
    }
    // The delay is filled only for start mode 1, and the four time lists only for start mode 2.
    if (texts.startMode == 1)
        delay_->setText(q(texts.delay));
    if (texts.startMode == 2) {
        select(startHour_, texts.startHour);
        select(startMinute_, texts.startMinute);
        select(stopHour_, texts.stopHour);
        select(stopMinute_, texts.stopMinute);
    }
    applyingRule_ = false;
    // The rule clears and refills the stop list, so the stop mode can only be selected after it.
    applyStartModeRule(texts.startMode);
    applyingRule_ = true;
    // Selected under the guard so onStopModeChanged does not replace the logger's own value
    // through stopModeRule.
    select(stopMode_, texts.stopMode);
    applyingRule_ = false;
}

void CLogSettingDlg::onWirelessParams(const protocol::WirelessParams& params) {
    // Kept so Save can use the received values as its base.
    receivedWireless_ = params;
    const WirelessParamsTexts texts = wirelessParamsToTexts(params);
    alarmDelay_->setText(q(texts.alarmDelay));
    alarmInterval_->setText(q(texts.alarmInterval));
    for (std::size_t i = 0; i < 5; ++i)
        phone_[i]->setText(q(texts.phone[i]));
    apn_->setText(q(texts.apn));
    serverAddress_->setText(q(texts.serverAddress));
    serverPort_->setText(q(texts.serverPort));
}

void CLogSettingDlg::onMessage(LinkMessage kind, const QString& text, const QString& title) {
    boxes_.show(static_cast<int>(kind), title, text);
}

// --- Save ---------------------------------------------------------------------------------

RecordParamsTexts CLogSettingDlg::recordTexts() const {
    // Copies the edits as they stand; a combo box with nothing selected gives -1.
    RecordParamsTexts texts;
    texts.name = s(name_->text());
    texts.logCount = s(logs_->text());
    texts.capacity = s(capacity_->text());
    texts.refreshInterval = s(refreshInterval_->text());
    texts.logInterval = s(logInterval_->text());
    texts.delay = s(delay_->text());
    texts.temperatureUnit = temperatureUnit_->currentIndex();
    texts.startMode = startMode_->currentIndex();
    texts.stopMode = stopMode_->currentIndex();
    texts.uploadMode = uploadMode_->currentIndex();
    texts.alarmSwitch = alarmSwitch_->currentIndex();
    texts.printSwitch = printSwitch_->currentIndex();
    texts.startHour = startHour_->currentIndex();
    texts.startMinute = startMinute_->currentIndex();
    texts.stopHour = stopHour_->currentIndex();
    texts.stopMinute = stopMinute_->currentIndex();
    for (std::size_t i = 0; i < 4; ++i) {
        texts.highLimit[i] = s(high_[i]->text());
        texts.lowLimit[i] = s(low_[i]->text());
        texts.offset[i] = s(offset_[i]->text());
    }
    return texts;
}

WirelessParamsTexts CLogSettingDlg::wirelessTexts() const {
    WirelessParamsTexts texts;
    texts.alarmDelay = s(alarmDelay_->text());
    texts.alarmInterval = s(alarmInterval_->text());
    for (std::size_t i = 0; i < 5; ++i)
        texts.phone[i] = s(phone_[i]->text());
    texts.apn = s(apn_->text());
    texts.serverAddress = s(serverAddress_->text());
    texts.serverPort = s(serverPort_->text());
    return texts;
}

void CLogSettingDlg::onSaveRecord() {
    // Save is refused until the session has read the record parameters from the logger.
    if (!session_->recordParamsRead()) {
        boxes_.show(static_cast<int>(LinkMessage::ReadBeforeSave), {},
                    q(message::kReadBeforeSave.text(language_)));
        return;
    }
    // Parsed against received_; on failure the parser's message is shown and nothing is sent.
    const auto parsed = recordParamsFromTexts(recordTexts(), received_, language_);
    if (!parsed) {
        boxes_.show(kFieldRefused, {}, q(parsed.error.message));
        return;
    }
    session_->sendWriteRecordParams(*parsed.value);
}

void CLogSettingDlg::onSaveWireless() {
    if (!session_->wirelessParamsRead()) {
        boxes_.show(static_cast<int>(LinkMessage::ReadBeforeSave), {},
                    q(message::kReadBeforeSave.text(language_)));
        return;
    }
    // Passes the last received wireless parameters, or null if none arrived since the last clear.
    const auto parsed = wirelessParamsFromTexts(wirelessTexts(), language_,
                                                receivedWireless_ ? &*receivedWireless_ : nullptr);
    if (!parsed) {
        boxes_.show(kFieldRefused, {}, q(parsed.error.message));
        return;
    }
    session_->sendWriteWirelessParams(*parsed.value);
}

// --- Mode rules ---------------------------------------------------------------------------

void CLogSettingDlg::onStartModeChanged(int index) {
    // Only a start-mode choice by the user reapplies the rule; changes made in code skip it.
    if (!applyingRule_)
        applyStartModeRule(index);
}

void CLogSettingDlg::onStopModeChanged(int index) {
    // Index -1 comes from clearing or refilling the list and is ignored.
    if (applyingRule_ || index < 0)
        return;
    // stopModeRule may replace the chosen stop mode with the one the start mode allows; that value
    // is set under the guard so this handler does not run again.
    const int kept = stopModeRule(startMode_->currentIndex(), index);
    if (kept != index) {
        applyingRule_ = true;
        stopMode_->setCurrentIndex(kept);
        applyingRule_ = false;
    }
}

void CLogSettingDlg::applyStartModeRule(int startMode) {
    // Called with -1 when the page is cleared. The view chooses which stop list is shown and what
    // is selected in it, whether the delay can be edited, and whether the time lists are enabled.
    const StartModeView view = startModeRule(startMode);
    applyingRule_ = true;
    stopMode_->clear();
    for (const std::string& entry :
         view.timingStopList ? timingStopModeEntries(language_) : stopModeEntries(language_))
        stopMode_->addItem(q(entry));
    stopMode_->setCurrentIndex(view.stopSelection);
    // A delay that cannot be edited is also emptied, so Save never sends a stale value.
    if (!view.delayEditable)
        delay_->clear();
    delay_->setReadOnly(!view.delayEditable);
    for (QComboBox* list : {startHour_, startMinute_, stopHour_, stopMinute_})
        list->setEnabled(view.timeListsEnabled);
    applyingRule_ = false;
}

// --- Monitor, upload, About ---------------------------------------------------------------

void CLogSettingDlg::showMonitor() {
    // The monitor starts hidden and is shown and brought to the front only on request.
    monitor_->show();
    monitor_->raise();
}

// The progress bar starts only when the session accepts the upload; otherwise this returns false
// and nothing is shown.
bool CLogSettingDlg::startUpload() {
    if (!session_->startUpload())
        return false;
    progress_->begin();
    return true;
}

// Title and text are in the page language.
void CLogSettingDlg::showAbout() {
    boxes_.show(kAboutBox, q(message::kAboutTitle.text(language_)),
                q(message::kAboutText.text(language_)));
}

}  // namespace sorvane
