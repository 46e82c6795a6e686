/*
 * PdfDocument wraps a libharu document whose error callback keeps the first error code, so later
 * steps can tell that the document failed. Output goes through an AtomicFile: openFile reserves a
 * temporary path and closes its stream so libharu can write by name, and save either commits that
 * file or discards it. ASCII text is shown in Helvetica with WinAnsiEncoding; other text is
 * converted to GBK and shown in SimSun, which libharu offers only after useChineseFonts has loaded
 * the Chinese fonts and encodings.
 */
#include "platform/pdf_document.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>

#include "protocol/text.h"

namespace platform {

namespace {

constexpr const char* kLatinFont = "Helvetica";
constexpr const char* kLatinEncoding = "WinAnsiEncoding";
// The GB2312 CMap would misread a GBK-only character and every character after it.
constexpr const char* kChineseFont = "SimSun";
constexpr const char* kChineseEncoding = "GBK-EUC-H";

struct Run {
    bool ascii;
    std::string_view text;
};

// Every byte of a multi-byte UTF-8 character is at least 0x80, so a character never straddles
// two runs.
template <typename Fn>
void forEachRun(std::string_view text, Fn&& fn) {
    // Splits text into maximal runs of ASCII and non-ASCII bytes: "A中B" gives "A", the three bytes
    // of 中, then "B".
    std::size_t start = 0;
    while (start < text.size()) {
        const bool ascii = static_cast<unsigned char>(text[start]) < 0x80;
        std::size_t end = start + 1;
        while (end < text.size() && (static_cast<unsigned char>(text[end]) < 0x80) == ascii)
            ++end;
        fn(Run{ascii, text.substr(start, end - start)});
        start = end;
    }
}

}  // namespace

bool isPlainAscii(std::string_view text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

void HPDF_STDCALL PdfDocument::onError(HPDF_STATUS error, HPDF_STATUS detail, void* data) {
    (void)detail;
    auto* self = static_cast<PdfDocument*>(data);
    // libharu carries on after reporting; the first error decides that the document failed.
    if (self->firstError_ == HPDF_OK)
        self->firstError_ = error;
}

// If HPDF_New fails doc_ stays null, which errorText, font, setInfo and useChineseFonts check for.
PdfDocument::PdfDocument() : doc_(HPDF_New(&PdfDocument::onError, this)) {}

PdfDocument::~PdfDocument() {
    if (doc_ != nullptr)
        HPDF_Free(doc_);
}

// Prefers the file's own error, then the creation failure, then the first library code in hex,
// shown as "PDF library error 0x1025" for a code 0x1025.
std::string PdfDocument::errorText() const {
    if (file_ && !file_->error().empty())
        return file_->error();
    if (doc_ == nullptr)
        return "the PDF document could not be created";
    char text[64];
    std::snprintf(text, sizeof text, "PDF library error 0x%04X",
                  static_cast<unsigned>(firstError_));
    return text;
}

Status PdfDocument::openFile(const std::string& path) {
    file_ = std::make_unique<AtomicFile>(path);
    // libharu opens the file by name when saving.
    if (!file_->create() || !file_->closeStream())
        return Error{errno, errorText()};
    return {};
}

Status PdfDocument::save() {
    if (!file_ || file_->temporaryPath().empty())
        return Error{EINVAL, "no output file was reserved"};
    // ok() is asked again after saving, so an error reported only through the callback during the
    // save still fails it and the temporary file is discarded.
    if (!ok() || HPDF_SaveToFile(doc_, file_->temporaryPath().c_str()) != HPDF_OK || !ok()) {
        Error failure{static_cast<int>(firstError_), errorText()};
        file_->discard();
        return failure;
    }
    if (!file_->commit())
        return Error{errno, errorText()};
    return {};
}

bool PdfDocument::useChineseFonts() {
    if (chineseFonts_)
        return true;
    if (doc_ == nullptr)
        return false;
    // Only success is cached; after a failure the next call tries again.
    chineseFonts_ = HPDF_UseCNSFonts(doc_) == HPDF_OK && HPDF_UseCNSEncodings(doc_) == HPDF_OK;
    return chineseFonts_;
}

HPDF_Font PdfDocument::font(PdfFont which) {
    if (doc_ == nullptr)
        return nullptr;
    return which == PdfFont::Helvetica ? HPDF_GetFont(doc_, kLatinFont, kLatinEncoding)
                                       : HPDF_GetFont(doc_, kChineseFont, kChineseEncoding);
}

bool PdfDocument::setFont(HPDF_Page page, PdfFont which, double size) {
    HPDF_Font f = font(which);
    if (f == nullptr)
        return false;
    HPDF_Page_SetFontAndSize(page, f, static_cast<HPDF_REAL>(size));
    return true;
}

void PdfDocument::showMixedText(HPDF_Page page, std::string_view utf8, double size) {
    forEachRun(utf8, [&](const Run& run) {
        if (run.ascii) {
            setFont(page, PdfFont::Helvetica, size);
            // The copy gives libharu a NUL-terminated string, which a string_view need not be.
            HPDF_Page_ShowText(page, std::string(run.text).c_str());
        } else {
            setFont(page, PdfFont::SimSun, size);
            HPDF_Page_ShowText(page, protocol::utf8ToGbk(run.text).c_str());
        }
    });
}

void PdfDocument::setInfo(HPDF_InfoType type, std::string_view utf8) {
    if (doc_ == nullptr)
        return;
    // ASCII text goes in unchanged; anything else is converted to GBK for the Chinese encoder.
    if (isPlainAscii(utf8)) {
        HPDF_SetInfoAttr(doc_, type, std::string(utf8).c_str());
    } else {
        // With a current encoder libharu writes the info text as UTF-16 through that encoder.
        HPDF_SetCurrentEncoder(doc_, kChineseEncoding);
        HPDF_SetInfoAttr(doc_, type, protocol::utf8ToGbk(utf8).c_str());
    }
}

}  // namespace platform
