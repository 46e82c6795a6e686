#pragma once
// One PDF document on libharu as both programs write them: libharu's errors recorded instead of
// lost, Helvetica for Latin text and the viewer's SimSun (addressed through the GBK CMap) for
// Chinese, text with both cut into runs so that ASCII never comes out in the Chinese font's
// full-width letters, and the file written under a temporary name and renamed when complete.

#include <hpdf.h>

#include <memory>
#include <string>
#include <string_view>

#include "platform/atomic_file.h"
#include "platform/result.h"

namespace platform {

enum class PdfFont {
    Helvetica,  ///< base-14 Helvetica, WinAnsiEncoding
    SimSun,     ///< CJK font; text given to it must be GBK
};

/// True when every byte of the text is below 0x80.
bool isPlainAscii(std::string_view text);

class PdfDocument {
public:
    /// Creates the libharu document with an error handler of its own.
    PdfDocument();
    ~PdfDocument();
    PdfDocument(const PdfDocument&) = delete;
    PdfDocument& operator=(const PdfDocument&) = delete;

    /// The document exists and libharu has reported no error so far.
    bool ok() const { return doc_ != nullptr && firstError_ == HPDF_OK; }
    HPDF_Doc doc() const { return doc_; }
    /// libharu's first error code (HPDF_OK when none).
    HPDF_STATUS firstError() const { return firstError_; }
    /// Why the document failed, for a message: the file's reason or libharu's error code.
    std::string errorText() const;

    /// Reserves the output file: a temporary file beside `path` that save() fills and renames.
    /// An error (errorText()) when the folder cannot take it.
    Status openFile(const std::string& path);
    /// Writes the document into the temporary file and renames it onto the path given to
    /// openFile. An error, and nothing left behind, on any failure (including an earlier
    /// libharu error).
    Status save();

    /// Registers libharu's Chinese fonts and encodings (once). False when they are not there.
    bool useChineseFonts();
    /// The font, or null (with the failure recorded).
    HPDF_Font font(PdfFont which);
    /// Sets the font at size on the page; false when the font is not available.
    bool setFont(HPDF_Page page, PdfFont which, double size);
    /// Shows UTF-8 text at the current text position: runs of ASCII in Helvetica, the other
    /// characters in SimSun as GBK, each run continuing where the last ended. Without the Chinese
    /// fonts registered, only ASCII text may be given.
    void showMixedText(HPDF_Page page, std::string_view utf8, double size);
    /// Sets a document-information text; text that is not ASCII is written through the GBK
    /// encoder (the Chinese fonts must be registered for that).
    void setInfo(HPDF_InfoType type, std::string_view utf8);

private:
    static void HPDF_STDCALL onError(HPDF_STATUS error, HPDF_STATUS detail, void* data);

    HPDF_Doc doc_ = nullptr;
    HPDF_STATUS firstError_ = HPDF_OK;
    bool chineseFonts_ = false;
    std::unique_ptr<AtomicFile> file_;
};

}  // namespace platform
