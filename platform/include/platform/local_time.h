#pragma once
// Conversions between calendar time and the local calendar. The C library keeps its time-zone
// state process-wide, so every conversion of the process goes through these functions, which
// serialise them on one lock of their own.

#include <cstdint>
#include <ctime>

namespace platform {

/// Local calendar fields of t. False, with the fields zeroed, when the conversion fails.
bool toLocalTime(std::time_t t, std::tm& out);
/// The calendar time of local calendar fields (daylight saving found by the conversion).
std::time_t fromLocalTime(std::tm local);
/// A logger's packed time stamp read as local calendar fields, normalised by the conversion.
std::time_t stampToLocalTime(std::uint32_t stamp);

}  // namespace platform
