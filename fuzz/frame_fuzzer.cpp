// libFuzzer target for the protocol library, the server's response decoder, the desktop's
// reassembly and its log reader: the FrameAssembler fed an arbitrary byte stream with an arbitrary
// awaited code, the server decoder that fills a logger record, every payload decoder on arbitrary
// spans, the desktop's FrameReassembler fed the stream whole and in random pieces, and the `.lls`
// reader with the plot's zoom and click and the data list's cells on the log it loaded. Any broken
// invariant aborts, so the fuzzer reports it as a crash.
//
// Input layout: byte 0 is the awaited response code (and the record format / name limit for the
// decoders, the language and plot width for the log, the seed of the reassembler's pieces), the
// rest is the received stream, the decoders' input and the `.lls` file.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <span>
#include <vector>

#include "protocol/assembler.h"
#include "protocol/frame.h"
#include "protocol/payloads.h"
#include "protocol/samples.h"
#include "quenwick/logger_record.h"
#include "sorvane/completion_length.h"
#include "sorvane/data_list_cells.h"
#include "sorvane/frame_reassembler.h"
#include "sorvane/loaded_log.h"
#include "sorvane/plot_interaction.h"

namespace {

using namespace protocol;

/// Any reading of a stamp will do: the decoder only carries the result.
std::time_t stampAsIs(std::uint32_t stamp) {
    return static_cast<std::time_t>(stamp);
}

#define FUZZ_CHECK(cond)                                                                  \
    do {                                                                                  \
        if (!(cond)) {                                                                    \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            std::abort();                                                                 \
        }                                                                                 \
    } while (0)

/// True when a frame's length is one the response-length rules can produce for it.
bool lengthAllowed(std::span<const std::uint8_t> f) {
    const std::uint8_t code = f[14];
    const std::uint8_t status = f[15];
    const auto first = expectedLength(code, status);
    if (!first)
        return false;
    if (static_cast<int>(f.size()) == *first)
        return true;
    if (status != 1)
        return false;
    if (code == 0xC2)
        return static_cast<int>(f.size()) == refineCurrentSampleLength(f[19]);
    if (code == 0xCA)
        return static_cast<int>(f.size()) == refinePackageLength(f[16], f[21]);
    return false;
}

class CheckingDecoder : public FrameDecoder {
public:
    explicit CheckingDecoder(std::uint8_t awaited) : awaited_(awaited) {}

    void decodeFrame(std::span<const std::uint8_t> frame) override {
        FUZZ_CHECK(frame.size() >= 21);
        FUZZ_CHECK(static_cast<int>(frame.size()) <= kAssemblerBufferSize);
        FUZZ_CHECK(frameIsValid(frame));
        FUZZ_CHECK(frame[14] == awaited_);
        FUZZ_CHECK(frame[15] != 0);
        FUZZ_CHECK(lengthAllowed(frame));
        quenwick::decodeServerResponse(frame, record, stampAsIs);
        FUZZ_CHECK(record.sampleCount >= 0 && record.sampleCount <= kMaxSamples);
        ++calls;
    }

    quenwick::LoggerRecord record;
    int calls = 0;

private:
    std::uint8_t awaited_;
};

// The checks run after every byte; instrumenting their comparisons would cost more than the
// feed they check and tell the fuzzer nothing about the library.
__attribute__((no_sanitize("coverage"))) void fuzzAssembler(std::uint8_t awaited,
                                                            std::span<const std::uint8_t> stream) {
    CheckingDecoder decoder(awaited);
    std::strcpy(decoder.record.serialNumber, "*00000001*");
    FrameAssembler assembler(&decoder);
    // Each byte once. Streams longer than the buffer, which make the held bytes move back to its
    // front, are the unit tests' part: inputs that long would slow every run down.
    for (std::uint8_t byte : stream) {
        const int before = decoder.calls;
        const FeedResult r = assembler.feed(byte, awaited);
        FUZZ_CHECK(assembler.start() >= 0);
        FUZZ_CHECK(assembler.count() >= 0);
        FUZZ_CHECK(assembler.start() + assembler.count() <= kAssemblerBufferSize);
        FUZZ_CHECK(!r.accepted || r.matched);
        FUZZ_CHECK(decoder.calls == before + (r.accepted ? 1 : 0));
        if (r.matched)
            FUZZ_CHECK(assembler.count() == 0 && !assembler.started());
        if (assembler.started())
            FUZZ_CHECK(assembler.count() >= 4);
    }
}

void fuzzSampleRecord(std::span<const std::uint8_t> data, int format) {
    const SampleRecord s = decodeSampleRecord(data, format);
    const auto size = static_cast<std::size_t>(recordSize(format));
    if (data.size() < size) {
        FUZZ_CHECK(s == SampleRecord{});
        return;
    }
    std::uint8_t out[16];
    encodeSampleRecord(s, format, std::span(out, size));
    FUZZ_CHECK(decodeSampleRecord(std::span(out, size), format) == s);
}

void fuzzDecoders(std::uint8_t selector, std::span<const std::uint8_t> data) {
    fuzzSampleRecord(data, selector);
    fuzzSampleRecord(data, static_cast<std::int8_t>(selector));

    if (data.size() >= kDeviceInfoSize) {
        const DeviceInfo info = decodeDeviceInfo(data.first<kDeviceInfoSize>());
        FUZZ_CHECK(info.model.size() <= 8 && info.firmwareVersion.size() <= 6);
        std::array<std::uint8_t, kDeviceInfoSize> block{};
        encodeDeviceInfo(info, block);
        FUZZ_CHECK(decodeDeviceInfo(block) == info);
    }
    if (data.size() >= kRecordParamsSize) {
        const int maxUnits = selector % 20;
        const RecordParams p = decodeRecordParams(data.first<kRecordParamsSize>(), maxUnits);
        FUZZ_CHECK(static_cast<int>(p.name.size()) <= std::min(maxUnits, 16));
        std::array<std::uint8_t, kRecordParamsSize> block{};
        encodeRecordParams(p, block);
        FUZZ_CHECK(decodeRecordParams(block, maxUnits) == p);
        // A timing start parameter the page did not touch goes back as it was read, whatever
        // its "hours" (UBSan watches the packing's arithmetic).
        FUZZ_CHECK(packStartParameter(unpackStartParameter(p.startParameter)) == p.startParameter);
    }
    if (data.size() >= kWirelessParamsSize) {
        const WirelessParams p = decodeWirelessParams(data.first<kWirelessParamsSize>());
        std::array<std::uint8_t, kWirelessParamsSize> block{};
        encodeWirelessParams(p, block);
        FUZZ_CHECK(decodeWirelessParams(block) == p);
    }

    // The desktop rule on the whole span and on a prefix of every interesting length.
    for (std::size_t n :
         {data.size(), std::size_t{15}, std::size_t{16}, std::size_t{20}, std::size_t{22}}) {
        if (n > data.size())
            continue;
        const int len = sorvane::desktopCompletionLength(data.first(n));
        FUZZ_CHECK(len == sorvane::kDesktopReceiveLimit || (len >= 21 && len <= 27 + 255 * 16));
    }

    // The server decoder straight on the bytes, validated or not: it must stay inside them.
    quenwick::LoggerRecord record;
    std::strcpy(record.serialNumber, "*00000002*");
    quenwick::decodeServerResponse(data, record, stampAsIs);
    FUZZ_CHECK(record.sampleCount >= 0 && record.sampleCount <= kMaxSamples);
    if (data.size() >= 21 && data.size() <= 600) {
        // A valid response built from the same code, status and payload bytes, fed alone to a
        // fresh assembler: when the length rules give exactly its length, its last byte
        // completes it and no byte before does.
        std::array<std::uint8_t, 640> frame{};
        const std::uint8_t code = data[14];
        const std::uint8_t status = data[15];
        const std::size_t n = buildResponse(frame, SerialNumber::fromText("QW00000042"), code,
                                            status, data.subspan(16, data.size() - 21));
        FUZZ_CHECK(n == data.size());
        const std::span<const std::uint8_t> f(frame.data(), n);
        FUZZ_CHECK(frameIsValid(f));
        std::optional<int> predicted = expectedLength(code, status);
        if (predicted && status == 1 && code == 0xC2)
            predicted = refineCurrentSampleLength(f[19]);
        if (predicted && status == 1 && code == 0xCA)
            predicted = refinePackageLength(f[16], f[21]);
        if (predicted && static_cast<std::size_t>(*predicted) == n) {
            CheckingDecoder decoder(code);
            FrameAssembler assembler(&decoder);
            for (std::size_t i = 0; i < n; ++i) {
                const FeedResult r = assembler.feed(f[i], code);
                FUZZ_CHECK(r.matched == (i + 1 == n));
                if (r.matched)
                    FUZZ_CHECK(r.accepted == (status != 0));
            }
            FUZZ_CHECK(decoder.calls == (status != 0 ? 1 : 0));
        }
    }
}

/// The length the desktop decides for the bytes held, with its 21-byte package refusal.
int reassemblyLength(std::span<const std::uint8_t> held) {
    if (held.size() >= 21 && held[14] == UPLOAD_RECORD_PACKAGE_RESPONSE && held[15] == 0 &&
        frameIsValid(held.first(21)))
        return 21;
    return sorvane::desktopCompletionLength(held);
}

bool startsWithHeader(std::span<const std::uint8_t> bytes) {
    const std::size_t n = std::min(bytes.size(), kHeader.size());
    return std::equal(kHeader.begin(), kHeader.begin() + static_cast<std::ptrdiff_t>(n),
                      bytes.begin());
}

/// One thing handed out: where in the stream it starts, how long it is, and what it is.
struct HandedOut {
    std::uint64_t at = 0;
    std::size_t size = 0;
    int kind = 0;  ///< 0 a frame, else 1 + the Rejection
    bool operator==(const HandedOut&) const = default;
};

/// Checks everything the reassembler hands out against the stream it was fed.
class CheckingSink final : public sorvane::ReassemblySink {
public:
    explicit CheckingSink(std::span<const std::uint8_t> stream) : stream_(stream) {}

    void frameReassembled(std::span<const std::uint8_t> frame) override {
        FUZZ_CHECK(frame.size() >= 21);
        const bool refusedAt24 = frame.size() == 24 &&
                                 frame[14] == UPLOAD_RECORD_PACKAGE_RESPONSE && frame[15] == 0 &&
                                 frame[21] == checksum(frame.subspan(4, 17)) &&
                                 frame[22] == kTrailer[0] && frame[23] == kTrailer[1];
        FUZZ_CHECK(frameIsValid(frame) || refusedAt24);
        FUZZ_CHECK(static_cast<int>(frame.size()) == reassemblyLength(frame));
        // The reassembler has moved past the frame before it calls; a frame never reaches back
        // into bytes an earlier frame took.
        const std::uint64_t at = reassembler->consumed() - frame.size();
        FUZZ_CHECK(at >= framesEnd_);
        framesEnd_ = at + frame.size();
        record(at, frame, 0);
    }

    void bytesRejected(std::span<const std::uint8_t> bytes, sorvane::Rejection why) override {
        FUZZ_CHECK(why == sorvane::Rejection::UnknownCode || why == sorvane::Rejection::BadFrame);
        FUZZ_CHECK(startsWithHeader(bytes) && bytes.size() >= 16);
        const int length = reassemblyLength(bytes);
        if (why == sorvane::Rejection::UnknownCode)
            FUZZ_CHECK(bytes.size() == 22 && length == sorvane::kDesktopReceiveLimit);
        else
            FUZZ_CHECK(static_cast<int>(bytes.size()) == length);
        // Only the first byte has left the buffer; the search goes on from the second.
        const std::uint64_t at = reassembler->consumed() - 1;
        FUZZ_CHECK(at >= framesEnd_);
        record(at, bytes, 1 + static_cast<int>(why));
    }

    sorvane::FrameReassembler* reassembler = nullptr;
    std::vector<HandedOut> handedOut;

private:
    void record(std::uint64_t at, std::span<const std::uint8_t> bytes, int kind) {
        FUZZ_CHECK(at + bytes.size() <= stream_.size());
        FUZZ_CHECK(std::equal(bytes.begin(), bytes.end(),
                              stream_.begin() + static_cast<std::ptrdiff_t>(at)));
        FUZZ_CHECK(handedOut.empty() || at > handedOut.back().at);
        handedOut.push_back({at, bytes.size(), kind});
    }

    std::span<const std::uint8_t> stream_;
    std::uint64_t framesEnd_ = 0;
};

/// Feeds the stream in pieces whose sizes come from seed (0: whole) and checks, after every
/// piece, that each byte is held or gone exactly once and that nothing decidable is left held.
std::vector<HandedOut> reassemble(std::span<const std::uint8_t> stream, std::uint32_t seed) {
    CheckingSink sink(stream);
    sorvane::FrameReassembler reassembler(sink);
    sink.reassembler = &reassembler;
    std::size_t fed = 0;
    while (fed < stream.size()) {
        std::size_t piece = stream.size() - fed;
        if (seed != 0) {
            seed = seed * 1103515245u + 12345u;
            // Mostly short pieces, now and then a long one.
            const std::uint32_t r = seed >> 16;
            piece = std::min<std::size_t>(piece, 1 + (r % 8 == 0 ? r % 600 : r % 24));
        }
        reassembler.feed(stream.subspan(fed, piece));
        fed += piece;
        const auto held = reassembler.held();
        FUZZ_CHECK(reassembler.consumed() + held.size() == fed);
        FUZZ_CHECK(held.size() < sorvane::FrameReassembler::kBufferSize);
        FUZZ_CHECK(startsWithHeader(held));
        if (held.size() >= 16) {
            const int length = reassemblyLength(held);
            FUZZ_CHECK(length == sorvane::kDesktopReceiveLimit ? held.size() < 22
                                                               : held.size() < std::size_t(length));
        }
    }
    return sink.handedOut;
}

// The stream whole and in two random chunkings: the pieces never change what is handed out.
void fuzzReassembler(std::uint8_t selector, std::span<const std::uint8_t> stream) {
    const std::vector<HandedOut> whole = reassemble(stream, 0);
    const auto seed = static_cast<std::uint32_t>(selector) << 16 | std::uint32_t(stream.size());
    FUZZ_CHECK(reassemble(stream, seed | 1) == whole);
    FUZZ_CHECK(reassemble(stream, ~seed) == whole);
}

void fuzzLogReader(std::uint8_t selector, std::span<const std::uint8_t> file) {
    using namespace sorvane;
    LoadedLog log;
    const OpenOutcome out = log.loadBytes(file, selector & 1);
    if (file.size() < 2) {
        FUZZ_CHECK(out.status == OpenStatus::TooShort);
        return;
    }
    FUZZ_CHECK(out.status == OpenStatus::Loaded || out.status == OpenStatus::NoData);
    const std::size_t size = recordSize(file[0] & 15);
    const std::size_t whole = file.size() >= 33 ? (file.size() - 33) / size : 0;
    FUZZ_CHECK(out.recordCount == whole);
    FUZZ_CHECK(log.sampleCount() == out.acceptedCount && out.acceptedCount <= whole);
    FUZZ_CHECK(!log.loggerName.empty());
    for (std::size_t i = 1; i < log.sampleCount(); ++i)
        FUZZ_CHECK(log.stamp(i) > log.stamp(i - 1));
    FUZZ_CHECK(log.view().first == 0 && log.view().count == log.sampleCount());
    if (log.empty())
        return;
    FUZZ_CHECK(log.axisMax - log.axisMin >= 20);
    FUZZ_CHECK(log.axisMax % 10 == 0 && log.axisMin % 10 == 0);

    // Zoom and click with coordinates taken from the file's last bytes, repeated until the view
    // cannot shrink further; every view stays inside the samples.
    const PlotGeometry plot{static_cast<int>(selector) * 8, 300};
    std::size_t k = file.size();
    for (int step = 0; step < 8 && k >= 2; ++step, k -= 2) {
        const int press = file[k - 2] * 4 - 40;
        const int release = file[k - 1] * 4 - 40;
        const ReleaseOutcome r = releaseLeftButton(log, plot, press, release);
        FUZZ_CHECK(r.view.first + r.view.count <= log.sampleCount());
        FUZZ_CHECK(!r.zoomed || r.view.first >= log.view().first);
        if (r.clickedPoint) {
            FUZZ_CHECK(*r.clickedPoint < log.pointCount());
            FUZZ_CHECK(r.selectedSample.has_value() && *r.selectedSample < log.sampleCount());
            const RowSelection rows =
                selectRow(log.previousSelected, *r.selectedSample, log.sampleCount());
            FUZZ_CHECK(rows.visibleRow < log.sampleCount());
        }
        if (r.zoomed)
            log.setView(r.view);
        for (std::size_t j = 0; j < log.pointCount(); j += 1 + log.pointCount() / 4) {
            const float x = log.pointX(j);
            FUZZ_CHECK(x > 0 && x <= 1);
            for (int s = 0; s < kSeriesCount; ++s)
                (void)log.pointY(j, static_cast<Series>(s));
        }
    }
    for (int col = -1; col <= kDataListColumns; ++col) {
        (void)dataListCell(log, 0, col);
        (void)dataListCell(log, log.sampleCount() - 1, col);
        FUZZ_CHECK(dataListCell(log, log.sampleCount(), col).empty());
    }
}

}  // namespace

// Decoding converts logger time stamps to and from local time; without TZ the C library looks at
// /etc/localtime again on every conversion, a file-system call per input that has nothing to do
// with the code under test.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    ::setenv("TZ", "UTC0", 1);
    ::tzset();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1)
        return 0;
    const std::uint8_t selector = data[0];
    const std::span<const std::uint8_t> rest(data + 1, size - 1);
    fuzzAssembler(selector, rest);
    fuzzDecoders(selector, rest);
    fuzzReassembler(selector, rest);
    fuzzLogReader(selector, rest);
    return 0;
}
