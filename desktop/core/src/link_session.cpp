/*
 * Runs the serial conversation with one logger and reports it through Qt signals. A session opens
 * a port, drives a timed connect sequence, and sends request frames built by the protocol layer.
 * It turns reassembled responses into device info, parameters, live samples and record-file
 * uploads. Four timers share its state: a connect tick, a port watch, a partial-frame flush and a
 * per-package upload timeout. Uploads need the identity read first; they then request packages one
 * at a time and stream them into an .lls file through the writer.
 */
#include "sorvane/link_session.h"

#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSerialPortInfo>

#include <algorithm>
#include <cstdio>

#include "platform/clock.h"
#include "protocol/text.h"
#include "sorvane/bilingual.h"
#include "sorvane/cn_comm.h"
#include "sorvane/home.h"

namespace sorvane {

namespace {

struct MessageText {
    LinkMessage kind;
    Bilingual text;
    bool hintTitle;  ///< shown with kHintTitle
};

constexpr Bilingual kHintTitle{"hint", "提示"};

QString qtext(const Bilingual& both, int language) {
    return QString::fromStdString(both.text(language));
}

// Every fixed message of the link, both languages.
constexpr MessageText kMessages[] = {
    {LinkMessage::FindNoSerialPort, "Find No Serial Port!", "没有找到串口!", false},
    {LinkMessage::OpenSerialFailed, "Open serial false!", "打开串口失败!", false},
    {LinkMessage::SerialChanged, "Serial change, please refresh, and then open the serial port!",
     "串口发生改变,请重新刷新串口,再打开串口!", false},
    {LinkMessage::PleaseOpenSerial, "Please open serial!", "请先打开串口!", false},
    {LinkMessage::DeviceInfoRefused, "A2 error!", "A2 错误!", false},
    {LinkMessage::Refused, "error!", "错误!", false},
    {LinkMessage::SetSuccess, "Set Success!", "设置成功!", false},
    {LinkMessage::ReadBeforeSave, "Read before save!", "保存之前先读取配置!", false},
    {LinkMessage::EraseDone, "All recorded data deleted successfully!", "所有记录数据删除成功!",
     false},
    {LinkMessage::UploadCommError, "Communication error or no data(CA = error!)",
     "通讯错误或者没有数据(CA = error!)", true},
    {LinkMessage::UploadCompleted, "Upload completed,can follow new orders",
     "上传完成，可以执行新的命令", true},
    {LinkMessage::UploadNotIdentified,
     "The logger is not identified yet: wait until its information and record parameters are "
     "read!",
     "设备尚未识别:请等待读取设备信息和记录参数!", true},
    {LinkMessage::UploadBusy, "An upload is already running!", "正在上传!", true},
    {LinkMessage::UploadFileError, "Cannot write the file!", "无法写入文件!", true},
    {LinkMessage::RecordBufferFull,
     "The real-time record buffer is full; further samples are not recorded!",
     "实时记录缓存已满,之后的数据不再记录!", false},
    {LinkMessage::UploadFormatChanged,
     "The logger changed its record format during the upload: the upload ends here, the records "
     "received so far are kept!",
     "上传过程中记录格式发生改变:上传到此结束,已接收的记录已保存!", true},
    {LinkMessage::UploadFormatUnsized,
     "The logger sends a record format this program cannot store: nothing is uploaded!",
     "设备发送的记录格式无法保存:未上传任何数据!", true},
};

// A kind missing from kMessages falls back to the first entry, so a caller always gets some text.
const MessageText& messageText(LinkMessage kind) {
    for (const auto& m : kMessages) {
        if (m.kind == kind)
            return m;
    }
    return kMessages[0];
}

constexpr const char* kMonitorTitle = "串口数据监控";

// Joins the title and the notification name with a full-width colon, matching the Chinese title.
QString monitorTitle(const char* notification) {
    return QString::fromUtf8(kMonitorTitle) + QString::fromUtf8("：") +
           QString::fromLatin1(notification);
}

// Follows symlinks, so it tests the device a path finally names. A missing path fails stat and
// counts as false.
bool isCharacterDevice(const QString& path) {
    struct stat st {};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 && S_ISCHR(st.st_mode);
}

QString serialText(const protocol::SerialNumber& sn) {
    const std::string_view text = sn.text();
    const std::size_t nul = text.find('\0');
    // When no NUL is found, find returns npos and substr keeps the whole text; otherwise the
    // padding after the first NUL is dropped.
    const std::string_view used = text.substr(0, nul);
    return QString::fromUtf8(used.data(), static_cast<qsizetype>(used.size()));
}

QByteArray toBytes(std::span<const std::uint8_t> bytes) {
    return QByteArray(reinterpret_cast<const char*>(bytes.data()),
                      static_cast<qsizetype>(bytes.size()));
}

}  // namespace

// --- Free helpers ------------------------------------------------------------------------------

QList<PortEntry> discoverPorts(const QString& savedPort) {
    // Lists the ports Qt sees. It also adds the saved port when that resolves to a character
    // device Qt did not list, compared by canonical path so a symlink to a listed device is not
    // added twice.
    QList<PortEntry> ports;
    QStringList realPaths;
    for (const QSerialPortInfo& info : QSerialPortInfo::availablePorts()) {
        ports.append({info.portName(), info.systemLocation()});
        realPaths.append(QFileInfo(info.systemLocation()).canonicalFilePath());
    }
    if (!savedPort.isEmpty()) {
        const PortEntry saved = portEntryFor(savedPort);
        const QString real = QFileInfo(saved.devicePath).canonicalFilePath();
        if (!real.isEmpty() && isCharacterDevice(real) && !realPaths.contains(real))
            ports.append(saved);
    }
    return ports;
}

PortEntry portEntryFor(const QString& nameOrPath) {
    // A name with a slash is taken as a path: name and device path both become the cleaned
    // absolute path.
    if (nameOrPath.contains(QLatin1Char('/'))) {
        const QString path = QDir::cleanPath(QFileInfo(nameOrPath).absoluteFilePath());
        return {path, path};
    }
    for (const QSerialPortInfo& info : QSerialPortInfo::availablePorts()) {
        if (info.portName() == nameOrPath)
            return {nameOrPath, info.systemLocation()};
    }
    // An unknown bare name is guessed under /dev, e.g. "ttyS3" gives {"ttyS3", "/dev/ttyS3"}.
    return {nameOrPath, QStringLiteral("/dev/") + nameOrPath};
}

int savedPortIndex(const QList<PortEntry>& ports, const QString& savedPort) {
    // Returns -1 for an empty list, the index whose name matches the saved text or its resolved
    // name, or 0 so the first port is chosen when nothing matches.
    if (ports.isEmpty())
        return -1;
    const PortEntry saved = portEntryFor(savedPort);
    for (int i = 0; i < ports.size(); ++i) {
        if (ports[i].name == savedPort || ports[i].name == saved.name)
            return i;
    }
    return 0;
}

QString refreshEntryText(int language) {
    return qtext({"-Refresh-", "-刷新-"}, language);
}

// Each group of ten bytes starts with its group index. For example, 12 bytes give "12 BYTES-- [0]
// " then ten hex pairs, then " [1] " and two more pairs.
QString frameDump(std::span<const std::uint8_t> bytes) {
    QString dump = QStringLiteral("%1 BYTES--").arg(bytes.size());
    char piece[32];
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i % 10 == 0)
            std::snprintf(piece, sizeof piece, " [%d] %02x ", static_cast<int>(i / 10), bytes[i]);
        else
            std::snprintf(piece, sizeof piece, "%02x ", bytes[i]);
        dump += QLatin1String(piece);
    }
    return dump;
}

QString uploadProgressText(int language, int number, int total) {
    return qtext({"uploading...%1/%2", "正在上传...%1/%2"}, language).arg(number).arg(total);
}

QString monitorBaseTitle() {
    return QString::fromUtf8(kMonitorTitle);
}

// --- Session -----------------------------------------------------------------------------------

LinkSession::LinkSession(LinkPort* port, TimerFactory* timers, platform::Clock* clock,
                         QObject* parent)
    : QObject(parent), port_(port), clock_(clock != nullptr ? clock : &platform::systemClock()) {
    // Without a supplied port, the session creates and owns a cnComm. A null clock or timer
    // factory likewise falls back to the system clock and the Qt timers.
    if (port_ == nullptr) {
        ownedPort_ = std::make_unique<cnComm>();
        port_ = ownedPort_.get();
    }
    TimerFactory& factory = timers != nullptr ? *timers : qtTimerFactory();
    // The connect and watch timers repeat; the partial-frame and package timers are single-shot
    // and are restarted for each use.
    connectTimer_ = factory.createTimer(false);
    watchTimer_ = factory.createTimer(false);
    partialTimer_ = factory.createTimer(true);
    packageTimer_ = factory.createTimer(true);
    connectTimer_->setCallback([this] { connectTick(); });
    watchTimer_->setCallback([this] { watchPort(); });
    // After kPartialFrameMs of silence, bytes still held as an incomplete frame are flushed out of
    // the reassembler.
    partialTimer_->setCallback([this] { reassembler_.flush(); });
    packageTimer_->setCallback([this] {
        if (uploadActive_)
            endUpload(false, LinkMessage::UploadCommError);
    });

    connect(port_, &LinkPort::received, this, &LinkSession::onReceived);
    connect(port_, &LinkPort::allSent, this,
            [this] { emit monitorTitleChanged(monitorTitle("ON_COM_TXEMPTY")); });
    connect(port_, &LinkPort::lineError, this,
            [this](const QString&) { emit monitorTitleChanged(monitorTitle("ON_COM_ERROR")); });
    connect(port_, &LinkPort::lineEvent, this, [this](LineEvent event) {
        emit monitorTitleChanged(monitorTitle(lineEventNotification(event)));
    });
    // A lost signal for a port already closed only updates the title.
    connect(port_, &LinkPort::lost, this, [this](const QString&) {
        emit monitorTitleChanged(monitorTitle("ON_COM_ERROR"));
        if (portOpen_)
            portLost();
    });
}

LinkSession::~LinkSession() {
    // Ending here must not call back into a half-destroyed receiver: drop the signals first.
    disconnect(port_, nullptr, this, nullptr);
    // Closes any upload file without finishing it, so no signal about the upload is emitted during
    // destruction.
    writer_.abandon();
    if (portOpen_)
        port_->close();
}

void LinkSession::setLanguage(int language) {
    // Any value other than kChinese selects English.
    language_ = language == kChinese ? kChinese : kEnglish;
}

void LinkSession::setHomeDirectory(const QString& home) {
    home_ = home;
}

bool LinkSession::identityKnown() const {
    // The record parameters must have been read from the same serial number as the device info, so
    // that parameters from one logger never pass for another.
    return deviceInfoRead_ && recordParamsRead_ && recordParamsSerial_ == loggerSerial_;
}

QString LinkSession::serialNumberText() const {
    return deviceInfoRead_ ? serialText(loggerSerial_) : QString();
}

std::string LinkSession::serialNumberBytes() const {
    // Unlike serialNumberText, this keeps the whole field, including any NUL padding.
    return deviceInfoRead_ ? std::string(loggerSerial_.text()) : std::string();
}

QString LinkSession::loggerName() const {
    return QString::fromStdU16String(recordParams_.name);
}

void LinkSession::show(LinkMessage kind) {
    const MessageText& m = messageText(kind);
    showText(kind, qtext(m.text, language_),
             m.hintTitle ? qtext(kHintTitle, language_) : QString());
}

void LinkSession::showText(LinkMessage kind, const QString& text, const QString& title) {
    emit message(kind, text, title);
}

// --- Port ----------------------------------------------------------------------------------

bool LinkSession::open(const PortEntry& entry, bool connectSequence) {
    // A port already open is closed first. If the new open fails, the session is left closed with
    // the failure message shown.
    if (portOpen_)
        close();
    if (!port_->open(entry.devicePath)) {
        show(LinkMessage::OpenSerialFailed);
        return false;
    }
    portOpen_ = true;
    openedPort_ = entry;
    openedRealPath_ = QFileInfo(entry.devicePath).canonicalFilePath();
    reassembler_.clear();
    // Identity is cleared before portOpened is emitted, so listeners never see the previous
    // logger's data with the new port.
    clearIdentity();
    emit identityCleared();
    // The port name is saved only when a home folder is set and remembering is enabled.
    if (!home_.isEmpty() && remembersPort_)
        savedPortWriter_.post(home_, entry.name);
    linkReady_ = false;
    connectTick_ = 0;
    emit portOpened(entry);
    // The first device-info request goes out at once. connectTick then sends standby, time sync,
    // device info again and record params on ticks 1 to 4, and marks the link ready on tick 5.
    if (connectSequence) {
        connectTimer_->start(kConnectTickMs);
        sendReadDeviceInfo();
    }
    // The watch runs whether or not the connect sequence was requested.
    watchTimer_->start(kPortWatchMs);
    return true;
}

void LinkSession::close() {
    if (!portOpen_)
        return;
    // Timers stop before the port closes, so no tick or flush acts on a closed port.
    connectTimer_->stop();
    watchTimer_->stop();
    partialTimer_->stop();
    port_->close();
    portOpen_ = false;
    reassembler_.clear();
    // Device info and the logger serial are kept, so the last serial number stays readable after
    // closing; open clears them.
    recordParamsRead_ = false;
    wirelessParamsRead_ = false;
    // An upload in progress fails here, because its remaining packages cannot arrive.
    if (uploadActive_)
        endUpload(false, LinkMessage::UploadCommError);
    if (linkReady_) {
        linkReady_ = false;
        emit linkReadyChanged(false);
    }
    emit portClosed();
}

void LinkSession::clearIdentity() {
    address_ = protocol::SerialNumber::broadcast();
    loggerSerial_ = protocol::SerialNumber::broadcast();
    recordParamsSerial_ = protocol::SerialNumber::broadcast();
    deviceInfoRead_ = false;
    recordParamsRead_ = false;
    wirelessParamsRead_ = false;
    deviceInfo_ = {};
    recordParams_ = {};
    capacity_ = 0;
    logCount_ = 0;
    wirelessParams_ = {};
}

void LinkSession::connectTick() {
    // The counter is incremented first, so the first timer expiry runs case 1.
    ++connectTick_;
    switch (connectTick_) {
        case 1:
            sendSetWorkState(protocol::kWorkStandby);
            break;
        case 2:
            sendSyncTime();
            break;
        case 3:
            sendReadDeviceInfo();
            break;
        case 4:
            sendReadRecordParams();
            break;
        default:
            connectTimer_->stop();
            linkReady_ = true;
            emit linkReadyChanged(true);
            break;
    }
}

void LinkSession::watchPort() {
    if (!portOpen_)
        return;
    // The device (or the link that names it) vanished, or the name now leads elsewhere.
    const QString real = QFileInfo(openedPort_.devicePath).canonicalFilePath();
    if (real.isEmpty() || real != openedRealPath_ || !isCharacterDevice(real))
        portLost();
}

void LinkSession::portLost() {
    close();
    show(LinkMessage::SerialChanged);
    const QList<PortEntry> ports =
        discoverPorts(home_.isEmpty() ? openedPort_.name : readSavedPort(home_));
    if (ports.isEmpty())
        show(LinkMessage::FindNoSerialPort);
    emit portsRediscovered(ports);
}

// --- Sending -------------------------------------------------------------------------------

void LinkSession::sendFrame(std::span<const std::uint8_t> frame) {
    if (portOpen_)
        port_->write(frame);
    // frameSent is emitted even while closed, so the monitor also shows frames that were not
    // written.
    emit frameSent(toBytes(frame), frameDump(frame));
}

void LinkSession::sendReadDeviceInfo() {
    // Broadcast so that any attached logger answers. handleDeviceInfo then stores the answering
    // serial in address_, which every later request targets.
    address_ = protocol::SerialNumber::broadcast();
    std::array<std::uint8_t, protocol::kMaxRequestLength> out{};
    // Each build function fills the buffer and returns the frame length, which trims the span to
    // the bytes actually built.
    sendFrame(std::span(out).first(protocol::buildReadDeviceInfo(out, address_)));
}

void LinkSession::sendSetWorkState(std::uint8_t workState) {
    std::array<std::uint8_t, protocol::kMaxRequestLength> out{};
    sendFrame(std::span(out).first(protocol::buildSetWorkState(out, address_, workState)));
}

void LinkSession::sendSyncTime() {
    const std::time_t now = clock_->now();
    std::tm local{};
    // The logger receives local broken-down time, not UTC.
    localtime_r(&now, &local);
    std::array<std::uint8_t, protocol::kMaxRequestLength> out{};
    sendFrame(std::span(out).first(protocol::buildSyncTime(out, address_, local)));
}

void LinkSession::sendReadRecordParams() {
    std::array<std::uint8_t, protocol::kMaxRequestLength> out{};
    sendFrame(std::span(out).first(protocol::buildReadRecordParams(out, address_)));
}

bool LinkSession::sendWriteRecordParams(const protocol::RecordParams& params) {
    // Writing needs a prior read since the port opened, or since a different logger answered;
    // otherwise the request is refused with a message.
    if (!recordParamsRead_) {
        show(LinkMessage::ReadBeforeSave);
        return false;
    }
    std::array<std::uint8_t, protocol::kMaxRequestLength> out{};
    sendFrame(std::span(out).first(protocol::buildWriteRecordParams(out, address_, params)));
    return true;
}

void LinkSession::sendReadWirelessParams() {
    std::array<std::uint8_t, protocol::kMaxRequestLength> out{};
    sendFrame(std::span(out).first(protocol::buildReadWirelessParams(out, address_)));
}

bool LinkSession::sendWriteWirelessParams(const protocol::WirelessParams& params) {
    if (!wirelessParamsRead_) {
        show(LinkMessage::ReadBeforeSave);
        return false;
    }
    std::array<std::uint8_t, protocol::kMaxRequestLength> out{};
    sendFrame(std::span(out).first(protocol::buildWriteWirelessParams(out, address_, params)));
    return true;
}

void LinkSession::sendReadCurrentSample() {
    std::array<std::uint8_t, protocol::kMaxRequestLength> out{};
    sendFrame(std::span(out).first(protocol::buildReadCurrentSample(out, address_)));
}

void LinkSession::sendUploadPackage(std::uint16_t number) {
    std::array<std::uint8_t, protocol::kMaxRequestLength> out{};
    sendFrame(std::span(out).first(protocol::buildUploadRecordPackage(out, address_, number)));
}

void LinkSession::sendEraseAllRecords() {
    std::array<std::uint8_t, protocol::kMaxRequestLength> out{};
    sendFrame(std::span(out).first(protocol::buildEraseAllRecords(out, address_)));
}

void LinkSession::readRecordParamsCommand() {
    if (!portOpen_)
        show(LinkMessage::PleaseOpenSerial);
    else if (linkReady_)
        sendReadRecordParams();
}

void LinkSession::readWirelessParamsCommand() {
    if (!portOpen_)
        show(LinkMessage::PleaseOpenSerial);
    else if (linkReady_)
        sendReadWirelessParams();
}

// --- Upload --------------------------------------------------------------------------------

bool LinkSession::startUpload() {
    // Checks run in this order, so a closed port is reported before a busy upload or an unknown
    // identity.
    if (!portOpen_) {
        show(LinkMessage::PleaseOpenSerial);
        return false;
    }
    if (uploadActive_) {
        show(LinkMessage::UploadBusy);
        return false;
    }
    if (!identityKnown()) {
        show(LinkMessage::UploadNotIdentified);
        return false;
    }
    uploadActive_ = true;
    uploadInProgress_ = false;
    expectedPackage_ = 1;
    packageTotal_ = 0;
    // Packages are numbered from 1. Each request arms the single-shot package timer, whose expiry
    // ends the upload with a communication error.
    sendUploadPackage(1);
    packageTimer_->start(kPackageTimeoutMs);
    return true;
}

void LinkSession::endUpload(bool completed, LinkMessage why, const QString& text) {
    packageTimer_->stop();
    uploadActive_ = false;
    uploadInProgress_ = false;
    expectedPackage_ = 0;
    // A failed upload only closes the file: the part already written stays on disk.
    if (!completed)
        writer_.abandon();
    // An explicit text, such as a file error with its path, replaces the fixed message but keeps
    // the hint title.
    if (text.isEmpty())
        show(why);
    else
        showText(why, text, qtext(kHintTitle, language_));
    if (completed)
        emit uploadFinished(writer_.path());
    else
        emit uploadFailed();
}

void LinkSession::handlePackage(const protocol::DeviceFrame& f) {
    // Only the awaited package of a running upload is stored; strays are dumped and ignored.
    if (!uploadActive_)
        return;
    // A status of 0 from the logger means it refused the package.
    if (f.status() == 0) {
        endUpload(false, LinkMessage::UploadCommError);
        return;
    }
    const auto& b = f.bytes;
    const int format = b[16];
    const int total = protocol::readU16(&b[17]);
    const int number = protocol::readU16(&b[19]);
    const int count = b[21];
    // Stray or repeated packages are dropped without restarting the timer, so a missing expected
    // package still times out.
    if (number != expectedPackage_)
        return;
    if (!recordFormatFitsHeader(format)) {
        endUpload(false, LinkMessage::UploadFormatUnsized);
        return;
    }
    if (number > 1 && format != uploadFormat_) {
        // The file's header fixed the record size at package 1; records of another size
        // would decode as garbage. What was written stays, complete up to here.
        const bool kept = writer_.finish();
        endUpload(false, LinkMessage::UploadFormatChanged, kept ? QString() : fileErrorText());
        return;
    }
    // The records follow a 22-byte prefix; for example, 10 records of a 16-byte format take bytes
    // 22 to 181.
    const auto records =
        b.subspan(22, static_cast<std::size_t>(count) * protocol::recordSize(format));
    packageTotal_ = total;

    // The file is created only on package 1, when the format and the logger serial in the frame
    // name it and fix its header.
    if (number == 1) {
        uploadFormat_ = format;
        LlsHeader header;
        header.loggerType = deviceInfo_.loggerType;
        header.recordFormat = format;
        // A temperature unit of 1 sets the Fahrenheit flag in the header.
        header.fahrenheit = recordParams_.temperatureUnit == 1;
        header.name = loggerName();
        const QString home = home_.isEmpty() ? QDir::currentPath() : home_;
        if (!writer_.create(home, f.serial().text(), clock_->now(), header)) {
            endUpload(false, LinkMessage::UploadFileError, fileErrorText());
            return;
        }
        uploadInProgress_ = true;
    }
    if (!writer_.append(records)) {
        endUpload(false, LinkMessage::UploadFileError, fileErrorText());
        return;
    }
    emit uploadProgress(number, total);
    // With a total of 3, packages 1 and 2 each request the next one, and package 3 finishes the
    // file.
    if (number < total) {
        expectedPackage_ = number + 1;
        packageTimer_->start(kPackageTimeoutMs);
        sendUploadPackage(static_cast<std::uint16_t>(number + 1));
        return;
    }
    if (!writer_.finish()) {
        endUpload(false, LinkMessage::UploadFileError, fileErrorText());
        return;
    }
    endUpload(true, LinkMessage::UploadCompleted);
}

QString LinkSession::fileErrorText() const {
    const QString& path = writer_.errorPath();
    // A path that does not end in ".lls" can only come from a folder the writer failed to create.
    const bool folder = !path.endsWith(QStringLiteral(".lls"));
    constexpr Bilingual kFolder{"Cannot create the folder %1: %2", "无法创建文件夹 %1: %2"};
    constexpr Bilingual kFile{"Cannot write the file %1: %2", "无法写入文件 %1: %2"};
    return qtext(folder ? kFolder : kFile, language_).arg(path, writer_.errorText());
}

// --- Receiving -----------------------------------------------------------------------------

void LinkSession::onReceived() {
    emit monitorTitleChanged(monitorTitle("ON_COM_RECEIVE"));
    // Reads until the port has nothing left. The check on portOpen_ stops the loop when a handled
    // frame closed the port.
    while (portOpen_) {
        const std::size_t n = port_->read(reassembler_.room());
        if (n == 0)
            break;
        reassembler_.commit(n);
    }
    // Leftover bytes of an unfinished frame restart the flush timer, so it runs only after
    // kPartialFrameMs with no new data.
    if (!reassembler_.held().empty() && portOpen_)
        partialTimer_->start(kPartialFrameMs);
    else
        partialTimer_->stop();
}

void LinkSession::frameReassembled(std::span<const std::uint8_t> frame) {
    handleFrame(frame);
}

void LinkSession::bytesRejected(std::span<const std::uint8_t> bytes, Rejection why) {
    emit badFrameReceived(toBytes(bytes), frameDump(bytes));
    // Byte 14 holds the response code. A corrupt package response ends the upload at once instead
    // of waiting for the timeout.
    if (why == Rejection::BadFrame && bytes[14] == protocol::UPLOAD_RECORD_PACKAGE_RESPONSE &&
        uploadActive_)
        endUpload(false, LinkMessage::UploadCommError);
}

void LinkSession::handleFrame(std::span<const std::uint8_t> bytes) {
    // Every frame is dumped, and responseHandled is emitted for every code, including codes with
    // no handler.
    emit frameReceived(toBytes(bytes), frameDump(bytes));
    const protocol::DeviceFrame f{bytes};
    const std::uint8_t code = f.code();
    const std::uint8_t status = f.status();
    switch (code) {
        case protocol::READ_DEVICE_INFO_RESPONSE:
            handleDeviceInfo(f);
            break;
        case protocol::SET_WORK_STATE_RESPONSE:
        case protocol::SYNC_TIME_RESPONSE:
            // Work-state and time-sync replies are shown only when refused; write replies only
            // when they succeed.
            if (status == 0)
                show(LinkMessage::Refused);
            break;
        case protocol::READ_RECORD_PARAMS_RESPONSE:
            handleRecordParams(f);
            break;
        case protocol::WRITE_RECORD_PARAMS_RESPONSE:
        case protocol::WRITE_WIRELESS_PARAMS_RESPONSE:
            if (status != 0)
                show(LinkMessage::SetSuccess);
            break;
        case protocol::READ_WIRELESS_PARAMS_RESPONSE:
            handleWirelessParams(f);
            break;
        case protocol::READ_CURRENT_SAMPLE_RESPONSE:
            handleCurrentSample(f);
            break;
        case protocol::UPLOAD_RECORD_PACKAGE_RESPONSE:
            handlePackage(f);
            break;
        case protocol::ERASE_ALL_RECORDS_RESPONSE:
            handleEraseResult(f);
            break;
        default:
            break;
    }
    emit responseHandled(code, status);
}

void LinkSession::handleDeviceInfo(const protocol::DeviceFrame& f) {
    // A refused device-info request also stops the connect sequence, so the link never becomes
    // ready on this opening.
    if (f.status() == 0) {
        connectTimer_->stop();
        show(LinkMessage::DeviceInfoRefused);
        return;
    }
    const protocol::SerialNumber serial = f.serial();
    if (deviceInfoRead_ && serial != loggerSerial_) {
        // Another logger answers now: nothing read from the previous one describes it.
        recordParamsRead_ = false;
        wirelessParamsRead_ = false;
    }
    address_ = serial;
    loggerSerial_ = serial;
    deviceInfo_ =
        protocol::decodeDeviceInfo(f.bytes.subspan(16).first<protocol::kDeviceInfoSize>());
    deviceInfoRead_ = true;
    emit deviceInfoReceived(deviceInfo_, serialText(serial));
}

void LinkSession::handleRecordParams(const protocol::DeviceFrame& f) {
    if (f.status() == 0) {
        show(LinkMessage::Refused);
        return;
    }
    recordParams_ = protocol::decodeRecordParams(
        f.bytes.subspan(16).first<protocol::kRecordParamsSize>(), protocol::kMaxNameCharacters);
    // Capacity and stored-log count follow the parameter block at fixed offsets 120 and 124.
    capacity_ = protocol::readU32(&f.bytes[120]);
    logCount_ = protocol::readU32(&f.bytes[124]);
    recordParamsRead_ = true;
    // Remembering which logger these parameters came from lets identityKnown reject them after
    // another logger answers.
    recordParamsSerial_ = f.serial();
    emit recordParamsReceived(recordParams_, capacity_, logCount_);
}

void LinkSession::handleWirelessParams(const protocol::DeviceFrame& f) {
    if (f.status() == 0) {
        show(LinkMessage::Refused);
        return;
    }
    wirelessParams_ =
        protocol::decodeWirelessParams(f.bytes.subspan(16).first<protocol::kWirelessParamsSize>());
    wirelessParamsRead_ = true;
    emit wirelessParamsReceived(wirelessParams_);
}

void LinkSession::handleCurrentSample(const protocol::DeviceFrame& f) {
    if (f.status() == 0) {
        show(LinkMessage::Refused);
        return;
    }
    // The format byte at offset 19 decides how many record bytes are taken from offset 20.
    const int format = f.bytes[19];
    const auto record = f.bytes.subspan(20, static_cast<std::size_t>(protocol::recordSize(format)));
    const RecordAppend outcome = recordBuffer_.append(record, format);
    // The full-buffer message is shown once, until resetRealTime re-arms it. The sample is still
    // emitted with its outcome.
    if (outcome == RecordAppend::Full && !recordBufferFullShown_) {
        recordBufferFullShown_ = true;
        show(LinkMessage::RecordBufferFull);
    }
    emit realTimeSample(toBytes(record), format, serialText(f.serial()), outcome);
}

void LinkSession::handleEraseResult(const protocol::DeviceFrame& f) {
    if (f.status() == 0) {
        // This refusal is always shown in English.
        showText(LinkMessage::Refused, QStringLiteral("error!"));
        return;
    }
    show(LinkMessage::EraseDone);
    // The parameters are read again so the shown log count reflects the erase.
    sendReadRecordParams();
}

void LinkSession::resetRealTime() {
    recordBuffer_.reset();
    recordBufferFullShown_ = false;
}

}  // namespace sorvane
