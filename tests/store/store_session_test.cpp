// One thread's long-lived connection against the private MariaDB: it stays open across uses,
// comes back after the server dropped it, and an outage is logged once when it starts and once
// when it ends. Time between reopening attempts comes from a ManualClock.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "database.h"
#include "platform/clock.h"
#include "process.h"
#include "quenwick/server_app.h"
#include "quenwick/store_queue.h"
#include "quenwick/store_session.h"

namespace quenwick {
namespace {

class StoreSessionTest : public test::StoreTest {
protected:
    std::string connectionId(DbConnection& c) {
        const auto rows = c.select("select connection_id()");
        return rows && !rows->empty() && (*rows)[0][0] ? *(*rows)[0][0] : std::string();
    }
    std::vector<LogEntry> lines() { return app.log.copySince(0).entries; }
    static bool waitUntilSettled(StoreQueue& queue) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (queue.pending() != 0 && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return queue.pending() == 0;
    }
    /// The server's own tables, as the start-up makes them.
    void prepareServerTables() {
        ServerApp prepare{AppPaths{}, clock};
        prepare.database = settings;
        prepare.database.service.clear();
        DbConnection connection;
        ASSERT_TRUE(PrepareSchema(prepare, connection));
    }

    platform::ManualClock clock;
    ServerApp app{AppPaths{}, clock};
};

TEST_F(StoreSessionTest, KeepsOneConnectionAndReopensOneTheServerDropped) {
    app.database = settings;
    StoreSession session(app.database, app.databaseStatus, clock);
    DbConnection* first = session.get();
    ASSERT_NE(first, nullptr);
    const std::string id = connectionId(*first);
    ASSERT_FALSE(id.empty());
    DbConnection* again = session.get();
    ASSERT_EQ(again, first);
    EXPECT_EQ(connectionId(*again), id) << "the same server connection, not a new one per use";

    run("kill " + id);
    // The use that finds the connection gone fails as before; the next one has a new connection.
    EXPECT_FALSE(again->execute("select 1"));
    DbConnection* renewed = session.get();
    ASSERT_NE(renewed, nullptr);
    const std::string newId = connectionId(*renewed);
    EXPECT_FALSE(newId.empty());
    EXPECT_NE(newId, id);
    EXPECT_EQ(app.log.entryCount(), 0) << "a dropped connection that reopens is no outage";
}

TEST_F(StoreSessionTest, AListOfAddressesIsTriedInTurnFromTheOneThatAnsweredLast) {
    // Nothing listens on a free port: that node is down and refuses at once.
    const std::string down = "127.0.0.1:" + std::to_string(testsupport::freeLoopbackPort());
    const std::string up = settings.host + ":" + std::to_string(settings.port);
    DatabaseSettings listed = settings;
    listed.host = down + "," + up;
    DbConnection first;
    const platform::Status opened = first.Open(listed);
    ASSERT_TRUE(opened) << opened.error().message;
    EXPECT_TRUE(first.execute("select 1"));

    // The same list with the live node first, and a list of only dead nodes.
    listed.host = up + "," + down;
    DbConnection second;
    EXPECT_TRUE(second.Open(listed));
    listed.host = down + "," + down;
    DbConnection none;
    const platform::Status refused = none.Open(listed);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().code == kErrorCannotConnect ||
                refused.error().code == kErrorLocalSocket)
        << "the client's refusal of the last address: " << refused.error().code;
    listed.host = up + ",not an address:x";
    const platform::Status faulty = none.Open(listed);
    ASSERT_FALSE(faulty) << "a list with a fault is not half used";
    EXPECT_EQ(faulty.error().code, kErrorBadSettings);

    // A session on the list survives the loss of its connection like one on a single address.
    app.database = settings;
    app.database.host = down + "," + up;
    StoreSession session(app.database, app.databaseStatus, clock);
    DbConnection* db = session.get();
    ASSERT_NE(db, nullptr);
    run("kill " + connectionId(*db));
    EXPECT_FALSE(db->execute("select 1"));
    db = session.get();
    ASSERT_NE(db, nullptr);
    EXPECT_TRUE(db->execute("select 1"));

    // A node outside its cluster's primary component refuses statements with 1047: the failure
    // is the statement's, and the next use gets a new connection, which tries the next node.
    run("create trigger `refuse` before insert on `to_info` for each row signal sqlstate 'HY000' "
        "set mysql_errno=1047, message_text='node not ready'");
    const std::string refusedOn = connectionId(*db);
    EXPECT_FALSE(db->execute("insert into `to_info` (`info_sn`) values ('NODE000001')"));
    EXPECT_TRUE(db->isOpen()) << "held and retried like a lock wait, not an outage";
    EXPECT_TRUE(db->reopenWanted());
    db = session.get();
    ASSERT_NE(db, nullptr);
    EXPECT_NE(connectionId(*db), refusedOn);
    EXPECT_FALSE(db->reopenWanted());
}

TEST_F(StoreSessionTest, OutageIsLoggedOnceWhenItStartsAndOnceWhenItEnds) {
    app.database = settings;
    const std::uint16_t realPort = app.database.port;
    app.database.port = testsupport::freeLoopbackPort();
    ASSERT_NE(app.database.port, 0);
    StoreSession serial(app.database, app.databaseStatus, clock);
    StoreSession network(app.database, app.databaseStatus, clock);

    EXPECT_EQ(serial.get(), nullptr);
    EXPECT_EQ(network.get(), nullptr);
    clock.advanceMs(kReopenIntervalMs);
    EXPECT_EQ(serial.get(), nullptr);  // tried again, still down
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(network.get(), nullptr);  // within the interval: no new attempt
    ASSERT_EQ(app.log.entryCount(), 1);
    const LogEntry down = *app.log.entryAt(0);
    EXPECT_EQ(down.colour, COLOR_FAILURE);
    EXPECT_EQ(down.source, LOG_SYSTEM);
    EXPECT_EQ(down.text.rfind("Database unreachable: ", 0), 0u) << down.text;
    // The client's own words follow, not a fixed text.
    EXPECT_GT(down.text.size(), std::string("Database unreachable: ").size() + 5);
    EXPECT_TRUE(app.databaseStatus.down());

    app.database.port = realPort;  // the database is back
    EXPECT_EQ(serial.get(), nullptr) << "the next attempt waits for its interval";
    clock.advanceMs(kReopenIntervalMs);
    EXPECT_NE(serial.get(), nullptr);
    EXPECT_NE(network.get(), nullptr);
    ASSERT_EQ(app.log.entryCount(), 2);
    EXPECT_EQ(app.log.entryAt(1)->text, kDatabaseRestoredText);
    EXPECT_EQ(app.log.entryAt(1)->colour, COLOR_PROGRESS);
    EXPECT_FALSE(app.databaseStatus.down());
}

// Readings written during an outage are held with their own times and stored, in order, once
// the database is back; beyond the bound the oldest go, with one line.
TEST_F(StoreSessionTest, WritesHeldThroughAnOutageAreStoredWhenTheDatabaseIsBack) {
    app.database = settings;
    prepareServerTables();
    const std::uint16_t realPort = app.database.port;
    app.database.port = testsupport::freeLoopbackPort();
    StoreQueue queue(app.database, app.databaseStatus, clock);
    queue.setHeldRowLimit(3);
    queue.start();
    auto settle = [&] {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (queue.pending() != 0 && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return queue.pending() == 0;
    };
    for (int i = 0; i < 5; ++i) {
        const protocol::Sample sample{1700000000 + i, {i * 10, 0, 0, 0}};
        queue.postWrite(StoreWrite::readings("HELD000001", {sample}));
        clock.advanceMs(kReopenIntervalMs);  // each write tries the database again
    }
    ASSERT_TRUE(settle());
    EXPECT_EQ(queue.heldRows(), 3u);
    EXPECT_EQ(scalar("select count(*) from `to_info`"), "0");
    int droppedLines = 0;
    for (const LogEntry& e : lines())
        droppedLines += e.text.find("oldest readings dropped") != std::string::npos ? 1 : 0;
    EXPECT_EQ(droppedLines, 2) << "one line per overflow";

    app.database.port = realPort;
    clock.advanceMs(kReopenIntervalMs);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (queue.heldRows() != 0 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(queue.heldRows(), 0u);
    queue.stop();
    // The three newest, each with its own time, once.
    const auto rows =
        db.select("select `info_time`,`info_chone` from `to_info` order by `info_id`");
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 3u);
    for (std::size_t r = 0; r < 3; ++r) {
        EXPECT_EQ((*rows)[r][0], std::to_string(1700000002 + r));
        EXPECT_EQ((*rows)[r][1], std::to_string(2 + r));
    }
}

// Held rows that the database still refuses when the server stops are lost with the process: one
// red line says how many.
TEST_F(StoreSessionTest, RowsStillHeldAtTheStopAreReported) {
    app.database = settings;
    app.database.port = testsupport::freeLoopbackPort();
    StoreQueue queue(app.database, app.databaseStatus, clock);
    queue.start();
    for (int i = 0; i < 2; ++i) {
        const protocol::Sample sample{1700000000 + i, {i, 0, 0, 0}};
        queue.postWrite(StoreWrite::readings("HELD000002", {sample}));
    }
    ASSERT_TRUE(waitUntilSettled(queue));
    // As at a real stop: the log takes no ordinary lines any more, this one it must take.
    app.stopRequested = true;
    queue.stop();
    int lostLines = 0;
    for (const LogEntry& e : lines()) {
        if (e.text == "Database unreachable: 2 held rows not stored, the server stopped!") {
            ++lostLines;
            EXPECT_EQ(e.colour, COLOR_FAILURE);
        }
    }
    EXPECT_EQ(lostLines, 1);
}

}  // namespace
}  // namespace quenwick
