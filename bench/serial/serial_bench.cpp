// Times the serial polling engine against loggersim on a pseudo-terminal and the private MariaDB
// of scripts/db (set -a; . var/db.env; set +a). Usage: serial_bench [steps]
//
// One logger with 3,200 records (50 packages) is connected, uploaded, erased and then read every
// poll interval; every pass that sent a request is timed. A pseudo-terminal moves bytes at once
// whatever the configured baud rate, so the frames' wire time is computed (10 bits a byte at 19200
// baud) and reported beside the step instead of being waited for. The logger's turnaround
// (loggersim and both pty hops) is measured with direct current-sample exchanges on the same line;
// what a step costs beyond it is the host's own time: reading the answer off the port, logging,
// handing the writes, the reloads and an uploaded package to the store thread (whose answers the
// logger waits for in its own state, not the pass), and housekeeping. For comparison, the same
// exchange through a port read that waits for 10 ms of silence after the frame, as a read without
// the frame's own end in view must.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "bench_db.h"
#include "bench_spawn.h"
#include "platform/clock.h"
#include "protocol/assembler.h"
#include "protocol/frame.h"
#include "quenwick/db_connection.h"
#include "quenwick/logger_rows.h"
#include "quenwick/serial_polling.h"
#include "quenwick/server_app.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace quenwick;

constexpr double kBaud = 19200.0;
const char* const kSn = "SB00000001";

double ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

bool makeDatabase(DbConnection& admin, const DatabaseSettings& s) {
    if (!bench::createFrontendDatabase(admin, s))
        return false;
    DbConnection db;
    if (!db.Open(s))
        return false;
    // Poll interval 30 s, record period 60 s: every other read also stores a reading.
    return db.execute(
               "insert into `to_logger_info` (`log_sn`,`log_comm_type`,`log_state`,"
               "`log_name`,`log_refresh`) values ('" +
               std::string(kSn) + "',0,1,'Bench',30)") &&
           db.execute(
               "insert into `to_config` (`co_name`,`co_value`) values ('soft_recorde','60')");
}

/// The simulator's report lines ("SN 0xC1 -> 0xC2 status 1 54 bytes"), read as they come.
class Reports {
public:
    explicit Reports(int fd) : fd_(fd) {}
    /// The next whole line, waiting up to timeoutMs; empty when none came.
    std::string next(int timeoutMs) {
        for (;;) {
            if (const std::size_t nl = pending_.find('\n'); nl != std::string::npos) {
                std::string line = pending_.substr(0, nl);
                pending_.erase(0, nl + 1);
                return line;
            }
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, timeoutMs) <= 0)
                return {};
            char buffer[4096];
            const ssize_t got = ::read(fd_, buffer, sizeof buffer);
            if (got <= 0)
                return {};
            pending_.append(buffer, static_cast<std::size_t>(got));
        }
    }

private:
    int fd_;
    std::string pending_;
};

/// Bytes on the wire for the exchange a report line describes, or 0 when it describes none; its
/// request code in `code`.
std::size_t exchangeBytes(const std::string& line, unsigned& code) {
    unsigned answer = 0, status = 0;
    code = 0;
    std::size_t responseBytes = 0;
    const std::size_t space = line.find(' ');
    if (space == std::string::npos ||
        std::sscanf(line.c_str() + space, " 0x%x -> 0x%x status %u %zu bytes", &code, &answer,
                    &status, &responseBytes) != 4)
        return 0;
    const auto payload = protocol::requestPayloadLength(static_cast<std::uint8_t>(code));
    return 20 + payload.value_or(0) + responseBytes;
}

struct Percentiles {
    double p50 = 0, p99 = 0, max = 0;
};

Percentiles percentiles(std::vector<double> v) {
    if (v.empty())
        return {};
    std::sort(v.begin(), v.end());
    return {v[v.size() / 2], v[v.size() * 99 / 100], v.back()};
}

int run(const DatabaseSettings& server, int wantedSteps) {
    DatabaseSettings s = server;
    s.dbName = "qw_serialbench_" + std::to_string(::getpid());
    DbConnection admin;
    if (!admin.Open(server) || !makeDatabase(admin, s)) {
        std::fprintf(stderr, "cannot prepare the benchmark database\n");
        return 1;
    }
    const std::string home =
        std::filesystem::temp_directory_path() / ("qw-serialbench-" + std::to_string(::getpid()));
    const std::string link = home + "-line";
    std::filesystem::create_directories(home + "/Log");

    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return 1;
    std::vector<std::string> args{"loggersim", "serial",    "--link", link,       "--sn",
                                  kSn,         "--records", "3200",   "--format", "2"};
    const pid_t child = bench::spawnProgram(QUENWICK_LOGGERSIM, std::move(args), fds[1], false);
    ::close(fds[1]);
    Reports reports(fds[0]);
    int result = 0;
    if (child < 0 || reports.next(5000).empty()) {
        std::fprintf(stderr, "loggersim did not start\n");
        result = 1;
    }

    platform::ManualClock clock;
    std::vector<double> steps, packages, wire, viaPort, direct;
    if (result == 0) {
        ServerApp app(AppPaths::forDirectory(home, ""), clock);
        app.database = s;
        SerialEngine serial(EngineEnvironment::of(app));
        DbConnection db;
        serial.settings.portName = link;
        if (!PrepareSchema(app, db) || !serial.port.open(serial.settings) ||
            serial.loadLoggers().valueOr(0) != 1) {
            std::fprintf(stderr, "cannot open the line or load the logger\n");
            result = 1;
        } else {
            db.Close();
            app.serialOk = true;
            SerialPollState state;
            LoggerEntry* entry = serial.table.findBySerial(kSn);
            for (int pass = 0; static_cast<int>(steps.size()) < wantedSteps && pass < 20000;
                 ++pass) {
                if (entry->step == Step::Idle) {
                    clock.advanceMs(1000);
                    SerialPollOnce(serial, state);
                    continue;
                }
                const auto began = Clock::now();
                SerialPollOnce(serial, state);
                const double took = ms(Clock::now() - began);
                // With one logger on the line every other pass serves none.
                if (state.lastServed.empty())
                    continue;
                unsigned code = 0;
                const std::size_t bytes = exchangeBytes(reports.next(1000), code);
                if (bytes == 0)
                    continue;  // a time-out or a step that sent nothing
                steps.push_back(took);
                if (code == protocol::UPLOAD_RECORD_PACKAGE)
                    packages.push_back(took);
                wire.push_back(static_cast<double>(bytes) * 10.0 * 1000.0 / kBaud);
            }
            // The same current-sample exchange without the engine: once through the port with
            // reads that wait for 10 ms of silence, once on a raw descriptor that stops at the
            // frame's last byte (the logger's own turnaround and the pty's hops).
            std::array<std::uint8_t, protocol::kMaxRequestLength> request{};
            const std::size_t length =
                protocol::buildReadCurrentSample(request, protocol::SerialNumber::fromText(kSn));
            const std::uint8_t answer = protocol::responseCode(protocol::READ_CURRENT_SAMPLE);
            for (int i = 0; i < 300; ++i) {
                protocol::FrameAssembler assembler;
                std::array<std::uint8_t, 256> buffer{};
                const auto began = Clock::now();
                if (!serial.port.write(request.data(), length))
                    break;
                bool done = false;
                while (!done && ms(Clock::now() - began) < 2000) {
                    const auto count = serial.port.read(buffer.data(), buffer.size());
                    if (!count)
                        break;
                    for (std::size_t k = 0; k < *count && !done; ++k)
                        done = assembler.feed(buffer[k], answer).matched;
                }
                if (done)
                    viaPort.push_back(ms(Clock::now() - began));
                reports.next(1000);
            }
            serial.port.close();
            const int fd = ::open(link.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
            termios tio{};
            if (fd >= 0 && ::tcgetattr(fd, &tio) == 0) {
                ::cfmakeraw(&tio);
                ::tcsetattr(fd, TCSANOW, &tio);
            }
            for (int i = 0; fd >= 0 && i < 300; ++i) {
                protocol::FrameAssembler assembler;
                std::array<std::uint8_t, 256> buffer{};
                const auto began = Clock::now();
                if (::write(fd, request.data(), length) != static_cast<ssize_t>(length))
                    break;
                bool done = false;
                while (!done && ms(Clock::now() - began) < 2000) {
                    pollfd p{fd, POLLIN, 0};
                    if (::poll(&p, 1, 100) <= 0)
                        continue;
                    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
                    for (ssize_t k = 0; k < got && !done; ++k)
                        done = assembler.feed(buffer[k], answer).matched;
                }
                if (done)
                    direct.push_back(ms(Clock::now() - began));
                reports.next(1000);
            }
            if (fd >= 0)
                ::close(fd);
        }
    }
    if (child > 0) {
        ::kill(child, SIGTERM);
        int status = 0;
        ::waitpid(child, &status, 0);
    }
    ::close(fds[0]);
    (void)admin.execute("drop database if exists `" + s.dbName + "`");  // best effort
    std::filesystem::remove_all(home);
    if (result != 0)
        return result;

    const Percentiles turnaround = percentiles(direct), portExchange = percentiles(viaPort);
    std::vector<double> beyond, beyondPackage;
    for (double t : steps)
        beyond.push_back(std::max(0.0, t - turnaround.p50));
    for (double t : packages)
        beyondPackage.push_back(std::max(0.0, t - turnaround.p50));
    std::printf("| figure | samples | p50 | p99 | max |\n|---|---|---|---|---|\n");
    const auto row = [](const char* name, std::size_t n, const Percentiles& p) {
        std::printf("| %s | %zu | %.2f ms | %.2f ms | %.2f ms |\n", name, n, p.p50, p.p99, p.max);
    };
    row("step on the pty (no wire time)", steps.size(), percentiles(steps));
    row("wire time at 19200 baud (computed)", wire.size(), percentiles(wire));
    row("logger turnaround (raw exchange)", direct.size(), turnaround);
    row("step beyond wire and turnaround", beyond.size(), percentiles(beyond));
    row("... package steps alone (handed to the store)", beyondPackage.size(),
        percentiles(beyondPackage));
    row("exchange through a silence-timed read (for comparison)", viaPort.size(), portExchange);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::optional<DatabaseSettings> server = bench::serverFromEnvironment();
    if (!server)
        return 1;
    return run(*server, argc > 1 ? std::atoi(argv[1]) : 500);
}
