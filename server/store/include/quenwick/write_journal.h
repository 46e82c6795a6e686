#pragma once
// The append-only file that keeps a store queue's held writes across a restart, a crash or a
// power cut. Each record is its length, a checksum and the write's encoded form; a record cut
// short by a crash, or damaged, ends the reading: what follows it is not trusted. Owned by one
// store thread.

#include <cstddef>
#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include "platform/result.h"
#include "quenwick/store_write.h"

namespace quenwick {

/// Default bound of one journal file.
inline constexpr std::uint64_t kJournalLimitBytes = 64ull * 1024 * 1024;

class WriteJournal {
public:
    /// An empty path keeps no journal: every call then does nothing.
    explicit WriteJournal(std::string path = {}) : path_(std::move(path)) {}
    ~WriteJournal();
    WriteJournal(const WriteJournal&) = delete;
    WriteJournal& operator=(const WriteJournal&) = delete;

    bool enabled() const { return !path_.empty(); }
    const std::string& path() const { return path_; }
    /// The writes an earlier run left, in the order written; damaged records end the list.
    std::vector<StoreWrite> load();
    /// Appends one write; it is on the disk after the next sync. A failure carries the errno.
    platform::Status append(const StoreWrite& write);
    /// Flushes the appended records to the disk.
    void sync();
    /// Appended records not yet synced.
    std::size_t unsynced() const { return unsynced_; }
    /// Replaces the file by exactly these writes (a new file renamed over the old one, so a crash
    /// leaves one or the other whole). A failure carries the errno and leaves the old file.
    platform::Status rewrite(const std::list<StoreWrite>& writes);
    /// Everything it held is stored: the file is emptied.
    void clear();
    /// Bytes in the file.
    std::uint64_t size() const { return size_; }

    /// The record's frame: length, checksum, payload (exposed for tests of damaged files).
    static std::string frame(const std::string& payload);

private:
    platform::Status openForAppend();

    std::string path_;
    int fd_ = -1;
    std::uint64_t size_ = 0;
    std::size_t unsynced_ = 0;
};

}  // namespace quenwick
