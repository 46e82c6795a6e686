#include "quenwick/window_main.h"

#include <QApplication>
#include <QMessageBox>
#include <QSystemTrayIcon>

#include <atomic>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <string>

#include "quenwick/server.h"
#include "quenwick/server_lifecycle.h"
#include "quenwick/server_window.h"
#include "quenwick/settings.h"

namespace quenwick {

namespace {

std::atomic<bool> windowStopSignal{false};

extern "C" void onWindowStopSignal(int) {
    windowStopSignal.store(true);
}

}  // namespace

int runWindow(int argc, char** argv, const std::string& home) {
    // Qt adopts the user's locale; the core formats numbers for the database and the log and
    // must keep the same C conventions as in headless mode.
    const std::string coreLocale = std::setlocale(LC_ALL, nullptr);
    QApplication qapp(argc, argv);
    std::setlocale(LC_ALL, coreLocale.c_str());
    QApplication::setApplicationName(QStringLiteral("Quenwick"));
    QApplication::setApplicationVersion(QStringLiteral(QUENWICK_VERSION));
    QApplication::setDesktopFileName(QStringLiteral("quenwick"));
    QApplication::setWindowIcon(applicationIcon());
    // Closing the window only puts it in the tray; Exit ends the program.
    QApplication::setQuitOnLastWindowClosed(false);

    Server server(AppPaths::locate(home));
    ServerApp& app = server.app;
    if (!prepareLogDirectory(app.paths)) {
        std::fprintf(stderr, "quenwick: cannot create %s\n", app.paths.logDirectory.c_str());
    }
    if (!loadSettings(app)) {
        std::fprintf(stderr, "quenwick: cannot write %s\n", app.paths.settingsPath.c_str());
    }

    ServerWindow::Options options;
    options.trayAvailable = QSystemTrayIcon::isSystemTrayAvailable();
    options.stopSignal = &windowStopSignal;
    ServerWindow window(app, options);
    QObject::connect(&window, &ServerWindow::shutdownFinished, &qapp, &QCoreApplication::quit,
                     Qt::QueuedConnection);
    // The session is ending: stop the way Exit does, so the threads end before the tables go.
    QObject::connect(&qapp, &QGuiApplication::commitDataRequest, &window, [&app] {
        if (!app.stopRequested.load())
            app.requestStop();
    });
    window.showAsStored();

    if (!runStartSequence(server)) {
        QMessageBox box(QMessageBox::Information, QString::fromUtf8("提示"),
                        QString::fromUtf8(kDatabaseFailedText), QMessageBox::Ok, &window);
        box.exec();
        return 1;
    }
    // Only the supervision turns a signal into an orderly stop, so until it runs a signal ends
    // the process the usual way.
    struct sigaction action {};
    action.sa_handler = onWindowStopSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    window.startSupervision();
    qapp.exec();
    return 0;
}

}  // namespace quenwick
