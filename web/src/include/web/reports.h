#pragma once
// Report requests in the front end's table: the console inserts a to_pdf_task row as the front
// end does, the server renders "<id>.pdf" into its report folder and marks the task finished
// (pdf_state 1) or failed (2), keeping why in to_pdf_task_failure.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quenwick/db_connection.h"

namespace quenwick::web {

struct ReportTask {
    std::int64_t id = 0;
    std::string serial, name;
    std::int64_t from = 0, to = 0, progress = 0, state = 0, time = 0;
    /// Why a failed task failed, as the server stored it (PdfTaskFailure; 0 when it gave none).
    std::int64_t failureReason = 0;
    std::string failureDetail;
};
const char* reportStateName(std::int64_t state);
/// The reason's name in the API ("no-readings", ...); null for a task that gives none.
const char* reportFailureName(std::int64_t reason);

std::optional<std::int64_t> insertReportTask(DbConnection& db, std::string_view serial,
                                             std::int64_t from, std::int64_t to, std::int64_t now);
/// The newest tasks first, at most limit.
std::optional<std::vector<ReportTask>> selectReportTasks(DbConnection& db, int limit);
/// nullopt when there is no such task or the read failed (failed set).
std::optional<ReportTask> selectReportTask(DbConnection& db, std::int64_t id, bool& failed);

/// The file of a task in the report folder. Built from the number alone, so that nothing a
/// client sends reaches the file system.
std::string reportPath(const std::string& folder, std::int64_t id);

}  // namespace quenwick::web
