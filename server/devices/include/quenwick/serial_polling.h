#pragma once
// The RS485 polling engine: one protocol step for one serial logger per pass, housekeeping for
// every serial logger and the database reloads between steps, recovery of a failed port.
//
// The polling thread owns the line and the entries' protocol state. It holds tableLock while it
// works the line and walks the table, and it never waits on the database: its reads (the
// configuration, the logger list, a logger's alarm phones) and its writes go to the engine's store
// queue, and the answers come back through a mailbox it looks at once a pass. A logger whose next
// step needs an answer waits for it in its own state while the other loggers are served. The
// store queue keeps the writes an outage meets and writes them, in order, once the database is
// back.

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/serial_port.h"
#include "quenwick/conversation.h"
#include "quenwick/device_table.h"
#include "quenwick/engine_environment.h"
#include "quenwick/engine_hooks.h"
#include "quenwick/store_queue.h"
#include "quenwick/store_session.h"

namespace quenwick {

struct LoggerEntry;

/// Longest wait for the response to one request.
inline constexpr std::uint32_t kResponseLimitMs = 5000;
/// Pause at the end of every pass.
inline constexpr std::uint32_t kPassPauseMs = 100;
/// Longest wait (engine time) of a logger for the store's answer: the word that its uploaded
/// package is stored, or its alarm phones. A package not confirmed by then keeps the logger's
/// history and is uploaded again later (a repeated package is stored once); phones not read by
/// then are the ones the logger last had.
inline constexpr std::uint32_t kStoreAnswerMs = 5000;

/// What the store thread tells the polling thread. Put by the store thread, taken by the polling
/// thread.
struct StoreAnswer {
    enum class Kind : std::uint8_t { Config, Loggers, Phones, Package };
    Kind kind = Kind::Config;
    std::string serialNumber;  ///< Phones, Package
    std::uint64_t token = 0;   ///< which request this answers
    /// Loggers: the list was read; Phones: they were read; Package: every reading is stored.
    bool ok = false;
    std::vector<DbRow> rows;          ///< Loggers
    std::vector<std::string> phones;  ///< Phones
};

/// The store thread's answers on their way to the polling thread.
class StoreAnswers {
public:
    void put(StoreAnswer answer) {
        std::lock_guard lock(lock_);
        answers_.push_back(std::move(answer));
    }
    /// Every answer so far, oldest first; never waits for one.
    std::deque<StoreAnswer> takeAll() {
        std::deque<StoreAnswer> out;
        std::lock_guard lock(lock_);
        out.swap(answers_);
        return out;
    }

private:
    std::mutex lock_;  ///< held only to move answers in or out
    std::deque<StoreAnswer> answers_;
};

/// The serial engine's own state: the line, its settings and the table of serial loggers.
struct SerialEngine {
    explicit SerialEngine(EngineEnvironment environment, LostLoggerNotice lostNotice = nullptr);
    ~SerialEngine();
    SerialEngine(const SerialEngine&) = delete;
    SerialEngine& operator=(const SerialEngine&) = delete;

    /// Opens the line named by the settings' serial port name at 19200 8N1; sets serialOk.
    bool open();
    /// Closes the line, writes what is still queued and empties the table. Only once the polling
    /// thread has ended.
    void close();
    /// Adds an entry for every serial logger row not yet in the table; the number added, or why
    /// the list cannot be loaded.
    platform::Result<int> loadLoggers();
    /// True when every write handed to the store so far is in the database (or was refused by
    /// it): nothing queued, running or held for the database's return.
    bool writesSettled();

    EngineEnvironment env;
    /// The start sequence's reads, before the polling thread runs.
    StoreSession store;
    /// Answers to the polling thread's reads and package writes.
    StoreAnswers answers;
    /// Every write of this engine, in the order it was made, and the polling thread's reads
    /// (after the writes posted before them). Writes that meet an outage are held with their
    /// original values and written when the database is back.
    StoreQueue writes;
    platform::SerialPort port;
    platform::SerialPortSettings settings;
    DeviceTable table;  ///< guarded by tableLock
    /// Held by the polling thread for a step and for the walk over the table, never across a
    /// database call; other threads only look at the table, and do not wait for it.
    std::mutex tableLock;
    LostLoggerNotice lostNotice = nullptr;
    /// The polling thread's sign of life, for the watchdog.
    ThreadProgress progress;
    /// Passes that served a logger, and their wall time together in microseconds (the pause
    /// after each pass not counted); read by the metrics.
    std::atomic<std::uint64_t> stepCount{0};
    std::atomic<std::uint64_t> stepMicrosTotal{0};
};

/// What the polling loop keeps between passes. Owned by the polling thread.
struct SerialPollState {
    /// Serial number of the entry served by the previous pass; empty when that pass served none.
    std::string lastServed;

    /// A logger waiting for the store's answer before its next step.
    struct Waiting {
        enum class For : std::uint8_t {
            Phones,       ///< its alarm phones are being read
            PhonesReady,  ///< read (or given up): the step goes out on the logger's next turn
            Package,      ///< the store's word on its uploaded package
        };
        For what = For::Phones;
        std::uint64_t token = 0;
        std::uint32_t since = 0;  ///< engine tick of the request
    };
    std::map<std::string, Waiting> waiting;  ///< by serial number
    std::uint64_t lastToken = 0;
    bool configAsked = false;   ///< a configuration reload is on its way
    bool loggersAsked = false;  ///< a logger list read is on its way
    /// Edit confirmations handed to the store so far; a list read that an edit's confirmation did
    /// not precede may still show the edit as pending, and is not applied.
    std::uint64_t configsDone = 0;
    std::uint64_t configsDoneAtListRead = 0;
};

/// Runs until stopRequested is set.
void SerialPollingThread(SerialEngine& serial);

/// One iteration of the polling loop: recovers the line when serialOk is false, otherwise makes
/// one pass. Returns false once stopRequested is seen after a step.
bool SerialPollOnce(SerialEngine& serial, SerialPollState& state);

}  // namespace quenwick
