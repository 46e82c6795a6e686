/*
 * Table model that feeds the window's log list from the server log. rows_ holds copies of log
 * entries and firstHeld_ is the sequence number of the first of them, so firstHeld_ + rows_.size()
 * is the next sequence the model expects. refresh asks the log for everything from that point on.
 * Depending on what comes back, it appends rows, shifts rows after the ring dropped old lines, or
 * reloads everything. resetCount empties the model after the log is saved and cleared. data serves
 * striped row colours, alignment, the three text columns and a tooltip on the message column.
 */
#include "quenwick/log_model.h"

#include <cstdint>
#include <cstdio>
#include <iterator>

#include "quenwick/server_app.h"

namespace quenwick {

namespace {

enum Column { kTime = 0, kSource = 1, kMessage = 2, kColumns = 3 };

QString formatTime(std::time_t time) {
    std::tm t{};
    toLocalTime(time, t);
    char text[64];
    // %2d pads the hour with a space rather than a zero, so every time string has the same width
    // and lines up in the fixed-pitch font.
    std::snprintf(text, sizeof text, "%4d-%02d-%02d %2d:%02d:%02d", t.tm_year + 1900, t.tm_mon + 1,
                  t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
    return QString::fromLatin1(text);
}

}  // namespace

// The log stores colours with red in the low byte, then green, then blue; 0x0000FF is pure red,
// and the top byte is ignored.
QColor colourFromLog(std::uint32_t colour) {
    return QColor(colour & 0xFF, (colour >> 8) & 0xFF, (colour >> 16) & 0xFF);
}

LogModel::LogModel(ServerApp& app, QObject* parent) : QAbstractTableModel(parent), app_(app) {}

int LogModel::rowCount(const QModelIndex& parent) const {
    // A flat table: only the invisible root has children.
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

int LogModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : kColumns;
}

QVariant LogModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() < 0)
        return {};
    const int row = index.row();
    switch (role) {
        case Qt::BackgroundRole:
            // Stripes depend only on the row number (row 0 even colour, row 1 odd), so shifting
            // entries through the rows leaves the stripes in place.
            return (row % 2 == 1) ? kOddRowColour : kEvenRowColour;
        case Qt::TextAlignmentRole:
            return QVariant::fromValue(Qt::AlignLeft | Qt::AlignVCenter);
        case Qt::DisplayRole:
        case Qt::ToolTipRole:
        case Qt::ForegroundRole:
            break;
        default:
            return {};
    }
    // Only the message column offers a tooltip; time and source cells return none.
    if (role == Qt::ToolTipRole && index.column() != kMessage)
        return {};

    // A row past the end yields an empty value instead of reading out of range.
    if (static_cast<std::size_t>(row) >= rows_.size())
        return {};
    const LogEntry* entry = &rows_[static_cast<std::size_t>(row)];
    if (role == Qt::ForegroundRole)
        return colourFromLog(entry->colour);
    switch (index.column()) {
        case kTime:
            return formatTime(entry->time);
        case kSource:
            return QString::fromUtf8(logSourceName(entry->source));
        case kMessage:
            // An entry without text shows an empty cell, whatever text holds.
            return entry->hasText ? QString::fromStdString(entry->text) : QString();
        default:
            return {};
    }
}

QVariant LogModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return {};
    switch (section) {
        case kTime:
            return QStringLiteral("Time");
        case kSource:
            return QStringLiteral("Source");
        case kMessage:
            return QStringLiteral("Message");
        default:
            return {};
    }
}

bool LogModel::refresh() {
    // end is one past the last row shown: firstHeld_ 100 with 50 rows asks for lines from 150 on.
    const std::uint64_t end = firstHeld_ + rows_.size();
    LogCopy copy = app_.log.copySince(end);
    // held is how many lines the log keeps in total: first 150 plus 5 entries minus firstHeld 100
    // gives 55.
    const std::uint64_t held = copy.first + copy.entries.size() - copy.firstHeld;
    // The log still starts where the model does and continued from the model's end, so new rows
    // are only inserted; with nothing new the call returns false.
    if (copy.firstHeld == firstHeld_ && copy.first == end) {
        if (copy.entries.empty())
            return false;
        // Lines were only added: the rows already shown keep their content.
        const int first = static_cast<int>(rows_.size());
        beginInsertRows({}, first, first + static_cast<int>(copy.entries.size()) - 1);
        rows_.insert(rows_.end(), std::make_move_iterator(copy.entries.begin()),
                     std::make_move_iterator(copy.entries.end()));
        endInsertRows();
    } else if (copy.first == end && held == rows_.size() && copy.firstHeld > firstHeld_) {
        // The full ring dropped its oldest lines: every row now shows a later line.
        rows_.erase(rows_.begin(),
                    rows_.begin() + static_cast<std::ptrdiff_t>(copy.firstHeld - firstHeld_));
        // This branch applies when the log kept its length while new lines pushed old ones out.
        // For example, 100 rows from 0 and a log now holding 20..119: rows 0..19 are erased and 20
        // new ones appended, so the count stays 100.
        rows_.insert(rows_.end(), std::make_move_iterator(copy.entries.begin()),
                     std::make_move_iterator(copy.entries.end()));
        firstHeld_ = copy.firstHeld;
        // The row count is unchanged, so no insert or remove signals are needed; one dataChanged
        // over the whole table repaints every cell.
        if (!rows_.empty())
            emit dataChanged(index(0, 0), index(static_cast<int>(rows_.size()) - 1, kColumns - 1));
    } else {
        // Saved and emptied, or wrapped while growing.
        LogCopy all = app_.log.copySince(0);
        // Any other mismatch reloads the full log from sequence 0; the reset makes the view drop
        // its rows and selection.
        beginResetModel();
        rows_ = std::move(all.entries);
        firstHeld_ = all.firstHeld;
        endResetModel();
    }
    // Every path except the empty append reports a change.
    return true;
}

void LogModel::resetCount() {
    beginResetModel();
    rows_.clear();
    endResetModel();
    // Only firstHeld is used from this copy, and UINT64_MAX asks for lines past any sequence. With
    // rows_ empty, end then equals that firstHeld, so the next refresh appends if the log
    // continues from there.
    firstHeld_ = app_.log.copySince(UINT64_MAX).firstHeld;
}

}  // namespace quenwick
