#pragma once
// The server's single core object. Every thread gets a reference to it.
//
// Lock order: a table lock (serialTableLock, networkTableLock) may be held while taking logLock,
// poolLock or localTimeLock; logLock may be held while taking localTimeLock. No other nesting.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/clock.h"
#include "platform/serial_port.h"
#include "quenwick/device_table.h"
#include "quenwick/event_log.h"

namespace quenwick {

struct ConnectionPool;

/// Where the server keeps its files: next to the executable, or the --home directory.
struct AppPaths {
    std::string executablePath;
    std::string directory;  ///< program directory, no trailing '/'
    std::string settingsPath;
    std::string logDirectory;
    std::string warningSoundPath;

    /// Fills every path from the program directory.
    static AppPaths forDirectory(const std::string& directory, const std::string& executable);
};

struct DatabaseSettings {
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
    bool timeSync = false;
    std::string pdfPath = "../ZUDEzodir/WWW/PDF";
    std::string internetIp;
};

struct SmtpSettings {
    std::string server;
    std::uint16_t port = 25;
    std::string account;
    std::string password;
    bool ssl = false;
};

/// What a front end (window or terminal) learns from the core. Called from any thread; an
/// implementation forwards to its own thread and never blocks.
class ServerSink {
public:
    virtual ~ServerSink() = default;
    virtual void logChanged() {}
    virtual void serialStatusChanged() {}
    virtual void networkStatusChanged() {}
    virtual void alarmRaised() {}
};

struct ServerApp {
    ServerApp(AppPaths paths, platform::Clock& clock = platform::systemClock());
    ~ServerApp();
    ServerApp(const ServerApp&) = delete;
    ServerApp& operator=(const ServerApp&) = delete;

    AppPaths paths;
    platform::Clock& clock;
    ServerSink* sink = nullptr;  ///< set before start-up, never changed while threads run

    std::thread serialThread, acceptThread, workerThread, emailThread, reportThread;

    std::atomic<bool> autoScroll{true};
    std::atomic<bool> stopRequested{false};
    std::atomic<bool> serialOk{false};
    std::atomic<bool> networkOk{false};
    std::atomic<bool> alarmActive{false};

    std::atomic<std::int32_t> recordPeriod{60};
    std::string serialPortName = "COM1";  ///< written at start-up and by the polling thread
    std::mutex serialPortNameLock;         ///< guards serialPortName after start-up
    std::atomic<std::uint16_t> networkPort{7788};

    EventLog log;
    platform::SerialPort serialPort;
    DeviceTable serialTable;   ///< guarded by serialTableLock
    DeviceTable networkTable;  ///< guarded by networkTableLock

    DatabaseSettings database;
    WindowLayout window;
    SystemSettings system;
    platform::SerialPortSettings serialSettings;
    SmtpSettings smtp;  ///< guarded by smtpLock

    std::unique_ptr<ConnectionPool> connectionPool;  ///< its free list is guarded by poolLock

    std::mutex serialTableLock;
    std::mutex networkTableLock;
    std::mutex logLock;
    std::mutex smtpLock;
    std::mutex poolLock;

    /// Request stop: logs "Safe existing..." and sets stopRequested.
    void requestStop();
    std::string currentSerialPortName();
};

/// Local calendar fields of t, serialised by the process-wide localTimeLock. False, with the
/// fields zeroed, when the conversion fails.
bool toLocalTime(std::time_t t, std::tm& out);

}  // namespace quenwick
