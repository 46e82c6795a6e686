// Configuration, the logger list and everything the engines write back about a logger.

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "protocol/text.h"
#include "quenwick/db_connection.h"
#include "statement.h"

namespace quenwick {

using store_detail::column;
using store_detail::formatStatement;
using store_detail::Quoting;

namespace {

// clang-format off
// Column positions shared by the serial and the network logger selects.
enum LoggerColumn : std::size_t {
    kLogId, kLogCheck, kLogName, kLogRefresh, kLogInt, kLogNum, kLogTempUnit,
    kLogOneHigh, kLogOneLow, kLogTwoHigh, kLogTwoLow, kLogThrHigh, kLogThrLow, kLogFourHigh, kLogFourLow,
    kLogStartMode, kLogStopMode, kLogUpload, kLogTimeInterval, kLogAlarm, kLogPrint,
    kLogAlarmInterval, kLogAlarmDelay, kLogApn, kLogServerAddress, kLogRecord, kLogDerviceIp, kLogState,
    kLogOneUs, kLogTwoUs, kLogThrUs, kLogFourUs,
    kLogOneType, kLogTwoType, kLogThrType, kLogFourType,
    kLogSn,
    kLoggerColumnCount
};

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

constexpr char kClearConfigPending[] =
    "update `to_logger_info` set `log_check`=0 where `log_sn`='%s'";

constexpr char kInsertReading[] =
    "insert into `to_info` (`info_time`,`info_chone`,`info_chtwo`,`info_chthree`,`info_chfour`,`info_sn`) values (%d,%f,%f,%f,%f,'%s')";
// clang-format on

// Copies at most maxBytes of text, never splitting a character, and terminates.
template <std::size_t N>
void copyText(char (&target)[N], const std::string& text, std::size_t maxBytes) {
    const std::string cut = protocol::cutUtf8(text, maxBytes < N ? maxBytes : N - 1);
    std::memcpy(target, cut.data(), cut.size());
    target[cut.size()] = '\0';
}

// At most maxUnits UTF-16 code units, never splitting a surrogate pair.
std::u16string cutUtf16(std::u16string text, std::size_t maxUnits) {
    if (text.size() <= maxUnits)
        return text;
    std::size_t n = maxUnits;
    if (n > 0 && text[n - 1] >= 0xD800 && text[n - 1] <= 0xDBFF)
        --n;
    text.resize(n);
    return text;
}

// The front end allows a logger name of 19 bytes of GBK text (a Chinese character takes two);
// the name the logger reports is held to the same measure, so one within it is stored whole.
constexpr std::size_t kStoredNameGbkBytes = 19;
constexpr std::size_t kNameUnits = 19;
constexpr std::size_t kTextBytes = 51;
constexpr std::size_t kUnitBytes = 9;
constexpr std::size_t kPhoneBytes = 19;
constexpr std::size_t kPortNameUnits = 31;

std::string storedName(const LoggerEntry& entry) {
    std::u16string_view name(entry.name);
    return protocol::cutToGbkLength(protocol::utf16ToUtf8(name), kStoredNameGbkBytes);
}

}  // namespace

void ApplyLoggerRow(LoggerEntry& entry, const DbRow& row) {
    auto present = [&](std::size_t i) { return isPresent(column(row, i)); };
    auto integer = [&](std::size_t i) { return fieldToInt(column(row, i)); };
    auto setInt = [&](std::size_t i, std::int32_t& field) {
        if (present(i))
            field = integer(i);
    };

    if (present(kLogId))
        entry.loggerId = integer(kLogId);
    if (present(kLogCheck))
        entry.settingsChanged = integer(kLogCheck) != 0;
    if (present(kLogName)) {
        const std::u16string name =
            cutUtf16(protocol::utf8ToUtf16(*column(row, kLogName)), kNameUnits);
        std::memset(entry.name, 0, sizeof entry.name);
        std::memcpy(entry.name, name.data(), name.size() * sizeof(char16_t));
    }
    setInt(kLogRefresh, entry.pollInterval);
    entry.refreshInterval = static_cast<std::uint16_t>(entry.pollInterval);
    setInt(kLogTempUnit, entry.temperatureUnit);

    const std::size_t limitColumns[4][2] = {{kLogOneHigh, kLogOneLow},
                                            {kLogTwoHigh, kLogTwoLow},
                                            {kLogThrHigh, kLogThrLow},
                                            {kLogFourHigh, kLogFourLow}};
    const std::size_t offsetColumns[4] = {kLogOneUs, kLogTwoUs, kLogThrUs, kLogFourUs};
    const std::size_t unitColumns[4] = {kLogOneType, kLogTwoType, kLogThrType, kLogFourType};
    for (std::size_t c = 0; c < 4; ++c) {
        auto& channel = entry.channels[c];
        setInt(limitColumns[c][0], channel.highLimit);
        setInt(limitColumns[c][1], channel.lowLimit);
        setInt(offsetColumns[c], channel.offset);
        // A unit the front end left empty means Celsius.
        copyText(channel.unit, "C", kUnitBytes);
        if (present(unitColumns[c]))
            copyText(channel.unit, *column(row, unitColumns[c]), kUnitBytes);
    }

    setInt(kLogStartMode, entry.startMode);
    setInt(kLogStopMode, entry.stopMode);
    setInt(kLogUpload, entry.uploadMode);
    setInt(kLogTimeInterval, entry.startParameter);
    if (present(kLogAlarm))
        entry.alarmSwitch = integer(kLogAlarm) != 0;
    if (present(kLogPrint))
        entry.printSwitch = integer(kLogPrint) != 0;
    setInt(kLogAlarmInterval, entry.alarmInterval);
    setInt(kLogAlarmDelay, entry.alarmDelay);
    if (present(kLogApn))
        copyText(entry.apn, *column(row, kLogApn), kTextBytes);
    if (present(kLogServerAddress))
        copyText(entry.serverAddress, *column(row, kLogServerAddress), kTextBytes);
    setInt(kLogRecord, entry.logInterval);
    if (present(kLogState))
        entry.desiredWorkState = static_cast<std::uint8_t>(integer(kLogState));
}

bool DbConnection::LoadConfig(ServerApp& app) {
    const auto rows = select(kConfigSelect);
    if (!rows)
        return false;
    bool applied = false;
    for (const DbRow& row : *rows) {
        if (row.size() < 2 || !isPresent(row[0]) || !isPresent(row[1]))
            continue;
        const std::string& name = *row[0];
        if (name == "soft_recorde") {
            app.recordPeriod = fieldToInt(row[1]);
        } else if (name == "soft_web_com") {
            app.networkPort = static_cast<std::uint16_t>(fieldToInt(row[1]));
        } else if (name == "soft_com") {
            std::u16string port = cutUtf16(protocol::utf8ToUtf16(*row[1]), kPortNameUnits);
            std::lock_guard lock(app.serialPortNameLock);
            app.serialPortName = protocol::utf16ToUtf8(port);
        } else {
            continue;
        }
        applied = true;
    }
    return applied;
}

void DbConnection::LoadNetworkPort(ServerApp& app) {
    const auto rows = select(kNetworkPortSelect);
    if (!rows || rows->empty() || !isPresent(column(rows->front(), 0)))
        return;
    app.networkPort = static_cast<std::uint16_t>(fieldToInt(rows->front()[0]));
}

bool DbConnection::LoadSerialLoggers(DeviceTable& table, int& added) {
    added = 0;
    const auto rows = select(kSerialLoggersSelect);
    if (!rows)
        return false;
    for (const DbRow& row : *rows) {
        if (!isPresent(column(row, kLogSn)))
            continue;
        // The table keeps 11 characters of a serial number; look it up the same way.
        char serial[12];
        copyText(serial, *column(row, kLogSn), sizeof serial - 1);
        LoggerEntry* entry = table.findBySerial(serial);
        if (entry == nullptr) {
            entry = table.addEntry(serial);
            if (entry == nullptr)
                continue;
            entry->linkType = kLinkSerial;
            ApplyLoggerRow(*entry, row);
            ++added;
        } else if (entry->state == STATE_IDLE && isPresent(column(row, kLogCheck)) &&
                   fieldToInt(column(row, kLogCheck)) == 1) {
            ApplyLoggerRow(*entry, row);
            entry->reconfigPending = true;
            entry->state = entry->workState == entry->desiredWorkState ? STATE_WRITE_RECORD_PARAMS
                                                                       : STATE_SET_WORK_STATE;
        }
    }
    return true;
}

bool DbConnection::LoadNetworkLogger(LoggerEntry& entry, bool onlyChanged) {
    Quoting quote(*this);
    const auto rows =
        quote.select(formatStatement(kNetworkLoggerSelect, quote(entry.serialNumber)));
    if (!rows || rows->empty())
        return false;
    const DbRow& row = rows->front();
    if (!onlyChanged ||
        (isPresent(column(row, kLogCheck)) && fieldToInt(column(row, kLogCheck)) != 0)) {
        entry.linkType = kLinkNetwork;
        ApplyLoggerRow(entry, row);
    }
    return true;
}

void DbConnection::LoadAlarmPhones(LoggerEntry& entry) {
    const auto rows = select(kAlarmPhonesSelect);
    if (!rows)
        return;
    int taken = 0;
    for (const DbRow& row : *rows) {
        if (taken >= 5)
            break;
        if (!isPresent(column(row, 0)) || !column(row, 1))
            continue;
        const std::string& list = *row[1];
        const char* position = list.c_str();
        const char* end = position + list.size();
        // Numbers separated by one character each; the list may start with blanks.
        while (position < end && taken < 5) {
            char* after = nullptr;
            const long number = std::strtol(position, &after, 10);
            if (after != position && number == entry.loggerId) {
                copyText(entry.alarmPhones[taken], *row[0], kPhoneBytes);
                ++taken;
            }
            position = (after != position ? after : position) + 1;
        }
    }
}

bool DbConnection::ResetAllReadingTimes() {
    return execute(kResetAllReadingTimes);
}

bool DbConnection::ResetReadingTime(const LoggerEntry& entry) {
    Quoting quote(*this);
    return quote.execute(formatStatement(kResetReadingTime, quote(entry.serialNumber)));
}

bool DbConnection::StoreDeviceIdentity(const LoggerEntry& entry) {
    // sin_addr is in network order, so its bytes in memory are the dotted numbers in order.
    unsigned char address[4];
    std::memcpy(address, &entry.peerAddress.sin_addr, sizeof address);
    Quoting quote(*this);
    return quote.execute(formatStatement(kStoreDeviceIdentity, quote(entry.model),
                                         quote(entry.firmwareVersion),
                                         static_cast<int>(entry.loggerType), address[0], address[1],
                                         address[2], address[3], quote(entry.serialNumber)));
}

bool DbConnection::StoreRecordParams(const LoggerEntry& entry) {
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

bool DbConnection::StoreFrameCounts(const LoggerEntry& entry) {
    const auto& ch = entry.channels;
    Quoting quote(*this);
    return quote.execute(formatStatement(kStoreFrameCounts, ch[0].offset, ch[1].offset,
                                         ch[2].offset, ch[3].offset, entry.logCount, entry.capacity,
                                         quote(entry.serialNumber)));
}

bool DbConnection::StoreLiveReading(const LoggerEntry& entry) {
    if (entry.sampleCount <= 0 ||
        entry.sampleCount > static_cast<std::int32_t>(entry.sampleBuffer.size())) {
        return false;
    }
    const protocol::Sample& sample =
        entry.sampleBuffer[static_cast<std::size_t>(entry.sampleCount - 1)];
    Quoting quote(*this);
    return quote.execute(formatStatement(
        kStoreLiveReading, static_cast<int>(sample.time), sample.values[0] / 10.0,
        sample.values[1] / 10.0, sample.values[2] / 10.0, sample.values[3] / 10.0,
        static_cast<int>(entry.battery), static_cast<int>(entry.power), quote(entry.serialNumber)));
}

bool DbConnection::StoreWirelessParams(const LoggerEntry& entry) {
    Quoting quote(*this);
    return quote.execute(formatStatement(kStoreWirelessParams, entry.alarmInterval,
                                         entry.alarmDelay, quote(entry.apn),
                                         quote(entry.serverAddress), quote(entry.serialNumber)));
}

bool DbConnection::ClearConfigPending(const LoggerEntry& entry) {
    Quoting quote(*this);
    return quote.execute(formatStatement(kClearConfigPending, quote(entry.serialNumber)));
}

int DbConnection::InsertReadings(const LoggerEntry& entry) {
    const std::optional<std::string> serial = escape(entry.serialNumber);
    if (!serial)
        return 0;  // nothing may be stored under a serial number that is not quoted safely
    const std::int32_t count = std::min<std::int32_t>(
        entry.sampleCount, static_cast<std::int32_t>(entry.sampleBuffer.size()));
    int inserted = 0;
    for (std::int32_t i = 0; i < count; ++i) {
        const protocol::Sample& sample = entry.sampleBuffer[static_cast<std::size_t>(i)];
        if (execute(formatStatement(kInsertReading, static_cast<int>(sample.time),
                                    sample.values[0] / 10.0, sample.values[1] / 10.0,
                                    sample.values[2] / 10.0, sample.values[3] / 10.0,
                                    serial->c_str()))) {
            ++inserted;
        }
    }
    return inserted;
}

}  // namespace quenwick
