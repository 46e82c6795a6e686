/*
 * Keeps the server's event log as a fixed ring of entries in memory and moves it out to text files
 * in the log folder. Each append stores under lock_. Once the ring holds kSaveThreshold entries
 * and no save is running, it claims a save of everything appended so far. The writer thread
 * started by the constructor then writes those entries out in slices, drops them from the ring
 * when the file is complete, and prunes old files by age and size. total_ counts every entry ever
 * appended, so total_ - count_ is the sequence number of the oldest held entry, and readers use
 * these numbers through copySince to fetch only what is new.
 */
#include "quenwick/event_log.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "platform/ini_file.h"
#include "quenwick/server_app.h"

namespace quenwick {

// An unknown source gets an empty name, so its saved line has two spaces between the time and the
// text.
const char* logSourceName(std::int32_t source) {
    switch (source) {
        case LOG_SYSTEM:
            return "System";
        case LOG_SERIAL:
            return "Serial(RS485)";
        case LOG_NETWORK:
            return "Network(TCP)";
        default:
            return "";
    }
}

// sink is held by reference to the pointer, so a sink set or cleared after construction is seen at
// the next append. The writer thread starts here and runs until the destructor joins it.
EventLog::EventLog(platform::Clock& clock, const std::atomic<bool>& stopRequested,
                   const std::string& logDirectory, ServerSink* const& sink)
    : clock_(clock),
      stopRequested_(stopRequested),
      logDirectory_(logDirectory),
      sink_(sink),
      slots_(std::make_unique<LogEntry[]>(kSlots)),
      writer_([this] { writerLoop(); }) {}

// The flag is set under lock_ so the writer cannot miss it between its check and its wait. A save
// already queued still runs first, because writerLoop leaves only when nothing is queued.
EventLog::~EventLog() {
    {
        std::lock_guard lock(lock_);
        stopWriter_ = true;
    }
    saveWake_.notify_all();
    writer_.join();
}

// Runs on the writer thread. Each queued save runs with lock_ released, so appends go on
// meanwhile. writerBusy_ also covers the retention pass, which saving_ does not, so waitForSaves
// waits for the old files to be pruned as well.
void EventLog::writerLoop() {
    std::unique_lock lock(lock_);
    for (;;) {
        saveWake_.wait(lock, [this] { return saveQueued_ || stopWriter_; });
        if (!saveQueued_)
            return;
        saveQueued_ = false;
        writerBusy_ = true;
        lock.unlock();
        saveClaimed();
        applyRetention();
        lock.lock();
        writerBusy_ = false;
        saveDone_.notify_all();
    }
}

// Returns once no save is queued, claimed or running on the writer, including its pruning.
// saveDone_ is signalled at the end of saveClaimed and again after the writer's retention pass.
void EventLog::waitForSaves() {
    std::unique_lock lock(lock_);
    saveDone_.wait(lock, [this] { return !saveQueued_ && !saving_ && !writerBusy_; });
}

// A limit of 0 turns that limit off. The values take effect at the next retention pass.
void EventLog::setRetention(std::uint64_t maxBytes, std::uint32_t maxAgeDays) {
    maxBytes_ = maxBytes;
    maxAgeDays_ = maxAgeDays;
}

void EventLog::applyRetention() {
    const std::uint64_t maxBytes = maxBytes_.load();
    const std::uint32_t maxAgeDays = maxAgeDays_.load();
    // With both limits off, or with no log folder, no file is touched.
    if ((maxBytes == 0 && maxAgeDays == 0) || logDirectory_.empty())
        return;
    struct Saved {
        std::filesystem::path path;
        std::filesystem::file_time_type written;
        std::uint64_t bytes;
    };
    std::vector<Saved> files;
    std::error_code ec;
    for (const auto& item : std::filesystem::directory_iterator(logDirectory_, ec)) {
        const std::string name = item.path().filename().string();
        // Only the files this log writes; anything else in the folder is left alone.
        if (name.rfind("QWK", 0) != 0 || name.size() < 8 ||
            name.compare(name.size() - 4, 4, ".txt") != 0 || !item.is_regular_file(ec))
            continue;
        files.push_back(Saved{item.path(), item.last_write_time(ec), item.file_size(ec)});
    }
    // Oldest first: by time written, then by name (the counter of saves in one second).
    std::sort(files.begin(), files.end(), [](const Saved& a, const Saved& b) {
        return a.written != b.written ? a.written < b.written : a.path < b.path;
    });
    // Only files that pass the name filter count toward maxBytes.
    std::uint64_t total = 0;
    for (const Saved& f : files)
        total += f.bytes;
    const auto now = std::filesystem::file_time_type::clock::now();
    // Age is measured in whole days: with maxAgeDays 7, a file last written more than 168 hours
    // ago is too old.
    const auto oldest = now - std::chrono::hours(24) * static_cast<int>(maxAgeDays);
    // The newest file always stays: it holds the lines just saved.
    for (std::size_t i = 0; i + 1 < files.size(); ++i) {
        const bool tooOld = maxAgeDays != 0 && files[i].written < oldest;
        const bool tooMuch = maxBytes != 0 && total > maxBytes;
        // Deleting stops at the first file that is neither too old nor needed to bring the total
        // down. Example: maxBytes 100 and files of 60, 50 and 30 bytes (140 in all) lose only the
        // 60-byte file, leaving 80.
        if (!tooOld && !tooMuch)
            break;
        // A file that cannot be removed keeps its bytes in the total, so the next file is tried in
        // its place.
        if (std::filesystem::remove(files[i].path, ec))
            total -= files[i].bytes;
    }
}

// Every caller runs this after releasing lock_, so the sink's logChanged never runs under the
// log's lock.
void EventLog::tellSink() {
    if (sink_ != nullptr)
        sink_->logChanged();
}

// Once a stop is requested, entries are dropped here; appendAtStop is the way to log during
// shutdown.
void EventLog::append(std::uint32_t colour, std::int32_t source, std::string_view text) {
    if (stopRequested_.load())
        return;
    appendAtStop(colour, source, text);
}

// Does not check stopRequested. claimSave runs before store, so saveEnd_ excludes the entry stored
// here. The writer is woken only after the lock is released.
void EventLog::appendAtStop(std::uint32_t colour, std::int32_t source, std::string_view text) {
    bool save = false;
    {
        std::lock_guard lock(lock_);
        save = claimSave();
        // A string_view with no data becomes an empty text that is still marked as having text.
        store(colour, source, text.data() != nullptr ? text.data() : "", text.size());
    }
    if (save)
        saveWake_.notify_one();
    tellSink();
}

// A null text stores an entry with hasText false. It takes a slot and a sequence number and
// readers see it, but saved files skip it.
void EventLog::append(std::uint32_t colour, std::int32_t source, const char* text) {
    if (text != nullptr) {
        append(colour, source, std::string_view(text));
        return;
    }
    if (stopRequested_.load())
        return;
    bool save = false;
    {
        std::lock_guard lock(lock_);
        save = claimSave();
        store(colour, source, nullptr, 0);
    }
    if (save)
        saveWake_.notify_one();
    tellSink();
}

// Formats into a 1024-byte stack buffer. When the result does not fit, it formats again from a
// copy of the arguments into a heap buffer of the exact size. Example: a 1500-byte message gives
// needed 1500 and a 1501-byte buffer; the text is then cut to kMaxText by cutUtf8Chars.
void EventLog::appendFormat(std::uint32_t colour, std::int32_t source, const char* format, ...) {
    if (stopRequested_.load())
        return;
    char small[1024];
    va_list args;
    va_start(args, format);
    va_list again;
    // The first vsnprintf uses up args, so the second pass needs its own copy.
    va_copy(again, args);
    int needed = std::vsnprintf(small, sizeof small, format, args);
    va_end(args);
    std::string text;
    // A formatting error drops the entry.
    if (needed < 0) {
        va_end(again);
        return;
    }
    if (static_cast<std::size_t>(needed) < sizeof small) {
        text.assign(small, static_cast<std::size_t>(needed));
    } else {
        std::vector<char> big(static_cast<std::size_t>(needed) + 1);
        std::vsnprintf(big.data(), big.size(), format, again);
        text.assign(big.data(), static_cast<std::size_t>(needed));
    }
    va_end(again);
    append(colour, source, std::string_view(platform::cutUtf8Chars(text, kMaxText)));
}

// Caller holds lock_. While the ring has room, the entry goes just past the newest one. Once the
// ring is full, the entry overwrites the oldest and oldest_ moves on, so the ring holds the last
// kSlots entries. Example: with kSlots 4, oldest_ 2 and count_ 4, the entry goes to slot 2 and
// oldest_ becomes 3.
void EventLog::store(std::uint32_t colour, std::int32_t source, const char* text, std::size_t len) {
    int slot;
    if (count_ < kSlots) {
        slot = (oldest_ + count_) % kSlots;
        ++count_;
    } else {
        slot = oldest_;
        oldest_ = (oldest_ + 1) % kSlots;
    }
    LogEntry& entry = slots_[slot];
    entry.time = clock_.now();
    entry.colour = colour;
    entry.source = source;
    entry.hasText = text != nullptr;
    // A fresh string, so the replaced entry's text is released rather than reused.
    entry.text = text != nullptr ? std::string(text, len) : std::string();
    // total_ grows on every store, whether or not it overwrote an entry, so sequence numbers never
    // repeat.
    ++total_;
}

namespace {

// A new log file named after the current local time, written line by line.
class LogFileWriter {
public:
    LogFileWriter() = default;
    LogFileWriter(const LogFileWriter&) = delete;
    LogFileWriter& operator=(const LogFileWriter&) = delete;
    ~LogFileWriter() { close(); }

    // The name is QWK, then the local date as eight digits, a dash and the local time as six
    // digits, which also passes applyRetention's QWK…txt filter.
    bool open(const std::string& directory, std::time_t now) {
        std::tm local{};
        if (!toLocalTime(now, local))
            return false;
        char name[64];
        std::snprintf(name, sizeof name, "QWK%d%02d%02d-%02d%02d%02d", local.tm_year + 1900,
                      local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
        std::string base = directory;
        if (!base.empty() && base.back() != '/')
            base += '/';
        base += name;
        // Never over an earlier save: a second save in the same second gets a counter.
        for (int counter = 1; file_ == nullptr && counter <= 1000; ++counter) {
            const std::string path =
                counter == 1 ? base + ".txt" : base + "-" + std::to_string(counter) + ".txt";
            // Mode "x" opens only a file that does not exist yet and fails with EEXIST otherwise.
            // Any other error ends the attempt, and open also fails once all 1000 names are taken.
            file_ = std::fopen(path.c_str(), "wbx");
            if (file_ == nullptr && errno != EEXIST)
                return false;
        }
        return file_ != nullptr;
    }

    // Entries without text write nothing.
    void write(const LogEntry& entry) {
        if (!entry.hasText)
            return;
        std::tm t{};
        toLocalTime(entry.time, t);
        // Lines end in CR LF: the files are read on desktops that expect it.
        std::fprintf(file_, "%4d-%02d-%02d %2d:%02d:%02d %s %s\r\n", t.tm_year + 1900, t.tm_mon + 1,
                     t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, logSourceName(entry.source),
                     entry.text.c_str());
    }

    /// True when every line reached the file.
    bool close() {
        // Without an open file, close reports failure; the destructor calls it only to release the
        // file.
        if (file_ == nullptr)
            return false;
        // A write error kept by the stream and a failed final flush in fclose both count as
        // failure.
        bool ok = std::ferror(file_) == 0;
        if (std::fclose(file_) != 0)
            ok = false;
        file_ = nullptr;
        return ok;
    }

private:
    std::FILE* file_ = nullptr;
};

}  // namespace

// Writes a copy of every held entry to the given folder without claiming a save or dropping
// anything from the ring. Unlike saveClaimed, it creates the file even when the ring is empty.
bool EventLog::saveToFile(const std::string& directory) {
    const LogCopy copy = copySince(0);
    LogFileWriter file;
    if (!file.open(directory, clock_.now()))
        return false;
    for (const LogEntry& entry : copy.entries)
        file.write(entry);
    return file.close();
}

// Caller holds lock_. At most one save is claimed at a time: with fewer than kSaveThreshold
// entries, or while saving_ is set, nothing is claimed. saveEnd_ records where the save ends, as a
// sequence number.
bool EventLog::claimSave() {
    if (count_ < kSaveThreshold || saving_)
        return false;
    saving_ = true;
    saveQueued_ = true;
    saveEnd_ = total_;
    return true;
}

// Writes the entries with sequence numbers below saveEnd_ and then clears saving_. The writer
// calls it for a claimed save, and saveAndClear calls it on its own thread.
void EventLog::saveClaimed() {
    std::uint64_t end = 0;
    {
        std::lock_guard lock(lock_);
        end = saveEnd_;
    }
    // The file is written without the lock, so threads that log meanwhile are not held up, and
    // the lines are copied out a slice at a time: the lock is never held for long, and a full
    // ring's copy never has to fit in memory at once. A ring that wrapped past claimed lines
    // while the save went on leaves those out.
    LogFileWriter file;
    bool opened = false;
    bool saved = true;
    std::vector<LogEntry> slice;
    slice.reserve(kSaveSlice);
    for (std::uint64_t next = 0;;) {
        slice.clear();
        {
            std::lock_guard lock(lock_);
            // held is recomputed for every slice, because stores and clear may have moved the
            // oldest held entry in the meantime. max skips lines already gone: with next 40 and
            // held 45, the save resumes at 45.
            const std::uint64_t held = total_ - static_cast<std::uint64_t>(count_);
            next = std::max(next, held);
            for (; next < end && slice.size() < kSaveSlice; ++next)
                slice.push_back(*heldAt(static_cast<int>(next - held)));
        }
        // An empty range opens no file, so a save with nothing left to write counts as done.
        if (slice.empty())
            break;
        if (!opened) {
            opened = true;
            if (!file.open(logDirectory_, clock_.now())) {
                saved = false;
                break;
            }
        }
        for (const LogEntry& entry : slice)
            file.write(entry);
    }
    // close runs only after a successful open; a failed open has already set saved to false.
    if (opened && saved)
        saved = file.close();

    std::lock_guard lock(lock_);
    // After a failed save the entries stay in the ring, where a later save may claim them or new
    // entries may overwrite them.
    if (saved)
        dropUpTo(end);
    saving_ = false;
    lastSaveOk_ = saved;
    saveDone_.notify_all();
}

// Saves on the caller's thread and then prunes. Returns false at once, without waiting, while
// another save holds saving_; otherwise returns the outcome of this save.
bool EventLog::saveAndClear() {
    {
        std::lock_guard lock(lock_);
        if (saving_)
            return false;  // another thread is saving these entries right now
        saving_ = true;
        saveEnd_ = total_;
    }
    saveClaimed();
    applyRetention();
    std::lock_guard lock(lock_);
    return lastSaveOk_;
}

// Caller holds lock_. Drops the held entries whose sequence numbers are below end and keeps those
// appended during the save. Example: total_ 10 and count_ 4 give held 6; end 8 drops two entries,
// moves oldest_ on by 2 and leaves count_ at 2.
void EventLog::dropUpTo(std::uint64_t end) {
    const std::uint64_t held = total_ - static_cast<std::uint64_t>(count_);
    if (end <= held)
        return;
    const int n =
        static_cast<int>(std::min<std::uint64_t>(end - held, static_cast<std::uint64_t>(count_)));
    for (int i = 0; i < n; ++i)
        slots_[(oldest_ + i) % kSlots] = LogEntry{};
    oldest_ = (oldest_ + n) % kSlots;
    count_ -= n;
    // An empty ring starts again at slot 0.
    if (count_ == 0)
        oldest_ = 0;
}

// total_ is left as it is, so sequence numbers keep counting and copySince then reports the held
// range as starting at total_.
void EventLog::clear() {
    std::lock_guard lock(lock_);
    for (int i = 0; i < count_; ++i)
        slots_[(oldest_ + i) % kSlots] = LogEntry{};
    oldest_ = 0;
    count_ = 0;
}

// Caller holds lock_. i counts from the oldest held entry, not from a slot; an index out of range
// gives null.
const LogEntry* EventLog::heldAt(int i) const {
    if (i < 0 || i >= count_)
        return nullptr;
    return &slots_[(oldest_ + i) % kSlots];
}

// from is a sequence number, and entries older than firstHeld are gone. Example: total_ 10 and
// count_ 4 give firstHeld 6. From 3 copies all four entries, from 8 copies two, and from 12 copies
// none and sets first to 10.
LogCopy EventLog::copySince(std::uint64_t from) const {
    std::lock_guard lock(lock_);
    LogCopy copy;
    copy.firstHeld = total_ - static_cast<std::uint64_t>(count_);
    copy.first = std::max(from, copy.firstHeld);
    if (copy.first >= total_) {
        copy.first = total_;
        return copy;
    }
    const int skip = static_cast<int>(copy.first - copy.firstHeld);
    copy.entries.reserve(static_cast<std::size_t>(count_ - skip));
    for (int i = skip; i < count_; ++i)
        copy.entries.push_back(*heldAt(i));
    return copy;
}

int EventLog::entryCount() const {
    std::lock_guard lock(lock_);
    return count_;
}

std::uint64_t EventLog::totalAppended() const {
    std::lock_guard lock(lock_);
    return total_;
}

std::optional<LogEntry> EventLog::entryAt(int i) const {
    std::lock_guard lock(lock_);
    const LogEntry* entry = heldAt(i);
    if (entry == nullptr)
        return std::nullopt;
    return *entry;
}

// True when another thread holds lock_ at this moment, found without blocking; the answer can be
// out of date as soon as it returns.
bool EventLog::busy() const {
    if (!lock_.try_lock())
        return true;
    lock_.unlock();
    return false;
}

}  // namespace quenwick
