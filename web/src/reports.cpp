/*
 * Reads and writes PDF report tasks in `to_pdf_task`. `readTasks` runs a select whose ten columns
 * come in the fixed order of `kColumns` and turns each row into a `ReportTask`. `selectTasks` adds
 * the caller's tail to that column list. When the failure table is absent, it retries with
 * `kColumnsWithoutReasons`, which yields nulls in the reason columns. `insertReportTask` builds
 * its insert through `Sql`, which escapes the serial, and then reads `last_insert_id()` on the
 * same connection, so no other insert may run on that connection in between.
 */
#include "web/reports.h"

#include <charconv>

#include "sql.h"

namespace quenwick::web {

namespace {

// `readTasks` reads these columns by position 0 to 9. The left joins keep tasks that have no
// logger name or no failure row, and those columns arrive as null.
constexpr const char* kColumns =
    "select `to_pdf_task`.`pdf_id`,`to_pdf_task`.`pdf_sn`,`to_logger_info`.`log_name`,"
    "`pdf_s_time`,`pdf_e_time`,`pdf_progress`,`pdf_state`,`pdf_time`,`f`.`failure_reason`,"
    "`f`.`failure_detail` from `to_pdf_task` left join `to_logger_info` on "
    "`to_logger_info`.`log_sn`=`to_pdf_task`.`pdf_sn` left join `to_pdf_task_failure` `f` on "
    "`f`.`pdf_id`=`to_pdf_task`.`pdf_id`";
// A server too old to keep reasons has not made their table.
constexpr const char* kColumnsWithoutReasons =
    "select `to_pdf_task`.`pdf_id`,`to_pdf_task`.`pdf_sn`,`to_logger_info`.`log_name`,"
    "`pdf_s_time`,`pdf_e_time`,`pdf_progress`,`pdf_state`,`pdf_time`,null,null from "
    "`to_pdf_task` left join `to_logger_info` on `to_logger_info`.`log_sn`=`to_pdf_task`.`pdf_sn`";
// `selectTasks` compares a failed read's error code against this to decide whether to retry
// without reasons.
constexpr unsigned kErrorNoSuchTable = 1146;

// A null field gives 0. Text that does not start with a number also gives 0, because `from_chars`
// leaves `v` untouched on failure. A numeric prefix is kept, so "12x" gives 12.
std::int64_t number(const std::optional<std::string_view>& f) {
    std::int64_t v = 0;
    if (f)
        std::from_chars(f->data(), f->data() + f->size(), v);
    return v;
}

platform::Result<std::vector<ReportTask>> readTasks(DbConnection& db,
                                                    const std::string& statement) {
    std::vector<ReportTask> out;
    const platform::Status read = db.selectEach(statement, [&](DbConnection::RowFields f) {
        // A row shorter than the index asked for is read as null there, so short rows give zeros
        // and empty strings instead of an out-of-range access.
        const auto at = [&](std::size_t i) {
            return i < f.size() ? f[i] : std::optional<std::string_view>();
        };
        ReportTask t;
        t.id = number(at(0));
        t.serial = at(1) ? std::string(*at(1)) : std::string();
        t.name = at(2) ? std::string(*at(2)) : std::string();
        t.from = number(at(3));
        t.to = number(at(4));
        t.progress = number(at(5));
        t.state = number(at(6));
        t.time = number(at(7));
        // A reason left from an earlier attempt at a task that has since finished says nothing.
        if (t.state == 2) {
            // Only state 2, which `reportStateName` calls "failed", takes the reason columns.
            // Other states keep the `ReportTask` defaults for them.
            t.failureReason = number(at(8));
            t.failureDetail = at(9) ? std::string(*at(9)) : std::string();
        }
        out.push_back(std::move(t));
        // Returning true asks `selectEach` to go on to the next row.
        return true;
    });
    // Any read error discards the rows collected so far.
    if (!read)
        return read.error();
    return out;
}

// The tasks with their reasons; where is the statement's tail (order, filter, limit).
std::optional<std::vector<ReportTask>> selectTasks(DbConnection& db, std::string_view where) {
    // The retry happens only for the no-such-table error, and only while `to_pdf_task` itself
    // exists, so a missing task table still fails. `TableExists` is queried only after the error
    // code matches.
    auto tasks = readTasks(db, std::string(kColumns) + std::string(where));
    if (!tasks && tasks.error().code == static_cast<int>(kErrorNoSuchTable) &&
        db.TableExists("to_pdf_task"))
        tasks = readTasks(db, std::string(kColumnsWithoutReasons) + std::string(where));
    if (!tasks)
        return std::nullopt;
    return std::move(tasks).value();
}

}  // namespace

// Any value outside the four named cases returns `nullptr`, so callers must check the result
// before using it as text.
const char* reportFailureName(std::int64_t reason) {
    switch (static_cast<PdfTaskFailure>(reason)) {
        case PdfTaskFailure::MissingFields:
            return "missing-fields";
        case PdfTaskFailure::ReadFailed:
            return "read-failed";
        case PdfTaskFailure::NoReadings:
            return "no-readings";
        case PdfTaskFailure::WriteFailed:
            return "write-failed";
    }
    return nullptr;
}

const char* reportStateName(std::int64_t state) {
    // 1 is finished, 2 is failed, and any other value is pending. This includes 0, which
    // `insertReportTask` writes for a new task.
    return state == 1 ? "finished" : state == 2 ? "failed" : "pending";
}

// Progress and state both start at 0, so a new task reads as pending. If the serial cannot be
// escaped, `execute` runs nothing and the result is nullopt.
std::optional<std::int64_t> insertReportTask(DbConnection& db, std::string_view serial,
                                             std::int64_t from, std::int64_t to, std::int64_t now) {
    Sql sql(db);
    sql.raw(
           "insert into `to_pdf_task` (`pdf_sn`,`pdf_s_time`,`pdf_e_time`,`pdf_progress`,"
           "`pdf_state`,`pdf_time`) values (")
        .text(serial)
        .raw(",")
        .num(from)
        .raw(",")
        .num(to)
        .raw(",0,0,")
        .num(now)
        .raw(")");
    if (!sql.execute())
        return std::nullopt;
    return lastInsertId(db);
}

// Returns the newest tasks first, at most `limit` of them.
std::optional<std::vector<ReportTask>> selectReportTasks(DbConnection& db, int limit) {
    return selectTasks(db, " order by `to_pdf_task`.`pdf_id` desc limit " + std::to_string(limit));
}

// `failed` is true only on a database error. An id with no row returns nullopt while `failed`
// stays false.
std::optional<ReportTask> selectReportTask(DbConnection& db, std::int64_t id, bool& failed) {
    auto rows = selectTasks(db, " where `to_pdf_task`.`pdf_id`=" + std::to_string(id) + " limit 1");
    failed = !rows;
    if (!rows || rows->empty())
        return std::nullopt;
    return std::move(rows->front());
}

// A folder "reports" and id 42 give "reports/42.pdf".
std::string reportPath(const std::string& folder, std::int64_t id) {
    return folder + "/" + std::to_string(id) + ".pdf";
}

}  // namespace quenwick::web
