#pragma once
// The composition root: the core object, the two device engines and the start sequence that
// wires them to the store, the alarm side and the report side.

#include "platform/clock.h"
#include "quenwick/alarm_observer.h"
#include "quenwick/network_server.h"
#include "quenwick/serial_polling.h"
#include "quenwick/server_app.h"

namespace quenwick {

/// Everything one running server owns. The engines are destroyed before the core object, after
/// every thread that uses them has been joined.
struct Server {
    explicit Server(AppPaths paths, platform::Clock& clock = platform::systemClock());
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    ServerApp app;
    AlarmObserver alarms;
    SerialEngine serial;
    NetworkEngine network;
};

/// Database, configuration, serial port, network, serial logger list, threads, with a log line
/// for each step. False when the database cannot be reached; nothing is running then.
bool runStartSequence(Server& server);

}  // namespace quenwick
