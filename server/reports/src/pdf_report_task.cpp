#include <string>

#include "quenwick/db_connection.h"
#include "quenwick/event_log.h"
#include "quenwick/pdf_report.h"

namespace quenwick {

ReportRow reportRowFrom(const ReportReading& reading) {
    ReportRow row;
    if (reading.time)
        row.time = fieldToInt(reading.time);
    for (std::size_t c = 0; c < row.channels.size(); ++c) {
        if (reading.channel[c])
            row.channels[c] = fieldToReal(reading.channel[c]);
    }
    return row;
}

std::string reportFolder(const ServerApp& app) {
    std::string folder = resolveProgramPath(app.paths, app.system.pdfPath);
    while (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    return folder.empty() ? app.paths.directory : folder;
}

PdfTaskOutcome ProcessOnePdfTask(DbConnection& db, const std::string& folder,
                                 platform::Clock& clock, EventLog& log, const Claimant& self) {
    const std::optional<PendingPdfTask> task = db.NextPdfTask(clock.now());
    // pdf_id is the table's key, so a row without one cannot come back.
    if (!task || !isPresent(task->id))
        return PdfTaskOutcome::NoTask;
    const std::int32_t pdfId = fieldToInt(task->id);
    // Another server sharing the database may have picked the same task: only the one whose
    // claim went through writes its file.
    if (!db.ClaimPdfTask(pdfId, self, clock.now()))
        return PdfTaskOutcome::NoTask;
    // The claim goes once the outcome is stored, so that a server claiming the task after that
    // finds it answered; an outcome not stored keeps it to its lease's end.
    const auto answer = [&](std::int32_t progress, std::int32_t state) {
        if (db.StorePdfTaskOutcome(pdfId, progress, state, clock.now()))
            db.ReleaseClaim(ClaimKind::PdfTask, pdfId, self.server);
    };
    // The reason goes in before the outcome, so that a task seen failed already says why.
    const auto fail = [&](PdfTaskFailure reason, const std::string& why) {
        log.appendFormat(COLOR_FAILURE, LOG_SYSTEM, "PDF task %d failed: %s!", pdfId, why.c_str());
        if (!db.StorePdfTaskFailure(pdfId, reason, why, self.server, clock.now())) {
            log.appendFormat(COLOR_FAILURE, LOG_SYSTEM,
                             "PDF task %d: its reason could not be stored.", pdfId);
        }
        answer(0, 2);
        return PdfTaskOutcome::Failed;
    };
    // The select takes the first pending task: one left pending because the front end left a
    // field empty would hold back every task behind it. It fails like any unanswerable task.
    if (!isPresent(task->startTime) || !isPresent(task->endTime))
        return fail(PdfTaskFailure::MissingFields, "the task lacks its period");
    if (!isPresent(task->temperatureUnit))
        return fail(PdfTaskFailure::MissingFields, "the logger has no temperature unit");

    ReportLogger logger;
    logger.serialNumber = task->serialNumber.value_or(std::string());
    logger.name = task->logName.value_or(std::string());
    logger.units = reportUnitTexts(fieldToInt(task->temperatureUnit),
                                   {task->unit[0], task->unit[1], task->unit[2], task->unit[3]});

    const auto readings = db.SelectReportReadings(logger.serialNumber, fieldToInt(task->startTime),
                                                  fieldToInt(task->endTime));
    if (!readings) {
        return fail(PdfTaskFailure::ReadFailed,
                    "the readings could not be read (" + readings.error().message + ")");
    }
    // Reading a long period may have taken a good part of the lease: the file is written under
    // a fresh one.
    db.RenewClaim(ClaimKind::PdfTask, pdfId, self.server, clock.now() + self.leaseSeconds);
    std::vector<ReportRow> rows;
    rows.reserve(readings->size());
    for (const ReportReading& reading : *readings)
        rows.push_back(reportRowFrom(reading));
    if (const platform::Status rendered = RenderPdfReport(folder, pdfId, logger, rows); !rendered)
        return fail(static_cast<PdfTaskFailure>(rendered.error().code), rendered.error().message);

    answer(100, 1);
    return PdfTaskOutcome::Finished;
}

}  // namespace quenwick
