#pragma once

#include <string>
#include <string_view>

namespace sorvane {

/// Turns text that came from a logger (its serial number) into one path component: '/', '\',
/// NUL and control characters become '_', and so do the names "." and "..". Empty text gives "_".
std::string safeFileName(std::string_view text);

}  // namespace sorvane
