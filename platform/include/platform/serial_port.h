#pragma once
// The server's RS485 port over termios: raw 8N1 at the configured baud, no flow control.
// A read returns after 10 ms of silence following a byte, or 500 ms in all, possibly empty;
// readSome returns as soon as bytes are in.

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/result.h"

namespace platform {

struct SerialPortSettings {
    std::string portName;  ///< "COMn" = /dev/ttyS(n-1); a name with '/' is a path; else /dev/NAME
    std::int32_t baudRate = 19200;
    std::uint8_t byteSize = 8;
    std::uint8_t parity = 0;    ///< 0 none, 1 odd, 2 even
    std::uint8_t stopBits = 0;  ///< 0 one, 2 two
};

/// Device path for a configured port name.
std::string serialDevicePath(const std::string& portName);

class SerialPort {
public:
    SerialPort() = default;
    ~SerialPort() { close(); }
    SerialPort(const SerialPort&) = delete;
    SerialPort& operator=(const SerialPort&) = delete;

    /// Closes first; opens exclusively, configures the line, purges both directions. A failure
    /// carries the errno (EINVAL for a baud rate or byte size the line cannot take).
    Status open(const SerialPortSettings& settings);
    void close();
    bool isOpen() const { return fd_ >= 0; }
    /// Writes every byte; fails as soon as a write fails.
    Status write(const std::uint8_t* data, std::size_t length);
    /// One read: the number of bytes read (maybe 0) unless the read fails.
    Result<std::size_t> read(std::uint8_t* buffer, std::size_t maximum);
    /// Like read, but returns as soon as bytes are in, with all that is there by then, instead of
    /// waiting for the line to fall silent: for a caller that sees from the bytes themselves when
    /// its frame is complete and reads again until it is.
    Result<std::size_t> readSome(std::uint8_t* buffer, std::size_t maximum);

private:
    Result<std::size_t> readWithin(std::uint8_t* buffer, std::size_t maximum, int silenceMs);

    int fd_ = -1;
};

}  // namespace platform
