// `sorvane --download` end to end (the real program against loggersim on a pseudo-terminal) with
// each exit code, the logger left as it was found, and the 30 s silence limit on hand-moved
// timers.

#include <QFile>
#include <QTemporaryDir>

#include "platform/clock.h"
#include "sorvane/download_job.h"
#include "test_support.h"

namespace sorvane::test {
namespace {

// The serial number the simulator reports; the downloaded file's folder and name both start from
// it.
const std::string kSn = "DL00000007";

struct DownloadCase {
    const char* name;
    bool withSimulator;
    std::vector<std::string> simOptions;
    std::vector<std::string> args;  ///< after "--download"; "@PORT" and "@HOME" are filled in
    int exitCode;
    qint64 fileSize;  ///< of the printed file when the exit code is 0
};

void PrintTo(const DownloadCase& c, std::ostream* os) {
    *os << c.name;
}

// Each case gets its own temporary folder, which holds the simulator's files, the home folder and
// the plain file.
class Download : public ::testing::TestWithParam<DownloadCase> {
protected:
    void SetUp() override { ASSERT_TRUE(dir_.isValid()); }
    QTemporaryDir dir_;
};

TEST_P(Download, ExitsWithItsCode) {
    const DownloadCase& c = GetParam();
    // Cases without a simulator test failures that happen before any logger is reached.
    std::optional<Simulator> sim;
    if (c.withSimulator) {
        sim.emplace(dir_.path(), kSn, c.simOptions);
        ASSERT_TRUE(sim->ready());
    }
    const std::string home = (dir_.path() + "/home").toStdString();
    std::vector<std::string> args{"--download"};
    // Placeholders are replaced by real paths. "@BLOCKED" becomes a path under the plain file
    // created below, so no folder can be made there.
    for (const std::string& a : c.args) {
        if (a == "@PORT")
            args.push_back(sim ? sim->link() : (dir_.path() + "/no-such-tty").toStdString());
        else if (a == "@HOME")
            args.push_back(home);
        else if (a == "@BLOCKED")
            args.push_back((dir_.path() + "/plain/home").toStdString());
        else
            args.push_back(a);
    }
    // An empty regular file, so the parent of "@BLOCKED"'s path is a file and the home folder
    // cannot be created.
    QFile plain(dir_.path() + "/plain");
    ASSERT_TRUE(plain.open(QIODevice::WriteOnly));
    plain.close();

    // Runs the built program as a separate process with the filled-in arguments, capturing its
    // exit code, standard output and standard error.
    const ProgramResult r = runProgram(SORVANE_BINARY, args);
    ASSERT_NE(r.exitCode, -1) << "did not start or did not end";
    EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
    if (c.exitCode != 0) {
        EXPECT_TRUE(r.out.empty()) << "no path on failure: " << r.out;
        EXPECT_FALSE(r.err.empty()) << "a failure says why";
        return;
    }
    const std::string expectedDir = home + "/Files/" + kSn + "/";
    ASSERT_FALSE(r.out.empty());
    EXPECT_EQ(r.out.back(), '\n');
    // Standard output is the file's path and one newline. The path must lie in home/Files/SN/, and
    // the name must start with the serial and an underscore.
    const std::string path = r.out.substr(0, r.out.size() - 1);
    EXPECT_EQ(path.rfind(expectedDir + kSn + "_", 0), 0u) << path;
    EXPECT_TRUE(path.ends_with(".lls"));
    EXPECT_EQ(QFileInfo(QString::fromStdString(path)).size(), c.fileSize);
    // 69 records at 32 per package take three packages (32, 32, 5), so the progress on standard
    // error reaches 3/3.
    EXPECT_NE(r.err.find("uploading 3/3"), std::string::npos) << r.err;
}

// Exit codes shown: 0 when the file was written, 1 when the logger, port or home fails, 2 for a
// wrong command line, 3 when the logger holds no records. File sizes are 33 bytes plus 16 per
// record in format 4 (33 + 69·16 = 1137) or 8 per record in format 2 (33 + 69·8 = 585).
INSTANTIATE_TEST_SUITE_P(
    Codes, Download,
    ::testing::Values(
        DownloadCase{"Done",
                     true,
                     {"--records", "69", "--format", "4", "--records-per-package", "32"},
                     {"@PORT", "--home", "@HOME"},
                     0,
                     1137},
        DownloadCase{"DoneWithTheOptionsFirst",
                     true,
                     {"--records", "69", "--format", "2", "--records-per-package", "32"},
                     {"--sync-time", "--home", "@HOME", "@PORT"},
                     0,
                     33 + 69 * 8},
        DownloadCase{"NoRecords", true, {"--records", "0"}, {"@PORT", "--home", "@HOME"}, 3, 0},
        DownloadCase{"LoggerRefusesToIdentify",
                     true,
                     {"--refuse", "0xA1"},
                     {"@PORT", "--home", "@HOME"},
                     1,
                     0},
        DownloadCase{
            "PackageRefused", true, {"--refuse", "0xC9"}, {"@PORT", "--home", "@HOME"}, 1, 0},
        DownloadCase{"PortMissing", false, {}, {"@PORT", "--home", "@HOME"}, 1, 0},
        DownloadCase{
            "HomeCannotBeCreated", true, {"--records", "5"}, {"@PORT", "--home", "@BLOCKED"}, 1, 0},
        DownloadCase{"NoPort", false, {}, {"--home", "@HOME"}, 2, 0},
        DownloadCase{"UnknownOption", false, {}, {"@PORT", "--fast"}, 2, 0},
        DownloadCase{"HomeWithoutFolder", false, {}, {"@PORT", "--home"}, 2, 0},
        DownloadCase{"TwoPorts", false, {}, {"@PORT", "@PORT"}, 2, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// With no --home, the program takes its home from SORVANE_HOME in its environment.
TEST(DownloadHome, TakenFromTheEnvironment) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    Simulator sim(dir.path(), kSn, {"--records", "3"});
    ASSERT_TRUE(sim.ready());
    const std::string home = (dir.path() + "/env-home").toStdString();
    const ProgramResult r =
        runProgram(SORVANE_BINARY, {"--download", sim.link()}, {"SORVANE_HOME=" + home});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out.rfind(home + "/Files/" + kSn + "/", 0), 0u) << r.out;
}

// The command line finds its home through config.ini but leaves the window's settings alone: the
// next window still selects the port it saved, in the language it saved.
TEST(DownloadHome, TheWindowsSettingsStayAsTheyWere) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    Simulator sim(dir.path(), kSn, {"--records", "3"});
    ASSERT_TRUE(sim.ready());
    const QString home = dir.path() + "/home";
    ASSERT_TRUE(QDir().mkpath(home));
    // A config as the window saves it, with CR LF lines; after the download its bytes must be
    // unchanged.
    const QByteArray config = "[Config]\r\nLanguage=1\r\nCOM=ttyS3\r\n";
    {
        QFile file(home + "/config.ini");
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(config);
    }
    const ProgramResult r =
        runProgram(SORVANE_BINARY, {"--download", sim.link(), "--home", home.toStdString()});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    QFile file(home + "/config.ini");
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), config);
}

// --help must print each mode and the exit code table; only fragments are checked.
TEST(DownloadHelp, ListsEveryMode) {
    const ProgramResult r = runProgram(SORVANE_BINARY, {"--help"});
    EXPECT_EQ(r.exitCode, 0);
    for (const char* mode : {"sorvane FILE.lls", "--download PORT", "--home DIR", "--sync-time",
                             "--export", "--help", "4 the file was written"}) {
        EXPECT_NE(r.out.find(mode), std::string::npos) << mode;
    }
}

// ---- The logger as it was found ----

struct StateCase {
    const char* name;
    const char* workState;
    bool syncTime;
    int setStateRequests;  ///< SET_WORK_STATE requests the logger saw
    int clockRequests;     ///< SYNC_TIME requests the logger saw
};

void PrintTo(const StateCase& c, std::ostream* os) {
    *os << c.name;
}

class DownloadLeavesTheLogger : public ::testing::TestWithParam<StateCase> {};

// Counts the simulator's log lines for one request code, which appears between a blank and " -> ".
int countRequests(const std::vector<std::string>& log, const std::string& code) {
    return static_cast<int>(std::count_if(log.begin(), log.end(), [&](const std::string& line) {
        return line.find(" " + code + " -> ") != std::string::npos;
    }));
}

TEST_P(DownloadLeavesTheLogger, StateAndClockAsTheyWere) {
    const StateCase& c = GetParam();
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    Simulator sim(dir.path(), kSn, {"--records", "40", "--work-state", c.workState});
    ASSERT_TRUE(sim.ready());
    std::vector<std::string> args{"--download", sim.link(), "--home",
                                  (dir.path() + "/home").toStdString()};
    if (c.syncTime)
        args.push_back("--sync-time");
    const ProgramResult r = runProgram(SORVANE_BINARY, args);
    ASSERT_EQ(r.exitCode, 0) << r.err;

    // Ask the logger itself, over the same line, what state it is in now.
    LinkSession session;
    Recorder rec(session);
    ASSERT_TRUE(session.open(sim.entry(), false));
    session.sendReadDeviceInfo();
    // spinUntil processes events until the recorder holds the device info answer.
    ASSERT_TRUE(spinUntil([&] { return !rec.infos.empty(); }));
    EXPECT_EQ(rec.infos[0].workState, std::stoi(c.workState));
    session.close();

    const auto log = sim.log();
    EXPECT_EQ(countRequests(log, "0xA3"), c.setStateRequests);
    EXPECT_EQ(countRequests(log, "0xA5"), c.clockRequests);
}

// A logging logger (1) is put in standby and then asked to log again, which is two SET_WORK_STATE
// requests; one already in standby (2) gets none. The clock is set only with --sync-time.
INSTANTIATE_TEST_SUITE_P(States, DownloadLeavesTheLogger,
                         ::testing::Values(StateCase{"LoggingIsResumed", "1", false, 2, 0},
                                           StateCase{"StandbyIsLeftAlone", "2", false, 0, 0},
                                           StateCase{"ClockOnlyWhenAsked", "1", true, 2, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Silence ----

class DownloadJobOnPty : public ::testing::Test {
protected:
    // The home folder and its Files subfolder must exist before the session is told to use it.
    void SetUp() override {
        ASSERT_TRUE(dir_.isValid());
        ASSERT_TRUE(QDir().mkpath(dir_.path() + "/home/Files"));
        session_.setHomeDirectory(dir_.path() + "/home");
    }
    // Starts a simulator with the given options and a job on the manual timers, so no limit passes
    // until the test calls advance. The 30000 passed here is the span that
    // ThirtySecondsOfSilenceEndIt steps through.
    void start(std::vector<std::string> simOptions) {
        sim_.emplace(dir_.path(), kSn, std::move(simOptions));
        ASSERT_TRUE(sim_->ready());
        job_.emplace(session_, DownloadOptions{sim_->entry(), false, 30000}, &timers_);
        // finished stores the exit code, so an empty exit_ means the job is still running.
        QObject::connect(&*job_, &DownloadJob::finished, [this](int code) { exit_ = code; });
        QObject::connect(&*job_, &DownloadJob::note,
                         [this](const QString& line) { notes_.push_back(line); });
        job_->start();
    }

    QTemporaryDir dir_;
    // timers_ and clock_ come before session_, which uses both; job_ comes after session_ and is
    // destroyed first.
    ManualTimers timers_;
    // A manual clock, so time never moves unless the test moves it.
    platform::ManualClock clock_{1476261485};
    LinkSession session_{nullptr, &timers_, &clock_};
    Recorder rec_{session_};
    std::optional<Simulator> sim_;
    std::optional<DownloadJob> job_;
    std::optional<int> exit_;
    std::vector<QString> notes_;
};

TEST_F(DownloadJobOnPty, ThirtySecondsOfSilenceEndIt) {
    start({"--silent"});
    // Only the identity request has gone out, and the silent simulator never answers it.
    ASSERT_EQ(rec_.sent.size(), 1u);
    // One millisecond short of the limit, the job is still waiting; the last millisecond ends it
    // as a failure with the port closed.
    timers_.advance(29999);
    EXPECT_FALSE(exit_.has_value());
    timers_.advance(1);
    ASSERT_TRUE(exit_.has_value());
    EXPECT_EQ(*exit_, kDownloadFailed);
    EXPECT_FALSE(session_.isOpen());
}

TEST_F(DownloadJobOnPty, AFailedUploadStillRestoresTheWorkState) {
    // Answers: identity 1, parameters 2, standby 3, package one 4 (corrupted), then the restore.
    start({"--records", "69", "--bad-checksum-at", "4"});
    ASSERT_TRUE(spinUntil([&] { return exit_.has_value(); }));
    EXPECT_EQ(*exit_, kDownloadFailed);
    // After the corrupted first package, the job asks for no more packages but still sends the
    // restore. Byte 15 of a SET_WORK_STATE request carries the state: standby in request 3 and
    // logging in request 5.
    EXPECT_EQ(rec_.sentCodes(), (std::vector<int>{0xA1, 0xB1, 0xA3, 0xC9, 0xA3}));
    ASSERT_GE(rec_.sent.size(), 5u);
    EXPECT_EQ(static_cast<std::uint8_t>(rec_.sent[2][15]), protocol::kWorkStandby);
    EXPECT_EQ(static_cast<std::uint8_t>(rec_.sent[4][15]), protocol::kWorkLogging);
    // A failed upload leaves no file path.
    EXPECT_TRUE(job_->filePath().isEmpty());
}

TEST_F(DownloadJobOnPty, SilenceDuringTheUploadEndsItAfterThePackageLimit) {
    // Identity, parameters, standby and package one are answered; then nothing.
    start({"--records", "69", "--silent-after", "4"});
    // The first package has been taken; the request for package two stays unanswered until the
    // package limit passes.
    ASSERT_TRUE(spinUntil([&] { return rec_.progress.size() == 1; }));
    timers_.advance(LinkSession::kPackageTimeoutMs);
    // The restore request is not answered either: the job asks again, and gives up after its
    // own limit for each request.
    for (int attempt = 1; attempt < DownloadJob::kRestoreAttempts; ++attempt) {
        EXPECT_FALSE(exit_.has_value());
        timers_.advance(30000);
    }
    EXPECT_FALSE(exit_.has_value());
    timers_.advance(30000);
    ASSERT_TRUE(exit_.has_value());
    EXPECT_EQ(*exit_, kDownloadFailed);
    // Requests for packages one and two, then three restore requests, none of them answered.
    EXPECT_EQ(rec_.sentCodes(), (std::vector<int>{0xA1, 0xB1, 0xA3, 0xC9, 0xC9, 0xA3, 0xA3, 0xA3}));
}

// Answers: identity 1, parameters 2, standby 3, packages 4 and 5, then the restore from 6 on.
constexpr const char* kLoggingTwoPackages[] = {"--records", "40",           "--records-per-package",
                                               "32",        "--work-state", "1"};

// Appends a case's fault options to the common logger options.
std::vector<std::string> loggingLogger(std::vector<std::string> faults) {
    std::vector<std::string> options(std::begin(kLoggingTwoPackages),
                                     std::end(kLoggingTwoPackages));
    options.insert(options.end(), faults.begin(), faults.end());
    return options;
}

struct RestoreCase {
    const char* name;
    const char* lostAnswers;  ///< responses (counted from 1) that arrive corrupted
    int restoreRequests;      ///< SET_WORK_STATE requests after the upload
    int timeouts;             ///< response limits that pass
    int exitCode;
};

void PrintTo(const RestoreCase& c, std::ostream* os) {
    *os << c.name;
}

class DownloadRestore : public DownloadJobOnPty,
                        public ::testing::WithParamInterface<RestoreCase> {};

// A complete file is never reported as a failure, so a script does not fetch the records again;
// the logger is asked more than once to log again, and the one case left gets its own code.
TEST_P(DownloadRestore, TheFileIsKeptAndTheStateRetried) {
    const RestoreCase& c = GetParam();
    start(loggingLogger({"--bad-checksum-at", c.lostAnswers}));
    // For each timeout, waits until restore request i+1 (the sixth request onward) has been sent,
    // then passes its 30000 ms limit so the job retries.
    for (int i = 0; i < c.timeouts; ++i) {
        ASSERT_TRUE(spinUntil([&] {
            return rec_.sent.size() >= static_cast<std::size_t>(6 + i) || exit_.has_value();
        }));
        ASSERT_FALSE(exit_.has_value()) << i;
        timers_.advance(30000);
    }
    ASSERT_TRUE(spinUntil([&] { return exit_.has_value(); }));
    EXPECT_EQ(*exit_, c.exitCode);
    std::vector<int> expected{0xA1, 0xB1, 0xA3, 0xC9, 0xC9};
    expected.insert(expected.end(), c.restoreRequests, 0xA3);
    EXPECT_EQ(rec_.sentCodes(), expected);
    // Requests from index 5 on are restore requests, and each one asks for logging.
    for (std::size_t i = 5; i < rec_.sent.size(); ++i)
        EXPECT_EQ(static_cast<std::uint8_t>(rec_.sent[i][15]), protocol::kWorkLogging);
    ASSERT_FALSE(job_->filePath().isEmpty());
    // The file is whole: 33 bytes plus 8 per record, so 33 + 40·8 = 353.
    EXPECT_EQ(QFileInfo(job_->filePath()).size(), 33 + 40 * 8);
}

// "99" corrupts no answer, "6" only the first restore answer, and "6,7,8" all three. The last case
// ends with kDownloadStateNotRestored while the file stays.
INSTANTIATE_TEST_SUITE_P(
    Cases, DownloadRestore,
    ::testing::Values(RestoreCase{"RestoredAtOnce", "99", 1, 0, kDownloadDone},
                      RestoreCase{"RestoredOnTheSecondTry", "6", 2, 1, kDownloadDone},
                      RestoreCase{"NeverRestored", "6,7,8", 3, 3, kDownloadStateNotRestored}),
    [](const auto& info) { return std::string(info.param.name); });

// The logger took the standby request but its answer was lost: it is in standby all the same, so
// the job still asks it to log again before giving up.
TEST_F(DownloadJobOnPty, ALostStandbyAnswerStillRestores) {
    start(loggingLogger({"--bad-checksum-at", "3"}));
    // The standby request has gone out; its answer arrives corrupted, and 30000 ms pass without a
    // valid one.
    ASSERT_TRUE(spinUntil([&] { return rec_.sent.size() >= 3; }));
    timers_.advance(30000);
    ASSERT_TRUE(spinUntil([&] { return exit_.has_value(); }));
    EXPECT_EQ(*exit_, kDownloadFailed);
    // No package is requested, but the job sends one logging request before failing.
    EXPECT_EQ(rec_.sentCodes(), (std::vector<int>{0xA1, 0xB1, 0xA3, 0xA3}));
    ASSERT_EQ(rec_.sent.size(), 4u);
    EXPECT_EQ(static_cast<std::uint8_t>(rec_.sent[3][15]), protocol::kWorkLogging);
}

}  // namespace
}  // namespace sorvane::test
