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
                                 platform::Clock& clock, EventLog& log) {
    const std::optional<PendingPdfTask> task = db.NextPdfTask();
    // pdf_id is the table's key, so a row without one cannot come back.
    if (!task || !isPresent(task->id))
        return PdfTaskOutcome::NoTask;
    const std::int32_t pdfId = fieldToInt(task->id);
    // The select takes the first pending task: one left pending because the front end left a
    // field empty would hold back every task behind it. It fails like any unanswerable task.
    if (!isPresent(task->startTime) || !isPresent(task->endTime) ||
        !isPresent(task->temperatureUnit)) {
        log.appendFormat(COLOR_FAILURE, LOG_SYSTEM,
                         "PDF task %d lacks its period or temperature unit, failed!", pdfId);
        db.StorePdfTaskOutcome(pdfId, 0, 2, clock.now());
        return PdfTaskOutcome::Failed;
    }

    ReportLogger logger;
    logger.serialNumber = task->serialNumber.value_or(std::string());
    logger.name = task->logName.value_or(std::string());
    logger.units = reportUnitTexts(fieldToInt(task->temperatureUnit),
                                   {task->unit[0], task->unit[1], task->unit[2], task->unit[3]});

    bool rendered = false;
    const auto readings = db.SelectReportReadings(logger.serialNumber, fieldToInt(task->startTime),
                                                  fieldToInt(task->endTime));
    if (readings) {
        std::vector<ReportRow> rows;
        rows.reserve(readings->size());
        for (const ReportReading& reading : *readings)
            rows.push_back(reportRowFrom(reading));
        rendered = RenderPdfReport(folder, pdfId, logger, rows);
    }

    db.StorePdfTaskOutcome(pdfId, rendered ? 100 : 0, rendered ? 1 : 2, clock.now());
    return rendered ? PdfTaskOutcome::Finished : PdfTaskOutcome::Failed;
}

}  // namespace quenwick
