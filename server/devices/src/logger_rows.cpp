// The front end's logger rows applied to device entries.

#include "quenwick/logger_rows.h"

#include <cstring>
#include <string>

#include "protocol/text.h"

namespace quenwick {

namespace {

// Copies at most maxBytes of text, never splitting a character, and terminates.
template <std::size_t N>
void copyText(char (&target)[N], const std::string& text, std::size_t maxBytes) {
    // The limit is maxBytes but never more than N-1, so the terminator always fits; e.g. N=12 with
    // maxBytes 51 cuts at 11. Whole UTF-8 characters only, so the result may be shorter.
    const std::string cut = protocol::cutUtf8(text, maxBytes < N ? maxBytes : N - 1);
    std::memcpy(target, cut.data(), cut.size());
    target[cut.size()] = '\0';
}

constexpr std::size_t kNameUnits = 19;
constexpr std::size_t kTextBytes = 51;
constexpr std::size_t kUnitBytes = 9;
constexpr std::size_t kPhoneBytes = 19;

const DbField& column(const DbRow& row, std::size_t index) {
    return columnOf(row, index);
}

}  // namespace

void ApplyLoggerRow(LoggerEntry& entry, const DbRow& row) {
    // setInt writes only when the column is present, so an absent column leaves the entry's value
    // as it was.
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
    // The name is converted to UTF-16 and cut to kNameUnits units. The field is zeroed first, so a
    // shorter name leaves no tail of the old one.
    if (present(kLogName)) {
        const std::u16string name =
            protocol::cutUtf16(protocol::utf8ToUtf16(*column(row, kLogName)), kNameUnits);
        std::memset(entry.record.name, 0, sizeof entry.record.name);
        std::memcpy(entry.record.name, name.data(), name.size() * sizeof(char16_t));
    }
    setInt(kLogRefresh, entry.pollInterval);
    // This follows pollInterval on every call, even when the refresh column is absent, narrowed to
    // 16 bits.
    entry.record.refreshInterval = static_cast<std::uint16_t>(entry.pollInterval);
    setInt(kLogTempUnit, entry.record.temperatureUnit);

    // Row c holds the columns of channel c: [0] high limit, [1] low limit.
    const std::size_t limitColumns[4][2] = {{kLogOneHigh, kLogOneLow},
                                            {kLogTwoHigh, kLogTwoLow},
                                            {kLogThrHigh, kLogThrLow},
                                            {kLogFourHigh, kLogFourLow}};
    const std::size_t offsetColumns[4] = {kLogOneUs, kLogTwoUs, kLogThrUs, kLogFourUs};
    const std::size_t unitColumns[4] = {kLogOneType, kLogTwoType, kLogThrType, kLogFourType};
    for (std::size_t c = 0; c < 4; ++c) {
        auto& channel = entry.record.channels[c];
        setInt(limitColumns[c][0], channel.highLimit);
        setInt(limitColumns[c][1], channel.lowLimit);
        setInt(offsetColumns[c], channel.offset);
        // A unit the front end left empty means Celsius.
        copyText(channel.unit, "C", kUnitBytes);
        // Written after the default, so a present column replaces it.
        if (present(unitColumns[c]))
            copyText(channel.unit, *column(row, unitColumns[c]), kUnitBytes);
    }

    setInt(kLogStartMode, entry.record.startMode);
    setInt(kLogStopMode, entry.record.stopMode);
    setInt(kLogUpload, entry.record.uploadMode);
    setInt(kLogTimeInterval, entry.record.startParameter);
    if (present(kLogAlarm))
        entry.record.alarmSwitch = integer(kLogAlarm) != 0;
    if (present(kLogPrint))
        entry.record.printSwitch = integer(kLogPrint) != 0;
    setInt(kLogAlarmInterval, entry.record.alarmInterval);
    setInt(kLogAlarmDelay, entry.record.alarmDelay);
    if (present(kLogApn))
        copyText(entry.record.apn, *column(row, kLogApn), kTextBytes);
    if (present(kLogServerAddress))
        copyText(entry.record.serverAddress, *column(row, kLogServerAddress), kTextBytes);
    setInt(kLogRecord, entry.record.logInterval);
    // The state is narrowed to 8 bits.
    if (present(kLogState))
        entry.desiredWorkState = static_cast<std::uint8_t>(integer(kLogState));
}

// added is reset, then counts only entries created by this call. Rows without a serial number are
// skipped.
void ApplySerialLoggerRows(const std::vector<DbRow>& rows, DeviceTable& table, int& added) {
    added = 0;
    for (const DbRow& row : rows) {
        if (!isPresent(column(row, kLogSn)))
            continue;
        // The table keeps 11 characters of a serial number; look it up the same way.
        char serial[12];
        copyText(serial, *column(row, kLogSn), sizeof serial - 1);
        // The look-up uses the cut serial, so a row whose serial is longer than the table keeps
        // still finds its entry.
        LoggerEntry* entry = table.findBySerial(serial);
        if (entry == nullptr) {
            entry = table.addEntry(serial);
            if (entry == nullptr)
                continue;
            // A new entry always takes the whole row.
            entry->linkType = kLinkSerial;
            ApplyLoggerRow(*entry, row);
            ++added;
        } else if (entry->step == Step::Idle && isPresent(column(row, kLogCheck)) &&
                   fieldToInt(column(row, kLogCheck)) == 1) {
            // An existing entry takes the row only when it is idle and the check column is exactly
            // 1. It then moves to the settings-edit step so that the new settings go out.
            ApplyLoggerRow(*entry, row);
            entry->reconfigPending = true;
            entry->step = settingsEditStep(*entry);
        }
    }
}

// Returns the database error unchanged; otherwise the number of entries added.
platform::Result<int> LoadSerialLoggers(DbConnection& db, DeviceTable& table) {
    const auto rows = db.SelectSerialLoggers();
    if (!rows)
        return rows.error();
    int added = 0;
    ApplySerialLoggerRows(*rows, table, added);
    return added;
}

void ApplyNetworkLoggerRow(LoggerEntry& entry, const DbRow& row, bool onlyChanged) {
    // With onlyChanged, only rows whose check column is present and nonzero are applied. Applying
    // a row also marks the entry as a network link.
    if (!onlyChanged ||
        (isPresent(column(row, kLogCheck)) && fieldToInt(column(row, kLogCheck)) != 0)) {
        entry.linkType = kLinkNetwork;
        ApplyLoggerRow(entry, row);
    }
}

bool LoadNetworkLogger(DbConnection& db, LoggerEntry& entry, bool onlyChanged) {
    const auto row = db.SelectNetworkLogger(entry.record.serialNumber);
    // False when the query failed or found no row. True even when onlyChanged leaves the entry
    // untouched.
    if (!row || !*row)
        return false;
    ApplyNetworkLoggerRow(entry, **row, onlyChanged);
    return true;
}

void ApplyAlarmPhones(LoggerEntry& entry, const std::vector<std::string>& phones) {
    // Phones beyond the entry's slots are dropped. Slots past the last phone given keep their old
    // text.
    const std::size_t n = std::min(phones.size(), std::size(entry.alarmPhones));
    for (std::size_t i = 0; i < n; ++i)
        copyText(entry.alarmPhones[i], phones[i], kPhoneBytes);
}

void LoadAlarmPhones(DbConnection& db, LoggerEntry& entry) {
    // Phones that cannot be read leave the entry's as they are.
    if (const auto phones = db.SelectAlarmPhones(entry.loggerId))
        ApplyAlarmPhones(entry, *phones);
}

}  // namespace quenwick
