/*
 * Keeps one message box per kind in boxes_. show either updates and raises the box of that kind
 * that is still visible, or opens a new window-modal box that deletes itself on close. visible and
 * visibleCount report only boxes that still exist and are shown.
 */
#include "sorvane/message_boxes.h"

#include <QMessageBox>

namespace sorvane {

QMessageBox* MessageBoxes::show(int kind, const QString& title, const QString& text) {
    const QString caption = title.isEmpty() ? QStringLiteral("Sorvane") : title;
    // The QPointer in the slot turns null once a box has deleted itself on close, so a closed kind
    // falls through to a new box.
    QPointer<QMessageBox>& slot = boxes_[kind];
    if (slot && slot->isVisible()) {
        slot->setWindowTitle(caption);
        slot->setText(text);
        slot->raise();
        return slot;
    }
    auto* box = new QMessageBox(QMessageBox::NoIcon, caption, text, QMessageBox::Ok, parent_);
    box->setAttribute(Qt::WA_DeleteOnClose);
    // The name carries the kind, so code holding no MessageBoxes can still find the open box of a
    // kind with findChild.
    box->setObjectName(QStringLiteral("messageBox%1").arg(kind));
    slot = box;
    box->open();
    return box;
}

QMessageBox* MessageBoxes::visible(int kind) const {
    const auto it = boxes_.find(kind);
    if (it == boxes_.end() || !it.value() || !it.value()->isVisible())
        return nullptr;
    return it.value();
}

int MessageBoxes::visibleCount() const {
    int count = 0;
    for (const auto& box : boxes_)
        count += box && box->isVisible() ? 1 : 0;
    return count;
}

}  // namespace sorvane
