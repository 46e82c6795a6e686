#include "quenwick/alarm_email.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <span>

#include "quenwick/db_connection.h"
#include "quenwick/server_app.h"
#include "quenwick/store_session.h"

namespace quenwick {
namespace {

constexpr const char* kSenderLabel = "Quenwick";
constexpr const char* kAlarmSubjectWithoutDescription = "Quenwick Alarm";

/// Seconds west of UTC of the local standard time, as the Date header wants it.
long timezoneWest() {
    tzset();
    return timezone;
}

/// Position of the terminator of the entry at the start of `rest`, or npos.
std::size_t entryEnd(std::string_view rest) {
    const std::size_t cr = rest.find('\r');
    return cr != std::string_view::npos ? cr : rest.find('\n');
}

std::string_view skipBreaks(std::string_view rest) {
    const std::size_t next = rest.find_first_not_of(" \t\r\n");
    return next == std::string_view::npos ? std::string_view{} : rest.substr(next);
}

/// The status column has a 3-byte character set: an update that does not fit fails and would leave
/// the row queued, to be sent again a second later. Error texts of the mail component are ASCII;
/// a server reply with anything else is made ASCII so that the update always fits.
std::string statusText(std::string_view error) {
    std::string out;
    for (char c : error)
        out += (c >= 0x20 && c <= 0x7e) ? c : '?';
    return out;
}

platform::MailMessage baseMessage(const SmtpSettings& smtp) {
    platform::MailMessage message;
    message.senderLabel = kSenderLabel;
    message.senderName = kSenderLabel;
    message.server = smtp.server;
    message.port = smtp.port;
    message.account = smtp.account;
    message.password = smtp.password;
    return message;
}

}  // namespace

std::vector<platform::MailRecipient> SplitRecipientLists(std::string_view addresses,
                                                         std::string_view names, int maximum) {
    std::vector<platform::MailRecipient> recipients;
    while (static_cast<int>(recipients.size()) < maximum) {
        const std::size_t addressEnd = entryEnd(addresses);
        const std::size_t nameEnd = entryEnd(names);
        if (addressEnd == std::string_view::npos || nameEnd == std::string_view::npos)
            break;
        recipients.push_back(
            {std::string(names.substr(0, nameEnd)), std::string(addresses.substr(0, addressEnd))});
        addresses = skipBreaks(addresses.substr(addressEnd + 1));
        names = skipBreaks(names.substr(nameEnd + 1));
    }
    return recipients;
}

void DispatchOneAlarmEmail(DbConnection& db, ServerApp& app, EMailFactory createEMail) {
    const Claimant self{app.serverName, app.system.claimLeaseSeconds};
    // A select that failed is tried again on the next pass.
    const auto next = db.NextAlarmEmail(app.clock.now());
    if (!next || !*next)
        return;
    const PendingAlarmEmail* row = &**next;
    if (!isPresent(row->id) || !isPresent(row->receiverEmails) || !isPresent(row->receiverNames))
        return;
    const std::int32_t alarmId = fieldToInt(row->id);
    // Another server sharing the database may have picked the same row: only the one whose
    // claim went through sends it.
    if (!db.ClaimAlarmEmail(alarmId, self, app.clock.now()))
        return;
    const std::vector<platform::MailRecipient> recipients =
        SplitRecipientLists(*row->receiverEmails, *row->receiverNames, kMaxAlarmEmailRecipients);

    SmtpSettings smtp;
    {
        std::lock_guard lock(app.smtpLock);
        smtp = app.smtp;
    }
    platform::MailMessage message = baseMessage(smtp);
    message.subject = row->description ? *row->description : kAlarmSubjectWithoutDescription;
    message.htmlBody = row->content.value_or("");
    message.recipients = recipients;

    std::unique_ptr<platform::EMail> mail = createEMail();
    if (!mail) {
        // The row stays queued and is tried again on the next pass, by whichever server.
        db.ReleaseClaim(ClaimKind::AlarmEmail, alarmId, self.server);
        return;
    }
    const platform::Status sent = mail->send(message, timezoneWest(), kMailConnectTimeoutMs,
                                             kMailTransferTimeoutMs, smtp.ssl);
    const std::string status = sent ? "SUCCESS" : statusText(sent.error().message);
    mail.reset();

    // The claim goes only once the outcome is stored: a server that claims the row after that
    // finds it answered. An outcome that could not be stored keeps the claim to its lease's
    // end, so that the row is not sent again at once.
    if (db.StoreAlarmEmailOutcome(alarmId, app.clock.now(), sent ? 1 : 2, status))
        db.ReleaseClaim(ClaimKind::AlarmEmail, alarmId, self.server);
    ++(sent ? app.emailsSent : app.emailsFailed);
}

void AlarmEmailThread(ServerApp& app) {
    StoreSession store(app.database, app.databaseStatus, app.clock);
    std::time_t lastHeartbeat = 0;
    while (!app.stopRequested.load()) {
        app.emailProgress.beat();
        if (DbConnection* db = store.get()) {
            // The other servers sharing the database learn from it that this one still holds
            // its loggers. A slow mail server holds this thread for at most the send's time-outs,
            // far less than the heartbeats another server lets pass before it counts this one
            // as gone.
            const std::time_t now = app.clock.now();
            if (now - lastHeartbeat >= kServerHeartbeatSeconds || now < lastHeartbeat) {
                if (db->Heartbeat(app.serverName, now, app.serialOk.load()))
                    lastHeartbeat = now;
            }
            DispatchOneAlarmEmail(*db, app);
        }
        // One row a second; a second's pause is far inside what the watchdog allows a thread.
        app.clock.sleepMs(1000);
        app.emailProgress.beat();
    }
    // An orderly stop: this server's loggers are free at once for a server that starts now.
    // One that fails leaves them to be freed when this server's heartbeat grows old.
    if (DbConnection* db = store.current())
        (void)db->ForgetServer(app.serverName);
}

bool SendTestEmail(DbConnection& db, MessageSink& owner, const SmtpSettings& settings,
                   EMailFactory createEMail) {
    platform::MailMessage message = baseMessage(settings);
    message.subject = kTestEmailSubject;
    message.plainBody = kTestEmailText;
    message.htmlBody = kTestEmailText;

    // Without the administrators there is no one to write to; saying "success" would hide it.
    const auto rows = db.SelectTestRecipients();
    if (!rows) {
        owner.showMessage(kTestEmailNoAdministratorsText, kTestEmailFailedCaption);
        return false;
    }
    std::vector<platform::MailRecipient> recipients;
    for (const TestRecipientRow& r : *rows) {
        if (isPresent(r.name) && isPresent(r.email))
            recipients.push_back({*r.name, *r.email});
    }

    std::unique_ptr<platform::EMail> mail = createEMail();
    if (!mail)
        return false;
    const std::span<const platform::MailRecipient> all(recipients);
    std::size_t sent = 0;
    while (sent < all.size()) {
        const std::size_t batch = std::min<std::size_t>(kTestEmailBatch, all.size() - sent);
        message.recipients = all.subspan(sent, batch);
        if (const platform::Status done = mail->send(message, timezoneWest(), kMailConnectTimeoutMs,
                                                     kMailTransferTimeoutMs, settings.ssl);
            !done) {
            owner.showMessage(done.error().message, kTestEmailFailedCaption);
            break;
        }
        sent += batch;
    }
    mail.reset();

    if (sent < all.size())
        return false;
    owner.showMessage(kTestEmailSuccessText, kTestEmailSuccessCaption);
    return true;
}

bool RunTestEmail(const DatabaseSettings& database, MessageSink& owner,
                  const SmtpSettings& settings, EMailFactory createEMail) {
    DbConnection db;
    if (const platform::Status opened = db.Open(database); !opened) {
        // The text names the client library's number; a failure found before any attempt
        // (settings that cannot be used) shows as 0.
        const unsigned errorNumber = static_cast<unsigned>(std::max(opened.error().code, 0));
        char text[160];
        std::snprintf(text, sizeof text, kTestEmailNoDatabaseFormat, errorNumber);
        owner.showMessage(text, kTestEmailFailedCaption);
        return false;
    }
    return SendTestEmail(db, owner, settings, createEMail);
}

}  // namespace quenwick
