/*
 * Opens a serial device by name, sets it to raw mode with the requested speed, byte size, parity
 * and stop bits and no flow control, and moves bytes with poll-based timeouts. open validates the
 * settings first, opens the device non-blocking and for exclusive use, and closes it again if any
 * setup step fails. write keeps going until every byte is out. Both reads wait up to 500 ms for
 * data; once bytes arrive, read stops after 10 ms of silence and readSome at the first poll that
 * finds nothing new.
 */
#include "platform/serial_port.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>

namespace platform {

namespace {

// A read waits this long for the first byte, and ends after this much silence between bytes.
constexpr int kReadTotalMs = 500;
constexpr int kReadIntervalMs = 10;
// Without flow control a line always drains; a writer stuck this long faces a dead device.
constexpr int kWriteStallMs = 5000;

// Only these rates are accepted; any other value makes open fail with EINVAL.
bool speedFor(std::int32_t baud, speed_t& speed) {
    switch (baud) {
        case 1200:
            speed = B1200;
            return true;
        case 2400:
            speed = B2400;
            return true;
        case 4800:
            speed = B4800;
            return true;
        case 9600:
            speed = B9600;
            return true;
        case 19200:
            speed = B19200;
            return true;
        case 38400:
            speed = B38400;
            return true;
        case 57600:
            speed = B57600;
            return true;
        case 115200:
            speed = B115200;
            return true;
        case 230400:
            speed = B230400;
            return true;
        default:
            return false;
    }
}

bool sizeFor(std::uint8_t byteSize, tcflag_t& flag) {
    switch (byteSize) {
        case 5:
            flag = CS5;
            return true;
        case 6:
            flag = CS6;
            return true;
        case 7:
            flag = CS7;
            return true;
        case 8:
            flag = CS8;
            return true;
        default:
            return false;
    }
}

// Clamped at zero so a passed deadline gives poll a zero wait, not a negative one, which poll
// treats as waiting forever.
int remainingMs(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

Error notOpen() {
    return {EBADF, "the serial port is not open"};
}

}  // namespace

// A name with a slash is a path already. COMn maps to /dev/ttyS(n-1), so "COM3" gives /dev/ttyS2.
// Anything else, including "COM", "COM0" and "COMx", is taken as a name under /dev.
std::string serialDevicePath(const std::string& portName) {
    if (portName.find('/') != std::string::npos)
        return portName;
    if (portName.size() > 3 && (portName[0] == 'C' || portName[0] == 'c') &&
        (portName[1] == 'O' || portName[1] == 'o') && (portName[2] == 'M' || portName[2] == 'm')) {
        bool digits = true;
        long number = 0;
        for (std::size_t i = 3; i < portName.size() && digits; ++i) {
            digits = std::isdigit(static_cast<unsigned char>(portName[i])) != 0;
            // Accumulation stops at 100000 so a long digit string cannot overflow, while the loop
            // still checks that every character is a digit.
            if (digits && number < 100000)
                number = number * 10 + (portName[i] - '0');
        }
        if (digits && number >= 1)
            return "/dev/ttyS" + std::to_string(number - 1);
    }
    return "/dev/" + portName;
}

Status SerialPort::open(const SerialPortSettings& settings) {
    close();
    speed_t speed;
    tcflag_t size;
    if (!speedFor(settings.baudRate, speed))
        return Error{EINVAL, "no such baud rate: " + std::to_string(settings.baudRate)};
    if (!sizeFor(settings.byteSize, size))
        return Error{EINVAL, "no such byte size: " + std::to_string(settings.byteSize)};

    const std::string path = serialDevicePath(settings.portName);
    // O_NONBLOCK keeps open and later I/O from blocking, leaving all waiting to poll; O_NOCTTY
    // keeps the port from becoming the controlling terminal.
    fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0)
        return errnoError("open " + path);

    termios tio{};
    bool ok = ::ioctl(fd_, TIOCEXCL) == 0 && ::tcgetattr(fd_, &tio) == 0;
    if (ok) {
        ::cfmakeraw(&tio);
        // Clears size, parity, stop bits, hardware flow control and hang-up on close before the
        // settings below set what they need; CLOCAL ignores modem status lines and CREAD enables
        // the receiver.
        tio.c_cflag &= ~(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS | HUPCL);
        tio.c_cflag |= size | CLOCAL | CREAD;
        // Parity 1 is odd and 2 is even; any non-zero parity also turns on input parity checking,
        // and any non-zero stopBits selects two stop bits.
        if (settings.parity == 1)
            tio.c_cflag |= PARENB | PARODD;
        if (settings.parity == 2)
            tio.c_cflag |= PARENB;
        if (settings.parity != 0)
            tio.c_iflag |= INPCK;
        if (settings.stopBits != 0)
            tio.c_cflag |= CSTOPB;
        tio.c_iflag &= ~(IXON | IXOFF | IXANY);
        // Reads are timed with poll, so the driver never waits on its own.
        tio.c_cc[VMIN] = 0;
        tio.c_cc[VTIME] = 0;
        ok = ::cfsetispeed(&tio, speed) == 0 && ::cfsetospeed(&tio, speed) == 0 &&
             ::tcsetattr(fd_, TCSANOW, &tio) == 0;
    }
    if (ok) {
        // DTR and RTS stay low; a pseudo-terminal has no modem lines, which is fine.
        int lines = TIOCM_DTR | TIOCM_RTS;
        (void)::ioctl(fd_, TIOCMBIC, &lines);
        ok = ::tcflush(fd_, TCIOFLUSH) == 0;
    }
    if (!ok) {
        // The error is made before close(), whose ::close may change errno.
        Error failed = errnoError("set up " + path);
        close();
        return failed;
    }
    return {};
}

void SerialPort::close() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

Status SerialPort::write(const std::uint8_t* data, std::size_t length) {
    if (fd_ < 0)
        return notOpen();
    std::size_t done = 0;
    while (done < length) {
        ssize_t n = ::write(fd_, data + done, length - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno != EAGAIN)
            return errnoError("write to the serial port");
        // A write that took nothing (zero bytes or EAGAIN) waits for room; each stall gets its own
        // five seconds, so a slow device that keeps taking bytes never times out.
        pollfd pfd{fd_, POLLOUT, 0};
        int r = ::poll(&pfd, 1, kWriteStallMs);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            return errnoError("wait to write to the serial port");
        if (r == 0)
            return Error{ETIMEDOUT, "the serial port takes no more bytes"};
        if ((pfd.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0)
            return Error{EIO, "the serial port failed while writing"};
    }
    return {};
}

Result<std::size_t> SerialPort::read(std::uint8_t* buffer, std::size_t maximum) {
    return readWithin(buffer, maximum, kReadIntervalMs);
}

Result<std::size_t> SerialPort::readSome(std::uint8_t* buffer, std::size_t maximum) {
    // Once bytes are in, take only what is already there.
    return readWithin(buffer, maximum, 0);
}

Result<std::size_t> SerialPort::readWithin(std::uint8_t* buffer, std::size_t maximum,
                                           int silenceMs) {
    std::size_t count = 0;
    if (fd_ < 0)
        return notOpen();
    // One deadline bounds the whole call: no bytes within 500 ms returns a count of 0, not an
    // error, and a steady stream is cut off at 500 ms as well.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kReadTotalMs);
    while (count < maximum) {
        int wait = remainingMs(deadline);
        // After the first byte the wait shrinks to the silence gap: with read's 10 ms, bytes at
        // 100 ms and 105 ms followed by quiet end the call near 115 ms.
        if (count > 0 && wait > silenceMs)
            wait = silenceMs;
        pollfd pfd{fd_, POLLIN, 0};
        int r = ::poll(&pfd, 1, wait);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            return errnoError("wait to read from the serial port");
        if (r == 0)
            return count;  // silence after the last byte, or the total time is up
        if ((pfd.revents & POLLNVAL) != 0)
            return Error{EBADF, "the serial port is not open"};
        ssize_t n = ::read(fd_, buffer + count, maximum - count);
        if (n > 0) {
            count += static_cast<std::size_t>(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            if (remainingMs(deadline) == 0)
                return count;
        } else if (n < 0) {
            return errnoError("read from the serial port");
        } else {
            // A read of zero bytes after poll reported data means the device hung up.
            return Error{EIO, "the serial device hung up"};
        }
        if (remainingMs(deadline) == 0)
            return count;
    }
    return count;
}

}  // namespace platform
