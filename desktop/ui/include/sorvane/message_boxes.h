#pragma once
// Message boxes that never block: each opens window-modal with open() and returns at once, and
// a kind already on screen is brought forward with the new text instead of stacking a second.

#include <QHash>
#include <QPointer>
#include <QString>

class QMessageBox;
class QWidget;

namespace sorvane {

class MessageBoxes {
public:
    explicit MessageBoxes(QWidget* parent) : parent_(parent) {}

    /// kind: any number that tells boxes apart; title empty gives "Sorvane".
    QMessageBox* show(int kind, const QString& title, const QString& text);
    /// The box of that kind on screen, or null.
    QMessageBox* visible(int kind) const;
    int visibleCount() const;

private:
    QWidget* parent_;
    QHash<int, QPointer<QMessageBox>> boxes_;
};

}  // namespace sorvane
