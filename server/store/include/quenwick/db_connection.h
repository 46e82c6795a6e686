#pragma once
// A connection to the database and every statement the server sends.
//
// The store threads each keep one open for as long as the database answers (StoreSession opens
// it again after a loss); the start-up steps open one for a burst of operations and let it close.
// A failed Open means: skip that burst. A DbConnection belongs to one thread; it is never shared.
//
// Texts going into statements and coming out of results are UTF-8; every text placed between
// quotes is escaped on this connection first, and a statement with a text that cannot be
// escaped is not sent: its operation fails. Failures are results, never exceptions: a failed
// call gives a platform::Error whose code is the client library's error number (or one of the
// connection's own negative codes below) and whose message is the library's text.

#include <atomic>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <netinet/in.h>

#include "platform/result.h"
#include "protocol/samples.h"
#include "quenwick/logger_record.h"
#include "quenwick/server_app.h"

struct st_mysql;  // the client library's connection handle (MYSQL)

namespace quenwick {

struct EngineSettings;
class DatabaseStatus;

/// One column of a result row; nullopt for NULL.
using DbField = std::optional<std::string>;
using DbRow = std::vector<DbField>;

// clang-format off
/// Column positions shared by the serial and the network logger selects.
enum LoggerColumn : std::size_t {
    kLogId, kLogCheck, kLogName, kLogRefresh, kLogInt, kLogNum, kLogTempUnit,
    kLogOneHigh, kLogOneLow, kLogTwoHigh, kLogTwoLow, kLogThrHigh, kLogThrLow, kLogFourHigh, kLogFourLow,
    kLogStartMode, kLogStopMode, kLogUpload, kLogTimeInterval, kLogAlarm, kLogPrint,
    kLogAlarmInterval, kLogAlarmDelay, kLogApn, kLogServerAddress, kLogRecord, kLogDerviceIp, kLogState,
    kLogOneUs, kLogTwoUs, kLogThrUs, kLogFourUs,
    kLogOneType, kLogTwoType, kLogThrType, kLogFourType,
    kLogSn,
    kLoggerColumnCount
};
// clang-format on

/// Field index of a row; a missing field reads as NULL.
const DbField& columnOf(const DbRow& row, std::size_t index);

/// Not NULL and not empty.
bool isPresent(const DbField& field);
/// Leading decimal integer (after blanks, with sign); 0 when there is none or the field is NULL.
std::int32_t fieldToInt(const DbField& field);
/// Leading real number; 0 when there is none or the field is NULL.
double fieldToReal(const DbField& field);

/// Connection errors that mean "no server answers there yet": the server refused or is not
/// listening on TCP, or the local socket is missing. Start-up keeps retrying on these.
inline constexpr int kErrorCannotConnect = 2003;
inline constexpr int kErrorLocalSocket = 2002;
/// Failures the connection finds itself, before or instead of the database. Negative, so that
/// they never meet the client library's numbers.
inline constexpr int kErrorNotOpen = -1;      ///< closed, or lost by an earlier statement
inline constexpr int kErrorNotEscaped = -2;   ///< a text could not be escaped: nothing was sent
inline constexpr int kErrorBadSettings = -3;  ///< Open: a setting too long, no usable address
inline constexpr int kErrorNotClaimed = -4;   ///< another server holds the item, or it is done
/// Each settings text must fit a 64-byte buffer with its terminator.
inline constexpr std::size_t kMaxSettingBytes = 63;

/// True when the comma-separated list holds value; each piece is read as a leading integer
/// (a piece without digits counts as 0, so an empty list holds 0).
bool IdListContains(std::string_view list, std::int32_t value);

/// The logger row found by serial number, for alarm e-mail.
struct LoggerLookup {
    std::int32_t logId = 0;
    std::string name;  ///< log_name, at most 31 bytes in its GBK form
};

/// An area that lists a logger.
struct LoggerArea {
    std::int32_t areaId = 0;
    std::string areaName;  ///< at most 11 bytes in its GBK form
};

/// One row of the administrators select used to address alarm e-mail.
struct AdminRecipientRow {
    DbField name, mobile, email, group;
};

/// One alarm e-mail row as the alarm evaluation queues it. Texts are unescaped.
struct AlarmEmailInsert {
    std::time_t alarmTime = 0;
    std::string serialNumber;
    std::string logName;
    std::string areaName;
    std::string description;     ///< the e-mail subject
    std::string receiverEmails;  ///< addresses, each followed by CR LF
    std::string receiverNames;   ///< names in the same order, each followed by CR LF
    std::string content;         ///< the HTML body
};

/// The next unsent alarm e-mail.
struct PendingAlarmEmail {
    DbField id, receiverEmails, receiverNames, description, content;
};

/// An administrator for the test e-mail.
struct TestRecipientRow {
    DbField name, email;
};

/// The next pending report task joined with its logger row.
struct PendingPdfTask {
    DbField id, serialNumber, startTime, endTime, logName;
    DbField unit[4];
    DbField temperatureUnit;
};

/// Why a report task failed. The front end's task table has no place for it: it is kept in a
/// table of the servers' own, beside the task, for the console to say it.
enum class PdfTaskFailure : std::int32_t {
    MissingFields = 1,  ///< the task lacks its period, or its logger a temperature unit
    ReadFailed = 2,     ///< the period's readings could not be read
    NoReadings = 3,     ///< the period holds no reading
    WriteFailed = 4,    ///< the file could not be written
};

/// One reading of a report period.
struct ReportReading {
    DbField time;
    DbField channel[4];
};

/// Queued work that the servers sharing one database take in turn, one server per item.
enum class ClaimKind : std::int32_t {
    AlarmEmail = 1,  ///< a to_alarm_email row, by alarm_id
    PdfTask = 2,     ///< a to_pdf_task row, by pdf_id
};

/// Who takes queued work: this server's name and how long a claim of it holds.
struct Claimant {
    std::string server;
    std::int64_t leaseSeconds = 120;
};

/// How often a running server writes its heartbeat, and how old a heartbeat may be before the
/// server counts as gone (its loggers free): three heartbeats missed.
inline constexpr std::int64_t kServerHeartbeatSeconds = 10;
inline constexpr std::int64_t kServerGoneAfterSeconds = 3 * kServerHeartbeatSeconds;

class DbConnection {
public:
    DbConnection() = default;
    ~DbConnection() = default;  // the handle's owner closes it
    DbConnection(const DbConnection&) = delete;
    DbConnection& operator=(const DbConnection&) = delete;
    DbConnection(DbConnection&&) = default;
    DbConnection& operator=(DbConnection&&) = default;

    // --- Connection ---

    /// Closes any open handle and connects to the first address of settings.host that serves
    /// statements, starting where the process's last connection succeeded. A failure carries
    /// the client library's error of the last address tried, or kErrorBadSettings when no
    /// attempt could be made (a setting longer than 63 bytes, a host that is not an address).
    platform::Status Open(const DatabaseSettings& settings);
    /// Closing a closed connection does nothing.
    void Close();
    bool isOpen() const { return handle_ != nullptr; }
    /// The node this connection reached refused a statement because it is outside its cluster's
    /// primary component. The failure counts as the statement's own (held and retried, like a
    /// lock wait), and the owner opens a new connection before the next use: that one tries the
    /// next address first.
    bool reopenWanted() const { return reopenWanted_; }
    /// Tells status what statements say of the database: one that fails because the database
    /// cannot serve it marks it failing, a select that returns rows clears that (so does a write
    /// the store queue saw through; a bare statement's success proves little, as a rollback
    /// after a failed insert succeeds).
    void reportOutcomesTo(DatabaseStatus* status) { outcomes_ = status; }
    /// Whether the table is there, its name compared without case. A look-up that fails reads
    /// as absent: the statement that then creates the table fails too, and says why.
    bool TableExists(std::string_view name);

    // --- Raw statements (for the operations below and for test set-up) ---

    /// Escapes text for a quoted literal with this connection's character set; fails when the
    /// connection is closed or the client library refuses. A statement must then not be run.
    platform::Result<std::string> escape(std::string_view text);
    /// Runs a statement and discards any result.
    platform::Status execute(std::string_view statement);
    /// Runs a select; fails when the statement failed or gave no result set.
    platform::Result<std::vector<DbRow>> select(std::string_view statement);
    /// Runs a select and hands each row to onRow as it arrives from the server, without holding
    /// the whole result; onRow returning false stops the walk (the rest is read and dropped).
    /// Fields are valid only during the call; nullopt for NULL.
    using RowFields = std::span<const std::optional<std::string_view>>;
    platform::Status selectEach(std::string_view statement,
                                const std::function<bool(RowFields)>& onRow);
    /// Rows changed by the last statement.
    std::uint64_t affectedRows() const;

    // --- Configuration ---

    /// Applies soft_recorde, soft_web_com and soft_com of to_config; true when one was applied.
    bool LoadConfig(const EngineSettings& settings);
    bool LoadConfig(ServerApp& app);
    /// Refreshes networkPort from soft_web_com; unchanged when absent.
    void LoadNetworkPort(std::atomic<std::uint16_t>& networkPort);

    // --- Logger list and settings ---

    /// Every serial logger row (comm type 0), columns in LoggerColumn order.
    platform::Result<std::vector<DbRow>> SelectSerialLoggers();
    /// The network row (comm type 1) of a serial number, columns in LoggerColumn order up to
    /// kLogSn; nullopt when there is none.
    platform::Result<std::optional<DbRow>> SelectNetworkLogger(std::string_view serialNumber);
    /// Serial numbers of the network loggers whose settings were edited (log_check set), in one
    /// query for the whole fleet.
    platform::Result<std::vector<std::string>> SelectEditedNetworkLoggers();
    /// The mobile numbers of the areas that list loggerId, at most 5, each at most 19 bytes.
    platform::Result<std::vector<std::string>> SelectAlarmPhones(std::int32_t loggerId);

    // --- Logger state written back ---

    /// Every logger starts without a current reading.
    platform::Status ResetAllReadingTimes();
    /// Every logger that no other live server holds (see HoldLogger) starts without a current
    /// reading: a server that starts must not show another's loggers offline. The serial
    /// loggers are held, all together, by a live server that has the serial line open. A server
    /// whose heartbeat is older than liveSince is gone and its loggers free; so are self's own.
    platform::Status ResetUnheldReadingTimes(std::string_view self, std::time_t liveSince);
    /// Marks one logger offline.
    platform::Status ResetReadingTime(const LoggerRecord& logger);
    platform::Status ResetReadingTime(std::string_view serialNumber);
    /// Model, firmware, logger type and the IPv4 address it connected from.
    platform::Status StoreDeviceIdentity(const LoggerRecord& logger, const in_addr& address);
    /// Record settings as read from the logger; left alone while log_check is set. The name
    /// is cut to 19 bytes of its GBK form.
    platform::Status StoreRecordParams(const LoggerRecord& logger);
    /// Offsets, records held and capacity reported with a current sample.
    platform::Status StoreFrameCounts(const LoggerRecord& logger);
    /// The last sample of sampleBuffer as the logger's live reading.
    platform::Status StoreLiveReading(const LoggerRecord& logger);
    /// Wireless settings as read from the logger; left alone while log_check is set.
    platform::Status StoreWirelessParams(const LoggerRecord& logger);
    /// What the updates of a logger's row write: one of the five above.
    enum class LoggerUpdate { Identity, RecordParams, WirelessParams, FrameCounts, LiveReading };
    /// One logger's row for StoreLoggerUpdates. Identity: the address it connected from.
    /// LiveReading: the sample (required).
    struct LoggerUpdateRow {
        const LoggerState* logger = nullptr;
        in_addr address{};
        const protocol::Sample* sample = nullptr;
    };
    /// The same update of many loggers, each serial number once, in one statement: every row
    /// takes its own values, as the calls above would have written them one by one.
    platform::Status StoreLoggerUpdates(LoggerUpdate kind, std::span<const LoggerUpdateRow> rows);
    /// The logger accepted the edited settings.
    platform::Status ClearConfigPending(const LoggerRecord& logger);
    platform::Status ClearConfigPending(std::string_view serialNumber);

    // --- Readings ---

    /// The first sampleCount samples of sampleBuffer into to_info, in order, as one multi-row
    /// insert. The number of rows inserted: all of them, or none and the insert's error.
    platform::Result<std::size_t> InsertReadings(const LoggerRecord& logger);
    /// The same for any samples of one logger; more than 1000 go in several inserts, and a
    /// failed one does not stop the others: the error of the first that failed comes back.
    platform::Result<std::size_t> InsertReadings(std::string_view serialNumber,
                                                 std::span<const protocol::Sample> samples);
    /// The samples and a marker row of batch in one transaction. Succeeds when they are stored now
    /// or were stored before under the same batch (the marker is there), so trying a batch again
    /// after a lost reply never stores its readings twice.
    platform::Status InsertReadingsBatch(std::string_view serialNumber,
                                         std::span<const protocol::Sample> samples,
                                         std::uint64_t batch);
    /// The readings of one logger in a group of writes, with the marker of its batch.
    struct ReadingsBatch {
        std::string_view serialNumber;
        std::span<const protocol::Sample> samples;
        std::uint64_t batch = 0;
    };
    /// Inside a transaction the caller holds (InTransaction): the batches not stored before, each
    /// with its marker, in as few inserts as their rows allow. A batch found stored, or given
    /// twice, is stored once.
    platform::Status InsertReadingsBatches(std::span<const ReadingsBatch> batches);
    /// Runs body inside one transaction and commits it when body succeeds; else rolls it back and
    /// hands on body's failure (or the commit's).
    platform::Status InTransaction(const std::function<platform::Status()>& body);
    /// Creates the marker table of stored batches when it is missing.
    platform::Status CreateBatchMarkers();
    /// Removes batch markers older than maxAgeSeconds (by the database's clock).
    platform::Status PruneBatchMarkers(std::int64_t maxAgeSeconds);

    // --- Servers sharing the database ---

    /// Creates the claim, server and holding tables when they are missing (InnoDB: a cluster
    /// replicates no other engine).
    platform::Status CreateServerTables();
    /// Takes an item for server until now + leaseSeconds, when no server (this one included)
    /// holds it with a lease that has not ended: one conditional update in autocommit, which counts
    /// only when it succeeded with one row (else kErrorNotClaimed). Any failure (a deadlock or a
    /// conflict with another node's update, a duplicate key, a lost connection) means "not
    /// mine": nothing may be done for the item then.
    platform::Status Claim(ClaimKind kind, std::int32_t item, const Claimant& by, std::time_t now);
    /// Moves the end of server's lease on the item to until; false when the claim is no longer
    /// server's (its lease ended and another took the item).
    bool RenewClaim(ClaimKind kind, std::int32_t item, std::string_view server, std::time_t until);
    /// Lets the item go, if server still holds it.
    bool ReleaseClaim(ClaimKind kind, std::int32_t item, std::string_view server);
    /// Removes claims whose lease ended before `before` (left by servers that died or by a
    /// release that failed).
    platform::Status PruneClaims(std::time_t before);
    /// Writes server's heartbeat, and whether it has the serial line open: its serial loggers
    /// are held without a holding each (one server has the line).
    platform::Status Heartbeat(std::string_view server, std::time_t now, bool serialOpen);
    /// Records that server holds the network logger's connection; the newest holder wins (a
    /// logger that moves to another server).
    platform::Status HoldLogger(std::string_view serialNumber, std::string_view server);
    /// Marks the logger offline, unless another server holds it now: a logger that moved
    /// stays online when the server it left sees the old connection end.
    platform::Status MarkOfflineUnlessHeldElsewhere(std::string_view serialNumber,
                                                    std::string_view server);
    /// Forgets the holding of the logger if it still names server.
    platform::Status ReleaseLogger(std::string_view serialNumber, std::string_view server);
    /// Forgets server: its holdings and its heartbeat (an orderly stop, or its own start).
    platform::Status ForgetServer(std::string_view server);
    /// Forgets server's holdings, keeping its heartbeat.
    platform::Status ReleaseAllLoggers(std::string_view server);

    // --- Alarm recipients and alarm e-mail ---

    /// The logger row of a serial number; nullopt when there is none.
    platform::Result<std::optional<LoggerLookup>> FindLogger(std::string_view serialNumber);
    /// Areas whose area_group lists logId, in result order, at most 256.
    platform::Result<std::vector<LoggerArea>> FindLoggerAreas(std::int32_t logId);
    /// Every administrator with name, mobile, e-mail and areas.
    platform::Result<std::vector<AdminRecipientRow>> SelectAlarmRecipients();
    /// Queues a row addressed to receiverEmails / receiverNames.
    platform::Status InsertAlarmEmail(const AlarmEmailInsert& row);
    /// Queues a row without recipients (ignores receiverEmails / receiverNames); never sent.
    platform::Status InsertAlarmEmailWithoutRecipients(const AlarmEmailInsert& row);
    /// The rows of one alarm change, with a marker row of batch, in one transaction: all or
    /// none, and never twice for the same batch. Succeeds when stored now or before.
    platform::Status InsertAlarmRowsBatch(const std::vector<AlarmEmailInsert>& rows,
                                          std::uint64_t batch);
    /// The first unsent row with both recipient lists present that no server holds under a
    /// claim whose lease runs past now; nullopt when none waits.
    platform::Result<std::optional<PendingAlarmEmail>> NextAlarmEmail(std::time_t now);
    /// Claims the row for `by` and then checks, on the claim's own connection, that the row is
    /// still unsent: a server that sent it released its claim only after storing the outcome.
    /// Succeeds only when both hold (else kErrorNotClaimed or the statement's error); a claim on
    /// a row found sent is let go again.
    platform::Status ClaimAlarmEmail(std::int32_t alarmId, const Claimant& by, std::time_t now);
    /// Result 1 sent or 2 failed, with the status text ("SUCCESS" or the mailer's error).
    platform::Status StoreAlarmEmailOutcome(std::int32_t alarmId, std::time_t sendTime,
                                            std::int32_t result, std::string_view status);
    /// Administrators whose address looks like an e-mail address.
    platform::Result<std::vector<TestRecipientRow>> SelectTestRecipients();

    // --- Reports ---

    /// The first pending task that no server holds under a claim whose lease runs past now.
    std::optional<PendingPdfTask> NextPdfTask(std::time_t now);
    /// As ClaimAlarmEmail, for a task still pending.
    bool ClaimPdfTask(std::int32_t pdfId, const Claimant& by, std::time_t now);
    /// Readings of serialNumber with startTime <= info_time <= endTime, in time order.
    platform::Result<std::vector<ReportReading>> SelectReportReadings(std::string_view serialNumber,
                                                                      std::int64_t startTime,
                                                                      std::int64_t endTime);
    bool StorePdfTaskOutcome(std::int32_t pdfId, std::int32_t progress, std::int32_t state,
                             std::time_t finishTime);
    /// Keeps why the task failed (detail cut to 255 bytes on a character boundary), replacing
    /// an earlier reason of the same task.
    platform::Status StorePdfTaskFailure(std::int32_t pdfId, PdfTaskFailure reason,
                                         std::string_view detail, std::string_view server,
                                         std::time_t when);

private:
    struct HandleCloser {
        void operator()(st_mysql* handle) const;
    };
    /// The failure of the last call, for its caller; a connection the server dropped is closed,
    /// so that its owner opens a new one.
    platform::Error noteFailure();
    void noteSuccess();
    platform::Status openAt(const DatabaseSettings& settings, const HostPort& address);
    /// Starts a transaction and inserts the marker of batch: true when it is new, false when the
    /// batch was stored before (the transaction is then rolled back).
    platform::Result<bool> beginBatch(std::uint64_t batch);
    platform::Status commitBatch();
    /// Rolls back after failed; hands failed on, as the rollback's own outcome says nothing of
    /// why the batch went wrong.
    platform::Error abandonBatch(platform::Error failed);

    std::unique_ptr<st_mysql, HandleCloser> handle_;
    DatabaseStatus* outcomes_ = nullptr;
    std::size_t address_ = 0;  ///< the entry of the address list this connection reached
    bool reopenWanted_ = false;
};

/// Start-up: service check (skipped when DatabaseSettings::service is empty), connection with
/// up to 60 s of retries every 2 s on app.clock, reading times reset, the server's own tables
/// created, to_area.area_group widened. On success db stays open for the loads that follow; a
/// failure is the service check's or the connection's (a later step that fails is logged).
platform::Status PrepareSchema(ServerApp& app, DbConnection& db);

/// The server's marker table of stored batches.
inline constexpr const char* kBatchMarkerTable = "to_store_batch";
/// The servers' tables: claims of queued work, heartbeats, holdings of network loggers.
inline constexpr const char* kClaimTable = "to_server_claim";
inline constexpr const char* kServerTable = "to_server";
inline constexpr const char* kHoldingTable = "to_server_holding";

}  // namespace quenwick
