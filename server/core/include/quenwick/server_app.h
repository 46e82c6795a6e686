#pragma once
// The server's single core object. Every thread gets a reference to it.
//
// It holds what every part of the server shares: paths, settings, the clock, the event log and the
// flags that threads read across. The engines keep their own devices and tables; the composition
// root owns them and hands each engine what it uses.
//
// Lock order: an engine's table lock may be held while taking the event log's own lock, that
// engine's poolLock or the local-time conversion lock of platform/local_time.h; the event log's
// lock may be held while taking the conversion lock. No other nesting.

#include <atomic>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "platform/clock.h"
#include "quenwick/event_log.h"
#include "quenwick/thread_progress.h"

namespace quenwick {

/// Where the server keeps its files: next to the executable, or the --home directory.
struct AppPaths {
    std::string executablePath;
    std::string directory;  ///< program directory, no trailing '/'
    std::string settingsPath;
    std::string logDirectory;
    std::string warningSoundPath;

    /// Fills every path from the program directory.
    static AppPaths forDirectory(const std::string& directory, const std::string& executable);
    /// The program directory is homeOption when given, else $QUENWICK_HOME when set, else the
    /// folder of the running executable, unless that is the system's program folder: an
    /// installed program keeps its files in the user's data folder instead.
    static AppPaths locate(const std::string& homeOption);
    /// The user's data folder for an installed program: $XDG_DATA_HOME/quenwick, else
    /// $HOME/.local/share/quenwick; empty when neither variable is set.
    static std::string userDataDirectory(const char* xdgDataHome, const char* home);
    /// Whether a folder is where installed programs live, not a folder of the program's own.
    static bool isSystemProgramFolder(const std::string& directory);
};

/// A folder from the settings with each backslash read as '/'; a relative one is taken from the
/// program directory.
std::string resolveProgramPath(const AppPaths& paths, const std::string& configured);

/// A host and a port as the resolver takes them: "127.0.0.1", "::1", a name.
struct HostPort {
    std::string host;
    std::uint16_t port = 0;
    bool operator==(const HostPort&) const = default;
};

struct DatabaseSettings {
    /// One address, or a list ("node1:3306,node2:3306") tried in turn: several database servers
    /// of one cluster. An entry without a port uses `port`.
    std::string host = "localhost";
    std::uint16_t port = 3306;
    std::string user = "root";
    std::string password;
    std::string dbName = "quenwick";
    /// Local service the database must run as; empty skips the check (a remote database).
    std::string service = "MySQL";
};

inline constexpr std::int32_t kSystemChooses = static_cast<std::int32_t>(0x80000000u);

struct WindowLayout {
    std::int32_t left = kSystemChooses, top = kSystemChooses;
    std::int32_t width = kSystemChooses, height = kSystemChooses;
    std::int32_t show = 1;
    std::int32_t columnWidth[3] = {180, 100, 600};
};

struct SystemSettings {
    /// Toggled by the window while the network worker reads it.
    std::atomic<bool> timeSync{false};
    std::string pdfPath = "../ZUDEzodir/WWW/PDF";
    std::string internetIp;
    /// What Log/ keeps of the saved event log: at most this many MB, none older than this many
    /// days (0: no bound). Read only: the settings file carries them when an administrator adds
    /// them.
    std::uint32_t logMaxMegabytes = 256;
    std::uint32_t logMaxDays = 90;
    /// The bound of each journal of writes held for the database (oldest dropped beyond it).
    std::uint32_t journalMaxMegabytes = 64;
    /// How long a queued e-mail or report task taken by this server stays its own: a server that
    /// died with one in hand leaves it to the others after this many seconds. Read only.
    std::uint32_t claimLeaseSeconds = 120;
};

struct SmtpSettings {
    std::string server;
    std::uint16_t port = 25;
    std::string account;
    std::string password;
    bool ssl = false;
};

/// Whether the database answers, as the threads that use it find out. The start and the end of an
/// outage are each logged once, whichever thread sees them first.
class DatabaseStatus {
public:
    explicit DatabaseStatus(EventLog& log) : log_(log) {}
    /// A connection could not be opened: logs "Database unreachable: <text>" in red unless the
    /// outage is already known.
    void unreachable(std::string_view clientError);
    /// A connection was opened: ends a known outage with a green line.
    void reachable();
    /// Writes held for the database's return overflowed their bound: the oldest rows went.
    void droppedWhileUnreachable(std::size_t rows);
    /// The server stopped while writes were still held for the database's return; journalled:
    /// they wait in the journal for the next start.
    void unstoredAtStop(std::size_t rows, std::size_t writes, bool journalled);
    /// A statement took ms, longer than a write should: logs "Database slow" once until it
    /// recovers.
    void slow(std::uint32_t ms);
    /// A statement took its usual time again: ends a known slow spell with a green line.
    void notSlow();
    /// Where the store threads report what became of their writes.
    EventLog& log() { return log_; }
    bool down() const { return down_.load(); }
    /// What the last statement on any store connection found: a connection that opens is no
    /// proof that the database answers (a cluster node outside its primary component, a server
    /// that has run out of connections or space).
    void statementFailed() {
        if (!failing_.load(std::memory_order_relaxed))
            failing_.store(true, std::memory_order_relaxed);
    }
    void statementSucceeded() {
        if (failing_.load(std::memory_order_relaxed))
            failing_.store(false, std::memory_order_relaxed);
    }
    /// Reachable, and the last statement did not fail for want of the database.
    bool up() const { return !down_.load() && !failing_.load(std::memory_order_relaxed); }

private:
    EventLog& log_;
    std::mutex lock_;
    std::atomic<bool> down_{false};
    std::atomic<bool> slow_{false};
    std::atomic<bool> failing_{false};
};

inline constexpr const char* kDatabaseRestoredText = "Database connection restored.";

/// What a front end (window or terminal) learns from the core. Called from any thread; an
/// implementation forwards to its own thread and never blocks.
class ServerSink {
public:
    virtual ~ServerSink() = default;
    virtual void logChanged() {}
    virtual void serialStatusChanged() {}
    virtual void networkStatusChanged() {}
    virtual void alarmRaised() {}
    /// Called once at shutdown on the supervising thread: a front end with a window fills in its
    /// placement and column widths and returns true; WINDOW is written only then.
    virtual bool windowPlacement(WindowLayout& layout) {
        (void)layout;
        return false;
    }
};

struct ServerApp {
    ServerApp(AppPaths paths, platform::Clock& clock = platform::systemClock());
    ~ServerApp();
    ServerApp(const ServerApp&) = delete;
    ServerApp& operator=(const ServerApp&) = delete;

    AppPaths paths;
    platform::Clock& clock;
    /// [SYSTEM] NAME: what this server is called among the servers sharing its database (in its
    /// claims of queued work, its holdings of loggers, its log, status and metrics); the host
    /// name unless the settings give one. Written before the threads start, then read only.
    std::string serverName;
    ServerSink* sink = nullptr;  ///< set before start-up, never changed while threads run

    std::thread serialThread, acceptThread, emailThread, reportThread;
    /// Set by each supervised thread as its last act, so that supervision can join it without
    /// blocking. The network worker thread is ended and joined by the accept thread.
    std::atomic<bool> serialThreadEnded{false}, acceptThreadEnded{false}, emailThreadEnded{false},
        reportThreadEnded{false};
    /// Signs of life of the e-mail and report threads, for the watchdog.
    ThreadProgress emailProgress, reportProgress;
    /// Calendar time of the last warning sound; supervising thread only.
    std::time_t lastWarningTime = 0;

    std::atomic<bool> autoScroll{true};
    std::atomic<bool> stopRequested{false};
    /// A stop signal arrived while the server was starting: the database wait ends at once. Set
    /// from a signal handler; the stop itself still goes through requestStop once the engines
    /// run, so that it is logged like any other.
    std::atomic<bool> startInterrupted{false};
    std::atomic<bool> serialOk{false};
    std::atomic<bool> networkOk{false};
    std::atomic<bool> alarmActive{false};

    std::atomic<std::int32_t> recordPeriod{60};
    std::string serialPortName = "COM1";  ///< written at start-up and by the polling thread
    std::mutex serialPortNameLock;        ///< guards serialPortName after start-up
    std::atomic<std::uint16_t> networkPort{7788};

    EventLog log;
    DatabaseStatus databaseStatus{log};

    DatabaseSettings database;
    WindowLayout window;
    SystemSettings system;
    SmtpSettings smtp;  ///< guarded by smtpLock
    /// [METRICS] LISTEN: where the metrics endpoint listens; empty: there is none.
    std::string metricsListen;
    /// [NETWORK] LISTEN: the address network loggers reach this server on, when it is not every
    /// address at the database's port (several servers on one host, or behind a balancer). The
    /// port written into the loggers stays the database's. Empty: the database's port.
    std::string networkListen;
    /// [SERIAL] ENABLED: false keeps this server off the serial line and its loggers (on a site
    /// with several servers, only one has the line).
    bool serialEnabled = true;

    /// Calendar time the core object was made, for the uptime the metrics report.
    std::time_t startTime = 0;
    /// What the e-mail and report threads have done since the start, for the metrics.
    std::atomic<std::uint64_t> emailsSent{0}, emailsFailed{0};
    std::atomic<std::uint64_t> reportsFinished{0}, reportsFailed{0};

    std::mutex smtpLock;

    /// Run by the shutdown once every supervised thread has ended: closes the engines' devices
    /// and empties their tables. Set by the composition root before the threads start.
    std::function<void()> closeEngines;

    /// Request stop: logs "Safe existing..." and sets stopRequested.
    void requestStop();
    /// Sets stopRequested and joins every supervised thread that is still running.
    void joinThreads();
    std::string currentSerialPortName();
};

/// The longest server name, in bytes: the server tables of the database hold no more.
inline constexpr std::size_t kMaxServerNameBytes = 64;

/// The machine's host name; "quenwick" when it has none.
std::string localHostName();

/// Local calendar fields of t (platform::toLocalTime). False, with the fields zeroed, when the
/// conversion fails.
bool toLocalTime(std::time_t t, std::tm& out);
/// The calendar time of local calendar fields (daylight saving found by the conversion),
/// serialised with every other conversion of the process.
std::time_t fromLocalTime(std::tm local);

}  // namespace quenwick
