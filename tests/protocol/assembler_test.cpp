// FrameAssembler: reassembly, length decisions, resynchronisation and buffer bounds.

#include "protocol/assembler.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "test_support.h"

namespace {

using namespace protocol;
using protocol_test::Bytes;
using protocol_test::makeResponse;
using protocol_test::packagePayload;
using protocol_test::rawRecord;
using protocol_test::withBadChecksum;
using protocol_test::withBadTrailer;

// Keeps a copy of each frame handed to the decoder; the tests below show that only accepted frames
// arrive here.
class RecordingDecoder : public FrameDecoder {
public:
    void decodeFrame(std::span<const std::uint8_t> frame) override {
        frames.emplace_back(frame.begin(), frame.end());
    }
    std::vector<Bytes> frames;
};

/// Noise that never contains the header's first byte, so it can never start a frame.
Bytes noise(std::size_t n, std::uint32_t seed = 1) {
    // A fixed seed gives the same noise on each run; each byte equal to 0x01 is dropped and
    // another is drawn, so the result is exactly n bytes long.
    std::mt19937 rng(seed);
    Bytes out;
    while (out.size() < n) {
        const auto b = static_cast<std::uint8_t>(rng());
        if (b != 0x01)
            out.push_back(b);
    }
    return out;
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts)
        protocol_test::append(out, p);
    return out;
}

/// Every byte's result, in order.
struct FeedLog {
    std::vector<FeedResult> results;

    /// Index of the single byte that reported matched, or -1; fails when more than one did.
    int matchedAt() const {
        // Checks that exactly one byte completed a frame; a second match fails the test but the
        // later index is still returned.
        int at = -1;
        for (std::size_t i = 0; i < results.size(); ++i) {
            if (results[i].matched) {
                EXPECT_EQ(at, -1) << "matched twice";
                at = static_cast<int>(i);
            }
        }
        return at;
    }
    int matchCount() const {
        // Counts the matched results, unlike matchedAt which expects exactly one.
        int n = 0;
        for (const auto& r : results)
            n += r.matched;
        return n;
    }
    bool anyAccepted() const {
        for (const auto& r : results)
            if (r.accepted)
                return true;
        return false;
    }
};

// Feeds the bytes one at a time and checks after each byte that the held bytes stay inside the
// buffer; the state carries over between calls on the same assembler.
FeedLog feedAll(FrameAssembler& a, const Bytes& bytes, std::uint8_t expectedCode) {
    FeedLog log;
    for (std::uint8_t b : bytes) {
        log.results.push_back(a.feed(b, expectedCode));
        EXPECT_LE(a.start() + a.count(), kAssemblerBufferSize);
    }
    return log;
}

// The state after construction, reset(), or a frame that was judged: nothing started or held and
// no length decided.
void expectFresh(const FrameAssembler& a) {
    EXPECT_FALSE(a.started());
    EXPECT_EQ(a.start(), 0);
    EXPECT_EQ(a.count(), 0);
    EXPECT_EQ(a.expected(), kUndecided);
}

// Builds n records of the given size with consecutive stamps, as package payloads.
Bytes records(int n, int size) {
    Bytes out;
    for (int i = 0; i < n; ++i)
        protocol_test::append(out, rawRecord(size, 0x42C936C5 + i, 0x11));
    return out;
}

struct FrameCase {
    const char* name;
    Bytes frame;
    std::uint8_t code;
    std::size_t length;
};

// A response with no payload is 21 bytes, and payload bytes add to that: A2 is 21 + 18 = 39, B2 is
// 133 and B6 is 177. C2 is 37 with 8 value bytes and 45 with 16, and stays 45 for status 2. CA is
// 27 + record bytes: 3 × 8 gives 51, 32 × 16 gives 539, and status 3 stays at 539 although only 2
// records are declared. A refused CA with 5 bytes is 26.
std::vector<FrameCase> responseCases() {
    return {
        {"A2 device info", makeResponse(0xA2, 1, Bytes(18, 'x')), 0xA2, 39},
        {"A2 refused", makeResponse(0xA2, 0), 0xA2, 21},
        {"A4", makeResponse(0xA4, 1), 0xA4, 21},
        {"A6", makeResponse(0xA6, 1), 0xA6, 21},
        {"B2 record params", makeResponse(0xB2, 1, Bytes(112, 0x20)), 0xB2, 133},
        {"B2 refused", makeResponse(0xB2, 0), 0xB2, 21},
        {"B4", makeResponse(0xB4, 1), 0xB4, 21},
        {"B6 wireless params", makeResponse(0xB6, 1, Bytes(156, 0x30)), 0xB6, 177},
        {"B6 refused", makeResponse(0xB6, 0), 0xB6, 21},
        {"B8", makeResponse(0xB8, 1), 0xB8, 21},
        {"C2 kind 2", makeResponse(0xC2, 1, protocol_test::currentSamplePayload(2, Bytes(8), 5, 1)),
         0xC2, 37},
        {"C2 kind 1", makeResponse(0xC2, 1, protocol_test::currentSamplePayload(1, Bytes(8), 5, 1)),
         0xC2, 37},
        {"C2 kind 5",
         makeResponse(0xC2, 1, protocol_test::currentSamplePayload(5, Bytes(16), 5, 1)), 0xC2, 45},
        {"C2 kind 3",
         makeResponse(0xC2, 1, protocol_test::currentSamplePayload(3, Bytes(16), 5, 1)), 0xC2, 45},
        {"C2 status 2 kind 1 stays 45",
         makeResponse(0xC2, 2, protocol_test::currentSamplePayload(1, Bytes(16), 5, 1)), 0xC2, 45},
        {"C2 refused", makeResponse(0xC2, 0), 0xC2, 21},
        {"CA kind 1, 0 records", makeResponse(0xCA, 1, packagePayload(1, 1, 1, 0, {})), 0xCA, 27},
        {"CA kind 1, 3 records", makeResponse(0xCA, 1, packagePayload(1, 4, 2, 3, records(3, 8))),
         0xCA, 51},
        {"CA kind 4, 32 records",
         makeResponse(0xCA, 1, packagePayload(4, 9, 9, 32, records(32, 16))), 0xCA, 539},
        {"CA kind 2, 64 records",
         makeResponse(0xCA, 1, packagePayload(2, 1, 1, 64, records(64, 8))), 0xCA, 539},
        {"CA status 3 stays 539", makeResponse(0xCA, 3, packagePayload(1, 1, 1, 2, records(64, 8))),
         0xCA, 539},
        {"CA refused", makeResponse(0xCA, 0, Bytes(5, 0x77)), 0xCA, 26},
        {"D2", makeResponse(0xD2, 1), 0xD2, 21},
    };
}

TEST(FrameAssembler, FreshAndResetStates) {
    FrameAssembler a;
    expectFresh(a);
    const Bytes f = makeResponse(0xA2, 1, Bytes(18, 'x'));
    // 25 of the 39 bytes are fed: enough to start the frame and decide its length, but not to
    // finish it.
    for (int i = 0; i < 25; ++i)
        a.feed(f[i], 0xA2);
    EXPECT_TRUE(a.started());
    EXPECT_EQ(a.expected(), 39);
    a.reset();
    expectFresh(a);
}

TEST(FrameAssembler, CompletesEveryResponseAtItsLength) {
    for (const auto& c : responseCases()) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(c.frame.size(), c.length);
        RecordingDecoder decoder;
        FrameAssembler a(&decoder);
        const FeedLog log = feedAll(a, c.frame, c.code);
        // The match comes at the frame's last byte, never earlier or later.
        ASSERT_EQ(log.matchedAt(), static_cast<int>(c.length) - 1);
        // Byte 15 is zero in the cases made with makeResponse(code, 0); those are the refused
        // frames, matched but not accepted.
        const bool accepted = c.frame[15] != 0;
        EXPECT_EQ(log.results.back().accepted, accepted);
        if (accepted) {
            ASSERT_EQ(decoder.frames.size(), 1u);
            EXPECT_EQ(decoder.frames[0], c.frame);
        } else {
            EXPECT_TRUE(decoder.frames.empty()) << "a refused frame reached the decoder";
        }
        // Each frame, accepted or refused, leaves the assembler fresh.
        expectFresh(a);
    }
}

// With no decoder attached, matching and acceptance are still reported.
TEST(FrameAssembler, WorksWithoutDecoder) {
    FrameAssembler a;
    const FeedLog log = feedAll(a, makeResponse(0xA4, 1), 0xA4);
    EXPECT_EQ(log.matchedAt(), 20);
    EXPECT_TRUE(log.results.back().accepted);
}

TEST(FrameAssembler, LengthDecidedAtSixteenAndRefinedAtTwentyAndTwentyTwo) {
    struct Case {
        const char* name;
        Bytes frame;
        // at16 is the length decided after 16 bytes, the largest for the code; final is the length
        // after refinedAt bytes, which is 20 for C2 and 22 for CA.
        int at16, final;
        int refinedAt;
    };
    const Case cases[] = {
        {"C2 kind 2", makeResponse(0xC2, 1, protocol_test::currentSamplePayload(2, Bytes(8), 0, 0)),
         45, 37, 20},
        {"C2 kind 5",
         makeResponse(0xC2, 1, protocol_test::currentSamplePayload(5, Bytes(16), 0, 0)), 45, 45,
         20},
        {"C2 status 2 kind 2",
         makeResponse(0xC2, 2, protocol_test::currentSamplePayload(2, Bytes(16), 0, 0)), 45, 45,
         20},
        {"CA kind 1, 0 records", makeResponse(0xCA, 1, packagePayload(1, 1, 1, 0, {})), 539, 27,
         22},
        {"CA kind 4, 32 records",
         makeResponse(0xCA, 1, packagePayload(4, 1, 1, 32, records(32, 16))), 539, 539, 22},
        {"CA kind 3, 2 records", makeResponse(0xCA, 1, packagePayload(3, 1, 1, 2, records(2, 16))),
         539, 59, 22},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FrameAssembler a;
        for (int i = 0; i < c.refinedAt; ++i) {
            // Byte 14 holds the response code and serves as the expected code.
            a.feed(c.frame[i], c.frame[14]);
            const int held = i + 1;
            // The length stays undecided until 16 bytes are held, and keeps the first estimate
            // until the refining byte arrives.
            if (held < 16) {
                EXPECT_EQ(a.expected(), kUndecided) << "after " << held;
            } else if (held < c.refinedAt) {
                EXPECT_EQ(a.expected(), c.at16) << "after " << held;
            }
        }
        EXPECT_EQ(a.expected(), c.final);
    }
}

TEST(FrameAssembler, NoiseBeforeAFrameNeverReachesTheDecoder) {
    const Bytes frame = makeResponse(0xA2, 1, Bytes(18, 'm'));
    for (std::size_t n : {1u, 3u, 13u, 14u, 15u, 30u, 31u, 500u, 5000u}) {
        SCOPED_TRACE(testing::Message() << n << " bytes of noise");
        RecordingDecoder decoder;
        FrameAssembler a(&decoder);
        const Bytes junk = noise(n, static_cast<std::uint32_t>(n));
        for (std::uint8_t b : junk) {
            // Noise never starts a frame, and at most 14 bytes of it are held.
            EXPECT_FALSE(a.feed(b, 0xA2).matched);
            EXPECT_FALSE(a.started());
            EXPECT_LE(a.count(), 14);
        }
        const FeedLog log = feedAll(a, frame, 0xA2);
        EXPECT_EQ(log.matchedAt(), static_cast<int>(frame.size()) - 1);
        EXPECT_TRUE(log.results.back().accepted);
        ASSERT_EQ(decoder.frames.size(), 1u);
        EXPECT_EQ(decoder.frames[0], frame);
        expectFresh(a);
    }
}

TEST(FrameAssembler, FrameFoundAfterNoiseOfEveryLength) {
    // Every alignment of the header against the resync window, including a header that ends
    // exactly at the last held byte.
    const Bytes frame = makeResponse(0xA4, 1);
    // 41 noise lengths move the frame's start through every position against the window of held
    // bytes.
    for (std::size_t n = 0; n <= 40; ++n) {
        SCOPED_TRACE(testing::Message() << n << " bytes of noise");
        RecordingDecoder decoder;
        FrameAssembler a(&decoder);
        const FeedLog log = feedAll(a, concat({noise(n, 5), frame}), 0xA4);
        EXPECT_EQ(log.matchedAt(), static_cast<int>(n + frame.size()) - 1);
        ASSERT_EQ(decoder.frames.size(), 1u);
        EXPECT_EQ(decoder.frames[0], frame);
    }
}

// The header is recognised on its 14th byte, with the frame held from offset 0.
TEST(FrameAssembler, HeaderRecognisedOnceFourteenBytesAreHeld) {
    const Bytes frame = makeResponse(0xA4, 1);
    FrameAssembler a;
    for (int i = 0; i < 13; ++i)
        a.feed(frame[i], 0xA4);
    EXPECT_FALSE(a.started());
    a.feed(frame[13], 0xA4);
    EXPECT_TRUE(a.started());
    EXPECT_EQ(a.start(), 0);
    EXPECT_EQ(a.count(), 14);
}

TEST(FrameAssembler, ResyncKeepsOrMovesTheHeldBytes) {
    // A header found by resync stays where it is up to offset 2048 and moves to the front of
    // the buffer beyond it. Noise without a header is searched 12 bytes at a time, keeping the
    // last three; a header at a multiple of 12 is therefore seen directly at the start of the
    // held bytes, without a resync, and stays where it is.
    const Bytes frame = makeResponse(0xA4, 1);
    struct Case {
        std::size_t noise;
        bool movedToFront;
    };
    // 2040, 2100 and 3000 are multiples of 12, so those frames stay where they are even past 2048;
    // 2049, 2101 and 3001 need a resync past that limit and are moved to the front.
    const Case cases[] = {{30, false},  {1000, false}, {2041, false}, {2048, false}, {2049, true},
                          {2101, true}, {3001, true},  {2040, false}, {2100, false}, {3000, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.noise << " bytes of noise");
        FrameAssembler a;
        const Bytes stream = concat({noise(c.noise, 11), frame});
        std::size_t i = 0;
        // Bytes are fed until the header is recognised; i counts everything fed so far, noise
        // included.
        while (!a.started())
            a.feed(stream[i++], 0xA4);
        if (c.movedToFront) {
            EXPECT_EQ(a.start(), 0);
        } else {
            EXPECT_EQ(a.start(), static_cast<int>(c.noise));
        }
        // The held count equals the frame bytes fed, and recognition comes within 16 of them.
        EXPECT_EQ(a.count(), static_cast<int>(i - c.noise));
        EXPECT_LT(i, c.noise + 16);
        bool matched = false;
        while (i < stream.size())
            matched = a.feed(stream[i++], 0xA4).matched;
        EXPECT_TRUE(matched);
    }
}

TEST(FrameAssembler, NoiseEndingInHeaderFragments) {
    // Noise ending in bytes that begin a header but do not continue it.
    const Bytes frame = makeResponse(0xA4, 1);
    // Fragments of one to four bytes that begin a header and then break off, the last one with a
    // doubled first byte.
    const Bytes fragments[] = {{0x01}, {0x01, 0x16}, {0x01, 0x16, 0x7B}, {0x01, 0x01, 0x16, 0x7B}};
    for (const auto& frag : fragments) {
        SCOPED_TRACE(testing::Message() << frag.size() << " fragment bytes");
        RecordingDecoder decoder;
        FrameAssembler a(&decoder);
        const FeedLog log = feedAll(a, concat({noise(30), frag, frame}), 0xA4);
        EXPECT_EQ(log.matchCount(), 1);
        EXPECT_TRUE(log.results.back().matched);
        ASSERT_EQ(decoder.frames.size(), 1u);
        EXPECT_EQ(decoder.frames[0], frame);
    }
}

TEST(FrameAssembler, HeaderSplitAcrossReads) {
    const Bytes frame = makeResponse(0xA6, 1);
    // The first read ends after the header's first two bytes, and the second read brings the rest;
    // the partial header has to carry over from one feedAll to the next.
    const Bytes firstRead = concat({noise(9), Bytes{0x01, 0x16}});
    const Bytes secondRead(frame.begin() + 2, frame.end());
    RecordingDecoder decoder;
    FrameAssembler a(&decoder);
    const FeedLog first = feedAll(a, firstRead, 0xA6);
    EXPECT_EQ(first.matchCount(), 0);
    const FeedLog second = feedAll(a, secondRead, 0xA6);
    EXPECT_EQ(second.matchedAt(), static_cast<int>(secondRead.size()) - 1);
    ASSERT_EQ(decoder.frames.size(), 1u);
    EXPECT_EQ(decoder.frames[0], frame);
}

TEST(FrameAssembler, UnknownCodeCostsOneByte) {
    Bytes bogus = makeResponse(0x55, 1, Bytes(10, 0x33));
    RecordingDecoder decoder;
    FrameAssembler a(&decoder);
    // Fifteen bytes start the frame, since the header is whole by then.
    for (int i = 0; i < 15; ++i)
        a.feed(bogus[i], 0x55);
    EXPECT_TRUE(a.started());
    EXPECT_EQ(a.count(), 15);
    // At the 16th byte the length has to be decided; an unknown code cannot be, so only the first
    // byte is dropped and the other 15 are kept to be searched again.
    const FeedResult r = a.feed(bogus[15], 0x55);
    EXPECT_FALSE(r.matched);
    EXPECT_FALSE(a.started());
    EXPECT_EQ(a.start(), 1);
    EXPECT_EQ(a.count(), 15);
    EXPECT_EQ(a.expected(), kUndecided);

    // The rest of the bogus frame and a good frame after it.
    const Bytes good = makeResponse(0xA4, 1);
    // The rest of the bogus frame must not produce a match, and the good frame after it must.
    const FeedLog log = feedAll(a, concat({Bytes(bogus.begin() + 16, bogus.end()), good}), 0xA4);
    EXPECT_EQ(log.matchCount(), 1);
    EXPECT_TRUE(log.results.back().accepted);
    ASSERT_EQ(decoder.frames.size(), 1u);
    EXPECT_EQ(decoder.frames[0], good);
}

TEST(FrameAssembler, BadFrameFollowedDirectlyByGoodFrame) {
    const Bytes goods[] = {
        makeResponse(0xA4, 1),
        makeResponse(0xA2, 1, Bytes(18, 'q')),
        makeResponse(0xC2, 1, protocol_test::currentSamplePayload(2, Bytes(8, 0x44), 7, 2)),
        makeResponse(0xC2, 1, protocol_test::currentSamplePayload(6, Bytes(16, 0x44), 7, 2)),
        makeResponse(0xCA, 1, packagePayload(2, 3, 1, 5, records(5, 8))),
        makeResponse(0xCA, 1, packagePayload(4, 9, 9, 32, records(32, 16))),
        makeResponse(0xCA, 0, Bytes(5, 0)),
    };
    for (const auto& good : goods) {
        const std::uint8_t code = good[14];
        // Each good frame is tried once with a broken checksum and once with a broken trailer, on
        // a new assembler each time.
        for (bool trailer : {false, true}) {
            SCOPED_TRACE(testing::Message()
                         << "code 0x" << std::hex << int(code) << std::dec << " length "
                         << good.size() << (trailer ? " bad trailer" : " bad checksum"));
            const Bytes bad = trailer ? withBadTrailer(good) : withBadChecksum(good);
            RecordingDecoder decoder;
            FrameAssembler a(&decoder);
            // The bad frame is dropped a byte at a time and the remains searched again, but
            // nothing in it matches and nothing is left started.
            const FeedLog badLog = feedAll(a, bad, code);
            EXPECT_EQ(badLog.matchCount(), 0);
            EXPECT_FALSE(a.started());
            EXPECT_TRUE(decoder.frames.empty()) << "the bad frame was decoded";

            // The good frame that follows at once is still matched at its own last byte.
            const FeedLog goodLog = feedAll(a, good, code);
            EXPECT_EQ(goodLog.matchedAt(), static_cast<int>(good.size()) - 1);
            EXPECT_EQ(goodLog.results.back().accepted, good[15] != 0);
            if (good[15] != 0) {
                ASSERT_EQ(decoder.frames.size(), 1u);
                EXPECT_EQ(decoder.frames[0], good);
            } else {
                EXPECT_TRUE(decoder.frames.empty());
            }
        }
    }
}

TEST(FrameAssembler, BadChecksumDropsExactlyOneByte) {
    const Bytes bad = withBadChecksum(makeResponse(0xA4, 1));
    FrameAssembler a;
    for (std::size_t i = 0; i + 1 < bad.size(); ++i)
        a.feed(bad[i], 0xA4);
    // Twenty of 21 bytes are held before the last one arrives.
    EXPECT_EQ(a.count(), 20);
    // The checksum fails on the 21st byte: one byte is dropped, and the other 20 are kept from
    // offset 1.
    a.feed(bad.back(), 0xA4);
    EXPECT_FALSE(a.started());
    EXPECT_EQ(a.start(), 1);
    EXPECT_EQ(a.count(), 20);
    EXPECT_EQ(a.expected(), kUndecided);
}

TEST(FrameAssembler, GoodFrameOfAnotherCodeIsSwallowed) {
    const Bytes other[] = {
        makeResponse(0xB4, 1), makeResponse(0xB4, 0),
        makeResponse(0xC2, 1, protocol_test::currentSamplePayload(2, Bytes(8), 0, 0))};
    for (const auto& f : other) {
        SCOPED_TRACE(testing::Message() << "code 0x" << std::hex << int(f[14]));
        RecordingDecoder decoder;
        FrameAssembler a(&decoder);
        // A valid frame of a code other than the awaited 0xA2 is consumed whole, without a match
        // and without reaching the decoder, and leaves the assembler fresh instead of being
        // searched again.
        const FeedLog log = feedAll(a, f, 0xA2);
        EXPECT_EQ(log.matchCount(), 0);
        EXPECT_FALSE(log.anyAccepted());
        EXPECT_TRUE(decoder.frames.empty());
        expectFresh(a);

        // The awaited response that follows is still recognised.
        const Bytes awaited = makeResponse(0xA2, 1, Bytes(18, 'a'));
        const FeedLog next = feedAll(a, awaited, 0xA2);
        EXPECT_EQ(next.matchedAt(), static_cast<int>(awaited.size()) - 1);
        ASSERT_EQ(decoder.frames.size(), 1u);
        EXPECT_EQ(decoder.frames[0], awaited);
    }
}

TEST(FrameAssembler, RefusedResponseIsMatchedNotAccepted) {
    RecordingDecoder decoder;
    FrameAssembler a(&decoder);
    const Bytes f = makeResponse(0xA2, 0);
    const FeedLog log = feedAll(a, f, 0xA2);
    // A refused response still matches on its 21st byte, index 20, but is neither accepted nor
    // decoded.
    EXPECT_EQ(log.matchedAt(), 20);
    EXPECT_FALSE(log.anyAccepted());
    EXPECT_TRUE(decoder.frames.empty());
    expectFresh(a);
}

TEST(FrameAssembler, BackToBackFramesOnAContinuousStream) {
    RecordingDecoder decoder;
    FrameAssembler a(&decoder);
    std::vector<Bytes> frames;
    Bytes stream;
    for (int i = 0; i < 20; ++i) {
        // Alternating 37- and 45-byte C2 frames with no gap between them, each one found and
        // decoded in order.
        frames.push_back(makeResponse(
            0xC2, 1,
            protocol_test::currentSamplePayload(i % 2 ? 5 : 2, Bytes(i % 2 ? 16 : 8, 0x40 + i),
                                                static_cast<std::uint16_t>(i), 0)));
        protocol_test::append(stream, frames.back());
    }
    const FeedLog log = feedAll(a, stream, 0xC2);
    EXPECT_EQ(log.matchCount(), 20);
    EXPECT_EQ(decoder.frames, frames);
}

TEST(FrameAssembler, GoodFrameInsideARejectedFrameIsFoundAfterTheDrop) {
    // A 539-byte package with a bad checksum carries a complete 0xA4 frame in its record bytes.
    // Once the package is dropped the inner frame is found; it is judged one byte after its
    // length is decided, and the bytes held past it are discarded with the reset.
    const Bytes inner = makeResponse(0xA4, 1);
    Bytes recs(512, 0x22);
    // The inner frame sits at offset 100 in the record bytes of a package that will fail its
    // checksum.
    std::copy(inner.begin(), inner.end(), recs.begin() + 100);
    const Bytes outer = withBadChecksum(makeResponse(0xCA, 5, packagePayload(1, 1, 1, 64, recs)));
    ASSERT_EQ(outer.size(), 539u);
    RecordingDecoder decoder;
    FrameAssembler a(&decoder);
    const FeedLog log = feedAll(a, concat({outer, Bytes(2, 0x22)}), 0xA4);
    // The stream is 539 + 2 bytes, and the match comes at index 540, the last extra byte, not
    // where the inner frame itself ends inside the package.
    EXPECT_EQ(log.matchedAt(), 540);
    ASSERT_EQ(decoder.frames.size(), 1u);
    EXPECT_EQ(decoder.frames[0], inner);
    expectFresh(a);
}

TEST(FrameAssembler, PackageTooLargeForTheBufferIsABadFrame) {
    // Kind 4 and 255 records declare 27 + 4080 = 4107 bytes.
    const Bytes huge = makeResponse(0xCA, 1, packagePayload(4, 1, 1, 255, records(255, 16)));
    ASSERT_EQ(huge.size(), 4107u);
    RecordingDecoder decoder;
    FrameAssembler a(&decoder);
    for (int i = 0; i < 21; ++i)
        a.feed(huge[i], 0xCA);
    EXPECT_TRUE(a.started());
    // The CA length is decided at the 22nd byte; the package is too large for the buffer, so it is
    // treated as bad, one byte is dropped and 21 are kept from offset 1.
    a.feed(huge[21], 0xCA);
    EXPECT_FALSE(a.started()) << "the oversized package was not judged bad at 22 bytes";
    EXPECT_EQ(a.start(), 1);
    EXPECT_EQ(a.count(), 21);

    const Bytes good = makeResponse(0xCA, 1, packagePayload(1, 1, 1, 2, records(2, 8)));
    // The rest of the oversized package must not match, and the good package after it must.
    const FeedLog log = feedAll(a, concat({Bytes(huge.begin() + 22, huge.end()), good}), 0xCA);
    EXPECT_EQ(log.matchCount(), 1);
    EXPECT_TRUE(log.results.back().accepted);
    ASSERT_EQ(decoder.frames.size(), 1u);
    EXPECT_EQ(decoder.frames[0], good);
}

TEST(FrameAssembler, LargestPackageThatFitsIsAssembledAfterNoise) {
    // 27 + 254 * 16 = 4091 bytes; the noise before it forces the held bytes to move to the front.
    const Bytes big = makeResponse(0xCA, 1, packagePayload(4, 1, 1, 254, records(254, 16)));
    ASSERT_EQ(big.size(), 4091u);
    // With 4000 bytes of noise first, the 4091-byte package only fits once its held bytes have
    // moved to the front of the buffer.
    for (std::size_t n : {0u, 100u, 2047u, 4000u}) {
        SCOPED_TRACE(testing::Message() << n << " bytes of noise");
        RecordingDecoder decoder;
        FrameAssembler a(&decoder);
        const FeedLog log = feedAll(a, concat({noise(n, 7), big}), 0xCA);
        EXPECT_EQ(log.matchedAt(), static_cast<int>(n + big.size()) - 1);
        ASSERT_EQ(decoder.frames.size(), 1u);
        EXPECT_EQ(decoder.frames[0], big);
    }
}

TEST(FrameAssembler, LongNoiseAndManyBadFramesStayInsideTheBuffer) {
    // Noise rich in header bytes, bad frames of every length and a few good frames, checked
    // after every byte.
    std::mt19937 rng(12345);
    std::vector<Bytes> goodFrames;
    Bytes stream;
    const Bytes templates[] = {
        makeResponse(0xA4, 1),
        makeResponse(0xA2, 1, Bytes(18, 0x61)),
        makeResponse(0xB2, 1, Bytes(112, 0x20)),
        makeResponse(0xB6, 1, Bytes(156, 0x30)),
        makeResponse(0xC2, 1, protocol_test::currentSamplePayload(2, Bytes(8, 0x50), 1, 0)),
        makeResponse(0xC2, 1, protocol_test::currentSamplePayload(4, Bytes(16, 0x50), 1, 0)),
        makeResponse(0xCA, 1, packagePayload(2, 1, 1, 64, records(64, 8))),
        makeResponse(0xCA, 1, packagePayload(4, 1, 1, 200, records(200, 16))),
        makeResponse(0xCA, 2, packagePayload(4, 1, 1, 200, records(32, 16))),
        makeResponse(0xCA, 0, Bytes(5, 0)),
    };
    for (int round = 0; round < 400; ++round) {
        // In each of 400 rounds: 4 in 10 add noise, 5 in 10 add a template frame with a bad
        // checksum or trailer, and 1 in 10 adds a frame cut short.
        const int kind = static_cast<int>(rng() % 10);
        if (kind < 4) {
            // Noise built from header pieces and random bytes.
            const int n = static_cast<int>(rng() % 700);
            for (int i = 0; i < n; ++i) {
                // 4 in 6 noise bytes are one of the first four header bytes, so header fragments
                // turn up often.
                const auto r = rng() % 6;
                if (r < 4) {
                    stream.push_back(protocol_test::kHeaderBytes[r]);
                } else {
                    stream.push_back(static_cast<std::uint8_t>(rng()));
                }
            }
        } else if (kind < 9) {
            const Bytes& t = templates[rng() % std::size(templates)];
            protocol_test::append(stream, rng() % 2 ? withBadChecksum(t) : withBadTrailer(t));
        } else {
            // Cut a frame short: the header and part of the body only.
            const Bytes& t = templates[rng() % std::size(templates)];
            // The cut frame keeps between 1 and size - 1 bytes, so it is never complete.
            stream.insert(stream.end(), t.begin(), t.begin() + 1 + rng() % (t.size() - 1));
        }
    }
    FrameAssembler a;
    for (std::size_t i = 0; i < stream.size(); ++i) {
        a.feed(stream[i], 0xA4);
        // After each byte the held range stays inside the buffer, and a started frame always holds
        // at least four bytes.
        ASSERT_GE(a.start(), 0) << "byte " << i;
        ASSERT_GE(a.count(), 0) << "byte " << i;
        ASSERT_LE(a.start() + a.count(), kAssemblerBufferSize) << "byte " << i;
        if (a.started()) {
            ASSERT_GE(a.count(), 4) << "byte " << i;
        }
    }
    // Enough clean noise judges and drops whatever was left half assembled; a clean frame
    // after it is still recognised.
    feedAll(a, noise(12000, 3), 0xB8);
    EXPECT_FALSE(a.started());
    RecordingDecoder decoder;
    // The decoder is attached only now, so it records just the final frame.
    a.setDecoder(&decoder);
    const Bytes good = makeResponse(0xB8, 1);
    const FeedLog log = feedAll(a, good, 0xB8);
    EXPECT_TRUE(log.results.back().accepted);
    ASSERT_EQ(decoder.frames.size(), 1u);
    EXPECT_EQ(decoder.frames[0], good);
}

TEST(FrameAssembler, EndlessNoiseWithoutHeaderStaysInsideTheBuffer) {
    FrameAssembler a;
    const Bytes junk = noise(20000, 99);
    for (std::size_t i = 0; i < junk.size(); ++i) {
        a.feed(junk[i], 0xA2);
        ASSERT_LE(a.start() + a.count(), kAssemblerBufferSize) << "byte " << i;
        // Without a header the held bytes never grow past 14, however long the noise runs.
        ASSERT_LE(a.count(), 14) << "byte " << i;
    }
}

}  // namespace
