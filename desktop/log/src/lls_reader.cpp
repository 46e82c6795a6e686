/*
 * Reads an LLS log, from memory or from a file, and hands it to an LlsSink in two stages. First
 * comes the header, up to kLlsHeaderSize bytes, together with the whole file size; then come the
 * records, trimmed to whole records of the size the header's record format gives. The file path
 * checks the file's type and size first, then reads the header and streams the records in slices
 * of at most 64 KiB. The returned status tells the caller whether the load went through. The same
 * code decodes the header byte and converts the logger name between UTF-8 and the GBK name field.
 */
#include "sorvane/lls_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "protocol/samples.h"
#include "protocol/text.h"

namespace sorvane {

namespace {

bool isGbkLead(std::uint8_t b) {
    // Bytes 0x81 to 0xFE start a two-byte GBK character.
    return b >= 0x81 && b <= 0xFE;
}

}  // namespace

LlsHeaderByte decodeHeaderByte(std::uint8_t b) {
    // Bits 4 to 6 give the logger type, the low four bits the record format, and the top bit
    // Fahrenheit; for example, 0x92 gives type 1, format 2 and Fahrenheit.
    return LlsHeaderByte{(b >> 4) & 7, b & 15, (b >> 7) != 0};
}

std::size_t llsRecordCount(std::uint64_t fileSize, int recordFormat) {
    // A file of 2..32 bytes has no whole header and so no records.
    if (fileSize < kLlsHeaderSize)
        return 0;
    // The integer division drops a trailing partial record.
    return static_cast<std::size_t>((fileSize - kLlsHeaderSize) /
                                    protocol::recordSize(recordFormat));
}

std::string decodeNameField(std::span<const std::uint8_t> field) {
    field = field.first(std::min(field.size(), kLlsNameSize));
    std::size_t len = 0;
    while (len < field.size() && field[len] != 0)
        ++len;
    // Loggers pad names with 0xCC; 0xCC is also a GBK lead and trail byte (天 is CC EC), so the
    // padding is cut only at a character boundary from which nothing but 0xCC follows.
    std::size_t padStart = len;
    while (padStart > 0 && field[padStart - 1] == 0xCC)
        --padStart;
    std::size_t pos = 0;
    while (pos < len && pos < padStart)
        pos += (isGbkLead(field[pos]) && pos + 1 < len) ? 2 : 1;
    const std::size_t cut = std::min(pos, len);
    return protocol::gbkToUtf8(std::string_view(reinterpret_cast<const char*>(field.data()), cut));
}

std::array<std::uint8_t, kLlsNameSize> encodeNameField(std::string_view utf8Name) {
    const std::string gbk = protocol::utf8ToGbk(utf8Name);
    std::array<std::uint8_t, kLlsNameSize> field{};
    std::size_t pos = 0;
    while (pos < gbk.size()) {
        // Copies whole characters only. A character that would not fit in kLlsNameSize bytes, or a
        // lead byte missing its trail, ends the name, and the rest of the field stays 0.
        const std::size_t len = isGbkLead(static_cast<std::uint8_t>(gbk[pos])) ? 2 : 1;
        if (pos + len > kLlsNameSize || pos + len > gbk.size())
            break;
        for (std::size_t k = 0; k < len; ++k)
            field[pos + k] = static_cast<std::uint8_t>(gbk[pos + k]);
        pos += len;
    }
    return field;
}

LlsReadResult readLlsBytes(std::span<const std::uint8_t> file, LlsSink& sink) {
    if (file.size() < 2)
        return {LlsReadStatus::TooShort, {}};
    // The sink sees the header even when the file holds only part of one.
    sink.header(file.first(std::min(file.size(), kLlsHeaderSize)), file.size());
    if (file.size() > kLlsHeaderSize) {
        const std::size_t size = protocol::recordSize(decodeHeaderByte(file[0]).recordFormat);
        const std::span<const std::uint8_t> records = file.subspan(kLlsHeaderSize);
        sink.records(records.first(records.size() - records.size() % size));
    }
    return {LlsReadStatus::Read, {}};
}

LlsReadResult readLlsFile(const std::string& path, LlsSink& sink) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return {LlsReadStatus::CannotOpen, std::strerror(errno)};
    // Closes the descriptor on every return path below.
    struct FdCloser {
        int fd;
        ~FdCloser() { ::close(fd); }
    } closer{fd};

    struct stat st {};
    // A directory reports EISDIR's text. Because st starts zeroed, a failed fstat is reported with
    // its own errno.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return {LlsReadStatus::CannotOpen,
                S_ISDIR(st.st_mode) ? std::strerror(EISDIR) : std::strerror(errno)};
    const auto fileSize = static_cast<std::uint64_t>(st.st_size);
    if (fileSize < 2)
        return {LlsReadStatus::TooShort, {}};
    if (fileSize > kMaxLogFileBytes)
        return {LlsReadStatus::TooLarge, {}};

    // Retries on EINTR and stops at end of file or on any other error, returning the number of
    // bytes read so far.
    auto readFully = [&](std::uint8_t* dst, std::size_t want) -> std::size_t {
        std::size_t got = 0;
        while (got < want) {
            const ssize_t r = ::read(fd, dst + got, want - got);
            if (r < 0 && errno == EINTR)
                continue;
            if (r <= 0)
                break;
            got += static_cast<std::size_t>(r);
        }
        return got;
    };
    std::array<std::uint8_t, kLlsHeaderSize> head{};
    const std::size_t headLen = readFully(head.data(), head.size());
    // fstat reported at least 2 bytes, so fewer here means the read failed or the file shrank;
    // EIO's text is used when errno is 0.
    if (headLen < 2)
        return {LlsReadStatus::CannotOpen, std::strerror(errno != 0 ? errno : EIO)};
    sink.header(std::span(head.data(), headLen), fileSize);
    // A file that ends inside the header loads with its header and no records.
    if (headLen < kLlsHeaderSize)
        return {LlsReadStatus::Read, {}};

    const int format = decodeHeaderByte(head[0]).recordFormat;
    const std::size_t recordSize = protocol::recordSize(format);
    // Only whole records, counted from the size fstat gave, are read; any bytes beyond them are
    // ignored.
    std::uint64_t remaining =
        static_cast<std::uint64_t>(llsRecordCount(fileSize, format)) * recordSize;
    std::vector<std::uint8_t> slice(std::min<std::uint64_t>(remaining, 4096 * 16));
    while (remaining > 0) {
        const auto want =
            static_cast<std::size_t>(std::min<std::uint64_t>(remaining, slice.size()));
        const std::size_t got = readFully(slice.data(), want);
        // A short read passes on only its whole records and ends the loop, and the result is still
        // Read.
        sink.records(std::span(slice.data(), got - got % recordSize));
        if (got < want)
            break;
        remaining -= got;
    }
    return {LlsReadStatus::Read, {}};
}

}  // namespace sorvane
