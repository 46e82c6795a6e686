// Start-up: service check, connect retry on the injectable clock, table creation and widening.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <span>
#include <thread>

#include "database.h"
#include "platform/clock.h"
#include "quenwick/logger_record.h"
#include "quenwick/server_app.h"

namespace quenwick {
namespace {

using test::StoreTest;

// A manual clock that counts the pauses between connect attempts and can act on them. A pause
// may be taken in slices (so that a stop is seen during it); sleptMs is their sum.
class RetryClock final : public platform::Clock {
public:
    // Both readings come from the inner manual clock, which this class moves forward only in
    // sleepMs. The clock time a test sees is therefore the sum of the pauses taken, and a minute
    // of retries finishes at once.
    std::uint32_t tickMs() override { return inner_.tickMs(); }
    std::time_t now() override { return inner_.now(); }
    // The counters are updated before onSleep runs, so the callback sees a running total that
    // includes this slice. For example, the slice that brings the sum to 3000 calls onSleep(3000).
    void sleepMs(std::uint32_t ms) override {
        inner_.advanceMs(ms);
        ++sleeps;
        sleptMs += ms;
        longestSleepMs = std::max(longestSleepMs, ms);
        if (onSleep)
            onSleep(sleptMs);
    }
    // sleeps counts calls and not whole pauses. A test that expects zero sleeps therefore proves
    // that no pause began at all.
    int sleeps = 0;
    std::uint32_t sleptMs = 0;
    // The largest single slice, which lets a test check that pauses are cut into short steps.
    std::uint32_t longestSleepMs = 0;
    // Called after each slice with the running total. Tests use it to raise a stop flag or to open
    // a port at a chosen moment of clock time.
    std::function<void(std::uint32_t)> onSleep;

private:
    platform::ManualClock inner_;
};

// A port on 127.0.0.1 that refuses connections (bound, not listening) until opened; then it
// forwards each connection to the test database server, as if that server had just come up.
class LatePort {
public:
    // Binding to port zero lets the system choose a free loopback port, and getsockname reads that
    // choice back into port. Because nothing listens yet, connects to it are refused.
    LatePort() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t length = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &length);
        port = ntohs(a.sin_port);
    }
    // stop_ is set before the join because serve and pump only check it between 50 ms polls. The
    // socket is closed only after the thread has ended, so serve never polls a closed descriptor.
    ~LatePort() {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        ::close(fd_);
    }
    // Call this at most once. Move-assigning a new thread to a joinable thread_ ends the program,
    // which is why the test guards its call with the up flag.
    void open(std::uint16_t target) {
        ::listen(fd_, 4);
        thread_ = std::thread([this, target] { serve(target); });
    }
    // The chosen port, in host byte order, ready to use as a settings port.
    std::uint16_t port = 0;

private:
    // Connections are served one at a time. Each accepted client gets a fresh connection to
    // target, and both ends are closed when the pump returns. If target refuses, the client is
    // closed at once.
    void serve(std::uint16_t target) {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            // A 50 ms timeout, rather than blocking, lets the loop see stop_ within one timeout.
            if (::poll(&p, 1, 50) <= 0)
                continue;
            const int client = ::accept(fd_, nullptr, nullptr);
            if (client < 0)
                continue;
            const int server = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a.sin_port = htons(target);
            if (::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0)
                pump(client, server);
            ::close(server);
            ::close(client);
        }
    }
    // Copies bytes in both directions until either side closes, a read fails, a write is short, or
    // stop_ is set.
    void pump(int a, int b) {
        char buffer[16384];
        while (!stop_) {
            pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
            if (::poll(p, 2, 50) <= 0)
                continue;
            for (int i = 0; i < 2; ++i) {
                // A hang-up or error also sets revents. The read that follows then returns zero or
                // less, which ends the pump.
                if (p[i].revents == 0)
                    continue;
                const ssize_t n = ::read(p[i].fd, buffer, sizeof buffer);
                // p[1 - i] is the other end: when i is 0, client bytes go to the server, and when
                // i is 1, server bytes go back. A partial write is not retried; it ends the
                // connection.
                if (n <= 0 || ::write(p[1 - i].fd, buffer, static_cast<std::size_t>(n)) != n)
                    return;
            }
        }
    }
    // stop_ is atomic because the test thread sets it in the destructor while the serve thread
    // reads it.
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// clock is declared before app, so it is already built when app is constructed from it.
// PrepareSchema's retry pauses go through the RetryClock this way.
class PrepareSchemaTest : public StoreTest {
protected:
    // table and column are pasted into the SQL as they are, so only plain literal names belong
    // here.
    std::optional<std::string> columnType(const std::string& table, const std::string& column) {
        return scalar(
            "select column_type from information_schema.columns where table_schema=database() and "
            "table_name='" +
            table + "' and column_name='" + column + "'");
    }
    // The comment shows whether start-up altered a column, because the tests set a marker comment
    // beforehand and an alter drops it.
    std::optional<std::string> columnComment(const std::string& table, const std::string& column) {
        return scalar(
            "select column_comment from information_schema.columns where table_schema=database() "
            "and "
            "table_name='" +
            table + "' and column_name='" + column + "'");
    }
    RetryClock clock;
    ServerApp app{AppPaths{}, clock};
};

// The logger row starts with a nonzero live time so that the reset at start can be seen as "0". A
// reachable server means the first attempt connects, with no pause.
TEST_F(PrepareSchemaTest, FreshDatabaseGetsTheServersTablesAndResetLiveTimes) {
    run("insert into `to_logger_info` (`log_sn`,`log_info_time`) values ('A000000001',1700000000)");
    app.database = settings;
    DbConnection start;
    ASSERT_TRUE(PrepareSchema(app, start));
    EXPECT_TRUE(start.isOpen()) << "the loads that follow use the same connection";
    EXPECT_EQ(clock.sleeps, 0);

    EXPECT_TRUE(db.TableExists("to_alarm_email"));
    // The to_pdf check shows that the match is on the whole name, not on a prefix.
    EXPECT_TRUE(db.TableExists("TO_PDF_TASK")) << "table names compare without case";
    EXPECT_FALSE(db.TableExists("to_pdf"));
    EXPECT_EQ(scalar("select `log_info_time` from `to_logger_info`"), "0");
    EXPECT_EQ(columnType("to_area", "area_group"), "text");
    // The Chinese column comments must arrive intact: the connection speaks UTF-8 throughout.
    EXPECT_EQ(columnComment("to_alarm_email", "alarm_time"), "报警时间");
    EXPECT_EQ(columnComment("to_pdf_task", "pdf_state"), "生成状态，默认为0，任务完成为1");
    EXPECT_EQ(
        scalar("select engine from information_schema.tables where table_schema=database() and "
               "table_name='to_alarm_email'"),
        "InnoDB")
        << "the alarm rows of one change go in one transaction";
    EXPECT_TRUE(db.TableExists("to_store_batch"));
    EXPECT_EQ(
        scalar(
            "select count(*) from information_schema.statistics where table_schema=database() and "
            "table_name='to_alarm_email' and index_name='emailalarmtime'"),
        "1");

    // Running again leaves existing tables and their rows alone.
    run("insert into `to_pdf_task` values (NULL,'A000000001',1,2,0,0,3)");
    // A second start on a fresh connection must keep the row just inserted.
    DbConnection again;
    ASSERT_TRUE(PrepareSchema(app, again));
    EXPECT_EQ(scalar("select count(*) from `to_pdf_task`"), "1");
}

// Our own tables made MyISAM by an older installation become InnoDB at start, with one green
// line each and their rows kept; a front-end table that is not transactional is only reported.
TEST_F(PrepareSchemaTest, OurMyIsamTablesAreConvertedTheFrontEndsAreReported) {
    app.database = settings;
    DbConnection first;
    ASSERT_TRUE(PrepareSchema(app, first));
    run("alter table `to_alarm_email` engine=MyISAM");
    run("alter table `to_pdf_task` engine=MyISAM");
    run("alter table `to_info` engine=MyISAM");
    run("insert into `to_pdf_task` values (NULL,'A000000001',1,2,0,0,3)");
    // Reads a table's storage engine from information_schema for the current database.
    const auto engine = [&](const char* table) {
        return scalar(
            "select engine from information_schema.tables where "
            "table_schema=database() and table_name='" +
            std::string(table) + "'");
    };
    // Counts every log line since the first entry, so lines from both starts add up. A conversion
    // line stays at one because the second start finds InnoDB, while the MyISAM report grows by
    // one per start.
    const auto linesWith = [&](const std::string& text) {
        int n = 0;
        for (const LogEntry& e : app.log.copySince(0).entries)
            n += e.text.find(text) != std::string::npos ? 1 : 0;
        return n;
    };
    for (int start = 0; start < 2; ++start) {
        SCOPED_TRACE(start);
        DbConnection again;
        ASSERT_TRUE(PrepareSchema(app, again));
        EXPECT_EQ(engine("to_alarm_email"), "InnoDB");
        EXPECT_EQ(engine("to_pdf_task"), "InnoDB");
        EXPECT_EQ(engine("to_info"), "MyISAM") << "the front end's table is not ours to alter";
        EXPECT_EQ(linesWith("table to_alarm_email converted to InnoDB"), 1);
        EXPECT_EQ(linesWith("table to_pdf_task converted to InnoDB"), 1);
        EXPECT_EQ(linesWith("table to_info uses MyISAM"), start + 1) << "once per start";
    }
    // The row inserted while the table was MyISAM survives the conversion.
    EXPECT_EQ(scalar("select count(*) from `to_pdf_task`"), "1");
}

// to_alarm must go only when this start itself created to_alarm_email. An existing to_alarm_email
// leaves the old table in place. Each case drops to_alarm at its end, so the next case begins
// clean.
TEST_F(PrepareSchemaTest, OldAlarmTableIsDroppedOnlyWhenItsSuccessorIsCreated) {
    struct Case {
        const char* label;
        bool alarmEmailExists;
        bool oldTableRemains;
    };
    for (const Case& c : {Case{"to_alarm_email missing", false, false},
                          Case{"to_alarm_email present", true, true}}) {
        SCOPED_TRACE(c.label);
        run("drop table if exists `to_alarm_email`");
        run("create table `to_alarm` (`id` int)");
        if (c.alarmEmailExists)
            run("create table `to_alarm_email` (`alarm_id` int)");
        app.database = settings;
        DbConnection start;
        ASSERT_TRUE(PrepareSchema(app, start));
        EXPECT_EQ(db.TableExists("to_alarm"), c.oldTableRemains);
        EXPECT_TRUE(db.TableExists("to_alarm_email"));
        run("drop table if exists `to_alarm`");
    }
}

// Every case ends with type text. Only the comment tells a widened column, whose comment is now
// empty, from one left alone, which keeps "mark".
TEST_F(PrepareSchemaTest, AreaGroupIsWidenedUnlessItIsAlreadyText) {
    struct Case {
        const char* label;
        const char* definition;
        const char*
            expectedComment;  // an alter drops the column comment, so it shows whether one ran
    };
    const Case cases[] = {
        {"varchar widened", "varchar(255) COMMENT 'mark'", ""},
        {"tinytext widened", "tinytext COMMENT 'mark'", ""},
        {"text left alone", "text COMMENT 'mark'", "mark"},
        {"TEXT written in capitals left alone", "TEXT COMMENT 'mark'", "mark"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Redefining the column before each start resets both its type and its marker comment.
        run(std::string("alter table `to_area` modify column `area_group` ") + c.definition);
        app.database = settings;
        DbConnection start;
        ASSERT_TRUE(PrepareSchema(app, start));
        EXPECT_EQ(columnType("to_area", "area_group"), "text");
        EXPECT_EQ(columnComment("to_area", "area_group"), c.expectedComment);
    }
}

// The service check comes first: it fails with no connect attempt, no pause and no table created.
TEST_F(PrepareSchemaTest, MissingServiceFailsWithoutConnecting) {
    app.database = settings;
    app.database.service = "quenwick-no-such-database-unit";
    DbConnection start;
    EXPECT_FALSE(PrepareSchema(app, start));
    EXPECT_FALSE(start.isOpen());
    EXPECT_EQ(clock.sleeps, 0);
    EXPECT_FALSE(db.TableExists("to_alarm_email")) << "nothing may be done to the database";
}

// The port is never opened, so every attempt is refused. The expected 60000 ms means that after
// the attempt at 58 s one more full pause is taken before giving up.
TEST_F(PrepareSchemaTest, UnreachableServerIsRetriedEveryTwoSecondsForAMinute) {
    LatePort closed;
    app.database = settings;
    app.database.port = closed.port;
    // Read before the start so that the difference below covers only the retry wait.
    const std::uint32_t started = clock.tickMs();
    DbConnection start;
    EXPECT_FALSE(PrepareSchema(app, start));
    EXPECT_FALSE(start.isOpen());
    EXPECT_EQ(clock.sleptMs, 60000u) << "attempts at 0, 2, ... 58 s of clock time";
    EXPECT_EQ(clock.tickMs() - started, 60000u);
    EXPECT_LE(clock.longestSleepMs, 100u) << "a stop must not wait for a whole pause";
}

// A stop signal at start-up ends the wait within the slice it arrives in; it does not stop the
// server itself, whose stop is logged later the usual way.
TEST_F(PrepareSchemaTest, AStopSignalDuringTheWaitEndsItAtOnce) {
    LatePort closed;
    app.database = settings;
    app.database.port = closed.port;
    clock.onSleep = [&](std::uint32_t slept) {
        if (slept == 3000)
            app.startInterrupted = true;
    };
    DbConnection start;
    EXPECT_FALSE(PrepareSchema(app, start));
    EXPECT_FALSE(start.isOpen());
    EXPECT_EQ(clock.sleptMs, 3000u);
    // The start-up flag only ends the wait; the server's own stop flag stays clear.
    EXPECT_FALSE(app.stopRequested.load());
}

// The server appears during a pause: the attempt at the end of that pause connects, not a later
// one, and no earlier one. Two moments pin the period to two seconds.
TEST_F(PrepareSchemaTest, ServerThatComesUpDuringTheWaitIsAccepted) {
    struct Case {
        const char* label;
        std::uint32_t upAtMs;
        std::uint32_t connectedAtMs;
    };
    // At 2100 ms the port opens during the 2000 to 4000 pause, so the attempt at 4000 connects. At
    // 5900 ms the attempt at 6000 connects. Together these pin the period at two seconds.
    const Case cases[] = {
        {"early in the second pause", 2100, 4000},
        {"late in the third pause", 5900, 6000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        LatePort late;
        app.database = settings;
        app.database.port = late.port;
        // The clock is shared by both cases, so the sum is reset; onSleep then sees sums counted
        // from this case's start.
        clock.sleptMs = 0;
        bool up = false;
        clock.onSleep = [&](std::uint32_t slept) {
            if (!up && slept >= c.upAtMs) {
                // From now on, connections to late.port reach the real test server on
                // settings.port.
                late.open(settings.port);
                up = true;
            }
        };
        DbConnection start;
        EXPECT_TRUE(PrepareSchema(app, start));
        EXPECT_EQ(clock.sleptMs, c.connectedAtMs);
        // Cleared before the loop ends, because the callback refers to this case's late and up,
        // which are about to be destroyed.
        clock.onSleep = nullptr;
        EXPECT_TRUE(db.TableExists("to_alarm_email"));
        // Closed while late is still forwarding, before its destructor stops the pump.
        start.Close();
    }
}

TEST_F(PrepareSchemaTest, WrongPasswordFailsAtOnce) {
    app.database = settings;
    app.database.password = "not-the-password";
    DbConnection probe;
    // A direct Open shows the refusal is the server's access-denied error. PrepareSchema then
    // gives up without a pause.
    const platform::Status refused = probe.Open(app.database);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, 1045) << "access denied";

    DbConnection start;
    EXPECT_FALSE(PrepareSchema(app, start));
    EXPECT_EQ(clock.sleeps, 0);
}

TEST_F(PrepareSchemaTest, OpenRefusesSettingsLongerThan63Bytes) {
    struct Case {
        const char* label;
        std::string DatabaseSettings::*field;
    };
    for (const Case& c :
         {Case{"host", &DatabaseSettings::host}, Case{"user", &DatabaseSettings::user},
          Case{"password", &DatabaseSettings::password},
          Case{"database name", &DatabaseSettings::dbName}}) {
        SCOPED_TRACE(c.label);
        DatabaseSettings s = settings;
        // Writes 64 bytes through the member pointer into just the one field this case tests.
        s.*c.field = std::string(64, 'x');
        DbConnection probe;
        const platform::Status refused = probe.Open(s);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().code, kErrorBadSettings) << "refused before any attempt";
        EXPECT_FALSE(probe.isOpen());
    }
    DatabaseSettings fits = settings;
    // The unchanged settings still open, so each refusal above came from the single long field.
    EXPECT_TRUE(DbConnection().Open(fits));
}

// Close on a never-opened connection and a second Close must both be harmless. Every operation
// afterwards reports failure.
TEST_F(PrepareSchemaTest, ClosingIsSafeTwiceAndOperationsOnAClosedConnectionFail) {
    DbConnection c;
    c.Close();
    ASSERT_TRUE(c.Open(settings));
    c.Close();
    c.Close();
    EXPECT_FALSE(c.isOpen());
    EXPECT_FALSE(c.execute("select 1"));
    EXPECT_FALSE(c.select("select 1"));
    EXPECT_FALSE(c.TableExists("to_config"));
}

// Drops the value of a Result and keeps only its error, so selects can share the Status-returning
// cases below.
template <class T>
platform::Status statusOf(const platform::Result<T>& result) {
    if (!result)
        return result.error();
    return {};
}

// A failed call carries the database's own error number and text, so that the store queue can
// tell a statement to hold from one to give up, and the log can say why.
TEST_F(PrepareSchemaTest, AFailureCarriesTheDatabasesReason) {
    const Claimant north{"north", 120};
    const Claimant south{"south", 120};
    struct Case {
        const char* name;
        std::function<platform::Status(DbConnection&)> act;
        int code;
        // An empty piece always matches, since find("") returns 0.
        const char* inMessage;  ///< a piece of the message, or "" for any text
    };
    const Case cases[] = {
        {"a statement the parser refuses", [](DbConnection& c) { return c.execute("selec 1"); },
         1064, "syntax"},
        {"a select of a missing table",
         [](DbConnection& c) { return statusOf(c.select("select * from `no_such_table`")); }, 1146,
         "no_such_table"},
        {"a row walk of a missing table",
         [](DbConnection& c) {
             return c.selectEach("select * from `no_such_table`",
                                 [](DbConnection::RowFields) { return true; });
         },
         1146, "no_such_table"},
        {"a duplicate key",
         [](DbConnection& c) {
             // A failed set-up returns code 0, so the case fails on the code check with the set-up
             // message shown.
             if (!c.execute("create table `dup_key` (`id` int primary key)") ||
                 !c.execute("insert into `dup_key` values (1)"))
                 return platform::Status(platform::Error{0, "set-up failed"});
             return c.execute("insert into `dup_key` values (1)");
         },
         1062, "Duplicate"},
        {"readings into a missing table",
         [](DbConnection& c) {
             // The table is renamed back before returning, whatever the insert gave, so later
             // cases and tests still find to_info.
             if (!c.execute("rename table `to_info` to `to_info_away`"))
                 return platform::Status(platform::Error{0, "set-up failed"});
             const protocol::Sample sample{1700000000, {215, 0, 0, 0}};
             const platform::Status inserted =
                 statusOf(c.InsertReadings("S000000001", std::span(&sample, 1)));
             if (!c.execute("rename table `to_info_away` to `to_info`"))
                 return platform::Status(platform::Error{0, "clean-up failed"});
             return inserted;
         },
         1146, "to_info"},
        {"a claim another server holds",
         [&](DbConnection& c) {
             // north claims item 7 first. south's claim at the same moment is refused with the
             // store's own code rather than a database number.
             if (!c.CreateServerTables() || !c.Claim(ClaimKind::AlarmEmail, 7, north, 1000))
                 return platform::Status(platform::Error{0, "set-up failed"});
             return c.Claim(ClaimKind::AlarmEmail, 7, south, 1000);
         },
         kErrorNotClaimed, ""},
        {"a statement on a closed connection",
         [](DbConnection&) { return DbConnection().execute("select 1"); }, kErrorNotOpen, ""},
        {"a text quoted on a closed connection",
         [](DbConnection&) { return DbConnection().ResetReadingTime("S000000001"); }, kErrorNotOpen,
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case runs on the shared db. The checks after this one confirm that each refusal
        // left it working for the next case.
        const platform::Status failed = c.act(db);
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().code, c.code) << failed.error().message;
        EXPECT_FALSE(failed.error().message.empty());
        EXPECT_NE(failed.error().message.find(c.inMessage), std::string::npos)
            << failed.error().message;
        EXPECT_TRUE(db.isOpen());
        EXPECT_TRUE(db.execute("select 1")) << "a refusal leaves the connection usable";
    }
}

// A text that cannot be escaped must never stand in a statement, neither raw nor empty: the
// statement is not sent and the operation fails.
TEST_F(PrepareSchemaTest, EscapingOnAClosedConnectionGivesNoTextAndRunsNoStatement) {
    DbConnection c;
    ASSERT_TRUE(c.Open(settings));
    // While open, escaping goes through the live connection and quotes the apostrophe.
    EXPECT_EQ(c.escape("it's").valueOr(""), "it\\'s");
    c.Close();
    // Once closed, even an empty text gets no escaped value.
    EXPECT_FALSE(c.escape("it's"));
    EXPECT_FALSE(c.escape(""));

    // Each call below takes text that would need escaping on this closed connection. Each must
    // fail instead of sending a statement.
    LoggerRecord entry;
    std::strcpy(entry.serialNumber, "S000000001");
    entry.sampleCount = 1;
    AlarmEmailInsert row;
    row.serialNumber = "S000000001";
    EXPECT_FALSE(c.StoreRecordParams(entry));
    EXPECT_FALSE(c.StoreDeviceIdentity(entry, in_addr{}));
    EXPECT_FALSE(c.ClearConfigPending(entry));
    EXPECT_FALSE(c.ResetReadingTime("S000000001"));
    EXPECT_FALSE(c.InsertReadings(entry));
    EXPECT_FALSE(c.InsertAlarmEmail(row));
    EXPECT_FALSE(c.StoreAlarmEmailOutcome(1, 0, 2, "error"));
    EXPECT_FALSE(c.FindLogger("S000000001"));
    EXPECT_FALSE(c.SelectReportReadings("S000000001", 0, 1));
    EXPECT_FALSE(c.SelectNetworkLogger("S000000001"));
}

}  // namespace
}  // namespace quenwick
