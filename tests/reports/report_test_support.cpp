/*
 * Reads generated reports back through the poppler command-line tools and sets up a
 * database-backed fixture for the report tests. Each PDF helper runs one tool through toolOutput
 * and parses its standard output: pdfinfo lines for fields, pdftotext for plain text, cropped text
 * and word boxes, and pdftoppm for a greyscale raster. TempDir gives each render and each test a
 * private folder, which its destructor removes with everything in it. ReportDbTest builds on
 * StoreTest: SetUp needs the base database ready before it creates the ServerApp and the report
 * schema, and TearDown stops the report thread before the base teardown runs.
 */
#include "report_test_support.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "process.h"
#include "quenwick/store.h"

namespace reportstest {

namespace {

// Standard output of a tool; its standard error is dropped (poppler warns about fonts it
// substitutes).
std::string toolOutput(const std::string& tool, const std::vector<std::string>& args,
                       int* status = nullptr) {
    // The exit code is handed out only when the caller asks for it; pdfText and pdfWords pass no
    // pointer and use whatever output came back.
    const testsupport::CommandResult result = testsupport::runCommand(tool, args);
    if (status != nullptr)
        *status = result.exitCode;
    return result.output;
}

std::string trimmed(const std::string& text) {
    // Example: "  ab \n" gives begin 2 and end 3, so substr(2, 2) is "ab"; an empty or all-blank
    // string returns empty before end is computed.
    const auto begin = text.find_first_not_of(" \t\r\n\f");
    if (begin == std::string::npos)
        return {};
    const auto end = text.find_last_not_of(" \t\r\n\f");
    return text.substr(begin, end - begin + 1);
}

// Stream extraction splits on any run of whitespace, so the wide column padding of -layout output
// yields no empty fields.
std::vector<std::string> fieldsOf(const std::string& line) {
    std::vector<std::string> fields;
    std::istringstream in(line);
    std::string field;
    while (in >> field)
        fields.push_back(field);
    return fields;
}

// Finds name="..." by substring search and returns the text up to the next quote; an absent
// attribute gives an empty string, which atof later reads as 0.
std::string attribute(const std::string& tag, const std::string& name) {
    const std::string key = name + "=\"";
    const auto at = tag.find(key);
    if (at == std::string::npos)
        return {};
    const auto end = tag.find('"', at + key.size());
    return tag.substr(at + key.size(), end - at - key.size());
}

// &amp; is replaced last so that an escaped entity such as "&amp;lt;" ends as the literal "&lt;"
// rather than "<".
std::string unescapedXml(std::string text) {
    const std::pair<const char*, const char*> entities[] = {
        {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&apos;", "'"}, {"&amp;", "&"}};
    for (const auto& [entity, plain] : entities) {
        for (auto at = text.find(entity); at != std::string::npos; at = text.find(entity, at)) {
            text.replace(at, std::string(entity).size(), plain);
            // Moving past the inserted text keeps a replacement from being scanned again, so
            // "&amp;amp;" becomes "&amp;", not "&".
            at += std::string(plain).size();
        }
    }
    return text;
}

}  // namespace

TempDir::TempDir() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "quenwick-reports-XXXXXX").string();
    // mkdtemp fills in the XXXXXX inside pattern's own buffer, so on success pattern already holds
    // the created folder's name; on failure path_ stays empty, which ReportDbTest::SetUp asserts
    // against and the destructor skips.
    path_ = ::mkdtemp(pattern.data()) != nullptr ? pattern : std::string();
}

TempDir::~TempDir() {
    std::error_code ignored;
    // Removal errors are swallowed so the destructor never throws.
    if (!path_.empty())
        std::filesystem::remove_all(path_, ignored);
}

bool fileExists(const std::string& path) {
    std::error_code ignored;
    return std::filesystem::exists(path, ignored);
}

int pdfPageCount(const std::string& path) {
    const std::string pages = pdfInfoField(path, "Pages");
    // atoi reads a non-numeric value as 0, so -1 only means the field was missing or pdfinfo
    // exited non-zero.
    return pages.empty() ? -1 : std::atoi(pages.c_str());
}

std::string pdfInfoField(const std::string& path, const std::string& field) {
    int status = 0;
    // A non-zero exit, as for a missing or unreadable file, yields an empty field just like an
    // absent one.
    const std::string info = toolOutput("pdfinfo", {path}, &status);
    if (status != 0)
        return {};
    std::istringstream lines(info);
    std::string line;
    while (std::getline(lines, line)) {
        // rfind at position 0 is a prefix test, and the colon is part of the key, so asking for
        // "Page" does not match the "Pages:" line; the value is everything after the colon with
        // padding trimmed.
        if (line.rfind(field + ":", 0) == 0)
            return trimmed(line.substr(field.size() + 1));
    }
    return {};
}

std::string pdfText(const std::string& path, int page) {
    std::vector<std::string> args{"-layout"};
    // Page 0 omits -f and -l so pdftotext converts the whole document; "-" sends the text to
    // standard output.
    if (page > 0)
        args.insert(args.end(), {"-f", std::to_string(page), "-l", std::to_string(page)});
    args.insert(args.end(), {path, "-"});
    return toolOutput("pdftotext", args);
}

std::string pdfTextInBox(const std::string& path, int page, double left, double bottom,
                         double width, double height) {
    // pdftotext crops in pixels at 72 dpi from the top left, which are PDF points.
    const std::vector<std::string> args{
        "-f", std::to_string(page),
        "-l", std::to_string(page),
        "-x", std::to_string(static_cast<int>(left)),
        "-y", std::to_string(static_cast<int>(842 - (bottom + height))),
        "-W", std::to_string(static_cast<int>(width)),
        "-H", std::to_string(static_cast<int>(height)),
        path, "-"};
    // The -y value moves the box's top edge to a top-left origin using a page height of 842
    // points, the same height GreyPage::darkestNear defaults to; e.g. bottom 700 and height 20
    // give y 122. Coordinates are truncated to whole points, and trimming lets an empty cell
    // compare equal to "".
    return trimmed(toolOutput("pdftotext", args));
}

std::vector<PdfWord> pdfWords(const std::string& path, int page) {
    // -bbox makes pdftotext emit an XHTML document with one word element per word, carrying xMin,
    // yMin, xMax and yMax attributes.
    const std::string html = toolOutput(
        "pdftotext", {"-bbox", "-f", std::to_string(page), "-l", std::to_string(page), path, "-"});
    std::vector<PdfWord> words;
    for (auto at = html.find("<word "); at != std::string::npos; at = html.find("<word ", at)) {
        const auto close = html.find('>', at);
        const auto end = html.find("</word>", close);
        // A truncated element at the end stops the scan and keeps the words found so far.
        if (close == std::string::npos || end == std::string::npos)
            break;
        const std::string tag = html.substr(at, close - at);
        words.push_back(
            {unescapedXml(html.substr(close + 1, end - close - 1)),
             std::atof(attribute(tag, "xMin").c_str()), std::atof(attribute(tag, "yMin").c_str()),
             std::atof(attribute(tag, "xMax").c_str()), std::atof(attribute(tag, "yMax").c_str())});
        // Resuming at the closing tag makes the next search start after this word.
        at = end;
    }
    return words;
}

int GreyPage::darkestNear(double x, double y, int radius, double pageHeight) const {
    // Converts points to pixels and flips y: at 144 dpi the scale is 2, so the point (100, 742) on
    // a page 842 high lands at column 200, row 200.
    const double scale = dpi / 72.0;
    const int px = static_cast<int>(x * scale);
    const int py = static_cast<int>((pageHeight - y) * scale);
    int darkest = 255;
    // Scans a square of side 2*radius+1 around that pixel; cells outside the image are skipped, so
    // a window wholly off the page returns 255, white.
    for (int row = py - radius; row <= py + radius; ++row) {
        for (int column = px - radius; column <= px + radius; ++column) {
            if (row < 0 || column < 0 || row >= height || column >= width)
                continue;
            // pixels is row-major with width bytes per row.
            darkest =
                std::min<int>(darkest, pixels[static_cast<std::size_t>(row) * width + column]);
        }
    }
    return darkest;
}

std::optional<GreyPage> renderPage(const std::string& path, int page, int dpi) {
    // The folder and the .pgm inside it are deleted when out leaves scope, after the pixels have
    // been copied into grey.
    TempDir out;
    const std::string base = out / "page";
    int status = 0;
    // -singlefile writes base + ".pgm" with no page-number suffix, which is the name opened below.
    toolOutput("pdftoppm",
               {"-gray", "-singlefile", "-r", std::to_string(dpi), "-f", std::to_string(page), "-l",
                std::to_string(page), path, base},
               &status);
    std::ifstream in(base + ".pgm", std::ios::binary);
    if (status != 0 || !in)
        return std::nullopt;
    std::string magic;
    GreyPage grey;
    int maxValue = 0;
    in >> magic >> grey.width >> grey.height >> maxValue;
    // Skips the single whitespace byte that ends a binary PGM header, so the read starts at the
    // first pixel.
    in.get();
    // Only 8-bit binary greyscale is accepted, so each pixel is one byte, matching the uint8_t
    // buffer.
    if (magic != "P5" || maxValue != 255 || grey.width <= 0 || grey.height <= 0)
        return std::nullopt;
    grey.dpi = dpi;
    grey.pixels.resize(static_cast<std::size_t>(grey.width) * grey.height);
    in.read(reinterpret_cast<char*>(grey.pixels.data()),
            static_cast<std::streamsize>(grey.pixels.size()));
    // A short file fails the stream and yields nullopt rather than a partly filled page.
    if (!in)
        return std::nullopt;
    return grey;
}

std::vector<std::string> nonEmptyLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        // Lines are trimmed before the emptiness test, so lines of blanks only are dropped too.
        line = trimmed(line);
        if (!line.empty())
            lines.push_back(line);
    }
    return lines;
}

std::vector<std::string> rowFields(const std::string& pageText, int number) {
    for (const std::string& line : nonEmptyLines(pageText)) {
        auto fields = fieldsOf(line);
        // The first field must equal the decimal number exactly: for 12 a line starting "12 "
        // matches while one starting "120 " does not; the first match wins and no match gives an
        // empty vector.
        if (!fields.empty() && fields.front() == std::to_string(number))
            return fields;
    }
    return {};
}

void QuickClock::sleepMs(std::uint32_t ms) {
    // The full amount goes to the manual clock, so now() and tickMs() jump at once; e.g.
    // sleepMs(31000) moves now() 31 seconds ahead.
    manual_.advanceMs(ms);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void ReportDbTest::SetUp() {
    // StoreTest may skip or fail fatally, and either way there is no database to prepare.
    StoreTest::SetUp();
    if (IsSkipped() || HasFatalFailure())
        return;
    ASSERT_FALSE(home.path().empty());
    app = std::make_unique<quenwick::ServerApp>(
        quenwick::AppPaths::forDirectory(home.path(), home / "quenwick"), clock);
    app->database = settings;
    // PrepareSchema receives a DbConnection separate from db; the table check then goes through db
    // to confirm the report table is visible there.
    quenwick::DbConnection prepared;
    ASSERT_TRUE(quenwick::PrepareSchema(*app, prepared));
    ASSERT_TRUE(db.TableExists("to_pdf_task"));
}

void ReportDbTest::TearDown() {
    // The report thread is stopped and joined before the base teardown; a std::thread still
    // joinable when app is destroyed would call std::terminate.
    if (app) {
        app->stopRequested = true;
        if (app->reportThread.joinable())
            app->reportThread.join();
    }
    StoreTest::TearDown();
}

void ReportDbTest::addLogger(const std::string& serial, const std::string& name,
                             std::optional<int> temperatureUnit,
                             const std::vector<std::string>& units) {
    // Text values pass through db.escape before being quoted; the temperature unit is written
    // unquoted, or as NULL for nullopt.
    std::string statement =
        "insert into `to_logger_info` (`log_sn`,`log_name`,`log_temp_unit`,`log_onetype`,"
        "`log_twotype`,`log_thrtype`,`log_fourtype`) values ('" +
        db.escape(serial).value() + "','" + db.escape(name).value() + "'," +
        (temperatureUnit ? std::to_string(*temperatureUnit) : std::string("NULL"));
    // Exactly four unit columns are written: missing entries become NULL and entries past the
    // fourth are ignored.
    for (std::size_t c = 0; c < 4; ++c) {
        statement += c < units.size() ? ",'" + db.escape(units[c]).value() + "'" : ",NULL";
    }
    run(statement + ")");
}

int ReportDbTest::addTask(const std::string& serial, std::int64_t start, std::int64_t end,
                          int progress, std::int64_t submitted) {
    // pdf_state 0 marks the task pending; with the defaults an untouched task reads back as
    // progress 5, state 0, time 1600000000.
    run("insert into `to_pdf_task` (`pdf_sn`,`pdf_s_time`,`pdf_e_time`,`pdf_progress`,"
        "`pdf_state`,`pdf_time`) values ('" +
        db.escape(serial).value() + "'," + std::to_string(start) + "," + std::to_string(end) + "," +
        std::to_string(progress) + ",0," + std::to_string(submitted) + ")");
    // last_insert_id reports the id generated on this connection; a missing result becomes 0.
    return std::atoi(scalar("select last_insert_id()").value_or("0").c_str());
}

void ReportDbTest::addReading(const std::string& serial, std::int64_t time,
                              const std::vector<std::optional<double>>& channels) {
    std::string statement =
        "insert into `to_info` (`info_sn`,`info_time`,`info_chone`,`info_chtwo`,`info_chthree`,"
        "`info_chfour`) values ('" +
        db.escape(serial).value() + "'," + std::to_string(time);
    for (std::size_t c = 0; c < 4; ++c) {
        // A missing or nullopt channel is stored as NULL; present values are printed with six
        // decimals, so 7.25 is sent as 7.250000.
        if (c < channels.size() && channels[c]) {
            char value[64];
            std::snprintf(value, sizeof value, ",%.6f", *channels[c]);
            statement += value;
        } else {
            statement += ",NULL";
        }
    }
    run(statement + ")");
}

}  // namespace reportstest
