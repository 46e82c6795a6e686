#pragma once
// The console's own tables: users, sessions, API tokens and the audit trail. The front end's
// tables are never altered; these sit beside them in the same database.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quenwick/db_connection.h"

namespace quenwick::web {

enum class Role { kNone = 0, kViewer = 1, kOperator = 2, kAdmin = 3 };

const char* roleName(Role role);
/// "viewer", "operator" or "admin"; kNone otherwise.
Role parseRole(std::string_view text);

/// Creates the console's tables when they are missing; the database's error when it cannot.
platform::Status ensureConsoleTables(DbConnection& db);

struct User {
    std::int64_t id = 0;
    std::string name;
    std::string passwordHash;
    Role role = Role::kNone;
    bool disabled = false;
    std::int64_t created = 0;
    std::int64_t lastSignIn = 0;
    /// "en" or "zh" once the user chose; empty: the browser's language.
    std::string language;
};

/// Users a name may have: 1 to 64 characters, no control characters.
bool validUserName(std::string_view name);

platform::Result<std::int64_t> countUsers(DbConnection& db);
std::optional<User> findUser(DbConnection& db, std::string_view name);
/// Fails when the name is taken (a duplicate key) or the insert failed.
platform::Status insertUser(DbConnection& db, std::string_view name, std::string_view passwordHash,
                            Role role, std::int64_t now);
/// Every user by name, at most 1000.
std::optional<std::vector<User>> listUsers(DbConnection& db);
bool setRoleAndDisabled(DbConnection& db, std::int64_t userId, Role role, bool disabled);
bool noteSignIn(DbConnection& db, std::int64_t userId, std::int64_t now);
bool setPasswordHash(DbConnection& db, std::int64_t userId, std::string_view passwordHash);
bool setLanguage(DbConnection& db, std::int64_t userId, std::string_view language);

struct Session {
    std::int64_t id = 0;
    User user;
    std::int64_t created = 0;
    std::int64_t seen = 0;
    std::string address;
    std::string agent;
};

bool insertSession(DbConnection& db, std::string_view digest, std::int64_t userId, std::int64_t now,
                   std::string_view address, std::string_view agent);
/// The session stored under digest, with its user; nullopt when there is none.
std::optional<Session> findSession(DbConnection& db, std::string_view digest);
bool touchSession(DbConnection& db, std::int64_t sessionId, std::int64_t now);
bool deleteSession(DbConnection& db, std::int64_t sessionId);
/// Ends every session of a user but keep (0 for none).
bool deleteUserSessions(DbConnection& db, std::int64_t userId, std::int64_t keep);
/// A user's sessions, newest first, at most 100.
std::optional<std::vector<Session>> userSessions(DbConnection& db, std::int64_t userId);

struct ApiToken {
    std::int64_t id = 0;
    std::string user;
    std::string label;
    std::int64_t created = 0;
    bool revoked = false;
};

bool insertToken(DbConnection& db, std::string_view digest, std::int64_t userId,
                 std::string_view label, std::int64_t now);
/// Every token, newest first, at most 1000; the tokens themselves are never kept.
std::optional<std::vector<ApiToken>> listTokens(DbConnection& db);
std::optional<ApiToken> findToken(DbConnection& db, std::int64_t id);
bool revokeToken(DbConnection& db, std::int64_t id);

/// The user of an API token that is not revoked; nullopt otherwise.
std::optional<User> findTokenUser(DbConnection& db, std::string_view digest);

struct AuditEntry {
    std::int64_t time = 0;
    std::string user;
    std::string address;
    std::string action;
    std::string target;
    std::string oldValue;
    std::string newValue;
    /// The reason given with a signed change, and whether its user gave the password again.
    std::string reason;
    bool reauthenticated = false;
};

/// Appends one row; rows are never changed or removed by the console.
bool appendAudit(DbConnection& db, const AuditEntry& entry);

struct AuditFilter {
    std::int64_t from = 0;
    std::int64_t to = INT64_MAX;
    std::string user;    ///< exact, empty for all
    std::string action;  ///< exact, empty for all
    std::int64_t beforeId = INT64_MAX;
    int limit = 200;
};

/// Rows newest first; each entry also carries its id in the second member.
std::optional<std::vector<std::pair<std::int64_t, AuditEntry>>> readAudit(
    DbConnection& db, const AuditFilter& filter);

}  // namespace quenwick::web
