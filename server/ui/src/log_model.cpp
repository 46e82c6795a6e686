#include "quenwick/log_model.h"

#include <cstdio>
#include <mutex>

#include "quenwick/server_app.h"

namespace quenwick {

namespace {

enum Column { kTime = 0, kSource = 1, kMessage = 2, kColumns = 3 };

QString formatTime(std::time_t time) {
    std::tm t{};
    toLocalTime(time, t);
    char text[64];
    std::snprintf(text, sizeof text, "%4d-%02d-%02d %2d:%02d:%02d", t.tm_year + 1900, t.tm_mon + 1,
                  t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
    return QString::fromLatin1(text);
}

}  // namespace

QColor colourFromLog(std::uint32_t colour) {
    return QColor(colour & 0xFF, (colour >> 8) & 0xFF, (colour >> 16) & 0xFF);
}

LogModel::LogModel(ServerApp& app, QObject* parent) : QAbstractTableModel(parent), app_(app) {}

int LogModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : count_;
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
    if (role == Qt::ToolTipRole && index.column() != kMessage)
        return {};

    std::lock_guard lock(app_.logLock);
    // The ring may have moved on since the view last learnt its size; a row that is gone draws
    // nothing until the next refresh.
    const LogEntry* entry = app_.log.entryAt(row);
    if (entry == nullptr)
        return {};
    if (role == Qt::ForegroundRole)
        return colourFromLog(entry->colour);
    switch (index.column()) {
        case kTime:
            return formatTime(entry->time);
        case kSource:
            return QString::fromUtf8(logSourceName(entry->source));
        case kMessage:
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
    int n;
    std::uint64_t firstHeld;
    {
        std::lock_guard lock(app_.logLock);
        n = app_.log.entryCount();
        firstHeld = app_.log.totalAppended() - static_cast<std::uint64_t>(n);
    }
    if (n == count_ && firstHeld == firstHeld_)
        return false;
    if (firstHeld == firstHeld_ && n > count_) {
        // Lines were only added: the rows already shown keep their content.
        beginInsertRows({}, count_, n - 1);
        count_ = n;
        endInsertRows();
    } else if (n == count_) {
        // The full ring dropped its oldest lines: every row now shows a later line.
        firstHeld_ = firstHeld;
        if (n > 0)
            emit dataChanged(index(0, 0), index(n - 1, kColumns - 1));
    } else {
        // Saved and emptied, or wrapped while growing.
        beginResetModel();
        count_ = n;
        firstHeld_ = firstHeld;
        endResetModel();
    }
    return true;
}

void LogModel::resetCount() {
    beginResetModel();
    count_ = 0;
    endResetModel();
    std::lock_guard lock(app_.logLock);
    firstHeld_ = app_.log.totalAppended() - static_cast<std::uint64_t>(app_.log.entryCount());
}

}  // namespace quenwick
