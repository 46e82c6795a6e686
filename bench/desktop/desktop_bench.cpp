// The desktop's loaded log at a million records: OpenFile against a bare read-and-decode loop
// (with the heap's peak), the plot fully zoomed out against a bare polyline of as many vertices
// as the reduced curves have, and one zoom step and one click.
//
// The log files are generated into a temporary folder at start and removed at exit.

#include <benchmark/benchmark.h>

#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPen>
#include <QPoint>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <new>
#include <string>
#include <vector>

#include "protocol/samples.h"
#include "sorvane/loaded_log.h"
#include "sorvane/log_render.h"

// ---- heap accounting: current and peak bytes handed out by operator new ----------------------

namespace {
// Running total of bytes currently handed out by the replaced operator new; each allocation adds
// its size and each release subtracts it.
std::atomic<std::size_t> gHeapNow{0};
// Highest value gHeapNow has reached since BM_OpenFile last reset it to the current total.
std::atomic<std::size_t> gHeapPeak{0};

void* counted(std::size_t n) {
    // Each block gets a hidden header of max_align_t size that holds the requested size. Keeping
    // the header that wide leaves the returned pointer as aligned as malloc's own.
    auto* p = static_cast<std::size_t*>(std::malloc(n + sizeof(std::max_align_t)));
    if (p == nullptr)
        throw std::bad_alloc();
    *p = n;
    // fetch_add returns the old total, so adding n gives the total including this block.
    const std::size_t now = gHeapNow.fetch_add(n) + n;
    std::size_t peak = gHeapPeak.load();
    // On failure compare_exchange_weak reloads peak with the stored value. The loop ends once
    // another thread has stored a peak at least as high, or this store succeeds.
    while (now > peak && !gHeapPeak.compare_exchange_weak(peak, now)) {
    }
    return reinterpret_cast<char*>(p) + sizeof(std::max_align_t);
}

void release(void* q) {
    if (q == nullptr)
        return;
    // Steps back over the header to recover the size written by counted, so the sized deletes can
    // ignore their own size argument.
    auto* p = reinterpret_cast<std::size_t*>(static_cast<char*>(q) - sizeof(std::max_align_t));
    gHeapNow.fetch_sub(*p);
    std::free(p);
}
}  // namespace

// Every global new and delete form below goes through counted and release, so the counters see all
// plain and array allocations.
void* operator new(std::size_t n) {
    return counted(n);
}
void* operator new[](std::size_t n) {
    return counted(n);
}
void operator delete(void* p) noexcept {
    release(p);
}
void operator delete[](void* p) noexcept {
    release(p);
}
void operator delete(void* p, std::size_t) noexcept {
    release(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    release(p);
}

namespace {

using namespace sorvane;

constexpr std::size_t kRecords = 1000000;

struct Files {
    std::string dir;
    std::string type1;  // logger type 1, record format 2: 8-byte records, one dew point
    std::string type4;  // logger type 4, record format 4: 16-byte records, two dew points
    Files() {
        std::string tmpl =
            (std::filesystem::temp_directory_path() / "desklogbench.XXXXXX").string();
        // mkdtemp rewrites the trailing XXXXXX in the buffer itself, which is why it gets the
        // string's writable data.
        dir = ::mkdtemp(tmpl.data());
        // write takes the format from the header's low four bits, so 0x12 gives format 2 and 0x44
        // gives format 4.
        type1 = write("type1.lls", 0x12);
        type4 = write("type4.lls", 0x44);
    }
    ~Files() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    std::string write(const char* name, std::uint8_t header) const {
        const int format = header & 15;
        const int size = protocol::recordSize(format);
        // A 33-byte header, then kRecords records, all zero-filled. For the 16-byte format that is
        // 33 + 16,000,000 bytes.
        std::vector<std::uint8_t> bytes(33 + kRecords * size, 0);
        bytes[0] = header;
        std::memcpy(&bytes[1], "Bench", 5);
        std::uint32_t seed = 7;
        const std::uint32_t start = protocol::packTime({2020, 1, 1, 0, 0, 0});
        for (std::size_t i = 0; i < kRecords; ++i) {
            // Linear congruential step; bits 16 and up, modulo 30, give noise from 0 to 29.
            seed = seed * 1103515245u + 12345u;
            const int noise = static_cast<int>((seed >> 16) % 30);
            // A sine of amplitude 120 with a period of about 125,664 records (2π·20000), so the
            // curves swing slowly across the log.
            const int wave = static_cast<int>(120 * std::sin(static_cast<double>(i) / 20000));
            // Stamps rise by one: the seconds field runs to 63 before it carries, which only
            // the time texts would show.
            protocol::SampleRecord r{
                start + static_cast<std::uint32_t>(i),
                {200 + wave + noise, 450 + noise + wave / 3, 50 - wave, 700 - noise}};
            // Record i is encoded in place at byte 33 + i·size.
            protocol::encodeSampleRecord(r, format, std::span(bytes).subspan(33 + i * size, size));
        }
        const std::string path = dir + "/" + name;
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
        return path;
    }
};

// Function-local static: the files are generated on the first call and removed by ~Files when
// statics are destroyed at exit.
Files& files() {
    static Files f;
    return f;
}

const std::string& fileFor(int type) {
    // Argument 1 selects the type-1 file; any other value selects the type-4 file.
    return type == 1 ? files().type1 : files().type4;
}

/// What a reader must do at least: one read of the whole file and a decode of every record.
void BM_BareReadAndDecode(benchmark::State& state) {
    const std::string& path = fileFor(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        const int fd = ::open(path.c_str(), O_RDONLY);
        // The file size comes from seeking to the end; the second seek rewinds so the read loop
        // starts at byte 0.
        const auto size = static_cast<std::size_t>(::lseek(fd, 0, SEEK_END));
        ::lseek(fd, 0, SEEK_SET);
        std::vector<std::uint8_t> buf(size);
        std::size_t got = 0;
        while (got < size) {
            const ssize_t r = ::read(fd, buf.data() + got, size - got);
            if (r <= 0)
                break;
            got += static_cast<std::size_t>(r);
        }
        ::close(fd);
        const int format = buf[0] & 15;
        const std::size_t rs = protocol::recordSize(format);
        std::vector<protocol::SampleRecord> records;
        records.reserve((size - 33) / rs);
        // The off + rs <= size bound drops any trailing bytes shorter than one record.
        for (std::size_t off = 33; off + rs <= size; off += rs)
            records.push_back(
                protocol::decodeSampleRecord(std::span(buf).subspan(off, rs), format));
        // Keeps the decoded vector observable so the decode loop cannot be optimized away.
        benchmark::DoNotOptimize(records.data());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kRecords));
}
BENCHMARK(BM_BareReadAndDecode)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond);

void BM_OpenFile(benchmark::State& state) {
    const std::string& path = fileFor(static_cast<int>(state.range(0)));
    std::size_t peak = 0;
    for (auto _ : state) {
        // The heap peak is reset to the current total while timing is paused, so the peak read
        // afterwards is this iteration's growth over before.
        state.PauseTiming();
        const std::size_t before = gHeapNow.load();
        gHeapPeak.store(before);
        state.ResumeTiming();
        {
            LoadedLog log;
            const OpenOutcome out = log.OpenFile(path, 0);
            benchmark::DoNotOptimize(out.acceptedCount);
        }
        // Reports the largest growth over all iterations.
        peak = std::max(peak, gHeapPeak.load() - before);
    }
    state.counters["peak_heap_MB"] = static_cast<double>(peak) / (1024.0 * 1024.0);
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    // ru_maxrss is in kilobytes on Linux. It is the process-wide high-water mark, so it includes
    // any benchmark that ran earlier.
    state.counters["max_rss_MB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kRecords));
}
BENCHMARK(BM_OpenFile)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond);

// ---- plot ------------------------------------------------------------------------------------

constexpr int kWidth = 1200;
constexpr int kHeight = 500;

const LoadedLog& loadedType4() {
    // Loaded once on first use and shared by the plot, zoom and click benchmarks, so none of them
    // times OpenFile.
    static const LoadedLog log = [] {
        LoadedLog l;
        l.OpenFile(files().type4, 0);
        return l;
    }();
    return log;
}

void BM_RenderPlotMillion(benchmark::State& state) {
    const LoadedLog& log = loadedType4();
    QImage image(kWidth, kHeight, QImage::Format_ARGB32_Premultiplied);
    for (auto _ : state) {
        QPainter p(&image);
        RenderPlot(p, log, 0, kWidth, kHeight);
    }
    // Counts six curves per record, the same six series the bare benchmarks draw.
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kRecords * 6));
}
BENCHMARK(BM_RenderPlotMillion)->Unit(benchmark::kMillisecond);

/// Six polylines of plot width x 4 vertices in the same pens, into the same image.
void BM_BarePolyline(benchmark::State& state) {
    // 1100 columns of 4 vertices each: 6 × 1100 × 4 = 26,400 vertices in all.
    const int columns = kWidth - 100;
    std::vector<std::vector<QPoint>> lines(6);
    std::uint32_t seed = 3;
    for (int s = 0; s < 6; ++s)
        for (int c = 0; c < columns; ++c)
            for (int k = 0; k < 4; ++k) {
                seed = seed * 1103515245u + 12345u;
                const int base = 60 + 60 * s + static_cast<int>(40 * std::sin(c / 80.0));
                // Each column's four vertices share one x, starting at 48, with up to 15 pixels of
                // noise above a sine baseline.
                lines[s].push_back(QPoint(48 + c, base + static_cast<int>((seed >> 16) % 16)));
            }
    QImage image(kWidth, kHeight, QImage::Format_ARGB32_Premultiplied);
    for (auto _ : state) {
        QPainter p(&image);
        // The background is refilled each pass, so every iteration paints onto the same starting
        // image.
        p.fillRect(QRect(0, 0, kWidth, kHeight), QColor(240, 240, 240));
        for (int s = 0; s < 6; ++s) {
            p.setPen(QPen(seriesColor(kDrawOrder[s]), 2));
            p.drawPolyline(lines[s].data(), static_cast<int>(lines[s].size()));
        }
    }
    state.counters["vertices"] = 6.0 * columns * 4;
}
BENCHMARK(BM_BarePolyline)->Unit(benchmark::kMillisecond);

/// The same vertices drawn as separate segments, the way the plot strokes its curves.
void BM_BareSegments(benchmark::State& state) {
    const int columns = kWidth - 100;
    std::vector<std::vector<QLine>> lines(6);
    std::uint32_t seed = 3;
    for (int s = 0; s < 6; ++s) {
        QPoint last;
        for (int c = 0; c < columns; ++c)
            for (int k = 0; k < 4; ++k) {
                seed = seed * 1103515245u + 12345u;
                const int base = 60 + 60 * s + static_cast<int>(40 * std::sin(c / 80.0));
                const QPoint point(48 + c, base + static_cast<int>((seed >> 16) % 16));
                // The first point only seeds last, so each series of 4400 points gives 4399
                // segments.
                if (c > 0 || k > 0)
                    lines[s].push_back(QLine(last, point));
                last = point;
            }
    }
    QImage image(kWidth, kHeight, QImage::Format_ARGB32_Premultiplied);
    for (auto _ : state) {
        QPainter p(&image);
        p.fillRect(QRect(0, 0, kWidth, kHeight), QColor(240, 240, 240));
        for (int s = 0; s < 6; ++s) {
            p.setPen(QPen(seriesColor(kDrawOrder[s]), 2));
            p.drawLines(lines[s].data(), static_cast<int>(lines[s].size()));
        }
    }
}
BENCHMARK(BM_BareSegments)->Unit(benchmark::kMillisecond);

// ---- zoom and click --------------------------------------------------------------------------

constexpr PlotGeometry kPlot{kWidth, kHeight};

void BM_ZoomStep(benchmark::State& state) {
    // A copy of the shared log, so the views set here do not change the log the other benchmarks
    // read.
    LoadedLog log = loadedType4();
    for (auto _ : state) {
        // setView keeps the new view, so each iteration zooms from 300 to 900 pixels within the
        // previous iteration's view.
        log.ComputePoints();
        const ReleaseOutcome out = releaseLeftButton(log, kPlot, 300, 900);
        log.setView(out.view);
        benchmark::DoNotOptimize(log.view());
    }
}
BENCHMARK(BM_ZoomStep);

void BM_ZoomStepAndRender(benchmark::State& state) {
    LoadedLog log = loadedType4();
    QImage image(kWidth, kHeight, QImage::Format_ARGB32_Premultiplied);
    for (auto _ : state) {
        log.ComputePoints();
        const ReleaseOutcome out = releaseLeftButton(log, kPlot, 300, 900);
        log.setView(out.view);
        QPainter p(&image);
        RenderPlot(p, log, 0, kWidth, kHeight);
    }
}
BENCHMARK(BM_ZoomStepAndRender)->Unit(benchmark::kMillisecond);

void BM_Click(benchmark::State& state) {
    LoadedLog log = loadedType4();
    int x = 48;
    for (auto _ : state) {
        // Press and release at the same x is taken as a click.
        const ReleaseOutcome out = releaseLeftButton(log, kPlot, x, x);
        const RowSelection rows =
            selectRow(log.previousSelected, *out.selectedSample, log.sampleCount());
        log.previousSelected = rows.selectRow;
        benchmark::DoNotOptimize(rows);
        // x moves 7 pixels per iteration: 48 + 7·157 = 1147 reaches kWidth − 53, and the next
        // iteration wraps back to 48.
        x = x >= kWidth - 53 ? 48 : x + 7;
    }
}
BENCHMARK(BM_Click);

}  // namespace

int main(int argc, char** argv) {
    // Without a display the offscreen platform is used, unless the caller has chosen one.
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    // Generates both log files before any benchmark runs, so their writing is not timed.
    files();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
