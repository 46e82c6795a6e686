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

constexpr char kStoreDeviceIdentity[] =
    "update `to_logger_info` set `log_xinghao`='%s',`log_banben`='%s',`log_type`=%d,`log_dervice_ip`='%d.%d.%d.%d' where `log_sn`='%s'";

constexpr char kStoreRecordParams[] =
    "update `to_logger_info` set `log_name`='%s',`log_temp_unit`=%d,`log_startmode`=%d,`log_stopmode`=%d,`log_upload`=%d,`log_alarm`=%d,`log_print`=%d,`log_refresh`=%d,`log_record`=%d,`log_timeinterval`=%d,`log_onehigh`=%d,`log_onelow`=%d,`log_twohigh`=%d,`log_twolow`=%d,`log_thrhigh`=%d,`log_thrlow`=%d,`log_fourhigh`=%d,`log_fourlow`=%d,`log_oneus`=%d,`log_twous`=%d,`log_thrus`=%d,`log_fourus`=%d,`log_existframes`=%d,`log_totalframes`=%d where `log_sn`='%s' and `log_check`=0";

constexpr char kStoreFrameCounts[] =
    "update `to_logger_info` set `log_oneus`=%d,`log_twous`=%d,`log_thrus`=%d,`log_fourus`=%d,`log_existframes`=%d,`log_totalframes`=%d where `log_sn`='%s'";

constexpr char kStoreLiveReading[] =
    "update `to_logger_info` set `log_info_time`=%d,`log_info_chone`=%f,`log_info_chtwo`=%f,`log_info_chthree`=%f,`log_info_chfour`=%f,`log_info_battery`=%d,`log_info_elect`=%d where `log_sn`='%s'";

constexpr char kStoreWirelessParams[] =
    "update `to_logger_info` set `log_alarminterval`=%d,`log_alarmdelay`=%d,`log_apn`='%s',`log_serveradress`='%s' where `log_sn`='%s' and `log_check`=0";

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
// Rows per insert statement: a whole package in one, far below any packet limit.
constexpr std::size_t kRowsPerInsert = 1000;

std::string storedName(const LoggerRecord& entry) {
    std::u16string_view name(entry.name);
    return protocol::cutToGbkLength(protocol::utf16ToUtf8(name), kStoredNameGbkBytes);
}

}  // namespace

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
            settings.networkPort = static_cast<std::uint16_t>(fieldToInt(row[1]));
        } else if (name == "soft_com") {
            std::u16string port =
                protocol::cutUtf16(protocol::utf8ToUtf16(*row[1]), kPortNameUnits);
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

void DbConnection::LoadNetworkPort(std::atomic<std::uint16_t>& networkPort) {
    const auto rows = select(kNetworkPortSelect);
    if (!rows || rows->empty() || !isPresent(column(rows->front(), 0)))
        return;
    networkPort = static_cast<std::uint16_t>(fieldToInt(rows->front()[0]));
}

platform::Result<std::vector<DbRow>> DbConnection::SelectSerialLoggers() {
    return select(kSerialLoggersSelect);
}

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

platform::Result<std::vector<std::string>> DbConnection::SelectAlarmPhones(std::int32_t loggerId) {
    std::vector<std::string> phones;
    const auto rows = select(kAlarmPhonesSelect);
    if (!rows)
        return rows.error();
    for (const DbRow& row : *rows) {
        if (phones.size() >= kMaxAlarmPhones)
            break;
        if (!isPresent(column(row, 0)) || !column(row, 1))
            continue;
        const std::string& list = *row[1];
        const char* position = list.c_str();
        const char* end = position + list.size();
        // Numbers separated by one character each; the list may start with blanks.
        while (position < end && phones.size() < kMaxAlarmPhones) {
            char* after = nullptr;
            const long number = std::strtol(position, &after, 10);
            if (after != position && number == loggerId)
                phones.push_back(protocol::cutUtf8(*row[0], kPhoneBytes));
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

platform::Status DbConnection::ResetReadingTime(std::string_view serialNumber) {
    Quoting quote(*this);
    return quote.execute(formatStatement(kResetReadingTime, quote(serialNumber)));
}

platform::Status DbConnection::StoreDeviceIdentity(const LoggerRecord& entry, const in_addr& peer) {
    // The address is in network order, so its bytes in memory are the dotted numbers in order.
    unsigned char address[4];
    std::memcpy(address, &peer, sizeof address);
    Quoting quote(*this);
    return quote.execute(formatStatement(kStoreDeviceIdentity, quote(entry.model),
                                         quote(entry.firmwareVersion),
                                         static_cast<int>(entry.loggerType), address[0], address[1],
                                         address[2], address[3], quote(entry.serialNumber)));
}

platform::Status DbConnection::StoreRecordParams(const LoggerRecord& entry) {
    const auto& ch = entry.channels;
    Quoting quote(*this);
    return quote.execute(formatStatement(
        kStoreRecordParams, quote(storedName(entry)), entry.temperatureUnit, entry.startMode,
        entry.stopMode, entry.uploadMode, entry.alarmSwitch ? 1 : 0, entry.printSwitch ? 1 : 0,
        static_cast<int>(entry.refreshInterval), entry.logInterval, entry.startParameter,
        ch[0].highLimit, ch[0].lowLimit, ch[1].highLimit, ch[1].lowLimit, ch[2].highLimit,
        ch[2].lowLimit, ch[3].highLimit, ch[3].lowLimit, ch[0].offset, ch[1].offset, ch[2].offset,
        ch[3].offset, entry.logCount, entry.capacity, quote(entry.serialNumber)));
}

platform::Status DbConnection::StoreFrameCounts(const LoggerRecord& entry) {
    const auto& ch = entry.channels;
    Quoting quote(*this);
    return quote.execute(formatStatement(kStoreFrameCounts, ch[0].offset, ch[1].offset,
                                         ch[2].offset, ch[3].offset, entry.logCount, entry.capacity,
                                         quote(entry.serialNumber)));
}

platform::Status DbConnection::StoreLiveReading(const LoggerRecord& entry) {
    if (entry.sampleCount <= 0 ||
        entry.sampleCount > static_cast<std::int32_t>(entry.sampleBuffer.size())) {
        return platform::Error{0, "no current sample to store"};
    }
    const protocol::Sample& sample =
        entry.sampleBuffer[static_cast<std::size_t>(entry.sampleCount - 1)];
    Quoting quote(*this);
    return quote.execute(formatStatement(
        kStoreLiveReading, static_cast<int>(sample.time), sample.values[0] / 10.0,
        sample.values[1] / 10.0, sample.values[2] / 10.0, sample.values[3] / 10.0,
        static_cast<int>(entry.battery), static_cast<int>(entry.power), quote(entry.serialNumber)));
}

platform::Status DbConnection::StoreLiveReadings(std::span<const LiveReadingRow> rows) {
    if (rows.empty())
        return {};
    Quoting quote(*this);
    std::vector<const char*> serials;
    serials.reserve(rows.size());
    for (const LiveReadingRow& row : rows)
        serials.push_back(quote(row.serialNumber));
    // One column at a time: each takes its value from the row's own serial number.
    std::string statement = "update `to_logger_info` set ";
    auto column = [&](const char* name, auto valueOf) {
        if (statement.back() != ' ')
            statement += ',';
        statement += formatStatement("`%s`=case `log_sn`", name);
        for (std::size_t i = 0; i < rows.size(); ++i)
            statement += formatStatement(" when '%s' then ", serials[i]) + valueOf(rows[i]);
        statement += " end";
    };
    column("log_info_time",
           [](const LiveReadingRow& r) { return std::to_string(static_cast<int>(r.sample.time)); });
    const char* channels[] = {"log_info_chone", "log_info_chtwo", "log_info_chthree",
                              "log_info_chfour"};
    for (std::size_t c = 0; c < 4; ++c) {
        column(channels[c], [c](const LiveReadingRow& r) {
            return formatStatement("%f", r.sample.values[c] / 10.0);
        });
    }
    column("log_info_battery", [](const LiveReadingRow& r) { return std::to_string(r.battery); });
    column("log_info_elect", [](const LiveReadingRow& r) { return std::to_string(r.power); });
    statement += " where `log_sn` in (";
    for (std::size_t i = 0; i < rows.size(); ++i)
        statement += formatStatement("%s'%s'", i == 0 ? "" : ",", serials[i]);
    statement += ')';
    return quote.execute(statement);
}

platform::Status DbConnection::StoreWirelessParams(const LoggerRecord& entry) {
    Quoting quote(*this);
    return quote.execute(formatStatement(kStoreWirelessParams, entry.alarmInterval,
                                         entry.alarmDelay, quote(entry.apn),
                                         quote(entry.serverAddress), quote(entry.serialNumber)));
}

platform::Status DbConnection::ClearConfigPending(const LoggerRecord& entry) {
    return ClearConfigPending(std::string_view(entry.serialNumber));
}

platform::Status DbConnection::ClearConfigPending(std::string_view serialNumber) {
    Quoting quote(*this);
    return quote.execute(formatStatement(kClearConfigPending, quote(serialNumber)));
}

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
    const std::size_t count = static_cast<std::size_t>(std::clamp<std::int32_t>(
        entry.sampleCount, 0, static_cast<std::int32_t>(entry.sampleBuffer.size())));
    return InsertReadings(entry.serialNumber,
                          std::span<const protocol::Sample>(entry.sampleBuffer.data(), count));
}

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
            if (++rows == kRowsPerInsert)
                if (platform::Status inserted = flush(); !inserted)
                    return inserted;
        }
    }
    return flush();
}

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
        if (platform::Status stored = execute(statement); !stored)
            return abandonBatch(stored.error());
    }
    return commitBatch();
}

}  // namespace quenwick
