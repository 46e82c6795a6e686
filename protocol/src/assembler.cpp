#include "protocol/assembler.h"

#include <algorithm>
#include <cstring>

#include "protocol/frame.h"

namespace protocol {

namespace {

// First storage taken for a frame; enough for every response but the settings and packages.
constexpr std::size_t kFirstStorage = 64;

// Called for every held position while searching; most bytes of noise fail the first test.
bool headerAt(const std::uint8_t* p) {
    return p[0] == kHeader[0] && p[1] == kHeader[1] && p[2] == kHeader[2] && p[3] == kHeader[3];
}

}  // namespace

void FrameAssembler::reset() {
    started_ = false;
    start_ = 0;
    count_ = 0;
    expected_ = kUndecided;
    releaseStorage();
}

void FrameAssembler::releaseStorage() {
    std::vector<std::uint8_t>().swap(storage_);
    first_ = 0;
}

void FrameAssembler::dropFirst() {
    ++start_;
    ++first_;
    --count_;
}

void FrameAssembler::compact() {
    if (count_ > 0)
        std::memmove(storage_.data(), storage_.data() + first_, static_cast<std::size_t>(count_));
    first_ = 0;
    start_ = 0;
}

void FrameAssembler::makeRoom() {
    const std::size_t size = storage_.size();
    const auto held = static_cast<std::size_t>(count_);
    if (size > kFirstStorage && held < kFirstStorage / 2) {
        // A large frame turned out bad and only a few bytes are left: give the storage back.
        std::vector<std::uint8_t> smaller(kFirstStorage);
        if (held > 0)
            std::memcpy(smaller.data(), storage_.data() + first_, held);
        storage_.swap(smaller);
        first_ = 0;
        return;
    }
    if (static_cast<std::size_t>(first_) + held < size)
        return;
    if (first_ > 0) {
        if (held > 0)
            std::memmove(storage_.data(), storage_.data() + first_, held);
        first_ = 0;
    }
    if (held < size)
        return;
    // count_ stays below the window size, so the storage never needs to be larger.
    storage_.resize(std::min<std::size_t>(std::max(size * 2, kFirstStorage),
                                          static_cast<std::size_t>(kAssemblerBufferSize)));
}

bool FrameAssembler::resync() {
    const std::uint8_t* p = held();
    for (int i = 1; i <= count_ - 4; ++i) {
        if (headerAt(p + i)) {
            start_ += i;
            first_ += i;
            count_ -= i;
            if (start_ > 2048)
                compact();
            return true;
        }
    }
    // The last three bytes may be the beginning of a header.
    start_ += count_ - 3;
    first_ += count_ - 3;
    count_ = 3;
    return false;
}

FeedResult FrameAssembler::feed(std::uint8_t byte, std::uint8_t expectedResponseCode) {
    // Discards and failed searches move the start forward; the held bytes go back to the
    // front of the buffer before the write position could leave it.
    if (start_ + count_ >= kAssemblerBufferSize)
        compact();
    if (count_ >= kAssemblerBufferSize)
        reset();  // cannot happen while frames must fit
    makeRoom();
    storage_[static_cast<std::size_t>(first_ + count_)] = byte;
    ++count_;

    if (!started_ && count_ >= 14) {
        started_ = headerAt(held());
        while (!started_ && count_ > 14)
            started_ = resync();
    }
    if (!started_)
        return {};

    const std::uint8_t* p = held();
    if (expected_ == kUndecided) {
        if (count_ < 16)
            return {};
        const auto length = expectedLength(p[14], p[15]);
        if (!length) {
            started_ = false;
            dropFirst();
            return {};
        }
        expected_ = *length;
        return {};
    }

    if (count_ >= expected_) {
        const std::span<const std::uint8_t> frame(p, static_cast<std::size_t>(expected_));
        if (!frameIsValid(frame)) {
            started_ = false;
            dropFirst();
            expected_ = kUndecided;
            return {};
        }
        FeedResult result;
        result.matched = frame[14] == expectedResponseCode;
        result.accepted = result.matched && frame[15] != 0;
        if (result.accepted && decoder_ != nullptr)
            decoder_->decodeFrame(frame);
        reset();
        return result;
    }

    if (p[15] == 1) {
        if (count_ == 20 && p[14] == READ_CURRENT_SAMPLE_RESPONSE) {
            expected_ = refineCurrentSampleLength(p[19]);
        } else if (count_ == 22 && p[14] == UPLOAD_RECORD_PACKAGE_RESPONSE) {
            expected_ = refinePackageLength(p[16], p[21]);
            // A package declaring more records than the buffer can hold is a bad frame.
            if (expected_ > kAssemblerBufferSize) {
                started_ = false;
                dropFirst();
                expected_ = kUndecided;
            }
        }
    }
    return {};
}

}  // namespace protocol
