#pragma once
// The File List page of the Data Graphic tab: the tree of Files/ under the home, always shown
// expanded, and the loader that a double-click on a log file (or an upload, or the command line)
// runs to show it in every view.

#include <QString>
#include <QTreeWidget>

#include "sorvane/log_document.h"

namespace sorvane {

class CSorvaneApp;
class CSerialDataDlg;

/// The tree control: a double-click opens only when it lands on an item's icon or label.
class FileTree : public QTreeWidget {
    Q_OBJECT
public:
    using QTreeWidget::QTreeWidget;

    /// True when pos (viewport coordinates) lies on the icon or the text of the item there.
    bool hitsIconOrLabel(const QPoint& pos) const;

signals:
    void itemOpened(QTreeWidgetItem* item);

protected:
    void mouseDoubleClickEvent(QMouseEvent* event) override;
};

class CFileList : public QWidget, private LogObserver {
    Q_OBJECT
public:
    /// Full path of the file or folder an item shows (none on the root).
    static constexpr int kPathRole = Qt::UserRole + 1;

    explicit CFileList(CSorvaneApp& app, QWidget* parent = nullptr);
    ~CFileList() override;

    /// Empties the tree and builds it again from Files/.
    void RefreshTree();
    /// Loads the .lls file at path into the shown log and tells the log's observers; fileName
    /// becomes the file's name. False when nothing was loaded (the reason has been shown).
    bool OpenFile(const QString& path);

    FileTree& tree() { return *tree_; }
    /// The tree item showing that path, or null.
    QTreeWidgetItem* itemForPath(const QString& path) const;
    /// The loader's progress lines go here when set (the serial data monitor).
    void setMonitor(CSerialDataDlg* monitor) { monitor_ = monitor; }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void BuildTree();
    void AddFolderItems(const QString& folder, QTreeWidgetItem* parent);
    void onItemOpened(QTreeWidgetItem* item);
    void showMessage(const QString& text);
    void filesChanged() override { RefreshTree(); }

    CSorvaneApp& app_;
    FileTree* tree_;
    QTreeWidgetItem* root_ = nullptr;
    CSerialDataDlg* monitor_ = nullptr;
};

}  // namespace sorvane
