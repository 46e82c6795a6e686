// The link session's logic against a scripted port, with the timers and the clock moved by
// hand: the connect sequence, reassembly, dispatch, identity, the upload and its failures, the
// real-time path, the port watch and the messages in both languages.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <QTemporaryDir>

#include "platform/clock.h"
#include "sorvane/home.h"
#include "test_support.h"

namespace sorvane::test {
namespace {

// Clock instant for every session, so upload files carry the _20161012_083805 stamp and SYNC_TIME
// carries these same fields.
constexpr std::time_t kNow = 1476261485;  // 2016-10-12 08:38:05 UTC
const std::string kSn = "AB12345678";

// Each test gets a temporary home with a Files folder, a FakePort that records what is written and
// delivers scripted bytes, hand-moved timers, a fixed clock and a Recorder catching the session's
// signals.
class SessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(home_.isValid());
        session_.setHomeDirectory(home_.path());
        ASSERT_TRUE(QDir().mkpath(home_.path() + "/Files"));
    }

    /// Opens the port and answers the identity requests as a logger of type 5 would.
    void openIdentified(const std::string& sn = kSn, std::uint8_t temperatureUnit = 0) {
        // Opened with false, after which nothing is written, then answered directly with A2 and
        // B2; identity is known only once both are in from the same serial. The entry's first
        // field is the name saved in config.ini and the second the device opened.
        ASSERT_TRUE(session_.open({"ttyFAKE", "/dev/null"}, false));
        port_.deliver(deviceInfoResponse(sn, 5));
        protocol::RecordParams p;
        p.name = u"Cold room";
        p.temperatureUnit = temperatureUnit;
        // The counters 16000 and 69 go into the B2 answer; the name and temperature unit come from
        // p, and unit 1 is what the Fahrenheit test passes.
        port_.deliver(recordParamsResponse(sn, p, 16000, 69));
        ASSERT_TRUE(session_.identityKnown());
    }

    QTemporaryDir home_;
    FakePort port_;
    ManualTimers timers_;
    platform::ManualClock clock_{kNow};
    // Built after port_, timers_ and clock_, whose addresses it keeps; rec_ comes after it so it
    // can connect to its signals.
    LinkSession session_{&port_, &timers_, &clock_};
    Recorder rec_{session_};
};

// ---- Connect sequence and dumps ----

TEST_F(SessionTest, ConnectSequenceSendsItsRequestsHalfASecondApart) {
    // Records the manual time and code of each frame sent, to check the 500 ms spacing of the
    // sequence.
    std::vector<std::pair<std::int64_t, int>> sentAt;
    QObject::connect(&session_, &LinkSession::frameSent, [&](const QByteArray& f, const QString&) {
        sentAt.emplace_back(timers_.nowMs(), static_cast<std::uint8_t>(f[14]));
    });
    bool ready = false;
    QObject::connect(&session_, &LinkSession::linkReadyChanged, [&](bool r) { ready = r; });
    ASSERT_TRUE(session_.open({"ttyFAKE", "/dev/null"}));
    // At 499 ms the first tick has not fired, so only the A1 sent at open is out.
    timers_.advance(499);
    EXPECT_EQ(sentAt.size(), 1u) << "only the opening request before the first tick";
    EXPECT_FALSE(ready);
    // 2500 ms in all: the requests at 500 to 2000 ms have gone and the tick at 2500 marks the link
    // ready; the next 5000 ms must send nothing more.
    timers_.advance(2001);
    EXPECT_TRUE(ready);
    EXPECT_TRUE(session_.linkReady());
    timers_.advance(5000);

    const std::vector<std::pair<std::int64_t, int>> expected = {
        {0, 0xA1}, {500, 0xA3}, {1000, 0xA5}, {1500, 0xA1}, {2000, 0xB1}};
    EXPECT_EQ(sentAt, expected);
    ASSERT_EQ(port_.written.size(), 5u);
    // The second request, A3, carries the standby work state in byte 15.
    EXPECT_EQ(port_.written[1][15], protocol::kWorkStandby);
    // SYNC_TIME carries the session clock's local time in packed BCD.
    EXPECT_EQ(Bytes(port_.written[2].begin() + 15, port_.written[2].begin() + 21),
              (Bytes{0x16, 0x10, 0x12, 0x08, 0x38, 0x05}));
}

TEST_F(SessionTest, OpeningSendsOneBroadcastIdentityRequestAndDumpsIt) {
    ASSERT_TRUE(session_.open({"ttyFAKE", "/dev/null"}));
    ASSERT_EQ(port_.written.size(), 1u);
    const Bytes& frame = port_.written[0];
    ASSERT_EQ(frame.size(), 20u);
    // Bytes 4 to 13, the serial field, are all 0xFF for a broadcast request.
    EXPECT_TRUE(std::all_of(frame.begin() + 4, frame.begin() + 14,
                            [](std::uint8_t b) { return b == 0xFF; }));
    ASSERT_EQ(rec_.sentDumps.size(), 1u);
    // Ten 0xFF cancel out in the checksum, which is then the code itself.
    EXPECT_EQ(rec_.sentDumps[0],
              "20 BYTES-- [0] 01 16 7b 28 ff ff ff ff ff ff  [1] ff ff ff ff a1 a1 "
              "29 7d 7e 04 ");
    // open() receives the device path, the entry's second field.
    EXPECT_EQ(port_.openedName, "/dev/null");
}

// A failed open must write nothing and show exactly one message.
TEST_F(SessionTest, OpenFailureShowsItsMessageAndLeavesThePortClosed) {
    port_.failOpen = true;
    EXPECT_FALSE(session_.open({"ttyFAKE", "/dev/null"}));
    EXPECT_FALSE(session_.isOpen());
    ASSERT_EQ(rec_.messages.size(), 1u);
    EXPECT_EQ(rec_.messages[0].text, "Open serial false!");
    EXPECT_TRUE(port_.written.empty());
}

// A config.ini with CRLF lines and another key is written first; saving the port must keep
// Language=1.
TEST_F(SessionTest, OpeningSavesThePortInConfig) {
    QFile ini(configPath(home_.path()));
    ASSERT_TRUE(ini.open(QIODevice::WriteOnly));
    ini.write("[Config]\r\nLanguage=1\r\n");
    ini.close();
    ASSERT_TRUE(session_.open({"/tmp/sim/tty", "/dev/null"}));
    ASSERT_TRUE(session_.flushSavedPort());
    EXPECT_EQ(readSavedPort(home_.path()), "/tmp/sim/tty");
    EXPECT_EQ(readLanguage(home_.path()), 1) << "other keys stay";
}

// config.ini is read, written and synced off the thread that opens the port: a config.ini
// that cannot be read yet (here a pipe nobody writes to) never holds up the window.
TEST_F(SessionTest, OpeningNeverWaitsForConfig) {
    const QByteArray ini = QFile::encodeName(configPath(home_.path()));
    // A named pipe in place of config.ini blocks any reader until a writer opens the other end.
    ASSERT_EQ(::mkfifo(ini.constData(), 0644), 0);
    ASSERT_TRUE(session_.open({"/tmp/sim/tty", "/dev/null"}));
    EXPECT_TRUE(session_.isOpen());
    EXPECT_EQ(port_.written.size(), 1u) << "the identity request went out at once";
    // The writer waits in the pipe for this end; closing it gives it an empty file to read.
    const int fd = ::open(ini.constData(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ::close(fd);
    // flushSavedPort waits for the save, now unblocked, which must still record the port.
    ASSERT_TRUE(session_.flushSavedPort());
    EXPECT_EQ(readSavedPort(home_.path()), "/tmp/sim/tty");
}

// ---- Reassembly ----

struct ReceiveCase {
    // Each case pairs a delivery pattern with the codes dispatch should see and the number of
    // frames dumped as bad.
    const char* name;
    std::vector<Bytes> reads;  ///< what the line delivers, one notification each
    std::vector<int> handled;  ///< codes handed to dispatch, in order
    int bad;                   ///< frames dumped as bad
};

void PrintTo(const ReceiveCase& c, std::ostream* os) {
    *os << c.name;
}

Bytes cut(const Bytes& b, std::size_t from, std::size_t to) {
    return Bytes(b.begin() + static_cast<std::ptrdiff_t>(from),
                 b.begin() + static_cast<std::ptrdiff_t>(std::min(to, b.size())));
}

// Changes the fifth byte from the end, which the cases expect to fail the frame's check.
Bytes withBadChecksum(Bytes b) {
    b[b.size() - 5] ^= 0x5A;
    return b;
}

// An unknown code counts as one bad dump here, a 26-byte refused package is dispatched as one CA,
// and two 4107-byte packages in one delivery must still be read within kReceiveBufferSize per
// read.
std::vector<ReceiveCase> receiveCases() {
    protocol::RecordParams p;
    const Bytes b2 = recordParamsResponse(kSn, p, 100, 10);
    const Bytes a2 = deviceInfoResponse(kSn);
    const Bytes big = packageResponse(kSn, 4, 1, 1, 255);  // 4,107 bytes, the longest
    Bytes refused26 = response(kSn, 0xCA, 0, Bytes(5, 0));
    Bytes unknown = response(kSn, 0xE2, 1, Bytes(30, 0x11));
    return {
        {"OneFrameInTwoReads", {cut(b2, 0, 100), cut(b2, 100, 133)}, {0xB2}, 0},
        {"HeaderSplitAcrossReads", {cut(a2, 0, 2), cut(a2, 2, 39)}, {0xA2}, 0},
        {"TwoFramesInOneRead", {concat({a2, b2})}, {0xA2, 0xB2}, 0},
        {"NoiseBeforeAFrame", {concat({Bytes{0x55, 0x01, 0x16, 0x00, 0xFE}, a2})}, {0xA2}, 0},
        {"BadChecksumThenGoodFrame", {concat({withBadChecksum(a2), b2})}, {0xB2}, 1},
        {"UnknownCodeThenGoodFrame", {concat({unknown, a2})}, {0xA2}, 1},
        {"RefusedPackageCompleteAt24", {refused26}, {0xCA}, 0},
        {"RefusedPackageOf21Bytes", {response(kSn, 0xCA, 0)}, {0xCA}, 0},
        {"LongestPackage", {big}, {0xCA}, 0},
        {"TwoLongestPackagesInOneDelivery", {concat({big, big})}, {0xCA, 0xCA}, 0},
        {"ByteByByte",
         [&] {
             std::vector<Bytes> reads;
             for (std::uint8_t b : a2)
                 reads.push_back({b});
             return reads;
         }(),
         {0xA2},
         0},
    };
}

class Reassembly : public SessionTest, public ::testing::WithParamInterface<ReceiveCase> {};

TEST_P(Reassembly, HandsOnlyWholeCheckedFrames) {
    const ReceiveCase& c = GetParam();
    ASSERT_TRUE(session_.open({"ttyFAKE", "/dev/null"}, false));
    for (const Bytes& read : c.reads)
        port_.deliver(read);
    std::vector<int> handled;
    // Byte 14 of each dispatched frame is its code.
    for (const auto& f : rec_.received)
        handled.push_back(static_cast<std::uint8_t>(f[14]));
    EXPECT_EQ(handled, c.handled);
    EXPECT_EQ(static_cast<int>(rec_.bad.size()), c.bad);
    for (std::size_t size : port_.readSizes)
        EXPECT_LE(size, LinkSession::kReceiveBufferSize);
}

INSTANTIATE_TEST_SUITE_P(Lines, Reassembly, ::testing::ValuesIn(receiveCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// After 30 bytes are held, the next read asks for exactly the free space, kReceiveBufferSize - 30.
TEST_F(SessionTest, EveryReadIsBoundedByTheFreeSpace) {
    ASSERT_TRUE(session_.open({"ttyFAKE", "/dev/null"}, false));
    const Bytes a2 = deviceInfoResponse(kSn);
    port_.deliver(cut(a2, 0, 30));
    // Cleared so only the reads of the second delivery are checked.
    port_.readSizes.clear();
    port_.deliver(cut(a2, 30, 39));
    ASSERT_FALSE(port_.readSizes.empty());
    EXPECT_EQ(port_.readSizes[0], LinkSession::kReceiveBufferSize - 30);
}

// 900 ms without bytes keeps a partial frame; a full 1000 ms drops it as one bad dump, and the
// whole A2 that follows is then dispatched instead of being read behind the 30 stale bytes.
TEST_F(SessionTest, PartialFrameIsDroppedAfterASecondWithoutBytes) {
    ASSERT_TRUE(session_.open({"ttyFAKE", "/dev/null"}, false));
    const Bytes a2 = deviceInfoResponse(kSn);
    port_.deliver(cut(a2, 0, 30));
    timers_.advance(900);
    port_.deliver(cut(a2, 30, 39));
    EXPECT_EQ(rec_.received.size(), 1u) << "bytes within the second complete the frame";

    port_.deliver(cut(a2, 0, 30));
    timers_.advance(1000);
    EXPECT_EQ(rec_.bad.size(), 1u);
    port_.deliver(a2);
    EXPECT_EQ(rec_.received.size(), 2u) << "the stale half does not swallow the next frame";
}

// ---- Dispatch and messages ----

struct DispatchCase {
    // Each case pairs one response and the language in force with the message it must show and the
    // request it must send in reply.
    const char* name;
    int language;
    Bytes frame;
    const char* text;  ///< nullptr: no message
    int sentAfter;     ///< request code sent in reply, 0 for none
};

void PrintTo(const DispatchCase& c, std::ostream* os) {
    *os << c.name;
}

class Dispatch : public SessionTest, public ::testing::WithParamInterface<DispatchCase> {};

TEST_P(Dispatch, ShowsTheMessageOfTheResponse) {
    const DispatchCase& c = GetParam();
    session_.setLanguage(c.language);
    ASSERT_TRUE(session_.open({"ttyFAKE", "/dev/null"}, false));
    // Cleared after open so that only what the response causes is checked.
    port_.written.clear();
    port_.deliver(c.frame);
    if (c.text == nullptr) {
        EXPECT_TRUE(rec_.messages.empty());
    } else {
        ASSERT_EQ(rec_.messages.size(), 1u);
        EXPECT_EQ(rec_.messages[0].text, QString::fromUtf8(c.text));
    }
    if (c.sentAfter == 0) {
        EXPECT_TRUE(port_.written.empty());
    } else {
        ASSERT_EQ(port_.written.size(), 1u);
        EXPECT_EQ(port_.written[0][14], c.sentAfter);
    }
}

// Language 0 is English and 1 Chinese, except that a refused erase (D8) shows the English text in
// both; accepted B4 and B8 writes show Set Success, a refused B4 and an accepted A4 show nothing,
// a finished erase sends B1 to read the counters again, and a package with no upload running is
// only dumped.
INSTANTIATE_TEST_SUITE_P(
    Codes, Dispatch,
    ::testing::Values(
        DispatchCase{"DeviceInfoRefusedEnglish", 0, response(kSn, 0xA2, 0), "A2 error!", 0},
        DispatchCase{"DeviceInfoRefusedChinese", 1, response(kSn, 0xA2, 0), "A2 错误!", 0},
        DispatchCase{"WorkStateRefused", 0, response(kSn, 0xA4, 0), "error!", 0},
        DispatchCase{"ClockRefusedChinese", 1, response(kSn, 0xA6, 0), "错误!", 0},
        DispatchCase{"WorkStateAccepted", 0, response(kSn, 0xA4, 1), nullptr, 0},
        DispatchCase{"RecordParamsRefused", 0, response(kSn, 0xB2, 0), "error!", 0},
        DispatchCase{"RecordWriteAccepted", 0, response(kSn, 0xB4, 1), "Set Success!", 0},
        DispatchCase{"WirelessWriteAcceptedChinese", 1, response(kSn, 0xB8, 1), "设置成功!", 0},
        DispatchCase{"RecordWriteRefused", 0, response(kSn, 0xB4, 0), nullptr, 0},
        DispatchCase{"CurrentSampleRefusedChinese", 1, response(kSn, 0xC2, 0), "错误!", 0},
        DispatchCase{"EraseRefusedIsEnglishAlways", 1, response(kSn, 0xD8, 0), "error!", 0},
        DispatchCase{"EraseDoneRereadsTheCounters", 0, response(kSn, 0xD8, 1),
                     "All recorded data deleted successfully!", 0xB1},
        DispatchCase{"EraseDoneChinese", 1, response(kSn, 0xD8, 1), "所有记录数据删除成功!", 0xB1},
        DispatchCase{"StrayPackageIsOnlyDumped", 0, packageResponse(kSn, 2, 1, 1, 3), nullptr, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// A refused identity answer stops the sequence: after 5 s only the opening request has gone out.
TEST_F(SessionTest, DeviceInfoRefusalStopsTheConnectSequence) {
    ASSERT_TRUE(session_.open({"ttyFAKE", "/dev/null"}));
    port_.deliver(response(kSn, 0xA2, 0));
    timers_.advance(5000);
    EXPECT_EQ(port_.written.size(), 1u);
    EXPECT_FALSE(session_.linkReady());
}

// Before open a read shows the open-serial message; while the sequence runs it sends nothing;
// after the sequence's 2500 ms it sends B5.
TEST_F(SessionTest, ReadCommandsFollowThePortAndTheLink) {
    session_.readRecordParamsCommand();
    ASSERT_EQ(rec_.messages.size(), 1u);
    EXPECT_EQ(rec_.messages[0].text, "Please open serial!");
    ASSERT_TRUE(session_.open({"ttyFAKE", "/dev/null"}));
    const std::size_t before = port_.written.size();
    session_.readWirelessParamsCommand();
    EXPECT_EQ(port_.written.size(), before) << "nothing while the connect sequence runs";
    timers_.advance(2500);
    session_.readWirelessParamsCommand();
    ASSERT_FALSE(port_.written.empty());
    EXPECT_EQ(port_.written.back()[14], 0xB5);
}

// Writes need the record parameters read on this port: both fail before the read, count
// ReadBeforeSave twice and write nothing.
TEST_F(SessionTest, SavingNeedsTheParametersOfThisPort) {
    ASSERT_TRUE(session_.open({"ttyFAKE", "/dev/null"}, false));
    protocol::RecordParams p;
    p.channels[0].highLimit = -55;
    EXPECT_FALSE(session_.sendWriteRecordParams(p));
    EXPECT_FALSE(session_.sendWriteWirelessParams({}));
    EXPECT_EQ(rec_.count(LinkMessage::ReadBeforeSave), 2);
    EXPECT_TRUE(port_.written.empty());

    port_.deliver(deviceInfoResponse(kSn));
    port_.deliver(recordParamsResponse(kSn, {}, 100, 0));
    ASSERT_TRUE(session_.sendWriteRecordParams(p));
    const Bytes& frame = port_.written.back();
    // The write frame is 124 bytes, addressed to the serial from the identity answer, with channel
    // 0's high limit as a 16-bit value at 15 + 80, so -55 reads back as -55.
    ASSERT_EQ(frame.size(), 124u);
    EXPECT_EQ(protocol::DeviceFrame{frame}.serial().text(), kSn) << "addressed to the logger";
    EXPECT_EQ(static_cast<std::int16_t>(protocol::readU16(&frame[15 + 80])), -55);

    // Closing and reopening forgets the parameters, so the same write fails again.
    session_.close();
    ASSERT_TRUE(session_.open({"ttyFAKE", "/dev/null"}, false));
    EXPECT_FALSE(session_.sendWriteRecordParams(p)) << "a new port needs a new read";
}

// ---- Identity ----

TEST_F(SessionTest, OpeningClearsTheLoggerAndUploadWaitsForIt) {
    // Each open clears the logger, so cleared is 2 after two opens, and an upload right after
    // reopening fails with UploadNotIdentified and writes nothing.
    openIdentified();
    EXPECT_EQ(session_.serialNumberText(), QString::fromStdString(kSn));
    session_.close();
    ASSERT_TRUE(session_.open({"ttyFAKE", "/dev/null"}, false));
    EXPECT_EQ(rec_.cleared, 2);
    EXPECT_FALSE(session_.identityKnown());
    EXPECT_TRUE(session_.serialNumberText().isEmpty());
    EXPECT_EQ(session_.deviceInfo(), protocol::DeviceInfo{});
    EXPECT_TRUE(session_.loggerName().isEmpty());
    port_.written.clear();
    EXPECT_FALSE(session_.startUpload());
    EXPECT_EQ(rec_.count(LinkMessage::UploadNotIdentified), 1);
    EXPECT_TRUE(port_.written.empty());
}

// An A2 from another serial makes the earlier B2 not this logger's; identity returns only with a
// B2 from the new serial.
TEST_F(SessionTest, ASecondLoggerOnTheLineIsNotTakenForTheFirst) {
    openIdentified();
    port_.deliver(deviceInfoResponse("ZZ00000002"));
    EXPECT_FALSE(session_.identityKnown()) << "the record parameters were the other logger's";
    EXPECT_FALSE(session_.startUpload());
    port_.deliver(recordParamsResponse("ZZ00000002", {}, 100, 5));
    EXPECT_TRUE(session_.identityKnown());
}

// ---- Upload ----

TEST_F(SessionTest, UploadWritesTheFilePackageByPackage) {
    // The upload starts by requesting package 1 with code C9 and the package number as a 16-bit
    // value at byte 15.
    openIdentified();
    port_.written.clear();
    ASSERT_TRUE(session_.startUpload());
    ASSERT_EQ(port_.written.size(), 1u);
    EXPECT_EQ(port_.written[0][14], 0xC9);
    EXPECT_EQ(protocol::readU16(&port_.written[0][15]), 1);
    // 32 + 32 + 5 = 69 records in three packages; each package's records start at byte 22 and take
    // 16 bytes each in format 4, so the file is 33 + 69 * 16 = 1137 bytes.
    const int counts[] = {32, 32, 5};
    QByteArray records;
    for (int n = 1; n <= 3; ++n) {
        const Bytes package = packageResponse(kSn, 4, 3, n, counts[n - 1]);
        records.append(reinterpret_cast<const char*>(package.data()) + 22, counts[n - 1] * 16);
        port_.deliver(package);
    }
    const std::vector<std::pair<int, int>> progress = {{1, 3}, {2, 3}, {3, 3}};
    EXPECT_EQ(rec_.progress, progress);
    EXPECT_EQ(uploadProgressText(0, 2, 3), "uploading...2/3");
    EXPECT_EQ(uploadProgressText(1, 2, 3), QString::fromUtf8("正在上传...2/3"));
    ASSERT_EQ(rec_.finished.size(), 1u);
    // Folder and file are named after the serial, with the clock's stamp.
    const QString expected = home_.path() + "/Files/AB12345678/AB12345678_20161012_083805.lls";
    EXPECT_EQ(rec_.finished[0], expected);
    const QByteArray file = readAll(expected);
    ASSERT_EQ(file.size(), 1137);
    EXPECT_EQ(static_cast<std::uint8_t>(file[0]), 0x54) << "type 5, format 4, Celsius";
    // The file's 32-byte name field holds the B2's name, padded with NULs.
    EXPECT_EQ(file.mid(1, 32), QByteArray("Cold room").leftJustified(32, '\0'));
    EXPECT_EQ(file.mid(33), records);
    ASSERT_EQ(rec_.messages.size(), 1u);
    EXPECT_EQ(rec_.messages[0].text, "Upload completed,can follow new orders");
    EXPECT_EQ(rec_.messages[0].title, "hint");
    EXPECT_FALSE(session_.uploadActive());
}

// 0xD2 is 0x52, type 5 and format 2, with the top bit set for unit 1; three 8-byte records give 57
// bytes.
TEST_F(SessionTest, FahrenheitSetsTheTopBitOfTheHeader) {
    openIdentified(kSn, 1);
    ASSERT_TRUE(session_.startUpload());
    port_.deliver(packageResponse(kSn, 2, 1, 1, 3));
    ASSERT_EQ(rec_.finished.size(), 1u);
    const QByteArray file = readAll(rec_.finished[0]);
    ASSERT_EQ(file.size(), 33 + 3 * 8);
    EXPECT_EQ(static_cast<std::uint8_t>(file[0]), 0xD2);
}

// Two uploads within the same clock second: the second file gets _2 before the extension, and the
// first is left as it was.
TEST_F(SessionTest, AnUploadInTheSameSecondGetsANewFile) {
    openIdentified();
    for (int run = 0; run < 2; ++run) {
        ASSERT_TRUE(session_.startUpload());
        port_.deliver(packageResponse(kSn, 2, 1, 1, 2 + run));
    }
    ASSERT_EQ(rec_.finished.size(), 2u);
    EXPECT_TRUE(rec_.finished[1].endsWith("AB12345678_20161012_083805_2.lls"))
        << rec_.finished[1].toStdString();
    EXPECT_EQ(readAll(rec_.finished[0]).size(), 33 + 2 * 8) << "the first file is kept whole";
    EXPECT_EQ(readAll(rec_.finished[1]).size(), 33 + 3 * 8);
}

struct UploadFailure {
    const char* name;
    std::function<void(FakePort&, ManualTimers&, LinkSession&)> after1;  ///< after package 1
    qint64 fileSize;                                                     ///< what stays on disk
};

void PrintTo(const UploadFailure& c, std::ostream* os) {
    *os << c.name;
}

class UploadFailures : public SessionTest, public ::testing::WithParamInterface<UploadFailure> {};

// After package 1, each failure must end the upload, report a communication error and leave the
// 545 bytes already written.
TEST_P(UploadFailures, EndTheUploadAndKeepWhatWasWritten) {
    const UploadFailure& c = GetParam();
    openIdentified();
    ASSERT_TRUE(session_.startUpload());
    port_.deliver(packageResponse(kSn, 4, 3, 1, 32));
    c.after1(port_, timers_, session_);
    EXPECT_FALSE(session_.uploadActive());
    EXPECT_EQ(rec_.failed, 1);
    EXPECT_TRUE(rec_.finished.empty());
    EXPECT_EQ(rec_.count(LinkMessage::UploadCommError), 1);
    EXPECT_EQ(rec_.count(LinkMessage::UploadCompleted), 0);
    const QString path = home_.path() + "/Files/AB12345678/AB12345678_20161012_083805.lls";
    EXPECT_EQ(QFileInfo(path).size(), c.fileSize);

    // A late package no longer reaches the file.
    port_.deliver(packageResponse(kSn, 4, 3, 2, 32));
    // A package 2 arriving after the failure must not reach the file.
    EXPECT_EQ(QFileInfo(path).size(), c.fileSize);
}

// Failures after package 1: a refused package, the time-out reached exactly at kPackageTimeoutMs,
// a package with a bad checksum, and the port being closed.
INSTANTIATE_TEST_SUITE_P(
    Cases, UploadFailures,
    ::testing::Values(
        UploadFailure{"RefusedPackage",
                      [](FakePort& p, ManualTimers&, LinkSession&) {
                          p.deliver(response(kSn, 0xCA, 0, Bytes(5, 0)));
                      },
                      33 + 32 * 16},
        UploadFailure{"PackageNeverComes",
                      [](FakePort&, ManualTimers& t, LinkSession& s) {
                          t.advance(LinkSession::kPackageTimeoutMs - 1);
                          EXPECT_TRUE(s.uploadActive()) << "still waiting just before 10 s";
                          t.advance(1);
                      },
                      33 + 32 * 16},
        UploadFailure{"BadChecksumOnAPackage",
                      [](FakePort& p, ManualTimers&, LinkSession&) {
                          p.deliver(withBadChecksum(packageResponse(kSn, 4, 3, 2, 32)));
                      },
                      33 + 32 * 16},
        UploadFailure{"PortCloses", [](FakePort&, ManualTimers&, LinkSession& s) { s.close(); },
                      33 + 32 * 16}),
    [](const auto& info) { return std::string(info.param.name); });

// The header states one record format, and so one record size, for the whole file.
TEST_F(SessionTest, ARecordFormatChangeEndsTheUploadKeepingWhatWasWritten) {
    const struct {
        const char* name;
        int firstFormat;
        int secondFormat;
        LinkMessage message;
        qint64 fileSize;  ///< -1: no file at all
    } cases[] = {
        {"8-byte records after 16-byte ones", 4, 2, LinkMessage::UploadFormatChanged, 33 + 32 * 16},
        {"16-byte records after 8-byte ones", 1, 3, LinkMessage::UploadFormatChanged, 33 + 32 * 8},
        {"same size, other format", 3, 4, LinkMessage::UploadFormatChanged, 33 + 32 * 16},
        {"a format no header can state", 0x12, 0x12, LinkMessage::UploadFormatUnsized, -1},
    };
    openIdentified();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The folder is removed each round so every case writes the base file name rather than the
        // _2 name a same-second repeat gets.
        QDir(home_.path() + "/Files/AB12345678").removeRecursively();
        const int failedBefore = rec_.failed;
        ASSERT_TRUE(session_.startUpload());
        port_.deliver(packageResponse(kSn, c.firstFormat, 3, 1, 32));
        port_.deliver(packageResponse(kSn, c.secondFormat, 3, 2, 32));
        EXPECT_FALSE(session_.uploadActive());
        EXPECT_EQ(rec_.failed, failedBefore + 1);
        EXPECT_TRUE(rec_.finished.empty());
        EXPECT_EQ(rec_.messages.back().kind, c.message);
        EXPECT_EQ(rec_.messages.back().title, "hint");
        const QString path = home_.path() + "/Files/AB12345678/AB12345678_20161012_083805.lls";
        // Format 0x12 does not fit the header's four format bits, so the upload ends with
        // UploadFormatUnsized before any file exists.
        if (c.fileSize < 0) {
            EXPECT_FALSE(QFile::exists(path));
            continue;
        }
        const QByteArray file = readAll(path);
        EXPECT_EQ(file.size(), c.fileSize);
        // The header's low four bits still hold the first package's format.
        EXPECT_EQ(static_cast<std::uint8_t>(file[0]) & 15, c.firstFormat);
    }
    EXPECT_EQ(rec_.count(LinkMessage::UploadCompleted), 0);
}

// A repeated package 1 and an early package 3 are ignored without ending the upload; packages 2
// and then 3 complete it at 1137 bytes.
TEST_F(SessionTest, OnlyTheAwaitedPackageIsAppended) {
    openIdentified();
    ASSERT_TRUE(session_.startUpload());
    port_.deliver(packageResponse(kSn, 4, 3, 1, 32));
    port_.deliver(packageResponse(kSn, 4, 3, 1, 32));  // a repeat of package 1
    port_.deliver(packageResponse(kSn, 4, 3, 3, 5));   // ahead of its turn
    EXPECT_TRUE(session_.uploadActive());
    port_.deliver(packageResponse(kSn, 4, 3, 2, 32));
    port_.deliver(packageResponse(kSn, 4, 3, 3, 5));
    ASSERT_EQ(rec_.finished.size(), 1u);
    EXPECT_EQ(readAll(rec_.finished[0]).size(), 1137);
}

TEST_F(SessionTest, UploadIsRefusedWhileOneRuns) {
    openIdentified();
    ASSERT_TRUE(session_.startUpload());
    EXPECT_FALSE(session_.startUpload());
    EXPECT_EQ(rec_.count(LinkMessage::UploadBusy), 1);
}

TEST_F(SessionTest, AFolderThatCannotBeMadeEndsTheUploadNamingIt) {
    openIdentified();
    // A file where the logger's folder should go.
    QFile blocker(home_.path() + "/Files/AB12345678");
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    ASSERT_TRUE(session_.startUpload());
    port_.deliver(packageResponse(kSn, 2, 2, 1, 3));
    EXPECT_FALSE(session_.uploadActive());
    EXPECT_EQ(rec_.failed, 1);
    ASSERT_EQ(rec_.count(LinkMessage::UploadFileError), 1);
    EXPECT_TRUE(rec_.messages.back().text.contains(home_.path() + "/Files/AB12345678"))
        << rec_.messages.back().text.toStdString();
    // The last request is still the one for package 1, so no further package is asked for after
    // the failure.
    EXPECT_EQ(port_.written.back()[14], 0xC9);
    EXPECT_EQ(protocol::readU16(&port_.written.back()[15]), 1) << "no further package asked";
}

TEST_F(SessionTest, AFullDiskNeverEndsInUploadCompleted) {
    openIdentified();
    // Writes past 600 bytes fail as they would on a full disk.
    FileSizeLimit limit(600);
    ASSERT_TRUE(limit.active());
    ASSERT_TRUE(session_.startUpload());
    port_.deliver(packageResponse(kSn, 4, 2, 1, 32));
    port_.deliver(packageResponse(kSn, 4, 2, 2, 32));
    // Lifted before the checks, so the rest of the test runs without the limit.
    limit.lift();
    EXPECT_FALSE(session_.uploadActive());
    EXPECT_EQ(rec_.failed, 1);
    EXPECT_TRUE(rec_.finished.empty());
    EXPECT_EQ(rec_.count(LinkMessage::UploadCompleted), 0);
    ASSERT_EQ(rec_.count(LinkMessage::UploadFileError), 1);
    // The message names the file whose write failed.
    EXPECT_TRUE(rec_.messages.back().text.contains("AB12345678_20161012_083805.lls"))
        << rec_.messages.back().text.toStdString();
}

// ---- Real time ----

TEST_F(SessionTest, RealTimeSamplesFillTheRecordBufferUntilItsEnd) {
    ASSERT_TRUE(session_.open({"ttyFAKE", "/dev/null"}, false));
    // A C2 sample payload: four bytes with the record format in byte 3, the 16 record bytes of
    // format 4, and four more; with 21 bytes of frame around it the response is 45 bytes.
    Bytes sample(4 + 16 + 4);
    sample[3] = 4;
    for (int i = 0; i < 16; ++i)
        sample[4 + i] = static_cast<std::uint8_t>(i + 1);
    const Bytes c2 = response(kSn, 0xC2, 1, sample);
    ASSERT_EQ(c2.size(), 45u);
    port_.deliver(c2);
    RecordBuffer& buffer = session_.recordBuffer();
    // The first sample gets index 1 and stores just its 16 record bytes.
    EXPECT_EQ(buffer.realtimeIndex(), 1);
    EXPECT_EQ(buffer.used(), 16u);
    EXPECT_EQ(Bytes(buffer.bytes().begin(), buffer.bytes().end()), cut(sample, 4, 20));

    // Fill up to one record short of the end, then three more samples arrive.
    const Bytes filler(16, 0xEE);
    // Filled directly until one record's room is left.
    while (buffer.used() + 16 < RecordBuffer::kCapacity)
        ASSERT_EQ(buffer.append(filler, 4), RecordAppend::Stored);
    for (int i = 0; i < 3; ++i)
        port_.deliver(c2);
    EXPECT_EQ(buffer.used(), RecordBuffer::kCapacity);
    using enum RecordAppend;
    // The first Stored is the sample delivered before the filling; of the three after it, the
    // first fills the buffer exactly and the next two are Full.
    EXPECT_EQ(rec_.sampleOutcomes, (std::vector<RecordAppend>{Stored, Stored, Full, Full}));
    EXPECT_EQ(rec_.count(LinkMessage::RecordBufferFull), 1) << "one message, not one per sample";

    // The reset empties the buffer and restarts the index at 1.
    session_.resetRealTime();
    EXPECT_EQ(buffer.used(), 0u);
    port_.deliver(c2);
    EXPECT_EQ(buffer.realtimeIndex(), 1);
}

// A run's file has one record size: the first sample fixes the format, and a sample of any
// other format is not stored, whatever its size.
TEST_F(SessionTest, RealTimeSamplesKeepTheFormatOfTheFirst) {
    ASSERT_TRUE(session_.open({"ttyFAKE", "/dev/null"}, false));
    const auto sample = [](int format) {
        // The payload is sized for the format's record, so the sample is well formed whatever the
        // format.
        Bytes payload(4 + protocol::recordSize(format) + 4);
        payload[3] = static_cast<std::uint8_t>(format);
        payload[4] = 0x11;
        return response(kSn, 0xC2, 1, payload);
    };
    RecordBuffer& buffer = session_.recordBuffer();
    using enum RecordAppend;
    const struct {
        const char* name;
        int format;
        RecordAppend outcome;
    } steps[] = {
        {"the first sets the format", 2, Stored},
        {"the same again", 2, Stored},
        {"another size", 4, FormatChanged},
        {"the same size", 1, FormatChanged},
        {"wider than the header's four bits", 0x12, UnsizedFormat},
        {"the run's format still fits", 2, Stored},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        port_.deliver(sample(step.format));
        ASSERT_FALSE(rec_.sampleOutcomes.empty());
        EXPECT_EQ(rec_.sampleOutcomes.back(), step.outcome);
    }
    // Three stored samples of format 2, 8 bytes each.
    EXPECT_EQ(buffer.realtimeIndex(), 3);
    EXPECT_EQ(buffer.used(), 3u * 8);
    EXPECT_EQ(buffer.recordFormat(), 2);

    session_.resetRealTime();
    // -1 means that no format is fixed yet.
    EXPECT_EQ(buffer.recordFormat(), -1);
    port_.deliver(sample(0x12));
    EXPECT_EQ(rec_.sampleOutcomes.back(), UnsizedFormat) << "refused as the first sample too";
    port_.deliver(sample(4));
    EXPECT_EQ(rec_.sampleOutcomes.back(), Stored);
    EXPECT_EQ(buffer.used(), 16u);
}

// ---- Port watch ----

TEST_F(SessionTest, APortThatVanishesClosesTheLinkWithItsMessage) {
    const QString link = home_.path() + "/tty-watch";
    // A symlink to /dev/null stands in as the device, so removing the link makes the device vanish
    // while the session keeps it open.
    ASSERT_TRUE(QFile::link("/dev/null", link));
    ASSERT_TRUE(session_.open({link, link}, false));
    // 3000 ms of watching an unchanged device leaves it open.
    timers_.advance(3000);
    EXPECT_TRUE(session_.isOpen()) << "an unchanged device stays open";
    ASSERT_TRUE(QFile::remove(link));
    // The next 1000 ms of watching finds the link gone: the port closes once, SerialChanged is
    // shown and ports are rediscovered once.
    timers_.advance(1000);
    EXPECT_FALSE(session_.isOpen());
    EXPECT_EQ(rec_.closed, 1);
    EXPECT_EQ(rec_.count(LinkMessage::SerialChanged), 1);
    EXPECT_EQ(rec_.rediscovered.size(), 1u);
    timers_.advance(5000);
    EXPECT_EQ(rec_.count(LinkMessage::SerialChanged), 1) << "the watch stopped with the port";
}

// A device lost under an open port closes it, fails the running upload and titles the monitor with
// the error event.
TEST_F(SessionTest, ALostDeviceClosesTheLinkAndEndsTheUpload) {
    openIdentified();
    ASSERT_TRUE(session_.startUpload());
    port_.lose();
    EXPECT_FALSE(session_.isOpen());
    EXPECT_EQ(rec_.failed, 1);
    EXPECT_EQ(rec_.count(LinkMessage::SerialChanged), 1);
    EXPECT_EQ(rec_.titles.back(), QString::fromUtf8("串口数据监控：ON_COM_ERROR"));
}

// The monitor's title names each line-state event of the port, as it names a receive.
TEST_F(SessionTest, LineStateEventsBecomeTheMonitorsTitle) {
    ASSERT_TRUE(session_.open({"ttyFAKE", "/dev/null"}, false));
    const struct {
        LineEvent event;
        const char* title;
    } cases[] = {
        {LineEvent::Cts, "串口数据监控：ON_COM_CTS"},
        {LineEvent::Dsr, "串口数据监控：ON_COM_DSR"},
        {LineEvent::Ring, "串口数据监控：ON_COM_RING"},
        {LineEvent::Rlsd, "串口数据监控：ON_COM_RLSD"},
        {LineEvent::Break, "串口数据监控：ON_COM_BREAK"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        port_.signalLine(c.event);
        ASSERT_FALSE(rec_.titles.empty());
        EXPECT_EQ(rec_.titles.back(), QString::fromUtf8(c.title));
    }
}

// What the kernel reports, turned into events: its change counters where the driver keeps them,
// else two readings of the modem lines.
TEST(LineEvents, FromCountersAndFromModemLines) {
    using E = LineEvent;
    // LineCounters hold the CTS, DSR, ring, RLSD and break counts in that order: a count that
    // differs gives one event however far it moved, even across a wrap from 0xFFFFFFFF to 0, and
    // events come in that fixed order.
    const struct {
        const char* name;
        LineCounters before, after;
        std::vector<E> events;
    } counted[] = {
        {"nothing moved", {1, 2, 3, 4, 5}, {1, 2, 3, 4, 5}, {}},
        {"CTS toggled twice between two readings", {0, 0, 0, 0, 0}, {2, 0, 0, 0, 0}, {E::Cts}},
        {"every line",
         {0, 0, 0, 0, 0},
         {1, 1, 1, 1, 1},
         {E::Cts, E::Dsr, E::Ring, E::Rlsd, E::Break}},
        {"break alone", {7, 7, 7, 7, 7}, {7, 7, 7, 7, 8}, {E::Break}},
        {"counter wrapped", {0xFFFFFFFFu, 0, 0, 0, 0}, {0, 0, 0, 0, 0}, {E::Cts}},
    };
    for (const auto& c : counted) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(lineEventsBetween(c.before, c.after), c.events);
    }
    // ModemLines hold the CTS, DSR, ring and RLSD states: CTS, DSR and RLSD give an event on any
    // change, ring only when it comes on.
    const struct {
        const char* name;
        ModemLines before, after;
        std::vector<E> events;
    } polled[] = {
        {"unchanged", {true, false, false, true}, {true, false, false, true}, {}},
        {"CTS drops", {true, false, false, false}, {false, false, false, false}, {E::Cts}},
        {"DSR and carrier rise",
         {false, false, false, false},
         {false, true, false, true},
         {E::Dsr, E::Rlsd}},
        {"ring comes on", {false, false, false, false}, {false, false, true, false}, {E::Ring}},
        {"ring goes off", {false, false, true, false}, {false, false, false, false}, {}},
    };
    for (const auto& c : polled) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(lineEventsBetween(c.before, c.after), c.events);
    }
    EXPECT_STREQ(lineEventNotification(E::Rlsd), "ON_COM_RLSD");
}

// ---- Port discovery ----

TEST(PortDiscovery, ASavedDeviceJoinsTheListAndIsSelected) {
    // A saved path to an existing device that is not a regular file is added at the end of the
    // discovered ports and selected; a relative path is made absolute first.
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    ASSERT_TRUE(QFile::link("/dev/null", dir.path() + "/sim"));
    const QString saved = dir.path() + "/sim";
    const QList<PortEntry> ports = discoverPorts(saved);
    ASSERT_FALSE(ports.isEmpty());
    EXPECT_EQ(ports.back(), (PortEntry{saved, saved}));
    EXPECT_EQ(savedPortIndex(ports, saved), ports.size() - 1);

    // A relative path is made absolute.
    const QString before = QDir::currentPath();
    QDir::setCurrent(dir.path());
    const QList<PortEntry> relative = discoverPorts("./sim");
    QDir::setCurrent(before);
    ASSERT_FALSE(relative.isEmpty());
    EXPECT_EQ(relative.back().devicePath, saved);

    // A regular file or a missing device is no port.
    QFile plain(dir.path() + "/plain");
    ASSERT_TRUE(plain.open(QIODevice::WriteOnly));
    plain.close();
    const QList<PortEntry> system = discoverPorts({});
    EXPECT_EQ(discoverPorts(dir.path() + "/plain"), system);
    EXPECT_EQ(discoverPorts(dir.path() + "/missing"), system);
    // A saved port missing from the list selects index 0, and an empty list gives -1.
    EXPECT_EQ(savedPortIndex(ports, "COM7"), 0) << "an absent saved port selects the first";
    EXPECT_EQ(savedPortIndex({}, "COM7"), -1);
}

// The refresh entry's text follows the language, while the monitor's base title is the Chinese one
// in either language.
TEST(PortDiscovery, RefreshEntryInBothLanguages) {
    EXPECT_EQ(refreshEntryText(0), "-Refresh-");
    EXPECT_EQ(refreshEntryText(1), QString::fromUtf8("-刷新-"));
    EXPECT_EQ(monitorBaseTitle(), QString::fromUtf8("串口数据监控"));
}

}  // namespace
}  // namespace sorvane::test
