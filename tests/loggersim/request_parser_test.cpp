// Cutting requests out of a noisy line.

#include <gtest/gtest.h>

#include "protocol/frame.h"
#include "protocol/payloads.h"
#include "request_parser.h"

namespace loggersim {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Builds a complete request frame into a buffer of the largest request size, then shrinks it to
// the length buildRequest reports. Every serial here goes through fromText, even an empty one.
Bytes request(std::string_view sn, std::uint8_t code, Bytes payload = {}) {
    Bytes out(protocol::kMaxRequestLength);
    out.resize(protocol::buildRequest(out, protocol::SerialNumber::fromText(sn), code, payload));
    return out;
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const auto& p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

// Takes the frame by value, so the caller's copy stays intact. It flips bit 0x40 of one byte,
// enough to spoil a checksum, trailer or serial byte without changing the frame's length.
Bytes corrupted(Bytes frame, std::size_t index) {
    frame[index] ^= 0x40;
    return frame;
}

// Keeps only what the parser decided: serial text, code and payload size. The defaulted == lets
// whole expected sequences be compared with one EXPECT_EQ.
struct Parsed {
    std::string serial;
    int code;
    std::size_t payloadSize;
    bool operator==(const Parsed&) const = default;
};

// Feeds the stream one byte at a time, as a line delivers it. One feed may release several
// requests at once, as the stray-header case shows, so each call's result is walked in full. The
// reject count is read only after the last byte.
std::vector<Parsed> parseAll(const Bytes& stream, int* rejected = nullptr) {
    RequestParser parser;
    std::vector<Parsed> out;
    for (std::uint8_t b : stream) {
        for (const auto& r : parser.feed(b)) {
            out.push_back({std::string(r.serial.text()), r.code, r.payload.size()});
        }
    }
    if (rejected)
        *rejected = parser.rejected();
    return out;
}

TEST(RequestParser, FindsRequestsInNoisyStreams) {
    const Bytes info = request("AAAAAAAAAA", protocol::READ_DEVICE_INFO);
    const Bytes wireless = request("BBBBBBBBBB", protocol::WRITE_WIRELESS_PARAMS,
                                   Bytes(protocol::kWirelessParamsSize, 0x01));
    const Bytes package = request("CCCCCCCCCC", protocol::UPLOAD_RECORD_PACKAGE, {2, 0});
    const Parsed infoParsed{"AAAAAAAAAA", 0xA1, 0};
    const Parsed wirelessParsed{"BBBBBBBBBB", 0xB7, 156};
    const Parsed packageParsed{"CCCCCCCCCC", 0xC9, 2};
    // A header that does not start a frame: an unknown code follows it.
    const Bytes falseHeader = {0x01, 0x16, 0x7B, 0x28, 'X', 'X', 'X', 'X',
                               'X',  'X',  'X',  'X',  'X', 'X', 0x42};
    struct Case {
        const char* name;
        Bytes stream;
        std::vector<Parsed> expected;
        int rejected;
    };
    // "bad checksum skipped" corrupts index 15, four bytes before the end of the 19-byte info
    // frame that the "plain" case parses.
    const std::vector<Case> cases = {
        {"plain", info, {infoParsed}, 0},
        {"back to back",
         concat({info, wireless, package}),
         {infoParsed, wirelessParsed, packageParsed},
         0},
        {"noise before",
         concat({Bytes{0x00, 0x01, 0x16, 0xFF, 0x01, 0x7E}, package}),
         {packageParsed},
         0},
        {"payload full of header bytes",
         request("DDDDDDDDDD", protocol::WRITE_RECORD_PARAMS,
                 [] {
                     // Builds a payload of 26 × 4 = 104 bytes, each group a copy of the frame
                     // header, so the parser must trust the declared length rather than resync on
                     // every header it sees inside the payload.
                     Bytes b;
                     for (int i = 0; i < 26; ++i)
                         b.insert(b.end(), {1, 0x16, 0x7B, 0x28});
                     return b;
                 }()),
         {{"DDDDDDDDDD", 0xB3, 104}},
         0},
        {"bad checksum skipped", concat({corrupted(info, 19 - 4), package}), {packageParsed}, 1},
        {"bad trailer skipped",
         concat({corrupted(wireless, wireless.size() - 1), info}),
         {infoParsed},
         1},
        {"serial corrupted", concat({corrupted(package, 6), info}), {infoParsed}, 1},
        {"unknown code skipped", concat({falseHeader, info}), {infoParsed}, 0},
        // A stray header with a long request's code holds the requests behind it until its
        // length has arrived; judged bad then, it gives them all back.
        {"requests behind a stray header",
         concat({Bytes{0x01, 0x16, 0x7B, 0x28, 'E', 'E', 'E', 'E', 'E', 'E', 'E', 'E', 'E', 'E',
                       protocol::WRITE_RECORD_PARAMS},
                 info, package, Bytes(80, 0x00)}),
         {infoParsed, packageParsed},
         1},
        {"truncated request waits", Bytes(info.begin(), info.end() - 1), {}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int rejected = 0;
        EXPECT_EQ(parseAll(c.stream, &rejected), c.expected);
        // The expected reject counts are only minimums: noise around a bad frame may also count as
        // rejected.
        EXPECT_GE(rejected, c.rejected);
    }
}

// After one whole frame, held() must be zero, so the parser keeps no bytes of a request it has
// already returned.
TEST(RequestParser, KeepsPayloadBytes) {
    RequestParser parser;
    const Bytes frame = request("AAAAAAAAAA", protocol::SET_WORK_STATE, {2});
    std::vector<Request> got;
    for (std::uint8_t b : frame) {
        for (auto& r : parser.feed(b))
            got.push_back(std::move(r));
    }
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].payload, Bytes{2});
    EXPECT_EQ(parser.held(), 0u);
}

}  // namespace
}  // namespace loggersim
