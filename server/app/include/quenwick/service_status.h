#pragma once
// The state a running service reports to the service manager as its one-line status.

#include <cstdint>
#include <string>

namespace quenwick {

struct Server;

struct ServiceState {
    bool serialOk = false;
    std::string serialPortName;
    int serialLoggers = 0;
    bool networkOk = false;
    std::uint16_t networkPort = 0;
    int networkLoggersConnected = 0;
    bool databaseUp = false;
    /// This server's name among those sharing the database; empty: not shown.
    std::string serverName;

    bool operator==(const ServiceState&) const = default;
};

/// One line, for example
/// "server north-1; serial /dev/ttyUSB0 open, 3 loggers; network port 7788 listening, 2 loggers
/// connected; database up".
std::string serviceStatusText(const ServiceState& state);

/// The state of a server whose start sequence has just run, with the serial line's name and the
/// listening port it opened (both keep those values while the server runs).
ServiceState openedServiceState(Server& server);

/// The state of a running server, read without waiting: while an engine holds its table lock
/// (the serial engine does while it works the line) that engine's count is taken from previous,
/// and so are the line's name and the listening port.
ServiceState readServiceState(Server& server, const ServiceState& previous);

}  // namespace quenwick
