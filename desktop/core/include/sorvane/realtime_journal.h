#pragma once
// A real-time run survives a crash: each sample record is appended to a journal as it arrives.
// Stop writes the run's `.lls` file from the record buffer and then removes the journal; a
// journal left over by a killed run (or by a run whose file could not be saved) is turned into
// a file at the next start.
//
// Journal layout: "SVRTJNL1", the 32-byte file name (the logger's serial number, zero-filled),
// then the `.lls` bytes exactly as Stop writes them (header byte, name field, records).
//
// Writing and syncing run on a writer thread of the journal, so the window never waits on the
// disk while it shows a sample; append waits only for the previous sample to be on disk (see
// append).

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace sorvane {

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

class RealTimeJournal {
public:
    /// Why begin failed.
    enum class BeginFailure {
        None,
        System,         ///< errno tells
        HeldElsewhere,  ///< another run (another instance on the same home) holds it
        HoldsUnsaved,   ///< it holds the samples of a run not yet saved as a file
    };

    RealTimeJournal() = default;
    ~RealTimeJournal();
    RealTimeJournal(const RealTimeJournal&) = delete;
    RealTimeJournal& operator=(const RealTimeJournal&) = delete;

    /// Creates the journal at `path` and holds its lock while the run lasts. A journal that
    /// still holds samples is never emptied: begin fails and leaves it for recovery.
    bool begin(const std::string& path, const JournalHeader& header);
    bool active() const { return fd_ >= 0; }
    BeginFailure beginFailure() const { return beginFailure_; }
    /// True when the last begin failed because another run holds the journal.
    bool heldElsewhere() const { return beginFailure_ == BeginFailure::HeldElsewhere; }
    /// Rewrites the header in place when it changed (queued like a sample).
    void setHeader(const JournalHeader& header);
    /// Queues one record's bytes for the writer thread, which writes and syncs it. Waits
    /// first until everything queued before is on disk, so a sample is synced before the next
    /// one is shown. False once any write of this run failed: the journal then holds a
    /// consistent prefix of the run and takes nothing more.
    bool append(std::span<const std::uint8_t> record);
    /// Waits until everything queued is written and synced; false when any write failed.
    bool flush();
    /// The errno of the first failed write of this run, 0 while none failed.
    int writeError() const;
    /// Called on the writer thread, once a run, when a write or sync fails (with its errno).
    void setFailureHandler(std::function<void(int error)> handler);
    /// Closes and removes the journal (its run was saved, or holds nothing).
    void discard();

private:
    struct Job {
        std::uint64_t offset = 0;
        std::vector<std::uint8_t> bytes;
    };
    void enqueue(std::uint64_t offset, std::vector<std::uint8_t> bytes);
    void waitIdle(std::unique_lock<std::mutex>& lock);
    void writerLoop();
    void stopWriter();
    /// Stops the writer and closes the journal, leaving the file.
    void discardHandle();

    int fd_ = -1;
    std::string path_;
    JournalHeader header_;
    std::uint64_t recordBytes_ = 0;
    BeginFailure beginFailure_ = BeginFailure::None;

    // Guards the queue, busy_, stop_, error_ and failed_; the writer thread never holds it
    // while it writes or syncs.
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::deque<Job> jobs_;
    bool busy_ = false;
    bool stop_ = false;
    int error_ = 0;
    std::function<void(int)> onFailure_;
    std::thread writer_;
};

/// Turns a journal left by a killed run into a `.lls` file in the logger's folder
/// (`Files/<serial>/` under home), named by the time of its last whole sample as the logger
/// stamped it, never over an existing file ("_2", "_3", ...), and removes the journal. A journal
/// without a whole sample holds no run: it is removed and nothing is written. Returns the new
/// file's path; nullopt when there was no journal, it is not one, it held no sample, the file
/// could not be written (the journal stays) or a live run holds its lock.
std::optional<std::string> recoverJournal(const std::string& journalPath, const std::string& home);

}  // namespace sorvane
