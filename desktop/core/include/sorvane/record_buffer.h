#pragma once
// Raw sample records collected during a real-time run, written to a .lls file when it stops.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace sorvane {

class RecordBuffer {
public:
    static constexpr std::size_t kCapacity = 10'485'760;

    RecordBuffer() : bytes_(kCapacity) {}

    /// Starts a new run: nothing held, the next sample goes to the front.
    void reset() {
        realtimeIndex_ = 0;
        used_ = 0;
    }
    /// Appends one raw record at realtimeIndex × its size; false (and nothing stored) when the
    /// record would pass the end of the buffer.
    bool append(std::span<const std::uint8_t> record);

    /// Number of records appended since the last reset.
    int realtimeIndex() const { return realtimeIndex_; }
    /// Bytes in use: realtimeIndex × record size.
    std::size_t used() const { return used_; }
    std::span<const std::uint8_t> bytes() const { return {bytes_.data(), used_}; }

private:
    std::vector<std::uint8_t> bytes_;
    int realtimeIndex_ = 0;
    std::size_t used_ = 0;
};

}  // namespace sorvane
