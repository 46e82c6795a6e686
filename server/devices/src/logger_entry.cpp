/*
 * Turns a logger entry's fixed-size record into values other layers use: an observed reading for
 * alarm evaluation, the held samples, and the protocol blocks of record and wireless settings.
 * Fixed char and char16_t fields are read up to their first zero or their full width, so a field
 * without a terminator stays in bounds. ResponseDecoder decodes a frame into its target,
 * converting stamps to the local calendar.
 */
#include "quenwick/logger_entry.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "platform/local_time.h"

namespace quenwick {

LoggerEntry::LoggerEntry() = default;

void ResponseDecoder::decodeFrame(std::span<const std::uint8_t> frame) {
    // Sample times are read as the server's local calendar, through the process's one
    // conversion lock.
    decodeServerResponse(frame, target_, platform::stampToLocalTime);
}

namespace {

// strnlen stops at width, so a full field without a terminator gives exactly width characters.
std::string fixedText(const char* field, std::size_t width) {
    return std::string(field, strnlen(field, width));
}

// Counts UTF-16 units up to the first zero or the end of the array.
std::u16string nameOf(const LoggerEntry& e) {
    std::size_t length = 0;
    while (length < std::size(e.record.name) && e.record.name[length] != 0)
        ++length;
    return std::u16string(e.record.name, length);
}

}  // namespace

ObservedReading observedReadingOf(const LoggerEntry& e) {
    ObservedReading r;
    r.serialNumber = fixedText(e.record.serialNumber, sizeof e.record.serialNumber);
    r.name = nameOf(e);
    r.recordFormat = e.record.recordFormat;
    // Takes the first held sample, so the entry must hold at least one.
    r.time = e.record.sampleBuffer.front().time;
    r.values = e.record.sampleBuffer.front().values;
    r.channels = e.record.channels;
    r.alarmBits = e.record.alarmBits;
    return r;
}

// Converts the sample time to the local calendar, then hands the reading to the observer together
// with the logger's store queue.
std::int32_t ObservedReading::evaluate(SampleObserver& observer, StoreQueue& ordered) const {
    std::tm local{};
    toLocalTime(time, local);
    return observer.observe(local, serialNumber, name, recordFormat, values, channels, alarmBits,
                            &ordered);
}

std::vector<protocol::Sample> samplesOf(const LoggerEntry& e) {
    // The count is clamped to the buffer; e.g. a count of 5 with 3 buffered samples copies 3, and
    // a negative count copies none.
    const std::size_t n = static_cast<std::size_t>(std::clamp<std::int32_t>(
        e.record.sampleCount, 0, static_cast<std::int32_t>(e.record.sampleBuffer.size())));
    return std::vector<protocol::Sample>(e.record.sampleBuffer.begin(),
                                         e.record.sampleBuffer.begin() + n);
}

protocol::RecordParams recordParamsOf(const LoggerEntry& e) {
    protocol::RecordParams p;
    p.name = nameOf(e);
    p.temperatureUnit = static_cast<std::uint8_t>(e.record.temperatureUnit);
    p.startMode = static_cast<std::uint8_t>(e.record.startMode);
    p.stopMode = static_cast<std::uint8_t>(e.record.stopMode);
    p.uploadMode = static_cast<std::uint8_t>(e.record.uploadMode);
    p.alarmSwitch = e.record.alarmSwitch ? 1 : 0;
    p.printSwitch = e.record.printSwitch ? 1 : 0;
    p.refreshInterval = e.record.refreshInterval;
    p.logInterval = static_cast<std::uint32_t>(e.record.logInterval);
    p.startParameter = static_cast<std::uint32_t>(e.record.startParameter);
    // Each of the four channels has its limits and offset narrowed to 16 bits by the casts.
    for (std::size_t c = 0; c < 4; ++c) {
        p.channels[c].highLimit = static_cast<std::int16_t>(e.record.channels[c].highLimit);
        p.channels[c].lowLimit = static_cast<std::int16_t>(e.record.channels[c].lowLimit);
        p.channels[c].offset = static_cast<std::int16_t>(e.record.channels[c].offset);
    }
    return p;
}

protocol::WirelessParams wirelessParamsOf(const LoggerEntry& e) {
    protocol::WirelessParams p;
    p.alarmDelay = static_cast<std::uint16_t>(e.record.alarmDelay);
    p.alarmInterval = static_cast<std::uint16_t>(e.record.alarmInterval);
    // Each phone is read up to the width of its own field.
    for (std::size_t i = 0; i < p.phone.size(); ++i) {
        p.phone[i] = fixedText(e.alarmPhones[i], sizeof e.alarmPhones[i]);
    }
    p.apn = fixedText(e.record.apn, sizeof e.record.apn);
    p.serverAddress = fixedText(e.record.serverAddress, sizeof e.record.serverAddress);
    p.serverPort = fixedText(e.record.serverPort, sizeof e.record.serverPort);
    return p;
}

}  // namespace quenwick
