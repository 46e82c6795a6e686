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

inline std::string run(const std::string& command) {
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
        char buf[4096];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
            out.append(buf, n);
        ::pclose(p);
    }
    return out;
}

inline std::string quoted(const std::string& s) {
    return "'" + s + "'";
}

inline int pdfPages(const std::string& path) {
    std::istringstream in(run("pdfinfo " + quoted(path) + " 2>/dev/null"));
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("Pages:", 0) == 0)
            return std::stoi(line.substr(6));
    }
    return -1;
}

inline std::string pdfInfo(const std::string& path, const std::string& field) {
    std::istringstream in(run("pdfinfo " + quoted(path) + " 2>/dev/null"));
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(field + ":", 0) == 0) {
            const auto start = line.find_first_not_of(' ', field.size() + 1);
            return start == std::string::npos ? std::string() : line.substr(start);
        }
    }
    return {};
}

inline std::string pdfText(const std::string& path, int page) {
    return run("pdftotext -layout -f " + std::to_string(page) + " -l " + std::to_string(page) +
               " " + quoted(path) + " - 2>/dev/null");
}

struct Word {
    std::string text;
    double xMin, yMin, xMax, yMax;  ///< points from the top left
};

inline std::vector<Word> pdfWords(const std::string& path, int page) {
    const std::string html = run("pdftotext -bbox -f " + std::to_string(page) + " -l " +
                                 std::to_string(page) + " " + quoted(path) + " - 2>/dev/null");
    std::vector<Word> words;
    std::size_t at = 0;
    while ((at = html.find("<word ", at)) != std::string::npos) {
        Word w{};
        std::sscanf(html.c_str() + at, "<word xMin=\"%lf\" yMin=\"%lf\" xMax=\"%lf\" yMax=\"%lf\"",
                    &w.xMin, &w.yMin, &w.xMax, &w.yMax);
        const auto open = html.find('>', at) + 1;
        const auto close = html.find("</word>", open);
        w.text = html.substr(open, close - open);
        words.push_back(w);
        at = close;
    }
    return words;
}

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
