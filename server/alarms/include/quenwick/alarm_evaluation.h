#pragma once
// Limit evaluation of every current reading, and the alarm e-mail rows it queues per area.

#include <array>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include "quenwick/logger_record.h"
#include "quenwick/store_write.h"

namespace quenwick {

class DbConnection;
class EventLog;

/// Per-channel alarm state, four bits per channel in alarmBits (channel 1 in bits 0-3).
enum ChannelAlarmState : std::int32_t {
    CHANNEL_NORMAL = 0,
    CHANNEL_LOW = 1,   ///< at or below the low limit
    CHANNEL_HIGH = 2,  ///< at or above the high limit
};

inline constexpr int kMaxAlarmContent = 4095;

/// What one reading does to a logger's alarm state, before any side effect.
struct AlarmOutcome {
    std::int32_t alarmBits = 0;  ///< new states; channels not evaluated are 0
    bool warning = false;        ///< some channel is in alarm now
    bool changed = false;        ///< some channel entered, left or switched its alarm
    std::string content;         ///< one HTML paragraph per evaluated channel with news
};

/// Pure part of the evaluation: compares the channels the record format carries (at most four)
/// with their limits, signed, and writes the paragraphs.
AlarmOutcome EvaluateChannels(const std::tm& time, int recordFormat,
                              const std::array<std::int32_t, 4>& values,
                              const std::array<ChannelRecord, 4>& channels, std::int32_t alarmBits);

/// "Quenwick NAME(SN) Sensor Alarm", or "Quenwick Device [SN] Sensor Alarm" without a name.
std::string AlarmSubject(std::string_view serialNumber, std::u16string_view name);

/// Text for an HTML mail body: &, <, >, " and ' as character references.
std::string HtmlEscape(std::string_view text);

/// Inserts one to_alarm_email row per area that lists the logger, addressed to that area's
/// administrators (at most 50), all in one transaction. On an open connection. Rows the
/// database refuses are logged as a failure in `log`. True when rows were queued.
bool QueueAlarmEmail(DbConnection& db, EventLog& log, std::string_view serialNumber,
                     const std::tm& time, std::string_view subject, std::string_view content);

}  // namespace quenwick
