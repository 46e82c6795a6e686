#pragma once
// The "Smtp Server" dialog: edits a copy of SmtpSettings and copies it back only on OK.

#include <QDialog>

#include <functional>
#include <thread>

#include "quenwick/alarm_email.h"
#include "quenwick/server_app.h"

class QCheckBox;
class QLineEdit;
class QPushButton;

namespace quenwick {

/// Sends a test e-mail with the given (possibly unsaved) settings and reports through
/// `messages`. The dialog runs it on a thread of its own: it must not touch any widget.
using TestEmailHook = std::function<void(MessageSink& messages, const SmtpSettings& settings)>;

class SmtpDialog final : public QDialog {
    Q_OBJECT
public:
    /// Without a hook, Test EMail runs RunTestEmail on app.database.
    SmtpDialog(ServerApp& app, TestEmailHook testEmail, QWidget* parent = nullptr);
    /// Waits for a test e-mail still being sent.
    ~SmtpDialog() override;

    /// The controls' values; the port is `fallbackPort` unless the text is a number 0..65535.
    SmtpSettings editedSettings(std::uint16_t fallbackPort) const;

    /// Neither closes the dialog while a test e-mail is being sent.
    void accept() override;
    void reject() override;
    bool testRunning() const { return worker_.joinable(); }

    QLineEdit* serverEdit() const { return server_; }
    QLineEdit* portEdit() const { return port_; }
    QCheckBox* sslBox() const { return ssl_; }
    QLineEdit* accountEdit() const { return account_; }
    QLineEdit* passwordEdit() const { return password_; }
    QPushButton* testButton() const { return test_; }
    QPushButton* okButton() const { return ok_; }
    QPushButton* cancelButton() const { return cancel_; }

signals:
    /// A test e-mail has ended; its messages have been queued for display before this.
    void testEmailFinished();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void testEmail();
    void finishTestEmail();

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
    std::thread worker_;  ///< the running test e-mail; joined on the window thread
};

}  // namespace quenwick
