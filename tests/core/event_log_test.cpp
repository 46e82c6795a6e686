#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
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

class CountingSink : public ServerSink {
public:
    explicit CountingSink(ServerApp& app) : app_(app) {}
    void logChanged() override {
        // The log must have let go of its lock before it tells anyone.
        if (app_.logLock.try_lock())
            app_.logLock.unlock();
        else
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
    void SetUp() override {
        ASSERT_FALSE(home.path().empty());
        ASSERT_EQ(::mkdir(app.paths.logDirectory.c_str(), 0755), 0);
    }
    std::string text(int i) {
        const LogEntry* entry = app.log.entryAt(i);
        return entry != nullptr ? entry->text : "<none>";
    }

    TempDir home;
    platform::ManualClock clock{kMorning};
    ServerApp app{AppPaths::forDirectory(home.path(), home / "quenwick"), clock};
};

TEST_F(EventLogTest, RingSavesAllLinesOnTheAppendAfterThe8192nd) {
    for (int i = 1; i <= 8192; ++i)
        app.log.appendFormat(COLOR_PROGRESS, LOG_SERIAL, "line %d", i);
    EXPECT_EQ(app.log.entryCount(), 8192);
    EXPECT_TRUE(coretest::filesIn(app.paths.logDirectory).empty());

    app.log.append(COLOR_FAILURE, LOG_NETWORK, "line 8193");
    ASSERT_EQ(app.log.entryCount(), 1);
    EXPECT_EQ(text(0), "line 8193");
    EXPECT_EQ(app.log.entryAt(0)->colour, COLOR_FAILURE);
    EXPECT_EQ(app.log.entryAt(0)->source, LOG_NETWORK);

    const auto files = coretest::filesIn(app.paths.logDirectory);
    ASSERT_EQ(files, std::vector<std::string>{"QWK20231114-090405.txt"});
    const std::string saved = coretest::readFile(app.paths.logDirectory + "/" + files[0]);
    std::string expected;
    for (int i = 1; i <= 8192; ++i) {
        expected += "2023-11-14  9:04:05 Serial(RS485) line " + std::to_string(i) + "\r\n";
    }
    EXPECT_EQ(saved, expected);
}

TEST_F(EventLogTest, OtherThreadsKeepLoggingWhileTheFileIsWritten) {
    // The file the save will write is a pipe nobody reads yet, so the save stays in its write.
    const std::string file = app.paths.logDirectory + "/QWK20231114-090405.txt";
    ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    for (int i = 1; i <= 8192; ++i)
        app.log.appendFormat(COLOR_PROGRESS, LOG_SERIAL, "line %d", i);
    std::thread saver([&] { app.log.append(COLOR_PROGRESS, LOG_SERIAL, "line 8193"); });

    std::atomic<bool> logged{false};
    std::thread other([&] {
        app.log.append(COLOR_FAILURE, LOG_NETWORK, "meanwhile");
        logged = true;
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!logged.load() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(logged.load()) << "a line logged during the save waited for the file";

    // Let the save finish: read what it writes.
    const std::string saved = coretest::readFile(file);
    saver.join();
    other.join();
    EXPECT_EQ(std::count(saved.begin(), saved.end(), '\n'), 8192);
    // Only the saved entries left the ring; the two logged meanwhile stay, in order.
    ASSERT_EQ(app.log.entryCount(), 2);
    EXPECT_EQ(text(0) == "line 8193" ? text(1) : text(0), "meanwhile");
}

TEST_F(EventLogTest, SaveWritesEachEntrysOwnTimeAndSourceAndSkipsNullTexts) {
    app.log.append(COLOR_PROGRESS, LOG_SYSTEM, "first");
    clock.advanceMs(3600 * 1000 + 55 * 1000);
    app.log.append(COLOR_PROGRESS, LOG_NETWORK, static_cast<const char*>(nullptr));
    app.log.append(COLOR_LINK_FAULT, LOG_NETWORK, "温度 alarm");
    EXPECT_EQ(app.log.entryCount(), 3);
    EXPECT_FALSE(app.log.entryAt(1)->hasText);

    std::lock_guard lock(app.logLock);
    ASSERT_TRUE(app.log.saveToFile(app.paths.logDirectory));
    EXPECT_EQ(coretest::readFile(app.paths.logDirectory + "/QWK20231114-100500.txt"),
              "2023-11-14  9:04:05 System first\r\n"
              "2023-11-14 10:05:00 Network(TCP) 温度 alarm\r\n");
}

TEST_F(EventLogTest, TwoSavesInOneSecondLeaveTheSecond) {
    // Save Log: save and clear under the lock, as the command does.
    auto saveLog = [this] {
        std::lock_guard lock(app.logLock);
        bool saved = app.log.saveToFile(app.paths.logDirectory);
        if (saved)
            app.log.clear();
        return saved;
    };
    app.log.append(COLOR_PROGRESS, LOG_SYSTEM, "before");
    ASSERT_TRUE(saveLog());
    clock.advanceMs(999);
    app.log.append(COLOR_PROGRESS, LOG_SYSTEM, "after");
    ASSERT_TRUE(saveLog());
    EXPECT_EQ(app.log.entryCount(), 0);

    EXPECT_EQ(coretest::filesIn(app.paths.logDirectory).size(), 1u);
    EXPECT_EQ(coretest::readFile(app.paths.logDirectory + "/QWK20231114-090405.txt"),
              "2023-11-14  9:04:05 System after\r\n");
}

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
    EXPECT_EQ(app.log.entryAt(EventLog::kSlots), nullptr);
    EXPECT_EQ(app.log.entryAt(-1), nullptr);
    EXPECT_TRUE(coretest::filesIn(home.path()).empty());
}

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
        EXPECT_EQ(text(app.log.entryCount() - 1), c.expected);
    }
}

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
    EXPECT_EQ(app.log.totalAppended(), std::uint64_t{kThreads * kEach});
    EXPECT_EQ(app.log.entryCount(), kThreads * kEach - EventLog::kSaveThreshold);
    const std::string saved =
        coretest::readFile(app.paths.logDirectory + "/QWK20231114-090405.txt");
    EXPECT_EQ(std::count(saved.begin(), saved.end(), '\n'), EventLog::kSaveThreshold);
}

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

TEST(LogSources, DisplayNames) {
    EXPECT_STREQ(logSourceName(LOG_SYSTEM), "System");
    EXPECT_STREQ(logSourceName(LOG_SERIAL), "Serial(RS485)");
    EXPECT_STREQ(logSourceName(LOG_NETWORK), "Network(TCP)");
}

}  // namespace
}  // namespace quenwick
