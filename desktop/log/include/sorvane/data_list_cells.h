#pragma once
// The data list's columns: headings, widths and each cell's text, made from the log when the
// table asks for a cell, so no row is ever copied.

#include <cstddef>
#include <string>
#include <string_view>

#include "sorvane/loaded_log.h"

namespace sorvane {

inline constexpr int kDataListColumns = 9;
/// Initial heading of a column ("\tNo.", "\tDATE"/"\t日期", ...); "" for an unknown language.
std::string dataListHeading(int column, int language);
int dataListColumnWidth(int column);
/// The new heading for SetColumnTitle(index, text): column index + 2, at most 255 bytes (cut on
/// a UTF-8 boundary). Returns the column it applies to, or -1 for an index out of range.
int columnForTitleIndex(int index);
std::string columnTitleText(std::string_view text);
/// Text of one cell: row number, date, time, then CH1, CH2, DP1, CH3, CH4, DP2 ("%.1f", C
/// locale) under the type's conditions; "" beyond the samples, for absent series and for
/// non-finite values.
std::string dataListCell(const LoadedLog& log, std::size_t row, int column);

}  // namespace sorvane
