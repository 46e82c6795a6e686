#pragma once
// Cuts complete, validated response frames out of a byte stream.

#include <array>
#include <cstdint>
#include <span>

#include "protocol/constants.h"

namespace protocol {

/// Receives every accepted frame; supplied by the assembler's owner.
class FrameDecoder {
public:
    virtual void decodeFrame(std::span<const std::uint8_t> frame) = 0;

protected:
    ~FrameDecoder() = default;
};

struct FeedResult {
    bool matched = false;   ///< this byte completed a valid frame with the awaited code
    bool accepted = false;  ///< ... and its status byte is non-zero; already decoded
};

/// One per logger, used by one thread at a time. Held bytes never leave the 4096-byte buffer:
/// whenever the next byte would not fit, the held bytes move to the front of the buffer, and a
/// frame that could not fit even from the front is judged bad.
class FrameAssembler {
public:
    explicit FrameAssembler(FrameDecoder* decoder = nullptr) : decoder_(decoder) {}

    void setDecoder(FrameDecoder* decoder) { decoder_ = decoder; }
    void reset();
    FeedResult feed(std::uint8_t byte, std::uint8_t expectedResponseCode);

    bool started() const { return started_; }
    int start() const { return start_; }
    int count() const { return count_; }
    int expected() const { return expected_; }

private:
    bool resync();
    void dropFirst();
    void compact();
    const std::uint8_t* held() const { return buffer_.data() + start_; }

    FrameDecoder* decoder_;
    std::array<std::uint8_t, kAssemblerBufferSize> buffer_{};
    bool started_ = false;
    int start_ = 0;
    int count_ = 0;
    int expected_ = kUndecided;
};

}  // namespace protocol
