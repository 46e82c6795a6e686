#pragma once
// Text conversions between UTF-8, UTF-16 and GBK (the code page of the loggers' name cells
// and of the desktop's log files).

#include <optional>
#include <string>
#include <string_view>

namespace protocol {

std::u16string utf8ToUtf16(std::string_view utf8);
std::string utf16ToUtf8(std::u16string_view utf16);
/// GBK bytes of one code point, or nullopt when GBK has no such character.
std::optional<std::string> codePointToGbk(char32_t cp);
/// Whole text to GBK; characters GBK lacks become '?'.
std::string utf8ToGbk(std::string_view utf8);
/// GBK to UTF-8; an invalid sequence becomes U+FFFD.
std::string gbkToUtf8(std::string_view gbk);
/// Bytes of the text's GBK form (as utf8ToGbk makes it).
std::size_t gbkLength(std::string_view utf8);
/// The longest start of UTF-8 text whose GBK form takes at most maxBytes; never splits a
/// character. Limits that were set for GBK text are measured this way, whatever the text's
/// own encoding.
std::string cutToGbkLength(std::string_view utf8, std::size_t maxBytes);
/// Cuts UTF-8 text to at most maxBytes bytes without splitting a character.
std::string cutUtf8(std::string_view utf8, std::size_t maxBytes);
/// Cuts UTF-16 text to at most maxUnits code units without splitting a surrogate pair.
std::u16string cutUtf16(std::u16string_view text, std::size_t maxUnits);

}  // namespace protocol
