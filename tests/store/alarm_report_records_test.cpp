// Alarm recipients, the alarm e-mail queue and the report task statements.

#include <algorithm>

#include "database.h"
#include "platform/clock.h"
#include "quenwick/server_app.h"

namespace quenwick {
namespace {

using test::StoreTest;

// Tests the store's statements for alarm recipients, the queued alarm e-mails and report tasks
// against a live database that the StoreTest fixture opens as db. Each test seeds rows with raw
// SQL through run(), calls one db method, and checks either its answer or the columns read back
// with select() and scalar(). Most lookups answer an outer result around an optional row, so "the
// query failed" and "there is no such row" can be told apart. Set-up must first create the
// server's own tables through PrepareSchema, or the inserts below have nowhere to go. kOddSerial
// holds a quote and a backslash so that every statement is checked for escaping.
constexpr char kOddSerial[] = "AB'C\\D0123";
// When the server asks for the next row.
constexpr std::time_t kNow = 1700000000;

class AlarmReportRecordsTest : public StoreTest {
protected:
    // The base SetUp runs first because it provides settings and db and may skip the test;
    // returning on a skip or a fatal failure keeps PrepareSchema from running without a database.
    void SetUp() override {
        StoreTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        // The server creates its own two tables at start-up.
        DatabaseSettings start = settings;
        platform::ManualClock clock;
        ServerApp app(AppPaths{}, clock);
        app.database = settings;
        DbConnection connection;
        // An ASSERT that fails in SetUp ends the test before its body runs.
        ASSERT_TRUE(PrepareSchema(app, connection));
    }
};

TEST_F(AlarmReportRecordsTest, FindLoggerAndItsAreas) {
    // The odd serial goes through db.escape so its quote and backslash are stored literally. The
    // name is longer than 31 bytes so the cut can be checked.
    run("insert into `to_logger_info` (`log_id`,`log_sn`,`log_name`) values (12,'" +
        db.escape(kOddSerial).value() +
        "','Freezer \\'B\\' with a name longer than thirty-one bytes'),(13,'S000000002',NULL)");
    // area_group is a comma list of logger ids. Logger 12 is in areas 1, 2 and 4. It is not in 3,
    // because "2,120" holds 120 and not 12, and it is not in 5, whose list is empty.
    run("insert into `to_area` (`area_id`,`area_name`,`area_group`) values "
        "(1,'Warehouse "
        "North','1,12,3'),(2,'Lab','12'),(3,'Office','2,120'),(4,NULL,'12'),(5,'Empty','')");

    // The outer result says that the query ran and the inner optional says whether a logger was
    // found.
    const auto found = db.FindLogger(kOddSerial);
    ASSERT_TRUE(found && *found);
    EXPECT_EQ((*found)->logId, 12);
    // The name is cut to 31 bytes: "Freezer 'B' with a name longer " is 8+4+5+2+5+7 = 31, trailing
    // space included.
    EXPECT_EQ((*found)->name, "Freezer 'B' with a name longer ");
    EXPECT_EQ((*found)->name.size(), 31u);
    const auto none = db.FindLogger("NOSUCHSN01");
    ASSERT_TRUE(none) << "no such logger is an answer, not a failure";
    EXPECT_FALSE(*none);
    const auto unnamed = db.FindLogger("S000000002");
    ASSERT_TRUE(unnamed && *unnamed);
    // A NULL log_name comes back as an empty string, not as an absent value.
    EXPECT_EQ((*unnamed)->name, "");

    const auto areas = db.FindLoggerAreas(12);
    ASSERT_TRUE(areas);
    ASSERT_EQ(areas->size(), 3u);
    EXPECT_EQ((*areas)[0].areaId, 1);
    // "Warehouse N" is exactly 11 bytes.
    EXPECT_EQ((*areas)[0].areaName, "Warehouse N") << "area names are cut to 11 bytes";
    EXPECT_EQ((*areas)[1].areaId, 2);
    EXPECT_EQ((*areas)[1].areaName, "Lab");
    // Area 4 comes after area 2 in id order, and its NULL name reads as "".
    EXPECT_EQ((*areas)[2].areaId, 4);
    EXPECT_EQ((*areas)[2].areaName, "");
    const auto noAreas = db.FindLoggerAreas(99);
    ASSERT_TRUE(noAreas);
    EXPECT_TRUE(noAreas->empty());
}

// Limits are counted in GBK bytes, two per Chinese character. Logger 22 has 16 characters, 32
// bytes, so it keeps 15 (30 bytes), because a 16th would pass 31. Logger 23 has "AB" plus 14
// characters, which is 30 bytes, so it fits whole. For areas, 6 characters (12 bytes) become 5,
// while "A" plus 5 characters is exactly 11 bytes and stays.
TEST_F(AlarmReportRecordsTest, NameLimitsCountTheGbkFormOfTheText) {
    // A Chinese character takes two bytes of a limit, however many it takes in UTF-8.
    run("insert into `to_logger_info` (`log_id`,`log_sn`,`log_name`) values "
        "(21,'S000000021','二号冷藏库温湿度计'),"
        "(22,'S000000022','一二三四五六七八九十甲乙丙丁戊己'),"
        "(23,'S000000023','AB一二三四五六七八九十甲乙丙丁')");
    run("insert into `to_area` (`area_id`,`area_name`,`area_group`) values "
        "(1,'北区冷库一','21'),(2,'北区冷库一号','22'),(3,'A北区冷库一','23')");
    struct Case {
        const char* serial;
        std::int32_t logId;
        const char* name;  ///< at most 31 bytes in GBK
        const char* area;  ///< at most 11 bytes in GBK
    };
    const Case cases[] = {
        {"S000000021", 21, "二号冷藏库温湿度计", "北区冷库一"},
        {"S000000022", 22, "一二三四五六七八九十甲乙丙丁戊", "北区冷库一"},
        {"S000000023", 23, "AB一二三四五六七八九十甲乙丙丁", "A北区冷库一"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.serial);
        const auto found = db.FindLogger(c.serial);
        ASSERT_TRUE(found && *found);
        EXPECT_EQ((*found)->name, c.name);
        const auto areas = db.FindLoggerAreas(c.logId);
        ASSERT_TRUE(areas);
        ASSERT_EQ(areas->size(), 1u);
        EXPECT_EQ((*areas)[0].areaName, c.area);
    }
}

// There are 300 areas, all in group "7", and only 256 are returned. valueOr gives an empty list,
// so a failed query shows up as size 0.
TEST_F(AlarmReportRecordsTest, FindLoggerAreasStopsAt256) {
    std::string values;
    for (int a = 1; a <= 300; ++a)
        values += (a > 1 ? "," : "") + std::string("(") + std::to_string(a) + ",'A','7')";
    run("insert into `to_area` (`area_id`,`area_name`,`area_group`) values " + values);
    EXPECT_EQ(db.FindLoggerAreas(7).valueOr(std::vector<LoggerArea>()).size(), 256u);
}

// The second admin has a NULL name and an empty e-mail, so the row shows them apart.
TEST_F(AlarmReportRecordsTest, RecipientRowsKeepNullsApart) {
    run("insert into `to_admin` (`a_name`,`a_moble`,`a_email`,`a_group`) values "
        "('Ann','138','ann@example.cn','1,2'),(NULL,NULL,'',NULL)");
    const auto admins = db.SelectAlarmRecipients();
    ASSERT_TRUE(admins);
    ASSERT_EQ(admins->size(), 2u);
    EXPECT_EQ((*admins)[0].name, "Ann");
    EXPECT_EQ((*admins)[0].mobile, "138");
    EXPECT_EQ((*admins)[0].email, "ann@example.cn");
    EXPECT_EQ((*admins)[0].group, "1,2");
    EXPECT_FALSE((*admins)[1].name.has_value());
    EXPECT_EQ((*admins)[1].email, "");
    // An empty address is held as a value, yet isPresent still counts it as absent.
    EXPECT_FALSE(isPresent((*admins)[1].email));
}

// The first row is stored without recipients, so its receiver columns stay NULL. NextAlarmEmail
// never offers it, while the second row, which has recipients, is offered.
TEST_F(AlarmReportRecordsTest, QueuedRowsAreSentOnlyWithRecipientsAndKeepTheirOutcome) {
    AlarmEmailInsert row;
    row.alarmTime = 1700000000;
    row.serialNumber = kOddSerial;
    row.logName = "冷库 'B'";
    row.areaName = "North\\East";
    row.description = "Quenwick Device [冷库 'B'] Sensor Alarm";
    row.content = "<p>CH1: 35.0 C</p>";
    ASSERT_TRUE(db.InsertAlarmEmailWithoutRecipients(row));
    EXPECT_FALSE(db.NextAlarmEmail(kNow).value()) << "a row without recipients is never sent";

    row.alarmTime = 1700000060;
    row.receiverEmails = "ann@example.cn\r\nbob@example.cn\r\n";
    row.receiverNames = "Ann\r\nBob O'Neil\r\n";
    ASSERT_TRUE(db.InsertAlarmEmail(row));

    const auto stored = db.select(
        "select `alarm_time`,`alarm_email_send_time`,`alarm_email_result`,"
        "`alarm_email_status`,`alarm_log_sn`,`alarm_log_name`,`alarm_log_area`,"
        "`alarm_description`,`alarm_receiver_email`,`alarm_receiver_name`,"
        "`alarm_email_content`,`alarm_comment`,`alarm_comment_sign` from "
        "`to_alarm_email` order by `alarm_id`");
    ASSERT_TRUE(stored);
    ASSERT_EQ(stored->size(), 2u);
    const DbRow& none = (*stored)[0];
    EXPECT_EQ(none[0], "1700000000");
    // A send time of 0 and a result of 0 mark a row as still queued.
    EXPECT_EQ(none[1], "0");
    EXPECT_EQ(none[2], "0");
    // alarm_email_status stays NULL until an outcome is stored.
    EXPECT_FALSE(none[3]);
    EXPECT_EQ(none[4], kOddSerial);
    EXPECT_EQ(none[5], "冷库 'B'");
    EXPECT_EQ(none[6], "North\\East");
    EXPECT_EQ(none[7], row.description);
    EXPECT_FALSE(none[8]);
    EXPECT_FALSE(none[9]);
    EXPECT_EQ(none[10], row.content);
    EXPECT_FALSE(none[11]);
    EXPECT_FALSE(none[12]);
    const DbRow& with = (*stored)[1];
    EXPECT_EQ(with[8], row.receiverEmails);
    EXPECT_EQ(with[9], row.receiverNames);

    const auto next = db.NextAlarmEmail(kNow);
    ASSERT_TRUE(next && *next);
    EXPECT_EQ((*next)->receiverEmails, row.receiverEmails);
    EXPECT_EQ((*next)->receiverNames, row.receiverNames);
    EXPECT_EQ((*next)->description, row.description);
    EXPECT_EQ((*next)->content, row.content);

    // A long error text from the mailer must not lose the outcome: it is shortened to fit.
    const std::string error = "535 'auth' failed \\ " + std::string(200, 'e');
    ASSERT_TRUE(db.StoreAlarmEmailOutcome(fieldToInt((*next)->id), 1700000100, 2, error));
    // Once a row has a non-zero result it is no longer offered by NextAlarmEmail.
    EXPECT_FALSE(db.NextAlarmEmail(kNow).value()) << "a row with an outcome is not sent again";
    EXPECT_EQ(scalar("select `alarm_email_send_time` from `to_alarm_email` where `alarm_id`=" +
                     *(*next)->id),
              "1700000100");
    EXPECT_EQ(scalar("select `alarm_email_result` from `to_alarm_email` where `alarm_id`=" +
                     *(*next)->id),
              "2");
    EXPECT_EQ(scalar("select `alarm_email_status` from `to_alarm_email` where `alarm_id`=" +
                     *(*next)->id),
              error.substr(0, 100));
}

// Each column cuts its text in its own way: the 40-byte log name becomes 30, the 12-character area
// becomes 10 characters, and the 300-character description becomes 255 characters as char_length
// counts them.
TEST_F(AlarmReportRecordsTest, TextsLongerThanTheirColumnsAreShortenedNotLost) {
    AlarmEmailInsert row;
    row.alarmTime = 1;
    row.serialNumber = "S000000001";
    row.logName = std::string(40, 'n');
    row.areaName = "区域区域区域区域区域区域";  // 12 characters
    row.description = std::string(300, 'd');
    row.content = "c";
    ASSERT_TRUE(db.InsertAlarmEmailWithoutRecipients(row));
    EXPECT_EQ(scalar("select `alarm_log_name` from `to_alarm_email`"), std::string(30, 'n'));
    EXPECT_EQ(scalar("select `alarm_log_area` from `to_alarm_email`"), "区域区域区域区域区域");
    EXPECT_EQ(scalar("select char_length(`alarm_description`) from `to_alarm_email`"), "255");
}

// Four-byte UTF-8 characters and the lone lead byte \xF0 are each replaced by U+FFFD, which takes
// three bytes. The test checks this on both insert paths.
TEST_F(AlarmReportRecordsTest, EveryTextOfTheRowKeepsToThreeByteCharacters) {
    AlarmEmailInsert row;
    row.alarmTime = 1;
    row.serialNumber = "S00000000\xF0";  // a byte that starts no complete character
    row.logName = "冷库\U0001F9CA";
    row.areaName = "\U0001F3ED区";
    row.description = "Quenwick 冷库\U0001F9CA(S000000001) Sensor Alarm";
    row.content = "<p>Channel 1 <strong>35.0</strong>\U0001F321C</p>";
    row.receiverEmails = "ann@example.cn\r\n";
    row.receiverNames = "Ann \U0001F600\r\n";
    ASSERT_TRUE(db.InsertAlarmEmail(row));
    ASSERT_TRUE(db.InsertAlarmEmailWithoutRecipients(row));
    const auto stored = db.select(
        "select `alarm_log_sn`,`alarm_log_name`,`alarm_log_area`,`alarm_description`,"
        "`alarm_email_content`,`alarm_receiver_name` from `to_alarm_email` order by `alarm_id`");
    ASSERT_TRUE(stored);
    ASSERT_EQ(stored->size(), 2u);
    for (const DbRow& r : *stored) {
        EXPECT_EQ(r[0], "S00000000\uFFFD");
        EXPECT_EQ(r[1], "冷库\uFFFD");
        EXPECT_EQ(r[2], "\uFFFD区");
        EXPECT_EQ(r[3], "Quenwick 冷库\uFFFD(S000000001) Sensor Alarm");
        EXPECT_EQ(r[4], "<p>Channel 1 <strong>35.0</strong>\uFFFDC</p>");
    }
    EXPECT_EQ((*stored)[0][5], "Ann \uFFFD\r\n");
    // The row inserted without recipients keeps its receiver name NULL, even though
    // row.receiverNames is set.
    EXPECT_FALSE((*stored)[1][5]);
}

// Only addresses of e-mail shape are accepted. Capitals pass, while "not an address" and NULL are
// left out.
TEST_F(AlarmReportRecordsTest, TestRecipientsAreAdministratorsWithAnAddressShapedEmail) {
    run("insert into `to_admin` (`a_name`,`a_email`) values "
        "('Ann','ann.lee@example.cn'),('Bob','not an address'),"
        "('Cid','CID@MAIL.EXAMPLE.COM'),('Dan',NULL)");
    const auto recipients = db.SelectTestRecipients();
    ASSERT_TRUE(recipients);
    std::vector<std::string> names;
    for (const auto& r : *recipients)
        names.push_back(*r.name);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"Ann", "Cid"}));
}

// NextPdfTask answers an optional task directly. With no rows at all it answers nothing.
TEST_F(AlarmReportRecordsTest, PdfTaskJoinsItsLoggerAndReadsThePeriodInclusively) {
    EXPECT_FALSE(db.NextPdfTask(kNow));
    run("insert into `to_logger_info` "
        "(`log_sn`,`log_name`,`log_onetype`,`log_twotype`,`log_temp_unit`) values "
        "('" +
        db.escape(kOddSerial).value() + "','Freezer','C','%RH',1)");
    // ORPHAN0001 is inserted first, but it has no to_logger_info row, so the join leaves it out.
    run("insert into `to_pdf_task` values (NULL,'ORPHAN0001',1,2,0,0,5),(NULL,'" +
        db.escape(kOddSerial).value() + "',1700000100,1700000300,0,0,5)");
    const auto task = db.NextPdfTask(kNow);
    ASSERT_TRUE(task) << "a task without a logger row is never selected";
    EXPECT_EQ(task->serialNumber, kOddSerial);
    EXPECT_EQ(task->startTime, "1700000100");
    EXPECT_EQ(task->endTime, "1700000300");
    EXPECT_EQ(task->logName, "Freezer");
    EXPECT_EQ(task->unit[0], "C");
    EXPECT_EQ(task->unit[1], "%RH");
    // log_threetype and log_fourtype were never set, so their units read as absent.
    EXPECT_FALSE(task->unit[2]);
    EXPECT_FALSE(task->unit[3]);
    EXPECT_EQ(task->temperatureUnit, "1");

    // Rows at 1700000099 and 1700000301 lie just outside the period, and the S000000001 row
    // belongs to another logger. Only the two rows on the bounds should come back.
    run("insert into `to_info` "
        "(`info_sn`,`info_time`,`info_chone`,`info_chtwo`,`info_chthree`,`info_chfour`) values "
        "('" +
        db.escape(kOddSerial).value() +
        "',1700000300,3,3,NULL,3),"
        "('" +
        db.escape(kOddSerial).value() +
        "',1700000099,0,0,0,0),"
        "('" +
        db.escape(kOddSerial).value() +
        "',1700000100,-5.3,1,1,1),"
        "('" +
        db.escape(kOddSerial).value() +
        "',1700000301,9,9,9,9),"
        "('S000000001',1700000200,7,7,7,7)");
    const auto readings = db.SelectReportReadings(kOddSerial, 1700000100, 1700000300);
    ASSERT_TRUE(readings);
    ASSERT_EQ(readings->size(), 2u);
    // The row at 1700000100 comes first, although it was inserted after the one at 1700000300, so
    // readings are in time order.
    EXPECT_EQ((*readings)[0].time, "1700000100");
    EXPECT_EQ((*readings)[0].channel[0], "-5.3");
    EXPECT_EQ((*readings)[1].time, "1700000300");
    EXPECT_FALSE((*readings)[1].channel[2]) << "a NULL reading stays absent";
    EXPECT_EQ((*readings)[1].channel[3], "3");

    // The arguments are the id, a progress of 100, state 1 and a time of 1700000500, and the
    // concat below reads them back.
    ASSERT_TRUE(db.StorePdfTaskOutcome(fieldToInt(task->id), 100, 1, 1700000500));
    EXPECT_EQ(
        scalar(
            "select concat(`pdf_progress`,'/',`pdf_state`,'/',`pdf_time`) from `to_pdf_task` where "
            "`pdf_id`=" +
            *task->id),
        "100/1/1700000500");
    // State 1 marks the task done, so NextPdfTask no longer selects it.
    EXPECT_FALSE(db.NextPdfTask(kNow)) << "the finished task is not selected again";
}

}  // namespace
}  // namespace quenwick
