#pragma once
// PDF reports for the web front end: the report thread takes one pending to_pdf_task row per
// second and answers it with "<pdf_id>.pdf" in the report folder, a paginated table of the
// logger's readings of the period.
//
// The rendering works on data in memory (RenderPdfReport); only ProcessOnePdfTask touches the
// database, so the renderer is tested and measured without one.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/clock.h"
#include "platform/result.h"
#include "quenwick/server_app.h"

namespace quenwick {

class DbConnection;
class EventLog;
struct Claimant;
struct ReportReading;

/// Page geometry of a report in PDF points, origin at the bottom left of an A4 portrait page.
struct ReportLayout {
    static constexpr int kRowsPerPage = 50;
    static constexpr int kLineCount = kRowsPerPage + 2;  ///< horizontal lines
    static constexpr int kColumnCount = 6;

    double pageWidth = 595;
    double pageHeight = 842;
    double rowHeight = 0;                            ///< 717 / 51
    std::array<double, kColumnCount + 1> columnX{};  ///< the vertical lines, left to right
    std::array<double, kLineCount> lineY{};          ///< the horizontal lines, top to bottom
};

/// The one layout every report uses.
const ReportLayout& reportLayout();

/// Who a report is about, as its title and headings show it.
struct ReportLogger {
    std::string serialNumber;
    std::string name;                  ///< log_name, UTF-8
    std::array<std::string, 4> units;  ///< channel unit texts after reportUnitTexts
};

/// One reading of the period; an absent value leaves its cell empty.
struct ReportRow {
    std::optional<std::int64_t> time;  ///< seconds since 1970
    std::array<std::optional<double>, 4> channels;
};

/// The unit shown in each channel heading: "%RH" stays; any other text, and a missing one,
/// becomes "F" when temperatureUnit is not 0 and "C" when it is 0.
std::array<std::string, 4> reportUnitTexts(std::int32_t temperatureUnit,
                                           const std::array<std::optional<std::string>, 4>& units);

/// The six cell texts (No., Time, CH1..CH4) of the reading with report-wide index `index`
/// (counted from 0). The time is local time; an absent value gives an empty text.
std::array<std::string, ReportLayout::kColumnCount> reportCellTexts(std::size_t index,
                                                                    const ReportRow& row);

/// A to_info row as the renderer takes it (NULL stays absent).
ReportRow reportRowFrom(const ReportReading& reading);

/// The report folder of the settings: backslashes read as '/', a relative folder taken from the
/// program directory, an empty one meaning the program directory itself.
std::string reportFolder(const ServerApp& app);

/// Writes "<pdfId>.pdf" into folder, replacing a file of that name: the title, headings and 50
/// rows per page for every reading. An error, and no file, when there is no reading (code
/// PdfTaskFailure::NoReadings) or the file cannot be written (PdfTaskFailure::WriteFailed); the
/// message says why.
platform::Status RenderPdfReport(const std::string& folder, std::int32_t pdfId,
                                 const ReportLogger& logger, std::span<const ReportRow> readings);

enum class PdfTaskOutcome {
    NoTask,    ///< nothing pending, or the select failed
    Finished,  ///< file written; progress 100, state 1
    Failed,    ///< no period or temperature unit, no readings, failed readings select or
               ///< unwritable file; progress 0, state 2
};

/// Renders the pending reports, one per second, until app.stopRequested is set.
void PdfReportThread(ServerApp& app);

/// Answers the first pending task that no other server has claimed, on an open connection:
/// claims it for self (NoTask when another server's claim won), renders its period into folder
/// and stores the outcome with clock.now() as its time. A task that fails (one without its
/// period or temperature unit at once, so the tasks behind it are answered) gets a line in log
/// naming it and saying why, and the reason is stored beside it (StorePdfTaskFailure).
PdfTaskOutcome ProcessOnePdfTask(DbConnection& db, const std::string& folder,
                                 platform::Clock& clock, EventLog& log, const Claimant& self);

}  // namespace quenwick
