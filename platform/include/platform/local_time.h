#pragma once
// Conversions between calendar time and the local calendar. The C library keeps its time-zone
// state process-wide, so every conversion of the process goes through these functions, which
// serialise them on one lock of their own.

#include <cstdint>
#include <ctime>

#include "platform/result.h"

namespace platform {

/// Local calendar fields of t; fails (EOVERFLOW) for a time the calendar cannot hold.
Result<std::tm> toLocalTime(std::time_t t);
/// The calendar time of local calendar fields (daylight saving found by the conversion).
std::time_t fromLocalTime(std::tm local);
/// A logger's packed time stamp read as local calendar fields, normalised by the conversion.
std::time_t stampToLocalTime(std::uint32_t stamp);

}  // namespace platform
