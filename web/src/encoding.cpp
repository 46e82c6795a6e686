/*
 * HTTP text helpers. gzipped compresses a whole response body in a single zlib call. acceptsGzip
 * reads an Accept-Encoding header to decide whether gzip may be sent. percentDecoded undoes %XX
 * escapes. Failures are reported as an empty string, false or nullopt, and never as an exception.
 */
#include "web/encoding.h"

#include <zlib.h>

#include <cctype>
#include <climits>

namespace quenwick::web {

std::string gzipped(std::string_view body) {
    z_stream z{};
    // 15 window bits plus 16: a gzip header and trailer rather than a bare zlib stream.
    if (deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return {};
    // deflateBound is the worst-case output size, so the single deflate with Z_FINISH can finish.
    // The UINT_MAX check follows because avail_in and avail_out are uInt.
    std::string out(deflateBound(&z, static_cast<uLong>(body.size())), '\0');
    if (body.size() > UINT_MAX || out.size() > UINT_MAX) {
        deflateEnd(&z);
        return {};
    }
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
    z.avail_in = static_cast<uInt>(body.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    const int rc = deflate(&z, Z_FINISH);
    // The buffer is cut down to what deflate actually wrote.
    out.resize(z.total_out);
    deflateEnd(&z);
    if (rc != Z_STREAM_END)
        return {};
    return out;
}

bool acceptsGzip(std::string_view header) {
    const auto lower = [](std::string_view s) {
        std::string out(s);
        for (char& c : out)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return out;
    };
    const auto trim = [](std::string_view s) {
        while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
            s.remove_prefix(1);
        while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
            s.remove_suffix(1);
        return s;
    };
    // Items are comma-separated. The first item whose coding is gzip or * decides the answer, and
    // later items are never read. For "br, gzip;q=0", br is skipped and gzip's weight "0" refuses.
    while (!header.empty()) {
        const std::size_t comma = header.find(',');
        std::string_view item = header.substr(0, comma);
        header = comma == std::string_view::npos ? std::string_view() : header.substr(comma + 1);
        const std::size_t semi = item.find(';');
        const std::string coding = lower(trim(item.substr(0, semi)));
        if (coding != "gzip" && coding != "*")
            continue;
        if (semi == std::string_view::npos)
            return true;
        // A weight of zero refuses the coding: "q=0", "q=0.0", "q=0.000".
        std::string params = lower(item.substr(semi + 1));
        std::string compact;
        for (char c : params) {
            if (c != ' ' && c != '\t')
                compact += c;
        }
        const std::size_t q = compact.find("q=");
        if (q == std::string::npos)
            return true;
        const std::string weight = compact.substr(q + 2);
        // A weight is accepted when it holds some character other than '0' or '.' and does not
        // start with '.'. So "0.5" passes, while "0", "0.000" and an empty weight do not.
        return weight.find_first_not_of("0.") != std::string::npos && !weight.empty() &&
               weight[0] != '.';
    }
    return false;
}

std::optional<std::string> percentDecoded(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    const auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        // A '%' needs two more characters, so a trailing "%4" or "%" fails the whole decode.
        if (i + 2 >= text.size())
            return std::nullopt;
        const int high = hex(text[i + 1]);
        const int low = hex(text[i + 2]);
        if (high < 0 || low < 0)
            return std::nullopt;
        // A '+' is copied through unchanged rather than turned into a space.
        out += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return out;
}

}  // namespace quenwick::web
