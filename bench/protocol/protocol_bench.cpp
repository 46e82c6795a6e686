// FrameAssembler::feed throughput over a mixed stream, and sample record decoding.

#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <random>
#include <vector>

#include "platform/local_time.h"
#include "protocol/assembler.h"
#include "protocol/frame.h"
#include "protocol/samples.h"
#include "quenwick/logger_record.h"

namespace {

using namespace protocol;
using Bytes = std::vector<std::uint8_t>;

const SerialNumber kSerial = SerialNumber::fromText("QW00000042");

void appendResponse(Bytes& out, std::uint8_t code, const Bytes& payload) {
    std::array<std::uint8_t, 4200> buf{};
    const std::size_t n = buildResponse(buf, kSerial, code, 1, payload);
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
}

Bytes recordBytes(int format, int count, std::mt19937& rng) {
    const int size = recordSize(format);
    Bytes out(static_cast<std::size_t>(size * count));
    for (int i = 0; i < count; ++i) {
        SampleRecord s{packTime({2016, 11, 4, 19, 27, i % 60}),
                       {static_cast<std::int32_t>(rng() % 600) - 200,
                        static_cast<std::int32_t>(rng() % 1000), 0, 0}};
        encodeSampleRecord(s, format, std::span(out).subspan(static_cast<std::size_t>(i * size)));
    }
    return out;
}

/// Current samples of both record sizes, packages of 0 to 64 records, and stretches of noise
/// (about a tenth of the bytes) between them. Every frame is for code 0xC2 or 0xCA.
struct MixedStream {
    Bytes bytes;
    int frames = 0;
};

MixedStream makeMixedStream() {
    std::mt19937 rng(2016);
    MixedStream s;
    while (s.bytes.size() < (1u << 20)) {
        const int what = static_cast<int>(rng() % 4);
        if (what == 0) {
            const int format = rng() % 2 ? 2 : 5;
            Bytes p{1, 3, 1, static_cast<std::uint8_t>(format)};
            const Bytes r = recordBytes(format, 1, rng);
            p.insert(p.end(), r.begin(), r.end());
            p.insert(p.end(), {0x10, 0x00, 0x02, 0x00});
            appendResponse(s.bytes, 0xC2, p);
        } else {
            const int format = rng() % 2 ? 1 : 4;
            const int count = static_cast<int>(rng() % (format < 3 ? 65 : 33));
            Bytes p{static_cast<std::uint8_t>(format), 9, 0, 1, 0,
                    static_cast<std::uint8_t>(count)};
            const Bytes r = recordBytes(format, count, rng);
            p.insert(p.end(), r.begin(), r.end());
            appendResponse(s.bytes, 0xCA, p);
        }
        ++s.frames;
        const int noise = static_cast<int>(rng() % 64);
        for (int i = 0; i < noise; ++i) {
            const auto b = static_cast<std::uint8_t>(rng());
            s.bytes.push_back(b == 0x01 ? 0x02 : b);
        }
    }
    return s;
}

class CountingDecoder : public FrameDecoder {
public:
    void decodeFrame(std::span<const std::uint8_t> frame) override { bytes += frame.size(); }
    std::size_t bytes = 0;
};

/// The server's receive path, every byte through feed, awaiting 0xC2: current samples are
/// matched and handed to a decoder that only counts, packages are validated and swallowed.
void BM_FeedMixedStream(benchmark::State& state) {
    const MixedStream stream = makeMixedStream();
    CountingDecoder decoder;
    FrameAssembler assembler(&decoder);
    std::int64_t matched = 0;
    for (auto _ : state) {
        for (std::uint8_t b : stream.bytes) {
            const FeedResult r = assembler.feed(b, 0xC2);
            matched += r.matched;
        }
        benchmark::DoNotOptimize(decoder.bytes);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(stream.bytes.size()));
    state.counters["frames/s"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * stream.frames, benchmark::Counter::kIsRate);
    state.counters["matched/iter"] =
        static_cast<double>(matched) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_FeedMixedStream)->Unit(benchmark::kMillisecond);

/// The same stream through an assembler whose decoder runs the server's response decoder.
void BM_FeedAndDecodeMixedStream(benchmark::State& state) {
    const MixedStream stream = makeMixedStream();
    struct ServerDecoder : FrameDecoder {
        void decodeFrame(std::span<const std::uint8_t> frame) override {
            if (frame[14] == 0xCA)
                record.sampleCount = 0;
            quenwick::decodeServerResponse(frame, record, platform::stampToLocalTime);
        }
        quenwick::LoggerRecord record;
    };
    static ServerDecoder decoder;  // LoggerRecord is large; keep it off the stack
    FrameAssembler assembler(&decoder);
    for (auto _ : state) {
        for (std::size_t i = 0; i < stream.bytes.size(); ++i) {
            // Await 0xCA so that packages are matched and decoded.
            assembler.feed(stream.bytes[i], 0xCA);
        }
        benchmark::DoNotOptimize(decoder.record.sampleCount);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(stream.bytes.size()));
}
BENCHMARK(BM_FeedAndDecodeMixedStream)->Unit(benchmark::kMillisecond);

/// decodeSampleRecord over a block of records of one format.
void BM_DecodeSampleRecord(benchmark::State& state) {
    const int format = static_cast<int>(state.range(0));
    std::mt19937 rng(7);
    constexpr int kRecords = 4096;
    const Bytes block = recordBytes(format, kRecords, rng);
    const auto size = static_cast<std::size_t>(recordSize(format));
    for (auto _ : state) {
        std::int64_t sum = 0;
        for (std::size_t off = 0; off < block.size(); off += size) {
            const SampleRecord s = decodeSampleRecord(std::span(block).subspan(off, size), format);
            sum += s.values[0] + s.values[3] + s.stamp;
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * kRecords);
}
BENCHMARK(BM_DecodeSampleRecord)->Arg(1)->Arg(2)->Arg(3)->Arg(4)->Arg(5);

/// Decoding plus the stamp's conversion to a local calendar time, as the server does per sample.
void BM_DecodeSampleRecordWithLocalTime(benchmark::State& state) {
    std::mt19937 rng(7);
    constexpr int kRecords = 1024;
    const Bytes block = recordBytes(2, kRecords, rng);
    for (auto _ : state) {
        std::int64_t sum = 0;
        for (std::size_t off = 0; off < block.size(); off += 8) {
            const SampleRecord s = decodeSampleRecord(std::span(block).subspan(off, 8), 2);
            sum += platform::stampToLocalTime(s.stamp) + s.values[0];
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * kRecords);
}
BENCHMARK(BM_DecodeSampleRecordWithLocalTime);

}  // namespace

BENCHMARK_MAIN();
