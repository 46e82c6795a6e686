#pragma once
// What the report tests share: private folders, the report read back with poppler (pdfinfo,
// pdftotext, pdftoppm), and a fresh database per test on the private MariaDB of scripts/db.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "database.h"
#include "platform/clock.h"
#include "quenwick/db_connection.h"
#include "quenwick/server_app.h"

namespace reportstest {

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

bool fileExists(const std::string& path);

/// Page count from pdfinfo; -1 when pdfinfo cannot read the file.
int pdfPageCount(const std::string& path);
/// One info field from pdfinfo ("Title", "Author", ...), empty when absent.
std::string pdfInfoField(const std::string& path, const std::string& field);
/// pdftotext -layout of one page (1-based), or of every page when page is 0.
std::string pdfText(const std::string& path, int page = 0);
/// The text inside a box of one page, given in PDF points from the bottom left.
std::string pdfTextInBox(const std::string& path, int page, double left, double bottom,
                         double width, double height);

/// A word as pdftotext -bbox reports it, in PDF points from the top left of the page.
struct PdfWord {
    std::string text;
    double xMin, yMin, xMax, yMax;
};
std::vector<PdfWord> pdfWords(const std::string& path, int page);

/// A page rendered in grey levels (0 black .. 255 white) at `dpi`.
struct GreyPage {
    int width = 0, height = 0, dpi = 72;
    std::vector<std::uint8_t> pixels;
    /// Darkest pixel within `radius` pixels of a point given in PDF points from the bottom left.
    int darkestNear(double x, double y, int radius, double pageHeight = 842) const;
};
std::optional<GreyPage> renderPage(const std::string& path, int page, int dpi);

/// Lines of text with their surrounding blanks removed, empty lines dropped.
std::vector<std::string> nonEmptyLines(const std::string& text);
/// The line of a pdftotext -layout page whose first field is `number`, split at blanks.
std::vector<std::string> rowFields(const std::string& pageText, int number);

/// A clock whose pauses pass at once in calendar time but yield the processor for a
/// millisecond, so that a thread's one-second rhythm neither spins nor stretches the test.
class QuickClock final : public platform::Clock {
public:
    explicit QuickClock(std::time_t start) : manual_(start) {}
    std::uint32_t tickMs() override { return manual_.tickMs(); }
    std::time_t now() override { return manual_.now(); }
    void sleepMs(std::uint32_t ms) override;

private:
    platform::ManualClock manual_;
};

/// A database of its own with the front end's tables and the server's report table (made by
/// the server's own schema preparation), a ServerApp whose program directory is a private
/// folder, and an open connection. Skips when no test server is configured.
class ReportDbTest : public quenwick::test::StoreTest {
protected:
    void SetUp() override;
    void TearDown() override;

    /// A logger row with the given name, temperature unit (nullopt for NULL) and unit texts.
    void addLogger(const std::string& serial, const std::string& name,
                   std::optional<int> temperatureUnit, const std::vector<std::string>& units);
    /// A pending task; returns its pdf_id.
    int addTask(const std::string& serial, std::int64_t start, std::int64_t end, int progress = 5,
                std::int64_t submitted = 1600000000);
    /// A reading; nullopt channels are stored as NULL.
    void addReading(const std::string& serial, std::int64_t time,
                    const std::vector<std::optional<double>>& channels);

    TempDir home;
    QuickClock clock{1710000000};
    std::unique_ptr<quenwick::ServerApp> app;
};

}  // namespace reportstest
