#pragma once
// Building statements from their printf-style formats.

#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

/// The quoted texts of one statement. Each text goes through DbConnection::escape; when one
/// cannot be escaped (closed connection, client error) the statement is never sent and the
/// operation fails, so neither raw nor empty text can take a literal's place.
///     Quoting quote(*this);
///     return quote.execute(formatStatement(kFormat, quote(name), quote(serial)));
class Quoting {
public:
    explicit Quoting(DbConnection& db) : db_(db) {}
    Quoting(const Quoting&) = delete;
    Quoting& operator=(const Quoting&) = delete;

    /// The escaped text, valid while this object lives; "" once any text has failed.
    const char* operator()(std::string_view text);
    bool ok() const { return !failure_; }
    /// Runs the statement only when every text was escaped; else the first escape's error.
    platform::Status execute(const std::string& statement);
    platform::Result<std::vector<DbRow>> select(const std::string& statement);

private:
    DbConnection& db_;
    std::deque<std::string> texts_;  // a deque keeps the addresses handed out
    std::optional<platform::Error> failure_;
};

/// Field index of a row; a missing field reads as NULL.
const DbField& column(const DbRow& row, std::size_t index);

}  // namespace quenwick::store_detail
