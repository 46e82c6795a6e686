#pragma once
// The RS485 polling engine: one protocol step for one serial logger per pass, housekeeping for
// every serial logger and the database reloads between steps, recovery of a failed port.

#include <cstdint>
#include <string>

namespace quenwick {

struct ServerApp;
struct LoggerEntry;

/// Longest wait for the response to one request.
inline constexpr std::uint32_t kResponseLimitMs = 5000;
/// Pause at the end of every pass.
inline constexpr std::uint32_t kPassPauseMs = 100;
/// Consecutive failed attempts after which a logger is reported lost.
inline constexpr int kLostAfter = 5;
/// Time-outs in a row after which a read or write step falls back to connecting.
inline constexpr int kReconnectAfter = 3;

/// What the polling loop keeps between passes. Owned by the polling thread.
struct SerialPollState {
    /// Serial number of the entry served by the previous pass; empty when that pass served none.
    std::string lastServed;
};

/// One iteration of the polling loop: recovers the line when serialOk is false, otherwise makes
/// one pass under serialTableLock. Returns false once stopRequested is seen after a step.
bool SerialPollOnce(ServerApp& app, SerialPollState& state);

/// Performs the entry's current step on app.serialPort. False only when the port failed.
bool PerformSerialStep(ServerApp& app, LoggerEntry& entry, SerialPollState& state);

}  // namespace quenwick
