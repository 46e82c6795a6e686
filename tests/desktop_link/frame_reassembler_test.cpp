// The desktop's reassembly on its own: what it hands out for split reads, noise before a header,
// bad checksums, unknown codes and the refused-package forms, and that neither the split points
// nor a handler that clears it mid-stream change what comes out.

#include "sorvane/frame_reassembler.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "test_support.h"

namespace sorvane::test {
namespace {

// Serial number given to every response built in this file.
const std::string kSn = "AB12345678";

// Turns a Rejection into the first word of an event line, so rejected runs read as "bad 39" or
// "unknown 22"; the return after the switch covers a value outside the four enumerators.
const char* rejectionName(Rejection why) {
    switch (why) {
        case Rejection::UnknownCode:
            return "unknown";
        case Rejection::BadFrame:
            return "bad";
        case Rejection::Incomplete:
            return "incomplete";
        case Rejection::Overflow:
            return "overflow";
    }
    return "?";
}

/// Writes down what the reassembler hands out, one line per event: "frame A2 39",
/// "bad 39", ...; checks that every run handed out is the stream's own bytes at that place.
class HandedOut final : public ReassemblySink {
public:
    explicit HandedOut(const Bytes& stream) : stream_(stream) {}

    // Logs byte 14 of the frame, the response code, in hex with the frame's length, so a 39-byte
    // A2 response becomes "frame A2 39"; every frame handed out in these cases is at least 21
    // bytes long, so byte 14 is in range.
    void frameReassembled(std::span<const std::uint8_t> frame) override {
        char line[32];
        std::snprintf(line, sizeof line, "frame %02X %zu", frame[14], frame.size());
        events.emplace_back(line);
        // The reassembler has moved past the frame before it calls.
        checkAt(reassembler->consumed() - frame.size(), frame);
        // A count of 0 short-circuits before the decrement, so it never goes negative and no clear
        // happens; a count of 1 reaches zero in the first frame's handler and clears the
        // reassembler while it is still inside its own feed.
        if (clearAfterFrames > 0 && --clearAfterFrames == 0)
            reassembler->clear();
    }
    void bytesRejected(std::span<const std::uint8_t> bytes, Rejection why) override {
        events.push_back(std::string(rejectionName(why)) + " " + std::to_string(bytes.size()));
        // For an unknown code or a bad frame the reassembler steps only one byte past the run's
        // start, to search again from its second byte, so the run begins at consumed() - 1; for
        // Incomplete and Overflow the whole run has left the buffer. In AFrameInsideABadOne the
        // 133-byte run starts at 0 with consumed() at 1, which is what lets the A2 at offset 16 be
        // found afterwards.
        const bool oneByteSkipped = why == Rejection::UnknownCode || why == Rejection::BadFrame;
        checkAt(reassembler->consumed() - (oneByteSkipped ? 1 : bytes.size()), bytes);
    }

    // Set after the reassembler is built, since the reassembler takes this sink in its
    // constructor; every handler dereferences it, so it must be set before the first feed.
    FrameReassembler* reassembler = nullptr;
    std::vector<std::string> events;
    int clearAfterFrames = 0;  ///< clear the reassembler from the handler of this frame

private:
    // ASSERT_LE returns from this void helper on failure, so std::equal never reads past the end
    // of the stream when an offset is wrong.
    void checkAt(std::uint64_t at, std::span<const std::uint8_t> bytes) {
        ASSERT_LE(at + bytes.size(), stream_.size());
        EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(),
                               stream_.begin() + static_cast<std::ptrdiff_t>(at)))
            << "bytes handed out are not the stream's at " << at;
    }
    // Refers to the caller's stream, which each test declares before the recorder so that it
    // outlives the recorder.
    const Bytes& stream_;
};

// Copies bytes [from, to) with to clamped to the size, so cut(b2, 100, 133) on the 133-byte b2
// gives its last 33 bytes; from must not exceed the size.
Bytes cut(const Bytes& b, std::size_t from, std::size_t to) {
    return Bytes(b.begin() + static_cast<std::ptrdiff_t>(from),
                 b.begin() + static_cast<std::ptrdiff_t>(std::min(to, b.size())));
}

// XOR with the nonzero 0x5A always changes the fifth byte from the end, which the cases expect to
// turn a whole frame into a "bad" run of its full length.
Bytes withBadChecksum(Bytes b) {
    b[b.size() - 5] ^= 0x5A;
    return b;
}

struct ReassemblyCase {
    const char* name;
    std::vector<Bytes> reads;         ///< fed one after another
    std::vector<std::string> events;  ///< what comes out, in order
    std::size_t held;                 ///< bytes still held at the end
};

// Lets gtest print a case by its name instead of dumping its byte vectors.
void PrintTo(const ReassemblyCase& c, std::ostream* os) {
    *os << c.name;
}

std::vector<ReassemblyCase> reassemblyCases() {
    // A 39-byte A2 response and, below, a 133-byte B2 response, the two frames most cases are
    // built from.
    const Bytes a2 = deviceInfoResponse(kSn);
    const Bytes b2 = recordParamsResponse(kSn, protocol::RecordParams{}, 100, 10);
    // A refused package (code CA, status 0) with no payload is 21 bytes; the one below carries
    // five zero bytes, 26 in all, yet comes out as a 24-byte frame.
    const Bytes refused21 = response(kSn, 0xCA, 0);
    const Bytes refused26 = response(kSn, 0xCA, 0, Bytes(5, 0));
    Bytes refused26BadTrailer = refused26;
    // Byte 22 lies within the 24 bytes the refused form is taken at, and zeroing it turns that
    // frame into a 24-byte bad run.
    refused26BadTrailer[22] = 0x00;
    // Code E2 is expected to be rejected after 22 bytes whatever length the frame carries, here a
    // 30-byte payload.
    const Bytes unknown = response(kSn, 0xE2, 1, Bytes(30, 0x11));
    // 255 records of format 4 give 27 + 255 * 16 = 4107 bytes, the longest package in the cases.
    const Bytes big = packageResponse(kSn, 4, 1, 1, 255);
    // A B2 head whose 133 bytes hold a whole A2 response: the B2 fails its checks, and the
    // search from its second byte finds the A2 inside.
    const Bytes b2HidingA2 = concat({cut(b2, 0, 16), a2, Bytes(133 - 16 - a2.size(), 0)});
    // Every byte of the two frames as its own read, 172 reads in all.
    std::vector<Bytes> byteByByte;
    for (std::uint8_t b : concat({a2, b2}))
        byteByByte.push_back({b});
    // Held counts: 55 55 01 16 leaves 2 bytes, the 01 16 kept as a possible header start after
    // both 55 are dropped; 15 bytes of an A2 stay held until byte 15, the status, is in; the first
    // 21 bytes of the 26-byte refused form stay held rather than being taken as a 21-byte frame.
    return {
        {"WholeFrame", {a2}, {"frame A2 39"}, 0},
        {"FrameInTwoReads", {cut(b2, 0, 100), cut(b2, 100, 133)}, {"frame B2 133"}, 0},
        {"HeaderSplitAcrossReads", {cut(a2, 0, 2), cut(a2, 2, 39)}, {"frame A2 39"}, 0},
        {"TwoFramesInOneRead", {concat({a2, b2})}, {"frame A2 39", "frame B2 133"}, 0},
        {"ByteByByte", byteByByte, {"frame A2 39", "frame B2 133"}, 0},
        {"NoiseBeforeAHeader",
         {concat({Bytes{0x55, 0x01, 0x16, 0x00, 0xFE}, a2})},
         {"frame A2 39"},
         0},
        {"NoiseAloneLeavesNothing", {Bytes(100, 0x55)}, {}, 0},
        {"StartOfAHeaderIsKept", {Bytes{0x55, 0x55, 0x01, 0x16}}, {}, 2},
        {"HeldUntilTheStatusIsIn", {cut(a2, 0, 15)}, {}, 15},
        {"BadChecksumThenAGoodFrame",
         {concat({withBadChecksum(a2), b2})},
         {"bad 39", "frame B2 133"},
         0},
        {"AFrameInsideABadOne", {b2HidingA2}, {"bad 133", "frame A2 39"}, 0},
        {"UnknownCodeWaitsFor22Bytes", {cut(unknown, 0, 21)}, {}, 21},
        {"UnknownCodeThenAGoodFrame", {concat({unknown, a2})}, {"unknown 22", "frame A2 39"}, 0},
        {"RefusedPackageOf21Bytes", {refused21}, {"frame CA 21"}, 0},
        {"RefusedPackageOf21BytesThenAFrame",
         {concat({refused21, a2})},
         {"frame CA 21", "frame A2 39"},
         0},
        {"RefusedPackageOf26BytesTakenAt24",
         {concat({refused26, a2})},
         {"frame CA 24", "frame A2 39"},
         0},
        {"RefusedPackageWaitsAt21UnlessItIsAFrame", {cut(refused26, 0, 21)}, {}, 21},
        {"RefusedPackageWithABadTrailer", {refused26BadTrailer}, {"bad 24"}, 0},
        {"LongestPackage", {big}, {"frame CA 4107"}, 0},
        {"LongestPackageOneByteShort", {cut(big, 0, big.size() - 1)}, {}, big.size() - 1},
    };
}

class Reassembler : public ::testing::TestWithParam<ReassemblyCase> {};

TEST_P(Reassembler, HandsOutWholeFramesAndRejectedRuns) {
    const ReassemblyCase& c = GetParam();
    // The reads joined into one stream, against which the recorder checks that every frame and
    // rejected run is the stream's own bytes at its offset.
    const Bytes stream = [&] {
        Bytes all;
        for (const Bytes& read : c.reads)
            all.insert(all.end(), read.begin(), read.end());
        return all;
    }();
    HandedOut recorder(stream);
    FrameReassembler reassembler(recorder);
    // Linked after construction so the handlers can read consumed() and clear the reassembler.
    recorder.reassembler = &reassembler;
    for (const Bytes& read : c.reads)
        reassembler.feed(read);
    EXPECT_EQ(recorder.events, c.events);
    EXPECT_EQ(reassembler.held().size(), c.held);
    EXPECT_EQ(reassembler.consumed() + reassembler.held().size(), stream.size())
        << "every byte is held or has left the buffer, once";
}

INSTANTIATE_TEST_SUITE_P(Streams, Reassembler, ::testing::ValuesIn(reassemblyCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ReassemblerSplits, EverySplitPointGivesWhatTheWholeStreamGives) {
    // Noise, a bad A2, the 21- and 26-byte refused forms with an unknown E2 between them, a
    // 51-byte package (27 + 3 * 8), a B2, and the start of a header that stays held.
    const Bytes stream =
        concat({Bytes{0x55, 0x01}, withBadChecksum(deviceInfoResponse(kSn)), response(kSn, 0xCA, 0),
                response(kSn, 0xE2, 1, Bytes(4, 0x11)), response(kSn, 0xCA, 0, Bytes(5, 0)),
                packageResponse(kSn, 2, 1, 1, 3),
                recordParamsResponse(kSn, protocol::RecordParams{}, 1, 1), Bytes{0x01, 0x16}});
    // Reference run: the whole stream in one feed must give these six events and hold the final 01
    // 16, the leading 55 01 yielding no event.
    HandedOut whole(stream);
    FrameReassembler reference(whole);
    whole.reassembler = &reference;
    reference.feed(stream);
    ASSERT_EQ(whole.events,
              (std::vector<std::string>{"bad 39", "frame CA 21", "unknown 22", "frame CA 24",
                                        "frame CA 51", "frame B2 133"}));
    ASSERT_EQ(reference.held().size(), 2u);

    // Runs from 0 to the full size inclusive, so at the ends one of the two reads is empty and
    // feed must accept an empty span; every other point splits some header, frame or rejected run.
    for (std::size_t at = 0; at <= stream.size(); ++at) {
        SCOPED_TRACE(testing::Message() << "split at " << at);
        HandedOut split(stream);
        FrameReassembler reassembler(split);
        split.reassembler = &reassembler;
        reassembler.feed(cut(stream, 0, at));
        reassembler.feed(cut(stream, at, stream.size()));
        EXPECT_EQ(split.events, whole.events);
        EXPECT_EQ(reassembler.held().size(), reference.held().size());
    }
}

// Only the first frame may appear: its handler clears the reassembler, so the bad A2 and the B2
// behind it in the same feed are never handed out and nothing stays held.
TEST(ReassemblerHandler, AClearInTheHandlerEndsTheStream) {
    // The link session clears it when a response makes it close the port: nothing after that
    // response may be handed out.
    const Bytes stream = concat({deviceInfoResponse(kSn), withBadChecksum(deviceInfoResponse(kSn)),
                                 recordParamsResponse(kSn, protocol::RecordParams{}, 1, 1)});
    HandedOut recorder(stream);
    FrameReassembler reassembler(recorder);
    recorder.reassembler = &reassembler;
    recorder.clearAfterFrames = 1;
    reassembler.feed(stream);
    EXPECT_EQ(recorder.events, std::vector<std::string>{"frame A2 39"});
    EXPECT_TRUE(reassembler.held().empty());
}

// flush() reports the 30 held bytes once as "incomplete 30"; the second flush finds nothing held
// and reports nothing, and a whole A2 fed afterwards comes out normally.
TEST(ReassemblerFlush, HandsOutWhatIsHeldOnceAsIncomplete) {
    const Bytes a2 = deviceInfoResponse(kSn);
    // The recorder's stream is the 30 flushed bytes followed by the whole A2, so the offsets of
    // both events are verified.
    const Bytes stream = concat({cut(a2, 0, 30), a2});
    HandedOut recorder(stream);
    FrameReassembler reassembler(recorder);
    recorder.reassembler = &reassembler;
    reassembler.feed(cut(a2, 0, 30));
    reassembler.flush();
    reassembler.flush();
    reassembler.feed(a2);
    EXPECT_EQ(recorder.events, (std::vector<std::string>{"incomplete 30", "frame A2 39"}));
}

}  // namespace
}  // namespace sorvane::test
