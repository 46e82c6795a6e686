// sorvane --export run as a program: one log, a batch with a bad file in it, the outputs equal to
// what the window's exports write, and usage errors.

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "export_test_support.h"
#include "process.h"
#include "sorvane/bmp_writer.h"
#include "sorvane/graph_page.h"
#include "sorvane/log_export.h"

namespace {

using namespace exporttest;

struct Outcome {
    // The default of -1 matches none of the statuses 0, 1 and 2 that the tests expect.
    int status = -1;
    std::string errors;
};

/// sorvane --export run in dir with the words of arguments (separated by single spaces).
Outcome sorvaneExport(const TempDir& dir, const std::string& arguments) {
    std::vector<std::string> args{"--export"};
    std::istringstream words(arguments);
    // Splitting with >> drops empty words, so an empty arguments string runs the program with
    // --export alone.
    for (std::string word; words >> word;)
        args.push_back(word);
    testsupport::ChildProcess::Options options;
    // Relative names in the arguments resolve inside the test's own folder.
    options.workingDirectory = dir.path();
    const testsupport::CommandResult result =
        testsupport::runCommand(SORVANE_EXECUTABLE, args, options);
    return Outcome{result.exitCode, result.errors};
}

TEST(BatchExportTest, OneLogGivesWhatTheWindowWrites) {
    TempDir dir;
    dir.write("room.lls", llsFile(4, 4, "冷库 Room", series(45)));
    sorvane::LoadedLog log;
    ASSERT_EQ(log.OpenFile(dir.file("room.lls"), 1).status, sorvane::OpenStatus::Loaded);
    log.fileName = "room.lls";

    // Each format is written twice, once by the program and once by the library call the window
    // uses, and the two files must match byte for byte.
    ASSERT_EQ(sorvaneExport(dir, "txt room.lls room.txt --language 1").status, 0);
    ASSERT_TRUE(sorvane::ExportTxt(log, log.view(), 1, dir.file("window.txt")).ok());
    EXPECT_EQ(readText(dir.file("room.txt")), readText(dir.file("window.txt")));

    ASSERT_EQ(sorvaneExport(dir, "pdf room.lls room.pdf --language 1").status, 0);
    ASSERT_TRUE(sorvane::ExportPdf(log, log.view(), 1, dir.file("window.pdf")).ok());
    EXPECT_EQ(readText(dir.file("room.pdf")), readText(dir.file("window.pdf")));

    ASSERT_EQ(sorvaneExport(dir, "bmp room.lls room.bmp --language 1").status, 0);
    // No --size was given, so the program's picture must equal the graph page rendered at the
    // default plot size.
    const auto picture = sorvane::encodeBmp(
        sorvane::renderGraphPage(log, 1, sorvane::kDefaultPlotWidth, sorvane::kDefaultPlotHeight));
    EXPECT_EQ(readText(dir.file("room.bmp")), std::string(picture.begin(), picture.end()));

    // --size sets the plot area, and graphPageSize grows it to the whole page. The file is a
    // 54-byte header plus four bytes per pixel of that page.
    ASSERT_EQ(sorvaneExport(dir, "bmp room.lls small.bmp --size 401x201").status, 0);
    const QSize small = sorvane::graphPageSize(401, 201);
    EXPECT_EQ(std::filesystem::file_size(dir.file("small.bmp")),
              54u + 4u * small.width() * small.height());
}

TEST(BatchExportTest, BatchWithBadFilesConvertsTheOthersAndNamesTheBadOnes) {
    TempDir dir;
    dir.write("a.lls", llsFile(2, 1, "A", series(3)));
    dir.write("b.lls", llsFile(1, 2, "B", series(2)));
    // A single byte is too short to be a log, so it is reported as malformed.
    dir.write("short.lls", {0x21});
    // A valid header with no records is reported as empty rather than malformed.
    dir.write("empty.lls", llsFile(2, 1, "E", {}));
    // Records whose time stamps never increase.
    dir.write("folded.lls", llsFile(2, 1, "F", {{0, {1, 0, 0, 0}}, {0, {2, 0, 0, 0}}}));
    // gone.lls is never written, so it is reported as unreadable, while a.lls and b.lls are still
    // converted.
    const Outcome out =
        sorvaneExport(dir, "csv a.lls short.lls b.lls empty.lls folded.lls gone.lls --out-dir out");
    // Status 1 means some inputs failed while the others were written; usage errors give 2
    // instead.
    EXPECT_EQ(out.status, 1);
    EXPECT_NE(out.errors.find("short.lls: malformed"), std::string::npos) << out.errors;
    EXPECT_NE(out.errors.find("empty.lls: empty"), std::string::npos) << out.errors;
    EXPECT_NE(out.errors.find("folded.lls: malformed"), std::string::npos) << out.errors;
    EXPECT_NE(out.errors.find("gone.lls: unreadable"), std::string::npos) << out.errors;
    // Type 2 format 1 has the single column CH1, and series(3) gives raw values 200, 201 and 202,
    // one minute apart. They are written as 20.0, 20.1 and 20.2 with CRLF line ends.
    EXPECT_EQ(readText(dir.file("out/a.csv")),
              "Time,CH1 (C)\r\n2016-11-04T19:27:05,20.0\r\n2016-11-04T19:28:05,20.1\r\n"
              "2016-11-04T19:29:05,20.2\r\n");
    EXPECT_TRUE(std::filesystem::exists(dir.file("out/b.csv")));
    std::vector<std::string> outputs;
    for (const auto& e : std::filesystem::directory_iterator(dir.file("out")))
        outputs.push_back(e.path().filename().string());
    // Directory order is unspecified, so the names are sorted first; the bad inputs must leave no
    // output behind.
    std::sort(outputs.begin(), outputs.end());
    EXPECT_EQ(outputs, (std::vector<std::string>{"a.csv", "b.csv"}));

    // The out folder already exists from the run above, and a batch of good files exits 0.
    EXPECT_EQ(sorvaneExport(dir, "txt a.lls b.lls --out-dir out").status, 0);
    EXPECT_TRUE(std::filesystem::exists(dir.file("out/a.txt")));
}

TEST(BatchExportTest, UsageErrors) {
    TempDir dir;
    dir.write("a.lls", llsFile(2, 1, "A", series(3)));
    // Covers no arguments, an unknown format, a missing or extra output name, language 2, a zero
    // size, --size on a text format, no input file and an unknown option.
    for (const char* args :
         {"", "doc a.lls a.doc", "txt a.lls", "txt a.lls b c", "txt a.lls a.txt --language 2",
          "bmp a.lls a.bmp --size 0x10", "txt a.lls a.txt --size 10x10", "txt --out-dir out",
          "txt a.lls a.txt --bogus"}) {
        SCOPED_TRACE(args);
        EXPECT_EQ(sorvaneExport(dir, args).status, 2);
    }
    // No usage error may create any file, so a.lls stays the folder's only entry.
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"a.lls"}));
}

}  // namespace
