// Stored readings per second for uploads: packages of 64 readings (the largest package, 292 ms
// on the wire at 19200 baud) go into to_info the way the engines store them, one insert per
// package, on the private MariaDB of scripts/db. Prints the rate and its ratio to one bus.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_db.h"
#include "quenwick/db_connection.h"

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

    std::vector<protocol::Sample> package(kReadingsPerPackage);
    long long stored = 0;
    const auto began = std::chrono::steady_clock::now();
    for (int p = 0; p < packages; ++p) {
        for (int i = 0; i < kReadingsPerPackage; ++i)
            package[static_cast<std::size_t>(i)] = {1700000000 + p * kReadingsPerPackage + i,
                                                    {215 + i, 550, 0, 0}};
        stored += db.InsertReadings("SB00000001", package);
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    const double rate = static_cast<double>(stored) / seconds;
    const double bus = kReadingsPerPackage / kPackageWireSeconds;
    std::printf(
        "%lld readings in %d packages of %d: %.0f readings/s; one RS485 bus delivers at "
        "most %.0f/s; ratio %.1f\n",
        stored, packages, kReadingsPerPackage, rate, bus, rate / bus);
    admin.execute("drop database if exists `" + s.dbName + "`");
    return stored == static_cast<long long>(packages) * kReadingsPerPackage ? 0 : 2;
}
