// The settings page's texts and conversions without widgets: device-block texts, drop-list
// entries, the mode rules, the number conversions and the blocks a save sends.

#include <gtest/gtest.h>

#include <clocale>
#include <string>

#include "sorvane/settings_text.h"

using namespace sorvane;

namespace {

// One row of the device-block table: a text function from the settings header, the raw byte it is
// given, and the two strings expected for that byte.
struct StateCase {
    const char* name;
    // Every text function under test takes the raw byte and a language value and returns the shown
    // string, so the three kinds of block can share one loop.
    std::string (*text)(std::uint8_t, int);
    std::uint8_t value;
    const char* english;
    const char* chinese;
};

// Bytes sit at the edges of each range: 0 gives two spaces for work state and battery but a word
// for power, the first byte past the named values (3, 5 and 2) already reads Error, and far values
// such as 255 or 200 check that nothing wraps back into a name.
const StateCase kStateCases[] = {
    {"work state 0 blank", workStateText, 0, "  ", "  "},
    {"work state 1 logging", workStateText, 1, "Logging", "记录状态"},
    {"work state 2 standby", workStateText, 2, "Standby", "待机状态"},
    {"work state 3 error", workStateText, 3, "Error", "错误"},
    {"work state 4 error", workStateText, 4, "Error", "错误"},
    {"work state 255 error", workStateText, 255, "Error", "错误"},
    {"battery 0 blank", batteryText, 0, "  ", "  "},
    {"battery 1 low", batteryText, 1, "Low", "低电压"},
    {"battery 2 normal", batteryText, 2, "Normal", "正常"},
    {"battery 3 normal", batteryText, 3, "Normal", "正常"},
    {"battery 4 normal", batteryText, 4, "Normal", "正常"},
    {"battery 5 error", batteryText, 5, "Error", "错误"},
    {"power 0 unplugged", powerText, 0, "Unplug", "无外电"},
    {"power 1 plugged", powerText, 1, "Plug-in", "有外电"},
    {"power 2 error", powerText, 2, "Error", "错误"},
    {"power 3 error", powerText, 3, "Error", "错误"},
    {"power 200 error", powerText, 200, "Error", "错误"},
};

}  // namespace

TEST(SettingsText, DeviceBlockTextsInBothLanguages) {
    for (const StateCase& c : kStateCases) {
        // SCOPED_TRACE puts the row's name into any failure message, since every row runs inside
        // one test body.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.text(c.value, kEnglish), c.english);
        EXPECT_EQ(c.text(c.value, kChinese), c.chinese);
        // Any other language value reads as English.
        EXPECT_EQ(c.text(c.value, 7), c.english);
    }
}

TEST(SettingsText, DropListEntries) {
    EXPECT_EQ(startModeEntries(kEnglish),
              (std::vector<std::string>{"Immediately", "Delay", "Timing"}));
    EXPECT_EQ(startModeEntries(kChinese),
              (std::vector<std::string>{"立即启动", "延时启动", "定时启动"}));
    EXPECT_EQ(stopModeEntries(kEnglish),
              (std::vector<std::string>{"FIFO", "Stop as Full", "----"}));
    EXPECT_EQ(stopModeEntries(kChinese),
              (std::vector<std::string>{"循环记录", "存满停止", "----"}));
    // The timing stop list keeps two placeholder entries so that its one real entry sits at index
    // 2, the index stopModeRule keeps for a timing start.
    EXPECT_EQ(timingStopModeEntries(kEnglish),
              (std::vector<std::string>{"----", "----", "Timing"}));
    EXPECT_EQ(timingStopModeEntries(kChinese),
              (std::vector<std::string>{"----", "----", "定时停止"}));
    EXPECT_EQ(uploadModeEntries(kChinese), (std::vector<std::string>{"上传后保持", "上传后删除"}));
    EXPECT_EQ(temperatureUnitEntries(kEnglish),
              (std::vector<std::string>{"Celsius", "Fahrenheit"}));
    EXPECT_EQ(switchEntries(kChinese), (std::vector<std::string>{"关", "开"}));
    // twoDigitEntries(n) yields n zero-padded strings from "00" up to n-1, so 60 gives the minute
    // list with 5 shown as "05".
    const auto minutes = twoDigitEntries(60);
    ASSERT_EQ(minutes.size(), 60u);
    EXPECT_EQ(minutes.front(), "00");
    EXPECT_EQ(minutes[5], "05");
    EXPECT_EQ(minutes.back(), "59");
}

TEST(SettingsText, StartModeRule) {
    // An immediate start (0) keeps the normal stop list at selection 0 and enables neither the
    // delay field nor the hour and minute lists.
    const StartModeView immediate = startModeRule(0);
    EXPECT_FALSE(immediate.timingStopList);
    EXPECT_EQ(immediate.stopSelection, 0);
    EXPECT_FALSE(immediate.delayEditable);
    EXPECT_FALSE(immediate.timeListsEnabled);
    const StartModeView delay = startModeRule(1);
    EXPECT_FALSE(delay.timingStopList);
    EXPECT_EQ(delay.stopSelection, 0);
    EXPECT_TRUE(delay.delayEditable);
    EXPECT_FALSE(delay.timeListsEnabled);
    // Only a timing start (2) swaps in the timing stop list, forces its selection to 2 and enables
    // the time lists; a delay start (1) is the only mode with an editable delay.
    const StartModeView timing = startModeRule(2);
    EXPECT_TRUE(timing.timingStopList);
    EXPECT_EQ(timing.stopSelection, 2);
    EXPECT_FALSE(timing.delayEditable);
    EXPECT_TRUE(timing.timeListsEnabled);
}

TEST(SettingsText, StopModeRule) {
    struct Case {
        int startMode, picked, kept;
    };
    // Rows read start mode, picked stop entry, entry kept: under start 0 or 1 the placeholder at
    // index 2 falls back to 0 while 0 and 1 stay, and under start 2 every pick becomes 2.
    const Case cases[] = {{0, 0, 0}, {0, 1, 1}, {0, 2, 0}, {1, 2, 0},
                          {1, 1, 1}, {2, 0, 2}, {2, 1, 2}, {2, 2, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "start " << c.startMode << " picked " << c.picked);
        EXPECT_EQ(stopModeRule(c.startMode, c.picked), c.kept);
    }
}

TEST(SettingsText, LeadingInteger) {
    struct Case {
        const char* text;
        std::optional<std::int64_t> value;
    };
    // Blanks and a sign are skipped and reading stops at the first non-digit, so "  42abc" gives
    // 42 and "12.9" gives 12; text without digits gives 0, and only a value past the 64-bit range,
    // as in the 20-digit row, gives nullopt.
    const Case cases[] = {{"600", 600}, {"  42abc", 42},  {"-17", -17},
                          {"+8", 8},    {"abc", 0},       {"", 0},
                          {"12.9", 12}, {"70000", 70000}, {"99999999999999999999", std::nullopt}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(leadingInteger(c.text), c.value);
    }
}

TEST(SettingsText, TenthsCutTowardZero) {
    struct Case {
        const char* text;
        std::int64_t tenths;
    };
    // Tenths are cut toward zero, not rounded: "25.36" gives 253, "-5.55" gives -55 rather than
    // -56, and "-0.05" gives 0; a missing integer part (".5", "-.5") still parses, and "3276.7"
    // reaches 32767, the top of a 16-bit field.
    const Case cases[] = {{"25.36", 253},  {"-0.05", 0},   {"-5.55", -55},   {"abc", 0},
                          {"-12.5", -125}, {"0.3", 3},     {"7", 70},        {".5", 5},
                          {"-.5", -5},     {" 1.99x", 19}, {"3276.7", 32767}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(tenthsFromText(c.text), c.tenths);
    }
    // tenthsToText always writes one decimal and keeps the sign below one unit, so -5 becomes
    // "-0.5" and the 16-bit bottom -32768 becomes "-3276.8".
    EXPECT_EQ(tenthsToText(-125), "-12.5");
    EXPECT_EQ(tenthsToText(-5), "-0.5");
    EXPECT_EQ(tenthsToText(0), "0.0");
    EXPECT_EQ(tenthsToText(32767), "3276.7");
    EXPECT_EQ(tenthsToText(-32768), "-3276.8");
}

// A German locale writes "21,5"; the page's numbers must stay in the C form.
TEST(SettingsText, NumbersIgnoreTheUserLocale) {
    // The locale name is copied into a string before switching, because the pointer setlocale
    // returns may be overwritten by its next call.
    const char* previous = std::setlocale(LC_ALL, nullptr);
    const std::string saved = previous ? previous : "C";
    // Without the German locale installed the test is skipped, since the checks would prove
    // nothing under the C locale.
    if (std::setlocale(LC_ALL, "de_DE.UTF-8") == nullptr)
        GTEST_SKIP() << "de_DE.UTF-8 is not available (LOCPATH unset?)";
    EXPECT_EQ(tenthsToText(215), "21.5");
    EXPECT_EQ(tenthsFromText("21.5"), 215);
    // Under C-form parsing the comma ends the number, so "21,5" reads as 21 whole units, 210
    // tenths.
    EXPECT_EQ(tenthsFromText("21,5"), 210);
    EXPECT_EQ(integerToText(1234567), "1234567");
    // Restoring the saved locale keeps the tests that run after this one on the locale they
    // started with.
    std::setlocale(LC_ALL, saved.c_str());
}

namespace {

// Values sit at field edges: a non-ASCII name, refreshInterval at the 16-bit top 65535,
// logInterval above the signed 32-bit range and channel 2 at both 16-bit ends; startParameter
// 8301705 packs 8*1000000 + 30*10000 + 17*100 + 5, start 8:30 and stop 17:05.
protocol::RecordParams sampleParams() {
    protocol::RecordParams params;
    params.name = u"Kühlraum 天";
    params.temperatureUnit = 1;
    params.startMode = 2;
    params.stopMode = 2;
    params.uploadMode = 1;
    params.alarmSwitch = 1;
    params.printSwitch = 0;
    params.refreshInterval = 65535;
    params.logInterval = 3000000000u;
    params.startParameter = 8301705;
    params.channels[0] = {250, -125, -3};
    params.channels[1] = {800, 200, 0};
    params.channels[2] = {32767, -32768, 5};
    params.channels[3] = {0, 0, 0};
    return params;
}

}  // namespace

TEST(SettingsText, RecordParamsRoundTrip) {
    const protocol::RecordParams params = sampleParams();
    const RecordParamsTexts texts = recordParamsToTexts(params, 17, 16000);
    EXPECT_EQ(texts.name, "Kühlraum 天");
    EXPECT_EQ(texts.logCount, "17");
    EXPECT_EQ(texts.capacity, "16000");
    EXPECT_EQ(texts.refreshInterval, "65535");
    EXPECT_EQ(texts.logInterval, "3000000000");
    EXPECT_EQ(texts.startHour, 8);
    EXPECT_EQ(texts.startMinute, 30);
    EXPECT_EQ(texts.stopHour, 17);
    EXPECT_EQ(texts.stopMinute, 5);
    // The delay text stays empty because startMode 2 is a timing start, whose start parameter
    // fills the hour and minute lists instead.
    EXPECT_EQ(texts.delay, "");
    EXPECT_EQ(texts.highLimit[0], "25.0");
    // Limits and offsets are tenths, so -125 shows as "-12.5" and -3 as "-0.3".
    EXPECT_EQ(texts.lowLimit[0], "-12.5");
    EXPECT_EQ(texts.offset[0], "-0.3");
    // receivedListBytes(params) supplies the bytes read from the logger, which a drop list without
    // a matching entry falls back to.
    const auto back = recordParamsFromTexts(texts, receivedListBytes(params), kEnglish);
    ASSERT_TRUE(back) << back.error.message;
    EXPECT_EQ(*back.value, params);
}

TEST(SettingsText, StartParameterByMode) {
    protocol::RecordParams params = sampleParams();
    RecordParamsTexts texts = recordParamsToTexts(params, 0, 0);
    // The start parameter follows the picked start mode: a delay start sends the delay text, an
    // immediate start sends 0 whatever was read, and a timing start packs the four time lists.
    texts.startMode = 1;
    texts.delay = "600";
    auto sent = recordParamsFromTexts(texts, receivedListBytes(params), kEnglish);
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent.value->startParameter, 600u);
    texts.startMode = 0;
    sent = recordParamsFromTexts(texts, receivedListBytes(params), kEnglish);
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent.value->startParameter, 0u);
    texts.startMode = 2;
    texts.startHour = 23;
    texts.startMinute = 59;
    texts.stopHour = 0;
    texts.stopMinute = 1;
    sent = recordParamsFromTexts(texts, receivedListBytes(params), kEnglish);
    ASSERT_TRUE(sent);
    // 23:59 to 00:01 packs as 23*1000000 + 59*10000 + 0*100 + 1 = 23590001; the stop hour's zero
    // does not shift the other digits.
    EXPECT_EQ(sent.value->startParameter, 23590001u);
}

TEST(SettingsText, HighLimitTypedWithTwoDecimals) {
    RecordParamsTexts texts = recordParamsToTexts(sampleParams(), 0, 0);
    // The second decimal is cut rather than rounded, so -5.55 is stored as -55 tenths.
    texts.highLimit[1] = "-5.55";
    const auto sent = recordParamsFromTexts(texts, receivedListBytes(sampleParams()), kEnglish);
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent.value->channels[1].highLimit, -55);
}

// A number the field cannot hold is refused with a message naming the field, never wrapped.
TEST(SettingsText, OutOfRangeValuesAreRefused) {
    struct Case {
        const char* name;
        void (*edit)(RecordParamsTexts&);
        const char* english;
        const char* chinese;
    };
    // Each row pushes one field past its range in a fresh copy of the sample texts; the expected
    // strings are the field names the message must start with in each language.
    const Case cases[] = {
        {"high limit 4000", [](RecordParamsTexts& t) { t.highLimit[0] = "4000"; }, "Ch1 High",
         "通道1上限"},
        {"low limit -3276.9", [](RecordParamsTexts& t) { t.lowLimit[3] = "-3276.9"; }, "Ch4 Low",
         "通道4下限"},
        {"offset 1e9", [](RecordParamsTexts& t) { t.offset[2] = "1000000000"; }, "Ch3 Offset",
         "通道3偏移"},
        {"refresh 70000", [](RecordParamsTexts& t) { t.refreshInterval = "70000"; },
         "Refresh Interval", "采样间隔"},
        {"refresh negative", [](RecordParamsTexts& t) { t.refreshInterval = "-1"; },
         "Refresh Interval", "采样间隔"},
        {"log interval 2^32", [](RecordParamsTexts& t) { t.logInterval = "4294967296"; },
         "Logging Interval(S)", "记录间隔(S)"},
        {"delay huge",
         [](RecordParamsTexts& t) {
             // The delay is only read under a delay start, so the mode is set to 1 first; under
             // another mode the oversized text would not be looked at.
             t.startMode = 1;
             t.delay = "123456789012345678901234";
         },
         "Delay Time(S)", "延时(S)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordParamsTexts texts = recordParamsToTexts(sampleParams(), 0, 0);
        c.edit(texts);
        const auto english = recordParamsFromTexts(texts, {}, kEnglish);
        EXPECT_FALSE(english);
        // rfind with position 0 returns 0 only when the message starts with the field name; any
        // other position or npos fails.
        EXPECT_EQ(english.error.message.rfind(c.english, 0), 0u) << english.error.message;
        const auto chinese = recordParamsFromTexts(texts, {}, kChinese);
        EXPECT_FALSE(chinese);
        EXPECT_EQ(chinese.error.message.rfind(c.chinese, 0), 0u) << chinese.error.message;
    }
    RecordParamsTexts texts = recordParamsToTexts(sampleParams(), 0, 0);
    texts.highLimit[0] = "4000";
    // The full English message names the field, repeats the typed text and gives the range the
    // field holds, in tenths form.
    EXPECT_EQ(recordParamsFromTexts(texts, {}, kEnglish).error.message,
              "Ch1 High: 4000 does not fit, the field holds -3276.8 .. 3276.7!");
}

// A byte the drop list has no entry for comes back unchanged instead of 0xFF.
TEST(SettingsText, UnknownListBytesAreSentBack) {
    protocol::RecordParams params = sampleParams();
    // 7, 0x42 and 2 match no entry of their two-entry lists, so those drop lists show no
    // selection, stored as -1.
    params.temperatureUnit = 7;
    params.uploadMode = 0x42;
    params.alarmSwitch = 2;
    // Start 99:75 cannot be picked in the hour and minute lists, so both start selections become
    // -1 while the stop time 12:34 still shows.
    params.startParameter = 99751234;  // start 99:75 has no entries; stop 12:34 has
    const RecordParamsTexts texts = recordParamsToTexts(params, 0, 0);
    EXPECT_EQ(texts.temperatureUnit, -1);
    EXPECT_EQ(texts.uploadMode, -1);
    EXPECT_EQ(texts.alarmSwitch, -1);
    EXPECT_EQ(texts.startHour, -1);
    EXPECT_EQ(texts.startMinute, -1);
    EXPECT_EQ(texts.stopHour, 12);
    // Each -1 selection sends the byte that was read, including the packed start parameter,
    // instead of a list default.
    const auto sent = recordParamsFromTexts(texts, receivedListBytes(params), kEnglish);
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent.value->temperatureUnit, 7);
    EXPECT_EQ(sent.value->uploadMode, 0x42);
    EXPECT_EQ(sent.value->alarmSwitch, 2);
    EXPECT_EQ(sent.value->startParameter, 99751234u);
    // A selection of 0 or more wins over the received byte, a -1 selection uses the received byte,
    // and -1 with nothing received gives 0xFF.
    EXPECT_EQ(listByte(-1, std::nullopt), 0xFF);
    EXPECT_EQ(listByte(1, 7), 1);
}

TEST(SettingsText, WirelessParams) {
    protocol::WirelessParams params;
    params.alarmDelay = 65535;
    params.alarmInterval = 30;
    // The first phone number has 16 digits, the longest the field keeps as the cut below shows;
    // empty numbers must round-trip as well.
    params.phone = {"1234567890123456", "555", "", "", "+49301234"};
    params.apn = "internet";
    params.serverAddress = "logger.example.org";
    params.serverPort = "7788";
    WirelessParamsTexts texts = wirelessParamsToTexts(params);
    EXPECT_EQ(texts.alarmDelay, "65535");
    auto back = wirelessParamsFromTexts(texts, kEnglish);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back.value, params);

    // Over-long phone numbers and ports are cut to 16 and 8 characters instead of refused, unlike
    // numbers that overflow.
    texts.phone[1] = "12345678901234567890";
    texts.serverPort = "123456789";
    back = wirelessParamsFromTexts(texts, kEnglish);
    ASSERT_TRUE(back);
    EXPECT_EQ(back.value->phone[1], "1234567890123456");
    EXPECT_EQ(back.value->serverPort, "12345678");

    // 65536 is one past the 16-bit top, so the save is refused with a message starting with the
    // Chinese field name.
    texts.alarmInterval = "65536";
    back = wirelessParamsFromTexts(texts, kChinese);
    EXPECT_FALSE(back);
    EXPECT_EQ(back.error.message.rfind("报警间隔(S)", 0), 0u);
}

// APN and server address are GBK on the wire, as the name cells are: shown as the same Chinese
// text, sent back as the same bytes.
TEST(SettingsText, WirelessTextsAreGbk) {
    protocol::WirelessParams params;
    params.apn = "\xD6\xD0\xB9\xFA\xD2\xC6\xB6\xAF";                        // 中国移动
    params.serverAddress = "\xB7\xFE\xCE\xF1\xC6\xF7.\xC0\xFD\xD7\xD3.cn";  // 服务器.例子.cn
    params.serverPort = "7788";
    const WirelessParamsTexts texts = wirelessParamsToTexts(params);
    EXPECT_EQ(texts.apn, "中国移动");
    EXPECT_EQ(texts.serverAddress, "服务器.例子.cn");
    const auto back = wirelessParamsFromTexts(texts, kEnglish);
    ASSERT_TRUE(back);
    EXPECT_EQ(back.value->apn, params.apn);
    EXPECT_EQ(back.value->serverAddress, params.serverAddress);

    // Typed text longer than the field is cut at a whole GBK character: 17 characters of two
    // bytes would be 34, 16 fit.
    WirelessParamsTexts typed = texts;
    typed.apn = "中中中中中中中中中中中中中中中中中";
    const auto cut = wirelessParamsFromTexts(typed, kEnglish);
    ASSERT_TRUE(cut);
    EXPECT_EQ(cut.value->apn.size(), 32u);
    // Reading the cut bytes back gives whole characters only, so no half character was left at the
    // end.
    EXPECT_EQ(wirelessParamsToTexts(*cut.value).apn, "中中中中中中中中中中中中中中中中");
}

// Bytes that are no valid GBK cannot be shown as they are; a save that did not touch the field
// sends them back unchanged instead of replacement characters.
TEST(SettingsText, UntouchedWirelessTextsGoBackAsRead) {
    protocol::WirelessParams params;
    params.apn = "net\x80\xFF";
    params.serverAddress = "\xFE";
    params.phone[0] = "12\xA1";
    params.serverPort = "77\x81";
    const WirelessParamsTexts texts = wirelessParamsToTexts(params);
    // Passing the read params lets each text still equal to what was shown send back the original
    // bytes.
    const auto back = wirelessParamsFromTexts(texts, kEnglish, &params);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back.value, params);
    WirelessParamsTexts edited = texts;
    edited.apn = "cmnet";
    // Only the edited APN changes; the untouched server address still goes back as the byte that
    // was read.
    const auto changed = wirelessParamsFromTexts(edited, kEnglish, &params);
    ASSERT_TRUE(changed);
    EXPECT_EQ(changed.value->apn, "cmnet");
    EXPECT_EQ(changed.value->serverAddress, params.serverAddress);
}

// A start mode without a list entry leaves the start parameter to the logger: what was read goes
// back unless the user picks a mode.
TEST(SettingsText, StartParameterOfAnUnlistedModeIsKept) {
    protocol::RecordParams params = sampleParams();
    // Start mode 3 has no list entry, so the page shows -1 and, until a mode is picked, sends both
    // the mode and the start parameter 600 as read.
    params.startMode = 3;
    params.startParameter = 600;
    RecordParamsTexts texts = recordParamsToTexts(params, 0, 0);
    EXPECT_EQ(texts.startMode, -1);
    auto sent = recordParamsFromTexts(texts, receivedListBytes(params), kEnglish);
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent.value->startMode, 3);
    EXPECT_EQ(sent.value->startParameter, 600u);
    // Picking an immediate start replaces the kept 600 with 0.
    texts.startMode = 0;
    sent = recordParamsFromTexts(texts, receivedListBytes(params), kEnglish);
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent.value->startParameter, 0u);
}

// Every 32-bit start parameter of a timing start survives a save that changed nothing: the
// packing runs in unsigned arithmetic wide enough for 4294 hours (UBSan checks this build).
TEST(SettingsText, TimingStartParameterPacksWithoutOverflow) {
    // 0xFFFFFFFF unpacks to start hour 4294, and 4294*1000000 exceeds the signed 32-bit maximum
    // 2147483647, so values around 2^31 and near the top are included.
    for (std::uint32_t value : {0xFFFFFFFFu, 0x80000000u, 2147483647u, 2148000000u, 4294000000u,
                                99999999u, 8301705u, 0u}) {
        SCOPED_TRACE(value);
        // The first check covers packing and unpacking alone; the second runs the same value
        // through the page texts and back under a timing start.
        EXPECT_EQ(protocol::packStartParameter(protocol::unpackStartParameter(value)), value);
        protocol::RecordParams params = sampleParams();
        params.startMode = 2;
        params.startParameter = value;
        const auto sent = recordParamsFromTexts(recordParamsToTexts(params, 0, 0),
                                                receivedListBytes(params), kEnglish);
        ASSERT_TRUE(sent);
        EXPECT_EQ(sent.value->startParameter, value);
    }
}
