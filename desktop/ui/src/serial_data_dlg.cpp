/*
 * A monitor dialog with two read-only, fixed-width dumps, one for sent data and one for received
 * data. Each setter and each appended line replaces the whole text of its edit from a QString kept
 * alongside it. Each append also moves the view to the end.
 */
#include "sorvane/serial_data_dlg.h"

#include <QFontDatabase>
#include <QKeyEvent>
#include <QLabel>
#include <QPlainTextEdit>
#include <QVBoxLayout>

#include "sorvane/link_session.h"

namespace sorvane {

namespace {

// A fixed font keeps dump columns aligned. Without a horizontal bar, long lines wrap to the edit's
// width.
QPlainTextEdit* dumpEdit(const char* name) {
    auto* edit = new QPlainTextEdit;
    edit->setObjectName(QLatin1String(name));
    edit->setReadOnly(true);
    edit->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    edit->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    edit->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    return edit;
}

}  // namespace

CSerialDataDlg::CSerialDataDlg(QWidget* parent)
    : QDialog(parent), send_(dumpEdit("sendDump")), receive_(dumpEdit("receiveDump")) {
    setObjectName(QStringLiteral("serialDataMonitor"));
    setWindowTitle(monitorBaseTitle());
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(new QLabel(QStringLiteral("Send DATA")));
    layout->addWidget(send_, 1);
    layout->addSpacing(8);
    layout->addWidget(new QLabel(QStringLiteral("Recv DATA")));
    layout->addWidget(receive_, 1);
    resize(460, 500);
}

void CSerialDataDlg::setSendDump(const QString& dump) {
    sendText_ = dump;
    send_->setPlainText(sendText_);
}

void CSerialDataDlg::setReceiveDump(const QString& dump) {
    receiveText_ = dump;
    receive_->setPlainText(receiveText_);
}

void CSerialDataDlg::appendLine(const QString& text) {
    // Each line ends with CRLF. The whole text is set again, so every append costs in proportion
    // to everything received so far.
    receiveText_ += text;
    receiveText_ += QStringLiteral("\r\n");
    receive_->setPlainText(receiveText_);
    // Moving the cursor to the end scrolls the view to the newest line.
    receive_->moveCursor(QTextCursor::End);
}

void CSerialDataDlg::appendNumberLine(int n) {
    appendLine(QString::number(n));
}

void CSerialDataDlg::keyPressEvent(QKeyEvent* event) {
    // Enter does nothing; Escape hides the monitor (QDialog's reject), it is never destroyed.
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        event->accept();
        return;
    }
    // Every other key, Escape included, keeps the default dialog handling.
    QDialog::keyPressEvent(event);
}

}  // namespace sorvane
