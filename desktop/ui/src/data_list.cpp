/*
 * A virtual table of the loaded log's samples. DataListModel stores only a row count and heading
 * texts; each cell's text is built on request from the log, so no sample is copied into the model.
 * CDataList owns the model and a QTableView with fixed row heights and column widths, observes the
 * document for unit-title changes, and applies row selections worked out elsewhere. RefreshCount
 * must follow every change of the log: during real-time acquisition it appends rows in place,
 * otherwise it resets the model.
 */
#include "sorvane/data_list.h"

#include <QHeaderView>
#include <QItemSelectionModel>
#include <QResizeEvent>
#include <QTableView>

#include <algorithm>
#include <climits>

#include "sorvane/bilingual.h"
#include "sorvane/data_list_cells.h"
#include "sorvane/loaded_log.h"
#include "sorvane/plot_interaction.h"
#include "sorvane/sorvane_app.h"

namespace sorvane {

// --- DataListModel ----------------------------------------------------------------------------

DataListModel::DataListModel(CSorvaneApp& app, QObject* parent)
    : QAbstractTableModel(parent), app_(app) {
    // Headings are filled only for a known language; otherwise there are none, columnCount is 0
    // and the table has no columns.
    if (knownLanguage(app_.language)) {
        for (int c = 0; c < kDataListColumns; ++c)
            headings_ << QString::fromStdString(dataListHeading(c, app_.language));
    }
}

int DataListModel::rowCount(const QModelIndex& parent) const {
    // A flat table: a valid parent has no children.
    return parent.isValid() ? 0 : rows_;
}

int DataListModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(headings_.size());
}

QVariant DataListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid())
        return {};
    if (role == Qt::TextAlignmentRole)
        return QVariant::fromValue(Qt::AlignLeft | Qt::AlignVCenter);
    if (role != Qt::DisplayRole)
        return {};
    // Rows beyond the samples (between a change of the log and the next RefreshCount) stay
    // empty; dataListCell checks the row against the log itself.
    return QString::fromStdString(
        dataListCell(app_.loadedLog, static_cast<std::size_t>(index.row()), index.column()));
}

QVariant DataListModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal)
        return {};
    if (role == Qt::TextAlignmentRole)
        return QVariant::fromValue(Qt::AlignLeft | Qt::AlignVCenter);
    // Sections outside the headings list give no text.
    if (role != Qt::DisplayRole || section < 0 || section >= headings_.size())
        return {};
    // The tab in front of a heading is its left indent.
    QString text = headings_[section];
    text.replace(QLatin1Char('\t'), QLatin1Char(' '));
    return text;
}

void DataListModel::SetColumnTitle(int index, const QString& text) {
    // The title index is mapped to a column; an unmapped or out-of-range one is ignored. The
    // signal makes the view repaint only that heading.
    const int column = columnForTitleIndex(index);
    if (column < 0 || column >= headings_.size())
        return;
    headings_[column] = QString::fromStdString(columnTitleText(text.toStdString()));
    emit headerDataChanged(Qt::Horizontal, column, column);
}

void DataListModel::refreshCount() {
    const std::size_t samples = app_.loadedLog.sampleCount();
    // Clamped because Qt counts rows as int; a larger log shows INT_MAX rows.
    const int rows = static_cast<int>(std::min<std::size_t>(samples, INT_MAX));
    // Same count but possibly new content, e.g. another file of equal length, so every cell is
    // reported changed; an empty table emits nothing.
    if (rows == rows_) {
        if (rows > 0)
            emit dataChanged(index(0, 0), index(rows - 1, columnCount() - 1));
        return;
    }
    // Growth during real-time acquisition inserts only the new rows: from 10 rows to 12 inserts
    // rows 10 and 11. Any shrink, or growth outside a run, resets the model, dropping selection
    // and scroll position.
    if (rows > rows_ && app_.document.realTimeActive()) {
        // A real-time sample only adds rows: the view keeps its place and selection.
        beginInsertRows({}, rows_, rows - 1);
        rows_ = rows;
        endInsertRows();
        return;
    }
    beginResetModel();
    rows_ = rows;
    endResetModel();
}

// --- CDataList --------------------------------------------------------------------------------

CDataList::CDataList(CSorvaneApp& app, QWidget* parent)
    : QWidget(parent),
      app_(app),
      model_(new DataListModel(app, this)),
      view_(new QTableView(this)) {
    setObjectName(QStringLiteral("dataList"));
    // Registered here and removed in the destructor; the two must stay paired.
    app_.document.addObserver(this);
    view_->setObjectName(QStringLiteral("dataTable"));
    view_->setModel(model_);
    view_->setSelectionBehavior(QAbstractItemView::SelectRows);
    view_->setSelectionMode(QAbstractItemView::SingleSelection);
    view_->setShowGrid(true);
    view_->setWordWrap(false);
    view_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    view_->verticalHeader()->hide();
    // Fixed heights and widths: a million rows never get measured.
    view_->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    // Font height plus 4 pixels of padding, the same for every row.
    view_->verticalHeader()->setDefaultSectionSize(view_->fontMetrics().height() + 4);
    view_->horizontalHeader()->setSectionResizeMode(QHeaderView::Interactive);
    view_->horizontalHeader()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    view_->horizontalHeader()->setHighlightSections(false);
    // The widths are the table's own, widened once where this font needs more room for a full
    // date or time; never measured from the data.
    const QFontMetrics metrics = view_->fontMetrics();
    // Counts the model's columns, which is 0 when the language gave no headings.
    for (int c = 0; c < model_->columnCount(); ++c) {
        int width = dataListColumnWidth(c);
        // Columns 1 and 2 hold the date and time: a stored width of 80 and a date text 90 pixels
        // wide give 102.
        if (c == 1)
            width = std::max(width, metrics.horizontalAdvance(QStringLiteral("2000-00-00")) + 12);
        else if (c == 2)
            width = std::max(width, metrics.horizontalAdvance(QStringLiteral("00:00:00")) + 12);
        view_->setColumnWidth(c, width);
    }
    // A first placement, replaced on the first resize with a 10-pixel margin.
    view_->setGeometry(10, 10, 322, 400);
}

CDataList::~CDataList() {
    app_.document.removeObserver(this);
}

void CDataList::unitTitlesChanged(const std::array<std::string, 2>& titles) {
    // Title indices 1 and 2 are mapped to columns by the model.
    SetColumnTitle(1, QString::fromStdString(titles[0]));
    SetColumnTitle(2, QString::fromStdString(titles[1]));
}

void CDataList::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // A 10-pixel margin on each side, clamped so a tiny widget gives no negative size.
    view_->setGeometry(10, 10, std::max(0, width() - 20), std::max(0, height() - 20));
}

void CDataList::RefreshCount() {
    model_->refreshCount();
}

void CDataList::applySelection(const RowSelection& rows) {
    QItemSelectionModel* selection = view_->selectionModel();
    // The old row is deselected only if it still lies within the model.
    if (rows.clearRow && static_cast<int>(*rows.clearRow) < model_->rowCount())
        selection->select(model_->index(static_cast<int>(*rows.clearRow), 0),
                          QItemSelectionModel::Deselect | QItemSelectionModel::Rows);
    // A row past the model's count, not refreshed yet, is dropped: no scroll and no selection.
    if (static_cast<int>(rows.selectRow) >= model_->rowCount())
        return;
    // The row scrolled to may differ from the selected one; focus makes the selection show as
    // active.
    view_->scrollTo(model_->index(static_cast<int>(rows.visibleRow), 0));
    view_->setFocus(Qt::OtherFocusReason);
    // ClearAndSelect replaces any earlier selection with the whole row.
    selection->select(model_->index(static_cast<int>(rows.selectRow), 0),
                      QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
}

void CDataList::scrollToLastRow() {
    // An empty table does not scroll.
    if (model_->rowCount() > 0)
        view_->scrollTo(model_->index(model_->rowCount() - 1, 0));
}

}  // namespace sorvane
