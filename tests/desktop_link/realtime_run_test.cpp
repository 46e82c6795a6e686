// The real-time run without a window: the link on loggersim's pseudo-terminal, the run and an
// observer of the document that writes down what it is told. The views only observe, so what
// they show follows from these notifications.

#include <QDir>
#include <QTemporaryDir>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "sorvane/lls_writer.h"
#include "sorvane/log_document.h"
#include "sorvane/realtime_run.h"
#include "test_support.h"

namespace sorvane::test {
namespace {

constexpr std::time_t kNow = 1476261485;  // 2016-10-12 08:38:05 UTC
const std::string kSn = "SV00000042";

// Turns each document notification into a short string in arrival order. A titles call joins the
// two unit titles after "titles", so " C" and " %RH" give "titles C, %RH". count tallies exact
// matches only.
struct Heard final : LogObserver {
    std::vector<std::string> calls;
    void logReplaced() override { calls.push_back("replaced"); }
    void sampleAppended() override { calls.push_back("sample"); }
    void unitTitlesChanged(const std::array<std::string, 2>& titles) override {
        calls.push_back("titles" + titles[0] + "," + titles[1]);
    }
    void headerChanged() override { calls.push_back("header"); }
    void filesChanged() override { calls.push_back("files"); }
    void realTimeChanged(bool active) override { calls.push_back(active ? "active" : "ended"); }
    void realTimePolling() override { calls.push_back("polling"); }
    long count(const std::string& call) const {
        return std::count(calls.begin(), calls.end(), call);
    }
};

// Members are built in declaration order, and that order is needed: home_ reads dir_.path(),
// session_ takes linkTimers_ and clock_, and run_ takes references to document_, session_,
// runTimers_ and clock_, so each must already exist.
class RunWithoutWindow : public ::testing::Test {
protected:
    // The observer is attached before any run starts, so the first "replaced" is caught. The two
    // counters feed answered(), and problems_ collects each report in order.
    void SetUp() override {
        ASSERT_TRUE(dir_.isValid());
        ASSERT_TRUE(QDir().mkpath(home_ + "Files"));
        session_.setHomeDirectory(dir_.path() + "/home");
        document_.addObserver(&heard_);
        QObject::connect(&session_, &LinkSession::responseHandled,
                         [this](std::uint8_t, std::uint8_t) { ++responses_; });
        QObject::connect(&session_, &LinkSession::frameSent,
                         [this](const QByteArray&, const QString&) { ++sent_; });
        QObject::connect(&run_, &RealTimeRun::problem,
                         [this](const RealTimeRun::Report& r) { problems_.push_back(r.problem); });
    }
    // Detaches heard_ before it is destroyed. Members die in reverse order, so heard_ goes before
    // document_.
    void TearDown() override { document_.removeObserver(&heard_); }

    /// Every request sent so far has had its answer.
    bool answered() {
        // Holds once the response count has caught up with the frames sent. It gives up after
        // kWaitMs, so a silent line fails the test instead of hanging.
        return spinUntil([this] { return responses_ >= sent_; });
    }
    // Moves the run's timers in 500 ms steps and lets every answer arrive before the next step, so
    // each tick sees the previous reply. 25'000 gives 50 steps. A span that is not a multiple of
    // 500 is rounded up: 700 runs two steps, 1000 ms.
    bool advance(int ms) {
        for (int t = 0; t < ms; t += 500) {
            runTimers_.advance(500);
            if (!answered())
                return false;
        }
        return true;
    }

    QTemporaryDir dir_;
    QString home_ = dir_.path() + "/home/";
    ManualTimers linkTimers_;
    ManualTimers runTimers_;
    platform::ManualClock clock_{kNow};
    LinkSession session_{nullptr, &linkTimers_, &clock_};
    LogDocument document_;
    Heard heard_;
    QString interval_;
    // The Setup lambdas are read when the run needs them: the home folder from home_, a constant
    // 0, and the interval from interval_. A test therefore sets interval_ before start().
    RealTimeRun run_{document_, session_,
                     RealTimeRun::Setup{[this] { return home_; }, [] { return 0; },
                                        [this] { return interval_; }},
                     runTimers_, clock_};
    int responses_ = 0;
    int sent_ = 0;
    std::vector<RealTimeRun::Problem> problems_;
};

TEST_F(RunWithoutWindow, PollsAppendsAndWritesItsFile) {
    Simulator sim(dir_.path(), kSn, {"--type", "1", "--format", "2"});
    ASSERT_TRUE(sim.ready());
    ASSERT_TRUE(session_.open(sim.entry(), false));
    interval_ = QStringLiteral("10");

    run_.start();
    ASSERT_TRUE(answered());
    EXPECT_TRUE(run_.active());
    EXPECT_TRUE(QFile::exists(run_.journalPath()));
    // Ticks at 1 s (parameters), 2 s, 3 s, then every 10 s (samples).
    ASSERT_TRUE(advance(25'000));
    // With ticks at 1, 2, 3, 13 and 23 s, 25 s holds five ticks. Four of them, from 2 s on, bring
    // a sample.
    EXPECT_EQ(run_.tickCounter(), 5);
    EXPECT_EQ(document_.log.sampleCount(), 4u);
    EXPECT_EQ(document_.log.loggerType, 1);
    EXPECT_EQ(document_.log.loggerName, "SIM-" + kSn);
    EXPECT_EQ(document_.log.fileName, kSn);
    // The first six notifications in order: the log is replaced, the run becomes active, the unit
    // titles are set, and the first poll is followed by titles again and the header.
    const std::vector<std::string> first{"replaced", "active",        "titles C, %RH",
                                         "polling",  "titles C, %RH", "header"};
    ASSERT_GE(heard_.calls.size(), first.size());
    EXPECT_EQ(std::vector<std::string>(heard_.calls.begin(), heard_.calls.begin() + 6), first);
    EXPECT_EQ(heard_.count("sample"), 4);
    EXPECT_EQ(heard_.count("polling"), 5);

    run_.stop();
    EXPECT_FALSE(run_.active());
    const QString expected =
        llsFolder(dir_.path() + "/home", kSn) + "/" + llsBaseName(kSn, kNow) + ".lls";
    EXPECT_EQ(run_.lastRealTimeFile(), expected);
    // 33 bytes come ahead of the records and each format 2 record takes 8, so four samples give 65
    // bytes.
    EXPECT_EQ(readAll(expected).size(), 33 + 4 * 8);
    EXPECT_FALSE(QFile::exists(run_.journalPath()));
    EXPECT_FALSE(run_.hasUnsavedRun());
    ASSERT_GE(heard_.calls.size(), 2u);
    // Stopping reports the end of the run first and the change in files last.
    EXPECT_EQ(heard_.calls[heard_.calls.size() - 2], "ended");
    EXPECT_EQ(heard_.calls.back(), "files");
    EXPECT_TRUE(problems_.empty());
    // The shown samples stay after Stop.
    EXPECT_EQ(document_.log.sampleCount(), 4u);
}

// A log of one record (33 + 8 bytes, all ones) is loaded first. start() still clears it, with one
// "replaced", before it finds no interval, and no frame is sent.
TEST_F(RunWithoutWindow, WithoutAnIntervalOnlyTheLogIsCleared) {
    ASSERT_EQ(document_.log.loadBytes(std::vector<std::uint8_t>(33 + 8, 1), 0).status,
              OpenStatus::Loaded);
    run_.start();
    EXPECT_EQ(problems_,
              std::vector<RealTimeRun::Problem>{RealTimeRun::Problem::NoRefreshInterval});
    EXPECT_FALSE(run_.active());
    EXPECT_TRUE(document_.log.empty());
    EXPECT_EQ(heard_.calls, std::vector<std::string>{"replaced"});
    EXPECT_EQ(sent_, 0);
}

// No port was opened, so every poll meets a closed port. Ten seconds of one-second ticks still
// yield a single PortClosed report, and no poll reaches "polling".
TEST_F(RunWithoutWindow, AClosedPortIsReportedOnceAndNoFileIsKept) {
    interval_ = QStringLiteral("1");
    run_.start();
    ASSERT_TRUE(run_.active());
    runTimers_.advance(10'000);
    EXPECT_EQ(problems_, std::vector<RealTimeRun::Problem>{RealTimeRun::Problem::PortClosed});
    EXPECT_EQ(heard_.count("polling"), 0);
    run_.stop();
    // No logger answered and nothing was recorded: there is no log to keep.
    EXPECT_TRUE(run_.lastRealTimeFile().isEmpty());
    EXPECT_FALSE(run_.hasUnsavedRun());
    EXPECT_FALSE(QFile::exists(run_.journalPath()));
    EXPECT_EQ(heard_.count("files"), 0);
}

}  // namespace
}  // namespace sorvane::test
