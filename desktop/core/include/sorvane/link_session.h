#pragma once
// The desktop's link to one logger on a serial cable: port discovery, open and close, the
// connect sequence, the port watch, every request, the receive path (its FrameReassembler finds
// the responses), dispatch by response code, record upload into .lls files and the real-time
// sample path. QtCore only; the settings page, the monitor and the progress window present what
// it reports and forward the user's commands. Everything runs on the thread that owns the
// session.

#include <QList>
#include <QObject>
#include <QString>

#include <array>
#include <cstdint>
#include <ctime>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "protocol/frame.h"
#include "protocol/payloads.h"
#include "protocol/samples.h"
#include "sorvane/frame_reassembler.h"
#include "sorvane/home.h"
#include "sorvane/link_port.h"
#include "sorvane/link_timer.h"
#include "sorvane/lls_writer.h"
#include "sorvane/record_buffer.h"

namespace platform {
class Clock;
}

namespace sorvane {

/// One entry of the port list: the text shown (and saved as "COM") and the device to open.
struct PortEntry {
    QString name;        ///< "ttyUSB0", or the saved path of a device QSerialPortInfo lacks
    QString devicePath;  ///< absolute path ("/dev/ttyUSB0", "/tmp/sim/tty")
    bool operator==(const PortEntry&) const = default;
};

/// The serial ports QSerialPortInfo reports, plus savedPort when it names an existing device
/// the list lacks (a simulator's pty symlink); a relative path is made absolute.
QList<PortEntry> discoverPorts(const QString& savedPort);
/// The entry for a port named on a command line: a name containing '/' is a path (made
/// absolute), a name QSerialPortInfo knows opens its device, any other name means /dev/NAME.
PortEntry portEntryFor(const QString& nameOrPath);
/// Index of the entry whose name equals savedPort, else 0 (-1 for an empty list).
int savedPortIndex(const QList<PortEntry>& ports, const QString& savedPort);
/// The last entry of the port list, which runs discovery again: "-Refresh-" / "-刷新-".
QString refreshEntryText(int language);

/// The monitor's dump of a frame: "%d BYTES--", then the bytes in groups of ten, each group led
/// by its number in brackets (" [0] 01 16 7b ...").
QString frameDump(std::span<const std::uint8_t> bytes);
/// "uploading...%d/%d" / "正在上传...%d/%d".
QString uploadProgressText(int language, int number, int total);
/// The monitor's title before any notification: "串口数据监控".
QString monitorBaseTitle();

/// Every message the link shows; the UI shows at most one box of a kind at a time.
enum class LinkMessage {
    FindNoSerialPort,     ///< "Find No Serial Port!"
    OpenSerialFailed,     ///< "Open serial false!"
    SerialChanged,        ///< "Serial change, please refresh, and then open the serial port!"
    PleaseOpenSerial,     ///< "Please open serial!"
    DeviceInfoRefused,    ///< "A2 error!"
    Refused,              ///< "error!"
    SetSuccess,           ///< "Set Success!"
    ReadBeforeSave,       ///< "Read before save!"
    EraseDone,            ///< "All recorded data deleted successfully!"
    UploadCommError,      ///< "Communication error or no data(CA = error!)", title "hint"
    UploadCompleted,      ///< "Upload completed,can follow new orders", title "hint"
    UploadNotIdentified,  ///< upload asked before this port's logger was identified
    UploadBusy,           ///< upload asked while one runs
    UploadFileError,      ///< a folder or file of the upload cannot be created or written
    RecordBufferFull,     ///< the real-time record buffer is full; no further samples stored
    UploadFormatChanged,  ///< a package of another record format ended the upload
    UploadFormatUnsized,  ///< package 1's record format cannot be stored in a file
};

class LinkSession : public QObject, private ReassemblySink {
    Q_OBJECT
public:
    /// The session uses port for the line (cnComm when null), timers for its timers (QTimer
    /// when null) and clock for the local time of file names and SYNC_TIME (the system clock
    /// when null). Port, timers and clock outlive the session.
    explicit LinkSession(LinkPort* port = nullptr, TimerFactory* timers = nullptr,
                         platform::Clock* clock = nullptr, QObject* parent = nullptr);
    ~LinkSession() override;

    // --- Settings ---------------------------------------------------------------------------
    /// 0 English, 1 Chinese; any other value is taken as 0.
    void setLanguage(int language);
    int language() const { return language_; }
    /// Folder holding config.ini ("COM" is written on every open) and Files/.
    void setHomeDirectory(const QString& home);
    const QString& homeDirectory() const { return home_; }
    /// Whether open() saves the port as "COM" in config.ini (the window's choice); true by
    /// default, false for unattended use, which must not change the window's settings.
    void setRemembersPort(bool remembers) { remembersPort_ = remembers; }

    // --- Port -------------------------------------------------------------------------------
    /// Opens the port (name or path). With connectSequence it then runs the interactive start:
    /// READ_DEVICE_INFO at once, then SET_WORK_STATE(2), SYNC_TIME, READ_DEVICE_INFO and
    /// READ_RECORD_PARAMS 0.5 s apart, and linkReady afterwards. Without it nothing is sent
    /// (unattended use sends its own requests). Clears the logger identity, writes "COM" to
    /// config.ini (when a home is set and the port is remembered) and starts the port watch. Shows
    /// "Open serial false!" and returns false when the port cannot be opened.
    bool open(const PortEntry& entry, bool connectSequence = true);
    /// Closes the port; ends a running upload. Safe when already closed.
    void close();
    /// Waits until the port saved by the last open is in config.ini (written on a thread of
    /// its own); false when it could not be written.
    bool flushSavedPort() { return savedPortWriter_.flush(); }
    bool isOpen() const { return portOpen_; }
    bool linkReady() const { return linkReady_; }
    const PortEntry& openedPort() const { return openedPort_; }

    // --- What the logger told this port -----------------------------------------------------
    /// True once this port's READ_DEVICE_INFO and READ_RECORD_PARAMS were both accepted.
    bool identityKnown() const;
    bool deviceInfoRead() const { return deviceInfoRead_; }
    bool recordParamsRead() const { return recordParamsRead_; }
    bool wirelessParamsRead() const { return wirelessParamsRead_; }
    /// The address of later requests: broadcast until a logger answered READ_DEVICE_INFO.
    const protocol::SerialNumber& address() const { return address_; }
    /// The serial number of the logger identified on this port (empty text before).
    QString serialNumberText() const;
    /// The logger's serial number as its ten bytes (NULs and bytes that are no text kept), for
    /// naming its folder and files; empty until the device info was read.
    std::string serialNumberBytes() const;
    const protocol::DeviceInfo& deviceInfo() const { return deviceInfo_; }
    /// The last accepted record settings, as received (bytes a drop list lacks included).
    const protocol::RecordParams& recordParams() const { return recordParams_; }
    std::uint32_t capacity() const { return capacity_; }
    std::uint32_t logCount() const { return logCount_; }
    const protocol::WirelessParams& wirelessParams() const { return wirelessParams_; }
    /// The logger's name as text (from the UTF-16 form).
    QString loggerName() const;

    // --- Requests ---------------------------------------------------------------------------
    // Each builds its request for the current address and sends it (dumped for the monitor);
    // with the port closed nothing goes out.
    void sendReadDeviceInfo();  ///< broadcast; resets the address until a logger answers
    void sendSetWorkState(std::uint8_t workState);
    void sendSyncTime();
    void sendReadRecordParams();
    /// "Read before save!" and false until this port's record settings were read.
    bool sendWriteRecordParams(const protocol::RecordParams& params);
    void sendReadWirelessParams();
    /// "Read before save!" and false until this port's wireless settings were read.
    bool sendWriteWirelessParams(const protocol::WirelessParams& params);
    void sendReadCurrentSample();
    void sendUploadPackage(std::uint16_t number);
    void sendEraseAllRecords();

    /// The Read buttons: port closed → "Please open serial!"; link ready → the request;
    /// connect sequence still running → nothing.
    void readRecordParamsCommand();
    void readWirelessParamsCommand();

    // --- Upload -----------------------------------------------------------------------------
    /// Asks for package 1 when the port is open and this port's logger is identified; shows
    /// a message and returns false otherwise. A package that does not arrive within 10 s, a bad
    /// or refused package and the port closing end the upload with the communication-error
    /// message; the packages already written stay in the file.
    bool startUpload();
    /// True from startUpload until the upload ends either way.
    bool uploadActive() const { return uploadActive_; }
    /// True once package 1 has been stored (the file exists), until the upload ends.
    bool uploadInProgress() const { return uploadInProgress_; }
    const QString& uploadPath() const { return writer_.path(); }

    // --- Real time --------------------------------------------------------------------------
    RecordBuffer& recordBuffer() { return recordBuffer_; }
    /// Starts a new real-time run: the buffer is emptied and may warn once more when full.
    void resetRealTime();

    /// Time-outs, in milliseconds of the timer factory.
    static constexpr int kConnectTickMs = 500;
    static constexpr int kPortWatchMs = 1000;
    static constexpr int kPartialFrameMs = 1000;
    static constexpr int kPackageTimeoutMs = 10000;
    /// The receive buffer holds the longest response (255 records of 16 bytes, 4,107 bytes).
    static constexpr std::size_t kReceiveBufferSize = FrameReassembler::kBufferSize;

signals:
    void portOpened(const sorvane::PortEntry& entry);
    /// The port closed (button, lost device, port watch).
    void portClosed();
    /// The port watch or a lost device closed the port and ran discovery again; the UI
    /// rebuilds its list from ports.
    void portsRediscovered(const QList<sorvane::PortEntry>& ports);
    /// The logger fields were cleared (a port opened); the page empties them.
    void identityCleared();
    void linkReadyChanged(bool ready);

    void deviceInfoReceived(const protocol::DeviceInfo& info, const QString& serialNumber);
    void recordParamsReceived(const protocol::RecordParams& params, quint32 capacity,
                              quint32 logCount);
    void wirelessParamsReceived(const protocol::WirelessParams& params);

    /// A message to show, already in the session's language; title empty for none.
    void message(sorvane::LinkMessage kind, const QString& text, const QString& title);

    /// Package number of total stored (the progress window's bar and text).
    void uploadProgress(int number, int total);
    /// The upload ended with a complete file at path (also announced by UploadCompleted).
    void uploadFinished(const QString& path);
    /// The upload ended without a complete file (partial file, if any, left on disk).
    void uploadFailed();

    /// One accepted real-time sample: its raw record, record format and the serial number;
    /// outcome tells whether the record buffer took it, and why not.
    void realTimeSample(const QByteArray& record, int recordFormat, const QString& serialNumber,
                        sorvane::RecordAppend outcome);

    /// Monitor: a frame was sent / received (the dump text is frameDump of the bytes).
    void frameSent(const QByteArray& bytes, const QString& dump);
    void frameReceived(const QByteArray& bytes, const QString& dump);
    /// Monitor: a received frame failed its checks and was dropped.
    void badFrameReceived(const QByteArray& bytes, const QString& dump);
    /// Monitor: its title after a port notification ("串口数据监控：ON_COM_RECEIVE", ...,
    /// "串口数据监控：ON_COM_CTS" for a line-state event).
    void monitorTitleChanged(const QString& title);

    /// Any accepted or refused response, after its handler ran (unattended use waits on it).
    void responseHandled(std::uint8_t code, std::uint8_t status);

private:
    void show(LinkMessage kind);
    void showText(LinkMessage kind, const QString& text, const QString& title = {});
    void sendFrame(std::span<const std::uint8_t> frame);
    void onReceived();
    void frameReassembled(std::span<const std::uint8_t> frame) override;
    void bytesRejected(std::span<const std::uint8_t> bytes, Rejection why) override;
    void handleFrame(std::span<const std::uint8_t> frame);
    void handleDeviceInfo(const protocol::DeviceFrame& f);
    void handleRecordParams(const protocol::DeviceFrame& f);
    void handleWirelessParams(const protocol::DeviceFrame& f);
    void handleCurrentSample(const protocol::DeviceFrame& f);
    void handlePackage(const protocol::DeviceFrame& f);
    void handleEraseResult(const protocol::DeviceFrame& f);
    void connectTick();
    void watchPort();
    void portLost();
    QString fileErrorText() const;
    void clearIdentity();
    void endUpload(bool completed, LinkMessage why, const QString& text = {});

    LinkPort* port_;
    std::unique_ptr<LinkPort> ownedPort_;
    platform::Clock* clock_;
    std::unique_ptr<LinkTimer> connectTimer_;
    std::unique_ptr<LinkTimer> watchTimer_;
    std::unique_ptr<LinkTimer> partialTimer_;
    std::unique_ptr<LinkTimer> packageTimer_;

    int language_ = 0;
    QString home_;
    SavedPortWriter savedPortWriter_;
    bool remembersPort_ = true;
    PortEntry openedPort_;
    QString openedRealPath_;
    bool portOpen_ = false;
    bool linkReady_ = false;
    int connectTick_ = 0;

    protocol::SerialNumber address_ = protocol::SerialNumber::broadcast();
    protocol::SerialNumber loggerSerial_ = protocol::SerialNumber::broadcast();
    protocol::SerialNumber recordParamsSerial_ = protocol::SerialNumber::broadcast();
    bool deviceInfoRead_ = false;
    bool recordParamsRead_ = false;
    bool wirelessParamsRead_ = false;
    protocol::DeviceInfo deviceInfo_;
    protocol::RecordParams recordParams_;
    std::uint32_t capacity_ = 0;
    std::uint32_t logCount_ = 0;
    protocol::WirelessParams wirelessParams_;

    FrameReassembler reassembler_{*this};

    bool uploadActive_ = false;
    bool uploadInProgress_ = false;
    int expectedPackage_ = 0;
    int packageTotal_ = 0;
    int uploadFormat_ = 0;  ///< package 1's record format, which the file's header states
    LlsFileWriter writer_;

    RecordBuffer recordBuffer_;
    bool recordBufferFullShown_ = false;
};

}  // namespace sorvane

Q_DECLARE_METATYPE(sorvane::PortEntry)
