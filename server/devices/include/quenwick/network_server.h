#pragma once
// The TCP device server: one listening socket, an accept thread, one worker thread that runs
// every completion and the once-per-second check, and the one-shot self-connect test.
//
// InitializeNetwork, CloseNetwork and NetworkAcceptThread are declared in quenwick/threads.h.

#include <cstdint>

#include "quenwick/server_app.h"

namespace quenwick {

/// At most this many connections may be open that have not yet told their serial number; more
/// are closed at accept, so that idle sockets from the open network cannot crowd out loggers.
inline constexpr int kMaxUnidentifiedConnections = 64;

/// Serves completions and runs the once-per-second check until the accept thread stops it.
void NetworkWorkerThread(ServerApp& app);
/// Connects once to INTERNETIP at networkPort to prove the server can be reached.
void SelfConnectTest(ServerApp& app);

/// The port the listening socket is bound to (networkPort 0 picks a free one); 0 when closed.
std::uint16_t NetworkBoundPort(ServerApp& app);
/// Once-per-second checks run so far.
std::uint64_t NetworkCheckCount(ServerApp& app);
/// Whether the one-shot self-connect test has run to its end (or was skipped by a stop).
bool NetworkSelfConnectEnded(ServerApp& app);

}  // namespace quenwick
