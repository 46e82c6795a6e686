/*
 * Drives superviseOnce, the single supervision step, and runSupervisionLoop against a ServerApp on
 * a ManualClock, so timing is advanced by hand. The tests cover the warning sound's repeat timing
 * while an alarm is active, a shutdown that joins every worker thread before closing the engines,
 * and the WINDOW section written at exit. RecordingSound and PlacementSink stand in for the
 * platform sound and the front end, so plays can be counted and a placement supplied.
 * superviseOnce returns true only once a requested stop has completed.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/event_sound.h"
#include "platform/ini_file.h"
#include "quenwick/server_app.h"
#include "quenwick/server_lifecycle.h"
#include "quenwick/settings.h"
#include "test_support.h"

namespace quenwick {
namespace {

using coretest::TempDir;

// Keeps every played path in order and counts cancel calls; play always reports success.
class RecordingSound : public platform::EventSound {
public:
    bool play(const std::string& path) override {
        played.push_back(path);
        return true;
    }
    void cancel() override { ++cancels; }
    std::vector<std::string> played;
    int cancels = 0;
};

// With a window it fills fixed values and returns true; without one it returns false and leaves
// the layout alone, as a headless front end would.
class PlacementSink : public ServerSink {
public:
    explicit PlacementSink(bool hasWindow) : hasWindow_(hasWindow) {}
    bool windowPlacement(WindowLayout& layout) override {
        if (!hasWindow_)
            return false;
        layout.left = 10;
        layout.top = 20;
        layout.width = 640;
        layout.height = 480;
        layout.show = 0;  // hidden in the tray at exit
        layout.columnWidth[2] = 555;
        return true;
    }

private:
    bool hasWindow_;
};

class SupervisionTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(home.path().empty()); }

    TempDir home;
    platform::ManualClock clock{1700000000};
    ServerApp app{AppPaths::forDirectory(home.path(), home / "quenwick"), clock};
    RecordingSound sound;
};

// The sound plays on the first step that sees alarmActive, then again only after more than 60
// seconds since the last play. 60 seconds after the start gives no repeat, 61 seconds does, and
// the next repeat counts from that play. Once alarmActive is cleared, even 120 seconds bring no
// further play.
TEST_F(SupervisionTest, WarningSoundRepeatsAfterMoreThanAMinute) {
    EXPECT_FALSE(superviseOnce(app, sound));
    EXPECT_TRUE(sound.played.empty());

    app.alarmActive = true;
    EXPECT_FALSE(superviseOnce(app, sound));
    ASSERT_EQ(sound.played, std::vector<std::string>{app.paths.warningSoundPath});

    struct Step {
        const char* name;
        std::uint32_t advanceMs;
        std::size_t playedAfter;
    };
    const Step steps[] = {
        {"half a second later", 500, 1},
        {"sixty seconds after the start", 59500, 1},
        {"sixty-one seconds after the start", 1000, 2},
        {"thirty seconds later", 30000, 2},
        {"sixty-one seconds after the second", 31000, 3},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        clock.advanceMs(s.advanceMs);
        EXPECT_FALSE(superviseOnce(app, sound));
        EXPECT_EQ(sound.played.size(), s.playedAfter);
    }

    app.alarmActive = false;  // Stop Warning
    clock.advanceMs(120000);
    EXPECT_FALSE(superviseOnce(app, sound));
    EXPECT_EQ(sound.played.size(), 3u);
}

// While the e-mail thread spins, a requested stop still returns false and the engines stay open.
// After release, closeEngines runs exactly once, and only after that thread has been joined.
TEST_F(SupervisionTest, ShutdownWaitsForEverySupervisedThread) {
    std::atomic<bool> release{false};
    app.emailThread = std::thread([&] {
        while (!release.load())
            std::this_thread::yield();
        app.emailThreadEnded = true;
    });
    app.reportThread = std::thread([&] { app.reportThreadEnded = true; });
    // The engines' devices and tables are closed only once every thread that uses them is gone.
    int enginesClosed = 0;
    bool emailThreadGoneWhenClosed = false;
    app.closeEngines = [&] {
        ++enginesClosed;
        emailThreadGoneWhenClosed = !app.emailThread.joinable();
    };

    EXPECT_FALSE(superviseOnce(app, sound));  // no stop requested: nothing joins
    app.requestStop();
    EXPECT_FALSE(superviseOnce(app, sound));  // the e-mail thread still runs
    EXPECT_TRUE(app.emailThread.joinable());
    EXPECT_EQ(enginesClosed, 0);

    release = true;
    bool done = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The deadline keeps a broken join from hanging the test run.
    while (!done && std::chrono::steady_clock::now() < deadline)
        done = superviseOnce(app, sound);
    ASSERT_TRUE(done);
    EXPECT_FALSE(app.emailThread.joinable());
    EXPECT_FALSE(app.reportThread.joinable());
    EXPECT_EQ(enginesClosed, 1);
    EXPECT_TRUE(emailThreadGoneWhenClosed);
    EXPECT_EQ(app.log.entryAt(app.log.entryCount() - 1)->text, "Safe existing...");
}

// A headless run writes no WINDOW section. With a window, the section holds the sink's values, and
// column 0 keeps its default of 180 because the sink left it unset. Both runs keep the file at
// 0600 with the DATABASE defaults intact.
TEST_F(SupervisionTest, WindowIsWrittenOnlyWhenAFrontEndReportsAPlacement) {
    struct Case {
        const char* name;
        bool hasWindow;
    };
    for (const Case& c : {Case{"headless", false}, Case{"window", true}}) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        ServerApp server{AppPaths::forDirectory(dir.path(), dir / "quenwick"), clock};
        ASSERT_TRUE(loadSettings(server));
        PlacementSink sink(c.hasWindow);
        server.sink = &sink;
        server.requestStop();
        ASSERT_TRUE(superviseOnce(server, sound));
        // Cleared because sink is a local that goes out of scope at the end of each pass.
        server.sink = nullptr;

        const platform::IniFile ini = platform::IniFile::load(server.paths.settingsPath);
        EXPECT_EQ(coretest::fileMode(server.paths.settingsPath), 0600u);
        if (!c.hasWindow) {
            EXPECT_EQ(coretest::readFile(server.paths.settingsPath).find("WINDOW"),
                      std::string::npos);
            continue;
        }
        EXPECT_EQ(ini.getInt("WINDOW", "LEFT", -1), 10);
        EXPECT_EQ(ini.getInt("WINDOW", "TOP", -1), 20);
        EXPECT_EQ(ini.getInt("WINDOW", "WIDTH", -1), 640);
        EXPECT_EQ(ini.getInt("WINDOW", "HEIGHT", -1), 480);
        EXPECT_EQ(ini.getInt("WINDOW", "SHOW", -1), 0);
        EXPECT_EQ(ini.getInt("WINDOW", "COLUMNWIDTH0", -1), 180);
        EXPECT_EQ(ini.getInt("WINDOW", "COLUMNWIDTH2", -1), 555);
        EXPECT_EQ(ini.getString("DATABASE", "HOST", "", 64), "localhost");
    }
}

// stopSignal is set before the loop starts. The loop turns it into requestStop, the serial thread
// sees stopRequested and ends, and the loop returns only after joining it, leaving a single log
// entry.
TEST_F(SupervisionTest, StopSignalBecomesAnOrderlyStop) {
    std::atomic<bool> stopSignal{true};
    app.serialThread = std::thread([&] {
        while (!app.stopRequested.load())
            clock.sleepMs(100);
        app.serialThreadEnded = true;
    });
    runSupervisionLoop(app, sound, stopSignal);
    EXPECT_TRUE(app.stopRequested.load());
    EXPECT_FALSE(app.serialThread.joinable());
    ASSERT_EQ(app.log.entryCount(), 1);
    EXPECT_EQ(app.log.entryAt(0)->text, "Safe existing...");
}

}  // namespace
}  // namespace quenwick
