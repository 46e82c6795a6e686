#pragma once
// The event log as a table: rows are read from the live EventLog ring under logLock whenever the
// view asks, so the window never holds copies of the lines.

#include <QAbstractTableModel>
#include <QColor>

#include <cstdint>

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
    int count_ = 0;                // rows the view knows of
    std::uint64_t firstHeld_ = 0;  // sequence number of the ring's oldest entry at the last refresh
};

}  // namespace quenwick
