#pragma once
// Cuts complete, validated response frames out of a byte stream.

#include <cstdint>
#include <span>
#include <vector>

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

/// One per logger, used by one thread at a time. Held bytes never leave a 4096-byte window:
/// whenever the next byte would not fit, the held bytes move to the front of the window, and a
/// frame that could not fit even from the front is judged bad. start() and count() describe that
/// window. The storage behind it is only as large as the bytes held need: a server keeps one
/// assembler per connected logger, and most of them hold nothing between two responses. It grows
/// for a large frame and is given back once that frame is complete.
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
    /// Room for one more held byte in the storage.
    void makeRoom();
    void releaseStorage();
    const std::uint8_t* held() const { return storage_.data() + first_; }

    FrameDecoder* decoder_;
    /// Holds the held bytes at [first_, first_ + count_); its size is its capacity.
    std::vector<std::uint8_t> storage_;
    int first_ = 0;
    bool started_ = false;
    int start_ = 0;
    int count_ = 0;
    int expected_ = kUndecided;
};

}  // namespace protocol
