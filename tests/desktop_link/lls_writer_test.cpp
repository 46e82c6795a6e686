// The .lls writer: header byte, GBK name field, safe folder names, new files only, and every
// write checked (a full disk is simulated with a file-size limit).

#include <QFile>
#include <QTemporaryDir>

#include <set>

#include "sorvane/home.h"
#include "sorvane/lls_writer.h"
#include "sorvane/loaded_log.h"
#include "sorvane/safe_name.h"
#include "test_support.h"

namespace sorvane::test {
namespace {

// Fixed timestamp shared by every writer test, so each expected folder and file name can carry the
// same date-and-time suffix.
constexpr std::time_t kNow = 1476261485;  // 2016-10-12 08:38:05 UTC

// The expected bytes show the packing: Fahrenheit is 0x80, type sits in bits 4 to 6 and format in
// bits 0 to 3. For example, type 1, format 2, Fahrenheit gives 0x80|0x10|0x02 = 0x92, and type 9
// keeps only its low three bits (1), giving 0x12.
TEST(LlsHeaderByte, PacksTypeFormatAndUnit) {
    const struct {
        const char* name;
        int type, format;
        bool fahrenheit;
        std::uint8_t expected;
    } cases[] = {
        {"type 1, format 2, Fahrenheit", 1, 2, true, 0x92},
        {"type 5, format 4, Celsius", 5, 4, false, 0x54},
        {"type wider than three bits", 9, 2, false, 0x12},
        {"format wider than four bits", 0, 0x1F, false, 0x0F},
        {"every field at its widest", 7, 15, true, 0xFF},
    };
    for (const auto& c : cases)
        EXPECT_EQ(llsHeaderByte(c.type, c.format, c.fahrenheit), c.expected) << c.name;
}

// The name field is 32 bytes. Each Chinese character takes two GBK bytes, so sixteen fill it
// exactly. A character that would straddle the end is dropped whole: 31 ASCII bytes plus a
// two-byte character would need 33.
TEST(EncodeNameField, WritesGbkWholeCharactersAndZeroFills) {
    const struct {
        const char* name;
        const char* text;
        QByteArray expected;  ///< before zero filling
    } cases[] = {
        {"ascii", "Cold room", "Cold room"},
        {"tian and ti, whose lead byte is 0xCC", "天提", "\xCC\xEC\xCC\xE1"},
        {"mixed", "A天1",
         "A\xCC\xEC"
         "1"},
        {"sixteen Chinese characters fill the field", "天天天天天天天天天天天天天天天天",
         QByteArray("\xCC\xEC").repeated(16)},
        {"a seventeenth is dropped", "天天天天天天天天天天天天天天天天提",
         QByteArray("\xCC\xEC").repeated(16)},
        {"a character is never split at the end", "0123456789012345678901234567890天",
         "0123456789012345678901234567890"},
        {"empty", "", ""},
    };
    for (const auto& c : cases) {
        const auto field = encodeNameField(c.text);
        // Reads exactly the 32 field bytes, so the zero fill after the text is compared too.
        const QByteArray got(reinterpret_cast<const char*>(field.data()), 32);
        EXPECT_EQ(got, c.expected.leftJustified(32, '\0')) << c.name;
    }
}

// Unsafe bytes become _ plus two hex digits, and _ itself is escaped as _5F, so escaped text
// cannot pass for plain text. Trailing NULs are dropped, but a NUL inside the serial is kept. A
// name that is only "." or ".." is escaped whole, while dots inside a longer name stay.
TEST(LlsFolder, SerialNumbersBecomeOneSafeFolder) {
    QTemporaryDir home;
    ASSERT_TRUE(home.isValid());
    const struct {
        const char* name;
        std::string serial;
        QString folder;
    } cases[] = {
        {"plain", "AB12345678", "AB12345678"},
        {"parent steps", "../../a/bc", ".._2F.._2Fa_2Fbc"},
        {"backslashes", "ab\\cd\\ef\\g", "ab_5Ccd_5Cef_5Cg"},
        {"dot dot", "..", "_2E_2E"},
        {"dot", ".", "_2E"},
        {"the escape character itself", "AB_12_5F", "AB_5F12_5F5F"},
        {"control characters",
         std::string("AB\x01\x1f\x7f"
                     "CDEFG"),
         "AB_01_1F_7FCDEFG"},
        {"bytes beyond ASCII", "AB\xFE\xFF\xC3\xA4", "AB_FE_FF_C3_A4"},
        {"padding NULs at the end", std::string("AB123\0\0\0\0\0", 10), "AB123"},
        {"a NUL inside does not cut", std::string("AB\0XYZ\0\0\0\0", 10), "AB_00XYZ"},
        {"nothing but NULs", std::string(10, '\0'), "_"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(llsFolder(home.path(), c.serial), home.path() + "/Files/" + c.folder);
        // Each case also creates a real file, so escaping is checked on disk and not only in
        // llsFolder's return value.
        LlsFileWriter writer;
        ASSERT_TRUE(writer.create(home.path(), c.serial, kNow, {2, 2, false, "x"}))
            << writer.errorText().toStdString();
        EXPECT_TRUE(writer.finish());
        EXPECT_EQ(QFileInfo(writer.path()).absolutePath(), home.path() + "/Files/" + c.folder);
        // The file name is the folder name, then the formatted kNow; fileName() is used so the
        // check cannot match on a directory part.
        EXPECT_TRUE(QFileInfo(writer.path()).fileName().startsWith(c.folder + "_20161012_083805"));
    }
    // Nothing was written outside Files/.
    EXPECT_EQ(QDir(home.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::Hidden),
              QStringList{"Files"});
}

// Two loggers with different serial numbers never share a folder, whatever their bytes.
TEST(LlsFolder, DifferentSerialNumbersGetDifferentFolders) {
    // Each pair would collide under a naive rule. Examples are cutting at the first NUL, replacing
    // bytes with one fixed character, or not escaping the escape character: "AB_2F00000" becomes
    // "AB_5F2F00000" while "AB/0000000" becomes "AB_2F0000000".
    const std::pair<std::string, std::string> pairs[] = {
        {std::string("AB\0XYZ0000", 10), std::string("AB\0QRS0000", 10)},
        {"AB\xFE"
         "0000000",
         "AB\xFF"
         "0000000"},
        {"AB/0000000", "AB_0000000"},
        {"AB_2F00000", "AB/0000000"},
        {"..00000000", "__00000000"},
    };
    for (const auto& [a, b] : pairs) {
        SCOPED_TRACE(a + " / " + b);
        EXPECT_NE(llsFolder("/h", a), llsFolder("/h", b));
    }
    // Every text of up to two bytes gets a name of its own, and every name is one harmless path
    // component in plain ASCII.
    std::set<std::string> names;
    // Every string of length 0, 1 or 2 is tested, 1 + 256 + 65536 = 65793 texts, so injectivity is
    // checked exhaustively over that range.
    std::vector<std::string> texts{""};
    for (int x = 0; x < 256; ++x) {
        texts.emplace_back(1, static_cast<char>(x));
        for (int y = 0; y < 256; ++y)
            texts.push_back(std::string{static_cast<char>(x), static_cast<char>(y)});
    }
    for (const std::string& text : texts) {
        const std::string name = safeFileName(text);
        ASSERT_TRUE(names.insert(name).second) << "repeated: " << name;
        ASSERT_FALSE(name.empty());
        ASSERT_NE(name, ".");
        ASSERT_NE(name, "..");
        // c > 0x20 also rejects bytes at or above 0x80 where char is signed, and it excludes
        // space.
        for (char c : name)
            ASSERT_TRUE(c > 0x20 && c < 0x7F && c != '/' && c != '\\') << name;
    }
}

TEST(LlsFileWriter, WholeFileInOneGo) {
    QTemporaryDir home;
    ASSERT_TRUE(home.isValid());
    const Bytes records(100 * 8, 0x42);
    // Writes 100 records of 8 bytes each (800 bytes) plus the header through the one-call helper,
    // which returns an empty path on failure.
    const QString path = writeLlsFile(home.path(), "AB12345678", kNow, {1, 2, true, "天"}, records);
    ASSERT_FALSE(path.isEmpty());
    EXPECT_EQ(path, home.path() + "/Files/AB12345678/AB12345678_20161012_083805.lls");
    const QByteArray file = readAll(path);
    // The header is 1 packed byte plus the 32-byte name field, so 33 + 800.
    ASSERT_EQ(file.size(), 33 + 800);
    EXPECT_EQ(static_cast<std::uint8_t>(file[0]), 0x92);
    // "天" encodes to 0xCC 0xEC and the fill after it is zero.
    EXPECT_EQ(file.mid(1, 3), QByteArray("\xCC\xEC\0", 3));
}

// Create writes 33 header bytes, and the first append brings the file to 545, still under 600. The
// second append would reach 1057, so it must fail, and the writer must name the file that failed.
TEST(LlsFileWriter, AFullDiskIsReportedNotHidden) {
    QTemporaryDir home;
    ASSERT_TRUE(home.isValid());
    // The file-size limit makes writes past 600 bytes fail as they would on a full disk.
    FileSizeLimit limit(600);
    ASSERT_TRUE(limit.active());
    LlsFileWriter writer;
    const bool created = writer.create(home.path(), "AB12345678", kNow, {5, 4, false, "x"});
    const bool first = writer.append(Bytes(512, 1));
    const bool second = writer.append(Bytes(512, 2));
    // Lifted before any check so the limit applies only to the writer's own calls.
    limit.lift();
    EXPECT_TRUE(created);
    EXPECT_TRUE(first);
    EXPECT_FALSE(second);
    EXPECT_EQ(writer.errorPath(), writer.path());
    EXPECT_FALSE(writer.errorText().isEmpty());
}

// A disk too full for the 33 header bytes, or for the records after them: a log shorter than
// its header would be listed as a file that never was one, and a whole-file write whose
// records did not all land must not leave a log that looks complete.
TEST(LlsFileWriter, AFailedWriteLeavesNoFileBehind) {
    const struct {
        const char* name;
        rlim_t limit;
        // With a limit of 0, no header byte fits; with 20, part of the 33-byte header fits. With
        // 200, the header fits but 1600 record bytes do not. Each way the partial file must be
        // removed, and the error must still name the intended path.
        bool viaCreate;  ///< create alone, else writeLlsFile with 100 records
    } cases[] = {
        {"no room for any header byte", 0, true},
        {"room for part of the header", 20, true},
        {"header fits, records do not", 200, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir home;
        ASSERT_TRUE(home.isValid());
        bool ok = true;
        QString errorPath;
        {
            // The limit lives only inside this block, so it ends before the expectations run.
            FileSizeLimit limit(c.limit);
            ASSERT_TRUE(limit.active());
            if (c.viaCreate) {
                LlsFileWriter writer;
                ok = writer.create(home.path(), "AB12345678", kNow, {5, 4, false, "x"});
                errorPath = writer.errorPath();
            } else {
                // writeLlsFile reports the failing path through the optional out-parameter and
                // signals failure with an empty return.
                ok = !writeLlsFile(home.path(), "AB12345678", kNow, {5, 4, false, "x"},
                                   Bytes(100 * 16, 7), &errorPath)
                          .isEmpty();
            }
        }
        EXPECT_FALSE(ok);
        EXPECT_EQ(errorPath, home.path() + "/Files/AB12345678/AB12345678_20161012_083805.lls");
        EXPECT_TRUE(QDir(home.path() + "/Files/AB12345678")
                        .isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot))
            << "no stub left";
    }
}

// ---- Home and config.ini ----

TEST(Home, ChoosesOptionThenEnvironmentThenProgramFolderThenDataHome) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString program = dir.path() + "/bin";
    ASSERT_TRUE(QDir().mkpath(program));
    const QByteArray savedEnv = qgetenv("SORVANE_HOME");
    const QByteArray savedData = qgetenv("XDG_DATA_HOME");
    qputenv("XDG_DATA_HOME", (dir.path() + "/data").toUtf8());

    qunsetenv("SORVANE_HOME");
    // The command-line option wins, and trailing slashes are dropped from it.
    EXPECT_EQ(prepareHome(dir.path() + "/opt//", program).path, dir.path() + "/opt");
    EXPECT_EQ(prepareHome({}, program).path, program);
    // A program folder that does not exist is skipped, and the home falls back to XDG_DATA_HOME
    // plus "sorvane".
    EXPECT_EQ(prepareHome({}, dir.path() + "/not/there").path, dir.path() + "/data/sorvane");
    qputenv("SORVANE_HOME", (dir.path() + "/env").toUtf8());
    EXPECT_EQ(prepareHome({}, program).path, dir.path() + "/env");
    // The environment variable beats the program folder but not the option.
    EXPECT_EQ(prepareHome(dir.path() + "/opt", program).path, dir.path() + "/opt");
    // Choosing a home also creates its Files folder.
    EXPECT_TRUE(QFileInfo(dir.path() + "/env/Files").isDir());

    // A home under a plain file cannot be made.
    QFile file(dir.path() + "/plain");
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    // A plain file where a directory is needed makes creation fail. The result then has an empty
    // path and an error naming the requested home.
    const HomeChoice blocked = prepareHome(dir.path() + "/plain/home", program);
    EXPECT_TRUE(blocked.path.isEmpty());
    EXPECT_TRUE(blocked.error.contains(dir.path() + "/plain/home"));

    // qgetenv returns a null array for an unset variable, so null means unset it again rather than
    // set it to empty.
    auto restore = [](const char* name, const QByteArray& value) {
        if (value.isNull())
            qunsetenv(name);
        else
            qputenv(name, value);
    };
    restore("SORVANE_HOME", savedEnv);
    restore("XDG_DATA_HOME", savedData);
}

TEST(Config, LanguageAndSavedPort) {
    QTemporaryDir home;
    ASSERT_TRUE(home.isValid());
    // With no config.ini, language is 0 and the port is COM1.
    EXPECT_EQ(readLanguage(home.path()), 0);
    EXPECT_EQ(readSavedPort(home.path()), "COM1");
    const struct {
        const char* value;
        int language;
    } cases[] = {{"1", 1}, {"0", 0}, {"2", 0}, {"1abc", 1}, {"", 0}};
    for (const auto& c : cases) {
        QFile ini(configPath(home.path()));
        ASSERT_TRUE(ini.open(QIODevice::WriteOnly | QIODevice::Truncate));
        // The ini is written with CRLF lines and a second section, so the reader must cope with
        // both.
        ini.write(QByteArray("[config]\r\nlanguage=") + c.value + "\r\n[Other]\r\nKey=kept\r\n");
        ini.close();
        EXPECT_EQ(readLanguage(home.path()), c.language) << c.value;
    }
    ASSERT_TRUE(writeSavedPort(home.path(), "/tmp/sim/tty"));
    EXPECT_EQ(readSavedPort(home.path()), "/tmp/sim/tty");
    // Saving the port must keep the other section's key rather than rewrite the file from scratch.
    EXPECT_TRUE(readAll(configPath(home.path())).contains("Key=kept"));
}

}  // namespace
}  // namespace sorvane::test
