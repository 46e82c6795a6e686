// Report timings. Rendering needs nothing else; the store benchmarks use the private MariaDB of
// scripts/db (set -a; . var/db.env; set +a) and are skipped without it.
//
//   BM_RenderReport/4300 and /43200   an 86-page and an 864-page report, rows per second
//   BM_RenderScaling                  both sizes per iteration and the ratio of their times
//   BM_StoreWriteReadings             readings inserted the way uploads store them (256 a call)
//   BM_StoreReadReportPeriod/43200    the readings select of one report period
//   BM_ProcessTask/43200              one task end to end: select, render, file, outcome update

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench_db.h"
#include "platform/clock.h"
#include "protocol/samples.h"
#include "quenwick/db_connection.h"
#include "quenwick/logger_record.h"
#include "quenwick/pdf_report.h"
#include "quenwick/server_app.h"
#include "quenwick/store.h"

namespace {

using namespace quenwick;

// Readings and report rows start here and are one minute apart, so a period of N rows spans kStart
// to kStart + 60 * N.
constexpr std::int64_t kStart = 1700000000;
constexpr const char* kSerial = "BENCH00001";

// A temporary directory that exists for one benchmark and is removed with everything in it when
// the benchmark returns.
struct ScratchFolder {
    ScratchFolder() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "quenwick-reports-bench-XXXXXX").string();
        // mkdtemp rewrites the XXXXXX in place in pattern's buffer, so pattern then holds the
        // created name; on failure path stays empty.
        path = ::mkdtemp(pattern.data()) != nullptr ? pattern : std::string();
    }
    ~ScratchFolder() {
        // The error_code overload reports failures instead of throwing, so the destructor cannot
        // throw.
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    std::string path;
};

// Builds count rows, one minute apart. Channel 0 cycles through 200 steps of 0.1 from -18.5,
// channel 1 through 40 to 89, channel 2 is constant, and channel 3 is empty on every ninth row (i
// = 0, 9, 18, ...). For example, i = 205 gives time kStart + 12300, channel 0 at -18.0 and channel
// 1 at 45.
std::vector<ReportRow> rows(int count) {
    std::vector<ReportRow> result(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        ReportRow& row = result[static_cast<std::size_t>(i)];
        row.time = kStart + 60 * i;
        row.channels = {-18.5 + (i % 200) * 0.1, 40.0 + i % 50, 4.5,
                        i % 9 == 0 ? std::nullopt : std::optional(-3.2)};
    }
    return result;
}

// A function-local static, built on the first call and shared by every render, with one unit per
// channel.
const ReportLogger& benchLogger() {
    static const ReportLogger logger{kSerial, "Freezer 3", {"F", "%RH", "F", "F"}};
    return logger;
}

// Returns the wall seconds of one render, or -1 when the render fails.
double renderSeconds(const std::string& folder, const std::vector<ReportRow>& data) {
    const auto start = std::chrono::steady_clock::now();
    if (!RenderPdfReport(folder, 1, benchLogger(), data))
        return -1;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Renders the same range(0) rows into the same folder on every iteration, so each render
// overwrites 1.pdf.
void BM_RenderReport(benchmark::State& state) {
    ScratchFolder folder;
    const auto data = rows(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        if (!RenderPdfReport(folder.path, 1, benchLogger(), data)) {
            state.SkipWithError("render failed");
            return;
        }
    }
    // Counts 50 rows a page, rounded up: 4300 rows give 86 pages and 43200 give 864.
    state.counters["pages"] = static_cast<double>((data.size() + 49) / 50);
    // kIsIterationInvariantRate multiplies by the iterations and divides by the elapsed time, so
    // this counter is rows rendered per second.
    state.counters["rows/s"] = benchmark::Counter(static_cast<double>(data.size()),
                                                  benchmark::Counter::kIsIterationInvariantRate);
    // Size of the file left by the last render, read after the loop finished without an error.
    state.counters["file_KiB"] =
        static_cast<double>(std::filesystem::file_size(folder.path + "/1.pdf")) / 1024.0;
}
// UseRealTime reports wall time, which includes the time spent writing the file.
BENCHMARK(BM_RenderReport)->Arg(4300)->Arg(43200)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RenderScaling(benchmark::State& state) {
    ScratchFolder folder;
    const auto small = rows(4300);
    const auto large = rows(43200);
    double smallTotal = 0, largeTotal = 0;
    for (auto _ : state) {
        smallTotal += renderSeconds(folder.path, small);
        largeTotal += renderSeconds(folder.path, large);
    }
    // Dividing by the iteration count turns the totals into average milliseconds per render.
    const double n = static_cast<double>(state.iterations());
    state.counters["ms_86_pages"] = 1000 * smallTotal / n;
    state.counters["ms_864_pages"] = 1000 * largeTotal / n;
    state.counters["ratio"] = largeTotal / smallTotal;
}
BENCHMARK(BM_RenderScaling)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

// A database of its own with the front end's tables and the server's report table.
class BenchDatabase {
public:
    // Made once, on the first call. It stays null for every later call when no server is
    // configured or any set-up step failed, and each store benchmark checks for that and skips.
    static BenchDatabase* get() {
        static std::unique_ptr<BenchDatabase> instance = make();
        return instance.get();
    }
    // Drops the per-process database through the admin connection, and only when that connection
    // is open.
    ~BenchDatabase() {
        if (admin_.isOpen())
            (void)admin_.execute("drop database if exists `" + name_ + "`");  // best effort
    }

    // After make, these settings name the benchmark database instead of the server's default one.
    DatabaseSettings settings;
    std::unique_ptr<ServerApp> app;
    platform::SystemClock clock;

private:
    // The order matters. The admin connection opens with the server settings before dbName
    // changes; then the front end's tables are created, then PrepareSchema adds the server's
    // tables, and last the logger row is inserted. Any failure returns nullptr, and the destructor
    // of the half-built object drops the database if admin is open.
    static std::unique_ptr<BenchDatabase> make() {
        const std::optional<DatabaseSettings> server = quenwick::bench::serverFromEnvironment();
        if (!server)
            return nullptr;
        auto bench = std::make_unique<BenchDatabase>();
        bench->settings = *server;
        if (!bench->admin_.Open(bench->settings))
            return nullptr;
        // The process id keeps concurrent runs on one server from sharing a database.
        bench->name_ = "qwr_bench_" + std::to_string(::getpid());
        bench->settings.dbName = bench->name_;
        if (!quenwick::bench::createFrontendDatabase(bench->admin_, bench->settings))
            return nullptr;
        DbConnection db;
        if (!db.Open(bench->settings))
            return nullptr;
        bench->app = std::make_unique<ServerApp>(
            AppPaths::forDirectory(std::filesystem::temp_directory_path().string(), "bench"),
            bench->clock);
        bench->app->database = bench->settings;
        DbConnection prepared;
        if (!PrepareSchema(*bench->app, prepared))
            return nullptr;
        // Registers kSerial so that report tasks for it find a logger.
        if (!db.execute(
                std::string("insert into `to_logger_info` (`log_sn`,`log_name`,`log_temp_unit`,"
                            "`log_onetype`,`log_twotype`,`log_thrtype`,`log_fourtype`) values ('") +
                kSerial + "','Freezer 3',1,'C','%RH','C','C')"))
            return nullptr;
        return bench;
    }

    DbConnection admin_;
    std::string name_;
};

// Fills one period of `count` readings of kSerial (multi-row inserts, so set-up stays short).
bool fillPeriod(DbConnection& db, int count) {
    // Deleting kSerial's readings first leaves exactly count rows, even though both store
    // benchmarks call this.
    if (!db.execute(std::string("delete from `to_info` where `info_sn`='") + kSerial + "'"))
        return false;
    const auto data = rows(count);
    std::string statement;
    // Sends 1000 rows per insert: 43200 rows make 43 full statements and one of 200.
    for (std::size_t i = 0; i < data.size(); ++i) {
        if (statement.empty()) {
            statement =
                "insert into `to_info` (`info_time`,`info_chone`,`info_chtwo`,"
                "`info_chthree`,`info_chfour`,`info_sn`) values ";
        } else {
            statement += ",";
        }
        char values[200];
        // rows() always sets channels 0 to 2, and channel 3 is written as its fixed value or as
        // NULL.
        std::snprintf(values, sizeof values, "(%lld,%f,%f,%f,%s,'%s')",
                      static_cast<long long>(*data[i].time), *data[i].channels[0],
                      *data[i].channels[1], *data[i].channels[2],
                      data[i].channels[3] ? "-3.200000" : "NULL", kSerial);
        statement += values;
        // Flushes at every thousandth row and at the last row, so a partial last group is still
        // sent.
        if ((i + 1) % 1000 == 0 || i + 1 == data.size()) {
            if (!db.execute(statement))
                return false;
            statement.clear();
        }
    }
    return true;
}

// Inserts the same full-size record under another serial on every iteration; a failed insert adds
// 0 to written.
void BM_StoreWriteReadings(benchmark::State& state) {
    BenchDatabase* bench = BenchDatabase::get();
    if (bench == nullptr) {
        state.SkipWithError("QUENWICK_TEST_DB_* not set");
        return;
    }
    DbConnection db;
    if (!db.Open(bench->settings)) {
        state.SkipWithError("cannot connect");
        return;
    }
    // Allocated on the heap, as the other benchmark does for this large record.
    auto entry = std::make_unique<LoggerRecord>();
    std::snprintf(entry->serialNumber, sizeof entry->serialNumber, "%s", "WRITE00001");
    entry->sampleCount = protocol::kMaxSamples;
    entry->sampleBuffer.resize(protocol::kMaxSamples);
    for (int i = 0; i < protocol::kMaxSamples; ++i) {
        // Samples are one second apart, starting at kStart.
        entry->sampleBuffer[static_cast<std::size_t>(i)] = {kStart + i, {-185 + i, 455, 45, -32}};
    }
    std::int64_t written = 0;
    for (auto _ : state)
        written += static_cast<std::int64_t>(db.InsertReadings(*entry).valueOr(0u));
    state.counters["rows/s"] =
        benchmark::Counter(static_cast<double>(written), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_StoreWriteReadings)->Iterations(8)->Unit(benchmark::kMillisecond)->UseRealTime();

// Fills range(0) readings, then selects the span from kStart to kStart + 60 * range(0) on each
// iteration.
void BM_StoreReadReportPeriod(benchmark::State& state) {
    BenchDatabase* bench = BenchDatabase::get();
    DbConnection db;
    if (bench == nullptr || !db.Open(bench->settings) ||
        !fillPeriod(db, static_cast<int>(state.range(0)))) {
        state.SkipWithError("no test database");
        return;
    }
    std::size_t read = 0;
    for (auto _ : state) {
        const auto readings =
            db.SelectReportReadings(kSerial, kStart, kStart + 60 * state.range(0));
        // A failed select adds no rows.
        read += readings ? readings->size() : 0;
    }
    state.counters["rows/s"] =
        benchmark::Counter(static_cast<double>(read), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_StoreReadReportPeriod)->Arg(43200)->Unit(benchmark::kMillisecond)->UseRealTime();

// Each iteration queues a new task for the filled period and then times one full processing of it.
// Only a Finished outcome lets the loop continue.
void BM_ProcessTask(benchmark::State& state) {
    BenchDatabase* bench = BenchDatabase::get();
    DbConnection db;
    if (bench == nullptr || !db.Open(bench->settings) ||
        !fillPeriod(db, static_cast<int>(state.range(0)))) {
        state.SkipWithError("no test database");
        return;
    }
    ScratchFolder folder;
    platform::SystemClock clock;
    const Claimant self{"bench", 120};
    for (auto _ : state) {
        // Queuing the task is excluded from the measured time.
        state.PauseTiming();
        const platform::Status queued =
            db.execute(std::string("insert into `to_pdf_task` (`pdf_sn`,`pdf_s_time`,`pdf_e_time`,"
                                   "`pdf_progress`,`pdf_state`,`pdf_time`) values ('") +
                       kSerial + "'," + std::to_string(kStart) + "," +
                       std::to_string(kStart + 60 * state.range(0)) + ",0,0,0)");
        state.ResumeTiming();
        if (!queued) {
            state.SkipWithError("task not queued");
            break;
        }
        if (ProcessOnePdfTask(db, folder.path, clock, bench->app->log, self) !=
            PdfTaskOutcome::Finished) {
            state.SkipWithError("task not finished");
            return;
        }
    }
    // Counts the period's rows once per processed task, divided by the elapsed time.
    state.counters["rows/s"] = benchmark::Counter(static_cast<double>(state.range(0)),
                                                  benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_ProcessTask)->Arg(43200)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
