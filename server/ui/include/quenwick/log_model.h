#pragma once
// The event log as a table. The model follows the ring with copies of the lines it has not seen
// yet, so drawing never waits for a thread that is logging.

#include <QAbstractTableModel>
#include <QColor>

#include <cstdint>
#include <vector>

#include "quenwick/event_log.h"

namespace quenwick {

struct ServerApp;

inline const QColor kSelectedRowColour{0, 170, 255};
inline const QColor kOddRowColour{232, 255, 255};
inline const QColor kEvenRowColour{255, 255, 255};

/// A log colour in 0x00BBGGRR form.
QColor colourFromLog(std::uint32_t colour);

class LogModel final : public QAbstractTableModel {
    Q_OBJECT
public:
    explicit LogModel(ServerApp& app, QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

    /// Brings the row count to the ring's entry count. Returns true when the rows changed.
    bool refresh();
    /// Shows no rows until the next refresh (after Save Log emptied the ring).
    void resetCount();

private:
    ServerApp& app_;
    std::vector<LogEntry> rows_;   // the lines the view knows of, oldest first
    std::uint64_t firstHeld_ = 0;  // sequence number of rows_[0] (of the ring's oldest entry)
};

}  // namespace quenwick
