// The TCP device server: accept thread, worker thread, response handlers and the periodic check.
//
// Every touch of the network table, of an entry or of a context in use happens with
// the engine's tableLock held, on the accept thread (new connections) or on the worker thread
// (completions and the check). poolLock is only ever taken inside the engine's tableLock.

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

#include "protocol/frame.h"
#include "quenwick/connection_pool.h"
#include "quenwick/db_connection.h"
#include "quenwick/logger_rows.h"

namespace quenwick {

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
    c->onFreeList = true;
    c->next = freeList;
    freeList = c;
}

namespace {

constexpr std::uint32_t kResendMs = 10000;
constexpr std::uint32_t kCheckPeriodMs = 1000;
constexpr int kLostCount = 5;
constexpr int kDeadCount = 10;
constexpr int kRefusalLimit = 3;
// Connections taken per wake-up of the accept thread before it looks at the stop flag again.
constexpr int kAcceptBatch = 256;

void logNet(NetworkEngine& net, std::uint32_t colour, const char* format, const char* serial) {
    net.env.log.appendFormat(colour, LOG_NETWORK, format, serial);
}

protocol::SerialNumber addressOf(const LoggerEntry& e) {
    // Until the logger has told its serial number only the broadcast address reaches it.
    if (protocol::isProvisionalKey(e.serialNumber))
        return protocol::SerialNumber::broadcast();
    return protocol::SerialNumber::fromText(e.serialNumber);
}

void postReceive(NetworkEngine& net, ConnectionContext* c);
void startSend(NetworkEngine& net, ConnectionContext* c);
void transmit(NetworkEngine& net, LoggerEntry& e, int awaited);

/// Posts a completion to the worker thread. It runs with the table locked, and only while the
/// connection still carries the entry it carried when the request went to the store.
template <typename Fn>
void completeOnWorker(NetworkEngine& net, ConnectionContext* c, std::uint32_t generation, Fn fn) {
    asio::post(net.pool.io, [&net, c, generation, fn = std::move(fn)]() mutable {
        std::lock_guard lock(net.tableLock);
        if (c->generation != generation || c->entry == nullptr)
            return;  // the logger went away meanwhile
        fn(*c->entry);
    });
}

/// A copy of what the store needs of an entry, taken under the table lock.
std::shared_ptr<const protocol::LoggerRecord> snapshot(const LoggerEntry& e) {
    return std::make_shared<const protocol::LoggerRecord>(
        static_cast<const protocol::LoggerRecord&>(e));
}

/// The samples of the last response, for an insert on the store thread.
std::vector<protocol::Sample> samplesOf(const LoggerEntry& e) {
    const std::size_t n = static_cast<std::size_t>(std::clamp<std::int32_t>(
        e.sampleCount, 0, static_cast<std::int32_t>(e.sampleBuffer.size())));
    return std::vector<protocol::Sample>(e.sampleBuffer.begin(), e.sampleBuffer.begin() + n);
}

/// Forgets the samples held and gives their memory back.
void releaseSamples(LoggerEntry& e) {
    e.sampleCount = 0;
    std::vector<protocol::Sample>().swap(e.sampleBuffer);
}

/// Moves the samples of the last response out of the entry, which then holds none.
std::vector<protocol::Sample> takeSamples(LoggerEntry& e) {
    std::vector<protocol::Sample> samples = std::move(e.sampleBuffer);
    samples.resize(static_cast<std::size_t>(
        std::clamp<std::int32_t>(e.sampleCount, 0, static_cast<std::int32_t>(samples.size()))));
    releaseSamples(e);
    return samples;
}

void resetReadingTimeLater(NetworkEngine& net, const LoggerEntry& e) {
    net.storeFor(e.serialNumber).post([serial = std::string(e.serialNumber)](DbConnection* db) {
        if (db != nullptr)
            db->ResetReadingTime(std::string_view(serial));
    });
}

/// Sends the request that makes the entry await `awaited`; also the resend of the check.
void sendRequest(NetworkEngine& net, LoggerEntry& e, int awaited) {
    const char* sn = e.serialNumber;
    const int attempt = e.retryCount + 1;
    EventLog& log = net.env.log;
    switch (awaited) {
        case 3:
            log.appendFormat(COLOR_PROGRESS, LOG_NETWORK,
                             "Config device: \"%s\" working status(%d times)...", sn, attempt);
            break;
        case 5:
            log.appendFormat(COLOR_PROGRESS, LOG_NETWORK,
                             "Async time with device: \"%s\"(%d times)...", sn, attempt);
            break;
        case 7:
            log.appendFormat(COLOR_PROGRESS, LOG_NETWORK,
                             "Read device: \"%s\" record parameters(%d times)...", sn, attempt);
            break;
        case 9:
            log.appendFormat(COLOR_PROGRESS, LOG_NETWORK,
                             "Write device: \"%s\" record parameters(%d times)...", sn, attempt);
            break;
        case 11:
            log.appendFormat(COLOR_PROGRESS, LOG_NETWORK,
                             "Read device: \"%s\" WIFI parameters(%d times)...", sn, attempt);
            break;
        case 13:
            log.appendFormat(COLOR_PROGRESS, LOG_NETWORK,
                             "Write device: \"%s\" WIFI parameters(%d times)...", sn, attempt);
            break;
        case 15:
            log.appendFormat(COLOR_PROGRESS, LOG_NETWORK,
                             "Read device: \"%s\" current sample(%d times)...", sn, attempt);
            break;
        case 17:
            log.appendFormat(COLOR_PROGRESS, LOG_NETWORK,
                             "Device: \"%s\" uploading record package %d/%d(%d times)...", sn,
                             e.packageIndex + 1, e.packageTotal, attempt);
            break;
        case 19:
            log.appendFormat(COLOR_PROGRESS, LOG_NETWORK,
                             "Delete device: \"%s\" history record(%d times)...", sn, attempt);
            break;
        default:
            break;
    }
    if (awaited == 15) {
        releaseSamples(e);
        e.packageIndex = e.packageTotal = 0;
        e.recordFormat = e.packageRecordCount = 0;
    } else if (awaited == 17) {
        releaseSamples(e);
        e.recordFormat = e.packageRecordCount = 0;
    }
    e.state = awaited;
    e.requestTick = net.env.clock.tickMs();
    // The assembler runs on across requests: a response half received when a resend goes out
    // completes with the bytes that follow.
    if (awaited == 13 && e.connection != nullptr) {
        // The wireless settings carry the current server port and the areas' alarm phones.
        ConnectionContext* c = e.connection;
        e.storeBusy = true;
        net.storeFor(e.serialNumber)
            .post([&net, c, generation = c->generation, loggerId = e.loggerId](DbConnection* db) {
                std::vector<std::string> phones;
                bool read = false;
                if (db != nullptr) {
                    db->LoadNetworkPort(net.env.settings.networkPort);
                    phones = db->SelectAlarmPhones(loggerId);
                    read = true;
                }
                completeOnWorker(net, c, generation,
                                 [&net, phones = std::move(phones), read](LoggerEntry& entry) {
                                     entry.storeBusy = false;
                                     if (entry.state != 13)
                                         return;
                                     if (read)
                                         ApplyAlarmPhones(entry, phones);
                                     transmit(net, entry, 13);
                                 });
            });
        return;
    }
    transmit(net, e, awaited);
}

/// Builds the request for `awaited` and sends it, or queues it behind a send in progress.
void transmit(NetworkEngine& net, LoggerEntry& e, int awaited) {
    if (awaited == 13) {
        std::snprintf(e.serverPort, sizeof e.serverPort, "%u",
                      static_cast<unsigned>(net.env.settings.networkPort.load()));
    }
    ConnectionContext* c = e.connection;
    if (c == nullptr)
        return;
    std::uint8_t frame[kSendBufferSize];
    std::span<std::uint8_t> out(frame, sizeof frame);
    const protocol::SerialNumber sn10 = addressOf(e);
    std::size_t length = 0;
    switch (awaited) {
        case 1:
            length = protocol::buildReadDeviceInfo(out, sn10);
            break;
        case 3:
            length = protocol::buildSetWorkState(out, sn10, e.desiredWorkState);
            break;
        case 5: {
            std::tm local{};
            toLocalTime(net.env.clock.now(), local);
            length = protocol::buildSyncTime(out, sn10, local);
            break;
        }
        case 7:
            length = protocol::buildReadRecordParams(out, sn10);
            break;
        case 9:
            length = protocol::buildWriteRecordParams(out, sn10, recordParamsOf(e));
            break;
        case 11:
            length = protocol::buildReadWirelessParams(out, sn10);
            break;
        case 13:
            length = protocol::buildWriteWirelessParams(out, sn10, wirelessParamsOf(e));
            break;
        case 15:
            length = protocol::buildReadCurrentSample(out, sn10);
            break;
        case 17:
            length = protocol::buildUploadRecordPackage(
                out, sn10, static_cast<std::uint16_t>(e.packageIndex + 1));
            break;
        case 19:
            length = protocol::buildDeleteHistory(out, sn10);
            break;
        default:
            return;
    }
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

/// Removes the entry from the table and from the engine's count or index of it.
void forgetEntry(NetworkEngine& net, LoggerEntry* e) {
    if (protocol::isProvisionalKey(e->serialNumber)) {
        --net.unidentified;
    } else if (const auto it = net.identified.find(e->serialNumber);
               it != net.identified.end() && it->second == e) {
        net.identified.erase(it);
    }
    net.table.removeEntry(e);
}

/// Unlinks the connection from its entry, removes the entry and returns the context.
void dropConnection(NetworkEngine& net, ConnectionContext* c, bool byServer = true) {
    LoggerEntry* e = c->entry;
    if (byServer && c->socket.is_open())
        ++net.pool.closedByServer;
    net.pool.release(net.poolLock, c);
    if (e != nullptr)
        forgetEntry(net, e);
}

/// The entry has just told its serial number: it leaves the unidentified count and enters the
/// index. Returns another entry that carries the same serial number, or null.
LoggerEntry* identify(NetworkEngine& net, LoggerEntry& e) {
    --net.unidentified;
    const auto [it, added] = net.identified.try_emplace(e.serialNumber, &e);
    if (added || it->second == &e)
        return nullptr;
    return it->second;
}

/// Called with tableLock held.
void disconnect(NetworkEngine& net, ConnectionContext* c, const char* format) {
    LoggerEntry* e = c->entry;
    if (e != nullptr) {
        logNet(net, COLOR_LINK_FAULT, format, e->serialNumber);
        resetReadingTimeLater(net, *e);
    }
    dropConnection(net, c, false);  // the link failed or the peer closed
}

void onSent(NetworkEngine& net, ConnectionContext* c, std::uint32_t generation,
            const asio::error_code& ec, std::size_t n) {
    std::lock_guard lock(net.tableLock);
    if (c->generation != generation)
        return;  // the socket was closed and the context reused
    if (ec && ec != asio::error::eof) {
        disconnect(net, c, "Device: \"%s\" lost!");
        return;
    }
    if (ec || n == 0) {
        if (c->entry != nullptr)
            logNet(net, COLOR_LINK_FAULT, "Device: \"%s\" send fail!", c->entry->serialNumber);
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

/// The common refusal rule; Released when the third refusal removed the logger.
Outcome refused(NetworkEngine& net, ConnectionContext* c, LoggerEntry& e, const char* line) {
    ++e.retryCount;
    if (e.retryCount >= kRefusalLimit) {
        dropConnection(net, c);
        return Outcome::Released;
    }
    net.env.log.append(COLOR_PROGRESS, LOG_NETWORK, line);
    e.requestTick = net.env.clock.tickMs();
    return Outcome::KeepReceiving;
}

void accepted(NetworkEngine& net, LoggerEntry& e, const char* line, int next) {
    if (line != nullptr)
        net.env.log.append(COLOR_PROGRESS, LOG_NETWORK, line);
    e.retryCount = 0;
    e.responseSeen = true;
    if (next != 0)
        sendRequest(net, e, next);
}

int firstSettingsStep(NetworkEngine& net, const LoggerEntry& e) {
    if (e.workState != e.desiredWorkState)
        return 3;
    if (net.env.settings.timeSync)
        return 5;
    if (e.settingsChanged)
        return 9;
    return 7;
}

Outcome deviceInfoResponse(NetworkEngine& net, ConnectionContext* c, LoggerEntry& e,
                           std::span<const std::uint8_t> bytes) {
    for (const std::uint8_t byte : bytes) {
        const bool wasProvisional = protocol::isProvisionalKey(e.serialNumber);
        const protocol::FeedResult r =
            e.assembler.feed(byte, protocol::responseCode(protocol::READ_DEVICE_INFO));
        if (!r.matched)
            continue;
        logNet(net, COLOR_PROGRESS, "Device: \"%s\" connected!", e.serialNumber);
        LoggerEntry* older = nullptr;
        if (wasProvisional && !protocol::isProvisionalKey(e.serialNumber))
            older = identify(net, e);
        if (older != nullptr) {
            // The logger came back on a new connection before its old one was noticed as gone.
            if (older->connection != nullptr) {
                net.pool.release(net.poolLock, older->connection);
            }
            net.table.removeEntry(older);
            net.identified[e.serialNumber] = &e;
            return Outcome::KeepReceiving;
        }
        if (!r.accepted) {
            logNet(net, COLOR_FAILURE, "Device: \"%s\" not configed, disconnect!", e.serialNumber);
            dropConnection(net, c);
            return Outcome::Released;
        }
        if (e.storeBusy)
            return Outcome::KeepReceiving;  // the verdict on an earlier answer is under way
        e.storeBusy = true;
        net.storeFor(e.serialNumber)
            .post([&net, c, generation = c->generation, record = snapshot(e),
                   address = e.peerAddress.sin_addr](DbConnection* db) {
                std::optional<DbRow> row;
                if (db != nullptr) {
                    row = db->SelectNetworkLogger(record->serialNumber);
                    if (row)
                        db->StoreDeviceIdentity(*record, address);
                }
                completeOnWorker(
                    net, c, generation,
                    [&net, row = std::move(row), reached = db != nullptr](LoggerEntry& entry) {
                        entry.storeBusy = false;
                        if (!reached)
                            return;  // no verdict without the database: keep listening
                        if (!row) {
                            logNet(net, COLOR_FAILURE, "Device: \"%s\" not configed, disconnect!",
                                   entry.serialNumber);
                            dropConnection(net, entry.connection);
                            return;
                        }
                        ApplyNetworkLoggerRow(entry, *row, false);
                        entry.retryCount = 0;
                        entry.responseSeen = true;
                        sendRequest(net, entry, firstSettingsStep(net, entry));
                    });
            });
        return Outcome::KeepReceiving;
    }
    return Outcome::KeepReceiving;
}

/// Stores the package just received on the store thread. DELETE_HISTORY goes out only after
/// the store confirmed every row of the upload.
void storePackage(NetworkEngine& net, LoggerEntry& e) {
    ConnectionContext* c = e.connection;
    if (c == nullptr)
        return;
    e.storeBusy = true;
    net.storeFor(e.serialNumber)
        .post([&net, c, generation = c->generation, serial = std::string(e.serialNumber),
               samples = takeSamples(e)](DbConnection* db) {
            const bool stored = db != nullptr && db->InsertUploadedReadings(serial, samples) ==
                                                     static_cast<int>(samples.size());
            completeOnWorker(net, c, generation, [&net, stored](LoggerEntry& entry) {
                entry.storeBusy = false;
                if (entry.state != 17)
                    return;
                // The entry gave these readings to the store: they are in the database now, or they
                // stay in the logger's memory. Either way a record period that falls due must not
                // store them from the entry, which holds none.
                if (!stored) {
                    // Erasing now would lose these readings for good: keep the logger's memory and
                    // upload it again after the next current sample.
                    logNet(net, COLOR_FAILURE, "%s: store failed, history kept!",
                           entry.serialNumber);
                    entry.uploadPending = true;
                    accepted(net, entry, nullptr, 0);
                    entry.packageIndex = entry.packageTotal = 0;
                    entry.state = STATE_IDLE;
                    return;
                }
                accepted(net, entry, nullptr, entry.packageIndex < entry.packageTotal ? 17 : 19);
            });
        });
}

/// A current reading to be evaluated once the table lock is released.
struct Observation {
    ConnectionContext* connection = nullptr;
    std::uint32_t generation = 0;
    ObservedReading reading;
};

Observation observationOf(const LoggerEntry& e) {
    return Observation{e.connection, e.connection->generation, observedReadingOf(e)};
}

Outcome handleResponse(NetworkEngine& net, ConnectionContext* c,
                       std::span<const std::uint8_t> bytes, std::optional<Observation>& observed) {
    LoggerEntry& e = *c->entry;
    if (e.storeBusy)
        return Outcome::KeepReceiving;  // the answer in hand is still being stored
    if (e.state == 1)
        return deviceInfoResponse(net, c, e, bytes);
    std::uint8_t code = 0;
    switch (e.state) {
        case 3:
            code = protocol::SET_WORK_STATE;
            break;
        case 5:
            code = protocol::SYNC_TIME;
            break;
        case 7:
            code = protocol::READ_RECORD_PARAMS;
            break;
        case 9:
            code = protocol::WRITE_RECORD_PARAMS;
            break;
        case 11:
            code = protocol::READ_WIRELESS_PARAMS;
            break;
        case 13:
            code = protocol::WRITE_WIRELESS_PARAMS;
            break;
        case 15:
            code = protocol::READ_CURRENT_SAMPLE;
            break;
        case 17:
            code = protocol::UPLOAD_RECORD_PACKAGE;
            break;
        case 19:
            code = protocol::DELETE_HISTORY;
            break;
        default:
            return Outcome::KeepReceiving;  // idle: nothing is awaited
    }
    protocol::FeedResult r;
    for (std::size_t i = 0; i < bytes.size() && !r.matched; ++i)
        r = e.assembler.feed(bytes[i], protocol::responseCode(code));
    if (!r.matched)
        return Outcome::KeepReceiving;

    switch (e.state) {
        case 3:
            if (!r.accepted)
                return refused(net, c, e, "Config refused!");
            accepted(net, e, "Config success!",
                     e.reconfigPending           ? 9
                     : net.env.settings.timeSync ? 5
                     : e.settingsChanged         ? 9
                                                 : 7);
            break;
        case 5:
            if (!r.accepted)
                return refused(net, c, e, "Async refused!");
            accepted(net, e, "Async success!", e.settingsChanged ? 9 : 7);
            break;
        case 7:
            if (!r.accepted)
                return refused(net, c, e, "Read refused!");
            net.storeFor(e.serialNumber).post([record = snapshot(e)](DbConnection* db) {
                if (db != nullptr)
                    db->StoreRecordParams(*record);
            });
            accepted(net, e, "Read success!", 11);
            break;
        case 9:
            if (!r.accepted)
                return refused(net, c, e, "Write refused!");
            accepted(net, e, "Write success!", 13);
            break;
        case 11:
            if (!r.accepted)
                return refused(net, c, e, "Read refused!");
            net.storeFor(e.serialNumber).post([record = snapshot(e)](DbConnection* db) {
                if (db != nullptr)
                    db->StoreWirelessParams(*record);
            });
            accepted(net, e, "Read success!", 15);
            break;
        case 13:
            if (!r.accepted)
                return refused(net, c, e, "Write refused!");
            net.storeFor(e.serialNumber)
                .post([serial = std::string(e.serialNumber)](DbConnection* db) {
                    if (db != nullptr)
                        db->ClearConfigPending(std::string_view(serial));
                });
            e.settingsChanged = false;
            accepted(net, e, "Write success!", 7);
            break;
        case 15:
            if (!r.accepted) {
                if (refused(net, c, e, "Read refused!") == Outcome::Released)
                    return Outcome::Released;
                sendRequest(net, e, 15);
                break;
            }
            net.storeFor(e.serialNumber).post([record = snapshot(e)](DbConnection* db) {
                if (db != nullptr) {
                    db->StoreFrameCounts(*record);
                    db->StoreLiveReading(*record);
                }
            });
            if (net.env.samples != nullptr && e.sampleCount > 0 && !e.sampleBuffer.empty() &&
                e.connection != nullptr)
                observed = observationOf(e);
            if (e.uploadPending) {
                e.packageIndex = 0;
                e.packageTotal = e.pendingPackages;
                e.uploadPending = false;
                accepted(net, e, "Read success!", 17);
            } else {
                accepted(net, e, "Read success!", 0);
                e.packageIndex = e.packageTotal = 0;
                e.state = STATE_IDLE;
            }
            break;
        case 17:
            if (!r.accepted) {
                net.env.log.append(COLOR_PROGRESS, LOG_NETWORK,
                                   "Upload failed, there is no record!");
                e.retryCount = 0;
                e.responseSeen = true;
                e.requestTick = net.env.clock.tickMs();
                e.state = 15;
                break;
            }
            storePackage(net, e);
            break;
        case 19:
            if (!r.accepted)
                return refused(net, c, e, "Delete refused!");
            accepted(net, e, "Delete success!", 15);
            break;
        default:
            break;
    }
    return Outcome::KeepReceiving;
}

/// Evaluates a reading outside the table lock, then keeps the alarm state it returns in the
/// entry, if the connection still carries the logger the reading came from.
void evaluate(NetworkEngine& net, const Observation& o) {
    // An alarm row names the logger as its writes before this reading do: it goes to the same
    // store thread, after them.
    StoreQueue::ThreadBinding ordered(net.storeFor(o.reading.serialNumber));
    const std::int32_t bits = o.reading.evaluate(*net.env.samples);
    std::lock_guard lock(net.tableLock);
    ConnectionContext* c = o.connection;
    if (c->generation != o.generation || c->entry == nullptr ||
        o.reading.serialNumber != std::string_view(c->entry->serialNumber))
        return;
    c->entry->alarmBits = bits;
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
/// bytes waiting; with tableLock held. A reading to evaluate ends the pass early.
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
            if (c->entry != nullptr)
                logNet(net, COLOR_LINK_FAULT, "Device: \"%s\" receive fail!",
                       c->entry->serialNumber);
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
        std::lock_guard lock(net.tableLock);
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
    net.storeFor(e.serialNumber)
        .post([notice = net.lostNotice, &log = net.env.log, serial = std::string(e.serialNumber),
               local](DbConnection* db) {
            if (db != nullptr)
                notice(*db, log, serial, local);
        });
}

/// A logger the check found idle with nothing else due: its settings are looked at.
struct SettingsCandidate {
    std::string serial;
    ConnectionContext* connection;
    std::uint32_t generation;
};

/// Returns true when the entry is a candidate for the settings check of this pass.
bool checkIdle(NetworkEngine& net, LoggerEntry& e, std::time_t now) {
    if (e.lastSampleTime + e.pollInterval < now) {
        sendRequest(net, e, 15);
        e.lastSampleTime = now;
    }
    if (e.state != STATE_IDLE)
        return false;
    if (e.retryCount < kLostCount && e.lastStoreTime + net.env.settings.recordPeriod.load() < now) {
        std::vector<protocol::Sample> samples = samplesOf(e);
        const std::size_t rows = samples.size();
        // Held through an outage and stored later with the readings' own times.
        net.storeFor(e.serialNumber)
            .postDurable(rows, [serial = std::string(e.serialNumber),
                                samples = std::move(samples)](DbConnection& db) {
                return db.InsertReadings(serial, samples) == static_cast<int>(samples.size()) ||
                       db.isOpen();
            });
        e.lastStoreTime = now;
        return false;
    }
    return e.connection != nullptr;
}

/// One query for the edit flags of every logger; the rows of the flagged candidates follow.
void checkSettings(NetworkEngine& net, std::vector<SettingsCandidate> candidates) {
    if (candidates.empty() || net.settingsCheckBusy.exchange(true))
        return;  // the previous pass's check is still with the store
    net.checkStore().post([&net, candidates = std::move(candidates)](DbConnection* db) {
        if (db != nullptr) {
            const std::vector<std::string> flagged = db->SelectEditedNetworkLoggers();
            for (const SettingsCandidate& candidate : candidates) {
                if (std::find(flagged.begin(), flagged.end(), candidate.serial) == flagged.end())
                    continue;
                std::optional<DbRow> row = db->SelectNetworkLogger(candidate.serial);
                if (!row)
                    continue;
                completeOnWorker(net, candidate.connection, candidate.generation,
                                 [&net, row = std::move(*row)](LoggerEntry& entry) {
                                     if (entry.state != STATE_IDLE || entry.storeBusy)
                                         return;
                                     ApplyNetworkLoggerRow(entry, row, true);
                                     if (!entry.settingsChanged)
                                         return;
                                     entry.reconfigPending = true;
                                     sendRequest(net, entry,
                                                 entry.workState == entry.desiredWorkState ? 9 : 3);
                                 });
            }
        }
        net.settingsCheckBusy = false;
    });
}

/// Returns false when the entry was removed.
bool checkWaiting(NetworkEngine& net, LoggerEntry& e, std::uint32_t tick, const std::tm& local) {
    if (e.storeBusy)
        return true;  // the answer is in hand; the store has yet to take it
    if (protocol::isProvisionalKey(e.serialNumber) && e.connection != nullptr &&
        tick - e.connectTick > kIdentifyDeadlineMs) {
        // A peer that has not said who it is by now is no logger: its slot goes to the next one.
        logNet(net, COLOR_LINK_FAULT, "Device: \"%s\" dead!", e.serialNumber);
        dropConnection(net, e.connection);
        return false;
    }
    if (static_cast<std::int32_t>(tick - e.requestTick) <= static_cast<std::int32_t>(kResendMs))
        return true;
    if (!e.responseSeen)
        ++e.retryCount;
    e.responseSeen = false;
    if (e.retryCount == kLostCount)
        queueLostEmail(net, e, local);
    if (e.retryCount == kDeadCount) {
        resetReadingTimeLater(net, e);
        logNet(net, COLOR_LINK_FAULT, "Device: \"%s\" dead!", e.serialNumber);
        if (protocol::isProvisionalKey(e.serialNumber) && e.connection != nullptr) {
            // A peer that never said who it is holds one of the few unidentified slots; free it.
            dropConnection(net, e.connection);
            return false;
        }
        return true;
    }
    ConnectionContext* c = e.connection;
    if (c != nullptr && !c->sending && c->bytesSent >= c->bytesToSend)
        sendRequest(net, e, e.state);
    return true;
}

void runCheck(NetworkEngine& net) {
    const std::time_t now = net.env.clock.now();
    const std::uint32_t tick = net.env.clock.tickMs();
    std::tm local{};
    toLocalTime(now, local);
    std::vector<SettingsCandidate> candidates;
    std::lock_guard lock(net.tableLock);
    LoggerEntry* next = nullptr;
    for (LoggerEntry* e = net.table.head(); e != nullptr; e = next) {
        // Taken first: a dead peer's entry is removed below, and the pass goes on after it.
        next = e->next;
        if (e->state == STATE_IDLE) {
            if (checkIdle(net, *e, now))
                candidates.push_back({e->serialNumber, e->connection, e->connection->generation});
        } else {
            checkWaiting(net, *e, tick, local);
        }
    }
    checkSettings(net, std::move(candidates));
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
    const asio::ip::tcp::endpoint endpoint(asio::ip::tcp::v4(),
                                           net.env.settings.networkPort.load());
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
    if (net.env.settings.networkPort.load() == 0)
        net.env.settings.networkPort = p.acceptor.local_endpoint(ec).port();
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
    for (auto& store : stores_)
        store = std::make_unique<StoreQueue>(env.database, env.databaseStatus, env.clock);
}

StoreQueue& NetworkEngine::storeFor(std::string_view serialNumber) {
    return *stores_[std::hash<std::string_view>{}(serialNumber) % stores_.size()];
}

void NetworkEngine::startStores() {
    for (auto& store : stores_)
        store->start();
}

void NetworkEngine::stopStores() {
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
    std::lock_guard lock(tableLock);
    // Every client socket is closed before the entries that point at its context go.
    for (LoggerEntry* e = table.head(); e != nullptr; e = e->next) {
        if (e->connection != nullptr)
            pool.release(poolLock, e->connection);
    }
    table.clear();
    identified.clear();
    unidentified = 0;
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
            p.lastCheckMicros =
                static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                               std::chrono::steady_clock::now() - began)
                                               .count());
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

/// Accepts one queued connection and starts its identification. False when none was waiting.
bool acceptOne(NetworkEngine& net, ConnectionPool& p) {
    asio::ip::tcp::socket socket(p.io);
    asio::ip::tcp::endpoint peer;
    asio::error_code ec;
    p.acceptor.accept(socket, peer, ec);
    if (ec)
        return false;
    sockaddr_in peerAddress{};
    std::memcpy(&peerAddress, peer.data(), std::min<std::size_t>(sizeof peerAddress, peer.size()));
    const auto* ip = reinterpret_cast<const std::uint8_t*>(&peerAddress.sin_addr.s_addr);
    net.env.log.appendFormat(COLOR_PROGRESS, LOG_NETWORK, "%d.%d.%d.%d connected.", ip[0], ip[1],
                             ip[2], ip[3]);
    socket.set_option(asio::ip::tcp::no_delay(true), ec);
    // The worker reads whatever has arrived once the socket is readable, until it would block.
    socket.non_blocking(true, ec);

    std::lock_guard lock(net.tableLock);
    if (net.unidentified >= net.maxUnidentified) {
        net.env.log.appendFormat(COLOR_LINK_FAULT, LOG_NETWORK,
                                 "%d.%d.%d.%d too many unidentified connections, closed!", ip[0],
                                 ip[1], ip[2], ip[3]);
        socket.close(ec);
        ++p.closedByServer;
        return true;
    }
    ConnectionContext* c = p.get(net.poolLock);
    if (c == nullptr) {
        socket.close(ec);
        return true;
    }
    c->socket = std::move(socket);
    char key[16];
    std::snprintf(key, sizeof key, "*%08X*", provisionalKeyCounter++);
    // Provisional keys never repeat, so the new entry needs no look through the table.
    LoggerEntry* e = net.table.addNewEntry(key);
    if (e == nullptr) {
        p.release(net.poolLock, c);
        return true;
    }
    ++net.unidentified;
    e->peerAddress = peerAddress;
    e->connectTick = net.env.clock.tickMs();
    e->connection = c;
    c->entry = e;
    e->retryCount = 0;
    // Waiting for the answer before the request goes out: a readiness that came before the wait
    // was posted would not be reported.
    postReceive(net, c);
    sendRequest(net, *e, 1);
    return true;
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
        const int ready = waitReady(listenFd, POLLIN, 100);
        if (ready == 0)
            continue;
        // Take everything that is queued, a bounded batch per wake-up.
        int taken = 0;
        while (taken < kAcceptBatch && acceptOne(net, p))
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
