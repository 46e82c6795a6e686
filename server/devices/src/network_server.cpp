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

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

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
    c->bytesToSend = c->bytesSent = c->bytesReceived = 0;
    c->queued = false;
    c->queuedLength = 0;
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

void logNet(NetworkEngine& net, std::uint32_t colour, const char* format, const char* serial) {
    net.app.log.appendFormat(colour, LOG_NETWORK, format, serial);
}

protocol::SerialNumber addressOf(const LoggerEntry& e) {
    // Until the logger has told its serial number only the broadcast address reaches it.
    if (protocol::isProvisionalKey(e.serialNumber))
        return protocol::SerialNumber::broadcast();
    return protocol::SerialNumber::fromText(e.serialNumber);
}

void postReceive(NetworkEngine& net, ConnectionContext* c);
void startSend(NetworkEngine& net, ConnectionContext* c);

/// Sends the request that makes the entry await `awaited`; also the resend of the check.
void sendRequest(NetworkEngine& net, LoggerEntry& e, int awaited) {
    const char* sn = e.serialNumber;
    const int attempt = e.retryCount + 1;
    EventLog& log = net.app.log;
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
    if (awaited == 13) {
        DbConnection* db = net.store.get();
        if (db != nullptr)
            db->LoadNetworkPort(net.app);
        std::snprintf(e.serverPort, sizeof e.serverPort, "%u",
                      static_cast<unsigned>(net.app.networkPort.load()));
        if (db != nullptr)
            LoadAlarmPhones(*db, e);
    } else if (awaited == 15) {
        e.sampleCount = 0;
        e.packageIndex = e.packageTotal = 0;
        e.recordFormat = e.packageRecordCount = 0;
    } else if (awaited == 17) {
        e.sampleCount = 0;
        e.recordFormat = e.packageRecordCount = 0;
    }
    e.state = awaited;
    e.requestTick = net.app.clock.tickMs();
    e.assembler.reset();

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
            toLocalTime(net.app.clock.now(), local);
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
        std::memcpy(c->queuedFrame, frame, length);
        c->queuedLength = static_cast<std::int32_t>(length);
        c->queued = true;
        return;
    }
    std::memcpy(c->sendBuffer, frame, length);
    c->bytesToSend = static_cast<std::int32_t>(length);
    c->bytesSent = 0;
    startSend(net, c);
}

/// Unlinks the connection from its entry, removes the entry and returns the context.
void dropConnection(NetworkEngine& net, ConnectionContext* c) {
    LoggerEntry* e = c->entry;
    net.pool.release(net.poolLock, c);
    if (e != nullptr)
        net.table.removeEntry(e);
}

/// Called with tableLock held.
void disconnect(NetworkEngine& net, ConnectionContext* c, const char* format) {
    LoggerEntry* e = c->entry;
    if (e != nullptr) {
        logNet(net, COLOR_LINK_FAULT, format, e->serialNumber);
        DbConnection* db = net.store.get();
        if (db != nullptr)
            db->ResetReadingTime(*e);
    }
    dropConnection(net, c);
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
    } else if (c->queued) {
        std::memcpy(c->sendBuffer, c->queuedFrame, c->queuedLength);
        c->bytesToSend = c->queuedLength;
        c->bytesSent = 0;
        c->queued = false;
        startSend(net, c);
    } else if (c->peerClosed && !c->receiving) {
        disconnect(net, c, "Device: \"%s\" disconnect!");
    }
}

void startSend(NetworkEngine& net, ConnectionContext* c) {
    c->sending = true;
    const std::uint32_t generation = c->generation;
    c->socket.async_write_some(
        asio::buffer(c->sendBuffer + c->bytesSent,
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
    net.app.log.append(COLOR_PROGRESS, LOG_NETWORK, line);
    e.requestTick = net.app.clock.tickMs();
    return Outcome::KeepReceiving;
}

void accepted(NetworkEngine& net, LoggerEntry& e, const char* line, int next) {
    if (line != nullptr)
        net.app.log.append(COLOR_PROGRESS, LOG_NETWORK, line);
    e.retryCount = 0;
    e.responseSeen = true;
    if (next != 0)
        sendRequest(net, e, next);
}

int firstSettingsStep(NetworkEngine& net, const LoggerEntry& e) {
    if (e.workState != e.desiredWorkState)
        return 3;
    if (net.app.system.timeSync)
        return 5;
    if (e.settingsChanged)
        return 9;
    return 7;
}

Outcome deviceInfoResponse(NetworkEngine& net, ConnectionContext* c, LoggerEntry& e,
                           std::size_t from) {
    for (std::size_t i = from; i < static_cast<std::size_t>(c->bytesReceived); ++i) {
        const protocol::FeedResult r = e.assembler.feed(
            c->receiveBuffer[i], protocol::responseCode(protocol::READ_DEVICE_INFO));
        if (!r.matched)
            continue;
        logNet(net, COLOR_PROGRESS, "Device: \"%s\" connected!", e.serialNumber);
        if (LoggerEntry* older = net.table.findBySerial(e.serialNumber, &e)) {
            // The logger came back on a new connection before its old one was noticed as gone.
            if (older->connection != nullptr) {
                net.pool.release(net.poolLock, older->connection);
            }
            net.table.removeEntry(older);
            return Outcome::KeepReceiving;
        }
        DbConnection* db = net.store.get();
        if (db == nullptr)
            continue;  // no verdict without the database: keep listening
        if (r.accepted && LoadNetworkLogger(*db, e, false)) {
            db->StoreDeviceIdentity(e, e.peerAddress.sin_addr);
            e.retryCount = 0;
            e.responseSeen = true;
            sendRequest(net, e, firstSettingsStep(net, e));
            return Outcome::KeepReceiving;
        }
        logNet(net, COLOR_FAILURE, "Device: \"%s\" not configed, disconnect!", e.serialNumber);
        dropConnection(net, c);
        return Outcome::Released;
    }
    return Outcome::KeepReceiving;
}

/// Stores the package just received. False when any of its readings did not reach the database.
bool storePackage(NetworkEngine& net, const LoggerEntry& e) {
    DbConnection* db = net.store.get();
    if (db == nullptr)
        return false;
    return db->InsertReadings(e) >= e.sampleCount;
}

Outcome handleResponse(NetworkEngine& net, ConnectionContext* c) {
    LoggerEntry& e = *c->entry;
    if (e.state == 1)
        return deviceInfoResponse(net, c, e, 0);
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
    for (int i = 0; i < c->bytesReceived && !r.matched; ++i)
        r = e.assembler.feed(c->receiveBuffer[i], protocol::responseCode(code));
    if (!r.matched)
        return Outcome::KeepReceiving;

    switch (e.state) {
        case 3:
            if (!r.accepted)
                return refused(net, c, e, "Config refused!");
            accepted(net, e, "Config success!",
                     e.reconfigPending         ? 9
                     : net.app.system.timeSync ? 5
                     : e.settingsChanged       ? 9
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
            {
                DbConnection* db = net.store.get();
                if (db != nullptr)
                    db->StoreRecordParams(e);
            }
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
            {
                DbConnection* db = net.store.get();
                if (db != nullptr)
                    db->StoreWirelessParams(e);
            }
            accepted(net, e, "Read success!", 15);
            break;
        case 13:
            if (!r.accepted)
                return refused(net, c, e, "Write refused!");
            {
                DbConnection* db = net.store.get();
                if (db != nullptr)
                    db->ClearConfigPending(e);
            }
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
            {
                DbConnection* db = net.store.get();
                if (db != nullptr) {
                    db->StoreFrameCounts(e);
                    db->StoreLiveReading(e);
                }
            }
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
                net.app.log.append(COLOR_PROGRESS, LOG_NETWORK,
                                   "Upload failed, there is no record!");
                e.retryCount = 0;
                e.responseSeen = true;
                e.requestTick = net.app.clock.tickMs();
                e.state = 15;
                break;
            }
            if (!storePackage(net, e)) {
                // Erasing now would lose these readings for good: keep the logger's memory and
                // upload it again after the next current sample.
                logNet(net, COLOR_FAILURE, "%s: store failed, history kept!", e.serialNumber);
                e.uploadPending = true;
                accepted(net, e, nullptr, 0);
                e.packageIndex = e.packageTotal = 0;
                e.state = STATE_IDLE;
                break;
            }
            accepted(net, e, nullptr, e.packageIndex < e.packageTotal ? 17 : 19);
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

void onReceived(NetworkEngine& net, ConnectionContext* c, std::uint32_t generation,
                const asio::error_code& ec, std::size_t n) {
    std::lock_guard lock(net.tableLock);
    if (c->generation != generation)
        return;
    if (ec && ec != asio::error::eof) {
        disconnect(net, c, "Device: \"%s\" lost!");
        return;
    }
    if (ec || n == 0) {
        if (c->entry != nullptr)
            logNet(net, COLOR_LINK_FAULT, "Device: \"%s\" receive fail!", c->entry->serialNumber);
        c->receiving = false;
        c->peerClosed = true;
        if (!c->sending)
            disconnect(net, c, "Device: \"%s\" disconnect!");
        return;
    }
    c->receiving = false;
    c->bytesReceived = static_cast<std::int32_t>(n);
    if (c->entry == nullptr)
        return;
    if (handleResponse(net, c) == Outcome::Released)
        return;
    if (c->generation == generation)
        postReceive(net, c);
}

void postReceive(NetworkEngine& net, ConnectionContext* c) {
    c->receiving = true;
    const std::uint32_t generation = c->generation;
    c->socket.async_read_some(asio::buffer(c->receiveBuffer, sizeof c->receiveBuffer),
                              [&net, c, generation](const asio::error_code& ec, std::size_t n) {
                                  onReceived(net, c, generation, ec, n);
                              });
}

void queueLostEmail(NetworkEngine& net, const LoggerEntry& e, const std::tm& local) {
    if (net.lostNotice == nullptr)
        return;
    if (DbConnection* db = net.store.get())
        net.lostNotice(*db, e.serialNumber, local);
}

void checkIdle(NetworkEngine& net, LoggerEntry& e, std::time_t now) {
    if (e.lastSampleTime + e.pollInterval < now) {
        sendRequest(net, e, 15);
        e.lastSampleTime = now;
    }
    if (e.state != STATE_IDLE)
        return;
    if (e.retryCount < kLostCount && e.lastStoreTime + net.app.recordPeriod.load() < now) {
        DbConnection* db = net.store.get();
        if (db != nullptr) {
            db->InsertReadings(e);
            e.lastStoreTime = now;
        }
        return;
    }
    DbConnection* db = net.store.get();
    if (db == nullptr)
        return;
    if (LoadNetworkLogger(*db, e, true) && e.settingsChanged) {
        e.reconfigPending = true;
        sendRequest(net, e, e.workState == e.desiredWorkState ? 9 : 3);
    }
}

/// Returns false when the entry was removed.
bool checkWaiting(NetworkEngine& net, LoggerEntry& e, std::uint32_t tick, const std::tm& local) {
    if (static_cast<std::int32_t>(tick - e.requestTick) <= static_cast<std::int32_t>(kResendMs))
        return true;
    if (!e.responseSeen)
        ++e.retryCount;
    e.responseSeen = false;
    if (e.retryCount == kLostCount)
        queueLostEmail(net, e, local);
    if (e.retryCount == kDeadCount) {
        {
            DbConnection* db = net.store.get();
            if (db != nullptr)
                db->ResetReadingTime(e);
        }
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
    const std::time_t now = net.app.clock.now();
    const std::uint32_t tick = net.app.clock.tickMs();
    std::tm local{};
    toLocalTime(now, local);
    std::lock_guard lock(net.tableLock);
    char cursor[sizeof(LoggerEntry::serialNumber)] = {};
    for (LoggerEntry* e = net.table.nextAfter(nullptr); e != nullptr;
         e = net.table.nextAfter(cursor)) {
        std::memcpy(cursor, e->serialNumber, sizeof cursor);
        if (e->state == STATE_IDLE) {
            checkIdle(net, *e, now);
        } else if (!checkWaiting(net, *e, tick, local)) {
            break;  // removed: this pass ends here, like any removal during an iteration
        }
    }
}

int unidentifiedCount(NetworkEngine& net) {
    int n = 0;
    for (LoggerEntry* e = net.table.head(); e != nullptr; e = e->next)
        if (protocol::isProvisionalKey(e->serialNumber))
            ++n;
    return n;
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
        if (net.app.stopRequested.load())
            return false;
        net.app.clock.sleepMs(100);
    }
    return !net.app.stopRequested.load();
}

std::uint32_t provisionalKeyCounter = 0;  // process-wide: provisional keys never repeat

}  // namespace

bool InitializeNetwork(NetworkEngine& net) {
    ConnectionPool& p = net.pool;
    asio::error_code ec;
    if (p.acceptor.is_open())
        return true;
    const asio::ip::tcp::endpoint endpoint(asio::ip::tcp::v4(), net.app.networkPort.load());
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
    if (net.app.networkPort.load() == 0)
        net.app.networkPort = p.acceptor.local_endpoint(ec).port();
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

NetworkEngine::NetworkEngine(ServerApp& server)
    : app(server), store(server.database, server.databaseStatus, server.clock) {}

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
    store.close();
    std::lock_guard lock(tableLock);
    table.clear();
}

std::uint16_t NetworkBoundPort(NetworkEngine& net) {
    asio::error_code ec;
    const auto endpoint = net.pool.acceptor.local_endpoint(ec);
    return ec ? 0 : endpoint.port();
}

std::uint64_t NetworkCheckCount(NetworkEngine& net) {
    return net.pool.checkCount.load();
}

void NetworkWorkerThread(NetworkEngine& net) {
    ConnectionPool& p = net.pool;
    auto guard = asio::make_work_guard(p.io);
    p.lastCheckTick = net.app.clock.tickMs();
    while (!p.stopWorker.load()) {
        p.io.run_one_for(std::chrono::milliseconds(100));
        if (p.stopWorker.load())
            break;
        if (p.io.stopped())
            p.io.restart();
        const std::uint32_t tick = net.app.clock.tickMs();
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
    const std::string address = net.app.system.internetIp;
    if (address.empty())
        return;
    net.app.log.appendFormat(COLOR_PROGRESS, LOG_SYSTEM, "Simulate client connect to IP [%s] ...",
                             address.c_str());
    bool connected = false;
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(net.app.networkPort.load());
    if (::inet_pton(AF_INET, address.c_str(), &target.sin_addr) == 1) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd >= 0) {
            int r = ::connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target);
            if (r != 0 && errno == EINPROGRESS) {
                // Bounded, stop-aware wait instead of the system's long connect time-out.
                for (int slice = 0; slice < 100 && !net.app.stopRequested.load(); ++slice) {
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
        net.app.log.append(COLOR_PROGRESS, LOG_SYSTEM, "Simulate client connect success!");
    } else {
        net.app.log.append(COLOR_FAILURE, LOG_SYSTEM, "Simulate client connect failed!");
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
    net.app.log.appendFormat(COLOR_PROGRESS, LOG_NETWORK, "%d.%d.%d.%d connected.", ip[0], ip[1],
                             ip[2], ip[3]);
    socket.set_option(asio::ip::tcp::no_delay(true), ec);

    std::lock_guard lock(net.tableLock);
    if (unidentifiedCount(net) >= kMaxUnidentifiedConnections) {
        net.app.log.appendFormat(COLOR_LINK_FAULT, LOG_NETWORK,
                                 "%d.%d.%d.%d too many unidentified connections, closed!", ip[0],
                                 ip[1], ip[2], ip[3]);
        socket.close(ec);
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
    LoggerEntry* e = net.table.addEntry(key);
    if (e == nullptr) {
        p.release(net.poolLock, c);
        return true;
    }
    e->peerAddress = peerAddress;
    e->connection = c;
    c->entry = e;
    e->retryCount = 0;
    sendRequest(net, *e, 1);
    postReceive(net, c);
    return true;
}

}  // namespace

void NetworkAcceptThread(NetworkEngine& net) {
    ConnectionPool& p = net.pool;
    p.stopWorker = false;
    net.workerThread = std::thread(NetworkWorkerThread, std::ref(net));
    if (pause(net, 1000))
        p.selfConnectThread = std::thread(SelfConnectTest, std::ref(net));

    const int listenFd = p.acceptor.native_handle();
    while (!net.app.stopRequested.load()) {
        const int ready = waitReady(listenFd, POLLIN, 100);
        if (ready == 0)
            continue;
        if (ready < 0)
            break;
        // Take everything that is queued, a bounded batch per wake-up.
        for (int taken = 0; taken < kMaxUnidentifiedConnections && acceptOne(net, p); ++taken) {
        }
    }

    if (net.workerThread.joinable()) {
        p.stopWorker = true;
        p.io.stop();
        net.workerThread.join();
    }
    if (p.selfConnectThread.joinable())
        p.selfConnectThread.join();
}

}  // namespace quenwick
