#include "quenwick/alarm_email.h"
#include "quenwick/lost_logger_email.h"
#include "quenwick/pdf_report.h"
#include "quenwick/server.h"
#include "quenwick/store.h"

namespace quenwick {

namespace {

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
      serial(EngineEnvironment::of(app, &alarms), QueueLostLoggerEmail),
      network(EngineEnvironment::of(app, &alarms), QueueLostLoggerEmail) {
    app.closeEngines = [this] {
        serial.close();
        network.close();
        alarms.stop();
    };
}

Server::~Server() {
    // The threads use the engines, which go before the core object does.
    app.joinThreads();
    app.closeEngines = nullptr;
    alarms.stop();
}

bool runStartSequence(Server& server) {
    ServerApp& app = server.app;
    EventLog& log = app.log;
    server.alarms.start();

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

    if (server.serial.open())
        log.append(COLOR_PROGRESS, LOG_SYSTEM, "Open serial port success!");
    else
        log.append(COLOR_FAILURE, LOG_SYSTEM, "Open serial port failed!");

    app.networkOk = InitializeNetwork(server.network);
    if (app.networkOk)
        log.append(COLOR_PROGRESS, LOG_SYSTEM, "Initialize network success!");
    else
        log.append(COLOR_FAILURE, LOG_SYSTEM, "Initialize network failed!");

    if (app.sink != nullptr) {
        app.sink->serialStatusChanged();
        app.sink->networkStatusChanged();
    }

    const int added = server.serial.loadLoggers();
    if (added >= 0) {
        log.appendFormat(COLOR_PROGRESS, LOG_SYSTEM,
                         "Initialize device list success, %d serial devices!", added);
    } else {
        log.append(COLOR_FAILURE, LOG_SYSTEM, "Initialize device list failed!");
    }

    log.append(COLOR_PROGRESS, LOG_SYSTEM, "Start working thread...");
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
    return true;
}

}  // namespace quenwick
