// The message text of the e-mail component: headers with RFC 2047 encoded words where a text is
// not plain ASCII, bodies in UTF-8 with base64 transfer encoding.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <random>
#include <string>
#include <string_view>

#include "platform/email.h"

namespace platform {
namespace {

constexpr std::string_view kCrLf = "\r\n";
constexpr std::string_view kBase64Alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Standard base64 with '=' padding: each full 3 bytes become 4 characters, and a tail of 1 or 2
// bytes is padded. For example, "Ma" gives v = 0x4D6100, whose 6-bit groups 19, 22, 4 make "TWE=".
std::string base64(std::string_view bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    // Stops before a tail of fewer than three bytes, which the block below pads.
    for (; i + 2 < bytes.size(); i += 3) {
        const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                           (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                           static_cast<unsigned char>(bytes[i + 2]);
        out += kBase64Alphabet[(v >> 18) & 63];
        out += kBase64Alphabet[(v >> 12) & 63];
        out += kBase64Alphabet[(v >> 6) & 63];
        out += kBase64Alphabet[v & 63];
    }
    if (i < bytes.size()) {
        unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        if (i + 1 < bytes.size())
            v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        out += kBase64Alphabet[(v >> 18) & 63];
        out += kBase64Alphabet[(v >> 12) & 63];
        out += i + 1 < bytes.size() ? kBase64Alphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

/// Body lines of at most 76 characters.
std::string base64Body(std::string_view bytes) {
    const std::string encoded = base64(bytes);
    std::string out;
    // Every line, the last one too, ends in CRLF; an empty body gives an empty string.
    for (std::size_t i = 0; i < encoded.size(); i += 76) {
        out += encoded.substr(i, 76);
        out += kCrLf;
    }
    return out;
}

// Plain here means printable ASCII only and no "=?", which a mail reader could take for the start
// of an encoded word; only such text goes into a header unencoded.
bool isPlainAscii(std::string_view text) {
    for (char c : text) {
        if (c < 0x20 || c > 0x7e)
            return false;
    }
    return text.find("=?") == std::string_view::npos;
}

/// Encoded words of at most 75 characters, folded onto continuation lines. A word never splits a
/// UTF-8 sequence, so each one decodes on its own.
std::string encodedWords(std::string_view text) {
    // 45 bytes are exactly 15 base64 groups, so only the last word can carry padding.
    constexpr std::size_t kMaxBytesPerWord = 45;  // 60 base64 characters + 12 of framing
    std::string out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = std::min(pos + kMaxBytesPerWord, text.size());
        // Moves end back off continuation bytes (10xxxxxx) so that it lands on the start of a
        // character. For example, a 3-byte character at bytes 44 to 46 moves end from 45 to 44.
        // The end > pos + 1 test keeps at least one byte per word, so the loop always advances.
        while (end < text.size() && end > pos + 1 &&
               (static_cast<unsigned char>(text[end]) & 0xc0) == 0x80) {
            --end;
        }
        // Folding: CRLF plus a space continues the header on the next line.
        if (!out.empty())
            out += "\r\n ";
        out += "=?UTF-8?B?";
        out += base64(text.substr(pos, end - pos));
        out += "?=";
        pos = end;
    }
    return out;
}

/// A display name as a quoted string when it is short plain ASCII, otherwise as encoded words.
std::string displayName(std::string_view name) {
    // In a quoted string only '"' and '\\' need escaping; longer names are encoded, and that folds
    // them over several lines.
    if (isPlainAscii(name) && name.size() <= 200) {
        std::string out = "\"";
        for (char c : name) {
            if (c == '"' || c == '\\')
                out += '\\';
            out += c;
        }
        return out + "\"";
    }
    return encodedWords(name);
}

std::string mailbox(std::string_view name, std::string_view address) {
    // Without a name, the mailbox is the bare address in angle brackets.
    if (name.empty())
        return "<" + std::string(address) + ">";
    return displayName(name) + " <" + std::string(address) + ">";
}

std::string dateHeader(std::int64_t now, long timezoneWest) {
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // Local time is UTC moved by the zone offset; formatting it with gmtime keeps the time
    // conversion free of the process's locale and zone state.
    const std::time_t local = static_cast<std::time_t>(now - timezoneWest);
    std::tm tm{};
    gmtime_r(&local, &tm);
    // timezoneWest is in seconds west of UTC. For example, -28800 gives east = 28800 and 480
    // minutes, so the suffix is "+0800" and the clock time is 8 hours ahead of UTC.
    const long east = -timezoneWest;
    const long minutes = (east < 0 ? -east : east) / 60;
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%s, %d %s %04d %02d:%02d:%02d %c%02ld%02ld",
                  kDays[tm.tm_wday], tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour,
                  tm.tm_min, tm.tm_sec, east < 0 ? '-' : '+', minutes / 60, minutes % 60);
    return buffer;
}

std::uint64_t randomBits() {
    // Each thread seeds its own engine once, so no lock is needed.
    thread_local std::mt19937_64 engine{std::random_device{}()};
    return engine();
}

std::string hex(std::uint64_t value) {
    // 16 hex digits plus the terminating NUL.
    char buffer[17];
    std::snprintf(buffer, sizeof buffer, "%016llx", static_cast<unsigned long long>(value));
    return buffer;
}

std::string textPart(std::string_view subtype, std::string_view body) {
    std::string out = "Content-Type: text/";
    out += subtype;
    out += "; charset=UTF-8\r\nContent-Transfer-Encoding: base64\r\n\r\n";
    out += base64Body(body);
    return out;
}

}  // namespace

// Without an account, a fixed local address is used; an account without '@' is taken as a user on
// the SMTP server. Every result contains '@'.
std::string SenderAddress(const MailMessage& message) {
    if (message.account.empty())
        return "quenwick@localhost";
    if (message.account.find('@') != std::string::npos)
        return message.account;
    return message.account + "@" + message.server;
}

std::string ComposeMailText(const MailMessage& message, std::int64_t now, long timezoneWest) {
    const std::string from = SenderAddress(message);
    // The text after the first '@'. It is empty when the address ends in '@', and the Message-ID
    // below then uses localhost.
    const std::string domain = from.substr(from.find('@') + 1);
    const std::string& label =
        message.senderLabel.empty() ? message.senderName : message.senderLabel;

    std::string out;
    out += "Date: " + dateHeader(now, timezoneWest) + "\r\n";
    out += "From: " + mailbox(label, from) + "\r\n";
    // An empty recipient list still gives a valid To header, the empty group.
    if (message.recipients.empty()) {
        out += "To: undisclosed-recipients:;\r\n";
    } else {
        out += "To: ";
        for (std::size_t i = 0; i < message.recipients.size(); ++i) {
            if (i > 0)
                out += ",\r\n ";
            out += mailbox(message.recipients[i].name, message.recipients[i].address);
        }
        out += "\r\n";
    }
    out += "Subject: ";
    // Long subjects are encoded even when plain, because encodedWords folds them across lines.
    out += isPlainAscii(message.subject) && message.subject.size() <= 900
               ? message.subject
               : encodedWords(message.subject);
    out += "\r\n";
    // Built from the send time in seconds and 64 random bits.
    out += "Message-ID: <" + std::to_string(now) + "." + hex(randomBits()) + "@" +
           (domain.empty() ? "localhost" : domain) + ">\r\n";
    out += "MIME-Version: 1.0\r\n";

    // Without a plain-text body, the message is a single HTML part.
    if (!message.plainBody) {
        out += textPart("html", message.htmlBody);
        return out;
    }
    // '=' and '_' never occur in base64 lines, so the boundary cannot appear inside a part.
    const std::string boundary = "=_quenwick_" + hex(randomBits());
    out += "Content-Type: multipart/alternative; boundary=\"" + boundary + "\"\r\n\r\n";
    // In multipart/alternative the last part is the preferred one, so the HTML part follows the
    // plain text.
    out += "--" + boundary + "\r\n" + textPart("plain", *message.plainBody);
    out += "--" + boundary + "\r\n" + textPart("html", message.htmlBody);
    out += "--" + boundary + "--\r\n";
    return out;
}

}  // namespace platform
