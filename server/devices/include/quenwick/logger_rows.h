#pragma once
// How the front end's logger rows become device entries: the serial list, a network logger's row
// at identification and after an edit, and the alarm phones written into a logger.

#include "quenwick/db_connection.h"
#include "quenwick/device_table.h"
#include "quenwick/logger_entry.h"

namespace quenwick {

/// Applies one row of the logger selects (LoggerColumn order) to an entry: absent columns leave
/// fields alone, units start from "C", refreshInterval follows pollInterval.
void ApplyLoggerRow(LoggerEntry& entry, const DbRow& row);

/// Adds an entry for each serial logger row not yet in the table; reloads the settings of an idle
/// entry whose log_check is exactly 1. The caller holds the table's lock.
void ApplySerialLoggerRows(const std::vector<DbRow>& rows, DeviceTable& table, int& added);
/// Selects the serial rows and applies them; the number of entries added, or the select's error.
platform::Result<int> LoadSerialLoggers(DbConnection& db, DeviceTable& table);

/// Applies a network logger's row. When onlyChanged is false, or the row's log_check is set, the
/// row is applied to the entry.
void ApplyNetworkLoggerRow(LoggerEntry& entry, const DbRow& row, bool onlyChanged);
/// Whether a network row exists for the entry's serial number; applies it as above.
bool LoadNetworkLogger(DbConnection& db, LoggerEntry& entry, bool onlyChanged);

/// Puts the phones into the first alarm phone fields of the entry.
void ApplyAlarmPhones(LoggerEntry& entry, const std::vector<std::string>& phones);
/// Fills alarmPhones with the mobile numbers of the areas that list the entry's loggerId.
void LoadAlarmPhones(DbConnection& db, LoggerEntry& entry);

}  // namespace quenwick
