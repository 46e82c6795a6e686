// Held writes against the private MariaDB: newer updates of a logger replace older ones while
// the database is away, held writes survive a restart in the journal, errors are told apart
// (held and retried, or dropped with a line), and a batch tried again is stored once.

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "database.h"
#include "db_proxy.h"
#include "platform/clock.h"
#include "process.h"
#include "quenwick/logger_record.h"
#include "quenwick/server_app.h"
#include "quenwick/store_queue.h"
#include "quenwick/store_write.h"
#include "quenwick/write_journal.h"
#include "store_gate.h"

namespace quenwick {
namespace {

template <typename Predicate>
bool waitUntil(Predicate done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

class HeldWritesTest : public test::StoreTest {
protected:
    void SetUp() override {
        test::StoreTest::SetUp();
        if (IsSkipped())
            return;
        app.database = settings;
        app.database.service.clear();
        realPort = settings.port;
        DbConnection connection;
        ASSERT_TRUE(PrepareSchema(app, connection));
        char pattern[] = "/tmp/quenwick-journal-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        directory = pattern;
    }
    void TearDown() override {
        if (!directory.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(directory, ec);
        }
        test::StoreTest::TearDown();
    }

    void databaseAway() { app.database.port = testsupport::freeLoopbackPort(); }
    void databaseBack() {
        app.database.port = realPort;
        clock.advanceMs(kReopenIntervalMs);
    }
    /// Runs post while a job keeps the store thread busy, so that what it posts waits in the
    /// queue together; the thread goes on once post returns.
    static void whileBlocked(StoreQueue& queue, const std::function<void()>& post) {
        test::StoreGate gate(queue);
        EXPECT_TRUE(gate.blocked());
        if (gate.blocked())
            post();
    }
    /// Twenty polls of COAL000001 and COAL000002, 10 s apart from t0: the frame counts and the
    /// live reading of each, and a reading of COAL000001 at every fifth.
    static void postTwentyPolls(StoreQueue& queue, std::time_t t0) {
        for (int poll = 0; poll < 20; ++poll) {
            for (const char* serial : {"COAL000001", "COAL000002"}) {
                const LoggerRecord r = loggerWithReading(serial, t0 + poll * 10, poll);
                queue.postWrite(*StoreWrite::update(WriteKind::FrameCounts, r));
                queue.postWrite(*StoreWrite::update(WriteKind::LiveReading, r));
            }
            if (poll % 5 == 0)
                queue.postWrite(
                    StoreWrite::readings("COAL000001", {{t0 + poll * 10, {poll, 0, 0, 0}}}));
        }
    }
    /// Every write handed over so far is written or held.
    static bool settle(StoreQueue& queue) {
        return waitUntil([&] { return queue.pending() == 0; });
    }
    bool storedAll(StoreQueue& queue) {
        return waitUntil([&] {
            clock.advanceMs(1000);
            return queue.heldWrites() == 0 && queue.pending() == 0;
        });
    }
    int linesContaining(const std::string& text) {
        int n = 0;
        for (const LogEntry& e : app.log.copySince(0).entries)
            n += e.text.find(text) != std::string::npos ? 1 : 0;
        return n;
    }
    std::string count(const std::string& table, const std::string& where = "1") {
        return scalar("select count(*) from `" + table + "` where " + where).value_or("?");
    }
    static LoggerRecord loggerWithReading(const char* serial, std::time_t time, int value) {
        LoggerRecord r;
        std::snprintf(r.serialNumber, sizeof r.serialNumber, "%s", serial);
        r.logCount = value;
        r.sampleBuffer = {protocol::Sample{time, {value, 0, 0, 0}}};
        r.sampleCount = 1;
        return r;
    }

    platform::ManualClock clock;
    ServerApp app{AppPaths{}, clock};
    std::uint16_t realPort = 0;
    std::string directory;
};

// Twenty polls of two loggers during an outage hold one state write of each kind per logger,
// and the bound counts the readings only; the newest state is what the database gets.
TEST_F(HeldWritesTest, NewerUpdatesOfALoggerReplaceTheHeldOnes) {
    run("insert into `to_logger_info` (`log_sn`) values ('COAL000001'),('COAL000002')");
    databaseAway();
    StoreQueue queue(app.database, app.databaseStatus, clock);
    queue.setHeldRowLimit(5);
    queue.start();
    const std::time_t t0 = 1700000000;
    postTwentyPolls(queue, t0);
    queue.postWrite(StoreWrite::offline("COAL000002"));
    ASSERT_TRUE(settle(queue));
    EXPECT_EQ(queue.heldRows(), 4u) << "the bound counts readings, not polls";
    EXPECT_EQ(queue.heldWrites(), 2u * 2 + 4 + 1);
    EXPECT_EQ(linesContaining("dropped"), 0) << "no reading pushed out by a state write";

    databaseBack();
    ASSERT_TRUE(storedAll(queue));
    queue.stop();
    EXPECT_EQ(count("to_info"), "4");
    EXPECT_EQ(scalar("select `log_info_time` from `to_logger_info` where `log_sn`='COAL000001'"),
              std::to_string(t0 + 190));
    EXPECT_EQ(scalar("select `log_existframes` from `to_logger_info` where `log_sn`='COAL000001'"),
              "19");
    EXPECT_EQ(scalar("select `log_info_time` from `to_logger_info` where `log_sn`='COAL000002'"),
              "0")
        << "the offline mark came after the last live reading and stays the last word";
}

// While the store thread is busy, a newer update of a logger replaces the one waiting in the
// queue (the readings all stay, in order); a write taken by the thread is not replaced by a
// later one, which waits on its own.
TEST_F(HeldWritesTest, NewerUpdatesReplaceTheOnesWaitingInTheQueue) {
    run("insert into `to_logger_info` (`log_sn`) values ('COAL000001'),('COAL000002')");
    StoreQueue queue(app.database, app.databaseStatus, clock);
    queue.start();
    const std::time_t t0 = 1700000000;
    whileBlocked(queue, [&] {
        postTwentyPolls(queue, t0);
        EXPECT_EQ(queue.pending(), 1u + 2 * 2 + 4) << "the running job, one update of each kind "
                                                      "per logger, every reading";
    });
    ASSERT_TRUE(settle(queue));
    EXPECT_EQ(count("to_info"), "4");
    EXPECT_EQ(scalar("select `log_existframes` from `to_logger_info` where `log_sn`='COAL000002'"),
              "19");

    // The thread took the last ones: a new update waits on its own and is stored.
    queue.postWrite(
        *StoreWrite::update(WriteKind::FrameCounts, loggerWithReading("COAL000002", t0 + 300, 42)));
    ASSERT_TRUE(settle(queue));
    queue.stop();
    EXPECT_EQ(scalar("select `log_existframes` from `to_logger_info` where `log_sn`='COAL000002'"),
              "42");
}

// A notice goes with the write posted just before it, and still waits for every write posted
// before it when that write is replaced by a newer state of its logger or dropped at the
// queue's bound: each notice is given once, in order, after the writes before it are through.
TEST_F(HeldWritesTest, ANoticeOutlivesTheWriteItWentWith) {
    run("insert into `to_logger_info` (`log_sn`) values ('COAL000001')");
    StoreQueue queue(app.database, app.databaseStatus, clock);
    queue.setQueuedRowLimit(1);
    queue.start();
    const std::time_t t0 = 1700000000;
    std::mutex given;
    std::vector<std::pair<int, std::size_t>> notices;  // which, and the readings stored by then
    auto notice = [&](int which) {
        return [&, which] {
            std::lock_guard lock(given);
            notices.emplace_back(which, queue.storedReadings());
        };
    };
    whileBlocked(queue, [&] {
        queue.postWrite(
            *StoreWrite::update(WriteKind::FrameCounts, loggerWithReading("COAL000001", t0, 1)));
        queue.postNotice(notice(1));
        queue.postWrite(
            *StoreWrite::update(WriteKind::FrameCounts, loggerWithReading("COAL000001", t0, 2)));
        queue.postWrite(StoreWrite::readings("COAL000001", {{t0, {1, 0, 0, 0}}}));
        queue.postNotice(notice(2));
        queue.postWrite(StoreWrite::readings("COAL000001", {{t0 + 10, {2, 0, 0, 0}}}));
        queue.postNotice(notice(3));
        EXPECT_EQ(queue.droppedRows(), 1u);
    });
    ASSERT_TRUE(settle(queue));
    queue.stop();
    std::lock_guard lock(given);
    ASSERT_EQ(notices.size(), 3u);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(notices[i].first, i + 1);
    EXPECT_EQ(notices[2].second, 1u) << "the last notice came after the reading it went with";
    EXPECT_EQ(scalar("select `log_existframes` from `to_logger_info`"), "2");
    EXPECT_EQ(count("to_info"), "1");
    EXPECT_EQ(count("to_info", "`info_time`=1700000010"), "1");
}

// Two outages in a row: the update held in the second is held on its own, though the first
// outage held one of the same logger and kind that has since been stored.
TEST_F(HeldWritesTest, AnUpdateHeldInTheNextOutageIsHeldOnItsOwn) {
    run("insert into `to_logger_info` (`log_sn`) values ('COAL000001')");
    test::DbProxy proxy(realPort);
    ASSERT_NE(proxy.port(), 0);
    DatabaseSettings relayed = app.database;
    relayed.port = proxy.port();
    StoreQueue queue(relayed, app.databaseStatus, clock);
    queue.start();
    for (int outage = 1; outage <= 2; ++outage) {
        SCOPED_TRACE(outage);
        proxy.block();
        for (int poll = 0; poll < 2; ++poll) {
            queue.postWrite(*StoreWrite::update(
                WriteKind::FrameCounts,
                loggerWithReading("COAL000001", 1700000000, outage * 10 + poll)));
        }
        ASSERT_TRUE(settle(queue));
        EXPECT_EQ(queue.heldWrites(), 1u);
        proxy.unblock();
        ASSERT_TRUE(storedAll(queue));
        EXPECT_EQ(
            scalar("select `log_existframes` from `to_logger_info` where `log_sn`='COAL000001'"),
            std::to_string(outage * 10 + 1));
    }
    queue.stop();
}

// The writes held when the server stops, or dies, wait in the journal and are stored exactly
// once after the next start; the journal is gone then.
TEST_F(HeldWritesTest, HeldWritesSurviveARestartInTheJournal) {
    struct Case {
        const char* name;
        bool orderlyStop;  ///< false: the file as a crash leaves it, with a half-written record
    };
    const Case cases[] = {{"orderly stop", true}, {"crash", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        run("delete from `to_info`");
        const std::string journal = directory + "/" + c.name + "/serial.journal";
        std::string crashImage;
        databaseAway();
        {
            StoreQueue queue(app.database, app.databaseStatus, clock);
            queue.setJournal(journal);
            queue.start();
            for (int i = 0; i < 5; ++i)
                queue.postWrite(
                    StoreWrite::readings("JOUR000001", {{1700000000 + i, {i, 0, 0, 0}}}));
            ASSERT_TRUE(settle(queue));
            queue.post([](DbConnection*) {});  // the batch before it is synced by now
            ASSERT_TRUE(settle(queue));
            EXPECT_EQ(queue.heldRows(), 5u);
            if (!c.orderlyStop) {
                std::ifstream in(journal, std::ios::binary);
                crashImage.assign(std::istreambuf_iterator<char>(in), {});
                const std::string torn =
                    WriteJournal::frame(StoreWrite::readings("JOUR000001", {{1, {}}}).encode());
                crashImage += torn.substr(0, torn.size() / 2);
            }
            queue.stop();
        }
        if (c.orderlyStop) {
            EXPECT_EQ(linesContaining("5 held rows (5 writes) journalled"), 1);
        } else {
            std::ofstream(journal, std::ios::binary | std::ios::trunc) << crashImage;
        }
        EXPECT_EQ(count("to_info"), "0");

        databaseBack();
        StoreQueue again(app.database, app.databaseStatus, clock);
        again.setJournal(journal);
        again.start();
        EXPECT_EQ(again.heldRows(), 5u) << "read back before any new work";
        ASSERT_TRUE(storedAll(again));
        again.stop();
        EXPECT_EQ(count("to_info", "`info_sn`='JOUR000001'"), "5");
        EXPECT_EQ(count("to_info", "`info_time`=1"), "0") << "the torn record is not trusted";
        EXPECT_FALSE(std::filesystem::exists(journal)) << "removed once everything is stored";
    }
}

// Errors the database gives for now (lock waits, deadlocks, a full table or disk) hold the
// write and retry it with one red line; an error of the statement itself drops it with a red
// line that names the error. Errors come from a trigger the test creates on to_info.
TEST_F(HeldWritesTest, TransientErrorsAreRetriedPermanentOnesDropped) {
    // up: what the service status says of the database while the statement keeps failing; a
    // lock that could not be had says nothing against it, a node that cannot serve does.
    struct Case {
        const char* name;
        int error;
        bool held;
        bool up;
    };
    const Case cases[] = {
        {"lock wait", 1205, true, true},       {"deadlock", 1213, true, true},
        {"table full", 1114, true, false},     {"disk full", 1021, true, false},
        {"node not ready", 1047, true, false}, {"bad value", 1366, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        run("delete from `to_info`");
        run("create trigger `inject` before insert on `to_info` for each row signal sqlstate "
            "'HY000' set mysql_errno=" +
            std::to_string(c.error) + ", message_text='injected " + c.name + "'");
        const int busyBefore = linesContaining("Database busy");
        StoreQueue queue(app.database, app.databaseStatus, clock);
        queue.start();
        queue.postWrite(StoreWrite::readings(
            "FAIL000001", {{1700000000, {1, 0, 0, 0}}, {1700000060, {2, 0, 0, 0}}}));
        queue.postWrite(StoreWrite::readings("FAIL000001", {{1700000120, {3, 0, 0, 0}}}));
        ASSERT_TRUE(settle(queue));
        EXPECT_EQ(count("to_info"), "0");
        EXPECT_EQ(app.databaseStatus.up(), c.up);
        const std::string named = std::string("injected ") + c.name;
        if (c.held) {
            EXPECT_EQ(queue.heldRows(), 3u);
            EXPECT_EQ(linesContaining("Database busy") - busyBefore, 1);
            EXPECT_EQ(linesContaining(named), 1) << "one line, however many retries";
            // Past the back-off, the next write tries the held ones first, and fails again.
            clock.advanceMs(40000);
            queue.postWrite(StoreWrite::readings("FAIL000001", {{1700000180, {4, 0, 0, 0}}}));
            ASSERT_TRUE(settle(queue));
            EXPECT_EQ(queue.heldRows(), 4u);
            EXPECT_EQ(linesContaining(named), 1);
            run("drop trigger `inject`");
            ASSERT_TRUE(storedAll(queue));
            EXPECT_EQ(count("to_info"), "4") << "stored once when the database takes it";
            EXPECT_TRUE(app.databaseStatus.up()) << "the statement that worked says so";
            EXPECT_EQ(queue.storedReadings(), 4u);
            EXPECT_EQ(queue.droppedRows(), 0u);
        } else {
            EXPECT_EQ(queue.heldRows(), 0u);
            EXPECT_EQ(linesContaining(named), 2) << "one red line per dropped write";
            EXPECT_EQ(linesContaining("2 readings dropped"), 1);
            EXPECT_EQ(queue.droppedRows(), 3u) << "the metrics count what the red lines name";
            EXPECT_EQ(queue.storedReadings(), 0u);
            run("drop trigger `inject`");
        }
        queue.stop();
    }
}

// A batch whose commit reached the database is recognised by its marker when it is tried again;
// another batch with the very same readings is stored as well: nothing is skipped for looking
// like a row that is there.
TEST_F(HeldWritesTest, ABatchTriedAgainIsStoredOnce) {
    const std::vector<protocol::Sample> samples = {{1700000000, {215, 0, 0, 0}},
                                                   {1700000060, {216, 0, 0, 0}}};
    const StoreWrite first = StoreWrite::readings("ONCE000001", samples);
    EXPECT_EQ(ExecuteWrite(db, app.log, first).outcome, WriteOutcome::Stored);
    EXPECT_EQ(ExecuteWrite(db, app.log, first).outcome, WriteOutcome::Stored);
    EXPECT_EQ(count("to_info"), "2");
    const StoreWrite record = StoreWrite::readings("ONCE000001", samples);
    EXPECT_EQ(ExecuteWrite(db, app.log, record).outcome, WriteOutcome::Stored);
    EXPECT_EQ(count("to_info"), "4") << "readings that look alike are still stored";
    // The same package uploaded again after its reply was lost has the same marker.
    EXPECT_EQ(StoreWrite::upload("ONCE000001", samples).batch,
              StoreWrite::upload("ONCE000001", samples).batch);
    EXPECT_NE(StoreWrite::upload("ONCE000001", samples).batch,
              StoreWrite::upload("ONCE000002", samples).batch);
    EXPECT_EQ(ExecuteWrite(db, app.log, StoreWrite::upload("ONCE000001", samples)).outcome,
              WriteOutcome::Stored);
    EXPECT_EQ(ExecuteWrite(db, app.log, StoreWrite::upload("ONCE000001", samples)).outcome,
              WriteOutcome::Stored);
    EXPECT_EQ(count("to_info"), "6");
}

// The rows of one alarm change, one per area, go together: a failure at the second area leaves
// none, and the retry stores both, once.
TEST_F(HeldWritesTest, AllAreasRowsOfOneChangeGoInOneTransaction) {
    run("insert into `to_logger_info` (`log_sn`,`log_name`) values ('ALRM000001','Cold room')");
    const std::string id = scalar("select `log_id` from `to_logger_info`").value_or("0");
    run("insert into `to_area` (`area_name`,`area_group`) values ('Cold','" + id + "'),('Lab','" +
        id + "')");
    run("insert into `to_admin` (`a_name`,`a_email`,`a_group`) values ('Ann','ann@example.org',"
        "'1,2')");
    run("create trigger `inject` before insert on `to_alarm_email` for each row begin if "
        "new.`alarm_log_area`='Lab' then signal sqlstate 'HY000' set mysql_errno=1205, "
        "message_text='lock wait'; end if; end");
    const StoreWrite write =
        StoreWrite::alarmRows("ALRM000001", 1700000000, "Quenwick subject", "<p>high</p>");
    const WriteResult held = ExecuteWrite(db, app.log, write);
    EXPECT_EQ(held.outcome, WriteOutcome::Retry);
    EXPECT_EQ(held.error.code, 1205) << "the database's own error comes back with the outcome";
    EXPECT_EQ(count("to_alarm_email"), "0") << "the first area's row went back with the second";
    run("drop trigger `inject`");
    EXPECT_EQ(ExecuteWrite(db, app.log, write).outcome, WriteOutcome::Stored);
    EXPECT_EQ(ExecuteWrite(db, app.log, write).outcome, WriteOutcome::Stored);
    EXPECT_EQ(count("to_alarm_email"), "2");
}

// Every kind of write reads back from its journal form as it was; damaged or cut records end
// the reading.
TEST_F(HeldWritesTest, JournalRecordsReadBackAndDamageEndsTheReading) {
    LoggerRecord r = loggerWithReading("CODE000001", 1700000000, 215);
    r.name[0] = u'冷';
    std::snprintf(r.apn, sizeof r.apn, "%s", "apn.example");
    r.channels[2].highLimit = -55;
    in_addr address{};
    address.s_addr = htonl(0x7F000102);
    std::vector<StoreWrite> writes = {
        StoreWrite::readings("CODE000001", {{1700000000, {1, -2, 3, 4}}}),
        StoreWrite::alarmRows("CODE000001", 1700000000, "subject", "<p>body</p>"),
        StoreWrite::offline("CODE000001"),
        StoreWrite::configDone("CODE000001"),
        *StoreWrite::update(WriteKind::Identity, r, address),
        *StoreWrite::update(WriteKind::RecordParams, r),
        *StoreWrite::update(WriteKind::LiveReading, r),
    };
    const std::string path = directory + "/codec.journal";
    {
        WriteJournal journal(path);
        for (const StoreWrite& w : writes)
            ASSERT_TRUE(journal.append(w));
        journal.sync();
    }
    WriteJournal reader(path);
    const std::vector<StoreWrite> back = reader.load();
    ASSERT_EQ(back.size(), writes.size());
    for (std::size_t i = 0; i < writes.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(back[i].encode(), writes[i].encode());
    }
    EXPECT_EQ(back[4].address, writes[4].address);
    EXPECT_EQ(back[5].state->name[0], u'冷');
    EXPECT_EQ(back[5].state->channels[2].highLimit, -55);

    // A flipped byte inside the third record: the two before it are all that is trusted.
    std::string bytes;
    {
        std::ifstream in(path, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    const std::size_t third = WriteJournal::frame(writes[0].encode()).size() +
                              WriteJournal::frame(writes[1].encode()).size();
    bytes[third + 9] ^= 0x40;
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    EXPECT_EQ(WriteJournal(path).load().size(), 2u);
}

/// Every look at the time moves it on by step ms: a statement then takes step ms.
class SteppingClock final : public platform::Clock {
public:
    std::uint32_t tickMs() override { return tick_ += step.load(); }
    std::time_t now() override { return 1700000000 + tick_.load() / 1000; }
    void sleepMs(std::uint32_t ms) override { tick_ += ms; }
    std::atomic<std::uint32_t> step{0};

private:
    std::atomic<std::uint32_t> tick_{1000};
};

// A journal the disk does not take says why, with the system's errno, and the queue says so once
// while it keeps the writes in memory and stores them when the database is back.
TEST_F(HeldWritesTest, AJournalThatCannotBeWrittenSaysWhyAndTheWritesStayHeld) {
    const std::string plainFile = directory + "/plain";
    std::ofstream(plainFile) << "not a folder";
    ASSERT_TRUE(std::filesystem::create_directory(directory + "/folder"));
    struct Case {
        const char* name;
        std::string path;
        int reason;  ///< the errno of both the append and the rewrite
    };
    const Case cases[] = {
        {"its folder is a file", plainFile + "/serial.journal", ENOTDIR},
        {"its path is a folder", directory + "/folder", EISDIR},
        {"no journal is kept", "", EINVAL},
    };
    const std::list<StoreWrite> held = {
        StoreWrite::readings("DISK000001", {{1700000000, {1, 0, 0, 0}}})};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteJournal journal(c.path);
        const platform::Status appended = journal.append(held.front());
        ASSERT_FALSE(appended);
        EXPECT_EQ(appended.error().code, c.reason) << appended.error().message;
        const platform::Status rewritten = journal.rewrite(held);
        ASSERT_FALSE(rewritten);
        EXPECT_EQ(rewritten.error().code, c.reason) << rewritten.error().message;
    }
    EXPECT_TRUE(std::filesystem::is_directory(directory + "/folder"))
        << "a failed rewrite spoils nothing";

    databaseAway();
    StoreQueue queue(app.database, app.databaseStatus, clock);
    queue.setJournal(plainFile + "/serial.journal");
    queue.start();
    for (int i = 0; i < 3; ++i)
        queue.postWrite(StoreWrite::readings("DISK000001", {{1700000000 + i, {i, 0, 0, 0}}}));
    ASSERT_TRUE(settle(queue));
    EXPECT_EQ(queue.heldRows(), 3u);
    EXPECT_EQ(linesContaining("held in memory only: open " + plainFile), 1)
        << "said once for the stretch of failures, with the reason";
    databaseBack();
    ASSERT_TRUE(storedAll(queue));
    queue.stop();
    EXPECT_EQ(count("to_info", "`info_sn`='DISK000001'"), "3");
}

// A database that is up but slow: "database slow" once when a write takes long, once more when
// writes are quick again; the queue stays bounded meanwhile, its oldest readings going with a
// red line.
TEST_F(HeldWritesTest, ASlowDatabaseIsLoggedOnceAndTheQueueStaysBounded) {
    SteppingClock stepping;
    StoreQueue queue(app.database, app.databaseStatus, stepping);
    queue.setQueuedRowLimit(3);
    stepping.step = 6000;  // a statement takes 6 s
    for (int i = 0; i < 6; ++i)
        queue.postWrite(StoreWrite::readings("SLOW000001", {{1700000000 + i, {i, 0, 0, 0}}}));
    EXPECT_EQ(queue.pending(), 3u) << "bounded before the thread even started";
    EXPECT_EQ(queue.depth(), 3u) << "the figure read without the queue's lock agrees";
    EXPECT_EQ(queue.droppedRows(), 3u);
    EXPECT_EQ(linesContaining("3 oldest readings dropped, the write queue is full!"), 0);
    EXPECT_EQ(linesContaining("1 oldest readings dropped, the write queue is full!"), 3);
    queue.start();
    ASSERT_TRUE(settle(queue));
    EXPECT_EQ(linesContaining("Database slow: a write took"), 1);
    stepping.step = 0;
    queue.postWrite(StoreWrite::readings("SLOW000001", {{1700000010, {10, 0, 0, 0}}}));
    queue.postWrite(StoreWrite::readings("SLOW000001", {{1700000011, {11, 0, 0, 0}}}));
    ASSERT_TRUE(settle(queue));
    queue.stop();
    EXPECT_EQ(linesContaining("Database no longer slow."), 1);
    EXPECT_EQ(count("to_info"), "5") << "the three newest of the slow spell and the two after";
    EXPECT_EQ(count("to_info", "`info_time` in (1700000003,1700000004,1700000005)"), "3");
    EXPECT_EQ(queue.storedReadings(), 5u);
    EXPECT_EQ(queue.depth(), 0u);
}

// The connection breaks after the database committed a batch and before its reply came back: the
// queue tries again on a new connection, finds the batch's marker, and stores nothing twice.
TEST_F(HeldWritesTest, AReplyLostAfterTheCommitStoresTheReadingsOnce) {
    test::DbProxy proxy(realPort);
    ASSERT_NE(proxy.port(), 0);
    DatabaseSettings relayed = app.database;
    relayed.port = proxy.port();
    StoreQueue queue(relayed, app.databaseStatus, clock);
    queue.start();
    queue.postWrite(StoreWrite::readings("LOST000001", {{1700000000, {1, 0, 0, 0}}}));
    ASSERT_TRUE(settle(queue));
    proxy.loseReplyToNextCommit();
    queue.postWrite(StoreWrite::readings("LOST000001",
                                         {{1700000060, {2, 0, 0, 0}}, {1700000120, {3, 0, 0, 0}}}));
    ASSERT_TRUE(storedAll(queue));
    queue.stop();
    EXPECT_TRUE(proxy.replyLost());
    EXPECT_EQ(count("to_info"), "3");
    EXPECT_EQ(count("to_info", "`info_time`=1700000060"), "1");
}

// A database that answers slowly: the test holds a lock on the readings table while 40 s pass on
// the queue's clock. The writes wait in the queue, "Database slow" is logged once (and its end
// once), and when the lock goes every reading is stored exactly once.
TEST_F(HeldWritesTest, ALockHeldOnTheReadingsTableSlowsTheWritesButLosesNothing) {
    constexpr int kLoggers = 20, kPeriods = 10;
    DbConnection holder;
    ASSERT_TRUE(holder.Open(app.database));
    ASSERT_TRUE(holder.execute("lock tables `to_info` write"));
    StoreQueue queue(app.database, app.databaseStatus, clock);
    queue.start();
    for (int period = 0; period < kPeriods; ++period) {
        for (int logger = 0; logger < kLoggers; ++logger) {
            char serial[16];
            std::snprintf(serial, sizeof serial, "LOCK%06d", logger);
            queue.postWrite(
                StoreWrite::readings(serial, {{1700000000 + period * 60, {period, logger, 0, 0}}}));
        }
    }
    // Once the first write waits on the lock, the time passes.
    ASSERT_TRUE(waitUntil([&] {
        return scalar(
                   "select count(*) from information_schema.processlist where `state` like "
                   "'Waiting for table%lock' and `db`=database()")
                   .value_or("0") != "0";
    }));
    clock.advanceMs(40000);
    EXPECT_GT(queue.pending(), 0u);
    ASSERT_TRUE(holder.execute("unlock tables"));
    ASSERT_TRUE(settle(queue));
    // The waiting writes may all have gone with the slow one: the next write is quick again.
    queue.postWrite(StoreWrite::readings("LOCK999999", {{1700000000, {0, 0, 0, 0}}}));
    ASSERT_TRUE(settle(queue));
    queue.stop();
    EXPECT_EQ(count("to_info"), std::to_string(kLoggers * kPeriods + 1));
    EXPECT_EQ(scalar("select count(distinct `info_sn`, `info_time`) from `to_info`"),
              std::to_string(kLoggers * kPeriods + 1));
    EXPECT_EQ(linesContaining("Database slow: a write took"), 1);
    EXPECT_EQ(linesContaining("Database no longer slow."), 1);
}

// Writes that wait together go in one transaction: each logger's current reading lands in its
// own row (one statement sets them all), a package stored before or given twice is stored once,
// and a group with one write the database refuses stores nothing at all.
TEST_F(HeldWritesTest, AGroupIsStoredWholeEachLoggerWithItsOwnValuesOrNotAtAll) {
    run("insert into `to_logger_info` (`log_sn`) values ('GRP0000001'),('GRP0000002'),"
        "('GRP''0003')");
    const char* serials[] = {"GRP0000001", "GRP0000002", "GRP'0003"};
    const std::time_t t0 = 1700000000;
    const std::vector<protocol::Sample> package = {{t0, {215, 0, 0, 0}}, {t0 + 60, {216, 0, 0, 0}}};
    const StoreWrite storedBefore = StoreWrite::upload("GRP0000001", package);
    ASSERT_EQ(ExecuteWrite(db, app.log, storedBefore).outcome, WriteOutcome::Stored);

    auto liveOf = [&](int i, int value) {
        return *StoreWrite::update(WriteKind::LiveReading,
                                   loggerWithReading(serials[i], t0 + value, value));
    };
    auto storeGroup = [&](const std::vector<StoreWrite>& writes) {
        std::vector<const StoreWrite*> group;
        for (const StoreWrite& w : writes)
            group.push_back(&w);
        return ExecuteWriteGroup(db, group);
    };
    std::vector<StoreWrite> writes = {
        storedBefore,  // its reply was lost: found by its marker
        StoreWrite::upload("GRP0000002", package),
        StoreWrite::upload("GRP0000002", package),  // the same package again
        liveOf(0, 101),
        liveOf(1, 102),
        *StoreWrite::update(WriteKind::FrameCounts, loggerWithReading("GRP0000002", t0, 7)),
        liveOf(2, 103),
        StoreWrite::readings("GRP'0003", {{t0 + 120, {1, 0, 0, 0}}}),
    };
    ASSERT_TRUE(storeGroup(writes));
    EXPECT_EQ(count("to_info"), "5");
    EXPECT_EQ(count("to_info", "`info_sn`='GRP0000002'"), "2");
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(serials[i]);
        const std::string where =
            std::string("`log_sn`='") + (i == 2 ? "GRP''0003" : serials[i]) + "'";
        EXPECT_EQ(scalar("select `log_info_time` from `to_logger_info` where " + where),
                  std::to_string(t0 + 101 + i));
        EXPECT_EQ(scalar("select round(`log_info_chone`*10) from `to_logger_info` where " + where),
                  std::to_string(101 + i));
    }
    EXPECT_EQ(scalar("select `log_existframes` from `to_logger_info` where `log_sn`='GRP0000002'"),
              "7");

    run("create trigger `inject` before insert on `to_info` for each row if new.`info_sn`="
        "'REFU000001' then signal sqlstate 'HY000' set mysql_errno=1366, "
        "message_text='injected refusal'; end if");
    writes = {liveOf(0, 201), StoreWrite::readings("GRP0000001", {{t0 + 180, {2, 0, 0, 0}}}),
              StoreWrite::readings("REFU000001", {{t0 + 180, {3, 0, 0, 0}}}), liveOf(1, 202)};
    const platform::Status refused = storeGroup(writes);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, 1366);
    EXPECT_EQ(count("to_info"), "5") << "nothing of a refused group";
    EXPECT_EQ(scalar("select `log_info_time` from `to_logger_info` where `log_sn`='GRP0000001'"),
              std::to_string(t0 + 101));
    run("drop trigger `inject`");
}

// A group gathers each kind of update into one statement of many rows. Every logger's row must end
// as its writes, one after the other, would have left it: each kind writes its own columns for
// its own logger, the record settings and the frame counts (which share the offsets and counts)
// keep their order, and a settings confirmation is not passed by the settings read before it.
TEST_F(HeldWritesTest, AGroupLeavesEachRowAsItsWritesInOrderWould) {
    struct Write {
        WriteKind kind;
        int value;  ///< the record's values; ConfigDone takes none
    };
    struct Case {
        const char* name;
        int editPending;  ///< log_check before the group
        std::vector<Write> writes;
        std::string frames;   ///< log_existframes after
        std::string refresh;  ///< log_refresh after (record settings)
        std::string check;    ///< log_check after
    };
    const Case cases[] = {
        {"settings, then frame counts",
         0,
         {{WriteKind::RecordParams, 11}, {WriteKind::FrameCounts, 12}},
         "12",
         "11",
         "0"},
        {"frame counts, then settings",
         0,
         {{WriteKind::FrameCounts, 12}, {WriteKind::RecordParams, 11}},
         "11",
         "11",
         "0"},
        {"settings read during an edit, then its confirmation",
         1,
         {{WriteKind::RecordParams, 11}, {WriteKind::ConfigDone, 0}},
         "NULL",
         "NULL",
         "0"},
        {"confirmation, then settings read back",
         1,
         {{WriteKind::ConfigDone, 0}, {WriteKind::RecordParams, 11}},
         "11",
         "11",
         "0"},
        {"every kind at once",
         0,
         {{WriteKind::Identity, 21},
          {WriteKind::LiveReading, 22},
          {WriteKind::WirelessParams, 23},
          {WriteKind::RecordParams, 24},
          {WriteKind::FrameCounts, 25},
          {WriteKind::LiveReading, 26}},
         "25",
         "24",
         "0"},
    };
    auto recordOf = [](const char* serial, int value) {
        LoggerRecord r = loggerWithReading(serial, 1700000000 + value, value);
        r.refreshInterval = static_cast<std::uint16_t>(value);
        r.alarmDelay = value;
        r.loggerType = static_cast<std::uint8_t>(value);
        r.capacity = value;
        return r;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        run("delete from `to_logger_info`");
        run("insert into `to_logger_info` (`log_sn`,`log_check`) values ('ORDR000001'," +
            std::to_string(c.editPending) + "),('ORDR000002',0)");
        std::vector<StoreWrite> writes;
        for (const Write& w : c.writes) {
            // Each write of the case beside the same kind of another logger, so that every
            // gathered statement is one of many rows.
            for (const char* serial : {"ORDR000001", "ORDR000002"}) {
                const int value = w.value + (serial[9] == '2' ? 100 : 0);
                writes.push_back(w.kind == WriteKind::ConfigDone
                                     ? StoreWrite::configDone(serial)
                                     : *StoreWrite::update(w.kind, recordOf(serial, value)));
            }
        }
        std::vector<const StoreWrite*> group;
        for (const StoreWrite& w : writes)
            group.push_back(&w);
        ASSERT_TRUE(ExecuteWriteGroup(db, group));
        auto column = [&](const char* name, const char* serial) {
            return scalar(std::string("select `") + name +
                          "` from `to_logger_info` where `log_sn`='" + serial + "'")
                .value_or("NULL");
        };
        EXPECT_EQ(column("log_existframes", "ORDR000001"), c.frames);
        EXPECT_EQ(column("log_refresh", "ORDR000001"), c.refresh);
        EXPECT_EQ(column("log_check", "ORDR000001"), c.check);
        if (std::string(c.name) == "every kind at once") {
            EXPECT_EQ(column("log_type", "ORDR000001"), "21");
            EXPECT_EQ(column("log_alarmdelay", "ORDR000001"), "23");
            EXPECT_EQ(column("log_info_time", "ORDR000001"), "1700000026");
            EXPECT_EQ(column("log_type", "ORDR000002"), "121");
            EXPECT_EQ(column("log_alarmdelay", "ORDR000002"), "123");
            EXPECT_EQ(column("log_info_time", "ORDR000002"), "1700000126");
            EXPECT_EQ(column("log_existframes", "ORDR000002"), "125");
        }
    }
}

// Through the queue: writes that piled up behind a job go as a group; one the database refuses
// takes no other with it, and each write tried once hears its own outcome. A group whose commit
// reply is lost is stored once all the same.
TEST_F(HeldWritesTest, AWriteRefusedInAGroupLosesNoOtherAndALostCommitStoresNothingTwice) {
    run("insert into `to_logger_info` (`log_sn`) values ('GRP0000001'),('GRP0000002')");
    run("create trigger `inject` before insert on `to_info` for each row if new.`info_sn`="
        "'REFU000001' then signal sqlstate 'HY000' set mysql_errno=1366, "
        "message_text='injected refusal'; end if");
    test::DbProxy proxy(realPort);
    ASSERT_NE(proxy.port(), 0);
    DatabaseSettings relayed = app.database;
    relayed.port = proxy.port();
    StoreQueue queue(relayed, app.databaseStatus, clock);
    queue.start();
    const std::time_t t0 = 1700000000;
    std::vector<std::pair<std::string, bool>> heard;
    std::mutex heardLock;
    auto tell = [&](std::string what) {
        return [&, what](bool stored) {
            std::lock_guard lock(heardLock);
            heard.emplace_back(what, stored);
        };
    };
    whileBlocked(queue, [&] {
        queue.postWrite(StoreWrite::readings("GRP0000001", {{t0, {1, 0, 0, 0}}}));
        queue.postWrite(StoreWrite::readings("REFU000001", {{t0, {2, 0, 0, 0}}}));
        queue.postWrite(
            *StoreWrite::update(WriteKind::LiveReading, loggerWithReading("GRP0000002", t0, 5)));
        queue.postAttempt(StoreWrite::upload("GRP0000002", {{t0, {3, 0, 0, 0}}}), tell("upload"));
        queue.postAttempt(StoreWrite::upload("REFU000001", {{t0, {4, 0, 0, 0}}}),
                          tell("refused upload"));
    });
    ASSERT_TRUE(settle(queue));
    EXPECT_EQ(count("to_info"), "2");
    EXPECT_EQ(scalar("select `log_info_time` from `to_logger_info` where `log_sn`='GRP0000002'"),
              std::to_string(t0));
    EXPECT_EQ(
        (std::vector<std::pair<std::string, bool>>{{"upload", true}, {"refused upload", false}}),
        heard);
    EXPECT_EQ(linesContaining("injected refusal"), 2) << "one red line per refused write";
    EXPECT_EQ(queue.storedReadings(), 2u);
    EXPECT_EQ(queue.heldWrites(), 0u);
    run("drop trigger `inject`");

    proxy.loseReplyToNextCommit();
    whileBlocked(queue, [&] {
        for (int i = 0; i < 3; ++i)
            queue.postWrite(
                StoreWrite::readings("GRP0000001", {{t0 + 60 * (i + 1), {i, 0, 0, 0}}}));
    });
    ASSERT_TRUE(storedAll(queue));
    queue.stop();
    EXPECT_TRUE(proxy.replyLost());
    EXPECT_EQ(count("to_info", "`info_sn`='GRP0000001'"), "4");
}

}  // namespace
}  // namespace quenwick
