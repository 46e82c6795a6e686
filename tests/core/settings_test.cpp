/*
 * Tests how settings move between a ServerApp and its ini file: loadSettings fills the database,
 * system and SMTP settings, writing a file of defaults when none exists and leaving an existing
 * one untouched. The section writers rewrite one section while keeping everything else, including
 * comments and unknown sections. Each fixture test gets a fresh TempDir as its home, and iniPath
 * is the settingsPath derived from it. IniFile's integer and string readers, the window layout
 * round trip and on-screen rule, the database host list splitter and the listen address parser are
 * checked too.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/ini_file.h"
#include "quenwick/server_app.h"
#include "quenwick/settings.h"
#include "test_support.h"

namespace quenwick {
namespace {

using coretest::TempDir;

class SettingsTest : public ::testing::Test {
protected:
    // Stops the test if TempDir produced no directory, so nothing is written to a path outside the
    // temporary home.
    void SetUp() override { ASSERT_FALSE(home.path().empty()); }
    const std::string& iniPath() const { return app.paths.settingsPath; }

    TempDir home;
    platform::ManualClock clock;
    // Built from home, so it must stay declared after home and clock: members are constructed in
    // declaration order.
    ServerApp app{AppPaths::forDirectory(home.path(), home / "quenwick"), clock};
};

// A missing file is created with owner-only mode 0600 and the defaults of exactly three sections,
// with no WINDOW section. Reading each key with "<absent>" as the default separates a key written
// empty from one not written at all.
TEST_F(SettingsTest, MissingFileIsWrittenWithTheDefaultsOfThreeSections) {
    ASSERT_TRUE(loadSettings(app));
    EXPECT_EQ(coretest::fileMode(iniPath()), 0600u);

    const std::string text = coretest::readFile(iniPath());
    EXPECT_EQ(text.find("WINDOW"), std::string::npos) << text;

    const platform::IniFile ini = platform::IniFile::load(iniPath());
    struct Key {
        const char* section;
        const char* key;
        const char* value;
    };
    const Key keys[] = {
        {"DATABASE", "HOST", "localhost"},
        {"DATABASE", "PORT", "3306"},
        {"DATABASE", "USER", "root"},
        {"DATABASE", "PASSWORD", ""},
        {"DATABASE", "DBNAME", "quenwick"},
        {"DATABASE", "SERVICE", "MySQL"},
        {"SYSTEM", "TIMESYNC", "0"},
        {"SYSTEM", "PDFPATH", "../ZUDEzodir/WWW/PDF"},
        {"SYSTEM", "INTERNETIP", ""},
        {"SMTP", "SERVER", ""},
        {"SMTP", "PORT", "25"},
        {"SMTP", "ACCOUNT", ""},
        {"SMTP", "PASSWORD", ""},
        {"SMTP", "SSL", "0"},
    };
    for (const Key& k : keys) {
        SCOPED_TRACE(std::string(k.section) + "/" + k.key);
        // The 300-byte limit is larger than any default, so the comparison sees whole values.
        EXPECT_EQ(ini.getString(k.section, k.key, "<absent>", 300), k.value);
    }
    EXPECT_EQ(app.database.host, "localhost");
    EXPECT_EQ(app.database.port, 3306);
    EXPECT_EQ(app.smtp.port, 25);
    EXPECT_FALSE(app.system.timeSync);
    // The name and the lease are read only: a written default host name would stay behind
    // when the file is copied to another machine.
    EXPECT_EQ(app.serverName, localHostName());
    EXPECT_EQ(app.system.claimLeaseSeconds, 120u);
    EXPECT_EQ(ini.getString("SYSTEM", "NAME", "<absent>", 300), "<absent>");
    EXPECT_EQ(ini.getString("SYSTEM", "CLAIMLEASE", "<absent>", 300), "<absent>");
}

// Keys match whatever their case. Blanks and tabs around the name are removed, and a name that is
// blank once trimmed falls back to the host name. Leases below one second become one, and an
// 80-byte name is cut to kMaxServerNameBytes.
TEST_F(SettingsTest, ServerNameAndClaimLease) {
    struct Case {
        const char* name;
        std::string lines;
        std::string serverName;
        std::uint32_t lease;
    };
    const Case cases[] = {
        {"absent: the host name and two minutes", "", localHostName(), 120},
        {"given", "Name=north-1\nClaimLease=15\n", "north-1", 15},
        {"blanks around the name go", "NAME=  south 2 \t\n", "south 2", 120},
        {"blank name: the host name", "NAME=   \n", localHostName(), 120},
        {"a lease of no time is one second", "CLAIMLEASE=0\n", localHostName(), 1},
        {"a negative lease is one second", "CLAIMLEASE=-5\n", localHostName(), 1},
        {"cut to the tables' width", "NAME=" + std::string(80, 'n') + "\n",
         std::string(kMaxServerNameBytes, 'n'), 120},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case writes a file holding only a SYSTEM section and loads it into a new ServerApp,
        // so no earlier case's values carry over.
        coretest::writeFile(iniPath(), std::string("[SYSTEM]\n") + c.lines);
        ServerApp fresh(AppPaths::forDirectory(home.path(), home / "quenwick"), clock);
        ASSERT_TRUE(loadSettings(fresh));
        EXPECT_EQ(fresh.serverName, c.serverName);
        EXPECT_EQ(fresh.system.claimLeaseSeconds, c.lease);
    }
}

// Sections and keys match in any case, and Port=3307xyz keeps its leading number. Quotes around
// the password are removed but its trailing blank is kept. TimeSync=7 counts as on, backslashes in
// the path become slashes, and JournalMaxMB=0 is raised to 1. The file is afterwards byte for byte
// as written.
TEST_F(SettingsTest, ExistingFileIsReadWithoutCaseAndLeftAlone) {
    const std::string original =
        "; edited by hand\n"
        "[database]\nhost=db.example\nPort=3307xyz\nuser = monitor\npassword=\"s3cret \"\n"
        "DbName=plant\nservice=\n"
        "[System]\nTimeSync=7\nPdfPath=..\\reports\\pdf\nInternetIp=203.0.113.9\n"
        "LogMaxMB=32\nLogMaxDays=7\nJournalMaxMB=0\n"
        "[smtp]\nserver=mail.example\nport=465\nssl=1\naccount=a@example\n";
    coretest::writeFile(iniPath(), original);

    ASSERT_TRUE(loadSettings(app));
    EXPECT_EQ(app.database.host, "db.example");
    EXPECT_EQ(app.database.port, 3307);
    EXPECT_EQ(app.database.user, "monitor");
    EXPECT_EQ(app.database.password, "s3cret ");
    EXPECT_EQ(app.database.dbName, "plant");
    EXPECT_EQ(app.database.service, "");
    EXPECT_TRUE(app.system.timeSync);
    EXPECT_EQ(app.system.pdfPath, "../reports/pdf");
    EXPECT_EQ(app.system.internetIp, "203.0.113.9");
    EXPECT_EQ(app.system.logMaxMegabytes, 32u);
    EXPECT_EQ(app.system.logMaxDays, 7u);
    EXPECT_EQ(app.system.journalMaxMegabytes, 1u) << "a journal holds at least a megabyte";
    EXPECT_EQ(app.smtp.server, "mail.example");
    EXPECT_EQ(app.smtp.port, 465);
    EXPECT_TRUE(app.smtp.ssl);
    EXPECT_EQ(app.smtp.account, "a@example");
    EXPECT_EQ(app.smtp.password, "");
    EXPECT_EQ(coretest::readFile(iniPath()), original);
}

// getInt reads an optional sign and leading decimal digits and ignores the rest, so "0x10" stops
// at x and gives 0. No digits gives 0, but an empty value returns the default like a missing key.
// Larger numbers wrap as 32-bit unsigned: 4294967295 comes back as -1, and 2147483648 as
// kSystemChooses.
TEST_F(SettingsTest, IntegersAreTheLeadingSignedNumber) {
    struct Case {
        const char* name;
        const char* line;  // nullptr: key absent
        std::int32_t expected;
    };
    const Case cases[] = {
        {"plain", "V=42", 42},
        {"trailing letters", "V=12abc", 12},
        {"negative", "V=-8", -8},
        {"explicit plus", "V=+9", 9},
        {"no digits", "V=abc", 0},
        {"empty value", "V=", -77},
        {"absent", nullptr, -77},
        {"unsigned form of the system's choice", "V=2147483648", kSystemChooses},
        {"all ones", "V=4294967295", -1},
        {"hex is not read", "V=0x10", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // With no line for the case, W=1 is written so the section exists and only the key is
        // missing. The lookup with "s" and "v" relies on case-blind matching of "[S]" and "V".
        coretest::writeFile(iniPath(), std::string("[S]\n") + (c.line ? c.line : "W=1") + "\n");
        const platform::IniFile ini = platform::IniFile::load(iniPath());
        EXPECT_EQ(ini.getInt("s", "v", -77), c.expected);
    }
}

// The host keeps 254 of 300 bytes and the PDF path 259. The user ends with a three-byte UTF-8
// character after 62 bytes.
TEST_F(SettingsTest, StringsAreCutToTheirBuffers) {
    const std::string han = "温";
    coretest::writeFile(iniPath(), "[DATABASE]\nHOST=" + std::string(300, 'h') +
                                       "\nUSER=" + std::string(62, 'u') + han +
                                       "\n[SYSTEM]\nPDFPATH=" + std::string(300, 'p') + "\n");
    ASSERT_TRUE(loadSettings(app));
    // Room for the list of a cluster's nodes; each entry is held to 63 bytes when connecting.
    EXPECT_EQ(app.database.host, std::string(254, 'h'));
    // 62 + 3 bytes would not fit in 63: the whole character goes.
    EXPECT_EQ(app.database.user, std::string(62, 'u'));
    EXPECT_EQ(app.system.pdfPath, std::string(259, 'p'));

    const platform::IniFile ini = platform::IniFile::load(iniPath());
    // The last argument counts the terminator, and the cut applies to the default too: 5 yields
    // four characters, 0 an empty string.
    EXPECT_EQ(ini.getString("X", "Y", "default text", 5), "defa");
    EXPECT_EQ(ini.getString("X", "Y", "default text", 0), "");
}

// The file starts with a comment, an unknown EXTRA section and the sections in a different order.
// Both writers must change only their own section, keep the file at mode 0600 and leave no other
// file in the directory.
TEST_F(SettingsTest, SectionWritersKeepEverythingElse) {
    coretest::writeFile(
        iniPath(),
        "; operator notes\n[EXTRA]\nkeep=yes\n[SYSTEM]\nTIMESYNC=0\nPDFPATH=/srv/pdf\n"
        "[DATABASE]\nHOST=db\n");
    app.system.timeSync = true;
    app.system.pdfPath = "/srv/pdf";
    app.system.internetIp = "198.51.100.4";
    ASSERT_TRUE(writeSystemSection(iniPath(), app.system));
    {
        // The SMTP fields are changed while holding app.smtpLock; writeSmtpSection takes the whole
        // app, not just the SMTP settings.
        std::lock_guard lock(app.smtpLock);
        app.smtp.server = "smtp.example";
        app.smtp.port = 587;
        app.smtp.password = "pw";
    }
    ASSERT_TRUE(writeSmtpSection(app));
    EXPECT_EQ(coretest::fileMode(iniPath()), 0600u);

    const std::string text = coretest::readFile(iniPath());
    EXPECT_NE(text.find("; operator notes"), std::string::npos) << text;
    const platform::IniFile ini = platform::IniFile::load(iniPath());
    EXPECT_EQ(ini.getString("EXTRA", "keep", "", 64), "yes");
    EXPECT_EQ(ini.getString("DATABASE", "HOST", "", 64), "db");
    EXPECT_EQ(ini.getInt("SYSTEM", "TIMESYNC", -1), 1);
    EXPECT_EQ(ini.getString("SYSTEM", "INTERNETIP", "", 256), "198.51.100.4");
    EXPECT_EQ(ini.getInt("SMTP", "PORT", -1), 587);
    EXPECT_EQ(ini.getString("SMTP", "PASSWORD", "", 64), "pw");
    // One TIMESYNC key, not a second one next to the old.
    EXPECT_EQ(text.find("TIMESYNC"), text.rfind("TIMESYNC")) << text;
    // Only the settings file remains, so the writers leave no temporary or backup file beside it.
    EXPECT_TRUE(coretest::filesIn(home.path()) == std::vector<std::string>{"Quenwick.ini"});
}

// Stored values read back as written, except a show value of 2, which reads back as 1. The 1920 by
// 1080 screen passed to readWindowLayout keeps the 800 by 600 window at 100, 50 on screen.
TEST_F(SettingsTest, WindowRoundTripAndShowTwoReadsAsOne) {
    WindowLayout stored;
    stored.left = 100;
    stored.top = 50;
    stored.width = 800;
    stored.height = 600;
    stored.show = 2;
    stored.columnWidth[0] = 170;
    stored.columnWidth[1] = 90;
    stored.columnWidth[2] = 700;
    ASSERT_TRUE(writeWindowSection(iniPath(), stored));
    EXPECT_EQ(coretest::fileMode(iniPath()), 0600u);

    WindowLayout read = readWindowLayout(iniPath(), 1920, 1080);
    EXPECT_EQ(read.left, 100);
    EXPECT_EQ(read.top, 50);
    EXPECT_EQ(read.width, 800);
    EXPECT_EQ(read.height, 600);
    EXPECT_EQ(read.show, 1);
    EXPECT_EQ(read.columnWidth[0], 170);
    EXPECT_EQ(read.columnWidth[1], 90);
    EXPECT_EQ(read.columnWidth[2], 700);

    ASSERT_TRUE(writeWindowSection(iniPath(), WindowLayout{}));
    // A default layout writes kSystemChooses in its unsigned form, and getInt's wrap turns it back
    // into kSystemChooses on reading.
    EXPECT_NE(coretest::readFile(iniPath()).find("LEFT=2147483648"), std::string::npos);
    read = readWindowLayout(iniPath(), 1920, 1080);
    EXPECT_EQ(read.left, kSystemChooses);
    EXPECT_EQ(read.columnWidth[2], 600);

    // With no file at all, every field gets its default: the system chooses the position, show is
    // 1 and the columns are 180, 100 and 600 wide.
    const WindowLayout absent = readWindowLayout(home / "nothing.ini", 1920, 1080);
    EXPECT_EQ(absent.left, kSystemChooses);
    EXPECT_EQ(absent.show, 1);
    EXPECT_EQ(absent.columnWidth[0], 180);
    EXPECT_EQ(absent.columnWidth[1], 100);
}

// By default the listen address is empty and the serial port enabled. Loading again into the same
// app picks up the NETWORK and SERIAL sections of the new file.
TEST_F(SettingsTest, ListenAddressAndSerialSwitchForSeveralServers) {
    ASSERT_TRUE(loadSettings(app));
    EXPECT_EQ(app.networkListen, "");
    EXPECT_TRUE(app.serialEnabled);
    coretest::writeFile(iniPath(), "[NETWORK]\nLISTEN=127.0.0.1:7801\n[SERIAL]\nENABLED=0\n");
    ASSERT_TRUE(loadSettings(app));
    EXPECT_EQ(app.networkListen, "127.0.0.1:7801");
    EXPECT_FALSE(app.serialEnabled);
}

struct HostListCase {
    const char* name;
    const char* host;
    std::vector<HostPort> addresses;
};

// Entries are split at commas. Blanks and empty entries are skipped, and entries without their own
// port take the settings' port, 3307 here. Brackets around an IPv6 host are removed, and a bare
// ::1 is read as a host with no port. Any bad entry (a port that is not a number, port zero or an
// empty host) yields an empty list rather than a partial one.
TEST(DatabaseAddresses, ListsAreSplitAndTakeThePortSetting) {
    const HostListCase cases[] = {
        {"one host", "localhost", {{"localhost", 3307}}},
        {"host with port", "db1:3311", {{"db1", 3311}}},
        {"list",
         "127.0.0.1:3311,127.0.0.1:3312, 127.0.0.1",
         {{"127.0.0.1", 3311}, {"127.0.0.1", 3312}, {"127.0.0.1", 3307}}},
        {"ipv6 with and without port", "[::1]:3311,::1", {{"::1", 3311}, {"::1", 3307}}},
        {"stray separators", ",db1,,db2 ", {{"db1", 3307}, {"db2", 3307}}},
        {"empty", "", {}},
        {"one bad entry spoils the list", "db1,db2:x", {}},
        {"port zero", "db1:0", {}},
        {"no host", ":3306", {}},
    };
    for (const HostListCase& c : cases) {
        SCOPED_TRACE(c.name);
        DatabaseSettings settings;
        settings.host = c.host;
        settings.port = 3307;
        EXPECT_EQ(databaseAddresses(settings), c.addresses);
    }
}

TEST(NetworkListen, APortAloneIsEveryAddress) {
    EXPECT_EQ(parseNetworkListen("7801"), (HostPort{"0.0.0.0", 7801}));
    EXPECT_EQ(parseNetworkListen("127.0.0.2:7801"), (HostPort{"127.0.0.2", 7801}));
    EXPECT_EQ(parseNetworkListen("[::1]:7801"), (HostPort{"::1", 7801}));
    EXPECT_EQ(parseNetworkListen("host"), std::nullopt);
    EXPECT_EQ(parseNetworkListen("host:"), std::nullopt);
}

// On a 1920 by 1080 screen, at least 64 pixels must be on screen in each direction, or all four
// fields become kSystemChooses. For example, left -736 plus width 800 leaves 64 pixels, but -737
// leaves 63. Likewise left 1856 leaves 64 pixels and 1857 leaves 63. A left of kSystemChooses
// skips the check even with top at 5000.
TEST(OnScreenRule, AtLeast64PixelsMustBeOnTheScreenEachWay) {
    struct Case {
        const char* name;
        std::int32_t left, top, width, height;
        bool kept;
    };
    const Case cases[] = {
        {"fully visible", 100, 100, 800, 600, true},
        {"64 pixels left of the edge", -736, 100, 800, 600, true},
        {"63 pixels left of the edge", -737, 100, 800, 600, false},
        {"right edge exactly 64 in", 1920 - 64, 100, 800, 600, true},
        {"entirely to the right", 1857, 100, 800, 600, false},
        {"far to the right", 5000, 100, 800, 600, false},
        {"above the top", 100, -537, 800, 600, false},
        {"64 pixels below the top", 100, -536, 800, 600, true},
        {"bottom edge exactly 64 in", 100, 1080 - 64, 800, 600, true},
        {"below the bottom", 100, 1017, 800, 600, false},
        {"system chooses is never checked", kSystemChooses, 5000, 10, 10, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WindowLayout layout;
        layout.left = c.left;
        layout.top = c.top;
        layout.width = c.width;
        layout.height = c.height;
        applyOnScreenRule(layout, 1920, 1080);
        if (c.kept) {
            EXPECT_EQ(layout.left, c.left);
            EXPECT_EQ(layout.top, c.top);
            EXPECT_EQ(layout.width, c.width);
            EXPECT_EQ(layout.height, c.height);
        } else {
            EXPECT_EQ(layout.left, kSystemChooses);
            EXPECT_EQ(layout.top, kSystemChooses);
            EXPECT_EQ(layout.width, kSystemChooses);
            EXPECT_EQ(layout.height, kSystemChooses);
        }
    }
}

}  // namespace
}  // namespace quenwick
