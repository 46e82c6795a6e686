// Configuration, logger list and logger state statements against the test database.

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "database.h"
#include "platform/clock.h"
#include "protocol/frame.h"
#include "protocol/payloads.h"
#include "quenwick/logger_rows.h"
#include "quenwick/server_app.h"

namespace quenwick {
namespace {

using test::StoreTest;

// Quotes and backslashes in a serial number must be escaped, never break a statement.
constexpr char kOddSerial[] = "AB'C\\D0123";

// Each test starts with one `to_logger_info` row for kOddSerial, with log_check 0. entry already
// carries that serial number, so the store calls below find that row through an escaped key.
class LoggerRecordsTest : public StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        // A skipped or failed base setup leaves no usable connection, so the row insert is not
        // tried.
        if (IsSkipped() || HasFatalFailure())
            return;
        std::strcpy(entry.record.serialNumber, kOddSerial);
        run("insert into `to_logger_info` (`log_sn`,`log_check`) values ('" +
            db.escape(kOddSerial).value() + "',0)");
    }
    // Casting to char turns numbers, decimals and text alike into strings, so "-53", "8001700" and
    // names are all checked the same way.
    std::optional<std::string> loggerColumn(const std::string& column) {
        return scalar("select cast(`" + column +
                      "` as char) from `to_logger_info` where `log_sn`='" +
                      db.escape(kOddSerial).value() + "'");
    }
    platform::ManualClock clock;
    // clock is declared before app, so it is constructed first and is already alive when app
    // receives it.
    ServerApp app{AppPaths{}, clock};
    LoggerEntry entry;
};

TEST_F(LoggerRecordsTest, LoadConfigAppliesTheThreeKnownSettings) {
    // With an empty `to_config`, LoadConfig returns false and the defaults stay: period 60, port
    // 7788, serial port COM1.
    EXPECT_FALSE(db.LoadConfig(app)) << "no rows: nothing applied";
    EXPECT_EQ(app.recordPeriod, 60);
    EXPECT_EQ(app.networkPort, 7788);
    EXPECT_EQ(app.currentSerialPortName(), "COM1");

    run("insert into `to_config` (`co_name`,`co_value`) values "
        "('soft_recorde',''),('soft_web_com',NULL),"
        "('other','5'),(NULL,'9')");
    // LoadConfig returns true only when at least one known setting was applied. Here every row has
    // an empty or NULL value, no name, or a name it does not know.
    EXPECT_FALSE(db.LoadConfig(app)) << "empty and NULL values and other names are ignored";
    EXPECT_EQ(app.recordPeriod, 60);
    EXPECT_EQ(app.networkPort, 7788);

    run("insert into `to_config` (`co_name`,`co_value`) values "
        "('soft_recorde','120'),('soft_web_com','9001'),"
        "('soft_com','/dev/ttyUSB0')");
    // All three known names now carry values, so all three are applied and the call reports true.
    EXPECT_TRUE(db.LoadConfig(app));
    EXPECT_EQ(app.recordPeriod, 120);
    EXPECT_EQ(app.networkPort, 9001);
    EXPECT_EQ(app.currentSerialPortName(), "/dev/ttyUSB0");

    run("update `to_config` set `co_value`='" + std::string(40, 'p') +
        "' where `co_name`='soft_com'");
    EXPECT_TRUE(db.LoadConfig(app));
    // A 40-character port name is cut to its first 31 characters rather than rejected.
    EXPECT_EQ(app.currentSerialPortName(), std::string(31, 'p'));
}

TEST_F(LoggerRecordsTest, LoadNetworkPortTakesTheStoredPortOrKeepsTheCurrentOne) {
    app.networkPort = 7788;
    // There is no row yet, so the port passed in is left as it was.
    db.LoadNetworkPort(app.networkPort);
    EXPECT_EQ(app.networkPort, 7788);
    run("insert into `to_config` (`co_name`,`co_value`) values ('soft_web_com','')");
    db.LoadNetworkPort(app.networkPort);
    // An empty stored value also keeps the current port; only a non-empty value replaces it, as
    // 8123 does below.
    EXPECT_EQ(app.networkPort, 7788);
    run("update `to_config` set `co_value`='8123'");
    db.LoadNetworkPort(app.networkPort);
    EXPECT_EQ(app.networkPort, 8123);
}

TEST_F(LoggerRecordsTest, StoreDeviceIdentityWritesModelFirmwareTypeAndAddress) {
    // The trailing quote checks that the model text is escaped on the way in.
    std::strcpy(entry.record.model, "TH-20'");
    std::strcpy(entry.record.firmwareVersion, "V1.2");
    entry.record.loggerType = 200;
    inet_pton(AF_INET, "192.168.1.77", &entry.peerAddress.sin_addr);
    ASSERT_TRUE(db.StoreDeviceIdentity(entry.record, entry.peerAddress.sin_addr));
    EXPECT_EQ(loggerColumn("log_xinghao"), "TH-20'");
    EXPECT_EQ(loggerColumn("log_banben"), "V1.2");
    EXPECT_EQ(loggerColumn("log_type"), "200");
    EXPECT_EQ(loggerColumn("log_dervice_ip"), "192.168.1.77");

    LoggerEntry serial;
    std::strcpy(serial.record.serialNumber, kOddSerial);
    ASSERT_TRUE(db.StoreDeviceIdentity(serial.record, serial.peerAddress.sin_addr));
    EXPECT_EQ(loggerColumn("log_dervice_ip"), "0.0.0.0");
}

TEST_F(LoggerRecordsTest, StoreRecordParamsWritesEverySettingUnlessAnEditIsPending) {
    // The name goes into the record as UTF-16, while the length limit tested later is judged on
    // its GBK bytes.
    const std::u16string name = u"一号冷库温度记录仪";  // 27 bytes as UTF-8
    std::memcpy(entry.record.name, name.data(), name.size() * sizeof(char16_t));
    entry.record.temperatureUnit = 1;
    entry.record.startMode = 2;
    entry.record.stopMode = 1;
    entry.record.uploadMode = 1;
    entry.record.alarmSwitch = true;
    entry.record.printSwitch = false;
    entry.record.refreshInterval = 30;
    entry.record.logInterval = 600;
    entry.record.startParameter = 8001700;
    // Each row gives the high limit, low limit and offset of one of the four channels; the
    // negative values check that the sign survives.
    const std::int32_t limits[4][3] = {{300, -53, -1}, {900, 200, 2}, {31, 30, 3}, {41, 40, 4}};
    for (int c = 0; c < 4; ++c) {
        entry.record.channels[c].highLimit = limits[c][0];
        entry.record.channels[c].lowLimit = limits[c][1];
        entry.record.channels[c].offset = limits[c][2];
    }
    entry.record.logCount = 1234;
    entry.record.capacity = 32000;
    ASSERT_TRUE(db.StoreRecordParams(entry.record));

    // The stored name reads back equal to the UTF-16 input, with no character dropped.
    EXPECT_EQ(loggerColumn("log_name"), "一号冷库温度记录仪")
        << "nine Chinese characters are 18 bytes in GBK: within the limit";
    const std::pair<const char*, const char*> expected[] = {
        {"log_temp_unit", "1"},      {"log_startmode", "2"},       {"log_stopmode", "1"},
        {"log_upload", "1"},         {"log_alarm", "1"},           {"log_print", "0"},
        {"log_refresh", "30"},       {"log_record", "600"},        {"log_timeinterval", "8001700"},
        {"log_onehigh", "300"},      {"log_onelow", "-53"},        {"log_twohigh", "900"},
        {"log_twolow", "200"},       {"log_thrhigh", "31"},        {"log_thrlow", "30"},
        {"log_fourhigh", "41"},      {"log_fourlow", "40"},        {"log_oneus", "-1"},
        {"log_twous", "2"},          {"log_thrus", "3"},           {"log_fourus", "4"},
        {"log_existframes", "1234"}, {"log_totalframes", "32000"},
    };
    // Integer settings read back as decimal text, and the two switches as 1 and 0.
    for (const auto& [column, value] : expected) {
        SCOPED_TRACE(column);
        EXPECT_EQ(loggerColumn(column), value);
    }

    // An edit in the front end waits for the logger: the logger's old values must not overwrite it.
    run("update `to_logger_info` set `log_check`=1,`log_refresh`=99");
    // The call still reports success, yet the pending row keeps 99 rather than the 45 set here.
    entry.record.refreshInterval = 45;
    EXPECT_TRUE(db.StoreRecordParams(entry.record));
    EXPECT_EQ(loggerColumn("log_refresh"), "99");
}

TEST_F(LoggerRecordsTest, StoredNamesAreLimitedTo19BytesOfTheirGbkForm) {
    struct Case {
        const char* label;
        std::u16string name;
        const char* stored;
    };
    // The limit counts GBK bytes and never splits a character. With "AB" and nine characters the
    // total is 2 + 18 = 20 bytes, so the last character goes and 18 bytes remain.
    const Case cases[] = {
        {"19 ASCII bytes stay", u"Cold room 1 north 2", "Cold room 1 north 2"},
        {"20 ASCII bytes lose the last", u"Cold room 1 north 23", "Cold room 1 north 2"},
        {"one letter and nine Chinese characters: 19 bytes", u"A一二三四五六七八九",
         "A一二三四五六七八九"},
        {"two letters and nine Chinese characters: the last does not fit whole",
         u"AB一二三四五六七八九", "AB一二三四五六七八"},
        {"ten Chinese characters: nine stay", u"一二三四五六七八九十", "一二三四五六七八九"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Clearing the buffer first stops a longer earlier name from leaving characters behind a
        // shorter one.
        std::memset(entry.record.name, 0, sizeof entry.record.name);
        std::memcpy(entry.record.name, c.name.data(), c.name.size() * sizeof(char16_t));
        ASSERT_TRUE(db.StoreRecordParams(entry.record));
        EXPECT_EQ(loggerColumn("log_name"), c.stored);
    }
}

// The front end's name goes into the logger, the logger reports it back, the server stores what
// it reported: a name within the limit must come back whole and not overwrite the original.
TEST_F(LoggerRecordsTest, AChineseNameSurvivesTheSettingsWriteRoundTrip) {
    const std::string name = "二号冷藏库温湿度计";  // nine characters, 18 bytes in GBK
    // Marking the row as a network logger with log_check 1 lets LoadNetworkLogger apply it even
    // with onlyChanged true, so the stored name lands in entry.
    run("update `to_logger_info` set `log_comm_type`=1,`log_check`=1,`log_name`='" + name + "'");
    ASSERT_TRUE(LoadNetworkLogger(db, entry, true));

    // The response carries the settings block and eight bytes after it.
    std::array<std::uint8_t, protocol::kRecordParamsSize + 8> payload{};
    // Only the first kRecordParamsSize bytes are filled; the trailing eight stay zero.
    protocol::encodeRecordParams(recordParamsOf(entry),
                                 std::span(payload).first<protocol::kRecordParamsSize>());
    std::array<std::uint8_t, 160> frame{};
    // buildResponse writes into frame and returns the length it used, which bounds the span handed
    // to the decoder.
    const std::size_t length = protocol::buildResponse(
        frame, protocol::SerialNumber::fromText(kOddSerial), 0xB2, 1, payload);
    LoggerEntry reported;
    std::strcpy(reported.record.serialNumber, kOddSerial);
    // Decoding fills reported.record, name included, from the frame bytes alone.
    reported.decoder.decodeFrame(std::span<const std::uint8_t>(frame.data(), length));
    ASSERT_EQ(std::u16string(reported.record.name), u"二号冷藏库温湿度计");

    // Clearing log_check lets StoreRecordParams write the reported values instead of deferring to
    // an edit.
    run("update `to_logger_info` set `log_check`=0");
    ASSERT_TRUE(db.StoreRecordParams(reported.record));
    // The stored text must equal the original name byte for byte, so the round trip neither
    // truncates nor mangles it.
    EXPECT_EQ(loggerColumn("log_name"), name);
}

TEST_F(LoggerRecordsTest, StoreWirelessParamsRespectsAPendingEdit) {
    entry.record.alarmInterval = 60;
    entry.record.alarmDelay = 5;
    // The quote in the APN checks that this text is escaped too.
    std::strcpy(entry.record.apn, "cm'net");
    std::strcpy(entry.record.serverAddress, "203.0.113.9");
    ASSERT_TRUE(db.StoreWirelessParams(entry.record));
    EXPECT_EQ(loggerColumn("log_alarminterval"), "60");
    EXPECT_EQ(loggerColumn("log_alarmdelay"), "5");
    EXPECT_EQ(loggerColumn("log_apn"), "cm'net");
    EXPECT_EQ(loggerColumn("log_serveradress"), "203.0.113.9");

    // Like StoreRecordParams, StoreWirelessParams reports success under a pending edit but keeps
    // the row's values, so the alarm delay stays 5 instead of 9.
    run("update `to_logger_info` set `log_check`=1");
    entry.record.alarmDelay = 9;
    EXPECT_TRUE(db.StoreWirelessParams(entry.record));
    EXPECT_EQ(loggerColumn("log_alarmdelay"), "5");

    // ClearConfigPending is what ends the pending state, setting log_check back to 0.
    ASSERT_TRUE(db.ClearConfigPending(entry.record));
    EXPECT_EQ(loggerColumn("log_check"), "0");
}

TEST_F(LoggerRecordsTest, CurrentSampleStoresCountsAndTheLiveReadingEvenWhileAnEditIsPending) {
    // The edit is set pending first to show that counts, offsets and live readings are written
    // regardless.
    run("update `to_logger_info` set `log_check`=1");
    for (int c = 0; c < 4; ++c)
        entry.record.channels[c].offset = c - 1;
    entry.record.logCount = 17;
    entry.record.capacity = 16000;
    entry.record.battery = 3;
    entry.record.power = 1;
    entry.record.sampleCount = 2;
    // Readings read back divided by ten: -53 becomes -5.3 and 235 becomes 23.5. The live reading
    // comes from the last sample within sampleCount, here the second, at 1700000060.
    entry.record.sampleBuffer = {{1700000000, {1, 2, 3, 4}}, {1700000060, {-53, 235, 0, 7}}};
    ASSERT_TRUE(db.StoreFrameCounts(entry.record));
    ASSERT_TRUE(db.StoreLiveReading(entry.record));
    const std::pair<const char*, const char*> expected[] = {
        {"log_oneus", "-1"},
        {"log_twous", "0"},
        {"log_thrus", "1"},
        {"log_fourus", "2"},
        {"log_existframes", "17"},
        {"log_totalframes", "16000"},
        {"log_info_time", "1700000060"},
        {"log_info_chone", "-5.3"},
        {"log_info_chtwo", "23.5"},
        {"log_info_chthree", "0"},
        {"log_info_chfour", "0.7"},
        {"log_info_battery", "3"},
        {"log_info_elect", "1"},
    };
    for (const auto& [column, value] : expected) {
        SCOPED_TRACE(column);
        EXPECT_EQ(loggerColumn(column), value);
    }

    // ResetReadingTime zeroes this logger's reading time. ResetAllReadingTimes zeroes it again
    // after StoreLiveReading has set it back.
    ASSERT_TRUE(db.ResetReadingTime(entry.record));
    EXPECT_EQ(loggerColumn("log_info_time"), "0");
    ASSERT_TRUE(db.StoreLiveReading(entry.record));
    ASSERT_TRUE(db.ResetAllReadingTimes());
    EXPECT_EQ(loggerColumn("log_info_time"), "0");

    entry.record.sampleCount = 0;
    // With sampleCount 0 there is no last sample, so StoreLiveReading returns false and writes
    // nothing.
    EXPECT_FALSE(db.StoreLiveReading(entry.record)) << "no sample, nothing to store";
}

TEST_F(LoggerRecordsTest, InsertReadingsAddsOneRowPerSampleInOrder) {
    entry.record.sampleCount = 3;
    // The samples are out of time order to show that rows follow buffer order, not time order.
    entry.record.sampleBuffer = {{1700000300, {-53, 0, 0, 0}},
                                 {1700000100, {235, 650, 0, 0}},
                                 {1700000200, {1, 2, 3, 4}},
                                 {1700000400, {9, 9, 9, 9}}};  // the last one is beyond sampleCount
    const auto inserts = [&] {
        // Com_insert is the session's count of insert statements, read from the second column of
        // the first status row.
        return std::stoll(*db.select("show session status like 'Com_insert'")->front()[1]);
    };
    const long long before = inserts();
    // valueOr(0u) turns a failure into 0, so a result of 3 means success with exactly sampleCount
    // rows.
    EXPECT_EQ(db.InsertReadings(entry.record).valueOr(0u), 3u);
    EXPECT_EQ(inserts() - before, 1) << "the rows of one package go in one statement";
    const auto rows = db.select(
        "select `info_time`,`info_chone`,`info_chtwo`,`info_chthree`,`info_chfour`,"
        "`info_sn` from `to_info` order by `info_id`");
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 3u);
    // The expected rows keep buffer order, and 650 tenths read back as "65".
    const char* expected[3][5] = {{"1700000300", "-5.3", "0", "0", "0"},
                                  {"1700000100", "23.5", "65", "0", "0"},
                                  {"1700000200", "0.1", "0.2", "0.3", "0.4"}};
    for (std::size_t r = 0; r < 3; ++r) {
        SCOPED_TRACE(r);
        for (std::size_t c = 0; c < 5; ++c)
            EXPECT_EQ((*rows)[r][c], expected[r][c]);
        // Each row carries the serial number as it is, quote and backslash included.
        EXPECT_EQ((*rows)[r][5], kOddSerial);
    }
}

TEST_F(LoggerRecordsTest, ManyReadingsGoInFewInsertsAndAFailureStoresNone) {
    // Channel one gets i tenths, so the last sample, i = 2499, reads back as 249.9 at time
    // 1700002499.
    std::vector<protocol::Sample> samples(2500);
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = {static_cast<std::time_t>(1700000000 + i),
                      {static_cast<std::int32_t>(i), 0, 0, 0}};
    EXPECT_EQ(db.InsertReadings(kOddSerial, samples).valueOr(0u), 2500u);
    // Distinct times confirm that each sample became its own row, with none lost or doubled across
    // statements.
    EXPECT_EQ(scalar("select count(distinct `info_time`) from `to_info`"), "2500");
    EXPECT_EQ(scalar("select `info_chone` from `to_info` where `info_time`=1700002499"), "249.9");

    // Renaming the table makes the next insert fail with error 1146, while the 2500 stored rows
    // stay for the count afterwards.
    run("rename table `to_info` to `to_info_away`");
    entry.record.sampleBuffer.assign(samples.begin(), samples.begin() + 2);
    entry.record.sampleCount = 2;
    const auto failed = db.InsertReadings(entry.record);
    // A failure yields an error result, not a partial count.
    ASSERT_FALSE(failed) << "a failed insert stores none and says so";
    EXPECT_EQ(failed.error().code, 1146) << "no such table";
    run("rename table `to_info_away` to `to_info`");
    // The count is still 2500, so the failed pair added nothing to the restored table.
    EXPECT_EQ(scalar("select count(*) from `to_info`"), "2500");
}

TEST_F(LoggerRecordsTest, LoadSerialLoggersAddsNewRowsAndPicksUpEditsOfIdleLoggers) {
    run("delete from `to_logger_info`");
    // Rows 1 and 2 are serial loggers; row 3 is a network logger and row 4 has an empty serial
    // number. Row 2 starts with log_check 1 and unit "%RH".
    run("insert into `to_logger_info` "
        "(`log_id`,`log_sn`,`log_comm_type`,`log_check`,`log_name`,`log_refresh`,"
        "`log_state`,`log_onetype`) values "
        "(1,'S000000001',0,0,'Cold room',30,1,NULL),"
        "(2,'" +
        db.escape(kOddSerial).value() +
        "',0,1,'Odd',15,2,'%RH'),"
        "(3,'N000000001',1,0,'Network',30,1,NULL),"
        "(4,'',0,0,'No serial',30,1,NULL)");
    DeviceTable table;
    platform::Result<int> added = LoadSerialLoggers(db, table);
    ASSERT_TRUE(added);
    EXPECT_EQ(*added, 2) << "network rows and rows without a serial number are not serial loggers";
    EXPECT_EQ(table.size(), 2);
    LoggerEntry* cold = table.findBySerial("S000000001");
    LoggerEntry* odd = table.findBySerial(kOddSerial);
    ASSERT_NE(cold, nullptr);
    ASSERT_NE(odd, nullptr);
    EXPECT_EQ(cold->linkType, kLinkSerial);
    EXPECT_EQ(cold->loggerId, 1);
    EXPECT_EQ(std::u16string(cold->record.name), u"Cold room");
    EXPECT_EQ(cold->pollInterval, 30);
    // A NULL unit column gives the default unit "C".
    EXPECT_STREQ(cold->record.channels[0].unit, "C");
    EXPECT_EQ(odd->loggerId, 2);
    // A new entry read with log_check 1 is flagged settingsChanged.
    EXPECT_TRUE(odd->settingsChanged);
    EXPECT_FALSE(odd->reconfigPending)
        << "a new entry starts with its first contact, not a reconfiguration";
    EXPECT_STREQ(odd->record.channels[0].unit, "%RH");

    // Rows already in the table are matched by serial number and not added again.
    added = LoadSerialLoggers(db, table);
    ASSERT_TRUE(added);
    EXPECT_EQ(*added, 0);

    // Edits: only an idle logger whose log_check is exactly 1 is reconfigured.
    struct Case {
        const char* label;
        Step step;
        int check;
        std::uint8_t workState;
        Step expectedStep;
        bool reconfigured;
    };
    // Row 1 has log_state 1, so work state 1 goes straight to WriteRecordParams while 2 first
    // needs SetWorkState. Only an applied edit picks up log_refresh 77 as the poll interval.
    const Case cases[] = {
        {"idle, same work state: write settings", Step::Idle, 1, 1, Step::WriteRecordParams, true},
        {"idle, other work state: set it first", Step::Idle, 1, 2, Step::SetWorkState, true},
        {"log_check 2 is not an edit", Step::Idle, 2, 1, Step::Idle, false},
        {"busy logger waits", Step::ReadCurrentSample, 1, 1, Step::ReadCurrentSample, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // The entry is reset before each case so one case's reconfiguration does not carry into
        // the next.
        cold->step = c.step;
        cold->record.workState = c.workState;
        cold->reconfigPending = false;
        cold->pollInterval = 30;
        run("update `to_logger_info` set `log_check`=" + std::to_string(c.check) +
            ",`log_refresh`=77 where `log_id`=1");
        added = LoadSerialLoggers(db, table);
        ASSERT_TRUE(added);
        EXPECT_EQ(*added, 0);
        EXPECT_EQ(cold->step, c.expectedStep);
        EXPECT_EQ(cold->reconfigPending, c.reconfigured);
        EXPECT_EQ(cold->pollInterval, c.reconfigured ? 77 : 30);
        if (c.reconfigured) {
            EXPECT_TRUE(cold->settingsChanged);
        }
    }
}

TEST_F(LoggerRecordsTest, LoadNetworkLoggerAppliesTheRowOnIdentificationOrWhenEdited) {
    run("delete from `to_logger_info`");
    // Row 8 is a serial logger, used below to show that the network lookup will not take it.
    run("insert into `to_logger_info` "
        "(`log_id`,`log_sn`,`log_comm_type`,`log_check`,`log_refresh`) values "
        "(7,'" +
        db.escape(kOddSerial).value() + "',1,0,20),(8,'S000000001',0,1,20)");

    struct Case {
        const char* label;
        int check;
        bool onlyChanged;
        bool applied;
    };
    // Unlike the serial loader, a network entry applies log_check 2 as well as 1. With onlyChanged
    // false, the row is applied whatever log_check holds.
    for (const Case& c : {Case{"identification applies always", 0, false, true},
                          Case{"periodic check, unchanged", 0, true, false},
                          Case{"periodic check, log_check 1", 1, true, true},
                          Case{"periodic check, log_check 2", 2, true, true}}) {
        SCOPED_TRACE(c.label);
        run("update `to_logger_info` set `log_check`=" + std::to_string(c.check) +
            " where `log_id`=7");
        LoggerEntry e;
        std::strcpy(e.record.serialNumber, kOddSerial);
        // The call returns true even when nothing is applied, as long as a network row for the
        // serial exists.
        EXPECT_TRUE(LoadNetworkLogger(db, e, c.onlyChanged));
        // An entry that is not applied keeps its defaults: link type 0, id -1 and poll interval 0.
        EXPECT_EQ(e.linkType, c.applied ? kLinkNetwork : 0);
        EXPECT_EQ(e.loggerId, c.applied ? 7 : -1);
        EXPECT_EQ(e.pollInterval, c.applied ? 20 : 0);
    }

    LoggerEntry serialOnly;
    std::strcpy(serialOnly.record.serialNumber, "S000000001");
    // A row with comm_type 0 yields false and leaves the entry's id at its default.
    EXPECT_FALSE(LoadNetworkLogger(db, serialOnly, false))
        << "a serial row does not admit a network logger";
    EXPECT_EQ(serialOnly.loggerId, -1);
}

TEST_F(LoggerRecordsTest, LoadAlarmPhonesTakesTheMobilesOfTheLoggersAreas) {
    // area_group lists logger ids separated by commas. ' 3,7' must still match 3 despite its
    // leading space, and '12,30' matches 30.
    run("insert into `to_area` (`area_id`,`area_name`,`area_group`) values "
        "(1,'North',' 3,7'),(2,'South','7'),(3,'East','12,30'),(4,'West','3')");
    // a_group refers to an area id. Cid has no mobile and takes no slot; Eve's 22-digit number is
    // cut to 19 characters.
    run("insert into `to_admin` (`a_name`,`a_moble`,`a_email`,`a_group`) values "
        "('Ann','13800000001','a@x.cn','1'),('Bob','13800000002','b@x.cn','2'),"
        "('Cid',NULL,'c@x.cn','1'),('Dan','13800000004','d@x.cn','3'),"
        "('Eve','1380000000512345678999','e@x.cn','4')");

    struct Case {
        const char* label;
        std::int32_t loggerId;
        std::vector<std::string> phones;
    };
    const Case cases[] = {
        {"in areas 1 and 4", 3, {"13800000001", "1380000000512345678"}},
        {"in areas 1 and 2", 7, {"13800000001", "13800000002"}},
        {"second number of a list", 30, {"13800000004"}},
        {"in no area", 99, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        LoggerEntry e;
        e.loggerId = c.loggerId;
        // Filling the slots with "old" shows that unused slots are left as they were, not cleared.
        for (auto& slot : e.alarmPhones)
            std::strcpy(slot, "old");
        LoadAlarmPhones(db, e);
        std::vector<std::string> phones;
        for (std::size_t i = 0; i < c.phones.size(); ++i)
            phones.push_back(e.alarmPhones[i]);
        // Sorting removes any dependence on the order in which rows come back.
        std::sort(phones.begin(), phones.end());
        EXPECT_EQ(phones, c.phones);
        for (std::size_t i = c.phones.size(); i < 5; ++i)
            EXPECT_STREQ(e.alarmPhones[i], "old");
    }

    // No more than five numbers, however many areas list the logger.
    for (int a = 10; a < 18; ++a) {
        // Eight areas list logger 5, each with one admin, which gives eight numbers for five
        // slots.
        run("insert into `to_area` (`area_id`,`area_name`,`area_group`) values (" +
            std::to_string(a) + ",'A','5')");
        run("insert into `to_admin` (`a_name`,`a_moble`,`a_group`) values ('X','" +
            std::to_string(a) + "','" + std::to_string(a) + "')");
    }
    LoggerEntry many;
    many.loggerId = 5;
    LoadAlarmPhones(db, many);
    // Each of the five slots must be filled, so the surplus numbers are dropped rather than
    // overrunning.
    for (auto& slot : many.alarmPhones)
        EXPECT_NE(std::string(slot), "");
}

TEST_F(LoggerRecordsTest, SelectEachWalksRowsAsTheyComeAndLeavesTheConnectionUsable) {
    run("insert into `to_info` (`info_sn`,`info_time`,`info_chone`,`info_chtwo`) values "
        "('EACH000001',3,1.5,NULL),('EACH000001',1,-2.5,7),('EACH000001',2,0,8)");
    std::vector<std::string> seen;
    bool nullSeen = false;
    // RowFields gives one optional per column, empty for NULL; returning true asks for the next
    // row.
    ASSERT_TRUE(db.selectEach(
        "select `info_time`,`info_chone`,`info_chtwo` from `to_info` order by `info_time`",
        [&](DbConnection::RowFields f) {
            seen.push_back(std::string(*f[0]) + ":" + std::string(*f[1]));
            nullSeen = nullSeen || !f[2].has_value();
            return true;
        }));
    // Rows arrive in the query's time order, and the NULL in info_chtwo at time 3 sets nullSeen.
    EXPECT_EQ(seen, (std::vector<std::string>{"1:-2.5", "2:0", "3:1.5"}));
    EXPECT_TRUE(nullSeen);
    // Stopping early still drains the result, so the next statement runs.
    int calls = 0;
    // Returning false after the first row stops the walk, yet selectEach still returns true.
    ASSERT_TRUE(db.selectEach("select `info_time` from `to_info`", [&](DbConnection::RowFields) {
        ++calls;
        return false;
    }));
    EXPECT_EQ(calls, 1);
    // This statement can run only because the stopped result was fully drained.
    EXPECT_EQ(scalar("select count(*) from `to_info`"), "3");
    // An invalid statement makes selectEach return false.
    EXPECT_FALSE(db.selectEach("select nonsense from nowhere",
                               [](DbConnection::RowFields) { return true; }));
    ASSERT_TRUE(db.execute("update `to_info` set `info_chone`=0 where `info_time`<3"));
    // affectedRows counts rows actually changed. Times 1 and 2 match the filter, but time 2
    // already holds 0.
    EXPECT_EQ(db.affectedRows(), 1u) << "one of the two already held 0";
}

}  // namespace
}  // namespace quenwick
