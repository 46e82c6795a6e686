#pragma once
// Building statements from their printf-style formats.

#include <string>
#include <string_view>

#include "quenwick/db_connection.h"

namespace quenwick::store_detail {

/// The statement text, formatted exactly as printf would.
std::string formatStatement(const char* format, ...) __attribute__((format(printf, 1, 2)));

/// At most maxCharacters UTF-8 characters of text; columns limit characters, not bytes.
std::string cutUtf8Characters(const std::string& text, std::size_t maxCharacters);

/// The text with every character outside the Basic Multilingual Plane, and every byte that is
/// not UTF-8, replaced by U+FFFD: the server's own tables hold three-byte UTF-8 only, and one
/// such character would make the whole insert fail.
std::string threeByteUtf8(std::string_view text);

/// Field index of a row; a missing field reads as NULL.
const DbField& column(const DbRow& row, std::size_t index);

}  // namespace quenwick::store_detail
