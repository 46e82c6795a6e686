// The TCP device server: accept thread, worker thread, response handlers and the periodic check.
//
// Every touch of the network table, of an entry or of a context in use happens with
// the engine's table lock held, on the accept thread (new connections) or on the worker thread
// (completions and the check). poolLock is only ever taken inside the engine's table lock.

#include "quenwick/network_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/descriptor_limit.h"
#include "protocol/frame.h"
#include "quenwick/connection_pool.h"
#include "quenwick/db_connection.h"
#include "quenwick/logger_rows.h"
#include "quenwick/settings.h"

namespace quenwick {

/// The engine's own threads reach its table and index directly: they take the lock themselves,
/// around more than one call.
struct NetworkAccess {
    static std::mutex& lock(NetworkEngine& net) { return net.tableLock_; }
    static DeviceTable& table(NetworkEngine& net) { return net.table_; }
    static std::unordered_map<std::string, LoggerEntry*>& identified(NetworkEngine& net) {
        return net.identified_;
    }
    static int& unidentified(NetworkEngine& net) { return net.unidentified_; }
    static std::deque<std::pair<ConnectionContext*, std::uint32_t>>& unidentifiedOrder(
        NetworkEngine& net) {
        return net.unidentifiedOrder_;
    }
    static bool& acceptStarved(NetworkEngine& net) { return net.acceptStarved_; }
    static std::unordered_map<std::uint32_t, NetworkEngine::AddressCount>& addressCounts(
        NetworkEngine& net) {
        return net.addressCounts_;
    }
    static std::uint32_t& summaryStartTick(NetworkEngine& net) { return net.summaryStartTick_; }
};

ConnectionContext* ConnectionPool::get(std::mutex& poolLock) {
    std::lock_guard lock(poolLock);
    ConnectionContext* c = freeList;
    if (c != nullptr) {
        freeList = c->next;
    } else {
        contexts.push_back(std::make_unique<ConnectionContext>(io));
        c = contexts.back().get();
    }
    c->onFreeList = false;
    c->next = nullptr;
    c->receiving = c->sending = false;
    c->bytesToSend = c->bytesSent = 0;
    c->peerClosed = false;
    c->entry = nullptr;
    ++inUse;
    return c;
}

void ConnectionPool::release(std::mutex& poolLock, ConnectionContext* c) {
    std::lock_guard lock(poolLock);
    if (c == nullptr || c->onFreeList)
        return;
    asio::error_code ec;
    if (c->socket.is_open())
        c->socket.close(ec);
    if (c->entry != nullptr && c->entry->connection == c)
        c->entry->connection = nullptr;
    c->entry = nullptr;
    // The socket is closed, so no send can still read these; a context on the free list holds
    // no memory but its own.
    std::vector<std::uint8_t>().swap(c->sendBuffer);
    std::vector<std::uint8_t>().swap(c->queuedFrame);
    ++c->generation;
    --inUse;
    c->onFreeList = true;
    c->next = freeList;
    freeList = c;
}

namespace {

constexpr std::uint32_t kResendMs = 10000;
constexpr std::uint32_t kCheckPeriodMs = 1000;
// Connections taken per wake-up of the accept thread before it looks at the stop flag again.
constexpr int kAcceptBatch = 256;
constexpr std::uint32_t kSummaryPeriodMs = 60000;
// Jobs and writes waiting in a logger's store queue beyond which its conversation waits for them.
constexpr std::size_t kPaceStoreDepth = 250;
// Entries the once-per-second pass fetches ahead of the one it looks at.
constexpr std::size_t kFetchAhead = 16;

void logNet(NetworkEngine& net, std::uint32_t colour, const char* format, const char* serial) {
    net.env.log.appendFormat(colour, LOG_NETWORK, format, serial);
}

/// How the conversation goes on TCP; the time-sync switch may change while the server runs.
LinkPolicy policyOf(const NetworkEngine& net) {
    return networkPolicy(net.env.settings.timeSync.load());
}

void postReceive(NetworkEngine& net, ConnectionContext* c);
void startSend(NetworkEngine& net, ConnectionContext* c);
void transmit(NetworkEngine& net, LoggerEntry& e);

/// Posts a completion to the worker thread. It runs with the table locked, and only while the
/// connection still carries the entry it carried when the request went to the store.
template <typename Fn>
void completeOnWorker(NetworkEngine& net, ConnectionContext* c, std::uint32_t generation, Fn fn) {
    asio::post(net.pool.io, [&net, c, generation, fn = std::move(fn)]() mutable {
        std::lock_guard lock(NetworkAccess::lock(net));
        if (c->generation != generation || c->entry == nullptr)
            return;  // the logger went away meanwhile
        fn(*c->entry);
    });
}

/// A copy of what the store needs of an entry, taken under the table lock.
std::shared_ptr<const LoggerRecord> snapshot(const LoggerEntry& e) {
    return std::make_shared<const LoggerRecord>(e.record);
}

/// Forgets the samples held and gives their memory back.
void releaseSamples(LoggerEntry& e) {
    e.record.sampleCount = 0;
    std::vector<protocol::Sample>().swap(e.record.sampleBuffer);
}

/// Moves the samples of the last response out of the entry, which then holds none.
std::vector<protocol::Sample> takeSamples(LoggerEntry& e) {
    std::vector<protocol::Sample> samples = std::move(e.record.sampleBuffer);
    samples.resize(static_cast<std::size_t>(std::clamp<std::int32_t>(
        e.record.sampleCount, 0, static_cast<std::int32_t>(samples.size()))));
    releaseSamples(e);
    return samples;
}

void resetReadingTimeLater(NetworkEngine& net, const LoggerEntry& e) {
    net.storeFor(e.record.serialNumber)
        .postWrite(StoreWrite::offline(e.record.serialNumber, net.env.serverName));
}

/// A write about the logger with what the entry holds now; held through an outage, and replaced
/// by a newer one of its kind while it waits.
void postLoggerWrite(NetworkEngine& net, const LoggerEntry& e, WriteKind kind) {
    if (std::optional<StoreWrite> write =
            StoreWrite::update(kind, e.record, e.peerAddress.sin_addr))
        net.storeFor(e.record.serialNumber).postWrite(std::move(*write));
}

/// Sends the request of `step`, which the entry then awaits; also the resend of the check.
void sendRequest(NetworkEngine& net, LoggerEntry& e, Step step) {
    e.step = step;
    const std::string line = startLine(e, Link::Network);
    if (!line.empty())
        net.env.log.append(COLOR_PROGRESS, LOG_NETWORK, line);
    // A connection holds no samples while it waits: the answer brings its own.
    if (step == Step::ReadCurrentSample) {
        releaseSamples(e);
        e.record.packageIndex = e.record.packageTotal = 0;
        e.record.recordFormat = e.record.packageRecordCount = 0;
    } else if (step == Step::UploadPackage) {
        releaseSamples(e);
        e.record.recordFormat = e.record.packageRecordCount = 0;
    }
    e.requestTick = net.env.clock.tickMs();
    // The assembler runs on across requests: a response half received when a resend goes out
    // completes with the bytes that follow.
    const StepRow* row = rowOf(step);
    if (row != nullptr && row->readsAlarmPhones && e.connection != nullptr) {
        ConnectionContext* c = e.connection;
        e.storeBusy = true;
        net.storeFor(e.record.serialNumber)
            .post([&net, c, generation = c->generation, loggerId = e.loggerId](DbConnection* db) {
                std::vector<std::string> phones;
                bool read = false;
                if (db != nullptr) {
                    db->LoadNetworkPort(net.env.settings.networkPort);
                    // A failed read leaves the logger's phones empty for this request.
                    phones = db->SelectAlarmPhones(loggerId).valueOr(std::vector<std::string>());
                    read = true;
                }
                completeOnWorker(net, c, generation,
                                 [&net, phones = std::move(phones), read](LoggerEntry& entry) {
                                     entry.storeBusy = false;
                                     const StepRow* now = rowOf(entry.step);
                                     if (now == nullptr || !now->readsAlarmPhones)
                                         return;
                                     if (read)
                                         ApplyAlarmPhones(entry, phones);
                                     transmit(net, entry);
                                 });
            });
        return;
    }
    transmit(net, e);
}

/// Builds the request of the entry's step and sends it, or queues it behind a send in progress.
void transmit(NetworkEngine& net, LoggerEntry& e) {
    const StepRow* row = rowOf(e.step);
    if (row == nullptr)
        return;
    RequestInputs in;
    in.networkPort = net.env.settings.networkPort.load();
    if (e.step == Step::SyncTime)
        toLocalTime(net.env.clock.now(), in.localTime);
    std::uint8_t frame[kSendBufferSize];
    const std::size_t length = row->build(e, std::span<std::uint8_t>(frame, sizeof frame), in);
    ConnectionContext* c = e.connection;
    if (c == nullptr)
        return;
    if (c->sending) {
        // The previous frame is still going out; hold this one (only the newest) until it has.
        c->queuedFrame.assign(frame, frame + length);
        return;
    }
    c->sendBuffer.assign(frame, frame + length);
    c->bytesToSend = static_cast<std::int32_t>(length);
    c->bytesSent = 0;
    startSend(net, c);
}

/// The logger's connection to this server ended: its holding goes, unless another server has
/// taken the logger over meanwhile. Posted after the identification's own job on the logger's
/// store thread, so a holding recorded late still goes.
void releaseHoldingLater(NetworkEngine& net, const LoggerEntry& e) {
    if (net.env.serverName.empty())
        return;
    net.storeFor(e.record.serialNumber)
        .post([&net, serial = std::string(e.record.serialNumber)](DbConnection* db) {
            // A holding left behind ends with this server's heartbeat, or at its next start.
            if (db != nullptr)
                (void)db->ReleaseLogger(serial, net.env.serverName);
        });
}

/// Removes the entry from the table and from the engine's count or index of it.
void forgetEntry(NetworkEngine& net, LoggerEntry* e) {
    if (e->awaitingVerdict)
        --NetworkAccess::unidentified(net);
    if (!isProvisionalKey(e->record.serialNumber)) {
        auto& index = NetworkAccess::identified(net);
        if (const auto it = index.find(e->record.serialNumber);
            it != index.end() && it->second == e) {
            index.erase(it);
            releaseHoldingLater(net, *e);
        }
    }
    NetworkAccess::table(net).removeEntry(e);
}

/// Whether the lines of this connection are summed up instead of written (see quiet).
bool summarised(const LoggerEntry* e) {
    return e != nullptr && e->quiet && e->awaitingVerdict;
}

/// Unlinks the connection from its entry, removes the entry and returns the context.
void dropConnection(NetworkEngine& net, ConnectionContext* c, bool byServer = true) {
    LoggerEntry* e = c->entry;
    if (summarised(e))
        ++NetworkAccess::addressCounts(net)[e->peerAddress.sin_addr.s_addr].quietClosed;
    if (byServer && c->socket.is_open())
        ++net.pool.closedByServer;
    net.pool.release(net.poolLock, c);
    if (e != nullptr)
        forgetEntry(net, e);
}

/// The entry has just told its serial number: it enters the index (it stays in the unidentified
/// count until the database's verdict). Returns another entry that carries the same serial
/// number, or null.
LoggerEntry* identify(NetworkEngine& net, LoggerEntry& e) {
    const auto [it, added] = NetworkAccess::identified(net).try_emplace(e.record.serialNumber, &e);
    if (added || it->second == &e)
        return nullptr;
    return it->second;
}

/// Called with the table locked.
void disconnect(NetworkEngine& net, ConnectionContext* c, const char* format) {
    LoggerEntry* e = c->entry;
    if (e != nullptr) {
        if (!summarised(e))
            logNet(net, COLOR_LINK_FAULT, format, e->record.serialNumber);
        resetReadingTimeLater(net, *e);
    }
    dropConnection(net, c, false);  // the link failed or the peer closed
}

void onSent(NetworkEngine& net, ConnectionContext* c, std::uint32_t generation,
            const asio::error_code& ec, std::size_t n) {
    std::lock_guard lock(NetworkAccess::lock(net));
    if (c->generation != generation)
        return;  // the socket was closed and the context reused
    if (ec && ec != asio::error::eof) {
        disconnect(net, c, "Device: \"%s\" lost!");
        return;
    }
    if (ec || n == 0) {
        if (c->entry != nullptr && !summarised(c->entry))
            logNet(net, COLOR_LINK_FAULT, "Device: \"%s\" send fail!",
                   c->entry->record.serialNumber);
        c->sending = false;
        if (!c->receiving)
            disconnect(net, c, "Device: \"%s\" disconnect!");
        return;
    }
    c->bytesSent += static_cast<std::int32_t>(n);
    c->sending = false;
    if (c->bytesSent < c->bytesToSend) {
        startSend(net, c);
    } else if (!c->queuedFrame.empty()) {
        c->sendBuffer.swap(c->queuedFrame);
        std::vector<std::uint8_t>().swap(c->queuedFrame);
        c->bytesToSend = static_cast<std::int32_t>(c->sendBuffer.size());
        c->bytesSent = 0;
        startSend(net, c);
    } else {
        std::vector<std::uint8_t>().swap(c->sendBuffer);
        if (c->peerClosed && !c->receiving)
            disconnect(net, c, "Device: \"%s\" disconnect!");
    }
}

void startSend(NetworkEngine& net, ConnectionContext* c) {
    c->sending = true;
    const std::uint32_t generation = c->generation;
    c->socket.async_write_some(
        asio::buffer(c->sendBuffer.data() + c->bytesSent,
                     static_cast<std::size_t>(c->bytesToSend - c->bytesSent)),
        [&net, c, generation](const asio::error_code& ec, std::size_t n) {
            onSent(net, c, generation, ec, n);
        });
}

enum class Outcome { KeepReceiving, Released };

/// A current reading to be evaluated once the table lock is released.
struct Observation {
    ConnectionContext* connection = nullptr;
    std::uint32_t generation = 0;
    ObservedReading reading;
};

Observation observationOf(const LoggerEntry& e) {
    return Observation{e.connection, e.connection->generation, observedReadingOf(e)};
}

void storeIdentity(NetworkEngine& net, ConnectionContext* c, LoggerEntry& e);
void storePackage(NetworkEngine& net, LoggerEntry& e);

/// Hands the store work of an accepted answer to the logger's store thread.
void postStoreWork(NetworkEngine& net, LoggerEntry& e, StoreWork work,
                   std::optional<Observation>& observed) {
    StoreQueue& store = net.storeFor(e.record.serialNumber);
    switch (work) {
        case StoreWork::RecordParams:
            postLoggerWrite(net, e, WriteKind::RecordParams);
            break;
        case StoreWork::WirelessParams:
            postLoggerWrite(net, e, WriteKind::WirelessParams);
            break;
        case StoreWork::ConfigDone:
            store.postWrite(StoreWrite::configDone(e.record.serialNumber));
            break;
        case StoreWork::CurrentReading:
            postLoggerWrite(net, e, WriteKind::FrameCounts);
            postLoggerWrite(net, e, WriteKind::LiveReading);
            if (e.record.sampleCount > 0 && !e.record.sampleBuffer.empty())
                e.currentReading = e.record.sampleBuffer.front();
            if (net.env.samples != nullptr && e.record.sampleCount > 0 &&
                !e.record.sampleBuffer.empty() && e.connection != nullptr)
                observed = observationOf(e);
            break;
        case StoreWork::None:
        case StoreWork::Identity:  // a verdict the conversation waits for, see WaitForStore
        case StoreWork::Package:
            break;
    }
}

/// When the logger's store is far behind, its next request waits until the writes of the answer
/// just taken are through: a fleet that connects at once then keeps the writes of a step or two per
/// logger in memory, not of its whole sequence. Returns false when the request can go now.
bool paceForStore(NetworkEngine& net, ConnectionContext* c, LoggerEntry& e, Step next) {
    StoreQueue& store = net.storeFor(e.record.serialNumber);
    if (c == nullptr || store.depth() < kPaceStoreDepth)
        return false;
    e.storeBusy = true;
    store.postNotice([&net, c, generation = c->generation, next] {
        completeOnWorker(net, c, generation, [&net, next](LoggerEntry& entry) {
            entry.storeBusy = false;
            sendRequest(net, entry, next);
        });
    });
    return true;
}

/// Carries out what the conversation decided for the entry on connection c.
Outcome carryOut(NetworkEngine& net, ConnectionContext* c, LoggerEntry& e, const Action& action,
                 std::optional<Observation>& observed) {
    if (action.line != nullptr)
        logNet(net, action.colour, action.line, e.record.serialNumber);
    postStoreWork(net, e, action.store, observed);
    switch (action.kind) {
        case Action::Kind::Send:
            if (action.store == StoreWork::None || !paceForStore(net, c, e, action.next))
                sendRequest(net, e, action.next);
            break;
        case Action::Kind::Await:
            e.step = action.next;
            e.requestTick = net.env.clock.tickMs();
            break;
        case Action::Kind::Stay:
            // The once-per-second check resends once the resend period has passed.
            e.requestTick = net.env.clock.tickMs();
            break;
        case Action::Kind::WaitForStore:
            if (action.store == StoreWork::Identity)
                storeIdentity(net, c, e);
            else
                storePackage(net, e);
            break;
        case Action::Kind::Idle:
            applyStep(e, action);
            break;
        case Action::Kind::Drop:
            dropConnection(net, c);
            return Outcome::Released;
    }
    return Outcome::KeepReceiving;
}

/// Carries out the conversation's word on a store verdict that came back to the worker.
void carryOutLater(NetworkEngine& net, LoggerEntry& entry, const Action& action) {
    std::optional<Observation> none;
    carryOut(net, entry.connection, entry, action, none);
}

/// The logger has told who it is: the database says whether it is one of ours, and its row
/// gives its settings. Nothing else is answered until the verdict is back.
void storeIdentity(NetworkEngine& net, ConnectionContext* c, LoggerEntry& e) {
    e.storeBusy = true;
    net.storeFor(e.record.serialNumber)
        .post([&net, c, generation = c->generation, record = snapshot(e),
               address = e.peerAddress.sin_addr](DbConnection* db) {
            std::optional<DbRow> row;
            bool reached = db != nullptr;
            if (db != nullptr) {
                auto found = db->SelectNetworkLogger(record->serialNumber);
                // A look-up that failed is no verdict: only a missing row refuses the logger.
                if (found)
                    row = std::move(*found);
                else
                    reached = false;
                if (row) {
                    if (std::optional<StoreWrite> write =
                            StoreWrite::update(WriteKind::Identity, *record, address))
                        net.storeFor(record->serialNumber).postWrite(std::move(*write));
                    // The other servers sharing the database leave this logger's reading time
                    // alone when they start; a logger that moved here is this server's now.
                    // Without the holding, a server starting now shows the logger offline
                    // until its next reading: no reason to turn the logger away.
                    // Tried once, with the writes around it: a fleet that connects at once must
                    // not cost a commit per logger.
                    if (!net.env.serverName.empty())
                        net.storeFor(record->serialNumber)
                            .postAttempt(
                                StoreWrite::holding(record->serialNumber, net.env.serverName),
                                [](bool) {});
                }
            }
            completeOnWorker(
                net, c, generation, [&net, row = std::move(row), reached](LoggerEntry& entry) {
                    entry.storeBusy = false;
                    if (!reached)
                        return;  // no verdict without the database: keep listening
                    if (entry.awaitingVerdict) {
                        entry.awaitingVerdict = false;
                        --NetworkAccess::unidentified(net);
                    }
                    if (row)
                        ApplyNetworkLoggerRow(entry, *row, false);
                    carryOutLater(net, entry, onStored(entry, row.has_value(), policyOf(net)));
                });
        });
}

/// The store's word on an uploaded package, back on the worker.
void uploadStored(NetworkEngine& net, LoggerEntry& entry, bool stored) {
    entry.storeBusy = false;
    if (entry.step != Step::UploadPackage)
        return;
    // The entry gave these readings to the store: they are in the database now, or they stay
    // in the logger's memory. Either way a record period that falls due must not store them
    // from the entry.
    carryOutLater(net, entry, onStored(entry, stored, policyOf(net)));
    if (!stored && entry.step == Step::Idle && entry.currentReading.time != 0) {
        // Until the upload succeeds, the record periods store the reading taken before it (a
        // request in flight brings its own samples, so only an idle entry gets it back).
        entry.record.sampleBuffer.assign(1, entry.currentReading);
        entry.record.sampleCount = 1;
    }
}

/// Stores the package just received on the store thread. DELETE_HISTORY goes out only after
/// the store confirmed every row of the upload.
void storePackage(NetworkEngine& net, LoggerEntry& e) {
    ConnectionContext* c = e.connection;
    if (c == nullptr)
        return;
    e.storeBusy = true;
    // Tried once, never held: a package the database does not take stays in the logger, which
    // uploads it again; its batch marker keeps a repeated upload from being stored twice.
    net.storeFor(e.record.serialNumber)
        .postAttempt(StoreWrite::upload(e.record.serialNumber, takeSamples(e)),
                     [&net, c, generation = c->generation](bool stored) {
                         completeOnWorker(net, c, generation, [&net, stored](LoggerEntry& entry) {
                             uploadStored(net, entry, stored);
                         });
                     });
}

/// The logger answered READ_DEVICE_INFO on a connection: it leaves the unidentified ones, and
/// an older connection of the same logger is let go. True when the answer goes no further.
bool identifyConnection(NetworkEngine& net, LoggerEntry& e, bool wasProvisional) {
    logNet(net, COLOR_PROGRESS, "Device: \"%s\" connected!", e.record.serialNumber);
    LoggerEntry* older = nullptr;
    if (wasProvisional && !isProvisionalKey(e.record.serialNumber))
        older = identify(net, e);
    if (older == nullptr)
        return false;
    // The logger came back on a new connection before its old one was noticed as gone.
    if (older->connection != nullptr)
        net.pool.release(net.poolLock, older->connection);
    if (older->awaitingVerdict)
        --NetworkAccess::unidentified(net);
    NetworkAccess::table(net).removeEntry(older);
    NetworkAccess::identified(net)[e.record.serialNumber] = &e;
    return true;
}

Outcome handleResponse(NetworkEngine& net, ConnectionContext* c,
                       std::span<const std::uint8_t> bytes, std::optional<Observation>& observed) {
    LoggerEntry& e = *c->entry;
    if (e.storeBusy)
        return Outcome::KeepReceiving;  // the answer in hand is still being stored
    const StepRow* row = rowOf(e.step);
    if (row == nullptr)
        return Outcome::KeepReceiving;  // idle: nothing is awaited
    // The serial number changes only with the decoding of the frame that ends the loop.
    const bool wasProvisional = isProvisionalKey(e.record.serialNumber);
    protocol::FeedResult r;
    for (std::size_t i = 0; i < bytes.size() && !r.matched; ++i)
        r = e.assembler.feed(bytes[i], row->responseCode());
    if (!r.matched)
        return Outcome::KeepReceiving;
    if (e.step == Step::Identify && identifyConnection(net, e, wasProvisional))
        return Outcome::KeepReceiving;
    return carryOut(net, c, e, onResponse(e, r.accepted, policyOf(net)), observed);
}

/// Evaluates a reading outside the table lock, then keeps the alarm state it returns in the
/// entry, if the connection still carries the logger the reading came from.
void evaluate(NetworkEngine& net, const Observation& o) {
    // An alarm row names the logger as its writes before this reading do: it goes to the same
    // store thread, after them.
    const std::int32_t bits =
        o.reading.evaluate(*net.env.samples, net.storeFor(o.reading.serialNumber));
    std::lock_guard lock(NetworkAccess::lock(net));
    ConnectionContext* c = o.connection;
    if (c->generation != o.generation || c->entry == nullptr ||
        o.reading.serialNumber != std::string_view(c->entry->record.serialNumber))
        return;
    c->entry->record.alarmBits = bits;
}

void onReadable(NetworkEngine& net, ConnectionContext* c, std::uint32_t generation,
                const asio::error_code& ec);

/// Comes back for the rest of what a connection has received once the others had their turn.
void readLater(NetworkEngine& net, ConnectionContext* c) {
    c->receiving = true;
    asio::post(net.pool.io, [&net, c, generation = c->generation] {
        onReadable(net, c, generation, asio::error_code());
    });
}

/// Reads what the connection has received, one receive buffer at a time, until it has no more
/// bytes waiting; with the table locked. A reading to evaluate ends the pass early.
void readAvailable(NetworkEngine& net, ConnectionContext* c, std::uint32_t generation,
                   std::optional<Observation>& observed) {
    // A peer that keeps sending does not hold the worker: others are served in between.
    constexpr int kReadsPerTurn = 16;
    for (int reads = 0;; ++reads) {
        if (reads == kReadsPerTurn) {
            readLater(net, c);
            return;
        }
        asio::error_code ec;
        const std::size_t n = c->socket.read_some(asio::buffer(net.receiveBuffer), ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) {
            postReceive(net, c);
            return;
        }
        if (ec && ec != asio::error::eof) {
            disconnect(net, c, "Device: \"%s\" lost!");
            return;
        }
        if (ec || n == 0) {
            if (c->entry != nullptr && !summarised(c->entry))
                logNet(net, COLOR_LINK_FAULT, "Device: \"%s\" receive fail!",
                       c->entry->record.serialNumber);
            c->peerClosed = true;
            if (!c->sending)
                disconnect(net, c, "Device: \"%s\" disconnect!");
            return;
        }
        if (c->entry == nullptr)
            return;
        if (handleResponse(net, c, std::span<const std::uint8_t>(net.receiveBuffer.data(), n),
                           observed) == Outcome::Released ||
            c->generation != generation)
            return;
        if (observed) {
            readLater(net, c);
            return;
        }
    }
}

void onReadable(NetworkEngine& net, ConnectionContext* c, std::uint32_t generation,
                const asio::error_code& ec) {
    std::optional<Observation> observed;
    {
        std::lock_guard lock(NetworkAccess::lock(net));
        if (c->generation != generation)
            return;
        c->receiving = false;
        if (ec) {
            disconnect(net, c, "Device: \"%s\" lost!");
            return;
        }
        readAvailable(net, c, generation, observed);
    }
    if (observed)
        evaluate(net, *observed);
}

/// Waits for bytes without a buffer: they are read when they are there, into the worker's.
void postReceive(NetworkEngine& net, ConnectionContext* c) {
    c->receiving = true;
    c->socket.async_wait(asio::socket_base::wait_read,
                         [&net, c, generation = c->generation](const asio::error_code& ec) {
                             onReadable(net, c, generation, ec);
                         });
}

void queueLostEmail(NetworkEngine& net, const LoggerEntry& e, const std::tm& local) {
    if (net.lostNotice == nullptr)
        return;
    net.storeFor(e.record.serialNumber).postWrite(net.lostNotice(e.record.serialNumber, local));
}

/// A flagged logger idle on this server: its row is read and its settings looked at.
struct SettingsCandidate {
    std::string serial;
    ConnectionContext* connection;
    std::uint32_t generation;
};

void checkIdle(NetworkEngine& net, LoggerEntry& e, std::time_t now) {
    if (e.lastSampleTime + e.pollInterval < now) {
        sendRequest(net, e, Step::ReadCurrentSample);
        e.lastSampleTime = now;
    }
    if (e.step != Step::Idle)
        return;
    if (e.retryCount < kLostAfter && e.lastStoreTime + net.env.settings.recordPeriod.load() < now) {
        std::vector<protocol::Sample> samples = samplesOf(e);
        // Held through an outage and stored later with the readings' own times.
        if (!samples.empty())
            net.storeFor(e.record.serialNumber)
                .postWrite(StoreWrite::readings(e.record.serialNumber, std::move(samples)));
        e.lastStoreTime = now;
    }
}

/// A logger busy with a step (an upload the database keeps failing, a settings write) still has
/// its reading stored at each record period: the last current sample it gave.
void recordWhileBusy(NetworkEngine& net, LoggerEntry& e, std::time_t now) {
    if (e.awaitingVerdict || e.retryCount >= kLostAfter || e.currentReading.time == 0 ||
        e.lastStoreTime + net.env.settings.recordPeriod.load() >= now)
        return;
    net.storeFor(e.record.serialNumber)
        .postWrite(StoreWrite::readings(e.record.serialNumber, {e.currentReading}));
    e.lastStoreTime = now;
}

/// Reads the rows of the candidates and hands each to its logger, if still idle on arrival.
void applyEditedSettings(NetworkEngine& net, std::vector<SettingsCandidate> candidates) {
    net.checkStore().post([&net, candidates = std::move(candidates)](DbConnection* db) {
        for (const SettingsCandidate& candidate : candidates) {
            if (db == nullptr)
                break;
            // A row that cannot be read now is checked again on a later pass.
            auto found = db->SelectNetworkLogger(candidate.serial);
            if (!found || !*found)
                continue;
            completeOnWorker(net, candidate.connection, candidate.generation,
                             [&net, row = std::move(**found)](LoggerEntry& entry) {
                                 if (entry.step != Step::Idle || entry.storeBusy)
                                     return;
                                 ApplyNetworkLoggerRow(entry, row, true);
                                 if (!entry.settingsChanged)
                                     return;
                                 entry.reconfigPending = true;
                                 sendRequest(net, entry, settingsEditStep(entry));
                             });
        }
        net.settingsCheckBusy = false;
    });
}

/// One query for the edit flags of every logger. Only a flagged logger idle on this server, with
/// nothing else due in the pass at now, has its row read, so a pass over a quiet fleet costs the
/// check nothing per logger.
void checkSettings(NetworkEngine& net, std::time_t now) {
    if (net.settingsCheckBusy.exchange(true))
        return;  // the previous pass's check is still under way
    net.checkStore().post([&net, now](DbConnection* db) {
        // A list that cannot be read now is asked for again on the next pass.
        std::vector<std::string> flagged;
        if (db != nullptr)
            flagged = db->SelectEditedNetworkLoggers().valueOr(std::vector<std::string>());
        if (flagged.empty()) {
            net.settingsCheckBusy = false;
            return;
        }
        asio::post(net.pool.io, [&net, now, flagged = std::move(flagged)] {
            std::vector<SettingsCandidate> candidates;
            {
                std::lock_guard lock(NetworkAccess::lock(net));
                const auto& identified = NetworkAccess::identified(net);
                for (const std::string& serial : flagged) {
                    const auto found = identified.find(serial);
                    if (found == identified.end())
                        continue;  // held by another server, or not connected
                    const LoggerEntry& e = *found->second;
                    // Looked at again on a pass that finds it idle with nothing else due.
                    if (e.step != Step::Idle || e.storeBusy || e.awaitingVerdict ||
                        e.connection == nullptr || e.lastSampleTime == now ||
                        e.lastStoreTime == now)
                        continue;
                    candidates.push_back({serial, e.connection, e.connection->generation});
                }
            }
            if (candidates.empty()) {
                net.settingsCheckBusy = false;
                return;
            }
            applyEditedSettings(net, std::move(candidates));
        });
    });
}

/// Returns false when the entry was removed.
bool checkWaiting(NetworkEngine& net, LoggerEntry& e, std::uint32_t tick, const std::tm& local) {
    if (e.awaitingVerdict && e.connection != nullptr &&
        tick - e.connectTick > kIdentifyDeadlineMs) {
        // A peer without a verdict by now is no logger we can serve, whether it never said who it
        // is or told a serial number the database could not judge (an outage): its slot goes to
        // the next one. Checked before a store request in hand, which may never come back.
        if (!summarised(&e))
            logNet(net, COLOR_LINK_FAULT, "Device: \"%s\" dead!", e.record.serialNumber);
        dropConnection(net, e.connection);
        return false;
    }
    if (e.storeBusy)
        return true;  // the answer is in hand; the store has yet to take it
    if (static_cast<std::int32_t>(tick - e.requestTick) <= static_cast<std::int32_t>(kResendMs))
        return true;
    const Action action = onTimeout(e, policyOf(net));
    if (action.reportLost)
        queueLostEmail(net, e, local);
    if (action.dead) {
        resetReadingTimeLater(net, e);
        if (!summarised(&e))
            logNet(net, COLOR_LINK_FAULT, "Device: \"%s\" dead!", e.record.serialNumber);
        if (e.awaitingVerdict && e.connection != nullptr) {
            // A peer that never said who it is holds one of the few unidentified slots; free it.
            dropConnection(net, e.connection);
            return false;
        }
        return true;
    }
    ConnectionContext* c = e.connection;
    if (c != nullptr && !c->sending && c->bytesSent >= c->bytesToSend)
        sendRequest(net, e, e.step);
    return true;
}

/// Once a minute: one line per address whose quiet connections were closed, and a new count.
void summariseAddresses(NetworkEngine& net, std::uint32_t tick) {
    if (tick - NetworkAccess::summaryStartTick(net) < kSummaryPeriodMs)
        return;
    NetworkAccess::summaryStartTick(net) = tick;
    auto& counts = NetworkAccess::addressCounts(net);
    for (const auto& [address, count] : counts) {
        if (count.quietClosed == 0)
            continue;
        const auto* ip = reinterpret_cast<const std::uint8_t*>(&address);
        net.env.log.appendFormat(COLOR_LINK_FAULT, LOG_NETWORK,
                                 "%d connections from %d.%d.%d.%d closed in the last minute",
                                 count.quietClosed, ip[0], ip[1], ip[2], ip[3]);
    }
    counts.clear();
}

void runCheck(NetworkEngine& net) {
    const std::time_t now = net.env.clock.now();
    const std::uint32_t tick = net.env.clock.tickMs();
    std::tm local{};
    toLocalTime(now, local);
    bool anyIdentified = false;
    {
        std::lock_guard lock(NetworkAccess::lock(net));
        anyIdentified = !NetworkAccess::identified(net).empty();
        summariseAddresses(net, tick);
        const DeviceTable& table = NetworkAccess::table(net);
        for (std::size_t slot = 0; slot < table.slotCount();) {
            // A fleet's entries lie all over the heap: fetching a few ahead keeps the pass from
            // waiting on memory once per logger.
            if (slot + kFetchAhead < table.slotCount())
                __builtin_prefetch(table.atSlot(slot + kFetchAhead));
            LoggerEntry* e = table.atSlot(slot);
            if (e->step == Step::Idle) {
                checkIdle(net, *e, now);
            } else {
                recordWhileBusy(net, *e, now);
                checkWaiting(net, *e, tick, local);
            }
            // A dead peer's entry is gone, and the last entry has taken its slot.
            if (slot < table.slotCount() && table.atSlot(slot) == e)
                ++slot;
        }
    }
    if (anyIdentified)
        checkSettings(net, now);
}

/// Waits up to ms for the descriptor to become ready; false on error.
int waitReady(int fd, short events, int ms) {
    pollfd p{fd, events, 0};
    const int r = ::poll(&p, 1, ms);
    if (r < 0 && errno == EINTR)
        return 0;
    return r;
}

/// Pauses in short slices so that a stop is seen; false when a stop was requested.
bool pause(NetworkEngine& net, std::uint32_t ms) {
    for (std::uint32_t waited = 0; waited < ms; waited += 100) {
        if (net.env.stopRequested.load())
            return false;
        net.env.clock.sleepMs(100);
    }
    return !net.env.stopRequested.load();
}

std::uint32_t provisionalKeyCounter = 0;  // process-wide: provisional keys never repeat

}  // namespace

bool InitializeNetwork(NetworkEngine& net) {
    ConnectionPool& p = net.pool;
    asio::error_code ec;
    if (p.acceptor.is_open())
        return true;
    asio::ip::tcp::endpoint endpoint(asio::ip::tcp::v4(), net.env.settings.networkPort.load());
    if (!net.env.settings.networkListen.empty()) {
        const std::optional<HostPort> at = parseNetworkListen(net.env.settings.networkListen);
        if (!at) {
            net.env.log.appendFormat(COLOR_FAILURE, LOG_NETWORK,
                                     "LISTEN of section NETWORK is not HOST:PORT: %s",
                                     net.env.settings.networkListen.c_str());
            return false;
        }
        asio::ip::tcp::resolver resolver(p.io);
        const auto found = resolver.resolve(at->host, std::to_string(at->port),
                                            asio::ip::resolver_base::passive, ec);
        if (ec || found.empty()) {
            net.env.log.appendFormat(COLOR_FAILURE, LOG_NETWORK,
                                     "LISTEN of section NETWORK: %s cannot be resolved.",
                                     at->host.c_str());
            return false;
        }
        endpoint = found.begin()->endpoint();
    }
    p.acceptor.open(endpoint.protocol(), ec);
    if (!ec)
        p.acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec)
        p.acceptor.bind(endpoint, ec);
    // A backlog of a few connections overflows when many loggers reconnect at once (after a
    // restart of the server or of a modem pool); the kernel then drops half-open connections that
    // the loggers believe are established, and they wait for requests that never come.
    if (!ec)
        p.acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec)
        p.acceptor.non_blocking(true, ec);
    if (ec) {
        asio::error_code ignored;
        p.acceptor.close(ignored);
        return false;
    }
    if (net.env.settings.networkPort.load() == 0 && net.env.settings.networkListen.empty())
        net.env.settings.networkPort = p.acceptor.local_endpoint(ec).port();
    if (net.maxConnections <= 0) {
        // A limit that cannot be read leaves the bound at its smallest.
        const std::uint64_t files = platform::descriptorLimit().valueOr(std::uint64_t{0});
        net.maxConnections = static_cast<int>(std::clamp<std::uint64_t>(
            files > kReservedDescriptors ? files - kReservedDescriptors : 1, 1, 1u << 30));
    }
    p.stopWorker = false;
    p.io.restart();
    return true;
}

void CloseNetwork(NetworkEngine& net) {
    ConnectionPool& p = net.pool;
    asio::error_code ec;
    p.acceptor.close(ec);
    p.io.stop();
}

NetworkEngine::NetworkEngine(EngineEnvironment environment, LostLoggerNotice notice)
    : env(environment), lostNotice(notice) {
    for (std::size_t i = 0; i < stores_.size(); ++i) {
        stores_[i] = std::make_unique<StoreQueue>(env.database, env.databaseStatus, env.clock);
        if (!env.journalDirectory.empty())
            stores_[i]->setJournal(env.journalDirectory + "/network-" + std::to_string(i) +
                                   ".journal");
        stores_[i]->setJournalLimit(env.journalLimitBytes);
    }
}

StoreQueue& NetworkEngine::storeFor(std::string_view serialNumber) {
    return *stores_[std::hash<std::string_view>{}(serialNumber) % stores_.size()];
}

void NetworkEngine::startStores() {
    for (auto& store : stores_)
        store->start();
}

void NetworkEngine::requestStoreStop() {
    for (auto& store : stores_)
        store->requestStop();
}

void NetworkEngine::stopStores() {
    // All at once: each has its last try at the database, and the stop waits for the slowest.
    requestStoreStop();
    for (auto& store : stores_)
        store->stop();
}

std::size_t NetworkEngine::storePending() {
    std::size_t n = 0;
    for (auto& store : stores_)
        n += store->pending();
    return n;
}

std::size_t NetworkEngine::heldRows() const {
    std::size_t n = 0;
    for (const auto& store : stores_)
        n += store->heldRows();
    return n;
}

std::size_t NetworkEngine::heldWrites() const {
    std::size_t n = 0;
    for (const auto& store : stores_)
        n += store->heldWrites();
    return n;
}

NetworkEngine::~NetworkEngine() {
    if (workerThread.joinable()) {
        pool.stopWorker = true;
        pool.io.stop();
        workerThread.join();
    }
    close();
}

void NetworkEngine::close() {
    CloseNetwork(*this);
    stopStores();
    std::lock_guard lock(tableLock_);
    // Every client socket is closed before the entries that point at its context go.
    for (LoggerEntry* e = table_.head(); e != nullptr; e = e->next) {
        if (e->connection != nullptr)
            pool.release(poolLock, e->connection);
    }
    table_.clear();
    identified_.clear();
    unidentified_ = 0;
    unidentifiedOrder_.clear();
}

std::uint16_t NetworkBoundPort(NetworkEngine& net) {
    asio::error_code ec;
    const auto endpoint = net.pool.acceptor.local_endpoint(ec);
    return ec ? 0 : endpoint.port();
}

std::uint64_t NetworkCheckCount(NetworkEngine& net) {
    return net.pool.checkCount.load();
}

bool NetworkSelfConnectEnded(NetworkEngine& net) {
    return net.pool.selfConnectEnded.load();
}

void NetworkWorkerThread(NetworkEngine& net) {
    ConnectionPool& p = net.pool;
    auto guard = asio::make_work_guard(p.io);
    p.lastCheckTick = net.env.clock.tickMs();
    while (!p.stopWorker.load()) {
        net.workerProgress.beat();
        p.io.run_one_for(std::chrono::milliseconds(100));
        if (p.stopWorker.load())
            break;
        if (p.io.stopped())
            p.io.restart();
        const std::uint32_t tick = net.env.clock.tickMs();
        if (tick - p.lastCheckTick > kCheckPeriodMs) {
            p.lastCheckTick = tick;
            const auto began = std::chrono::steady_clock::now();
            runCheck(net);
            const auto took =
                static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                               std::chrono::steady_clock::now() - began)
                                               .count());
            p.lastCheckMicros = took;
            p.checkMicrosTotal += took;
            ++p.checkCount;
        }
    }
}

void SelfConnectTest(NetworkEngine& net) {
    if (!pause(net, 1000))
        return;
    const std::string address = net.env.settings.internetIp;
    if (address.empty())
        return;
    net.env.log.appendFormat(COLOR_PROGRESS, LOG_SYSTEM, "Simulate client connect to IP [%s] ...",
                             address.c_str());
    bool connected = false;
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(net.env.settings.networkPort.load());
    if (::inet_pton(AF_INET, address.c_str(), &target.sin_addr) == 1) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd >= 0) {
            int r = ::connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target);
            if (r != 0 && errno == EINPROGRESS) {
                // Bounded, stop-aware wait instead of the system's long connect time-out.
                for (int slice = 0; slice < 100 && !net.env.stopRequested.load(); ++slice) {
                    if (waitReady(fd, POLLOUT, 100) != 0)
                        break;
                }
                int error = 0;
                socklen_t len = sizeof error;
                if (waitReady(fd, POLLOUT, 0) > 0 &&
                    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0)
                    r = 0;
            }
            if (r == 0) {
                connected = true;
                pause(net, 1000);
            }
            ::close(fd);
        }
    }
    if (connected) {
        net.env.log.append(COLOR_PROGRESS, LOG_SYSTEM, "Simulate client connect success!");
    } else {
        net.env.log.append(COLOR_FAILURE, LOG_SYSTEM, "Simulate client connect failed!");
    }
}

namespace {

/// Closes the connection that has waited longest without a verdict, to give its descriptor to a
/// new one; with the table locked. False when there is none.
bool shedOldestUnidentified(NetworkEngine& net) {
    auto& order = NetworkAccess::unidentifiedOrder(net);
    while (!order.empty()) {
        const auto [c, generation] = order.front();
        order.pop_front();
        if (c->generation != generation || c->entry == nullptr || !c->entry->awaitingVerdict)
            continue;  // closed or judged since
        if (!summarised(c->entry))
            logNet(net, COLOR_LINK_FAULT,
                   "Device: \"%s\" closed to make room for a new connection!",
                   c->entry->record.serialNumber);
        dropConnection(net, c);
        return true;
    }
    return false;
}

/// Remembers a connection without a verdict as the newest candidate for shedding. Pairs of
/// connections that went on are dropped now and then, so that a flood of connections that close
/// by themselves does not grow the list.
void rememberUnidentified(NetworkEngine& net, ConnectionContext* c) {
    auto& order = NetworkAccess::unidentifiedOrder(net);
    order.emplace_back(c, c->generation);
    if (order.size() <= 2 * static_cast<std::size_t>(NetworkAccess::unidentified(net)) + 1024)
        return;
    std::erase_if(order, [](const std::pair<ConnectionContext*, std::uint32_t>& p) {
        return p.first->generation != p.second || p.first->entry == nullptr ||
               !p.first->entry->awaitingVerdict;
    });
}

enum class AcceptResult { Taken, NoneWaiting, NoDescriptor };

/// Accepts one queued connection and starts its identification.
AcceptResult acceptOne(NetworkEngine& net, ConnectionPool& p) {
    asio::ip::tcp::socket socket(p.io);
    asio::ip::tcp::endpoint peer;
    asio::error_code ec;
    p.acceptor.accept(socket, peer, ec);
    if (ec == asio::error::no_descriptors || ec.value() == ENFILE) {
        // accept fails so even when nobody waits: no peer is shed for a backlog that is empty.
        if (waitReady(p.acceptor.native_handle(), POLLIN, 0) <= 0)
            return AcceptResult::NoneWaiting;
        // Something else of the process holds the descriptors: an unidentified peer gives up its
        // own so that the loggers waiting in the backlog are taken.
        if (!NetworkAccess::acceptStarved(net)) {
            NetworkAccess::acceptStarved(net) = true;
            net.env.log.appendFormat(COLOR_FAILURE, LOG_NETWORK,
                                     "Accept failed: %s; oldest unidentified connections are "
                                     "closed to take new ones.",
                                     ec.message().c_str());
        }
        std::lock_guard lock(NetworkAccess::lock(net));
        return shedOldestUnidentified(net) ? AcceptResult::Taken : AcceptResult::NoDescriptor;
    }
    if (ec)
        return AcceptResult::NoneWaiting;
    if (NetworkAccess::acceptStarved(net)) {
        NetworkAccess::acceptStarved(net) = false;
        net.env.log.append(COLOR_PROGRESS, LOG_NETWORK, "Accept works again.");
    }
    sockaddr_in peerAddress{};
    std::memcpy(&peerAddress, peer.data(), std::min<std::size_t>(sizeof peerAddress, peer.size()));
    const auto* ip = reinterpret_cast<const std::uint8_t*>(&peerAddress.sin_addr.s_addr);
    socket.set_option(asio::ip::tcp::no_delay(true), ec);
    // The worker reads whatever has arrived once the socket is readable, until it would block.
    socket.non_blocking(true, ec);

    std::lock_guard lock(NetworkAccess::lock(net));
    // Beyond a few connections a minute from one address, their lines are summed up.
    const bool quiet =
        ++NetworkAccess::addressCounts(net)[peerAddress.sin_addr.s_addr].connections >
        kFullLogConnectionsPerMinute;
    if (!quiet)
        net.env.log.appendFormat(COLOR_PROGRESS, LOG_NETWORK, "%d.%d.%d.%d connected.", ip[0],
                                 ip[1], ip[2], ip[3]);
    int inUse = 0;
    {
        std::lock_guard poolLock(net.poolLock);
        inUse = p.inUse;
    }
    // Connections stay within the descriptors left beside the reserve, so that a store
    // connection can always reopen and the event log can always be saved.
    if (inUse >= net.maxConnections && !shedOldestUnidentified(net)) {
        net.env.log.appendFormat(COLOR_LINK_FAULT, LOG_NETWORK,
                                 "%d.%d.%d.%d too many connections, closed!", ip[0], ip[1], ip[2],
                                 ip[3]);
        socket.close(ec);
        ++p.closedByServer;
        return AcceptResult::Taken;
    }
    if (NetworkAccess::unidentified(net) >= net.maxUnidentified) {
        net.env.log.appendFormat(COLOR_LINK_FAULT, LOG_NETWORK,
                                 "%d.%d.%d.%d too many unidentified connections, closed!", ip[0],
                                 ip[1], ip[2], ip[3]);
        socket.close(ec);
        ++p.closedByServer;
        return AcceptResult::Taken;
    }
    ConnectionContext* c = p.get(net.poolLock);
    if (c == nullptr) {
        socket.close(ec);
        return AcceptResult::Taken;
    }
    c->socket = std::move(socket);
    char key[16];
    std::snprintf(key, sizeof key, "*%08X*", provisionalKeyCounter++);
    // Provisional keys never repeat, so the new entry needs no look through the table.
    LoggerEntry* e = NetworkAccess::table(net).addNewEntry(key);
    if (e == nullptr) {
        p.release(net.poolLock, c);
        return AcceptResult::Taken;
    }
    ++NetworkAccess::unidentified(net);
    e->awaitingVerdict = true;
    e->quiet = quiet;
    e->peerAddress = peerAddress;
    e->connectTick = net.env.clock.tickMs();
    e->connection = c;
    c->entry = e;
    e->retryCount = 0;
    rememberUnidentified(net, c);
    // Waiting for the answer before the request goes out: a readiness that came before the wait
    // was posted would not be reported.
    postReceive(net, c);
    sendRequest(net, *e, Step::Identify);
    return AcceptResult::Taken;
}

}  // namespace

void NetworkAcceptThread(NetworkEngine& net) {
    ConnectionPool& p = net.pool;
    p.stopWorker = false;
    net.startStores();
    net.workerThread = std::thread(NetworkWorkerThread, std::ref(net));
    if (pause(net, 1000))
        p.selfConnectThread = std::thread([&net, &p] {
            SelfConnectTest(net);
            p.selfConnectEnded = true;
        });

    const int listenFd = p.acceptor.native_handle();
    while (!net.env.stopRequested.load()) {
        net.acceptProgress.beat();
        const int ready = waitReady(listenFd, POLLIN, 100);
        if (ready == 0)
            continue;
        // Take everything that is queued, a bounded batch per wake-up.
        int taken = 0;
        while (taken < kAcceptBatch && acceptOne(net, p) == AcceptResult::Taken)
            ++taken;
        if (taken == 0) {
            // Ready but nothing to take: the socket failed or was closed, or accept itself fails
            // (no descriptors left). Wait as an idle pass would instead of going round at once.
            ++p.acceptBackoffs;
            if (!pause(net, 100))
                break;
        }
    }

    if (net.workerThread.joinable()) {
        p.stopWorker = true;
        p.io.stop();
        net.workerThread.join();
    }
    // What the worker handed to the store is stored before the thread ends.
    net.stopStores();
    if (p.selfConnectThread.joinable())
        p.selfConnectThread.join();
}

}  // namespace quenwick
