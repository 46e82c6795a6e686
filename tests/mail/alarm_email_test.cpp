// Alarm e-mail dispatch and the test e-mail, with real to_alarm_email and to_admin rows on the
// private MariaDB and a real SMTP server on loopback.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "database.h"
#include "platform/clock.h"
#include "quenwick/alarm_email.h"
#include "quenwick/db_connection.h"
#include "quenwick/server_app.h"
#include "smtp_sink.h"

namespace quenwick {
namespace {

using mailtest::Json;
using mailtest::SinkOptions;
using mailtest::SmtpSink;
using mailtest::texts;

// The fixed second the manual clock starts at. Rows are queued a minute before it, so every send
// time a test reads is a clock value and not the row's own alarm time.
constexpr std::time_t kStart = 1700000000;

// The -1 defaults mark a row that could not be read. The status is optional because the column is
// NULL until a send is tried.
struct Outcome {
    int result = -1;
    std::optional<std::string> status;
    long sendTime = -1;
};

// Collects every (text, caption) pair shown to the owner, so a test can require exactly one dialog
// with exact wording, or none.
struct RecordingOwner final : MessageSink {
    std::vector<std::pair<std::string, std::string>> shown;
    void showMessage(const std::string& text, const std::string& caption) override {
        shown.emplace_back(text, caption);
    }
};

// Passed where dispatch and the test e-mail take a mail-object factory. It yields no object, so
// the tests can check that nothing is sent or recorded then.
std::unique_ptr<platform::EMail> noMailObject() {
    return nullptr;
}

class AlarmEmailTest : public test::StoreTest {
protected:
    // Returns early when the database fixture skipped or failed, so no ServerApp is built without
    // a database.
    void SetUp() override {
        StoreTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        // The app lives under the temporary home and reads time from the manual clock. Its
        // database settings are those of the fixture's private server, and the schema is prepared
        // over a separate connection.
        app = std::make_unique<ServerApp>(AppPaths::forDirectory(home.path(), home.path() + "/q"),
                                          clock);
        app->database = settings;
        DbConnection schema;
        ASSERT_TRUE(PrepareSchema(*app, schema));
        startSink({});
    }

    // Replaces any earlier sink, whose port is then gone, and points the app's SMTP settings at
    // the new one. sinkSettings reads the current sink too, so a test that calls this with options
    // must do so before building settings.
    void startSink(const SinkOptions& options) {
        sink = std::make_unique<SmtpSink>(options);
        ASSERT_TRUE(sink->running()) << sink->error();
        app->smtp.server = "127.0.0.1";
        app->smtp.port = sink->port();
    }

    /// Queues a row as the alarm evaluation does; a null description is stored as NULL.
    int queue(const std::string& emails, const std::string& names,
              const std::optional<std::string>& description = "Quenwick Sensor Alarm",
              const std::string& content = "<p>Channel 1: 31.5 C</p>") {
        // A missing description is written as a bare SQL NULL. Any text is escaped and quoted.
        const std::string subject =
            description ? "'" + db.escape(*description).value() + "'" : "NULL";
        // The zeros and the NULL after the alarm time leave the row queued, reading back as result
        // 0, send time 0 and no status, as the test without a mail object confirms.
        run("insert into `to_alarm_email` values (NULL," + std::to_string(kStart - 60) +
            ",0,0,NULL,'A000000001','Cold room','Hall 1'," + subject + ",'" +
            db.escape(emails).value() + "','" + db.escape(names).value() + "','" +
            db.escape(content).value() + "',NULL,NULL)");
        // last_insert_id is kept per connection, so it names this insert even while other
        // connections write. A missing value becomes id 0, which matches no row.
        return std::stoi(scalar("select last_insert_id()").value_or("0"));
    }

    // Returns the -1 defaults when the row is absent. The status field passes through as an
    // optional, so a NULL column stays nullopt.
    Outcome outcome(int id) {
        const auto rows = db.select(
            "select `alarm_email_result`,`alarm_email_status`,`alarm_email_send_time` from "
            "`to_alarm_email` where `alarm_id`=" +
            std::to_string(id));
        if (!rows || rows->empty())
            return {};
        const DbRow& row = rows->front();
        return {fieldToInt(row[0]), row[1], static_cast<long>(fieldToInt(row[2]))};
    }

    // A nullopt name or address is stored as SQL NULL. The mobile number and group are the same
    // for every row.
    void addAdministrator(const std::optional<std::string>& name,
                          const std::optional<std::string>& email) {
        auto quoted = [&](const std::optional<std::string>& t) {
            return t ? "'" + db.escape(*t).value() + "'" : std::string("NULL");
        };
        run("insert into `to_admin` (`a_name`,`a_moble`,`a_email`,`a_group`) values (" +
            quoted(name) + ",'13800000000'," + quoted(email) + ",'1')");
    }

    // Only server and port are set, so the test e-mail logs in with no account. SendTestEmail
    // takes its settings as an argument rather than from app->smtp.
    SmtpSettings sinkSettings() const {
        SmtpSettings s;
        s.server = "127.0.0.1";
        s.port = sink->port();
        return s;
    }

    mailtest::TempDirectory home;
    platform::ManualClock clock{kStart};
    std::unique_ptr<ServerApp> app;
    std::unique_ptr<SmtpSink> sink;
};

// Both lists end each entry with CRLF, and the second name is CJK text, so name encoding in the To
// header is covered.
TEST_F(AlarmEmailTest, QueuedRowReachesBothRecipientsAndSaysSuccess) {
    const int id = queue("alice@example.com\r\nbob@example.com\r\n", "Alice\r\n张伟\r\n",
                         "Quenwick 冷库(A000000001) Sensor Alarm",
                         "<p>Channel 1: 31.5 &deg;C, high limit 30.0 &deg;C</p>");
    // Each call handles at most one queued row, as the server-down and thread tests show.
    DispatchOneAlarmEmail(db, *app);

    const std::vector<Json> received = sink->messages();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(texts(received[0]["rcpt_tos"]),
              (std::vector<std::string>{"alice@example.com", "bob@example.com"}));
    const Json& p = received[0]["parsed"];
    ASSERT_EQ(p["to"].size(), 2u);
    EXPECT_EQ(p["to"][0][0].text, "Alice");
    EXPECT_EQ(p["to"][1][0].text, "张伟");
    EXPECT_EQ(p["from"][0][0].text, "Quenwick");
    EXPECT_EQ(p["subject"].text, "Quenwick 冷库(A000000001) Sensor Alarm");
    EXPECT_EQ(p["content_type"].text, "text/html");
    EXPECT_EQ(p["parts"][0]["body"].text, "<p>Channel 1: 31.5 &deg;C, high limit 30.0 &deg;C</p>");

    const Outcome o = outcome(id);
    EXPECT_EQ(o.result, 1);
    EXPECT_EQ(o.status, "SUCCESS");
    // The send time is the clock's second at dispatch, not the row's alarm time of kStart - 60.
    EXPECT_EQ(o.sendTime, kStart);
}

TEST_F(AlarmEmailTest, NullDescriptionIsSentAsQuenwickAlarm) {
    const int id = queue("alice@example.com\r\n", "Alice\r\n", std::nullopt);
    DispatchOneAlarmEmail(db, *app);
    const std::vector<Json> received = sink->messages();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0]["parsed"]["subject"].text, "Quenwick Alarm");
    EXPECT_EQ(outcome(id).result, 1);
}

// All cases share one sink, whose messages() keeps every message so far. The counter below
// therefore tracks how many should exist after each case.
TEST_F(AlarmEmailTest, RecipientListsAreWalkedTogether) {
    struct Case {
        const char* name;
        std::string emails, names;
        std::vector<std::string> delivered;  // empty: the send fails for want of recipients
    };
    const Case cases[] = {
        {"three addresses, two names",
         "a@x.org\r\nb@x.org\r\nc@x.org\r\n",
         "A\r\nB\r\n",
         {"a@x.org", "b@x.org"}},
        {"unterminated last entry unused", "a@x.org\r\nb@x.org", "A\r\nB", {"a@x.org"}},
        {"line feeds only", "a@x.org\nb@x.org\n", "A\nB\n", {"a@x.org", "b@x.org"}},
        {"blank lines and indents skipped",
         "a@x.org\r\n\r\n\t b@x.org\r\n",
         "A\r\n  B\r\n",
         {"a@x.org", "b@x.org"}},
        {"single address without line break", "a@x.org", "A", {}},
    };
    // A case that must fail adds no message, so the count grows only on delivered cases.
    std::size_t messages = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int id = queue(c.emails, c.names);
        DispatchOneAlarmEmail(db, *app);
        const std::vector<Json> received = sink->messages();
        const Outcome o = outcome(id);
        // "single address without line break" leaves no terminated entry, so there is no recipient
        // at all. The row fails with result 2 and a non-empty status.
        if (c.delivered.empty()) {
            EXPECT_EQ(received.size(), messages);
            EXPECT_EQ(o.result, 2);
            EXPECT_NE(o.status.value_or(""), "");
            continue;
        }
        ASSERT_EQ(received.size(), ++messages);
        EXPECT_EQ(texts(received.back()["rcpt_tos"]), c.delivered);
        EXPECT_EQ(o.result, 1);
    }
}

// With the sink stopped, every connect fails. One dispatch fails only the first row, because the
// second waits for the next call.
TEST_F(AlarmEmailTest, ServerDownGivesResultTwoWithTheErrorAndNoRetry) {
    sink->stop();
    const int first = queue("alice@example.com\r\n", "Alice\r\n");
    const int second = queue("bob@example.com\r\n", "Bob\r\n");

    DispatchOneAlarmEmail(db, *app);
    const Outcome o = outcome(first);
    EXPECT_EQ(o.result, 2);
    EXPECT_NE(o.status.value_or("").find("connect"), std::string::npos) << *o.status;
    EXPECT_EQ(o.sendTime, kStart);
    EXPECT_EQ(outcome(second).result, 0);

    // advanceMs(1000) moves the clock one second, which is why the second row's send time is
    // kStart + 1.
    clock.advanceMs(1000);
    DispatchOneAlarmEmail(db, *app);
    EXPECT_EQ(outcome(second).result, 2);

    // Nothing is left to send: the failed rows are final.
    clock.advanceMs(1000);
    DispatchOneAlarmEmail(db, *app);
    EXPECT_EQ(outcome(first).sendTime, kStart);
    EXPECT_EQ(outcome(second).sendTime, kStart + 1);
}

// One rejected recipient fails the whole message even though alice was accepted. The status
// carries the server's 550 reply, and nothing reaches the mailbox.
TEST_F(AlarmEmailTest, RejectedRecipientStoresTheServersReply) {
    startSink({.reject = {"bob@example.com"}});
    const int id = queue("alice@example.com\r\nbob@example.com\r\n", "Alice\r\nBob\r\n");
    DispatchOneAlarmEmail(db, *app);
    const Outcome o = outcome(id);
    EXPECT_EQ(o.result, 2);
    EXPECT_NE(o.status.value_or("").find("550"), std::string::npos) << *o.status;
    EXPECT_EQ(sink->messages().size(), 0u);
}

TEST_F(AlarmEmailTest, LongErrorTextStillRecordsTheFailure) {
    // The server's reply quotes the address; the status column takes 100 characters, and a
    // status that does not fit must not leave the row queued for another send.
    const std::string address = std::string(90, 'r') + "@example.com";
    startSink({.reject = {address}});
    const int id = queue(address + "\r\n", "R\r\n");
    DispatchOneAlarmEmail(db, *app);
    const Outcome o = outcome(id);
    EXPECT_EQ(o.result, 2);
    EXPECT_LE(o.status.value_or("").size(), 100u);
    EXPECT_NE(o.status.value_or(""), "");
}

// The sink insists on login here, so result 1 proves the account and password were taken from
// app->smtp.
TEST_F(AlarmEmailTest, AccountAndPasswordComeFromTheServersSettings) {
    startSink({.user = "alarm@example.com", .password = "s3cret", .authRequired = true});
    app->smtp.account = "alarm@example.com";
    app->smtp.password = "s3cret";
    const int id = queue("alice@example.com\r\n", "Alice\r\n");
    DispatchOneAlarmEmail(db, *app);
    EXPECT_EQ(outcome(id).result, 1);
    const std::vector<Json> received = sink->messages();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0]["login"].text, "alarm@example.com");
}

// The row is left exactly as queued: result 0, send time 0, NULL status. The next dispatch with
// the default factory then sends it normally.
TEST_F(AlarmEmailTest, WithoutMailObjectTheRowStaysQueued) {
    const int id = queue("alice@example.com\r\n", "Alice\r\n");
    DispatchOneAlarmEmail(db, *app, noMailObject);
    const Outcome o = outcome(id);
    EXPECT_EQ(o.result, 0);
    EXPECT_EQ(o.sendTime, 0);
    EXPECT_FALSE(o.status.has_value());

    DispatchOneAlarmEmail(db, *app);
    EXPECT_EQ(outcome(id).result, 1);
}

// Twelve rows and two servers sharing one clock and SMTP settings. Each thread opens its own
// connection. The pass limit of 10 × kRows ends a thread that keeps missing rows, and the loop
// also stops as soon as no row has result 0.
TEST_F(AlarmEmailTest, TwoServersRacingForTheQueueSendEachRowOnce) {
    constexpr int kRows = 12;
    for (int i = 0; i < kRows; ++i)
        queue("r" + std::to_string(i) + "@example.com\r\n", "R\r\n");

    // Two servers of one database, each with its own connection, take rows as fast as they can.
    std::vector<std::unique_ptr<ServerApp>> servers;
    for (const char* name : {"north", "south"}) {
        auto& server = servers.emplace_back(std::make_unique<ServerApp>(
            AppPaths::forDirectory(home.path(), home.path() + "/q"), clock));
        server->serverName = name;
        server->smtp = app->smtp;
    }
    std::vector<std::thread> threads;
    for (auto& server : servers) {
        threads.emplace_back([this, &server] {
            DbConnection own;
            // A thread that cannot connect just ends. The counts below then show the shortfall.
            if (!own.Open(settings))
                return;
            for (int pass = 0; pass < 10 * kRows; ++pass) {
                const auto left = own.select(
                    "select count(*) from `to_alarm_email` where `alarm_email_result`=0");
                // count(*) comes back as text, so an empty queue reads as "0".
                if (!left || left->empty() || (*left)[0][0] == "0")
                    break;
                DispatchOneAlarmEmail(own, *server);
            }
        });
    }
    for (std::thread& t : threads)
        t.join();

    // The two servers' sent counters must add up to twelve, with no row counted by both.
    EXPECT_EQ(servers[0]->emailsSent + servers[1]->emailsSent, std::uint64_t{kRows});
    std::vector<std::string> addresses;
    for (const Json& message : sink->messages()) {
        for (const std::string& to : texts(message["rcpt_tos"]))
            addresses.push_back(to);
    }
    std::sort(addresses.begin(), addresses.end());
    std::vector<std::string> expected;
    for (int i = 0; i < kRows; ++i)
        expected.push_back("r" + std::to_string(i) + "@example.com");
    std::sort(expected.begin(), expected.end());
    // Sorting both lists compares them as multisets, so a row sent twice or never shows up
    // whatever the race order.
    EXPECT_EQ(addresses, expected) << "every row sent, none twice";
    EXPECT_EQ(scalar("select count(*) from `to_alarm_email` where `alarm_email_result`<>1"), "0");
    // Every claim taken during the race must have been released by the end.
    EXPECT_EQ(scalar("select count(*) from `to_server_claim`"), "0") << "every claim let go";
}

TEST_F(AlarmEmailTest, AClaimOfAServerThatDiedIsTakenOverAfterItsLeaseAndNotBefore) {
    const int held = queue("held@example.com\r\n", "Held\r\n");
    const int behind = queue("behind@example.com\r\n", "Behind\r\n");
    // A server claimed the first row and died before sending it.
    ASSERT_TRUE(db.ClaimAlarmEmail(held, Claimant{"died", 120}, kStart));
    app->serverName = "north";
    app->system.claimLeaseSeconds = 120;

    DispatchOneAlarmEmail(db, *app);
    // A claimed row is skipped rather than waited on, so the row behind it goes out in the first
    // pass.
    EXPECT_EQ(outcome(behind).result, 1) << "the row behind the held one is sent meanwhile";
    struct Step {
        const char* what;
        std::time_t now;
        int result;
    };
    // At kStart + 120 the claim still holds; only at kStart + 121 is it taken over. The lease
    // therefore covers its last second.
    const Step steps[] = {
        {"within the lease", kStart + 60, 0},
        {"on its last second", kStart + 120, 0},
        {"after it", kStart + 121, 1},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        clock.setNow(step.now);
        DispatchOneAlarmEmail(db, *app);
        EXPECT_EQ(outcome(held).result, step.result);
    }
    const std::vector<Json> received = sink->messages();
    // Exactly two messages prove the held row went out once, after its lease, and not while it was
    // still claimed.
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(texts(received[1]["rcpt_tos"]), (std::vector<std::string>{"held@example.com"}));
    EXPECT_EQ(scalar("select count(*) from `to_server_claim`"), "0");
}

// This server holds one logger, and another server name holds a second one, so the stop can be
// checked to drop only this server's rows.
TEST_F(AlarmEmailTest, TheThreadBeatsForItsServerAndLeavesAtAnOrderlyStop) {
    app->serverName = "north";
    ASSERT_TRUE(db.HoldLogger("NW00000001", "north"));
    ASSERT_TRUE(db.HoldLogger("NW00000002", "south"));
    clock.setNow(kStart + 500);
    app->emailThread = std::thread(AlarmEmailThread, std::ref(*app));
    // The manual clock moves a second with every pass: the heartbeat follows it.
    std::optional<std::string> beat;
    // Polls for up to 6000 × 10 ms = 60 s of real time until the heartbeat has moved a full
    // heartbeat interval past the start.
    for (int wait = 0; wait < 6000; ++wait) {
        beat = scalar("select `server_heartbeat` from `to_server` where `server_name`='north'");
        if (beat && std::stol(*beat) >= kStart + 500 + kServerHeartbeatSeconds)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(beat);
    EXPECT_GE(std::stol(*beat), kStart + 500 + kServerHeartbeatSeconds);
    // The thread must be joined before the rows are read, or its exit clean-up might not have run
    // yet.
    app->stopRequested = true;
    app->emailThread.join();

    // After an orderly stop, this server's row and its holding are gone, while the other server's
    // holding is untouched.
    EXPECT_EQ(scalar("select count(*) from `to_server` where `server_name`='north'"), "0");
    EXPECT_EQ(scalar("select group_concat(`log_sn`) from `to_server_holding`"), "NW00000002");
}

// The row is inserted through the store without recipient lists. Dispatch must leave it at result
// 0 and send nothing.
TEST_F(AlarmEmailTest, RowsWithoutRecipientsAreNeverPicked) {
    AlarmEmailInsert row;
    row.alarmTime = kStart;
    row.serialNumber = "A000000001";
    row.description = "Quenwick Sensor Alarm";
    row.content = "<p>x</p>";
    ASSERT_TRUE(db.InsertAlarmEmailWithoutRecipients(row));
    const int id = std::stoi(scalar("select last_insert_id()").value_or("0"));
    DispatchOneAlarmEmail(db, *app);
    EXPECT_EQ(outcome(id).result, 0);
    EXPECT_EQ(sink->messages().size(), 0u);
}

/// A clock whose sleeps wait for the test: each pass of a loop that ends with a sleep can be
/// examined before the next one starts.
class SteppingClock final : public platform::Clock {
public:
    // Derived from whole seconds, so the tick only ever moves in steps of 1000 ms.
    std::uint32_t tickMs() override { return static_cast<std::uint32_t>(now() * 1000); }
    std::time_t now() override {
        std::lock_guard lock(mutex_);
        return now_;
    }
    // Records the sleep and advances the time by whole seconds: 1000 ms adds one, 999 adds none.
    // It then wakes waiters and blocks until release() has reached this pass or freeRun() was
    // called.
    void sleepMs(std::uint32_t ms) override {
        std::unique_lock lock(mutex_);
        sleeps_.push_back(ms);
        now_ += ms / 1000;
        const std::size_t pass = sleeps_.size();
        changed_.notify_all();
        changed_.wait(lock, [&] { return free_ || released_ >= pass; });
    }
    /// Waits until the sleeper has begun its n-th sleep; false after a generous safety limit.
    bool waitForSleep(std::size_t n) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(60),
                                 [&] { return sleeps_.size() >= n; });
    }
    /// Lets the current sleep end.
    void release() {
        std::lock_guard lock(mutex_);
        released_ = sleeps_.size();
        changed_.notify_all();
    }
    /// Sleeps no longer wait.
    void freeRun() {
        std::lock_guard lock(mutex_);
        free_ = true;
        changed_.notify_all();
    }
    // Returns a copy taken under the lock, since the sleeper may be appending at the same time.
    std::vector<std::uint32_t> sleeps() {
        std::lock_guard lock(mutex_);
        return sleeps_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::time_t now_ = kStart;
    std::vector<std::uint32_t> sleeps_;
    // Counts the sleeps allowed to end. Sleep n may return once this reaches n.
    std::size_t released_ = 0;
    bool free_ = false;
};

TEST_F(AlarmEmailTest, ThreadSendsOneRowPerSecondAndRecordsAServerThatIsGone) {
    SteppingClock stepping;
    ServerApp server(AppPaths::forDirectory(home.path(), home.path() + "/q"), stepping);
    server.database = settings;
    server.smtp = app->smtp;

    const int first = queue("alice@example.com\r\nbob@example.com\r\n", "Alice\r\nBob\r\n");
    const int second = queue("carol@example.com\r\n", "Carol\r\n");
    server.emailThread = std::thread(AlarmEmailThread, std::ref(server));

    // The first sleep starts only after the first pass, so by then one row has been handled and
    // the second must still be queued.
    ASSERT_TRUE(stepping.waitForSleep(1));
    EXPECT_EQ(outcome(first).result, 1);
    EXPECT_EQ(outcome(first).status, "SUCCESS");
    EXPECT_EQ(outcome(second).result, 0);  // one row per pass
    ASSERT_EQ(sink->messages().size(), 1u);
    EXPECT_EQ(texts(sink->messages()[0]["rcpt_tos"]),
              (std::vector<std::string>{"alice@example.com", "bob@example.com"}));

    // The sink is stopped before the release, so the second pass finds no server. Its send time is
    // kStart + 1 because the first 1000 ms sleep moved the clock by one second.
    sink->stop();
    stepping.release();
    ASSERT_TRUE(stepping.waitForSleep(2));
    const Outcome o = outcome(second);
    EXPECT_EQ(o.result, 2);
    EXPECT_NE(o.status.value_or(""), "");
    EXPECT_EQ(o.sendTime, kStart + 1);
    // Two passes, each followed by one one-second sleep.
    EXPECT_EQ(stepping.sleeps(), (std::vector<std::uint32_t>{1000, 1000}));

    // The stop flag is set before freeRun, so it is already set when the held sleep returns.
    server.stopRequested = true;
    stepping.freeRun();
    server.emailThread.join();
}

TEST_F(AlarmEmailTest, TestEmailGoesOutInBatchesOfTwenty) {
    // Zero-padded numbers keep insertion order and text order the same, so admin01 leads and
    // admin45 closes whichever order the rows are read in.
    for (int i = 1; i <= 45; ++i) {
        const std::string n = (i < 10 ? "0" : "") + std::to_string(i);
        addAdministrator("Admin " + n, "admin" + n + "@example.com");
    }
    // Rows with no name, an empty name, no address or a malformed address are left out: only the
    // 45 numbered administrators are counted, 20 + 20 + 5.
    addAdministrator(std::nullopt, "noname@example.com");
    addAdministrator("", "emptyname@example.com");
    addAdministrator("No Address", std::nullopt);
    addAdministrator("Bad Address", "not-an-address");

    RecordingOwner owner;
    EXPECT_TRUE(SendTestEmail(db, owner, sinkSettings()));
    EXPECT_EQ(owner.shown, (std::vector<std::pair<std::string, std::string>>{
                               {"Send EMail Success, please check your new emails.", "提示"}}));

    const std::vector<Json> received = sink->messages();
    ASSERT_EQ(received.size(), 3u);
    EXPECT_EQ(received[0]["rcpt_tos"].size(), 20u);
    EXPECT_EQ(received[1]["rcpt_tos"].size(), 20u);
    EXPECT_EQ(received[2]["rcpt_tos"].size(), 5u);
    EXPECT_EQ(received[0]["rcpt_tos"][0].text, "admin01@example.com");
    EXPECT_EQ(received[1]["rcpt_tos"][0].text, "admin21@example.com");
    EXPECT_EQ(received[2]["rcpt_tos"][4].text, "admin45@example.com");
    // The fifth recipient of the last batch keeps its own display name, so names stay paired with
    // addresses across batches.
    EXPECT_EQ(received[2]["parsed"]["to"][4][0].text, "Admin 45");

    const Json& p = received[0]["parsed"];
    const std::string text =
        "This is a test email, if you got this email, it means the Quenwick EMail Alarm System "
        "is working.";
    EXPECT_EQ(p["subject"].text, "Quenwick EMail Test");
    // The same text goes out in both alternative parts.
    EXPECT_EQ(p["content_type"].text, "multipart/alternative");
    ASSERT_EQ(p["parts"].size(), 2u);
    EXPECT_EQ(p["parts"][0]["body"].text, text);
    EXPECT_EQ(p["parts"][1]["body"].text, text);
}

// With no administrators there is nothing to send, yet the owner is still told of success.
TEST_F(AlarmEmailTest, TestEmailWithoutAdministratorsReportsSuccessWithoutSending) {
    RecordingOwner owner;
    EXPECT_TRUE(SendTestEmail(db, owner, sinkSettings()));
    EXPECT_EQ(owner.shown, (std::vector<std::pair<std::string, std::string>>{
                               {"Send EMail Success, please check your new emails.", "提示"}}));
    EXPECT_EQ(sink->messages().size(), 0u);
}

TEST_F(AlarmEmailTest, TestEmailThatCannotReadTheAdministratorsSaysSo) {
    addAdministrator("Admin", "admin@example.com");
    // The connection is never opened. Renaming the table only matters for the second case, which
    // uses the open fixture connection.
    DbConnection closed;
    run("rename table `to_admin` to `to_admin_away`");
    struct Case {
        const char* label;
        DbConnection& connection;
    };
    for (const Case& c :
         {Case{"no database connection", closed}, Case{"the administrators cannot be read", db}}) {
        SCOPED_TRACE(c.label);
        RecordingOwner owner;
        EXPECT_FALSE(SendTestEmail(c.connection, owner, sinkSettings()));
        ASSERT_EQ(owner.shown.size(), 1u);
        EXPECT_EQ(owner.shown[0].second, "Send EMail Failed");
        // Both failures name the administrators in the dialog text, and neither reaches the SMTP
        // server.
        EXPECT_NE(owner.shown[0].first.find("administrators"), std::string::npos)
            << owner.shown[0].first;
    }
    EXPECT_EQ(sink->messages().size(), 0u);
}

TEST_F(AlarmEmailTest, TestEmailStopsAtTheFirstFailedBatch) {
    for (int i = 1; i <= 45; ++i) {
        addAdministrator("Admin " + std::to_string(i),
                         "admin" + std::to_string(i) + "@example.com");
    }
    // admin25 falls in the second batch of twenty. The first batch is delivered, the rejection
    // stops the run with the 550 reply, and the third batch is never tried.
    startSink({.reject = {"admin25@example.com"}});
    RecordingOwner owner;
    EXPECT_FALSE(SendTestEmail(db, owner, sinkSettings()));
    ASSERT_EQ(owner.shown.size(), 1u);
    EXPECT_EQ(owner.shown[0].second, "Send EMail Failed");
    EXPECT_NE(owner.shown[0].first.find("550"), std::string::npos) << owner.shown[0].first;
    EXPECT_EQ(sink->messages().size(), 1u);  // the first batch went out; the third was not tried
}

TEST_F(AlarmEmailTest, TestEmailWithoutMailObjectShowsNothing) {
    addAdministrator("Admin", "admin@example.com");
    RecordingOwner owner;
    // Without a mail object the call fails silently: no dialog, no message.
    EXPECT_FALSE(SendTestEmail(db, owner, sinkSettings(), noMailObject));
    EXPECT_TRUE(owner.shown.empty());
    EXPECT_EQ(sink->messages().size(), 0u);
}

#ifdef QUENWICK_BINARY
testsupport::CommandResult runQuenwick(const std::vector<std::string>& arguments) {
    return testsupport::runCommand(QUENWICK_BINARY, arguments, true);
}

TEST_F(AlarmEmailTest, HeadlessTestEmailUsesTheSettingsFileAndReportsTheOutcome) {
    addAdministrator("Admin", "admin@example.com");
    {
        // The inner block closes the stream, so the settings file is flushed before the program
        // reads it.
        std::ofstream ini(home.path() + "/Quenwick.ini");
        ini << "[DATABASE]\nHOST=" << settings.host << "\nPORT=" << settings.port
            << "\nUSER=" << settings.user << "\nPASSWORD=" << settings.password
            << "\nDBNAME=" << settings.dbName << "\nSERVICE=\n"
            << "[SMTP]\nSERVER=127.0.0.1\nPORT=" << sink->port()
            << "\nACCOUNT=\nPASSWORD=\nSSL=0\n";
    }
    const std::vector<std::string> arguments = {"--home", home.path(), "--test-email"};

    // Exit code 0 with the success text when the sink is up, then exit 1 with the failure text
    // once it is stopped.
    const testsupport::CommandResult sent = runQuenwick(arguments);
    EXPECT_EQ(sent.exitCode, 0) << sent.output;
    EXPECT_NE(sent.output.find("Send EMail Success"), std::string::npos) << sent.output;
    ASSERT_EQ(sink->messages().size(), 1u);
    EXPECT_EQ(texts(sink->messages()[0]["rcpt_tos"]),
              (std::vector<std::string>{"admin@example.com"}));

    sink->stop();
    const testsupport::CommandResult failed = runQuenwick(arguments);
    EXPECT_EQ(failed.exitCode, 1) << failed.output;
    EXPECT_NE(failed.output.find("Send EMail Failed"), std::string::npos) << failed.output;
}
#endif

// Pairs the k-th name with the k-th address and stops at the end of the shorter list. An entry
// counts only once a line break ends it.
TEST(SplitRecipientLists, WalksBothListsTogether) {
    struct Case {
        const char* name;
        std::string addresses, names;
        int maximum;
        std::vector<platform::MailRecipient> expected;
    };
    // Sixty terminated entries in each list against a maximum of 50, so only the first fifty pairs
    // come back.
    std::string sixtyAddresses, sixtyNames;
    std::vector<platform::MailRecipient> firstFifty;
    for (int i = 0; i < 60; ++i) {
        sixtyAddresses += "a" + std::to_string(i) + "@x.org\r\n";
        sixtyNames += "N" + std::to_string(i) + "\r\n";
        if (i < 50)
            firstFifty.push_back({"N" + std::to_string(i), "a" + std::to_string(i) + "@x.org"});
    }
    // In "a CR further on wins over an earlier LF", the address list holds a CR after an LF, and
    // the whole text before that CR becomes one address, LF included.
    const Case cases[] = {
        {"empty lists", "", "", 50, {}},
        {"two terminated entries",
         "a@x\r\nb@x\r\n",
         "A\r\nB\r\n",
         50,
         {{"A", "a@x"}, {"B", "b@x"}}},
        {"name list shorter",
         "a@x\r\nb@x\r\nc@x\r\n",
         "A\r\nB\r\n",
         50,
         {{"A", "a@x"}, {"B", "b@x"}}},
        {"address list shorter", "a@x\r\n", "A\r\nB\r\n", 50, {{"A", "a@x"}}},
        {"unterminated last entry", "a@x\r\nb@x", "A\r\nB", 50, {{"A", "a@x"}}},
        {"a CR further on wins over an earlier LF",
         "a@x\nb@x\r\n",
         "A\r\n",
         50,
         {{"A", "a@x\nb@x"}}},
        {"blanks, tabs and empty lines skipped",
         "a@x\r\n \t\r\n\nb@x\n",
         "A\n\tB\n",
         50,
         {{"A", "a@x"}, {"B", "b@x"}}},
        {"at most the maximum", sixtyAddresses, sixtyNames, 50, firstFifty},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = SplitRecipientLists(c.addresses, c.names, c.maximum);
        ASSERT_EQ(got.size(), c.expected.size());
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].name, c.expected[i].name);
            EXPECT_EQ(got[i].address, c.expected[i].address);
        }
    }
}

}  // namespace
}  // namespace quenwick
