// The "Smtp Server" dialog over a real ServerApp: filling, OK, Cancel, Test EMail, and the
// window command that writes the SMTP section only after OK.

#include <QCheckBox>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QtTest>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <optional>

#include "platform/ini_file.h"
#include "process.h"
#include "quenwick/server_window.h"
#include "quenwick/smtp_dialog.h"
#include "ui_test_support.h"

using namespace quenwick;
using quenwick::test::CountingSound;
using quenwick::test::TempHome;

namespace {

// The baseline every test writes into app.smtp before it opens a dialog. A test proves that
// nothing was stored by comparing app.smtp with a fresh copy of this through same().
SmtpSettings stored() {
    SmtpSettings s;
    s.server = "smtp.example.org";
    s.port = 587;
    s.account = "alarms@example.org";
    s.password = "s3cret";
    s.ssl = true;
    return s;
}

// Moves every field away from stored(): another server, SSL off, a new account and a new password.
// A test can then tell whether the dialog's values or the stored ones came through. The port edit
// is cleared first, so the typed text replaces the stored "587" instead of being added to it.
void edit(SmtpDialog& dialog, const QString& port) {
    dialog.serverEdit()->setText("mail.example.net");
    dialog.portEdit()->clear();
    QTest::keyClicks(dialog.portEdit(), port);  // typed, so the digits-only rule applies
    dialog.sslBox()->setChecked(false);
    dialog.accountEdit()->setText("ops@example.net");
    dialog.passwordEdit()->setText("n3w");
}

// Copies app.smtp while holding app.smtpLock. Test callbacks call this too, and those may run on
// another thread while the dialog writes the settings.
SmtpSettings current(ServerApp& app) {
    std::lock_guard lock(app.smtpLock);
    return app.smtp;
}

// Compares only the five values that stored() and edit() set, field by field.
bool same(const SmtpSettings& a, const SmtpSettings& b) {
    return a.server == b.server && a.port == b.port && a.account == b.account &&
           a.password == b.password && a.ssl == b.ssl;
}

/// Records and closes every message box that comes up while it lives, as "caption|text".
class MessageBoxCatcher {
public:
    // Polls every 5 ms. A QMessageBox opened with exec() runs its own event loop and blocks the
    // code that opened it, but this timer still fires inside that loop. So the box is recorded and
    // accepted, and exec() returns. Modal widgets that are not message boxes are left alone.
    MessageBoxCatcher() {
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
                shown << box->windowTitle() + "|" + box->text();
                box->accept();
            }
        });
        timer_.start(5);
    }
    // One entry per box, in the order they appeared. Caption and text are joined by "|", so
    // section('|', 0, 0) gives the caption back.
    QStringList shown;

private:
    // Declared after shown, so it is destroyed first: the polling stops before the list the lambda
    // appends to goes away.
    QTimer timer_;
};

}  // namespace

// QTEST_MAIN runs each private slot as a test. A slot ending in _data supplies the rows for the
// slot of the same name.
class SmtpDialogTest : public QObject {
    Q_OBJECT
private slots:
    void fillsFromSettings();
    void okCopiesBack_data();
    void okCopiesBack();
    void cancelChangesNothing();
    void testUsesEditedValuesWithoutStoring();
    void testReportsADatabaseThatCannotBeOpened();
    void testRunsOffTheWindowThread();
    void windowWritesSmtpSectionOnlyOnOk_data();
    void windowWritesSmtpSectionOnlyOnOk();
};

void SmtpDialogTest::fillsFromSettings() {
    TempHome home;
    home.app->smtp = stored();
    // The empty callback is never reached, because this test does not press Test EMail.
    SmtpDialog dialog(*home.app, {});
    QCOMPARE(dialog.windowTitle(), QStringLiteral("Smtp Server"));
    QCOMPARE(dialog.serverEdit()->text(), QStringLiteral("smtp.example.org"));
    QCOMPARE(dialog.portEdit()->text(), QStringLiteral("587"));
    QVERIFY(dialog.sslBox()->isChecked());
    QCOMPARE(dialog.sslBox()->text(), QStringLiteral("Use SSL"));
    QCOMPARE(dialog.accountEdit()->text(), QStringLiteral("alarms@example.org"));
    QCOMPARE(dialog.passwordEdit()->text(), QStringLiteral("s3cret"));
    QCOMPARE(dialog.passwordEdit()->echoMode(), QLineEdit::Password);
    // Server, account and password must each be capped at 63 characters. The port edit is not part
    // of this check.
    for (QLineEdit* edit : {dialog.serverEdit(), dialog.accountEdit(), dialog.passwordEdit()}) {
        QCOMPARE(edit->maxLength(), 63);
    }
    QCOMPARE(dialog.testButton()->text(), QStringLiteral("&Test EMail"));
    QCOMPARE(dialog.okButton()->text(), QStringLiteral("&OK"));
    QCOMPARE(dialog.cancelButton()->text(), QStringLiteral("&Cancel"));
    QVERIFY(dialog.okButton()->isDefault());
}

// Each row gives the typed keys, what the edit shows afterwards, and the port stored after OK. For
// example, "4x6y5" loses its letters and shows "465", which is stored as 465. "70000" is shown but
// is out of 16-bit range, so the stored 587 stays. An empty port also keeps 587.
void SmtpDialogTest::okCopiesBack_data() {
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("shown");
    QTest::addColumn<int>("port");

    QTest::newRow("number") << "2525"
                            << "2525" << 2525;
    QTest::newRow("letters are refused") << "abc"
                                         << "" << 587;
    QTest::newRow("digits among letters") << "4x6y5"
                                          << "465" << 465;
    QTest::newRow("empty keeps the stored port") << ""
                                                 << "" << 587;
    QTest::newRow("beyond 16 bits keeps the stored port") << "70000"
                                                          << "70000" << 587;
}

void SmtpDialogTest::okCopiesBack() {
    QFETCH(QString, typed);
    QFETCH(QString, shown);
    QFETCH(int, port);
    TempHome home;
    home.app->smtp = stored();
    SmtpDialog dialog(*home.app, {});
    // Shown first so that the key clicks in edit() reach a visible widget.
    dialog.show();
    edit(dialog, typed);
    QCOMPARE(dialog.portEdit()->text(), shown);

    QTest::mouseClick(dialog.okButton(), Qt::LeftButton);
    // OK must both accept the dialog and copy every edited field, with the port decided by the
    // row, into app.smtp.
    QCOMPARE(dialog.result(), int(QDialog::Accepted));
    const SmtpSettings now = current(*home.app);
    QCOMPARE(now.server, std::string("mail.example.net"));
    QCOMPARE(int(now.port), port);
    QCOMPARE(now.ssl, false);
    QCOMPARE(now.account, std::string("ops@example.net"));
    QCOMPARE(now.password, std::string("n3w"));
}

void SmtpDialogTest::cancelChangesNothing() {
    TempHome home;
    home.app->smtp = stored();
    SmtpDialog dialog(*home.app, {});
    dialog.show();
    edit(dialog, "25");
    // Cancel must reject the dialog and leave all five stored values as they were, although every
    // field was edited.
    QTest::mouseClick(dialog.cancelButton(), Qt::LeftButton);
    QCOMPARE(dialog.result(), int(QDialog::Rejected));
    QVERIFY(same(current(*home.app), stored()));
}

void SmtpDialogTest::testUsesEditedValuesWithoutStoring() {
    TempHome home;
    home.app->smtp = stored();
    std::optional<SmtpSettings> sent;
    bool storedUntouched = false;
    // The callback keeps the settings it was handed. It also checks, at the moment it runs, that
    // app.smtp still equals stored(): a test send must use the edited values without writing them
    // first.
    SmtpDialog dialog(*home.app, [&](MessageSink&, const SmtpSettings& s) {
        sent = s;
        // The stored settings stay untouched while the test runs.
        storedUntouched = same(current(*home.app), stored());
    });
    dialog.show();
    // An empty port, so the sent settings must fall back to the stored 587.
    edit(dialog, "");
    QSignalSpy finished(&dialog, &SmtpDialog::testEmailFinished);
    QTest::mouseClick(dialog.testButton(), Qt::LeftButton);
    // QTRY_COMPARE keeps the event loop turning until the dialog signals that the send has
    // finished, wherever the callback ran.
    QTRY_COMPARE(finished.count(), 1);

    QVERIFY(sent.has_value());
    QVERIFY(storedUntouched);
    QCOMPARE(sent->server, std::string("mail.example.net"));
    QCOMPARE(int(sent->port), 587);  // no number typed: the stored port
    QCOMPARE(sent->ssl, false);
    QCOMPARE(sent->account, std::string("ops@example.net"));
    QCOMPARE(sent->password, std::string("n3w"));
    // A test send leaves the dialog open and the stored settings untouched. Cancelling afterwards
    // still changes nothing.
    QVERIFY(dialog.isVisible());
    QVERIFY(same(current(*home.app), stored()));

    QTest::mouseClick(dialog.cancelButton(), Qt::LeftButton);
    QVERIFY(same(current(*home.app), stored()));
}

void SmtpDialogTest::testReportsADatabaseThatCannotBeOpened() {
    TempHome home;
    // The database points at a loopback port that nothing listens on, and no service is named. The
    // dialog, given an empty callback, must report that it cannot reach the database in a box
    // titled "Send EMail Failed".
    home.app->database.host = "127.0.0.1";
    home.app->database.port = testsupport::freeLoopbackPort();
    home.app->database.service.clear();
    SmtpDialog dialog(*home.app, {});
    dialog.show();
    // Created after show() and before the click, so the failure box is caught while it is modal.
    MessageBoxCatcher boxes;
    QTest::mouseClick(dialog.testButton(), Qt::LeftButton);
    QTRY_COMPARE(boxes.shown.size(), 1);
    QCOMPARE(boxes.shown[0].section('|', 0, 0), QStringLiteral("Send EMail Failed"));
    QVERIFY2(boxes.shown[0].contains(QStringLiteral("database")), qPrintable(boxes.shown[0]));
    // Retried, because the button comes back only when the send has ended, which may be after the
    // box was accepted.
    QTRY_VERIFY(dialog.testButton()->isEnabled());
    QVERIFY(dialog.isVisible());
}

void SmtpDialogTest::testRunsOffTheWindowThread() {
    TempHome home;
    std::atomic<bool> sending{false};
    std::atomic<bool> onWindowThread{false};
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // The callback blocks until the test releases it. On the window thread that wait would freeze
    // the event loop the test relies on, so that case only sets onWindowThread and returns at
    // once.
    SmtpDialog dialog(*home.app, [&](MessageSink& messages, const SmtpSettings&) {
        if (QThread::currentThread() == qApp->thread()) {
            onWindowThread = true;  // waiting here would stop the window
            return;
        }
        sending = true;
        // Bounded only so that a broken test cannot hang the suite.
        released.wait_for(std::chrono::seconds(60));
        messages.showMessage("sent", "Test");
    });
    dialog.show();
    MessageBoxCatcher boxes;
    QTest::mouseClick(dialog.testButton(), Qt::LeftButton);
    // Checked right after the click: a callback called synchronously by the click would already
    // have set the flag.
    QVERIFY(!onWindowThread);
    QTRY_VERIFY(sending);

    // While the send waits, the window thread runs timers and the dialog stays put.
    bool ticked = false;
    // A zero-delay timer runs only if the window's event loop still turns while the send waits.
    QTimer::singleShot(0, [&] { ticked = true; });
    QTRY_VERIFY(ticked);
    // While the send runs, Test is disabled, and Escape must not close the dialog.
    QVERIFY(!dialog.testButton()->isEnabled());
    QTest::keyClick(&dialog, Qt::Key_Escape);
    QVERIFY(dialog.isVisible());

    // Lets the waiting callback go on. It calls showMessage("sent", "Test"), which the catcher
    // records as caption "Test" and text "sent", that is "Test|sent". Both buttons must then be
    // enabled again.
    release.set_value();
    QTRY_COMPARE(boxes.shown, QStringList{QStringLiteral("Test|sent")});
    QTRY_VERIFY(dialog.testButton()->isEnabled());
    QVERIFY(dialog.okButton()->isEnabled());
}

void SmtpDialogTest::windowWritesSmtpSectionOnlyOnOk_data() {
    QTest::addColumn<bool>("ok");
    QTest::newRow("OK") << true;
    QTest::newRow("Cancel") << false;
}

// Drives the window's SMTP command end to end. The settings file is seeded with an unrelated
// SYSTEM key to check that writing the SMTP section keeps other sections. The test e-mail callback
// is a no-op and the sound only counts.
void SmtpDialogTest::windowWritesSmtpSectionOnlyOnOk() {
    QFETCH(bool, ok);
    TempHome home;
    home.app->smtp = stored();
    test::writeFile(home.settingsPath(), "[SYSTEM]\nTIMESYNC=1\n");
    CountingSound sound;
    ServerWindow::Options options;
    options.sound = &sound;
    options.testEmail = [](MessageSink&, const SmtpSettings&) {};
    ServerWindow window(*home.app, options);

    bool seen = false;
    // Queued before trigger(). The command opens the dialog modally and blocks there, and this
    // lambda, run from inside that modal loop, sets port 2525 and presses OK or Cancel to end it.
    QTimer::singleShot(0, &window, [&] {
        auto* dialog = qobject_cast<SmtpDialog*>(QApplication::activeModalWidget());
        QVERIFY(dialog);
        seen = true;
        dialog->portEdit()->setText("2525");
        QTest::mouseClick(ok ? dialog->okButton() : dialog->cancelButton(), Qt::LeftButton);
    });
    window.action(Command::SmtpServer)->trigger();
    // A QVERIFY inside the lambda returns only from the lambda. This flag shows that it found the
    // dialog at all.
    QVERIFY(seen);

    // Read back from disk. TIMESYNC must survive in either case.
    platform::IniFile ini = platform::IniFile::load(home.app->paths.settingsPath);
    QCOMPARE(ini.getInt("SYSTEM", "TIMESYNC", -1), 1);
    if (ok) {
        // After OK only the port was edited, so SERVER and SSL come from stored(). The file must
        // keep no read permission for group or others.
        QCOMPARE(ini.getInt("SMTP", "PORT", -1), 2525);
        QCOMPARE(ini.getString("SMTP", "SERVER", "", 64), std::string("smtp.example.org"));
        QCOMPARE(ini.getInt("SMTP", "SSL", -1), 1);
        QCOMPARE(
            QFileInfo(home.settingsPath()).permissions() & (QFile::ReadOther | QFile::ReadGroup),
            QFile::Permissions());
    } else {
        // After Cancel there is no SMTP PORT key at all (getInt falls back to -1), and the app
        // still holds 587.
        QCOMPARE(ini.getInt("SMTP", "PORT", -1), -1);
        QCOMPARE(int(current(*home.app).port), 587);
    }
}

QTEST_MAIN(SmtpDialogTest)
#include "smtp_dialog_test.moc"
