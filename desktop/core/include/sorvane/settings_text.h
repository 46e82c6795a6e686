#pragma once
// Texts of the logger settings page without any widget: labels and messages in both languages,
// drop-list entries, the device block's value texts, the start- and stop-mode rules, and the
// conversions between the page's texts and the settings blocks. Numbers are written and read in
// the C locale whatever the user's locale is.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/payloads.h"
#include "sorvane/bilingual.h"

namespace sorvane {

/// Labels, group titles and button texts of the settings page.
namespace label {
inline constexpr Bilingual kConnect{"Connect", "连接"};
inline constexpr Bilingual kPortClosed{"Off", "关"};
inline constexpr Bilingual kPortOpen{"On", "开"};
inline constexpr Bilingual kSerialNumber{"SN", "序列号"};
inline constexpr Bilingual kModel{"Model", "型号"};
inline constexpr Bilingual kFirmware{"FV", "固件"};
inline constexpr Bilingual kStatus{"Status", "状态"};
inline constexpr Bilingual kBattery{"Battery", "电池"};
inline constexpr Bilingual kPower{"Power", "电源"};
inline constexpr Bilingual kBase{"Base", "基本"};
inline constexpr Bilingual kName{"Name", "名称"};
inline constexpr Bilingual kLogs{"Logs", "记录数"};
inline constexpr Bilingual kCapacity{"Capacity", "容量"};
inline constexpr Bilingual kStartMode{"Start Mode", "启动方式"};
inline constexpr Bilingual kDelayTime{"Delay Time(S)", "延时(S)"};
inline constexpr Bilingual kStartTime{"Start Time", "开始时间"};
inline constexpr Bilingual kHour{"Hour", "时"};
inline constexpr Bilingual kMinute{"Min", "分"};
inline constexpr Bilingual kStopMode{"Stop Mode", "停止方式"};
inline constexpr Bilingual kStopTime{"Stop Time", "停止时间"};
inline constexpr Bilingual kUploadMode{"Upload Mode", "上传处理"};
inline constexpr Bilingual kTempUnit{"Temp Unit", "温度单位"};
inline constexpr Bilingual kRefreshInterval{"Refresh Interval", "采样间隔"};
inline constexpr Bilingual kLoggingInterval{"Logging Interval(S)", "记录间隔(S)"};
inline constexpr Bilingual kAlarmAll{"Alarm All", "声光报警"};
inline constexpr Bilingual kRealTimePrint{"Real-time Print", "实时打印"};
inline constexpr Bilingual kThreshold{"Threshold", "报警限制"};
inline constexpr std::array<Bilingual, 4> kHigh{{{"Ch1 High", "通道1上限"},
                                                 {"Ch2 High", "通道2上限"},
                                                 {"Ch3 High", "通道3上限"},
                                                 {"Ch4 High", "通道4上限"}}};
inline constexpr std::array<Bilingual, 4> kLow{{{"Ch1 Low", "通道1下限"},
                                                {"Ch2 Low", "通道2下限"},
                                                {"Ch3 Low", "通道3下限"},
                                                {"Ch4 Low", "通道4下限"}}};
inline constexpr std::array<Bilingual, 4> kOffset{{{"Ch1 Offset", "通道1偏移"},
                                                   {"Ch2 Offset", "通道2偏移"},
                                                   {"Ch3 Offset", "通道3偏移"},
                                                   {"Ch4 Offset", "通道4偏移"}}};
inline constexpr Bilingual kRead{"Read", "读取"};
inline constexpr Bilingual kSave{"Save", "保存"};
inline constexpr Bilingual kSmsAlarm{"SMS Alarm", "短信报警"};
inline constexpr Bilingual kAlarmDelay{"Alarm Delay(S)", "报警延时(S)"};
inline constexpr Bilingual kAlarmInterval{"Alarm Interval(S)", "报警间隔(S)"};
inline constexpr std::array<Bilingual, 5> kPhone{{{"Alarm Phone Number1", "报警电话1"},
                                                  {"Alarm Phone Number2", "报警电话2"},
                                                  {"Alarm Phone Number3", "报警电话3"},
                                                  {"Alarm Phone Number4", "报警电话4"},
                                                  {"Alarm Phone Number5", "报警电话5"}}};
inline constexpr Bilingual kWireless{"Wireless", "无线"};
inline constexpr Bilingual kApn{"APN", "接入点"};
inline constexpr Bilingual kServerAddress{"Server Address", "服务器地址"};
inline constexpr Bilingual kServerPort{"Server Port", "端口"};
inline constexpr Bilingual kAbout{"About", "关于"};
inline constexpr Bilingual kSettingsTab{"      Logger Setting", "      设备配置"};
inline constexpr Bilingual kGraphTab{"      Data Graphic", "      曲线图"};
}  // namespace label

/// Message-box texts the page shows itself (the link session brings its own).
namespace message {
inline constexpr Bilingual kReadBeforeSave{"Read before save!", "保存之前先读取配置!"};
inline constexpr Bilingual kNoSerialPort{"Find No Serial Port!", "没有找到串口!"};
inline constexpr Bilingual kAboutTitle{"About Sorvane", "关于 Sorvane"};
inline constexpr Bilingual kAboutText{"Sorvane, the data logger utility, Version 1.0",
                                      "Sorvane 温湿度记录仪工具, 版本 1.0"};
}  // namespace message

/// Entries of the page's drop lists; the index of an entry is the protocol value.
std::vector<std::string> startModeEntries(int language);
/// The stop list for the immediate and delayed start modes; the timing start has its own.
std::vector<std::string> stopModeEntries(int language);
std::vector<std::string> timingStopModeEntries(int language);
std::vector<std::string> uploadModeEntries(int language);
std::vector<std::string> temperatureUnitEntries(int language);
std::vector<std::string> switchEntries(int language);  ///< alarm and print: "Off", "On"
/// "00" .. "(count - 1)", two digits.
std::vector<std::string> twoDigitEntries(int count);

/// Texts of the device block's state bytes.
std::string workStateText(std::uint8_t workState, int language);
std::string batteryText(std::uint8_t battery, int language);
std::string powerText(std::uint8_t power, int language);

/// What the page does when the start mode is set (by the user or by a read).
struct StartModeView {
    bool timingStopList = false;  ///< the stop list shows "----", "----", "Timing"
    int stopSelection = 0;
    bool delayEditable = false;  ///< false: the Delay edit is emptied and read-only
    bool timeListsEnabled = false;
};
StartModeView startModeRule(int startMode);
/// The stop entry that stays selected after the user picked stopSelection: timing stop goes with
/// timing start and with nothing else.
int stopModeRule(int startMode, int stopSelection);

/// Leading decimal integer of the text: optional blanks, an optional sign, digits; a text
/// without one gives 0. Digits beyond the range of 64 bits give nullopt.
std::optional<std::int64_t> leadingInteger(std::string_view text);
/// The leading decimal number of the text in tenths, cut toward zero ("25.36" is 253, "-0.05" is
/// 0, a text without a number is 0); nullopt when it is beyond the range of 64 bits.
std::optional<std::int64_t> tenthsFromText(std::string_view text);
/// value / 10 with one decimal, "-12.5" for -125.
std::string tenthsToText(std::int64_t tenths);
std::string integerToText(std::int64_t value);

/// A drop-list selection as the byte sent back: the selected index, or the received byte when the
/// list shows nothing (a byte the list has no entry for), or 0xFF when nothing was ever received.
std::uint8_t listByte(int selectedIndex, std::optional<std::uint8_t> received);

/// Everything of the record settings as the page shows it.
struct RecordParamsTexts {
    std::string name;
    std::string logCount, capacity;
    std::string refreshInterval, logInterval, delay;
    int temperatureUnit = -1, startMode = -1, stopMode = -1, uploadMode = -1, alarmSwitch = -1,
        printSwitch = -1;  ///< selected entry, -1 for none
    int startHour = -1, startMinute = -1, stopHour = -1, stopMinute = -1;
    std::array<std::string, 4> highLimit, lowLimit, offset;
};

/// The bytes a read brought for each drop list, sent back when the list shows no entry.
struct ReceivedListBytes {
    std::optional<std::uint8_t> temperatureUnit, startMode, stopMode, uploadMode, alarmSwitch,
        printSwitch;
    /// Hours and minutes of a timing start parameter; values without an entry come back as read.
    std::optional<protocol::TimingWindow> timing;
    /// The start parameter as read; sent back for a start mode the list has no entry for.
    std::optional<std::uint32_t> startParameter;
};

/// The page's texts after an accepted read; the list selections are -1 where the byte has no
/// entry. Delay and time lists are filled only for the start mode that uses them.
RecordParamsTexts recordParamsToTexts(const protocol::RecordParams& params, std::uint32_t logCount,
                                      std::uint32_t capacity);
ReceivedListBytes receivedListBytes(const protocol::RecordParams& params);

/// A value the page refuses to send, with the message that names its field.
struct FieldError {
    std::string message;
};
template <typename T>
struct Parsed {
    std::optional<T> value;
    FieldError error;
    explicit operator bool() const { return value.has_value(); }
};

/// The block a save sends, or the first field whose number does not fit.
Parsed<protocol::RecordParams> recordParamsFromTexts(const RecordParamsTexts& texts,
                                                     const ReceivedListBytes& received,
                                                     int language);

struct WirelessParamsTexts {
    std::string alarmDelay, alarmInterval;
    std::array<std::string, 5> phone;
    std::string apn, serverAddress, serverPort;
};
/// The text fields are in the logger's narrow code page (GBK), as its name cells are.
WirelessParamsTexts wirelessParamsToTexts(const protocol::WirelessParams& params);
/// Texts go out as GBK, cut to their field at a whole character. With received (the block last
/// read), a text the user left as it was shown goes back as the very bytes that were read, even
/// bytes that are no valid GBK and so cannot be shown as they are.
Parsed<protocol::WirelessParams> wirelessParamsFromTexts(
    const WirelessParamsTexts& texts, int language,
    const protocol::WirelessParams* received = nullptr);

/// "Ch1 High: -5000 does not fit, the field holds -3276.8 .. 3276.7!" in the page's language.
std::string outOfRangeMessage(const Bilingual& field, std::string_view typed, std::string_view low,
                              std::string_view high, int language);

}  // namespace sorvane
