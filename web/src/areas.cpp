/*
 * Reads and writes the area table and the recipient table, where each row keeps its list of ids as
 * one comma-joined text column. idsOf and joinIds convert between that text and vectors of ids.
 * The select functions read at most 10000 rows ordered by id and parse the list column; the
 * single-row selects scan that whole result for one id. Inserts, updates and deletes build
 * statements with Sql, and deleting an area also strips its id from the recipients' lists through
 * removeFromLists. alarmMailSkips, takesTestMail and validAreaName check recipient and area data
 * for the console.
 */
#include "web/areas.h"

#include <cctype>
#include <charconv>
#include <regex>

#include "quenwick/alarm_evaluation.h"
#include "sql.h"

namespace quenwick::web {

namespace {

// Parses a field as a decimal id. A missing field, or text that does not start with digits, leaves
// 0, because from_chars leaves v unchanged when it fails. Trailing text is ignored: "12x" gives
// 12.
std::int64_t toId(const std::optional<std::string_view>& field) {
    std::int64_t v = 0;
    if (field)
        std::from_chars(field->data(), field->data() + field->size(), v);
    return v;
}

// Copies a field into an owned string and keeps the difference between a NULL column and an empty
// one, which the recipient columns need.
std::optional<std::string> text(const std::optional<std::string_view>& field) {
    if (!field)
        return std::nullopt;
    return std::string(*field);
}

// Writes SQL NULL for an absent value rather than an empty string, so a cleared optional field
// reads back as nullopt.
void nullableText(Sql& sql, const std::optional<std::string>& value) {
    if (value)
        sql.text(*value);
    else
        sql.raw("NULL");
}

}  // namespace

// Works in two phases: the whole read runs first and collects the rows whose list held id, and
// only then is each of those rows updated by key. Returns false on a failed read or on the first
// failed update. Updates made before that failure stay applied.
bool removeFromLists(DbConnection& db, const char* table, const char* key, const char* column,
                     std::int64_t id) {
    std::vector<std::pair<std::string, std::string>> changed;
    const platform::Status read =
        db.selectEach(std::string("select `") + key + "`,`" + column + "` from `" + table +
                          "` where `" + column + "` is not null",
                      [&](DbConnection::RowFields f) {
                          // A row without a key or a list is skipped. Returning true keeps the
                          // walk going.
                          if (f.size() < 2 || !f[0] || !f[1])
                              return true;
                          std::vector<std::int64_t> ids = idsOf(*f[1]);
                          const auto before = ids.size();
                          // std::erase drops every occurrence, so "3,7,3" with id 3 becomes "7".
                          std::erase(ids, id);
                          // Only lists that actually held id are rewritten. joinIds writes them
                          // back without spaces.
                          if (ids.size() != before)
                              changed.emplace_back(std::string(*f[0]), joinIds(ids));
                          return true;
                      });
    if (!read)
        return false;
    for (const auto& [row, list] : changed) {
        Sql sql(db);
        sql.raw("update `").raw(table).raw("` set `").raw(column).raw("`=").text(list);
        sql.raw(" where `").raw(key).raw("`=").text(row);
        if (!sql.execute())
            return false;
    }
    return true;
}

// Parses a comma list leniently: spaces before a number are skipped, and an entry that fails to
// parse is stepped over one character at a time. Example: " 1, 2,x,3" gives 1, 2, 3. An empty
// string gives an empty vector.
std::vector<std::int64_t> idsOf(std::string_view list) {
    std::vector<std::int64_t> out;
    std::size_t at = 0;
    while (at < list.size()) {
        while (at < list.size() && list[at] == ' ')
            ++at;
        std::int64_t value = 0;
        // An out-of-range number also reports an error, so it is not pushed. end still moves past
        // its digits.
        const auto [end, error] =
            std::from_chars(list.data() + at, list.data() + list.size(), value);
        const std::size_t next = static_cast<std::size_t>(end - list.data());
        if (error == std::errc())
            out.push_back(value);
        // Skips the number and one more character, the expected comma. On a parse error end equals
        // the start, so this advances a single character and the loop always makes progress.
        at = next + 1;
    }
    return out;
}

// The inverse of idsOf: ids joined by commas with no spaces. An empty vector gives an empty
// string, not NULL.
std::string joinIds(const std::vector<std::int64_t>& ids) {
    std::string out;
    for (std::int64_t id : ids) {
        if (!out.empty())
            out += ',';
        out += std::to_string(id);
    }
    return out;
}

// Returns the codes that explain why a recipient gets no alarm mail; an empty result means none
// apply. noName and noArea can appear alongside an e-mail code. badEmail is checked only when an
// address is present.
std::vector<std::string> alarmMailSkips(const RecipientRow& r) {
    std::vector<std::string> why;
    if (!r.name || r.name->empty())
        why.push_back("noName");
    if (r.areaIds.empty())
        why.push_back("noArea");
    if (!r.email || r.email->empty())
        why.push_back("noEmail");
    else if (!IsValidEmailAddress(*r.email))
        why.push_back("badEmail");
    return why;
}

bool takesTestMail(std::string_view address) {
    // The server selects test recipients with this pattern in the database, whose collation
    // ignores case; the unescaped dot matches any character there too.
    static const std::regex pattern("^[A-Z0-9._%-]+@[A-Z0-9.-]+.[A-Z]{2,4}$",
                                    std::regex::icase | std::regex::ECMAScript);
    // regex_match must cover the whole address. The pattern is compiled once, on the first call.
    return std::regex_match(address.begin(), address.end(), pattern);
}

// Counts characters as UTF-8 lead bytes, meaning any byte not of the form 10xxxxxx. The 32 limit
// is therefore in characters, not bytes: 32 three-byte characters, 96 bytes in all, pass.
bool validAreaName(std::string_view name) {
    if (name.empty())
        return false;
    std::size_t characters = 0;
    for (unsigned char c : name) {
        // Rejects every ASCII control byte and DEL. Bytes at 0x80 and above pass.
        if (c < 0x20 || c == 0x7f)
            return false;
        characters += (c & 0xC0) != 0x80 ? 1 : 0;
    }
    return characters <= 32;
}

// Returns nullopt only when the read itself fails. A NULL name becomes an empty string, and a NULL
// logger list leaves loggerIds empty.
std::optional<std::vector<AreaRow>> selectAreas(DbConnection& db) {
    std::vector<AreaRow> out;
    const platform::Status read = db.selectEach(
        "select `area_id`,`area_name`,`area_group` from `to_area` order by `area_id` limit 10000",
        [&](DbConnection::RowFields f) {
            AreaRow a;
            // The size checks guard against a short row: a missing field reads as absent and gives
            // id 0.
            a.id = toId(f.size() > 0 ? f[0] : std::nullopt);
            a.name = f.size() > 1 && f[1] ? std::string(*f[1]) : std::string();
            if (f.size() > 2 && f[2])
                a.loggerIds = idsOf(*f[2]);
            out.push_back(std::move(a));
            return true;
        });
    if (!read)
        return std::nullopt;
    return out;
}

// Reads every area and scans for id. A database failure and an unknown id both give nullopt, so
// callers answer both with "no such area".
std::optional<AreaRow> selectArea(DbConnection& db, std::int64_t id) {
    auto all = selectAreas(db);
    if (!all)
        return std::nullopt;
    for (AreaRow& a : *all) {
        if (a.id == id)
            return std::move(a);
    }
    return std::nullopt;
}

// The logger list is stored as joined text, empty when there are none. The new id comes from
// lastInsertId on the same connection, right after the insert.
std::optional<std::int64_t> insertArea(DbConnection& db, const AreaRow& area) {
    Sql sql(db);
    sql.raw("insert into `to_area` (`area_name`,`area_group`) values (")
        .text(area.name)
        .raw(",")
        .text(joinIds(area.loggerIds))
        .raw(")");
    if (!sql.execute())
        return std::nullopt;
    return lastInsertId(db);
}

// Rewrites both name and list, so a caller must pass the complete row, not just the fields that
// changed.
bool updateArea(DbConnection& db, const AreaRow& area) {
    Sql sql(db);
    sql.raw("update `to_area` set `area_name`=")
        .text(area.name)
        .raw(",`area_group`=")
        .text(joinIds(area.loggerIds))
        .raw(" where `area_id`=")
        .num(area.id);
    return sql.execute().ok();
}

bool deleteArea(DbConnection& db, std::int64_t id) {
    Sql sql(db);
    sql.raw("delete from `to_area` where `area_id`=").num(id);
    // The && skips the recipient cleanup when the delete fails. The two steps are separate
    // statements, so a failure in the second leaves the area gone while its id is still listed.
    return sql.execute() && removeFromLists(db, "to_admin", "a_id", "a_group", id);
}

// Unlike areas, name, mobile and email keep NULL as nullopt, so the console can show them as
// absent and alarmMailSkips can tell a missing value from an empty one.
std::optional<std::vector<RecipientRow>> selectRecipients(DbConnection& db) {
    std::vector<RecipientRow> out;
    const platform::Status read = db.selectEach(
        "select `a_id`,`a_name`,`a_moble`,`a_email`,`a_group` from `to_admin` order by `a_id` "
        "limit 10000",
        [&](DbConnection::RowFields f) {
            RecipientRow r;
            r.id = toId(f.size() > 0 ? f[0] : std::nullopt);
            // text keeps a NULL column as nullopt. A row shorter than the select list also reads
            // as nullopt.
            r.name = f.size() > 1 ? text(f[1]) : std::nullopt;
            r.mobile = f.size() > 2 ? text(f[2]) : std::nullopt;
            r.email = f.size() > 3 ? text(f[3]) : std::nullopt;
            if (f.size() > 4 && f[4])
                r.areaIds = idsOf(*f[4]);
            out.push_back(std::move(r));
            return true;
        });
    if (!read)
        return std::nullopt;
    return out;
}

// Scans the full list, with the same single nullopt for a failed read and for an unknown id as
// selectArea.
std::optional<RecipientRow> selectRecipient(DbConnection& db, std::int64_t id) {
    auto all = selectRecipients(db);
    if (!all)
        return std::nullopt;
    for (RecipientRow& r : *all) {
        if (r.id == id)
            return std::move(r);
    }
    return std::nullopt;
}

// The values follow the order of the column list: name, mobile, email, then the joined area ids.
std::optional<std::int64_t> insertRecipient(DbConnection& db, const RecipientRow& r) {
    Sql sql(db);
    sql.raw("insert into `to_admin` (`a_name`,`a_moble`,`a_email`,`a_group`) values (");
    nullableText(sql, r.name);
    sql.raw(",");
    nullableText(sql, r.mobile);
    sql.raw(",");
    nullableText(sql, r.email);
    // The area list is always written as text, never as NULL, even when it is empty.
    sql.raw(",").text(joinIds(r.areaIds)).raw(")");
    if (!sql.execute())
        return std::nullopt;
    return lastInsertId(db);
}

// Writes all four columns from r, so editRecipient starts from the stored row and overlays only
// what the body names.
bool updateRecipient(DbConnection& db, const RecipientRow& r) {
    Sql sql(db);
    sql.raw("update `to_admin` set `a_name`=");
    nullableText(sql, r.name);
    sql.raw(",`a_moble`=");
    nullableText(sql, r.mobile);
    sql.raw(",`a_email`=");
    nullableText(sql, r.email);
    sql.raw(",`a_group`=").text(joinIds(r.areaIds)).raw(" where `a_id`=").num(r.id);
    return sql.execute().ok();
}

// Only the recipient row is deleted. The areas it listed are not touched.
bool deleteRecipient(DbConnection& db, std::int64_t id) {
    Sql sql(db);
    sql.raw("delete from `to_admin` where `a_id`=").num(id);
    return sql.execute().ok();
}

}  // namespace quenwick::web
