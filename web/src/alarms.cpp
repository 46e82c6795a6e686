/*
 * Reads the server's alarm e-mail table for the console and writes acknowledgements into it. Rows
 * that share alarm time, logger serial and description form one alarm event. Every reader
 * therefore passes its rows through groupAlarms, and acknowledgeEvent writes the comment to every
 * row with that key. kAlarmsOnly keeps rows whose serial is an empty string out of reading and
 * counting.
 */
#include "web/alarms.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <tuple>

#include "sql.h"

namespace quenwick::web {

namespace {

// The console's test e-mails name no logger; they are no alarm.
constexpr const char* kAlarmsOnly = "(`alarm_log_sn` is null or `alarm_log_sn`<>'')";

// Column order matches the indexes rowOf reads, from 0 for alarm_id to 10 for alarm_comment_sign.
constexpr const char* kColumns =
    "select `alarm_id`,`alarm_time`,`alarm_email_send_time`,`alarm_email_result`,"
    "`alarm_email_status`,`alarm_log_sn`,`alarm_log_name`,`alarm_log_area`,`alarm_description`,"
    "`alarm_comment`,`alarm_comment_sign` from `to_alarm_email`";

// from_chars reads leading digits and leaves 0 when none parse: "42" gives 42, "12abc" gives 12,
// and NULL or "abc" give 0.
std::int64_t number(const std::optional<std::string_view>& f) {
    std::int64_t v = 0;
    if (f)
        std::from_chars(f->data(), f->data() + f->size(), v);
    return v;
}

std::string textOf(const std::optional<std::string_view>& f) {
    return f ? std::string(*f) : std::string();
}

// A field past the end of the row counts as NULL, so a short row yields zeros and empty strings
// instead of reading out of range.
AlarmRow rowOf(DbConnection::RowFields f) {
    const auto at = [&](std::size_t i) {
        return i < f.size() ? f[i] : std::optional<std::string_view>();
    };
    AlarmRow r;
    r.id = number(at(0));
    r.time = number(at(1));
    r.sendTime = number(at(2));
    r.result = static_cast<int>(number(at(3)));
    r.status = textOf(at(4));
    r.serial = textOf(at(5));
    r.name = textOf(at(6));
    r.area = textOf(at(7));
    r.description = textOf(at(8));
    r.comment = textOf(at(9));
    r.commentBy = textOf(at(10));
    return r;
}

std::optional<std::vector<AlarmRow>> selectRows(DbConnection& db, const std::string& statement) {
    std::vector<AlarmRow> rows;
    if (!db.selectEach(statement, [&](DbConnection::RowFields f) {
            rows.push_back(rowOf(f));
            return true;
        }))
        return std::nullopt;
    return rows;
}

}  // namespace

// Rows with the same (time, serial, description) become one event. Its id is the smallest row id
// and its comment is the first non-empty one met; for example, rows 7 and 5 with one key give an
// event with id 5 and rows [5, 7]. Events come out newest time first, and equal times put the
// larger id first.
std::vector<AlarmEvent> groupAlarms(std::vector<AlarmRow> rows) {
    std::map<std::tuple<std::int64_t, std::string, std::string>, AlarmEvent> byKey;
    for (AlarmRow& r : rows) {
        AlarmEvent& e = byKey[{r.time, r.serial, r.description}];
        // e.rows is empty only for an entry operator[] has just made, so the first row always sets
        // id.
        if (e.rows.empty() || r.id < e.id)
            e.id = r.id;
        e.time = r.time;
        e.serial = r.serial;
        e.description = r.description;
        if (e.name.empty())
            e.name = r.name;
        if (e.comment.empty() && !r.comment.empty()) {
            e.comment = r.comment;
            e.commentBy = r.commentBy;
        }
        e.rows.push_back(std::move(r));
    }
    std::vector<AlarmEvent> out;
    out.reserve(byKey.size());
    for (auto& [key, e] : byKey) {
        std::sort(e.rows.begin(), e.rows.end(),
                  [](const AlarmRow& a, const AlarmRow& b) { return a.id < b.id; });
        out.push_back(std::move(e));
    }
    std::sort(out.begin(), out.end(), [](const AlarmEvent& a, const AlarmEvent& b) {
        return a.time != b.time ? a.time > b.time : a.id > b.id;
    });
    return out;
}

std::optional<std::vector<AlarmEvent>> selectAlarmEvents(DbConnection& db, std::int64_t beforeId,
                                                         int rowLimit) {
    auto rows = selectRows(db, std::string(kColumns) + " where " + kAlarmsOnly +
                                   " and `alarm_id`<" + std::to_string(beforeId) +
                                   " order by `alarm_id` desc limit " + std::to_string(rowLimit));
    if (!rows)
        return std::nullopt;
    // The oldest event read may have rows beyond the limit: read it whole.
    if (static_cast<int>(rows->size()) == rowLimit && !rows->empty()) {
        // For example, with rowLimit 50 and a last row of id 1200, up to 1000 rows with that row's
        // key and an id below 1200 are appended.
        const AlarmRow& last = rows->back();
        Sql sql(db);
        sql.raw(kColumns)
            .raw(" where `alarm_time`=")
            .num(last.time)
            .raw(" and `alarm_log_sn`=")
            .text(last.serial)
            .raw(" and `alarm_description`=")
            .text(last.description)
            .raw(" and `alarm_id`<")
            .num(last.id)
            .raw(" limit 1000");
        // A statement the builder could not form is treated like a failed query.
        if (!sql.ok())
            return std::nullopt;
        auto rest = selectRows(db, sql.str());
        if (!rest)
            return std::nullopt;
        for (AlarmRow& r : *rest)
            rows->push_back(std::move(r));
    }
    return groupAlarms(std::move(*rows));
}

// count(distinct) over the grouping key counts events, not rows. A NULL or missing count becomes
// nullopt.
std::optional<std::int64_t> countUnacknowledged(DbConnection& db, std::int64_t since) {
    const auto rows = db.select(
        "select count(distinct `alarm_time`,`alarm_log_sn`,`alarm_description`) from "
        "`to_alarm_email` where " +
        std::string(kAlarmsOnly) + " and `alarm_time`>=" + std::to_string(since) +
        " and (`alarm_comment` is null or `alarm_comment`='')");
    if (!rows || rows->empty() || rows->front().empty() || !rows->front()[0])
        return std::nullopt;
    return number(std::string_view(*rows->front()[0]));
}

// failed separates a database error from absence. An unknown id, or the id of a test e-mail row,
// gives nullopt with failed false, while a failed or empty second read sets failed. The second
// read fetches every row with the first row's key, so the result is the whole event.
std::optional<AlarmEvent> selectAlarmEvent(DbConnection& db, std::int64_t rowId, bool& failed) {
    failed = false;
    auto first = selectRows(db, std::string(kColumns) + " where " + kAlarmsOnly +
                                    " and `alarm_id`=" + std::to_string(rowId));
    if (!first) {
        failed = true;
        return std::nullopt;
    }
    if (first->empty())
        return std::nullopt;
    const AlarmRow& r = first->front();
    Sql sql(db);
    sql.raw(kColumns)
        .raw(" where `alarm_time`=")
        .num(r.time)
        .raw(" and `alarm_log_sn`=")
        .text(r.serial)
        .raw(" and `alarm_description`=")
        .text(r.description)
        .raw(" limit 1000");
    auto rows = sql.ok() ? selectRows(db, sql.str()) : std::nullopt;
    if (!rows || rows->empty()) {
        failed = true;
        return std::nullopt;
    }
    auto events = groupAlarms(std::move(*rows));
    // All rows share one key, so groupAlarms gives exactly one event.
    return std::move(events.front());
}

std::string forAlarmTable(std::string_view text, std::size_t maxCharacters) {
    // The table is in three-byte UTF-8: a four-byte character would make the update fail.
    std::string out;
    std::size_t characters = 0;
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char lead = static_cast<unsigned char>(text[i]);
        // The length comes from the lead byte alone: below 0x80 one byte, from 0xF0 four, from
        // 0xE0 three, and two otherwise.
        const std::size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
        // Counts characters, not bytes. With maxCharacters 2, the text "a", a four-byte character,
        // "b" becomes "a" plus the replacement character: 4 bytes out of 6.
        if (++characters > maxCharacters)
            break;
        // Replaced by U+FFFD, a three-byte character the table can hold, so the character count is
        // unchanged.
        if (length == 4)
            out += "\xEF\xBF\xBD";
        else
            out.append(text.substr(i, length));
        i += length;
    }
    return out;
}

// Writes comment and signer on every row with the event's key, replacing any earlier
// acknowledgement. The signer is cut to 50 characters.
bool acknowledgeEvent(DbConnection& db, const AlarmEvent& event, std::string_view comment,
                      std::string_view by) {
    Sql sql(db);
    sql.raw("update `to_alarm_email` set `alarm_comment`=")
        .text(forAlarmTable(comment, kCommentCharacters))
        .raw(",`alarm_comment_sign`=")
        .text(forAlarmTable(by, 50))
        .raw(" where `alarm_time`=")
        .num(event.time)
        .raw(" and `alarm_log_sn`=")
        .text(event.serial)
        .raw(" and `alarm_description`=")
        .text(event.description);
    return sql.execute().ok();
}

}  // namespace quenwick::web
