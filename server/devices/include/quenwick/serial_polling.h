#pragma once
// The RS485 polling engine: one protocol step for one serial logger per pass, housekeeping for
// every serial logger and the database reloads between steps, recovery of a failed port.
//
// The polling thread owns the line and the entries' protocol state. It holds tableLock while it
// works the line and walks the table, and never while it waits on the database: reads run on its
// own connection with the lock released, and every write goes to the engine's store queue, which
// keeps what an outage meets and writes it, in order, once the database is back.

#include <cstdint>
#include <mutex>
#include <string>

#include "platform/serial_port.h"
#include "quenwick/device_table.h"
#include "quenwick/engine_environment.h"
#include "quenwick/engine_hooks.h"
#include "quenwick/store_queue.h"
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
/// Longest wait (real time) for the store to confirm an uploaded package. A package that is not
/// confirmed by then keeps the logger's history; the next upload finds what did get stored.
inline constexpr std::uint32_t kPackageConfirmMs = 5000;

/// The serial engine's own state: the line, its settings and the table of serial loggers.
struct SerialEngine {
    explicit SerialEngine(EngineEnvironment environment, LostLoggerNotice lostNotice = nullptr);
    ~SerialEngine();
    SerialEngine(const SerialEngine&) = delete;
    SerialEngine& operator=(const SerialEngine&) = delete;

    /// Opens the line named by the settings' serial port name at 19200 8N1; sets serialOk.
    bool open();
    /// Closes the line, writes what is still queued and empties the table. Only once the polling
    /// thread has ended.
    void close();
    /// Adds an entry for every serial logger row not yet in the table; the number added, or -1
    /// when the list cannot be loaded.
    int loadLoggers();
    /// True when every write handed to the store so far is in the database (or was refused by
    /// it): nothing queued, running or held for the database's return.
    bool writesSettled();

    EngineEnvironment env;
    /// The polling thread's reads (and the start sequence's, before that thread runs).
    StoreSession store;
    /// Every write of this engine, in the order it was made. Writes that meet an outage are held
    /// with their original values and written when the database is back.
    StoreQueue writes;
    platform::SerialPort port;
    platform::SerialPortSettings settings;
    DeviceTable table;  ///< guarded by tableLock
    /// Held by the polling thread for a step and for the walk over the table, never across a
    /// database call; other threads only look at the table, and do not wait for it.
    std::mutex tableLock;
    LostLoggerNotice lostNotice = nullptr;
};

/// What the polling loop keeps between passes. Owned by the polling thread.
struct SerialPollState {
    /// Serial number of the entry served by the previous pass; empty when that pass served none.
    std::string lastServed;
};

/// Runs until stopRequested is set.
void SerialPollingThread(SerialEngine& serial);

/// One iteration of the polling loop: recovers the line when serialOk is false, otherwise makes
/// one pass. Returns false once stopRequested is seen after a step.
bool SerialPollOnce(SerialEngine& serial, SerialPollState& state);

}  // namespace quenwick
