/*
 * Serial link on QSerialPort, fixed at 19200 baud, 8 data bits, no parity, one stop bit and no
 * flow control. It also watches the modem status lines by polling. After a successful open,
 * startLineWatch reads a first baseline. It uses the kernel's per-line interrupt counters
 * (TIOCGICOUNT) if the driver supports them, otherwise the current line states (TIOCMGET),
 * otherwise it does not watch. A timer then compares each reading with the previous one and emits
 * lineEvent for each change that lineEventsBetween reports. Port signals are forwarded as
 * received, allSent, lost or lineError.
 */
#include "sorvane/cn_comm.h"

#include <linux/serial.h>
#include <sys/ioctl.h>

#include <optional>

namespace sorvane {

namespace {

// Returns nullopt for a closed port (fd -1) or when the ioctl fails, for example when the driver
// has no counters.
std::optional<LineCounters> readCounters(int fd) {
    serial_icounter_struct c{};
    if (fd < 0 || ::ioctl(fd, TIOCGICOUNT, &c) != 0)
        return std::nullopt;
    auto u = [](int n) { return static_cast<std::uint32_t>(n); };
    return LineCounters{u(c.cts), u(c.dsr), u(c.rng), u(c.dcd), u(c.brk)};
}

// TIOCM_CAR is the carrier-detect line; it fills the fourth field, as dcd does in the counters.
std::optional<ModemLines> readModemLines(int fd) {
    int bits = 0;
    if (fd < 0 || ::ioctl(fd, TIOCMGET, &bits) != 0)
        return std::nullopt;
    return ModemLines{(bits & TIOCM_CTS) != 0, (bits & TIOCM_DSR) != 0, (bits & TIOCM_RNG) != 0,
                      (bits & TIOCM_CAR) != 0};
}

}  // namespace

cnComm::cnComm(QObject* parent) : LinkPort(parent) {
    lineTimer_.setInterval(kLineWatchMs);
    connect(&lineTimer_, &QTimer::timeout, this, &cnComm::watchLines);
    // Signal-to-signal connection: readyRead is re-emitted as LinkPort::received with no handler
    // in between.
    connect(&port_, &QSerialPort::readyRead, this, &LinkPort::received);
    connect(&port_, &QSerialPort::bytesWritten, this, &cnComm::onBytesWritten);
    connect(&port_, &QSerialPort::errorOccurred, this, &cnComm::onError);
}

cnComm::~cnComm() {
    port_.close();
}

bool cnComm::open(const QString& portName) {
    // Opening while open switches ports: the previous one is closed first.
    if (port_.isOpen())
        port_.close();
    port_.setPortName(portName);
    if (!port_.open(QIODevice::ReadWrite))
        return false;
    // The && chain stops at the first setter that fails; the port is then closed so a
    // half-configured port is never left open.
    const bool configured =
        port_.setBaudRate(QSerialPort::Baud19200) && port_.setDataBits(QSerialPort::Data8) &&
        port_.setParity(QSerialPort::NoParity) && port_.setStopBits(QSerialPort::OneStop) &&
        port_.setFlowControl(QSerialPort::NoFlowControl);
    if (!configured) {
        port_.close();
        return false;
    }
    startLineWatch();
    return true;
}

void cnComm::close() {
    lineTimer_.stop();
    if (port_.isOpen())
        port_.close();
}

void cnComm::startLineWatch() {
    // Stopped first so a reopen never polls against the old port's baseline or source.
    lineTimer_.stop();
    const int fd = static_cast<int>(port_.handle());
    // This first reading is only the baseline; events come from the differences in later readings.
    if (const auto counters = readCounters(fd)) {
        counters_ = *counters;
        lineSource_ = LineSource::Counters;
    } else if (const auto lines = readModemLines(fd)) {
        modemLines_ = *lines;
        lineSource_ = LineSource::ModemLines;
    } else {
        lineSource_ = LineSource::None;
        return;
    }
    lineTimer_.start();
}

void cnComm::watchLines() {
    // A closed port yields -1, which makes the read fail and stops the timer below.
    const int fd = port_.isOpen() ? static_cast<int>(port_.handle()) : -1;
    std::vector<LineEvent> events;
    if (lineSource_ == LineSource::Counters) {
        const auto now = readCounters(fd);
        // A failed read stops polling until the next open() calls startLineWatch again.
        if (!now) {
            lineTimer_.stop();
            return;
        }
        events = lineEventsBetween(counters_, *now);
        counters_ = *now;
    } else {
        const auto now = readModemLines(fd);
        if (!now) {
            lineTimer_.stop();
            return;
        }
        events = lineEventsBetween(modemLines_, *now);
        modemLines_ = *now;
    }
    for (LineEvent event : events)
        emit lineEvent(event);
}

bool cnComm::isOpen() const {
    return port_.isOpen();
}

bool cnComm::write(std::span<const std::uint8_t> bytes) {
    if (!port_.isOpen())
        return false;
    const qint64 n =
        port_.write(reinterpret_cast<const char*>(bytes.data()), static_cast<qint64>(bytes.size()));
    // A partial write or an error result (-1) both count as failure.
    return n == static_cast<qint64>(bytes.size());
}

std::size_t cnComm::read(std::span<std::uint8_t> into) {
    if (!port_.isOpen() || into.empty())
        return 0;
    const qint64 n =
        port_.read(reinterpret_cast<char*>(into.data()), static_cast<qint64>(into.size()));
    // An error result of -1 is reported as 0 bytes read.
    return n > 0 ? static_cast<std::size_t>(n) : 0;
}

std::size_t cnComm::bytesAvailable() const {
    return port_.isOpen() ? static_cast<std::size_t>(port_.bytesAvailable()) : 0;
}

QString cnComm::errorString() const {
    return port_.errorString();
}

void cnComm::onBytesWritten(qint64) {
    // allSent fires once the whole write queue has drained, not after every chunk.
    if (port_.bytesToWrite() == 0)
        emit allSent();
}

void cnComm::onError(QSerialPort::SerialPortError error) {
    switch (error) {
        case QSerialPort::NoError:
        case QSerialPort::TimeoutError:
            return;
        case QSerialPort::DeviceNotFoundError:
        case QSerialPort::PermissionError:
        case QSerialPort::OpenError:
            // Failures of open() itself: reported through its result.
            return;
        // The port is closed and lost emitted only while it is open, so repeated resource errors
        // report the loss once.
        case QSerialPort::ResourceError: {
            // The device is gone; reading on would spin on a dead descriptor.
            const QString text = port_.errorString();
            // errorString is read before clearError, since clearing resets the text.
            port_.clearError();
            if (port_.isOpen()) {
                lineTimer_.stop();
                port_.close();
                emit lost(text);
            }
            return;
        }
        default: {
            const QString text = port_.errorString();
            port_.clearError();
            // Other errors are reported but leave the port open.
            emit lineError(text);
            return;
        }
    }
}

}  // namespace sorvane
