/*
 * Converts logger settings between the protocol structs and the texts and list selections a
 * settings page shows, in both directions. Reading a device calls recordParamsToTexts and
 * receivedListBytes; applying the page later passes the edited texts together with those received
 * bytes to recordParamsFromTexts. That way, list entries with no selection, and timing parts the
 * page could not show, go back as they were read. Number fields are parsed by leadingInteger or
 * tenthsFromText and checked against a range, and the first failing field ends the parse with a
 * message from outOfRangeMessage. startModeRule and stopModeRule keep the start and stop lists
 * consistent while the page is edited.
 */
#include "sorvane/settings_text.h"

#include <charconv>
#include <limits>

#include "protocol/text.h"

namespace sorvane {

namespace {

// Builds one language's texts for a drop-down list, in the given order; each text's index is the
// protocol byte it stands for, which selectionOf and listByte rely on.
std::vector<std::string> entries(int language, std::initializer_list<Bilingual> items) {
    std::vector<std::string> out;
    out.reserve(items.size());
    for (const Bilingual& item : items)
        out.push_back(item.text(language));
    return out;
}

constexpr Bilingual kStateError{"Error", "错误"};
constexpr Bilingual kNormal{"Normal", "正常"};
constexpr Bilingual kTimingEntry{"Timing", "定时停止"};

// Maps a received list byte to a list index, or -1 when the list has no such entry: byte 3 in a
// 3-entry list gives -1, so the page shows no selection and listByte later sends the received byte
// back unchanged.
int selectionOf(std::uint8_t byte, std::size_t entryCount) {
    return byte < entryCount ? static_cast<int>(byte) : -1;
}

// The 24-byte buffer holds the 20 digits of the largest uint64, so to_chars always succeeds here.
std::string unsignedText(std::uint64_t value) {
    char buffer[24];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, result.ptr);
}

// A whole number typed into a field of [low, high]; the error names the field.
struct Range {
    std::int64_t low, high;
};
constexpr Range kU16{0, 0xFFFF};
constexpr Range kU32{0, 0xFFFFFFFFLL};
constexpr Range kI16{-32768, 32767};

// leadingInteger accepts leading digits and ignores trailing text, so "12ab" reads 12 and "" reads
// 0. A magnitude beyond int64 or a value outside [low, high] writes the message into error and
// returns nullopt; for example "70000" fails kU16.
std::optional<std::int64_t> integerField(std::string_view typed, Range range,
                                         const Bilingual& field, int language, FieldError& error) {
    const auto value = leadingInteger(typed);
    if (value && *value >= range.low && *value <= range.high)
        return value;
    error.message = outOfRangeMessage(field, typed, integerToText(range.low),
                                      integerToText(range.high), language);
    return std::nullopt;
}

// Same check for a value typed in units with one decimal, stored in tenths, which must fit int16:
// "25.37" gives 253. The message shows the range as "-3276.8 .. 3276.7".
std::optional<std::int16_t> tenthsField(std::string_view typed, const Bilingual& field,
                                        int language, FieldError& error) {
    const auto value = tenthsFromText(typed);
    if (value && *value >= kI16.low && *value <= kI16.high)
        return static_cast<std::int16_t>(*value);
    error.message =
        outOfRangeMessage(field, typed, tenthsToText(kI16.low), tenthsToText(kI16.high), language);
    return std::nullopt;
}

// Skips exactly the six C-locale whitespace characters without calling any locale-dependent
// function.
std::string_view trimmedStart(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' ||
                               text[i] == '\r' || text[i] == '\v' || text[i] == '\f'))
        ++i;
    return text.substr(i);
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

}  // namespace

// The entry index is the start-mode byte: 0 immediately, 1 delay, 2 timing; startModeRule,
// stopModeRule and the parser test these numbers.
std::vector<std::string> startModeEntries(int language) {
    return entries(language,
                   {{"Immediately", "立即启动"}, {"Delay", "延时启动"}, {"Timing", "定时启动"}});
}

// The stop list for start modes 0 and 1: index 2 is only a placeholder, and stopModeRule moves a
// selection off it.
std::vector<std::string> stopModeEntries(int language) {
    return entries(language,
                   {{"FIFO", "循环记录"}, {"Stop as Full", "存满停止"}, {"----", "----"}});
}

// The stop list for timing start: the placeholders keep index 2 aligned with the timing stop byte,
// its only real entry.
std::vector<std::string> timingStopModeEntries(int language) {
    return entries(language, {{"----", "----"}, {"----", "----"}, kTimingEntry});
}

std::vector<std::string> uploadModeEntries(int language) {
    return entries(language,
                   {{"Hold after Upload", "上传后保持"}, {"Delete after Upload", "上传后删除"}});
}

std::vector<std::string> temperatureUnitEntries(int language) {
    return entries(language, {{"Celsius", "摄氏度"}, {"Fahrenheit", "华氏度"}});
}

std::vector<std::string> switchEntries(int language) {
    return entries(language, {{"Off", "关"}, {"On", "开"}});
}

// Zero-padded labels for the hour and minute lists: count 24 gives "00" to "23"; only one-digit
// values are padded.
std::vector<std::string> twoDigitEntries(int count) {
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i) {
        std::string text = integerToText(i);
        if (text.size() < 2)
            text.insert(0, 1, '0');
        out.push_back(text);
    }
    return out;
}

// 0 shows two spaces, so the cell looks blank but is not empty; any value above 2 shows the error
// text.
std::string workStateText(std::uint8_t workState, int language) {
    switch (workState) {
        case 0:
            return "  ";
        case 1:
            return Bilingual{"Logging", "记录状态"}.text(language);
        case 2:
            return Bilingual{"Standby", "待机状态"}.text(language);
        default:
            return kStateError.text(language);
    }
}

// Levels 2, 3 and 4 all read as normal; 0 shows blank and values above 4 show the error text.
std::string batteryText(std::uint8_t battery, int language) {
    switch (battery) {
        case 0:
            return "  ";
        case 1:
            return Bilingual{"Low", "低电压"}.text(language);
        case 2:
        case 3:
        case 4:
            return kNormal.text(language);
        default:
            return kStateError.text(language);
    }
}

// Only 0 and 1 are known power states; anything else shows the error text.
std::string powerText(std::uint8_t power, int language) {
    switch (power) {
        case 0:
            return Bilingual{"Unplug", "无外电"}.text(language);
        case 1:
            return Bilingual{"Plug-in", "有外电"}.text(language);
        default:
            return kStateError.text(language);
    }
}

// Timing start (2) switches to the timing stop list, selects its only real entry and enables the
// time lists. Delay start (1) only makes the delay field editable. Other fields keep
// StartModeView's initial values.
StartModeView startModeRule(int startMode) {
    StartModeView view;
    if (startMode == 2) {
        view.timingStopList = true;
        view.stopSelection = 2;
        view.timeListsEnabled = true;
    } else {
        view.delayEditable = startMode == 1;
    }
    return view;
}

// Keeps the stop selection on a real entry after a start-mode change: (2, 0) gives 2 and (1, 2)
// gives 0. Other combinations, including a -1 selection or an unknown start mode, pass through
// unchanged.
int stopModeRule(int startMode, int stopSelection) {
    if (startMode == 2)
        return stopSelection == 0 || stopSelection == 1 ? 2 : stopSelection;
    if (startMode == 0 || startMode == 1)
        return stopSelection == 2 ? 0 : stopSelection;
    return stopSelection;
}

// Reads optional leading whitespace, a sign, then digits, and ignores whatever follows: "-5x"
// gives -5. Text with no digits gives 0 rather than nullopt, so an empty field reads as zero.
std::optional<std::int64_t> leadingInteger(std::string_view text) {
    text = trimmedStart(text);
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    std::size_t digits = 0;
    while (digits < text.size() && isDigit(text[digits]))
        ++digits;
    if (digits == 0)
        return 0;
    std::uint64_t magnitude = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + digits, magnitude);
    // from_chars reports out of range for magnitudes above uint64. The INT64_MAX bound keeps the
    // cast and the negation defined.
    if (ec != std::errc{} || magnitude > static_cast<std::uint64_t>(INT64_MAX))
        return std::nullopt;
    const auto value = static_cast<std::int64_t>(magnitude);
    return negative ? -value : value;
}

// Reads a decimal as tenths, using only the first digit after the point: "12.34" gives 123, "-0.5"
// gives -5, ".7" gives 7 and "3." gives 30. Text with neither whole digits nor a tenth gives 0.
std::optional<std::int64_t> tenthsFromText(std::string_view text) {
    text = trimmedStart(text);
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    std::size_t whole = 0;
    while (whole < text.size() && isDigit(text[whole]))
        ++whole;
    // Only the first decimal counts: the rest is cut off, which cuts toward zero for both signs.
    int tenth = 0;
    bool hasTenth = false;
    if (whole < text.size() && text[whole] == '.' && whole + 1 < text.size() &&
        isDigit(text[whole + 1])) {
        tenth = text[whole + 1] - '0';
        hasTenth = true;
    }
    if (whole == 0 && !hasTenth)
        return 0;
    std::uint64_t magnitude = 0;
    if (whole > 0) {
        const auto [end, ec] = std::from_chars(text.data(), text.data() + whole, magnitude);
        // The bound keeps magnitude * 10 + 9 within int64.
        if (ec != std::errc{} || magnitude > static_cast<std::uint64_t>(INT64_MAX / 10 - 1))
            return std::nullopt;
    }
    const auto value = static_cast<std::int64_t>(magnitude) * 10 + tenth;
    return negative ? -value : value;
}

// Inverse of tenthsFromText: 253 gives "25.3" and -5 gives "-0.5". Negating in uint64 keeps the
// magnitude of INT64_MIN defined.
std::string tenthsToText(std::int64_t tenths) {
    const bool negative = tenths < 0;
    const std::uint64_t magnitude =
        negative ? 0 - static_cast<std::uint64_t>(tenths) : static_cast<std::uint64_t>(tenths);
    std::string text = negative ? "-" : "";
    text += unsignedText(magnitude / 10);
    text += '.';
    text += static_cast<char>('0' + magnitude % 10);
    return text;
}

std::string integerToText(std::int64_t value) {
    char buffer[24];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, result.ptr);
}

// An index from 0 to 255 is sent as it is. No selection (-1) sends the byte read from the logger,
// or 0xFF when nothing was read.
std::uint8_t listByte(int selectedIndex, std::optional<std::uint8_t> received) {
    if (selectedIndex >= 0 && selectedIndex <= 0xFF)
        return static_cast<std::uint8_t>(selectedIndex);
    return received.value_or(0xFF);
}

// List selections go through selectionOf, so unknown bytes show no selection. The delay text is
// set only for start mode 1, and the hour and minute indices only for mode 2, each -1 when out of
// its list. Limits and offsets of the four channels are shown from tenths.
RecordParamsTexts recordParamsToTexts(const protocol::RecordParams& params, std::uint32_t logCount,
                                      std::uint32_t capacity) {
    RecordParamsTexts texts;
    texts.name = protocol::utf16ToUtf8(params.name);
    texts.logCount = unsignedText(logCount);
    texts.capacity = unsignedText(capacity);
    texts.refreshInterval = unsignedText(params.refreshInterval);
    texts.logInterval = unsignedText(params.logInterval);
    texts.temperatureUnit = selectionOf(params.temperatureUnit, 2);
    texts.startMode = selectionOf(params.startMode, 3);
    texts.stopMode = selectionOf(params.stopMode, 3);
    texts.uploadMode = selectionOf(params.uploadMode, 2);
    texts.alarmSwitch = selectionOf(params.alarmSwitch, 2);
    texts.printSwitch = selectionOf(params.printSwitch, 2);
    if (params.startMode == 1)
        texts.delay = unsignedText(params.startParameter);
    if (params.startMode == 2) {
        const auto window = protocol::unpackStartParameter(params.startParameter);
        auto within = [](int value, int count) { return value >= 0 && value < count ? value : -1; };
        texts.startHour = within(window.startHour, 24);
        texts.startMinute = within(window.startMinute, 60);
        texts.stopHour = within(window.stopHour, 24);
        texts.stopMinute = within(window.stopMinute, 60);
    }
    for (std::size_t i = 0; i < 4; ++i) {
        texts.highLimit[i] = tenthsToText(params.channels[i].highLimit);
        texts.lowLimit[i] = tenthsToText(params.channels[i].lowLimit);
        texts.offset[i] = tenthsToText(params.channels[i].offset);
    }
    return texts;
}

// Keeps the raw bytes of a read for recordParamsFromTexts. The timing window is stored only when
// the start mode is timing, so received.timing stays empty otherwise.
ReceivedListBytes receivedListBytes(const protocol::RecordParams& params) {
    ReceivedListBytes bytes;
    bytes.temperatureUnit = params.temperatureUnit;
    bytes.startMode = params.startMode;
    bytes.stopMode = params.stopMode;
    bytes.uploadMode = params.uploadMode;
    bytes.alarmSwitch = params.alarmSwitch;
    bytes.printSwitch = params.printSwitch;
    if (params.startMode == 2)
        bytes.timing = protocol::unpackStartParameter(params.startParameter);
    bytes.startParameter = params.startParameter;
    return bytes;
}

// Fields are checked in this order: refresh, log interval, delay, then high, low and offset for
// each channel. The first failure returns with result.value empty and its message in result.error,
// and later fields are not looked at.
Parsed<protocol::RecordParams> recordParamsFromTexts(const RecordParamsTexts& texts,
                                                     const ReceivedListBytes& received,
                                                     int language) {
    Parsed<protocol::RecordParams> result;
    protocol::RecordParams params;
    params.name = protocol::utf8ToUtf16(texts.name);
    params.temperatureUnit = listByte(texts.temperatureUnit, received.temperatureUnit);
    params.startMode = listByte(texts.startMode, received.startMode);
    params.stopMode = listByte(texts.stopMode, received.stopMode);
    params.uploadMode = listByte(texts.uploadMode, received.uploadMode);
    params.alarmSwitch = listByte(texts.alarmSwitch, received.alarmSwitch);
    params.printSwitch = listByte(texts.printSwitch, received.printSwitch);

    const auto refresh =
        integerField(texts.refreshInterval, kU16, label::kRefreshInterval, language, result.error);
    if (!refresh)
        return result;
    params.refreshInterval = static_cast<std::uint16_t>(*refresh);
    const auto logInterval =
        integerField(texts.logInterval, kU32, label::kLoggingInterval, language, result.error);
    if (!logInterval)
        return result;
    params.logInterval = static_cast<std::uint32_t>(*logInterval);

    // Tests the byte from listByte, so a page with no start selection but a received byte of 1
    // still parses the delay text.
    if (params.startMode == 1) {
        const auto delay =
            integerField(texts.delay, kU32, label::kDelayTime, language, result.error);
        if (!delay)
            return result;
        params.startParameter = static_cast<std::uint32_t>(*delay);
    } else if (params.startMode == 2) {
        // An hour or minute list with no selection keeps the received part. With no received
        // window, TimingWindow's initial values are used.
        const protocol::TimingWindow was = received.timing.value_or(protocol::TimingWindow{});
        auto pick = [](int index, int fallback) { return index >= 0 ? index : fallback; };
        params.startParameter = protocol::packStartParameter(
            {pick(texts.startHour, was.startHour), pick(texts.startMinute, was.startMinute),
             pick(texts.stopHour, was.stopHour), pick(texts.stopMinute, was.stopMinute)});
    } else if (texts.startMode < 0) {
        // A start mode the list has no entry for: the page cannot show what its parameter
        // means, so it goes back as it was read.
        params.startParameter = received.startParameter.value_or(0);
    }

    for (std::size_t i = 0; i < 4; ++i) {
        const auto high = tenthsField(texts.highLimit[i], label::kHigh[i], language, result.error);
        if (!high)
            return result;
        const auto low = tenthsField(texts.lowLimit[i], label::kLow[i], language, result.error);
        if (!low)
            return result;
        const auto offset = tenthsField(texts.offset[i], label::kOffset[i], language, result.error);
        if (!offset)
            return result;
        params.channels[i] = {*high, *low, *offset};
    }
    result.value = params;
    return result;
}

// The phone, APN and server fields are GBK bytes on the wire and are shown as UTF-8.
WirelessParamsTexts wirelessParamsToTexts(const protocol::WirelessParams& params) {
    WirelessParamsTexts texts;
    texts.alarmDelay = unsignedText(params.alarmDelay);
    texts.alarmInterval = unsignedText(params.alarmInterval);
    for (std::size_t i = 0; i < texts.phone.size(); ++i)
        texts.phone[i] = protocol::gbkToUtf8(params.phone[i]);
    texts.apn = protocol::gbkToUtf8(params.apn);
    texts.serverAddress = protocol::gbkToUtf8(params.serverAddress);
    texts.serverPort = protocol::gbkToUtf8(params.serverPort);
    return texts;
}

// Both alarm numbers must fit 16 bits, and the first that does not ends the parse. received may be
// null when nothing was read.
Parsed<protocol::WirelessParams> wirelessParamsFromTexts(const WirelessParamsTexts& texts,
                                                         int language,
                                                         const protocol::WirelessParams* received) {
    Parsed<protocol::WirelessParams> result;
    protocol::WirelessParams params;
    const auto delay =
        integerField(texts.alarmDelay, kU16, label::kAlarmDelay, language, result.error);
    if (!delay)
        return result;
    const auto interval =
        integerField(texts.alarmInterval, kU16, label::kAlarmInterval, language, result.error);
    if (!interval)
        return result;
    params.alarmDelay = static_cast<std::uint16_t>(*delay);
    params.alarmInterval = static_cast<std::uint16_t>(*interval);
    // Shown text → field bytes: what was read when the text is unchanged, else GBK.
    auto field = [received](const std::string& text, const std::string& read, std::size_t width) {
        // An unedited field goes back byte for byte as read, whatever re-encoding its text would
        // give.
        if (received != nullptr && text == protocol::gbkToUtf8(read))
            return read;
        // Edited text is cut to the field's width in GBK bytes before encoding: 16 for a phone, 32
        // for the APN and the server address, 8 for the port.
        return protocol::utf8ToGbk(protocol::cutToGbkLength(text, width));
    };
    const protocol::WirelessParams none;
    // Without a read, was only supplies arguments; field ignores them because received is null.
    const protocol::WirelessParams& was = received != nullptr ? *received : none;
    for (std::size_t i = 0; i < 5; ++i)
        params.phone[i] = field(texts.phone[i], was.phone[i], 16);
    params.apn = field(texts.apn, was.apn, 32);
    params.serverAddress = field(texts.serverAddress, was.serverAddress, 32);
    params.serverPort = field(texts.serverPort, was.serverPort, 8);
    result.value = params;
    return result;
}

// Builds "<label>: <typed> does not fit, the field holds <low> .. <high>!" or its Chinese form,
// for example "...: 70000 does not fit, the field holds 0 .. 65535!". Any language other than
// Chinese gets English.
std::string outOfRangeMessage(const Bilingual& field, std::string_view typed, std::string_view low,
                              std::string_view high, int language) {
    std::string text(field.in(language));
    if (language == kChinese) {
        text += ": ";
        text += typed;
        text += " 超出范围 (";
        text += low;
        text += " .. ";
        text += high;
        text += ")!";
    } else {
        text += ": ";
        text += typed;
        text += " does not fit, the field holds ";
        text += low;
        text += " .. ";
        text += high;
        text += "!";
    }
    return text;
}

}  // namespace sorvane
