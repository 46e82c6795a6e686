#pragma once
// The server's log: a bounded ring of coloured one-line messages, written to a file under Log/
// when it holds 8192 entries or on Save Log; the file is written outside the log's lock. Any
// thread appends; front ends learn of new lines through the sink and read copies.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/clock.h"

namespace quenwick {

class ServerSink;

enum LogSource : std::int32_t { LOG_SYSTEM = 0, LOG_SERIAL = 1, LOG_NETWORK = 2 };

inline constexpr std::uint32_t COLOR_PROGRESS = 0x8000;
inline constexpr std::uint32_t COLOR_FAILURE = 255;
inline constexpr std::uint32_t COLOR_LINK_FAULT = 128;

/// "System", "Serial(RS485)", "Network(TCP)".
const char* logSourceName(std::int32_t source);

struct LogEntry {
    std::time_t time = 0;
    std::uint32_t colour = 0;
    std::int32_t source = LOG_SYSTEM;
    bool hasText = false;  ///< a null text still makes an entry
    std::string text;      ///< UTF-8
};

/// A copy of the log's entries from one sequence number on. An entry's sequence number is its
/// place among every entry ever appended; the ring holds [firstHeld, first + entries.size()).
struct LogCopy {
    std::uint64_t firstHeld = 0;  ///< the oldest entry the ring still holds
    std::uint64_t first = 0;      ///< sequence number of entries[0]
    std::vector<LogEntry> entries;
};

/// The ring and everything about it are guarded by the log's own lock, which no caller ever
/// holds: readers take copies.
class EventLog {
public:
    static constexpr int kSlots = 16384;
    static constexpr int kSaveThreshold = 8192;
    static constexpr int kMaxText = 1023;
    /// Lines copied out of the ring at a time while a save writes them.
    static constexpr std::size_t kSaveSlice = 256;

    /// The log stamps entries with clock, ignores appends once stopRequested is set, saves full
    /// rings into logDirectory and tells sink (read at each append; null: nobody) of new lines.
    EventLog(platform::Clock& clock, const std::atomic<bool>& stopRequested,
             const std::string& logDirectory, ServerSink* const& sink);
    /// Ends the writer thread once a save it was given is done.
    ~EventLog();
    EventLog(const EventLog&) = delete;
    EventLog& operator=(const EventLog&) = delete;

    /// How much Log/ may keep: after each save the oldest saved files are removed until the
    /// folder's files take at most maxBytes, and files older than maxAgeDays go (0: no bound).
    void setRetention(std::uint64_t maxBytes, std::uint32_t maxAgeDays);
    /// Waits until no save of a full ring is queued or under way.
    void waitForSaves();

    /// Any thread. Ignored once a stop was requested.
    void append(std::uint32_t colour, std::int32_t source, std::string_view text);
    /// A null text (nullptr) makes an entry without text.
    void append(std::uint32_t colour, std::int32_t source, const char* text);
    /// As append, also once a stop was requested: for the few lines the stop itself must leave,
    /// such as what the store threads keep for the next start.
    void appendAtStop(std::uint32_t colour, std::int32_t source, std::string_view text);
    /// printf-style; the result is cut to 1023 characters.
    void appendFormat(std::uint32_t colour, std::int32_t source, const char* format, ...)
        __attribute__((format(printf, 4, 5)));

    /// Save Log: writes every held entry into a new file under Log/ and, when that worked,
    /// removes them from the ring. Holds the lock only to copy and to remove: the file is written
    /// without it. False when the file could not be written (or another save was under way).
    bool saveAndClear();

    /// Writes every held entry into a new file in directory. A file of the same name (a save in
    /// the same second) is never replaced: the new one takes the next free counter.
    bool saveToFile(const std::string& directory);
    void clear();

    /// The held entries from sequence number `from` on (from the oldest held when `from` is
    /// older); what a reader needs to follow the log without holding its lock.
    LogCopy copySince(std::uint64_t from) const;
    int entryCount() const;
    /// Entries stored since construction; with entryCount() it tells a reader which entries
    /// are new even after the ring was saved and emptied or wrapped.
    std::uint64_t totalAppended() const;
    /// A copy of entry i counted from the oldest; nullopt when i is out of range.
    std::optional<LogEntry> entryAt(int i) const;
    /// Whether some call holds the log's lock right now; for tests that check the sink is told
    /// outside it.
    bool busy() const;

private:
    /// With the lock held: true when this caller is to save the full ring (and nobody else is).
    bool claimSave();
    /// Saves what the ring holds after a claim, without the lock while writing the file.
    void saveClaimed();
    /// With the lock held: removes the entries before sequence number end that are still held.
    void dropUpTo(std::uint64_t end);
    void store(std::uint32_t colour, std::int32_t source, const char* text, std::size_t len);
    const LogEntry* heldAt(int i) const;
    void tellSink();
    /// The writer thread: saves full rings, so that the thread whose line filled the ring (often
    /// holding an engine's table lock) never writes the file.
    void writerLoop();
    /// Removes saved files beyond the retention bounds; writer thread or a Save Log.
    void applyRetention();

    platform::Clock& clock_;
    const std::atomic<bool>& stopRequested_;
    const std::string& logDirectory_;
    ServerSink* const& sink_;

    mutable std::mutex lock_;
    std::unique_ptr<LogEntry[]> slots_;  // kSlots entries
    int oldest_ = 0;
    int count_ = 0;
    std::uint64_t total_ = 0;
    bool saving_ = false;        ///< a save is under way
    std::uint64_t saveEnd_ = 0;  ///< the save under way covers entries before this
    bool lastSaveOk_ = false;
    bool saveQueued_ = false;  ///< a full ring waits for the writer thread
    bool stopWriter_ = false;
    bool writerBusy_ = false;  ///< the writer thread saves or trims Log/
    std::condition_variable saveWake_, saveDone_;
    std::atomic<std::uint64_t> maxBytes_{0};
    std::atomic<std::uint32_t> maxAgeDays_{0};
    std::thread writer_;  // last: starts once the members above exist
};

}  // namespace quenwick
