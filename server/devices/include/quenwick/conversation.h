#pragma once
// The conversation the server holds with one logger, written once for both engines: the named
// steps, one row per step (request, expected response, log texts, refusal and time-out policy,
// store work), and pure decisions that turn an answer, a store's verdict or a time-out into the
// next action. The serial engine and the network engine only carry the bytes and run the store
// work; where they hold the conversation differently on purpose, that is a column of LinkPolicy.

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <span>
#include <string>

namespace quenwick {

struct LoggerEntry;

/// The steps of the conversation. An entry's step is the one it is at: the serial engine
/// performs it on the logger's next turn, the network engine has sent it and awaits the answer.
enum class Step : std::int8_t {
    Idle = -1,
    Identify,
    SetWorkState,
    SyncTime,
    ReadRecordParams,
    WriteRecordParams,
    ReadWirelessParams,
    WriteWirelessParams,
    ReadCurrentSample,
    UploadPackage,
    DeleteHistory,
};

/// The step's name as the tests and traces show it.
const char* stepName(Step step);

enum class Link : std::uint8_t { Serial = 0, Network = 1 };

/// Database work an accepted answer triggers; each engine runs it on its own store thread.
enum class StoreWork : std::uint8_t {
    None,
    Identity,        ///< the identity block (network: only for a logger the database knows)
    RecordParams,    ///< the record settings as read
    WirelessParams,  ///< the wireless settings as read
    ConfigDone,      ///< the front end's edit flag cleared
    CurrentReading,  ///< frame counts and the live reading; the reading goes to alarm evaluation
    Package,         ///< the package's readings; the upload goes on only once they are stored
};

/// The lines of one step on one link; null where the link logs nothing. Each is a format that
/// may name the logger (%s); the start line also takes the attempt, or for a package the
/// package number, the total and the attempt.
struct StepTexts {
    const char* start;
    const char* accepted;
    const char* refused;
    const char* timeout;
};

/// What the engine needs before the request can be built.
struct RequestInputs {
    std::tm localTime{};            ///< SyncTime: the server's local time, from the engine's clock
    std::uint16_t networkPort = 0;  ///< WriteWirelessParams: the port loggers connect to
};

/// One row of the conversation.
struct StepRow {
    Step step;
    std::uint8_t requestCode;
    StepTexts texts[2];  ///< by Link
    /// Serial: three time-outs in a row send the logger back to Identify.
    bool fallsBackOnTimeout;
    StoreWork store;
    /// The request carries the areas' alarm phones and the network port as the database has them
    /// now: the engine reads them, without holding its table, before the request is built.
    bool readsAlarmPhones;
    /// Writes the step's request into out (at least protocol::kMaxRequestLength bytes).
    std::size_t (*build)(LoggerEntry& e, std::span<std::uint8_t> out, const RequestInputs& in);

    std::uint8_t responseCode() const { return static_cast<std::uint8_t>(requestCode + 1); }
};

/// The row of a step; Idle has none (null).
const StepRow* rowOf(Step step);

/// Where the engines differ on purpose.
struct LinkPolicy {
    Link link = Link::Serial;
    /// The logger's clock is set after its work state: always on the bus, by TIMESYNC on TCP.
    bool syncTime = true;
    /// Refusals in a row that close the connection; 0: a refused step is simply tried again on
    /// the logger's next turn (the bus, which cannot close anything).
    int refusalLimit = 0;
    /// Packages asked for beyond the pending count the logger reports.
    int extraPackages = 0;
    /// Identification waits for the database's word that the logger is one of ours; a logger
    /// that is not, or that refuses to say who it is, is turned away (TCP, open to anyone). The
    /// bus polls only loggers the database listed.
    bool identityNeedsRow = false;
    /// Where the conversation goes once the history is deleted.
    Step afterDelete = Step::Idle;
    /// A stored package resets the retry count (TCP) or leaves it (the bus).
    bool packageResetsRetries = false;
    /// Colour of a refusal line.
    std::uint32_t refusalColour = 0;
};
LinkPolicy serialPolicy();
LinkPolicy networkPolicy(bool timeSync);

/// Time-outs and refusals in a row after which a logger is reported lost, and (network) dead.
inline constexpr int kLostAfter = 5;
inline constexpr int kDeadAfter = 10;
/// Time-outs in a row after which a read or write step falls back to Identify (serial).
inline constexpr int kReconnectAfter = 3;
/// Refusals in a row after which a network logger is disconnected.
inline constexpr int kRefusalLimit = 3;

/// What the engine does next.
struct Action {
    enum class Kind : std::uint8_t {
        Send,   ///< the entry is at `next`: its request goes out (serial: on its next turn)
        Await,  ///< the entry is at `next`, but nothing is sent now
        Stay,   ///< the step is unchanged (serial: tried again; network: resent by the check)
        WaitForStore,  ///< run `store`; its verdict goes to onStored before anything else happens
        Idle,          ///< the conversation is over for now
        Drop,          ///< close the connection and forget the logger
    };
    Kind kind = Kind::Stay;
    Step next = Step::Idle;
    StoreWork store = StoreWork::None;  ///< posted before the action is carried out
    const char* line = nullptr;         ///< logged first; a format that may name the logger (%s)
    std::uint32_t colour = 0;
    bool reportLost = false;  ///< this time-out made the logger lost: queue the notice once
    bool dead = false;        ///< network: the logger is given up after kDeadAfter time-outs

    bool operator==(const Action&) const = default;
};

/// The first step after identification (or a settings edit of an idle logger, with
/// reconfigPending set): the work state, the clock, then reading or writing the settings.
Step firstSettingsStep(const LoggerEntry& e, const LinkPolicy& policy);
/// Where an idle logger whose settings the front end edited starts (reconfigPending is set).
Step settingsEditStep(const LoggerEntry& e);
/// The step that follows the entry's accepted step, from the entry's flags alone.
Step stepAfter(const LoggerEntry& e, const LinkPolicy& policy);

/// An answer to the entry's step has arrived (already decoded into the entry when accepted).
/// Updates the entry's counters and flags; the engine applies the step and carries out the rest.
Action onResponse(LoggerEntry& e, bool accepted, const LinkPolicy& policy);
/// The store's verdict on the work of a WaitForStore: Identify (the logger's row was found and
/// applied) or UploadPackage (every reading is stored).
Action onStored(LoggerEntry& e, bool stored, const LinkPolicy& policy);
/// No answer in time: the serial engine's response limit, the network check's resend period.
Action onTimeout(LoggerEntry& e, const LinkPolicy& policy);

/// The start line of the entry's step on the link, ready to log; empty when there is none.
std::string startLine(const LoggerEntry& e, Link link);

/// Applies an action's step change to the entry (Send, Await, Idle).
void applyStep(LoggerEntry& e, const Action& action);

}  // namespace quenwick
