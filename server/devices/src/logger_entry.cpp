#include "quenwick/logger_entry.h"

#include <cstring>
#include <string>

namespace quenwick {

LoggerEntry::LoggerEntry() {
    assembler.setDecoder(this);
}

void LoggerEntry::decodeFrame(std::span<const std::uint8_t> frame) {
    protocol::decodeServerResponse(frame, *this);
}

namespace {

std::string fixedText(const char* field, std::size_t width) {
    return std::string(field, strnlen(field, width));
}

}  // namespace

protocol::RecordParams recordParamsOf(const LoggerEntry& e) {
    protocol::RecordParams p;
    std::size_t nameLength = 0;
    while (nameLength < std::size(e.name) && e.name[nameLength] != 0)
        ++nameLength;
    p.name.assign(e.name, nameLength);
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
