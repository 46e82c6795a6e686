#pragma once
// The RS485 polling engine: one protocol step for one serial logger per pass, housekeeping for
// every serial logger and the database reloads between steps, recovery of a failed port.

#include <cstdint>
#include <mutex>
#include <string>

#include "platform/serial_port.h"
#include "quenwick/device_table.h"
#include "quenwick/engine_hooks.h"
#include "quenwick/server_app.h"
#include "quenwick/store_session.h"

namespace quenwick {

struct LoggerEntry;

/// Longest wait for the response to one request.
inline constexpr std::uint32_t kResponseLimitMs = 5000;
/// Pause at the end of every pass.
inline constexpr std::uint32_t kPassPauseMs = 100;
/// Consecutive failed attempts after which a logger is reported lost.
inline constexpr int kLostAfter = 5;
/// Time-outs in a row after which a read or write step falls back to connecting.
inline constexpr int kReconnectAfter = 3;

/// The serial engine's own state: the line, its settings and the table of serial loggers.
struct SerialEngine {
    explicit SerialEngine(ServerApp& app);
    ~SerialEngine();
    SerialEngine(const SerialEngine&) = delete;
    SerialEngine& operator=(const SerialEngine&) = delete;

    /// Opens the line named by app.serialPortName at 19200 8N1; sets app.serialOk.
    bool open();
    /// Closes the line and empties the table. Only once the polling thread has ended.
    void close();
    /// Adds an entry for every serial logger row not yet in the table; the number added, or -1
    /// when the list cannot be loaded.
    int loadLoggers();

    ServerApp& app;
    /// The polling thread's connection (and the start sequence's, before that thread runs).
    StoreSession store;
    platform::SerialPort port;
    platform::SerialPortSettings settings;
    DeviceTable table;  ///< guarded by tableLock
    /// Held by the polling thread for a whole pass.
    std::mutex tableLock;
    LostLoggerNotice lostNotice = nullptr;
};

/// What the polling loop keeps between passes. Owned by the polling thread.
struct SerialPollState {
    /// Serial number of the entry served by the previous pass; empty when that pass served none.
    std::string lastServed;
};

/// Runs until app.stopRequested is set.
void SerialPollingThread(SerialEngine& serial);

/// One iteration of the polling loop: recovers the line when serialOk is false, otherwise makes
/// one pass under tableLock. Returns false once stopRequested is seen after a step.
bool SerialPollOnce(SerialEngine& serial, SerialPollState& state);

/// Performs the entry's current step on the line. False only when the port failed.
bool PerformSerialStep(SerialEngine& serial, LoggerEntry& entry, SerialPollState& state);

}  // namespace quenwick
