#pragma once
// Raw sample records collected during a real-time run, written to a .lls file when it stops.
// A .lls file has one record size, set by its header's record format, so a run keeps the format
// of its first sample: a sample of another format is not stored.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace sorvane {

/// What became of a record offered to the buffer.
enum class RecordAppend {
    Stored,
    Full,           ///< it would pass the end of the buffer
    FormatChanged,  ///< its format differs from the run's first sample
    UnsizedFormat,  ///< a format a file's header cannot carry (above 15)
};

/// True for a record format whose size a .lls header states: the header keeps four bits of it,
/// and a reader sizes the records from those.
bool recordFormatFitsHeader(int recordFormat);

class RecordBuffer {
public:
    static constexpr std::size_t kCapacity = 10'485'760;

    RecordBuffer() : bytes_(kCapacity) {}

    /// Starts a new run: nothing held, the next sample goes to the front and sets the format.
    void reset() {
        realtimeIndex_ = 0;
        used_ = 0;
        format_ = -1;
    }
    /// Appends one raw record of the format at realtimeIndex × its size; anything but Stored
    /// leaves the buffer as it was.
    RecordAppend append(std::span<const std::uint8_t> record, int recordFormat);

    /// Number of records appended since the last reset.
    int realtimeIndex() const { return realtimeIndex_; }
    /// Bytes in use: realtimeIndex × record size.
    std::size_t used() const { return used_; }
    std::span<const std::uint8_t> bytes() const { return {bytes_.data(), used_}; }
    /// The run's record format; -1 before its first sample.
    int recordFormat() const { return format_; }

private:
    std::vector<std::uint8_t> bytes_;
    int realtimeIndex_ = 0;
    std::size_t used_ = 0;
    int format_ = -1;
};

}  // namespace sorvane
