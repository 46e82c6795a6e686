/*
 * Turns a logger's reading into alarm state and mail text. EvaluateChannels compares each carried
 * channel with its limits and packs the new states into alarmBits, and appendParagraph writes one
 * HTML paragraph per channel. AlarmSubject and HtmlEscape build the subject and safe body text.
 * QueueAlarmEmail writes the rows through WriteAlarmRows on an already open connection.
 */
#include "quenwick/alarm_evaluation.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>

#include "protocol/text.h"
#include "quenwick/db_connection.h"
#include "quenwick/event_log.h"
#include "quenwick/server_app.h"

namespace quenwick {

namespace {

constexpr const char* kExceededFormat =
    "<p>%d-%02d-%02d %d:%02d:%02d, Channel %d <strong>%0.1f</strong>%s Exd Limit "
    "(%0.1f~%0.1f);</p>";
constexpr const char* kReturnedFormat =
    "<p>%d-%02d-%02d %d:%02d:%02d, Channel %d <strong>%0.1f</strong>%s Returns to Normal "
    "(%0.1f~%0.1f);</p>";
constexpr const char* kNormalFormat =
    "<p>%d-%02d-%02d %d:%02d:%02d, Channel %d <strong>%0.1f</strong>%s (%0.1f~%0.1f);</p>";

void appendParagraph(std::string& content, const char* format, const std::tm& t, int channel,
                     std::int32_t value, const ChannelRecord& limits) {
    char paragraph[512];
    // The unit text comes from the front end's database; it must not add markup to the mail.
    const std::string unit =
        HtmlEscape(std::string_view(limits.unit, strnlen(limits.unit, sizeof limits.unit)));
    // Values and limits are stored in tenths: a value of 253 prints as 25.3 and limits of 100 and
    // 300 as (10.0~30.0); hours are not zero-padded.
    const int n = std::snprintf(paragraph, sizeof paragraph, format, t.tm_year + 1900, t.tm_mon + 1,
                                t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, channel, value / 10.0,
                                unit.c_str(), limits.lowLimit / 10.0, limits.highLimit / 10.0);
    // A negative return is an encoding error; nothing is appended then.
    if (n <= 0)
        return;
    // The content goes into one mail body of bounded size; a paragraph that does not fit whole
    // is left out rather than cut in the middle of its markup.
    const std::size_t length =
        std::min<std::size_t>(static_cast<std::size_t>(n), sizeof paragraph - 1);
    // Each paragraph is checked on its own, so after one is left out a shorter later one can still
    // fit: with 4000 bytes of content, a 120-byte paragraph is skipped but a 90-byte one is kept.
    if (content.size() + length > static_cast<std::size_t>(kMaxAlarmContent))
        return;
    content.append(paragraph, length);
}

}  // namespace

AlarmOutcome EvaluateChannels(const std::tm& time, int recordFormat,
                              const std::array<std::int32_t, 4>& values,
                              const std::array<ChannelRecord, 4>& channels,
                              std::int32_t alarmBits) {
    AlarmOutcome out;
    // A negative format evaluates no channel and anything above 4 is capped at 4; with format 2
    // only channels 1 and 2 are read, and the other channels' bits in the result stay 0.
    const int evaluated = recordFormat < 0 ? 0 : std::min(recordFormat, 4);
    for (int c = 0; c < evaluated; ++c) {
        // Four bits per channel: previous alarmBits 0x21 give channel 1 LOW and channel 2 HIGH.
        const std::int32_t previous = (alarmBits >> (4 * c)) & 0xF;
        const std::int32_t value = values[static_cast<std::size_t>(c)];
        const ChannelRecord& limits = channels[static_cast<std::size_t>(c)];
        std::int32_t state = CHANNEL_NORMAL;
        // The low test comes first, so with a low limit at or above the high limit a value meeting
        // both counts as LOW.
        if (value <= limits.lowLimit) {
            state = CHANNEL_LOW;
        } else if (value >= limits.highLimit) {
            state = CHANNEL_HIGH;
        }
        if (state != CHANNEL_NORMAL) {
            out.warning = true;
            // A channel that stays in the same alarm adds no paragraph; one that switches from LOW
            // to HIGH counts as changed and gets an exceeded paragraph.
            if (previous != state) {
                out.changed = true;
                appendParagraph(out.content, kExceededFormat, time, c + 1, value, limits);
            }
        } else if (previous != CHANNEL_NORMAL) {
            out.changed = true;
            appendParagraph(out.content, kReturnedFormat, time, c + 1, value, limits);
        } else {
            // A channel that was and stays normal still adds its paragraph, but does not set
            // changed.
            appendParagraph(out.content, kNormalFormat, time, c + 1, value, limits);
        }
        out.alarmBits |= state << (4 * c);
    }
    return out;
}

std::string AlarmSubject(std::string_view serialNumber, std::u16string_view name) {
    const std::string sn(serialNumber);
    if (name.empty())
        return "Quenwick Device [" + sn + "] Sensor Alarm";
    return "Quenwick " + protocol::utf16ToUtf8(name) + "(" + sn + ") Sensor Alarm";
}

std::string HtmlEscape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out += c;
                break;
        }
    }
    return out;
}

bool QueueAlarmEmail(DbConnection& db, EventLog& log, std::string_view serialNumber,
                     const std::tm& time, std::string_view subject, std::string_view content) {
    // The write is built with empty subject and content only for its batch; the real subject and
    // content go to WriteAlarmRows directly. True only when stored with at least one row.
    const StoreWrite write = StoreWrite::alarmRows(serialNumber, fromLocalTime(time), {}, {});
    const WriteResult written =
        WriteAlarmRows(db, log, serialNumber, fromLocalTime(time), subject, content, write.batch);
    return written.outcome == WriteOutcome::Stored && written.rows != 0;
}

}  // namespace quenwick
