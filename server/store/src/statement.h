#pragma once
// Building statements from their printf-style formats.

#include <string>

#include "quenwick/db_connection.h"

namespace quenwick::store_detail {

/// The statement text, formatted exactly as printf would.
std::string formatStatement(const char* format, ...) __attribute__((format(printf, 1, 2)));

/// At most maxCharacters UTF-8 characters of text; columns limit characters, not bytes.
std::string cutUtf8Characters(const std::string& text, std::size_t maxCharacters);

/// Field index of a row; a missing field reads as NULL.
const DbField& column(const DbRow& row, std::size_t index);

}  // namespace quenwick::store_detail
