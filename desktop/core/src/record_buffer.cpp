/*
 * Copies fixed-size sample records into a preallocated byte buffer. The first stored record fixes
 * the format, which must lie in 0..15; later records in another format are refused, and a wrong
 * length or a lack of room both report Full.
 */
#include "sorvane/record_buffer.h"

#include <algorithm>

#include "protocol/samples.h"

namespace sorvane {

bool recordFormatFitsHeader(int recordFormat) {
    return recordFormat >= 0 && recordFormat <= 15;
}

RecordAppend RecordBuffer::append(std::span<const std::uint8_t> record, int recordFormat) {
    if (!recordFormatFitsHeader(recordFormat))
        return RecordAppend::UnsizedFormat;
    if (format_ >= 0 && recordFormat != format_)
        return RecordAppend::FormatChanged;
    const std::size_t at = used_;
    if (record.size() != static_cast<std::size_t>(protocol::recordSize(recordFormat)) ||
        at + record.size() > bytes_.size())
        return RecordAppend::Full;
    std::copy(record.begin(), record.end(), bytes_.begin() + static_cast<std::ptrdiff_t>(at));
    ++realtimeIndex_;
    used_ = at + record.size();
    format_ = recordFormat;
    return RecordAppend::Stored;
}

}  // namespace sorvane
