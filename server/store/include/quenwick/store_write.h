#pragma once
// A write that the server must not lose: plain data, so that it can wait in memory for the
// database, be kept in the journal across a restart and be written later with the values of the
// moment it was made.
//
// Readings and alarm rows carry a batch number: they go into the database in one transaction
// with a marker row of that number, so a batch whose commit reached the database but whose reply
// did not is recognised and not stored twice. The logger updates are keyed by logger and kind: a
// newer one makes an older one that still waits unnecessary.

#include <netinet/in.h>

#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"
#include "protocol/samples.h"
#include "quenwick/logger_record.h"

namespace quenwick {

class DbConnection;
class EventLog;
struct AdminRecipientRow;
struct AlarmEmailInsert;

enum class WriteKind : std::uint8_t {
    Readings = 1,        ///< samples of one logger into to_info
    AlarmRows = 2,       ///< one alarm e-mail row per area that lists the logger
    Offline = 3,         ///< the logger's reading time reset
    Identity = 4,        ///< model, firmware, type and address
    RecordParams = 5,    ///< record settings as read from the logger
    WirelessParams = 6,  ///< wireless settings as read from the logger
    FrameCounts = 7,     ///< offsets, records held and capacity
    LiveReading = 8,     ///< the current reading
    ConfigDone = 9,      ///< the logger took the edited settings
    Holding = 10,        ///< this server holds the logger's connection (subject: the server)
};

struct StoreWrite {
    WriteKind kind = WriteKind::Readings;
    std::string serialNumber;
    /// Readings and alarm rows: the marker that makes a retry harmless.
    std::uint64_t batch = 0;
    /// Readings; LiveReading: the one current sample.
    std::vector<protocol::Sample> samples;
    /// The logger's state for the update kinds.
    std::shared_ptr<const LoggerState> state;
    /// Identity: the IPv4 address in network order.
    std::uint32_t address = 0;
    /// AlarmRows: the alarm time, the subject and the HTML body. Offline: the subject is the
    /// name of the server that lost the logger, or empty.
    std::int64_t alarmTime = 0;
    std::string subject;
    std::string content;

    static StoreWrite readings(std::string_view serialNumber,
                               std::vector<protocol::Sample> samples);
    /// An uploaded package: its batch number follows from its content, so the same package
    /// uploaded again after a reply that never came is recognised.
    static StoreWrite upload(std::string_view serialNumber, std::vector<protocol::Sample> samples);
    static StoreWrite alarmRows(std::string_view serialNumber, std::time_t time,
                                std::string subject, std::string content);
    /// With server, the mark is left out when another server holds the logger by then.
    static StoreWrite offline(std::string_view serialNumber, std::string_view server = {});
    static StoreWrite configDone(std::string_view serialNumber);
    /// Recorded for the other servers sharing the database; tried once (postAttempt).
    static StoreWrite holding(std::string_view serialNumber, std::string_view server);
    /// One of the kinds that carry the logger's state (Identity, RecordParams, WirelessParams,
    /// FrameCounts, LiveReading); a LiveReading without a current sample gives nullopt.
    static std::optional<StoreWrite> update(WriteKind kind, const LoggerRecord& logger,
                                            in_addr address = {});

    /// Rows that count against the bound of held writes: readings and alarm rows. An update is
    /// replaced by the next one of its logger and kind, so it takes no share of the bound.
    std::size_t countedRows() const;
    /// True for the kinds that a newer write of the same logger and kind replaces.
    bool replaceable() const;
    /// True for the kinds that can go into the database in one transaction with others (readings
    /// and the logger's updates): a fleet's writes then cost one commit, not one each.
    bool groupable() const;
    bool sameKey(const StoreWrite& other) const {
        return kind == other.kind && serialNumber == other.serialNumber;
    }

    /// The journal's form: a byte string that decode reads back.
    std::string encode() const;
    static std::optional<StoreWrite> decode(std::string_view bytes);
};

/// What became of a write.
enum class WriteOutcome {
    Stored,  ///< in the database (or found there from an earlier attempt)
    Retry,   ///< the database is away or refused for now: hold it and try again
    Refused  ///< the database refuses this statement: trying again would not help
};

/// Errors that mean "not now": the connection went away (or is closed), the server is busy, a
/// lock or resource is short. Anything else is a refusal of the statement itself.
bool IsTransientDbError(int errorNumber);

/// What a failed write on db means: Retry when the error is transient or the connection is gone,
/// else Refused.
WriteOutcome FailureOutcome(const DbConnection& db, const platform::Error& error);

/// What became of one write, and the database's error when it was not stored.
struct WriteResult {
    WriteOutcome outcome = WriteOutcome::Stored;
    platform::Error error;  ///< set unless Stored
    std::size_t rows = 0;   ///< alarm rows: how many the change has, once Stored
};

/// Writes one held write on an open connection. Alarm rows log their own refusals in `log`.
WriteResult ExecuteWrite(DbConnection& db, EventLog& log, const StoreWrite& write);

/// Writes groupable writes in one transaction: all of them, or none and the first failure. A
/// group that failed tells nothing of which write the database refused; its writes are then
/// written one by one.
platform::Status ExecuteWriteGroup(DbConnection& db, std::span<const StoreWrite* const> writes);

inline constexpr int kMaxRecipientList = 2047;
inline constexpr int kMaxRecipients = 50;

/// Letters, digits, '-', '.' and '_' on both sides of the first '@'; either side may be empty.
bool IsValidEmailAddress(std::string_view address);

/// Appends to row's recipient lists the administrators of area areaId that alarm e-mail goes
/// to: a name, the area in their list, a valid address, at most kMaxRecipients, and only while
/// both lists stay within kMaxRecipientList. Returns how many were added.
int AddAreaRecipients(AlarmEmailInsert& row, const std::vector<AdminRecipientRow>& admins,
                      std::int32_t areaId);

/// The alarm e-mail rows of one change: one row per area that lists the logger, addressed to
/// that area's administrators (at most kMaxRecipients), all in one transaction with the marker
/// of batch. The result's rows tell how many rows the change has (0 for a logger in no area or
/// unknown to the front end).
WriteResult WriteAlarmRows(DbConnection& db, EventLog& log, std::string_view serialNumber,
                           std::time_t time, std::string_view subject, std::string_view content,
                           std::uint64_t batch);

}  // namespace quenwick
