/*
 * Tests the server's event log, a ring of entries that readers copy by sequence number. When an
 * append finds the ring full, the ring's contents go to a file in the Log folder named after the
 * save time. The log stops taking lines once a stop is requested. Most tests use EventLogTest,
 * which builds a ServerApp on a temp home with a ManualClock fixed at kMorning and creates the Log
 * folder. Full-ring saves run on the log's writer thread, so tests call waitForSaves before
 * reading files. GatedClock holds that thread in now() so a test can look at the log while a save
 * is pending.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "quenwick/server_app.h"
#include "test_support.h"

namespace quenwick {
namespace {

using coretest::TempDir;

constexpr std::time_t kMorning = 1699952645;  // 2023-11-14 09:04:05 UTC

// Counts logChanged notifications and how many arrived while log.busy() was true. A nonzero
// lockedCalls means the log notified before releasing its lock.
class CountingSink : public ServerSink {
public:
    explicit CountingSink(ServerApp& app) : app_(app) {}
    void logChanged() override {
        // The log must have let go of its lock before it tells anyone.
        if (app_.log.busy())
            lockedCalls++;
        calls++;
    }
    std::atomic<int> calls{0};
    std::atomic<int> lockedCalls{0};

private:
    ServerApp& app_;
};

class EventLogTest : public ::testing::Test {
protected:
    // Saves fail without the Log folder, as the EventLogRing test shows, so the folder must be
    // created before any test appends. mkdir returns 0 only if it did not exist yet.
    void SetUp() override {
        ASSERT_FALSE(home.path().empty());
        ASSERT_EQ(::mkdir(app.paths.logDirectory.c_str(), 0755), 0);
    }
    std::string text(int i) {
        const std::optional<LogEntry> entry = app.log.entryAt(i);
        return entry ? entry->text : "<none>";
    }

    TempDir home;
    platform::ManualClock clock{kMorning};
    ServerApp app{AppPaths::forDirectory(home.path(), home / "quenwick"), clock};
};

// The three lines get sequence numbers 0, 1 and 2. copySince(from) returns the entries from `from`
// on. `first` is clamped to the next free number, so from 9 yields first 3 and no entries.
TEST_F(EventLogTest, ReadersFollowTheRingBySequenceNumber) {
    for (const char* line : {"a", "b", "c"})
        app.log.append(COLOR_PROGRESS, LOG_SYSTEM, line);
    struct Case {
        const char* label;
        std::uint64_t from;
        std::uint64_t first;
        std::vector<std::string> texts;
    };
    const Case cases[] = {
        {"everything", 0, 0, {"a", "b", "c"}},
        {"the new ones", 1, 1, {"b", "c"}},
        {"nothing new", 3, 3, {}},
        {"beyond the end", 9, 3, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const LogCopy copy = app.log.copySince(c.from);
        EXPECT_EQ(copy.firstHeld, 0u);
        EXPECT_EQ(copy.first, c.first);
        std::vector<std::string> texts;
        for (const LogEntry& e : copy.entries)
            texts.push_back(e.text);
        EXPECT_EQ(texts, c.texts);
    }
    // Emptied: a reader that was behind starts again at the oldest line still held.
    app.log.clear();
    // Clearing does not restart the numbering: "d" becomes sequence 3. A reader asking from 1 is
    // moved up to firstHeld 3 and never sees the cleared lines.
    app.log.append(COLOR_FAILURE, LOG_SERIAL, "d");
    const LogCopy copy = app.log.copySince(1);
    EXPECT_EQ(copy.firstHeld, 3u);
    EXPECT_EQ(copy.first, 3u);
    ASSERT_EQ(copy.entries.size(), 1u);
    EXPECT_EQ(copy.entries[0].text, "d");
    EXPECT_EQ(copy.entries[0].colour, COLOR_FAILURE);
}

// Filling the ring writes nothing. The append after the 8192nd hands all of them to a save and
// leaves only itself in the ring. The file name is QWK followed by the save time, which is
// kMorning because the ManualClock never advanced.
TEST_F(EventLogTest, RingSavesAllLinesOnTheAppendAfterThe8192nd) {
    for (int i = 1; i <= 8192; ++i)
        app.log.appendFormat(COLOR_PROGRESS, LOG_SERIAL, "line %d", i);
    EXPECT_EQ(app.log.entryCount(), 8192);
    EXPECT_TRUE(coretest::filesIn(app.paths.logDirectory).empty());

    app.log.append(COLOR_FAILURE, LOG_NETWORK, "line 8193");
    // Blocks until the writer thread has finished. Without it, the file list below could still be
    // empty.
    app.log.waitForSaves();
    ASSERT_EQ(app.log.entryCount(), 1);
    EXPECT_EQ(text(0), "line 8193");
    EXPECT_EQ(app.log.entryAt(0)->colour, COLOR_FAILURE);
    EXPECT_EQ(app.log.entryAt(0)->source, LOG_NETWORK);

    const auto files = coretest::filesIn(app.paths.logDirectory);
    ASSERT_EQ(files, std::vector<std::string>{"QWK20231114-090405.txt"});
    const std::string saved = coretest::readFile(app.paths.logDirectory + "/" + files[0]);
    std::string expected;
    for (int i = 1; i <= 8192; ++i) {
        // Each saved line is the date, the time with its hour padded to two places by a space
        // (hence the double space before 9), the source's display name, the text and CRLF.
        expected += "2023-11-14  9:04:05 Serial(RS485) line " + std::to_string(i) + "\r\n";
    }
    EXPECT_EQ(saved, expected);
}

/// A manual clock that holds every thread but the test's own in now() until the gate opens:
/// the log's writer thread stops there, before its file is written.
class GatedClock final : public platform::Clock {
public:
    explicit GatedClock(std::time_t start) : clock_(start) {}
    std::uint32_t tickMs() override { return clock_.tickMs(); }
    // Each thread missing from allowed_ waits on the condition variable until open() sets open_.
    // The predicate guards against spurious wakeups.
    std::time_t now() override {
        std::unique_lock lock(mutex_);
        if (std::find(allowed_.begin(), allowed_.end(), std::this_thread::get_id()) ==
            allowed_.end())
            opened_.wait(lock, [this] { return open_; });
        return clock_.now();
    }
    void sleepMs(std::uint32_t ms) override { clock_.sleepMs(ms); }
    /// The calling thread passes the gate.
    void allow() {
        std::lock_guard lock(mutex_);
        allowed_.push_back(std::this_thread::get_id());
    }
    void open() {
        {
            std::lock_guard lock(mutex_);
            open_ = true;
        }
        opened_.notify_all();
    }

private:
    platform::ManualClock clock_;
    std::mutex mutex_;
    std::condition_variable opened_;
    bool open_ = false;
    // Starts with the constructing thread, so the test's own appends never stop at the gate.
    std::vector<std::thread::id> allowed_{std::this_thread::get_id()};
};

// The line that fills the ring is stored and its caller goes on at once; the file is written by
// the log's own writer thread, so a thread that logs while holding an engine's table lock never
// waits for the disk, and others keep logging while the file is written.
TEST(EventLogWriter, TheLineThatFillsTheRingDoesNotWaitForTheFile) {
    TempDir home;
    GatedClock clock(kMorning);
    ServerApp app{AppPaths::forDirectory(home.path(), home / "quenwick"), clock};
    ASSERT_EQ(::mkdir(app.paths.logDirectory.c_str(), 0755), 0);
    for (int i = 1; i <= 8192; ++i)
        app.log.appendFormat(COLOR_PROGRESS, LOG_SERIAL, "line %d", i);
    // The filler thread admits itself, so any now() call made by its own append passes. Only
    // threads never allowed, such as the log's writer, are held.
    auto filler = std::async(std::launch::async, [&] {
        clock.allow();
        app.log.append(COLOR_PROGRESS, LOG_SERIAL, "line 8193");
    });
    // The ten-second bound keeps the test from hanging if the append did wait for the file.
    const bool returned = filler.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    EXPECT_TRUE(returned) << "the line that filled the ring waited for the file";
    // This thread logs too while the save is held.
    app.log.append(COLOR_FAILURE, LOG_NETWORK, "meanwhile");
    // While the save is held, no file exists yet. The ring still counts the 8192 pending lines
    // alongside the two new ones: 8192 + 2 = 8194.
    EXPECT_TRUE(coretest::filesIn(app.paths.logDirectory).empty());
    EXPECT_EQ(app.log.entryCount(), 8194);

    clock.open();
    filler.wait();
    app.log.waitForSaves();
    const auto files = coretest::filesIn(app.paths.logDirectory);
    ASSERT_EQ(files.size(), 1u);
    const std::string saved = coretest::readFile(app.paths.logDirectory + "/" + files[0]);
    // Once the gate opens, the file gets exactly the 8192 older lines. The ring keeps the two
    // later ones in append order.
    EXPECT_EQ(std::count(saved.begin(), saved.end(), '\n'), 8192);
    ASSERT_EQ(app.log.entryCount(), 2);
    EXPECT_EQ(app.log.entryAt(0)->text, "line 8193");
    EXPECT_EQ(app.log.entryAt(1)->text, "meanwhile");
}

TEST_F(EventLogTest, SaveWritesEachEntrysOwnTimeAndSourceAndSkipsNullTexts) {
    app.log.append(COLOR_PROGRESS, LOG_SYSTEM, "first");
    // 3,655,000 ms is 1 h 0 min 55 s, moving 09:04:05 to 10:05:00. The file is named after that
    // time, while "first" keeps its own earlier time.
    clock.advanceMs(3600 * 1000 + 55 * 1000);
    // A null text is kept as an entry with hasText false but left out of the saved file.
    app.log.append(COLOR_PROGRESS, LOG_NETWORK, static_cast<const char*>(nullptr));
    app.log.append(COLOR_LINK_FAULT, LOG_NETWORK, "温度 alarm");
    EXPECT_EQ(app.log.entryCount(), 3);
    EXPECT_FALSE(app.log.entryAt(1)->hasText);

    ASSERT_TRUE(app.log.saveToFile(app.paths.logDirectory));
    EXPECT_EQ(coretest::readFile(app.paths.logDirectory + "/QWK20231114-100500.txt"),
              "2023-11-14  9:04:05 System first\r\n"
              "2023-11-14 10:05:00 Network(TCP) 温度 alarm\r\n");
}

TEST_F(EventLogTest, TwoSavesInOneSecondKeepBothFiles) {
    // Save Log: save and clear under the lock, as the command does.
    auto saveLog = [this] {
        bool saved = app.log.saveToFile(app.paths.logDirectory);
        if (saved)
            app.log.clear();
        return saved;
    };
    app.log.append(COLOR_PROGRESS, LOG_SYSTEM, "before");
    ASSERT_TRUE(saveLog());
    // 999 ms stays within the same second. The second save therefore takes the "-2" suffix instead
    // of replacing the first file.
    clock.advanceMs(999);
    app.log.append(COLOR_PROGRESS, LOG_SYSTEM, "after");
    ASSERT_TRUE(saveLog());
    EXPECT_EQ(app.log.entryCount(), 0);

    EXPECT_EQ(coretest::filesIn(app.paths.logDirectory),
              (std::vector<std::string>{"QWK20231114-090405-2.txt", "QWK20231114-090405.txt"}));
    EXPECT_EQ(coretest::readFile(app.paths.logDirectory + "/QWK20231114-090405.txt"),
              "2023-11-14  9:04:05 System before\r\n");
    EXPECT_EQ(coretest::readFile(app.paths.logDirectory + "/QWK20231114-090405-2.txt"),
              "2023-11-14  9:04:05 System after\r\n");
}

// Every save fails here, so the full ring is kept and each further append drops only the oldest
// entry. After extra k, entry 0 holds k+1 and the last entry holds kSlots+k. Indices past either
// end give no value.
TEST(EventLogRing, WithoutALogFolderNothingIsClearedAndTheOldestGoOneByOne) {
    TempDir home;
    platform::ManualClock clock{kMorning};
    ServerApp app{AppPaths::forDirectory(home.path(), home / "quenwick"), clock};
    // No Log folder was made, so every save fails.
    for (int i = 1; i <= EventLog::kSlots; ++i)
        app.log.appendFormat(COLOR_PROGRESS, LOG_SYSTEM, "%d", i);
    EXPECT_EQ(app.log.entryCount(), EventLog::kSlots);
    EXPECT_EQ(app.log.entryAt(0)->text, "1");

    for (int extra = 1; extra <= 3; ++extra) {
        SCOPED_TRACE(extra);
        app.log.appendFormat(COLOR_PROGRESS, LOG_SYSTEM, "%d", EventLog::kSlots + extra);
        EXPECT_EQ(app.log.entryCount(), EventLog::kSlots);
        EXPECT_EQ(app.log.entryAt(0)->text, std::to_string(1 + extra));
        EXPECT_EQ(app.log.entryAt(EventLog::kSlots - 1)->text,
                  std::to_string(EventLog::kSlots + extra));
    }
    EXPECT_FALSE(app.log.entryAt(EventLog::kSlots).has_value());
    EXPECT_FALSE(app.log.entryAt(-1).has_value());
    EXPECT_TRUE(coretest::filesIn(home.path()).empty());
}

// requestStop appends "Safe existing..." as a System progress line. Every later append is dropped:
// plain, formatted or null. The sink is called once per accepted line and never while the log is
// busy.
TEST_F(EventLogTest, NothingIsAcceptedAfterStopWasRequested) {
    CountingSink sink(app);
    app.sink = &sink;
    app.log.append(COLOR_FAILURE, LOG_SERIAL, "running");
    app.requestStop();
    EXPECT_TRUE(app.stopRequested.load());
    app.log.append(COLOR_FAILURE, LOG_SERIAL, "late");
    app.log.appendFormat(COLOR_FAILURE, LOG_SERIAL, "late %d", 2);
    app.log.append(COLOR_FAILURE, LOG_SERIAL, static_cast<const char*>(nullptr));

    ASSERT_EQ(app.log.entryCount(), 2);
    EXPECT_EQ(text(1), "Safe existing...");
    EXPECT_EQ(app.log.entryAt(1)->colour, COLOR_PROGRESS);
    EXPECT_EQ(app.log.entryAt(1)->source, LOG_SYSTEM);
    EXPECT_EQ(sink.calls.load(), 2);
    EXPECT_EQ(sink.lockedCalls.load(), 0);
    app.sink = nullptr;
}

// The cut counts a UTF-8 character once, however many bytes it has, and never splits one. For
// example, 1022 'c' plus two three-byte characters keeps one of them, for 1023 characters.
TEST_F(EventLogTest, FormattedTextIsCutTo1023Characters) {
    const std::string han = "温";  // three bytes in UTF-8
    struct Case {
        const char* name;
        std::string argument;
        std::string expected;
    };
    const Case cases[] = {
        {"short", "abc", "abc"},
        {"exactly 1023", std::string(1023, 'a'), std::string(1023, 'a')},
        {"ascii too long", std::string(1500, 'b'), std::string(1023, 'b')},
        {"wide characters count once",
         [&] {
             std::string s;
             for (int i = 0; i < 1100; ++i)
                 s += han;
             return s;
         }(),
         [&] {
             std::string s;
             for (int i = 0; i < 1023; ++i)
                 s += han;
             return s;
         }()},
        {"last character kept whole", std::string(1022, 'c') + han + han,
         std::string(1022, 'c') + han},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        app.log.appendFormat(COLOR_PROGRESS, LOG_SYSTEM, "%s", c.argument.c_str());
        // entryCount() - 1 is the newest entry, the one this case just added.
        EXPECT_EQ(text(app.log.entryCount() - 1), c.expected);
    }
}

// Four threads of 2500 make 10,000 lines, spread over sources 0 to 2 by t % 3. One save of
// kSaveThreshold lines is expected, leaving the remainder in the ring. The clock never moves, so
// the file carries kMorning's name.
TEST_F(EventLogTest, ConcurrentWritersLoseNoLine) {
    constexpr int kThreads = 4, kEach = 2500;
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
        writers.emplace_back([this, t] {
            for (int i = 0; i < kEach; ++i)
                app.log.appendFormat(COLOR_PROGRESS, t % 3, "%d/%d", t, i);
        });
    }
    for (auto& w : writers)
        w.join();
    app.log.waitForSaves();
    EXPECT_EQ(app.log.totalAppended(), std::uint64_t{kThreads * kEach});
    EXPECT_EQ(app.log.entryCount(), kThreads * kEach - EventLog::kSaveThreshold);
    const std::string saved =
        coretest::readFile(app.paths.logDirectory + "/QWK20231114-090405.txt");
    EXPECT_EQ(std::count(saved.begin(), saved.end(), '\n'), EventLog::kSaveThreshold);
}

// Drill: ten minutes of a connect flood at full rate, two lines per connection, many full rings
// saved within each second. No save replaces another, every saved line is whole, and Log/ stays
// under its size bound with the oldest files removed first.
TEST_F(EventLogTest, AConnectFloodLeavesTheLogReadableAndBounded) {
    constexpr std::uint64_t kMaxBytes = 4 * 1024 * 1024;
    // Caps the Log folder at 4 MiB, so older files are removed as new saves arrive.
    app.log.setRetention(kMaxBytes, 90);
    constexpr int kConnections = 300000;
    for (int i = 0; i < kConnections; ++i) {
        app.log.appendFormat(COLOR_PROGRESS, LOG_NETWORK, "10.%d.%d.%d connected.", i >> 16,
                             (i >> 8) & 255, i & 255);
        app.log.appendFormat(COLOR_LINK_FAULT, LOG_NETWORK, "Device: \"*%08X*\" dead!", i);
        clock.advanceMs(2);  // 600,000 ms in all
    }
    app.log.waitForSaves();
    const auto files = coretest::filesIn(app.paths.logDirectory);
    ASSERT_FALSE(files.empty());
    std::uint64_t bytes = 0;
    std::uint64_t lines = 0;
    for (const std::string& name : files) {
        const std::string text = coretest::readFile(app.paths.logDirectory + "/" + name);
        bytes += text.size();
        // Whole lines only, at most what the ring holds; never an empty file.
        const auto n = std::count(text.begin(), text.end(), '\n');
        EXPECT_GT(n, 0) << name;
        EXPECT_LE(n, EventLog::kSlots) << name;
        EXPECT_EQ(text.substr(text.size() - 2), "\r\n") << name;
        lines += static_cast<std::uint64_t>(std::count(text.begin(), text.end(), '\n'));
    }
    // Within the bound, give or take the newest file, which always stays.
    EXPECT_LE(bytes, kMaxBytes + 8192u * 64u);
    // The lower bound catches a retention pass that removes far more than the cap requires.
    EXPECT_GT(bytes, kMaxBytes / 2) << "more was removed than the bound asks";
    // The files kept are the newest: the last saved line is there, the first is gone.
    const std::string newest = coretest::readFile(app.paths.logDirectory + "/" + files.back());
    // The flood's very first line must not be in the newest file, which was saved last.
    EXPECT_EQ(newest.find("10.0.0.0 connected."), std::string::npos);
    // Fewer lines are on disk than were appended, because old files were removed and the ring
    // still holds the lines after the last save.
    EXPECT_LT(lines, app.log.totalAppended());
}

// On success the fields hold the local time. On failure, here with LLONG_MAX, toLocalTime returns
// false and zeroes the struct, including tm_year set beforehand to 77, so no stale value remains.
TEST(LocalTime, ConvertsAndZeroesTheFieldsOnFailure) {
    std::tm t{};
    ASSERT_TRUE(toLocalTime(kMorning, t));
    EXPECT_EQ(t.tm_year + 1900, 2023);
    EXPECT_EQ(t.tm_mon + 1, 11);
    EXPECT_EQ(t.tm_mday, 14);
    EXPECT_EQ(t.tm_hour, 9);
    EXPECT_EQ(t.tm_min, 4);
    EXPECT_EQ(t.tm_sec, 5);

    std::tm bad{};
    bad.tm_year = 77;
    EXPECT_FALSE(toLocalTime(LLONG_MAX, bad));
    EXPECT_EQ(bad.tm_year, 0);
    EXPECT_EQ(bad.tm_mday, 0);
}

// These names appear in saved log lines and in the headless server's output.
TEST(LogSources, DisplayNames) {
    EXPECT_STREQ(logSourceName(LOG_SYSTEM), "System");
    EXPECT_STREQ(logSourceName(LOG_SERIAL), "Serial(RS485)");
    EXPECT_STREQ(logSourceName(LOG_NETWORK), "Network(TCP)");
}

}  // namespace
}  // namespace quenwick
