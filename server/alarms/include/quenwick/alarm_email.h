#pragma once
// Alarm e-mail dispatch: the queued rows of to_alarm_email leave one per second through the
// e-mail component, and each row records its outcome. The SMTP dialog's test e-mail goes through
// the same component to every administrator with a valid address.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/email.h"

namespace quenwick {

struct ServerApp;
struct SmtpSettings;
struct DatabaseSettings;
class DbConnection;

inline constexpr int kMaxAlarmEmailRecipients = 50;
inline constexpr int kTestEmailBatch = 20;
inline constexpr int kMailConnectTimeoutMs = 3000;
inline constexpr int kMailTransferTimeoutMs = 10000;

inline constexpr const char* kTestEmailSubject = "Quenwick EMail Test";
inline constexpr const char* kTestEmailText =
    "This is a test email, if you got this email, it means the Quenwick EMail Alarm System is "
    "working.";
inline constexpr const char* kTestEmailSuccessText =
    "Send EMail Success, please check your new emails.";
inline constexpr const char* kTestEmailSuccessCaption = "提示";
inline constexpr const char* kTestEmailFailedCaption = "Send EMail Failed";
inline constexpr const char* kTestEmailNoDatabaseFormat =
    "Cannot open the database (error %u): the administrators cannot be read, no e-mail was sent.";
inline constexpr const char* kTestEmailNoAdministratorsText =
    "Cannot read the administrators from the database, no e-mail was sent.";

/// Where the test e-mail reports: the SMTP dialog shows a message box, the terminal prints.
class MessageSink {
public:
    virtual ~MessageSink() = default;
    /// An information message with its caption.
    virtual void showMessage(const std::string& text, const std::string& caption) = 0;
};

/// Makes the mail object for one attempt; tests may pass their own.
using EMailFactory = std::unique_ptr<platform::EMail> (*)();

/// Walks the two recipient lists of a row together: each entry ends at the first CR of the rest
/// of its list, or at the first LF when the rest has no CR; blanks, tabs, CR and LF after a
/// terminator are skipped. The walk stops when either list has no further terminator (so an
/// unterminated last entry is not used) or after `maximum` recipients.
std::vector<platform::MailRecipient> SplitRecipientLists(std::string_view addresses,
                                                         std::string_view names, int maximum);

/// Sends the next queued row, if there is one, and stores its outcome: 1 and "SUCCESS", or 2 and
/// the mail component's error text. A row is never retried after a send, but stays queued when
/// no mail object can be made. Reads app.smtp under app.smtpLock.
void DispatchOneAlarmEmail(DbConnection& db, ServerApp& app,
                           EMailFactory createEMail = platform::CreateEMail);

/// Sends the queued alarm e-mails, one per second, until app.stopRequested is set.
void AlarmEmailThread(ServerApp& app);

/// The SMTP dialog's test: sends the test text in batches of at most 20 administrators with
/// `settings` (the dialog's values, saved or not) and reports through `owner`: a failure message
/// when the connection is closed or the administrators cannot be read, the mail component's
/// error text after a failed batch (later batches are not sent), or the success message. True
/// when every batch was sent, which includes having no administrator at all.
bool SendTestEmail(DbConnection& db, MessageSink& owner, const SmtpSettings& settings,
                   EMailFactory createEMail = platform::CreateEMail);

/// Opens its own connection with `database` and runs SendTestEmail; a database that cannot be
/// opened is reported through `owner` as a failure. Blocks for the connection and the mail
/// transfer: callers with a window run it off the window thread.
bool RunTestEmail(const DatabaseSettings& database, MessageSink& owner,
                  const SmtpSettings& settings, EMailFactory createEMail = platform::CreateEMail);

}  // namespace quenwick
