// The serial polling engine end to end: the real loggersim on a pseudo-terminal, the real
// MariaDB of scripts/db (through a relay that a drill can cut), and a ManualClock so that
// time-outs, poll intervals and outages pass at once.

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "database.h"
#include "db_proxy.h"
#include "platform/clock.h"
#include "process.h"
#include "protocol/samples.h"
#include "quenwick/alarm_evaluation.h"
#include "quenwick/alarm_observer.h"
#include "quenwick/db_connection.h"
#include "quenwick/logger_rows.h"
#include "quenwick/lost_logger_email.h"
#include "quenwick/serial_polling.h"
#include "quenwick/server_app.h"
#include "quenwick/store.h"
#include "simulator.h"

namespace {

using namespace quenwick;
using SteadyClock = std::chrono::steady_clock;

const std::string kSn = "SERTEST001";

struct CountingSink : ServerSink {
    std::atomic<int> serialChanges{0};
    std::atomic<int> alarms{0};
    void serialStatusChanged() override { ++serialChanges; }
    void alarmRaised() override { ++alarms; }
};

/// Moves a ManualClock on in the background so that a step waiting on a silent line reaches its
/// time-out after the first empty read, and so that engine time passes while a thread waits.
class ClockPump {
public:
    explicit ClockPump(platform::ManualClock& clock, std::uint32_t stepMs = 250)
        : clock_(clock), stepMs_(stepMs) {
        thread_ = std::thread([this] {
            while (!stop_) {
                clock_.advanceMs(stepMs_);
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
    }
    ~ClockPump() {
        stop_ = true;
        thread_.join();
    }

private:
    platform::ManualClock& clock_;
    std::uint32_t stepMs_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

/// Holds a store thread in a job, as a statement that does not return holds it, until opened (at
/// the latest when it goes out of scope).
class StoreGate {
public:
    explicit StoreGate(StoreQueue& queue) {
        queue.post([held = opened_.get_future().share()](DbConnection*) { held.wait(); });
    }
    ~StoreGate() { open(); }
    void open() {
        if (!open_)
            opened_.set_value();
        open_ = true;
    }

private:
    std::promise<void> opened_;
    bool open_ = false;
};

std::string linkPath() {
    return testsupport::freshLinkPath("quenwick-serial");
}

class SerialEngineTest : public quenwick::test::StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        home_ = linkPath() + "-home";
        std::filesystem::create_directories(home_);
        app_.emplace(AppPaths::forDirectory(home_, ""), clock_);
        app_->database = settings;
        if (proxy_)
            app_->database.port = proxy_->port();
        app_->sink = &sink_;
        DbConnection db;
        ASSERT_TRUE(PrepareSchema(*app_, db));
        db.Close();
        alarms_.emplace(*app_);
        alarms_->start();
        serial_.emplace(EngineEnvironment::of(*app_, &*alarms_), LostLoggerEmail);
    }
    void TearDown() override {
        sim_.stop();
        serial_.reset();
        alarms_.reset();
        std::error_code ignored;
        std::filesystem::remove(link_, ignored);
        std::filesystem::remove_all(home_, ignored);
        StoreTest::TearDown();
    }

    /// First column of the first row as text.
    std::string text(const std::string& statement) { return scalar(statement).value_or("<none>"); }

    /// A serial logger row; logState is the work state the database asks for.
    void addLogger(int logState = 1, int refresh = 30, int recordPeriod = 100000) {
        run("insert into `to_logger_info` (`log_sn`,`log_comm_type`,`log_state`,"
            "`log_name`,`log_refresh`,`log_onehigh`,`log_onelow`,`log_twohigh`,"
            "`log_twolow`,`log_info_time`) values ('" +
            kSn + "',0," + std::to_string(logState) + ",'Cold room'," + std::to_string(refresh) +
            ",300,100,800,200,12345)");
        run("insert into `to_config` (`co_name`,`co_value`) values "
            "('soft_recorde','" +
            std::to_string(recordPeriod) + "')");
    }

    /// Starts the simulator and opens the line the way the start sequence does; every logger row
    /// gets its entry.
    void startLine(std::vector<std::string> extra = {}) {
        ASSERT_TRUE(sim_.startSerial(link_, {kSn}, extra));
        sim_.discardOutput();
        serial_->settings.portName = link_;
        app_->serialOk = serial_->port.open(serial_->settings).ok();
        ASSERT_TRUE(app_->serialOk.load());
        ASSERT_GE(serial_->loadLoggers().valueOr(0), 1);
    }

    LoggerEntry& entry(const std::string& sn = kSn) {
        LoggerEntry* e = serial_->table.findBySerial(sn.c_str());
        EXPECT_NE(e, nullptr);
        return *e;
    }

    /// Every log line so far.
    std::vector<std::string> lines() {
        std::vector<std::string> out;
        for (int i = 0; i < app_->log.entryCount(); ++i)
            out.push_back(app_->log.entryAt(i)->text);
        return out;
    }
    int countLines(const std::string& part) {
        int n = 0;
        for (const auto& l : lines())
            n += l.find(part) != std::string::npos ? 1 : 0;
        return n;
    }
    /// The start lines of the steps, reduced to their step names, from line index `from`.
    std::vector<std::string> steps(std::size_t from = 0) {
        static const std::pair<const char*, const char*> kNames[] = {
            {"Conect to device", "connect"},
            {"working status", "work-state"},
            {"Async time", "sync"},
            {"record parameters", "record"},
            {"wireless parameters", "wireless"},
            {"current sample", "sample"},
            {"uploading record package", "package"},
            {"history record", "delete"}};
        std::vector<std::string> out;
        const auto all = lines();
        for (std::size_t i = from; i < all.size(); ++i) {
            for (const auto& [part, name] : kNames) {
                if (all[i].find(part) == std::string::npos)
                    continue;
                std::string step = name;
                if (step == "record" || step == "wireless") {
                    step = (all[i].rfind("Write", 0) == 0 ? "write-" : "read-") + step;
                }
                out.push_back(step);
            }
        }
        return out;
    }

    /// Waits until the store thread has taken every write handed to it (written it, or held it
    /// for the database's return), so that a test sees what a pass stored.
    void waitForStore() {
        const auto limit = SteadyClock::now() + std::chrono::seconds(10);
        while (serial_->writes.pending() != 0 && SteadyClock::now() < limit)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_EQ(serial_->writes.pending(), 0u) << "the store thread is stuck";
    }

    /// Runs passes until done() holds; false when it did not within maxPasses.
    bool runUntil(const std::function<bool()>& done, int maxPasses) {
        for (int i = 0; i < maxPasses; ++i) {
            if (!SerialPollOnce(*serial_, poll_))
                return false;
            waitForStore();
            if (done())
                return true;
        }
        return false;
    }
    bool runUntilLine(const std::string& part, int maxPasses = 200) {
        const int before = countLines(part);
        return runUntil([&] { return countLines(part) > before; }, maxPasses);
    }
    bool runUntilIdle(int maxPasses = 400) {
        return runUntil([&] { return entry().step == Step::Idle; }, maxPasses);
    }

    platform::ManualClock clock_;
    CountingSink sink_;
    /// Set by a drill's fixture before SetUp: the engine reaches the database through it.
    std::optional<test::DbProxy> proxy_;
    std::optional<ServerApp> app_;
    std::optional<AlarmObserver> alarms_;
    std::optional<quenwick::SerialEngine> serial_;
    SerialPollState poll_;
    testsupport::Simulator sim_;
    std::string link_ = linkPath();
    std::string home_;
};

TEST_F(SerialEngineTest, FirstConnectFollowsTheWorkState) {
    struct Case {
        const char* name;
        int desiredWorkState;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"same work state", 1, {"connect", "sync", "read-record", "read-wireless", "sample"}},
        {"work state differs",
         2,
         {"connect", "work-state", "sync", "read-record", "read-wireless", "sample"}},
    };
    addLogger(1, 30);
    startLine({"--records", "0", "--work-state", "1"});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t from = lines().size();
        {
            std::lock_guard lock(serial_->tableLock);
            entry().step = Step::Identify;
            entry().desiredWorkState = static_cast<std::uint8_t>(c.desiredWorkState);
        }
        ASSERT_TRUE(runUntil([&] { return steps(from).size() >= c.expected.size(); }, 100));
        auto seen = steps(from);
        seen.resize(c.expected.size());
        EXPECT_EQ(seen, c.expected);
    }
    EXPECT_EQ(countLines("Connect success!"), 2);
    EXPECT_EQ(countLines("Config success!"), 1);
    // What the logger told about itself reached its row.
    EXPECT_EQ(text("select `log_xinghao` from `to_logger_info`"), "TH-SIM");
    EXPECT_EQ(text("select `log_banben` from `to_logger_info`"), "1.0.3");
    EXPECT_EQ(text("select `log_dervice_ip` from `to_logger_info`"), "0.0.0.0");
    EXPECT_EQ(text("select `log_serveradress` from `to_logger_info`"), "127.0.0.1");
}

TEST_F(SerialEngineTest, UploadsEveryPackageThenErasesTheHistory) {
    addLogger();
    // Format 2 packs 64 records into a package: 300 records make five packages.
    startLine({"--records", "300", "--format", "2"});
    ASSERT_TRUE(runUntilLine("Delete success!", 200));
    const auto all = lines();
    EXPECT_EQ(countLines("uploading record package"), 5);
    EXPECT_EQ(countLines("Upload finish!"), 1);
    EXPECT_NE(std::find_if(all.begin(), all.end(),
                           [](const std::string& l) {
                               return l == "Device: \"" + kSn +
                                               "\" uploading record package 5/5(1 times)...";
                           }),
              all.end());
    EXPECT_EQ(
        text("select count(distinct `info_time`) from `to_info` where `info_sn`='" + kSn + "'"),
        "300");
    EXPECT_FALSE(entry().uploadPending);
    // The next current samples report an empty memory, and no second upload follows.
    const std::size_t from = lines().size();
    ASSERT_TRUE(runUntilLine("Read success!", 50));
    ASSERT_TRUE(runUntilIdle());
    clock_.advanceMs(31000);
    ASSERT_TRUE(runUntilLine("Read success!", 50));
    ASSERT_TRUE(runUntilIdle());
    EXPECT_EQ(text("select `log_existframes` from `to_logger_info`"), "0");
    EXPECT_EQ(steps(from), (std::vector<std::string>{"sample", "sample"}));
}

TEST_F(SerialEngineTest, IdleLoggerIsReadEveryPollInterval) {
    addLogger(1, 30, 60);
    startLine({"--records", "10"});
    ASSERT_TRUE(runUntilLine("Delete success!", 100));
    ASSERT_TRUE(runUntilIdle());
    // Each time the engine schedules a read it notes the moment in lastSampleTime.
    std::vector<std::time_t> reads{entry().lastSampleTime};
    const int readsBefore = countLines("current sample");
    const std::time_t start = clock_.now();
    ASSERT_TRUE(runUntil(
        [&] {
            clock_.advanceMs(900);
            if (entry().lastSampleTime != reads.back())
                reads.push_back(entry().lastSampleTime);
            return clock_.now() > start + 100;
        },
        200));
    ASSERT_GE(reads.size(), 4u);
    for (std::size_t i = 1; i < reads.size(); ++i) {
        SCOPED_TRACE(i);
        // Due once more than 30 s have passed, and taken up on the next pass of a second.
        EXPECT_GE(reads[i] - reads[i - 1], 31);
        EXPECT_LE(reads[i] - reads[i - 1], 32);
    }
    EXPECT_EQ(countLines("current sample"), readsBefore + static_cast<int>(reads.size()) - 1);
    // Record period 60 s: the ten uploaded readings and one current reading a period later. The
    // first record period after the upload finds the uploaded readings already stored and adds
    // nothing, so no reading is in the table twice.
    EXPECT_EQ(text("select count(*) from `to_info`"), "11");
    EXPECT_EQ(text("select count(distinct `info_time`) from `to_info`"), "11");
    EXPECT_NE(text("select `log_info_time` from `to_logger_info`"), "0");
}

TEST_F(SerialEngineTest, SettingsChangeIsWrittenAndReadBack) {
    addLogger(1, 30);
    startLine({"--records", "10"});
    ASSERT_TRUE(runUntilLine("Delete success!", 100));
    ASSERT_TRUE(runUntilIdle());
    run("update `to_logger_info` set `log_check`=1,`log_onehigh`=455,"
        "`log_onelow`=-25,`log_alarmdelay`=7 where `log_sn`='" +
        kSn + "'");
    run("insert into `to_config` (`co_name`,`co_value`) values ('soft_web_com','9911')");
    const std::size_t from = lines().size();
    ASSERT_TRUE(runUntil([&] { return steps(from).size() >= 5; }, 100));
    auto seen = steps(from);
    seen.resize(5);
    EXPECT_EQ(seen, (std::vector<std::string>{"write-record", "write-wireless", "read-record",
                                              "read-wireless", "sample"}));
    EXPECT_EQ(text("select `log_check` from `to_logger_info`"), "0");
    // Read back from the logger after the write.
    EXPECT_EQ(text("select `log_onehigh` from `to_logger_info`"), "455");
    EXPECT_EQ(text("select `log_onelow` from `to_logger_info`"), "-25");
    EXPECT_EQ(text("select `log_alarmdelay` from `to_logger_info`"), "7");
    EXPECT_STREQ(entry().record.serverPort, "9911");
    EXPECT_TRUE(entry().reconfigPending);
    EXPECT_FALSE(entry().settingsChanged);
}

TEST_F(SerialEngineTest, AnEditIsWrittenOnceWhenTheStoreIsSlow) {
    addLogger(1, 30);
    startLine({"--records", "0"});
    ASSERT_TRUE(runUntilIdle());
    const std::size_t from = lines().size();
    run("update `to_logger_info` set `log_check`=1 where `log_sn`='" + kSn + "'");
    ASSERT_TRUE(runUntil([&] { return entry().step != Step::Idle; }, 100));

    // The store thread is held in a long statement. The list read posted next runs only after
    // it and still sees the edit pending, since the edit's confirmation is posted after the
    // read; the phones are not read in time either, and the request goes out with the phones
    // the logger has. The bus goes on meanwhile.
    {
        StoreGate gate(serial_->writes);
        for (int pass = 0; pass < 200 && entry().step != Step::Idle; ++pass) {
            ASSERT_TRUE(SerialPollOnce(*serial_, poll_));
            clock_.advanceMs(400);
        }
        ASSERT_EQ(entry().step, Step::Idle);
    }
    // The statement has ended: the stale list must not start the edit over.
    ASSERT_TRUE(runUntil(
        [&] {
            clock_.advanceMs(400);
            return serial_->writesSettled() && steps(from).size() >= 6;
        },
        400));
    EXPECT_EQ(text("select `log_check` from `to_logger_info`"), "0");
    auto seen = steps(from);
    seen.resize(6);
    EXPECT_EQ(seen, (std::vector<std::string>{"write-record", "write-wireless", "read-record",
                                              "read-wireless", "sample", "sample"}));
}

TEST_F(SerialEngineTest, CurrentSampleOutOfLimitsQueuesAnAlarm) {
    addLogger();
    run("insert into `to_area` (`area_name`,`area_group`) values ('Lab',"
        "(select `log_id` from `to_logger_info` limit 1))");
    // The logger's own limits for channel 1 are -10.0~40.0; they replace the row's on reading.
    startLine({"--records", "0", "--values", "450,500"});
    ASSERT_TRUE(runUntilLine("Device [" + kSn + "] Sensor Alarm", 100));
    EXPECT_TRUE(app_->alarmActive.load());
    EXPECT_GE(sink_.alarms.load(), 1);
    EXPECT_EQ(entry().record.alarmBits, CHANNEL_HIGH);
    EXPECT_EQ(text("select count(*) from `to_alarm_email`"), "1");
    EXPECT_EQ(text("select `alarm_description` from `to_alarm_email`"),
              "Quenwick SIM-" + kSn + "(" + kSn + ") Sensor Alarm");
    EXPECT_EQ(text("select `log_info_chone` from `to_logger_info`"), "45");
}

TEST_F(SerialEngineTest, ThreeReadTimeoutsFallBackToConnecting) {
    addLogger();
    startLine({"--silent"});
    {
        std::lock_guard lock(serial_->tableLock);
        entry().step = Step::ReadCurrentSample;
    }
    ClockPump pump(clock_);
    const std::size_t from = lines().size();
    ASSERT_TRUE(runUntil([&] { return steps(from).size() >= 4; }, 40));
    auto seen = steps(from);
    seen.resize(4);
    EXPECT_EQ(seen, (std::vector<std::string>{"sample", "sample", "sample", "connect"}));
    EXPECT_EQ(countLines("Read timeout!"), 3);
    // The connect attempt counts from one again.
    EXPECT_EQ(countLines("Conect to device: \"" + kSn + "\"(1 times)..."), 1);
}

TEST_F(SerialEngineTest, LostOnceAfterFiveConnectTimeouts) {
    addLogger();
    run("insert into `to_area` (`area_name`,`area_group`) values ('Lab',"
        "(select `log_id` from `to_logger_info` limit 1))");
    run("insert into `to_admin` (`a_name`,`a_email`,`a_group`) values "
        "('Ann','ann@example.org',(select `area_id` from `to_area` limit 1))");
    startLine({"--silent"});
    ClockPump pump(clock_);
    ASSERT_TRUE(runUntil([&] { return countLines("Conect to device") >= 7; }, 60));
    for (int attempt = 1; attempt <= 7; ++attempt) {
        SCOPED_TRACE(attempt);
        EXPECT_EQ(countLines("Conect to device: \"" + kSn + "\"(" + std::to_string(attempt) +
                             " times)..."),
                  1);
    }
    ASSERT_TRUE(runUntil([&] { return countLines("Connect timeout!") >= 7; }, 4));
    EXPECT_EQ(text("select count(*) from `to_alarm_email`"), "1");
    EXPECT_EQ(text("select `alarm_description` from `to_alarm_email`"),
              "Quenwick [" + kSn + "] Lost");
    EXPECT_NE(text("select `alarm_email_content` from `to_alarm_email`")
                  .find("Device [<strong>" + kSn + "</strong>] Lost!"),
              std::string::npos);
    EXPECT_EQ(text("select `alarm_receiver_email` from `to_alarm_email`"), "ann@example.org\r\n");
    EXPECT_EQ(text("select `log_info_time` from `to_logger_info`"), "0");
}

TEST_F(SerialEngineTest, RefusedPackageEndsTheUploadWithoutErasing) {
    addLogger();
    startLine({"--records", "200", "--refuse", "0xC9"});
    ASSERT_TRUE(runUntilLine("upload refused!", 100));
    EXPECT_EQ(entry().retryCount, 0);
    EXPECT_FALSE(entry().uploadPending);
    // The next turns read the current sample only: no second upload and no erase.
    const std::size_t from = lines().size();
    ASSERT_TRUE(runUntilLine("Read success!", 50));
    ASSERT_TRUE(runUntilIdle());
    clock_.advanceMs(31000);
    ASSERT_TRUE(runUntilLine("Read success!", 50));
    ASSERT_TRUE(runUntilIdle());
    EXPECT_EQ(steps(from), (std::vector<std::string>{"sample", "sample"}));
    EXPECT_EQ(countLines("history record"), 0);
    EXPECT_EQ(text("select `log_existframes` from `to_logger_info`"), "200");
}

TEST_F(SerialEngineTest, HistoryIsKeptWhenTheReadingsCannotBeStored) {
    addLogger();
    startLine({"--records", "150", "--format", "2"});
    // Readings have nowhere to go during the first upload.
    run("rename table `to_info` to `to_info_away`");
    ASSERT_TRUE(runUntilLine(kSn + ": store failed, history kept!", 100));
    EXPECT_EQ(countLines("history record"), 0);
    // Idle again, and the next current sample is due at once: it starts the upload over.
    EXPECT_EQ(entry().step, Step::ReadCurrentSample);
    EXPECT_TRUE(entry().uploadPending);
    EXPECT_EQ(countLines("uploading record package 1/"), 1);  // given up at the first package
    // The failed package's readings left the entry; the current reading taken before it is
    // what a record period stores meanwhile.
    EXPECT_EQ(entry().record.sampleCount, 1);
    EXPECT_EQ(entry().record.sampleBuffer[0].time, entry().currentReading.time);
    EXPECT_NE(entry().currentReading.time, 0);

    run("rename table `to_info_away` to `to_info`");
    clock_.advanceMs(31000);
    ASSERT_TRUE(runUntilLine("Delete success!", 100));
    EXPECT_EQ(countLines("store failed"), 1);
    EXPECT_EQ(text("select count(distinct `info_time`) from `to_info`"), "150");
    EXPECT_FALSE(entry().uploadPending);
}

TEST_F(SerialEngineTest, DeviceThatDisappearsIsPolledAgainOnItsReturn) {
    addLogger(1, 0);
    startLine({"--records", "10"});
    ASSERT_TRUE(runUntilLine("Delete success!", 100));
    sim_.stop();  // the adapter goes: its pty closes and the link to it is removed
    ASSERT_TRUE(runUntilLine("Serial Error, Reconnecting ...", 100));
    EXPECT_FALSE(app_->serialOk.load());
    const int changes = sink_.serialChanges.load();

    // While the device stays away the line is tried again every 2 s, each time with a line.
    for (int attempt = 0; attempt < 4; ++attempt) {
        SCOPED_TRACE(attempt);
        const int before = countLines("Serial Error, Reconnecting ...");
        const std::uint32_t began = clock_.tickMs();
        ASSERT_TRUE(SerialPollOnce(*serial_, poll_));
        EXPECT_EQ(clock_.tickMs() - began, 2000u);
        EXPECT_EQ(countLines("Serial Error, Reconnecting ..."), before + 1);
        EXPECT_FALSE(app_->serialOk.load());
    }
    EXPECT_GE(sink_.serialChanges.load(), changes + 8) << "the status bar follows each attempt";

    // A new device at the same path, as an adapter plugged in again gets.
    ASSERT_TRUE(sim_.startSerial(link_, {kSn}, {"--records", "10"}));
    sim_.discardOutput();
    const std::uint32_t back = clock_.tickMs();
    const std::size_t from = lines().size();
    std::optional<std::uint32_t> firstStep;
    for (int pass = 0; pass < 10 && !firstStep; ++pass) {
        const std::uint32_t began = clock_.tickMs();
        ASSERT_TRUE(SerialPollOnce(*serial_, poll_));
        waitForStore();
        if (!steps(from).empty())
            firstStep = began;  // a pass starts with its step
    }
    ASSERT_TRUE(firstStep.has_value()) << "no request went out after the device came back";
    EXPECT_LE(*firstStep - back, 2000u);
    EXPECT_TRUE(app_->serialOk.load());
    ASSERT_TRUE(runUntilLine("Read success!", 100));
}

/// The engine's database goes through a relay that the drill cuts.
class SerialDatabaseOutageTest : public SerialEngineTest {
protected:
    void SetUp() override {
        if (const auto server = test::testServerSettings())
            proxy_.emplace(server->port);
        SerialEngineTest::SetUp();
    }

    /// A reading as to_info keeps it: time and channel 1 in tenths.
    using Reading = std::pair<std::time_t, std::int32_t>;

    /// Notes each record-period reading the engine hands to the store, as the test sees it
    /// after a pass: lastStoreTime moved on while the entry held a current reading.
    void noteRecordPeriods(const std::vector<std::string>& sns) {
        std::lock_guard lock(serial_->tableLock);
        for (const std::string& sn : sns) {
            LoggerEntry& e = entry(sn);
            if (e.lastStoreTime == lastStore_[sn])
                continue;
            lastStore_[sn] = e.lastStoreTime;
            if (e.record.sampleCount > 0)
                ++recordPeriods_[sn][{e.record.sampleBuffer[0].time,
                                      e.record.sampleBuffer[0].values[0]}];
        }
    }

    /// Runs passes for `seconds` of engine time while a ClockPump moves that time on, so that a
    /// pass that waits on something is seen as time every logger goes unread. For each of sns,
    /// the longest stretch of engine time between its current-sample reads (from its first read
    /// to the end; the whole span when it had none).
    std::map<std::string, std::time_t> longestUnread(const std::vector<std::string>& sns,
                                                     std::time_t seconds,
                                                     const std::function<void()>& afterPass) {
        std::map<std::string, std::time_t> lastRead, longest;
        int seen = app_->log.entryCount();
        const std::time_t end = clock_.now() + seconds;
        {
            ClockPump pump(clock_, 40);
            while (clock_.now() < end) {
                if (!SerialPollOnce(*serial_, poll_)) {
                    ADD_FAILURE() << "the polling loop stopped";
                    break;
                }
                afterPass();
                const std::time_t now = clock_.now();
                for (; seen < app_->log.entryCount(); ++seen) {
                    const auto line = app_->log.entryAt(seen);
                    for (const std::string& sn : sns) {
                        if (!line ||
                            !line->text.starts_with("Read device: \"" + sn + "\" current sample"))
                            continue;
                        if (lastRead.count(sn) != 0)
                            longest[sn] = std::max(longest[sn], now - lastRead[sn]);
                        lastRead[sn] = now;
                    }
                }
            }
        }
        for (const std::string& sn : sns) {
            longest[sn] = lastRead.count(sn) == 0
                              ? seconds
                              : std::max(longest[sn], clock_.now() - lastRead[sn]);
        }
        return longest;
    }

    /// Rows the noted record-period readings of sn make.
    int notedRows(const std::string& sn) {
        int rows = 0;
        for (const auto& [reading, times] : recordPeriods_[sn])
            rows += times;
        return rows;
    }

    /// Each noted record-period reading of sn is in to_info as often as it was handed to the
    /// store, with the time it was taken however late it got in; returns the rows they make.
    int expectNotedReadingsStored(const std::string& sn) {
        const std::string where = " from `to_info` where `info_sn`='" + sn + "'";
        for (const auto& [reading, times] : recordPeriods_[sn]) {
            EXPECT_EQ(text("select count(*)" + where +
                           " and `info_time`=" + std::to_string(reading.first) +
                           " and round(`info_chone`*10)=" + std::to_string(reading.second)),
                      std::to_string(times));
        }
        return notedRows(sn);
    }

    /// For each of sns whose history erase has gone out since the last call, how many of its
    /// rows are not record-period readings: every uploaded reading must be in by then.
    void noteUploadedAtErase(const std::vector<std::string>& sns,
                             std::map<std::string, std::string>& uploadedAtErase) {
        for (const std::string& sn : sns) {
            if (uploadedAtErase.count(sn) != 0 ||
                countLines("Delete device: \"" + sn + "\" history record") == 0)
                continue;
            uploadedAtErase[sn] = std::to_string(
                std::stoi(text("select count(*) from `to_info` where `info_sn`='" + sn + "'")) -
                notedRows(sn));
        }
    }

    std::map<std::string, std::time_t> lastStore_;
    std::map<std::string, std::map<Reading, int>> recordPeriods_;
};

TEST_F(SerialDatabaseOutageTest, AMinuteWithoutTheDatabaseLosesNothing) {
    const std::string kSecond = "SERTEST002";
    const std::vector<std::string> sns{kSn, kSecond};
    // Read every 5 s, a reading stored every 10 s.
    addLogger(1, 5, 10);
    run("insert into `to_logger_info` (`log_sn`,`log_comm_type`,`log_state`,`log_name`,"
        "`log_refresh`) values ('" +
        kSecond + "',0,1,'Freezer',5)");
    // Three packages each; channel 1 moves with every current sample, so each reading differs.
    startLine({"--sn", kSecond, "--records", "150", "--format", "2", "--drift-to", "3000"});
    constexpr int kUploaded = 150;
    ASSERT_TRUE(LoadConfig(*app_));  // as the start sequence does
    ASSERT_EQ(app_->recordPeriod.load(), 10);

    // The database goes before the first contact: identities, settings, live readings, record
    // periods and uploads all meet the outage.
    proxy_->block();
    const std::time_t blocked = clock_.now();
    const int readsBefore = countLines("Read success!");
    ASSERT_TRUE(runUntil(
        [&] {
            noteRecordPeriods(sns);
            EXPECT_EQ(countLines("history record"), 0) << "erased while nothing could be stored";
            clock_.advanceMs(400);
            return clock_.now() >= blocked + 60;
        },
        1000));
    EXPECT_GE(countLines("Read success!") - readsBefore, 2 * 60 / 5 - 2) << "polling went on";
    EXPECT_GE(countLines("store failed, history kept!"), 2);
    EXPECT_GT(serial_->writes.heldRows(), 0u);
    std::size_t heldReadings = 0;
    for (const auto& [sn, readings] : recordPeriods_)
        heldReadings += readings.size();
    EXPECT_GE(heldReadings, 2u * (60 / 10 - 1));
    EXPECT_EQ(countLines("Database unreachable"), 1) << "an outage is logged once";

    // The database returns: the engine catches up on its own within 5 s.
    proxy_->unblock();
    const std::uint32_t returned = clock_.tickMs();
    ASSERT_TRUE(runUntil(
        [&] {
            noteRecordPeriods(sns);
            clock_.advanceMs(400);
            return serial_->writesSettled();
        },
        100));
    EXPECT_LE(clock_.tickMs() - returned, 5000u);
    EXPECT_EQ(countLines(kDatabaseRestoredText), 1);

    // Both uploads finish now, and only now is any history erased: when the erase goes out,
    // every uploaded reading of that logger is in to_info.
    std::map<std::string, std::string> uploadedAtErase;
    ASSERT_TRUE(runUntil(
        [&] {
            noteRecordPeriods(sns);
            noteUploadedAtErase(sns, uploadedAtErase);
            clock_.advanceMs(400);
            return countLines("Delete success!") == 2;
        },
        400));
    for (const std::string& sn : sns)
        EXPECT_EQ(uploadedAtErase[sn], std::to_string(kUploaded)) << sn;
    // One more current sample each, so that the last live reading is the newest one.
    const std::size_t from = lines().size();
    ASSERT_TRUE(runUntil(
        [&] {
            noteRecordPeriods(sns);
            clock_.advanceMs(400);
            std::lock_guard lock(serial_->tableLock);
            return steps(from).size() >= 2 && entry(kSn).step == Step::Idle &&
                   entry(kSecond).step == Step::Idle && serial_->writesSettled();
        },
        200));

    for (const std::string& sn : sns) {
        SCOPED_TRACE(sn);
        const std::string where = " from `to_info` where `info_sn`='" + sn + "'";
        const int recordPeriodRows = expectNotedReadingsStored(sn);
        // Every uploaded reading exactly once, beside the record periods' readings.
        EXPECT_EQ(text("select count(*)" + where), std::to_string(kUploaded + recordPeriodRows));
        EXPECT_EQ(text("select count(*) from (select 1" + where +
                       " group by `info_time`,`info_chone`,`info_chtwo`,`info_chthree`,"
                       "`info_chfour` having count(*)>1) as twice"),
                  "0");
        // What the logger told about itself while the database was away reached its row, and
        // the live reading is the newest, not one of the held ones written after it.
        EXPECT_EQ(text("select `log_xinghao` from `to_logger_info` where `log_sn`='" + sn + "'"),
                  "TH-SIM");
        std::time_t newest = 0;
        {
            std::lock_guard lock(serial_->tableLock);
            newest = entry(sn).record.sampleBuffer[0].time;
        }
        EXPECT_EQ(text("select `log_info_time` from `to_logger_info` where `log_sn`='" + sn + "'"),
                  std::to_string(newest));
    }
}

// Drill: a full bus of twenty loggers read every 10 s, a reading stored every minute, and ten
// minutes of engine time without the database. What is held grows with those readings, not with
// the polls (each poll's status writes replace the ones held before); afterwards each
// record-period reading is stored exactly once. Each poll is a real exchange on the line, so
// engine time here costs real time: ten minutes show the bound as well as hours would.
TEST_F(SerialDatabaseOutageTest, ABusOfTwentyHoldsItsReadingsNotItsPolls) {
    constexpr int kLoggers = 20, kPollSeconds = 10, kRecordSeconds = 60;
    constexpr std::time_t kOutageSeconds = 10 * 60;
    std::vector<std::string> sns{kSn};
    addLogger(1, kPollSeconds, kRecordSeconds);
    std::vector<std::string> args{"--records", "0", "--format", "2", "--drift-to", "3000"};
    for (int i = 2; i <= kLoggers; ++i) {
        char sn[16];
        std::snprintf(sn, sizeof sn, "SERTEST%03d", i);
        sns.push_back(sn);
        run("insert into `to_logger_info` (`log_sn`,`log_comm_type`,`log_state`,`log_name`,"
            "`log_refresh`) values ('" +
            sns.back() + "',0,1,'Freezer'," + std::to_string(kPollSeconds) + ")");
        args.insert(args.end(), {"--sn", sns.back()});
    }
    startLine(args);
    ASSERT_TRUE(LoadConfig(*app_));

    proxy_->block();
    const std::time_t blocked = clock_.now();
    std::size_t mostHeld = 0;
    ASSERT_TRUE(runUntil(
        [&] {
            noteRecordPeriods(sns);
            mostHeld = std::max(mostHeld, serial_->writes.heldWrites());
            clock_.advanceMs(400);
            return clock_.now() >= blocked + kOutageSeconds;
        },
        kOutageSeconds * 1000 / 400 + 10));
    std::size_t readings = 0;
    for (const auto& [sn, noted] : recordPeriods_) {
        for (const auto& [reading, times] : noted)
            readings += static_cast<std::size_t>(times);
    }
    const int polls = countLines("Read success!");
    EXPECT_GE(polls, kLoggers * static_cast<int>(kOutageSeconds / kPollSeconds) * 3 / 4);
    // A reading about every minute for each (the period is checked as the pass comes round).
    EXPECT_GE(readings,
              static_cast<std::size_t>(kLoggers * (kOutageSeconds / kRecordSeconds) * 3 / 4));
    // Held: the readings, and a few status writes per logger that newer ones keep replacing.
    EXPECT_LE(mostHeld, readings + 8u * kLoggers) << "after " << polls << " polls";
    EXPECT_EQ(countLines("Database unreachable"), 1);

    proxy_->unblock();
    ASSERT_TRUE(runUntil(
        [&] {
            noteRecordPeriods(sns);
            clock_.advanceMs(400);
            return serial_->writesSettled() && serial_->writes.heldWrites() == 0;
        },
        400));
    for (const std::string& sn : sns) {
        SCOPED_TRACE(sn);
        const std::string where = " from `to_info` where `info_sn`='" + sn + "'";
        const int recordPeriodRows = expectNotedReadingsStored(sn);
        EXPECT_EQ(text("select count(*)" + where), std::to_string(recordPeriodRows));
    }
}

TEST_F(SerialDatabaseOutageTest, UploadCutMidwayIsStoredOnceWhenRepeated) {
    addLogger(1, 5, 100000);
    // Format 2 packs 64 records into a package: three packages.
    startLine({"--records", "150", "--format", "2"});
    ASSERT_TRUE(LoadConfig(*app_));
    // Two packages go in; the database goes before the third.
    ASSERT_TRUE(runUntilLine("uploading record package 2/3", 100));
    EXPECT_EQ(text("select count(*) from `to_info`"), "128");
    noteRecordPeriods({kSn});
    proxy_->block();
    ASSERT_TRUE(runUntil(
        [&] {
            noteRecordPeriods({kSn});
            return countLines(kSn + ": store failed, history kept!") == 1;
        },
        20));
    EXPECT_EQ(countLines("history record"), 0);
    // Back a while later; the whole memory is uploaded again from its first package.
    ASSERT_TRUE(runUntil(
        [&] {
            noteRecordPeriods({kSn});
            clock_.advanceMs(400);
            return countLines("uploading record package 1/3") >= 2;
        },
        200));
    proxy_->unblock();
    ASSERT_TRUE(runUntil(
        [&] {
            noteRecordPeriods({kSn});
            clock_.advanceMs(400);
            return countLines("Delete success!") == 1;
        },
        400));
    // Beside the readings a record period stored from the current reading meanwhile.
    int recordPeriodRows = 0;
    for (const auto& [reading, times] : recordPeriods_[kSn])
        recordPeriodRows += times;
    EXPECT_EQ(text("select count(*) from `to_info`"), std::to_string(150 + recordPeriodRows));
    EXPECT_EQ(text("select count(*) from (select 1 from `to_info` group by `info_time`,"
                   "`info_chone`,`info_chtwo`,`info_chthree`,`info_chfour` having count(*)>1) "
                   "as twice"),
              "0");
}

TEST_F(SerialDatabaseOutageTest, AStalledDatabaseDoesNotHoldUpTheBus) {
    // Three loggers read every 10 s, a reading stored every 30 s, three packages of history each.
    const std::vector<std::string> sns{kSn, "SERTEST002", "SERTEST003"};
    constexpr int kPollSeconds = 10;
    constexpr int kUploaded = 150;
    addLogger(1, kPollSeconds, 30);
    for (std::size_t i = 1; i < sns.size(); ++i) {
        run("insert into `to_logger_info` (`log_sn`,`log_comm_type`,`log_state`,`log_name`,"
            "`log_refresh`) values ('" +
            sns[i] + "',0,1,'Freezer'," + std::to_string(kPollSeconds) + ")");
    }
    startLine({"--sn", sns[1], "--sn", sns[2], "--records", std::to_string(kUploaded), "--format",
               "2", "--drift-to", "3000"});
    ASSERT_TRUE(LoadConfig(*app_));

    // The database host stops answering before the first contact: whoever connects waits out
    // its connect time-out. Engine time runs on meanwhile, so a pass that waits for the database
    // is seen as loggers left unread.
    proxy_->stall();
    constexpr int kStallSeconds = 120;
    const auto unread = longestUnread(sns, kStallSeconds, [&] { noteRecordPeriods(sns); });
    for (const std::string& sn : sns) {
        SCOPED_TRACE(sn);
        // Every poll interval, give or take the turns of the others and an upload tried.
        EXPECT_LE(unread.at(sn), 2 * kPollSeconds) << "the bus waited on the database";
        EXPECT_GE(countLines(sn + ": store failed, history kept!"), 1);
        EXPECT_EQ(countLines("Delete device: \"" + sn + "\" history record"), 0)
            << "erased while nothing could be stored";
    }

    // The host answers again: what was held is written, every upload is confirmed, and only
    // then is a logger's history erased.
    proxy_->unblock();
    std::map<std::string, std::string> uploadedAtErase;
    ASSERT_TRUE(runUntil(
        [&] {
            noteRecordPeriods(sns);
            noteUploadedAtErase(sns, uploadedAtErase);
            clock_.advanceMs(400);
            return countLines("Delete success!") == static_cast<int>(sns.size()) &&
                   serial_->writesSettled();
        },
        1000));
    for (const std::string& sn : sns) {
        SCOPED_TRACE(sn);
        EXPECT_EQ(uploadedAtErase[sn], std::to_string(kUploaded));
        const std::string where = " from `to_info` where `info_sn`='" + sn + "'";
        const int recordPeriodRows = expectNotedReadingsStored(sn);
        EXPECT_GE(recordPeriodRows, kStallSeconds / 30 - 1) << "record periods held in the stall";
        EXPECT_EQ(text("select count(*)" + where), std::to_string(kUploaded + recordPeriodRows));
        EXPECT_EQ(text("select `log_xinghao` from `to_logger_info` where `log_sn`='" + sn + "'"),
                  "TH-SIM");
    }
}

TEST_F(SerialDatabaseOutageTest, AnEditMetByAStallGoesOutWithThePhonesLastRead) {
    const std::string kSecond = "SERTEST002";
    constexpr int kPollSeconds = 10;
    addLogger(1, kPollSeconds);
    run("insert into `to_logger_info` (`log_sn`,`log_comm_type`,`log_state`,`log_name`,"
        "`log_refresh`) values ('" +
        kSecond + "',0,1,'Freezer'," + std::to_string(kPollSeconds) + ")");
    run("insert into `to_area` (`area_name`,`area_group`) values ('Lab',(select `log_id` from "
        "`to_logger_info` where `log_sn`='" +
        kSn + "'))");
    run("insert into `to_admin` (`a_name`,`a_moble`,`a_group`) values "
        "('Ann','13800000001',(select `area_id` from `to_area` limit 1))");
    startLine({"--sn", kSecond, "--records", "0"});
    ASSERT_TRUE(LoadConfig(*app_));
    const std::string edit =
        "update `to_logger_info` set `log_check`=1 where `log_sn`='" + kSn + "'";
    const std::string wireless = "Write device: \"" + kSn + "\" wireless parameters";
    const auto bothIdle = [&] {
        return entry(kSn).step == Step::Idle && entry(kSecond).step == Step::Idle;
    };
    ASSERT_TRUE(runUntil(bothIdle, 200));

    // With the database there, the request carries the phones as it has them now.
    run(edit);
    ASSERT_TRUE(runUntilLine(wireless, 100));
    EXPECT_STREQ(entry().alarmPhones[0], "13800000001");
    ASSERT_TRUE(runUntil(bothIdle, 200));

    // The next edit is taken up; then the database host stops answering before the phones are
    // read. The request goes out with the phones the logger last had, and the other logger is
    // read every poll interval meanwhile.
    run("update `to_admin` set `a_moble`='13900000002'");
    run(edit);
    ASSERT_TRUE(runUntil([&] { return entry().step == Step::WriteWirelessParams; }, 100));
    proxy_->stall();
    const int writesBefore = countLines(wireless);
    const auto unread = longestUnread({kSecond}, 60, [] {});
    EXPECT_EQ(countLines(wireless), writesBefore + 1);
    EXPECT_STREQ(entry().alarmPhones[0], "13800000001");
    EXPECT_LE(unread.at(kSecond), 2 * kPollSeconds) << "the bus waited on the database";

    // Back: the next edit carries the phones the database has now.
    proxy_->unblock();
    ASSERT_TRUE(runUntil(
        [&] {
            clock_.advanceMs(400);
            return bothIdle() && serial_->writesSettled();
        },
        400));
    EXPECT_EQ(text("select `log_check` from `to_logger_info` where `log_sn`='" + kSn + "'"), "0");
    run(edit);
    ASSERT_TRUE(runUntilLine(wireless, 100));
    EXPECT_STREQ(entry().alarmPhones[0], "13900000002");
}

}  // namespace
