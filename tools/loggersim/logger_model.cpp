/*
 * Models one data logger answering protocol requests. The constructor encodes default record and
 * wireless parameter blocks. It also fills memory with the requested number of records, spaced
 * kDefaultLogInterval apart and ending at the current time, with deterministic values. respond()
 * refuses codes listed in the options or sent with a payload of the wrong length, then dispatches
 * by code. Some handlers change state: the work state, the two parameter blocks, the clock shift
 * set by a time sync, memory cleared by erase, and the sample counter advanced by each
 * current-sample read. Package and counter replies are all derived from the record count and
 * recordsPerPackage.
 */
#include "logger_model.h"

#include <algorithm>
#include <utility>

#include "protocol/payloads.h"
#include "protocol/text.h"

namespace loggersim {

using protocol::readU16;
using protocol::writeU16;
using protocol::writeU32;

Clock systemClock() {
    // Tests can pass their own Clock to the model; this one reads the wall clock.
    return [] { return std::time(nullptr); };
}

namespace {

protocol::RecordParams defaultRecordParams(const LoggerOptions& o) {
    protocol::RecordParams p;
    const std::string name = o.name.empty() ? "SIM-" + o.serialNumber : o.name;
    p.name = protocol::utf8ToUtf16(name);
    p.alarmSwitch = 1;
    p.refreshInterval = 10;
    p.logInterval = kDefaultLogInterval;
    p.channels[0] = {400, -100, 0};
    p.channels[1] = {800, 200, 0};
    p.channels[2] = {500, 0, 0};
    p.channels[3] = {900, 100, 0};
    return p;
}

protocol::WirelessParams defaultWirelessParams(const LoggerOptions& o) {
    protocol::WirelessParams w;
    w.alarmDelay = 60;
    w.alarmInterval = 300;
    w.apn = "internet";
    w.serverAddress = o.serverAddress;
    w.serverPort = o.serverPort;
    return w;
}

// A gentle triangle wave: deterministic, so tests can compare runs.
std::int32_t triangle(int step, int amplitude) {
    // The period is 4 × amplitude: the value rises from 0 to amplitude, falls to -amplitude and
    // climbs back. With amplitude 5, steps 0, 5, 10, 15 and 19 give 0, 5, 0, -5 and -1.
    const int period = 4 * amplitude;
    const int phase = step % period;
    if (phase < amplitude)
        return phase;
    if (phase < 3 * amplitude)
        return 2 * amplitude - phase;
    return phase - period;
}

// from moved by at most distance towards to.
std::int32_t towards(std::int32_t from, std::int32_t to, std::int64_t distance) {
    // The gap is taken in 64 bits so that to - from cannot overflow. From 235 to 400 with distance
    // 100 gives 335; with distance 200 it gives 400.
    const std::int64_t gap = static_cast<std::int64_t>(to) - from;
    if (gap > distance)
        return static_cast<std::int32_t>(from + distance);
    if (gap < -distance)
        return static_cast<std::int32_t>(from - distance);
    return to;
}

}  // namespace

LoggerModel::LoggerModel(LoggerOptions options, Clock clock)
    : options_(std::move(options)),
      clock_(std::move(clock)),
      serial_(protocol::SerialNumber::fromText(options_.serialNumber)),
      format_(options_.recordFormat),
      workState_(options_.workState) {
    protocol::encodeRecordParams(defaultRecordParams(options_), recordParams_);
    protocol::encodeWirelessParams(defaultWirelessParams(options_), wirelessParams_);

    // The held count is clamped between 0 and the capacity, and a negative capacity counts as 0:
    // records 50 with capacity 30 holds 30.
    const int held = std::clamp(options_.records, 0, std::max(options_.capacity, 0));
    const std::time_t newest = now();
    memory_.reserve(held);
    for (int i = 0; i < held; ++i) {
        protocol::SampleRecord r;
        // Oldest first: with three records the stamps are newest - 2 intervals, newest - 1
        // interval and newest.
        const std::time_t t = newest - static_cast<std::time_t>(held - 1 - i) * kDefaultLogInterval;
        r.stamp = stampAt(t);
        r.values = driftValues(i);
        memory_.push_back(r);
    }
}

int LoggerModel::packageCount() const {
    const int per = recordsPerPackage();
    // Rounds up: 25 records at 10 per package give 3 packages.
    return (recordCount() + per - 1) / per;
}

std::array<std::uint16_t, 2> LoggerModel::memoryCounters() const {
    // The host plans (first - second) + 1 package requests from these counters, so the
    // second counter trails the first by one less than the number of packages held.
    const int first = std::min(recordCount(), 0xFFFF);
    if (first == 0)
        return {0, 0};
    // With 25 records in 3 packages the counters are {25, 23}, and 25 - 23 + 1 gives the 3
    // requests; the second is clamped at 0.
    const int second = std::max(first - (packageCount() - 1), 0);
    return {static_cast<std::uint16_t>(first), static_cast<std::uint16_t>(second)};
}

std::uint32_t LoggerModel::stampAt(std::time_t t) const {
    std::tm local{};
    localtime_r(&t, &local);
    return protocol::packTime({local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                               local.tm_min, local.tm_sec});
}

std::array<std::int32_t, 4> LoggerModel::driftValues(int step) const {
    // Fixed values replace the wave entirely, whatever the step.
    if (options_.values)
        return *options_.values;
    return {235 + triangle(step, 5), 600 + triangle(step + 3, 20), 250 + triangle(step, 4),
            550 + triangle(step + 1, 10)};
}

std::vector<std::uint8_t> LoggerModel::answer(std::uint8_t requestCode, std::uint8_t status,
                                              std::span<const std::uint8_t> payload) const {
    // 21 bytes beyond the payload are reserved, and the frame is trimmed to what buildResponse
    // reports it wrote.
    std::vector<std::uint8_t> frame(21 + payload.size());
    const std::size_t n = protocol::buildResponse(
        frame, serial_, protocol::responseCode(requestCode), status, payload);
    frame.resize(n);
    return frame;
}

std::vector<std::uint8_t> LoggerModel::refuse(std::uint8_t requestCode) const {
    // Hosts take a refused package response to run five bytes past the status byte.
    if (requestCode == protocol::UPLOAD_RECORD_PACKAGE) {
        const std::array<std::uint8_t, 5> filler{};
        return answer(requestCode, 0, filler);
    }
    return answer(requestCode, 0);
}

std::vector<std::uint8_t> LoggerModel::respond(const Request& request) {
    using namespace protocol;
    const std::uint8_t code = request.code;
    // The refusal list is checked first, so a listed code is refused even when it is well formed.
    if (options_.refused.contains(code))
        return refuse(code);
    const auto payloadLength = requestPayloadLength(code);
    // A code with no known payload length is refused here, as is any length mismatch.
    if (!payloadLength || request.payload.size() != *payloadLength)
        return refuse(code);

    switch (code) {
        case READ_DEVICE_INFO:
            return deviceInfo();
        case SET_WORK_STATE:
            workState_ = request.payload[0];
            return answer(code, 1);
        case SYNC_TIME:
            return syncTime(request);
        case READ_RECORD_PARAMS: {
            // The reply is the stored record parameter block, followed by the capacity and the
            // current record count as 32-bit fields.
            std::array<std::uint8_t, kRecordParamsSize + 8> payload{};
            std::copy(recordParams_.begin(), recordParams_.end(), payload.begin());
            writeU32(&payload[kRecordParamsSize], static_cast<std::uint32_t>(options_.capacity));
            writeU32(&payload[kRecordParamsSize + 4], static_cast<std::uint32_t>(recordCount()));
            return answer(code, 1, payload);
        }
        case WRITE_RECORD_PARAMS:
            // The block is overwritten as sent; later READ_RECORD_PARAMS replies return it.
            std::copy(request.payload.begin(), request.payload.end(), recordParams_.begin());
            return answer(code, 1);
        case READ_WIRELESS_PARAMS:
            return answer(code, 1, wirelessParams_);
        case WRITE_WIRELESS_PARAMS:
            std::copy(request.payload.begin(), request.payload.end(), wirelessParams_.begin());
            return answer(code, 1);
        case READ_CURRENT_SAMPLE:
            return currentSample();
        case UPLOAD_RECORD_PACKAGE:
            return package(request);
        case DELETE_HISTORY:
        case ERASE_ALL_RECORDS:
            return erase(request);
        default:
            return refuse(code);
    }
}

std::vector<std::uint8_t> LoggerModel::deviceInfo() const {
    protocol::DeviceInfo info;
    info.model = options_.model;
    info.firmwareVersion = options_.firmware;
    info.loggerType = options_.loggerType;
    info.workState = workState_;
    info.battery = options_.battery;
    info.power = options_.power;
    std::array<std::uint8_t, protocol::kDeviceInfoSize> block{};
    protocol::encodeDeviceInfo(info, block);
    return answer(protocol::READ_DEVICE_INFO, 1, block);
}

std::vector<std::uint8_t> LoggerModel::syncTime(const Request& request) {
    const auto& p = request.payload;
    // A clock with a digit above 9 in either nibble or a field out of range is refused rather
    // than normalised into some other time.
    for (int i = 0; i < 6; ++i) {
        // Each byte holds two decimal digits, so 0x1A or 0xA1 is refused before conversion.
        if ((p[i] >> 4) > 9 || (p[i] & 0x0F) > 9)
            return refuse(protocol::SYNC_TIME);
    }
    std::tm t{};
    // tm_year counts from 1900, so the two-digit year lands 100 years on.
    t.tm_year = 100 + protocol::fromBcd(p[0]);
    t.tm_mon = protocol::fromBcd(p[1]) - 1;
    t.tm_mday = protocol::fromBcd(p[2]);
    t.tm_hour = protocol::fromBcd(p[3]);
    t.tm_min = protocol::fromBcd(p[4]);
    t.tm_sec = protocol::fromBcd(p[5]);
    if (t.tm_mon < 0 || t.tm_mon > 11 || t.tm_mday < 1 || t.tm_mday > 31 || t.tm_hour > 23 ||
        t.tm_min > 59 || t.tm_sec > 59) {
        return refuse(protocol::SYNC_TIME);
    }
    // -1 lets mktime work out daylight saving for the local time zone.
    t.tm_isdst = -1;
    const std::time_t synced = std::mktime(&t);
    if (synced == static_cast<std::time_t>(-1))
        return refuse(protocol::SYNC_TIME);
    // Only the offset from the injected clock is kept, so the model's time keeps moving with that
    // clock after a sync.
    clockShift_ = synced - clock_();
    return answer(protocol::SYNC_TIME, 1);
}

std::vector<std::uint8_t> LoggerModel::currentSample() {
    const int size = protocol::recordSize(format_);
    // The layout is four status bytes, one record in format_, then the two 16-bit memory counters.
    std::vector<std::uint8_t> payload(4 + size + 4);
    payload[0] = workState_;
    payload[1] = options_.battery;
    payload[2] = options_.power;
    payload[3] = static_cast<std::uint8_t>(format_);
    protocol::SampleRecord sample;
    sample.stamp = stampAt(now());
    sample.values = driftValues(sampleCounter_);
    // Channel 0 is pulled towards driftTo by kDriftStep for each earlier sample: the first read
    // moves it by 0 and the second by kDriftStep.
    if (options_.driftTo) {
        sample.values[0] = towards(sample.values[0], *options_.driftTo,
                                   static_cast<std::int64_t>(sampleCounter_) * kDriftStep);
    }
    ++sampleCounter_;
    protocol::encodeSampleRecord(sample, format_, std::span(payload).subspan(4, size));
    const auto counters = memoryCounters();
    writeU16(&payload[4 + size], counters[0]);
    writeU16(&payload[6 + size], counters[1]);
    return answer(protocol::READ_CURRENT_SAMPLE, 1, payload);
}

std::vector<std::uint8_t> LoggerModel::package(const Request& request) const {
    // Package numbers are 1-based; 0 or anything above the total is refused.
    const int number = readU16(request.payload.data());
    const int total = packageCount();
    if (number < 1 || number > total)
        return refuse(protocol::UPLOAD_RECORD_PACKAGE);

    const int size = protocol::recordSize(format_);
    const int per = recordsPerPackage();
    // With 10 per package and 25 records, package 3 starts at record 20 and holds 5.
    const int first = (number - 1) * per;
    const int count = std::min(per, recordCount() - first);
    // Six header bytes: format, total (16 bits), number (16 bits) and record count (1 byte), then
    // the records.
    std::vector<std::uint8_t> payload(6 + count * size);
    payload[0] = static_cast<std::uint8_t>(format_);
    writeU16(&payload[1], static_cast<std::uint16_t>(total));
    writeU16(&payload[3], static_cast<std::uint16_t>(number));
    payload[5] = static_cast<std::uint8_t>(count);
    for (int i = 0; i < count; ++i) {
        protocol::encodeSampleRecord(memory_[first + i], format_,
                                     std::span(payload).subspan(6 + i * size, size));
    }
    return answer(protocol::UPLOAD_RECORD_PACKAGE, 1, payload);
}

std::vector<std::uint8_t> LoggerModel::erase(const Request& request) {
    // The payload must equal kEraseConfirmation exactly, or memory is kept; both erase codes clear
    // every record.
    if (!std::equal(request.payload.begin(), request.payload.end(),
                    protocol::kEraseConfirmation.begin(), protocol::kEraseConfirmation.end())) {
        return refuse(request.code);
    }
    memory_.clear();
    return answer(request.code, 1);
}

}  // namespace loggersim
