// Stored readings per second for uploads: packages of 64 readings (the largest package, 292 ms
// on the wire at 19200 baud) go into to_info, on the private MariaDB of scripts/db: once as a
// plain insert per package, once as the engines store them now, each package in a transaction
// with its batch marker. Prints both rates, their ratio and the ratio to one bus.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_db.h"
#include "quenwick/db_connection.h"
#include "quenwick/store_write.h"

using namespace quenwick;

namespace {

constexpr int kReadingsPerPackage = 64;
constexpr double kPackageWireSeconds = 0.292;

}  // namespace

int main(int argc, char** argv) {
    const std::optional<DatabaseSettings> server = bench::serverFromEnvironment();
    if (!server)
        return 1;
    const int packages = argc > 1 ? std::atoi(argv[1]) : 500;
    DatabaseSettings s = *server;
    s.dbName = "qw_storebench_" + std::to_string(::getpid());
    DbConnection admin;
    if (!admin.Open(*server) || !bench::createFrontendDatabase(admin, s)) {
        std::fprintf(stderr, "cannot prepare the benchmark database\n");
        return 1;
    }
    DbConnection db;
    if (!db.Open(s))
        return 1;

    if (!db.CreateBatchMarkers())
        return 1;

    std::vector<protocol::Sample> package(kReadingsPerPackage);
    const auto fill = [&](int p) {
        for (int i = 0; i < kReadingsPerPackage; ++i)
            package[static_cast<std::size_t>(i)] = {1700000000 + p * kReadingsPerPackage + i,
                                                    {215 + i, 550, 0, 0}};
    };
    const auto measure = [&](auto store) {
        long long stored = 0;
        const auto began = std::chrono::steady_clock::now();
        for (int p = 0; p < packages; ++p) {
            fill(p);
            stored += store(p);
        }
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        return std::make_pair(stored, static_cast<double>(stored) / seconds);
    };
    const auto plain = measure(
        [&](int) { return db.InsertReadings("SB00000001", package) ? kReadingsPerPackage : 0; });
    const auto batched = measure([&](int) {
        const StoreWrite write = StoreWrite::upload("SB00000002", package);
        return db.InsertReadingsBatch(write.serialNumber, write.samples, write.batch)
                   ? kReadingsPerPackage
                   : 0;
    });
    const double bus = kReadingsPerPackage / kPackageWireSeconds;
    std::printf(
        "%d packages of %d: plain inserts %.0f readings/s, batches with markers %.0f readings/s "
        "(%.2f of plain); one RS485 bus delivers at most %.0f/s; ratio %.1f\n",
        packages, kReadingsPerPackage, plain.second, batched.second, batched.second / plain.second,
        bus, batched.second / bus);
    const long long stored = plain.first + batched.first;
    (void)admin.execute("drop database if exists `" + s.dbName + "`");  // best effort
    return stored == 2LL * packages * kReadingsPerPackage ? 0 : 2;
}
