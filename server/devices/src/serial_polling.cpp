#include "quenwick/serial_polling.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <ctime>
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

/// The bytes of the entry's step. The alarm phones of WriteWirelessParams were asked of the
/// store before the step.
std::size_t buildStepRequest(SerialEngine& serial, LoggerEntry& e, const StepRow& row,
                             std::span<std::uint8_t> out) {
    RequestInputs in;
    toLocalTime(serial.env.clock.now(), in.localTime);
    in.networkPort = serial.env.settings.networkPort.load();
    return row.build(e, out, in);
}

/// Hands one write about the logger to the store with a copy of what the entry holds now, so
/// that a write the database gets late still carries the values and times of this moment. A
/// newer write of the same kind about the logger replaces it while it waits.
void postLoggerWrite(SerialEngine& serial, const LoggerEntry& e, WriteKind kind) {
    if (std::optional<StoreWrite> write =
            StoreWrite::update(kind, e.record, e.peerAddress.sin_addr))
        serial.writes.postWrite(std::move(*write));
}

/// The record period's reading, stored with its own time whenever the database takes it.
void postRecordPeriod(SerialEngine& serial, const LoggerEntry& e) {
    std::vector<protocol::Sample> samples = samplesOf(e);
    if (samples.empty())
        return;
    serial.writes.postWrite(StoreWrite::readings(e.record.serialNumber, std::move(samples)));
}

/// The lost e-mail and the offline mark, each written once.
void postLost(SerialEngine& serial, const LoggerEntry& e, const std::tm& local) {
    if (serial.lostNotice != nullptr)
        serial.writes.postWrite(serial.lostNotice(e.record.serialNumber, local));
    serial.writes.postWrite(StoreWrite::offline(e.record.serialNumber));
}

/// What a step leaves for after the step: the alarm evaluation of a current reading (without the
/// table lock), the package for the store, a lost logger.
struct AfterStep {
    enum class Kind { None, Sample, Package };
    Kind kind = Kind::None;
    bool lost = false;

    // Kind::Sample: the reading as the alarm evaluation sees it.
    ObservedReading reading;

    // Kind::Package: the package's readings.
    std::vector<protocol::Sample> package;
};

void logLine(SerialEngine& serial, const LoggerEntry& e, std::uint32_t colour, const char* line) {
    if (line != nullptr)
        serial.env.log.appendFormat(colour, LOG_SERIAL, line, e.record.serialNumber);
}

/// Hands the store work of an accepted answer to the writer, with the entry as it is now.
void postStoreWork(SerialEngine& serial, SerialPollState& state, LoggerEntry& e, StoreWork work,
                   AfterStep& after) {
    switch (work) {
        case StoreWork::None:
            break;
        case StoreWork::Identity:
            postLoggerWrite(serial, e, WriteKind::Identity);
            break;
        case StoreWork::RecordParams:
            postLoggerWrite(serial, e, WriteKind::RecordParams);
            break;
        case StoreWork::WirelessParams:
            postLoggerWrite(serial, e, WriteKind::WirelessParams);
            break;
        case StoreWork::ConfigDone:
            serial.writes.postWrite(StoreWrite::configDone(e.record.serialNumber));
            ++state.configsDone;
            break;
        case StoreWork::CurrentReading:
            postLoggerWrite(serial, e, WriteKind::FrameCounts);
            postLoggerWrite(serial, e, WriteKind::LiveReading);
            if (e.record.sampleCount > 0) {
                after.kind = AfterStep::Kind::Sample;
                after.reading = observedReadingOf(e);
                e.currentReading = e.record.sampleBuffer[0];
            }
            break;
        case StoreWork::Package:
            // Whether the logger moves on depends on the store's answer.
            after.kind = AfterStep::Kind::Package;
            after.package = samplesOf(e);
            break;
    }
}

/// Carries out what the conversation decided; a response or a time-out clears the request.
void carryOut(SerialEngine& serial, SerialPollState& state, LoggerEntry& e, const Action& action,
              AfterStep& after) {
    logLine(serial, e, action.colour, action.line);
    if (action.kind != Action::Kind::WaitForStore)
        e.requestTick = 0;
    if (action.reportLost)
        after.lost = true;
    postStoreWork(serial, state, e, action.store, after);
    applyStep(e, action);
}

/// The store's word on the entry's package: the upload goes on only when every reading is stored.
void applyPackage(SerialEngine& serial, LoggerEntry& e, bool stored) {
    // These readings are in the database now, or will be uploaded again: a record period that
    // falls due before the next current sample must not store them from the entry.
    e.record.sampleCount = 0;
    const Action action = onStored(e, stored, serialPolicy());
    logLine(serial, e, action.colour, action.line);
    applyStep(e, action);
    if (!stored) {
        e.requestTick = 0;
        // Until the upload succeeds the logger keeps coming back here; its record periods still
        // store the reading taken before this attempt.
        if (e.currentReading.time != 0) {
            e.record.sampleBuffer[0] = e.currentReading;
            e.record.sampleCount = 1;
        }
    }
}

/// The package goes to the store; the logger waits in its own state for the store's word, and
/// its history is erased only once every reading is stored. A package the database does not take
/// is not held: the logger keeps it and uploads it again.
void sendPackage(SerialEngine& serial, SerialPollState& state, LoggerEntry& e,
                 std::vector<protocol::Sample> package) {
    if (package.empty()) {
        applyPackage(serial, e, true);
        return;
    }
    const std::uint64_t token = ++state.lastToken;
    // Writes already held mean the database is away: the package is tried once all the same, and
    // the logger does not wait for the answer.
    const bool outage = serial.writes.heldWrites() != 0;
    serial.writes.postAttempt(
        StoreWrite::upload(e.record.serialNumber, std::move(package)),
        [answers = &serial.answers, serialNumber = e.record.serialNumber, token](bool stored) {
            StoreAnswer answer;
            answer.kind = StoreAnswer::Kind::Package;
            answer.serialNumber = serialNumber;
            answer.token = token;
            answer.ok = stored;
            answers->put(std::move(answer));
        });
    if (outage) {
        applyPackage(serial, e, false);
        return;
    }
    state.waiting[e.record.serialNumber] = {SerialPollState::Waiting::For::Package, token,
                                            serial.env.clock.tickMs()};
}

/// Asks the store for the areas' alarm phones of the logger and the network port, both of which
/// its next request carries.
void askPhones(SerialEngine& serial, SerialPollState& state, const LoggerEntry& e) {
    const std::uint64_t token = ++state.lastToken;
    serial.writes.post([&serial, serialNumber = e.record.serialNumber, loggerId = e.loggerId,
                        token](DbConnection* db) {
        StoreAnswer answer;
        answer.kind = StoreAnswer::Kind::Phones;
        answer.serialNumber = serialNumber;
        answer.token = token;
        if (db != nullptr) {
            auto phones = db->SelectAlarmPhones(loggerId);
            answer.ok = phones.ok();
            answer.phones = std::move(phones).valueOr(std::vector<std::string>());
            db->LoadNetworkPort(serial.env.settings.networkPort);
        }
        serial.answers.put(std::move(answer));
    });
    state.waiting[e.record.serialNumber] = {SerialPollState::Waiting::For::Phones, token,
                                            serial.env.clock.tickMs()};
}

/// Whether the entry's step goes out on this turn. A logger waiting for the store lets its turn
/// pass; one whose step carries the alarm phones asks for them first.
bool readyForStep(SerialEngine& serial, SerialPollState& state, LoggerEntry& e) {
    const auto waiting = state.waiting.find(e.record.serialNumber);
    if (waiting != state.waiting.end()) {
        if (waiting->second.what != SerialPollState::Waiting::For::PhonesReady)
            return false;
        state.waiting.erase(waiting);
        return true;
    }
    const StepRow* row = rowOf(e.step);
    if (row == nullptr || !row->readsAlarmPhones)
        return true;
    // While the database is away the request goes out with the phones the logger last had.
    if (serial.writes.heldWrites() != 0)
        return true;
    askPhones(serial, state, e);
    return false;
}

/// Takes the store's answers that came since the last pass, and gives up on the ones a logger
/// has waited for too long. Called with the table lock.
void takeAnswers(SerialEngine& serial, SerialPollState& state) {
    using For = SerialPollState::Waiting::For;
    for (StoreAnswer& answer : serial.answers.takeAll()) {
        switch (answer.kind) {
            case StoreAnswer::Kind::Config:
                state.configAsked = false;
                break;
            case StoreAnswer::Kind::Loggers:
                state.loggersAsked = false;
                if (answer.ok && state.configsDone == state.configsDoneAtListRead) {
                    int added = 0;
                    ApplySerialLoggerRows(answer.rows, serial.table, added);
                }
                break;
            case StoreAnswer::Kind::Phones:
            case StoreAnswer::Kind::Package: {
                const auto waiting = state.waiting.find(answer.serialNumber);
                // An answer nobody waits for any more (given up on) changes nothing.
                if (waiting == state.waiting.end() || waiting->second.token != answer.token)
                    break;
                LoggerEntry* e = serial.table.findBySerial(answer.serialNumber.c_str());
                if (answer.kind == StoreAnswer::Kind::Phones) {
                    if (e != nullptr && answer.ok)
                        ApplyAlarmPhones(*e, answer.phones);
                    waiting->second.what = For::PhonesReady;
                } else {
                    state.waiting.erase(waiting);
                    if (e != nullptr)
                        applyPackage(serial, *e, answer.ok);
                }
                break;
            }
        }
    }
    const std::uint32_t tick = serial.env.clock.tickMs();
    for (auto it = state.waiting.begin(); it != state.waiting.end();) {
        if (it->second.what == For::PhonesReady || tick - it->second.since < kStoreAnswerMs) {
            ++it;
            continue;
        }
        if (it->second.what == For::Phones) {
            // A database that does not answer: the logger goes on with the phones it last had.
            it->second.what = For::PhonesReady;
            ++it;
            continue;
        }
        // No word on the package: as a failed store, the history stays and the package is
        // uploaded again later; a late answer is not waited for.
        LoggerEntry* e = serial.table.findBySerial(it->first.c_str());
        it = state.waiting.erase(it);
        if (e != nullptr)
            applyPackage(serial, *e, false);
    }
}

/// Performs the entry's current step on the line. False only when the port failed.
bool performStep(SerialEngine& serial, SerialPollState& state, LoggerEntry& e, AfterStep& after) {
    const StepRow* row = rowOf(e.step);
    if (row == nullptr)
        return true;  // idle

    serial.env.log.append(COLOR_PROGRESS, LOG_SERIAL, startLine(e, Link::Serial));
    if (e.step == Step::UploadPackage)
        e.record.sampleCount = 0;

    std::array<std::uint8_t, protocol::kMaxRequestLength> request{};
    const std::size_t length = buildStepRequest(serial, e, *row, request);
    e.assembler.reset();
    if (!serial.port.write(request.data(), length))
        return false;
    if (e.step == Step::ReadCurrentSample)
        e.record.sampleCount = 0;

    const std::uint8_t expected = row->responseCode();
    const std::size_t readSize = e.step == Step::UploadPackage ? 1024 : 256;
    const std::uint32_t sent = serial.env.clock.tickMs();
    e.requestTick = sent;
    std::array<std::uint8_t, 1024> buffer{};
    for (;;) {
        if (serial.env.clock.tickMs() - sent >= kResponseLimitMs) {
            carryOut(serial, state, e, onTimeout(e, serialPolicy()), after);
            return true;
        }
        // The assembler tells when the answer is complete, so the read need not wait for the
        // line to fall silent after it.
        const platform::Result<std::size_t> count = serial.port.readSome(buffer.data(), readSize);
        if (!count)
            return false;
        for (std::size_t i = 0; i < *count; ++i) {
            const protocol::FeedResult r = e.assembler.feed(buffer[i], expected);
            if (!r.matched)
                continue;
            // Anything after the answer in this read belongs to no request of ours.
            carryOut(serial, state, e, onResponse(e, r.accepted, serialPolicy()), after);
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
    env.serialOk = serial.port.open(serial.settings).ok();
    if (env.sink != nullptr)
        env.sink->serialStatusChanged();
    // A line that is back is polled at once; one still away is tried again two seconds after
    // the last attempt.
    if (!env.serialOk.load())
        env.clock.sleepMs(1000);
}

/// The record period, the lost report, the schedule of current-sample reads, and the reloads of
/// the configuration and the logger list (asked of the store; their answers come on a later pass).
/// Called without the table lock.
void housekeeping(SerialEngine& serial, SerialPollState& state, const LoggerEntry* lostNow) {
    EngineEnvironment& env = serial.env;
    const std::time_t now = env.clock.now();
    std::tm local{};
    toLocalTime(now, local);
    if (!state.configAsked) {
        state.configAsked = true;
        serial.writes.post([&serial](DbConnection* db) {
            if (db != nullptr)
                db->LoadConfig(serial.env.settings);
            StoreAnswer answer;
            answer.kind = StoreAnswer::Kind::Config;
            serial.answers.put(std::move(answer));
        });
    }
    const std::time_t recordPeriod = env.settings.recordPeriod.load();
    {
        std::lock_guard lock(serial.tableLock);
        for (LoggerEntry* e = serial.table.head(); e != nullptr; e = e->next) {
            if (e == lostNow) {
                postLost(serial, *e, local);
            } else if (e->retryCount < kLostAfter && e->step == Step::Idle &&
                       e->lastStoreTime + recordPeriod < now) {
                postRecordPeriod(serial, *e);
                e->lastStoreTime = now;
            }
            if (e->step == Step::Idle && e->lastSampleTime + e->pollInterval < now) {
                e->record.packageIndex = 0;
                e->record.packageTotal = 0;
                e->record.recordFormat = 0;
                e->record.packageRecordCount = 0;
                e->step = Step::ReadCurrentSample;
                e->lastSampleTime = now;
            }
        }
    }
    if (state.loggersAsked)
        return;
    state.loggersAsked = true;
    state.configsDoneAtListRead = state.configsDone;
    serial.writes.post([&serial](DbConnection* db) {
        StoreAnswer answer;
        answer.kind = StoreAnswer::Kind::Loggers;
        // The list is read only once this engine's own writes are in (jobs run in the order
        // posted, so every earlier write is written or held by now): a settings edit whose
        // log_check the engine has cleared must not be taken up a second time from a stale row.
        if (db != nullptr && serial.writes.heldWrites() == 0) {
            if (auto rows = db->SelectSerialLoggers()) {
                answer.ok = true;
                answer.rows = std::move(*rows);
            }
        }
        serial.answers.put(std::move(answer));
    });
}

}  // namespace

bool SerialPollOnce(SerialEngine& serial, SerialPollState& state) {
    EngineEnvironment& env = serial.env;
    if (!env.serialOk.load()) {
        recoverLine(serial);
        return !env.stopRequested.load();
    }
    const auto began = std::chrono::steady_clock::now();
    std::unique_lock lock(serial.tableLock);
    takeAnswers(serial, state);
    LoggerEntry* cursor = state.lastServed.empty()
                              ? serial.table.nextAfter(nullptr)
                              : serial.table.nextAfter(state.lastServed.c_str());
    // Entries leave the table only once this thread has ended, so the pointers stay valid while
    // the lock is released.
    const LoggerEntry* lostNow = nullptr;
    if (cursor != nullptr) {
        state.lastServed = cursor->record.serialNumber;
        if (readyForStep(serial, state, *cursor)) {
            AfterStep after;
            env.serialOk = performStep(serial, state, *cursor, after);
            if (after.lost)
                lostNow = cursor;
            if (after.kind == AfterStep::Kind::Sample && env.samples != nullptr) {
                lock.unlock();
                const std::int32_t bits = after.reading.evaluate(*env.samples, serial.writes);
                lock.lock();
                cursor->record.alarmBits = bits;
            } else if (after.kind == AfterStep::Kind::Package) {
                sendPackage(serial, state, *cursor, std::move(after.package));
            }
        }
    } else {
        state.lastServed.clear();
    }
    lock.unlock();
    if (cursor != nullptr) {
        serial.stepMicrosTotal +=
            static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                           std::chrono::steady_clock::now() - began)
                                           .count());
        ++serial.stepCount;
    }
    if (env.stopRequested.load())
        return false;

    housekeeping(serial, state, lostNow);
    env.clock.sleepMs(kPassPauseMs);
    return true;
}

SerialEngine::SerialEngine(EngineEnvironment environment, LostLoggerNotice notice)
    : env(environment),
      store(env.database, env.databaseStatus, env.clock),
      writes(env.database, env.databaseStatus, env.clock),
      lostNotice(notice) {
    if (!env.journalDirectory.empty())
        writes.setJournal(env.journalDirectory + "/serial.journal");
    writes.setJournalLimit(env.journalLimitBytes);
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
    env.serialOk = port.open(settings).ok();
    return env.serialOk.load();
}

void SerialEngine::close() {
    port.close();
    store.close();
    writes.stop();
    std::lock_guard lock(tableLock);
    table.clear();
}

platform::Result<int> SerialEngine::loadLoggers() {
    DbConnection* db = store.get();
    if (db == nullptr)
        return platform::Error{kErrorNotOpen, "the database is unreachable"};
    const auto rows = db->SelectSerialLoggers();
    if (!rows)
        return rows.error();
    int added = 0;
    std::lock_guard lock(tableLock);
    ApplySerialLoggerRows(*rows, table, added);
    return added;
}

bool SerialEngine::writesSettled() {
    // Queued first: a write leaves the queue only after it was either written or held.
    return writes.pending() == 0 && writes.heldWrites() == 0;
}

void SerialPollingThread(SerialEngine& serial) {
    SerialPollState state;
    while (!serial.env.stopRequested.load()) {
        serial.progress.beat();
        if (!SerialPollOnce(serial, state))
            break;
    }
}

}  // namespace quenwick
