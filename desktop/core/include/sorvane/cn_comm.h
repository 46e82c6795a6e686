#pragma once
// The desktop's serial port object: LinkPort over QSerialPort. Its notifications arrive on the
// thread that owns it (the window thread). Line-state events come from the kernel's per-line
// change counters, or from the modem lines where the driver keeps no counters, read every
// kLineWatchMs; a device that reports neither (a pseudo-terminal) has none.

#include <QSerialPort>
#include <QTimer>

#include "sorvane/line_events.h"
#include "sorvane/link_port.h"

namespace sorvane {

class cnComm final : public LinkPort {
    Q_OBJECT
public:
    explicit cnComm(QObject* parent = nullptr);
    ~cnComm() override;

    bool open(const QString& portName) override;
    void close() override;
    bool isOpen() const override;
    bool write(std::span<const std::uint8_t> bytes) override;
    std::size_t read(std::span<std::uint8_t> into) override;
    std::size_t bytesAvailable() const override;
    QString errorString() const override;

    static constexpr int kLineWatchMs = 50;

private:
    void onBytesWritten(qint64 bytes);
    void onError(QSerialPort::SerialPortError error);
    void startLineWatch();
    void watchLines();

    enum class LineSource { None, Counters, ModemLines };

    QSerialPort port_;
    QTimer lineTimer_;
    LineSource lineSource_ = LineSource::None;
    LineCounters counters_;
    ModemLines modemLines_;
};

}  // namespace sorvane
