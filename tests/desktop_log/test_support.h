#pragma once
// Crafted `.lls` files and a private temporary folder.

#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "lls_file.h"
#include "protocol/samples.h"
#include "sorvane/loaded_log.h"
#include "temp_dir.h"

namespace desktop_log_test {

using desktoptest::Bytes;
using desktoptest::llsFile;
using desktoptest::Record;

/// 2016-11-04 19:27:05 plus `seconds` (no field wraps below 33 seconds... callers keep it small).
inline std::uint32_t stampAt(int minute, int second) {
    return protocol::packTime({2016, 11, 4, 19, minute, second});
}

inline Bytes text(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

using desktoptest::TempDir;

inline Bytes readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

}  // namespace desktop_log_test
