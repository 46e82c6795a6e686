#include "sorvane/safe_name.h"

namespace sorvane {

namespace {

// Bytes kept as they are: printable ASCII except the path separators and the escape character.
bool keptAsIs(unsigned char byte) {
    return byte > 0x20 && byte < 0x7F && byte != '/' && byte != '\\' && byte != '_';
}

void appendEscaped(std::string& name, unsigned char byte) {
    constexpr char kHex[] = "0123456789ABCDEF";
    name.push_back('_');
    name.push_back(kHex[byte >> 4]);
    name.push_back(kHex[byte & 15]);
}

}  // namespace

std::string safeFileName(std::string_view text) {
    std::string name;
    name.reserve(text.size());
    // Every byte is either kept or written as '_' and two hex digits, so two different texts
    // never share a name (a logger's folder is never another logger's).
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (keptAsIs(byte))
            name.push_back(c);
        else
            appendEscaped(name, byte);
    }
    // "." and ".." would name the folder itself or its parent.
    if (name == "." || name == "..") {
        name.clear();
        for (std::size_t i = 0; i < text.size(); ++i)
            appendEscaped(name, '.');
    }
    // No other text gives a lone '_': an escape always has its two digits.
    if (name.empty())
        name.push_back('_');
    return name;
}

}  // namespace sorvane
