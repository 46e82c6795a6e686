/*
 * Reads loggers from `to_logger_info`, turns them into JSON for the home page and the logger page,
 * and checks and writes edits, inserts and deletions. Every read goes through rowFrom, which takes
 * a function giving column i, so streamed rows from selectEach and whole rows from Sql::select
 * share one mapping; a summary query leaves the settings columns absent, and they read as 0 or
 * empty. buildEdit checks a JSON body against the field tables and the per-channel rules, and
 * collects column values together with old and new values; applyEdit then writes those and sets
 * the row's check flag. HomePageData::build keeps each row's JSON text from one build to the next,
 * so unchanged rows are not serialised again.
 */
#include "web/loggers.h"

#include <charconv>
#include <cmath>

#include "sql.h"
#include "web/areas.h"

namespace quenwick::web {

namespace {

using nlohmann::json;

// Column order of kLoggerSelect.
enum Col : std::size_t {
    // Each value is a column's index in kLoggerSelect; indices up to cRefresh (0 to 30) are also
    // those of kSummarySelect. The four readings, the four offsets and the four unit types are
    // contiguous, so channel c is found by adding c, while highs and lows alternate.
    cId,
    cSn,
    cName,
    cComm,
    cCheck,
    cInfoTime,
    cCh1,
    cCh2,
    cCh3,
    cCh4,
    cBattery,
    cElect,
    cOneHigh,
    cOneLow,
    cTwoHigh,
    cTwoLow,
    cThrHigh,
    cThrLow,
    cFourHigh,
    cFourLow,
    cOneUs,
    cTwoUs,
    cThrUs,
    cFourUs,
    cOneType,
    cTwoType,
    cThrType,
    cFourType,
    cTempUnit,
    cType,
    cRefresh,
    cStartMode,
    cStopMode,
    cUpload,
    cTimeInterval,
    cRecord,
    cAlarm,
    cPrint,
    cAlarmInterval,
    cAlarmDelay,
    cApn,
    cServer,
    cModel,
    cFirmware,
    cIp,
    cExist,
    cTotal
};

// The columns of the home page come first: the list selects only those, the logger page all.
#define QW_SUMMARY_COLUMNS                                                                        \
    "select `log_id`,`log_sn`,`log_name`,`log_comm_type`,`log_check`,`log_info_time`,"            \
    "`log_info_chone`,`log_info_chtwo`,`log_info_chthree`,`log_info_chfour`,`log_info_battery`,"  \
    "`log_info_elect`,`log_onehigh`,`log_onelow`,`log_twohigh`,`log_twolow`,`log_thrhigh`,"       \
    "`log_thrlow`,`log_fourhigh`,`log_fourlow`,`log_oneus`,`log_twous`,`log_thrus`,`log_fourus`," \
    "`log_onetype`,`log_twotype`,`log_thrtype`,`log_fourtype`,`log_temp_unit`,`log_type`,"        \
    "`log_refresh`"
// Selects the 31 summary columns only, so rowFrom reads every index past cRefresh as absent.
constexpr const char* kSummarySelect = QW_SUMMARY_COLUMNS " from `to_logger_info`";
// Selects all 47 columns in enum order; the part after the summary must stay in step with
// cStartMode through cTotal.
constexpr const char* kLoggerSelect = QW_SUMMARY_COLUMNS
    ",`log_startmode`,`log_stopmode`,`log_upload`,`log_timeinterval`,`log_record`,"
    "`log_alarm`,`log_print`,`log_alarminterval`,`log_alarmdelay`,`log_apn`,`log_serveradress`,"
    "`log_xinghao`,`log_banben`,`log_dervice_ip`,`log_existframes`,`log_totalframes` "
    "from `to_logger_info`";
#undef QW_SUMMARY_COLUMNS

// A column as it came from the database, absent when NULL or not selected.
using Field = std::optional<std::string_view>;

// Returns nullopt for NULL, for empty text or for text that does not start with a number;
// otherwise it returns the leading number, so "21.5x" gives 21.5 because from_chars stops at the
// first character it cannot use.
std::optional<double> realOf(Field f) {
    if (!f || f->empty())
        return std::nullopt;
    double v = 0;
    const auto [end, error] = std::from_chars(f->data(), f->data() + f->size(), v);
    if (error != std::errc() || end == f->data())
        return std::nullopt;
    return v;
}

// Unparsable text, NULL and out-of-range numbers all give 0, because from_chars leaves v untouched
// when it fails; "12abc" gives 12.
std::int64_t intOr0(Field f) {
    std::int64_t v = 0;
    if (f)
        std::from_chars(f->data(), f->data() + f->size(), v);
    return v;
}

// Only NULL and empty text become nullopt; non-empty text that is not a number still gives 0, as
// in intOr0.
std::optional<std::int64_t> intOf(Field f) {
    if (!f || f->empty())
        return std::nullopt;
    return intOr0(f);
}

// fieldAt(i) gives column i of kLoggerSelect, or of kSummarySelect with the settings absent.
template <typename FieldAt>
LoggerRow rowFrom(const FieldAt& fieldAt) {
    // Copies each value, so the row stays valid after the views returned by fieldAt go away.
    const auto text = [&](std::size_t i) { return std::string(fieldAt(i).value_or("")); };
    const auto number = [&](std::size_t i) { return intOr0(fieldAt(i)); };
    LoggerRow row;
    row.id = number(cId);
    row.serial = text(cSn);
    row.name = text(cName);
    // Only comm type 1 counts as a network link; 2, 0, NULL and any other value become 0.
    row.link = number(cComm) == 1 ? 1 : 0;
    row.pending = number(cCheck) != 0;
    row.infoTime = number(cInfoTime);
    row.loggerType = number(cType);
    row.temperatureUnit = number(cTempUnit);
    row.refresh = number(cRefresh);
    row.battery = intOf(fieldAt(cBattery));
    row.power = intOf(fieldAt(cElect));
    // The logger type alone decides how many channels are built and which of them measure
    // temperature, whatever the channel columns hold.
    const ChannelLayout layout = channelLayout(row.loggerType);
    row.channels.reserve(static_cast<std::size_t>(layout.count));
    for (int c = 0; c < layout.count; ++c) {
        LoggerChannel ch;
        // A logger never heard from (info time 0) keeps every value empty, and loggerSummary shows
        // those values as null.
        if (row.infoTime != 0)
            ch.value = realOf(fieldAt(cCh1 + c));
        // Highs and lows interleave, so channel index 2 reads cThrHigh at 16 and cThrLow at 17;
        // the values stay in the stored tenths.
        ch.high = static_cast<std::int32_t>(number(cOneHigh + 2 * c));
        ch.low = static_cast<std::int32_t>(number(cOneLow + 2 * c));
        ch.offset = static_cast<std::int32_t>(number(cOneUs + c));
        const Field unit = fieldAt(cOneType + c);
        // A unit the front end never set reads as what the logger type measures there.
        if (unit && !unit->empty())
            ch.unit = *unit;
        else if (!layout.temperature[c])
            ch.unit = "%RH";
        else
            ch.unit = row.temperatureUnit != 0 ? "F" : "C";
        ch.temperature = layout.temperature[c];
        row.channels.push_back(std::move(ch));
    }
    row.startMode = number(cStartMode);
    row.stopMode = number(cStopMode);
    row.upload = number(cUpload);
    row.startParameter = number(cTimeInterval);
    row.record = number(cRecord);
    row.alarm = number(cAlarm);
    row.print = number(cPrint);
    row.alarmInterval = number(cAlarmInterval);
    row.alarmDelay = number(cAlarmDelay);
    row.apn = text(cApn);
    row.serverAddress = text(cServer);
    row.model = text(cModel);
    row.firmware = text(cFirmware);
    row.address = text(cIp);
    row.existFrames = number(cExist);
    row.totalFrames = number(cTotal);
    return row;
}

// Limits and offsets are held in tenths of the unit: 255 becomes 25.5.
json tenths(std::int32_t value) {
    return static_cast<double>(value) / 10.0;
}

// Counts every byte that is not a UTF-8 continuation byte (10xxxxxx), so "°C", which is three
// bytes, counts as 2 characters; it does not check that the text is valid UTF-8.
std::size_t utf8Characters(std::string_view text) {
    std::size_t n = 0;
    for (unsigned char c : text) {
        if ((c & 0xC0) != 0x80)
            ++n;
    }
    return n;
}

// Rejects C0 control bytes and DEL; bytes from 0x80 up pass, so multibyte UTF-8 text is allowed.
bool hasControl(std::string_view text) {
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7f)
            return true;
    }
    return false;
}

// Indexed by channel number 0 to 3; buildEdit only indexes below the logger's channel count, which
// channelLayout keeps at 4 or fewer.
constexpr const char* kHighColumns[4] = {"log_onehigh", "log_twohigh", "log_thrhigh",
                                         "log_fourhigh"};
constexpr const char* kLowColumns[4] = {"log_onelow", "log_twolow", "log_thrlow", "log_fourlow"};
constexpr const char* kOffsetColumns[4] = {"log_oneus", "log_twous", "log_thrus", "log_fourus"};
constexpr const char* kUnitColumns[4] = {"log_onetype", "log_twotype", "log_thrtype",
                                         "log_fourtype"};

// An integer setting and the range the logger's field holds.
struct IntField {
    const char* key;
    const char* column;
    std::int64_t min, max;
    // A pointer to the LoggerRow member, so loggerDetail and buildEdit can read any setting
    // through one loop.
    std::int64_t LoggerRow::*member;
};

// min and max are inclusive bounds checked by buildEdit; the table order is also the order in
// which an edit's integer columns are written.
constexpr IntField kIntFields[] = {
    {"refresh", "log_refresh", 1, 65535, &LoggerRow::refresh},
    {"record", "log_record", 1, 2147483647, &LoggerRow::record},
    {"temperatureUnit", "log_temp_unit", 0, 1, &LoggerRow::temperatureUnit},
    {"startMode", "log_startmode", 0, 255, &LoggerRow::startMode},
    {"stopMode", "log_stopmode", 0, 255, &LoggerRow::stopMode},
    {"upload", "log_upload", 0, 255, &LoggerRow::upload},
    {"startParameter", "log_timeinterval", 0, 2147483647, &LoggerRow::startParameter},
    {"alarm", "log_alarm", 0, 1, &LoggerRow::alarm},
    {"print", "log_print", 0, 1, &LoggerRow::print},
    {"alarmInterval", "log_alarminterval", 0, 65535, &LoggerRow::alarmInterval},
    {"alarmDelay", "log_alarmdelay", 0, 65535, &LoggerRow::alarmDelay},
};

// A text setting and the bytes the logger's field holds.
struct TextField {
    const char* key;
    const char* column;
    // A limit in bytes, not in characters as for name and unit, so 31 ASCII characters fit but
    // fewer multibyte ones do.
    std::size_t maxBytes;
    std::string LoggerRow::*member;
};

constexpr TextField kTextFields[] = {
    {"apn", "log_apn", 31, &LoggerRow::apn},
    {"serverAddress", "log_serveradress", 31, &LoggerRow::serverAddress},
};

FieldError outOfRange(const std::string& field, double min, double max) {
    char text[160];
    std::snprintf(text, sizeof text, "%s must be a number from %g to %g", field.c_str(), min, max);
    return {field, text};
}

// A limit or offset in the channel's unit, held in tenths by a signed 16-bit field.
std::optional<FieldError> readTenths(const json& value, const std::string& field,
                                     std::int32_t& out) {
    if (!value.is_number())
        return outOfRange(field, -3276.8, 3276.7);
    const double v = value.get<double>();
    // Rounds to the nearest tenth: 21.46 becomes 214.6 and then 215.
    const double t = std::round(v * 10.0);
    // NaN fails no comparison, so isfinite is what stops it; the bounds are those of a signed
    // 16-bit field, -32768 to 32767 tenths.
    if (!std::isfinite(v) || t < -32768 || t > 32767)
        return outOfRange(field, -3276.8, 3276.7);
    out = static_cast<std::int32_t>(t);
    return std::nullopt;
}

}  // namespace

// Returns the channel count and which channels measure temperature. Type 4, for instance, has four
// channels, with the first and third measuring temperature; a type not listed gets one temperature
// channel. rowFrom gives a non-temperature channel the unit "%RH" when no unit was stored.
ChannelLayout channelLayout(std::int64_t loggerType) {
    switch (loggerType) {
        case 1:
            return {2, {true, false, false, false}};
        case 3:
            return {2, {true, true, false, false}};
        case 4:
            return {4, {true, false, true, false}};
        case 5:
            return {4, {true, true, true, true}};
        default:
            return {1, {true, false, false, false}};
    }
}

// Compares in whole tenths after rounding, and a value counts as reaching a limit when it equals
// it: with a low of 20 tenths, 2.04 rounds to 20 and is low. Low is tested first, so a value at or
// below low is low even when it is also at or above high.
ChannelState channelState(double value, std::int32_t lowTenths, std::int32_t highTenths) {
    const long long tenth = std::llround(value * 10.0);
    if (tenth <= lowTenths)
        return ChannelState::kLow;
    if (tenth >= highTenths)
        return ChannelState::kHigh;
    return ChannelState::kOk;
}

// kOk and any value outside the enum both give "ok".
const char* stateName(ChannelState state) {
    switch (state) {
        case ChannelState::kHigh:
            return "high";
        case ChannelState::kLow:
            return "low";
        case ChannelState::kOk:
            break;
    }
    return "ok";
}

// Rows come in log_id order, at most limit of them; a failed read returns nullopt and drops any
// rows already read.
std::optional<std::vector<LoggerRow>> selectLoggers(DbConnection& db, int limit) {
    // Rows are read as they arrive, straight into what the page needs, without a copy of
    // every column of every row in between.
    std::vector<LoggerRow> out;
    const platform::Status read = db.selectEach(
        std::string(kSummarySelect) + " order by `log_id` limit " + std::to_string(limit),
        [&](DbConnection::RowFields fields) {
            out.push_back(
                rowFrom([&](std::size_t i) { return i < fields.size() ? fields[i] : Field(); }));
            return true;
        });
    if (!read)
        return std::nullopt;
    return out;
}

bool HomePageData::build(DbConnection& db, std::int64_t now, std::string& body, int limit) {
    // Each logger is turned into text as its row arrives and its values are dropped at once:
    // the values of thousands of loggers held together would cost far more memory, and time to
    // fault it in, than the text. A row whose every column and online state are as in the last
    // build keeps its text; rows come in log_id order, so the last build's row at the same
    // place is the one to compare with.
    std::vector<Known> next;
    next.reserve(known_.size());
    body.clear();
    body += '[';
    platform::Status read = db.selectEach(
        std::string(kSummarySelect) + " order by `log_id` limit " + std::to_string(limit),
        [&](DbConnection::RowFields fields) {
            const LoggerRow row =
                rowFrom([&](std::size_t i) { return i < fields.size() ? fields[i] : Field(); });
            Known k;
            // The online flag starts the key because it depends on now as well as on the columns:
            // a row that has not changed but has gone offline must be turned into text again.
            k.columns.push_back(isOnline(row, now) ? '1' : '0');
            for (const Field& f : fields) {
                // Each column with its length, so that no two rows can read alike.
                k.columns += f ? std::to_string(f->size()) + ':' : std::string("-");
                // Columns "a" and "bc" give "1:a2:bc", while "ab" and "c" give "2:ab1:c"; a NULL
                // gives "-".
                if (f)
                    k.columns += *f;
            }
            const std::size_t at = next.size();
            // Rows are compared by position only: after a logger is added or removed in the
            // middle, every later row is compared with its neighbour from the last build, and
            // those whose key differs are rebuilt.
            if (at < known_.size() && known_[at].columns == k.columns)
                k.text = std::move(known_[at].text);
            else
                k.text =
                    loggerSummary(row, now).dump(-1, ' ', false, json::error_handler_t::replace);
            if (at != 0)
                body += ',';
            body += k.text;
            next.push_back(std::move(k));
            return true;
        });
    body += ']';
    // After a failed read the texts moved out are gone: the next build starts afresh.
    known_ = read ? std::move(next) : std::vector<Known>();
    // On failure body still holds the rows read before the error, closed with ']'.
    return read.ok();
}

std::optional<LoggerRow> selectLogger(DbConnection& db, std::string_view serial) {
    Sql sql(db);
    // limit 1: when several rows share a serial, the first one the database returns is used.
    sql.raw(kLoggerSelect).raw(" where `log_sn`=").text(serial).raw(" limit 1");
    const auto rows = sql.select();
    // A failed query and an unknown serial both give nullopt.
    if (!rows || rows->empty())
        return std::nullopt;
    const DbRow& r = rows->front();
    // The views point into rows, which lives until this function returns; rowFrom copies what it
    // keeps.
    return rowFrom([&](std::size_t i) {
        const DbField& f = columnOf(r, i);
        return f ? Field(*f) : Field();
    });
}

// A logger counts as online when its last report is no older than three refresh periods, and never
// less than 60 seconds: a refresh of 30 gives 90 seconds, and a refresh of 10 gives 60. A report
// time later than now still counts as online.
bool isOnline(const LoggerRow& row, std::int64_t now) {
    if (row.infoTime == 0)
        return false;
    const std::int64_t window = std::max<std::int64_t>(60, 3 * row.refresh);
    return now - row.infoTime <= window;
}

json loggerSummary(const LoggerRow& row, std::int64_t now) {
    // Built member by member: the home page builds thousands of these at once, and a braced
    // list makes a temporary array of every pair first.
    json channels = json::array();
    channels.get_ref<json::array_t&>().reserve(row.channels.size());
    for (const LoggerChannel& ch : row.channels) {
        json c = json::object();
        c["unit"] = ch.unit;
        if (ch.value) {
            c["value"] = *ch.value;
            // The state compares the value with the stored limits in tenths, by way of
            // channelState.
            c["state"] = stateName(channelState(*ch.value, ch.low, ch.high));
        } else {
            c["value"] = nullptr;
            c["state"] = nullptr;
        }
        channels.push_back(std::move(c));
    }
    json j = json::object();
    j["serial"] = row.serial;
    j["name"] = row.name;
    // Only link 1 reads as "network"; rowFrom turns every other stored type into 0, which shows as
    // "rs485".
    j["link"] = row.link == 1 ? "network" : "rs485";
    j["online"] = isOnline(row, now);
    j["lastSeen"] = row.infoTime == 0 ? json(nullptr) : json(row.infoTime);
    j["pending"] = row.pending;
    j["channels"] = std::move(channels);
    j["battery"] = row.battery ? json(*row.battery) : json(nullptr);
    j["power"] = row.power ? json(*row.power) : json(nullptr);
    return j;
}

// Adds to the summary's channel objects by index, which matches because both walk row.channels in
// order; limits and offsets go out in the unit, not in tenths.
json loggerDetail(const LoggerRow& row, std::int64_t now) {
    json j = loggerSummary(row, now);
    for (std::size_t c = 0; c < row.channels.size(); ++c) {
        j["channels"][c]["high"] = tenths(row.channels[c].high);
        j["channels"][c]["low"] = tenths(row.channels[c].low);
        j["channels"][c]["offset"] = tenths(row.channels[c].offset);
        j["channels"][c]["temperature"] = row.channels[c].temperature;
    }
    for (const IntField& f : kIntFields)
        j[f.key] = row.*f.member;
    for (const TextField& f : kTextFields)
        j[f.key] = row.*f.member;
    j["loggerType"] = row.loggerType;
    j["model"] = row.model;
    j["firmware"] = row.firmware;
    j["address"] = row.address;
    j["records"] = row.existFrames;
    j["capacity"] = row.totalFrames;
    return j;
}

// Passes only text of exactly 10 bytes made of letters, digits and '-'.
bool validSerial(std::string_view serial) {
    if (serial.size() != 10)
        return false;
    for (char c : serial) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-')
            return false;
    }
    return true;
}

// Returns the first error it finds. By then edit may already hold entries from fields checked
// earlier, so edit is only to be used when nullopt comes back.
std::optional<FieldError> buildEdit(const json& body, const LoggerRow& current, LoggerEdit& edit) {
    if (!body.is_object())
        return FieldError{"", "the body must be a JSON object"};
    // Unknown keys are rejected before any value is checked, so a body with one bad key changes
    // nothing.
    for (const auto& [key, value] : body.items()) {
        bool known = key == "name" || key == "channels";
        for (const IntField& f : kIntFields)
            known = known || key == f.key;
        for (const TextField& f : kTextFields)
            known = known || key == f.key;
        if (!known)
            return FieldError{key, key + " cannot be edited"};
    }
    if (body.contains("name")) {
        const json& v = body["name"];
        // A name is 1 to 16 characters as counted by utf8Characters, so 16 multibyte characters
        // pass even though they take more bytes.
        if (!v.is_string() || v.get<std::string>().empty() ||
            utf8Characters(v.get<std::string>()) > 16 || hasControl(v.get<std::string>()))
            return FieldError{"name", "name must be 1 to 16 characters"};
        edit.texts.emplace_back("log_name", v.get<std::string>());
        edit.oldValues["name"] = current.name;
        edit.newValues["name"] = v;
    }
    for (const IntField& f : kIntFields) {
        if (!body.contains(f.key))
            continue;
        const json& v = body[f.key];
        // is_number_integer rejects 5.0 as well as strings; the bounds are the table's inclusive
        // ones.
        if (!v.is_number_integer() || v.get<std::int64_t>() < f.min ||
            v.get<std::int64_t>() > f.max)
            return outOfRange(f.key, static_cast<double>(f.min), static_cast<double>(f.max));
        // The integer is stored as text, which applyEdit writes unquoted.
        edit.ints.emplace_back(f.column, std::to_string(v.get<std::int64_t>()));
        edit.oldValues[f.key] = current.*f.member;
        edit.newValues[f.key] = v;
    }
    for (const TextField& f : kTextFields) {
        if (!body.contains(f.key))
            continue;
        const json& v = body[f.key];
        if (!v.is_string() || v.get<std::string>().size() > f.maxBytes ||
            hasControl(v.get<std::string>()))
            return FieldError{f.key, std::string(f.key) + " must be at most " +
                                         std::to_string(f.maxBytes) + " bytes of text"};
        edit.texts.emplace_back(f.column, v.get<std::string>());
        edit.oldValues[f.key] = current.*f.member;
        edit.newValues[f.key] = v;
    }
    if (body.contains("channels")) {
        const json& list = body["channels"];
        // The list may be shorter than the logger's channels: entry c edits channel c, so a single
        // entry edits only the first channel and leaves the others as they are.
        if (!list.is_array() || list.size() > current.channels.size())
            return FieldError{"channels", "channels must be a list of at most " +
                                              std::to_string(current.channels.size())};
        for (std::size_t c = 0; c < list.size(); ++c) {
            const json& ch = list[c];
            const std::string base = "channels[" + std::to_string(c) + "]";
            if (!ch.is_object())
                return FieldError{base, base + " must be an object"};
            // Starts from the stored limits, so a body that changes only one limit is still
            // checked against the other: with high 300 and low 100 stored, {"low": 35.0} gives 350
            // and fails the check below.
            std::int32_t high = current.channels[c].high, low = current.channels[c].low;
            for (const auto& [key, value] : ch.items()) {
                const std::string field = base + "." + key;
                std::int32_t t = 0;
                if (key == "high" || key == "low" || key == "offset") {
                    if (auto error = readTenths(value, field, t))
                        return error;
                    const char* column = key == "high"  ? kHighColumns[c]
                                         : key == "low" ? kLowColumns[c]
                                                        : kOffsetColumns[c];
                    const std::int32_t old = key == "high"  ? current.channels[c].high
                                             : key == "low" ? current.channels[c].low
                                                            : current.channels[c].offset;
                    if (key == "high")
                        high = t;
                    if (key == "low")
                        low = t;
                    edit.ints.emplace_back(column, std::to_string(t));
                    // Old and new values are recorded in the unit, so 215 tenths is recorded as
                    // 21.5.
                    edit.oldValues[field] = tenths(old);
                    edit.newValues[field] = tenths(t);
                } else if (key == "unit") {
                    if (!value.is_string() || value.get<std::string>().empty() ||
                        utf8Characters(value.get<std::string>()) > 9 ||
                        hasControl(value.get<std::string>()))
                        return FieldError{field, field + " must be 1 to 9 characters"};
                    edit.texts.emplace_back(kUnitColumns[c], value.get<std::string>());
                    edit.oldValues[field] = current.channels[c].unit;
                    edit.newValues[field] = value;
                } else {
                    return FieldError{field, field + " cannot be edited"};
                }
            }
            // Checked once every key of the channel has been read, so a body may raise both limits
            // together.
            if (low >= high)
                return FieldError{base + ".low", base + ".low must be below " + base + ".high"};
        }
    }
    // An empty object, or a channels list holding only empty objects, leaves nothing to write.
    if (edit.ints.empty() && edit.texts.empty())
        return FieldError{"", "nothing to change"};
    return std::nullopt;
}

// Integer values are written unquoted and text values go through text(). Each pair ends with a
// comma, and the closing `log_check`=1 follows the last one, so the list is never left open.
// Setting log_check marks the row pending when rowFrom reads it back.
bool applyEdit(DbConnection& db, std::string_view serial, const LoggerEdit& edit) {
    Sql sql(db);
    sql.raw("update `to_logger_info` set ");
    for (const auto& [column, value] : edit.ints)
        sql.raw("`").raw(column).raw("`=").raw(value).raw(",");
    for (const auto& [column, value] : edit.texts)
        sql.raw("`").raw(column).raw("`=").text(value).raw(",");
    sql.raw("`log_check`=1 where `log_sn`=").text(serial);
    return sql.execute().ok();
}

// A new logger starts with log_check 0 and info time 0, so it is not pending and shows as never
// seen: offline, with no values and a null lastSeen.
bool insertLogger(DbConnection& db, std::string_view serial, int link, std::string_view name) {
    Sql sql(db);
    sql.raw(
           "insert into `to_logger_info` (`log_sn`,`log_comm_type`,`log_name`,`log_check`,"
           "`log_info_time`) values (")
        .text(serial)
        .raw(",")
        .num(link)
        .raw(",")
        .text(name)
        .raw(",0,0)");
    return sql.execute().ok();
}

// Returns nullopt when id is not in the list, so a caller can leave that list unwritten; every
// copy of id is removed.
std::optional<std::string> idListWithout(std::string_view list, std::int64_t id) {
    std::vector<std::int64_t> ids = idsOf(list);
    if (std::erase(ids, id) == 0)
        return std::nullopt;
    return joinIds(ids);
}

// The id is looked up before the delete because the row holding it is gone afterwards, and the id
// is needed to take the logger out of the area lists.
bool deleteLogger(DbConnection& db, std::string_view serial) {
    Sql find(db);
    find.raw("select `log_id` from `to_logger_info` where `log_sn`=").text(serial);
    const auto ids = find.select();
    if (!ids)
        return false;
    Sql sql(db);
    sql.raw("delete from `to_logger_info` where `log_sn`=").text(serial);
    if (!sql.execute())
        return false;
    // With no row, or with a NULL id, the delete has already happened and there is nothing left to
    // update.
    if (ids->empty() || ids->front().empty() || !ids->front()[0])
        return true;
    std::int64_t id = 0;
    const std::string& text = *ids->front()[0];
    // An id that does not parse still ends the call with success, and the area lists are left as
    // they are.
    if (std::from_chars(text.data(), text.data() + text.size(), id).ec != std::errc())
        return true;
    return removeFromLists(db, "to_area", "area_id", "area_group", id);
}

}  // namespace quenwick::web
