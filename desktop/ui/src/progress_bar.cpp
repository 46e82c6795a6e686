/*
 * A window-modal upload progress dialog that the user cannot close. It has no close button,
 * swallows all keys, and ignores close events unless finish is closing it. begin resets and opens
 * it, and setProgress updates the bar and a localized text.
 */
#include "sorvane/progress_bar.h"

#include <QCloseEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QProgressBar>
#include <QVBoxLayout>

#include "sorvane/link_session.h"

namespace sorvane {

CProgressBar::CProgressBar(int language, QWidget* parent)
    : QDialog(parent), language_(language), bar_(new QProgressBar), text_(new QLabel) {
    setObjectName(QStringLiteral("uploadProgress"));
    setWindowTitle(QStringLiteral("Progress"));
    setWindowModality(Qt::WindowModal);
    // No close button: the upload alone ends the window.
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
    bar_->setObjectName(QStringLiteral("progressBar"));
    bar_->setTextVisible(false);
    text_->setObjectName(QStringLiteral("progressText"));
    text_->setAlignment(Qt::AlignCenter);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(bar_);
    layout->addWidget(text_);
    setMinimumWidth(300);
}

void CProgressBar::begin() {
    // A range of 0 to 1 at 0 shows an empty bar until the first setProgress.
    bar_->setRange(0, 1);
    bar_->setValue(0);
    text_->clear();
    closing_ = false;
    open();
}

void CProgressBar::setProgress(int number, int total) {
    // A total of 0 makes the range 0 to 0, which QProgressBar shows as a busy indicator.
    bar_->setRange(0, total);
    bar_->setValue(number);
    text_->setText(uploadProgressText(language_, number, total));
}

void CProgressBar::finish() {
    // closing_ is true only while done runs, so closeEvent accepts just this close.
    closing_ = true;
    done(QDialog::Accepted);
    closing_ = false;
}

QString CProgressBar::text() const {
    return text_->text();
}
int CProgressBar::value() const {
    return bar_->value();
}
int CProgressBar::maximum() const {
    return bar_->maximum();
}

void CProgressBar::keyPressEvent(QKeyEvent* event) {
    // Swallowing every key keeps Escape from rejecting the dialog.
    event->accept();
}

void CProgressBar::closeEvent(QCloseEvent* event) {
    if (closing_)
        event->accept();
    else
        event->ignore();
}

}  // namespace sorvane
