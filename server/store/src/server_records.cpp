// Statements of the servers that share one database: claims of queued work, heartbeats and the
// holdings of network loggers.
//
// Several servers may run against one database (behind a load balancer, on a cluster whose
// nodes each take writes). Nothing here locks: a lock taken on one node of a cluster is not seen
// by the others. A claim is a row changed by one conditional update in autocommit, which every
// node agrees on: it went through with one row, or it did not.

#include "quenwick/db_connection.h"
#include "statement.h"

namespace quenwick {

using store_detail::formatStatement;
using store_detail::Quoting;

namespace {

constexpr int kErrorNoSuchTable = 1146;

// clang-format off
constexpr char kCreateClaims[] =
    "create table if not exists `to_server_claim` (`claim_kind` int NOT NULL,`claim_item` int NOT NULL,`claim_server` varchar(64) NOT NULL DEFAULT '',`claim_until` bigint NOT NULL DEFAULT 0,PRIMARY KEY(`claim_kind`,`claim_item`),KEY `claimuntil` (`claim_until`)) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4";

constexpr char kCreateServers[] =
    "create table if not exists `to_server` (`server_name` varchar(64) NOT NULL,`server_heartbeat` bigint NOT NULL,`server_serial` tinyint NOT NULL DEFAULT 0,PRIMARY KEY(`server_name`)) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4";

constexpr char kCreateHoldings[] =
    "create table if not exists `to_server_holding` (`log_sn` varchar(20) NOT NULL,`server_name` varchar(64) NOT NULL,PRIMARY KEY(`log_sn`),KEY `holdingserver` (`server_name`)) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4";

// Why a report task failed: the front end's task table has no column for it.
constexpr char kCreatePdfTaskFailures[] =
    "create table if not exists `to_pdf_task_failure` (`pdf_id` int NOT NULL,`failure_reason` int NOT NULL,`failure_detail` varchar(255) NOT NULL DEFAULT '',`failure_server` varchar(64) NOT NULL DEFAULT '',`failure_time` bigint NOT NULL DEFAULT 0,PRIMARY KEY(`pdf_id`)) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4";

// The row must be there for the conditional update to find; a row another server made first
// is left as it is.
constexpr char kClaimRow[] =
    "insert ignore into `to_server_claim` (`claim_kind`,`claim_item`,`claim_server`,`claim_until`) values (%d,%d,'',0)";

constexpr char kClaimTake[] =
    "update `to_server_claim` set `claim_server`='%s',`claim_until`=%lld where `claim_kind`=%d and `claim_item`=%d and (`claim_server`='' or `claim_until`<%lld)";

constexpr char kClaimRenew[] =
    "update `to_server_claim` set `claim_until`=%lld where `claim_kind`=%d and `claim_item`=%d and `claim_server`='%s'";

constexpr char kClaimRelease[] =
    "delete from `to_server_claim` where `claim_kind`=%d and `claim_item`=%d and `claim_server`='%s'";

constexpr char kClaimPrune[] =
    "delete from `to_server_claim` where `claim_until`<%lld";

constexpr char kAlarmEmailUnsent[] =
    "select `alarm_id` from `to_alarm_email` where `alarm_id`=%d and `alarm_email_result`=0";

constexpr char kPdfTaskPending[] =
    "select `pdf_id` from `to_pdf_task` where `pdf_id`=%d and `pdf_state`=0";

constexpr char kHeartbeat[] =
    "insert into `to_server` (`server_name`,`server_heartbeat`,`server_serial`) values ('%s',%lld,%d) on duplicate key update `server_heartbeat`=values(`server_heartbeat`),`server_serial`=values(`server_serial`)";

constexpr char kHoldLogger[] =
    "replace into `to_server_holding` (`log_sn`,`server_name`) values ('%s','%s')";

constexpr char kMarkOfflineUnlessHeldElsewhere[] =
    "update `to_logger_info` set `log_info_time`=0 where `log_sn`='%s' and not exists (select 1 from `to_server_holding` where `log_sn`='%s' and `server_name`<>'%s')";

constexpr char kReleaseLogger[] =
    "delete from `to_server_holding` where `log_sn`='%s' and `server_name`='%s'";

constexpr char kReleaseAllLoggers[] =
    "delete from `to_server_holding` where `server_name`='%s'";

constexpr char kForgetServer[] =
    "delete from `to_server` where `server_name`='%s'";

constexpr char kResetUnheldReadingTimes[] =
    "update `to_logger_info` set `log_info_time`=0 where `log_sn` not in (select `h`.`log_sn` from `to_server_holding` `h` inner join `to_server` `s` on `s`.`server_name`=`h`.`server_name` where `s`.`server_heartbeat`>=%lld and `h`.`server_name`<>'%s') and not (`log_comm_type`=0 and exists (select 1 from `to_server` where `server_serial`<>0 and `server_heartbeat`>=%lld and `server_name`<>'%s'))";
// clang-format on

int kindOf(ClaimKind kind) {
    return static_cast<int>(kind);
}

}  // namespace

platform::Status DbConnection::CreateServerTables() {
    for (const char* statement :
         {kCreateClaims, kCreateServers, kCreateHoldings, kCreatePdfTaskFailures}) {
        if (platform::Status created = execute(statement); !created)
            return created;
    }
    return {};
}

platform::Status DbConnection::Claim(ClaimKind kind, std::int32_t item, const Claimant& by,
                                     std::time_t now) {
    if (platform::Status row = execute(formatStatement(kClaimRow, kindOf(kind), item)); !row)
        return row;
    Quoting quote(*this);
    const char* server = quote(by.server);
    const std::string take =
        formatStatement(kClaimTake, server, static_cast<long long>(now + by.leaseSeconds),
                        kindOf(kind), item, static_cast<long long>(now));
    // A row held under a live lease is not changed: no error, no row. That holds for this
    // server's own name too, so two servers given the same name by mistake still never both
    // send a row, and a claim this server left when it died waits for its lease like any other.
    // An update that lost against another node's fails (deadlock); either way the item is not
    // ours.
    if (platform::Status taken = quote.execute(take); !taken)
        return taken;
    if (affectedRows() != 1)
        return platform::Error{kErrorNotClaimed, "another server holds the item"};
    return {};
}

bool DbConnection::RenewClaim(ClaimKind kind, std::int32_t item, std::string_view server,
                              std::time_t until) {
    Quoting quote(*this);
    return quote
        .execute(formatStatement(kClaimRenew, static_cast<long long>(until), kindOf(kind), item,
                                 quote(server)))
        .ok();
}

bool DbConnection::ReleaseClaim(ClaimKind kind, std::int32_t item, std::string_view server) {
    Quoting quote(*this);
    return quote.execute(formatStatement(kClaimRelease, kindOf(kind), item, quote(server))).ok();
}

platform::Status DbConnection::PruneClaims(std::time_t before) {
    return execute(formatStatement(kClaimPrune, static_cast<long long>(before)));
}

namespace {

/// Claims the item and then proves it still waits (unchanged) with the check select: the server
/// that answered it stored its outcome before letting its claim go, so a claim taken after that
/// sees the outcome. A claim on an item that no longer waits is let go again.
platform::Status claimWaiting(DbConnection& db, ClaimKind kind, std::int32_t item,
                              const Claimant& by, std::time_t now, const char* checkFormat) {
    if (platform::Status claimed = db.Claim(kind, item, by, now); !claimed)
        return claimed;
    const auto rows = db.select(formatStatement(checkFormat, item));
    if (!rows)
        return rows.error();  // the claim runs out by itself; nothing was done
    if (rows->empty()) {
        // A release that fails leaves the claim to run out by itself.
        db.ReleaseClaim(kind, item, by.server);
        return platform::Error{kErrorNotClaimed, "the item was answered already"};
    }
    return {};
}

}  // namespace

platform::Status DbConnection::ClaimAlarmEmail(std::int32_t alarmId, const Claimant& by,
                                               std::time_t now) {
    return claimWaiting(*this, ClaimKind::AlarmEmail, alarmId, by, now, kAlarmEmailUnsent);
}

bool DbConnection::ClaimPdfTask(std::int32_t pdfId, const Claimant& by, std::time_t now) {
    return claimWaiting(*this, ClaimKind::PdfTask, pdfId, by, now, kPdfTaskPending).ok();
}

platform::Status DbConnection::Heartbeat(std::string_view server, std::time_t now,
                                         bool serialOpen) {
    Quoting quote(*this);
    return quote.execute(formatStatement(kHeartbeat, quote(server), static_cast<long long>(now),
                                         serialOpen ? 1 : 0));
}

platform::Status DbConnection::HoldLogger(std::string_view serialNumber, std::string_view server) {
    Quoting quote(*this);
    return quote.execute(formatStatement(kHoldLogger, quote(serialNumber), quote(server)));
}

platform::Status DbConnection::MarkOfflineUnlessHeldElsewhere(std::string_view serialNumber,
                                                              std::string_view server) {
    Quoting quote(*this);
    platform::Status marked = quote.execute(formatStatement(
        kMarkOfflineUnlessHeldElsewhere, quote(serialNumber), quote(serialNumber), quote(server)));
    // A database whose servers' tables could not be made: nobody else can hold the logger.
    if (!marked && marked.error().code == kErrorNoSuchTable)
        return ResetReadingTime(serialNumber);
    return marked;
}

platform::Status DbConnection::ReleaseLogger(std::string_view serialNumber,
                                             std::string_view server) {
    Quoting quote(*this);
    return quote.execute(formatStatement(kReleaseLogger, quote(serialNumber), quote(server)));
}

platform::Status DbConnection::ReleaseAllLoggers(std::string_view server) {
    Quoting quote(*this);
    return quote.execute(formatStatement(kReleaseAllLoggers, quote(server)));
}

platform::Status DbConnection::ForgetServer(std::string_view server) {
    if (platform::Status released = ReleaseAllLoggers(server); !released)
        return released;
    Quoting quote(*this);
    return quote.execute(formatStatement(kForgetServer, quote(server)));
}

platform::Status DbConnection::ResetUnheldReadingTimes(std::string_view self,
                                                       std::time_t liveSince) {
    Quoting quote(*this);
    const char* name = quote(self);
    const auto since = static_cast<long long>(liveSince);
    return quote.execute(formatStatement(kResetUnheldReadingTimes, since, name, since, name));
}

}  // namespace quenwick
