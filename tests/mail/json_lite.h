/*
 * Parses one JSON text into a tree of Json values and reads it back with forgiving lookups.
 * Json::parse hands the text to a Reader, which walks it with a single cursor and goes recursively
 * into objects and arrays, filling each value in place. If any step returns false, parse returns a
 * default Null value. A lookup by key or index on a missing member, a wrong kind or an
 * out-of-range index returns a shared static Null, so chained lookups such as record["a"]["b"]
 * need no checks.
 */
#pragma once
// Just enough JSON to read what the SMTP sink writes: objects, arrays, strings (UTF-8 and \u
// escapes), numbers, true, false, null. A malformed text gives a null value.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace mailtest {

struct Json {
    // One node type holds every kind of value; only the fields that match kind are filled, and the
    // rest keep their defaults.
    enum Kind { Null, Bool, Number, String, Array, Object } kind = Null;
    bool boolean = false;
    double number = 0;
    std::string text;
    std::vector<Json> items;
    std::map<std::string, Json> members;

    // A missing key returns a reference to one static Null instead of inserting, so a const tree
    // can be searched freely; on a non-object nothing is found because members is empty.
    const Json& operator[](const std::string& key) const {
        static const Json none;
        auto it = members.find(key);
        return it == members.end() ? none : it->second;
    }
    // Out of range, and on any non-array because items is empty, this also returns a static Null.
    const Json& operator[](std::size_t i) const {
        static const Json none;
        return i < items.size() ? items[i] : none;
    }
    // Any kind other than Array reports members.size(), which is 0 for scalars.
    std::size_t size() const { return kind == Array ? items.size() : members.size(); }
    bool isNull() const { return kind == Null; }

    // Reads one value from the start of text, after leading blanks; a failure anywhere in it
    // throws away the partly built tree and yields Null.
    static Json parse(std::string_view text) {
        Reader reader{text};
        Json value;
        if (!reader.value(value))
            return {};
        return value;
    }

private:
    // Cursor over the text: s is the whole input and p is the index of the next unread character;
    // the methods advance p past what they consume.
    struct Reader {
        std::string_view s;
        std::size_t p = 0;

        void blank() {
            while (p < s.size() && (s[p] == ' ' || s[p] == '\t' || s[p] == '\r' || s[p] == '\n')) {
                ++p;
            }
        }
        // Consumes word only if the text at p matches it exactly; substr clips at the end, so a
        // short tail just fails to match.
        bool literal(std::string_view word) {
            if (s.substr(p, word.size()) != word)
                return false;
            p += word.size();
            return true;
        }
        // Encodes code point c in 1 to 4 UTF-8 bytes; for example 0xE9 is below 0x800, so it
        // becomes 0xC0|(0xE9>>6)=0xC3 followed by 0x80|(0xE9&0x3f)=0xA9.
        static void appendUtf8(std::string& out, std::uint32_t c) {
            if (c < 0x80) {
                out += static_cast<char>(c);
            } else if (c < 0x800) {
                out += static_cast<char>(0xc0 | (c >> 6));
                out += static_cast<char>(0x80 | (c & 0x3f));
            } else if (c < 0x10000) {
                out += static_cast<char>(0xe0 | (c >> 12));
                out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
                out += static_cast<char>(0x80 | (c & 0x3f));
            } else {
                out += static_cast<char>(0xf0 | (c >> 18));
                out += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
                out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
                out += static_cast<char>(0x80 | (c & 0x3f));
            }
        }
        // Reads exactly four characters at p as a hexadecimal number and returns false only when
        // fewer than four remain.
        bool hex4(std::uint32_t& c) {
            if (p + 4 > s.size())
                return false;
            c = static_cast<std::uint32_t>(std::stoul(std::string(s.substr(p, 4)), nullptr, 16));
            p += 4;
            return true;
        }
        // Appends the decoded characters of the quoted string at p to out and leaves p after the
        // closing quote; an unterminated string, or a backslash as the last character, fails.
        bool string(std::string& out) {
            if (p >= s.size() || s[p] != '"')
                return false;
            ++p;
            while (p < s.size() && s[p] != '"') {
                char c = s[p++];
                if (c != '\\') {
                    out += c;
                    continue;
                }
                if (p >= s.size())
                    return false;
                c = s[p++];
                switch (c) {
                    case 'n':
                        out += '\n';
                        break;
                    case 'r':
                        out += '\r';
                        break;
                    case 't':
                        out += '\t';
                        break;
                    case 'b':
                        out += '\b';
                        break;
                    case 'f':
                        out += '\f';
                        break;
                    case 'u': {
                        std::uint32_t code = 0;
                        if (!hex4(code))
                            return false;
                        if (code >= 0xd800 && code < 0xdc00 && literal("\\u")) {
                            std::uint32_t low = 0;
                            if (!hex4(low))
                                return false;
                            code = 0x10000 + ((code - 0xd800) << 10) + (low - 0xdc00);
                        }
                        appendUtf8(out, code);
                        break;
                    }
                    // An escaped quote, backslash or slash, like any other escaped character,
                    // stands for itself.
                    default:
                        out += c;
                }
            }
            if (p >= s.size())
                return false;
            ++p;
            return true;
        }
        // Parses the value at p into out, which is expected to be default-constructed; the literal
        // null works simply by leaving out at its default Null kind.
        bool value(Json& out) {
            blank();
            if (p >= s.size())
                return false;
            const char c = s[p];
            if (c == '{') {
                out.kind = Object;
                ++p;
                blank();
                // Empty object: the comma operator steps past the brace and then yields true.
                if (p < s.size() && s[p] == '}')
                    return ++p, true;
                while (true) {
                    blank();
                    std::string key;
                    if (!string(key))
                        return false;
                    blank();
                    if (p >= s.size() || s[p++] != ':')
                        return false;
                    // Parses straight into the map slot for key, which operator[] creates on first
                    // use.
                    if (!value(out.members[key]))
                        return false;
                    blank();
                    if (p < s.size() && s[p] == ',') {
                        ++p;
                        continue;
                    }
                    // After a member, only a comma or the closing brace may follow.
                    return p < s.size() && s[p++] == '}';
                }
            }
            if (c == '[') {
                out.kind = Array;
                ++p;
                blank();
                if (p < s.size() && s[p] == ']')
                    return ++p, true;
                while (true) {
                    // The slot is added before parsing so that the element is built in place.
                    out.items.emplace_back();
                    if (!value(out.items.back()))
                        return false;
                    blank();
                    if (p < s.size() && s[p] == ',') {
                        ++p;
                        continue;
                    }
                    return p < s.size() && s[p++] == ']';
                }
            }
            if (c == '"') {
                out.kind = String;
                return string(out.text);
            }
            // Keywords are tried before numbers; each comma expression sets the fields and then
            // returns true.
            if (literal("true"))
                return out.kind = Bool, out.boolean = true, true;
            if (literal("false"))
                return out.kind = Bool, true;
            if (literal("null"))
                return true;
            // Whatever is left must start like a number.
            if (c != '-' && (c < '0' || c > '9'))
                return false;
            std::size_t used = 0;
            out.kind = Number;
            // stod sees at most 32 characters from p and reports how many it used; for 12.5} it
            // reads 12.5, used is 4, and p moves past the number.
            out.number = std::stod(std::string(s.substr(p, 32)), &used);
            p += used;
            return used > 0;
        }
    };
};

/// The texts of an array of strings.
inline std::vector<std::string> texts(const Json& array) {
    // Non-string items add their empty text, so the result has one entry per item; a non-array
    // gives an empty vector.
    std::vector<std::string> out;
    for (const Json& item : array.items)
        out.push_back(item.text);
    return out;
}

}  // namespace mailtest
