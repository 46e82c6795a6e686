#pragma once
// A PDF read back as a person would see it, through poppler's tools (pdfinfo, pdftotext,
// pdffonts): its page count and info fields, the text of a page and where each word stands.

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "process.h"

namespace testsupport {

/// What a tool (poppler's, by its name in PATH) prints on standard output.
inline std::string toolOutput(const std::string& program, const std::vector<std::string>& args) {
    return testsupport::runCommand(program, args).output;
}

/// Page count from pdfinfo; -1 when it cannot read the file.
inline int pdfPages(const std::string& path) {
    std::istringstream in(toolOutput("pdfinfo", {path}));
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("Pages:", 0) == 0)
            return std::stoi(line.substr(6));
    }
    return -1;
}

/// One info field from pdfinfo ("Title", "Author", ...), empty when absent.
inline std::string pdfInfo(const std::string& path, const std::string& field) {
    std::istringstream in(toolOutput("pdfinfo", {path}));
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(field + ":", 0) == 0) {
            const auto start = line.find_first_not_of(' ', field.size() + 1);
            return start == std::string::npos ? std::string() : line.substr(start);
        }
    }
    return {};
}

/// pdftotext -layout of one page (1-based).
inline std::string pdfText(const std::string& path, int page) {
    const std::string number = std::to_string(page);
    return toolOutput("pdftotext", {"-layout", "-f", number, "-l", number, path, "-"});
}

/// A word as pdftotext -bbox reports it.
struct Word {
    std::string text;
    double xMin, yMin, xMax, yMax;  ///< points from the top left
};

/// Every word of one page with its box.
inline std::vector<Word> pdfWords(const std::string& path, int page) {
    const std::string number = std::to_string(page);
    const std::string html =
        toolOutput("pdftotext", {"-bbox", "-f", number, "-l", number, path, "-"});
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

}  // namespace testsupport
