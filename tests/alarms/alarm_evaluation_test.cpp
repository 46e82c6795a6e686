// Limit evaluation of current readings and the alarm e-mail rows it queues.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../core/test_support.h"
#include "database.h"
#include "platform/clock.h"
#include "protocol/samples.h"
#include "quenwick/alarm_evaluation.h"
#include "quenwick/alarm_observer.h"
#include "quenwick/db_connection.h"
#include "quenwick/server_app.h"

namespace {

using namespace quenwick;
using Values = std::array<std::int32_t, 4>;
using Channels = std::array<ChannelRecord, 4>;

// A fixed local time for every reading. tm_isdst of -1 lets mktime decide daylight saving itself,
// so the stamp expected in the alarm_time column matches whatever zone the machine uses; the
// paragraphs print the hour without a leading zero, as 9:05:03.
std::tm sampleTime() {
    std::tm t{};
    t.tm_year = 2024 - 1900;
    t.tm_mon = 2;  // March
    t.tm_mday = 7;
    t.tm_hour = 9;
    t.tm_min = 5;
    t.tm_sec = 3;
    t.tm_isdst = -1;
    return t;
}

// Gives all four channels the same limits; only the second channel gets a unit, and the zeroed
// units of the others come out as C in the expected paragraph texts.
Channels limits(std::int32_t low, std::int32_t high) {
    Channels c{};
    for (auto& ch : c) {
        ch.lowLimit = low;
        ch.highLimit = high;
    }
    std::snprintf(c[1].unit, sizeof c[1].unit, "%%RH");
    return c;
}

// Each channel owns four bits, channel 0 the lowest: for channel 2 the bits are shifted right by 8
// and masked, so 0x0200 gives 2 there.
int stateOf(std::int32_t bits, int channel) {
    return (bits >> (4 * channel)) & 0xF;
}

// The next search starts one past the last hit, so overlapping occurrences count: "aa" in "aaa"
// gives 2.
int countOf(const std::string& text, const std::string& part) {
    int n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

// Together these cases fix the rule: a value at or below the low limit is low, else at or above
// the high limit is high, else normal. Low is tested first, which the inverted limits show: with
// low 300 and high 100, 300 and 200 are low, and only 301 is high. With both limits at 200, 201 is
// high.
TEST(AlarmLimits, ChannelStateAtAndAroundTheLimits) {
    struct Case {
        const char* name;
        std::int32_t low, high, value;
        int state;
    };
    const Case cases[] = {
        {"at the low limit", 100, 300, 100, CHANNEL_LOW},
        {"just above the low limit", 100, 300, 101, CHANNEL_NORMAL},
        {"just below the high limit", 100, 300, 299, CHANNEL_NORMAL},
        {"at the high limit", 100, 300, 300, CHANNEL_HIGH},
        {"far below", 100, 300, -400, CHANNEL_LOW},
        {"negative inside negative limits", -100, 0, -53, CHANNEL_NORMAL},
        {"negative at the negative low limit", -100, 0, -100, CHANNEL_LOW},
        {"zero at a zero high limit", -100, 0, 0, CHANNEL_HIGH},
        {"inverted limits, low side", 300, 100, 300, CHANNEL_LOW},
        {"inverted limits, in between", 300, 100, 200, CHANNEL_LOW},
        {"inverted limits, above both", 300, 100, 301, CHANNEL_HIGH},
        {"equal limits", 200, 200, 201, CHANNEL_HIGH},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Channels ch = limits(c.low, c.high);
        // Format 1 evaluates channel 1 alone, and with no earlier bits any state other than normal
        // counts as a change.
        const AlarmOutcome out = EvaluateChannels(sampleTime(), 1, {c.value, 0, 0, 0}, ch, 0);
        EXPECT_EQ(stateOf(out.alarmBits, 0), c.state);
        EXPECT_EQ(out.warning, c.state != CHANNEL_NORMAL);
        EXPECT_EQ(out.changed, c.state != CHANNEL_NORMAL);
        // The other three channels' bits stay zero.
        EXPECT_EQ(out.alarmBits & ~0xF, 0);
    }
}

TEST(AlarmLimits, ParagraphsFollowTheChangesOfEachChannel) {
    // Format 4 below evaluates all four channels, so every step writes four paragraphs.
    const Channels ch = limits(100, 300);
    struct Step {
        const char* name;
        Values values;
        bool changed, warning;
        int exceeded, returned, plain;
    };
    // One logger's readings in turn, each evaluated against the state the previous one left.
    const Step steps[] = {
        {"first reading, channel 1 high", {350, 200, 200, 200}, true, true, 1, 0, 3},
        {"channel 1 still high", {350, 200, 200, 200}, false, true, 0, 0, 3},
        {"channel 1 switches to low", {50, 200, 200, 200}, true, true, 1, 0, 3},
        {"channel 1 back to normal", {200, 200, 200, 200}, true, false, 0, 1, 3},
        {"all normal", {200, 200, 200, 200}, false, false, 0, 0, 4},
    };
    // Each step's bits become the previous state for the next one, as a server keeps them per
    // logger.
    std::int32_t bits = 0;
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        const AlarmOutcome out = EvaluateChannels(sampleTime(), 4, s.values, ch, bits);
        EXPECT_EQ(out.changed, s.changed);
        EXPECT_EQ(out.warning, s.warning);
        // Exd Limit marks only a change into low or high; a channel that stays high gets a plain
        // paragraph, and the warning stays raised.
        EXPECT_EQ(countOf(out.content, "Exd Limit"), s.exceeded);
        EXPECT_EQ(countOf(out.content, "Returns to Normal"), s.returned);
        // Every evaluated channel yields exactly one paragraph, whatever its state.
        EXPECT_EQ(countOf(out.content, "<p>"), s.exceeded + s.returned + s.plain);
        bits = out.alarmBits;
    }
}

TEST(AlarmLimits, ParagraphTexts) {
    const Channels ch = limits(100, 300);
    // Readings and limits are in tenths: 350 prints as 35.0, -53 as -5.3, and limits 100 and 300
    // as (10.0~30.0).
    const AlarmOutcome high = EvaluateChannels(sampleTime(), 2, {350, -53, 0, 0}, ch, 0);
    EXPECT_EQ(
        high.content,
        "<p>2024-03-07 9:05:03, Channel 1 <strong>35.0</strong>C Exd Limit (10.0~30.0);</p>"
        "<p>2024-03-07 9:05:03, Channel 2 <strong>-5.3</strong>%RH Exd Limit (10.0~30.0);</p>");
    // Both channels go from high to normal against the earlier bits, so each paragraph says
    // Returns to Normal.
    const AlarmOutcome back =
        EvaluateChannels(sampleTime(), 2, {200, 150, 0, 0}, ch, high.alarmBits);
    EXPECT_EQ(
        back.content,
        "<p>2024-03-07 9:05:03, Channel 1 <strong>20.0</strong>C Returns to Normal (10.0~30.0);</p>"
        "<p>2024-03-07 9:05:03, Channel 2 <strong>15.0</strong>%RH Returns to Normal "
        "(10.0~30.0);</p>");
    // A normal reading with no earlier alarm still gets a paragraph, with no state words.
    const AlarmOutcome plain = EvaluateChannels(sampleTime(), 1, {200, 0, 0, 0}, ch, 0);
    EXPECT_EQ(plain.content,
              "<p>2024-03-07 9:05:03, Channel 1 <strong>20.0</strong>C (10.0~30.0);</p>");
}

TEST(AlarmLimits, RecordFormatDecidesTheChannelsEvaluated) {
    struct Case {
        const char* name;
        int format;
        int channels;
    };
    // Formats 1 to 4 evaluate that many channels, 5 and 6 evaluate four, and format 0 evaluates
    // none.
    const Case cases[] = {{"format 0", 0, 0}, {"format 1", 1, 1}, {"format 2", 2, 2},
                          {"format 3", 3, 3}, {"format 4", 4, 4}, {"format 5", 5, 4},
                          {"format 6", 6, 4}};
    const Channels ch = limits(100, 300);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every channel is high, so every evaluated one shows in the bits.
        const AlarmOutcome out =
            EvaluateChannels(sampleTime(), c.format, {400, 400, 400, 400}, ch, 0);
        for (int k = 0; k < 4; ++k)
            EXPECT_EQ(stateOf(out.alarmBits, k), k < c.channels ? 2 : 0) << k;
        EXPECT_EQ(countOf(out.content, "<p>"), c.channels);
        EXPECT_EQ(out.warning, c.channels > 0);
    }
    // Channels 3 and 4 of a format-2 reading are cleared even when they were in alarm before.
    const AlarmOutcome two = EvaluateChannels(sampleTime(), 2, {200, 200, 400, 400}, ch, 0x2222);
    EXPECT_EQ(two.alarmBits, 0);
    EXPECT_EQ(countOf(two.content, "Returns to Normal"), 2);
}

TEST(AlarmText, UnitTextAddsNoMarkup) {
    Channels ch = limits(100, 300);
    std::snprintf(ch[0].unit, sizeof ch[0].unit, "<b>&\"'");
    const AlarmOutcome out = EvaluateChannels(sampleTime(), 1, {200, 0, 0, 0}, ch, 0);
    // Each of < > & " ' in the unit comes out as an entity, so unit text cannot add markup to the
    // e-mail.
    EXPECT_NE(out.content.find("</strong>&lt;b&gt;&amp;&quot;&#39; (10.0~30.0)"), std::string::npos)
        << out.content;
}

TEST(AlarmText, Subjects) {
    // With an empty logger name the subject uses Device [serial]; with a name it becomes
    // name(serial).
    EXPECT_EQ(AlarmSubject("AB12345678", u""), "Quenwick Device [AB12345678] Sensor Alarm");
    EXPECT_EQ(AlarmSubject("AB12345678", u"Kühlraum 2"),
              "Quenwick Kühlraum 2(AB12345678) Sensor Alarm");
}

TEST(AlarmText, EmailAddressSyntax) {
    struct Case {
        const char* address;
        bool valid;
    };
    // The accepted set is letters, digits, dot, hyphen and underscore around exactly one @, with
    // either side allowed to be empty; a space, a second @, no @, plus, a trailing space or a
    // non-ASCII letter rejects the address.
    const Case cases[] = {
        {"ann.lee-2@mail-1.example.org", true},
        {"a_b@c_d", true},
        {"@", true},
        {"ann@", true},
        {"@example.org", true},
        {"ann lee@example.org", false},
        {"ann@exa@mple.org", false},
        {"ann.example.org", false},
        {"", false},
        {"ann+tag@example.org", false},
        {"ann@example.org ", false},
        {"änn@example.org", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        EXPECT_EQ(IsValidEmailAddress(c.address), c.valid);
    }
}

// Counts the alarmRaised notifications so a test can check the warning was raised once.
struct CountingSink : ServerSink {
    int alarms = 0;
    void alarmRaised() override { ++alarms; }
};

/// The server's evaluation and QueueAlarmEmail against a real database.
class AlarmQueue : public quenwick::test::StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        // A folder of its own: the observer keeps its journal there, and a journal shared with
        // another test would hand this one that test's rows.
        app_.emplace(AppPaths::forDirectory(home_.path(), ""), clock_);
        // The server under test stores through the same database settings the fixture's own
        // queries use.
        app_->database = settings;
        app_->sink = &sink_;
        DbConnection prepare;
        // Creates the tables the inserts below need.
        ASSERT_TRUE(PrepareSchema(*app_, prepare));
        run("insert into `to_logger_info` (`log_sn`,`log_name`) values ('" + sn_ +
            "','Cold room')");
        // The logger's id as text, which the area rows list in their comma-separated logger
        // groups.
        logId_ = scalar("select `log_id` from `to_logger_info`").value_or("0");
        observer_.emplace(*app_);
        // Started before any reading is observed, so queued rows have a thread to store them.
        observer_->start();
    }
    void TearDown() override {
        // The observer is destroyed before the base class's tear-down runs.
        observer_.reset();
        StoreTest::TearDown();
    }

    int addArea(const std::string& name, const std::string& loggers) {
        // loggers is the comma-separated list of logger ids the area covers; the newest area's id
        // is returned for administrator groups.
        run("insert into `to_area` (`area_name`,`area_group`) values ('" + name + "','" + loggers +
            "')");
        return std::stoi(scalar("select max(`area_id`) from `to_area`").value_or("0"));
    }
    void addAdmin(const std::string& name, const std::string& email, const std::string& areas) {
        // areas is the comma-separated list of area ids the administrator receives alarms for.
        run("insert into `to_admin` (`a_name`,`a_email`,`a_group`) values ('" + name + "','" +
            email + "','" + areas + "')");
    }
    /// area, receiver e-mails, receiver names, description, content; in insert order.
    std::vector<DbRow> rows() {
        // Columns by index: 0 area, 1 e-mails, 2 names, 3 description, 4 content, 5 logger name, 6
        // time, 7 result.
        auto r = db.select(
            "select `alarm_log_area`,`alarm_receiver_email`,`alarm_receiver_name`,"
            "`alarm_description`,`alarm_email_content`,`alarm_log_name`,"
            "`alarm_time`,`alarm_email_result` from `to_alarm_email` order by `alarm_id`");
        return r ? *r : std::vector<DbRow>{};
    }
    /// Evaluates one reading and waits until the observer's store thread has written its rows.
    std::int32_t evaluate(Values values, std::int32_t bits,
                          std::u16string_view name = u"Cold room") {
        const std::int32_t result =
            observer_->observe(sampleTime(), sn_, name, 2, values, limits(100, 300), bits, nullptr);
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // The rows are written on the observer's thread, so the test polls every 2 ms for at most
        // 10 seconds until nothing is pending.
        while (observer_->pending() != 0 && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        EXPECT_EQ(observer_->pending(), 0u);
        return result;
    }

    coretest::TempDir home_;
    platform::ManualClock clock_;
    CountingSink sink_;
    std::optional<ServerApp> app_;
    std::optional<AlarmObserver> observer_;
    std::string sn_ = "ALARM00001";
    std::string logId_;
};

TEST_F(AlarmQueue, AChangeQueuesOneRowPerAreaAndRaisesTheWarning) {
    const int cold = addArea("Cold", "7," + logId_);
    const int lab = addArea("Lab", logId_ + ",12");
    // Area ids must match a whole list entry, so this area gets no row.
    addArea("Other", "1" + logId_ + "9");  // a different id that merely contains the digits
    addAdmin("Ann", "ann@example.org", std::to_string(cold) + "," + std::to_string(lab));
    addAdmin("Bob", "bob@example.org", std::to_string(lab));
    addAdmin("Eve", "eve example.org", std::to_string(lab));  // not an address
    addAdmin("Max", "max@a@b", std::to_string(cold));         // not an address either

    // Channel 1 at 350 is high and channel 2 at 200 normal, so only channel 1's bits hold 2, which
    // equals CHANNEL_HIGH.
    const std::int32_t bits = evaluate({350, 200, 0, 0}, 0);
    EXPECT_EQ(bits, CHANNEL_HIGH);
    EXPECT_TRUE(app_->alarmActive.load());
    EXPECT_EQ(sink_.alarms, 1);

    const auto r = rows();
    // One row per area that lists the logger: Cold for Ann (Max is dropped), Lab for Ann and Bob
    // (Eve is dropped). Each address and each name is followed by CRLF, in the same order in both
    // columns.
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0][0], "Cold");
    EXPECT_EQ(r[0][1], "ann@example.org\r\n");
    EXPECT_EQ(r[0][2], "Ann\r\n");
    EXPECT_EQ(r[1][0], "Lab");
    EXPECT_EQ(r[1][1], "ann@example.org\r\nbob@example.org\r\n");
    EXPECT_EQ(r[1][2], "Ann\r\nBob\r\n");
    for (const auto& row : r) {
        EXPECT_EQ(row[3], "Quenwick Cold room(" + sn_ + ") Sensor Alarm");
        ASSERT_TRUE(row[4].has_value());
        EXPECT_NE(row[4]->find("Channel 1 <strong>35.0</strong>C Exd Limit (10.0~30.0)"),
                  std::string::npos);
        EXPECT_NE(row[4]->find("Channel 2 <strong>20.0</strong>%RH (10.0~30.0)"),
                  std::string::npos);
        EXPECT_EQ(row[5], "Cold room");
        std::tm t = sampleTime();
        // The alarm time is stored as the mktime seconds of the reading's local time.
        EXPECT_EQ(row[6], std::to_string(std::mktime(&t)));
        // A new row starts with result 0.
        EXPECT_EQ(row[7], "0");
    }
    {
        // The alarm itself is logged as a system line in the failure colour.
        const std::optional<LogEntry> last = app_->log.entryAt(app_->log.entryCount() - 1);
        ASSERT_TRUE(last.has_value());
        EXPECT_EQ(last->text, "Device [" + sn_ + "] Sensor Alarm");
        EXPECT_EQ(last->source, LOG_SYSTEM);
        EXPECT_EQ(last->colour, COLOR_FAILURE);
    }

    // Still high: nothing new is queued, but the silenced warning comes back.
    app_->alarmActive = false;
    EXPECT_EQ(evaluate({350, 200, 0, 0}, bits), bits);
    EXPECT_TRUE(app_->alarmActive.load());
    // The state did not change, so no rows are added.
    EXPECT_EQ(rows().size(), 2u);

    // Back to normal: one more row per area with the same subject.
    EXPECT_EQ(evaluate({200, 200, 0, 0}, bits), 0);
    const auto after = rows();
    ASSERT_EQ(after.size(), 4u);
    // The return to normal reuses the same subject for the same logger.
    EXPECT_EQ(after[2][3], after[0][3]);
    EXPECT_NE(after[2][4]->find("Returns to Normal"), std::string::npos);
}

TEST_F(AlarmQueue, AtMostFiftyRecipientsInResultOrder) {
    const int area = addArea("Big", logId_);
    // Sixty valid administrators all receive alarms for one area.
    for (int i = 1; i <= 60; ++i) {
        addAdmin("A" + std::to_string(i), "a" + std::to_string(i) + "@example.org",
                 std::to_string(area));
    }
    std::tm t = sampleTime();
    ASSERT_TRUE(QueueAlarmEmail(db, app_->log, sn_, t, "subject", "content"));
    const auto r = rows();
    ASSERT_EQ(r.size(), 1u);
    std::string expected;
    for (int i = 1; i <= 50; ++i)
        expected += "a" + std::to_string(i) + "@example.org\r\n";
    // Only the first fifty, in the order the query returns them, reach the row.
    EXPECT_EQ(r[0][1], expected);
    EXPECT_EQ(countOf(*r[0][2], "\r\n"), 50);
}

TEST_F(AlarmQueue, WhoGetsNoRows) {
    struct Case {
        const char* name;
        std::string serial;
        bool withArea;
        std::size_t rows;
        const char* receivers;  ///< nullptr for a row without recipients
    };
    // An unknown logger or one in no area queues nothing and returns false; an area whose
    // administrators all fail the checks still gets a row, with both recipient columns null.
    const Case cases[] = {
        {"logger not in the database", "NOSUCHSN01", true, 0, nullptr},
        {"logger in no area", sn_, false, 0, nullptr},
        {"area without a valid administrator", sn_, true, 1, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from empty area, alarm and administrator tables.
        run("delete from `to_area`");
        run("delete from `to_alarm_email`");
        run("delete from `to_admin`");
        if (c.withArea) {
            const int area = addArea("Cold", logId_);
            // Neither qualifies: the first has no valid address, the second no name.
            addAdmin("Eve", "eve at example.org", std::to_string(area));
            addAdmin("", "nobody@example.org", std::to_string(area));
        }
        std::tm t = sampleTime();
        EXPECT_EQ(QueueAlarmEmail(db, app_->log, c.serial, t, "subject", "content"), c.rows > 0);
        const auto r = rows();
        ASSERT_EQ(r.size(), c.rows);
        if (!r.empty()) {
            EXPECT_FALSE(r[0][1].has_value());
            EXPECT_FALSE(r[0][2].has_value());
            EXPECT_EQ(r[0][4], "content");
        }
    }
}

TEST_F(AlarmQueue, TextsAreEscaped) {
    // Set-up statements carry the quotes doubled; the queue has to escape them itself.
    const int area = addArea("O''Hare", logId_);
    addAdmin("D''Arcy", "d.arcy@example.org", std::to_string(area));
    std::tm t = sampleTime();
    // Quotes in the subject and a backslash and quote in the content must reach the row unchanged.
    ASSERT_TRUE(QueueAlarmEmail(db, app_->log, sn_, t, "it's \"high\"", "<p>a\\b'c</p>"));
    const auto r = rows();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0][0], "O'Hare");
    EXPECT_EQ(r[0][2], "D'Arcy\r\n");
    EXPECT_EQ(r[0][3], "it's \"high\"");
    EXPECT_EQ(r[0][4], "<p>a\\b'c</p>");
}

TEST_F(AlarmQueue, AChineseLoggerAndAreaNameReachTheRowWhole) {
    // Nine and five characters: 18 and 10 bytes in GBK, within the limits of 31 and 11.
    const std::string name = "二号冷藏库温湿度计";
    // The logger's stored name is made Chinese so the area, name and subject texts must carry it
    // whole.
    run("update `to_logger_info` set `log_name`='" + name + "'");
    const int area = addArea("北区冷库一", logId_);
    addAdmin("王工", "wang@example.org", std::to_string(area));
    evaluate({350, 200, 0, 0}, 0, u"二号冷藏库温湿度计");
    const auto r = rows();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0][0], "北区冷库一");
    EXPECT_EQ(r[0][2], "王工\r\n");
    EXPECT_EQ(r[0][3], "Quenwick " + name + "(" + sn_ + ") Sensor Alarm");
    EXPECT_EQ(r[0][5], name);
}

TEST_F(AlarmQueue, CharactersBeyondThreeBytesAreReplacedNotLostWithTheRow) {
    // The alarm table keeps three-byte UTF-8; the front end's tables may hold any character.
    run("update `to_logger_info` set `log_name`='Cold \U0001F9CA room'");
    const int area = addArea("Hall \U0001F3ED", logId_);
    addAdmin("Ann \U0001F600", "ann@example.org", std::to_string(area));
    evaluate({350, 200, 0, 0}, 0, u"Cold \U0001F9CA room");
    const auto r = rows();
    ASSERT_EQ(r.size(), 1u) << "the row must not be lost";
    EXPECT_EQ(r[0][0], "Hall \uFFFD");
    EXPECT_EQ(r[0][2], "Ann \uFFFD\r\n");
    EXPECT_EQ(r[0][3], "Quenwick Cold \uFFFD room(" + sn_ + ") Sensor Alarm");
    EXPECT_EQ(r[0][5], "Cold \uFFFD room");
}

TEST_F(AlarmQueue, AFailedInsertIsLoggedInRed) {
    const int area = addArea("Cold", logId_);
    addAdmin("Ann", "ann@example.org", std::to_string(area));
    // With the alarm table renamed away, the insert is refused.
    run("rename table `to_alarm_email` to `to_alarm_email_away`");
    evaluate({350, 200, 0, 0}, 0);
    const std::optional<LogEntry> last = app_->log.entryAt(app_->log.entryCount() - 1);
    ASSERT_TRUE(last.has_value());
    EXPECT_NE(last->text.find(sn_), std::string::npos) << last->text;
    EXPECT_NE(last->text.find("Cold"), std::string::npos) << last->text;
    // The failure line names the logger's serial and the area whose row was lost.
    EXPECT_NE(last->text.find("not queued"), std::string::npos) << last->text;
    EXPECT_EQ(last->colour, COLOR_FAILURE);
}

// A logger the front end does not know, or in no area, gets no row and no complaint; a look-up
// the database refuses is reported, since the row is lost with it.
TEST_F(AlarmQueue, ARefusedLookUpIsLoggedInRedAnUnknownLoggerIsNot) {
    const int area = addArea("Cold", logId_);
    addAdmin("Ann", "ann@example.org", std::to_string(area));
    struct Case {
        const char* name;
        std::string setup;
        std::string undo;
        const char* line;  ///< the end of the line expected, or null for none
    };
    const Case cases[] = {
        {"logger unknown", "update `to_logger_info` set `log_sn`='OTHER00001'",
         "update `to_logger_info` set `log_sn`='" + sn_ + "'", nullptr},
        {"logger in no area", "update `to_area` set `area_group`='0'",
         "update `to_area` set `area_group`='" + logId_ + "'", nullptr},
        {"logger table unreadable", "rename table `to_logger_info` to `to_logger_info_away`",
         "rename table `to_logger_info_away` to `to_logger_info`", "logger unreadable!"},
        {"area table unreadable", "rename table `to_area` to `to_area_away`",
         "rename table `to_area_away` to `to_area`", "areas unreadable!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        run(c.setup);
        // Log lines from before this case are skipped when looking for not queued lines.
        const int before = [&] { return app_->log.entryCount(); }();
        evaluate({350, 200, 0, 0}, 0);
        // Undone at once, so the next case starts from the full set-up.
        run(c.undo);
        EXPECT_TRUE(rows().empty());
        std::vector<std::string> notQueued;
        for (int i = before; i < app_->log.entryCount(); ++i) {
            const std::optional<LogEntry> e = app_->log.entryAt(i);
            if (e->text.find("not queued") != std::string::npos) {
                EXPECT_EQ(e->colour, COLOR_FAILURE);
                notQueued.push_back(e->text);
            }
        }
        if (c.line == nullptr) {
            EXPECT_TRUE(notQueued.empty()) << notQueued.front();
        } else {
            ASSERT_EQ(notQueued.size(), 1u);
            // Only a refused look-up names its cause after the serial, with one line for the
            // reading.
            EXPECT_EQ(notQueued[0], "Device [" + sn_ + "] alarm e-mail not queued, " + c.line);
        }
    }
    // With everything back, the row is queued.
    evaluate({350, 200, 0, 0}, 0);
    EXPECT_EQ(rows().size(), 1u);
}

TEST_F(AlarmQueue, NoDatabaseStillLogsKeepsTheStateAndHoldsTheRow) {
    addArea("Cold", logId_);
    app_->database.port = 1;  // nothing listens there
    // The reading is still evaluated and logged with the database unreachable, and the low state
    // returned.
    EXPECT_EQ(evaluate({50, 200, 0, 0}, 0), CHANNEL_LOW);
    EXPECT_TRUE(app_->alarmActive.load());
    EXPECT_TRUE(rows().empty());
    // The row waits for the database instead of being lost with the outage.
    EXPECT_EQ(observer_->heldRows(), 1u);
    bool alarmLine = false;
    for (int i = 0; i < app_->log.entryCount(); ++i)
        alarmLine |= app_->log.entryAt(i)->text == "Device [" + sn_ + "] Sensor Alarm";
    EXPECT_TRUE(alarmLine);
}

}  // namespace
