/*
 * Writes a clamped range of a loaded log's samples as a tab-separated TXT file, a CSV file or a
 * paginated PDF table. An optional progress callback can cancel any of these exports. TXT and CSV
 * share writeTextFile, which streams lines through a one-megabyte buffer into an AtomicFile and
 * commits it only after every line is written. The PDF path builds pages with libharu and draws
 * the grid once, as a content stream that every page shares. It also moves each finished page's
 * text content into an unlinked spill file until the save. Bilingual message texts for the export
 * dialogs close the file.
 */
#include "sorvane/log_export.h"

#include <fcntl.h>
#include <hpdf.h>
#include <hpdf_pages.h>
#include <hpdf_streams.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <string>

#include "platform/atomic_file.h"
#include "platform/pdf_document.h"
#include "sorvane/bilingual.h"

namespace sorvane {

namespace {

// The order of the value columns in the text and the PDF table.
constexpr std::array<Series, kSeriesCount> kColumnOrder = {Series::CH1, Series::CH2, Series::DP1,
                                                           Series::CH3, Series::CH4, Series::DP2};
// Parallel to kColumnOrder: entry i is the header name of kColumnOrder[i].
constexpr std::array<const char*, kSeriesCount> kColumnNames = {"CH1", "CH2", "DP1",
                                                                "CH3", "CH4", "DP2"};

// Progress is told every this many samples (and at the end).
constexpr std::size_t kProgressStep = 8192;

// Caps first at the sample count, then caps count at what remains after first, so first + count
// never exceeds n. With 100 samples, {first 90, count 50} becomes {90, 10} and {first 150, count
// 5} becomes {100, 0}.
PlotView clampRange(const LoadedLog& log, PlotView range) {
    const std::size_t n = log.sampleCount();
    range.first = std::min(range.first, n);
    range.count = std::min(range.count, n - range.first);
    return range;
}

bool tell(const ExportProgress& progress, std::size_t done, std::size_t total) {
    // With no callback the export always continues; otherwise a false return from the callback
    // means cancel.
    return !progress || progress(done, total);
}

// Correct only for v in 0..99; every caller passes a field split to two digits.
void twoDigits(std::string& out, int v) {
    out.push_back(static_cast<char>('0' + v / 10));
    out.push_back(static_cast<char>('0' + v % 10));
}

// dateText and timeText without formatting calls: every field of a packed stamp has a fixed
// width (year 2000..2063, the others below 100), so the texts are always 10 and 8 characters.
void appendDate(std::string& out, std::uint32_t stamp) {
    const protocol::PackedTime t = protocol::unpackTime(stamp);
    twoDigits(out, t.year / 100);
    twoDigits(out, t.year % 100);
    out.push_back('-');
    twoDigits(out, t.month);
    out.push_back('-');
    twoDigits(out, t.day);
}

void appendTime(std::string& out, std::uint32_t stamp) {
    const protocol::PackedTime t = protocol::unpackTime(stamp);
    twoDigits(out, t.hour);
    out.push_back(':');
    twoDigits(out, t.minute);
    out.push_back(':');
    twoDigits(out, t.second);
}

void appendDateTime(std::string& out, std::uint32_t stamp, char between) {
    appendDate(out, stamp);
    out.push_back(between);
    appendTime(out, stamp);
}

void appendNumber(std::string& out, std::size_t n) {
    // 24 bytes hold the 20 decimal digits of the largest 64-bit value.
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, n);
    out.append(buf, r.ptr);
}

// formatFixed(value, 1) appended in place: the C locale's "%.1f", nothing for a value that is
// not finite.
void appendOneDecimal(std::string& out, float value) {
    if (!std::isfinite(value))
        return;
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, static_cast<double>(value),
                                 std::chars_format::fixed, 1);
    // On a conversion error nothing is appended, which leaves an empty field, the same as for a
    // non-finite value.
    if (r.ec == std::errc())
        out.append(buf, r.ptr);
}

ExportResult failed(std::string reason) {
    return {ExportStatus::Failed, std::move(reason)};
}

// Writes a text file through one buffered stream: `line(i, out)` appends what belongs to sample
// i of the range; the buffer goes out in large pieces.
template <typename Head, typename Line>
ExportResult writeTextFile(const LoadedLog& log, PlotView range, const std::string& path,
                           const ExportProgress& progress, Head&& head, Line&& line) {
    range = clampRange(log, range);
    if (range.count == 0)
        return {ExportStatus::NoData, {}};
    platform::AtomicFile file(path);
    // Every failure and cancellation below returns before commit is reached.
    if (!file.create())
        return failed(file.error());
    std::FILE* out = file.stream();
    std::string buffer;
    buffer.reserve(1 << 20);
    head(buffer);
    for (std::size_t k = 0; k < range.count; ++k) {
        // The number passed is 1-based within the range, not the sample index: exporting samples
        // 500..599 numbers them 1..100.
        line(range.first + k, k + 1, buffer);
        // The buffer goes out once it comes within 512 bytes of the one megabyte reserved, so
        // appending normally never reallocates it.
        if (buffer.size() >= (1 << 20) - 512) {
            if (std::fwrite(buffer.data(), 1, buffer.size(), out) != buffer.size())
                return failed("cannot write the file");
            buffer.clear();
        }
        // Progress is reported after every 8192nd line, for example at 8192 and 16384 of 20000
        // lines, and then once more at the end.
        if ((k + 1) % kProgressStep == 0 && !tell(progress, k + 1, range.count))
            return {ExportStatus::Cancelled, {}};
    }
    if (!buffer.empty() && std::fwrite(buffer.data(), 1, buffer.size(), out) != buffer.size())
        return failed("cannot write the file");
    if (!file.commit())
        return failed(file.error());
    // The return value is ignored: the file is already committed, so there is nothing left to
    // cancel.
    tell(progress, range.count, range.count);
    return {ExportStatus::Written, {}};
}

}  // namespace

std::string exportName(const LoadedLog& log) {
    // An unnamed logger is exported under the literal name "null".
    return log.loggerName.empty() ? std::string("null") : log.loggerName;
}

// ---- TXT ------------------------------------------------------------------------------------

std::string txtNameLine(std::string_view name) {
    // Two tabs, then the name, with the CRLF line end that every TXT line uses.
    std::string line = "\t\t";
    line.append(name).append("\r\n");
    return line;
}

std::string txtHeadingLine(int language) {
    // An unknown language gives an empty heading, so the name line sits directly above the data.
    if (!knownLanguage(language))
        return {};
    return Bilingual{"No.\tdate\t\t  time\t\t  CH1\t  CH2\t  DP1\t  CH3\t  CH4\t  DP2\r\n",
                     "No.\t日期\t\t  时间\t\t  CH1\t  CH2\t  DP1\t  CH3\t  CH4\t  DP2\r\n"}
        .text(language);
}

namespace {
void appendTxtLine(std::string& out, const LoadedLog& log, std::size_t sample, std::size_t number) {
    // Number, date and time, then six column slots, each followed by a tab and two spaces.
    appendNumber(out, number);
    out.push_back('\t');
    appendDate(out, log.stamp(sample));
    out.append("\t  ");
    appendTime(out, log.stamp(sample));
    out.append("\t  ");
    // Columns follow kColumnOrder; a shown series writes its value, which is empty when the value
    // is not finite.
    for (Series s : kColumnOrder) {
        if (seriesShown(log.loggerType, log.recordFormat, s)) {
            appendOneDecimal(out, log.value(sample, s));
            out.append("\t  ");
        } else if (s != Series::CH2) {
            // An absent CH2 leaves nothing at all; the others leave one tab.
            out.push_back('\t');
        }
    }
    out.append("\r\n");
}
}  // namespace

// Builds one line in the same layout that ExportTxt writes.
std::string txtDataLine(const LoadedLog& log, std::size_t sample, std::size_t number) {
    std::string line;
    appendTxtLine(line, log, sample, number);
    return line;
}

ExportResult ExportTxt(const LoadedLog& log, PlotView range, int language, const std::string& path,
                       const ExportProgress& progress) {
    const std::string name = exportName(log);
    return writeTextFile(
        log, range, path, progress,
        [&](std::string& out) { out.append(txtNameLine(name)).append(txtHeadingLine(language)); },
        [&](std::size_t sample, std::size_t number, std::string& out) {
            appendTxtLine(out, log, sample, number);
        });
}

// ---- CSV ------------------------------------------------------------------------------------

std::string csvField(std::string_view text) {
    // Text without a comma, quote, CR or LF is returned unchanged; otherwise it is wrapped in
    // quotes with each inner quote doubled, so a"b,c becomes "a""b,c".
    if (text.find_first_of(",\"\r\n") == std::string_view::npos)
        return std::string(text);
    std::string quoted = "\"";
    for (char c : text) {
        if (c == '"')
            quoted.push_back('"');
        quoted.push_back(c);
    }
    quoted.push_back('"');
    return quoted;
}

ExportResult ExportCsv(const LoadedLog& log, PlotView range, const std::string& path,
                       const ExportProgress& progress) {
    // Unlike TXT, CSV leaves absent series out entirely, so the header and every row have the same
    // number of fields.
    std::vector<Series> columns;
    for (Series s : kColumnOrder) {
        if (seriesShown(log.loggerType, log.recordFormat, s))
            columns.push_back(s);
    }
    return writeTextFile(
        log, range, path, progress,
        [&](std::string& out) {
            out.append("Time");
            for (Series s : columns) {
                // The name is found by the series' position in kColumnOrder, since kColumnNames
                // runs parallel to it.
                std::string title = kColumnNames[static_cast<std::size_t>(
                    std::find(kColumnOrder.begin(), kColumnOrder.end(), s) - kColumnOrder.begin())];
                const std::string& unit = log.unitTexts[static_cast<int>(s)];
                if (!unit.empty())
                    title.append(" (").append(unit).append(")");
                out.push_back(',');
                out.append(csvField(title));
            }
            out.append("\r\n");
        },
        [&](std::size_t sample, std::size_t, std::string& out) {
            // The whole stamp forms one field, shaped YYYY-MM-DDThh:mm:ss.
            appendDateTime(out, log.stamp(sample), 'T');
            for (Series s : columns) {
                out.push_back(',');
                appendOneDecimal(out, log.value(sample, s));
            }
            out.append("\r\n");
        });
}

// ---- PDF ------------------------------------------------------------------------------------

std::array<std::string, 8> pdfHeadings(int language) {
    // Eight headings for the eight PDF columns: the number, the time, then the six series in
    // kColumnOrder.
    return {"No.", Bilingual{"Time", "时间"}.text(language), "CH1", "CH2", "DP1", "CH3", "CH4",
            "DP2"};
}

std::array<std::string, 8> pdfCells(const LoadedLog& log, std::size_t sample, std::size_t number) {
    std::array<std::string, 8> cells;
    // Cells of hidden series stay empty, and ExportPdf skips empty cells, so those columns stay
    // blank.
    cells[0] = std::to_string(number);
    appendDateTime(cells[1], log.stamp(sample), ' ');
    for (std::size_t c = 0; c < kColumnOrder.size(); ++c) {
        const Series s = kColumnOrder[c];
        if (seriesShown(log.loggerType, log.recordFormat, s))
            cells[2 + c] = formatFixed(log.value(sample, s), 1);
    }
    return cells;
}

namespace {

using L = PdfTableLayout;
using platform::PdfFont;

HPDF_REAL pdfY(double fromTop) {
    // PDF coordinates grow upward from the page bottom while the layout measures down from the
    // top, so the distance is flipped against the page height.
    return static_cast<HPDF_REAL>(L::kPageHeight - fromTop);
}

void drawGrid(HPDF_Page page) {
    // One horizontal rule at each row top from row 0 through row kRows.
    for (int i = 0; i <= L::kRows; ++i) {
        const double y = L::rowTop(i);
        HPDF_Page_MoveTo(page, static_cast<HPDF_REAL>(L::kLeft), pdfY(y));
        HPDF_Page_LineTo(page, static_cast<HPDF_REAL>(L::kRight), pdfY(y));
    }
    for (std::size_t e = 0; e < std::size(L::kColumnEdges); ++e) {
        const bool outer = e == 0 || e + 1 == std::size(L::kColumnEdges);
        // The inner edges start below the title row, so the title row is one cell.
        const double top = outer ? L::kTop : L::rowTop(1);
        HPDF_Page_MoveTo(page, static_cast<HPDF_REAL>(L::kColumnEdges[e]), pdfY(top));
        HPDF_Page_LineTo(page, static_cast<HPDF_REAL>(L::kColumnEdges[e]), pdfY(L::kBottom));
    }
    // A single stroke draws every segment collected above.
    HPDF_Page_Stroke(page);
}

void textAt(HPDF_Page page, double x, double fromTop, const std::string& text) {
    HPDF_Page_TextOut(page, static_cast<HPDF_REAL>(x), pdfY(fromTop), text.c_str());
}

// Title and heading texts: with the Chinese font set up, ASCII runs in Helvetica and the others
// in the Chinese font; otherwise all in Helvetica.
void mixedAt(platform::PdfDocument& doc, HPDF_Page page, bool chinese, double x, double fromTop,
             const std::string& text) {
    if (!chinese) {
        doc.setFont(page, PdfFont::Helvetica, L::kFontSize);
        textAt(page, x, fromTop, text);
        return;
    }
    // Text positions are relative to the start of the last line, as TextOut computes them.
    const HPDF_TransMatrix line = HPDF_Page_GetTextMatrix(page);
    HPDF_Page_MoveTextPos(page, static_cast<HPDF_REAL>(x) - line.x, pdfY(fromTop) - line.y);
    doc.showMixedText(page, text, L::kFontSize);
}

// libharu keeps the whole document in memory until it is saved, about 12 KB of content a page.
// Each finished page's content moves to a spill file (unlinked, beside the output) and is read
// back from there at the save, so what stays in memory a page is its few objects.
class ContentSpill {
public:
    // O_TMPFILE opens an unnamed file in the output folder. Where that fails, a mkstemp file in
    // the temp folder is unlinked at once, so the file disappears when the descriptor closes.
    explicit ContentSpill(const std::string& outputPath) {
        const auto folder = std::filesystem::path(outputPath).parent_path();
        fd_ = ::open(folder.empty() ? "." : folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        if (fd_ < 0) {
            std::string name = (std::filesystem::temp_directory_path() / "sorvane-pdf.XXXXXX");
            fd_ = ::mkstemp(name.data());
            if (fd_ >= 0)
                ::unlink(name.c_str());
        }
        // Only the last failing call sets errno here, so its reason is the one kept.
        if (fd_ < 0)
            error_ = std::strerror(errno);
    }
    ~ContentSpill() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    ContentSpill(const ContentSpill&) = delete;
    ContentSpill& operator=(const ContentSpill&) = delete;

    bool ok() const { return fd_ >= 0; }
    const std::string& error() const { return error_; }

    /// Moves the page's current content stream into the file.
    bool take(HPDF_Page page) {
        // Reaches into libharu's page attributes to swap the page's in-memory content stream for a
        // reader backed by the spill file.
        auto* attr = static_cast<HPDF_PageAttr>(page->attr);
        HPDF_Stream memory = attr->contents->stream;
        // A page with no content stream, or one that is not in memory, is left unchanged and
        // counts as success.
        if (memory == nullptr || memory->type != HPDF_STREAM_MEMORY)
            return true;
        // The piece starts at the current end of the spill file; writeAll advances end_ past the
        // bytes it writes.
        Piece& piece = pieces_.emplace_back(Piece{this, end_, 0, 0});
        const HPDF_UINT buffers = HPDF_MemStream_GetBufCount(memory);
        for (HPDF_UINT i = 0; i < buffers; ++i) {
            HPDF_UINT length = 0;
            const HPDF_BYTE* bytes = HPDF_MemStream_GetBufPtr(memory, i, &length);
            if (bytes == nullptr || !writeAll(bytes, length))
                return false;
            piece.size += length;
        }
        // The callbacks receive the piece as their stream attribute, so pieces_ must keep its
        // elements at fixed addresses.
        HPDF_Stream reader =
            HPDF_CallbackReader_New(memory->mmgr, &read, &seek, &tell, &size, &piece);
        if (reader == nullptr) {
            error_ = "out of memory";
            return false;
        }
        // Both the contents object and the page attribute are pointed at the reader before the
        // memory stream is freed.
        attr->contents->stream = reader;
        attr->stream = reader;
        HPDF_Stream_Free(memory);
        return true;
    }

private:
    struct Piece {
        ContentSpill* spill;
        std::uint64_t offset;
        HPDF_UINT size;
        HPDF_UINT position;
    };

    // Writes at end_, loops over partial writes and retries on EINTR; a write of zero bytes is
    // reported as no space left.
    bool writeAll(const HPDF_BYTE* bytes, HPDF_UINT length) {
        while (length > 0) {
            const ssize_t n = ::pwrite(fd_, bytes, length, static_cast<off_t>(end_));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                error_ = std::strerror(n < 0 ? errno : ENOSPC);
                return false;
            }
            bytes += n;
            length -= static_cast<HPDF_UINT>(n);
            end_ += static_cast<std::uint64_t>(n);
        }
        return true;
    }

    static Piece& pieceOf(HPDF_Stream stream) { return *static_cast<Piece*>(stream->attr); }

    static HPDF_STATUS read(HPDF_Stream stream, HPDF_BYTE* out, HPDF_UINT* wanted) {
        Piece& p = pieceOf(stream);
        // Reads at most what remains after position: asking for 100 bytes with 30 left returns 30
        // and HPDF_STREAM_EOF.
        const HPDF_UINT n = std::min(*wanted, p.size - p.position);
        HPDF_UINT got = 0;
        while (got < n) {
            const ssize_t r = ::pread(p.spill->fd_, out + got, n - got,
                                      static_cast<off_t>(p.offset + p.position + got));
            if (r < 0 && errno == EINTR)
                continue;
            // A zero-byte pread before n bytes arrive means the file holds fewer bytes than
            // recorded, reported as an I/O error.
            if (r <= 0)
                return HPDF_FILE_IO_ERROR;
            got += static_cast<HPDF_UINT>(r);
        }
        p.position += got;
        const bool end = got < *wanted;
        *wanted = got;
        return end ? HPDF_STREAM_EOF : HPDF_OK;
    }
    static HPDF_STATUS seek(HPDF_Stream stream, HPDF_INT pos, HPDF_WhenceMode mode) {
        Piece& p = pieceOf(stream);
        // From the end the offset counts backwards: pos 10 on a 100-byte piece gives 90. A target
        // outside 0..size fails without moving.
        long long to = pos;
        if (mode == HPDF_SEEK_CUR)
            to += p.position;
        else if (mode == HPDF_SEEK_END)
            to = static_cast<long long>(p.size) - pos;
        if (to < 0 || to > static_cast<long long>(p.size))
            return HPDF_STREAM_EOF;
        p.position = static_cast<HPDF_UINT>(to);
        return HPDF_OK;
    }
    static HPDF_INT32 tell(HPDF_Stream stream) {
        return static_cast<HPDF_INT32>(pieceOf(stream).position);
    }
    static HPDF_UINT32 size(HPDF_Stream stream) { return pieceOf(stream).size; }

    int fd_ = -1;
    std::uint64_t end_ = 0;
    std::string error_;
    std::deque<Piece> pieces_;  ///< stable addresses: each reader points at its piece
};

}  // namespace

ExportResult ExportPdf(const LoadedLog& log, PlotView range, int language, const std::string& path,
                       const ExportProgress& progress) {
    // Same clamping as the text exports; an empty range creates no file.
    range = clampRange(log, range);
    if (range.count == 0)
        return {ExportStatus::NoData, {}};

    platform::PdfDocument doc;
    if (doc.doc() == nullptr)
        return failed(doc.errorText());
    if (!doc.openFile(path))
        return failed(doc.errorText());
    // HPDF_COMP_ALL compresses the document's streams when it is saved.
    HPDF_SetCompressionMode(doc.doc(), HPDF_COMP_ALL);
    // One page-tree node takes at most 32,767 pages; spread the pages over nodes of
    // kPdfPagesPerNode so that any log that loads can be exported.
    HPDF_SetPagesConfiguration(doc.doc(), kPdfPagesPerNode);

    const std::string name = exportName(log);
    // The Chinese font is needed for a Chinese export and also whenever the logger name contains a
    // non-ASCII character.
    const bool chinese = language == kChinese || !platform::isPlainAscii(name);
    if (chinese && (!doc.useChineseFonts() || doc.font(PdfFont::SimSun) == nullptr))
        return failed("the Chinese font could not be loaded");
    if (doc.font(PdfFont::Helvetica) == nullptr)
        return failed("the Helvetica font could not be loaded");
    doc.setInfo(HPDF_INFO_CREATOR, "qpm");
    doc.setInfo(HPDF_INFO_AUTHOR, "TestPDF");
    doc.setInfo(HPDF_INFO_TITLE, "Test-qpm");

    // Pages are spilled one by one as they finish, so the spill file must exist before the first
    // page is added.
    ContentSpill spill(path);
    if (!spill.ok())
        return failed(spill.error());
    const auto headings = pdfHeadings(language);
    HPDF_Dict grid = nullptr;
    // Ceiling division: with 40 samples a page, 1000 samples make 25 pages and 1001 make 26.
    const std::size_t pages =
        (range.count + L::kSamplesPerPage - 1) / static_cast<std::size_t>(L::kSamplesPerPage);
    for (std::size_t p = 0; p < pages; ++p) {
        HPDF_Page page = HPDF_AddPage(doc.doc());
        if (page == nullptr || !doc.ok())
            return failed(doc.errorText());
        HPDF_Page_SetWidth(page, static_cast<HPDF_REAL>(L::kPageWidth));
        HPDF_Page_SetHeight(page, static_cast<HPDF_REAL>(L::kPageHeight));
        // The grid is the same on every page: one content stream that every page shares
        // instead of a copy a page, held in memory until the save.
        if (grid == nullptr) {
            // The first page opens a new stream, draws the grid into it, then opens another stream
            // for its own text, so the grid stream holds nothing else.
            if (HPDF_Page_New_Content_Stream(page, &grid) != HPDF_OK || grid == nullptr)
                return failed(doc.errorText());
            drawGrid(page);
            if (HPDF_Page_New_Content_Stream(page, nullptr) != HPDF_OK)
                return failed(doc.errorText());
        } else if (HPDF_Page_Insert_Shared_Content_Stream(page, grid) != HPDF_OK) {
            return failed(doc.errorText());
        }

        HPDF_Page_BeginText(page);
        mixedAt(doc, page, chinese, L::kTitleX, L::baseline(0), name);
        for (std::size_t c = 0; c < headings.size(); ++c)
            mixedAt(doc, page, chinese, L::kColumnEdges[c] + L::kTextInset, L::baseline(1),
                    headings[c]);
        // After the mixed-font title and headings, every data cell is set in Helvetica.
        doc.setFont(page, PdfFont::Helvetica, L::kFontSize);
        for (int k = 0; k < L::kSamplesPerPage; ++k) {
            // n is the sample's index within the range; n + 1 is its printed number, which keeps
            // counting from 1 across pages.
            const std::size_t n = p * L::kSamplesPerPage + static_cast<std::size_t>(k);
            if (n >= range.count)
                break;
            const auto cells = pdfCells(log, range.first + n, n + 1);
            for (std::size_t c = 0; c < cells.size(); ++c) {
                if (!cells[c].empty())
                    textAt(page, L::kColumnEdges[c] + L::kTextInset, L::baseline(k + 2), cells[c]);
            }
        }
        HPDF_Page_EndText(page);
        if (!doc.ok())
            return failed(doc.errorText());
        // take moves only the page's current content stream, the text one; the shared grid stream
        // is never moved.
        if (!spill.take(page))
            return failed(spill.error());

        const std::size_t done = std::min(range.count, (p + 1) * L::kSamplesPerPage);
        // With 40 samples a page, progress is reported every 204 pages, as 8160 samples done.
        if ((p + 1) % (kProgressStep / L::kSamplesPerPage) == 0 &&
            !tell(progress, done, range.count))
            return {ExportStatus::Cancelled, {}};
    }
    // The save reads spilled pages back through the piece callbacks, so spill must stay in scope
    // until after this call.
    if (!doc.save())
        return failed(doc.errorText());
    tell(progress, range.count, range.count);
    return {ExportStatus::Written, {}};
}

// ---- messages --------------------------------------------------------------------------------

std::string txtNoDataMessage(int language) {
    // Each message function returns the English or the Chinese text, chosen by language.
    return Bilingual{"Haven't can export to TXT data!", "不能导出TXT数据!"}.text(language);
}
std::string txtWrittenMessage(int language) {
    return Bilingual{"Export the TXT file successfully!", "导出TXT文件成功!"}.text(language);
}
std::string pdfNoDataMessage(int language) {
    return Bilingual{"Haven't can export to PDF data!", "不能导出PDF文件!"}.text(language);
}
std::string pdfWrittenMessage(int language) {
    return Bilingual{"Export PDF file successfully!", "导出PDF文件成功!"}.text(language);
}
std::string bmpWrittenMessage(int language) {
    return Bilingual{"Screenshot successed", "截屏成功！"}.text(language);
}
std::string exportFailedMessage(int language, std::string_view path, std::string_view reason) {
    std::string text = Bilingual{"Cannot write the file ", "无法写入文件 "}.text(language);
    // The separator also follows the language: an ASCII colon and space in English, a full-width
    // colon in Chinese.
    text.append(path).append(Bilingual{": ", "："}.in(language)).append(reason);
    return text;
}

}  // namespace sorvane
