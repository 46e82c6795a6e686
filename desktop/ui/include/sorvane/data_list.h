#pragma once
// The Data List page: one row per sample of the loaded log, nine columns, cell texts made on
// demand from the log. The row count is cached and changes only through RefreshCount, so the
// table never reads past what it was told about.

#include <QAbstractTableModel>
#include <QStringList>
#include <QWidget>

#include <cstddef>

#include "sorvane/log_document.h"

class QTableView;

namespace sorvane {

class CSorvaneApp;

class DataListModel : public QAbstractTableModel {
    Q_OBJECT
public:
    explicit DataListModel(CSorvaneApp& app, QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

    /// The heading of column index + 2 (at most 255 bytes); other indexes change nothing.
    void SetColumnTitle(int index, const QString& text);
    /// The heading as set, with its leading tab ("\tNo.").
    QString heading(int column) const { return headings_.value(column); }
    /// Takes the log's current number of samples as the row count.
    void refreshCount();

private:
    CSorvaneApp& app_;
    QStringList headings_;
    int rows_ = 0;
};

class CDataList : public QWidget, private LogObserver {
    Q_OBJECT
public:
    explicit CDataList(CSorvaneApp& app, QWidget* parent = nullptr);
    ~CDataList() override;

    void SetColumnTitle(int index, const QString& text) { model_->SetColumnTitle(index, text); }
    void RefreshCount();
    /// The rows a click on the plot touches: clears the previous one, scrolls, selects.
    void applySelection(const RowSelection& rows);
    /// Scrolls to the last row (after each real-time sample).
    void scrollToLastRow();

    DataListModel& model() { return *model_; }
    QTableView& view() { return *view_; }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void logReplaced() override { RefreshCount(); }
    void sampleAppended() override {
        RefreshCount();
        scrollToLastRow();
    }
    void unitTitlesChanged(const std::array<std::string, 2>& titles) override;
    void sampleSelected(const RowSelection& rows) override { applySelection(rows); }

    CSorvaneApp& app_;
    DataListModel* model_;
    QTableView* view_;
};

}  // namespace sorvane
