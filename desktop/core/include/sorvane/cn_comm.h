#pragma once
// The desktop's serial port object: LinkPort over QSerialPort. Its notifications arrive on the
// thread that owns it (the window thread).

#include <QSerialPort>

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

private:
    void onBytesWritten(qint64 bytes);
    void onError(QSerialPort::SerialPortError error);

    QSerialPort port_;
};

}  // namespace sorvane
