/*
 * Turns the server's state into the one-line status text sent to the service manager.
 * openedServiceState fills the fields that do not change while the server runs: serial port name,
 * listening port and server name. It then reads the changing fields once. readServiceState
 * refreshes the flags and counts on each later tick, starting from the previous state. A table
 * lock it cannot take at once leaves that count as it was.
 */
#include "quenwick/service_status.h"

#include <mutex>

#include "quenwick/server.h"

namespace quenwick {

namespace {

std::string loggers(int count) {
    // The singular is used only for exactly 1: 0 loggers, 1 logger, 2 loggers.
    return std::to_string(count) + (count == 1 ? " logger" : " loggers");
}

}  // namespace

std::string serviceStatusText(const ServiceState& state) {
    // Several servers may report to one place: the name says which one this line is from.
    std::string text = state.serverName.empty() ? "" : "server " + state.serverName + "; ";
    text += "serial " + state.serialPortName;
    // A closed line shows no count. For example, "serial /dev/ttyUSB0 not open", even if
    // serialLoggers holds a value from earlier.
    text += state.serialOk ? " open, " + loggers(state.serialLoggers) : " not open";
    text += "; network port " + std::to_string(state.networkPort);
    text += state.networkOk ? " listening, " + loggers(state.networkLoggersConnected) + " connected"
                            : " not open";
    text += state.databaseUp ? "; database up" : "; database down";
    return text;
}

ServiceState openedServiceState(Server& server) {
    ServiceState state;
    state.serialPortName = server.app.currentSerialPortName();
    state.networkPort = server.app.networkPort.load();
    state.serverName = server.app.serverName;
    return readServiceState(server, state);
}

ServiceState readServiceState(Server& server, const ServiceState& previous) {
    ServerApp& app = server.app;
    ServiceState state = previous;
    state.serialOk = app.serialOk.load();
    state.networkOk = app.networkOk.load();
    state.databaseUp = app.databaseStatus.up();

    // This counts every entry in the serial table, answering or not. The count changes only when
    // the lock is free at once.
    if (std::unique_lock lock(server.serial.tableLock, std::try_to_lock); lock.owns_lock())
        state.serialLoggers = server.serial.table.size();
    server.network.tryWithTable([&](const DeviceTable& table) {
        int connected = 0;
        // Only entries that have both a connection and a serial number count. An empty table gives
        // 0.
        for (const LoggerEntry* entry = table.head(); entry != nullptr; entry = entry->next) {
            // A connection that has not told its serial number yet is no logger so far.
            if (entry->connection != nullptr && entry->record.serialNumber[0] != '*')
                ++connected;
        }
        state.networkLoggersConnected = connected;
    });
    return state;
}

}  // namespace quenwick
