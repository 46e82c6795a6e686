// Start-up of the database: wait for the server, reset live state, create the server's tables.

#include <strings.h>

#include <cstdio>
#include <string>

#include "platform/service_check.h"
#include "quenwick/db_connection.h"
#include "quenwick/event_log.h"
#include "quenwick/store.h"

namespace quenwick {

namespace {

// A database server starting together with this one gets a minute to come up.
constexpr std::uint32_t kConnectWaitMs = 60000;
constexpr std::uint32_t kConnectRetryMs = 2000;
constexpr std::uint32_t kRetrySliceMs = 100;

// clang-format off
constexpr char kCreateAlarmEmail[] =
    "create table `to_alarm_email` (`alarm_id` int NOT NULL AUTO_INCREMENT COMMENT '表ID号',`alarm_time` int NOT NULL COMMENT '报警时间',`alarm_email_send_time` int NOT NULL COMMENT '邮件发送时间',`alarm_email_result` int NOT NULL COMMENT '邮件发送结果，为0表示未发送，1表示已发送，2表示发送失败',`alarm_email_status` varchar(100) NULL COMMENT '发送结果文本描述',`alarm_log_sn` varchar(20) NULL COMMENT '仪器序列号',`alarm_log_name` varchar(30) NULL COMMENT '仪器名称',`alarm_log_area` varchar(10) NULL COMMENT '所属区域',`alarm_description` varchar(255) NULL COMMENT '报警描述',`alarm_receiver_email` text NULL COMMENT '收件人地址',`alarm_receiver_name` text COMMENT '收件人姓名',`alarm_email_content` text NULL COMMENT '邮件内容',`alarm_comment` text NULL COMMENT '备注',`alarm_comment_sign` varchar(50) NULL COMMENT '备注人',PRIMARY KEY(`alarm_id`),KEY `emailalarmtime` (`alarm_time`)) ENGINE=InnoDB DEFAULT CHARSET=utf8";

constexpr char kCreatePdfTask[] =
    "create table `to_pdf_task` (`pdf_id` int NOT NULL AUTO_INCREMENT COMMENT '表ID号',`pdf_sn` varchar(10) NOT NULL COMMENT '仪器序列号',`pdf_s_time` int NOT NULL COMMENT '查询开始时间',`pdf_e_time` int NOT NULL COMMENT '查询结束时间',`pdf_progress` int NOT NULL COMMENT '生成进度',`pdf_state` int NOT NULL COMMENT '生成状态，默认为0，任务完成为1',`pdf_time` int NOT NULL COMMENT '任务提交时间',PRIMARY KEY(`pdf_id`)) ENGINE=InnoDB DEFAULT CHARSET=utf8";

constexpr char kTableEngine[] =
    "select `engine` from information_schema.tables where `table_schema`=database() and `table_name`='%s'";
// clang-format on

// A marker outlives any retry of its batch by far; a week of them is a few rows per package.
constexpr std::int64_t kBatchMarkerAgeSeconds = 7 * 24 * 3600;
// A claim whose lease ended a day ago was left by a server that died or failed to let it go;
// its item has been taken again long since.
constexpr std::int64_t kClaimPruneAgeSeconds = 24 * 3600;

std::string engineOf(DbConnection& db, const char* table) {
    char statement[256];
    std::snprintf(statement, sizeof statement, kTableEngine, table);
    const auto rows = db.select(statement);
    if (!rows || rows->empty() || rows->front().empty() || !rows->front()[0])
        return {};
    return *rows->front()[0];
}

bool serverNotAnswering(const platform::Status& opened) {
    return !opened &&
           (opened.error().code == kErrorCannotConnect || opened.error().code == kErrorLocalSocket);
}

/// Steps of the preparation whose failure leaves the server able to run: it is written to the
/// event log, and the start goes on.
void noteUnprepared(ServerApp& app, const char* step, const platform::Status& done) {
    if (!done) {
        app.log.appendFormat(COLOR_FAILURE, LOG_SYSTEM, "Database: %s failed: %s", step,
                             done.error().message.c_str());
    }
}

}  // namespace

platform::Status PrepareSchema(ServerApp& app, DbConnection& db) {
    if (!app.database.service.empty() && !platform::serviceExists(app.database.service))
        return platform::Error{0, "no local service " + app.database.service};

    const std::uint32_t started = app.clock.tickMs();
    platform::Status connected =
        platform::Error{kErrorNotOpen, "the database did not answer within a minute"};
    while (app.clock.tickMs() - started < kConnectWaitMs) {
        connected = db.Open(app.database);
        if (connected || !serverNotAnswering(connected))
            break;
        db.Close();
        // The wait is cut into slices so that a stop (a signal at start-up) ends it at once.
        const auto stopping = [&app] {
            return app.stopRequested.load() || app.startInterrupted.load();
        };
        for (std::uint32_t slept = 0; slept < kConnectRetryMs && !stopping();
             slept += kRetrySliceMs)
            app.clock.sleepMs(kRetrySliceMs);
        if (stopping())
            break;
    }
    if (!connected) {
        db.Close();
        return connected;
    }

    // Another server that shares the database may be serving loggers now: only the loggers no
    // live server holds start offline. This server's own holdings are from its earlier run; its
    // loggers connect again. Without the server tables, every logger starts offline as it did
    // when one server was all there was.
    const std::time_t now = app.clock.now();
    if (!db.CreateServerTables() || !db.ReleaseAllLoggers(app.serverName) ||
        !db.ResetUnheldReadingTimes(app.serverName, now - kServerGoneAfterSeconds)) {
        noteUnprepared(app, "resetting the reading times", db.ResetAllReadingTimes());
    }
    // A heartbeat or prune that fails now is done again by the running server.
    (void)db.Heartbeat(app.serverName, now, false);  // the serial line opens later
    (void)db.PruneClaims(now - kClaimPruneAgeSeconds);
    if (!db.TableExists("to_alarm_email")) {
        // Older installations kept alarms in to_alarm; it goes only when its successor is made,
        // and an old table that stays is merely unused.
        (void)db.execute("drop table if exists `to_alarm`");
        noteUnprepared(app, "creating to_alarm_email", db.execute(kCreateAlarmEmail));
    }
    if (!db.TableExists("to_pdf_task"))
        noteUnprepared(app, "creating to_pdf_task", db.execute(kCreatePdfTask));
    noteUnprepared(app, "creating the batch markers", db.CreateBatchMarkers());
    // Old markers only take room; the next start prunes them again.
    (void)db.PruneBatchMarkers(kBatchMarkerAgeSeconds);
    // Our tables take part in the transactions that keep a retried write from being stored
    // twice, and must survive a power cut; an older installation made them without either.
    for (const char* table : {"to_alarm_email", "to_pdf_task"}) {
        if (strcasecmp(engineOf(db, table).c_str(), "MyISAM") != 0)
            continue;
        const platform::Status converted =
            db.execute(std::string("alter table `") + table + "` engine=InnoDB");
        if (converted) {
            app.log.appendFormat(COLOR_PROGRESS, LOG_SYSTEM,
                                 "Database: table %s converted to InnoDB.", table);
        } else {
            noteUnprepared(app, "converting a table to InnoDB", converted);
        }
    }
    // The front end's table is not ours to change; without transactions a retried batch is
    // kept from doubling by its marker alone.
    const std::string infoEngine = engineOf(db, "to_info");
    if (!infoEngine.empty() && strcasecmp(infoEngine.c_str(), "InnoDB") != 0) {
        app.log.appendFormat(COLOR_FAILURE, LOG_SYSTEM,
                             "Database: table to_info uses %s, not InnoDB: readings are not "
                             "crash-safe, converting it is recommended.",
                             infoEngine.c_str());
    }

    // The front end may have made the area list too narrow for many loggers.
    const auto columns = db.select("show columns from `to_area` like 'area_group'");
    if (columns && !columns->empty() && columns->front().size() > 1 && columns->front()[1] &&
        strcasecmp(columns->front()[1]->c_str(), "text") != 0) {
        noteUnprepared(app, "widening to_area.area_group",
                       db.execute("alter table `to_area` modify column `area_group` text"));
    }
    return {};
}

platform::Status PrepareSchema(ServerApp& app) {
    DbConnection db;
    return PrepareSchema(app, db);
}

bool LoadConfig(ServerApp& app) {
    DbConnection db;
    return db.Open(app.database) && db.LoadConfig(app);
}

}  // namespace quenwick
