#pragma once
// Alarm events as the console shows them: the server queues one to_alarm_email row per alarm and
// area, so rows of one logger, time and description are one event, and each row carries the
// send result of its area. Acknowledging fills alarm_comment and alarm_comment_sign of every row
// of the event, as the front end does.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quenwick/db_connection.h"

namespace quenwick::web {

struct AlarmRow {
    std::int64_t id = 0;
    std::int64_t time = 0;
    std::int64_t sendTime = 0;
    int result = 0;  ///< 0 queued, 1 sent, 2 failed
    std::string status, serial, name, area, description, comment, commentBy;
};

struct AlarmEvent {
    std::int64_t id = 0;  ///< the lowest row id of the event
    std::int64_t time = 0;
    std::string serial, name, description, comment, commentBy;
    std::vector<AlarmRow> rows;
    bool acknowledged() const { return !comment.empty(); }
};

/// Groups rows (any order) into events, newest first.
std::vector<AlarmEvent> groupAlarms(std::vector<AlarmRow> rows);

/// The events whose rows have ids below beforeId, newest first, reading at most rowLimit rows.
std::optional<std::vector<AlarmEvent>> selectAlarmEvents(DbConnection& db, std::int64_t beforeId,
                                                         int rowLimit);
/// Unacknowledged events since a time (the count a badge shows).
std::optional<std::int64_t> countUnacknowledged(DbConnection& db, std::int64_t since);
/// The event the row belongs to; nullopt when no such row, or the read failed (failed set).
std::optional<AlarmEvent> selectAlarmEvent(DbConnection& db, std::int64_t rowId, bool& failed);
/// text for the alarm table: at most maxCharacters characters, four-byte characters replaced.
std::string forAlarmTable(std::string_view text, std::size_t maxCharacters);
constexpr std::size_t kCommentCharacters = 1000;
/// Writes the comment and its author (cut to the column's 50 characters) into every row.
bool acknowledgeEvent(DbConnection& db, const AlarmEvent& event, std::string_view comment,
                      std::string_view by);

}  // namespace quenwick::web
