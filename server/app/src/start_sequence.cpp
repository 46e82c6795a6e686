/*
 * Brings the server up and keeps it running. The Server constructor wires the alarm, serial and
 * network engines to the core object and installs closeEngines. runStartSequence raises the
 * descriptor limit, prepares the database, loads settings, opens the serial line and network
 * listener, then launches the worker threads. retryListener reopens a listener that failed at
 * start, and watchEngineThreads hands each launched thread's progress to a watchdog.
 */
#include "platform/descriptor_limit.h"
#include "quenwick/alarm_email.h"
#include "quenwick/lost_logger_email.h"
#include "quenwick/pdf_report.h"
#include "quenwick/server.h"
#include "quenwick/store.h"

namespace quenwick {

namespace {

// Clears the ended flag before the thread exists, so supervision never sees a stale true, and sets
// it after body returns, so supervision can join without blocking. The thread captures the flag by
// reference, so the flag must outlive the thread; here every flag is a member of the core object.
template <typename Body>
void launch(std::thread& thread, std::atomic<bool>& ended, Body body) {
    ended = false;
    thread = std::thread([&ended, body] {
        body();
        ended = true;
    });
}

}  // namespace

Server::Server(AppPaths paths, platform::Clock& clock)
    : app(std::move(paths), clock),
      alarms(app),
      serial(EngineEnvironment::of(app, &alarms), LostLoggerEmail),
      network(EngineEnvironment::of(app, &alarms), LostLoggerEmail) {
    // The callback captures this; the destructor clears it before the engines it touches are
    // destroyed.
    app.closeEngines = [this] {
        metrics.stop();
        // Every store thread has its last try at the database at the same time: the stop takes
        // as long as the slowest, not as long as all of them together.
        serial.writes.requestStop();
        network.requestStoreStop();
        alarms.requestStop();
        serial.close();
        network.close();
        alarms.stop();
    };
}

Server::~Server() {
    metrics.stop();
    // The threads use the engines, which go before the core object does.
    app.joinThreads();
    // Nothing may reach the closing engines through the core object once this body has ended.
    app.closeEngines = nullptr;
    alarms.stop();
}

bool runStartSequence(Server& server) {
    ServerApp& app = server.app;
    EventLog& log = app.log;
    // Every network logger holds a descriptor; the soft limit a service manager gives is far
    // below what a fleet needs.
    if (const auto files = platform::raiseDescriptorLimit()) {
        log.appendFormat(COLOR_PROGRESS, LOG_SYSTEM, "Open file limit: %llu descriptors.",
                         static_cast<unsigned long long>(files->soft));
    } else {
        log.appendFormat(COLOR_FAILURE, LOG_SYSTEM, "Open file limit unknown: %s",
                         files.error().message.c_str());
    }
    server.alarms.start();
    log.appendFormat(COLOR_PROGRESS, LOG_SYSTEM, "Server name: %s.", app.serverName.c_str());

    log.append(COLOR_PROGRESS, LOG_SYSTEM, "Connecting to database...");
    // When the schema cannot be prepared, the start ends with false before any worker thread is
    // launched.
    if (!PrepareSchema(app))
        return false;

    log.append(COLOR_PROGRESS, LOG_SYSTEM, "Connect database success, load configs...");
    // When the load fails, the core object's default settings stay and the start goes on.
    if (LoadConfig(app)) {
        log.append(COLOR_PROGRESS, LOG_SYSTEM, "Load success!");
        log.appendFormat(COLOR_PROGRESS, LOG_SYSTEM,
                         "Serial Port: %s, Network Port: %d, Record Peroid: %d",
                         app.currentSerialPortName().c_str(), int(app.networkPort.load()),
                         int(app.recordPeriod.load()));
    } else {
        log.append(COLOR_FAILURE, LOG_SYSTEM, "Load failed, use default configs!");
    }

    if (!app.serialEnabled)
        log.append(COLOR_PROGRESS, LOG_SYSTEM, "Serial port disabled by the settings.");
    else if (server.serial.open())
        log.append(COLOR_PROGRESS, LOG_SYSTEM, "Open serial port success!");
    else
        log.append(COLOR_FAILURE, LOG_SYSTEM, "Open serial port failed!");

    // A false here is the state retryListener loops on later.
    app.networkOk = InitializeNetwork(server.network);
    if (app.networkOk && !app.networkListen.empty())
        log.appendFormat(COLOR_PROGRESS, LOG_SYSTEM, "Network loggers reach this server at %s.",
                         app.networkListen.c_str());
    if (app.networkOk)
        log.append(COLOR_PROGRESS, LOG_SYSTEM, "Initialize network success!");
    else
        log.append(COLOR_FAILURE, LOG_SYSTEM, "Initialize network failed!");

    if (app.sink != nullptr) {
        app.sink->serialStatusChanged();
        app.sink->networkStatusChanged();
    }

    // With the serial line disabled the result is a plain 0, so the log reads "success, 0 serial
    // devices".
    const platform::Result<int> added = app.serialEnabled ? server.serial.loadLoggers() : 0;
    if (added) {
        log.appendFormat(COLOR_PROGRESS, LOG_SYSTEM,
                         "Initialize device list success, %d serial devices!", *added);
    } else {
        log.append(COLOR_FAILURE, LOG_SYSTEM, "Initialize device list failed!");
    }

    log.append(COLOR_PROGRESS, LOG_SYSTEM, "Start working thread...");
    // Only an engine whose line came up gets a thread; the e-mail and report threads start
    // whatever the lines did.
    if (app.serialOk) {
        launch(app.serialThread, app.serialThreadEnded,
               [&server] { SerialPollingThread(server.serial); });
    }
    if (app.networkOk) {
        launch(app.acceptThread, app.acceptThreadEnded,
               [&server] { NetworkAcceptThread(server.network); });
    }
    launch(app.emailThread, app.emailThreadEnded, [&app] { AlarmEmailThread(app); });
    launch(app.reportThread, app.reportThreadEnded, [&app] { PdfReportThread(app); });
    startMetricsEndpoint(server);
    return true;
}

bool retryListener(Server& server, int attempts, std::uint32_t pauseMs,
                   const std::atomic<bool>& stopSignal) {
    ServerApp& app = server.app;
    // Attempts count from 1. With attempts 3, each of three tries logs, pauses and reinitialises;
    // a fourth pass that still finds the network down returns false.
    for (int attempt = 1; !app.networkOk.load(); ++attempt) {
        if (attempt > attempts || stopSignal.load())
            return false;
        app.log.appendFormat(COLOR_FAILURE, LOG_SYSTEM,
                             "Network port %d cannot be opened; retrying in %u s (%d of %d).",
                             int(app.networkPort.load()), pauseMs / 1000, attempt, attempts);
        // The wait goes in 100 ms steps, so a stop signal ends it within one step. A pause that is
        // not a multiple of 100 rounds up: 250 waits 300 ms. The log shows whole seconds: 1500
        // prints "1 s".
        for (std::uint32_t waited = 0; waited < pauseMs && !stopSignal.load(); waited += 100)
            app.clock.sleepMs(100);
        app.networkOk = InitializeNetwork(server.network);
    }
    app.log.append(COLOR_PROGRESS, LOG_SYSTEM, "Initialize network success!");
    if (app.sink != nullptr)
        app.sink->networkStatusChanged();
    launch(app.acceptThread, app.acceptThreadEnded,
           [&server] { NetworkAcceptThread(server.network); });
    return true;
}

// Polling, accept, e-mail and report threads are watched only when launched. Serial and alarm
// store progress is watched in every case. Network store threads are watched only with the accept
// thread.
void watchEngineThreads(Server& server, ProgressWatch& watch) {
    ServerApp& app = server.app;
    if (app.serialThread.joinable())
        watch.watch("serial polling", server.serial.progress);
    watch.watch("serial store", server.serial.writes.progress());
    if (app.acceptThread.joinable()) {
        watch.watch("network accept", server.network.acceptProgress);
        watch.watch("network worker", server.network.workerProgress);
        // Names run "network store 1" to "network store N" for N = kNetworkStoreThreads.
        for (std::size_t i = 0; i < kNetworkStoreThreads; ++i)
            watch.watch("network store " + std::to_string(i + 1), server.network.storeProgress(i));
    }
    watch.watch("alarm store", server.alarms.storeProgress());
    if (app.emailThread.joinable())
        watch.watch("e-mail", app.emailProgress);
    if (app.reportThread.joinable())
        watch.watch("report", app.reportProgress);
}

}  // namespace quenwick
