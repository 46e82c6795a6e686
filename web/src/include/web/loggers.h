#pragma once
// Rows of to_logger_info as the console shows and edits them. The columns the server writes into
// a logger are changed only together with log_check=1, which hands them to the server.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "quenwick/db_connection.h"

namespace quenwick::web {

/// How many channels a logger type carries and which of them measure temperature.
struct ChannelLayout {
    int count = 1;
    std::array<bool, 4> temperature{true, false, false, false};
};
ChannelLayout channelLayout(std::int64_t loggerType);

enum class ChannelState { kOk, kHigh, kLow };
/// A value at or below the low limit is low, at or above the high limit high (limits in tenths);
/// a channel whose low limit is not below its high limit is never ok.
ChannelState channelState(double value, std::int32_t lowTenths, std::int32_t highTenths);
const char* stateName(ChannelState state);

struct LoggerChannel {
    std::optional<double> value;
    std::string unit = "C";
    std::int32_t high = 0, low = 0, offset = 0;  ///< tenths
    bool temperature = false;
};

struct LoggerRow {
    std::int64_t id = 0;
    std::string serial;
    std::string name;
    int link = 0;  ///< 0 RS485, 1 network
    bool pending = false;
    std::int64_t infoTime = 0;
    std::int64_t loggerType = 0;
    std::int64_t temperatureUnit = 0;
    std::int64_t refresh = 0;
    std::optional<std::int64_t> battery, power;
    std::vector<LoggerChannel> channels;
    // Settings the page edits.
    std::int64_t startMode = 0, stopMode = 0, upload = 0, startParameter = 0, record = 0;
    std::int64_t alarm = 0, print = 0, alarmInterval = 0, alarmDelay = 0;
    std::string apn, serverAddress, model, firmware, address;
    std::int64_t existFrames = 0, totalFrames = 0;
};

/// Every logger, in log_id order, at most limit rows; only what the home page shows (no
/// settings, no identity).
std::optional<std::vector<LoggerRow>> selectLoggers(DbConnection& db, int limit = 20000);
std::optional<LoggerRow> selectLogger(DbConnection& db, std::string_view serial);
/// The home page data: the JSON array of every logger's summary, in log_id order. One builder
/// is used by one thread at a time; it keeps the text of each logger between builds, so a
/// logger whose row did not change is not written again.
class HomePageData {
public:
    /// Reads at most limit rows into body, replacing what it held (its capacity is kept);
    /// false when the select failed.
    bool build(DbConnection& db, std::int64_t now, std::string& body, int limit = 20000);

private:
    struct Known {
        std::string columns;  ///< the online state and every column, as read
        std::string text;
    };
    std::vector<Known> known_;
};

/// Online when the last live reading is newer than three refresh intervals (at least a minute).
bool isOnline(const LoggerRow& row, std::int64_t now);

/// The home page's view of one logger.
nlohmann::json loggerSummary(const LoggerRow& row, std::int64_t now);
/// Everything the logger page shows and edits.
nlohmann::json loggerDetail(const LoggerRow& row, std::int64_t now);

/// A serial number the console accepts: ten letters, digits or '-'.
bool validSerial(std::string_view serial);

/// A refused edit: the field that does not fit and why.
struct FieldError {
    std::string field;
    std::string message;
};

/// The column assignments of an edit, checked against the ranges the logger's fields hold.
struct LoggerEdit {
    std::vector<std::pair<std::string, std::string>> ints;   ///< column, decimal value
    std::vector<std::pair<std::string, std::string>> texts;  ///< column, text
    nlohmann::json oldValues = nlohmann::json::object();
    nlohmann::json newValues = nlohmann::json::object();
};
/// Reads the fields present in body against the current row; the first field that does not
/// fit gives an error.
std::optional<FieldError> buildEdit(const nlohmann::json& body, const LoggerRow& current,
                                    LoggerEdit& edit);
/// Writes the edit and sets log_check=1 in one statement.
bool applyEdit(DbConnection& db, std::string_view serial, const LoggerEdit& edit);

bool insertLogger(DbConnection& db, std::string_view serial, int link, std::string_view name);
/// Removes the logger's row and its id from every area's list of loggers, so that a logger
/// registered later under a reused id does not inherit the old one's areas and recipients.
bool deleteLogger(DbConnection& db, std::string_view serial);
/// An area's list of logger ids (decimal numbers separated by single characters, as the
/// server reads it) without id, joined by commas; nullopt when id is not in it.
std::optional<std::string> idListWithout(std::string_view list, std::int64_t id);

}  // namespace quenwick::web
