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
    protocol::decodeServerResponse(frame, target_, platform::stampToLocalTime);
}

namespace {

std::string fixedText(const char* field, std::size_t width) {
    return std::string(field, strnlen(field, width));
}

std::u16string nameOf(const LoggerEntry& e) {
    std::size_t length = 0;
    while (length < std::size(e.name) && e.name[length] != 0)
        ++length;
    return std::u16string(e.name, length);
}

}  // namespace

ObservedReading observedReadingOf(const LoggerEntry& e) {
    ObservedReading r;
    r.serialNumber = fixedText(e.serialNumber, sizeof e.serialNumber);
    r.name = nameOf(e);
    r.recordFormat = e.recordFormat;
    r.time = e.sampleBuffer.front().time;
    r.values = e.sampleBuffer.front().values;
    r.channels = e.channels;
    r.alarmBits = e.alarmBits;
    return r;
}

std::int32_t ObservedReading::evaluate(SampleObserver& observer, StoreQueue& ordered) const {
    std::tm local{};
    toLocalTime(time, local);
    return observer.observe(local, serialNumber, name, recordFormat, values, channels, alarmBits,
                            &ordered);
}

std::vector<protocol::Sample> samplesOf(const LoggerEntry& e) {
    const std::size_t n = static_cast<std::size_t>(std::clamp<std::int32_t>(
        e.sampleCount, 0, static_cast<std::int32_t>(e.sampleBuffer.size())));
    return std::vector<protocol::Sample>(e.sampleBuffer.begin(), e.sampleBuffer.begin() + n);
}

protocol::RecordParams recordParamsOf(const LoggerEntry& e) {
    protocol::RecordParams p;
    p.name = nameOf(e);
    p.temperatureUnit = static_cast<std::uint8_t>(e.temperatureUnit);
    p.startMode = static_cast<std::uint8_t>(e.startMode);
    p.stopMode = static_cast<std::uint8_t>(e.stopMode);
    p.uploadMode = static_cast<std::uint8_t>(e.uploadMode);
    p.alarmSwitch = e.alarmSwitch ? 1 : 0;
    p.printSwitch = e.printSwitch ? 1 : 0;
    p.refreshInterval = e.refreshInterval;
    p.logInterval = static_cast<std::uint32_t>(e.logInterval);
    p.startParameter = static_cast<std::uint32_t>(e.startParameter);
    for (std::size_t c = 0; c < 4; ++c) {
        p.channels[c].highLimit = static_cast<std::int16_t>(e.channels[c].highLimit);
        p.channels[c].lowLimit = static_cast<std::int16_t>(e.channels[c].lowLimit);
        p.channels[c].offset = static_cast<std::int16_t>(e.channels[c].offset);
    }
    return p;
}

protocol::WirelessParams wirelessParamsOf(const LoggerEntry& e) {
    protocol::WirelessParams p;
    p.alarmDelay = static_cast<std::uint16_t>(e.alarmDelay);
    p.alarmInterval = static_cast<std::uint16_t>(e.alarmInterval);
    for (std::size_t i = 0; i < p.phone.size(); ++i) {
        p.phone[i] = fixedText(e.alarmPhones[i], sizeof e.alarmPhones[i]);
    }
    p.apn = fixedText(e.apn, sizeof e.apn);
    p.serverAddress = fixedText(e.serverAddress, sizeof e.serverAddress);
    p.serverPort = fixedText(e.serverPort, sizeof e.serverPort);
    return p;
}

}  // namespace quenwick
