// The records of servers that share one database: claims of queued work, heartbeats, holdings
// of network loggers, and the start-up reset that spares the loggers another live server holds.

#include <optional>
#include <string>
#include <vector>

#include "database.h"
#include "platform/clock.h"
#include "quenwick/event_log.h"
#include "quenwick/server_app.h"
#include "quenwick/store_write.h"

namespace quenwick {
namespace {

using test::StoreTest;

constexpr std::time_t kStart = 1700000000;
const Claimant kNorth{"north", 120};
const Claimant kSouth{"south", 120};

/// The next row to send as the connection sees it; a select that fails fails the test.
std::optional<PendingAlarmEmail> nextAlarmEmail(DbConnection& c, std::time_t now) {
    auto next = c.NextAlarmEmail(now);
    if (!next) {
        ADD_FAILURE() << next.error().message;
        return std::nullopt;
    }
    return std::move(*next);
}

class ServerRecordsTest : public StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        ASSERT_TRUE(prepare("north"));
        ASSERT_TRUE(other.Open(settings));
    }

    /// The start-up of a server of that name at clock's time.
    platform::Status prepare(const std::string& name) {
        ServerApp app(AppPaths{}, clock);
        app.database = settings;
        app.serverName = name;
        DbConnection connection;
        return PrepareSchema(app, connection);
    }

    std::string holder(const std::string& serial) {
        return scalar("select `server_name` from `to_server_holding` where `log_sn`='" + serial +
                      "'")
            .value_or("none");
    }

    platform::ManualClock clock{kStart};
    DbConnection other;  ///< the second server's connection
};

TEST_F(ServerRecordsTest, TheServerTablesAreInnoDb) {
    for (const char* table : {kClaimTable, kServerTable, kHoldingTable}) {
        SCOPED_TRACE(table);
        EXPECT_EQ(scalar(std::string("select `engine` from information_schema.tables where "
                                     "`table_schema`=database() and `table_name`='") +
                         table + "'"),
                  "InnoDB");
    }
}

TEST_F(ServerRecordsTest, AClaimIsOneServersUntilItsLeaseEndsOrItLetsGo) {
    struct Step {
        const char* what;
        DbConnection* db;
        const Claimant* by;
        std::time_t now;
        bool taken;
    };
    // Each step claims item 7 of the e-mail queue.
    const Step steps[] = {
        {"north takes a free item", &db, &kNorth, kStart, true},
        {"south finds it taken", &other, &kSouth, kStart, false},
        {"still north's on the lease's last second", &other, &kSouth, kStart + 120, false},
        {"free once the lease ended", &other, &kSouth, kStart + 121, true},
        {"north lost it", &db, &kNorth, kStart + 122, false},
        {"not even south takes its own live claim again", &other, &kSouth, kStart + 123, false},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        EXPECT_EQ(s.db->Claim(ClaimKind::AlarmEmail, 7, *s.by, s.now).ok(), s.taken);
    }
    EXPECT_EQ(scalar("select `claim_server` from `to_server_claim`"), "south");
    // The other queue's item of the same number is another item.
    EXPECT_TRUE(db.Claim(ClaimKind::PdfTask, 7, kNorth, kStart + 122));

    // A renewed lease holds past the old end; a released claim is free at once.
    ASSERT_TRUE(other.RenewClaim(ClaimKind::AlarmEmail, 7, "south", kStart + 500));
    EXPECT_FALSE(db.Claim(ClaimKind::AlarmEmail, 7, kNorth, kStart + 400));
    ASSERT_TRUE(db.ReleaseClaim(ClaimKind::AlarmEmail, 7, "north"));
    EXPECT_FALSE(db.Claim(ClaimKind::AlarmEmail, 7, kNorth, kStart + 400))
        << "only the holder's release lets it go";
    ASSERT_TRUE(other.ReleaseClaim(ClaimKind::AlarmEmail, 7, "south"));
    EXPECT_TRUE(db.Claim(ClaimKind::AlarmEmail, 7, kNorth, kStart + 400));

    // Claims whose lease ended long ago go; live ones stay.
    ASSERT_TRUE(db.PruneClaims(kStart + 300));
    EXPECT_EQ(scalar("select group_concat(`claim_kind` order by `claim_kind`) from "
                     "`to_server_claim`"),
              "1");
}

TEST_F(ServerRecordsTest, AClaimThatFailsIsNotMine) {
    // Another server's transaction holds the claim row (a cluster node would report the
    // conflict as a deadlock at once; here the wait runs out): no error counts as taken.
    ASSERT_TRUE(db.Claim(ClaimKind::PdfTask, 3, kNorth, kStart));
    ASSERT_TRUE(db.ReleaseClaim(ClaimKind::PdfTask, 3, "north"));
    ASSERT_TRUE(db.Claim(ClaimKind::PdfTask, 3, kNorth, kStart));
    ASSERT_TRUE(db.execute("start transaction"));
    ASSERT_TRUE(db.execute("update `to_server_claim` set `claim_until`=0 where `claim_item`=3"));
    ASSERT_TRUE(other.execute("set session innodb_lock_wait_timeout=1"));
    const platform::Status lost = other.Claim(ClaimKind::PdfTask, 3, kSouth, kStart);
    ASSERT_FALSE(lost);
    EXPECT_EQ(lost.error().code, 1205) << "lock wait timeout";
    ASSERT_TRUE(db.execute("rollback"));

    DbConnection closed;
    EXPECT_FALSE(closed.Claim(ClaimKind::PdfTask, 4, kSouth, kStart));
}

TEST_F(ServerRecordsTest, AnAnsweredRowIsNotClaimedAgain) {
    run("insert into `to_alarm_email` (`alarm_time`,`alarm_email_send_time`,`alarm_email_result`,"
        "`alarm_receiver_email`,`alarm_receiver_name`) values "
        "(1,0,0,'a@example.cn\\r\\n','A\\r\\n'),(2,0,0,'b@example.cn\\r\\n','B\\r\\n')");
    run("insert into `to_logger_info` (`log_sn`,`log_name`,`log_temp_unit`) values "
        "('PD00000001','Room',0)");
    run("insert into `to_pdf_task` values (NULL,'PD00000001',1,2,0,0,5)");
    const auto first = nextAlarmEmail(db, kStart);
    ASSERT_TRUE(first);
    const std::int32_t id = fieldToInt(first->id);
    const auto task = db.NextPdfTask(kStart);
    ASSERT_TRUE(task);
    const std::int32_t pdfId = fieldToInt(task->id);

    // South saw the same rows, and answered them before north's claims.
    ASSERT_EQ(fieldToInt(nextAlarmEmail(other, kStart)->id), id);
    ASSERT_TRUE(other.ClaimAlarmEmail(id, kSouth, kStart));
    ASSERT_TRUE(other.StoreAlarmEmailOutcome(id, kStart, 1, "SUCCESS"));
    ASSERT_TRUE(other.ReleaseClaim(ClaimKind::AlarmEmail, id, "south"));
    ASSERT_TRUE(other.ClaimPdfTask(pdfId, kSouth, kStart));
    ASSERT_TRUE(other.StorePdfTaskOutcome(pdfId, 100, 1, kStart));
    ASSERT_TRUE(other.ReleaseClaim(ClaimKind::PdfTask, pdfId, "south"));

    EXPECT_FALSE(db.ClaimAlarmEmail(id, kNorth, kStart));
    EXPECT_FALSE(db.ClaimPdfTask(pdfId, kNorth, kStart));
    EXPECT_EQ(scalar("select count(*) from `to_server_claim`"), "0")
        << "a claim on an answered row is let go";
    const auto next = nextAlarmEmail(db, kStart);
    ASSERT_TRUE(next);
    EXPECT_NE(fieldToInt(next->id), id);
}

TEST_F(ServerRecordsTest, TheNextRowSkipsRowsAnotherServerHolds) {
    run("insert into `to_alarm_email` (`alarm_time`,`alarm_email_send_time`,`alarm_email_result`,"
        "`alarm_receiver_email`,`alarm_receiver_name`) values "
        "(1,0,0,'a@example.cn\\r\\n','A\\r\\n'),(2,0,0,'b@example.cn\\r\\n','B\\r\\n')");
    const std::int32_t first = fieldToInt(nextAlarmEmail(db, kStart)->id);
    ASSERT_TRUE(other.ClaimAlarmEmail(first, kSouth, kStart));

    struct Case {
        const char* what;
        std::time_t now;
        bool first;  ///< the claimed row comes back, rather than the one behind it
    };
    const Case cases[] = {
        {"a live claim is skipped", kStart + 60, false},
        {"on the lease's last second too", kStart + 120, false},
        {"a lease that ended is no hold", kStart + 121, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto next = nextAlarmEmail(db, c.now);
        ASSERT_TRUE(next);
        EXPECT_EQ(fieldToInt(next->id) == first, c.first);
    }
}

TEST_F(ServerRecordsTest, HoldingsNameTheNewestServerAndGoOnlyWithTheirOwn) {
    ASSERT_TRUE(db.HoldLogger("NW00000001", "north"));
    ASSERT_TRUE(other.HoldLogger("NW00000001", "south")) << "the logger moved";
    EXPECT_EQ(holder("NW00000001"), "south");
    // North sees the old connection end after the move: the holding is south's now.
    ASSERT_TRUE(db.ReleaseLogger("NW00000001", "north"));
    EXPECT_EQ(holder("NW00000001"), "south");
    ASSERT_TRUE(other.ReleaseLogger("NW00000001", "south"));
    EXPECT_EQ(holder("NW00000001"), "none");

    ASSERT_TRUE(db.HoldLogger("NW00000002", "north"));
    ASSERT_TRUE(other.HoldLogger("NW00000003", "south"));
    ASSERT_TRUE(db.Heartbeat("north", kStart, false));
    ASSERT_TRUE(db.ForgetServer("north"));
    EXPECT_EQ(holder("NW00000002"), "none");
    EXPECT_EQ(holder("NW00000003"), "south");
    EXPECT_EQ(scalar("select count(*) from `to_server` where `server_name`='north'"), "0");
}

TEST_F(ServerRecordsTest, ALoggerThatMovedIsNotMarkedOfflineByTheServerItLeft) {
    run("insert into `to_logger_info` (`log_sn`,`log_info_time`) values ('NW00000001',1700000000),"
        "('NW00000002',1700000000),('NW00000003',1700000000)");
    const auto liveTime = [&](const char* serial) {
        return scalar(std::string("select `log_info_time` from `to_logger_info` where `log_sn`='") +
                      serial + "'")
            .value_or("none");
    };
    // 1: moved to south before north saw its old connection end; 2: still north's; 3: no one's.
    ASSERT_TRUE(db.HoldLogger("NW00000001", "north"));
    ASSERT_TRUE(other.HoldLogger("NW00000001", "south"));
    ASSERT_TRUE(db.HoldLogger("NW00000002", "north"));
    ServerApp app(AppPaths{}, clock);
    EventLog& log = app.log;
    for (const char* serial : {"NW00000001", "NW00000002", "NW00000003"}) {
        EXPECT_EQ(ExecuteWrite(db, log, StoreWrite::offline(serial, "north")).outcome,
                  WriteOutcome::Stored);
    }
    EXPECT_EQ(liveTime("NW00000001"), "1700000000") << "south serves it now";
    EXPECT_EQ(liveTime("NW00000002"), "0");
    EXPECT_EQ(liveTime("NW00000003"), "0");

    // A write journalled before the move carries no name: it marks as it always did.
    EXPECT_EQ(ExecuteWrite(db, log, StoreWrite::offline("NW00000001")).outcome,
              WriteOutcome::Stored);
    EXPECT_EQ(liveTime("NW00000001"), "0");

    // Without the servers' tables nobody else can hold a logger.
    run("drop table `to_server_holding`");
    run("update `to_logger_info` set `log_info_time`=1700000000");
    EXPECT_EQ(ExecuteWrite(db, log, StoreWrite::offline("NW00000002", "north")).outcome,
              WriteOutcome::Stored);
    EXPECT_EQ(liveTime("NW00000002"), "0");
}

TEST_F(ServerRecordsTest, AStartResetsOnlyTheLoggersNoOtherLiveServerHolds) {
    run("insert into `to_logger_info` (`log_sn`,`log_comm_type`,`log_info_time`) values "
        "('NW00000001',1,1),('NW00000002',1,1),('NW00000003',1,1),('NW00000004',1,1),"
        "('NW00000005',1,1),('SE00000001',0,1)");
    // South and east run beside north; west stopped writing its heartbeat long ago.
    const std::time_t now = kStart + 1000;
    ASSERT_TRUE(other.Heartbeat("south", now - kServerHeartbeatSeconds, false));
    ASSERT_TRUE(other.Heartbeat("east", now - kServerGoneAfterSeconds, false));
    ASSERT_TRUE(other.Heartbeat("west", now - kServerGoneAfterSeconds - 1, false));
    ASSERT_TRUE(other.HoldLogger("NW00000001", "south"));
    ASSERT_TRUE(other.HoldLogger("NW00000002", "east"));
    ASSERT_TRUE(other.HoldLogger("NW00000003", "west"));
    ASSERT_TRUE(other.HoldLogger("NW00000004", "north"));   // from north's earlier run
    ASSERT_TRUE(other.HoldLogger("NW00000005", "nobody"));  // a server without a heartbeat

    clock.setNow(now);
    ASSERT_TRUE(prepare("north"));
    struct Expected {
        const char* serial;
        const char* time;
    };
    const Expected expected[] = {
        {"NW00000001", "1"},                       // south is live
        {"NW00000002", "1"},                       // east's heartbeat is just within the bound
        {"NW00000003", "0"},                       // west is gone
        {"NW00000004", "0"},                       // north's own loggers connect to it again
        {"NW00000005", "0"}, {"SE00000001", "0"},  // held by no one
    };
    for (const Expected& e : expected) {
        SCOPED_TRACE(e.serial);
        EXPECT_EQ(scalar(std::string("select `log_info_time` from `to_logger_info` where "
                                     "`log_sn`='") +
                         e.serial + "'"),
                  e.time);
    }
    EXPECT_EQ(holder("NW00000004"), "none") << "the earlier run's holdings are gone";
    EXPECT_EQ(scalar("select `server_heartbeat` from `to_server` where `server_name`='north'"),
              std::to_string(now));

    // A restart of south does not reset what north holds, and north's heartbeat is live.
    run("update `to_logger_info` set `log_info_time`=1");
    ASSERT_TRUE(db.HoldLogger("NW00000004", "north"));
    clock.setNow(now + 5);
    ASSERT_TRUE(prepare("south"));
    EXPECT_EQ(scalar("select `log_info_time` from `to_logger_info` where `log_sn`='NW00000004'"),
              "1");
    EXPECT_EQ(scalar("select `log_info_time` from `to_logger_info` where `log_sn`='NW00000001'"),
              "0")
        << "south's own earlier holding";
}

TEST_F(ServerRecordsTest, SerialLoggersAreHeldByTheLiveServerWithTheSerialLine) {
    run("insert into `to_logger_info` (`log_sn`,`log_comm_type`,`log_info_time`) values "
        "('SE00000001',0,1),('NW00000001',1,1)");
    const std::time_t now = kStart + 1000;
    struct Case {
        const char* what;
        const char* server;  ///< the server with the line open beside north's start
        std::time_t heartbeat;
        const char* serialTime;
    };
    const Case cases[] = {
        {"a live server has the line", "south", now - kServerHeartbeatSeconds, "1"},
        {"the server with the line is gone", "south", now - kServerGoneAfterSeconds - 1, "0"},
        {"north had the line in its earlier run", "north", now - 1, "0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        run("delete from `to_server`");
        run("update `to_logger_info` set `log_info_time`=1");
        ASSERT_TRUE(other.Heartbeat(c.server, c.heartbeat, true));
        ASSERT_TRUE(other.Heartbeat("idle", now, false));  // a live server without the line
        clock.setNow(now);
        ASSERT_TRUE(prepare("north"));
        EXPECT_EQ(
            scalar("select `log_info_time` from `to_logger_info` where `log_sn`='SE00000001'"),
            c.serialTime);
        EXPECT_EQ(
            scalar("select `log_info_time` from `to_logger_info` where `log_sn`='NW00000001'"), "0")
            << "a network logger no one holds";
    }
}

}  // namespace
}  // namespace quenwick
