#pragma once
// The serial line as the link session sees it: open, close, write, bounded reads, and its
// notifications. cnComm implements it over QSerialPort; unit tests of pure logic pass a fake.

#include <QObject>
#include <QString>

#include <cstdint>
#include <span>

#include "sorvane/line_events.h"

namespace sorvane {

class LinkPort : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    ~LinkPort() override = default;

    /// Opens the device (a short name such as "ttyUSB0" or a path) at 19200 baud, 8N1, no flow
    /// control. False when it cannot be opened; errorString() then says why.
    virtual bool open(const QString& portName) = 0;
    virtual void close() = 0;
    virtual bool isOpen() const = 0;
    /// Queues the bytes for sending; false when the port refused them.
    virtual bool write(std::span<const std::uint8_t> bytes) = 0;
    /// Copies at most into.size() received bytes; returns how many (0 when none are waiting).
    virtual std::size_t read(std::span<std::uint8_t> into) = 0;
    virtual std::size_t bytesAvailable() const = 0;
    virtual QString errorString() const = 0;

signals:
    /// Bytes are waiting for read().
    void received();
    /// Everything written so far has left the port.
    void allSent();
    /// A line error that leaves the port open (framing, parity, a failed write).
    void lineError(const QString& text);
    /// A modem line changed (CTS, DSR, RLSD), the ring indicator came on, or a break arrived.
    void lineEvent(sorvane::LineEvent event);
    /// The device went away while open (unplugged adapter, simulator gone); the port is
    /// already closed when this arrives.
    void lost(const QString& text);
};

}  // namespace sorvane
