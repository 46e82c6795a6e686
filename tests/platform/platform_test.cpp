/*
 * Tests the platform layer one piece at a time: the Result and Status error carriers, conversion
 * of device time stamps to local time, serial device naming and the SerialPort on a
 * pseudo-terminal, service unit lookup, the event sound, IniFile saving and UTF-8 truncation. The
 * serial tests share a fixture that opens a fresh pseudo-terminal pair for each test and closes it
 * afterwards. Expected times are built with mktime in the process's time zone, and the one test
 * that changes TZ restores it before its checks run.
 */
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "platform/event_sound.h"
#include "platform/ini_file.h"
#include "platform/local_time.h"
#include "platform/result.h"
#include "platform/serial_port.h"
#include "platform/service_check.h"
#include "protocol/samples.h"
#include "test_support.h"

namespace {

using coretest::TempDir;

// Builds the expected time from local calendar fields with mktime; tm_isdst -1 lets mktime decide
// daylight saving, and out-of-range fields are normalised by mktime itself.
std::time_t localFields(int y, int mo, int d, int h, int mi, int s) {
    std::tm t{};
    t.tm_year = y - 1900;
    t.tm_mon = mo - 1;
    t.tm_mday = d;
    t.tm_hour = h;
    t.tm_min = mi;
    t.tm_sec = s;
    t.tm_isdst = -1;
    return std::mktime(&t);
}

// The one way a call below the user interface fails: a value, or an error with its reason.
TEST(Result, HoldsAValueOrTheErrorThatTookItsPlace) {
    struct Case {
        const char* name;
        platform::Result<std::string> result;
        bool ok;
        std::string valueOrFallback;  ///< what valueOr("fallback") gives
        int code;                     ///< the error's code, when it failed
    };
    // The error cases cover each source of a code: an errno, a database error number and a
    // negative code a module chooses for its own reasons.
    const Case cases[] = {
        {"a value", std::string("23.5"), true, "23.5", 0},
        {"an empty value is still a value", std::string(), true, "", 0},
        {"an errno", platform::errnoError("open /dev/x", ENOENT), false, "fallback", ENOENT},
        {"a database number", platform::Error{1146, "no such table"}, false, "fallback", 1146},
        {"a module's own reason", platform::Error{-1, "not connected"}, false, "fallback", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.result.ok(), c.ok);
        // The bool conversion has to agree with ok().
        EXPECT_EQ(static_cast<bool>(c.result), c.ok);
        // valueOr returns the held value when there is one, even an empty string, and the fallback
        // only on failure.
        EXPECT_EQ(c.result.valueOr("fallback"), c.valueOrFallback);
        if (c.ok) {
            EXPECT_EQ(*c.result, c.valueOrFallback);
            EXPECT_EQ(c.result->size(), c.valueOrFallback.size());
        } else {
            EXPECT_EQ(c.result.error().code, c.code);
            EXPECT_FALSE(c.result.error().message.empty());
        }
    }

    // A value moves out whole; a changed value is seen through every accessor.
    platform::Result<std::vector<int>> rows(std::vector<int>{1, 2, 3});
    // A change made through -> or * is seen by value(), and value() on an rvalue hands out the
    // whole vector, all four elements.
    rows->push_back(4);
    (*rows)[0] = 0;
    EXPECT_EQ(rows.value(), (std::vector<int>{0, 2, 3, 4}));
    const std::vector<int> taken = std::move(rows).value();
    EXPECT_EQ(taken.size(), 4u);
}

TEST(Result, StatusSucceedsEmptyAndErrnoErrorsNameWhatWasDone) {
    // A default-built Status counts as success.
    const platform::Status done;
    EXPECT_TRUE(done.ok());
    const platform::Status refused = platform::Error{1045, "access denied"};
    EXPECT_FALSE(refused);
    EXPECT_EQ(refused.error().code, 1045);
    EXPECT_EQ(refused.error().message, "access denied");

    // errno is set just before the call so errnoError, given no code, picks it up; the message is
    // the action, a colon and a space, then strerror's text.
    errno = EACCES;
    const platform::Error fromErrno = platform::errnoError("create /var/x.tmp");
    EXPECT_EQ(fromErrno.code, EACCES) << "errno is read when none is given";
    EXPECT_EQ(fromErrno.message, std::string("create /var/x.tmp: ") + std::strerror(EACCES));
}

TEST(LocalTime, StampsAreReadAsTheLocalCalendar) {
    using protocol::packTime;
    // The raw stamp and its packTime form have to match the same local calendar fields that mktime
    // produces.
    EXPECT_EQ(platform::stampToLocalTime(0x42C936C5), localFields(2016, 11, 4, 19, 27, 5));
    // Day 31 in a 30-day month becomes the first of the next month.
    EXPECT_EQ(platform::stampToLocalTime(packTime({2016, 11, 31, 8, 0, 0})),
              localFields(2016, 12, 1, 8, 0, 0));
    // Converting to local fields and back must give the same second.
    const platform::Result<std::tm> local = platform::toLocalTime(1478284025);
    ASSERT_TRUE(local);
    EXPECT_EQ(platform::fromLocalTime(*local), 1478284025);
    // LLONG_MAX seconds lies past any year a tm can hold, so the conversion fails with EOVERFLOW
    // instead of giving a wrapped date.
    const platform::Result<std::tm> beyond = platform::toLocalTime(LLONG_MAX);
    ASSERT_FALSE(beyond) << "a year past what the calendar holds";
    EXPECT_EQ(beyond.error().code, EOVERFLOW);
}

TEST(LocalTime, TheConversionDecidesDaylightSaving) {
    // Needs the Berlin zone file from tzdata, so the test is skipped where it is missing.
    if (access("/usr/share/zoneinfo/Europe/Berlin", R_OK) != 0)
        GTEST_SKIP() << "no tzdata";
    const char* old = std::getenv("TZ");
    const std::string saved = old != nullptr ? old : "";
    // tzset has to follow setenv so the C library's local-time functions see the new zone.
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
    using protocol::packTime;
    // 2016-07-01 12:00:00 summer time (UTC+2) and 2016-01-01 12:00:00 winter time (UTC+1).
    const std::time_t summer = platform::stampToLocalTime(packTime({2016, 7, 1, 12, 0, 0}));
    const std::time_t winter = platform::stampToLocalTime(packTime({2016, 1, 1, 12, 0, 0}));
    // TZ is restored, or removed again if it was unset, before any checks, so no later test runs
    // in Berlin time.
    if (old != nullptr) {
        setenv("TZ", saved.c_str(), 1);
    } else {
        unsetenv("TZ");
    }
    tzset();
    // 12:00 in Berlin is 10:00 UTC in summer and 11:00 UTC in winter: 1467331200 (midnight UTC on
    // 1 July 2016) + 36000 and 1451606400 + 39600.
    EXPECT_EQ(summer, 1467367200);
    EXPECT_EQ(winter, 1451646000);
}

TEST(SerialDevicePath, PortNamesMapToDevices) {
    struct Case {
        const char* name;
        const char* path;
    };
    // COMn, in any case, maps to ttyS(n-1); COM0, a bare COM or a trailing letter is not mapped
    // and only gets /dev/ in front; a name without a slash gets /dev/; any name with a slash is
    // left as it is.
    const Case cases[] = {
        {"COM1", "/dev/ttyS0"},
        {"COM12", "/dev/ttyS11"},
        {"com3", "/dev/ttyS2"},
        {"COM0", "/dev/COM0"},
        {"COM", "/dev/COM"},
        {"COM2a", "/dev/COM2a"},
        {"ttyUSB0", "/dev/ttyUSB0"},
        {"/dev/pts/7", "/dev/pts/7"},
        {"serial/by-id/x", "serial/by-id/x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(platform::serialDevicePath(c.name), c.path);
    }
}

// The port under test opens the slave side of a pseudo-terminal; the test plays the bus on the
// master side.
class SerialPortTest : public ::testing::Test {
protected:
    void SetUp() override {
        char name[256];
        // openpty returns both ends and the slave's device name; the port then opens that name
        // with its own descriptor, as it would a real serial device.
        ASSERT_EQ(::openpty(&master, &slave, name, nullptr, nullptr), 0);
        settings.portName = name;
        ASSERT_TRUE(port.open(settings));
        ASSERT_TRUE(port.isOpen());
    }
    // The port is closed first; the -1 checks skip descriptors a test has already closed itself.
    void TearDown() override {
        port.close();
        if (slave >= 0)
            ::close(slave);
        if (master >= 0)
            ::close(master);
    }
    // Reads until n bytes have arrived or read returns zero or an error, and returns only the
    // bytes it got.
    std::vector<std::uint8_t> readMaster(std::size_t n) {
        std::vector<std::uint8_t> got(n);
        std::size_t done = 0;
        while (done < n) {
            ssize_t r = ::read(master, got.data() + done, n - done);
            if (r <= 0)
                break;
            done += static_cast<std::size_t>(r);
        }
        got.resize(done);
        return got;
    }

    int master = -1, slave = -1;
    platform::SerialPortSettings settings;
    platform::SerialPort port;
};

TEST_F(SerialPortTest, WritesReachTheLineUnchanged) {
    // Bytes a cooked terminal would translate or swallow.
    std::vector<std::uint8_t> frame = {0x55, 0x0A, 0x0D, 0x11, 0x13, 0x03, 0x7F, 0x00, 0xFF, 0xAA};
    ASSERT_TRUE(port.write(frame.data(), frame.size()));
    EXPECT_EQ(readMaster(frame.size()), frame);
}

TEST_F(SerialPortTest, ReadReturnsWhatArrivedInOneBurst) {
    std::vector<std::uint8_t> burst(300);
    std::iota(burst.begin(), burst.end(), 0);
    // All 300 bytes are written to the master at once.
    ASSERT_EQ(::write(master, burst.data(), burst.size()), ssize_t(burst.size()));

    std::vector<std::uint8_t> buffer(1024);
    // One read with a 1024-byte buffer must return the whole burst, not just the first chunk.
    const platform::Result<std::size_t> count = port.read(buffer.data(), buffer.size());
    ASSERT_TRUE(count);
    buffer.resize(*count);
    EXPECT_EQ(buffer, burst);
}

TEST_F(SerialPortTest, ReadStopsAtTheCallersMaximum) {
    const std::uint8_t bytes[] = {1, 2, 3, 4, 5, 6};
    ASSERT_EQ(::write(master, bytes, sizeof bytes), ssize_t(sizeof bytes));
    std::uint8_t buffer[4];
    // The read stops at the caller's four bytes; the remaining two stay queued for the next read.
    ASSERT_EQ(port.read(buffer, sizeof buffer).valueOr(0u), 4u);
    EXPECT_EQ(buffer[3], 4);
    ASSERT_EQ(port.read(buffer, sizeof buffer).valueOr(0u), 2u);
    EXPECT_EQ(buffer[0], 5);
    EXPECT_EQ(buffer[1], 6);
}

TEST_F(SerialPortTest, ReadSomeTakesWhatIsThereAndLeavesTheRest) {
    struct Case {
        const char* name;
        std::size_t written;
        std::size_t maximum;
    };
    const Case cases[] = {
        {"a whole frame", 54, 256},
        {"more than the caller takes", 300, 256},
        {"nothing at all", 0, 256},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint8_t> sent(c.written);
        // Bytes count up from 1; in the 300-byte case they wrap past 255, which does not matter
        // for the comparison.
        std::iota(sent.begin(), sent.end(), 1);
        if (!sent.empty()) {
            ASSERT_EQ(::write(master, sent.data(), sent.size()), ssize_t(sent.size()));
        }
        std::vector<std::uint8_t> got;
        std::vector<std::uint8_t> buffer(c.maximum);
        for (;;) {
            // readSome is called until it returns zero, which collects everything written,
            // including the 300-byte case that needs two calls of at most 256 bytes.
            const platform::Result<std::size_t> count = port.readSome(buffer.data(), buffer.size());
            ASSERT_TRUE(count);
            ASSERT_LE(*count, c.maximum);
            if (*count == 0)
                break;  // the line stayed empty for the whole read
            got.insert(got.end(), buffer.begin(), buffer.begin() + *count);
        }
        EXPECT_EQ(got, sent);
    }
}

TEST_F(SerialPortTest, ReadWithNothingOnTheLineIsAnEmptySuccess) {
    std::uint8_t buffer[16];
    // Nothing on the line is a successful read of zero bytes, not an error.
    const platform::Result<std::size_t> count = port.read(buffer, sizeof buffer);
    ASSERT_TRUE(count);
    EXPECT_EQ(*count, 0u);
}

TEST_F(SerialPortTest, OpenDiscardsWhatWaitedOnTheLine) {
    const std::uint8_t stale[] = {9, 9, 9};
    ASSERT_EQ(::write(master, stale, sizeof stale), ssize_t(sizeof stale));
    // After the reopen the three stale bytes are gone, so the read finds nothing.
    ASSERT_TRUE(port.open(settings));  // reopening closes and purges
    std::uint8_t buffer[16];
    const platform::Result<std::size_t> count = port.read(buffer, sizeof buffer);
    ASSERT_TRUE(count);
    EXPECT_EQ(*count, 0u);
}

TEST_F(SerialPortTest, ReadFailsOnceTheOtherEndHangsUp) {
    ::close(master);
    master = -1;
    ::close(slave);
    slave = -1;
    std::uint8_t buffer[16];
    // Once the other end has hung up, read, readSome and write must all report failure.
    EXPECT_FALSE(port.read(buffer, sizeof buffer));
    EXPECT_FALSE(port.readSome(buffer, sizeof buffer));
    const std::uint8_t byte = 1;
    EXPECT_FALSE(port.write(&byte, 1));
}

TEST(SerialPortOpen, FailuresLeaveThePortClosedAndSayWhy) {
    struct Case {
        const char* name;
        std::string portName;
        std::int32_t baud;
        std::uint8_t byteSize;
        int reason;  ///< the errno the failed open carries
    };
    // /dev/null opens but is not a terminal, so it gives ENOTTY; with a bad baud rate or byte size
    // the same device gives EINVAL instead, so settings are checked before that. COM250 maps to
    // /dev/ttyS249, which does not exist.
    const Case cases[] = {
        {"missing device", "/dev/quenwick-no-such-port", 19200, 8, ENOENT},
        {"not a terminal", "/dev/null", 19200, 8, ENOTTY},
        {"unknown COM number", "COM250", 19200, 8, ENOENT},
        {"unsupported baud", "/dev/null", 12345, 8, EINVAL},
        {"unsupported byte size", "/dev/null", 19200, 9, EINVAL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        platform::SerialPort port;
        platform::SerialPortSettings settings;
        settings.portName = c.portName;
        settings.baudRate = c.baud;
        settings.byteSize = c.byteSize;
        const platform::Status opened = port.open(settings);
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error().code, c.reason) << opened.error().message;
        EXPECT_FALSE(opened.error().message.empty());
        EXPECT_FALSE(port.isOpen());
        std::uint8_t buffer[4];
        const platform::Result<std::size_t> read = port.read(buffer, sizeof buffer);
        ASSERT_FALSE(read);
        // A port whose open failed stays closed, and reading from it fails with EBADF.
        EXPECT_EQ(read.error().code, EBADF) << "a closed port reads nothing";
    }
}

TEST(ServiceCheck, FindsUnitFilesWithoutRegardToCase) {
    TempDir first, second;
    coretest::writeFile(first / "ssh.service", "");
    coretest::writeFile(second / "mysql.service", "");
    coretest::writeFile(second / "mariadb.socket", "");
    // A directory whose name starts with postgresql.service must not count as a unit.
    ASSERT_EQ(::mkdir((second / "postgresql.service.d").c_str(), 0755), 0);
    // The directories are searched in turn; a missing one is skipped without making the lookup
    // fail.
    const std::vector<std::string> dirs = {first.path() + "/missing", first.path(), second.path()};

    struct Case {
        const char* name;
        bool found;
    };
    // Only a "<name>.service" file counts, matched without regard to case: mariadb has only a
    // .socket, "mysql.service" would look for mysql.service.service, and neither the empty name
    // nor the prefix "my" matches.
    const Case cases[] = {
        {"MySQL", true},       {"mysql", true},          {"SSH", true}, {"mariadb", false},
        {"postgresql", false}, {"mysql.service", false}, {"", false},   {"my", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(platform::serviceExists(c.name, dirs), c.found);
    }
    // With no directories there is nothing to find.
    EXPECT_FALSE(platform::serviceExists("MySQL", {}));
}

TEST(EventSoundTest, MissingFileOrSoundDeviceIsNoError) {
    // The server must carry on without a sound: play returns at once and only reports silence.
    struct Case {
        const char* label;
        const char* driver;  ///< sound driver to force; null keeps the machine's own
        std::string path;
    };
    const Case cases[] = {
        {"no such file", nullptr, "/nonexistent/warning.wav"},
        {"no sound device", "quenwick-no-such-driver", QUENWICK_WARNING_SOUND},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // CANBERRA_DRIVER is saved so it can be restored after the case; null keeps the machine's
        // own driver.
        const char* before = std::getenv("CANBERRA_DRIVER");
        const std::string saved = before != nullptr ? before : "";
        if (c.driver != nullptr)
            ::setenv("CANBERRA_DRIVER", c.driver, 1);
        std::unique_ptr<platform::EventSound> sound = platform::makeSystemSound();
        ASSERT_NE(sound, nullptr);
        // play returns false for silence and must return at once, both times.
        EXPECT_FALSE(sound->play(c.path));
        EXPECT_FALSE(sound->play(c.path)) << "a second try is as quiet as the first";
        // Two cancel calls in a row must do no harm, and play still works after them.
        sound->cancel();
        sound->cancel();
        EXPECT_FALSE(sound->play(c.path)) << "cancelling leaves it usable";
        // The sound object is destroyed before the environment variable is restored.
        sound.reset();
        if (before != nullptr)
            ::setenv("CANBERRA_DRIVER", saved.c_str(), 1);
        else
            ::unsetenv("CANBERRA_DRIVER");
    }
}

TEST(IniFileSave, ReplacesTheFileWholeWithTheGivenMode) {
    TempDir dir;
    const std::string path = dir / "settings.ini";
    coretest::writeFile(path, "[A]\nx=1\n");
    ::chmod(path.c_str(), 0644);

    platform::IniFile ini = platform::IniFile::load(path);
    EXPECT_TRUE(ini.exists());
    // Section and key names are matched without regard to case: "a"/"Y" is read back as "A"/"Y"
    // and "B"/"z" as "B"/"Z".
    ini.setUnsigned("a", "Y", 4000000000u);
    ini.setInt("B", "z", -2);
    // The saved file gets exactly mode 0600, and no temporary file is left in the directory.
    ASSERT_TRUE(ini.save(path, 0600));
    EXPECT_EQ(coretest::fileMode(path), 0600u);
    EXPECT_EQ(coretest::filesIn(dir.path()), std::vector<std::string>{"settings.ini"});

    const platform::IniFile back = platform::IniFile::load(path);
    EXPECT_EQ(back.getInt("A", "X", 0), 1);
    EXPECT_EQ(back.getString("A", "Y", "", 32), "4000000000");
    // -2 set as an int is read back as the text 4294967294, which is 2^32 - 2.
    EXPECT_EQ(back.getString("B", "Z", "", 32), "4294967294");

    // Loading a missing file still gives an object, but exists() reports false.
    EXPECT_FALSE(platform::IniFile::load(dir / "none.ini").exists());
    // Saving into a folder that does not exist fails.
    EXPECT_FALSE(ini.save(dir / "no-such-folder/settings.ini", 0600));
}

TEST(Utf8Cut, NeverSplitsACharacter) {
    // The text is 9 bytes and 5 characters: a, b and c take one byte each, and each Chinese
    // character takes three.
    const std::string text = "ab温度c";  // a b [3] [3] c
    struct Case {
        std::size_t limit;
        const char* bytes;
        const char* chars;
    };
    // A byte limit cuts before any character that would not fit whole: limit 3 keeps only "ab"
    // because 温 needs bytes 3 to 5, and limit 5 fits it. A character limit counts characters, so
    // limit 3 gives "ab温".
    const Case cases[] = {
        {0, "", ""},
        {2, "ab", "ab"},
        {3, "ab", "ab温"},
        {4, "ab", "ab温度"},
        {5, "ab温", "ab温度c"},
        {8, "ab温度", "ab温度c"},
        {9, "ab温度c", "ab温度c"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.limit);
        EXPECT_EQ(platform::cutUtf8Bytes(text, c.limit), c.bytes);
        EXPECT_EQ(platform::cutUtf8Chars(text, c.limit), c.chars);
    }
}

}  // namespace
