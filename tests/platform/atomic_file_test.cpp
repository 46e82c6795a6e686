// The shared writing helpers of platform/: a file appears only complete, with the permissions an
// ordinary create gives it (or the replaced file had), and a PDF document that libharu reported
// an error for is never saved.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "pdf_text.h"
#include "platform/atomic_file.h"
#include "platform/pdf_document.h"
#include "temp_dir.h"

namespace {

using desktoptest::TempDir;
using testsupport::pdfInfo;
using testsupport::pdfText;
using testsupport::toolOutput;

// Reads the whole file as bytes; a missing file gives an empty string.
std::string readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Keeps the permission bits along with setuid, setgid and sticky; if stat fails, the zeroed struct
// gives 0.
mode_t modeOf(const std::string& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_mode & 07777;
}

// umask is applied during the create, and expected is the mode it should produce, 0666 with the
// umask bits removed, for example 0666 & ~022 = 0644.
struct UmaskCase {
    mode_t umask;
    mode_t expected;
};

class AtomicFileModeTest : public ::testing::TestWithParam<UmaskCase> {};

TEST_P(AtomicFileModeTest, NewFileHasTheModeOfAnOrdinaryCreate) {
    TempDir dir;
    // The old umask is put back before any assertion, because a failing ASSERT returns early and
    // would otherwise leave the process umask changed for later tests.
    const mode_t old = ::umask(GetParam().umask);
    platform::AtomicFile file(dir.file("new.txt"));
    const bool written = file.create() && std::fputs("text", file.stream()) >= 0 && file.commit();
    ::umask(old);
    ASSERT_TRUE(written) << file.error();
    EXPECT_EQ(modeOf(dir.file("new.txt")), GetParam().expected);
    EXPECT_EQ(readText(dir.file("new.txt")), "text");
}

INSTANTIATE_TEST_SUITE_P(Masks, AtomicFileModeTest,
                         ::testing::Values(UmaskCase{022, 0644}, UmaskCase{077, 0600},
                                           UmaskCase{002, 0664}));

TEST(AtomicFileTest, ReplacedFileKeepsItsModeAndUnfinishedWritesLeaveNothing) {
    TempDir dir;
    const std::string path = dir.file("kept.txt");
    // The mode is set to 0640 explicitly, so the later check shows that the replacement took on
    // the old file's mode.
    std::ofstream(path) << "old";
    ::chmod(path.c_str(), 0640);
    {
        platform::AtomicFile file(path);
        ASSERT_TRUE(file.create());
        std::fputs("half", file.stream());
        // Dropped without commit: the old file stays, the temporary one goes.
    }
    EXPECT_EQ(readText(path), "old");
    // A listing of only kept.txt shows that the temporary file was removed.
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"kept.txt"}));

    platform::AtomicFile file(path);
    ASSERT_TRUE(file.create());
    std::fputs("new", file.stream());
    ASSERT_TRUE(file.commit()) << file.error();
    EXPECT_EQ(readText(path), "new");
    EXPECT_EQ(modeOf(path), 0640u);
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"kept.txt"}));
}

TEST(PdfDocumentTest, LibraryErrorPreventsTheSave) {
    TempDir dir;
    platform::PdfDocument doc;
    ASSERT_TRUE(doc.openFile(dir.file("doc.pdf")));
    HPDF_Page page = HPDF_AddPage(doc.doc());
    ASSERT_NE(page, nullptr);
    // A font libharu does not know is an error it reports and then carries on from.
    EXPECT_EQ(HPDF_GetFont(doc.doc(), "NoSuchFont", nullptr), nullptr);
    EXPECT_FALSE(doc.ok());
    EXPECT_FALSE(doc.save());
    EXPECT_NE(doc.errorText().find("0x"), std::string::npos) << doc.errorText();
    // Nothing exists on disk, so a successful openFile left no file behind when the save was
    // refused.
    EXPECT_TRUE(dir.entries().empty());
}

TEST(PdfDocumentTest, FolderThatCannotTakeTheFileFailsAtOnce) {
    TempDir dir;
    platform::PdfDocument doc;
    // The missing subfolder makes openFile fail before any page is drawn, and the error text is
    // the system's.
    EXPECT_FALSE(doc.openFile(dir.file("missing/doc.pdf")));
    EXPECT_NE(doc.errorText().find("No such file"), std::string::npos) << doc.errorText();
}

TEST(PdfDocumentTest, MixedTextUsesHelveticaForAsciiAndSimSunForTheRest) {
    TempDir dir;
    platform::PdfDocument doc;
    ASSERT_TRUE(doc.openFile(dir.file("mixed.pdf")));
    ASSERT_TRUE(doc.useChineseFonts());
    HPDF_Page page = HPDF_AddPage(doc.doc());
    HPDF_Page_BeginText(page);
    HPDF_Page_MoveTextPos(page, 50, 700);
    // A single call mixes ASCII and Chinese characters; the text taken from page 1 must contain
    // the whole string, and the pdffonts listing must show both fonts.
    doc.showMixedText(page, "Room 冷库 B", 12);
    HPDF_Page_EndText(page);
    doc.setInfo(HPDF_INFO_TITLE, "冷库");
    ASSERT_TRUE(doc.save()) << doc.errorText();
    const std::string path = dir.file("mixed.pdf");
    EXPECT_NE(pdfText(path, 1).find("Room 冷库 B"), std::string::npos) << pdfText(path, 1);
    // The Chinese title must come through unchanged in the document info.
    EXPECT_EQ(pdfInfo(path, "Title"), "冷库");
    const std::string fonts = toolOutput("pdffonts", {path});
    EXPECT_NE(fonts.find("Helvetica"), std::string::npos);
    EXPECT_NE(fonts.find("SimSun"), std::string::npos);
}

}  // namespace
