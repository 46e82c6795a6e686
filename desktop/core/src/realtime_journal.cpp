#include "sorvane/realtime_journal.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <QString>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <vector>

#include "protocol/payloads.h"
#include "protocol/samples.h"
#include "sorvane/lls_writer.h"
#include "sorvane/loaded_log.h"

namespace sorvane {

namespace {

constexpr char kMagic[8] = {'S', 'V', 'R', 'T', 'J', 'N', 'L', '1'};
constexpr std::size_t kNameFieldSize = 32;
constexpr std::size_t kPrefixSize = sizeof kMagic + kNameFieldSize;  // before the .lls bytes

/// Bits 0..3 the record format, 4..6 the logger type, 7 the temperature unit.
std::uint8_t headerByte(const JournalHeader& h) {
    return static_cast<std::uint8_t>(((h.loggerType & 7) << 4) | (h.recordFormat & 15) |
                                     (h.isFahrenheit ? 0x80 : 0));
}

bool writeAll(int fd, const std::uint8_t* data, std::size_t size, off_t offset) {
    while (size > 0) {
        const ssize_t w = ::pwrite(fd, data, size, offset);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        data += w;
        size -= static_cast<std::size_t>(w);
        offset += w;
    }
    return true;
}

std::vector<std::uint8_t> prefixAndHeader(const JournalHeader& h) {
    std::vector<std::uint8_t> out(kPrefixSize + kLlsHeaderSize, 0);
    std::memcpy(out.data(), kMagic, sizeof kMagic);
    const std::size_t n = std::min(h.fileName.size(), kNameFieldSize);
    std::memcpy(out.data() + sizeof kMagic, h.fileName.data(), n);
    out[kPrefixSize] = headerByte(h);
    const auto name = encodeNameField(h.loggerName);
    std::memcpy(out.data() + kPrefixSize + 1, name.data(), name.size());
    return out;
}

// Opens the journal at path and takes its lock without waiting. The lock belongs to the run
// that writes the journal: a second instance on the same home must neither truncate it nor
// recover it while that run lives. A journal unlinked or replaced between open and lock is
// opened again, so the lock always guards the file the path names. -1 with errno EWOULDBLOCK
// when another run holds it.
int openLocked(const std::string& path, int flags) {
    for (int attempt = 0; attempt < 10; ++attempt) {
        const int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0644);
        if (fd < 0)
            return -1;
        int rc;
        do
            rc = ::flock(fd, LOCK_EX | LOCK_NB);
        while (rc != 0 && errno == EINTR);
        if (rc != 0) {
            const int error = errno;
            ::close(fd);
            errno = error;
            return -1;
        }
        struct stat opened {};
        struct stat named {};
        const bool namedOk = ::stat(path.c_str(), &named) == 0;
        const bool gone = !namedOk && errno == ENOENT;
        if (namedOk && ::fstat(fd, &opened) == 0 && opened.st_dev == named.st_dev &&
            opened.st_ino == named.st_ino)
            return fd;
        ::close(fd);
        if (gone && (flags & O_CREAT) == 0) {
            errno = ENOENT;
            return -1;
        }
    }
    errno = EWOULDBLOCK;
    return -1;
}

bool readAll(int fd, std::vector<std::uint8_t>& out) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<std::uint64_t>(st.st_size) > kMaxLogFileBytes + kPrefixSize)
        return false;
    out.resize(static_cast<std::size_t>(st.st_size));
    std::size_t got = 0;
    while (got < out.size()) {
        const ssize_t r = ::pread(fd, out.data() + got, out.size() - got, static_cast<off_t>(got));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            break;
        got += static_cast<std::size_t>(r);
    }
    out.resize(got);
    return true;
}

}  // namespace

RealTimeJournal::~RealTimeJournal() {
    // A journal still open at destruction belongs to a run that was not saved: what was queued
    // is written, and the journal stays on disk for recovery.
    stopWriter();
    if (fd_ >= 0)
        ::close(fd_);
}

bool RealTimeJournal::begin(const std::string& path, const JournalHeader& header) {
    discardHandle();
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    const int fd = openLocked(path, O_RDWR | O_CREAT);
    if (fd < 0) {
        beginFailure_ = errno == EWOULDBLOCK ? BeginFailure::HeldElsewhere : BeginFailure::System;
        return false;
    }
    // Emptied only under the lock, and only when it holds no sample: a run that could not be
    // saved, or a killed run that start-up recovery could not write out, stays for recovery.
    struct stat st {};
    if (::fstat(fd, &st) != 0 ||
        static_cast<std::uint64_t>(st.st_size) > kPrefixSize + kLlsHeaderSize) {
        const int error = errno;
        ::close(fd);
        beginFailure_ = st.st_size > 0 ? BeginFailure::HoldsUnsaved : BeginFailure::System;
        errno = error;
        return false;
    }
    const auto bytes = prefixAndHeader(header);
    if (::ftruncate(fd, 0) != 0 || !writeAll(fd, bytes.data(), bytes.size(), 0)) {
        const int error = errno;
        ::unlink(path.c_str());
        ::close(fd);
        beginFailure_ = BeginFailure::System;
        errno = error;
        return false;
    }
    fd_ = fd;
    path_ = path;
    header_ = header;
    recordBytes_ = 0;
    beginFailure_ = BeginFailure::None;
    {
        std::lock_guard lock(mutex_);
        jobs_.clear();
        stop_ = false;
        error_ = 0;
    }
    writer_ = std::thread([this] { writerLoop(); });
    return true;
}

void RealTimeJournal::setFailureHandler(std::function<void(int)> handler) {
    std::lock_guard lock(mutex_);
    onFailure_ = std::move(handler);
}

void RealTimeJournal::enqueue(std::uint64_t offset, std::vector<std::uint8_t> bytes) {
    {
        std::lock_guard lock(mutex_);
        jobs_.push_back(Job{offset, std::move(bytes)});
    }
    wake_.notify_one();
}

void RealTimeJournal::setHeader(const JournalHeader& header) {
    if (fd_ < 0 || header == header_)
        return;
    header_ = header;
    auto bytes = prefixAndHeader(header_);
    enqueue(0, std::move(bytes));
}

void RealTimeJournal::waitIdle(std::unique_lock<std::mutex>& lock) {
    idle_.wait(lock, [this] { return jobs_.empty() && !busy_; });
}

bool RealTimeJournal::append(std::span<const std::uint8_t> record) {
    if (fd_ < 0)
        return false;
    {
        std::unique_lock lock(mutex_);
        waitIdle(lock);
        if (error_ != 0)
            return false;
    }
    const std::uint64_t offset = kPrefixSize + kLlsHeaderSize + recordBytes_;
    recordBytes_ += record.size();
    enqueue(offset, std::vector<std::uint8_t>(record.begin(), record.end()));
    return true;
}

bool RealTimeJournal::flush() {
    if (fd_ < 0)
        return false;
    std::unique_lock lock(mutex_);
    waitIdle(lock);
    return error_ == 0;
}

int RealTimeJournal::writeError() const {
    std::lock_guard lock(mutex_);
    return error_;
}

void RealTimeJournal::writerLoop() {
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stop_ || !jobs_.empty(); });
        if (jobs_.empty())
            return;
        Job job = std::move(jobs_.front());
        jobs_.pop_front();
        const bool failedBefore = error_ != 0;
        busy_ = true;
        lock.unlock();

        int error = 0;
        if (!failedBefore) {
            // Each write is synced before the next is made, so the journal on disk is always
            // a prefix of the run: a record never lands behind a header it does not match.
            if (!writeAll(fd_, job.bytes.data(), job.bytes.size(), static_cast<off_t>(job.offset)))
                error = errno != 0 ? errno : ENOSPC;
            else if (::fdatasync(fd_) != 0 && errno != EINVAL)
                error = errno;
        }

        std::function<void(int)> report;
        lock.lock();
        busy_ = false;
        if (error != 0 && error_ == 0) {
            error_ = error;
            report = onFailure_;
        }
        if (report) {
            lock.unlock();
            report(error);
            lock.lock();
        }
        idle_.notify_all();
    }
}

void RealTimeJournal::stopWriter() {
    if (!writer_.joinable())
        return;
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    wake_.notify_one();
    writer_.join();
}

void RealTimeJournal::discardHandle() {
    stopWriter();
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
    path_.clear();
    recordBytes_ = 0;
}

void RealTimeJournal::discard() {
    stopWriter();
    // Unlinked before the lock goes with the descriptor, so recovery in another instance never
    // finds this finished journal unlocked.
    if (!path_.empty())
        ::unlink(path_.c_str());
    discardHandle();
}

std::optional<std::string> recoverJournal(const std::string& journalPath, const std::string& home) {
    // Held until the journal is unlinked, so no run can begin on it meanwhile; a journal whose
    // lock is held belongs to a live run of another instance and is left alone.
    const int fd = openLocked(journalPath, O_RDONLY);
    if (fd < 0)
        return std::nullopt;
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    std::vector<std::uint8_t> data;
    if (!readAll(fd, data))
        return std::nullopt;
    if (data.size() < kPrefixSize + kLlsHeaderSize ||
        std::memcmp(data.data(), kMagic, sizeof kMagic) != 0)
        return std::nullopt;
    const char* nameStart = reinterpret_cast<const char*>(data.data() + sizeof kMagic);
    // The field is zero-filled after the serial number, which may hold NULs of its own.
    std::size_t nameLength = kNameFieldSize;
    while (nameLength > 0 && nameStart[nameLength - 1] == '\0')
        --nameLength;
    const std::string fileName(nameStart, nameLength);
    const std::span<const std::uint8_t> lls(data.data() + kPrefixSize, data.size() - kPrefixSize);
    const int format = lls[0] & 15;
    const std::size_t size = protocol::recordSize(format);
    // A record cut by the kill is dropped; the rest are exactly the bytes received.
    const std::size_t records = (lls.size() - kLlsHeaderSize) / size;
    if (records == 0 || fileName.empty()) {
        // A run killed before its first sample: there is no log to keep, and its header may
        // still describe the file shown before the run.
        ::unlink(journalPath.c_str());
        return std::nullopt;
    }
    const auto keep = lls.first(kLlsHeaderSize + records * size);

    // Named from the stamp's own fields: a conversion to calendar time would move an
    // impossible date or a time in a clock change's gap to another name.
    const protocol::PackedTime t =
        protocol::unpackTime(protocol::readU32(keep.data() + keep.size() - size));
    char suffix[64];
    std::snprintf(suffix, sizeof suffix, "_%04d%02d%02d_%02d%02d%02d", t.year, t.month, t.day,
                  t.hour, t.minute, t.second);

    std::array<std::uint8_t, kLlsHeaderSize> head{};
    std::copy(keep.begin(), keep.begin() + kLlsHeaderSize, head.begin());
    LlsFileWriter writer;
    const bool ok = writer.createWithSuffix(QString::fromStdString(home), fileName,
                                            QString::fromLatin1(suffix), head) &&
                    writer.append(keep.subspan(kLlsHeaderSize)) && writer.finish();
    if (!ok) {
        writer.discard();
        return std::nullopt;
    }
    ::unlink(journalPath.c_str());
    return QFile::encodeName(writer.path()).toStdString();
}

}  // namespace sorvane
