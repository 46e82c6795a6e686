#pragma once
// The logger settings page: the port list and open button, the logger's identity and state, its
// record and wireless settings with Read and Save, and About. It owns the link session and
// presents what the session reports; the session does the talking.

#include <QList>
#include <QString>

#include <array>
#include <memory>
#include <optional>

#include "sorvane/link_session.h"
#include "sorvane/message_boxes.h"
#include "sorvane/scroll_dialog.h"
#include "sorvane/settings_text.h"

class QComboBox;
class QLineEdit;
class QPushButton;
class QLabel;

namespace sorvane {

class CSorvaneApp;
class CSerialDataDlg;
class CProgressBar;

class CLogSettingDlg : public CScrollDialog {
    Q_OBJECT
public:
    /// session null: the page makes its own on the real serial ports and timers.
    explicit CLogSettingDlg(CSorvaneApp& app, LinkSession* session = nullptr,
                            QWidget* parent = nullptr);
    ~CLogSettingDlg() override;

    LinkSession& session() { return *session_; }
    CSerialDataDlg& monitor() { return *monitor_; }
    CProgressBar& progress() { return *progress_; }
    MessageBoxes& messageBoxes() { return boxes_; }

    /// Shows the serial data monitor (F7 in the main window).
    void showMonitor();
    /// Starts an upload with the progress window; false (with the session's message) when the
    /// port is closed or the logger not yet identified.
    bool startUpload();

    /// The port list as shown: the ports found and the refresh entry last.
    const QList<PortEntry>& ports() const { return ports_; }
    /// The entry the open button opens.
    const PortEntry& currentPort() const { return currentPort_; }
    /// Runs discovery again and rebuilds the list with the saved port selected.
    void refreshPorts();

    /// The page's texts as a save would send them.
    RecordParamsTexts recordTexts() const;
    WirelessParamsTexts wirelessTexts() const;

    /// Message kinds of the page itself, beside the session's LinkMessage values.
    static constexpr int kFieldRefused = 100;
    static constexpr int kAboutBox = 101;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void buildPage();
    void fitFormToWindow();
    void rebuildPortList(const QList<PortEntry>& ports);
    void onPortActivated(int index);
    void onOpenClicked();
    void onPortOpened();
    void onPortClosed();
    void onIdentityCleared();
    void onDeviceInfo(const protocol::DeviceInfo& info, const QString& serialNumber);
    void onRecordParams(const protocol::RecordParams& params, quint32 capacity, quint32 logCount);
    void onWirelessParams(const protocol::WirelessParams& params);
    void onMessage(LinkMessage kind, const QString& text, const QString& title);
    void onSaveRecord();
    void onSaveWireless();
    void onStartModeChanged(int index);
    void onStopModeChanged(int index);
    void applyStartModeRule(int startMode);
    void showRecordTexts(const RecordParamsTexts& texts);
    void showAbout();

    CSorvaneApp& app_;
    int language_;
    std::unique_ptr<LinkSession> ownedSession_;
    LinkSession* session_;
    MessageBoxes boxes_;
    CSerialDataDlg* monitor_;
    CProgressBar* progress_;

    QList<PortEntry> ports_;
    PortEntry currentPort_;
    ReceivedListBytes received_;
    /// The wireless block last read; untouched texts go back as these bytes.
    std::optional<protocol::WirelessParams> receivedWireless_;
    bool applyingRule_ = false;

    QWidget* form_ = nullptr;
    // Connect
    QComboBox* portList_ = nullptr;
    QPushButton* openButton_ = nullptr;
    QLineEdit* serialNumber_ = nullptr;
    QLineEdit* model_ = nullptr;
    QLineEdit* firmware_ = nullptr;
    QLineEdit* status_ = nullptr;
    QLineEdit* battery_ = nullptr;
    QLineEdit* power_ = nullptr;
    // Base
    QLineEdit* name_ = nullptr;
    QLineEdit* logs_ = nullptr;
    QLineEdit* capacity_ = nullptr;
    QComboBox* startMode_ = nullptr;
    QLineEdit* delay_ = nullptr;
    QComboBox* startHour_ = nullptr;
    QComboBox* startMinute_ = nullptr;
    QComboBox* stopMode_ = nullptr;
    QComboBox* stopHour_ = nullptr;
    QComboBox* stopMinute_ = nullptr;
    QComboBox* uploadMode_ = nullptr;
    QComboBox* temperatureUnit_ = nullptr;
    QLineEdit* refreshInterval_ = nullptr;
    QLineEdit* logInterval_ = nullptr;
    QComboBox* alarmSwitch_ = nullptr;
    QComboBox* printSwitch_ = nullptr;
    // Threshold
    std::array<QLineEdit*, 4> high_{};
    std::array<QLineEdit*, 4> low_{};
    std::array<QLineEdit*, 4> offset_{};
    QPushButton* readRecord_ = nullptr;
    QPushButton* saveRecord_ = nullptr;
    // SMS alarm and wireless
    QLineEdit* alarmDelay_ = nullptr;
    QLineEdit* alarmInterval_ = nullptr;
    std::array<QLineEdit*, 5> phone_{};
    QLineEdit* apn_ = nullptr;
    QLineEdit* serverAddress_ = nullptr;
    QLineEdit* serverPort_ = nullptr;
    QPushButton* readWireless_ = nullptr;
    QPushButton* saveWireless_ = nullptr;
    QPushButton* about_ = nullptr;
};

}  // namespace sorvane
