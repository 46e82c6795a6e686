#pragma once
// Profile (INI) files as the server and the desktop utility use them: sections and keys compare
// without case, integers are the leading signed number of the value, an absent key gives the
// caller's default, strings come back cut to the caller's buffer size, and a write keeps every
// other section and comment of the file.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace platform {

class IniFile {
public:
    IniFile();
    ~IniFile();
    IniFile(IniFile&&) noexcept;
    IniFile& operator=(IniFile&&) noexcept;

    /// Reads path. A missing or unreadable file reads as empty; exists() tells which.
    static IniFile load(const std::string& path);
    bool exists() const { return exists_; }

    /// Leading signed decimal number of the value ("12abc" is 12, "abc" is 0), taken modulo
    /// 2^32 so that a stored "2147483648" reads back as INT32_MIN; default when the key is
    /// absent or its value empty.
    std::int32_t getInt(const char* section, const char* key, std::int32_t defaultValue) const;
    /// The value, or the default when the key is absent, cut to bufferSize - 1 bytes without
    /// splitting a UTF-8 character.
    std::string getString(const char* section, const char* key, const std::string& defaultValue,
                          std::size_t bufferSize) const;

    /// Integers are written in unsigned decimal form.
    void setUnsigned(const char* section, const char* key, std::uint32_t value);
    void setInt(const char* section, const char* key, std::int32_t value) {
        setUnsigned(section, key, static_cast<std::uint32_t>(value));
    }
    void setString(const char* section, const char* key, const std::string& value);

    /// Writes the whole file through a temporary file in the same folder and a rename, so a
    /// reader never sees half a file; the file gets exactly the given mode.
    bool save(const std::string& path, mode_t mode) const;

private:
    struct Data;
    std::unique_ptr<Data> data_;
    bool exists_ = false;
};

/// Cuts text to at most maxBytes bytes, never inside a UTF-8 character.
std::string cutUtf8Bytes(const std::string& text, std::size_t maxBytes);
/// Cuts text to at most maxChars characters (code points).
std::string cutUtf8Chars(const std::string& text, std::size_t maxChars);

}  // namespace platform
