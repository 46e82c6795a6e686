#pragma once
// The e-mail component: one message per send over SMTP, as a UTF-8 MIME message with an HTML
// body and an optional plain-text alternative.
//
// The SSL switch on means TLS with the server's certificate verified: implicit TLS on port 465,
// STARTTLS required on any other port. Off means plain SMTP. The account, when set, is used for
// SMTP AUTH and as the sender address; without an account the message is sent unauthenticated.
// The password goes only into the SMTP AUTH exchange; no error text or log line carries it.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "platform/result.h"

namespace platform {

struct MailRecipient {
    std::string name;     ///< display name, any UTF-8 text
    std::string address;  ///< bare address, no angle brackets
};

/// What one send delivers and where. Texts are UTF-8.
struct MailMessage {
    std::string senderLabel;  ///< display name of the From header
    std::string subject;
    std::optional<std::string> plainBody;  ///< with it the message is multipart/alternative
    std::string htmlBody;
    std::string server;  ///< SMTP host name or address
    std::uint16_t port = 25;
    std::string senderName;  ///< used for From when senderLabel is empty
    std::string account;     ///< login and sender address; empty: no AUTH
    std::string password;
    std::span<const MailRecipient> recipients;  ///< every one is named in To, in this order
};

class EMail {
public:
    virtual ~EMail() = default;

    /// Sends one message. timezoneWest is the local offset in seconds west of UTC (as the C
    /// library's `timezone` holds it), used for the Date header. The time-outs are in ms: the
    /// connection (including TLS) and the SMTP dialog after it. Succeeds when the server
    /// accepted the message for every recipient; a failure says why, with the transfer
    /// library's result code, kMailUnsendable or ENOMEM as its code.
    virtual Status send(const MailMessage& message, long timezoneWest, int connectTimeoutMs,
                        int transferTimeoutMs, bool ssl) = 0;
};

/// The code of a send refused before any connection: no server, no recipient, or an address
/// that cannot be used.
inline constexpr int kMailUnsendable = -1;

/// A new mail object, or null when the transfer library cannot give one. Destroying it releases
/// everything it holds.
std::unique_ptr<EMail> CreateEMail();

/// The complete message text (headers and MIME body, CR LF line ends) as send delivers it.
/// `now` stamps the Date header and the Message-ID.
std::string ComposeMailText(const MailMessage& message, std::int64_t now, long timezoneWest);

/// The address the message is sent from: the account when it is a full address, the account
/// at the SMTP server when it has no '@', "quenwick@localhost" without an account.
std::string SenderAddress(const MailMessage& message);

}  // namespace platform
