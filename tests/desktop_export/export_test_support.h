#pragma once
// Crafted .lls files, private folders and poppler's read-back of PDFs for the output tests.

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "lls_file.h"
#include "pdf_text.h"
#include "protocol/samples.h"
#include "protocol/text.h"
#include "sorvane/loaded_log.h"
#include "temp_dir.h"

namespace exporttest {

using desktoptest::Bytes;
using desktoptest::Record;

/// 2016-11-04 19:27:05 plus `minutes` minutes, carried through the calendar.
inline std::uint32_t stampAt(int minutes) {
    std::tm t{};
    t.tm_year = 116;
    t.tm_mon = 10;
    t.tm_mday = 4;
    t.tm_hour = 19;
    t.tm_min = 27 + minutes;
    t.tm_sec = 5;
    const std::time_t at = ::timegm(&t);
    std::tm n{};
    ::gmtime_r(&at, &n);
    return protocol::packTime(
        {n.tm_year + 1900, n.tm_mon + 1, n.tm_mday, n.tm_hour, n.tm_min, n.tm_sec});
}

/// Header byte of type and format, the name as GBK in the 32-byte field, then the records.
inline Bytes llsFile(int type, int format, const std::string& utf8Name,
                     const std::vector<Record>& records) {
    const std::string name = protocol::utf8ToGbk(utf8Name);
    return desktoptest::llsFile(static_cast<std::uint8_t>((type << 4) | format),
                                Bytes(name.begin(), name.end()), records);
}

/// n records one minute apart with distinct values.
inline std::vector<Record> series(int n) {
    std::vector<Record> records;
    for (int i = 0; i < n; ++i)
        records.push_back({stampAt(i), {200 + i, 500 + i, 210 - i, 480 + i}});
    return records;
}

using desktoptest::TempDir;

inline std::string readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

/// Loads crafted bytes as the window would (through a file).
inline sorvane::LoadedLog loaded(const TempDir& dir, const Bytes& file, int language = 0) {
    sorvane::LoadedLog log;
    log.OpenFile(dir.write("in.lls", file), language);
    return log;
}

using testsupport::pdfInfo;
using testsupport::pdfPages;
using testsupport::pdfText;
using testsupport::pdfWords;
using testsupport::toolOutput;
using testsupport::Word;

/// Fields of a line of pdftotext -layout text, split at runs of blanks.
inline std::vector<std::string> fields(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> out;
    std::string f;
    while (in >> f)
        out.push_back(f);
    return out;
}

/// The fields of the page's line whose first field is `first`.
inline std::vector<std::string> rowOf(const std::string& page, const std::string& first) {
    std::istringstream in(page);
    std::string line;
    while (std::getline(in, line)) {
        auto f = fields(line);
        if (!f.empty() && f.front() == first)
            return f;
    }
    return {};
}

}  // namespace exporttest
