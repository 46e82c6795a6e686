/*
 * Rebuilds request frames from a byte stream, one byte at a time. Bytes are held until they start
 * with the protocol header. The code byte at offset 14 gives the payload length, and the whole
 * frame is 20 bytes plus the payload. A frame that fails validation is counted in rejected_, and
 * the parser resyncs one byte further on.
 */
#include "request_parser.h"

#include <algorithm>
#include <utility>

#include "protocol/constants.h"
#include "protocol/frame.h"

namespace loggersim {

namespace {

// Header bytes held at the front match the header so far.
bool headerPrefixMatches(const std::vector<std::uint8_t>& held) {
    const std::size_t n = std::min(held.size(), protocol::kHeader.size());
    return std::equal(held.begin(), held.begin() + n, protocol::kHeader.begin());
}

}  // namespace

// Needs a non-empty buffer. It stops at the first position whose bytes match the header so far, or
// empties the buffer.
void RequestParser::dropFirst() {
    // Drop one byte, then everything up to the next byte that could start a header.
    buffer_.erase(buffer_.begin());
    while (!buffer_.empty() && !headerPrefixMatches(buffer_))
        buffer_.erase(buffer_.begin());
}

// May return no requests, or several when bytes already held complete further frames.
std::vector<Request> RequestParser::feed(std::uint8_t byte) {
    buffer_.push_back(byte);
    std::vector<Request> done;
    for (;;) {
        if (buffer_.empty())
            return done;
        if (!headerPrefixMatches(buffer_)) {
            dropFirst();
            continue;
        }
        if (buffer_.size() < 15)
            return done;
        // An unknown code cannot start a frame, so the parser resyncs past it.
        const auto payloadLength = protocol::requestPayloadLength(buffer_[14]);
        if (!payloadLength) {
            dropFirst();
            continue;
        }
        const std::size_t total = 20 + *payloadLength;
        if (buffer_.size() < total)
            return done;
        const std::span<const std::uint8_t> frame(buffer_.data(), total);
        // Only the first byte is dropped, so a real frame starting inside the rejected bytes is
        // still found.
        if (!protocol::frameIsValid(frame)) {
            ++rejected_;
            dropFirst();
            continue;
        }
        Request request;
        request.serial = protocol::DeviceFrame{frame}.serial();
        request.code = buffer_[14];
        // The payload starts right after the code byte, at offset 15.
        request.payload.assign(buffer_.begin() + 15, buffer_.begin() + 15 + *payloadLength);
        buffer_.erase(buffer_.begin(), buffer_.begin() + total);
        done.push_back(std::move(request));
    }
}

}  // namespace loggersim
