/*
 * Builds the lost-logger mail as a StoreWrite of alarm rows for a store queue to hold, and
 * QueueLostLoggerEmail writes those same rows at once on an open connection.
 */
#include "quenwick/lost_logger_email.h"

#include <cstdio>
#include <string>

#include "quenwick/alarm_evaluation.h"
#include "quenwick/server_app.h"

namespace quenwick {

StoreWrite LostLoggerEmail(std::string_view serialNumber, const std::tm& time) {
    const std::string sn(serialNumber);
    const std::string subject = "Quenwick [" + sn + "] Lost";
    // A serial number comes from the logger itself; it must not add markup to the mail.
    const std::string shown = HtmlEscape(sn);
    char stamp[64];
    // Month is tm_mon plus one and the hour is unpadded: tm_mon 0 and 9:05:07 give month 01 and
    // 9:05:07.
    std::snprintf(stamp, sizeof stamp, "%d-%02d-%02d %d:%02d:%02d", time.tm_year + 1900,
                  time.tm_mon + 1, time.tm_mday, time.tm_hour, time.tm_min, time.tm_sec);
    const std::string body = std::string(stamp) + ", Device [<strong>" + shown + "</strong>] Lost!";
    return StoreWrite::alarmRows(serialNumber, fromLocalTime(time), subject, body);
}

bool QueueLostLoggerEmail(DbConnection& db, EventLog& log, std::string_view serialNumber,
                          const std::tm& time) {
    const StoreWrite write = LostLoggerEmail(serialNumber, time);
    // Writing the StoreWrite's own subject, content and batch keeps the direct and queued paths
    // producing the same rows; false when nothing was stored or no row was written.
    const WriteResult written = WriteAlarmRows(db, log, serialNumber, fromLocalTime(time),
                                               write.subject, write.content, write.batch);
    return written.outcome == WriteOutcome::Stored && written.rows != 0;
}

}  // namespace quenwick
