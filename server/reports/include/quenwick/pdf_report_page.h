#pragma once
// Drawing of the fixed part of a report page on a libharu page.

#include <hpdf.h>

#include <array>
#include <span>
#include <string>
#include <string_view>

#include "platform/pdf_document.h"

namespace quenwick {

/// Draws the grid (rowsPerPage + 2 horizontal lines at lineY from x = columnX[0] to
/// pageWidth - columnX[0], the vertical lines at columnX from lineY.front() to lineY.back()),
/// the title "name(serial)" and the six column headings of one page. The title's ASCII
/// characters are drawn in Helvetica and the others in SimSun as GBK text, for which the document
/// must have the Chinese fonts registered (PdfDocument::useChineseFonts).
/// Helvetica 12 is the font set on return.
void DrawReportPageFrame(platform::PdfDocument& pdf, HPDF_Page page, double pageWidth,
                         double pageHeight, int rowsPerPage, std::span<const double, 7> columnX,
                         std::span<const double> lineY, std::string_view logName,
                         std::string_view serialNumber, const std::array<std::string, 4>& units);

}  // namespace quenwick
