#include "sorvane/frame_reassembler.h"

#include <algorithm>
#include <vector>

#include "protocol/constants.h"
#include "protocol/frame.h"
#include "sorvane/completion_length.h"

namespace sorvane {

namespace {

// A refused package response, taken as complete at 24 bytes, as far as those bytes go: the
// checksum of a 26-byte refusal at 21 and the first two trailer bytes.
bool refusedPackageHolds(std::span<const std::uint8_t> frame) {
    return frame.size() >= 24 && frame[21] == protocol::checksum(frame.subspan(4, 17)) &&
           frame[22] == protocol::kTrailer[0] && frame[23] == protocol::kTrailer[1];
}

}  // namespace

std::span<std::uint8_t> FrameReassembler::room() {
    if (held_ == buffer_.size()) {
        // Cannot happen while every response fits; never let a stuck buffer stop the reading.
        const std::vector<std::uint8_t> all(buffer_.begin(), buffer_.end());
        drop(held_);
        sink_.bytesRejected(all, Rejection::Overflow);
    }
    return std::span(buffer_).subspan(held_);
}

void FrameReassembler::commit(std::size_t n) {
    held_ += std::min(n, buffer_.size() - held_);
    process();
}

void FrameReassembler::feed(std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        const std::span<std::uint8_t> free = room();
        const std::size_t n = std::min(free.size(), bytes.size());
        std::copy_n(bytes.begin(), n, free.begin());
        bytes = bytes.subspan(n);
        commit(n);
    }
}

void FrameReassembler::flush() {
    if (held_ == 0)
        return;
    const std::vector<std::uint8_t> all(held().begin(), held().end());
    drop(held_);
    sink_.bytesRejected(all, Rejection::Incomplete);
}

void FrameReassembler::clear() {
    drop(held_);
}

void FrameReassembler::drop(std::size_t n) {
    n = std::min(n, held_);
    std::copy(buffer_.begin() + static_cast<std::ptrdiff_t>(n),
              buffer_.begin() + static_cast<std::ptrdiff_t>(held_), buffer_.begin());
    held_ -= n;
    consumed_ += n;
}

void FrameReassembler::process() {
    const auto& header = protocol::kHeader;
    while (held_ > 0) {
        // Drop leading bytes until the buffer starts with a header (or the start of one).
        std::size_t skip = 0;
        while (skip < held_) {
            const std::size_t n = std::min<std::size_t>(header.size(), held_ - skip);
            if (std::equal(header.begin(), header.begin() + static_cast<std::ptrdiff_t>(n),
                           buffer_.begin() + static_cast<std::ptrdiff_t>(skip)))
                break;
            ++skip;
        }
        drop(skip);
        if (held_ < 16)
            return;
        const std::span<const std::uint8_t> bytes = held();
        const std::uint8_t code = bytes[14];
        const std::uint8_t status = bytes[15];
        int length = desktopCompletionLength(bytes);
        if (code == protocol::UPLOAD_RECORD_PACKAGE_RESPONSE && status == 0 && held_ >= 21 &&
            protocol::frameIsValid(bytes.first(21)))
            length = 21;  // a refusal without the five trailing bytes some loggers add
        if (length == kDesktopReceiveLimit) {
            // Every known response is decided by its 22nd byte; past that the code is unknown.
            if (held_ < 22)
                return;
            reject(bytes.first(22), Rejection::UnknownCode);
            continue;
        }
        if (held_ < static_cast<std::size_t>(length))
            return;
        const auto frame = bytes.first(static_cast<std::size_t>(length));
        const bool good =
            (code == protocol::UPLOAD_RECORD_PACKAGE_RESPONSE && status == 0 && length == 24)
                ? refusedPackageHolds(frame)
                : protocol::frameIsValid(frame);
        if (!good) {
            reject(frame, Rejection::BadFrame);
            continue;
        }
        const std::vector<std::uint8_t> copy(frame.begin(), frame.end());
        drop(copy.size());
        sink_.frameReassembled(copy);
    }
}

void FrameReassembler::reject(std::span<const std::uint8_t> bytes, Rejection why) {
    // The search goes on from the next byte: a header inside the rejected bytes may start the
    // response that follows.
    const std::vector<std::uint8_t> copy(bytes.begin(), bytes.end());
    drop(1);
    sink_.bytesRejected(copy, why);
}

}  // namespace sorvane
