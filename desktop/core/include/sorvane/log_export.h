#pragma once
// The exports of a loaded log: the tab-separated text file, the paginated PDF table and the CSV
// file of the batch mode. Each writes the samples of a range of the log (the whole log, or the
// zoomed part the plot shows) with their own times and values, under a temporary name that is
// renamed onto the chosen file only when everything was written. No widgets here: the window
// runs these on a worker thread over a copy of the log, the command line runs them directly.

#include <array>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "sorvane/loaded_log.h"

namespace sorvane {

enum class ExportStatus {
    Written,    ///< the file is complete
    NoData,     ///< the range holds no sample; nothing written
    Cancelled,  ///< stopped on request; nothing written, an existing file untouched
    Failed,     ///< see ExportResult::error; nothing written, an existing file untouched
};

struct ExportResult {
    ExportStatus status = ExportStatus::Failed;
    std::string error;  ///< why it failed (the system's reason), for the failure message
    bool ok() const { return status == ExportStatus::Written; }
};

/// Told now and then how many of `total` samples are written; returning false cancels.
using ExportProgress = std::function<bool(std::size_t done, std::size_t total)>;

/// The samples an export writes: the plot's view (all samples, or the zoomed part).
inline PlotView exportRange(const LoadedLog& log) {
    return log.view();
}
/// The logger name as exports show it: "null" for an empty one.
std::string exportName(const LoadedLog& log);

// ---- TXT ------------------------------------------------------------------------------------

/// "\t\t" name CR LF.
std::string txtNameLine(std::string_view name);
/// The heading line for language 0 or 1; "" for any other value (no heading line).
std::string txtHeadingLine(int language);
/// One data line: number, date, time and the values by the type's presence rules, CR LF.
/// Numbers in the C locale; a value that is not finite leaves its place empty.
std::string txtDataLine(const LoadedLog& log, std::size_t sample, std::size_t number);

/// Writes the name line, the heading and one line per sample of `range` (numbered from 1) as
/// UTF-8 text with CR LF line ends.
ExportResult ExportTxt(const LoadedLog& log, PlotView range, int language, const std::string& path,
                       const ExportProgress& progress = {});

// ---- PDF ------------------------------------------------------------------------------------

/// A4 portrait table geometry in PDF points, y measured down from the top edge.
struct PdfTableLayout {
    static constexpr int kSamplesPerPage = 40;
    static constexpr double kPageWidth = 595;
    static constexpr double kPageHeight = 842;
    static constexpr double kLeft = 20;
    static constexpr double kRight = 575;
    static constexpr double kTop = 11.5;
    static constexpr double kRowHeight = 19.5;
    static constexpr int kRows = 42;                              ///< title, headings, 40 samples
    static constexpr double kBottom = kTop + kRows * kRowHeight;  ///< 830.5
    static constexpr double kTextInset = 5;
    static constexpr double kBaseline = 14.5;  ///< below the row's upper line
    static constexpr double kTitleX = 250;
    static constexpr double kFontSize = 12;
    /// The nine column edges, left to right.
    static constexpr double kColumnEdges[9] = {20, 80, 215, 275, 335, 395, 455, 515, 575};
    static constexpr double rowTop(int row) { return kTop + row * kRowHeight; }
    static constexpr double baseline(int row) { return rowTop(row) + kBaseline; }
};

/// Pages under one node of the PDF's page tree (a node takes at most 32,767).
inline constexpr unsigned kPdfPagesPerNode = 1024;

/// The heading texts of the eight columns for a language ("Time" or "时间").
std::array<std::string, 8> pdfHeadings(int language);
/// The eight cell texts of a sample row: number, "date time", the present values.
std::array<std::string, 8> pdfCells(const LoadedLog& log, std::size_t sample, std::size_t number);

/// Writes 40 samples of `range` a page: the title (logger name), headings, grid and rows. The
/// Chinese font is used for the title and headings when the language is 1 or the name is not
/// ASCII.
ExportResult ExportPdf(const LoadedLog& log, PlotView range, int language, const std::string& path,
                       const ExportProgress& progress = {});

// ---- CSV ------------------------------------------------------------------------------------

/// The header row and one row per sample: ISO 8601 local date-time, then one column per
/// present series (CH1, CH2, DP1, CH3, CH4, DP2 order), '.' decimals, RFC 4180 quoting, CR LF.
ExportResult ExportCsv(const LoadedLog& log, PlotView range, const std::string& path,
                       const ExportProgress& progress = {});
/// A field quoted as RFC 4180 wants it (only when it holds a comma, quote, CR or LF).
std::string csvField(std::string_view text);

// ---- messages --------------------------------------------------------------------------------

std::string txtNoDataMessage(int language);
std::string txtWrittenMessage(int language);
std::string pdfNoDataMessage(int language);
std::string pdfWrittenMessage(int language);
std::string bmpWrittenMessage(int language);
/// The file could not be written; `reason` is ExportResult::error.
std::string exportFailedMessage(int language, std::string_view path, std::string_view reason);

}  // namespace sorvane
