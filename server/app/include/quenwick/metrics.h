#pragma once
// The server's figures for a monitoring system: what GET /metrics of the metrics endpoint
// answers, in the text exposition format that scrapers read.

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "quenwick/settings.h"

namespace quenwick {

struct Server;

struct LinkFigures {
    bool open = false;        ///< serial line open; network port listening
    int known = 0;            ///< loggers in the engine's table (network: identified ones)
    int connected = 0;        ///< serial: not lost; network: identified with an open connection
    std::uint64_t steps = 0;  ///< serial passes that served a logger; network checks
    double stepSeconds = 0;   ///< their wall time together
    bool operator==(const LinkFigures&) const = default;
};

struct MetricsSnapshot {
    LinkFigures serial, network;
    std::uint64_t readingsStored = 0;
    std::uint64_t rowsDropped = 0;
    std::size_t heldRows = 0;
    std::size_t heldWrites = 0;
    std::size_t storeQueueDepth = 0;
    bool databaseUp = false;
    bool alarmActive = false;
    std::uint64_t emailsSent = 0, emailsFailed = 0;
    std::uint64_t reportsFinished = 0, reportsFailed = 0;
    std::time_t startTime = 0;
    std::time_t now = 0;
    /// This server's name among those sharing the database.
    std::string serverName;
    bool operator==(const MetricsSnapshot&) const = default;
};

/// The snapshot in the text exposition format (version 0.0.4): HELP and TYPE before each
/// family, base units, counters ending in _total.
std::string renderMetrics(const MetricsSnapshot& snapshot);

/// The figures of a running server, read without waiting: counters are atomics, and a table
/// that its engine holds (the serial engine does while it works the line) keeps the counts of
/// previous.
MetricsSnapshot readMetrics(Server& server, const MetricsSnapshot& previous);

/// The HTTP endpoint: GET /metrics answers render() on a thread of its own; every other request
/// gets 404. Stopped by stop() or the destructor.
class MetricsEndpoint {
public:
    MetricsEndpoint();
    ~MetricsEndpoint();
    MetricsEndpoint(const MetricsEndpoint&) = delete;
    MetricsEndpoint& operator=(const MetricsEndpoint&) = delete;

    /// Binds and starts serving; an empty string on success, else why it could not listen.
    std::string start(const MetricsAddress& address, std::function<std::string()> render);
    void stop();
    bool running() const;
    /// The port it is bound to (the system's choice for port 0); 0 when not running.
    std::uint16_t port() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

/// Starts server.metrics when the settings name an address, with a log line either way.
void startMetricsEndpoint(Server& server);

}  // namespace quenwick
