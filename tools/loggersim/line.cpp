/*
 * Simulates the loggers sharing one line. Received bytes go through the request parser one at a
 * time. Each complete request goes to the logger with the matching serial, or to the first logger
 * for a broadcast. The response is altered by the configured faults, written out and logged to
 * stdout. writeAll waits with poll on a non-blocking descriptor and gives up on error, stop or
 * timeout. send paces bytes one by one when slowMicros is set, watching stopFd between bytes.
 * responses_ counts the responses sent and drives both silentAfter and badChecksumAt.
 */
#include "line.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>

namespace loggersim {

namespace {

std::string hexByte(std::uint8_t b) {
    char text[8];
    // "0xFF" plus the terminator needs five bytes, within the eight reserved.
    std::snprintf(text, sizeof text, "0x%02X", b);
    return text;
}

// True when stopFd turned readable within the wait.
bool waitStop(int stopFd, const timespec& wait) {
    pollfd p{stopFd, POLLIN, 0};
    // A timeout returns 0 and an error -1, so both count as "not stopped".
    return ppoll(&p, 1, &wait, nullptr) > 0;
}

}  // namespace

void printLine(const std::string& text) {
    // The static mutex serialises callers from several lines, and the flush puts each line out
    // whole before the next caller writes.
    static std::mutex lock;
    std::lock_guard guard(lock);
    std::fputs(text.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

std::vector<std::uint8_t> applyFaults(std::vector<std::uint8_t> response, const Faults& faults,
                                      std::mt19937& random) {
    // Frames shorter than 21 bytes are left as they are; otherwise every bit of the byte five from
    // the end is flipped.
    if (faults.badChecksum && response.size() >= 21)
        response[response.size() - 5] ^= 0xFF;
    if (faults.noise > 0) {
        // 0x01 is the first header byte; leaving it out keeps noise from faking a header.
        std::uniform_int_distribution<int> pick(0x02, 0xFF);
        // The noise comes first and the response follows: noise = 3 gives three random bytes in
        // 0x02..0xFF, then the unchanged response.
        std::vector<std::uint8_t> noisy(faults.noise);
        for (auto& b : noisy)
            b = static_cast<std::uint8_t>(pick(random));
        noisy.insert(noisy.end(), response.begin(), response.end());
        return noisy;
    }
    return response;
}

bool writeAll(int fd, std::span<const std::uint8_t> bytes, int stopFd, int timeoutMs) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        // A zero-byte write, EAGAIN or EWOULDBLOCK falls through to the poll and waits for room.
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            return false;
        pollfd p[2] = {{fd, POLLOUT, 0}, {stopFd, POLLIN, 0}};
        // timeoutMs bounds each wait for room, not the whole write, so a slow but steady reader
        // never times out.
        const int ready = ::poll(p, 2, timeoutMs);
        if (ready < 0 && errno == EINTR)
            continue;
        // Timeout, poll failure or a readable stopFd all abandon the write, even if fd is writable
        // at the same moment.
        if (ready <= 0 || (p[1].revents & POLLIN))
            return false;
        if (p[0].revents & (POLLERR | POLLHUP | POLLNVAL))
            return false;
    }
    return true;
}

Line::Line(std::vector<LoggerModel*> loggers, Faults faults, int fd, int stopFd)
    : loggers_(std::move(loggers)),
      faults_(faults),
      fd_(fd),
      stopFd_(stopFd),
      random_(std::random_device{}()) {}

// An exact serial match wins; a broadcast reaches the first logger only when no logger owns that
// serial.
LoggerModel* Line::addressee(const protocol::SerialNumber& sn) const {
    for (LoggerModel* logger : loggers_) {
        if (logger->serial() == sn)
            return logger;
    }
    if (sn.isBroadcast() && !loggers_.empty())
        return loggers_.front();
    return nullptr;
}

bool Line::send(const std::vector<std::uint8_t>& bytes) {
    if (faults_.slowMicros <= 0)
        return writeAll(fd_, bytes, stopFd_);
    // The pause is split into seconds and nanoseconds: 1500000 µs gives {1, 500000000}.
    const timespec pause{faults_.slowMicros / 1000000, (faults_.slowMicros % 1000000) * 1000L};
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // The pause sits between bytes, not before the first one, and a stop during any pause
        // abandons the rest of the response.
        if (i > 0 && waitStop(stopFd_, pause))
            return false;
        if (!writeAll(fd_, std::span(bytes).subspan(i, 1), stopFd_))
            return false;
    }
    return true;
}

bool Line::received(std::span<const std::uint8_t> bytes) {
    for (std::uint8_t byte : bytes) {
        // One byte can complete zero or more requests.
        for (const Request& request : parser_.feed(byte)) {
            LoggerModel* logger = addressee(request.serial);
            // A request for no logger on this line gets no reply and does not count as a response.
            if (logger == nullptr)
                continue;
            const std::string who(logger->serial().text());
            // With silentAfter = 2, the first two responses go out and every later request is only
            // logged; silenced requests leave responses_ unchanged.
            if (faults_.silent || (faults_.silentAfter >= 0 && responses_ >= faults_.silentAfter)) {
                printLine(who + " " + hexByte(request.code) + " -> silent");
                continue;
            }
            const std::vector<std::uint8_t> response = logger->respond(request);
            // Counted before the badChecksumAt lookup, so the set is 1-based: {1} corrupts the
            // first response sent.
            ++responses_;
            // A per-response copy, so a badChecksumAt hit never sticks in faults_.
            Faults faults = faults_;
            faults.badChecksum = faults_.badChecksum || faults_.badChecksumAt.contains(responses_);
            std::string text = who + " " + hexByte(request.code) + " -> " + hexByte(response[14]) +
                               " status " + std::to_string(response[15]) + " " +
                               std::to_string(response.size()) + " bytes";
            if (faults.badChecksum)
                text += " (bad checksum)";
            if (faults_.noise > 0)
                text += " (+" + std::to_string(faults_.noise) + " noise)";
            // A failed write ends the call at once; the remaining received bytes are not parsed,
            // and this response is not logged.
            if (!send(applyFaults(response, faults, random_)))
                return false;
            printLine(text);
        }
    }
    return true;
}

}  // namespace loggersim
