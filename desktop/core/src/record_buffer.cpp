#include "sorvane/record_buffer.h"

#include <algorithm>

namespace sorvane {

bool RecordBuffer::append(std::span<const std::uint8_t> record) {
    const std::size_t at = used_;
    if (record.empty() || at + record.size() > bytes_.size())
        return false;
    std::copy(record.begin(), record.end(), bytes_.begin() + static_cast<std::ptrdiff_t>(at));
    ++realtimeIndex_;
    used_ = at + record.size();
    return true;
}

}  // namespace sorvane
