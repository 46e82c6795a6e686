#include "quenwick/serial_polling.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include "protocol/frame.h"
#include "quenwick/db_connection.h"
#include "quenwick/event_log.h"
#include "quenwick/logger_entry.h"
#include "quenwick/logger_rows.h"
#include "quenwick/server_app.h"

namespace quenwick {

namespace {

/// How one step of the table is announced, requested and answered.
struct StepInfo {
    std::uint8_t requestCode;
    const char* startFormat;  ///< serial number, attempt (the package step has its own format)
    const char* acceptedText;
    const char* refusedText;
    const char* timeoutText;
    bool fallsBack;  ///< three time-outs in a row send the logger back to connecting
};

const StepInfo* stepInfo(std::int32_t state) {
    static const StepInfo connect{
        protocol::READ_DEVICE_INFO, "Conect to device: \"%s\"(%d times)...",
        "Connect success!",         "Connect refused!",
        "Connect timeout!",         false};
    static const StepInfo workState{
        protocol::SET_WORK_STATE, "Config device: \"%s\" working status(%d times)...",
        "Config success!",        "Config refused!",
        "Config timeout!",        false};
    static const StepInfo syncTime{
        protocol::SYNC_TIME, "Async time with device: \"%s\"(%d times)...",
        "Async success!",    "Async refused!",
        "Async timeout!",    false};
    static const StepInfo readRecord{protocol::READ_RECORD_PARAMS,
                                     "Read device: \"%s\" record parameters(%d times)...",
                                     "Read success!",
                                     "Read refused!",
                                     "Read timeout!",
                                     true};
    static const StepInfo writeRecord{protocol::WRITE_RECORD_PARAMS,
                                      "Write device: \"%s\" record parameters(%d times)...",
                                      "Write success!",
                                      "Write refused!",
                                      "Write timeout!",
                                      true};
    static const StepInfo readWireless{protocol::READ_WIRELESS_PARAMS,
                                       "Read device: \"%s\" wireless parameters(%d times)...",
                                       "Read success!",
                                       "Read refused!",
                                       "Read timeout!",
                                       true};
    static const StepInfo writeWireless{protocol::WRITE_WIRELESS_PARAMS,
                                        "Write device: \"%s\" wireless parameters(%d times)...",
                                        "Write success!",
                                        "Write refused!",
                                        "Write timeout!",
                                        true};
    static const StepInfo currentSample{protocol::READ_CURRENT_SAMPLE,
                                        "Read device: \"%s\" current sample(%d times)...",
                                        "Read success!",
                                        "Read refused!",
                                        "Read timeout!",
                                        true};
    static const StepInfo package{protocol::UPLOAD_RECORD_PACKAGE,
                                  "Device: \"%s\" uploading record package %d/%d(%d times)...",
                                  "Upload finish!",
                                  "upload refused!",
                                  "upload timeout!",
                                  false};
    static const StepInfo erase{
        protocol::DELETE_HISTORY, "Delete device: \"%s\" history record(%d times)...",
        "Delete success!",        "Delete refused!",
        "Delete timeout!",        true};
    switch (state) {
        case STATE_READ_DEVICE_INFO:
            return &connect;
        case STATE_SET_WORK_STATE:
            return &workState;
        case STATE_SYNC_TIME:
            return &syncTime;
        case STATE_READ_RECORD_PARAMS:
            return &readRecord;
        case STATE_WRITE_RECORD_PARAMS:
            return &writeRecord;
        case STATE_READ_WIRELESS_PARAMS:
            return &readWireless;
        case STATE_WRITE_WIRELESS_PARAMS:
            return &writeWireless;
        case STATE_READ_CURRENT_SAMPLE:
            return &currentSample;
        case STATE_UPLOAD_RECORD_PACKAGE:
            return &package;
        case STATE_DELETE_HISTORY:
            return &erase;
        default:
            return nullptr;
    }
}

/// Builds the request of the entry's step. WRITE_WIRELESS_PARAMS first takes the alarm phones
/// and the current network port from the database.
std::size_t buildStepRequest(SerialEngine& serial, LoggerEntry& e, std::span<std::uint8_t> out) {
    const protocol::SerialNumber sn = protocol::SerialNumber::fromText(e.serialNumber);
    switch (e.state) {
        case STATE_READ_DEVICE_INFO:
            return protocol::buildReadDeviceInfo(out, sn);
        case STATE_SET_WORK_STATE:
            return protocol::buildSetWorkState(out, sn, e.desiredWorkState);
        case STATE_SYNC_TIME: {
            std::tm local{};
            toLocalTime(serial.app.clock.now(), local);
            return protocol::buildSyncTime(out, sn, local);
        }
        case STATE_READ_RECORD_PARAMS:
            return protocol::buildReadRecordParams(out, sn);
        case STATE_WRITE_RECORD_PARAMS:
            return protocol::buildWriteRecordParams(out, sn, recordParamsOf(e));
        case STATE_READ_WIRELESS_PARAMS:
            return protocol::buildReadWirelessParams(out, sn);
        case STATE_WRITE_WIRELESS_PARAMS: {
            if (DbConnection* db = serial.store.get()) {
                LoadAlarmPhones(*db, e);
                db->LoadNetworkPort(serial.app);
            }
            std::snprintf(e.serverPort, sizeof e.serverPort, "%u",
                          static_cast<unsigned>(serial.app.networkPort.load()));
            return protocol::buildWriteWirelessParams(out, sn, wirelessParamsOf(e));
        }
        case STATE_READ_CURRENT_SAMPLE:
            return protocol::buildReadCurrentSample(out, sn);
        case STATE_UPLOAD_RECORD_PACKAGE:
            return protocol::buildUploadRecordPackage(
                out, sn, static_cast<std::uint16_t>(e.packageIndex + 1));
        case STATE_DELETE_HISTORY:
            return protocol::buildDeleteHistory(out, sn);
        default:
            return 0;
    }
}

/// Every sample of sampleBuffer went into to_info.
bool storeReadings(SerialEngine& serial, const LoggerEntry& e) {
    DbConnection* db = serial.store.get();
    if (db == nullptr)
        return false;
    const int stored = db->InsertReadings(e);
    return stored == e.sampleCount;
}

void logLine(SerialEngine& serial, std::uint32_t colour, const char* text) {
    serial.app.log.append(colour, LOG_SERIAL, text);
}

void onAccepted(SerialEngine& serial, LoggerEntry& e, const StepInfo& info) {
    if (e.state != STATE_UPLOAD_RECORD_PACKAGE) {
        logLine(serial, COLOR_PROGRESS, info.acceptedText);
        e.retryCount = 0;
        e.requestTick = 0;
    }
    DbConnection* db = serial.store.get();
    switch (e.state) {
        case STATE_READ_DEVICE_INFO:
            if (db != nullptr)
                db->StoreDeviceIdentity(e, e.peerAddress.sin_addr);
            e.state = e.workState == e.desiredWorkState ? STATE_SYNC_TIME : STATE_SET_WORK_STATE;
            break;
        case STATE_SET_WORK_STATE:
            e.state = e.reconfigPending ? STATE_WRITE_RECORD_PARAMS : STATE_SYNC_TIME;
            break;
        case STATE_SYNC_TIME:
            e.state = e.settingsChanged ? STATE_WRITE_RECORD_PARAMS : STATE_READ_RECORD_PARAMS;
            break;
        case STATE_READ_RECORD_PARAMS:
            if (db != nullptr)
                db->StoreRecordParams(e);
            e.state = STATE_READ_WIRELESS_PARAMS;
            break;
        case STATE_WRITE_RECORD_PARAMS:
            e.state = STATE_WRITE_WIRELESS_PARAMS;
            break;
        case STATE_READ_WIRELESS_PARAMS:
            if (db != nullptr)
                db->StoreWirelessParams(e);
            e.state = STATE_READ_CURRENT_SAMPLE;
            break;
        case STATE_WRITE_WIRELESS_PARAMS:
            if (db != nullptr)
                db->ClearConfigPending(e);
            e.settingsChanged = false;
            e.state = STATE_READ_RECORD_PARAMS;
            break;
        case STATE_READ_CURRENT_SAMPLE:
            if (db != nullptr) {
                db->StoreFrameCounts(e);
                db->StoreLiveReading(e);
            }
            e.packageTotal = e.pendingPackages + 1;
            e.state = e.uploadPending ? STATE_UPLOAD_RECORD_PACKAGE : STATE_IDLE;
            e.uploadPending = false;
            break;
        case STATE_UPLOAD_RECORD_PACKAGE:
            if (!storeReadings(serial, e)) {
                // Erasing the logger's memory now would lose these readings for good: leave the
                // history where it is and upload it all again after the next current sample.
                serial.app.log.appendFormat(COLOR_FAILURE, LOG_SERIAL,
                                            "%s: store failed, history kept!", e.serialNumber);
                e.retryCount = 0;
                e.requestTick = 0;
                e.state = STATE_IDLE;
                e.uploadPending = true;
            } else {
                // These readings are in the database now; a record period that falls due before
                // the next current sample must not store them a second time.
                e.sampleCount = 0;
                if (e.packageIndex >= e.packageTotal) {
                    logLine(serial, COLOR_PROGRESS, info.acceptedText);
                    e.state = STATE_DELETE_HISTORY;
                }
            }
            break;
        case STATE_DELETE_HISTORY:
            e.state = STATE_IDLE;
            break;
        default:
            break;
    }
}

void onRefused(SerialEngine& serial, LoggerEntry& e, const StepInfo& info) {
    logLine(serial, COLOR_FAILURE, info.refusedText);
    e.retryCount = 0;
    e.requestTick = 0;
    switch (e.state) {
        case STATE_SET_WORK_STATE:
            e.state = e.reconfigPending ? STATE_WRITE_RECORD_PARAMS : STATE_SYNC_TIME;
            break;
        case STATE_SYNC_TIME:
            e.state = e.settingsChanged ? STATE_WRITE_RECORD_PARAMS : STATE_READ_RECORD_PARAMS;
            break;
        case STATE_UPLOAD_RECORD_PACKAGE:
            e.state = STATE_IDLE;
            break;
        default:
            break;  // the step is tried again on the logger's next turn
    }
}

void onTimeout(SerialEngine& serial, LoggerEntry& e, const StepInfo& info) {
    logLine(serial, COLOR_FAILURE, info.timeoutText);
    e.retryCount += 1;
    e.requestTick = 0;
    if (info.fallsBack && e.retryCount >= kReconnectAfter) {
        e.retryCount = 0;
        e.state = STATE_READ_DEVICE_INFO;
    }
}

/// Closes and reopens the line; the status bar follows each change.
void recoverLine(SerialEngine& serial) {
    serial.port.close();
    if (serial.app.sink != nullptr)
        serial.app.sink->serialStatusChanged();
    serial.app.log.append(COLOR_FAILURE, LOG_SERIAL, "Serial Error, Reconnecting ...");
    serial.app.clock.sleepMs(1000);
    serial.app.serialOk = serial.port.open(serial.settings);
    if (serial.app.sink != nullptr)
        serial.app.sink->serialStatusChanged();
    serial.app.clock.sleepMs(1000);
}

void reportLost(SerialEngine& serial, LoggerEntry& e, const std::tm& local) {
    DbConnection* db = serial.store.get();
    if (db == nullptr)
        return;
    if (serial.lostNotice != nullptr)
        serial.lostNotice(*db, e.serialNumber, local);
    db->ResetReadingTime(e);
}

void housekeeping(SerialEngine& serial, const LoggerEntry* lostNow) {
    const std::time_t now = serial.app.clock.now();
    std::tm local{};
    toLocalTime(now, local);
    {
        if (DbConnection* db = serial.store.get())
            db->LoadConfig(serial.app);
    }
    const std::time_t recordPeriod = serial.app.recordPeriod.load();
    for (LoggerEntry* e = serial.table.head(); e != nullptr; e = e->next) {
        if (e == lostNow) {
            reportLost(serial, *e, local);
        } else if (e->retryCount < kLostAfter && e->state == STATE_IDLE &&
                   e->lastStoreTime + recordPeriod < now) {
            storeReadings(serial, *e);
            // Moves on even when nothing was stored, so a missed reading is not stored late.
            e->lastStoreTime = now;
        }
        if (e->state == STATE_IDLE && e->lastSampleTime + e->pollInterval < now) {
            e->packageIndex = 0;
            e->packageTotal = 0;
            e->recordFormat = 0;
            e->packageRecordCount = 0;
            e->state = STATE_READ_CURRENT_SAMPLE;
            e->lastSampleTime = now;
        }
    }
    if (DbConnection* db = serial.store.get()) {
        int added = 0;
        LoadSerialLoggers(*db, serial.table, added);
    }
}

}  // namespace

bool PerformSerialStep(SerialEngine& serial, LoggerEntry& e, SerialPollState&) {
    const StepInfo* info = stepInfo(e.state);
    if (info == nullptr)
        return true;  // idle, or nothing this engine sends

    if (e.state == STATE_UPLOAD_RECORD_PACKAGE) {
        serial.app.log.appendFormat(COLOR_PROGRESS, LOG_SERIAL, info->startFormat, e.serialNumber,
                                    e.packageIndex + 1, e.packageTotal, e.retryCount + 1);
        e.sampleCount = 0;
    } else {
        serial.app.log.appendFormat(COLOR_PROGRESS, LOG_SERIAL, info->startFormat, e.serialNumber,
                                    e.retryCount + 1);
    }

    std::array<std::uint8_t, protocol::kMaxRequestLength> request{};
    const std::size_t length = buildStepRequest(serial, e, request);
    e.assembler.reset();
    if (!serial.port.write(request.data(), length))
        return false;
    if (e.state == STATE_READ_CURRENT_SAMPLE)
        e.sampleCount = 0;

    const std::uint8_t expected = protocol::responseCode(info->requestCode);
    const std::size_t readSize = e.state == STATE_UPLOAD_RECORD_PACKAGE ? 1024 : 256;
    const std::uint32_t sent = serial.app.clock.tickMs();
    e.requestTick = sent;
    std::array<std::uint8_t, 1024> buffer{};
    for (;;) {
        if (serial.app.clock.tickMs() - sent >= kResponseLimitMs) {
            onTimeout(serial, e, *info);
            return true;
        }
        std::size_t count = 0;
        if (!serial.port.read(buffer.data(), readSize, count))
            return false;
        for (std::size_t i = 0; i < count; ++i) {
            const protocol::FeedResult r = e.assembler.feed(buffer[i], expected);
            if (!r.matched)
                continue;
            // Anything after the answer in this read belongs to no request of ours.
            if (r.accepted) {
                onAccepted(serial, e, *info);
            } else {
                onRefused(serial, e, *info);
            }
            return true;
        }
    }
}

bool SerialPollOnce(SerialEngine& serial, SerialPollState& state) {
    if (!serial.app.serialOk.load()) {
        recoverLine(serial);
        return !serial.app.stopRequested.load();
    }

    std::lock_guard lock(serial.tableLock);
    LoggerEntry* cursor = state.lastServed.empty()
                              ? serial.table.nextAfter(nullptr)
                              : serial.table.nextAfter(state.lastServed.c_str());
    const LoggerEntry* lostNow = nullptr;
    if (cursor != nullptr) {
        const std::int32_t before = cursor->retryCount;
        serial.app.serialOk = PerformSerialStep(serial, *cursor, state);
        // Reported once: only the step that brings the count to the limit does it.
        if (before < kLostAfter && cursor->retryCount == kLostAfter)
            lostNow = cursor;
        state.lastServed = cursor->serialNumber;
    } else {
        state.lastServed.clear();
    }
    if (serial.app.stopRequested.load())
        return false;

    housekeeping(serial, lostNow);
    serial.app.clock.sleepMs(kPassPauseMs);
    return true;
}

SerialEngine::SerialEngine(ServerApp& server)
    : app(server), store(server.database, server.databaseStatus, server.clock) {}

SerialEngine::~SerialEngine() {
    close();
}

bool SerialEngine::open() {
    settings.portName = app.currentSerialPortName();
    settings.baudRate = 19200;
    settings.byteSize = 8;
    settings.parity = 0;
    settings.stopBits = 0;
    app.serialOk = port.open(settings);
    return app.serialOk.load();
}

void SerialEngine::close() {
    port.close();
    store.close();
    std::lock_guard lock(tableLock);
    table.clear();
}

int SerialEngine::loadLoggers() {
    int added = 0;
    std::lock_guard lock(tableLock);
    DbConnection* db = store.get();
    if (db == nullptr || !LoadSerialLoggers(*db, table, added))
        return -1;
    return added;
}

void SerialPollingThread(SerialEngine& serial) {
    SerialPollState state;
    while (!serial.app.stopRequested.load()) {
        if (!SerialPollOnce(serial, state))
            break;
    }
}

}  // namespace quenwick
