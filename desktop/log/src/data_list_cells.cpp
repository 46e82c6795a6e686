/*
 * Produces the data list's text: column headings in the chosen language, fixed column widths, and
 * each cell's text read from one LoadedLog row. Any column, row or language outside what is known
 * gives empty text or 0.
 */
#include "sorvane/data_list_cells.h"

#include <charconv>

#include "protocol/text.h"
#include "sorvane/bilingual.h"

namespace sorvane {

namespace {

std::string intText(long long v) {
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}

}  // namespace

std::string dataListHeading(int column, int language) {
    if (!knownLanguage(language))
        return {};
    // Every heading starts with a tab. Columns 3 to 5 and 6 to 8 repeat the same three headings,
    // one set for each channel pair.
    switch (column) {
        case 0:
            return "\tNo.";
        case 1:
            return Bilingual{"\tDATE", "\t日期"}.text(language);
        case 2:
            return Bilingual{"\tTIME", "\t时间"}.text(language);
        case 3:
        case 6:
            return Bilingual{"\tC", "\t℃"}.text(language);
        case 4:
        case 7:
            return "\t%RH";
        case 5:
        case 8:
            return "\tDP";
        default:
            return {};
    }
}

int dataListColumnWidth(int column) {
    static constexpr int widths[kDataListColumns] = {35, 70, 65, 45, 45, 50, 45, 45, 50};
    return column >= 0 && column < kDataListColumns ? widths[column] : 0;
}

int columnForTitleIndex(int index) {
    // Title index i maps to column i + 2, so index 1 names column 3; a result outside the columns
    // gives −1.
    const int column = index + 2;
    return column >= 0 && column < kDataListColumns ? column : -1;
}

std::string columnTitleText(std::string_view text) {
    return protocol::cutUtf8(text, 255);
}

std::string dataListCell(const LoadedLog& log, std::size_t row, int column) {
    if (row >= log.sampleCount())
        return {};
    // Column 0 numbers rows from 1, and columns 3 to 8 read CH1, CH2, DP1, CH3, CH4 and DP2 in
    // that order.
    static constexpr Series kColumnSeries[] = {Series::CH1, Series::CH2, Series::DP1,
                                               Series::CH3, Series::CH4, Series::DP2};
    switch (column) {
        case 0:
            return intText(static_cast<long long>(row) + 1);
        case 1:
            return dateText(log.stamp(row));
        case 2:
            return timeText(log.stamp(row));
        default:
            break;
    }
    if (column < 3 || column >= kDataListColumns)
        return {};
    const Series s = kColumnSeries[column - 3];
    // A series the logger type does not show leaves the cell empty, and so does a non-finite value
    // such as a dew point at 0 %RH.
    if (!seriesShown(log.loggerType, log.recordFormat, s))
        return {};
    return formatFixed(log.value(row, s), 1);
}

}  // namespace sorvane
