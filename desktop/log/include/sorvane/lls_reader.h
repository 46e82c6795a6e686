#pragma once
// The `.lls` file as it lies on disk: one header byte (bit 7 Fahrenheit, bits 4..6 the logger
// type, bits 0..3 the record format), a 32-byte name field in GBK, then whole sample records of
// the format's size. The reader checks and reads a file and hands its parts to a sink; what the
// records mean is the sink's business. No Qt here, so the fuzz target links it as it is.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace sorvane {

/// Files above this size are refused before any memory is reserved for them.
inline constexpr std::uint64_t kMaxLogFileBytes = 256ull * 1024 * 1024;
/// Length of the header byte and the name field in front of the records.
inline constexpr std::size_t kLlsHeaderSize = 33;
inline constexpr std::size_t kLlsNameSize = 32;

/// What the header byte says.
struct LlsHeaderByte {
    int loggerType = 0;    ///< 0..7
    int recordFormat = 0;  ///< 0..15; 8-byte records below 3
    bool isFahrenheit = false;
};
LlsHeaderByte decodeHeaderByte(std::uint8_t byte);

/// Whole records in a file of `fileSize` bytes; 0 for a file without a whole header.
std::size_t llsRecordCount(std::uint64_t fileSize, int recordFormat);

/// Splits the 32-byte name field (or what a short file holds of it) into the logger name: it
/// ends at the first 0x00, a trailing run of 0xCC padding is dropped on GBK character
/// boundaries, and the GBK text is returned as UTF-8. Empty gives "".
std::string decodeNameField(std::span<const std::uint8_t> field);
/// The name as GBK, cut to 32 bytes on a character boundary, zero-filled.
std::array<std::uint8_t, kLlsNameSize> encodeNameField(std::string_view utf8Name);

enum class LlsReadStatus {
    Read,        ///< the header and what there was of the records went to the sink
    TooShort,    ///< below 2 bytes; the sink saw nothing
    CannotOpen,  ///< could not be opened or read; the sink saw nothing
    TooLarge,    ///< above kMaxLogFileBytes; the sink saw nothing
};

struct LlsReadResult {
    LlsReadStatus status = LlsReadStatus::CannotOpen;
    std::string error;  ///< the system's reason for CannotOpen
};

/// Takes a file in as the reader reads it: first the header, then the records in slices.
class LlsSink {
public:
    virtual ~LlsSink() = default;
    /// The header byte and what the file holds of the name field (1 to 33 bytes), and the
    /// file's size as it was when opened.
    virtual void header(std::span<const std::uint8_t> head, std::uint64_t fileSize) = 0;
    /// Records in file order; a slice ends at a whole record.
    virtual void records(std::span<const std::uint8_t> records) = 0;
};

/// Reads the file at `path` into the sink: whole records in slices, so the only large
/// allocation is the sink's. A file that shrinks while it is read ends at its last whole record.
LlsReadResult readLlsFile(const std::string& path, LlsSink& sink);
/// The same for a file already in memory (no size limit).
LlsReadResult readLlsBytes(std::span<const std::uint8_t> file, LlsSink& sink);

}  // namespace sorvane
