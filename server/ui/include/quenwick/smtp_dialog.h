#pragma once
// The "Smtp Server" dialog: edits a copy of SmtpSettings and copies it back only on OK.

#include <QDialog>

#include <functional>

#include "quenwick/server_app.h"

class QCheckBox;
class QLineEdit;
class QPushButton;

namespace quenwick {

/// Sends a test e-mail with the given (possibly unsaved) settings; owner is the dialog.
using TestEmailHook = std::function<void(QWidget* owner, const SmtpSettings& settings)>;

/// Opens a database connection with app.database and runs SendTestEmail, reporting in
/// message boxes over owner.
void sendTestEmailFromDialog(ServerApp& app, QWidget* owner, const SmtpSettings& settings);

class SmtpDialog final : public QDialog {
    Q_OBJECT
public:
    SmtpDialog(ServerApp& app, TestEmailHook testEmail, QWidget* parent = nullptr);

    /// The controls' values; the port is `fallbackPort` unless the text is a number 0..65535.
    SmtpSettings editedSettings(std::uint16_t fallbackPort) const;

    void accept() override;

    QLineEdit* serverEdit() const { return server_; }
    QLineEdit* portEdit() const { return port_; }
    QCheckBox* sslBox() const { return ssl_; }
    QLineEdit* accountEdit() const { return account_; }
    QLineEdit* passwordEdit() const { return password_; }
    QPushButton* testButton() const { return test_; }
    QPushButton* okButton() const { return ok_; }
    QPushButton* cancelButton() const { return cancel_; }

private:
    void testEmail();

    ServerApp& app_;
    TestEmailHook testEmail_;
    QLineEdit* server_;
    QLineEdit* port_;
    QCheckBox* ssl_;
    QLineEdit* account_;
    QLineEdit* password_;
    QPushButton* test_;
    QPushButton* ok_;
    QPushButton* cancel_;
};

}  // namespace quenwick
