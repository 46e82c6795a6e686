// Configuration, the logger list and everything the engines write back about a logger.

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "protocol/text.h"
#include "quenwick/db_connection.h"
#include "quenwick/engine_environment.h"
#include "statement.h"

namespace quenwick {

using store_detail::column;
using store_detail::formatStatement;
using store_detail::Quoting;

namespace {

// clang-format off
constexpr char kSerialLoggersSelect[] =
    "select `log_id`,`log_check`,`log_name`,`log_refresh`,`log_int`,`log_num`,`log_temp_unit`,`log_onehigh`,`log_onelow`,`log_twohigh`,`log_twolow`,`log_thrhigh`,`log_thrlow`,`log_fourhigh`,`log_fourlow`,`log_startmode`,`log_stopmode`,`log_upload`,`log_timeinterval`,`log_alarm`,`log_print`,`log_alarminterval`,`log_alarmdelay`,`log_apn`,`log_serveradress`,`log_record`,`log_dervice_ip`,`log_state`,`log_oneus`,`log_twous`,`log_thrus`,`log_fourus`,`log_onetype`,`log_twotype`,`log_thrtype`,`log_fourtype`,`log_sn` from `to_logger_info` where `log_comm_type`=0";

constexpr char kNetworkLoggerSelect[] =
    "select `log_id`,`log_check`,`log_name`,`log_refresh`,`log_int`,`log_num`,`log_temp_unit`,`log_onehigh`,`log_onelow`,`log_twohigh`,`log_twolow`,`log_thrhigh`,`log_thrlow`,`log_fourhigh`,`log_fourlow`,`log_startmode`,`log_stopmode`,`log_upload`,`log_timeinterval`,`log_alarm`,`log_print`,`log_alarminterval`,`log_alarmdelay`,`log_apn`,`log_serveradress`,`log_record`,`log_dervice_ip`,`log_state`,`log_oneus`,`log_twous`,`log_thrus`,`log_fourus`,`log_onetype`,`log_twotype`,`log_thrtype`,`log_fourtype` from `to_logger_info` where `log_sn`='%s' and `log_comm_type`=1";

constexpr char kConfigSelect[] =
    "select `co_name`,`co_value` from `to_config`";

constexpr char kNetworkPortSelect[] =
    "select `co_value` from `to_config` where `co_name`='soft_web_com'";

constexpr char kAlarmPhonesSelect[] =
    "select `to_admin`.`a_moble`,`to_area`.`area_group` from `to_admin` right join `to_area` on `to_admin`.`a_group`=`to_area`.`area_id`";

constexpr char kResetAllReadingTimes[] =
    "update `to_logger_info` set `log_info_time`=0";

constexpr char kResetReadingTime[] =
    "update `to_logger_info` set `log_info_time`=0 where `log_sn`='%s'";

constexpr char kEditedNetworkLoggersSelect[] =
    "select `log_sn` from `to_logger_info` where `log_comm_type`=1 and `log_check`<>0";

constexpr char kClearConfigPending[] =
    "update `to_logger_info` set `log_check`=0 where `log_sn`='%s'";

constexpr char kInsertReadingsHead[] =
    "insert into `to_info` (`info_time`,`info_chone`,`info_chtwo`,`info_chthree`,`info_chfour`,`info_sn`) values ";
constexpr char kInsertReadingValues[] = "(%d,%f,%f,%f,%f,'%s')";
// clang-format on

// The front end allows a logger name of 19 bytes of GBK text (a Chinese character takes two);
// the name the logger reports is held to the same measure, so one within it is stored whole.
constexpr std::size_t kStoredNameGbkBytes = 19;
constexpr std::size_t kPhoneBytes = 19;
constexpr std::size_t kMaxAlarmPhones = 5;
constexpr std::size_t kPortNameUnits = 31;
// Statements of at most about 30 KB: the client keeps a buffer as large as the largest statement
// it sent for as long as the connection lives, and each store thread has a connection.
// Rows per insert statement: a whole package (at most 256 samples) still goes in one.
constexpr std::size_t kRowsPerInsert = 400;
// Loggers per update of many rows: each takes a value in every column's case list.
constexpr std::size_t kRowsPerUpdate = 40;

// Converts the UTF-16 name to UTF-8 first and then cuts it, so the 19-byte GBK measure is applied
// to the text as it will be written into log_name.
std::string storedName(const LoggerState& entry) {
    std::u16string_view name(entry.name);
    return protocol::cutToGbkLength(protocol::utf16ToUtf8(name), kStoredNameGbkBytes);
}

}  // namespace

// Reads every name/value pair in to_config and applies only the three known names. It returns true
// when at least one was applied. Rows with fewer than two columns or a null field, and unknown
// names, are skipped without counting. A failed select returns false.
bool DbConnection::LoadConfig(const EngineSettings& settings) {
    const auto rows = select(kConfigSelect);
    if (!rows)
        return false;
    bool applied = false;
    for (const DbRow& row : *rows) {
        if (row.size() < 2 || !isPresent(row[0]) || !isPresent(row[1]))
            continue;
        const std::string& name = *row[0];
        if (name == "soft_recorde") {
            settings.recordPeriod = fieldToInt(row[1]);
        } else if (name == "soft_web_com") {
            // The cast keeps only the low 16 bits, so a stored 70000 becomes port 4464.
            settings.networkPort = static_cast<std::uint16_t>(fieldToInt(row[1]));
        } else if (name == "soft_com") {
            std::u16string port =
                protocol::cutUtf16(protocol::utf8ToUtf16(*row[1]), kPortNameUnits);
            // The port name is written under serialPortNameLock, while recordPeriod and
            // networkPort are assigned without it.
            std::lock_guard lock(settings.serialPortNameLock);
            settings.serialPortName = protocol::utf16ToUtf8(port);
        } else {
            continue;
        }
        applied = true;
    }
    return applied;
}

bool DbConnection::LoadConfig(ServerApp& app) {
    return LoadConfig(EngineEnvironment::of(app).settings);
}

// Leaves networkPort untouched when the query fails, returns no rows or a null value. Only the
// first row is used.
void DbConnection::LoadNetworkPort(std::atomic<std::uint16_t>& networkPort) {
    const auto rows = select(kNetworkPortSelect);
    if (!rows || rows->empty() || !isPresent(column(rows->front(), 0)))
        return;
    networkPort = static_cast<std::uint16_t>(fieldToInt(rows->front()[0]));
}

platform::Result<std::vector<DbRow>> DbConnection::SelectSerialLoggers() {
    return select(kSerialLoggersSelect);
}

// Distinguishes three outcomes: an error when the select fails, an empty optional when no network
// logger has this serial number, and otherwise the first matching row.
platform::Result<std::optional<DbRow>> DbConnection::SelectNetworkLogger(
    std::string_view serialNumber) {
    Quoting quote(*this);
    auto rows = quote.select(formatStatement(kNetworkLoggerSelect, quote(serialNumber)));
    if (!rows)
        return rows.error();
    if (rows->empty())
        return std::optional<DbRow>();
    return std::optional<DbRow>(std::move(rows->front()));
}

// Walks every area row and, for each area whose area_group list holds loggerId, adds that row's
// phone number cut to 19 bytes. Collection stops at five numbers across all rows. A number listed
// twice in one list adds the phone twice.
platform::Result<std::vector<std::string>> DbConnection::SelectAlarmPhones(std::int32_t loggerId) {
    std::vector<std::string> phones;
    const auto rows = select(kAlarmPhonesSelect);
    if (!rows)
        return rows.error();
    for (const DbRow& row : *rows) {
        if (phones.size() >= kMaxAlarmPhones)
            break;
        // A row needs a phone to add, and a group list to search.
        if (!isPresent(column(row, 0)) || !column(row, 1))
            continue;
        const std::string& list = *row[1];
        const char* position = list.c_str();
        const char* end = position + list.size();
        // Numbers separated by one character each; the list may start with blanks.
        while (position < end && phones.size() < kMaxAlarmPhones) {
            char* after = nullptr;
            // strtol skips leading whitespace itself, so blanks before any number are passed over,
            // not only at the start of the list.
            const long number = std::strtol(position, &after, 10);
            if (after != position && number == loggerId)
                phones.push_back(protocol::cutUtf8(*row[0], kPhoneBytes));
            // Steps past the number and one separator. Where nothing was parsed, it steps one
            // character, so longer separators are also crossed. With list "3,12,7" and loggerId
            // 12, the reads give 3, 12 (a match), then 7.
            position = (after != position ? after : position) + 1;
        }
    }
    return phones;
}

platform::Status DbConnection::ResetAllReadingTimes() {
    return execute(kResetAllReadingTimes);
}

platform::Status DbConnection::ResetReadingTime(const LoggerRecord& entry) {
    return ResetReadingTime(std::string_view(entry.serialNumber));
}

// The serial number is escaped by the Quoting object and run through it.
platform::Status DbConnection::ResetReadingTime(std::string_view serialNumber) {
    Quoting quote(*this);
    return quote.execute(formatStatement(kResetReadingTime, quote(serialNumber)));
}

namespace {

using LoggerUpdate = DbConnection::LoggerUpdate;
using LoggerUpdateRow = DbConnection::LoggerUpdateRow;

/// The columns of to_logger_info that an update writes, and whether an edit waiting in the row
/// (log_check set) keeps the update out: the logger is to take the edit, not to overwrite it.
struct UpdateColumns {
    // Column order here must match, position for position, the order in which valuesOf produces
    // the literals for the same kind.
    std::vector<const char*> names;
    // When set, StoreLoggerUpdates appends "and `log_check`=0" to the statement's where clause.
    bool unlessEdited = false;
};

// Returns a static list per kind. LiveReading, and any value not named in the switch, fall through
// to the live-reading columns.
const UpdateColumns& columnsOf(LoggerUpdate kind) {
    static const UpdateColumns identity{
        {"log_xinghao", "log_banben", "log_type", "log_dervice_ip"}};
    static const UpdateColumns record{
        {"log_name",    "log_temp_unit", "log_startmode",   "log_stopmode",   "log_upload",
         "log_alarm",   "log_print",     "log_refresh",     "log_record",     "log_timeinterval",
         "log_onehigh", "log_onelow",    "log_twohigh",     "log_twolow",     "log_thrhigh",
         "log_thrlow",  "log_fourhigh",  "log_fourlow",     "log_oneus",      "log_twous",
         "log_thrus",   "log_fourus",    "log_existframes", "log_totalframes"},
        true};
    static const UpdateColumns wireless{
        {"log_alarminterval", "log_alarmdelay", "log_apn", "log_serveradress"}, true};
    static const UpdateColumns frames{{"log_oneus", "log_twous", "log_thrus", "log_fourus",
                                       "log_existframes", "log_totalframes"}};
    static const UpdateColumns live{{"log_info_time", "log_info_chone", "log_info_chtwo",
                                     "log_info_chthree", "log_info_chfour", "log_info_battery",
                                     "log_info_elect"}};
    switch (kind) {
        case LoggerUpdate::Identity:
            return identity;
        case LoggerUpdate::RecordParams:
            return record;
        case LoggerUpdate::WirelessParams:
            return wireless;
        case LoggerUpdate::FrameCounts:
            return frames;
        case LoggerUpdate::LiveReading:
            break;
    }
    return live;
}

// Wraps the escaped text in single quotes so it can stand as an SQL string literal.
std::string quoted(Quoting& quote, std::string_view text) {
    return std::string("'") + quote(text) + "'";
}

/// The row's values as literals, in the order of its update's columns.
std::vector<std::string> valuesOf(LoggerUpdate kind, const LoggerUpdateRow& row, Quoting& quote) {
    // Builds the literals matching columnsOf(kind) by position. For RecordParams, log_record takes
    // logInterval and log_timeinterval takes startParameter, as placed here. Ten leading values, a
    // high/low pair per channel, one offset per channel and two counts give 24 literals, matching
    // the 24 columns when there are four channels.
    const LoggerState& r = *row.logger;
    const auto& ch = r.channels;
    auto number = [](long long v) { return std::to_string(v); };
    switch (kind) {
        case LoggerUpdate::Identity: {
            // The address is in network order, so its bytes in memory are the dotted numbers.
            unsigned char a[4];
            std::memcpy(a, &row.address, sizeof a);
            return {quoted(quote, r.model), quoted(quote, r.firmwareVersion), number(r.loggerType),
                    formatStatement("'%d.%d.%d.%d'", a[0], a[1], a[2], a[3])};
        }
        case LoggerUpdate::RecordParams: {
            std::vector<std::string> v = {
                quoted(quote, storedName(r)),  number(r.temperatureUnit),
                number(r.startMode),           number(r.stopMode),
                number(r.uploadMode),          number(r.alarmSwitch ? 1 : 0),
                number(r.printSwitch ? 1 : 0), number(r.refreshInterval),
                number(r.logInterval),         number(r.startParameter)};
            for (const LoggerState::Channel& c : ch) {
                v.push_back(number(c.highLimit));
                v.push_back(number(c.lowLimit));
            }
            // Offsets come after all limit pairs because the column list names every high/low pair
            // before log_oneus to log_fourus.
            for (const LoggerState::Channel& c : ch)
                v.push_back(number(c.offset));
            v.push_back(number(r.logCount));
            v.push_back(number(r.capacity));
            return v;
        }
        case LoggerUpdate::WirelessParams:
            return {number(r.alarmInterval), number(r.alarmDelay), quoted(quote, r.apn),
                    quoted(quote, r.serverAddress)};
        case LoggerUpdate::FrameCounts:
            // Indexes channels 0 to 3 directly, matching the four per-channel offset columns.
            return {number(ch[0].offset), number(ch[1].offset), number(ch[2].offset),
                    number(ch[3].offset), number(r.logCount),   number(r.capacity)};
        case LoggerUpdate::LiveReading:
            break;
    }
    // Channel values are in tenths. A value of 235 is written as 23.500000, and the time is
    // narrowed to int.
    const protocol::Sample& s = *row.sample;
    return {number(static_cast<int>(s.time)),
            formatStatement("%f", s.values[0] / 10.0),
            formatStatement("%f", s.values[1] / 10.0),
            formatStatement("%f", s.values[2] / 10.0),
            formatStatement("%f", s.values[3] / 10.0),
            number(r.battery),
            number(r.power)};
}

}  // namespace

// Writes one kind of update for many loggers in a single statement. More than 40 rows are split
// into chunks, for example 95 rows into 40, 40 and 15. Splitting stops at the first failing chunk,
// and chunks already written stay written. A single row uses plain assignments. Several rows use
// one case expression per column.
platform::Status DbConnection::StoreLoggerUpdates(LoggerUpdate kind,
                                                  std::span<const LoggerUpdateRow> rows) {
    if (rows.size() > kRowsPerUpdate) {
        for (std::size_t first = 0; first < rows.size(); first += kRowsPerUpdate)
            if (platform::Status stored = StoreLoggerUpdates(
                    kind, rows.subspan(first, std::min(kRowsPerUpdate, rows.size() - first)));
                !stored)
                return stored;
        return {};
    }
    if (rows.empty())
        return {};
    // Every row is checked before any text is built, so a missing sample sends nothing at all.
    if (kind == LoggerUpdate::LiveReading) {
        for (const LoggerUpdateRow& row : rows)
            if (row.sample == nullptr)
                return platform::Error{0, "no current sample to store"};
    }
    const UpdateColumns& columns = columnsOf(kind);
    // Escaping and execution go through the same Quoting object.
    Quoting quote(*this);
    std::vector<std::string> serials;
    std::vector<std::vector<std::string>> values;
    serials.reserve(rows.size());
    values.reserve(rows.size());
    for (const LoggerUpdateRow& row : rows) {
        serials.push_back(quoted(quote, row.logger->serialNumber));
        values.push_back(valuesOf(kind, row, quote));
    }
    std::string statement = "update `to_logger_info` set ";
    for (std::size_t c = 0; c < columns.names.size(); ++c) {
        // With two rows, one column reads like "`log_info_time`=case `log_sn` when 'A' then 100
        // when 'B' then 105 end". If two rows share a serial number, the case takes the first
        // matching when.
        statement += formatStatement("%s`%s`=", c == 0 ? "" : ",", columns.names[c]);
        if (rows.size() == 1) {
            statement += values[0][c];
            continue;
        }
        // Each row takes the value given with its own serial number.
        statement += "case `log_sn`";
        for (std::size_t i = 0; i < rows.size(); ++i)
            statement += " when " + serials[i] + " then " + values[i][c];
        statement += " end";
    }
    // One row is matched by equality, several by an "in" list of the same quoted serial numbers
    // used in the case arms.
    statement += rows.size() == 1 ? " where `log_sn`=" + serials[0] : " where `log_sn` in (";
    for (std::size_t i = 0; rows.size() > 1 && i < rows.size(); ++i)
        statement += (i == 0 ? "" : ",") + serials[i];
    if (rows.size() > 1)
        statement += ')';
    // For record and wireless parameters, only loggers with a pending edit are left out. In a
    // many-row update, the others are still written.
    if (columns.unlessEdited)
        statement += " and `log_check`=0";
    return quote.execute(statement);
}

namespace {

/// One logger's update, from its record as it stands.
platform::Status storeOne(DbConnection& db, LoggerUpdate kind, const LoggerRecord& entry,
                          in_addr address = {}, const protocol::Sample* sample = nullptr) {
    // The row points at this local snapshot, so it is valid only for the duration of this call. A
    // one-row span always takes the single-row path.
    const LoggerState state = LoggerState::of(entry);
    const LoggerUpdateRow row{&state, address, sample};
    return db.StoreLoggerUpdates(kind, {&row, 1});
}

}  // namespace

platform::Status DbConnection::StoreDeviceIdentity(const LoggerRecord& entry, const in_addr& peer) {
    return storeOne(*this, LoggerUpdate::Identity, entry, peer);
}

platform::Status DbConnection::StoreRecordParams(const LoggerRecord& entry) {
    return storeOne(*this, LoggerUpdate::RecordParams, entry);
}

platform::Status DbConnection::StoreFrameCounts(const LoggerRecord& entry) {
    return storeOne(*this, LoggerUpdate::FrameCounts, entry);
}

// The most recent sample is the one at sampleCount-1, so a count of 3 stores sampleBuffer[2]. A
// count of zero, a negative count or one past the buffer is refused before any statement is built.
platform::Status DbConnection::StoreLiveReading(const LoggerRecord& entry) {
    if (entry.sampleCount <= 0 ||
        entry.sampleCount > static_cast<std::int32_t>(entry.sampleBuffer.size())) {
        return platform::Error{0, "no current sample to store"};
    }
    return storeOne(*this, LoggerUpdate::LiveReading, entry, {},
                    &entry.sampleBuffer[static_cast<std::size_t>(entry.sampleCount - 1)]);
}

platform::Status DbConnection::StoreWirelessParams(const LoggerRecord& entry) {
    return storeOne(*this, LoggerUpdate::WirelessParams, entry);
}

platform::Status DbConnection::ClearConfigPending(const LoggerRecord& entry) {
    return ClearConfigPending(std::string_view(entry.serialNumber));
}

// Setting log_check back to 0 lets record and wireless updates reach the row again, and drops the
// logger from SelectEditedNetworkLoggers.
platform::Status DbConnection::ClearConfigPending(std::string_view serialNumber) {
    Quoting quote(*this);
    return quote.execute(formatStatement(kClearConfigPending, quote(serialNumber)));
}

// Lists the serial numbers of network loggers with a nonzero log_check. Rows with a null serial
// number are skipped.
platform::Result<std::vector<std::string>> DbConnection::SelectEditedNetworkLoggers() {
    std::vector<std::string> serials;
    const auto rows = select(kEditedNetworkLoggersSelect);
    if (!rows)
        return rows.error();
    for (const DbRow& row : *rows) {
        if (isPresent(column(row, 0)))
            serials.push_back(*row[0]);
    }
    return serials;
}

platform::Result<std::size_t> DbConnection::InsertReadings(const LoggerRecord& entry) {
    // The count is clamped to the buffer, so a negative sampleCount inserts nothing and returns 0.
    const std::size_t count = static_cast<std::size_t>(std::clamp<std::int32_t>(
        entry.sampleCount, 0, static_cast<std::int32_t>(entry.sampleBuffer.size())));
    return InsertReadings(entry.serialNumber,
                          std::span<const protocol::Sample>(entry.sampleBuffer.data(), count));
}

// Inserts in statements of up to 400 rows, for example 900 samples as 400, 400 and 100. A failing
// statement does not stop the later ones. The result is the first error if any statement failed,
// otherwise the number of rows sent.
platform::Result<std::size_t> DbConnection::InsertReadings(
    std::string_view serialNumber, std::span<const protocol::Sample> samples) {
    // Nothing may be stored under a serial number that is not quoted safely.
    const platform::Result<std::string> serial = escape(serialNumber);
    if (!serial)
        return serial.error();
    std::size_t inserted = 0;
    std::optional<platform::Error> firstFailure;
    for (std::size_t first = 0; first < samples.size(); first += kRowsPerInsert) {
        const std::size_t n = std::min(kRowsPerInsert, samples.size() - first);
        std::string statement = kInsertReadingsHead;
        // The reservation is an estimate of about 80 characters per values tuple, to limit
        // regrowth.
        statement.reserve(statement.size() + n * 80);
        for (std::size_t i = 0; i < n; ++i) {
            const protocol::Sample& sample = samples[first + i];
            if (i != 0)
                statement += ',';
            statement +=
                formatStatement(kInsertReadingValues, static_cast<int>(sample.time),
                                sample.values[0] / 10.0, sample.values[1] / 10.0,
                                sample.values[2] / 10.0, sample.values[3] / 10.0, serial->c_str());
        }
        if (platform::Status stored = execute(statement))
            inserted += n;
        else if (!firstFailure)
            firstFailure = stored.error();
    }
    if (firstFailure)
        return *firstFailure;
    return inserted;
}

// Stores only the batches without a marker. It looks up the existing markers, inserts markers for
// the new batches in one statement, then writes their readings packed across batches into
// statements of up to 400 rows. It stops at the first failing statement.
platform::Status DbConnection::InsertReadingsBatches(std::span<const ReadingsBatch> batches) {
    // The markers already there: batches stored by an earlier attempt whose reply was lost. Each
    // number is cast: a list that mixes literals below and above 2^63 (an integer and a decimal)
    // is not looked up through the key, and the table is scanned whole.
    std::string known;
    for (const ReadingsBatch& b : batches) {
        if (!b.samples.empty())
            known += formatStatement("%scast(%llu as unsigned)", known.empty() ? "" : ",",
                                     static_cast<unsigned long long>(b.batch));
    }
    // Empty batches are neither looked up nor stored, so a call with only empty batches touches
    // nothing.
    if (known.empty())
        return {};
    std::unordered_set<std::uint64_t> stored;
    {
        const auto rows =
            select(formatStatement("select `batch_id` from `%s` where `batch_id` in (",
                                   kBatchMarkerTable) +
                   known + ")");
        if (!rows)
            return rows.error();
        for (const DbRow& row : *rows)
            if (isPresent(column(row, 0)))
                stored.insert(std::strtoull(row[0]->c_str(), nullptr, 10));
    }
    std::string markers;
    std::vector<std::pair<std::string, std::span<const protocol::Sample>>> fresh;
    for (const ReadingsBatch& b : batches) {
        // Inserting into the same set also catches a batch id repeated within this call, so only
        // its first occurrence is stored.
        if (b.samples.empty() || !stored.insert(b.batch).second)
            continue;
        // Nothing may be stored under a serial number that is not quoted safely.
        platform::Result<std::string> serial = escape(b.serialNumber);
        if (!serial)
            return serial.error();
        markers += formatStatement("%s(%llu,unix_timestamp())", markers.empty() ? "" : ",",
                                   static_cast<unsigned long long>(b.batch));
        fresh.emplace_back(std::move(*serial), b.samples);
    }
    // Every batch already marked or empty: success with no writes.
    if (fresh.empty())
        return {};
    if (platform::Status marked =
            execute(formatStatement("insert into `%s` (`batch_id`,`stored_at`) values ",
                                    kBatchMarkerTable) +
                    markers);
        !marked)
        return marked;
    std::string statement;
    std::size_t rows = 0;
    // Sends the pending statement and resets the buffer and the count whatever the outcome, so a
    // later row starts a new insert head.
    auto flush = [&]() -> platform::Status {
        if (rows == 0)
            return {};
        platform::Status inserted = execute(statement);
        statement.clear();
        rows = 0;
        return inserted;
    };
    for (const auto& [serial, samples] : fresh) {
        for (const protocol::Sample& sample : samples) {
            statement += rows == 0 ? kInsertReadingsHead : ",";
            statement +=
                formatStatement(kInsertReadingValues, static_cast<int>(sample.time),
                                sample.values[0] / 10.0, sample.values[1] / 10.0,
                                sample.values[2] / 10.0, sample.values[3] / 10.0, serial.c_str());
            // Rows of consecutive batches share statements. Batches of 256 and 300 samples go out
            // as 400 rows (256 plus 144), then 156 rows.
            if (++rows == kRowsPerInsert)
                if (platform::Status inserted = flush(); !inserted)
                    return inserted;
        }
    }
    return flush();
}

// Writes one batch's readings between beginBatch and commitBatch. An empty sample list returns
// success without marking anything.
platform::Status DbConnection::InsertReadingsBatch(std::string_view serialNumber,
                                                   std::span<const protocol::Sample> samples,
                                                   std::uint64_t batch) {
    if (samples.empty())
        return {};
    const platform::Result<std::string> serial = escape(serialNumber);
    if (!serial)
        return serial.error();
    const platform::Result<bool> marked = beginBatch(batch);
    if (!marked)
        return marked.error();
    // beginBatch yields false when this batch id was marked before, and the readings are then not
    // written again.
    if (!*marked)
        return {};  // stored before under this batch
    for (std::size_t first = 0; first < samples.size(); first += kRowsPerInsert) {
        const std::size_t n = std::min(kRowsPerInsert, samples.size() - first);
        std::string statement = kInsertReadingsHead;
        statement.reserve(statement.size() + n * 80);
        for (std::size_t i = 0; i < n; ++i) {
            const protocol::Sample& sample = samples[first + i];
            if (i != 0)
                statement += ',';
            statement +=
                formatStatement(kInsertReadingValues, static_cast<int>(sample.time),
                                sample.values[0] / 10.0, sample.values[1] / 10.0,
                                sample.values[2] / 10.0, sample.values[3] / 10.0, serial->c_str());
        }
        // The first failing statement's error is handed to abandonBatch, and the remaining chunks
        // are not sent.
        if (platform::Status stored = execute(statement); !stored)
            return abandonBatch(stored.error());
    }
    return commitBatch();
}

}  // namespace quenwick
