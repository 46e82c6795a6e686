#include "sorvane/realtime_journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include "protocol/payloads.h"
#include "protocol/samples.h"
#include "sorvane/loaded_log.h"
#include "sorvane/safe_name.h"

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

bool readFile(const std::string& path, std::vector<std::uint8_t>& out) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<std::uint64_t>(st.st_size) > kMaxLogFileBytes + kPrefixSize) {
        ::close(fd);
        return false;
    }
    out.resize(static_cast<std::size_t>(st.st_size));
    std::size_t got = 0;
    while (got < out.size()) {
        const ssize_t r = ::read(fd, out.data() + got, out.size() - got);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            break;
        got += static_cast<std::size_t>(r);
    }
    out.resize(got);
    ::close(fd);
    return true;
}

/// Writes the bytes to a temporary name beside `path` and renames it into place, so a reader
/// never sees half a file.
bool writeFileAtomically(const std::string& path, std::span<const std::uint8_t> bytes) {
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    const std::string temp = path + ".part";
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    const bool ok = writeAll(fd, bytes.data(), bytes.size(), 0) && ::fsync(fd) == 0;
    ::close(fd);
    if (!ok || ::rename(temp.c_str(), path.c_str()) != 0) {
        ::unlink(temp.c_str());
        return false;
    }
    return true;
}

}  // namespace

bool recordBufferHasRoom(std::uint64_t usedBytes, int recordFormat) {
    return usedBytes + static_cast<std::uint64_t>(protocol::recordSize(recordFormat)) <=
           kRecordBufferBytes;
}

int realTimePeriodMs(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t'))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        negative = text[i++] == '-';
    long long seconds = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
        seconds = std::min<long long>(seconds * 10 + (text[i] - '0'), 86400);
    if (negative)
        seconds = 0;
    // 0 would fire the timer continuously and flood the logger with requests.
    return static_cast<int>(std::clamp<long long>(seconds, 1, 86400) * 1000);
}

std::string llsPathFor(const std::string& filesDir, const std::string& fileName, std::time_t when) {
    const std::string safe = safeFileName(fileName);
    std::tm local{};
    localtime_r(&when, &local);
    char suffix[40];
    std::strftime(suffix, sizeof suffix, "_%Y%m%d_%H%M%S.lls", &local);
    return (std::filesystem::path(filesDir) / safe / (safe + suffix)).string();
}

RealTimeJournal::~RealTimeJournal() {
    // A journal still open at destruction belongs to a run that did not stop: it stays on disk
    // for recovery.
    if (fd_ >= 0)
        ::close(fd_);
}

bool RealTimeJournal::begin(const std::string& path, const JournalHeader& header) {
    if (fd_ >= 0)
        ::close(fd_);
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    path_ = path;
    header_ = header;
    recordBytes_ = 0;
    if (fd_ < 0)
        return false;
    if (!writeHeader()) {
        discard();
        return false;
    }
    return true;
}

bool RealTimeJournal::writeHeader() {
    const auto bytes = prefixAndHeader(header_);
    return writeAll(fd_, bytes.data(), bytes.size(), 0);
}

bool RealTimeJournal::setHeader(const JournalHeader& header) {
    if (fd_ < 0)
        return false;
    if (header == header_)
        return true;
    header_ = header;
    return writeHeader();
}

bool RealTimeJournal::append(std::span<const std::uint8_t> record) {
    if (fd_ < 0)
        return false;
    const auto offset = static_cast<off_t>(kPrefixSize + kLlsHeaderSize + recordBytes_);
    if (!writeAll(fd_, record.data(), record.size(), offset))
        return false;
    recordBytes_ += record.size();
    // Survives a killed process as soon as write returns; fdatasync also survives power loss,
    // at one sample per refresh period it costs nothing noticeable.
    ::fdatasync(fd_);
    return true;
}

std::optional<std::string> RealTimeJournal::finish(const std::string& filesDir, std::time_t when) {
    if (fd_ < 0)
        return std::nullopt;
    std::vector<std::uint8_t> bytes(kLlsHeaderSize + recordBytes_);
    std::size_t got = 0;
    while (got < bytes.size()) {
        const ssize_t r = ::pread(fd_, bytes.data() + got, bytes.size() - got,
                                  static_cast<off_t>(kPrefixSize + got));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return std::nullopt;
        got += static_cast<std::size_t>(r);
    }
    const std::string target = llsPathFor(filesDir, header_.fileName, when);
    if (!writeFileAtomically(target, bytes))
        return std::nullopt;
    discard();
    return target;
}

void RealTimeJournal::discard() {
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
    if (!path_.empty())
        ::unlink(path_.c_str());
    path_.clear();
    recordBytes_ = 0;
}

std::optional<std::string> recoverJournal(const std::string& journalPath,
                                          const std::string& filesDir) {
    std::vector<std::uint8_t> data;
    if (!readFile(journalPath, data))
        return std::nullopt;
    if (data.size() < kPrefixSize + kLlsHeaderSize ||
        std::memcmp(data.data(), kMagic, sizeof kMagic) != 0)
        return std::nullopt;
    const char* nameStart = reinterpret_cast<const char*>(data.data() + sizeof kMagic);
    const std::string fileName(nameStart, strnlen(nameStart, kNameFieldSize));
    const std::span<const std::uint8_t> lls(data.data() + kPrefixSize, data.size() - kPrefixSize);
    const int format = lls[0] & 15;
    const std::size_t size = protocol::recordSize(format);
    // A record cut by the kill is dropped; the rest are exactly the bytes received.
    const std::size_t records = (lls.size() - kLlsHeaderSize) / size;
    const auto keep = lls.first(kLlsHeaderSize + records * size);

    std::time_t when = 0;
    if (records > 0) {
        const std::uint32_t stamp = protocol::readU32(keep.data() + keep.size() - size);
        when = protocol::packedToLocal(stamp);
    }
    if (records == 0 || when == static_cast<std::time_t>(-1)) {
        struct stat st {};
        when = ::stat(journalPath.c_str(), &st) == 0 ? st.st_mtime : std::time(nullptr);
    }
    std::string target = llsPathFor(filesDir, fileName, when);
    // Never overwrite a log: a file of the same second already owns the name ("_2", "_3", ...).
    const std::string base = target.substr(0, target.size() - 4);
    for (int k = 2; std::filesystem::exists(target) && k < 1000; ++k)
        target = base + "_" + std::to_string(k) + ".lls";
    if (!writeFileAtomically(target, keep))
        return std::nullopt;
    ::unlink(journalPath.c_str());
    return target;
}

}  // namespace sorvane
