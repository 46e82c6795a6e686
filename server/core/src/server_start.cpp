/*
 * Brings the server up in a fixed order: alarm evaluation is registered, the database schema
 * prepared and the configuration loaded. Then the serial port and network are opened, the serial
 * logger list is loaded and the worker threads are started. A failed schema stops the start before
 * any thread runs. Every later failure is logged and the start carries on, launching the serial
 * and accept threads only when their device opened. launch raises a thread's ended flag when its
 * body returns, so supervision can join it without blocking.
 */
#include <sys/stat.h>

#include <cerrno>

#include "quenwick/server_lifecycle.h"
#include "quenwick/store.h"
#include "quenwick/threads.h"

namespace quenwick {

namespace {

void launch(ServerApp& app, std::thread& thread, std::atomic<bool>& ended,
            void (*body)(ServerApp&)) {
    // The flag is reset before the thread exists, so a flag left true by an earlier run cannot
    // make supervision join a running thread. app and ended are captured by reference and must
    // outlive the thread.
    ended = false;
    thread = std::thread([&app, &ended, body] {
        body(app);
        ended = true;
    });
}

}  // namespace

bool prepareLogDirectory(const AppPaths& paths) {
    // An existing directory counts as success. errno is tested before stat runs, since &&
    // evaluates left to right, so stat cannot change it first.
    if (::mkdir(paths.logDirectory.c_str(), 0755) == 0)
        return true;
    // Something else of that name (a file, a dangling link) would make every save fail.
    struct stat st {};
    return errno == EEXIST && ::stat(paths.logDirectory.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool runStartSequence(ServerApp& app) {
    EventLog& log = app.log;
    RegisterAlarmEvaluation(app);

    log.append(COLOR_PROGRESS, LOG_SYSTEM, "Connecting to database...");
    if (!PrepareSchema(app))
        return false;

    log.append(COLOR_PROGRESS, LOG_SYSTEM, "Connect database success, load configs...");
    if (LoadConfig(app)) {
        log.append(COLOR_PROGRESS, LOG_SYSTEM, "Load success!");
        log.appendFormat(COLOR_PROGRESS, LOG_SYSTEM,
                         "Serial Port: %s, Network Port: %d, Record Peroid: %d",
                         app.currentSerialPortName().c_str(), int(app.networkPort.load()),
                         int(app.recordPeriod.load()));
    } else {
        log.append(COLOR_FAILURE, LOG_SYSTEM, "Load failed, use default configs!");
    }

    app.serialSettings.portName = app.currentSerialPortName();
    // The line settings are fixed here; only the port name comes from the configuration.
    app.serialSettings.baudRate = 19200;
    app.serialSettings.byteSize = 8;
    app.serialSettings.parity = 0;
    app.serialSettings.stopBits = 0;
    app.serialOk = app.serialPort.open(app.serialSettings);
    if (app.serialOk)
        log.append(COLOR_PROGRESS, LOG_SYSTEM, "Open serial port success!");
    else
        log.append(COLOR_FAILURE, LOG_SYSTEM, "Open serial port failed!");

    app.networkOk = InitializeNetwork(app);
    if (app.networkOk)
        log.append(COLOR_PROGRESS, LOG_SYSTEM, "Initialize network success!");
    else
        log.append(COLOR_FAILURE, LOG_SYSTEM, "Initialize network failed!");

    // When a front end is attached, it is told to refresh both status displays.
    if (app.sink != nullptr) {
        app.sink->serialStatusChanged();
        app.sink->networkStatusChanged();
    }

    int added;
    {
        // LoadSerialLoggers fills the serial table under its lock; a negative count means the load
        // failed.
        std::lock_guard lock(app.serialTableLock);
        added = LoadSerialLoggers(app);
    }
    if (added >= 0) {
        log.appendFormat(COLOR_PROGRESS, LOG_SYSTEM,
                         "Initialize device list success, %d serial devices!", added);
    } else {
        log.append(COLOR_FAILURE, LOG_SYSTEM, "Initialize device list failed!");
    }

    log.append(COLOR_PROGRESS, LOG_SYSTEM, "Start working thread...");
    if (app.serialOk)
        launch(app, app.serialThread, app.serialThreadEnded, SerialPollingThread);
    if (app.networkOk)
        launch(app, app.acceptThread, app.acceptThreadEnded, NetworkAcceptThread);
    launch(app, app.emailThread, app.emailThreadEnded, AlarmEmailThread);
    launch(app, app.reportThread, app.reportThreadEnded, PdfReportThread);
    return true;
}

}  // namespace quenwick
