#pragma once
// What a device engine uses of the server, handed to it by the composition root. An engine sees
// nothing else of the core object, so a test can build one beside a plain event log, a manual
// clock and database settings that point at a store that fails.

#include <array>
#include <atomic>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/clock.h"
#include "quenwick/event_log.h"
#include "quenwick/logger_record.h"
#include "quenwick/server_app.h"

namespace quenwick {

class StoreQueue;

/// Told of every current reading an engine decodes, after the engine has left its table lock.
/// Returns the logger's new alarm state. Called on the engine's thread; never blocks on the
/// database. `ordered` is the queue that takes the engine's writes about this logger (null: the
/// observer's own): rows derived from the reading go there, after the logger's earlier writes.
class SampleObserver {
public:
    virtual ~SampleObserver() = default;
    virtual std::int32_t observe(const std::tm& time, std::string_view serialNumber,
                                 std::u16string_view name, int recordFormat,
                                 const std::array<std::int32_t, 4>& values,
                                 const std::array<ChannelRecord, 4>& channels,
                                 std::int32_t alarmBits, StoreQueue* ordered) = 0;
};

/// The settings an engine reads while it runs. Written by the store's configuration loads.
struct EngineSettings {
    std::atomic<std::int32_t>& recordPeriod;
    std::atomic<std::uint16_t>& networkPort;
    /// The serial line's name; guarded by serialPortNameLock.
    std::string& serialPortName;
    std::mutex& serialPortNameLock;
    /// Toggled by the window while the network worker reads it.
    const std::atomic<bool>& timeSync;
    /// Address of the self-connect test; read-only once the engines run.
    const std::string& internetIp;
    /// Where the network engine listens instead of every address at networkPort ("HOST:PORT");
    /// empty: there. Read-only once the engines run.
    const std::string& networkListen;

    std::string currentSerialPortName() const {
        std::lock_guard lock(serialPortNameLock);
        return serialPortName;
    }
};

/// The journal folder under the program directory; empty when there is none.
inline std::string journalDirectoryOf(const AppPaths& paths) {
    return paths.directory.empty() ? std::string() : paths.directory + "/Journal";
}

struct EngineEnvironment {
    EventLog& log;
    platform::Clock& clock;
    const DatabaseSettings& database;
    DatabaseStatus& databaseStatus;
    EngineSettings settings;
    /// Set when the server stops; engines end their loops on it.
    const std::atomic<bool>& stopRequested;
    /// The engine's line state as the window shows it.
    std::atomic<bool>& serialOk;
    std::atomic<bool>& networkOk;
    /// The front end, or null when none listens; set before the engines start.
    ServerSink*& sink;
    /// Null when no one evaluates readings (tests of the engine alone).
    SampleObserver* samples = nullptr;
    /// Where the store queues keep the writes they hold across a restart; empty: no journal.
    std::string journalDirectory;
    /// The bound of each of those journals.
    std::uint64_t journalLimitBytes = 64ull * 1024 * 1024;
    /// This server's name, under which it records the network loggers it holds for the other
    /// servers sharing the database; empty: it records none. The core object's own: the
    /// settings name the server after the engines are made, before their threads start.
    const std::string& serverName;

    /// Everything from the core object; `samples` as given.
    static EngineEnvironment of(ServerApp& app, SampleObserver* samples = nullptr) {
        return EngineEnvironment{
            app.log,
            app.clock,
            app.database,
            app.databaseStatus,
            EngineSettings{app.recordPeriod, app.networkPort, app.serialPortName,
                           app.serialPortNameLock, app.system.timeSync, app.system.internetIp,
                           app.networkListen},
            app.stopRequested,
            app.serialOk,
            app.networkOk,
            app.sink,
            samples,
            journalDirectoryOf(app.paths),
            std::uint64_t{app.system.journalMaxMegabytes} * 1024 * 1024,
            app.serverName};
    }
};

}  // namespace quenwick
