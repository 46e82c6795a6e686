#pragma once
// The composition root: the core object, the two device engines and the start sequence that
// wires them to the store, the alarm side and the report side.

#include <atomic>
#include <cstdint>

#include "platform/clock.h"
#include "quenwick/alarm_observer.h"
#include "quenwick/metrics.h"
#include "quenwick/network_server.h"
#include "quenwick/serial_polling.h"
#include "quenwick/server_app.h"
#include "quenwick/thread_progress.h"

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
    /// Reads the engines while it runs: stopped before they close.
    MetricsEndpoint metrics;
};

/// Database, configuration, serial port, network, serial logger list, threads, with a log line
/// for each step. False when the database cannot be reached; nothing is running then.
bool runStartSequence(Server& server);

/// When the start sequence could not open the listening socket: tries again every pauseMs, with
/// a line each time, at most attempts times, and starts the accept thread once it is open. False
/// when it stayed closed or stopSignal was set.
bool retryListener(Server& server, int attempts, std::uint32_t pauseMs,
                   const std::atomic<bool>& stopSignal);

/// Watches every thread the start sequence started: serial polling and its store, the network
/// accept and worker threads and their stores, the alarm store, e-mail and reports.
void watchEngineThreads(Server& server, ProgressWatch& watch);

}  // namespace quenwick
