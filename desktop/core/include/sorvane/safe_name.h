#pragma once

#include <string>
#include <string_view>

namespace sorvane {

/// Turns text that came from a logger (its serial number) into one path component of plain
/// ASCII: printable characters stay, every other byte (NUL, controls, bytes above 0x7F, '/',
/// '\', space and '_' itself) becomes '_' and its two hex digits, and so do the dots of "." and
/// "..". Empty text gives "_". Different texts always give different names.
std::string safeFileName(std::string_view text);

}  // namespace sorvane
