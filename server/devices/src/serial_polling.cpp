#include "quenwick/serial_polling.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include "protocol/frame.h"
#include "quenwick/alarm_evaluation.h"
#include "quenwick/db_connection.h"
#include "quenwick/event_log.h"
#include "quenwick/logger_entry.h"
#include "quenwick/server_app.h"
#include "quenwick/threads.h"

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
std::size_t buildStepRequest(ServerApp& app, LoggerEntry& e, std::span<std::uint8_t> out) {
    const protocol::SerialNumber sn = protocol::SerialNumber::fromText(e.serialNumber);
    switch (e.state) {
        case STATE_READ_DEVICE_INFO:
            return protocol::buildReadDeviceInfo(out, sn);
        case STATE_SET_WORK_STATE:
            return protocol::buildSetWorkState(out, sn, e.desiredWorkState);
        case STATE_SYNC_TIME: {
            std::tm local{};
            toLocalTime(app.clock.now(), local);
            return protocol::buildSyncTime(out, sn, local);
        }
        case STATE_READ_RECORD_PARAMS:
            return protocol::buildReadRecordParams(out, sn);
        case STATE_WRITE_RECORD_PARAMS:
            return protocol::buildWriteRecordParams(out, sn, recordParamsOf(e));
        case STATE_READ_WIRELESS_PARAMS:
            return protocol::buildReadWirelessParams(out, sn);
        case STATE_WRITE_WIRELESS_PARAMS: {
            DbConnection db;
            if (db.Open(app.database)) {
                db.LoadAlarmPhones(e);
                db.LoadNetworkPort(app);
                db.Close();
            }
            std::snprintf(e.serverPort, sizeof e.serverPort, "%u",
                          static_cast<unsigned>(app.networkPort.load()));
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
bool storeReadings(ServerApp& app, const LoggerEntry& e) {
    DbConnection db;
    if (!db.Open(app.database))
        return false;
    const int stored = db.InsertReadings(e);
    db.Close();
    return stored == e.sampleCount;
}

void logLine(ServerApp& app, std::uint32_t colour, const char* text) {
    app.log.append(colour, LOG_SERIAL, text);
}

void onAccepted(ServerApp& app, LoggerEntry& e, const StepInfo& info) {
    if (e.state != STATE_UPLOAD_RECORD_PACKAGE) {
        logLine(app, COLOR_PROGRESS, info.acceptedText);
        e.retryCount = 0;
        e.requestTick = 0;
    }
    DbConnection db;
    switch (e.state) {
        case STATE_READ_DEVICE_INFO:
            if (db.Open(app.database))
                db.StoreDeviceIdentity(e);
            e.state = e.workState == e.desiredWorkState ? STATE_SYNC_TIME : STATE_SET_WORK_STATE;
            break;
        case STATE_SET_WORK_STATE:
            e.state = e.reconfigPending ? STATE_WRITE_RECORD_PARAMS : STATE_SYNC_TIME;
            break;
        case STATE_SYNC_TIME:
            e.state = e.settingsChanged ? STATE_WRITE_RECORD_PARAMS : STATE_READ_RECORD_PARAMS;
            break;
        case STATE_READ_RECORD_PARAMS:
            if (db.Open(app.database))
                db.StoreRecordParams(e);
            e.state = STATE_READ_WIRELESS_PARAMS;
            break;
        case STATE_WRITE_RECORD_PARAMS:
            e.state = STATE_WRITE_WIRELESS_PARAMS;
            break;
        case STATE_READ_WIRELESS_PARAMS:
            if (db.Open(app.database))
                db.StoreWirelessParams(e);
            e.state = STATE_READ_CURRENT_SAMPLE;
            break;
        case STATE_WRITE_WIRELESS_PARAMS:
            if (db.Open(app.database))
                db.ClearConfigPending(e);
            e.settingsChanged = false;
            e.state = STATE_READ_RECORD_PARAMS;
            break;
        case STATE_READ_CURRENT_SAMPLE:
            if (db.Open(app.database)) {
                db.StoreFrameCounts(e);
                db.StoreLiveReading(e);
            }
            e.packageTotal = e.pendingPackages + 1;
            e.state = e.uploadPending ? STATE_UPLOAD_RECORD_PACKAGE : STATE_IDLE;
            e.uploadPending = false;
            break;
        case STATE_UPLOAD_RECORD_PACKAGE:
            if (!storeReadings(app, e)) {
                // Erasing the logger's memory now would lose these readings for good: leave the
                // history where it is and upload it all again after the next current sample.
                app.log.appendFormat(COLOR_FAILURE, LOG_SERIAL, "%s: store failed, history kept!",
                                     e.serialNumber);
                e.retryCount = 0;
                e.requestTick = 0;
                e.state = STATE_IDLE;
                e.uploadPending = true;
            } else {
                // These readings are in the database now; a record period that falls due before
                // the next current sample must not store them a second time.
                e.sampleCount = 0;
                if (e.packageIndex >= e.packageTotal) {
                    logLine(app, COLOR_PROGRESS, info.acceptedText);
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
    db.Close();
}

void onRefused(ServerApp& app, LoggerEntry& e, const StepInfo& info) {
    logLine(app, COLOR_FAILURE, info.refusedText);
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

void onTimeout(ServerApp& app, LoggerEntry& e, const StepInfo& info) {
    logLine(app, COLOR_FAILURE, info.timeoutText);
    e.retryCount += 1;
    e.requestTick = 0;
    if (info.fallsBack && e.retryCount >= kReconnectAfter) {
        e.retryCount = 0;
        e.state = STATE_READ_DEVICE_INFO;
    }
}

/// Closes and reopens the line; the status bar follows each change.
void recoverLine(ServerApp& app) {
    app.serialPort.close();
    if (app.sink != nullptr)
        app.sink->serialStatusChanged();
    app.log.append(COLOR_FAILURE, LOG_SERIAL, "Serial Error, Reconnecting ...");
    app.clock.sleepMs(1000);
    app.serialOk = app.serialPort.open(app.serialSettings);
    if (app.sink != nullptr)
        app.sink->serialStatusChanged();
    app.clock.sleepMs(1000);
}

void reportLost(ServerApp& app, LoggerEntry& e, const std::tm& local) {
    char subject[128];
    std::snprintf(subject, sizeof subject, "Quenwick [%s] Lost", e.serialNumber);
    char body[256];
    std::snprintf(body, sizeof body,
                  "%d-%02d-%02d %d:%02d:%02d, Device [<strong>%s</strong>] Lost!",
                  local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                  local.tm_min, local.tm_sec, HtmlEscape(e.serialNumber).c_str());
    DbConnection db;
    if (db.Open(app.database)) {
        QueueAlarmEmail(db, app.log, e.serialNumber, local, subject, body);
        db.Close();
    }
    if (db.Open(app.database)) {
        db.ResetReadingTime(e);
        db.Close();
    }
}

void housekeeping(ServerApp& app, const LoggerEntry* lostNow) {
    const std::time_t now = app.clock.now();
    std::tm local{};
    toLocalTime(now, local);
    {
        DbConnection db;
        if (db.Open(app.database)) {
            db.LoadConfig(app);
            db.Close();
        }
    }
    const std::time_t recordPeriod = app.recordPeriod.load();
    for (LoggerEntry* e = app.serialTable.head(); e != nullptr; e = e->next) {
        if (e == lostNow) {
            reportLost(app, *e, local);
        } else if (e->retryCount < kLostAfter && e->state == STATE_IDLE &&
                   e->lastStoreTime + recordPeriod < now) {
            storeReadings(app, *e);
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
    DbConnection db;
    if (db.Open(app.database)) {
        int added = 0;
        db.LoadSerialLoggers(app.serialTable, added);
        db.Close();
    }
}

}  // namespace

bool PerformSerialStep(ServerApp& app, LoggerEntry& e, SerialPollState&) {
    const StepInfo* info = stepInfo(e.state);
    if (info == nullptr)
        return true;  // idle, or nothing this engine sends

    if (e.state == STATE_UPLOAD_RECORD_PACKAGE) {
        app.log.appendFormat(COLOR_PROGRESS, LOG_SERIAL, info->startFormat, e.serialNumber,
                             e.packageIndex + 1, e.packageTotal, e.retryCount + 1);
        e.sampleCount = 0;
    } else {
        app.log.appendFormat(COLOR_PROGRESS, LOG_SERIAL, info->startFormat, e.serialNumber,
                             e.retryCount + 1);
    }

    std::array<std::uint8_t, protocol::kMaxRequestLength> request{};
    const std::size_t length = buildStepRequest(app, e, request);
    e.assembler.reset();
    if (!app.serialPort.write(request.data(), length))
        return false;
    if (e.state == STATE_READ_CURRENT_SAMPLE)
        e.sampleCount = 0;

    const std::uint8_t expected = protocol::responseCode(info->requestCode);
    const std::size_t readSize = e.state == STATE_UPLOAD_RECORD_PACKAGE ? 1024 : 256;
    const std::uint32_t sent = app.clock.tickMs();
    e.requestTick = sent;
    std::array<std::uint8_t, 1024> buffer{};
    for (;;) {
        if (app.clock.tickMs() - sent >= kResponseLimitMs) {
            onTimeout(app, e, *info);
            return true;
        }
        std::size_t count = 0;
        if (!app.serialPort.read(buffer.data(), readSize, count))
            return false;
        for (std::size_t i = 0; i < count; ++i) {
            const protocol::FeedResult r = e.assembler.feed(buffer[i], expected);
            if (!r.matched)
                continue;
            // Anything after the answer in this read belongs to no request of ours.
            if (r.accepted) {
                onAccepted(app, e, *info);
            } else {
                onRefused(app, e, *info);
            }
            return true;
        }
    }
}

bool SerialPollOnce(ServerApp& app, SerialPollState& state) {
    if (!app.serialOk.load()) {
        recoverLine(app);
        return !app.stopRequested.load();
    }

    std::lock_guard lock(app.serialTableLock);
    LoggerEntry* cursor = state.lastServed.empty()
                              ? app.serialTable.nextAfter(nullptr)
                              : app.serialTable.nextAfter(state.lastServed.c_str());
    const LoggerEntry* lostNow = nullptr;
    if (cursor != nullptr) {
        const std::int32_t before = cursor->retryCount;
        app.serialOk = PerformSerialStep(app, *cursor, state);
        // Reported once: only the step that brings the count to the limit does it.
        if (before < kLostAfter && cursor->retryCount == kLostAfter)
            lostNow = cursor;
        state.lastServed = cursor->serialNumber;
    } else {
        state.lastServed.clear();
    }
    if (app.stopRequested.load())
        return false;

    housekeeping(app, lostNow);
    app.clock.sleepMs(kPassPauseMs);
    return true;
}

void SerialPollingThread(ServerApp& app) {
    SerialPollState state;
    while (!app.stopRequested.load()) {
        if (!SerialPollOnce(app, state))
            break;
    }
}

}  // namespace quenwick
