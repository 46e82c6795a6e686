#pragma once
// Statements of the console: every text from outside goes through the connection's escaping
// inside single quotes, numbers are written by the program, and a statement whose text could not
// be escaped is never run.

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "quenwick/db_connection.h"

namespace quenwick::web {

class Sql {
public:
    explicit Sql(DbConnection& db) : db_(db) {}

    Sql& raw(std::string_view fixed) {
        text_ += fixed;
        return *this;
    }
    /// A quoted, escaped literal.
    Sql& text(std::string_view value) {
        auto escaped = db_.escape(value);
        if (!escaped) {
            ok_ = false;
            return *this;
        }
        text_ += '\'';
        text_ += *escaped;
        text_ += '\'';
        return *this;
    }
    template <typename Integer>
    requires std::is_integral_v<Integer> Sql& num(Integer value) {
        text_ += std::to_string(value);
        return *this;
    }

    bool ok() const { return ok_; }
    const std::string& str() const { return text_; }

    platform::Status execute() {
        if (!ok_)
            return unescaped();
        return db_.execute(text_);
    }
    platform::Result<std::vector<DbRow>> select() {
        if (!ok_)
            return unescaped();
        return db_.select(text_);
    }
    platform::Status each(const std::function<bool(DbConnection::RowFields)>& onRow) {
        if (!ok_)
            return unescaped();
        return db_.selectEach(text_, onRow);
    }

private:
    static platform::Error unescaped() {
        return {kErrorNotEscaped, "a text of the statement could not be escaped"};
    }

    DbConnection& db_;
    std::string text_;
    bool ok_ = true;
};

inline std::int64_t toInt64(const DbField& field) {
    if (!field)
        return 0;
    return std::strtoll(field->c_str(), nullptr, 10);
}

/// The id the last insert on this connection made; nullopt when it cannot be read.
inline std::optional<std::int64_t> lastInsertId(DbConnection& db) {
    const auto rows = db.select("select last_insert_id()");
    if (!rows || rows->empty() || rows->front().empty() || !rows->front()[0])
        return std::nullopt;
    return toInt64(rows->front()[0]);
}

}  // namespace quenwick::web
