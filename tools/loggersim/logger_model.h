#pragma once
// One simulated logger: turns a parsed request into the complete response frame. No I/O; the
// clock is injected so tests can pin it.

#include <array>
#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "protocol/constants.h"
#include "protocol/frame.h"
#include "protocol/samples.h"

namespace loggersim {

/// Seconds since 1970 as the host sees them.
using Clock = std::function<std::time_t()>;
Clock systemClock();

/// How a simulated logger starts out.
struct LoggerOptions {
    std::string serialNumber;
    int records = 100;     ///< records held at start (cut to capacity)
    int capacity = 16000;  ///< records the memory can hold
    int recordFormat = 2;  ///< 1..6
    std::uint8_t loggerType = 2;
    std::uint8_t workState = protocol::kWorkLogging;
    std::uint8_t battery = 3;
    std::uint8_t power = 1;
    /// Fixed current sample in tenths; unset means a gentle drift around 23.5 / 60.0.
    std::optional<std::array<std::int32_t, 4>> values;
    /// Channel 1 of the current sample walks from its usual value to this one (tenths), by
    /// kDriftStep per current sample, and stays there; the record memory is not affected.
    std::optional<std::int32_t> driftTo;
    std::string model = "TH-SIM";
    std::string firmware = "1.0.3";
    std::string name;  ///< UTF-8; empty means "SIM-" and the serial number
    /// Request codes answered with status 0.
    std::set<std::uint8_t> refused;
    /// Records in one UPLOAD_RECORD_PACKAGE response (at most 255); 0 means as many as fit
    /// in kPackageBytes.
    int recordsPerPackage = 0;
    /// Server the logger's wireless settings name at start.
    std::string serverAddress = "127.0.0.1";
    std::string serverPort = "7788";
};

/// One request as the parser cut it from the line: checksum and trailer already verified.
struct Request {
    protocol::SerialNumber serial;
    std::uint8_t code = 0;
    std::vector<std::uint8_t> payload;
};

/// Seconds between the stamps of the records held at start.
inline constexpr std::uint32_t kDefaultLogInterval = 60;
/// Tenths that channel 1 moves per current sample on its way to LoggerOptions::driftTo.
inline constexpr std::int32_t kDriftStep = 10;
/// Record bytes in one UPLOAD_RECORD_PACKAGE response.
inline constexpr int kPackageBytes = 512;

class LoggerModel {
public:
    explicit LoggerModel(LoggerOptions options, Clock clock = systemClock());

    const protocol::SerialNumber& serial() const { return serial_; }
    /// True for this logger's own serial number and for the broadcast address.
    bool isAddressedBy(const protocol::SerialNumber& sn) const {
        return sn == serial_ || sn.isBroadcast();
    }

    /// The complete response frame to a request addressed to this logger.
    std::vector<std::uint8_t> respond(const Request& request);

    int recordCount() const { return static_cast<int>(memory_.size()); }
    int recordsPerPackage() const {
        return options_.recordsPerPackage > 0 ? options_.recordsPerPackage
                                              : kPackageBytes / protocol::recordSize(format_);
    }
    int packageCount() const;
    /// The two counters of the current-sample response (first, second).
    std::array<std::uint16_t, 2> memoryCounters() const;
    /// The logger's own clock: the host clock shifted by the last SYNC_TIME.
    std::time_t now() const { return clock_() + clockShift_; }
    std::uint8_t workState() const { return workState_; }
    const std::vector<protocol::SampleRecord>& memory() const { return memory_; }

private:
    std::vector<std::uint8_t> answer(std::uint8_t requestCode, std::uint8_t status,
                                     std::span<const std::uint8_t> payload = {}) const;
    std::vector<std::uint8_t> refuse(std::uint8_t requestCode) const;
    std::vector<std::uint8_t> deviceInfo() const;
    std::vector<std::uint8_t> currentSample();
    std::vector<std::uint8_t> package(const Request& request) const;
    std::vector<std::uint8_t> syncTime(const Request& request);
    std::vector<std::uint8_t> erase(const Request& request);
    std::uint32_t stampAt(std::time_t t) const;
    std::array<std::int32_t, 4> driftValues(int step) const;

    LoggerOptions options_;
    Clock clock_;
    protocol::SerialNumber serial_;
    int format_;
    std::uint8_t workState_;
    std::time_t clockShift_ = 0;
    int sampleCounter_ = 0;
    std::array<std::uint8_t, protocol::kRecordParamsSize> recordParams_{};
    std::array<std::uint8_t, protocol::kWirelessParamsSize> wirelessParams_{};
    std::vector<protocol::SampleRecord> memory_;  ///< oldest first
};

}  // namespace loggersim
