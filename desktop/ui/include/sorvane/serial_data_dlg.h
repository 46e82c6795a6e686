#pragma once
// The serial data monitor: the last frame sent and the last frame received as hex dumps, and a
// diagnostic text window for the log loader (appendLine).

#include <QDialog>
#include <QString>

class QPlainTextEdit;

namespace sorvane {

class CSerialDataDlg : public QDialog {
    Q_OBJECT
public:
    explicit CSerialDataDlg(QWidget* parent = nullptr);

    void setSendDump(const QString& dump);
    void setReceiveDump(const QString& dump);
    /// Appends text and a line end to the receive dump.
    void appendLine(const QString& text);
    void appendNumberLine(int n);

    QString sendDump() const { return sendText_; }
    QString receiveDump() const { return receiveText_; }

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    QPlainTextEdit* send_;
    QPlainTextEdit* receive_;
    QString sendText_;
    QString receiveText_;
};

}  // namespace sorvane
