/*
 * Keeps the web console's own tables: users, sessions, API tokens and the audit log, which
 * ensureConsoleTables creates or widens before any other call. Each function builds one statement
 * from raw, text and num pieces of the Sql builder, or sends a fixed statement, and returns a
 * Status, a bool or an optional; for most lookups a missing value covers both a failed query and
 * no matching row. User rows are read through kUserColumns and userFrom, whose column orders must
 * agree. Sessions and tokens are found by their stored digest, joined to their user.
 */
#include "web/accounts.h"

#include <algorithm>

#include "sql.h"

namespace quenwick::web {

namespace {

// The creates come before the alters because each alter needs its table. Every statement is
// guarded by "if not exists", so ensureConsoleTables can run at each start and leaves existing
// tables and data as they are.
constexpr const char* kTables[] = {
    "create table if not exists `to_web_user` ("
    "`wu_id` int NOT NULL AUTO_INCREMENT,"
    "`wu_name` varchar(64) NOT NULL,"
    "`wu_hash` varchar(255) NOT NULL,"
    "`wu_role` varchar(16) NOT NULL,"
    "`wu_disabled` tinyint NOT NULL DEFAULT 0,"
    "`wu_created` bigint NOT NULL,"
    "`wu_last_signin` bigint NOT NULL DEFAULT 0,"
    "PRIMARY KEY (`wu_id`), UNIQUE KEY `wu_name` (`wu_name`)"
    ") ENGINE=InnoDB DEFAULT CHARSET=utf8mb4",

    "create table if not exists `to_web_session` ("
    "`ws_id` bigint NOT NULL AUTO_INCREMENT,"
    "`ws_digest` char(64) NOT NULL,"
    "`ws_user` int NOT NULL,"
    "`ws_created` bigint NOT NULL,"
    "`ws_seen` bigint NOT NULL,"
    "`ws_address` varchar(64) NOT NULL DEFAULT '',"
    "`ws_agent` varchar(255) NOT NULL DEFAULT '',"
    "PRIMARY KEY (`ws_id`), UNIQUE KEY `ws_digest` (`ws_digest`), KEY `ws_user` (`ws_user`)"
    ") ENGINE=InnoDB DEFAULT CHARSET=utf8mb4",

    "create table if not exists `to_web_token` ("
    "`wt_id` int NOT NULL AUTO_INCREMENT,"
    "`wt_digest` char(64) NOT NULL,"
    "`wt_user` int NOT NULL,"
    "`wt_label` varchar(64) NOT NULL DEFAULT '',"
    "`wt_created` bigint NOT NULL,"
    "`wt_revoked` tinyint NOT NULL DEFAULT 0,"
    "PRIMARY KEY (`wt_id`), UNIQUE KEY `wt_digest` (`wt_digest`)"
    ") ENGINE=InnoDB DEFAULT CHARSET=utf8mb4",

    "create table if not exists `to_web_audit` ("
    "`wa_id` bigint NOT NULL AUTO_INCREMENT,"
    "`wa_time` bigint NOT NULL,"
    "`wa_user` varchar(64) NOT NULL DEFAULT '',"
    "`wa_address` varchar(64) NOT NULL DEFAULT '',"
    "`wa_action` varchar(32) NOT NULL,"
    "`wa_target` varchar(64) NOT NULL DEFAULT '',"
    "`wa_old` text NULL,"
    "`wa_new` text NULL,"
    "PRIMARY KEY (`wa_id`), KEY `wa_time` (`wa_time`)"
    ") ENGINE=InnoDB DEFAULT CHARSET=utf8mb4",

    // Added after the first release: a console made before it gains the column in place.
    "alter table `to_web_user` add column if not exists "
    "`wu_language` varchar(8) NOT NULL DEFAULT ''",
    "alter table `to_web_audit` add column if not exists `wa_reason` text NULL",
    "alter table `to_web_audit` add column if not exists "
    "`wa_reauthenticated` tinyint NOT NULL DEFAULT 0",
};

// Column order here is the order userFrom reads: id at first, name at first + 1, and so on up to
// language at first + 7. A change to one needs the same change to the other.
constexpr const char* kUserColumns =
    "`wu_id`,`wu_name`,`wu_hash`,`wu_role`,`wu_disabled`,`wu_created`,`wu_last_signin`,"
    "`wu_language`";

// first is the index of wu_id in the row: 0 when the select starts with kUserColumns, and 5 in
// findSession, where five session columns come first. A NULL text column becomes "", and an
// unknown role text becomes Role::kNone.
User userFrom(const DbRow& row, std::size_t first) {
    User u;
    u.id = toInt64(columnOf(row, first));
    u.name = columnOf(row, first + 1).value_or("");
    u.passwordHash = columnOf(row, first + 2).value_or("");
    u.role = parseRole(columnOf(row, first + 3).value_or(""));
    u.disabled = toInt64(columnOf(row, first + 4)) != 0;
    u.created = toInt64(columnOf(row, first + 5));
    u.lastSignIn = toInt64(columnOf(row, first + 6));
    u.language = columnOf(row, first + 7).value_or("");
    return u;
}

}  // namespace

// Gives "" for Role::kNone, which is then the text insertUser or setRoleAndDisabled would store,
// and which parseRole reads back as Role::kNone.
const char* roleName(Role role) {
    switch (role) {
        case Role::kViewer:
            return "viewer";
        case Role::kOperator:
            return "operator";
        case Role::kAdmin:
            return "admin";
        case Role::kNone:
            break;
    }
    return "";
}

// Matching is exact and case-sensitive: "Admin" or " admin" gives Role::kNone.
Role parseRole(std::string_view text) {
    if (text == "viewer")
        return Role::kViewer;
    if (text == "operator")
        return Role::kOperator;
    if (text == "admin")
        return Role::kAdmin;
    return Role::kNone;
}

// Stops at the first failing statement and returns its error; the statements before it stay
// applied.
platform::Status ensureConsoleTables(DbConnection& db) {
    for (const char* statement : kTables) {
        if (platform::Status made = db.execute(statement); !made)
            return made;
    }
    return {};
}

// Counts bytes, not characters: 64 ASCII letters pass, while 22 three-byte UTF-8 characters (66
// bytes) fail. Bytes 0x00 to 0x1F and 0x7F are refused, and bytes from 0x80 up pass, so UTF-8
// names are allowed.
bool validUserName(std::string_view name) {
    if (name.empty() || name.size() > 64)
        return false;
    for (unsigned char c : name) {
        if (c < 0x20 || c == 0x7f)
            return false;
    }
    return true;
}

// A query that returns no row is reported as an error rather than as zero users, so main cannot
// mistake a broken query for an empty table.
platform::Result<std::int64_t> countUsers(DbConnection& db) {
    const auto rows = db.select("select count(*) from `to_web_user`");
    if (!rows)
        return rows.error();
    if (rows->empty())
        return platform::Error{0, "the count of users gave no row"};
    return toInt64(columnOf(rows->front(), 0));
}

// wu_name has a unique key, so at most one row comes back. Disabled users are returned too, with
// disabled set.
std::optional<User> findUser(DbConnection& db, std::string_view name) {
    Sql sql(db);
    sql.raw("select ").raw(kUserColumns).raw(" from `to_web_user` where `wu_name`=").text(name);
    const auto rows = sql.select();
    if (!rows || rows->empty())
        return std::nullopt;
    return userFrom(rows->front(), 0);
}

// Only name, hash, role and creation time are written. wu_disabled and wu_last_signin take their
// default 0, and wu_language takes its default ''. A duplicate name fails on the unique key.
platform::Status insertUser(DbConnection& db, std::string_view name, std::string_view passwordHash,
                            Role role, std::int64_t now) {
    Sql sql(db);
    sql.raw("insert into `to_web_user` (`wu_name`,`wu_hash`,`wu_role`,`wu_created`) values (")
        .text(name)
        .raw(",")
        .text(passwordHash)
        .raw(",")
        .text(roleName(role))
        .raw(",")
        .num(now)
        .raw(")");
    return sql.execute();
}

// Sorted by name and capped at 1000 rows. nullopt means the query failed; an empty vector means
// there are no users.
std::optional<std::vector<User>> listUsers(DbConnection& db) {
    const auto rows = db.select(std::string("select ") + kUserColumns +
                                " from `to_web_user` order by `wu_name` limit 1000");
    if (!rows)
        return std::nullopt;
    std::vector<User> out;
    for (const DbRow& row : *rows)
        out.push_back(userFrom(row, 0));
    return out;
}

// Role and disabled flag are always written together, so a caller changing one must pass the
// current value of the other.
bool setRoleAndDisabled(DbConnection& db, std::int64_t userId, Role role, bool disabled) {
    Sql sql(db);
    sql.raw("update `to_web_user` set `wu_role`=")
        .text(roleName(role))
        .raw(",`wu_disabled`=")
        .num(disabled ? 1 : 0)
        .raw(" where `wu_id`=")
        .num(userId);
    return sql.execute().ok();
}

// Stores the time the caller passes, in the same units as the now given to insertUser.
bool noteSignIn(DbConnection& db, std::int64_t userId, std::int64_t now) {
    Sql sql(db);
    sql.raw("update `to_web_user` set `wu_last_signin`=")
        .num(now)
        .raw(" where `wu_id`=")
        .num(userId);
    return sql.execute().ok();
}

bool setPasswordHash(DbConnection& db, std::int64_t userId, std::string_view passwordHash) {
    Sql sql(db);
    sql.raw("update `to_web_user` set `wu_hash`=")
        .text(passwordHash)
        .raw(" where `wu_id`=")
        .num(userId);
    return sql.execute().ok();
}

bool setLanguage(DbConnection& db, std::int64_t userId, std::string_view language) {
    Sql sql(db);
    sql.raw("update `to_web_user` set `wu_language`=")
        .text(language)
        .raw(" where `wu_id`=")
        .num(userId);
    return sql.execute().ok();
}

// Created and seen both start at now. Address and agent are cut to 64 and 255 bytes, the widths of
// their columns.
bool insertSession(DbConnection& db, std::string_view digest, std::int64_t userId, std::int64_t now,
                   std::string_view address, std::string_view agent) {
    Sql sql(db);
    sql.raw(
           "insert into `to_web_session` (`ws_digest`,`ws_user`,`ws_created`,`ws_seen`,"
           "`ws_address`,`ws_agent`) values (")
        .text(digest)
        .raw(",")
        .num(userId)
        .raw(",")
        .num(now)
        .raw(",")
        .num(now)
        .raw(",")
        .text(address.substr(0, 64))
        .raw(",")
        .text(agent.substr(0, 255))
        .raw(")");
    return sql.execute().ok();
}

// The inner join drops a session whose user row is gone, so such a session is reported as not
// found. The user's columns start at index 5, after the five session columns.
std::optional<Session> findSession(DbConnection& db, std::string_view digest) {
    Sql sql(db);
    sql.raw("select `ws_id`,`ws_created`,`ws_seen`,`ws_address`,`ws_agent`,")
        .raw(kUserColumns)
        .raw(" from `to_web_session` join `to_web_user` on `ws_user`=`wu_id` where `ws_digest`=")
        .text(digest);
    const auto rows = sql.select();
    if (!rows || rows->empty())
        return std::nullopt;
    const DbRow& row = rows->front();
    Session s;
    s.id = toInt64(columnOf(row, 0));
    s.created = toInt64(columnOf(row, 1));
    s.seen = toInt64(columnOf(row, 2));
    s.address = columnOf(row, 3).value_or("");
    s.agent = columnOf(row, 4).value_or("");
    s.user = userFrom(row, 5);
    return s;
}

// Only the seen time changes; created keeps the value insertSession wrote.
bool touchSession(DbConnection& db, std::int64_t sessionId, std::int64_t now) {
    Sql sql(db);
    sql.raw("update `to_web_session` set `ws_seen`=")
        .num(now)
        .raw(" where `ws_id`=")
        .num(sessionId);
    return sql.execute().ok();
}

bool deleteSession(DbConnection& db, std::int64_t sessionId) {
    Sql sql(db);
    sql.raw("delete from `to_web_session` where `ws_id`=").num(sessionId);
    return sql.execute().ok();
}

// Removes every session of the user except the one whose id is keep. A keep that matches none of
// them removes them all.
bool deleteUserSessions(DbConnection& db, std::int64_t userId, std::int64_t keep) {
    Sql sql(db);
    sql.raw("delete from `to_web_session` where `ws_user`=")
        .num(userId)
        .raw(" and `ws_id`<>")
        .num(keep);
    return sql.execute().ok();
}

// Newest first by id, at most 100. The user field of each Session keeps its default, because no
// user columns are selected.
std::optional<std::vector<Session>> userSessions(DbConnection& db, std::int64_t userId) {
    Sql sql(db);
    sql.raw(
           "select `ws_id`,`ws_created`,`ws_seen`,`ws_address`,`ws_agent` from `to_web_session` "
           "where `ws_user`=")
        .num(userId)
        .raw(" order by `ws_id` desc limit 100");
    const auto rows = sql.select();
    if (!rows)
        return std::nullopt;
    std::vector<Session> out;
    for (const DbRow& row : *rows) {
        Session s;
        s.id = toInt64(columnOf(row, 0));
        s.created = toInt64(columnOf(row, 1));
        s.seen = toInt64(columnOf(row, 2));
        s.address = columnOf(row, 3).value_or("");
        s.agent = columnOf(row, 4).value_or("");
        out.push_back(std::move(s));
    }
    return out;
}

// The label is cut to 64 bytes. wt_revoked starts at 0, so findTokenUser matches the token at
// once.
bool insertToken(DbConnection& db, std::string_view digest, std::int64_t userId,
                 std::string_view label, std::int64_t now) {
    Sql sql(db);
    sql.raw("insert into `to_web_token` (`wt_digest`,`wt_user`,`wt_label`,`wt_created`) values (")
        .text(digest)
        .raw(",")
        .num(userId)
        .raw(",")
        .text(label.substr(0, 64))
        .raw(",")
        .num(now)
        .raw(")");
    return sql.execute().ok();
}

namespace {

// Shared by listTokens and findToken, so both read the same five columns in the order tokenFrom
// expects. The join gives the owner's name instead of the user id.
constexpr const char* kTokenSelect =
    "select `wt_id`,`wu_name`,`wt_label`,`wt_created`,`wt_revoked` from `to_web_token` join "
    "`to_web_user` on `wt_user`=`wu_id`";

ApiToken tokenFrom(const DbRow& row) {
    ApiToken t;
    t.id = toInt64(columnOf(row, 0));
    t.user = columnOf(row, 1).value_or("");
    t.label = columnOf(row, 2).value_or("");
    t.created = toInt64(columnOf(row, 3));
    t.revoked = toInt64(columnOf(row, 4)) != 0;
    return t;
}

}  // namespace

// Revoked tokens are listed too, newest first, at most 1000.
std::optional<std::vector<ApiToken>> listTokens(DbConnection& db) {
    const auto rows = db.select(std::string(kTokenSelect) + " order by `wt_id` desc limit 1000");
    if (!rows)
        return std::nullopt;
    std::vector<ApiToken> out;
    for (const DbRow& row : *rows)
        out.push_back(tokenFrom(row));
    return out;
}

// Also finds a revoked token; its revoked field tells the caller.
std::optional<ApiToken> findToken(DbConnection& db, std::int64_t id) {
    Sql sql(db);
    sql.raw(kTokenSelect).raw(" where `wt_id`=").num(id);
    const auto rows = sql.select();
    if (!rows || rows->empty())
        return std::nullopt;
    return tokenFrom(rows->front());
}

// Revoking only sets the flag. The token stays visible to listTokens and findToken, and
// findTokenUser stops matching it.
bool revokeToken(DbConnection& db, std::int64_t id) {
    Sql sql(db);
    sql.raw("update `to_web_token` set `wt_revoked`=1 where `wt_id`=").num(id);
    return sql.execute().ok();
}

// Only tokens with wt_revoked=0 match. The owner is returned even when disabled, with disabled
// set.
std::optional<User> findTokenUser(DbConnection& db, std::string_view digest) {
    Sql sql(db);
    sql.raw("select ")
        .raw(kUserColumns)
        .raw(
            " from `to_web_token` join `to_web_user` on `wt_user`=`wu_id` where `wt_revoked`=0 "
            "and `wt_digest`=")
        .text(digest);
    const auto rows = sql.select();
    if (!rows || rows->empty())
        return std::nullopt;
    return userFrom(rows->front(), 0);
}

// Text fields are cut to their column widths (64 bytes, 32 for the action). An empty old value,
// new value or reason is stored as NULL. readAudit reads NULL back as "", so an empty string comes
// back unchanged.
bool appendAudit(DbConnection& db, const AuditEntry& e) {
    Sql sql(db);
    sql.raw(
           "insert into `to_web_audit` (`wa_time`,`wa_user`,`wa_address`,`wa_action`,`wa_target`,"
           "`wa_old`,`wa_new`,`wa_reason`,`wa_reauthenticated`) values (")
        .num(e.time)
        .raw(",")
        .text(e.user.substr(0, 64))
        .raw(",")
        .text(e.address.substr(0, 64))
        .raw(",")
        .text(e.action.substr(0, 32))
        .raw(",")
        .text(e.target.substr(0, 64))
        .raw(",");
    if (e.oldValue.empty())
        sql.raw("NULL");
    else
        sql.text(e.oldValue);
    sql.raw(",");
    if (e.newValue.empty())
        sql.raw("NULL");
    else
        sql.text(e.newValue);
    sql.raw(",");
    if (e.reason.empty())
        sql.raw("NULL");
    else
        sql.text(e.reason);
    sql.raw(",").num(e.reauthenticated ? 1 : 0).raw(")");
    return sql.execute().ok();
}

// Pages backwards by id: rows with wa_id below beforeId, newest first. Passing the smallest id of
// one page as beforeId gives the next page. from and to are both inclusive, and user and action
// filter only when not empty.
std::optional<std::vector<std::pair<std::int64_t, AuditEntry>>> readAudit(DbConnection& db,
                                                                          const AuditFilter& f) {
    Sql sql(db);
    sql.raw(
           "select `wa_id`,`wa_time`,`wa_user`,`wa_address`,`wa_action`,`wa_target`,`wa_old`,"
           "`wa_new`,`wa_reason`,`wa_reauthenticated` from `to_web_audit` where `wa_time` "
           "between ")
        .num(f.from)
        .raw(" and ")
        .num(f.to)
        .raw(" and `wa_id`<")
        .num(f.beforeId);
    if (!f.user.empty())
        sql.raw(" and `wa_user`=").text(f.user);
    if (!f.action.empty())
        sql.raw(" and `wa_action`=").text(f.action);
    // A limit of 0 or less reads one row, and one above 10000 reads 10000; for example, 50000
    // becomes 10000.
    sql.raw(" order by `wa_id` desc limit ").num(std::clamp(f.limit, 1, 10000));
    const auto rows = sql.select();
    if (!rows)
        return std::nullopt;
    std::vector<std::pair<std::int64_t, AuditEntry>> out;
    for (const DbRow& row : *rows) {
        AuditEntry e;
        e.time = toInt64(columnOf(row, 1));
        e.user = columnOf(row, 2).value_or("");
        e.address = columnOf(row, 3).value_or("");
        e.action = columnOf(row, 4).value_or("");
        e.target = columnOf(row, 5).value_or("");
        e.oldValue = columnOf(row, 6).value_or("");
        e.newValue = columnOf(row, 7).value_or("");
        e.reason = columnOf(row, 8).value_or("");
        e.reauthenticated = toInt64(columnOf(row, 9)) != 0;
        // The row id goes first in each pair, so the caller can pass the smallest one back as
        // beforeId.
        out.emplace_back(toInt64(columnOf(row, 0)), std::move(e));
    }
    return out;
}

}  // namespace quenwick::web
