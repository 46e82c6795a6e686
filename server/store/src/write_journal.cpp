/*
 * Keeps pending StoreWrites in an append-only file of records. Each record is a four-byte length
 * and a four-byte CRC, both lowest byte first, followed by the encoded write. append adds a record
 * without syncing, sync flushes the counted appends with fdatasync, and the destructor syncs
 * before closing. load reads records back up to the first short, damaged or undecodable one.
 * rewrite replaces the file through a synced temporary and a rename, clear deletes it, and the
 * next append reopens it lazily.
 */
#include "quenwick/write_journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <filesystem>

namespace quenwick {

namespace {

// A table-driven CRC over the bytes; the table is built once, on the first call.
std::uint32_t crc32(const std::string& bytes) {
    static const std::array<std::uint32_t, 256> table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t c = i;
            for (int k = 0; k < 8; ++k)
                c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    std::uint32_t c = 0xFFFFFFFFu;
    for (unsigned char b : bytes)
        c = table[(c ^ b) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

void putU32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<char>(v >> (8 * i)));
}

// The caller must ensure four bytes remain at at; load checks that eight remain first.
std::uint32_t getU32(const std::string& in, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i)
        v |= static_cast<std::uint32_t>(static_cast<unsigned char>(in[at + i])) << (8 * i);
    return v;
}

// Repeats until every byte is written. A short write resumes where it stopped, EINTR retries, and
// a zero return is an error, so the loop cannot spin forever.
platform::Status writeAll(int fd, const std::string& bytes, const std::string& path) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return platform::errnoError("write " + path);
        if (n == 0)
            return platform::Error{EIO, "write " + path + ": nothing written"};
        done += static_cast<std::size_t>(n);
    }
    return {};
}

platform::Error notKept() {
    return {EINVAL, "no journal is kept"};
}

// A record longer than this is damage, not a write.
constexpr std::uint32_t kMaxRecordBytes = 256u * 1024 * 1024;

}  // namespace

WriteJournal::~WriteJournal() {
    if (fd_ >= 0) {
        sync();
        ::close(fd_);
    }
}

// Puts an 8-byte header before the payload; for example, a 100-byte payload gives a 108-byte
// record.
std::string WriteJournal::frame(const std::string& payload) {
    std::string out;
    out.reserve(payload.size() + 8);
    putU32(out, static_cast<std::uint32_t>(payload.size()));
    putU32(out, crc32(payload));
    out += payload;
    return out;
}

platform::Status WriteJournal::openForAppend() {
    if (fd_ >= 0)
        return {};
    if (!enabled())
        return notKept();
    // A folder that cannot be made shows in the open's own error.
    std::error_code ignored;
    std::filesystem::create_directories(std::filesystem::path(path_).parent_path(), ignored);
    // O_APPEND puts every write at the file's end. size_ starts from the existing file's size, or
    // 0 if fstat fails.
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd_ < 0)
        return platform::errnoError("open " + path_);
    struct stat st {};
    size_ = ::fstat(fd_, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    return {};
}

std::vector<StoreWrite> WriteJournal::load() {
    std::vector<StoreWrite> writes;
    if (!enabled())
        return writes;
    const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    // A missing or unreadable file loads as no writes.
    if (fd < 0)
        return writes;
    std::string bytes;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    std::size_t at = 0;
    // Stops at the first record that is cut short, too long, fails its CRC or does not decode.
    // That record and everything after it are dropped, as with a record left half written by a
    // crash.
    while (bytes.size() - at >= 8) {
        const std::uint32_t length = getU32(bytes, at);
        const std::uint32_t sum = getU32(bytes, at + 4);
        // The loop keeps at least 8 bytes past at, so the subtraction cannot wrap.
        if (length > kMaxRecordBytes || bytes.size() - at - 8 < length)
            break;
        std::string payload = bytes.substr(at + 8, length);
        if (crc32(payload) != sum)
            break;
        std::optional<StoreWrite> write = StoreWrite::decode(payload);
        if (!write)
            break;
        writes.push_back(std::move(*write));
        at += 8 + length;
    }
    return writes;
}

// The record is not durable until sync is called; unsynced_ counts the records that sync must
// cover.
platform::Status WriteJournal::append(const StoreWrite& write) {
    if (platform::Status opened = openForAppend(); !opened)
        return opened;
    const std::string record = frame(write.encode());
    if (platform::Status written = writeAll(fd_, record, path_); !written)
        return written;
    size_ += record.size();
    ++unsynced_;
    return {};
}

void WriteJournal::sync() {
    if (fd_ >= 0 && unsynced_ != 0)
        ::fdatasync(fd_);
    unsynced_ = 0;
}

platform::Status WriteJournal::rewrite(const std::list<StoreWrite>& writes) {
    if (!enabled())
        return notKept();
    // An empty list deletes the journal instead of leaving an empty file.
    if (writes.empty()) {
        clear();
        return {};
    }
    // A folder that cannot be made shows in the open's own error.
    std::error_code ignored;
    std::filesystem::create_directories(std::filesystem::path(path_).parent_path(), ignored);
    const std::string temporary = path_ + ".new";
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return platform::errnoError("create " + temporary);
    std::string bytes;
    platform::Status written;
    for (const StoreWrite& write : writes) {
        bytes += frame(write.encode());
        // Output goes out in chunks of about 1 MiB. After a failed write, the remaining records
        // are still encoded but no longer written.
        if (bytes.size() >= (1u << 20)) {
            if (written)
                written = writeAll(fd, bytes, temporary);
            bytes.clear();
        }
    }
    if (written)
        written = writeAll(fd, bytes, temporary);
    // Syncing before the rename means the journal's name never points at data that is not yet on
    // disk.
    if (written && ::fsync(fd) != 0)
        written = platform::errnoError("sync " + temporary);
    ::close(fd);
    if (written && ::rename(temporary.c_str(), path_.c_str()) != 0)
        written = platform::errnoError("rename " + temporary);
    // On any failure the temporary is removed, and the old journal and its descriptor stay as they
    // were.
    if (!written) {
        ::unlink(temporary.c_str());
        return written;
    }
    // The old descriptor still refers to the replaced file, so it is closed and the new file is
    // opened for appending.
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
    unsynced_ = 0;
    return openForAppend();
}

// Closes and deletes the file; the next append creates it again.
void WriteJournal::clear() {
    if (!enabled())
        return;
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    ::unlink(path_.c_str());
    size_ = 0;
    unsynced_ = 0;
}

}  // namespace quenwick
