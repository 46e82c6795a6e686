#pragma once
// The TCP device server: one listening socket, an accept thread, one worker thread that runs
// every completion and the once-per-second check, and the one-shot self-connect test.

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>

#include "quenwick/connection_pool.h"
#include "quenwick/device_table.h"
#include "quenwick/engine_environment.h"
#include "quenwick/engine_hooks.h"
#include "quenwick/store_queue.h"

namespace quenwick {

/// At most this many connections may be open that have not yet told their serial number; more
/// are closed at accept. Sized for a whole fleet that connects in the same second (a site's
/// power returns): each verdict waits for a database look-up, so a fleet of 10,000 that comes
/// back at once is mostly unidentified for a few seconds, and closing the ones beyond the bound
/// only sends them round again.
inline constexpr int kMaxUnidentifiedConnections = 16384;
/// A connection that has not told its serial number within this time is closed, so idle sockets
/// from the open network cannot hold their slots for long.
inline constexpr std::uint32_t kIdentifyDeadlineMs = 30000;

/// Descriptors kept free beside the connections: the store threads' database connections and
/// their reconnects, the event log's file, the serial line, the self-connect test, the listener
/// and the I/O context's own.
inline constexpr int kReservedDescriptors = 64;

/// Connections from one address within a minute that are logged line by line; the closes of
/// further unidentified ones are summed up in one line per address at the minute's end.
inline constexpr int kFullLogConnectionsPerMinute = 3;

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
    /// Asks the store threads to end without waiting for them, so that other stops run beside.
    void requestStoreStop();
    /// Jobs queued or running on the store threads.
    std::size_t storePending();
    /// Readings and alarm rows the store threads hold for the database's return.
    std::size_t heldRows() const;
    /// Sign of life of each store thread, for the watchdog.
    const ThreadProgress& storeProgress(std::size_t index) const {
        return stores_[index]->progress();
    }
    /// One of the store threads' queues, for the metrics' counts.
    const StoreQueue& store(std::size_t index) const { return *stores_[index]; }
    /// Signs of life of the accept and worker threads, for the watchdog.
    ThreadProgress acceptProgress, workerProgress;
    /// Writes of any kind the store threads hold for the database's return.
    std::size_t heldWrites() const;
    /// A settings check is with the store; the next pass does not start another.
    std::atomic<bool> settingsCheckBusy{false};

    /// Runs fn(DeviceTable&) with the table locked and returns what it returns. fn runs beside
    /// the worker's completions: it must be short and must not block.
    template <typename Fn>
    auto withTable(Fn fn) {
        std::lock_guard lock(tableLock_);
        return fn(table_);
    }
    /// As withTable, but only when the table is free at once (a status report must never wait
    /// for the worker); false when it was busy.
    template <typename Fn>
    bool tryWithTable(Fn fn) {
        std::unique_lock lock(tableLock_, std::try_to_lock);
        if (!lock.owns_lock())
            return false;
        fn(table_);
        return true;
    }

    /// Guards the pool's free list; taken only inside the table's lock.
    std::mutex poolLock;
    ConnectionPool pool;
    std::thread workerThread;  ///< started and joined by the accept thread
    LostLoggerNotice lostNotice = nullptr;
    /// Where the worker reads what a connection has received; worker thread only. One for all
    /// connections: a connection holds no receive memory of its own while it waits.
    std::array<std::uint8_t, kReceiveBufferSize> receiveBuffer{};
    /// The bound of unidentified connections; set before the accept thread starts.
    int maxUnidentified = kMaxUnidentifiedConnections;
    /// The most connections held open at once; 0 takes the descriptor limit less
    /// kReservedDescriptors when the network is initialised. At the bound the oldest
    /// unidentified connection is shed to take a new one.
    int maxConnections = 0;

private:
    friend struct NetworkAccess;  // the engine's own threads, in network_server.cpp

    /// Guards the table, its entries and each entry's link to its connection context.
    std::mutex tableLock_;
    DeviceTable table_;  ///< guarded by tableLock_
    /// The identified entries of the table by serial number, and how many entries still carry a
    /// provisional key; both guarded by tableLock_. A fleet that connects at once would otherwise
    /// make every accept and every identification walk the whole table.
    std::unordered_map<std::string, LoggerEntry*> identified_;
    int unidentified_ = 0;
    /// Connections without a verdict in the order they were accepted, with the generation they
    /// had then; guarded by tableLock_. Stale pairs (closed or since identified) are skipped when
    /// the oldest is shed.
    std::deque<std::pair<ConnectionContext*, std::uint32_t>> unidentifiedOrder_;
    /// Per peer address (network byte order): connections accepted in the current minute and
    /// how many of the quiet ones were closed; guarded by tableLock_.
    struct AddressCount {
        int connections = 0;
        int quietClosed = 0;
    };
    std::unordered_map<std::uint32_t, AddressCount> addressCounts_;
    std::uint32_t summaryStartTick_ = 0;  ///< guarded by tableLock_
    /// accept failed for want of descriptors and has not succeeded since; accept thread only.
    bool acceptStarved_ = false;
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
