/*
 * Builds the queued writes of the logger store, turns them to and from a versioned byte record
 * with every number stored lowest byte first, and carries them out against a DbConnection. Each
 * StoreWrite factory fills one kind of write. Readings and alarm writes get a nonzero batch
 * number, which is random or, for an upload, a hash of its content. decode refuses any record that
 * is not read back whole and consistent. ExecuteWrite runs one write and maps a failure to Retry
 * or Refused. ExecuteWriteGroup runs several writes in one transaction, gathering the updates of
 * each kind into one statement without changing any logger's final row.
 */
#include "quenwick/store_write.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <random>
#include <string_view>
#include <unordered_set>

#include "quenwick/db_connection.h"
#include "quenwick/event_log.h"

namespace quenwick {

namespace {

// Draws from a per-thread engine that is seeded once from two random_device words. A zero draw is
// redrawn, so the result is never zero.
std::uint64_t randomBatch() {
    thread_local std::mt19937_64 engine{[] {
        std::random_device device;
        return (static_cast<std::uint64_t>(device()) << 32) ^ device();
    }()};
    std::uint64_t batch = 0;
    while (batch == 0)
        batch = engine();
    return batch;
}

// FNV-1a over the bytes given, one after another.
struct Fnv {
    std::uint64_t hash = 1469598103934665603ull;
    void add(const void* data, std::size_t size) {
        const auto* bytes = static_cast<const unsigned char*>(data);
        for (std::size_t i = 0; i < size; ++i) {
            hash ^= bytes[i];
            hash *= 1099511628211ull;
        }
    }
    // Feeds the value as eight bytes, lowest first, so the hash does not depend on the host's byte
    // order.
    void add(std::int64_t value) {
        unsigned char bytes[8];
        for (int i = 0; i < 8; ++i)
            bytes[i] = static_cast<unsigned char>(static_cast<std::uint64_t>(value) >> (8 * i));
        add(bytes, sizeof bytes);
    }
};

// Appends values to a byte string: u8 as one byte, i64 as eight bytes lowest first, and text as
// its i64 length followed by its bytes. Reader reads the same layout back.
class Writer {
public:
    void u8(std::uint8_t v) { out_.push_back(static_cast<char>(v)); }
    void i64(std::int64_t v) {
        for (int i = 0; i < 8; ++i)
            out_.push_back(static_cast<char>(static_cast<std::uint64_t>(v) >> (8 * i)));
    }
    void text(std::string_view t) {
        i64(static_cast<std::int64_t>(t.size()));
        out_.append(t);
    }
    void bytes(const void* data, std::size_t size) {
        out_.append(static_cast<const char*>(data), size);
    }
    // Moves the buffer out, so a Writer serves one record.
    std::string take() { return std::move(out_); }

private:
    std::string out_;
};

// Reads the Writer's layout from a view it does not own, so the bytes must outlive it. A read past
// the end clears ok_ for good. That read and every later one return 0 or an empty string, or leave
// the target untouched, and the caller checks ok() once at the end.
class Reader {
public:
    explicit Reader(std::string_view in) : in_(in) {}
    bool ok() const { return ok_; }
    bool atEnd() const { return at_ == in_.size(); }
    std::uint8_t u8() {
        if (!need(1))
            return 0;
        return static_cast<std::uint8_t>(in_[at_++]);
    }
    std::int64_t i64() {
        if (!need(8))
            return 0;
        std::uint64_t v = 0;
        for (int i = 0; i < 8; ++i)
            v |= static_cast<std::uint64_t>(static_cast<unsigned char>(in_[at_ + i])) << (8 * i);
        at_ += 8;
        return static_cast<std::int64_t>(v);
    }
    std::string text() {
        const std::int64_t size = i64();
        // A size beyond the remaining bytes clears ok and gives an empty string.
        if (size < 0 || !need(static_cast<std::size_t>(size)))
            return {};
        std::string t(in_.substr(at_, static_cast<std::size_t>(size)));
        at_ += static_cast<std::size_t>(size);
        return t;
    }
    void bytes(void* data, std::size_t size) {
        if (!need(size))
            return;
        std::memcpy(data, in_.data() + at_, size);
        at_ += size;
    }

private:
    bool need(std::size_t n) {
        // at_ never passes in_.size(), so the subtraction cannot wrap. For example, size 10, at_ 6
        // and n 8 leave 4 < 8, which fails.
        if (!ok_ || in_.size() - at_ < n)
            ok_ = false;
        return ok_;
    }
    std::string_view in_;
    std::size_t at_ = 0;
    bool ok_ = true;
};

// The first byte of every record; decode refuses any other value.
constexpr std::uint8_t kEncodingVersion = 1;
// Samples of one write read back from the journal; more means a damaged record.
constexpr std::int64_t kMaxEncodedSamples = 1 << 20;

// The logger's state that the update statements use.
void encodeState(Writer& w, const LoggerState& r) {
    // Each text field is written as its whole fixed array, including the bytes after the
    // terminator, so it always takes sizeof bytes. The order must match decodeState field for
    // field, because nothing in the record names a field.
    w.bytes(r.serialNumber, sizeof r.serialNumber);
    w.bytes(r.model, sizeof r.model);
    w.bytes(r.firmwareVersion, sizeof r.firmwareVersion);
    w.bytes(r.name, sizeof r.name);
    w.bytes(r.apn, sizeof r.apn);
    w.bytes(r.serverAddress, sizeof r.serverAddress);
    // Each number widens to eight bytes and each flag becomes 0 or 1. For example, battery 87 is
    // written as 57 00 00 00 00 00 00 00.
    for (std::int64_t v :
         {std::int64_t{r.loggerType}, std::int64_t{r.battery}, std::int64_t{r.power},
          std::int64_t{r.temperatureUnit}, std::int64_t{r.startMode}, std::int64_t{r.stopMode},
          std::int64_t{r.uploadMode}, std::int64_t{r.startParameter},
          std::int64_t{r.alarmSwitch ? 1 : 0}, std::int64_t{r.printSwitch ? 1 : 0},
          std::int64_t{r.logCount}, std::int64_t{r.capacity}, std::int64_t{r.alarmInterval},
          std::int64_t{r.alarmDelay}, std::int64_t{r.logInterval}, std::int64_t{r.refreshInterval}})
        w.i64(v);
    // No channel count is written; decodeState reads back as many channels as a new LoggerState
    // holds.
    for (const LoggerState::Channel& c : r.channels) {
        w.i64(c.lowLimit);
        w.i64(c.highLimit);
        w.i64(c.offset);
    }
}

// Mirrors encodeState. On a short record the reader fails, the remaining fields keep a new
// LoggerState's values, and decode then refuses the whole record.
std::shared_ptr<LoggerState> decodeState(Reader& in) {
    auto r = std::make_shared<LoggerState>();
    in.bytes(r->serialNumber, sizeof r->serialNumber);
    in.bytes(r->model, sizeof r->model);
    in.bytes(r->firmwareVersion, sizeof r->firmwareVersion);
    in.bytes(r->name, sizeof r->name);
    in.bytes(r->apn, sizeof r->apn);
    in.bytes(r->serverAddress, sizeof r->serverAddress);
    // Texts read back are ended, whatever the record held.
    r->serialNumber[sizeof r->serialNumber - 1] = 0;
    r->model[sizeof r->model - 1] = 0;
    r->firmwareVersion[sizeof r->firmwareVersion - 1] = 0;
    r->name[std::size(r->name) - 1] = 0;
    r->apn[sizeof r->apn - 1] = 0;
    r->serverAddress[sizeof r->serverAddress - 1] = 0;
    // Each value is cut to its field's type. For example, 300 read for battery stores 44.
    r->loggerType = static_cast<std::uint8_t>(in.i64());
    r->battery = static_cast<std::uint8_t>(in.i64());
    r->power = static_cast<std::uint8_t>(in.i64());
    r->temperatureUnit = static_cast<std::int32_t>(in.i64());
    r->startMode = static_cast<std::int32_t>(in.i64());
    r->stopMode = static_cast<std::int32_t>(in.i64());
    r->uploadMode = static_cast<std::int32_t>(in.i64());
    r->startParameter = static_cast<std::int32_t>(in.i64());
    r->alarmSwitch = in.i64() != 0;
    r->printSwitch = in.i64() != 0;
    r->logCount = static_cast<std::int32_t>(in.i64());
    r->capacity = static_cast<std::int32_t>(in.i64());
    r->alarmInterval = static_cast<std::int32_t>(in.i64());
    r->alarmDelay = static_cast<std::int32_t>(in.i64());
    r->logInterval = static_cast<std::int32_t>(in.i64());
    r->refreshInterval = static_cast<std::uint16_t>(in.i64());
    for (LoggerState::Channel& c : r->channels) {
        c.lowLimit = static_cast<std::int32_t>(in.i64());
        c.highLimit = static_cast<std::int32_t>(in.i64());
        c.offset = static_cast<std::int32_t>(in.i64());
    }
    return r;
}

// Lists the five kinds that carry the logger's state and become a row update. Only these are
// replaceable, and only these need a state to decode.
bool isUpdate(WriteKind kind) {
    switch (kind) {
        case WriteKind::Identity:
        case WriteKind::RecordParams:
        case WriteKind::WirelessParams:
        case WriteKind::FrameCounts:
        case WriteKind::LiveReading:
            return true;
        default:
            return false;
    }
}

}  // namespace

// The batch is random, so two calls with the same samples get different batches.
StoreWrite StoreWrite::readings(std::string_view serialNumber,
                                std::vector<protocol::Sample> samples) {
    StoreWrite w;
    w.kind = WriteKind::Readings;
    w.serialNumber = serialNumber;
    w.samples = std::move(samples);
    w.batch = randomBatch();
    return w;
}

// The batch hashes the serial number, the sample count and every time and value, so the same
// upload built twice gets the same batch. A hash of zero becomes 1, which keeps the batch nonzero.
StoreWrite StoreWrite::upload(std::string_view serialNumber,
                              std::vector<protocol::Sample> samples) {
    StoreWrite w;
    w.kind = WriteKind::Readings;
    w.serialNumber = serialNumber;
    Fnv fnv;
    fnv.add("upload", 6);
    fnv.add(serialNumber.data(), serialNumber.size());
    fnv.add(static_cast<std::int64_t>(samples.size()));
    for (const protocol::Sample& s : samples) {
        fnv.add(static_cast<std::int64_t>(s.time));
        for (std::int32_t v : s.values)
            fnv.add(v);
    }
    w.batch = fnv.hash == 0 ? 1 : fnv.hash;
    w.samples = std::move(samples);
    return w;
}

StoreWrite StoreWrite::alarmRows(std::string_view serialNumber, std::time_t time,
                                 std::string subject, std::string content) {
    StoreWrite w;
    w.kind = WriteKind::AlarmRows;
    w.serialNumber = serialNumber;
    w.alarmTime = static_cast<std::int64_t>(time);
    w.subject = std::move(subject);
    w.content = std::move(content);
    w.batch = randomBatch();
    return w;
}

// With an empty server the write only resets the reading time; see executeSimple.
StoreWrite StoreWrite::offline(std::string_view serialNumber, std::string_view server) {
    StoreWrite w;
    w.kind = WriteKind::Offline;
    w.serialNumber = serialNumber;
    w.subject = server;
    return w;
}

StoreWrite StoreWrite::configDone(std::string_view serialNumber) {
    StoreWrite w;
    w.kind = WriteKind::ConfigDone;
    w.serialNumber = serialNumber;
    return w;
}

StoreWrite StoreWrite::holding(std::string_view serialNumber, std::string_view server) {
    StoreWrite w;
    w.kind = WriteKind::Holding;
    w.serialNumber = serialNumber;
    w.subject = server;
    return w;
}

// Returns nullopt for a kind that is not an update, and for a live reading when the logger holds
// no usable sample.
std::optional<StoreWrite> StoreWrite::update(WriteKind kind, const LoggerRecord& logger,
                                             in_addr address) {
    if (!isUpdate(kind))
        return std::nullopt;
    StoreWrite w;
    w.kind = kind;
    // strnlen stops at the array's end, so an unterminated serial number is cut at the array's
    // size instead of being read past it.
    w.serialNumber =
        std::string(logger.serialNumber, strnlen(logger.serialNumber, sizeof logger.serialNumber));
    if (kind == WriteKind::LiveReading) {
        // sampleCount counts filled slots, and the newest sample sits at sampleCount - 1; for
        // example, 3 takes sampleBuffer[2]. A count of zero or less, or one above the buffer's
        // size, gives no write.
        if (logger.sampleCount <= 0 ||
            logger.sampleCount > static_cast<std::int32_t>(logger.sampleBuffer.size()))
            return std::nullopt;
        w.samples.push_back(logger.sampleBuffer[static_cast<std::size_t>(logger.sampleCount - 1)]);
    }
    // The state of the moment, kept as long as the write waits.
    w.state = std::make_shared<const LoggerState>(LoggerState::of(logger));
    // The address's bytes are copied as they are, with no change of byte order.
    std::memcpy(&w.address, &address, sizeof w.address);
    return w;
}

// Readings count one row per sample. An alarm write counts as one, however many area rows it
// becomes. Every other kind counts none.
std::size_t StoreWrite::countedRows() const {
    switch (kind) {
        case WriteKind::Readings:
            return samples.size();
        case WriteKind::AlarmRows:
            return 1;
        default:
            return 0;
    }
}

bool StoreWrite::replaceable() const {
    return isUpdate(kind);
}

// Layout: version, kind, serial number, batch, sample count, each sample's time and values, a
// state flag followed by the state, address, alarm time, subject, content. decode reads these
// fields in the same order.
std::string StoreWrite::encode() const {
    Writer w;
    w.u8(kEncodingVersion);
    w.u8(static_cast<std::uint8_t>(kind));
    w.text(serialNumber);
    w.i64(static_cast<std::int64_t>(batch));
    w.i64(static_cast<std::int64_t>(samples.size()));
    for (const protocol::Sample& s : samples) {
        w.i64(static_cast<std::int64_t>(s.time));
        // No value count is written; decode reads as many values as a default protocol::Sample
        // holds.
        for (std::int32_t v : s.values)
            w.i64(v);
    }
    w.u8(state ? 1 : 0);
    if (state)
        encodeState(w, *state);
    w.i64(address);
    w.i64(alarmTime);
    w.text(subject);
    w.text(content);
    return w.take();
}

std::optional<StoreWrite> StoreWrite::decode(std::string_view bytes) {
    Reader in(bytes);
    // Refuses a record of another version, and also an empty record, whose failed read gives 0.
    if (in.u8() != kEncodingVersion)
        return std::nullopt;
    StoreWrite w;
    const std::uint8_t kind = in.u8();
    // Refuses any kind outside Readings to Holding in the enum's numbering before the cast.
    if (kind < static_cast<std::uint8_t>(WriteKind::Readings) ||
        kind > static_cast<std::uint8_t>(WriteKind::Holding))
        return std::nullopt;
    w.kind = static_cast<WriteKind>(kind);
    w.serialNumber = in.text();
    w.batch = static_cast<std::uint64_t>(in.i64());
    const std::int64_t count = in.i64();
    // ok() is checked here so that a short record is not taken as a count of 0. The cap stops a
    // damaged count from sizing a huge vector; for example, a count of 2^40 is refused before the
    // resize.
    if (!in.ok() || count < 0 || count > kMaxEncodedSamples)
        return std::nullopt;
    w.samples.resize(static_cast<std::size_t>(count));
    for (protocol::Sample& s : w.samples) {
        s.time = static_cast<std::time_t>(in.i64());
        for (std::int32_t& v : s.values)
            v = static_cast<std::int32_t>(in.i64());
    }
    if (in.u8() != 0)
        w.state = decodeState(in);
    w.address = static_cast<std::uint32_t>(in.i64());
    w.alarmTime = in.i64();
    w.subject = in.text();
    w.content = in.text();
    // Trailing bytes also refuse the record, so every byte must belong to a field.
    if (!in.ok() || !in.atEnd())
        return std::nullopt;
    // An update without its state could not be executed, because updateRowOf needs the state.
    if (isUpdate(w.kind) && !w.state)
        return std::nullopt;
    return w;
}

// True for errors after which the same statement may still succeed later; FailureOutcome turns
// these into Retry.
bool IsTransientDbError(int errorNumber) {
    switch (errorNumber) {
        case 1021:  // disk full
        case 1040:  // too many connections
        case 1047:  // a cluster node outside its primary component
        case 1053:  // server shutting down
        case 1114:  // table full
        case 1205:  // lock wait timeout
        case 1213:  // deadlock
        case 1317:  // query interrupted
        case 1927:  // connection killed
        case 1969:  // statement timeout
        case kErrorNotOpen:
            return true;
        default:
            // The client's own errors (2000-2999): the link, not the statement.
            return errorNumber >= 2000 && errorNumber < 3000;
    }
}

// Needs an '@', and every other character must be a letter, a digit, '-', '.' or '_'. Only the
// first '@' is exempt, so "a@b@c" fails at the second one. CR and LF never pass, which keeps an
// address from breaking the CR LF separated recipient lists.
bool IsValidEmailAddress(std::string_view address) {
    const std::size_t at = address.find('@');
    if (at == std::string_view::npos)
        return false;
    for (std::size_t i = 0; i < address.size(); ++i) {
        const char c = address[i];
        const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                             (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
        if (i != at && !allowed)
            return false;
    }
    return true;
}

// Takes admins in the given order and adds an admin when name, group and e-mail are present, the
// group list holds areaId and the e-mail is valid. Stops after kMaxRecipients. A skipped admin
// does not end the loop, so a later, shorter address may still fit. Returns how many were added.
int AddAreaRecipients(AlarmEmailInsert& row, const std::vector<AdminRecipientRow>& admins,
                      std::int32_t areaId) {
    int taken = 0;
    for (const AdminRecipientRow& admin : admins) {
        if (taken >= kMaxRecipients)
            break;
        if (!isPresent(admin.name) || !isPresent(admin.group) || !isPresent(admin.email))
            continue;
        if (!IdListContains(*admin.group, areaId))
            continue;
        if (!IsValidEmailAddress(*admin.email))
            continue;
        // Both lists live in columns a mail is built from; a recipient that would not fit
        // whole is left out instead of sending to half an address.
        if (row.receiverEmails.size() + admin.email->size() + 2 > kMaxRecipientList ||
            row.receiverNames.size() + admin.name->size() + 2 > kMaxRecipientList) {
            continue;
        }
        // Each entry ends in CR LF, which is the +2 in the check above; for example, a
        // 12-character address adds 14 bytes.
        row.receiverNames += *admin.name + "\r\n";
        row.receiverEmails += *admin.email + "\r\n";
        ++taken;
    }
    return taken;
}

// A closed connection counts as a lost link, so any failure on it is Retry whatever its code. On
// an open connection, a non-transient error is Refused.
WriteOutcome FailureOutcome(const DbConnection& db, const platform::Error& error) {
    if (!db.isOpen() || IsTransientDbError(error.code))
        return WriteOutcome::Retry;
    return WriteOutcome::Refused;
}

// Runs three look-ups, then inserts one row per area in a single batch call. An unknown logger, or
// one in no area, gives the default result with no row. A failure gives Retry or Refused with its
// error, and only a refusal is logged.
WriteResult WriteAlarmRows(DbConnection& db, EventLog& log, std::string_view serialNumber,
                           std::time_t time, std::string_view subject, std::string_view content,
                           std::uint64_t batch) {
    const std::string sn(serialNumber);
    // A logger in no area, or unknown to the front end, gets no row; a look-up the database
    // refused loses the rows, and that must not look the same.
    auto failed = [&](const char* what, const platform::Error& error) {
        const WriteOutcome outcome = FailureOutcome(db, error);
        if (outcome == WriteOutcome::Refused)
            log.appendFormat(COLOR_FAILURE, LOG_SYSTEM,
                             "Device [%s] alarm e-mail not queued, %s unreadable!", sn.c_str(),
                             what);
        return WriteResult{outcome, error};
    };
    const auto logger = db.FindLogger(serialNumber);
    if (!logger)
        return failed("logger", logger.error());
    if (!*logger)
        return {};
    const auto areas = db.FindLoggerAreas((*logger)->logId);
    if (!areas)
        return failed("areas", areas.error());
    if (areas->empty())
        return {};
    const auto admins = db.SelectAlarmRecipients();
    if (!admins)
        return failed("administrators", admins.error());

    std::vector<AlarmEmailInsert> rows;
    rows.reserve(areas->size());
    for (const LoggerArea& area : *areas) {
        // Every row carries the same text, and only the area name and recipients differ. An area
        // with no matching admin still gets a row, with empty lists.
        AlarmEmailInsert& row = rows.emplace_back();
        row.alarmTime = static_cast<std::time_t>(time);
        row.serialNumber = sn;
        row.logName = (*logger)->name;
        row.description = subject;
        row.content = content;
        row.areaName = area.areaName;
        AddAreaRecipients(row, *admins, area.areaId);
    }
    platform::Status stored = db.InsertAlarmRowsBatch(rows, batch);
    if (stored)
        return {WriteOutcome::Stored, {}, rows.size()};
    const WriteOutcome outcome = FailureOutcome(db, stored.error());
    if (outcome == WriteOutcome::Refused) {
        // The change's rows go together: none of them is queued.
        for (const AlarmEmailInsert& row : rows)
            log.appendFormat(COLOR_FAILURE, LOG_SYSTEM,
                             "Device [%s] alarm e-mail for area [%s] not queued!", sn.c_str(),
                             row.areaName.c_str());
    }
    return {outcome, stored.error()};
}

namespace {

using LoggerUpdate = DbConnection::LoggerUpdate;

std::optional<LoggerUpdate> loggerUpdateOf(WriteKind kind) {
    switch (kind) {
        case WriteKind::Identity:
            return LoggerUpdate::Identity;
        case WriteKind::RecordParams:
            return LoggerUpdate::RecordParams;
        case WriteKind::WirelessParams:
            return LoggerUpdate::WirelessParams;
        case WriteKind::FrameCounts:
            return LoggerUpdate::FrameCounts;
        case WriteKind::LiveReading:
            return LoggerUpdate::LiveReading;
        default:
            return std::nullopt;
    }
}

/// An update's row: nullopt when the write lacks the logger's state, or a live reading its sample.
std::optional<DbConnection::LoggerUpdateRow> updateRowOf(const StoreWrite& write) {
    const std::optional<LoggerUpdate> update = loggerUpdateOf(write.kind);
    if (!update || !write.state || (*update == LoggerUpdate::LiveReading && write.samples.empty()))
        return std::nullopt;
    // The row points into write's state and its last sample, so write must outlive every use of
    // the row.
    DbConnection::LoggerUpdateRow row{write.state.get(), {}, nullptr};
    std::memcpy(&row.address, &write.address, sizeof write.address);
    if (*update == LoggerUpdate::LiveReading)
        row.sample = &write.samples.back();
    return row;
}

/// A write of one statement (or one batch) that needs nothing read back first.
platform::Status executeSimple(DbConnection& db, const StoreWrite& write) {
    switch (write.kind) {
        case WriteKind::Readings:
            return db.InsertReadingsBatch(write.serialNumber, write.samples, write.batch);
        case WriteKind::Offline:
            // With no server name only the reading time is reset. With a server name, that server
            // is passed to MarkOfflineUnlessHeldElsewhere.
            return write.subject.empty()
                       ? db.ResetReadingTime(std::string_view(write.serialNumber))
                       : db.MarkOfflineUnlessHeldElsewhere(write.serialNumber, write.subject);
        case WriteKind::ConfigDone:
            return db.ClearConfigPending(std::string_view(write.serialNumber));
        case WriteKind::Holding:
            return db.HoldLogger(write.serialNumber, write.subject);
        case WriteKind::Identity:
        case WriteKind::RecordParams:
        case WriteKind::WirelessParams:
        case WriteKind::FrameCounts:
        case WriteKind::LiveReading: {
            const std::optional<DbConnection::LoggerUpdateRow> row = updateRowOf(write);
            if (!row)
                return platform::Error{0, "an update without the logger's state"};
            return db.StoreLoggerUpdates(*loggerUpdateOf(write.kind), {&*row, 1});
        }
        // Alarm rows need look-ups first, so they go through WriteAlarmRows instead.
        case WriteKind::AlarmRows:
            break;
    }
    return platform::Error{0, "not a simple write"};
}

}  // namespace

// Runs one write outside any group. A success gives the default result; a failure gives Retry or
// Refused along with its error.
WriteResult ExecuteWrite(DbConnection& db, EventLog& log, const StoreWrite& write) {
    if (write.kind == WriteKind::AlarmRows)
        return WriteAlarmRows(db, log, write.serialNumber,
                              static_cast<std::time_t>(write.alarmTime), write.subject,
                              write.content, write.batch);
    const platform::Status done = executeSimple(db, write);
    if (done)
        return {};
    return {FailureOutcome(db, done.error()), done.error()};
}

// Offline and alarm writes are the kinds kept out of groups.
bool StoreWrite::groupable() const {
    return isUpdate(kind) || kind == WriteKind::Readings || kind == WriteKind::ConfigDone ||
           kind == WriteKind::Holding;
}

namespace {

/// Whether two updates of one logger may change places: only the record settings and the frame
/// counts write the same columns (the offsets and the counts).
bool commute(LoggerUpdate a, LoggerUpdate b) {
    const auto both = [&](LoggerUpdate x, LoggerUpdate y) {
        return (a == x && b == y) || (a == y && b == x);
    };
    // For example, Identity and LiveReading commute, two Identity updates do not, and RecordParams
    // and FrameCounts do not in either order.
    return a != b && !both(LoggerUpdate::RecordParams, LoggerUpdate::FrameCounts);
}

/// The updates of one kind gathered from a group, written as one statement.
struct PendingUpdates {
    std::vector<DbConnection::LoggerUpdateRow> rows;
    // Views into the writes' serial numbers, so the writes must outlive the group.
    std::unordered_set<std::string_view> serials;
};

}  // namespace

platform::Status ExecuteWriteGroup(DbConnection& db, std::span<const StoreWrite* const> writes) {
    return db.InTransaction([&]() -> platform::Status {
        // The updates of each kind are gathered into one statement, written at the end or as
        // soon as a later write of the same logger must not pass them: another of the same kind,
        // one that writes the same columns, or a write that is not gathered. Every logger's row
        // thus ends as the writes in their order would leave it. The readings, of another table,
        // go together.
        constexpr std::size_t kKinds = 5;
        // Indexed by the LoggerUpdate value, so those values must run from 0 to kKinds - 1.
        std::array<PendingUpdates, kKinds> pending;
        // Writes the gathered rows of kind k and empties that kind's list, even when the statement
        // fails.
        const auto flush = [&](std::size_t k) -> platform::Status {
            PendingUpdates& p = pending[k];
            platform::Status stored = db.StoreLoggerUpdates(static_cast<LoggerUpdate>(k), p.rows);
            p.rows.clear();
            p.serials.clear();
            return stored;
        };
        std::vector<DbConnection::ReadingsBatch> readings;
        for (const StoreWrite* write : writes) {
            if (write->kind == WriteKind::Readings) {
                // Readings are inserted after every update, in the order they arrived.
                readings.push_back({write->serialNumber, write->samples, write->batch});
                continue;
            }
            const std::optional<LoggerUpdate> update = loggerUpdateOf(write->kind);
            for (std::size_t k = 0; k < kKinds; ++k) {
                // A write that is not an update never passes, so it flushes every kind that holds
                // its logger. For example, with RecordParams A, Identity A, FrameCounts A, the
                // third write flushes the RecordParams row while the Identity row stays pending.
                const bool mayPass = update && commute(*update, static_cast<LoggerUpdate>(k));
                if (!mayPass && pending[k].serials.count(write->serialNumber) != 0)
                    if (platform::Status stored = flush(k); !stored)
                        return stored;
            }
            if (!update) {
                // An Offline or alarm write ends the group with an error.
                if (!write->groupable())
                    return platform::Error{0, "a write that cannot go in a group"};
                if (platform::Status done = executeSimple(db, *write); !done)
                    return done;
                continue;
            }
            const std::optional<DbConnection::LoggerUpdateRow> row = updateRowOf(*write);
            if (!row)
                return platform::Error{0, "an update without the logger's state"};
            PendingUpdates& p = pending[static_cast<std::size_t>(*update)];
            p.serials.insert(write->serialNumber);
            p.rows.push_back(*row);
        }
        // Flushes every kind once more, then inserts all readings in one call.
        for (std::size_t k = 0; k < kKinds; ++k)
            if (platform::Status stored = flush(k); !stored)
                return stored;
        return db.InsertReadingsBatches(readings);
    });
}

}  // namespace quenwick
