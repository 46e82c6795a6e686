// TXT and PDF export of the largest run the program records (1,310,720 samples, 32,768 PDF
// pages) against the time to load it: each phase runs in a child process of its own so that its
// peak memory (maximum resident set) is its own. The PDF line also gives its peak above the
// load's and that per page: the PDF library holds the document's objects until it is saved
// (the pages' content waits in a spill file).
//
//   desktop_export_bench [samples]     (default 1,310,720; the files go to $TMPDIR)

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QGuiApplication>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "protocol/samples.h"
#include "sorvane/loaded_log.h"
#include "sorvane/log_export.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A two-channel-pair logger (type 4, format 4), one sample a minute from 2016 on.
void writeLog(const std::string& path, std::size_t samples) {
    std::vector<std::uint8_t> out{static_cast<std::uint8_t>((4 << 4) | 4)};
    out.resize(33, 0);
    const char name[] = "Bench room";
    std::copy(name, name + sizeof name - 1, out.begin() + 1);
    std::uint8_t rec[16];
    for (std::size_t i = 0; i < samples; ++i) {
        const std::size_t minute = i;
        protocol::PackedTime t{2016 + static_cast<int>(minute / (60 * 24 * 28 * 12)),
                               1 + static_cast<int>(minute / (60 * 24 * 28) % 12),
                               1 + static_cast<int>(minute / (60 * 24) % 28),
                               static_cast<int>(minute / 60 % 24),
                               static_cast<int>(minute % 60),
                               0};
        const std::int32_t k = static_cast<std::int32_t>(i % 400);
        protocol::encodeSampleRecord({protocol::packTime(t), {150 + k, 400 + k / 2, 200 - k, 600}},
                                     4, std::span(rec, 16));
        out.insert(out.end(), rec, rec + 16);
    }
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(out.data()), static_cast<std::streamsize>(out.size()));
}

double seconds(Clock::time_point since) {
    return std::chrono::duration<double>(Clock::now() - since).count();
}

struct Phase {
    const char* name;
    int mode;  ///< 0 load only, 1 load + TXT, 2 load + PDF
};

// In the child: load, export, print the two times through the pipe.
[[noreturn]] void child(int fd, const std::string& input, const std::string& output, int mode) {
    int argc = 1;
    char arg0[] = "desktop_export_bench";
    char* argv[] = {arg0, nullptr};
    QGuiApplication app(argc, argv);
    const auto t0 = Clock::now();
    sorvane::LoadedLog log;
    if (log.OpenFile(input, 0).status != sorvane::OpenStatus::Loaded)
        std::_Exit(2);
    const double load = seconds(t0);
    const auto t1 = Clock::now();
    sorvane::ExportResult r{sorvane::ExportStatus::Written, {}};
    if (mode == 1)
        r = sorvane::ExportTxt(log, log.view(), 0, output);
    else if (mode == 2)
        r = sorvane::ExportPdf(log, log.view(), 0, output);
    const double exported = seconds(t1);
    if (!r.ok())
        std::_Exit(3);
    char line[128];
    const int n = std::snprintf(line, sizeof line, "%.3f %.3f", load, exported);
    if (::write(fd, line, static_cast<std::size_t>(n)) != n)
        std::_Exit(4);
    std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    const std::size_t samples = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1'310'720;
    const fs::path dir =
        fs::temp_directory_path() / ("desktop_export_bench." + std::to_string(getpid()));
    fs::create_directories(dir);
    const std::string input = (dir / "bench.lls").string();
    writeLog(input, samples);
    std::printf("%zu samples, .lls file of %.1f MB\n", samples, fs::file_size(input) / 1e6);
    std::printf("%-6s %10s %10s %12s %12s\n", "phase", "load s", "export s", "peak RSS MB",
                "output MB");

    long loadPeakKb = 0;
    for (const Phase& phase : {Phase{"load", 0}, Phase{"txt", 1}, Phase{"pdf", 2}}) {
        const std::string output = (dir / (std::string("out.") + phase.name)).string();
        int pipeFd[2];
        if (::pipe(pipeFd) != 0)
            return 1;
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::close(pipeFd[0]);
            child(pipeFd[1], input, output, phase.mode);
        }
        ::close(pipeFd[1]);
        char text[128] = {};
        const ssize_t got = ::read(pipeFd[0], text, sizeof text - 1);
        ::close(pipeFd[0]);
        int status = 0;
        rusage usage{};
        ::wait4(pid, &status, 0, &usage);
        double load = 0, exported = 0;
        if (got <= 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
            std::sscanf(text, "%lf %lf", &load, &exported) != 2) {
            std::printf("%-6s failed (status %d)\n", phase.name, status);
            continue;
        }
        std::error_code ec;
        const auto size = phase.mode == 0 ? 0 : fs::file_size(output, ec);
        std::printf("%-6s %10.3f %10.3f %12.1f %12.1f\n", phase.name, load, exported,
                    usage.ru_maxrss / 1024.0, size / 1e6);
        if (phase.mode == 0)
            loadPeakKb = usage.ru_maxrss;
        if (phase.mode == 2) {
            const double pages = static_cast<double>((samples + 39) / 40);
            const double aboveKb = static_cast<double>(usage.ru_maxrss - loadPeakKb);
            std::printf("pdf: %.0f pages, peak %.1f MB above the load, %.1f KB a page\n", pages,
                        aboveKb / 1024.0, aboveKb / pages);
        }
    }
    fs::remove_all(dir);
    return 0;
}
