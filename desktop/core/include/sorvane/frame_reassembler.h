#pragma once
// The desktop's reassembly of responses from the serial line. It drops bytes until a header
// leads, takes the length from the code and status alone (completion_length.h), checks the bytes
// of that length and hands them out as a response, or hands them out as rejected and moves on by
// one byte. No Qt: the link session, its tests and the fuzzer feed it the same way.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace sorvane {

/// Why bytes were handed out as no response.
enum class Rejection {
    UnknownCode,  ///< 22 bytes whose code and status decide no length; one byte is skipped
    BadFrame,     ///< the bytes of a decided length failed their checks; one byte is skipped
    Incomplete,   ///< everything held, given up on (flush): a response that stopped arriving
    Overflow,     ///< everything held, when the buffer filled without a response in it
};

/// Told what the reassembler hands out, in the order of the stream. The reassembler has moved
/// past the bytes before it calls, and hands out a copy of them, so a handler may clear() it or
/// feed it again.
class ReassemblySink {
public:
    virtual ~ReassemblySink() = default;
    /// A whole response: a valid frame, or a refused package response taken at 24 bytes whose
    /// checksum and first two trailer bytes hold.
    virtual void frameReassembled(std::span<const std::uint8_t> frame) = 0;
    /// Bytes that are no response, for the monitor. For UnknownCode and BadFrame only the first
    /// of them has left the buffer; the search goes on from the second.
    virtual void bytesRejected(std::span<const std::uint8_t> bytes, Rejection why) = 0;
};

class FrameReassembler {
public:
    /// Holds the longest response (255 records of 16 bytes, 4,107 bytes) with room to spare.
    static constexpr std::size_t kBufferSize = 4608;

    /// The sink outlives the reassembler.
    explicit FrameReassembler(ReassemblySink& sink) : sink_(sink) {}
    FrameReassembler(const FrameReassembler&) = delete;
    FrameReassembler& operator=(const FrameReassembler&) = delete;

    /// Where the next bytes from the line go: the free part of the buffer, never empty. A full
    /// buffer (which whole responses never leave behind) is handed out as Overflow first, so
    /// that a stuck buffer never stops the reading.
    std::span<std::uint8_t> room();
    /// Takes the first n bytes written into room() and hands out whatever they complete.
    void commit(std::size_t n);
    /// Copies bytes in, as room() and commit() would in turn, and hands out what they complete.
    void feed(std::span<const std::uint8_t> bytes);
    /// Hands out everything held as Incomplete: the rest of a response did not come.
    void flush();
    /// Forgets everything held, handing nothing out (the port closed or opened again).
    void clear();

    /// The bytes held: nothing, a header or the start of one, or a response still arriving.
    std::span<const std::uint8_t> held() const { return std::span(buffer_).first(held_); }
    /// Bytes that have left the buffer since construction: handed out, skipped or cleared.
    std::uint64_t consumed() const { return consumed_; }

private:
    void process();
    void drop(std::size_t n);
    void reject(std::span<const std::uint8_t> bytes, Rejection why);

    ReassemblySink& sink_;
    std::array<std::uint8_t, kBufferSize> buffer_{};
    std::size_t held_ = 0;
    std::uint64_t consumed_ = 0;
};

}  // namespace sorvane
