// Times the network engine with N simulated loggers over loopback TCP against the private
// MariaDB of scripts/db (set -a; . var/db.env; set +a). Usage: network_bench [N ...]
//
// Reports per N: time until every logger has finished its connect-to-idle sequence, the
// duration of three once-per-second checks (current-sample scheduling with every logger due,
// the median of five; record-period store; settings check), how long the store takes to settle
// once the fleet is idle (the connect sequence's and the current samples' writes) and then to write
// the record-period readings alone (the drain, the median of five), and memory per connection on
// the server side: the growth of the resident set (VmRSS) and of the heap in use (mallinfo2), each
// divided by N and taken once the fleet is idle, without trimming the allocator first. Last, a
// probe logger connects kProbeRuns times beside the idle fleet; every response it sends is timed as
// it is reported on the probe's standard output, and the gap between two consecutive responses of
// one connection is one request/response cycle (server turnaround, both loopback hops and the
// logger's own). N = 0 gives the lone logger's figure.

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_db.h"
#include "bench_spawn.h"
#include "platform/clock.h"
#include "protocol/samples.h"
#include "quenwick/connection_pool.h"
#include "quenwick/db_connection.h"
#include "quenwick/network_server.h"
#include "quenwick/server_app.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace quenwick;

std::size_t heapInUse() {
    const struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
}

long rssKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::atol(line.c_str() + 6);
    return 0;
}

constexpr int kProbeRuns = 40;

double seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

bool makeDatabase(DbConnection& admin, const DatabaseSettings& s, int n) {
    if (!bench::createFrontendDatabase(admin, s))
        return false;
    DbConnection db;
    if (!db.Open(s))
        return false;
    std::string insert =
        "insert into `to_logger_info` (`log_sn`,`log_comm_type`,`log_state`,`log_refresh`) values ";
    for (int i = 0; i < n; ++i) {
        char sn[16];
        std::snprintf(sn, sizeof sn, "NB%08d", i);
        insert += "('" + std::string(sn) + "',1,1,3600),";
    }
    for (int i = 0; i < kProbeRuns; ++i) {
        char sn[16];
        std::snprintf(sn, sizeof sn, "NP%08d", i);
        insert += std::string(i ? "," : "") + "('" + sn + "',1,1,3600)";
    }
    return db.execute(insert).ok();
}

int idleCount(NetworkEngine& net) {
    return net.withTable([](DeviceTable& table) {
        int idle = 0;
        for (std::size_t slot = 0; slot < table.slotCount(); ++slot) {
            if (slot + 16 < table.slotCount())
                __builtin_prefetch(table.atSlot(slot + 16));
            idle += table.atSlot(slot)->step == Step::Idle ? 1 : 0;
        }
        return idle;
    });
}

/// With QW_BENCH_TRACE set, where the fleet stands every half second (standard error).
void trace(NetworkEngine& net, Clock::time_point began) {
    int entries = 0, identified = 0, idle = 0;
    net.withTable([&](DeviceTable& table) {
        for (LoggerEntry* e = table.head(); e != nullptr; e = e->next) {
            ++entries;
            identified += isProvisionalKey(e->record.serialNumber) ? 0 : 1;
            idle += e->step == Step::Idle ? 1 : 0;
        }
    });
    std::fprintf(stderr, "%6.1f s: %d connected, %d identified, %d idle, %zu store jobs\n",
                 seconds(Clock::now() - began), entries, identified, idle, net.storePending());
}

bool waitAllIdle(NetworkEngine& app, int n, std::chrono::seconds limit) {
    const bool tracing = std::getenv("QW_BENCH_TRACE") != nullptr;
    const auto began = Clock::now();
    const auto end = began + limit;
    auto nextTrace = began;
    while (Clock::now() < end) {
        if (tracing && Clock::now() >= nextTrace) {
            trace(app, began);
            nextTrace += std::chrono::milliseconds(500);
        }
        if (idleCount(app) == n)
            return true;
        // The count walks the whole table under the engine's lock: looked at as often at every
        // size, it would take a larger share of the engine's time the larger the fleet.
        std::this_thread::sleep_for(std::chrono::milliseconds(std::max(10, n / 500)));
    }
    return false;
}

/// Moves the manual clock on and returns the duration of the check that follows, in ms.
double oneCheck(NetworkEngine& app, platform::ManualClock& clock, std::uint32_t ms) {
    const auto before = NetworkCheckCount(app);
    clock.advanceMs(ms);
    while (NetworkCheckCount(app) == before)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return static_cast<double>(app.pool.lastCheckMicros.load()) / 1000.0;
}

pid_t spawnSimulator(std::vector<std::string> args, int out) {
    return bench::spawnProgram(QUENWICK_LOGGERSIM, std::move(args), out, true);
}

/// Runs the probe logger once per serial number; returns the cycle times in ms. A connection's
/// sequence counts as finished once no response followed for half a second.
std::vector<double> probeCycles(int port) {
    std::vector<double> cycles;
    for (int run = 0; run < kProbeRuns; ++run) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0)
            break;
        char sn[16];
        std::snprintf(sn, sizeof sn, "NP%08d", run);
        const pid_t pid =
            spawnSimulator({"loggersim", "tcp", "--connect", "127.0.0.1:" + std::to_string(port),
                            "--records", "20", "--sn", sn},
                           fds[1]);
        ::close(fds[1]);
        std::string pending;
        int lines = 0;
        Clock::time_point last{};
        for (;;) {
            pollfd p{fds[0], POLLIN, 0};
            // The banner line comes first; the first response may take a while to arrive.
            if (::poll(&p, 1, lines < 2 ? 10000 : 500) <= 0)
                break;
            char buffer[4096];
            const ssize_t got = ::read(fds[0], buffer, sizeof buffer);
            const auto now = Clock::now();
            if (got <= 0)
                break;
            for (ssize_t i = 0; i < got; ++i) {
                if (buffer[i] != '\n')
                    continue;
                // Line 1 is the banner; cycles run from one response to the next.
                if (++lines > 2)
                    cycles.push_back(seconds(now - last) * 1000.0);
                last = now;
            }
        }
        ::close(fds[0]);
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            int status = 0;
            ::waitpid(pid, &status, 0);
        }
    }
    std::sort(cycles.begin(), cycles.end());
    return cycles;
}

int runOnce(const DatabaseSettings& server, int n) {
    DatabaseSettings s = server;
    s.dbName = "qw_netbench_" + std::to_string(::getpid());
    DbConnection admin;
    if (!admin.Open(server) || !makeDatabase(admin, s, n)) {
        std::fprintf(stderr, "cannot prepare the benchmark database\n");
        return 1;
    }
    platform::ManualClock clock;
    const std::string home =
        std::filesystem::temp_directory_path() / ("qw-netbench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(home + "/Log");
    int result = 0;
    {
        ServerApp app(AppPaths::forDirectory(home, home + "/quenwick"), clock);
        app.database = s;
        app.networkPort = 0;
        DbConnection db;
        NetworkEngine net(EngineEnvironment::of(app), nullptr);
        if (!PrepareSchema(app, db) || !InitializeNetwork(net))
            return 1;
        db.Close();
        app.networkOk = true;
        app.acceptThread = std::thread(NetworkAcceptThread, std::ref(net));
        while (clock.tickMs() < 3000)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const long rssBefore = rssKiB();
        const std::size_t heapBefore = heapInUse();

        // One simulator process per 250 loggers, each logger on its own connection.
        std::vector<pid_t> children;
        const auto began = Clock::now();
        for (int first = 0; first < n; first += 250) {
            std::vector<std::string> args{
                "loggersim", "tcp",
                "--connect", "127.0.0.1:" + std::to_string(app.networkPort.load()),
                "--records", "20"};
            for (int i = first; i < std::min(n, first + 250); ++i) {
                char sn[16];
                std::snprintf(sn, sizeof sn, "NB%08d", i);
                args.push_back("--sn");
                args.push_back(sn);
            }
            if (const pid_t pid = spawnSimulator(std::move(args), -1); pid > 0)
                children.push_back(pid);
        }
        const bool allIdle = waitAllIdle(net, n, std::chrono::seconds(120));
        const double connectToIdle = seconds(Clock::now() - began);
        if (!allIdle) {
            int steps[16] = {};
            net.withTable([&](DeviceTable& table) {
                for (LoggerEntry* e = table.head(); e != nullptr; e = e->next)
                    ++steps[static_cast<int>(e->step) + 1];
            });
            std::fprintf(stderr, "not all idle after %.0f s; entries by step:", connectToIdle);
            for (int i = 0; i < 16; ++i)
                if (steps[i] != 0)
                    std::fprintf(stderr, " %s:%d", stepName(static_cast<Step>(i - 1)), steps[i]);
            std::fprintf(stderr, "\n");
        }
        const long rssAfter = rssKiB();
        const std::size_t heapAfter = heapInUse();

        double sampleCheck = 0, storeCheck = 0, settingsCheck = 0;
        double p50 = 0, p99 = 0, storeDrain = 0, backlog = 0;
        if (allIdle) {
            // Poll interval 3600 s, record period 60 s: the first check schedules a current sample
            // for every logger, the second stores each logger's reading, the third asks for the
            // settings flags of the fleet.
            sampleCheck = oneCheck(net, clock, 1001);
            waitAllIdle(net, n, std::chrono::seconds(60));
            // The writes of the connect sequence and of the current samples are in first, so that
            // the drain below times the record-period readings alone.
            const auto backlogBegan = Clock::now();
            while (net.storePending() != 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            backlog = seconds(Clock::now() - backlogBegan) * 1000.0;
            storeCheck = oneCheck(net, clock, 1001);
            // How long the store thread takes to write the record-period readings of the fleet.
            const auto drainBegan = Clock::now();
            const bool tracing = std::getenv("QW_BENCH_TRACE") != nullptr;
            auto nextTrace = drainBegan;
            while (net.storePending() != 0) {
                if (tracing && Clock::now() >= nextTrace) {
                    std::fprintf(stderr, "drain %6.3f s: %zu store jobs\n",
                                 seconds(Clock::now() - drainBegan), net.storePending());
                    nextTrace += std::chrono::milliseconds(100);
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            storeDrain = seconds(Clock::now() - drainBegan) * 1000.0;
            settingsCheck = oneCheck(net, clock, 1001);
            // The check of a fleet with nothing due: its own duration, 50 passes.
            std::vector<double> quiet;
            for (int i = 0; i < 50; ++i)
                quiet.push_back(oneCheck(net, clock, 1001));
            std::sort(quiet.begin(), quiet.end());
            p50 = quiet[quiet.size() / 2];
            p99 = quiet[quiet.size() * 99 / 100];
            // The check that finds every logger due, four times more an hour apart, each with the
            // fleet idle and the store drained: one sample of a check that sends to the whole
            // fleet says little on a machine it shares with the simulators. The median is shown.
            std::vector<double> due{sampleCheck};
            for (int i = 0; i < 4; ++i) {
                while (net.storePending() != 0)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                due.push_back(oneCheck(net, clock, 3600 * 1000 + 1001));
                waitAllIdle(net, n, std::chrono::seconds(60));
            }
            std::sort(due.begin(), due.end());
            sampleCheck = due[due.size() / 2];
            // The drain, four times more a record period apart, for the same reason: a tenth of
            // a second of database work moves with whatever else the machine does.
            std::vector<double> drains{storeDrain};
            for (int i = 0; i < 4; ++i) {
                while (net.storePending() != 0)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                oneCheck(net, clock, 61 * 1000);
                const auto began = Clock::now();
                while (net.storePending() != 0)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                drains.push_back(seconds(Clock::now() - began) * 1000.0);
            }
            std::sort(drains.begin(), drains.end());
            storeDrain = drains[drains.size() / 2];
        }
        std::vector<double> cycles;
        if (allIdle)
            cycles = probeCycles(app.networkPort.load());
        const double cycleP50 = cycles.empty() ? 0 : cycles[cycles.size() / 2];
        const double cycleP99 = cycles.empty() ? 0 : cycles[cycles.size() * 99 / 100];
        std::printf(
            "| %5d | %s | %8.2f s | %7.1f ms | %7.1f ms | %7.1f ms | %7.1f ms | %7.1f ms | %7.2f "
            "ms "
            "| %7.2f ms "
            "| %6llu | %6.1f KiB | %6.0f B | %zu | %7.2f ms | %7.2f ms |\n",
            n, allIdle ? "yes" : "NO ", connectToIdle, sampleCheck, backlog, storeCheck, storeDrain,
            settingsCheck, p50, p99,
            static_cast<unsigned long long>(net.pool.closedByServer.load()),
            n > 0 ? static_cast<double>(rssAfter - rssBefore) / n : 0.0,
            n > 0 ? (static_cast<double>(heapAfter) - static_cast<double>(heapBefore)) / n : 0.0,
            cycles.size(), cycleP50, cycleP99);
        std::fflush(stdout);
        result = allIdle ? 0 : 2;

        app.stopRequested = true;
        app.acceptThread.join();
        CloseNetwork(net);
        for (pid_t pid : children) {
            ::kill(pid, SIGTERM);
            int status = 0;
            ::waitpid(pid, &status, 0);
        }
    }
    (void)admin.execute("drop database if exists `" + s.dbName + "`");  // best effort
    std::filesystem::remove_all(home);
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    const std::optional<DatabaseSettings> found = bench::serverFromEnvironment();
    if (!found)
        return 1;
    const DatabaseSettings& server = *found;
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0) {
        files.rlim_cur = files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &files);
    }

    std::vector<int> sizes;
    for (int i = 1; i < argc; ++i)
        sizes.push_back(std::atoi(argv[i]));
    if (sizes.empty())
        sizes = {0, 100, 1000};
    std::printf("sizeof LoggerEntry %zu B, sizeof ConnectionContext %zu B\n", sizeof(LoggerEntry),
                sizeof(ConnectionContext));
    std::printf(
        "| N | all idle | connect to idle | due check (median of 5) | store settles | store check "
        "| store drain (median of 5) | "
        "settings check | quiet check p50 | p99 | closed by server | RSS per conn | heap per conn "
        "| probe "
        "cycles "
        "| cycle p50 | cycle p99 "
        "|\n|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|\n");
    int rc = 0;
    for (int n : sizes)
        rc |= runOnce(server, n);
    return rc;
}
