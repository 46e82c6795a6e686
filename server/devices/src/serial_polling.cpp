#include "quenwick/serial_polling.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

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

/// Builds the request of the entry's step. The alarm phones of WRITE_WIRELESS_PARAMS were read
/// before the step, with the table released.
std::size_t buildStepRequest(SerialEngine& serial, LoggerEntry& e, std::span<std::uint8_t> out) {
    const protocol::SerialNumber sn = protocol::SerialNumber::fromText(e.serialNumber);
    switch (e.state) {
        case STATE_READ_DEVICE_INFO:
            return protocol::buildReadDeviceInfo(out, sn);
        case STATE_SET_WORK_STATE:
            return protocol::buildSetWorkState(out, sn, e.desiredWorkState);
        case STATE_SYNC_TIME: {
            std::tm local{};
            toLocalTime(serial.env.clock.now(), local);
            return protocol::buildSyncTime(out, sn, local);
        }
        case STATE_READ_RECORD_PARAMS:
            return protocol::buildReadRecordParams(out, sn);
        case STATE_WRITE_RECORD_PARAMS:
            return protocol::buildWriteRecordParams(out, sn, recordParamsOf(e));
        case STATE_READ_WIRELESS_PARAMS:
            return protocol::buildReadWirelessParams(out, sn);
        case STATE_WRITE_WIRELESS_PARAMS:
            std::snprintf(e.serverPort, sizeof e.serverPort, "%u",
                          static_cast<unsigned>(serial.env.settings.networkPort.load()));
            return protocol::buildWriteWirelessParams(out, sn, wirelessParamsOf(e));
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

/// The valid samples of the entry's sampleBuffer.
std::vector<protocol::Sample> samplesOf(const LoggerEntry& e) {
    const std::size_t n = static_cast<std::size_t>(std::clamp<std::int32_t>(
        e.sampleCount, 0, static_cast<std::int32_t>(e.sampleBuffer.size())));
    return std::vector<protocol::Sample>(e.sampleBuffer.begin(), e.sampleBuffer.begin() + n);
}

/// Hands one write about the logger to the store with a copy of what the entry holds now, so
/// that a write the database gets late still carries the values and times of this moment. Held
/// and tried again only when the connection itself went away: a statement the database refuses
/// would be refused again.
template <typename Statement>
void postLoggerWrite(SerialEngine& serial, const LoggerEntry& e, Statement statement) {
    serial.writes.postDurable(1, [record = protocol::LoggerRecord(e), statement](DbConnection& db) {
        return statement(db, record) || db.isOpen();
    });
}

/// The record period's reading, stored with its own time whenever the database takes it.
void postRecordPeriod(SerialEngine& serial, const LoggerEntry& e) {
    std::vector<protocol::Sample> samples = samplesOf(e);
    if (samples.empty())
        return;
    const std::size_t n = samples.size();
    serial.writes.postDurable(n, [sn = std::string(e.serialNumber),
                                  samples = std::move(samples)](DbConnection& db) {
        return db.InsertReadings(sn, samples) == static_cast<int>(samples.size()) || db.isOpen();
    });
}

/// The lost e-mail and the offline mark, each written once.
void postLost(SerialEngine& serial, const LoggerEntry& e, const std::tm& local) {
    const std::string sn = e.serialNumber;
    if (serial.lostNotice != nullptr) {
        serial.writes.postDurable(
            1, [notice = serial.lostNotice, &log = serial.env.log, sn, local](DbConnection& db) {
                return notice(db, log, sn, local) || db.isOpen();
            });
    }
    serial.writes.postDurable(
        1, [sn](DbConnection& db) { return db.ResetReadingTime(sn) || db.isOpen(); });
}

/// What a step leaves for after the table lock: the alarm evaluation of a current reading, the
/// store's confirmation of an uploaded package.
struct AfterStep {
    enum class Kind { None, Sample, Package };
    Kind kind = Kind::None;

    // Kind::Sample: the reading as the alarm evaluation sees it.
    ObservedReading reading;

    // Kind::Package: the package's readings, and whether every one of them is stored.
    std::vector<protocol::Sample> package;
    bool stored = false;
};

void noteSample(const LoggerEntry& e, AfterStep& after) {
    if (e.sampleCount < 1)
        return;
    after.kind = AfterStep::Kind::Sample;
    after.reading = observedReadingOf(e);
}

void logLine(SerialEngine& serial, std::uint32_t colour, const char* text) {
    serial.env.log.append(colour, LOG_SERIAL, text);
}

void onAccepted(SerialEngine& serial, LoggerEntry& e, const StepInfo& info, AfterStep& after) {
    if (e.state != STATE_UPLOAD_RECORD_PACKAGE) {
        logLine(serial, COLOR_PROGRESS, info.acceptedText);
        e.retryCount = 0;
        e.requestTick = 0;
    }
    switch (e.state) {
        case STATE_READ_DEVICE_INFO:
            postLoggerWrite(serial, e,
                            [address = e.peerAddress.sin_addr](DbConnection& db,
                                                               const protocol::LoggerRecord& r) {
                                return db.StoreDeviceIdentity(r, address);
                            });
            e.state = e.workState == e.desiredWorkState ? STATE_SYNC_TIME : STATE_SET_WORK_STATE;
            break;
        case STATE_SET_WORK_STATE:
            e.state = e.reconfigPending ? STATE_WRITE_RECORD_PARAMS : STATE_SYNC_TIME;
            break;
        case STATE_SYNC_TIME:
            e.state = e.settingsChanged ? STATE_WRITE_RECORD_PARAMS : STATE_READ_RECORD_PARAMS;
            break;
        case STATE_READ_RECORD_PARAMS:
            postLoggerWrite(serial, e, [](DbConnection& db, const protocol::LoggerRecord& r) {
                return db.StoreRecordParams(r);
            });
            e.state = STATE_READ_WIRELESS_PARAMS;
            break;
        case STATE_WRITE_RECORD_PARAMS:
            e.state = STATE_WRITE_WIRELESS_PARAMS;
            break;
        case STATE_READ_WIRELESS_PARAMS:
            postLoggerWrite(serial, e, [](DbConnection& db, const protocol::LoggerRecord& r) {
                return db.StoreWirelessParams(r);
            });
            e.state = STATE_READ_CURRENT_SAMPLE;
            break;
        case STATE_WRITE_WIRELESS_PARAMS:
            postLoggerWrite(serial, e, [](DbConnection& db, const protocol::LoggerRecord& r) {
                return db.ClearConfigPending(r);
            });
            e.settingsChanged = false;
            e.state = STATE_READ_RECORD_PARAMS;
            break;
        case STATE_READ_CURRENT_SAMPLE:
            postLoggerWrite(serial, e, [](DbConnection& db, const protocol::LoggerRecord& r) {
                return db.StoreFrameCounts(r);
            });
            postLoggerWrite(serial, e, [](DbConnection& db, const protocol::LoggerRecord& r) {
                return db.StoreLiveReading(r);
            });
            noteSample(e, after);
            if (e.sampleCount > 0)
                e.currentReading = e.sampleBuffer[0];
            e.packageTotal = e.pendingPackages + 1;
            e.state = e.uploadPending ? STATE_UPLOAD_RECORD_PACKAGE : STATE_IDLE;
            e.uploadPending = false;
            break;
        case STATE_UPLOAD_RECORD_PACKAGE:
            // Whether the logger moves on depends on the store's answer, which comes after the
            // table is released.
            after.kind = AfterStep::Kind::Package;
            after.package = samplesOf(e);
            break;
        case STATE_DELETE_HISTORY:
            e.state = STATE_IDLE;
            break;
        default:
            break;
    }
}

/// Waits until the store thread has taken every write handed to it so far: written it, or held
/// it for the database's return. False when it did not within kPackageConfirmMs.
bool waitForWriter(SerialEngine& serial) {
    // Jobs run in the order posted: once this one runs, every write before it is done or held.
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> taken = done->get_future();
    serial.writes.post([done](DbConnection*) { done->set_value(); });
    return taken.wait_for(std::chrono::milliseconds(kPackageConfirmMs)) ==
           std::future_status::ready;
}

/// Table released: stores the package and waits for the store's word that every reading of it
/// is in the database. During an outage the package is held for the database's return, and
/// counts as not stored.
void confirmPackage(SerialEngine& serial, const std::string& serialNumber, AfterStep& after) {
    if (after.package.empty()) {
        after.stored = true;
        return;
    }
    auto stored = std::make_shared<std::atomic<bool>>(false);
    const std::size_t n = after.package.size();
    // Writes already held mean the database is away: this package is held behind them, and the
    // step does not wait on the store's attempts to reach the database again.
    const bool outage = serial.writes.heldRows() != 0;
    serial.writes.postDurable(n, [serialNumber, samples = after.package, stored](DbConnection& db) {
        // Readings an earlier, failed upload already stored are not stored twice.
        const bool all =
            db.InsertUploadedReadings(serialNumber, samples) == static_cast<int>(samples.size());
        if (all)
            *stored = true;
        return all || db.isOpen();
    });
    if (!outage && waitForWriter(serial))
        after.stored = stored->load();
}

/// Table taken again: the upload goes on only when the store confirmed the package.
void applyPackage(SerialEngine& serial, LoggerEntry& e, const StepInfo& info,
                  const AfterStep& after) {
    // These readings are in the database now, or will be uploaded again: a record period that
    // falls due before the next current sample must not store them from the entry.
    e.sampleCount = 0;
    if (!after.stored) {
        // Erasing the logger's memory now could lose these readings for good: leave the history
        // where it is and upload it all again after the next current sample.
        serial.env.log.appendFormat(COLOR_FAILURE, LOG_SERIAL, "%s: store failed, history kept!",
                                    e.serialNumber);
        e.retryCount = 0;
        e.requestTick = 0;
        e.state = STATE_IDLE;
        e.uploadPending = true;
        // Until the upload succeeds the logger keeps coming back here; its record periods still
        // store the reading taken before this attempt.
        if (e.currentReading.time != 0) {
            e.sampleBuffer[0] = e.currentReading;
            e.sampleCount = 1;
        }
        return;
    }
    if (e.packageIndex >= e.packageTotal) {
        logLine(serial, COLOR_PROGRESS, info.acceptedText);
        e.state = STATE_DELETE_HISTORY;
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

/// Performs the entry's current step on the line. False only when the port failed.
bool performStep(SerialEngine& serial, LoggerEntry& e, AfterStep& after) {
    const StepInfo* info = stepInfo(e.state);
    if (info == nullptr)
        return true;  // idle, or nothing this engine sends

    EventLog& log = serial.env.log;
    if (e.state == STATE_UPLOAD_RECORD_PACKAGE) {
        log.appendFormat(COLOR_PROGRESS, LOG_SERIAL, info->startFormat, e.serialNumber,
                         e.packageIndex + 1, e.packageTotal, e.retryCount + 1);
        e.sampleCount = 0;
    } else {
        log.appendFormat(COLOR_PROGRESS, LOG_SERIAL, info->startFormat, e.serialNumber,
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
    const std::uint32_t sent = serial.env.clock.tickMs();
    e.requestTick = sent;
    std::array<std::uint8_t, 1024> buffer{};
    for (;;) {
        if (serial.env.clock.tickMs() - sent >= kResponseLimitMs) {
            onTimeout(serial, e, *info);
            return true;
        }
        // The assembler tells when the answer is complete, so the read need not wait for the
        // line to fall silent after it.
        std::size_t count = 0;
        if (!serial.port.readSome(buffer.data(), readSize, count))
            return false;
        for (std::size_t i = 0; i < count; ++i) {
            const protocol::FeedResult r = e.assembler.feed(buffer[i], expected);
            if (!r.matched)
                continue;
            // Anything after the answer in this read belongs to no request of ours.
            if (r.accepted) {
                onAccepted(serial, e, *info, after);
            } else {
                onRefused(serial, e, *info);
            }
            return true;
        }
    }
}

/// Closes the line and tries to open it again; the status bar follows each change.
void recoverLine(SerialEngine& serial) {
    EngineEnvironment& env = serial.env;
    serial.port.close();
    if (env.sink != nullptr)
        env.sink->serialStatusChanged();
    env.log.append(COLOR_FAILURE, LOG_SERIAL, "Serial Error, Reconnecting ...");
    env.clock.sleepMs(1000);
    env.serialOk = serial.port.open(serial.settings);
    if (env.sink != nullptr)
        env.sink->serialStatusChanged();
    // A line that is back is polled at once; one still away is tried again two seconds after
    // the last attempt.
    if (!env.serialOk.load())
        env.clock.sleepMs(1000);
}

/// Reloads of the configuration and the logger list, the record period, the lost report and the
/// schedule of current-sample reads. Called without the table lock.
void housekeeping(SerialEngine& serial, const LoggerEntry* lostNow) {
    EngineEnvironment& env = serial.env;
    const std::time_t now = env.clock.now();
    std::tm local{};
    toLocalTime(now, local);
    if (DbConnection* db = serial.store.get())
        db->LoadConfig(env.settings);
    const std::time_t recordPeriod = env.settings.recordPeriod.load();
    {
        std::lock_guard lock(serial.tableLock);
        for (LoggerEntry* e = serial.table.head(); e != nullptr; e = e->next) {
            if (e == lostNow) {
                postLost(serial, *e, local);
            } else if (e->retryCount < kLostAfter && e->state == STATE_IDLE &&
                       e->lastStoreTime + recordPeriod < now) {
                postRecordPeriod(serial, *e);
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
    }
    // The list is read only once this engine's own writes are in: a settings edit whose
    // log_check the engine has cleared must not be taken up a second time from a stale row.
    if (serial.writes.heldRows() != 0 || !waitForWriter(serial) || serial.writes.heldRows() != 0)
        return;
    DbConnection* db = serial.store.get();
    if (db == nullptr)
        return;
    const auto rows = db->SelectSerialLoggers();
    if (!rows)
        return;
    int added = 0;
    std::lock_guard lock(serial.tableLock);
    ApplySerialLoggerRows(*rows, serial.table, added);
}

}  // namespace

bool SerialPollOnce(SerialEngine& serial, SerialPollState& state) {
    EngineEnvironment& env = serial.env;
    if (!env.serialOk.load()) {
        recoverLine(serial);
        return !env.stopRequested.load();
    }
    // Alarm rows derived from a reading are written after this engine's writes of that reading.
    StoreQueue::ThreadBinding binding(serial.writes);

    std::unique_lock lock(serial.tableLock);
    LoggerEntry* cursor = state.lastServed.empty()
                              ? serial.table.nextAfter(nullptr)
                              : serial.table.nextAfter(state.lastServed.c_str());
    // Entries leave the table only once this thread has ended, so the pointers stay valid while
    // the lock is released for the database.
    const LoggerEntry* lostNow = nullptr;
    if (cursor != nullptr) {
        if (cursor->state == STATE_WRITE_WIRELESS_PARAMS) {
            // The request carries the alarm phones and the network port as the database has
            // them now.
            const std::int32_t loggerId = cursor->loggerId;
            lock.unlock();
            std::optional<std::vector<std::string>> phones;
            if (DbConnection* db = serial.store.get()) {
                phones = db->SelectAlarmPhones(loggerId);
                db->LoadNetworkPort(env.settings.networkPort);
            }
            lock.lock();
            if (phones)
                ApplyAlarmPhones(*cursor, *phones);
        }
        const std::int32_t before = cursor->retryCount;
        const StepInfo* info = stepInfo(cursor->state);
        AfterStep after;
        env.serialOk = performStep(serial, *cursor, after);
        // Reported once: only the step that brings the count to the limit does it.
        if (before < kLostAfter && cursor->retryCount == kLostAfter)
            lostNow = cursor;
        state.lastServed = cursor->serialNumber;
        if (after.kind == AfterStep::Kind::Sample && env.samples != nullptr) {
            lock.unlock();
            const std::int32_t bits = after.reading.evaluate(*env.samples);
            lock.lock();
            cursor->alarmBits = bits;
        } else if (after.kind == AfterStep::Kind::Package) {
            const std::string serialNumber = cursor->serialNumber;
            lock.unlock();
            confirmPackage(serial, serialNumber, after);
            lock.lock();
            applyPackage(serial, *cursor, *info, after);
        }
    } else {
        state.lastServed.clear();
    }
    lock.unlock();
    if (env.stopRequested.load())
        return false;

    housekeeping(serial, lostNow);
    env.clock.sleepMs(kPassPauseMs);
    return true;
}

SerialEngine::SerialEngine(EngineEnvironment environment, LostLoggerNotice notice)
    : env(environment),
      store(env.database, env.databaseStatus, env.clock),
      writes(env.database, env.databaseStatus, env.clock),
      lostNotice(notice) {
    writes.start();
}

SerialEngine::~SerialEngine() {
    close();
}

bool SerialEngine::open() {
    settings.portName = env.settings.currentSerialPortName();
    settings.baudRate = 19200;
    settings.byteSize = 8;
    settings.parity = 0;
    settings.stopBits = 0;
    env.serialOk = port.open(settings);
    return env.serialOk.load();
}

void SerialEngine::close() {
    port.close();
    store.close();
    writes.stop();
    std::lock_guard lock(tableLock);
    table.clear();
}

int SerialEngine::loadLoggers() {
    DbConnection* db = store.get();
    if (db == nullptr)
        return -1;
    const auto rows = db->SelectSerialLoggers();
    if (!rows)
        return -1;
    int added = 0;
    std::lock_guard lock(tableLock);
    ApplySerialLoggerRows(*rows, table, added);
    return added;
}

bool SerialEngine::writesSettled() {
    // Queued first: a write leaves the queue only after it was either written or held.
    return writes.pending() == 0 && writes.heldRows() == 0;
}

void SerialPollingThread(SerialEngine& serial) {
    SerialPollState state;
    while (!serial.env.stopRequested.load()) {
        if (!SerialPollOnce(serial, state))
            break;
    }
}

}  // namespace quenwick
