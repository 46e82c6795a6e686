/*
 * Holds an INI file in a CSimpleIniA behind Data, reads integers and strings with defaults, stores
 * new values and writes the file back. load notes whether the file was there; a file that exists
 * but cannot be parsed gives an empty document. save writes the text to a temporary file beside
 * the target and renames it over the target. The two cut functions shorten UTF-8 text without
 * splitting a character.
 */
#include "platform/ini_file.h"

// UTF-8 throughout, so SimpleIni needs none of its wide-character converters; its template
// code is compiled here, in the one file that uses it.
#define SI_NO_CONVERSION
#define SI_IMPLEMENTATION
#include <SimpleIni.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace platform {

struct IniFile::Data {
    // CSimpleIniA compares sections and keys without case; one value per key.
    CSimpleIniA ini{/*isUtf8=*/true, /*multiKey=*/false, /*multiLine=*/false};
};

IniFile::IniFile() : data_(std::make_unique<Data>()) {
    // Written lines take the form key=value with no spaces around the equals sign; with quotes on,
    // double quotes around a loaded value are stripped.
    data_->ini.SetSpaces(false);
    data_->ini.SetQuotes(true);
}
IniFile::~IniFile() = default;
IniFile::IniFile(IniFile&&) noexcept = default;
IniFile& IniFile::operator=(IniFile&&) noexcept = default;

IniFile IniFile::load(const std::string& path) {
    IniFile file;
    file.exists_ = ::access(path.c_str(), F_OK) == 0;
    if (file.exists_ && file.data_->ini.LoadFile(path.c_str()) < 0)
        file.data_->ini.Reset();
    return file;
}

// Parses like atoi instead of rejecting bad text: blanks and a sign are skipped and digits are
// read up to the first non-digit, so "12x" gives 12 and "x" gives 0, not the default. Arithmetic
// is unsigned and wraps, so "4294967297" gives 1, and "-5" becomes 4294967291 before the cast back
// to -5.
std::int32_t IniFile::getInt(const char* section, const char* key,
                             std::int32_t defaultValue) const {
    const char* value = data_->ini.GetValue(section, key, nullptr);
    if (value == nullptr || *value == '\0')
        return defaultValue;
    const char* p = value;
    while (*p == ' ' || *p == '\t')
        ++p;
    bool negative = false;
    if (*p == '+' || *p == '-')
        negative = *p++ == '-';
    std::uint32_t result = 0;
    for (; *p >= '0' && *p <= '9'; ++p)
        result = result * 10u + static_cast<std::uint32_t>(*p - '0');
    if (negative)
        result = 0u - result;
    return static_cast<std::int32_t>(result);
}

std::string IniFile::getString(const char* section, const char* key,
                               const std::string& defaultValue, std::size_t bufferSize) const {
    // bufferSize counts a terminating byte, so at most bufferSize - 1 bytes come back; a size of
    // zero returns empty, even over the default.
    if (bufferSize == 0)
        return {};
    const char* value = data_->ini.GetValue(section, key, nullptr);
    return cutUtf8Bytes(value != nullptr ? std::string(value) : defaultValue, bufferSize - 1);
}

void IniFile::setUnsigned(const char* section, const char* key, std::uint32_t value) {
    setString(section, key, std::to_string(value));
}

void IniFile::setString(const char* section, const char* key, const std::string& value) {
    data_->ini.SetValue(section, key, value.c_str());
}

bool IniFile::save(const std::string& path, mode_t mode) const {
    std::string text;
    if (data_->ini.Save(text) < 0)
        return false;

    std::string temp = path + ".XXXXXX";
    int fd = ::mkstemp(temp.data());
    if (fd < 0)
        return false;
    // mkstemp creates the file for its owner only, so the requested mode is set before any bytes
    // go in.
    bool ok = ::fchmod(fd, mode) == 0;
    std::size_t done = 0;
    while (ok && done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            ok = false;
        else
            done += static_cast<std::size_t>(n);
    }
    if (ok)
        ok = ::fsync(fd) == 0;
    if (::close(fd) != 0)
        ok = false;
    if (ok)
        ok = std::rename(temp.c_str(), path.c_str()) == 0;
    if (!ok)
        ::unlink(temp.c_str());
    return ok;
}

namespace {
bool isContinuation(char c) {
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}
}  // namespace

std::string cutUtf8Bytes(const std::string& text, std::size_t maxBytes) {
    if (text.size() <= maxBytes)
        return text;
    std::size_t end = maxBytes;
    // Steps back over continuation bytes so the cut falls before a lead byte: "aé" (61 C3 A9) cut
    // to 2 bytes gives "a".
    while (end > 0 && isContinuation(text[end]))
        --end;
    return text.substr(0, end);
}

std::string cutUtf8Chars(const std::string& text, std::size_t maxChars) {
    std::size_t chars = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (isContinuation(text[i]))
            continue;
        if (chars == maxChars)
            return text.substr(0, i);
        ++chars;
    }
    return text;
}

}  // namespace platform
