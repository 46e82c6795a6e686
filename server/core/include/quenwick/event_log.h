#pragma once
// The server's log: a bounded ring of coloured one-line messages, written to a file under Log/
// when it holds 8192 entries or on Save Log; the file is written outside the log lock. Any thread
// appends; front ends learn of new lines through the sink.

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>

namespace quenwick {

struct ServerApp;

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

class EventLog {
public:
    static constexpr int kSlots = 16384;
    static constexpr int kSaveThreshold = 8192;
    static constexpr int kMaxText = 1023;

    explicit EventLog(ServerApp& app);

    /// Any thread. Ignored once a stop was requested.
    void append(std::uint32_t colour, std::int32_t source, std::string_view text);
    /// A null text (nullptr) makes an entry without text.
    void append(std::uint32_t colour, std::int32_t source, const char* text);
    /// printf-style; the result is cut to 1023 characters.
    void appendFormat(std::uint32_t colour, std::int32_t source, const char* format, ...)
        __attribute__((format(printf, 4, 5)));

    /// Save Log: writes every held entry into a new file under Log/ and, when that worked,
    /// removes them from the ring. Takes logLock only to copy and to remove: the file is written
    /// without it. False when the file could not be written (or another save was under way).
    bool saveAndClear();

    // The following are called with ServerApp::logLock held.
    /// Writes every held entry into a new file in directory.
    bool saveToFile(const std::string& directory);
    void clear();
    int entryCount() const { return count_; }
    /// Entries stored since construction; with entryCount() it tells a reader which entries
    /// are new even after the ring was saved and emptied or wrapped.
    std::uint64_t totalAppended() const { return total_; }
    /// Entry i counted from the oldest; null when i is out of range.
    const LogEntry* entryAt(int i) const;

private:
    /// With logLock held: true when this caller is to save the full ring (and nobody else is).
    bool claimSave();
    /// Saves what the ring holds after a claim, without logLock while writing the file.
    void saveClaimed();
    /// With logLock held: removes the entries before sequence number end that are still held.
    void dropUpTo(std::uint64_t end);
    void store(std::uint32_t colour, std::int32_t source, const char* text, std::size_t len);

    ServerApp& app_;
    std::unique_ptr<LogEntry[]> slots_;  // kSlots entries
    int oldest_ = 0;
    int count_ = 0;
    std::uint64_t total_ = 0;
    bool saving_ = false;        ///< guarded by logLock
    std::uint64_t saveEnd_ = 0;  ///< the save under way covers entries before this; logLock
    bool lastSaveOk_ = false;    ///< guarded by logLock
};

}  // namespace quenwick
