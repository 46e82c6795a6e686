// sorvane: the desktop utility for one logger on a serial cable. Without a mode it shows its
// window; the command-line modes run the same core without one.

#include <QCoreApplication>
#include <QMetaObject>
#include <QString>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "export_mode.h"
#include "sorvane/download_job.h"
#include "sorvane/home.h"
#include "sorvane/link_session.h"
#include "sorvane/window_entry.h"

namespace {

// Printed to standard output for --help, and after each usage error's message on standard error.
constexpr const char* kUsage =
    "usage: sorvane                       the window\n"
    "       sorvane FILE.lls              the window, showing FILE.lls\n"
    "       sorvane --download PORT [--home DIR] [--sync-time]\n"
    "                                     upload the logger's records on PORT into a new .lls\n"
    "                                     file under DIR/Files and print its path; the logger's\n"
    "                                     work state and clock stay as they were (its clock is\n"
    "                                     set to this computer's with --sync-time)\n"
    "       sorvane --export txt|pdf|bmp|csv IN.lls OUT [--language 0|1] [--size WxH]\n"
    "       sorvane --export FORMAT FILE.lls... --out-dir DIR [--language 0|1] [--size WxH]\n"
    "                                     convert logs without a window: txt, pdf and bmp as the\n"
    "                                     window's TXT, PDF and BMP buttons write them (the\n"
    "                                     picture's plot 907x322 unless --size), csv with a\n"
    "                                     header row, ISO 8601 local times and one column per\n"
    "                                     channel; with --out-dir one OUT per input, named after\n"
    "                                     it; texts in English (0, default) or Chinese (1)\n"
    "       sorvane --help                this text\n"
    "       sorvane --version             the program's version\n"
    "The home (config.ini, Files/) is --home DIR, else $SORVANE_HOME, else the program's\n"
    "folder when writable, else $XDG_DATA_HOME/sorvane.\n"
    "--download never changes the window's config.ini. Exit codes: 0 done, 1 link or logger\n"
    "failure (or 30 s without an answer), 2 usage, 3 the logger holds no records,\n"
    "4 the file was written (its path is printed) but the logger did not take back its former\n"
    "work state after three requests: it stays in standby until set to logging again.\n"
    "--export exit codes: 0 every file converted, 1 any file unreadable, malformed, empty or\n"
    "not written (the others are still converted), 2 usage.\n";

// Every usage error, including those in the window's arguments, exits with the download mode's
// usage code.
int usageError(const std::string& text) {
    std::fprintf(stderr, "sorvane: %s\n%s", text.c_str(), kUsage);
    return sorvane::kDownloadUsage;
}

// Converts to the local 8-bit encoding and flushes, so each line reaches a pipe at once.
void printLine(FILE* to, const QString& text) {
    std::fprintf(to, "%s\n", text.toLocal8Bit().constData());
    std::fflush(to);
}

// Filled by parseDownload; port and home stay empty unless given.
struct DownloadArgs {
    QString port;
    QString home;
    bool syncTime = false;
};

// argv[1] is "--download".
bool parseDownload(int argc, char** argv, DownloadArgs& out, std::string& error) {
    // The first non-empty argument that is not an option becomes the port. Any later one, or an
    // empty one, is an unexpected argument.
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--sync-time") {
            out.syncTime = true;
        } else if (arg == "--home") {
            // --home needs a following non-empty argument, which it consumes.
            if (i + 1 >= argc || argv[i + 1][0] == '\0') {
                error = "--home needs a folder";
                return false;
            }
            out.home = QString::fromLocal8Bit(argv[++i]);
        } else if (arg.starts_with("--")) {
            error = "unknown option: " + arg;
            return false;
        } else if (out.port.isEmpty() && !arg.empty()) {
            out.port = QString::fromLocal8Bit(argv[i]);
        } else {
            error = "unexpected argument: " + arg;
            return false;
        }
    }
    if (out.port.isEmpty()) {
        error = "--download needs a port";
        return false;
    }
    return true;
}

int runDownload(int argc, char** argv) {
    DownloadArgs args;
    std::string error;
    if (!parseDownload(argc, argv, args, error))
        return usageError(error);

    // No window in this mode: nothing may need a display.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QCoreApplication app(argc, argv);

    // The home is --home if given, otherwise chosen from the environment and the program's folder.
    // An empty path means none could be used, and home.error says why.
    const sorvane::HomeChoice home =
        sorvane::prepareHome(args.home, QCoreApplication::applicationDirPath());
    if (home.path.isEmpty()) {
        printLine(stderr, QStringLiteral("sorvane: ") + home.error);
        return sorvane::kDownloadFailed;
    }

    // The session gets the home folder and its saved language before the job is built on it.
    sorvane::LinkSession session;
    session.setHomeDirectory(home.path);
    session.setLanguage(sorvane::readLanguage(home.path));

    sorvane::DownloadOptions options;
    options.port = sorvane::portEntryFor(args.port);
    options.syncTime = args.syncTime;
    sorvane::DownloadJob job(session, options);
    // Job messages go to standard error, keeping standard output for the file path alone.
    QObject::connect(&job, &sorvane::DownloadJob::note,
                     [](const QString& line) { printLine(stderr, line); });
    // The job's finish code becomes app.exec's return value and so the process exit code.
    QObject::connect(&job, &sorvane::DownloadJob::finished, &app,
                     [&app](int code) { app.exit(code); });
    // Started from the running loop, so a finish at once (a port that cannot open) still ends it.
    QMetaObject::invokeMethod(
        &job, [&job] { job.start(); }, Qt::QueuedConnection);
    // Blocks until the job's finished signal ends the loop.
    const int rc = app.exec();
    // A complete file is named whatever happened to the logger afterwards, so a script never
    // fetches the same records twice.
    if (!job.filePath().isEmpty())
        printLine(stdout, job.filePath());
    return rc;
}

// In a build without the window, every invocation that selects no mode ends here with 1.
int runWindowMode(int argc, char** argv) {
#ifdef SORVANE_HAVE_WINDOW
    return sorvane::runWindow(argc, argv);
#else
    (void)argc;
    (void)argv;
    std::fprintf(stderr,
                 "sorvane: the window is not available in this build; see sorvane --help\n");
    return 1;
#endif
}

}  // namespace

int main(int argc, char** argv) {
    // Only argv[1] selects a mode; the same word in a later position falls to the window's check
    // below.
    if (argc >= 2) {
        const std::string mode = argv[1];
        if (mode == "--help" || mode == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (mode == "--version") {
            std::printf("sorvane %s\n", SORVANE_VERSION);
            return 0;
        }
        if (mode == "--download")
            return runDownload(argc, argv);
        if (mode == "--export")
            return sorvane::runExportMode(argc, argv);
    }
    // The window takes --home DIR and at most one log file to show; Qt's own options start
    // with a single dash.
    int files = 0;
    // For example, sorvane --home /d a.lls passes, while sorvane a.lls b.lls fails at b.lls.
    // --home=DIR is allowed, any other -- option is refused, and single-dash arguments pass
    // uncounted.
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--home") {
            ++i;
        } else if (arg.starts_with("--") && !arg.starts_with("--home=")) {
            return usageError("unknown option: " + arg);
        } else if (!arg.starts_with("-") && ++files > 1) {
            return usageError("one log file at a time: " + arg);
        }
    }
    // argv is passed on whole, --home included.
    return runWindowMode(argc, argv);
}
