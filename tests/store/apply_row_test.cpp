// How one logger row updates a LoggerEntry, and the id list test. Pure logic: no database.

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>

#include "quenwick/db_connection.h"
#include "quenwick/logger_rows.h"

namespace quenwick {
namespace {

// Column order of the logger selects.
const char* const kColumns[] = {"log_id",
                                "log_check",
                                "log_name",
                                "log_refresh",
                                "log_int",
                                "log_num",
                                "log_temp_unit",
                                "log_onehigh",
                                "log_onelow",
                                "log_twohigh",
                                "log_twolow",
                                "log_thrhigh",
                                "log_thrlow",
                                "log_fourhigh",
                                "log_fourlow",
                                "log_startmode",
                                "log_stopmode",
                                "log_upload",
                                "log_timeinterval",
                                "log_alarm",
                                "log_print",
                                "log_alarminterval",
                                "log_alarmdelay",
                                "log_apn",
                                "log_serveradress",
                                "log_record",
                                "log_dervice_ip",
                                "log_state",
                                "log_oneus",
                                "log_twous",
                                "log_thrus",
                                "log_fourus",
                                "log_onetype",
                                "log_twotype",
                                "log_thrtype",
                                "log_fourtype",
                                "log_sn"};

// Builds a row with one slot per entry of kColumns and puts each given value in the slot whose
// column name matches, so callers name columns instead of counting positions. Slots not given keep
// DbRow's default, which the first test below relies on as its "all NULL" case. A name that
// matches no column fails the test with that name, rather than being dropped without notice.
DbRow makeRow(const std::map<std::string, DbField>& values) {
    DbRow row(std::size(kColumns));
    for (const auto& [name, value] : values) {
        bool known = false;
        for (std::size_t i = 0; i < std::size(kColumns); ++i) {
            if (name == kColumns[i]) {
                row[i] = value;
                known = true;
            }
        }
        EXPECT_TRUE(known) << name;
    }
    return row;
}

// Gives every field ApplyLoggerRow can touch a value that differs from what the full-row test
// sets, so each assertion can tell a field the row wrote from one it left alone. For example,
// loggerId is 5 here and 42 in the full row.
void presetEntry(LoggerEntry& e) {
    std::strcpy(e.record.serialNumber, "SN00000001");
    e.loggerId = 5;
    e.settingsChanged = true;
    e.record.name[0] = u'X';
    e.pollInterval = 30;
    // 0 here against a pollInterval of 30 lets the first test see refreshInterval take
    // pollInterval's value even when log_refresh is absent.
    e.record.refreshInterval = 0;
    e.record.temperatureUnit = 1;
    for (auto& ch : e.record.channels) {
        ch.highLimit = 300;
        ch.lowLimit = 100;
        ch.offset = 4;
        // "%RH" rather than "C", so that a unit the row does not give is seen to reset to "C" and
        // not simply stay as it was.
        std::strcpy(ch.unit, "%RH");
    }
    e.record.startMode = 2;
    e.record.stopMode = 3;
    e.record.uploadMode = 1;
    e.record.startParameter = 8001700;
    e.record.alarmSwitch = true;
    e.record.printSwitch = true;
    e.record.alarmInterval = 11;
    e.record.alarmDelay = 12;
    std::strcpy(e.record.apn, "cmnet");
    std::strcpy(e.record.serverAddress, "10.0.0.1");
    e.record.logInterval = 600;
    e.desiredWorkState = 2;
}

// Runs the same checks twice. The first pass uses an empty map, so every slot keeps its default.
// The second sets every column to an empty string. Both must leave the preset fields untouched,
// except that refreshInterval copies pollInterval and each unit falls back to "C".
TEST(ApplyLoggerRowTest, AbsentOrEmptyColumnsLeaveFieldsButUnitsAndRefreshFollowTheirRules) {
    for (const char* label : {"all NULL", "all empty"}) {
        SCOPED_TRACE(label);
        std::map<std::string, DbField> values;
        // label is a pointer, so it is wrapped in std::string to compare the text rather than the
        // address.
        if (std::string(label) == "all empty") {
            for (const char* c : kColumns)
                values[c] = std::string();
        }
        LoggerEntry e;
        presetEntry(e);
        ApplyLoggerRow(e, makeRow(values));

        EXPECT_EQ(e.loggerId, 5);
        EXPECT_TRUE(e.settingsChanged);
        EXPECT_EQ(e.record.name[0], u'X');
        EXPECT_EQ(e.pollInterval, 30);
        EXPECT_EQ(e.record.refreshInterval, 30)
            << "refreshInterval follows pollInterval even without log_refresh";
        EXPECT_EQ(e.record.temperatureUnit, 1);
        for (const auto& ch : e.record.channels) {
            EXPECT_EQ(ch.highLimit, 300);
            EXPECT_EQ(ch.lowLimit, 100);
            EXPECT_EQ(ch.offset, 4);
            EXPECT_STREQ(ch.unit, "C") << "a unit the row does not give falls back to C";
        }
        EXPECT_EQ(e.record.startMode, 2);
        EXPECT_EQ(e.record.stopMode, 3);
        EXPECT_EQ(e.record.uploadMode, 1);
        EXPECT_EQ(e.record.startParameter, 8001700);
        EXPECT_TRUE(e.record.alarmSwitch);
        EXPECT_TRUE(e.record.printSwitch);
        EXPECT_EQ(e.record.alarmInterval, 11);
        EXPECT_EQ(e.record.alarmDelay, 12);
        EXPECT_STREQ(e.record.apn, "cmnet");
        EXPECT_STREQ(e.record.serverAddress, "10.0.0.1");
        EXPECT_EQ(e.record.logInterval, 600);
        EXPECT_EQ(e.desiredWorkState, 2);
        EXPECT_STREQ(e.record.serialNumber, "SN00000001");
    }
}

TEST(ApplyLoggerRowTest, FullRowSetsEveryField) {
    LoggerEntry e;
    presetEntry(e);
    ApplyLoggerRow(e, makeRow({{"log_id", "42"},
                               {"log_check", "0"},
                               {"log_name", "冷库 A"},
                               {"log_refresh", "15"},
                               {"log_int", "9"},
                               {"log_num", "9"},
                               {"log_temp_unit", "0"},
                               {"log_onehigh", "250"},
                               {"log_onelow", "-53"},
                               {"log_twohigh", "900"},
                               {"log_twolow", "200"},
                               {"log_thrhigh", "31"},
                               {"log_thrlow", "30"},
                               {"log_fourhigh", "41"},
                               {"log_fourlow", "40"},
                               {"log_startmode", "1"},
                               {"log_stopmode", "0"},
                               {"log_upload", "0"},
                               {"log_timeinterval", "12345"},
                               {"log_alarm", "0"},
                               {"log_print", "0"},
                               {"log_alarminterval", "60"},
                               {"log_alarmdelay", "5"},
                               {"log_apn", "internet"},
                               {"log_serveradress", "203.0.113.9"},
                               {"log_record", "300"},
                               {"log_dervice_ip", "1.2.3.4"},
                               {"log_state", "1"},
                               {"log_oneus", "-2"},
                               {"log_twous", "3"},
                               {"log_thrus", "0"},
                               {"log_fourus", "1"},
                               {"log_onetype", "C"},
                               {"log_twotype", "%RH"},
                               {"log_sn", "OTHER00001"}}));
    EXPECT_EQ(e.loggerId, 42);
    EXPECT_FALSE(e.settingsChanged);
    EXPECT_EQ(std::u16string(e.record.name), u"冷库 A");
    // Both intervals become 15, the value of log_refresh. The 9 in log_int appears in neither of
    // them.
    EXPECT_EQ(e.pollInterval, 15);
    EXPECT_EQ(e.record.refreshInterval, 15);
    EXPECT_EQ(e.record.temperatureUnit, 0);
    EXPECT_EQ(e.record.channels[0].highLimit, 250);
    EXPECT_EQ(e.record.channels[0].lowLimit, -53);
    EXPECT_EQ(e.record.channels[1].highLimit, 900);
    EXPECT_EQ(e.record.channels[1].lowLimit, 200);
    EXPECT_EQ(e.record.channels[2].highLimit, 31);
    EXPECT_EQ(e.record.channels[2].lowLimit, 30);
    EXPECT_EQ(e.record.channels[3].highLimit, 41);
    EXPECT_EQ(e.record.channels[3].lowLimit, 40);
    EXPECT_EQ(e.record.channels[0].offset, -2);
    EXPECT_EQ(e.record.channels[1].offset, 3);
    EXPECT_EQ(e.record.channels[2].offset, 0);
    EXPECT_EQ(e.record.channels[3].offset, 1);
    EXPECT_STREQ(e.record.channels[0].unit, "C");
    EXPECT_STREQ(e.record.channels[1].unit, "%RH");
    EXPECT_STREQ(e.record.channels[2].unit, "C");
    EXPECT_STREQ(e.record.channels[3].unit, "C");
    EXPECT_EQ(e.record.startMode, 1);
    EXPECT_EQ(e.record.stopMode, 0);
    EXPECT_EQ(e.record.uploadMode, 0);
    EXPECT_EQ(e.record.startParameter, 12345);
    EXPECT_FALSE(e.record.alarmSwitch);
    EXPECT_FALSE(e.record.printSwitch);
    EXPECT_EQ(e.record.alarmInterval, 60);
    EXPECT_EQ(e.record.alarmDelay, 5);
    EXPECT_STREQ(e.record.apn, "internet");
    EXPECT_STREQ(e.record.serverAddress, "203.0.113.9");
    EXPECT_EQ(e.record.logInterval, 300);
    EXPECT_EQ(e.desiredWorkState, 1);
    EXPECT_STREQ(e.record.serialNumber, "SN00000001") << "log_sn is a key, never applied";
}

// A flag column is read as a leading integer and is true when that integer is nonzero. "abc" has
// no leading digits and reads as 0, while " 7" skips the space and reads as 7, so both signs and
// any magnitude count.
TEST(ApplyLoggerRowTest, FlagsAreSetByAnyNonZeroInteger) {
    struct Case {
        const char* text;
        bool expected;
    };
    for (const Case& c : {Case{"0", false}, Case{"1", true}, Case{"2", true}, Case{"-1", true},
                          Case{"abc", false}, Case{" 7", true}}) {
        SCOPED_TRACE(c.text);
        LoggerEntry e;
        // Each flag starts as the opposite of the expected result, so every case proves the row
        // wrote it rather than leaving it unchanged.
        e.settingsChanged = !c.expected;
        e.record.alarmSwitch = !c.expected;
        e.record.printSwitch = !c.expected;
        ApplyLoggerRow(
            e, makeRow({{"log_check", c.text}, {"log_alarm", c.text}, {"log_print", c.text}}));
        EXPECT_EQ(e.settingsChanged, c.expected);
        EXPECT_EQ(e.record.alarmSwitch, c.expected);
        EXPECT_EQ(e.record.printSwitch, c.expected);
    }
}

// Narrow texts are cut by bytes to the field's room: 9 for a unit and 51 for apn or server
// address. A multi-byte character that would not fit whole is dropped entirely. For example,
// "abcdefgh°" needs 8 + 2 = 10 bytes, so only "abcdefgh" stays. log_name is converted to UTF-16
// and cut to 19 units. Eighteen 'n' plus an emoji would need 18 + 2 = 20 units, so the surrogate
// pair is left out rather than split.
TEST(ApplyLoggerRowTest, TextsAreCutToTheirFieldsAtCharacterBoundaries) {
    struct Case {
        const char* label;
        const char* column;
        std::string value;
        std::string expectedNarrow;   // for unit / apn / server address
        std::u16string expectedName;  // for log_name
    };
    // Sixty bytes is longer than the 51 bytes apn and server address can hold, so those cases must
    // truncate.
    const std::string longAscii(60, 'a');
    const Case cases[] = {
        {"unit kept whole", "log_onetype", "%RH", "%RH", {}},
        {"unit cut to 9 bytes", "log_onetype", "abcdefghijkl", "abcdefghi", {}},
        {"unit cut before a split character", "log_onetype", "abcdefgh°", "abcdefgh", {}},
        {"apn cut to 51 bytes", "log_apn", longAscii, std::string(51, 'a'), {}},
        {"server address cut to 51 bytes", "log_serveradress", longAscii, std::string(51, 'a'), {}},
        {"name of 19 characters kept",
         "log_name",
         std::string(19, 'n'),
         {},
         std::u16string(19, u'n')},
        {"name cut to 19 units", "log_name", std::string(25, 'n'), {}, std::u16string(19, u'n')},
        {"Chinese name converted", "log_name", "一号冷库温度记录仪", {}, u"一号冷库温度记录仪"},
        {"surrogate pair not split",
         "log_name",
         std::string(18, 'n') + "😀",
         {},
         std::u16string(18, u'n')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        LoggerEntry e;
        // Only the case's own column is set, and every other slot stays at its default.
        ApplyLoggerRow(e, makeRow({{c.column, c.value}}));
        const std::string column = c.column;
        if (column == "log_name") {
            EXPECT_EQ(std::u16string(e.record.name), c.expectedName);
            // The terminator at index 19 must still be there after a full 19-unit name, so the
            // name field never runs past its end.
            EXPECT_EQ(e.record.name[19], u'\0');
        } else {
            // Chooses which field to compare from the case's column. Every case that is not a name
            // uses one of these three columns.
            const std::string narrow = column == "log_onetype" ? e.record.channels[0].unit
                                       : column == "log_apn"   ? e.record.apn
                                                               : e.record.serverAddress;
            EXPECT_EQ(narrow, c.expectedNarrow);
        }
    }
}

// The list is split at commas, and each piece is read as its leading integer, with a piece that
// has none counting as 0. So "" and the empty tail of "5," both contain 0, " 7" reads as 7, "4x"
// as 4 and "x" as 0. Whole pieces are compared, not substrings: "123" does not contain 12, and
// "10,20" does not contain 1.
TEST(IdListContainsTest, ReadsEachCommaSeparatedPieceAsALeadingInteger) {
    struct Case {
        const char* list;
        std::int32_t value;
        bool expected;
    };
    const Case cases[] = {
        {"1,12,3", 12, true}, {"1,12,3", 2, false}, {"1,12,3", 1, true}, {"1,12,3", 3, true},
        {"", 0, true},        {"", 1, false},       {"5", 5, true},      {"5,", 0, true},
        {" 7, 8", 8, true},   {"4x,9", 4, true},    {"x,9", 0, true},    {"10,20", 1, false},
        {"-3,4", -3, true},   {"123", 12, false},
    };
    for (const Case& c : cases) {
        // The list is shown in quotes so that an empty list is still visible in a failure message.
        SCOPED_TRACE(std::string("\"") + c.list + "\" / " + std::to_string(c.value));
        EXPECT_EQ(IdListContains(c.list, c.value), c.expected);
    }
}

}  // namespace
}  // namespace quenwick
