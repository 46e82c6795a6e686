#pragma once
// The [WEB] section of Quenwick.ini: where the console listens and how it is reached.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quenwick::web {

struct ListenAddress {
    std::string host = "127.0.0.1";
    std::uint16_t port = 8080;
};

struct WebSettings {
    ListenAddress listen;
    std::string tlsCert;  ///< PEM certificate; with tlsKey the console speaks HTTPS itself
    std::string tlsKey;
    bool tlsProxy = false;  ///< a TLS proxy in front: cookies are marked Secure all the same
    std::int64_t idleSeconds = 30 * 60;
    std::int64_t absoluteSeconds = 12 * 60 * 60;
    /// Every change and acknowledgement is signed: a reason and the user's password again.
    bool signature = false;

    bool tls() const { return !tlsCert.empty() && !tlsKey.empty(); }
    /// Cookies go only over TLS when the browser reaches the console through TLS.
    bool secureCookies() const { return tls() || tlsProxy; }
};

/// "host:port", "[v6]:port" or "host"; nullopt when the port is not a number in 1..65535.
std::optional<ListenAddress> parseListen(std::string_view text);

/// Reads [WEB] of the settings file (missing keys take their defaults). error is set, and the
/// result should not be used, when LISTEN cannot be read or only one of TLS_CERT and TLS_KEY is
/// given.
WebSettings readWebSettings(const std::string& settingsPath, std::string& error);

}  // namespace quenwick::web
