#pragma once
// The TCP device server: one listening socket, an accept thread, one worker thread that runs
// every completion and the once-per-second check, and the one-shot self-connect test.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "quenwick/connection_pool.h"
#include "quenwick/device_table.h"
#include "quenwick/engine_environment.h"
#include "quenwick/engine_hooks.h"
#include "quenwick/store_queue.h"

namespace quenwick {

/// At most this many connections may be open that have not yet told their serial number; more
/// are closed at accept. Sized for a whole fleet that connects in the same second (a site's
/// power returns): honest loggers identify within a second or two and leave the count.
inline constexpr int kMaxUnidentifiedConnections = 8192;
/// A connection that has not told its serial number within this time is closed, so idle sockets
/// from the open network cannot hold their slots for long.
inline constexpr std::uint32_t kIdentifyDeadlineMs = 30000;

/// Store threads of the network engine, each with its own database connection.
inline constexpr std::size_t kNetworkStoreThreads = 4;

/// The network engine's own state: the table of network loggers, the connection pool with its
/// I/O context and listening socket, and the worker thread.
struct NetworkEngine {
    /// lostNotice may be null: lost loggers are then only logged.
    NetworkEngine(EngineEnvironment env, LostLoggerNotice lostNotice);
    ~NetworkEngine();
    NetworkEngine(const NetworkEngine&) = delete;
    NetworkEngine& operator=(const NetworkEngine&) = delete;

    /// Closes the network and empties the table. Only once the accept thread has ended.
    void close();

    EngineEnvironment env;
    /// The store thread that takes a logger's database jobs: always the same one for a logger,
    /// so its jobs run in the order posted. The worker gets the answers back as completions and
    /// never waits on the database.
    StoreQueue& storeFor(std::string_view serialNumber);
    /// The store thread of the once-per-second settings check.
    StoreQueue& checkStore() { return *stores_.front(); }
    void startStores();
    /// Runs the jobs still queued and ends the store threads.
    void stopStores();
    /// Jobs queued or running on the store threads.
    std::size_t storePending();
    /// Rows the store threads hold for the database's return.
    std::size_t heldRows() const;
    /// A settings check is with the store; the next pass does not start another.
    std::atomic<bool> settingsCheckBusy{false};
    /// Guards the table, its entries and each entry's link to its connection context.
    std::mutex tableLock;
    /// Guards the pool's free list; taken only inside tableLock.
    std::mutex poolLock;
    ConnectionPool pool;
    DeviceTable table;  ///< guarded by tableLock
    /// The identified entries of the table by serial number, and how many entries still carry a
    /// provisional key; both guarded by tableLock. A fleet that connects at once would otherwise
    /// make every accept and every identification walk the whole table.
    std::unordered_map<std::string, LoggerEntry*> identified;
    int unidentified = 0;
    std::thread workerThread;  ///< started and joined by the accept thread
    LostLoggerNotice lostNotice = nullptr;
    /// Where the worker reads what a connection has received; worker thread only. One for all
    /// connections: a connection holds no receive memory of its own while it waits.
    std::array<std::uint8_t, kReceiveBufferSize> receiveBuffer{};
    /// The bound of unidentified connections; set before the accept thread starts.
    int maxUnidentified = kMaxUnidentifiedConnections;

private:
    /// Each with its own connection: the database commits their writes side by side instead of
    /// one after another, and a slow statement holds up only the loggers of its thread.
    std::array<std::unique_ptr<StoreQueue>, kNetworkStoreThreads> stores_;
};

/// Opens the listening socket on the networkPort setting (0 picks a free one and stores it); false
/// when it cannot.
bool InitializeNetwork(NetworkEngine& net);
/// Closes what InitializeNetwork opened; safe when nothing is open.
void CloseNetwork(NetworkEngine& net);
/// Accepts network loggers and runs the network worker until a stop is requested.
void NetworkAcceptThread(NetworkEngine& net);
/// Serves completions and runs the once-per-second check until the accept thread stops it.
void NetworkWorkerThread(NetworkEngine& net);
/// Connects once to INTERNETIP at networkPort to prove the server can be reached.
void SelfConnectTest(NetworkEngine& net);

/// The port the listening socket is bound to; 0 when closed.
std::uint16_t NetworkBoundPort(NetworkEngine& net);
/// Once-per-second checks run so far.
std::uint64_t NetworkCheckCount(NetworkEngine& net);
/// Whether the one-shot self-connect test has run to its end (or was skipped by a stop).
bool NetworkSelfConnectEnded(NetworkEngine& net);

}  // namespace quenwick
