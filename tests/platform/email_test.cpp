// The e-mail component against a real SMTP server on loopback. The received message is decoded by
// an independent MIME parser in the sink, so these tests check what a mail client would show.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/email.h"
#include "process.h"
#include "smtp_sink.h"

namespace {

using mailtest::Json;
using mailtest::SinkOptions;
using mailtest::SmtpSink;
using mailtest::texts;
using platform::MailMessage;
using platform::MailRecipient;

const std::vector<MailRecipient> kTwoRecipients = {{"Alice", "alice@example.com"},
                                                   {"Bob", "bob@example.com"}};

MailMessage messageTo(std::uint16_t port, const std::vector<MailRecipient>& recipients) {
    MailMessage m;
    m.senderLabel = "Quenwick";
    m.senderName = "Quenwick";
    m.subject = "Quenwick Sensor Alarm";
    m.htmlBody = "<p>Channel 1: 31.5 C, high limit 30.0 C</p>";
    m.server = "127.0.0.1";
    m.port = port;
    m.recipients = recipients;
    return m;
}

struct Sent {
    bool ok = false;
    std::string error;
};

Sent sendOnce(const MailMessage& m, bool ssl = false, int connectMs = 3000,
              int transferMs = 10000) {
    auto mail = platform::CreateEMail();
    if (!mail)
        return {false, "no mail object"};
    Sent s;
    const platform::Status sent = mail->send(m, 0, connectMs, transferMs, ssl);
    s.ok = sent.ok();
    if (!sent)
        s.error = sent.error().message;
    return s;
}

std::vector<std::pair<std::string, std::string>> mailboxes(const Json& array) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const Json& item : array.items)
        out.emplace_back(item[0].text, item[1].text);
    return out;
}

#define START_SINK(sink) ASSERT_TRUE((sink).running()) << (sink).error();

// Each recipient name needs different handling: non-ASCII text, a quote and comma that would split
// an unquoted address list, and an empty name that must come back as a bare address.
TEST(EMail, DeliversToEveryRecipientInOrderUnderTheirNames) {
    SmtpSink sink;
    START_SINK(sink);
    const std::vector<MailRecipient> recipients = {
        {"Alice Smith", "alice@example.com"},
        {"张三", "zhang.san@example.cn"},
        {"O\"Brien, Pat", "pat@example.org"},
        {"", "unnamed@example.org"},
    };
    // The subject mixes Chinese text with ASCII, and the body holds an HTML entity next to
    // non-ASCII text, so both have to be encoded and then decoded unchanged by the sink's parser.
    MailMessage m = messageTo(sink.port(), recipients);
    m.subject = "Quenwick 冷库一号(A000000001) Sensor Alarm";
    m.htmlBody = "<p>通道1: 31.5 &deg;C</p><p>Channel 2: normal</p>";

    const Sent sent = sendOnce(m);
    ASSERT_TRUE(sent.ok) << sent.error;
    EXPECT_EQ(sent.error, "");

    // The sink reports each accepted message as JSON with the SMTP envelope (mail_from, rcpt_tos,
    // login), the raw text and the headers and parts as its MIME parser decoded them.
    const std::vector<Json> received = sink.messages();
    ASSERT_EQ(received.size(), 1u);
    const Json& r = received[0];
    // With no account set, the envelope sender is quenwick@localhost, the same default that
    // SenderAddress gives for an empty account at the end of this file.
    EXPECT_EQ(r["mail_from"].text, "quenwick@localhost");
    // The envelope carries each address exactly once, in the order the recipients were given.
    EXPECT_EQ(texts(r["rcpt_tos"]),
              (std::vector<std::string>{"alice@example.com", "zhang.san@example.cn",
                                        "pat@example.org", "unnamed@example.org"}));
    // A null login means the sink saw no AUTH command.
    EXPECT_TRUE(r["login"].isNull());
    const Json& p = r["parsed"];
    // Display names must decode to exactly the strings that were given, so the quote and comma
    // inside "O\"Brien, Pat" have to be quoted rather than read as a second mailbox.
    EXPECT_EQ(mailboxes(p["to"]), (std::vector<std::pair<std::string, std::string>>{
                                      {"Alice Smith", "alice@example.com"},
                                      {"张三", "zhang.san@example.cn"},
                                      {"O\"Brien, Pat", "pat@example.org"},
                                      {"", "unnamed@example.org"}}));
    EXPECT_EQ(
        mailboxes(p["from"]),
        (std::vector<std::pair<std::string, std::string>>{{"Quenwick", "quenwick@localhost"}}));
    EXPECT_EQ(p["subject"].text, m.subject);
    // With only an HTML body the message is a single text/html part, not multipart.
    EXPECT_EQ(p["content_type"].text, "text/html");
    ASSERT_EQ(p["parts"].size(), 1u);
    EXPECT_EQ(p["parts"][0]["charset"].text, "utf-8");
    EXPECT_EQ(p["parts"][0]["body"].text, m.htmlBody);
    // Date and Message-ID only have to be present here; the exact Date format is checked by
    // EMailDate below.
    EXPECT_NE(p["date"].text, "");
    EXPECT_NE(p["message_id"].text, "");
    // An empty defects list means the parser found nothing malformed in the headers or the MIME
    // structure.
    EXPECT_EQ(p["defects"].size(), 0u);
}

TEST(EMail, PlainBodyMakesMultipartAlternative) {
    SmtpSink sink;
    START_SINK(sink);
    MailMessage m = messageTo(sink.port(), kTwoRecipients);
    // The CRLF inside the plain body has to survive encoding as a real line break.
    m.plainBody = "Channel 1: 31.5 C\r\nsecond line";
    const Sent sent = sendOnce(m);
    ASSERT_TRUE(sent.ok) << sent.error;

    const std::vector<Json> received = sink.messages();
    ASSERT_EQ(received.size(), 1u);
    const Json& p = received[0]["parsed"];
    // Adding a plain body switches the message to multipart/alternative, with the plain part first
    // and the HTML part second.
    EXPECT_EQ(p["content_type"].text, "multipart/alternative");
    ASSERT_EQ(p["parts"].size(), 2u);
    EXPECT_EQ(p["parts"][0]["type"].text, "text/plain");
    EXPECT_EQ(p["parts"][0]["body"].text, *m.plainBody);
    EXPECT_EQ(p["parts"][1]["type"].text, "text/html");
    EXPECT_EQ(p["parts"][1]["body"].text, m.htmlBody);
    EXPECT_EQ(p["defects"].size(), 0u);
}

TEST(EMail, LongHeadersFoldAndDecodeBack) {
    SmtpSink sink;
    START_SINK(sink);
    // Each name repetition is 9 bytes of Chinese, 1 space, "Administrator" and 1 space, 24 bytes
    // in all, so 12 repetitions give 288 bytes per name and 50 such names make a To header far
    // longer than one line.
    std::string longName, longSubject;
    for (int i = 0; i < 12; ++i)
        longName += "管理员 Administrator ";
    for (int i = 0; i < 40; ++i)
        longSubject += "报警 Alarm =?x?= ";
    std::vector<MailRecipient> recipients;
    for (int i = 0; i < 50; ++i) {
        recipients.push_back({longName + std::to_string(i), "a" + std::to_string(i) + "@x.org"});
    }
    MailMessage m = messageTo(sink.port(), recipients);
    m.subject = longSubject;
    std::string html;
    // About 10 KB of HTML with no newline at all, so any line limit in the message has to come
    // from how the body is encoded.
    for (int i = 0; i < 400; ++i)
        html += "<p>Zeile " + std::to_string(i) + " — 温度</p>";
    m.htmlBody = html;

    const Sent sent = sendOnce(m);
    ASSERT_TRUE(sent.ok) << sent.error;
    const std::vector<Json> received = sink.messages();
    ASSERT_EQ(received.size(), 1u);
    const Json& p = received[0]["parsed"];
    EXPECT_EQ(p["subject"].text, longSubject);
    ASSERT_EQ(p["to"].size(), 50u);
    // The last recipient's name must still decode whole after folding.
    EXPECT_EQ(p["to"][49][0].text, longName + "49");
    EXPECT_EQ(p["parts"][0]["body"].text, html);
    EXPECT_EQ(p["defects"].size(), 0u);

    // Measures every CRLF-terminated line of the raw message: start moves past each CRLF, so the
    // length excludes the terminator, and text after the final CRLF is not counted.
    const std::string& raw = received[0]["raw"].text;
    std::size_t start = 0, longest = 0;
    for (std::size_t end; (end = raw.find("\r\n", start)) != std::string::npos; start = end + 2) {
        longest = std::max(longest, end - start);
    }
    // 998 is the line-length limit of RFC 5322, not counting the CRLF.
    EXPECT_LE(longest, 998u);
}

TEST(EMail, AccountAuthenticatesAndIsTheSender) {
    // With authRequired set, the sink refuses mail from a session that has not logged in.
    SmtpSink sink({.user = "alarm@example.com", .password = "s3cret", .authRequired = true});
    START_SINK(sink);
    MailMessage m = messageTo(sink.port(), kTwoRecipients);
    m.account = "alarm@example.com";
    m.password = "s3cret";
    const Sent sent = sendOnce(m);
    ASSERT_TRUE(sent.ok) << sent.error;

    const std::vector<Json> received = sink.messages();
    ASSERT_EQ(received.size(), 1u);
    // The account becomes the login, the envelope sender and the From address, while the display
    // name stays the sender name "Quenwick".
    EXPECT_EQ(received[0]["login"].text, "alarm@example.com");
    EXPECT_EQ(received[0]["mail_from"].text, "alarm@example.com");
    EXPECT_EQ(
        mailboxes(received[0]["parsed"]["from"]),
        (std::vector<std::pair<std::string, std::string>>{{"Quenwick", "alarm@example.com"}}));
}

TEST(EMail, WithoutAccountNoAuthIsAttempted) {
    // The server offers AUTH but does not insist: a message without account goes through
    // unauthenticated.
    SmtpSink sink({.user = "alarm@example.com", .password = "s3cret"});
    START_SINK(sink);
    const Sent sent = sendOnce(messageTo(sink.port(), kTwoRecipients));
    ASSERT_TRUE(sent.ok) << sent.error;
    const std::vector<Json> received = sink.messages();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_TRUE(received[0]["login"].isNull());
}

// The sink rejects only Bob, yet the whole send fails, and the same mail object is then reused for
// a second send.
TEST(EMail, FailureSaysWhyAndTheSameObjectSendsAgain) {
    SmtpSink sink({.reject = {"bob@example.com"}});
    START_SINK(sink);
    auto mail = platform::CreateEMail();
    ASSERT_TRUE(mail);
    const platform::Status refused =
        mail->send(messageTo(sink.port(), kTwoRecipients), 0, 3000, 10000, false);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message, "");
    // A positive code is expected, alongside the message text, for an SMTP refusal.
    EXPECT_GT(refused.error().code, 0) << "the transfer library's code of the refusal";
    const std::vector<MailRecipient> alice = {kTwoRecipients[0]};
    const platform::Status sent = mail->send(messageTo(sink.port(), alice), 0, 3000, 10000, false);
    EXPECT_TRUE(sent) << sent.error().message;
    // Only the second send arrived, so the refused send delivered nothing, not even to Alice.
    EXPECT_EQ(sink.messages().size(), 1u);
}

TEST(EMail, SslSwitchVerifiesTheServersCertificate) {
    // The test needs the openssl tool to make a throwaway certificate, so it is skipped without
    // it.
    if (::access("/usr/bin/openssl", X_OK) != 0)
        GTEST_SKIP() << "/usr/bin/openssl is missing";
    mailtest::TempDirectory dir;
    const std::string cert = dir.path() + "/cert.pem", key = dir.path() + "/key.pem";
    // Creates a self-signed P-256 certificate valid for one day whose CN is the loopback address
    // the messages are sent to.
    const auto made = testsupport::runCommand(
        "/usr/bin/openssl",
        {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
         "-days", "1", "-subj", "/CN=127.0.0.1", "-keyout", key, "-out", cert});
    ASSERT_EQ(made.exitCode, 0) << made.errors;
    // Giving the sink a certificate and key makes it offer STARTTLS.
    SmtpSink sink({.tlsCert = cert, .tlsKey = key});
    START_SINK(sink);

    // Off: plain SMTP although the server offers STARTTLS. On: the self-signed certificate is
    // refused before anything is sent.
    const Sent plain = sendOnce(messageTo(sink.port(), kTwoRecipients), false);
    EXPECT_TRUE(plain.ok) << plain.error;
    const Sent tls = sendOnce(messageTo(sink.port(), kTwoRecipients), true);
    EXPECT_FALSE(tls.ok);
    EXPECT_NE(tls.error.find("certificate"), std::string::npos) << tls.error;
    // Only the plain send reached the sink.
    EXPECT_EQ(sink.messages().size(), 1u);
}

// Each failure gives false, an error text naming the cause and no delivered message.
struct FailureCase {
    // The name shows as the test's name through the lambda given to INSTANTIATE_TEST_SUITE_P and
    // through PrintTo.
    const char* name;
    SinkOptions sink;
    bool serverDown = false;    // send to a port where nothing listens
    bool serverSilent = false;  // send to a port that never answers
    std::string account, password;
    bool ssl = false;
    std::vector<MailRecipient> recipients = kTwoRecipients;
    // Every one of these substrings has to appear in the error text.
    std::vector<std::string> errorMentions;
    // Defaults used by all cases except ServerSilent, which shortens both timeouts so it ends
    // quickly.
    int connectTimeoutMs = 3000, transferTimeoutMs = 10000;
};

// Test names and failure messages show the case by its name.
void PrintTo(const FailureCase& c, std::ostream* os) {
    *os << c.name;
}

class EMailFailure : public testing::TestWithParam<FailureCase> {};

TEST_P(EMailFailure, ReportsWhy) {
    const FailureCase& c = GetParam();
    SmtpSink sink(c.sink);
    START_SINK(sink);
    // The listener is created for every case, but its port is used only when serverSilent is set.
    mailtest::SilentListener silent;
    std::uint16_t port = sink.port();
    if (c.serverDown)
        port = mailtest::refusedPort();
    if (c.serverSilent)
        port = silent.port();

    MailMessage m = messageTo(port, c.recipients);
    m.account = c.account;
    m.password = c.password;
    const Sent sent = sendOnce(m, c.ssl, c.connectTimeoutMs, c.transferTimeoutMs);
    EXPECT_FALSE(sent.ok);
    EXPECT_NE(sent.error, "");
    for (const std::string& mention : c.errorMentions) {
        EXPECT_NE(sent.error.find(mention), std::string::npos)
            << "\"" << mention << "\" not in: " << sent.error;
    }
    // The error text must never contain the password that was sent.
    if (!c.password.empty()) {
        EXPECT_EQ(sent.error.find(c.password), std::string::npos);
    }
    // For the down and silent cases the sink was never contacted, so the count of zero holds for
    // those too.
    EXPECT_EQ(sink.messages().size(), 0u);
}

// Each case reaches a different stage: connect, timeout, RCPT refusal, missing or wrong AUTH, no
// STARTTLS on a sink without a certificate, an empty list, and an address with CRLF and a second
// RCPT command that must be refused as an address rather than reach the SMTP dialogue.
INSTANTIATE_TEST_SUITE_P(
    Cases, EMailFailure,
    testing::Values(
        FailureCase{.name = "ServerDown", .serverDown = true, .errorMentions = {"connect"}},
        FailureCase{.name = "ServerSilent",
                    .serverSilent = true,
                    .errorMentions = {"timed out"},
                    .connectTimeoutMs = 200,
                    .transferTimeoutMs = 300},
        FailureCase{.name = "RecipientRejected",
                    .sink = {.reject = {"bob@example.com"}},
                    .errorMentions = {"550", "Recipient address rejected"}},
        FailureCase{
            .name = "AuthRequiredWithoutAccount",
            .sink = {.user = "alarm@example.com", .password = "s3cret", .authRequired = true},
            .errorMentions = {"530"}},
        FailureCase{
            .name = "WrongPassword",
            .sink = {.user = "alarm@example.com", .password = "s3cret", .authRequired = true},
            .account = "alarm@example.com",
            .password = "wrong-Pa55",
            .errorMentions = {"535"}},
        FailureCase{
            .name = "SslSwitchRequiresStartTls", .ssl = true, .errorMentions = {"STARTTLS"}},
        FailureCase{.name = "NoRecipients", .recipients = {}, .errorMentions = {"recipient"}},
        FailureCase{.name = "AddressThatWouldExtendTheCommand",
                    .recipients = {{"Eve", "eve@example.com>\r\nRCPT TO:<mallory@example.com"}},
                    .errorMentions = {"address"}}),
    [](const testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

struct DateCase {
    const char* name;
    // Seconds west of UTC, so east is negative: -28800 turns 22:13:20 UTC into 06:13:20 the next
    // day, shown as +0800.
    long timezoneWest;
    const char* expected;
};

void PrintTo(const DateCase& c, std::ostream* os) {
    *os << c.name;
}

class EMailDate : public testing::TestWithParam<DateCase> {};

TEST_P(EMailDate, HeaderCarriesLocalTimeAndOffset) {
    MailMessage m;
    m.server = "mail.example.com";
    // The mail text is composed offline at the fixed time 1700000000, which is 22:13:20 UTC on 14
    // November 2023; -19800 shows that half-hour zones keep their minutes, giving +0530 and
    // 03:43:20.
    const std::string text = platform::ComposeMailText(m, 1700000000, GetParam().timezoneWest);
    EXPECT_NE(text.find(std::string("Date: ") + GetParam().expected + "\r\n"), std::string::npos)
        << text;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EMailDate,
    testing::Values(DateCase{"Utc", 0, "Tue, 14 Nov 2023 22:13:20 +0000"},
                    DateCase{"EastOfUtc", -28800, "Wed, 15 Nov 2023 06:13:20 +0800"},
                    DateCase{"WestOfUtc", 18000, "Tue, 14 Nov 2023 17:13:20 -0500"},
                    DateCase{"HalfHour", -19800, "Wed, 15 Nov 2023 03:43:20 +0530"}),
    [](const testing::TestParamInfo<DateCase>& info) { return std::string(info.param.name); });

TEST(EMail, SenderAddressFollowsTheAccount) {
    struct Case {
        const char* account;
        const char* expected;
    };
    for (const Case& c :
         {Case{"", "quenwick@localhost"}, Case{"alarm@example.com", "alarm@example.com"},
          Case{"alarm", "alarm@mail.example.com"}}) {
        SCOPED_TRACE(c.account);
        MailMessage m;
        m.server = "mail.example.com";
        m.account = c.account;
        EXPECT_EQ(platform::SenderAddress(m), c.expected);
    }
}

}  // namespace
