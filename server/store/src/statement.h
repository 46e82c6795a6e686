#pragma once
// Building statements from their printf-style formats.

#include <string>

namespace quenwick::store_detail {

/// The statement text, formatted exactly as printf would.
std::string formatStatement(const char* format, ...) __attribute__((format(printf, 1, 2)));

/// At most maxCharacters UTF-8 characters of text; columns limit characters, not bytes.
std::string cutUtf8Characters(const std::string& text, std::size_t maxCharacters);

}  // namespace quenwick::store_detail
