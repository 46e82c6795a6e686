/*
 * Runs the command-line export. parse turns argv into ExportArgs, and runExportMode then prepares
 * the output folder and an offscreen GUI application before calling convert once per input with
 * its output path. convert loads the .lls file and uses loadProblem to explain why a file gives
 * nothing to convert. It then hands the whole log to the TXT, PDF, CSV or BMP writer, reporting
 * progress and results on standard error through note. A failed file does not stop the batch; the
 * exit code records whether every file was converted.
 */
#include "export_mode.h"

#include <QGuiApplication>

#include <charconv>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "sorvane/bilingual.h"
#include "sorvane/bmp_writer.h"
#include "sorvane/graph_page.h"
#include "sorvane/loaded_log.h"
#include "sorvane/log_export.h"

namespace sorvane {

namespace {

namespace fs = std::filesystem;

enum class Format { Txt, Pdf, Bmp, Csv };

// Filled by parse. With outDir set, output stays empty and each input is named into outDir;
// without it, inputs holds one file and output names its target.
struct ExportArgs {
    Format format = Format::Txt;
    std::string extension;
    std::vector<std::string> inputs;
    std::string output;  ///< one input: the output file
    std::string outDir;  ///< several inputs: one output each, in here
    // A code accepted by knownLanguage; 0 unless --language is given.
    int language = 0;
    int plotWidth = kDefaultPlotWidth;
    int plotHeight = kDefaultPlotHeight;
};

// Accepts only text that is entirely a decimal int: 12 passes, while 12a, empty text and values
// beyond int's range fail.
bool parseInt(const std::string& text, int& out) {
    const auto r = std::from_chars(text.data(), text.data() + text.size(), out);
    return r.ec == std::errc() && r.ptr == text.data() + text.size();
}

// Splits at the first x, so 907x322 gives 907 and 322. Both must lie in 1..20000, and 907x or x322
// fails because one side is empty.
bool parseSize(const std::string& text, int& w, int& h) {
    const auto x = text.find('x');
    return x != std::string::npos && parseInt(text.substr(0, x), w) &&
           parseInt(text.substr(x + 1), h) && w >= 1 && h >= 1 && w <= 20000 && h <= 20000;
}

// argv[1] is --export and argv[2] the format. Options from argv[3] on may mix with the file names
// in any order, and a value-taking option reads the next argument.
bool parse(int argc, char** argv, ExportArgs& a, std::string& error) {
    if (argc < 3) {
        error = "--export needs a format: txt, pdf, bmp or csv";
        return false;
    }
    const std::string format = argv[2];
    if (format == "txt")
        a.format = Format::Txt;
    else if (format == "pdf")
        a.format = Format::Pdf;
    else if (format == "bmp")
        a.format = Format::Bmp;
    else if (format == "csv")
        a.format = Format::Csv;
    else {
        error = "unknown export format: " + format;
        return false;
    }
    // The format name with a leading dot becomes the extension of outputs named after their input.
    a.extension = "." + format;

    std::vector<std::string> positional;
    bool sizeGiven = false;
    for (int i = 3; i < argc; ++i) {
        const std::string arg = argv[i];
        // A value-taking option given as the last argument is rejected instead of reading past
        // argv.
        const bool hasValue = i + 1 < argc;
        if (arg == "--language") {
            if (!hasValue || !parseInt(argv[i + 1], a.language) || !knownLanguage(a.language)) {
                error = "--language takes 0 (English) or 1 (Chinese)";
                return false;
            }
            ++i;
        } else if (arg == "--size") {
            if (!hasValue || !parseSize(argv[i + 1], a.plotWidth, a.plotHeight)) {
                error = "--size takes WIDTHxHEIGHT in pixels, e.g. 907x322";
                return false;
            }
            sizeGiven = true;
            ++i;
        } else if (arg == "--out-dir") {
            if (!hasValue || argv[i + 1][0] == '\0') {
                error = "--out-dir needs a folder";
                return false;
            }
            a.outDir = argv[++i];
        } else if (arg.starts_with("--")) {
            error = "unknown option: " + arg;
            return false;
        } else {
            positional.push_back(arg);
        }
    }
    if (sizeGiven && a.format != Format::Bmp) {
        error = "--size applies to bmp only";
        return false;
    }
    // With --out-dir, any number of inputs (at least one) is allowed. Without it, exactly IN and
    // OUT are required, so a third file name is a usage error.
    if (!a.outDir.empty()) {
        if (positional.empty()) {
            error = "--export needs at least one .lls file";
            return false;
        }
        a.inputs = positional;
    } else {
        if (positional.size() != 2) {
            error = "--export needs IN.lls OUT, or .lls files and --out-dir DIR";
            return false;
        }
        a.inputs = {positional[0]};
        a.output = positional[1];
    }
    return true;
}

// Flushed at once so progress lines appear while a long export runs.
void note(const std::string& text) {
    std::fprintf(stderr, "sorvane: %s\n", text.c_str());
    std::fflush(stderr);
}

// Why a file gives nothing to convert, or "" when it loaded.
std::string loadProblem(const OpenOutcome& outcome) {
    switch (outcome.status) {
        case OpenStatus::Loaded:
            return {};
        case OpenStatus::CannotOpen:
            return "unreadable (" + outcome.error + ")";
        case OpenStatus::TooLarge:
            return "unreadable (larger than the largest log file)";
        case OpenStatus::TooShort:
            return "malformed (shorter than a log file's header)";
        case OpenStatus::NoData:
            break;
    }
    // NoData splits into an empty file and one whose records all lack a valid, increasing time
    // stamp.
    if (outcome.recordCount == 0)
        return "empty (no records)";
    return "malformed (no record with a valid, increasing time stamp)";
}

bool convert(const ExportArgs& a, const std::string& input, const std::string& output) {
    LoadedLog log;
    std::error_code ec;
    // The size is read with an error code so a missing file does not throw; OpenFile reports that
    // case instead.
    const auto size = fs::file_size(input, ec);
    OpenOutcome loaded = log.OpenFile(input, a.language);
    // A file shorter than the header is reported as too short rather than empty, but only when its
    // size could be read.
    if (loaded.status == OpenStatus::NoData && !ec && size < kLlsHeaderSize)
        loaded.status = OpenStatus::TooShort;
    if (const std::string problem = loadProblem(loaded); !problem.empty()) {
        note(input + ": " + problem);
        return false;
    }
    // The log takes the input's name without its folders once it has loaded.
    log.fileName = fs::path(input).filename().string();

    const std::size_t samples = log.sampleCount();
    int lastTenth = 0;
    const ExportProgress progress = [&](std::size_t done, std::size_t total) {
        // Progress is counted in tenths of the total, so 250,000 of 1,000,000 gives 2 and prints
        // 20%. Each tenth prints once and only while rising, 100% is never printed, and totals
        // under 100,000 print nothing. A zero total counts as complete.
        const int tenth = total > 0 ? static_cast<int>(done * 10 / total) : 10;
        if (tenth > lastTenth && tenth < 10 && total >= 100'000) {
            lastTenth = tenth;
            note(input + ": " + std::to_string(tenth * 10) + "%");
        }
        return true;
    };

    ExportResult r;
    const PlotView all = exportRange(log);
    switch (a.format) {
        case Format::Txt:
            r = ExportTxt(log, all, a.language, output, progress);
            break;
        case Format::Pdf:
            r = ExportPdf(log, all, a.language, output, progress);
            break;
        case Format::Csv:
            r = ExportCsv(log, all, output, progress);
            break;
        case Format::Bmp:
            // The picture takes no progress callback; its plot size comes from --size or the
            // defaults.
            r = SaveBmp(renderGraphPage(log, a.language, a.plotWidth, a.plotHeight), output);
            break;
    }
    if (!r.ok()) {
        note(input + ": cannot write " + output + ": " + r.error);
        return false;
    }
    note(input + " -> " + output + " (" + std::to_string(samples) + " samples)");
    return true;
}

}  // namespace

int runExportMode(int argc, char** argv) {
    ExportArgs args;
    std::string error;
    if (!parse(argc, argv, args, error)) {
        note(error + " (see sorvane --help)");
        return kExportUsage;
    }
    // The error from create_directories is reported only if the path is still not a directory
    // afterwards, so an existing folder is accepted.
    if (!args.outDir.empty()) {
        std::error_code ec;
        fs::create_directories(args.outDir, ec);
        if (!fs::is_directory(args.outDir)) {
            note("cannot use the folder " + args.outDir +
                 (ec ? ": " + ec.message() : std::string()));
            return kExportFailed;
        }
    }

    // Rendering text into pictures needs the GUI library, never a display: a platform set for
    // the user's desktop would fail without one (over ssh, in a cron job).
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // Constructed after the platform is set, and alive for the whole batch before any page is
    // rendered.
    QGuiApplication app(argc, argv);

    bool allConverted = true;
    std::set<std::string> written;
    for (const std::string& input : args.inputs) {
        std::string output = args.output;
        if (output.empty()) {
            // The output takes the input's file name with the format's extension, so logs/day1.lls
            // exported as pdf becomes DIR/day1.pdf.
            const fs::path name = fs::path(input).filename().replace_extension(args.extension);
            output = (fs::path(args.outDir) / name).string();
        }
        // Two inputs of the same name in different folders would share one output.
        if (!written.insert(fs::weakly_canonical(output).string()).second) {
            note(input + ": not converted: another input of this batch already wrote " + output);
            allConverted = false;
            continue;
        }
        // convert is evaluated before the &&, so every remaining input is still converted after a
        // failure.
        allConverted = convert(args, input, output) && allConverted;
    }
    return allConverted ? kExportDone : kExportFailed;
}

}  // namespace sorvane
