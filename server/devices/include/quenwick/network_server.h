#pragma once
// The TCP device server: one listening socket, an accept thread, one worker thread that runs
// every completion and the once-per-second check, and the one-shot self-connect test.

#include <cstdint>
#include <mutex>
#include <thread>

#include "quenwick/connection_pool.h"
#include "quenwick/device_table.h"
#include "quenwick/engine_hooks.h"
#include "quenwick/server_app.h"
#include "quenwick/store_session.h"

namespace quenwick {

/// At most this many connections may be open that have not yet told their serial number; more
/// are closed at accept, so that idle sockets from the open network cannot crowd out loggers.
inline constexpr int kMaxUnidentifiedConnections = 64;

/// The network engine's own state: the table of network loggers, the connection pool with its
/// I/O context and listening socket, and the worker thread.
struct NetworkEngine {
    explicit NetworkEngine(ServerApp& app);
    ~NetworkEngine();
    NetworkEngine(const NetworkEngine&) = delete;
    NetworkEngine& operator=(const NetworkEngine&) = delete;

    /// Closes the network and empties the table. Only once the accept thread has ended.
    void close();

    ServerApp& app;
    /// The worker thread's connection.
    StoreSession store;
    /// Guards the table, its entries and each entry's link to its connection context.
    std::mutex tableLock;
    /// Guards the pool's free list; taken only inside tableLock.
    std::mutex poolLock;
    ConnectionPool pool;
    DeviceTable table;         ///< guarded by tableLock
    std::thread workerThread;  ///< started and joined by the accept thread
    LostLoggerNotice lostNotice = nullptr;
};

/// Opens the listening socket on app.networkPort (0 picks a free one and stores it); false when
/// it cannot.
bool InitializeNetwork(NetworkEngine& net);
/// Closes what InitializeNetwork opened; safe when nothing is open.
void CloseNetwork(NetworkEngine& net);
/// Accepts network loggers and runs the network worker until app.stopRequested is set.
void NetworkAcceptThread(NetworkEngine& net);
/// Serves completions and runs the once-per-second check until the accept thread stops it.
void NetworkWorkerThread(NetworkEngine& net);
/// Connects once to INTERNETIP at networkPort to prove the server can be reached.
void SelfConnectTest(NetworkEngine& net);

/// The port the listening socket is bound to; 0 when closed.
std::uint16_t NetworkBoundPort(NetworkEngine& net);
/// Once-per-second checks run so far.
std::uint64_t NetworkCheckCount(NetworkEngine& net);

}  // namespace quenwick
