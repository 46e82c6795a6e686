// sorvane: the desktop utility for one logger on a serial cable. Without a mode it shows its
// window; the command-line modes run the same core without one.

#include <QCoreApplication>
#include <QMetaObject>
#include <QString>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "sorvane/download_job.h"
#include "sorvane/home.h"
#include "sorvane/link_session.h"
#include "window_entry.h"

namespace {

constexpr const char* kUsage =
    "usage: sorvane                       the window\n"
    "       sorvane FILE.lls              the window, showing FILE.lls\n"
    "       sorvane --download PORT [--home DIR] [--sync-time]\n"
    "                                     upload the logger's records on PORT into a new .lls\n"
    "                                     file under DIR/Files and print its path; the logger's\n"
    "                                     work state and clock stay as they were (its clock is\n"
    "                                     set to this computer's with --sync-time)\n"
    "       sorvane --export ...          (coming: TXT and PDF export of a .lls file)\n"
    "       sorvane --help                this text\n"
    "The home (config.ini, Files/) is --home DIR, else $SORVANE_HOME, else the program's\n"
    "folder when writable, else $XDG_DATA_HOME/sorvane.\n"
    "--download exit codes: 0 done, 1 link or logger failure (or 30 s without an answer),\n"
    "2 usage, 3 the logger holds no records.\n";

int usageError(const std::string& text) {
    std::fprintf(stderr, "sorvane: %s\n%s", text.c_str(), kUsage);
    return sorvane::kDownloadUsage;
}

void printLine(FILE* to, const QString& text) {
    std::fprintf(to, "%s\n", text.toLocal8Bit().constData());
    std::fflush(to);
}

struct DownloadArgs {
    QString port;
    QString home;
    bool syncTime = false;
};

// argv[1] is "--download".
bool parseDownload(int argc, char** argv, DownloadArgs& out, std::string& error) {
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--sync-time") {
            out.syncTime = true;
        } else if (arg == "--home") {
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

    const sorvane::HomeChoice home =
        sorvane::prepareHome(args.home, QCoreApplication::applicationDirPath());
    if (home.path.isEmpty()) {
        printLine(stderr, QStringLiteral("sorvane: ") + home.error);
        return sorvane::kDownloadFailed;
    }

    sorvane::LinkSession session;
    session.setHomeDirectory(home.path);
    session.setLanguage(sorvane::readLanguage(home.path));

    sorvane::DownloadOptions options;
    options.port = sorvane::portEntryFor(args.port);
    options.syncTime = args.syncTime;
    sorvane::DownloadJob job(session, options);
    QObject::connect(&job, &sorvane::DownloadJob::note,
                     [](const QString& line) { printLine(stderr, line); });
    QObject::connect(&job, &sorvane::DownloadJob::finished, &app,
                     [&app](int code) { app.exit(code); });
    // Started from the running loop, so a finish at once (a port that cannot open) still ends it.
    QMetaObject::invokeMethod(
        &job, [&job] { job.start(); }, Qt::QueuedConnection);
    const int rc = app.exec();
    if (rc == sorvane::kDownloadDone)
        printLine(stdout, job.filePath());
    return rc;
}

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
    if (argc >= 2) {
        const std::string mode = argv[1];
        if (mode == "--help" || mode == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (mode == "--download")
            return runDownload(argc, argv);
        if (mode == "--export") {
            std::fprintf(stderr, "sorvane: --export is not available in this build yet\n");
            return 1;
        }
    }
    return runWindowMode(argc, argv);
}
