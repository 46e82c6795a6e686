// Statements of the alarm e-mail queue, its dispatch and the report tasks.

#include "protocol/text.h"
#include "quenwick/db_connection.h"
#include "statement.h"

namespace quenwick {

using store_detail::column;
using store_detail::cutUtf8Characters;
using store_detail::formatStatement;
using store_detail::Quoting;
using store_detail::threeByteUtf8;

namespace {

// Limits the front end sets in bytes of GBK text, where a Chinese character takes two.
constexpr std::size_t kLookupNameGbkBytes = 31;
// Area names are cut to this many GBK bytes, so a name of six Chinese characters (12 bytes) keeps
// five.
constexpr std::size_t kAreaNameGbkBytes = 11;
// FindLoggerAreas stops collecting after this many matching areas, in the order the table returns
// them.
constexpr std::size_t kMaxAreas = 256;

// Widths of the to_alarm_email columns the server fills, in characters. A longer text would be
// refused by a strict server and the row (or its outcome) lost, so it is shortened instead.
constexpr std::size_t kAlarmSerialChars = 20;
constexpr std::size_t kAlarmNameChars = 30;
constexpr std::size_t kAlarmAreaChars = 10;
constexpr std::size_t kAlarmDescriptionChars = 255;
// Used for the send status in StoreAlarmEmailOutcome, not by storable().
constexpr std::size_t kAlarmStatusChars = 100;

// clang-format off
constexpr char kFindLogger[] =
    "select `log_id`,`log_name` from `to_logger_info` where `log_sn`='%s'";

// Every area is read, because area_group is a comma-separated list of logger ids that is matched
// in code, not in the query.
constexpr char kAreasSelect[] =
    "select `area_id`,`area_name`,`area_group` from `to_area`";

constexpr char kRecipientsSelect[] =
    "select `a_name`,`a_moble`,`a_email`,`a_group` from `to_admin`";

// The seven quoted texts are, in order, the serial number, logger name, area name, description,
// receiver e-mails, receiver names and content, matching the arguments InsertAlarmEmail passes.
constexpr char kInsertAlarmEmail[] =
    "insert into `to_alarm_email` values (NULL,%d,0,0,NULL,'%s','%s','%s','%s','%s','%s','%s',NULL,NULL)";

// The two receiver columns are NULL; kNextAlarmEmail skips rows with a NULL receiver, so these
// rows are never picked for sending.
constexpr char kInsertAlarmEmailWithoutRecipients[] =
    "insert into `to_alarm_email` values (NULL,%d,0,0,NULL,'%s','%s','%s','%s',NULL,NULL,'%s',NULL,NULL)";

// A row claimed with a lease that has not ended is left to its claimant: the rows behind it are
// sent meanwhile.
constexpr char kNextAlarmEmail[] =
    "select `a`.`alarm_id`,`a`.`alarm_receiver_email`,`a`.`alarm_receiver_name`,`a`.`alarm_description`,`a`.`alarm_email_content` from `to_alarm_email` `a` left join `to_server_claim` `c` on `c`.`claim_kind`=1 and `c`.`claim_item`=`a`.`alarm_id` where `a`.`alarm_email_result`=0 and `a`.`alarm_receiver_email`<>'' and `a`.`alarm_receiver_email` is not null and `a`.`alarm_receiver_name`<>'' and `a`.`alarm_receiver_name` is not null and (`c`.`claim_item` is null or `c`.`claim_server`='' or `c`.`claim_until`<%lld) limit 1";

// Arguments in order: send time, result, status text, alarm id.
constexpr char kAlarmEmailOutcome[] =
    "update `to_alarm_email` set `alarm_email_send_time`=%d,`alarm_email_result`=%d,`alarm_email_status`='%s' where `alarm_id`=%d";

constexpr char kTestRecipientsSelect[] =
    "select `a_name`,`a_email` from `to_admin` where `a_email` regexp '^[A-Z0-9._%-]+@[A-Z0-9.-]+.[A-Z]{2,4}$'";

// Claim kind 2 marks report tasks, while kind 1 marks alarm e-mails. The inner join drops any task
// whose serial number has no logger row.
constexpr char kNextPdfTask[] =
    "select `to_pdf_task`.`pdf_id`,`to_pdf_task`.`pdf_sn`,`to_pdf_task`.`pdf_s_time`,`to_pdf_task`.`pdf_e_time`,`to_logger_info`.`log_name`,`to_logger_info`.`log_onetype`,`to_logger_info`.`log_twotype`,`to_logger_info`.`log_thrtype`,`to_logger_info`.`log_fourtype`,`to_logger_info`.`log_temp_unit` from `to_pdf_task` inner join `to_logger_info` on `to_pdf_task`.`pdf_sn`=`to_logger_info`.`log_sn` left join `to_server_claim` `c` on `c`.`claim_kind`=2 and `c`.`claim_item`=`to_pdf_task`.`pdf_id` where `pdf_state`=0 and (`c`.`claim_item` is null or `c`.`claim_server`='' or `c`.`claim_until`<%lld) limit 1";

// Both ends of the time range are included, and readings come oldest first.
constexpr char kReportReadings[] =
    "select `info_time`,`info_chone`,`info_chtwo`,`info_chthree`,`info_chfour` from `to_info` where `info_sn`='%s' and `info_time` between %d and %d order by `info_time`";

constexpr char kPdfTaskFailure[] =
    "replace into `to_pdf_task_failure` (`pdf_id`,`failure_reason`,`failure_detail`,`failure_server`,`failure_time`) values (%d,%d,'%s','%s',%lld)";

// Arguments in order: progress, state, finish time, task id.
constexpr char kPdfTaskOutcome[] =
    "update `to_pdf_task` set `pdf_progress`=%d,`pdf_state`=%d,`pdf_time`=%d where `pdf_id`=%d";
// clang-format on

}  // namespace

// Only the first row is used. The result is an error if the query fails, an empty optional if
// there is no row or its first column is NULL or empty, and otherwise the logger's id and its name
// cut to 31 GBK bytes.
platform::Result<std::optional<LoggerLookup>> DbConnection::FindLogger(
    std::string_view serialNumber) {
    Quoting quote(*this);
    // If escaping fails, quote() yields an empty text, but quote.select then returns the recorded
    // failure and never runs the statement.
    const auto rows = quote.select(formatStatement(kFindLogger, quote(serialNumber)));
    if (!rows)
        return rows.error();
    if (rows->empty() || !isPresent(column(rows->front(), 0)))
        return std::optional<LoggerLookup>();
    const DbRow& row = rows->front();
    LoggerLookup found;
    found.logId = fieldToInt(row[0]);
    // A NULL name column leaves found.name at its default.
    if (column(row, 1))
        found.name = protocol::cutToGbkLength(*row[1], kLookupNameGbkBytes);
    return std::optional<LoggerLookup>(std::move(found));
}

platform::Result<std::vector<LoggerArea>> DbConnection::FindLoggerAreas(std::int32_t logId) {
    std::vector<LoggerArea> areas;
    const auto rows = select(kAreasSelect);
    if (!rows)
        return rows.error();
    for (const DbRow& row : *rows) {
        // Areas beyond the 256th match are silently left out.
        if (areas.size() >= kMaxAreas)
            break;
        if (!isPresent(column(row, 0)) || !isPresent(column(row, 2)))
            continue;
        // For example, a group list of "3,17,42" and a logId of 17 match; each comma-separated
        // piece is read as a number.
        if (!IdListContains(*row[2], logId))
            continue;
        LoggerArea& area = areas.emplace_back();
        area.areaId = fieldToInt(row[0]);
        if (column(row, 1))
            area.areaName = protocol::cutToGbkLength(*row[1], kAreaNameGbkBytes);
    }
    return areas;
}

// Fields are passed through as they are, so each may be absent or NULL; column() gives an absent
// field for a row with too few columns.
platform::Result<std::vector<AdminRecipientRow>> DbConnection::SelectAlarmRecipients() {
    const auto rows = select(kRecipientsSelect);
    if (!rows)
        return rows.error();
    std::vector<AdminRecipientRow> admins;
    admins.reserve(rows->size());
    for (const DbRow& row : *rows) {
        admins.push_back({column(row, 0), column(row, 1), column(row, 2), column(row, 3)});
    }
    return admins;
}

namespace {

// Texts as the alarm table can hold them: three-byte characters, cut to the column widths.
AlarmEmailInsert storable(const AlarmEmailInsert& row) {
    // threeByteUtf8 turns each character beyond three UTF-8 bytes into one U+FFFD.
    // cutUtf8Characters then counts lead bytes, so a 300-character description keeps its first 255
    // characters. The receiver lists and content are converted but not shortened.
    AlarmEmailInsert out;
    out.alarmTime = row.alarmTime;
    out.serialNumber = cutUtf8Characters(threeByteUtf8(row.serialNumber), kAlarmSerialChars);
    out.logName = cutUtf8Characters(threeByteUtf8(row.logName), kAlarmNameChars);
    out.areaName = cutUtf8Characters(threeByteUtf8(row.areaName), kAlarmAreaChars);
    out.description = cutUtf8Characters(threeByteUtf8(row.description), kAlarmDescriptionChars);
    out.receiverEmails = threeByteUtf8(row.receiverEmails);
    out.receiverNames = threeByteUtf8(row.receiverNames);
    out.content = threeByteUtf8(row.content);
    return out;
}

}  // namespace

platform::Status DbConnection::InsertAlarmEmail(const AlarmEmailInsert& original) {
    // The conversion runs before quoting, so the widths apply to the stored characters and not to
    // the escaped text.
    const AlarmEmailInsert row = storable(original);
    // The Quoting object owns the escaped texts whose pointers formatStatement receives, so it
    // must outlive the statement text.
    Quoting quote(*this);
    return quote.execute(
        formatStatement(kInsertAlarmEmail, static_cast<int>(row.alarmTime), quote(row.serialNumber),
                        quote(row.logName), quote(row.areaName), quote(row.description),
                        quote(row.receiverEmails), quote(row.receiverNames), quote(row.content)));
}

platform::Status DbConnection::InsertAlarmEmailWithoutRecipients(const AlarmEmailInsert& original) {
    const AlarmEmailInsert row = storable(original);
    Quoting quote(*this);
    return quote.execute(formatStatement(kInsertAlarmEmailWithoutRecipients,
                                         static_cast<int>(row.alarmTime), quote(row.serialNumber),
                                         quote(row.logName), quote(row.areaName),
                                         quote(row.description), quote(row.content)));
}

// The batch marker makes a repeated call with the same batch id insert nothing: beginBatch opens a
// transaction and inserts the id, and a duplicate key makes it roll back and return false.
platform::Status DbConnection::InsertAlarmRowsBatch(const std::vector<AlarmEmailInsert>& rows,
                                                    std::uint64_t batch) {
    // An empty list succeeds without opening a transaction or writing a marker.
    if (rows.empty())
        return {};
    const platform::Result<bool> marked = beginBatch(batch);
    if (!marked)
        return marked.error();
    if (!*marked)
        return {};  // stored before under this batch
    for (const AlarmEmailInsert& row : rows) {
        platform::Status inserted = row.receiverEmails.empty()
                                        ? InsertAlarmEmailWithoutRecipients(row)
                                        : InsertAlarmEmail(row);
        // The rollback also removes the marker, so a retry under the same batch id inserts every
        // row again.
        if (!inserted)
            return abandonBatch(inserted.error());
    }
    // If the commit itself fails, commitBatch rolls back and returns that error.
    return commitBatch();
}

platform::Result<std::optional<PendingAlarmEmail>> DbConnection::NextAlarmEmail(std::time_t now) {
    // A row is eligible when it has no claim, a claim with an empty server, or a claim_until
    // earlier than now. The query gives no order, so which eligible row comes back is up to the
    // server.
    const auto rows = select(formatStatement(kNextAlarmEmail, static_cast<long long>(now)));
    if (!rows)
        return rows.error();
    if (rows->empty())
        return std::optional<PendingAlarmEmail>();
    const DbRow& row = rows->front();
    return std::optional<PendingAlarmEmail>(PendingAlarmEmail{
        column(row, 0), column(row, 1), column(row, 2), column(row, 3), column(row, 4)});
}

platform::Status DbConnection::StoreAlarmEmailOutcome(std::int32_t alarmId, std::time_t sendTime,
                                                      std::int32_t result,
                                                      std::string_view status) {
    Quoting quote(*this);
    // The send time is narrowed to int for %d. The status is reduced to three-byte characters and
    // cut to 100 characters before quoting.
    return quote.execute(formatStatement(
        kAlarmEmailOutcome, static_cast<int>(sendTime), result,
        quote(cutUtf8Characters(threeByteUtf8(status), kAlarmStatusChars)), alarmId));
}

platform::Result<std::vector<TestRecipientRow>> DbConnection::SelectTestRecipients() {
    const auto rows = select(kTestRecipientsSelect);
    if (!rows)
        return rows.error();
    std::vector<TestRecipientRow> recipients;
    recipients.reserve(rows->size());
    for (const DbRow& row : *rows)
        recipients.push_back({column(row, 0), column(row, 1)});
    return recipients;
}

// Both a failed query and an empty result give nullopt, so the caller cannot tell them apart.
std::optional<PendingPdfTask> DbConnection::NextPdfTask(std::time_t now) {
    const auto rows = select(formatStatement(kNextPdfTask, static_cast<long long>(now)));
    if (!rows || rows->empty())
        return std::nullopt;
    const DbRow& row = rows->front();
    PendingPdfTask task;
    task.id = column(row, 0);
    task.serialNumber = column(row, 1);
    task.startTime = column(row, 2);
    task.endTime = column(row, 3);
    task.logName = column(row, 4);
    // Columns 5 to 8 are log_onetype through log_fourtype, in that order.
    for (std::size_t c = 0; c < 4; ++c)
        task.unit[c] = column(row, 5 + c);
    task.temperatureUnit = column(row, 9);
    return task;
}

platform::Result<std::vector<ReportReading>> DbConnection::SelectReportReadings(
    std::string_view serialNumber, std::int64_t startTime, std::int64_t endTime) {
    Quoting quote(*this);
    const auto rows =
        quote.select(formatStatement(kReportReadings, quote(serialNumber),
                                     static_cast<int>(startTime), static_cast<int>(endTime)));
    if (!rows)
        return rows.error();
    std::vector<ReportReading> readings;
    readings.reserve(rows->size());
    for (const DbRow& row : *rows) {
        ReportReading& reading = readings.emplace_back();
        reading.time = column(row, 0);
        // Columns 1 to 4 are info_chone through info_chfour.
        for (std::size_t c = 0; c < 4; ++c)
            reading.channel[c] = column(row, 1 + c);
    }
    return readings;
}

bool DbConnection::StorePdfTaskOutcome(std::int32_t pdfId, std::int32_t progress,
                                       std::int32_t state, std::time_t finishTime) {
    // Only success or failure reaches the caller; the error itself is discarded.
    return execute(formatStatement(kPdfTaskOutcome, progress, state, static_cast<int>(finishTime),
                                   pdfId))
        .ok();
}

platform::Status DbConnection::StorePdfTaskFailure(std::int32_t pdfId, PdfTaskFailure reason,
                                                   std::string_view detail, std::string_view server,
                                                   std::time_t when) {
    // This limit counts bytes, not characters.
    constexpr std::size_t kDetailBytes = 255;
    if (detail.size() > kDetailBytes) {
        // detail[cut] is the first byte dropped. For example, if bytes 253 to 255 form one
        // character, bytes 255 and 254 are continuation bytes, cut stops at 253, and bytes 0 to
        // 252 are kept.
        std::size_t cut = kDetailBytes;
        // Back off continuation bytes so that the cut never splits a character.
        while (cut > 0 && (static_cast<unsigned char>(detail[cut]) & 0xC0) == 0x80)
            --cut;
        detail = detail.substr(0, cut);
    }
    Quoting quote(*this);
    return quote.execute(formatStatement(kPdfTaskFailure, pdfId, static_cast<int>(reason),
                                         quote(detail), quote(server),
                                         static_cast<long long>(when)));
}

}  // namespace quenwick
