/*
 * Reads the WEB section of the settings file into `WebSettings`. `parseListen` accepts host,
 * host:port, [IPv6] and [IPv6]:port. `readWebSettings` still returns the settings when a value is
 * bad. Each problem overwrites `error`, so only the last problem found is reported, and a bad
 * LISTEN keeps the default listen address of `WebSettings`.
 */
#include "web/web_settings.h"

#include <charconv>

#include "platform/ini_file.h"

namespace quenwick::web {

std::optional<ListenAddress> parseListen(std::string_view text) {
    ListenAddress out;
    std::string_view host = text;
    std::string_view port;
    // Brackets are needed so the colons of an IPv6 host are not taken for the port separator.
    if (!text.empty() && text.front() == '[') {
        const std::size_t close = text.find(']');
        if (close == std::string_view::npos)
            return std::nullopt;
        host = text.substr(1, close - 1);
        const std::string_view rest = text.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':')
                return std::nullopt;
            port = rest.substr(1);
        }
    } else if (const std::size_t colon = text.rfind(':'); colon != std::string_view::npos) {
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
    }
    if (host.empty())
        return std::nullopt;
    out.host = std::string(host);
    // A trailing colon, as in "host:" or "[::1]:", is rejected rather than read as no port.
    if (!text.empty() && text.back() == ':')
        return std::nullopt;
    if (!port.empty()) {
        unsigned value = 0;
        const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
        // The whole port must parse and lie in 1 to 65535. With no port given, the `ListenAddress`
        // default is kept.
        if (ec != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535)
            return std::nullopt;
        out.port = static_cast<std::uint16_t>(value);
    }
    return out;
}

WebSettings readWebSettings(const std::string& settingsPath, std::string& error) {
    error.clear();
    const platform::IniFile ini = platform::IniFile::load(settingsPath);
    WebSettings s;
    const std::string listen = ini.getString("WEB", "LISTEN", "127.0.0.1:8080", 256);
    if (auto parsed = parseListen(listen))
        s.listen = *parsed;
    else
        error = "LISTEN of section WEB is not host:port: " + listen;
    s.tlsCert = ini.getString("WEB", "TLS_CERT", "", 4096);
    s.tlsKey = ini.getString("WEB", "TLS_KEY", "", 4096);
    // TLS needs both a certificate and a key. Giving just one is an error.
    if (s.tlsCert.empty() != s.tlsKey.empty())
        error = "TLS_CERT and TLS_KEY of section WEB must be given together";
    s.tlsProxy = ini.getInt("WEB", "TLS_PROXY", 0) != 0;
    s.signature = ini.getInt("WEB", "SIGNATURE", 0) != 0;
    const std::int32_t idle = ini.getInt("WEB", "SESSION_IDLE_MINUTES", 30);
    const std::int32_t absolute = ini.getInt("WEB", "SESSION_HOURS", 12);
    // Zero or negative values keep the defaults of `WebSettings`. Widening to 64 bits before
    // multiplying avoids overflow, since `INT32_MAX` hours times 3600 would overflow 32 bits.
    if (idle > 0)
        s.idleSeconds = std::int64_t{idle} * 60;
    if (absolute > 0)
        s.absoluteSeconds = std::int64_t{absolute} * 3600;
    return s;
}

}  // namespace quenwick::web
