#include "quenwick/event_log.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <vector>

#include "platform/ini_file.h"
#include "quenwick/server_app.h"

namespace quenwick {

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

EventLog::EventLog(ServerApp& app) : app_(app), slots_(std::make_unique<LogEntry[]>(kSlots)) {}

void EventLog::append(std::uint32_t colour, std::int32_t source, std::string_view text) {
    if (app_.stopRequested.load())
        return;
    bool save = false;
    {
        std::lock_guard lock(app_.logLock);
        save = claimSave();
        store(colour, source, text.data() != nullptr ? text.data() : "", text.size());
    }
    if (save)
        saveClaimed();
    if (app_.sink != nullptr)
        app_.sink->logChanged();
}

void EventLog::append(std::uint32_t colour, std::int32_t source, const char* text) {
    if (text != nullptr) {
        append(colour, source, std::string_view(text));
        return;
    }
    if (app_.stopRequested.load())
        return;
    bool save = false;
    {
        std::lock_guard lock(app_.logLock);
        save = claimSave();
        store(colour, source, nullptr, 0);
    }
    if (save)
        saveClaimed();
    if (app_.sink != nullptr)
        app_.sink->logChanged();
}

void EventLog::appendFormat(std::uint32_t colour, std::int32_t source, const char* format, ...) {
    if (app_.stopRequested.load())
        return;
    char small[1024];
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    int needed = std::vsnprintf(small, sizeof small, format, args);
    va_end(args);
    std::string text;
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
    entry.time = app_.clock.now();
    entry.colour = colour;
    entry.source = source;
    entry.hasText = text != nullptr;
    // A fresh string, so the replaced entry's text is released rather than reused.
    entry.text = text != nullptr ? std::string(text, len) : std::string();
    ++total_;
}

namespace {

// Writes the entries into a new file named after the current local time; false when the file
// cannot be written.
bool writeLogFile(const std::string& directory, std::time_t now,
                  const std::vector<const LogEntry*>& entries) {
    std::tm local{};
    if (!toLocalTime(now, local))
        return false;
    char name[64];
    std::snprintf(name, sizeof name, "QWK%d%02d%02d-%02d%02d%02d.txt", local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    std::string path = directory;
    if (!path.empty() && path.back() != '/')
        path += '/';
    path += name;

    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr)
        return false;
    for (const LogEntry* entry : entries) {
        if (!entry->hasText)
            continue;
        std::tm t{};
        toLocalTime(entry->time, t);
        // Lines end in CR LF: the files are read on desktops that expect it.
        std::fprintf(file, "%4d-%02d-%02d %2d:%02d:%02d %s %s\r\n", t.tm_year + 1900, t.tm_mon + 1,
                     t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, logSourceName(entry->source),
                     entry->text.c_str());
    }
    bool ok = std::ferror(file) == 0;
    if (std::fclose(file) != 0)
        ok = false;
    return ok;
}

}  // namespace

bool EventLog::saveToFile(const std::string& directory) {
    std::vector<const LogEntry*> entries;
    entries.reserve(static_cast<std::size_t>(count_));
    for (int i = 0; i < count_; ++i)
        entries.push_back(entryAt(i));
    return writeLogFile(directory, app_.clock.now(), entries);
}

bool EventLog::claimSave() {
    if (count_ < kSaveThreshold || saving_)
        return false;
    saving_ = true;
    saveEnd_ = total_;
    return true;
}

void EventLog::saveClaimed() {
    std::vector<LogEntry> copies;
    std::uint64_t end = 0;
    {
        std::lock_guard lock(app_.logLock);
        end = saveEnd_;
        const std::uint64_t held = total_ - static_cast<std::uint64_t>(count_);
        const int n = end > held ? static_cast<int>(end - held) : 0;
        copies.reserve(static_cast<std::size_t>(n));
        for (int i = 0; i < n; ++i)
            copies.push_back(*entryAt(i));
    }
    // The file is written without the lock: threads that log meanwhile are not held up.
    std::vector<const LogEntry*> entries;
    entries.reserve(copies.size());
    for (const LogEntry& entry : copies)
        entries.push_back(&entry);
    const bool saved = writeLogFile(app_.paths.logDirectory, app_.clock.now(), entries);

    std::lock_guard lock(app_.logLock);
    if (saved)
        dropUpTo(end);
    saving_ = false;
    lastSaveOk_ = saved;
}

bool EventLog::saveAndClear() {
    {
        std::lock_guard lock(app_.logLock);
        if (saving_)
            return false;  // another thread is saving these entries right now
        saving_ = true;
        saveEnd_ = total_;
    }
    saveClaimed();
    std::lock_guard lock(app_.logLock);
    return lastSaveOk_;
}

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
    if (count_ == 0)
        oldest_ = 0;
}

void EventLog::clear() {
    for (int i = 0; i < count_; ++i)
        slots_[(oldest_ + i) % kSlots] = LogEntry{};
    oldest_ = 0;
    count_ = 0;
}

const LogEntry* EventLog::entryAt(int i) const {
    if (i < 0 || i >= count_)
        return nullptr;
    return &slots_[(oldest_ + i) % kSlots];
}

}  // namespace quenwick
