#pragma once
// One logger the server talks to: identity, settings, protocol step, counters, the samples of the
// last response, and its own receive reassembly.

#include <netinet/in.h>

#include <array>
#include <cstdint>
#include <ctime>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "protocol/assembler.h"
#include "protocol/payloads.h"
#include "protocol/samples.h"
#include "quenwick/conversation.h"
#include "quenwick/engine_environment.h"
#include "quenwick/logger_record.h"

namespace quenwick {

struct ConnectionContext;
class DeviceTable;

inline constexpr int kLinkSerial = 1;
inline constexpr int kLinkNetwork = 2;

/// Decodes the accepted responses of one entry's assembler into that entry's record.
class ResponseDecoder final : public protocol::FrameDecoder {
public:
    explicit ResponseDecoder(LoggerRecord& target) : target_(target) {}
    void decodeFrame(std::span<const std::uint8_t> frame) override;

private:
    LoggerRecord& target_;
};

/// One logger the server talks to: the decoded fields (identity, settings as read, samples) in
/// its record, which the entry's assembler decodes into, and the server's own bookkeeping.
struct LoggerEntry {
    LoggerEntry();
    LoggerEntry(const LoggerEntry&) = delete;
    LoggerEntry& operator=(const LoggerEntry&) = delete;

    // The fields the once-per-second check reads of every entry come first, so that a pass over
    // a quiet fleet touches one cache line of each.
    LoggerEntry* next = nullptr;
    LoggerEntry* previous = nullptr;  ///< kept by the table, for removal without a walk
    Step step = Step::Identify;       ///< where the conversation with the logger is
    /// Network engine: a store request whose answer moves this logger on is under way; until it
    /// is back the logger's step is neither resent nor answered again.
    bool storeBusy = false;
    /// Network engine: the connection has no verdict from the database yet (it may have told a
    /// serial number, forged or not). Until it has one it counts as unidentified and is closed at
    /// the identification deadline.
    bool awaitingVerdict = false;
    /// Network engine: one of many connections from its address within a minute; until it has a
    /// verdict its accept and close lines are summed up per address instead of written.
    bool quiet = false;
    bool reconfigPending = false;
    bool responseSeen = false;
    bool settingsChanged = false;
    bool uploadPending = true;
    std::int32_t retryCount = 0;
    std::int32_t pollInterval = 0;
    std::uint32_t requestTick = 0;
    std::uint32_t connectTick = 0;  ///< network: when the connection was accepted
    std::time_t lastStoreTime = 0;
    std::time_t lastSampleTime = 0;
    ConnectionContext* connection = nullptr;

    LoggerRecord record;
    sockaddr_in peerAddress{};
    ResponseDecoder decoder{record};
    protocol::FrameAssembler assembler{&decoder};
    std::int32_t linkType = 0;
    /// Serial engine: the last current reading, kept while an upload fills sampleBuffer, so that
    /// an upload given up leaves the record period a reading to store.
    protocol::Sample currentReading{};
    std::int32_t loggerId = -1;
    char alarmPhones[5][20] = {};
    std::uint8_t desiredWorkState = 0;
    const DeviceTable* table = nullptr;  ///< the table that holds the entry
    std::size_t tableSlot = 0;           ///< its place in the table's slots
};

/// A copy of the entry's current reading and of what its alarm evaluation needs, taken under the
/// table lock so that the evaluation runs after the lock is released.
struct ObservedReading {
    std::string serialNumber;
    std::u16string name;
    int recordFormat = 0;
    std::time_t time = 0;
    std::array<std::int32_t, 4> values{};
    std::array<ChannelRecord, 4> channels{};
    std::int32_t alarmBits = 0;

    /// Hands the reading to the observer; the logger's new alarm state. Alarm rows go to
    /// `ordered`, the queue of the engine's writes about this logger.
    std::int32_t evaluate(SampleObserver& observer, StoreQueue& ordered) const;
};
/// The entry must hold a reading (sampleCount of at least 1).
ObservedReading observedReadingOf(const LoggerEntry& e);

/// The valid samples of the entry's sampleBuffer, for an insert on a store thread.
std::vector<protocol::Sample> samplesOf(const LoggerEntry& e);

/// The record settings as the entry holds them, ready to be written into the logger.
protocol::RecordParams recordParamsOf(const LoggerEntry& e);
/// The wireless settings to write: the alarm phones from the database, the rest as last read.
protocol::WirelessParams wirelessParamsOf(const LoggerEntry& e);

}  // namespace quenwick
