// The link session on the real serial port object against loggersim on a pseudo-terminal:
// connect, upload into a file of the exact size and name, the line's faults, the monitor's dumps,
// a vanishing port, hostile serial numbers and a Chinese name. Time-outs run on hand-moved
// timers; the line itself is real.

#include <QFile>
#include <QTemporaryDir>

#include "platform/clock.h"
#include "protocol/text.h"
#include "test_support.h"

namespace sorvane::test {
namespace {

// The manual clock stands at this instant in every test, so uploads name their files with the
// stamp that expectedFile builds.
constexpr std::time_t kNow = 1476261485;  // 2016-10-12 08:38:05 UTC
const std::string kSn = "PT00000042";

// Each test gets its own temporary home with a Files folder, a loggersim on a pseudo-terminal,
// hand-moved timers and a clock fixed at kNow.
class PtyLink : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir_.isValid());
        home_ = dir_.path() + "/home";
        ASSERT_TRUE(QDir().mkpath(home_ + "/Files"));
        session_.setHomeDirectory(home_);
    }

    // emplace destroys any earlier simulator first, which lets a test bring a logger back after
    // stopping one.
    void startSim(std::vector<std::string> options, const std::string& sn = kSn) {
        sim_.emplace(dir_.path(), sn, std::move(options));
        ASSERT_TRUE(sim_->ready()) << "loggersim did not come up";
    }

    /// Opens the port and runs the connect sequence to its end, tick by tick.
    void connectLogger() {
        // Counts from the frames already received, so the sequence can run again after an earlier
        // connect on the same session.
        const std::size_t base = rec_.received.size();
        ASSERT_TRUE(session_.open(sim_->entry()));
        // The answer to the identity request sent at open must arrive before the first tick.
        ASSERT_TRUE(spinUntil([&] { return rec_.received.size() == base + 1; }));
        // Each tick sends the next request of the sequence and waits for its answer, so after four
        // ticks base + 5 frames have arrived.
        for (std::size_t tick = 1; tick <= 4; ++tick) {
            timers_.advance(LinkSession::kConnectTickMs);
            ASSERT_TRUE(spinUntil([&] { return rec_.received.size() == base + tick + 1; }))
                << "no answer to tick " << tick;
        }
        // One more tick after the last answer is what marks the link ready.
        timers_.advance(LinkSession::kConnectTickMs);
        ASSERT_TRUE(session_.linkReady());
        ASSERT_TRUE(session_.identityKnown());
    }

    // An upload ends either with a finished file path or with a failure count.
    bool uploadEnded() const { return !rec_.finished.empty() || rec_.failed > 0; }

    QString expectedFile(const QString& folder) const {
        return home_ + "/Files/" + folder + "/" + folder + "_20161012_083805.lls";
    }

    QTemporaryDir dir_;
    QString home_;
    std::optional<Simulator> sim_;
    ManualTimers timers_;
    platform::ManualClock clock_{kNow};
    // Built after timers_ and clock_ because members are constructed in declaration order and the
    // session keeps their addresses; rec_ follows it for the same reason.
    LinkSession session_{nullptr, &timers_, &clock_};
    Recorder rec_{session_};
};

TEST_F(PtyLink, ConnectShowsTheLoggerAndItsParameters) {
    startSim({"--type", "5", "--model", "TH-PTY", "--records", "69", "--name", "Kühlraum"});
    connectLogger();
    ASSERT_EQ(rec_.infos.size(), 2u) << "two identity answers: at open and in the sequence";
    EXPECT_EQ(rec_.infos.back().model, "TH-PTY");
    EXPECT_EQ(rec_.infos.back().loggerType, 5);
    EXPECT_EQ(session_.serialNumberText(), QString::fromStdString(kSn));
    EXPECT_EQ(session_.logCount(), 69u);
    EXPECT_EQ(session_.loggerName(), QString::fromUtf8("Kühlraum"));
    // Identity at open, then the sequence: work state, clock, identity again and record
    // parameters.
    EXPECT_EQ(rec_.sentCodes(), (std::vector<int>{0xA1, 0xA3, 0xA5, 0xA1, 0xB1}));
    // The saved port is written off this thread, so flushSavedPort must succeed before the file is
    // read back.
    ASSERT_TRUE(session_.flushSavedPort());
    EXPECT_EQ(readSavedPort(home_), QString::fromStdString(sim_->link()));
}

TEST_F(PtyLink, SavedLimitIsReadBack) {
    startSim({});
    connectLogger();
    protocol::RecordParams p = session_.recordParams();
    p.channels[0].highLimit = -55;
    ASSERT_TRUE(session_.sendWriteRecordParams(p));
    // Waiting for the logger's acceptance before reading back means the second read sees the
    // stored value.
    ASSERT_TRUE(spinUntil([&] { return rec_.count(LinkMessage::SetSuccess) == 1; }));
    session_.readRecordParamsCommand();
    ASSERT_TRUE(spinUntil([&] { return rec_.params.size() == 2; }));
    EXPECT_EQ(rec_.params.back().channels[0].highLimit, -55);
    // The whole parameter block, not only the changed limit, must survive the round trip.
    EXPECT_EQ(rec_.params.back(), p);
}

TEST_F(PtyLink, UploadWritesAFileOfTheExactSizeAndName) {
    // 69 records of format 4, 16 bytes each, at 32 per package make three packages of 32, 32 and 5
    // records.
    startSim({"--records", "69", "--format", "4", "--records-per-package", "32", "--type", "5"});
    connectLogger();
    ASSERT_TRUE(session_.startUpload());
    ASSERT_TRUE(spinUntil([&] { return uploadEnded(); }));
    ASSERT_EQ(rec_.finished.size(), 1u) << rec_.messages.back().text.toStdString();
    const QString path = expectedFile(QString::fromStdString(kSn));
    EXPECT_EQ(rec_.finished[0], path);
    const std::vector<std::pair<int, int>> progress = {{1, 3}, {2, 3}, {3, 3}};
    EXPECT_EQ(rec_.progress, progress);

    const QByteArray file = readAll(path);
    // 33 header bytes plus 69 * 16 record bytes gives 1137.
    ASSERT_EQ(file.size(), 1137);
    // 0x54 holds logger type 5 in the high four bits and record format 4 in the low four.
    EXPECT_EQ(static_cast<std::uint8_t>(file[0]), 0x54);
    EXPECT_EQ(file.mid(1, 32), QByteArray("SIM-PT00000042").leftJustified(32, '\0'));
    // The records are the packages' record bytes, unchanged and in order.
    QByteArray records;
    // A package frame carries 22 bytes before its records and 5 after them, so a 539-byte frame of
    // 32 records gives 512 record bytes.
    for (const QByteArray& frame : rec_.received) {
        if (static_cast<std::uint8_t>(frame[14]) == 0xCA)
            records += frame.mid(22, frame.size() - 27);
    }
    EXPECT_EQ(file.mid(33), records);
    EXPECT_EQ(rec_.count(LinkMessage::UploadCompleted), 1);
}

struct LineFault {
    const char* name;
    std::vector<std::string> options;
    bool completes;
    qint64 fileSize;  ///< -1: no file
    bool needsTimeout;
    int bad;  ///< at least this many frames dumped as bad
};

void PrintTo(const LineFault& c, std::ostream* os) {
    *os << c.name;
}

class PtyLineFaults : public PtyLink, public ::testing::WithParamInterface<LineFault> {};

// Before the upload the simulator has answered five requests (identity at open, then the four
// of the connect sequence); package n is its answer number 5 + n.
TEST_P(PtyLineFaults, UploadEndsRightAndKeepsWhatArrived) {
    const LineFault& c = GetParam();
    // The same three-package upload as above, with each case's fault options added.
    std::vector<std::string> options{"--records", "69", "--format", "4", "--records-per-package",
                                     "32"};
    options.insert(options.end(), c.options.begin(), c.options.end());
    startSim(options);
    connectLogger();
    ASSERT_TRUE(session_.startUpload());
    // With the simulator silent after answer 6, package 1, only the package time-out can end the
    // upload, so the timers are moved by exactly that time once package 1 is in.
    if (c.needsTimeout) {
        // Package 1 arrives; package 2 is never answered.
        ASSERT_TRUE(spinUntil([&] { return rec_.progress.size() == 1; }));
        timers_.advance(LinkSession::kPackageTimeoutMs);
    }
    ASSERT_TRUE(spinUntil([&] { return uploadEnded(); }));
    EXPECT_EQ(rec_.finished.size(), c.completes ? 1u : 0u);
    EXPECT_EQ(rec_.count(LinkMessage::UploadCommError), c.completes ? 0 : 1);
    EXPECT_EQ(rec_.count(LinkMessage::UploadCompleted), c.completes ? 1 : 0);
    const QString path = expectedFile(QString::fromStdString(kSn));
    // A negative size means the fault comes before any package, so no file may exist at all.
    if (c.fileSize < 0)
        EXPECT_FALSE(QFileInfo::exists(path));
    else
        EXPECT_EQ(QFileInfo(path).size(), c.fileSize);
    EXPECT_GE(static_cast<int>(rec_.bad.size()), c.bad);
}

// Sizes follow the package numbering: a bad checksum at answer 7 or silence after answer 6 hits
// package 2, leaving the header and package 1, 33 + 32 * 16 = 545 bytes; refusing the C9 request
// refuses package 1, so nothing is written; noise alone still lets the upload complete.
INSTANTIATE_TEST_SUITE_P(
    Faults, PtyLineFaults,
    ::testing::Values(
        LineFault{"NoiseBeforeEveryResponse", {"--noise", "40"}, true, 1137, false, 0},
        LineFault{"RefusedPackage", {"--refuse", "0xC9"}, false, -1, false, 0},
        LineFault{
            "BadChecksumOnPackageTwo", {"--bad-checksum-at", "7"}, false, 33 + 32 * 16, false, 1},
        LineFault{"PackageTwoNeverComes", {"--silent-after", "6"}, false, 33 + 32 * 16, true, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PtyLink, BadChecksumOnAParameterBlockIsNotShown) {
    // The record parameters of the connect sequence are answer 5.
    startSim({"--bad-checksum-at", "5"});
    // The four ticks are moved at once without waiting for answers; the answers, the corrupt B2
    // last, are read while spinning below.
    ASSERT_TRUE(session_.open(sim_->entry()));
    for (int tick = 1; tick <= 4; ++tick)
        timers_.advance(LinkSession::kConnectTickMs);
    ASSERT_TRUE(spinUntil([&] { return rec_.bad.size() == 1; }));
    EXPECT_TRUE(rec_.params.empty());
    EXPECT_FALSE(session_.recordParamsRead());
    EXPECT_FALSE(session_.sendWriteRecordParams({})) << "nothing corrupt can be saved back";
}

TEST_F(PtyLink, MonitorDumpsBothDirections) {
    startSim({});
    ASSERT_TRUE(session_.open(sim_->entry()));
    ASSERT_TRUE(spinUntil([&] { return rec_.received.size() == 1; }));
    ASSERT_EQ(rec_.sentDumps.size(), 1u);
    // Bytes are printed in lowercase hex in groups of ten, each group headed by its index in
    // brackets, after the byte count.
    EXPECT_EQ(rec_.sentDumps[0],
              "20 BYTES-- [0] 01 16 7b 28 ff ff ff ff ff ff  [1] ff ff ff ff a1 a1 29 7d 7e 04 ");
    const QString& got = rec_.receivedDumps[0];
    EXPECT_TRUE(
        got.startsWith("39 BYTES-- [0] 01 16 7b 28 50 54 30 30 30 30  [1] 30 30 34 32 a2 01 "))
        << got.toStdString();
    EXPECT_TRUE(got.contains(" [3] ")) << "39 bytes run to group 3";
    EXPECT_FALSE(got.contains(" [4] "));
    // The monitor's title names the receive event for the incoming frame.
    EXPECT_NE(std::find(rec_.titles.begin(), rec_.titles.end(),
                        QString::fromUtf8("串口数据监控：ON_COM_RECEIVE")),
              rec_.titles.end());
}

TEST_F(PtyLink, APortThatVanishesWhileOpenClosesTheLink) {
    // Silence after answer 6 leaves the upload waiting after package 1, so the port vanishes
    // mid-upload.
    startSim({"--records", "69", "--silent-after", "6"});
    connectLogger();
    ASSERT_TRUE(session_.startUpload());
    ASSERT_TRUE(spinUntil([&] { return rec_.progress.size() == 1; }));
    EXPECT_EQ(sim_->stop(), 0);
    // Either the port reports the device gone or the watch finds it missing.
    ASSERT_TRUE(spinUntil([&] {
        // The watch timer is moved on every spin, so a missing device is found even when the port
        // itself reports nothing.
        timers_.advance(LinkSession::kPortWatchMs);
        return !session_.isOpen();
    }));
    EXPECT_EQ(rec_.closed, 1);
    EXPECT_EQ(rec_.count(LinkMessage::SerialChanged), 1);
    EXPECT_EQ(rec_.failed, 1);
    EXPECT_FALSE(session_.uploadActive());
    // The link can be used again once a logger is back.
    startSim({"--records", "3"});
    connectLogger();
    // Each of the two opens clears the logger's identity once.
    EXPECT_EQ(rec_.cleared, 2);
}

TEST_F(PtyLink, ASecondLoggerGetsItsOwnIdentity) {
    startSim({"--records", "3", "--type", "1"}, "FIRST00001");
    connectLogger();
    // A second simulator on its own pseudo-terminal, with a different serial, record count and
    // type.
    Simulator second(dir_.path(), "SECOND0002", {"--records", "4", "--type", "3"});
    ASSERT_TRUE(second.ready());
    // Opened with false, the second logger's identity comes only from the explicit requests below,
    // and until both answers arrive the upload is refused.
    ASSERT_TRUE(session_.open(second.entry(), false));
    EXPECT_FALSE(session_.identityKnown());
    EXPECT_FALSE(session_.startUpload());
    session_.sendReadDeviceInfo();
    ASSERT_TRUE(spinUntil([&] { return session_.deviceInfoRead(); }));
    session_.sendReadRecordParams();
    ASSERT_TRUE(spinUntil([&] { return session_.identityKnown(); }));
    ASSERT_TRUE(session_.startUpload());
    ASSERT_TRUE(spinUntil([&] { return uploadEnded(); }));
    ASSERT_EQ(rec_.finished.size(), 1u);
    const QByteArray file = readAll(rec_.finished[0]);
    EXPECT_TRUE(rec_.finished[0].contains("/Files/SECOND0002/"));
    // Four 8-byte records give 33 + 4 * 8 = 65 bytes, and 0x32 holds type 3 in the high four bits
    // with format 2 in the low four.
    ASSERT_EQ(file.size(), 33 + 4 * 8);
    EXPECT_EQ(static_cast<std::uint8_t>(file[0]), 0x32) << "the second logger's type";
    EXPECT_EQ(file.mid(1, 32), QByteArray("SIM-SECOND0002").leftJustified(32, '\0'));
}

struct HostileSerial {
    const char* name;
    std::string serial;
    QString folder;
};

void PrintTo(const HostileSerial& c, std::ostream* os) {
    *os << c.name;
}

class PtyHostileSerials : public PtyLink, public ::testing::WithParamInterface<HostileSerial> {};

// A hostile serial must map to exactly one folder under Files, and the home directory may hold
// nothing but config.ini and Files.
TEST_P(PtyHostileSerials, FilesStayInTheirOwnFolder) {
    const HostileSerial& c = GetParam();
    startSim({"--records", "5"}, c.serial);
    connectLogger();
    ASSERT_TRUE(session_.startUpload());
    ASSERT_TRUE(spinUntil([&] { return uploadEnded(); }));
    ASSERT_EQ(rec_.finished.size(), 1u);
    EXPECT_EQ(rec_.finished[0], expectedFile(c.folder));
    EXPECT_EQ(QFileInfo(rec_.finished[0]).size(), 33 + 5 * 8);
    // Hidden entries are listed too, so a name with a leading dot cannot go unseen; . and .. are
    // left out.
    const auto everything = QDir::NoDotAndDotDot | QDir::AllEntries | QDir::Hidden;
    ASSERT_TRUE(session_.flushSavedPort());
    // Sorted by name ignoring case, config.ini comes before Files.
    EXPECT_EQ(QDir(home_).entryList(everything, QDir::Name | QDir::IgnoreCase),
              (QStringList{"config.ini", "Files"}));
    EXPECT_EQ(QDir(home_ + "/Files").entryList(everything), QStringList{c.folder});
}

// Each '/' or '\\' and each control byte becomes '_' plus its two uppercase hex digits, as
// ../../a/bc becomes .._2F.._2Fa_2Fbc, while dots are kept, so ten dots stay a name of their own
// rather than a parent step.
INSTANTIATE_TEST_SUITE_P(
    Serials, PtyHostileSerials,
    ::testing::Values(HostileSerial{"ParentSteps", "../../a/bc", ".._2F.._2Fa_2Fbc"},
                      HostileSerial{"Backslashes", "ab\\cd\\ef\\g", "ab_5Ccd_5Cef_5Cg"},
                      HostileSerial{"ControlCharacters",
                                    "AB\x01\x02\x1b\x7f"
                                    "CDEF",
                                    "AB_01_02_1B_7FCDEF"},
                      HostileSerial{"OnlyDots", "..........", ".........."}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PtyLink, ChineseNameIsWrittenWholeInGbk) {
    // 天 and 提 both begin with the byte 0xCC in GBK.
    startSim({"--records", "2", "--name", "天提温度计"});
    connectLogger();
    EXPECT_EQ(session_.loggerName(), QString::fromUtf8("天提温度计"));
    ASSERT_TRUE(session_.startUpload());
    ASSERT_TRUE(spinUntil([&] { return uploadEnded(); }));
    ASSERT_EQ(rec_.finished.size(), 1u);
    const QByteArray file = readAll(rec_.finished[0]);
    ASSERT_EQ(file.size(), 33 + 2 * 8);
    // Five characters of two bytes each in GBK give 10 bytes.
    const std::string gbk = protocol::utf8ToGbk("天提温度计");
    ASSERT_EQ(gbk.size(), 10u);
    EXPECT_EQ(static_cast<std::uint8_t>(gbk[0]), 0xCC);
    // The 32-byte name field holds all 10 GBK bytes, padded with NULs.
    EXPECT_EQ(file.mid(1, 32), QByteArray(gbk.data(), 10).leftJustified(32, '\0'));
}

}  // namespace
}  // namespace sorvane::test
