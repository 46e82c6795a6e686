/*
 * Edits the server's shared SMTP settings in a modal dialog and can send a test e-mail with the
 * values as typed. The constructor copies app_.smtp into the fields under app_.smtpLock, and only
 * accept writes editedSettings back under that lock. A test runs the hook, or RunTestEmail when
 * none was given, on worker_, reports through QueuedMessages and ends in finishTestEmail on the
 * window thread, which joins the thread and re-enables the buttons. While testRunning() reports a
 * test, accept, reject and closing are refused, and the destructor joins any thread still running.
 */
#include "quenwick/smtp_dialog.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpressionValidator>

#include <mutex>

#include "quenwick/alarm_email.h"
#include "quenwick/server_window.h"

namespace quenwick {

namespace {

// Longest text accepted in the server, account and password fields.
constexpr int kMaxField = 63;

// Runs on the test e-mail's thread: each message is shown later on the window thread. The
// dialog joins that thread before it goes away, so it outlives every message posted here.
class QueuedMessages final : public MessageSink {
public:
    explicit QueuedMessages(SmtpDialog* dialog) : dialog_(dialog) {}
    void showMessage(const std::string& text, const std::string& caption) override {
        // The strings are converted on the calling thread and the copies travel in the lambda, so
        // the caller's references need not outlive the call; with dialog_ as context the lambda
        // runs in the dialog's thread.
        QMetaObject::invokeMethod(
            dialog_,
            [dialog = dialog_, text = QString::fromStdString(text),
             caption = QString::fromStdString(caption)] {
                QMessageBox::information(dialog, caption, text);
            },
            Qt::QueuedConnection);
    }

private:
    SmtpDialog* dialog_;
};

QLabel* fieldLabel(const QString& text, QWidget* buddy, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    label->setBuddy(buddy);
    return label;
}

}  // namespace

SmtpDialog::SmtpDialog(ServerApp& app, TestEmailHook testEmail, QWidget* parent)
    : QDialog(parent), app_(app), testEmail_(std::move(testEmail)) {
    setWindowTitle(QStringLiteral("Smtp Server"));
    setWindowIcon(applicationIcon());
    setModal(true);

    server_ = new QLineEdit(this);
    server_->setMaxLength(kMaxField);
    port_ = new QLineEdit(this);
    // Digits only, at most five, so the port text is empty or 0 to 99999; editedSettings deals
    // with values above 65535.
    port_->setValidator(
        new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), port_));
    port_->setMaxLength(5);
    ssl_ = new QCheckBox(QStringLiteral("Use SSL"), this);
    account_ = new QLineEdit(this);
    account_->setMaxLength(kMaxField);
    password_ = new QLineEdit(this);
    password_->setMaxLength(kMaxField);
    // The password never appears in the clear on screen.
    password_->setEchoMode(QLineEdit::Password);
    // Asks input methods not to show, predict or keep what is typed.
    password_->setInputMethodHints(Qt::ImhHiddenText | Qt::ImhNoPredictiveText |
                                   Qt::ImhSensitiveData);

    test_ = new QPushButton(QStringLiteral("&Test EMail"), this);
    // Only OK is the default button, so Enter in a field accepts instead of starting a test.
    test_->setAutoDefault(false);
    ok_ = new QPushButton(QStringLiteral("&OK"), this);
    ok_->setDefault(true);
    cancel_ = new QPushButton(QStringLiteral("&Cancel"), this);
    cancel_->setAutoDefault(false);

    auto* grid = new QGridLayout;
    grid->addWidget(fieldLabel(QStringLiteral("Server:"), server_, this), 0, 0);
    grid->addWidget(server_, 0, 1, 1, 2);
    grid->addWidget(fieldLabel(QStringLiteral("Port:"), port_, this), 1, 0);
    grid->addWidget(port_, 1, 1);
    grid->addWidget(ssl_, 1, 2);
    grid->addWidget(fieldLabel(QStringLiteral("Account:"), account_, this), 2, 0);
    grid->addWidget(account_, 2, 1, 1, 2);
    grid->addWidget(fieldLabel(QStringLiteral("Password:"), password_, this), 3, 0);
    grid->addWidget(password_, 3, 1, 1, 2);
    grid->setColumnStretch(2, 1);
    // Wide enough for seven digits in the field's font.
    port_->setMinimumWidth(port_->fontMetrics().horizontalAdvance(QStringLiteral("0000000")));

    auto* buttons = new QHBoxLayout;
    buttons->addWidget(test_);
    buttons->addStretch(1);
    buttons->addWidget(ok_);
    buttons->addWidget(cancel_);

    auto* layout = new QVBoxLayout(this);
    layout->addLayout(grid);
    layout->addSpacing(6);
    layout->addLayout(buttons);
    layout->setSizeConstraint(QLayout::SetFixedSize);
    server_->setMinimumWidth(server_->fontMetrics().averageCharWidth() * 36);

    {
        std::lock_guard lock(app_.smtpLock);
        server_->setText(QString::fromStdString(app_.smtp.server));
        port_->setText(QString::number(app_.smtp.port));
        ssl_->setChecked(app_.smtp.ssl);
        account_->setText(QString::fromStdString(app_.smtp.account));
        password_->setText(QString::fromStdString(app_.smtp.password));
    }

    connect(ok_, &QPushButton::clicked, this, &SmtpDialog::accept);
    connect(cancel_, &QPushButton::clicked, this, &SmtpDialog::reject);
    connect(test_, &QPushButton::clicked, this, &SmtpDialog::testEmail);
}

// Reads the fields as they stand. A port that does not parse or exceeds 65535 becomes
// fallbackPort: with fallback 25, an empty field or 70000 gives 25, while 587 gives 587.
SmtpSettings SmtpDialog::editedSettings(std::uint16_t fallbackPort) const {
    SmtpSettings settings;
    settings.server = server_->text().toStdString();
    bool ok = false;
    const uint port = port_->text().toUInt(&ok);
    settings.port = (ok && port <= 0xFFFF) ? static_cast<std::uint16_t>(port) : fallbackPort;
    settings.ssl = ssl_->isChecked();
    settings.account = account_->text().toStdString();
    settings.password = password_->text().toStdString();
    return settings;
}

// The worker lambda holds this, so the thread has to end before the dialog's members are
// destroyed.
SmtpDialog::~SmtpDialog() {
    if (worker_.joinable())
        worker_.join();
}

void SmtpDialog::accept() {
    if (testRunning())
        return;
    {
        std::lock_guard lock(app_.smtpLock);
        // An unusable port text keeps the port already stored.
        app_.smtp = editedSettings(app_.smtp.port);
    }
    QDialog::accept();
}

void SmtpDialog::reject() {
    if (testRunning())
        return;
    QDialog::reject();
}

// Closing by the window frame is also held back until the test ends.
void SmtpDialog::closeEvent(QCloseEvent* event) {
    if (testRunning()) {
        event->ignore();
        return;
    }
    QDialog::closeEvent(event);
}

void SmtpDialog::testEmail() {
    if (testRunning())
        return;
    std::uint16_t storedPort;
    {
        std::lock_guard lock(app_.smtpLock);
        storedPort = app_.smtp.port;
    }
    const SmtpSettings settings = editedSettings(storedPort);
    TestEmailHook send = testEmail_;
    if (!send) {
        // Without a hook, the send goes through RunTestEmail with a copy of the database settings
        // taken now.
        send = [database = app_.database](MessageSink& messages, const SmtpSettings& smtp) {
            RunTestEmail(database, messages, smtp);
        };
    }
    // Connecting to the database and the mail server can take many seconds; the window thread
    // runs the supervision timer and the window, so the send goes to a thread of its own.
    for (QPushButton* button : {test_, ok_, cancel_})
        button->setEnabled(false);
    setCursor(Qt::BusyCursor);
    // Settings are copied in, so edits made meanwhile do not reach the test. Assigning to a
    // joinable std::thread terminates the program; finishTestEmail joins the previous worker
    // before Test is enabled again.
    worker_ = std::thread([this, send = std::move(send), settings] {
        QueuedMessages messages(this);
        send(messages, settings);
        // Posted after send returns, so it reaches the window thread after every message queued
        // during the send.
        QMetaObject::invokeMethod(this, &SmtpDialog::finishTestEmail, Qt::QueuedConnection);
    });
}

void SmtpDialog::finishTestEmail() {
    // The worker's last step is posting this call, so the join only waits for that thread to exit.
    if (worker_.joinable())
        worker_.join();
    for (QPushButton* button : {test_, ok_, cancel_})
        button->setEnabled(true);
    unsetCursor();
    // Emitted once the buttons and cursor are back.
    emit testEmailFinished();
}

}  // namespace quenwick
