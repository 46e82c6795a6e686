/*
 * Builds the single A4 report layout once, turns each reading into six cell texts and draws the
 * report with libharu from rows held in memory. RenderPdfReport opens the file, registers the
 * Chinese fonts only for a non-ASCII title, then for every 50 readings adds a page, draws its
 * grid, title and headings through DrawReportPageFrame and opens one text block for the rows,
 * closing it at the page's end. An empty period fails before any file is opened; an open, page or
 * save failure is reported as WriteFailed with the document's message.
 */
#include "quenwick/pdf_report.h"

#include <hpdf.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "quenwick/db_connection.h"
#include "quenwick/pdf_report_page.h"

namespace quenwick {

namespace {

using platform::PdfFont;

constexpr double kTitleSize = 20;
constexpr double kTextSize = 12;

ReportLayout makeLayout() {
    ReportLayout layout;
    // 51 equal steps span 717 points, so lineY runs from 767 (k = 0) down to 767 - 51 * 14.06 = 50
    // (k = 51, the bottom line); the top line is then raised to 769, making the heading row 2
    // points taller than a data row.
    layout.rowHeight = 717.0 / 51.0;
    // The right edge 545 equals pageWidth - columnX[0], which the frame uses for the horizontal
    // lines; the four channel columns are 73.75 points wide each.
    layout.columnX = {50, 100, 250, 323.75, 397.5, 471.25, 545};
    for (int k = 0; k < ReportLayout::kLineCount; ++k) {
        layout.lineY[k] = 767.0 - k * layout.rowHeight;
    }
    layout.lineY[0] = 769;
    return layout;
}

// Characters of UTF-8 text: every byte that does not continue a sequence starts one.
std::size_t characterCount(std::string_view utf8) {
    // Example: "é" is the bytes C3 A9; only C3 counts, giving 1.
    return static_cast<std::size_t>(std::count_if(utf8.begin(), utf8.end(), [](char c) {
        return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }));
}

std::string reportTitle(std::string_view logName, std::string_view serialNumber) {
    std::string title;
    title.reserve(logName.size() + serialNumber.size() + 2);
    title.append(logName).append("(").append(serialNumber).append(")");
    return title;
}

// One decimal, rounded as the C library's "%0.1f" rounds, independent of the locale.
std::string oneDecimal(double value) {
    // Fixed notation of the largest double needs some 310 characters, so 400 holds any value; a
    // conversion error gives an empty cell. Example: 23.46 gives "23.5".
    char buffer[400];
    const auto [end, ec] =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 1);
    return ec == std::errc() ? std::string(buffer, end) : std::string();
}

void showTextAt(HPDF_Page page, double x, double y, const char* text) {
    HPDF_Page_TextOut(page, static_cast<HPDF_REAL>(x), static_cast<HPDF_REAL>(y), text);
}

}  // namespace

const ReportLayout& reportLayout() {
    // A function-local static, so the layout is built on first use and shared by every report
    // afterwards.
    static const ReportLayout layout = makeLayout();
    return layout;
}

std::array<std::string, 4> reportUnitTexts(std::int32_t temperatureUnit,
                                           const std::array<std::optional<std::string>, 4>& units) {
    std::array<std::string, 4> texts;
    for (std::size_t c = 0; c < texts.size(); ++c) {
        // Only the exact text "%RH" is kept; "C" with a temperatureUnit of 1 is shown as "F".
        if (units[c] && *units[c] == "%RH") {
            texts[c] = "%RH";
        } else {
            texts[c] = temperatureUnit != 0 ? "F" : "C";
        }
    }
    return texts;
}

std::array<std::string, ReportLayout::kColumnCount> reportCellTexts(std::size_t index,
                                                                    const ReportRow& row) {
    std::array<std::string, ReportLayout::kColumnCount> cells;
    // Numbering is 1-based across the whole report: index 0 shows "1", and index 50 (first row of
    // page two) shows "51".
    cells[0] = std::to_string(index + 1);
    std::tm local{};
    // A reading without a time, or one toLocalTime cannot convert, keeps an empty Time cell. The
    // hour is not zero-padded, so nine o'clock shows as "9:05:03".
    if (row.time && toLocalTime(static_cast<std::time_t>(*row.time), local)) {
        char buffer[64];
        std::snprintf(buffer, sizeof buffer, "%4d-%02d-%02d %d:%02d:%02d", local.tm_year + 1900,
                      local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
        cells[1] = buffer;
    }
    for (std::size_t c = 0; c < row.channels.size(); ++c) {
        if (row.channels[c])
            cells[2 + c] = oneDecimal(*row.channels[c]);
    }
    return cells;
}

void DrawReportPageFrame(platform::PdfDocument& pdf, HPDF_Page page, double pageWidth,
                         double pageHeight, int rowsPerPage, std::span<const double, 7> columnX,
                         std::span<const double> lineY, std::string_view logName,
                         std::string_view serialNumber, const std::array<std::string, 4>& units) {
    (void)pageHeight;  // the page was created with its size; the frame only needs its width
    // Only as many lines as both the span and rowsPerPage + 2 allow; under 3 there is no data row
    // to measure h from, so nothing is drawn.
    const std::size_t lines =
        std::min<std::size_t>(lineY.size(), static_cast<std::size_t>(rowsPerPage) + 2);
    if (lines < 3)
        return;
    // The height is taken from a data row, since the heading row above it is taller.
    const double h = lineY[1] - lineY[2];
    const double left = columnX.front();
    const double right = pageWidth - left;

    for (std::size_t k = 0; k < lines; ++k) {
        HPDF_Page_MoveTo(page, static_cast<HPDF_REAL>(left), static_cast<HPDF_REAL>(lineY[k]));
        HPDF_Page_LineTo(page, static_cast<HPDF_REAL>(right), static_cast<HPDF_REAL>(lineY[k]));
        HPDF_Page_Stroke(page);
    }
    for (double x : columnX) {
        HPDF_Page_MoveTo(page, static_cast<HPDF_REAL>(x), static_cast<HPDF_REAL>(lineY[0]));
        HPDF_Page_LineTo(page, static_cast<HPDF_REAL>(x), static_cast<HPDF_REAL>(lineY[lines - 1]));
        HPDF_Page_Stroke(page);
    }

    const std::string title = reportTitle(logName, serialNumber);
    // The title is centred on the grid assuming 12 points per character: 10 characters give (50 +
    // 545 - 120) / 2 = 237.5.
    const double titleX =
        (columnX.front() + columnX.back() - 12.0 * static_cast<double>(characterCount(title))) / 2;
    HPDF_Page_BeginText(page);
    HPDF_Page_MoveTextPos(page, static_cast<HPDF_REAL>(titleX),
                          static_cast<HPDF_REAL>(lineY[0] + 13));
    pdf.showMixedText(page, title, kTitleSize);

    pdf.setFont(page, PdfFont::Helvetica, kTextSize);
    const std::array<std::string, ReportLayout::kColumnCount> headings = {"No.",
                                                                          "Time",
                                                                          "CH1(" + units[0] + ")",
                                                                          "CH2(" + units[1] + ")",
                                                                          "CH3(" + units[2] + ")",
                                                                          "CH4(" + units[3] + ")"};
    // Centres 12-point text in a data-row-high band above lineY[1]: (14.06 - 12) / 2 + 752.94 +
    // 2.5 ≈ 756.5.
    const double headingY = (h - 12) / 2 + lineY[1] + 2.5;
    for (std::size_t c = 0; c < headings.size(); ++c) {
        const double n = static_cast<double>(characterCount(headings[c]));
        // Headings assume 6 points per character: "No." gives (50 + 100 - 18) / 2 = 66.
        showTextAt(page, (columnX[c] + columnX[c + 1] - 6 * n) / 2, headingY, headings[c].c_str());
    }
    HPDF_Page_EndText(page);
}

platform::Status RenderPdfReport(const std::string& folder, std::int32_t pdfId,
                                 const ReportLogger& logger, std::span<const ReportRow> readings) {
    const auto failed = [](PdfTaskFailure reason, std::string message) {
        return platform::Error{static_cast<int>(reason), std::move(message)};
    };
    // Returning here, before openFile, leaves no file behind.
    if (readings.empty())
        return failed(PdfTaskFailure::NoReadings, "the period holds no reading");
    const ReportLayout& layout = reportLayout();
    const std::string path = folder + "/" + std::to_string(pdfId) + ".pdf";

    platform::PdfDocument doc;
    if (doc.doc() == nullptr)
        return failed(PdfTaskFailure::WriteFailed, doc.errorText());
    if (const platform::Status opened = doc.openFile(path); !opened)
        return failed(PdfTaskFailure::WriteFailed, opened.error().message);
    HPDF_Doc pdf = doc.doc();

    HPDF_SetCompressionMode(pdf, HPDF_COMP_ALL);
    // Helvetica has no Chinese glyphs: a title that is not ASCII needs the Chinese font.
    if (!platform::isPlainAscii(reportTitle(logger.name, logger.serialNumber)))
        doc.useChineseFonts();
    doc.setInfo(HPDF_INFO_CREATOR, "Quenwick");
    doc.setInfo(HPDF_INFO_AUTHOR, "Quenwick");
    doc.setInfo(HPDF_INFO_SUBJECT, "T & RH Record");
    doc.setInfo(HPDF_INFO_KEYWORDS, "Quenwick");
    doc.setInfo(HPDF_INFO_TITLE, logger.name);

    HPDF_Page page = nullptr;
    // The loop ends as soon as the document reports an error; the save below then fails and
    // returns it.
    for (std::size_t i = 0; i < readings.size() && doc.ok(); ++i) {
        // Row position on the current page: reading 50 gives r = 0 and starts page two.
        const std::size_t r = i % ReportLayout::kRowsPerPage;
        if (r == 0) {
            page = HPDF_AddPage(pdf);
            if (page == nullptr)
                break;
            HPDF_Page_SetWidth(page, static_cast<HPDF_REAL>(layout.pageWidth));
            HPDF_Page_SetHeight(page, static_cast<HPDF_REAL>(layout.pageHeight));
            doc.setFont(page, PdfFont::Helvetica, kTextSize);
            DrawReportPageFrame(doc, page, layout.pageWidth, layout.pageHeight,
                                ReportLayout::kRowsPerPage, layout.columnX, layout.lineY,
                                logger.name, logger.serialNumber, logger.units);
            doc.setFont(page, PdfFont::Helvetica, kTextSize);
            // One text block per page for its rows, ended after the 50th row or after the loop.
            HPDF_Page_BeginText(page);
        }

        const auto cells = reportCellTexts(i, readings[i]);
        const double top = layout.lineY[r + 1];
        const double bottom = layout.lineY[r + 2];
        for (std::size_t c = 0; c < cells.size(); ++c) {
            // Absent times and channels are left blank rather than drawn as empty text.
            if (cells[c].empty())
                continue;
            HPDF_Page_TextRect(
                page, static_cast<HPDF_REAL>(layout.columnX[c]), static_cast<HPDF_REAL>(top),
                static_cast<HPDF_REAL>(layout.columnX[c + 1]), static_cast<HPDF_REAL>(bottom),
                cells[c].c_str(), HPDF_TALIGN_CENTER, nullptr);
        }

        if ((i + 1) % ReportLayout::kRowsPerPage == 0) {
            HPDF_Page_EndText(page);
            // Clearing page keeps the check after the loop from ending this block a second time.
            page = nullptr;
        }
    }
    // Closes a part-filled last page: 120 readings give a third page of 20 rows ended here.
    if (page != nullptr)
        HPDF_Page_EndText(page);

    if (const platform::Status saved = doc.save(); !saved)
        return failed(PdfTaskFailure::WriteFailed, saved.error().message);
    return {};
}

}  // namespace quenwick
