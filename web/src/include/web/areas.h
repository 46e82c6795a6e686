#pragma once
// Areas and the people who look after them, in the front end's tables: an area's loggers are the
// comma-separated log_id values of to_area.area_group, a recipient's areas the comma-separated
// area_id values of to_admin.a_group. The server reads both lists as decimal numbers separated by
// single characters; the console writes them joined by commas, which every reader takes.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quenwick/db_connection.h"

namespace quenwick::web {

struct AreaRow {
    std::int64_t id = 0;
    std::string name;
    std::vector<std::int64_t> loggerIds;
};

struct RecipientRow {
    std::int64_t id = 0;
    std::optional<std::string> name, mobile, email;
    std::vector<std::int64_t> areaIds;
};

/// The numbers of a list as the server reads it: each parsed from the current position (leading
/// blanks allowed), one separator character skipped after it.
std::vector<std::int64_t> idsOf(std::string_view list);
std::string joinIds(const std::vector<std::int64_t>& ids);
/// Rewrites the id list in column of every row of table (keyed by key) without id: what an area
/// or a logger that goes away leaves behind.
bool removeFromLists(DbConnection& db, const char* table, const char* key, const char* column,
                     std::int64_t id);

/// Why the server will not send this recipient its alarm e-mail ("noName", "noArea", "noEmail",
/// "badEmail"), or empty when it will: the checks the server makes before queueing a mail to an
/// area's recipient.
std::vector<std::string> alarmMailSkips(const RecipientRow& r);
/// Whether the server's "send a test e-mail" takes this address (its own, stricter pattern).
bool takesTestMail(std::string_view address);

/// Areas a name may have: 1 to 32 characters (the column's width). The alarm rows carry only its
/// beginning; the page shows how much.
bool validAreaName(std::string_view name);

std::optional<std::vector<AreaRow>> selectAreas(DbConnection& db);
std::optional<AreaRow> selectArea(DbConnection& db, std::int64_t id);
/// The new area's id, or nullopt when the insert failed.
std::optional<std::int64_t> insertArea(DbConnection& db, const AreaRow& area);
bool updateArea(DbConnection& db, const AreaRow& area);
/// Removes the area and its id from every recipient's list.
bool deleteArea(DbConnection& db, std::int64_t id);

std::optional<std::vector<RecipientRow>> selectRecipients(DbConnection& db);
std::optional<RecipientRow> selectRecipient(DbConnection& db, std::int64_t id);
std::optional<std::int64_t> insertRecipient(DbConnection& db, const RecipientRow& r);
bool updateRecipient(DbConnection& db, const RecipientRow& r);
bool deleteRecipient(DbConnection& db, std::int64_t id);

}  // namespace quenwick::web
