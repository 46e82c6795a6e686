#pragma once
// One line (a pty bus or a TCP connection) with the loggers that listen on it.

#include <cstdint>
#include <random>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "logger_model.h"
#include "request_parser.h"

namespace loggersim {

/// Misbehaviour switched on for tests of the hosts' error paths.
struct Faults {
    bool silent = false;       ///< never answer
    int slowMicros = 0;        ///< pause between response bytes
    int noise = 0;             ///< random non-header bytes before each response
    bool badChecksum = false;  ///< corrupt every response's checksum
    /// Answer this many requests, then fall silent (negative: never).
    int silentAfter = -1;
    /// Responses (counted from 1 on this line) whose checksum is corrupted.
    std::set<int> badChecksumAt;
};

/// Prints one whole line to stdout and flushes it; safe from several threads.
void printLine(const std::string& text);

/// Applies the faults to a response: returns the bytes to send.
std::vector<std::uint8_t> applyFaults(std::vector<std::uint8_t> response, const Faults& faults,
                                      std::mt19937& random);

class Line {
public:
    /// Only the addressed logger answers; a broadcast is answered by the first one.
    /// stopFd becomes readable when the simulator is asked to stop.
    Line(std::vector<LoggerModel*> loggers, Faults faults, int fd, int stopFd);

    /// Handles received bytes. Returns false when the line could not be written.
    bool received(std::span<const std::uint8_t> bytes);
    /// Responses sent on this line so far.
    int responses() const { return responses_; }

private:
    LoggerModel* addressee(const protocol::SerialNumber& sn) const;
    bool send(const std::vector<std::uint8_t>& bytes);

    std::vector<LoggerModel*> loggers_;
    Faults faults_;
    int fd_;
    int stopFd_;
    RequestParser parser_;
    int responses_ = 0;  ///< responses sent on this line
    std::mt19937 random_;
};

/// Writes all bytes to a non-blocking descriptor, waiting for room; gives up on error, when
/// stopFd turns readable, or after timeoutMs without progress.
bool writeAll(int fd, std::span<const std::uint8_t> bytes, int stopFd, int timeoutMs = 2000);

}  // namespace loggersim
