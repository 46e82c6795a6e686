/*
 * Queues a test alarm email for an area through the same insert the server uses for alarms, then
 * reads it back by id. `selectTestEmail` matches only rows with an empty logger serial and the
 * test subject, so it never returns a real alarm row. `TestEmailLimit` keeps, under a mutex, the
 * time each area last took a turn. A caller whose queueing fails can hand the turn back with
 * `giveBack`, passing the same time it gave to `take`.
 */
#include "web/test_email.h"

#include <algorithm>

#include "protocol/text.h"
#include "quenwick/alarm_email.h"
#include "quenwick/store_write.h"
#include "sql.h"

namespace quenwick::web {

namespace {

// The server reads an area's name as 11 bytes of GBK text before it fills an alarm row.
constexpr std::size_t kAreaNameGbkBytes = 11;

// A null field reads as an empty string.
std::string textOf(const DbField& f) {
    return f ? *f : std::string();
}

}  // namespace

std::optional<TestEmailRow> queueTestEmail(DbConnection& db, const AreaRow& area,
                                           std::int64_t now) {
    // A failed recipient lookup is an error (nullopt), unlike an area with no recipients, which
    // returns a row without an id.
    const auto admins = db.SelectAlarmRecipients();
    if (!admins)
        return std::nullopt;
    AlarmEmailInsert row;
    row.alarmTime = static_cast<std::time_t>(now);
    row.areaName = protocol::cutToGbkLength(area.name, kAreaNameGbkBytes);
    row.description = kTestEmailSubject;
    row.content = kTestEmailText;
    TestEmailRow out;
    out.time = now;
    out.area = row.areaName;
    // An id that does not fit 32 bits gets no recipients and no insert. `out` is returned with
    // only its time and area set.
    if (area.id < INT32_MIN || area.id > INT32_MAX)
        return out;
    out.recipients = AddAreaRecipients(row, *admins, static_cast<std::int32_t>(area.id));
    // With nobody to mail, nothing is inserted and `out.id` stays unset.
    if (out.recipients == 0)
        return out;
    // The server's own statement: the row is what an alarm of this area would queue.
    if (!db.InsertAlarmEmail(row))
        return std::nullopt;
    const auto id = lastInsertId(db);
    // An id of zero or less is treated as a failure, just like an unreadable one.
    if (!id || *id <= 0)
        return std::nullopt;
    out.id = *id;
    return out;
}

std::optional<TestEmailRow> selectTestEmail(DbConnection& db, std::int64_t id, bool& failed) {
    failed = false;
    Sql sql(db);
    sql.raw(
           "select `alarm_id`,`alarm_time`,`alarm_email_send_time`,`alarm_email_result`,"
           "`alarm_email_status`,`alarm_log_area`,`alarm_receiver_email` from "
           "`to_alarm_email` where `alarm_id`=")
        .num(id)
        .raw(" and `alarm_log_sn`='' and `alarm_description`=")
        .text(kTestEmailSubject);
    const auto rows = sql.select();
    // `failed` is set only when the query itself fails. An id that matches no test row returns
    // nullopt with `failed` false.
    if (!rows) {
        failed = true;
        return std::nullopt;
    }
    if (rows->empty())
        return std::nullopt;
    const DbRow& r = rows->front();
    TestEmailRow out;
    out.id = toInt64(columnOf(r, 0));
    out.time = toInt64(columnOf(r, 1));
    out.sendTime = toInt64(columnOf(r, 2));
    out.result = static_cast<int>(toInt64(columnOf(r, 3)));
    out.status = textOf(columnOf(r, 4));
    out.area = textOf(columnOf(r, 5));
    const std::string list = textOf(columnOf(r, 6));
    // One recipient is counted per "\r\n" found. For example, "a\r\nb\r\n" counts 2.
    for (std::size_t at = list.find("\r\n"); at != std::string::npos;
         at = list.find("\r\n", at + 2))
        ++out.recipients;
    return out;
}

bool TestEmailLimit::take(std::int64_t area, std::int64_t now, std::int64_t& retryAfter) {
    std::lock_guard lock(lock_);
    // Old turns are forgotten, so that the map holds only the areas of the last minute.
    std::erase_if(last_, [&](const auto& entry) { return now - entry.second >= kSeconds; });
    const auto found = last_.find(area);
    if (found != last_.end()) {
        // The wait is what remains of the area's turn, held between 1 and `kSeconds`. For example,
        // a turn taken at 100 and asked again at 130 waits `kSeconds - 30`.
        retryAfter = std::clamp<std::int64_t>(kSeconds - (now - found->second), 1, kSeconds);
        return false;
    }
    last_[area] = now;
    retryAfter = 0;
    return true;
}

// The entry is removed only if it still holds `takenAt`. A later turn recorded for the same area
// is left in place.
void TestEmailLimit::giveBack(std::int64_t area, std::int64_t takenAt) {
    std::lock_guard lock(lock_);
    const auto found = last_.find(area);
    if (found != last_.end() && found->second == takenAt)
        last_.erase(found);
}

}  // namespace quenwick::web
