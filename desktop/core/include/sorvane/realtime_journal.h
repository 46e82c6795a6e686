#pragma once
// A real-time run survives a crash: each sample record is appended to a journal as it arrives.
// Stop turns the journal into the run's `.lls` file; a journal left over by a killed run is
// turned into one at the next start.
//
// Journal layout: "SVRTJNL1", the 32-byte file name (the logger's serial number, zero-filled),
// then the `.lls` bytes exactly as Stop writes them (header byte, name field, records).

#include <cstdint>
#include <ctime>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace sorvane {

/// Bytes of raw records a real-time run keeps; at the limit it stops adding samples.
inline constexpr std::uint64_t kRecordBufferBytes = 10485760;
/// True while one more record of the format fits beside `usedBytes`.
bool recordBufferHasRoom(std::uint64_t usedBytes, int recordFormat);

/// The real-time timer's period from the refresh interval text: its leading whole number of
/// seconds (blanks and a sign allowed, as the settings page writes it), clamped to 1..86,400 s,
/// in milliseconds. Text without a number gives 1 s.
int realTimePeriodMs(std::string_view refreshIntervalText);

/// What goes into the `.lls` header and the file's name; known only as responses arrive.
struct JournalHeader {
    std::string fileName;  ///< the logger's serial number (made safe when used as a name)
    int loggerType = 0;
    int recordFormat = 0;
    bool isFahrenheit = false;
    std::string loggerName;
    bool operator==(const JournalHeader&) const = default;
};

/// The journal's name in the program directory (beside `Files/`, never inside it).
inline constexpr const char* kJournalFileName = "realtime.journal";

/// `Files/<name>/<name>_%Y%m%d_%H%M%S.lls` under filesDir with the name made safe.
std::string llsPathFor(const std::string& filesDir, const std::string& fileName, std::time_t when);

class RealTimeJournal {
public:
    RealTimeJournal() = default;
    ~RealTimeJournal();
    RealTimeJournal(const RealTimeJournal&) = delete;
    RealTimeJournal& operator=(const RealTimeJournal&) = delete;

    /// Creates (truncates) the journal at `path`. False when it cannot be written.
    bool begin(const std::string& path, const JournalHeader& header);
    bool active() const { return fd_ >= 0; }
    /// Rewrites the header in place when it changed.
    bool setHeader(const JournalHeader& header);
    /// Appends one record's bytes; written through to the file before returning.
    bool append(std::span<const std::uint8_t> record);
    std::uint64_t recordBytes() const { return recordBytes_; }
    /// Writes the `.lls` file named by `when` under filesDir, removes the journal and returns
    /// the file's path; nullopt (journal kept) when the file cannot be written.
    std::optional<std::string> finish(const std::string& filesDir, std::time_t when);
    /// Closes and removes the journal without writing a file.
    void discard();

private:
    bool writeHeader();
    int fd_ = -1;
    std::string path_;
    JournalHeader header_;
    std::uint64_t recordBytes_ = 0;
};

/// Turns a journal left by a killed run into a `.lls` file under filesDir named by the time of
/// its last whole sample (by the journal's modification time when it has none) and removes the
/// journal. Returns the new file's path; nullopt when there was no journal or it is not one.
std::optional<std::string> recoverJournal(const std::string& journalPath,
                                          const std::string& filesDir);

}  // namespace sorvane
