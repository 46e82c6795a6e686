/*
 * Converts text between UTF-8, UTF-16 and GBK. UTF-8 and UTF-16 are handled by hand, one code
 * point at a time. GBK goes through iconv, one character or one two-byte sequence per call, using
 * a pair of converters that each thread keeps open, and ASCII never reaches iconv. GBK lengths and
 * cuts are measured per character by the same rule utf8ToGbk uses, so a character GBK lacks counts
 * as the one byte of its '?'.
 */
#include "protocol/text.h"

#include <iconv.h>

#include <cerrno>

namespace protocol {

namespace {

enum class Direction { ToGbk, FromGbk };

// iconv_open loads and sets up a converter, which costs far more than converting a character;
// each thread keeps its two converters open for its lifetime.
class Converter {
public:
    Converter(const char* to, const char* from) : cd_(iconv_open(to, from)) {}
    ~Converter() {
        if (ok())
            iconv_close(cd_);
    }
    Converter(const Converter&) = delete;
    Converter& operator=(const Converter&) = delete;
    // iconv_open returns (iconv_t)-1 on failure, and a converter in that state is never closed or
    // used.
    bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }
    iconv_t get() const { return cd_; }

private:
    iconv_t cd_;
};

// One iconv conversion of a whole buffer; invalid input stops it and reports failure.
bool convert(Direction direction, std::string_view in, std::string& out) {
    thread_local Converter toGbk("GBK", "UTF-8");
    thread_local Converter fromGbk("UTF-8", "GBK");
    const Converter& converter = direction == Direction::ToGbk ? toGbk : fromGbk;
    if (!converter.ok())
        return false;
    iconv_t cd = converter.get();
    // Passing null input and output resets the converter's shift state before each use.
    iconv(cd, nullptr, nullptr, nullptr, nullptr);  // a failed call may leave it mid-sequence
    // Reserves four output bytes per input byte plus some slack, so a single call either converts
    // everything or fails.
    out.assign(in.size() * 4 + 8, '\0');
    char* src = const_cast<char*>(in.data());
    std::size_t srcLeft = in.size();
    char* dst = out.data();
    std::size_t dstLeft = out.size();
    const std::size_t r = iconv(cd, &src, &srcLeft, &dst, &dstLeft);
    // Any error fails the whole conversion, whether the cause is an invalid or incomplete input
    // sequence or a full output buffer.
    if (r == static_cast<std::size_t>(-1))
        return false;
    // Shrinks out to the bytes actually written.
    out.resize(out.size() - dstLeft);
    return true;
}

void appendUtf8(std::string& out, char32_t cp) {
    // Writes one code point as UTF-8: U+4E2D gives E4 B8 AD.
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// Decodes one UTF-8 character at i; an invalid sequence yields U+FFFD and skips one byte.
char32_t nextUtf8(std::string_view s, std::size_t& i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    int len = b0 < 0x80           ? 1
              : (b0 >> 5) == 0x6  ? 2
              : (b0 >> 4) == 0xE  ? 3
              : (b0 >> 3) == 0x1E ? 4
                                  : 0;
    // A truncated sequence skips only its lead byte, so a trailing E4 B8 gives two U+FFFD, one for
    // each byte.
    if (len == 0 || i + len > s.size()) {
        ++i;
        return 0xFFFD;
    }
    char32_t cp = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
    for (int k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) {
            ++i;
            return 0xFFFD;
        }
        cp = (cp << 6) | (b & 0x3F);
    }
    i += len;
    return cp;
}

}  // namespace

std::u16string utf8ToUtf16(std::string_view utf8) {
    std::u16string out;
    for (std::size_t i = 0; i < utf8.size();) {
        char32_t cp = nextUtf8(utf8, i);
        // Code points above 0xFFFF become a surrogate pair: U+1F600 gives D83D DE00.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
    }
    return out;
}

std::string utf16ToUtf8(std::u16string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        char32_t u = s[i];
        if (u >= 0xD800 && u < 0xDC00 && i + 1 < s.size() && s[i + 1] >= 0xDC00 &&
            s[i + 1] < 0xE000) {
            u = 0x10000 + ((u - 0xD800) << 10) + (s[i + 1] - 0xDC00);
            ++i;
        } else if (u >= 0xD800 && u < 0xE000) {
            // A surrogate that is not part of a valid pair becomes U+FFFD.
            u = 0xFFFD;
        }
        appendUtf8(out, u);
    }
    return out;
}

std::optional<std::string> codePointToGbk(char32_t cp) {
    std::string utf8;
    appendUtf8(utf8, cp);
    std::string out;
    // Empty output also counts as having no GBK form.
    if (!convert(Direction::ToGbk, utf8, out) || out.empty())
        return std::nullopt;
    return out;
}

namespace {

// Bytes one character takes in the GBK form of a text; a character GBK lacks is its '?'.
std::size_t gbkWidth(char32_t cp) {
    if (cp < 0x80)
        return 1;
    const auto gbk = codePointToGbk(cp);
    return gbk ? gbk->size() : 1;
}

}  // namespace

std::size_t gbkLength(std::string_view utf8) {
    std::size_t length = 0;
    for (std::size_t i = 0; i < utf8.size();)
        length += gbkWidth(nextUtf8(utf8, i));
    return length;
}

std::string cutToGbkLength(std::string_view utf8, std::size_t maxBytes) {
    std::size_t length = 0;
    for (std::size_t i = 0; i < utf8.size();) {
        const std::size_t start = i;
        length += gbkWidth(nextUtf8(utf8, i));
        // Stops before the first character that would pass the limit. With maxBytes 3, 'ab中' keeps
        // only 'ab', because the two GBK bytes of 中 would bring the total to 4.
        if (length > maxBytes)
            return std::string(utf8.substr(0, start));
    }
    return std::string(utf8);
}

std::string utf8ToGbk(std::string_view utf8) {
    std::string out;
    for (std::size_t i = 0; i < utf8.size();) {
        const char32_t cp = nextUtf8(utf8, i);
        // ASCII is the same in GBK, so it skips iconv.
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (auto g = codePointToGbk(cp)) {
            out += *g;
        } else {
            out.push_back('?');
        }
    }
    return out;
}

std::string gbkToUtf8(std::string_view gbk) {
    std::string out;
    for (std::size_t i = 0; i < gbk.size();) {
        const auto b = static_cast<unsigned char>(gbk[i]);
        if (b < 0x80) {
            out.push_back(static_cast<char>(b));
            ++i;
            continue;
        }
        std::string piece;
        // A byte from 0x80 up is converted together with the byte after it. If the pair fails, or
        // that byte is the last one, the result is U+FFFD and the position moves on by one byte,
        // so the next byte gets tried as a lead of its own.
        if (i + 1 < gbk.size() && convert(Direction::FromGbk, gbk.substr(i, 2), piece)) {
            out += piece;
            i += 2;
        } else {
            appendUtf8(out, 0xFFFD);
            ++i;
        }
    }
    return out;
}

std::string cutUtf8(std::string_view utf8, std::size_t maxBytes) {
    if (utf8.size() <= maxBytes)
        return std::string(utf8);
    std::size_t n = maxBytes;
    // Backs off while the first byte left out is a continuation byte. 'a中' (61 E4 B8 AD) cut to 2
    // looks at B8, steps back to 1 and keeps 'a'.
    while (n > 0 && (static_cast<unsigned char>(utf8[n]) & 0xC0) == 0x80)
        --n;
    return std::string(utf8.substr(0, n));
}

std::u16string cutUtf16(std::u16string_view text, std::size_t maxUnits) {
    if (text.size() <= maxUnits)
        return std::u16string(text);
    std::size_t n = maxUnits;
    // Drops a high surrogate that would otherwise end the cut: 'a😀' (61 D83D DE00) cut to 2 keeps
    // only 'a'.
    if (n > 0 && text[n - 1] >= 0xD800 && text[n - 1] <= 0xDBFF)
        --n;
    return std::u16string(text.substr(0, n));
}

}  // namespace protocol
