/*
 * The File List tab: a tree of the Files folder under the program's home, built fully expanded
 * with entries sorted by name, and the code that opens a chosen file into the shared log. FileTree
 * reports a double-click only when it lands on an item's icon or label text. CFileList turns that
 * report into OpenFile, which loads the log, copies the load trace to the monitor if one is set,
 * shows a message for each failure, and on success notifies the document so the other views
 * follow.
 */
#include "sorvane/file_list.h"

#include <QDir>
#include <QFileInfo>
#include <QIcon>
#include <QMessageBox>
#include <QMouseEvent>
#include <QResizeEvent>
#include <QStyle>

#include <algorithm>

#include "sorvane/coordinate_graphs.h"
#include "sorvane/data_list.h"
#include "sorvane/graphic_dlg.h"
#include "sorvane/serial_data_dlg.h"
#include "sorvane/sorvane_app.h"
#include "sorvane/view_texts.h"

namespace sorvane {

namespace {

QIcon folderIcon() {
    return QIcon(QStringLiteral(":/sorvane/views/folder.svg"));
}

QIcon logIcon() {
    return QIcon(QStringLiteral(":/sorvane/views/log_file.svg"));
}

}  // namespace

// --- FileTree ---------------------------------------------------------------------------------

bool FileTree::hitsIconOrLabel(const QPoint& pos) const {
    const QModelIndex index = indexAt(pos);
    // A click on empty space is no hit.
    if (!index.isValid())
        return false;
    // The option is built as the view paints the item, so the style returns the same icon and text
    // rectangles.
    QStyleOptionViewItem option;
    initViewItemOption(&option);
    option.rect = visualRect(index);
    option.index = index;
    option.text = index.data(Qt::DisplayRole).toString();
    option.icon = index.data(Qt::DecorationRole).value<QIcon>();
    option.features |= QStyleOptionViewItem::HasDisplay;
    if (!option.icon.isNull())
        option.features |= QStyleOptionViewItem::HasDecoration;
    option.decorationSize = iconSize();
    const QRect icon = style()->subElementRect(QStyle::SE_ItemViewItemDecoration, &option, this);
    QRect text = style()->subElementRect(QStyle::SE_ItemViewItemText, &option, this);
    // The text cell reaches the column's right edge; only the label itself counts.
    const int margin = style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, this) + 1;
    // A label 60 pixels wide with a margin of 3 gives a hit width of 66 instead of the whole cell.
    text.setWidth(
        std::min(text.width(), option.fontMetrics.horizontalAdvance(option.text) + 2 * margin));
    return icon.contains(pos) || text.contains(pos);
}

void FileTree::mouseDoubleClickEvent(QMouseEvent* event) {
    const QPoint pos = event->position().toPoint();
    // The base handler runs whether or not the click hit a label.
    if (event->button() == Qt::LeftButton && hitsIconOrLabel(pos)) {
        if (QTreeWidgetItem* item = itemAt(pos))
            emit itemOpened(item);
    }
    QTreeWidget::mouseDoubleClickEvent(event);
}

// --- CFileList --------------------------------------------------------------------------------

CFileList::CFileList(CSorvaneApp& app, QWidget* parent)
    : QWidget(parent), app_(app), tree_(new FileTree(this)) {
    setObjectName(QStringLiteral("fileList"));
    app_.document.addObserver(this);
    tree_->setObjectName(QStringLiteral("fileTree"));
    tree_->setHeaderHidden(true);
    tree_->setColumnCount(1);
    tree_->setIconSize(QSize(26, 26));
    tree_->setRootIsDecorated(true);
    // Folders stay open: the whole tree is always shown expanded.
    tree_->setExpandsOnDoubleClick(false);
    tree_->setGeometry(10, 10, 322, 400);
    connect(tree_, &FileTree::itemOpened, this, &CFileList::onItemOpened);
    BuildTree();
}

CFileList::~CFileList() {
    app_.document.removeObserver(this);
}

void CFileList::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    tree_->setGeometry(10, 10, std::max(0, width() - 20), std::max(0, height() - 20));
}

void CFileList::BuildTree() {
    // The root has no path stored; onItemOpened ignores it.
    root_ = new QTreeWidgetItem(tree_, QStringList{QStringLiteral("Files")});
    root_->setIcon(0, folderIcon());
    // programDirectory ends with '/', so "Files" is appended directly.
    AddFolderItems(app_.programDirectory + QStringLiteral("Files"), root_);
}

void CFileList::AddFolderItems(const QString& folder, QTreeWidgetItem* parent) {
    // Symbolic links are neither listed nor followed: a link must not pull a folder from
    // elsewhere (or a loop) into the tree.
    QFileInfoList entries = QDir(folder).entryInfoList(
        QDir::AllEntries | QDir::NoDotAndDotDot | QDir::NoSymLinks, QDir::NoSort);
    // Case-insensitive order with case-sensitive ties, so "A.lls" sorts before "a.lls" and the
    // order is total.
    std::sort(entries.begin(), entries.end(), [](const QFileInfo& a, const QFileInfo& b) {
        const int c = QString::compare(a.fileName(), b.fileName(), Qt::CaseInsensitive);
        return c != 0 ? c < 0 : a.fileName() < b.fileName();
    });
    for (const QFileInfo& entry : entries) {
        auto* item = new QTreeWidgetItem(parent, QStringList{entry.fileName()});
        // The absolute path is what OpenFile and itemForPath use.
        item->setData(0, kPathRole, entry.absoluteFilePath());
        if (entry.isDir()) {
            item->setIcon(0, folderIcon());
            // Each folder's contents are added recursively under its own item.
            AddFolderItems(entry.absoluteFilePath(), item);
        } else {
            item->setIcon(0, logIcon());
        }
    }
    // Expanded once its children exist, so every level opens.
    parent->setExpanded(true);
}

void CFileList::RefreshTree() {
    // clear deletes every item, the root too, so root_ is nulled before the rebuild.
    tree_->clear();
    root_ = nullptr;
    BuildTree();
}

QTreeWidgetItem* CFileList::itemForPath(const QString& path) const {
    // Both sides are cleaned absolute paths; every item is walked and the first match wins, null
    // if none.
    const QString wanted = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
    QTreeWidgetItemIterator it(tree_);
    for (; *it != nullptr; ++it) {
        if (QDir::cleanPath((*it)->data(0, kPathRole).toString()) == wanted)
            return *it;
    }
    return nullptr;
}

void CFileList::onItemOpened(QTreeWidgetItem* item) {
    if (item == nullptr || item == root_)
        return;
    const QString path = item->data(0, kPathRole).toString();
    // The path is recorded in the log even for a folder, before the folder check returns.
    app_.loadedLog.filePath = path.toStdString();
    if (QFileInfo(path).isDir())
        return;
    OpenFile(path);
}

void CFileList::showMessage(const QString& text) {
    auto* box = new QMessageBox(QMessageBox::NoIcon, QStringLiteral("Sorvane"), text,
                                QMessageBox::Ok, this);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setObjectName(QStringLiteral("fileListMessage"));
    box->open();
}

bool CFileList::OpenFile(const QString& path) {
    LoadedLog& log = app_.loadedLog;
    // encodeName gives the path in the local file-system encoding the loader takes.
    const OpenOutcome outcome = log.OpenFile(QFile::encodeName(path).toStdString(), app_.language);
    if (monitor_ != nullptr) {
        // The receive dump is cleared, then each trace line is appended.
        monitor_->setReceiveDump(QString());
        for (const std::string& line : outcome.trace)
            monitor_->appendLine(QString::fromStdString(line));
    }
    // Each failure returns false before the log's names or any observer change.
    switch (outcome.status) {
        case OpenStatus::TooShort:
            showMessage(QString::fromLatin1(kTooShortMessage));
            return false;
        case OpenStatus::CannotOpen:
            showMessage(viewText::cannotOpenFile(app_.language, path,
                                                 QString::fromStdString(outcome.error)));
            return false;
        case OpenStatus::TooLarge:
            showMessage(viewText::fileTooLarge(app_.language, path));
            return false;
        case OpenStatus::Loaded:
        // NoData still counts as opened: names are set and observers told, but it returns false
        // after its message.
        case OpenStatus::NoData:
            break;
    }
    log.filePath = path.toStdString();
    log.fileName = QFileInfo(path).fileName().toStdString();
    // The unit titles are sent before the replacement notice.
    app_.document.notifyUnitTitles(outcome.columnTitles);
    app_.document.notifyLogReplaced();
    if (outcome.status == OpenStatus::NoData)
        showMessage(QString::fromStdString(noDataMessage(app_.language)));
    return outcome.status == OpenStatus::Loaded;
}

}  // namespace sorvane
