// The e-mail component's transport: one SMTP transaction per send.

#include <curl/curl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/email.h"

namespace platform {
namespace {

/// An address goes into the envelope between angle brackets; anything that could end or extend
/// the SMTP command line is refused before a connection is made.
bool isUsableAddress(std::string_view address) {
    if (address.empty())
        return false;
    return std::none_of(address.begin(), address.end(), [](char c) {
        return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f || c == '<' || c == '>';
    });
}

/// The name this host gives in EHLO, when it is a plain host name.
std::string heloDomain() {
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0')
        return {};
    for (const char* p = name; *p != '\0'; ++p) {
        const char c = *p;
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '.')) {
            return {};
        }
    }
    return name;
}

struct Upload {
    const std::string* text;
    std::size_t offset = 0;
};

std::size_t readUpload(char* buffer, std::size_t size, std::size_t count, void* user) {
    auto* upload = static_cast<Upload*>(user);
    const std::size_t n = std::min(size * count, upload->text->size() - upload->offset);
    std::memcpy(buffer, upload->text->data() + upload->offset, n);
    upload->offset += n;
    return n;
}

bool isErrorReply(std::string_view reply) {
    return reply.size() >= 3 && (reply[0] == '4' || reply[0] == '5') &&
           std::isdigit(static_cast<unsigned char>(reply[1])) &&
           std::isdigit(static_cast<unsigned char>(reply[2]));
}

/// Keeps the server's last error reply line (4xx or 5xx); the QUIT after a failure would hide it
/// behind "221". Only what the server says is looked at: the lines this side sends include the
/// AUTH exchange and are never stored.
int watchDialog(CURL*, curl_infotype type, char* data, std::size_t size, void* user) {
    if (type != CURLINFO_HEADER_IN)
        return 0;
    std::string_view text(data, size);
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        if (isErrorReply(line))
            *static_cast<std::string*>(user) = std::string(line);
        if (end == std::string_view::npos)
            break;
        text.remove_prefix(end + 1);
    }
    return 0;
}

class CurlEMail final : public EMail {
public:
    explicit CurlEMail(CURL* curl) : curl_(curl) {}
    ~CurlEMail() override { curl_easy_cleanup(curl_); }
    CurlEMail(const CurlEMail&) = delete;
    CurlEMail& operator=(const CurlEMail&) = delete;

    Status send(const MailMessage& message, long timezoneWest, int connectTimeoutMs,
                int transferTimeoutMs, bool ssl) override;

private:
    CURL* curl_;
};

Error unsendable(std::string text) {
    return {kMailUnsendable, std::move(text)};
}

Status CurlEMail::send(const MailMessage& message, long timezoneWest, int connectTimeoutMs,
                       int transferTimeoutMs, bool ssl) {
    if (message.server.empty())
        return unsendable("No SMTP server is set");
    if (message.recipients.empty())
        return unsendable("No recipients");
    const std::string from = SenderAddress(message);
    if (!isUsableAddress(from))
        return unsendable("Invalid sender address \"" + from + "\"");
    for (const MailRecipient& r : message.recipients) {
        if (!isUsableAddress(r.address)) {
            return unsendable("Invalid recipient address \"" + r.address + "\"");
        }
    }

    // Port 465 speaks TLS from the first byte; every other port starts in plain text and, with
    // the switch on, must upgrade through STARTTLS before anything else is sent.
    const bool implicitTls = ssl && message.port == 465;
    std::string host = message.server;
    if (host.find(':') != std::string::npos && host.front() != '[')
        host = "[" + host + "]";
    const std::string url = std::string(implicitTls ? "smtps://" : "smtp://") + host + ":" +
                            std::to_string(message.port) + "/" + heloDomain();

    const std::string text = ComposeMailText(message, std::time(nullptr), timezoneWest);
    Upload upload{&text};
    const std::string mailFrom = "<" + from + ">";
    curl_slist* rcpt = nullptr;
    for (const MailRecipient& r : message.recipients) {
        curl_slist* grown = curl_slist_append(rcpt, ("<" + r.address + ">").c_str());
        if (grown == nullptr) {
            curl_slist_free_all(rcpt);
            return Error{ENOMEM, "Out of memory"};
        }
        rcpt = grown;
    }

    char errorBuffer[CURL_ERROR_SIZE] = {};
    std::string errorReply;
    curl_easy_reset(curl_);
    curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl_, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
    curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl_, CURLOPT_ERRORBUFFER, errorBuffer);
    curl_easy_setopt(curl_, CURLOPT_VERBOSE, 1L);
    curl_easy_setopt(curl_, CURLOPT_DEBUGFUNCTION, watchDialog);
    curl_easy_setopt(curl_, CURLOPT_DEBUGDATA, &errorReply);
    curl_easy_setopt(curl_, CURLOPT_USE_SSL,
                     static_cast<long>(ssl ? CURLUSESSL_ALL : CURLUSESSL_NONE));
    curl_easy_setopt(curl_, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl_, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!message.account.empty()) {
        curl_easy_setopt(curl_, CURLOPT_USERNAME, message.account.c_str());
        curl_easy_setopt(curl_, CURLOPT_PASSWORD, message.password.c_str());
    }
    if (connectTimeoutMs > 0) {
        curl_easy_setopt(curl_, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connectTimeoutMs));
    }
    if (transferTimeoutMs > 0) {
        // The whole-transfer limit counts the connection too; the dialog keeps its full share.
        const long total = static_cast<long>(std::max(connectTimeoutMs, 0)) + transferTimeoutMs;
        curl_easy_setopt(curl_, CURLOPT_TIMEOUT_MS, total);
    }
    curl_easy_setopt(curl_, CURLOPT_MAIL_FROM, mailFrom.c_str());
    curl_easy_setopt(curl_, CURLOPT_MAIL_RCPT, rcpt);
    curl_easy_setopt(curl_, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(curl_, CURLOPT_READFUNCTION, readUpload);
    curl_easy_setopt(curl_, CURLOPT_READDATA, &upload);

    const CURLcode code = curl_easy_perform(curl_);
    // The handle keeps pointers to these; drop them before they go out of scope.
    curl_easy_setopt(curl_, CURLOPT_MAIL_RCPT, nullptr);
    curl_easy_setopt(curl_, CURLOPT_ERRORBUFFER, nullptr);
    curl_easy_setopt(curl_, CURLOPT_DEBUGDATA, nullptr);
    curl_slist_free_all(rcpt);
    if (code == CURLE_OK)
        return {};

    std::string error = errorBuffer[0] != '\0' ? errorBuffer : curl_easy_strerror(code);
    if (!errorReply.empty() && error.find(errorReply) == std::string::npos) {
        error += " (server: " + errorReply + ")";
    }
    return Error{static_cast<int>(code), std::move(error)};
}

}  // namespace

std::unique_ptr<EMail> CreateEMail() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    CURL* curl = curl_easy_init();
    if (curl == nullptr)
        return nullptr;
    return std::make_unique<CurlEMail>(curl);
}

}  // namespace platform
