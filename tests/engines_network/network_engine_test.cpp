// The TCP device server end to end: the real accept and worker threads on 127.0.0.1, the real
// logger simulator (or a scripted peer where a fault must be exact), and a fresh MariaDB
// database per test. Time for the periodic check comes from a ManualClock.

#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "database.h"
#include "db_proxy.h"
#include "platform/clock.h"
#include "process.h"
#include "protocol/frame.h"
#include "protocol/payloads.h"
#include "quenwick/alarm_evaluation.h"
#include "quenwick/alarm_observer.h"
#include "quenwick/connection_pool.h"
#include "quenwick/db_connection.h"
#include "quenwick/lost_logger_email.h"
#include "quenwick/network_server.h"
#include "quenwick/server_app.h"
#include "simulator.h"
#include "store_gate.h"

namespace quenwick {
namespace {

using namespace std::chrono_literals;

/// Polls cond every 5 ms for at most limit.
bool waitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (cond())
            return true;
        std::this_thread::sleep_for(5ms);
    }
    return cond();
}

/// A TCP peer played by the test: answers READ_DEVICE_INFO (when told to) and counts every
/// request it receives. With splitRecordParams it answers READ_RECORD_PARAMS in two halves: the
/// first after the first request, the rest after the second.
class ScriptedPeer {
public:
    /// socketFd: a socket made beforehand (the peer then needs no new descriptor), or -1.
    ScriptedPeer(std::uint16_t port, std::string serial, bool answerInfo,
                 bool splitRecordParams = false, const std::atomic<bool>* answerGate = nullptr,
                 int socketFd = -1)
        : serial_(std::move(serial)),
          answerInfo_(answerInfo),
          splitRecordParams_(splitRecordParams),
          answerGate_(answerGate) {
        fd_ = socketFd >= 0 ? socketFd : ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        if (connected_)
            thread_ = std::thread([this] { run(); });
    }
    ~ScriptedPeer() {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        if (fd_ >= 0)
            ::close(fd_);
    }
    bool connected() const { return connected_; }
    bool closedByServer() const { return closed_.load(); }
    int requests(std::uint8_t code) const { return counts_[code].load(); }

private:
    void run() {
        std::vector<std::uint8_t> held;
        std::uint8_t buf[1024];
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0)
                continue;
            const ssize_t n = ::read(fd_, buf, sizeof buf);
            if (n <= 0) {
                closed_ = true;
                return;
            }
            held.insert(held.end(), buf, buf + n);
            while (held.size() >= 15) {
                const auto payload = protocol::requestPayloadLength(held[14]);
                const std::size_t length = 20 + payload.value_or(0);
                if (held.size() < length)
                    break;
                const std::uint8_t code = held[14];
                counts_[code]++;
                held.erase(held.begin(), held.begin() + static_cast<long>(length));
                // A gated peer holds its answer until the test opens the gate.
                while (answerGate_ != nullptr && !answerGate_->load() && !stop_)
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                if (code == protocol::READ_DEVICE_INFO && answerInfo_) {
                    protocol::DeviceInfo info{"TH-FAKE", "2.0.0", 2, protocol::kWorkLogging, 3, 1};
                    std::array<std::uint8_t, protocol::kDeviceInfoSize> block{};
                    protocol::encodeDeviceInfo(info, block);
                    std::uint8_t out[64];
                    const std::size_t len =
                        protocol::buildResponse(out, protocol::SerialNumber::fromText(serial_),
                                                protocol::responseCode(code), 1, block);
                    (void)!::write(fd_, out, len);
                }
                if (code == protocol::READ_RECORD_PARAMS && splitRecordParams_)
                    answerRecordParamsInHalves(counts_[code].load());
            }
        }
    }

    void answerRecordParamsInHalves(int request) {
        protocol::RecordParams params;
        params.logInterval = 60;
        // The settings, then capacity and records held (zero here).
        std::array<std::uint8_t, protocol::kRecordParamsSize + 8> block{};
        protocol::encodeRecordParams(params, std::span<std::uint8_t, protocol::kRecordParamsSize>(
                                                 block.data(), protocol::kRecordParamsSize));
        std::uint8_t out[256];
        const std::size_t len =
            protocol::buildResponse(out, protocol::SerialNumber::fromText(serial_),
                                    protocol::responseCode(protocol::READ_RECORD_PARAMS), 1, block);
        const std::size_t half = len / 2;
        if (request == 1)
            (void)!::write(fd_, out, half);
        else if (request == 2)
            (void)!::write(fd_, out + half, len - half);
    }

    std::string serial_;
    bool answerInfo_;
    bool splitRecordParams_;
    const std::atomic<bool>* answerGate_;
    int fd_ = -1;
    bool connected_ = false;
    std::atomic<bool> stop_{false};
    std::atomic<bool> closed_{false};
    std::array<std::atomic<int>, 256> counts_{};
    std::thread thread_;
};

class NetworkEngineTest : public test::StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        home_ = std::filesystem::temp_directory_path() /
                ("qw-net-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
        std::filesystem::create_directories(home_ / "Log");
        app_ = std::make_unique<ServerApp>(
            AppPaths::forDirectory(home_.string(), home_.string() + "/quenwick"), clock_);
        app_->database = settings;
        app_->networkPort = 0;
        net_ = std::make_unique<NetworkEngine>(EngineEnvironment::of(*app_), LostLoggerEmail);
        ASSERT_TRUE(PrepareSchema(*app_, db));
    }

    void start(bool timeSync = false) {
        app_->system.timeSync = timeSync;
        ASSERT_TRUE(InitializeNetwork(*net_));
        port_ = NetworkBoundPort(*net_);
        ASSERT_NE(port_, 0);
        app_->networkOk = true;
        app_->acceptThread = std::thread(NetworkAcceptThread, std::ref(*net_));
        // The accept thread's start-up pauses run on the manual clock; wait until they are over so
        // that from now on only the test moves time.
        ASSERT_TRUE(waitFor([&] { return clock_.tickMs() >= startTick_ + 2000; }));
    }

    void TearDown() override {
        if (app_) {
            app_->stopRequested = true;
            if (app_->acceptThread.joinable())
                app_->acceptThread.join();
            CloseNetwork(*net_);
        }
        for (auto& child : children_)
            child->stop(std::chrono::seconds(10));
        net_.reset();
        alarms_.reset();
        app_.reset();
        std::error_code ec;
        std::filesystem::remove_all(home_, ec);
        StoreTest::TearDown();
    }

    void addLogger(const std::string& sn, int commType = 1, int check = 0) {
        run("insert into `to_logger_info` "
            "(`log_sn`,`log_comm_type`,`log_check`,`log_state`,`log_refresh`,"
            "`log_name`) values ('" +
            sn + "'," + std::to_string(commType) + "," + std::to_string(check) +
            ",1,5,'Cold room')");
    }

    void simulator(const std::vector<std::string>& extra) {
        std::vector<std::string> options{"--reconnect-ms", "600000"};
        options.insert(options.end(), extra.begin(), extra.end());
        auto sim = std::make_unique<testsupport::Simulator>();
        ASSERT_TRUE(sim->startTcp("127.0.0.1:" + std::to_string(port_), {}, options));
        sim->discardOutput();
        children_.push_back(std::move(sim));
    }

    int countLog(const std::string& text) {
        int n = 0;
        for (int i = 0; i < app_->log.entryCount(); ++i) {
            const std::optional<LogEntry> e = app_->log.entryAt(i);
            if (e && e->text == text)
                ++n;
        }
        return n;
    }
    int countLogPrefix(std::string_view prefix) {
        int n = 0;
        for (int i = 0; i < app_->log.entryCount(); ++i) {
            const std::optional<LogEntry> e = app_->log.entryAt(i);
            if (e && e->text.starts_with(prefix))
                ++n;
        }
        return n;
    }
    bool waitLog(const std::string& text, int times = 1) {
        return waitFor([&] { return countLog(text) >= times; });
    }

    /// Runs fn on the network table with its lock held.
    template <typename Fn>
    auto withTable(Fn fn) {
        return net_->withTable(fn);
    }

    /// Connects n peers that never say who they are, one at a time so that the order of arrival
    /// is known; stops at the first that does not get its entry.
    void connectSilentPeers(int n, std::vector<std::unique_ptr<ScriptedPeer>>& silent) {
        for (int i = 0; i < n; ++i) {
            auto peer = std::make_unique<ScriptedPeer>(port_, "", false);
            ASSERT_TRUE(peer->connected());
            silent.push_back(std::move(peer));
            const int expected = i + 1;
            ASSERT_TRUE(waitFor([&] {
                return withTable([](DeviceTable& t) { return t.size(); }) == expected;
            })) << "peer "
                << i;
        }
    }

    /// The step the logger is at; nullopt when the table has no such logger.
    std::optional<Step> entryStep(const std::string& sn) {
        return withTable([&](DeviceTable& t) -> std::optional<Step> {
            LoggerEntry* e = t.findBySerial(sn.c_str());
            if (e == nullptr)
                return std::nullopt;
            return e->step;
        });
    }

    /// Moves time on by ms and waits until the worker has run its check for it.
    void tickCheck(std::uint32_t ms = 10001) {
        const auto before = NetworkCheckCount(*net_);
        clock_.advanceMs(ms);
        ASSERT_TRUE(waitFor([&] { return NetworkCheckCount(*net_) > before; }));
        storeSettled();
    }

    /// Waits until the store thread has run every job handed to it so far.
    void storeSettled() {
        ASSERT_TRUE(waitFor([&] { return net_->storePending() == 0; }));
    }

    long long rows(const std::string& statement) {
        const auto v = scalar(statement);
        return v ? std::stoll(*v) : -1;
    }

    static inline int counter_ = 0;
    platform::ManualClock clock_;
    const std::uint32_t startTick_ = 1000;
    std::filesystem::path home_;
    std::unique_ptr<ServerApp> app_;
    std::unique_ptr<AlarmObserver> alarms_;  ///< set by the tests that evaluate readings
    std::unique_ptr<NetworkEngine> net_;
    std::uint16_t port_ = 0;
    std::vector<std::unique_ptr<testsupport::Simulator>> children_;
};

// --- A new connection runs the whole sequence, with and without time synchronisation ---

struct SequenceCase {
    const char* name;
    bool timeSync;
    friend std::ostream& operator<<(std::ostream& os, const SequenceCase& c) {
        return os << c.name;
    }
};

class NetworkSequenceTest : public NetworkEngineTest,
                            public ::testing::WithParamInterface<SequenceCase> {};

TEST_P(NetworkSequenceTest, NewConnectionIsIdentifiedUploadedAndErased) {
    const SequenceCase& c = GetParam();
    addLogger("NS00000001");
    start(c.timeSync);
    simulator({"--sn", "NS00000001", "--records", "300"});

    ASSERT_TRUE(waitLog("127.0.0.1 connected."));
    ASSERT_TRUE(waitLog("Device: \"NS00000001\" connected!"));
    ASSERT_TRUE(waitLog("Delete success!"));
    ASSERT_TRUE(waitFor([&] { return entryStep("NS00000001") == Step::Idle; }));

    EXPECT_EQ(countLog("Async success!"), c.timeSync ? 1 : 0);
    EXPECT_EQ(countLog("Async time with device: \"NS00000001\"(1 times)..."), c.timeSync ? 1 : 0);
    EXPECT_EQ(countLog("Read device: \"NS00000001\" record parameters(1 times)..."), 1);
    EXPECT_EQ(countLog("Read device: \"NS00000001\" WIFI parameters(1 times)..."), 1);
    EXPECT_EQ(countLog("Delete device: \"NS00000001\" history record(1 times)..."), 1);
    // Two current samples: before the upload and after the erase.
    EXPECT_EQ(countLog("Read device: \"NS00000001\" current sample(1 times)..."), 2);
    storeSettled();
    EXPECT_EQ(rows("select count(*) from `to_info` where `info_sn`='NS00000001'"), 300);
    EXPECT_EQ(scalar("select `log_xinghao` from `to_logger_info` where `log_sn`='NS00000001'"),
              "TH-SIM");
    EXPECT_EQ(scalar("select `log_dervice_ip` from `to_logger_info` where `log_sn`='NS00000001'"),
              "127.0.0.1");
    EXPECT_GT(rows("select `log_info_time` from `to_logger_info` where `log_sn`='NS00000001'"), 0);
}

INSTANTIATE_TEST_SUITE_P(TimeSync, NetworkSequenceTest,
                         ::testing::Values(SequenceCase{"Off", false}, SequenceCase{"On", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(NetworkEngineTest, ProvisionalKeysCountUpAndNeverRepeat) {
    start();
    ScriptedPeer first(port_, "", false);
    ASSERT_TRUE(waitFor([&] { return withTable([](DeviceTable& t) { return t.size() == 1; }); }));
    ScriptedPeer second(port_, "", false);
    ASSERT_TRUE(waitFor([&] { return withTable([](DeviceTable& t) { return t.size() == 2; }); }));
    withTable([](DeviceTable& t) {
        // addEntry puts the newest first; keys are eight upper-case hex digits between asterisks.
        unsigned a = 0, b = 0;
        ASSERT_EQ(std::sscanf(t.head()->next->record.serialNumber, "*%08X*", &a), 1);
        ASSERT_EQ(std::sscanf(t.head()->record.serialNumber, "*%08X*", &b), 1);
        EXPECT_EQ(b, a + 1);
        EXPECT_EQ(std::strlen(t.head()->record.serialNumber), 10u);
    });
    EXPECT_TRUE(waitFor([&] { return first.requests(protocol::READ_DEVICE_INFO) == 1; }));
}

// --- Loggers the database does not know, or that refuse to identify, are sent away ---

struct RefusedCase {
    const char* name;
    int commType;  ///< -1: no row
    const char* refuse;
    friend std::ostream& operator<<(std::ostream& os, const RefusedCase& c) { return os << c.name; }
};

class NotConfiguredTest : public NetworkEngineTest,
                          public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(NotConfiguredTest, LoggerIsDisconnected) {
    const RefusedCase& c = GetParam();
    if (c.commType >= 0)
        addLogger("NC00000001", c.commType);
    start();
    std::vector<std::string> args{"--sn", "NC00000001"};
    if (c.refuse != nullptr)
        args.insert(args.end(), {"--refuse", c.refuse});
    simulator(args);
    const std::string shown = c.refuse != nullptr ? "" : "NC00000001";
    ASSERT_TRUE(waitFor([&] {
        for (int i = 0; i < app_->log.entryCount(); ++i) {
            const std::string t = app_->log.entryAt(i)->text;
            if (t.find("not configed, disconnect!") != std::string::npos &&
                t.find(shown) != std::string::npos)
                return true;
        }
        return false;
    }));
    ASSERT_TRUE(waitFor([&] { return withTable([](DeviceTable& t) { return t.size() == 0; }); }));
    EXPECT_EQ(countLog("Read device: \"NC00000001\" record parameters(1 times)..."), 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, NotConfiguredTest,
                         ::testing::Values(RefusedCase{"NoRow", -1, nullptr},
                                           RefusedCase{"SerialRow", 0, nullptr},
                                           RefusedCase{"InfoRefused", 1, "0xA1"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(NetworkEngineTest, ReconnectReplacesTheOldConnection) {
    addLogger("RC00000001");
    start();
    simulator({"--sn", "RC00000001", "--records", "10"});
    ASSERT_TRUE(waitLog("Delete success!"));
    ASSERT_TRUE(waitFor([&] { return entryStep("RC00000001") == Step::Idle; }));
    ConnectionContext* old =
        withTable([](DeviceTable& t) { return t.findBySerial("RC00000001")->connection; });

    ScriptedPeer again(port_, "RC00000001", true);
    ASSERT_TRUE(waitLog("Device: \"RC00000001\" connected!", 2));
    ASSERT_TRUE(waitFor([&] { return withTable([](DeviceTable& t) { return t.size() == 1; }); }));
    withTable([&](DeviceTable& t) {
        LoggerEntry* e = t.findBySerial("RC00000001");
        ASSERT_NE(e, nullptr);
        EXPECT_NE(e->connection, old);
        EXPECT_EQ(e->step, Step::Identify);  // the new connection goes on at the next resend
    });
    ASSERT_TRUE(waitFor([&] { return again.requests(protocol::READ_DEVICE_INFO) == 1; }));
    tickCheck();
    EXPECT_TRUE(waitFor([&] { return again.requests(protocol::READ_DEVICE_INFO) == 2; }));
}

TEST_F(NetworkEngineTest, ThirdRefusalRemovesTheLogger) {
    addLogger("RF00000001");
    start();
    simulator({"--sn", "RF00000001", "--refuse", "0xB1"});
    ASSERT_TRUE(waitLog("Read refused!"));
    EXPECT_EQ(entryStep("RF00000001"), Step::ReadRecordParams);
    tickCheck();  // the first silence after a response is not counted; the resend is refused again
    ASSERT_TRUE(waitLog("Read refused!", 2));
    tickCheck();  // counted silence, then the third refusal
    ASSERT_TRUE(waitFor([&] { return withTable([](DeviceTable& t) { return t.size() == 0; }); }));
    // Removal at the refusal limit is silent: no disconnect line, no refusal line for the last one.
    EXPECT_EQ(countLog("Read refused!"), 2);
    EXPECT_EQ(countLog("Device: \"RF00000001\" disconnect!"), 0);
}

TEST_F(NetworkEngineTest, SilentLoggerIsLostAtSixthCheckAndDeadAtEleventh) {
    addLogger("SL00000001");
    run("insert into `to_area` (`area_name`,`area_group`) values ('Store', (select `log_id` from "
        "`to_logger_info` where `log_sn`='SL00000001'))");
    run("insert into `to_admin` (`a_name`,`a_moble`,`a_email`,`a_group`) values "
        "('Ann','1','ann@example.org','1')");
    start();
    ScriptedPeer peer(port_, "SL00000001", true);
    ASSERT_TRUE(waitFor([&] { return entryStep("SL00000001") == Step::ReadRecordParams; }));
    run("update `to_logger_info` set `log_info_time`=123 where `log_sn`='SL00000001'");
    const std::string emails =
        "select count(*) from `to_alarm_email` where `alarm_log_sn`='SL00000001'";

    for (int check = 1; check <= 11; ++check) {
        SCOPED_TRACE(check);
        tickCheck();
        const int expected = check <= 1 ? 0 : check - 1;
        EXPECT_EQ(
            withTable([](DeviceTable& t) { return t.findBySerial("SL00000001")->retryCount; }),
            expected);
        EXPECT_EQ(rows(emails), check < 6 ? 0 : 1);
        EXPECT_EQ(countLog("Device: \"SL00000001\" dead!"), check < 11 ? 0 : 1);
        // One request at the start and one resend per check, except at the dead report.
        const int sent = 1 + std::min(check, 10);
        EXPECT_TRUE(
            waitFor([&] { return peer.requests(protocol::READ_RECORD_PARAMS) == sent; }, 3s));
    }
    EXPECT_EQ(rows("select `log_info_time` from `to_logger_info` where `log_sn`='SL00000001'"), 0);
    EXPECT_EQ(
        scalar(
            "select `alarm_description` from `to_alarm_email` where `alarm_log_sn`='SL00000001'"),
        "Quenwick [SL00000001] Lost");
    tickCheck();  // resends go on after the dead report, the connection stays
    EXPECT_TRUE(waitFor([&] { return peer.requests(protocol::READ_RECORD_PARAMS) == 12; }, 3s));
    EXPECT_FALSE(peer.closedByServer());
}

// A logger that falls silent while the database is away gets its "Lost" mail and, at its dead
// report, its offline mark all the same: both wait for the database and are written once it is
// back.
TEST_F(NetworkEngineTest, ALoggerLostDuringAnOutageGetsItsMailAndOfflineMarkAfterwards) {
    addLogger("OL00000001");
    run("insert into `to_area` (`area_name`,`area_group`) values ('Store', (select `log_id` from "
        "`to_logger_info` where `log_sn`='OL00000001'))");
    run("insert into `to_admin` (`a_name`,`a_moble`,`a_email`,`a_group`) values "
        "('Ann','1','ann@example.org','1')");
    test::DbProxy proxy(settings.port);
    ASSERT_NE(proxy.port(), 0);
    app_->database.port = proxy.port();
    start();
    ScriptedPeer peer(port_, "OL00000001", true);
    ASSERT_TRUE(waitFor([&] { return entryStep("OL00000001") == Step::ReadRecordParams; }));
    run("update `to_logger_info` set `log_info_time`=123 where `log_sn`='OL00000001'");
    const std::string emails =
        "select count(*) from `to_alarm_email` where `alarm_log_sn`='OL00000001'";

    proxy.block();
    for (int check = 1; check <= 11; ++check)
        tickCheck();
    EXPECT_EQ(countLog("Device: \"OL00000001\" dead!"), 1);
    EXPECT_EQ(rows(emails), 0);
    EXPECT_EQ(net_->heldRows(), 1u) << "the lost mail waits for the database";
    EXPECT_GE(net_->heldWrites(), 2u);

    proxy.unblock();
    for (int second = 0; second < 3; ++second)
        tickCheck(1001);
    EXPECT_TRUE(waitFor([&] { return net_->heldWrites() == 0; }));
    EXPECT_EQ(rows(emails), 1);
    EXPECT_EQ(
        scalar(
            "select `alarm_description` from `to_alarm_email` where `alarm_log_sn`='OL00000001'"),
        "Quenwick [OL00000001] Lost");
    EXPECT_EQ(rows("select `log_info_time` from `to_logger_info` where `log_sn`='OL00000001'"), 0);
}

// A look-up of the logger's row that fails (a table away, a database restarting) is no verdict:
// the logger stays connected and is looked up again; only a missing row refuses it.
TEST_F(NetworkEngineTest, AFailedIdentityLookUpKeepsTheLoggerConnected) {
    addLogger("ID00000001");
    run("rename table `to_logger_info` to `to_logger_info_away`");
    start();
    ScriptedPeer peer(port_, "ID00000001", true);
    ASSERT_TRUE(waitFor([&] { return peer.requests(protocol::READ_DEVICE_INFO) >= 1; }));
    tickCheck(1001);
    EXPECT_EQ(countLog("Device: \"ID00000001\" not configed, disconnect!"), 0);
    EXPECT_FALSE(peer.closedByServer());

    run("rename table `to_logger_info_away` to `to_logger_info`");
    tickCheck();  // the resend asks again, and the look-up now finds the row
    EXPECT_TRUE(waitFor([&] { return entryStep("ID00000001") == Step::ReadRecordParams; }));
    EXPECT_FALSE(peer.closedByServer());
    EXPECT_EQ(countLog("Device: \"ID00000001\" not configed, disconnect!"), 0);
}

TEST_F(NetworkEngineTest, ACurrentSampleOutOfLimitsQueuesItsAlarmOnce) {
    addLogger("AL00000001");
    run("insert into `to_area` (`area_name`,`area_group`) values ('Lab',"
        "(select `log_id` from `to_logger_info` limit 1))");
    // Not started, so the decoder has no observer of its own: only the engine's call, made once
    // the table lock is released, evaluates the reading.
    alarms_ = std::make_unique<AlarmObserver>(*app_);
    net_ = std::make_unique<NetworkEngine>(EngineEnvironment::of(*app_, alarms_.get()),
                                           LostLoggerEmail);
    start();
    // The logger's own limits for channel 1 are -10.0~40.0.
    simulator({"--sn", "AL00000001", "--records", "1", "--values", "450,500"});
    ASSERT_TRUE(waitLog("Device [AL00000001] Sensor Alarm"));
    auto alarmBits = [&] {
        return withTable([](DeviceTable& t) {
            LoggerEntry* e = t.findBySerial("AL00000001");
            return e != nullptr ? e->record.alarmBits : -1;
        });
    };
    ASSERT_TRUE(waitFor([&] { return alarmBits() == CHANNEL_HIGH; }));
    EXPECT_TRUE(app_->alarmActive.load());
    ASSERT_TRUE(waitFor([&] { return entryStep("AL00000001") == Step::Idle; }));
    storeSettled();
    EXPECT_EQ(rows("select count(*) from `to_alarm_email`"), 1);
    EXPECT_EQ(scalar("select `alarm_description` from `to_alarm_email`"),
              "Quenwick SIM-AL00000001(AL00000001) Sensor Alarm");

    // The next reading is still in alarm: the state kept in the entry means no second row.
    const int samples = countLog("Read success!");
    for (int i = 0; i < 6; ++i)
        tickCheck(1001);
    ASSERT_TRUE(waitLog("Read success!", samples + 1));
    ASSERT_TRUE(waitFor([&] { return entryStep("AL00000001") == Step::Idle; }));
    storeSettled();
    EXPECT_EQ(countLog("Device [AL00000001] Sensor Alarm"), 1);
    EXPECT_EQ(rows("select count(*) from `to_alarm_email`"), 1);
    EXPECT_EQ(alarmBits(), CHANNEL_HIGH);
}

TEST_F(NetworkEngineTest, FailedStoreKeepsTheHistoryForTheNextUpload) {
    addLogger("DL00000001");
    app_->recordPeriod = 2;
    // The database refuses the logger's history (readings from before the test) but takes the
    // current readings: the uploads fail while the record periods go on.
    const std::time_t testStart = std::time(nullptr);
    run("create trigger `refuse_history` before insert on `to_info` for each row begin if "
        "new.`info_time`<" +
        std::to_string(testStart) +
        " then signal sqlstate 'HY000' set mysql_errno=1366, message_text='refused'; end if; "
        "end");
    start();
    simulator({"--sn", "DL00000001", "--records", "200"});
    ASSERT_TRUE(waitLog("DL00000001: store failed, history kept!"));
    ASSERT_TRUE(waitFor([&] { return entryStep("DL00000001") == Step::Idle; }));
    EXPECT_EQ(countLog("Delete device: \"DL00000001\" history record(1 times)..."), 0);
    EXPECT_TRUE(
        withTable([](DeviceTable& t) { return t.findBySerial("DL00000001")->uploadPending; }));
    // The entry holds the current reading taken before the upload, not the failed package: the
    // record periods go on storing it until the upload succeeds.
    const auto held = withTable([](DeviceTable& t) {
        const LoggerEntry* e = t.findBySerial("DL00000001");
        return std::make_pair(
            e->record.sampleCount,
            e->record.sampleCount == 1 && e->record.sampleBuffer[0].time == e->currentReading.time);
    });
    EXPECT_EQ(held.first, 1);
    EXPECT_TRUE(held.second);
    for (int second = 0; second < 12; ++second)
        tickCheck(1001);
    EXPECT_GE(countLog("DL00000001: store failed, history kept!"), 2) << "uploads went on failing";
    const auto stored = [&](const std::string& where) {
        return rows("select count(*) from `to_info` where `info_sn`='DL00000001' and " + where);
    };
    EXPECT_EQ(stored("`info_time`<" + std::to_string(testStart)), 0);
    EXPECT_GE(stored("`info_time`>=" + std::to_string(testStart)), 3)
        << "record periods stored the current reading while the uploads failed";

    run("drop trigger `refuse_history`");
    tickCheck(6001);  // past the poll interval: the next current sample uploads again
    ASSERT_TRUE(waitLog("Delete success!"));
    storeSettled();
    // Every uploaded reading once: all but the newest record, which the simulator stamps at its
    // own start, fall before testStart.
    EXPECT_EQ(stored("`info_time`<" + std::to_string(testStart)), 199);
}

TEST_F(NetworkEngineTest, AnUploadThatFailedMidwayStoresEachReadingOnce) {
    addLogger("MW00000001");
    // The database takes the first packages and then refuses: the upload fails midway.
    run("create trigger `fail_midway` before insert on `to_info` for each row begin "
        "if (select count(*) from `to_info`) >= 100 then "
        "signal sqlstate '45000' set message_text = 'full'; end if; end");
    start();
    simulator({"--sn", "MW00000001", "--records", "300"});
    ASSERT_TRUE(waitLog("MW00000001: store failed, history kept!"));
    ASSERT_TRUE(waitFor([&] { return entryStep("MW00000001") == Step::Idle; }));
    const long long partial = rows("select count(*) from `to_info`");
    ASSERT_GT(partial, 0);
    ASSERT_LT(partial, 300);

    run("drop trigger `fail_midway`");
    tickCheck(6001);  // the next current sample uploads the whole memory again
    ASSERT_TRUE(waitLog("Delete success!"));
    storeSettled();
    EXPECT_EQ(rows("select count(*) from `to_info` where `info_sn`='MW00000001'"), 300);
    EXPECT_EQ(rows("select count(distinct `info_time`) from `to_info`"), 300);
}

TEST_F(NetworkEngineTest, UnidentifiedConnectionsAreBounded) {
    constexpr int kBound = 64;  // small, so that the test can reach it
    net_->maxUnidentified = kBound;
    start();
    std::vector<std::unique_ptr<ScriptedPeer>> quiet;
    for (int i = 0; i < kBound; ++i) {
        quiet.push_back(std::make_unique<ScriptedPeer>(port_, "", false));
        ASSERT_TRUE(quiet.back()->connected());
    }
    ASSERT_TRUE(
        waitFor([&] { return withTable([](DeviceTable& t) { return t.size(); }) == kBound; }));
    ScriptedPeer extra(port_, "", false);
    ASSERT_TRUE(waitFor([&] { return extra.closedByServer(); }));
    EXPECT_EQ(countLog("127.0.0.1 too many unidentified connections, closed!"), 1);

    // An identified logger no longer counts, so the slot is free again.
    addLogger("UB00000001");
    quiet.pop_back();
    ASSERT_TRUE(
        waitFor([&] { return withTable([](DeviceTable& t) { return t.size(); }) == kBound - 1; }));
    ScriptedPeer logger(port_, "UB00000001", true);
    ASSERT_TRUE(waitFor([&] { return entryStep("UB00000001") == Step::ReadRecordParams; }));
    ScriptedPeer another(port_, "", false);
    EXPECT_TRUE(
        waitFor([&] { return withTable([](DeviceTable& t) { return t.size(); }) == kBound + 1; }));
    EXPECT_FALSE(another.closedByServer());
}

TEST_F(NetworkEngineTest, LoggersThatConnectTogetherAreAllServed) {
    // A site's power returns: every logger connects in the same moment, and all of them are
    // connected before the first has answered who it is.
    constexpr int kLoggers = 200;
    std::string values;
    std::vector<std::string> serials;
    for (int i = 0; i < kLoggers; ++i) {
        char sn[16];
        std::snprintf(sn, sizeof sn, "BU%08d", i);
        serials.push_back(sn);
        values += std::string(i ? "," : "") + "('" + sn + "',1,0,1,3600)";
    }
    run("insert into `to_logger_info` (`log_sn`,`log_comm_type`,`log_check`,`log_state`,"
        "`log_refresh`) values " +
        values);
    start();
    std::atomic<bool> answer{false};
    std::vector<std::unique_ptr<ScriptedPeer>> loggers;
    for (const std::string& sn : serials) {
        loggers.push_back(std::make_unique<ScriptedPeer>(port_, sn, true, false, &answer));
        ASSERT_TRUE(loggers.back()->connected());
    }
    ASSERT_TRUE(waitFor(
        [&] { return withTable([](DeviceTable& t) { return t.size(); }) == kLoggers; }, 30s));
    answer = true;
    ASSERT_TRUE(waitFor(
        [&] {
            return withTable([](DeviceTable& t) {
                       int identified = 0;
                       for (LoggerEntry* e = t.head(); e != nullptr; e = e->next)
                           identified += isProvisionalKey(e->record.serialNumber) ? 0 : 1;
                       return identified;
                   }) == kLoggers;
        },
        60s));
    EXPECT_EQ(net_->pool.closedByServer.load(), 0u);
    EXPECT_EQ(countLog("127.0.0.1 too many unidentified connections, closed!"), 0);
    for (const auto& logger : loggers)
        EXPECT_FALSE(logger->closedByServer());
}

// Under ThreadSanitizer the sanitizer's own memory hides the engine's: the crowd's memory is
// not weighed there.
#if defined(__SANITIZE_THREAD__)
#define QUENWICK_TEST_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QUENWICK_TEST_TSAN 1
#endif
#endif

/// Lets the process hold `files` descriptors; false when its hard limit is lower.
bool allowDescriptors(rlim_t files) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return false;
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur >= files)
        return true;
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < files)
        return false;
    limit.rlim_cur = files;
    return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

/// A connected loopback socket, or -1.
int connectTo(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

#ifndef QUENWICK_TEST_TSAN
/// Bytes the process's allocator has handed out and not taken back, every arena and the blocks
/// it maps on its own included.
std::size_t heapInUse() {
    const struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
}
#endif

// Drill: a crowd on the port (1,000 peers sending garbage, 1,000 silent ones, a flood of
// connections that open and close at once) beside 20 honest loggers. The honest ones are
// identified, uploaded and then asked for a reading at every poll interval while the crowd holds
// its connections; one that connects in the middle of it is served too; the crowd costs bounded
// memory and is gone after the identification deadline; no honest logger is closed.
TEST_F(NetworkEngineTest, HostileCrowdBesideHonestLoggers) {
    constexpr int kHonest = 20;
    constexpr int kGarbage = 1000, kSilent = 1000, kFlood = 2000;
    constexpr int kPollSeconds = 5;
    // Both ends of every connection are in this process, and the flood adds some in passing.
    ASSERT_TRUE(allowDescriptors(2 * (kGarbage + kSilent + kHonest) + 1024))
        << "raise the hard limit of open files";
    std::string values;
    std::vector<std::string> honest;
    std::vector<std::string> args{"--records", "10"};
    for (int i = 0; i <= kHonest; ++i) {
        char sn[16];
        std::snprintf(sn, sizeof sn, "HC%08d", i);
        values +=
            std::string(i ? "," : "") + "('" + sn + "',1,0,1," + std::to_string(kPollSeconds) + ")";
        if (i < kHonest) {
            honest.push_back(sn);
            args.insert(args.end(), {"--sn", sn});
        }
    }
    run("insert into `to_logger_info` (`log_sn`,`log_comm_type`,`log_check`,`log_state`,"
        "`log_refresh`) values " +
        values);
    start();
#ifndef QUENWICK_TEST_TSAN
    const std::size_t heapBefore = heapInUse();
#endif

    std::vector<std::uint8_t> noise(1024);
    auto sendNoise = [&](int fd, int seed) {
        for (std::size_t b = 0; b < noise.size(); ++b)
            noise[b] = static_cast<std::uint8_t>(b * 37 + static_cast<std::size_t>(seed));
        (void)!::send(fd, noise.data(), noise.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    };
    std::vector<int> garbage, silent;
    for (int i = 0; i < kGarbage; ++i) {
        garbage.push_back(connectTo(port_));
        ASSERT_GE(garbage.back(), 0);
        sendNoise(garbage.back(), i);
    }
    for (int i = 0; i < kSilent; ++i) {
        silent.push_back(connectTo(port_));
        ASSERT_GE(silent.back(), 0);
    }
    auto tableSize = [&] { return withTable([](DeviceTable& t) { return t.size(); }); };
    ASSERT_TRUE(waitFor([&] { return tableSize() == kGarbage + kSilent; }, 60s));

    // The honest loggers connect during the flood.
    std::atomic<int> flooded{0};
    std::thread flood([&] {
        for (int i = 0; i < kFlood; ++i) {
            const int fd = connectTo(port_);
            if (fd >= 0) {
                ::close(fd);
                ++flooded;
            }
        }
    });
    simulator(args);
    auto honestWhere = [&](const std::function<bool(const LoggerEntry&)>& test) {
        return withTable([&](DeviceTable& t) {
            int n = 0;
            for (const std::string& sn : honest) {
                const LoggerEntry* e = t.findBySerial(sn.c_str());
                n += e != nullptr && test(*e) ? 1 : 0;
            }
            return n;
        });
    };
    EXPECT_TRUE(waitFor(
        [&] {
            return honestWhere([](const LoggerEntry& e) { return e.step == Step::Idle; }) ==
                       kHonest &&
                   rows("select count(*) from `to_info`") == 10 * kHonest;
        },
        60s));
    flood.join();
    EXPECT_EQ(flooded.load(), kFlood);
    // The flood's connections are gone; the crowd still holds all of its own.
    EXPECT_TRUE(waitFor([&] { return tableSize() == kGarbage + kSilent + kHonest; }, 30s));
#ifndef QUENWICK_TEST_TSAN
    const std::size_t heapWithCrowd = heapInUse();
    RecordProperty("heap_bytes_per_connection",
                   std::to_string((heapWithCrowd - std::min(heapWithCrowd, heapBefore)) /
                                  static_cast<std::size_t>(kGarbage + kSilent + kHonest)));
    EXPECT_LT(heapWithCrowd - std::min(heapWithCrowd, heapBefore),
              static_cast<std::size_t>(kGarbage + kSilent + kHonest) * 10000u)
        << "more than 10 KB per connection";
#endif

    // One more honest logger while the crowd still holds its connections.
    ScriptedPeer late(port_, "HC00000020", true);
    EXPECT_TRUE(waitFor([&] { return entryStep("HC00000020") == Step::ReadRecordParams; }));

    // The honest loggers keep their cadence beside the crowd, which sends more garbage.
    for (int cycle = 0; cycle < 3; ++cycle) {
        for (int i = 0; i < kGarbage; ++i)
            sendNoise(garbage[static_cast<std::size_t>(i)], cycle * 7 + i);
        const std::time_t cycleStart = clock_.now();
        for (int second = 0; second <= kPollSeconds; ++second)
            tickCheck(1001);
        EXPECT_TRUE(waitFor([&] {
            return honestWhere([&](const LoggerEntry& e) {
                       return e.step == Step::Idle && e.lastSampleTime > cycleStart;
                   }) == kHonest;
        })) << "cycle "
            << cycle;
    }
    EXPECT_EQ(net_->pool.closedByServer.load(), 0u);

    for (int check = 0; check < 2; ++check)
        tickCheck();  // past the identification deadline
    EXPECT_TRUE(waitFor([&] { return tableSize() == kHonest + 1; }));
    // Every one of the crowd was closed by the server, none of the honest loggers.
    EXPECT_EQ(net_->pool.closedByServer.load(), static_cast<std::uint64_t>(kGarbage + kSilent));
    EXPECT_FALSE(late.closedByServer());
    EXPECT_EQ(honestWhere([](const LoggerEntry& e) { return e.connection != nullptr; }), kHonest);
    for (int fd : garbage)
        ::close(fd);
    for (int fd : silent)
        ::close(fd);
}

// A flood of connections from one address that open and close at once: the first few are
// logged line by line, the rest are summed up in one line at the minute's end, and an honest
// logger from the same address still gets its own lines.
TEST_F(NetworkEngineTest, AConnectFloodFromOneAddressIsSummedUpOnceAMinute) {
    constexpr int kFlood = 50;
    addLogger("SU00000001");
    start();
    for (int i = 0; i < kFlood; ++i) {
        const int fd = connectTo(port_);
        ASSERT_GE(fd, 0);
        ::close(fd);
    }
    ASSERT_TRUE(waitFor([&] {
        return net_->pool.closedByServer.load() == 0 && countLog("127.0.0.1 connected.") == 3 &&
               withTable([](DeviceTable& t) { return t.size(); }) == 0;
    }));
    ScriptedPeer logger(port_, "SU00000001", true);
    ASSERT_TRUE(waitFor([&] { return entryStep("SU00000001") == Step::ReadRecordParams; }));
    EXPECT_EQ(countLog("Device: \"SU00000001\" connected!"), 1);
    tickCheck(60001);
    const std::string summary = std::to_string(kFlood - kFullLogConnectionsPerMinute) +
                                " connections from 127.0.0.1 closed in the last minute";
    EXPECT_TRUE(waitLog(summary));
    EXPECT_EQ(countLog("127.0.0.1 connected."), kFullLogConnectionsPerMinute);
    // A close that races the server's first request reaches it as a reset ("lost!").
    int closeLines = 0;
    for (int i = 0; i < app_->log.entryCount(); ++i) {
        const std::optional<LogEntry> e = app_->log.entryAt(i);
        closeLines +=
            e && (e->text.ends_with("\" disconnect!") || e->text.ends_with("\" lost!")) ? 1 : 0;
    }
    EXPECT_EQ(closeLines, kFullLogConnectionsPerMinute);
    // A new minute starts afresh: the next connection is logged again.
    tickCheck(60001);
    EXPECT_EQ(countLog(summary), 1);
    const int fd = connectTo(port_);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(waitLog("127.0.0.1 connected.", kFullLogConnectionsPerMinute + 1));
    ::close(fd);
}

TEST_F(NetworkEngineTest, APeerThatDoesNotIdentifyIsClosedAtTheDeadline) {
    start();
    ScriptedPeer silent(port_, "", false);
    ASSERT_TRUE(waitFor([&] { return withTable([](DeviceTable& t) { return t.size() == 1; }); }));
    tickCheck();
    tickCheck();
    EXPECT_FALSE(silent.closedByServer());
    tickCheck();  // past 30 s without a serial number
    EXPECT_TRUE(waitFor([&] { return silent.closedByServer(); }));
    EXPECT_EQ(withTable([](DeviceTable& t) { return t.size(); }), 0);
    EXPECT_EQ(net_->pool.closedByServer.load(), 1u);
}

TEST_F(NetworkEngineTest, SettingsEditedInTheDatabaseAreWrittenWhenTheLoggerIsIdle) {
    addLogger("ST00000001");
    start();
    simulator({"--sn", "ST00000001", "--records", "10"});
    ASSERT_TRUE(waitLog("Delete success!"));
    ASSERT_TRUE(waitFor([&] { return entryStep("ST00000001") == Step::Idle; }));
    run("update `to_logger_info` set `log_check`=1,`log_onehigh`=345 where `log_sn`='ST00000001'");

    tickCheck(1001);  // idle and due: a current sample comes first
    ASSERT_TRUE(waitFor([&] { return entryStep("ST00000001") == Step::Idle; }));
    tickCheck(1001);  // then the reading is stored at the record period
    EXPECT_EQ(countLog("Write device: \"ST00000001\" record parameters(1 times)..."), 0);
    tickCheck(1001);  // neither due: the settings check finds log_check set
    ASSERT_TRUE(waitLog("Write device: \"ST00000001\" WIFI parameters(1 times)..."));
    ASSERT_TRUE(waitFor([&] { return entryStep("ST00000001") == Step::Idle; }));
    EXPECT_EQ(countLog("Write device: \"ST00000001\" record parameters(1 times)..."), 1);
    storeSettled();
    EXPECT_EQ(scalar("select `log_check` from `to_logger_info` where `log_sn`='ST00000001'"), "0");
    // Read back from the logger after the write.
    EXPECT_EQ(scalar("select `log_onehigh` from `to_logger_info` where `log_sn`='ST00000001'"),
              "345");
    EXPECT_EQ(
        withTable([](DeviceTable& t) { return t.findBySerial("ST00000001")->settingsChanged; }),
        false);
}

TEST_F(NetworkEngineTest, PeerCloseDisconnectsAndMarksOffline) {
    addLogger("PC00000001");
    start();
    {
        ScriptedPeer peer(port_, "PC00000001", true);
        ASSERT_TRUE(waitFor([&] { return entryStep("PC00000001") == Step::ReadRecordParams; }));
        // Closed with the request read: unread bytes would make the close a reset ("lost!").
        ASSERT_TRUE(waitFor([&] { return peer.requests(protocol::READ_RECORD_PARAMS) > 0; }));
        run("update `to_logger_info` set `log_info_time`=123 where `log_sn`='PC00000001'");
    }
    ASSERT_TRUE(waitLog("Device: \"PC00000001\" disconnect!"));
    EXPECT_EQ(countLog("Device: \"PC00000001\" receive fail!"), 1);
    EXPECT_TRUE(waitFor([&] { return withTable([](DeviceTable& t) { return t.size() == 0; }); }));
    // Marked offline by the store thread, after the disconnect.
    EXPECT_TRUE(waitFor([&] {
        return rows("select `log_info_time` from `to_logger_info` where `log_sn`='PC00000001'") ==
               0;
    }));
}

TEST_F(NetworkEngineTest, AnIdentifiedLoggerIsHeldByThisServerUntilItsConnectionEnds) {
    addLogger("HD00000001");
    addLogger("HD00000002");
    start();
    const std::string self = app_->serverName;
    ASSERT_FALSE(self.empty());
    auto holder = [&](const char* serial) {
        return scalar(
                   std::string("select `server_name` from `to_server_holding` where `log_sn`='") +
                   serial + "'")
            .value_or("none");
    };
    {
        ScriptedPeer first(port_, "HD00000001", true);
        ScriptedPeer second(port_, "HD00000002", true);
        ScriptedPeer stranger(port_, "HD00000009", true);  // no row: not one of ours
        // Closed with the request read: unread bytes would make the close a reset.
        ASSERT_TRUE(waitFor([&] {
            return first.requests(protocol::READ_RECORD_PARAMS) > 0 &&
                   second.requests(protocol::READ_RECORD_PARAMS) > 0;
        }));
        storeSettled();
        EXPECT_EQ(holder("HD00000001"), self);
        EXPECT_EQ(holder("HD00000002"), self);
        EXPECT_EQ(holder("HD00000009"), "none");
        // The second logger's connection was re-balanced to another server, which holds it now.
        run("replace into `to_server_holding` (`log_sn`,`server_name`) values "
            "('HD00000002','south')");
    }
    ASSERT_TRUE(waitLog("Device: \"HD00000001\" disconnect!"));
    ASSERT_TRUE(waitLog("Device: \"HD00000002\" disconnect!"));
    EXPECT_TRUE(waitFor([&] { return holder("HD00000001") == "none"; }))
        << "this server's holding goes with the connection";
    storeSettled();
    EXPECT_EQ(holder("HD00000002"), "south") << "another server's holding stays";
}

TEST_F(NetworkEngineTest, AResponseSplitAcrossAResendIsStillTaken) {
    addLogger("SP00000001");
    start();
    ScriptedPeer peer(port_, "SP00000001", true, true);
    ASSERT_TRUE(waitFor([&] { return peer.requests(protocol::READ_RECORD_PARAMS) == 1; }));
    tickCheck();  // the resend; the rest of the answer follows it
    ASSERT_TRUE(waitFor([&] { return peer.requests(protocol::READ_RECORD_PARAMS) == 2; }));
    EXPECT_TRUE(waitLog("Read success!"));
    EXPECT_TRUE(waitFor([&] { return entryStep("SP00000001") != Step::ReadRecordParams; }));
}

// A store far behind the loggers paces them: the answer that completes here is taken, but the
// next request waits until the writes of that answer are through; then it goes at once, with the
// record settings already in the database.
TEST_F(NetworkEngineTest, ALoggerWaitsForItsWritesWhileTheStoreIsFarBehind) {
    addLogger("SP00000002");
    start();
    ScriptedPeer peer(port_, "SP00000002", true, true);
    ASSERT_TRUE(waitFor([&] { return peer.requests(protocol::READ_RECORD_PARAMS) == 1; }));
    StoreQueue& store = net_->storeFor("SP00000002");
    test::StoreGate gate(store);
    ASSERT_TRUE(gate.blocked());
    for (int i = 0; i < 1000; ++i)
        store.postNotice([] {});
    const auto before = NetworkCheckCount(*net_);
    clock_.advanceMs(10001);  // the resend; the rest of the answer follows it
    ASSERT_TRUE(waitFor([&] { return NetworkCheckCount(*net_) > before; }));
    ASSERT_TRUE(waitFor([&] { return peer.requests(protocol::READ_RECORD_PARAMS) == 2; }));
    ASSERT_TRUE(waitFor([&] {
        return withTable([](DeviceTable& t) { return t.findBySerial("SP00000002")->storeBusy; });
    })) << "the answer is taken, the next request waits";
    EXPECT_EQ(peer.requests(protocol::READ_WIRELESS_PARAMS), 0);

    gate.open();
    ASSERT_TRUE(waitFor([&] { return peer.requests(protocol::READ_WIRELESS_PARAMS) == 1; }));
    EXPECT_EQ(rows("select `log_record` from `to_logger_info` where `log_sn`='SP00000002'"), 60)
        << "the record settings were written before the next request went";
}

TEST_F(NetworkEngineTest, TheLostMailShowsTheSerialNumberAsText) {
    const std::string sn = "SN<b>0001>";
    addLogger(sn);
    run("insert into `to_area` (`area_name`,`area_group`) values ('Store', (select `log_id` from "
        "`to_logger_info` where `log_sn`='" +
        db.escape(sn).value() + "'))");
    run("insert into `to_admin` (`a_name`,`a_moble`,`a_email`,`a_group`) values "
        "('Ann','1','ann@example.org','1')");
    start();
    ScriptedPeer peer(port_, sn, true);
    ASSERT_TRUE(waitFor([&] { return entryStep(sn) == Step::ReadRecordParams; }));
    for (int check = 1; check <= 6; ++check)
        tickCheck();
    const auto body = scalar("select `alarm_email_content` from `to_alarm_email`");
    ASSERT_TRUE(body.has_value());
    EXPECT_NE(body->find("[<strong>SN&lt;b&gt;0001&gt;</strong>] Lost!"), std::string::npos)
        << *body;
    EXPECT_EQ(body->find("<b>"), std::string::npos);
}

TEST_F(NetworkEngineTest, EveryDeadPeerIsRemovedInTheSamePassAndTheRestAreChecked) {
    addLogger("DP00000001");
    start();
    // The logger connects first, so that the pass meets the three newer silent peers before it.
    ScriptedPeer logger(port_, "DP00000001", true);
    ASSERT_TRUE(waitFor([&] { return entryStep("DP00000001") == Step::ReadRecordParams; }));
    std::vector<std::unique_ptr<ScriptedPeer>> silent;
    for (int i = 0; i < 3; ++i) {
        silent.push_back(std::make_unique<ScriptedPeer>(port_, "", false));
        ASSERT_TRUE(silent.back()->connected());
    }
    ASSERT_TRUE(waitFor([&] { return withTable([](DeviceTable& t) { return t.size() == 4; }); }));
    const bool loggerLast = withTable([](DeviceTable& t) {
        const LoggerEntry* last = t.head();
        while (last != nullptr && last->next != nullptr)
            last = last->next;
        return last != nullptr && std::string_view(last->record.serialNumber) == "DP00000001";
    });
    ASSERT_TRUE(loggerLast) << "the pass must remove the peers before the logger's turn";
    for (int check = 1; check <= 2; ++check)
        tickCheck();
    EXPECT_EQ(withTable([](DeviceTable& t) { return t.size(); }), 4);
    tickCheck();  // past the identification deadline of all three
    // That one pass removed every dead peer; none waits for another pass.
    EXPECT_EQ(withTable([](DeviceTable& t) { return t.size(); }), 1);
    for (const auto& peer : silent)
        EXPECT_TRUE(waitFor([&] { return peer->closedByServer(); }));
    // The logger behind them got its resend in that pass too: the first request and one resend
    // in each of the three passes.
    EXPECT_TRUE(waitFor([&] { return logger.requests(protocol::READ_RECORD_PARAMS) == 4; }, 3s));
    EXPECT_EQ(logger.requests(protocol::READ_RECORD_PARAMS), 4);
}

// A peer that tells a serial number while the database cannot judge it (an outage, or a forged
// number the server cannot look up) has no verdict: it is still closed at the identification
// deadline and gives its unidentified slot back.
TEST_F(NetworkEngineTest, AToldSerialWithoutAVerdictIsClosedAtTheDeadline) {
    addLogger("FG00000001");
    app_->database.port = testsupport::freeLoopbackPort();  // nothing answers there
    app_->database.host = "127.0.0.1";
    net_->maxUnidentified = 1;
    start();
    ScriptedPeer forged(port_, "FG00000001", true);
    ASSERT_TRUE(forged.connected());
    ASSERT_TRUE(waitFor([&] { return forged.requests(protocol::READ_DEVICE_INFO) >= 1; }));
    ASSERT_TRUE(waitFor([&] { return entryStep("FG00000001").has_value(); }));
    // It still holds the one unidentified slot: a second peer is refused.
    ScriptedPeer second(port_, "", false);
    EXPECT_TRUE(waitFor([&] { return second.closedByServer(); }));
    for (int check = 0; check < 3; ++check)
        tickCheck();  // past the identification deadline
    EXPECT_TRUE(waitFor([&] { return forged.closedByServer(); }));
    EXPECT_EQ(withTable([](DeviceTable& t) { return t.size(); }), 0);
    ScriptedPeer third(port_, "", false);
    EXPECT_TRUE(waitFor([&] { return withTable([](DeviceTable& t) { return t.size(); }) == 1; }));
    EXPECT_FALSE(third.closedByServer());
}

// With every descriptor the server may use for connections taken by peers that have not told who
// they are, a logger in the backlog is still served: the oldest unidentified peer makes room.
TEST_F(NetworkEngineTest, AtTheDescriptorBoundTheOldestUnidentifiedPeerIsShed) {
    constexpr int kBound = 8;
    net_->maxConnections = kBound;
    addLogger("SH00000001");
    start();
    std::vector<std::unique_ptr<ScriptedPeer>> silent;
    connectSilentPeers(kBound, silent);
    ASSERT_EQ(silent.size(), static_cast<std::size_t>(kBound));
    ScriptedPeer logger(port_, "SH00000001", true);
    ASSERT_TRUE(logger.connected());
    EXPECT_TRUE(waitFor([&] { return entryStep("SH00000001") == Step::ReadRecordParams; }));
    EXPECT_TRUE(waitFor([&] { return silent.front()->closedByServer(); }));
    for (std::size_t i = 1; i < silent.size(); ++i)
        EXPECT_FALSE(silent[i]->closedByServer()) << "peer " << i;
    EXPECT_EQ(withTable([](DeviceTable& t) { return t.size(); }), kBound);
    EXPECT_EQ(net_->pool.closedByServer.load(), 1u);
}

/// Takes every descriptor the process may still open and lowers its limit to those it holds, so
/// that the next socket or accept fails with EMFILE until one is closed; gives all back at the end.
class DescriptorsExhausted {
public:
    DescriptorsExhausted() {
        if (::getrlimit(RLIMIT_NOFILE, &saved_) != 0)
            return;
        int highest = -1;
        for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
            highest = std::max(highest, std::stoi(entry.path().filename().string()));
        // Fill the holes below the highest, the listing's own descriptor among them.
        for (;;) {
            const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (fd < 0)
                break;
            if (fd > highest) {
                ::close(fd);
                break;
            }
            fillers_.push_back(fd);
        }
        rlimit low = saved_;
        low.rlim_cur = static_cast<rlim_t>(highest + 1);
        active_ = ::setrlimit(RLIMIT_NOFILE, &low) == 0;
    }
    ~DescriptorsExhausted() {
        if (active_)
            ::setrlimit(RLIMIT_NOFILE, &saved_);
        for (const int fd : fillers_)
            ::close(fd);
    }
    bool active() const { return active_; }

private:
    rlimit saved_{};
    std::vector<int> fillers_;
    bool active_ = false;
};

// With no descriptor left for accept (something else of the process holds them), the oldest
// peer without a verdict gives up its own, so an honest logger waiting in the backlog is taken;
// the failure and its end are each logged once.
TEST_F(NetworkEngineTest, WhenAcceptRunsOutOfDescriptorsAnUnidentifiedPeerMakesRoom) {
    addLogger("EM00000001");
    start();
    std::vector<std::unique_ptr<ScriptedPeer>> silent;
    connectSilentPeers(3, silent);
    ASSERT_EQ(silent.size(), 3u);
    const int socketFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(socketFd, 0);
    // The logger answers only once the descriptors are back: the sanitizers' runtime needs some
    // of its own to check the calls that decode an answer.
    std::atomic<bool> answer{false};
    std::unique_ptr<ScriptedPeer> logger;
    {
        DescriptorsExhausted exhausted;
        ASSERT_TRUE(exhausted.active());
        logger =
            std::make_unique<ScriptedPeer>(port_, "EM00000001", true, false, &answer, socketFd);
        ASSERT_TRUE(logger->connected());
        EXPECT_TRUE(waitFor([&] { return logger->requests(protocol::READ_DEVICE_INFO) > 0; }))
            << "the logger was never taken from the backlog";
        EXPECT_TRUE(waitFor([&] { return silent.front()->closedByServer(); }));
    }
    answer = true;
    EXPECT_TRUE(waitFor([&] { return entryStep("EM00000001") == Step::ReadRecordParams; }));
    for (std::size_t i = 1; i < silent.size(); ++i)
        EXPECT_FALSE(silent[i]->closedByServer()) << "peer " << i;
    EXPECT_EQ(countLogPrefix("Accept failed: "), 1);
    EXPECT_EQ(countLog("Accept works again."), 1);
}

TEST_F(NetworkEngineTest, ClosingTheNetworkClosesEveryClientSocket) {
    addLogger("CL00000001");
    start();
    ScriptedPeer peer(port_, "CL00000001", true);
    ASSERT_TRUE(waitFor([&] { return entryStep("CL00000001") == Step::ReadRecordParams; }));
    app_->stopRequested = true;
    app_->acceptThread.join();
    net_->close();
    EXPECT_EQ(withTable([](DeviceTable& t) { return t.size(); }), 0);
    EXPECT_TRUE(waitFor([&] { return peer.closedByServer(); }));
}

TEST_F(NetworkEngineTest, TheListenSettingMovesTheSocketButNotThePortGivenToLoggers) {
    // Several servers on one host, or behind a balancer: each listens where LISTEN says while
    // the loggers keep being told the balancer's port.
    app_->networkPort = 7788;
    const std::uint16_t own = testsupport::freeLoopbackPort();
    app_->networkListen = "127.0.0.1:" + std::to_string(own);
    ASSERT_TRUE(InitializeNetwork(*net_));
    EXPECT_EQ(NetworkBoundPort(*net_), own);
    EXPECT_EQ(app_->networkPort.load(), 7788);
    CloseNetwork(*net_);

    app_->networkListen = "127.0.0.1:port";
    EXPECT_FALSE(InitializeNetwork(*net_));
    EXPECT_EQ(countLog("LISTEN of section NETWORK is not HOST:PORT: 127.0.0.1:port"), 1);
}

TEST_F(NetworkEngineTest, AListenerThatFailsMakesTheAcceptLoopPauseNotSpin) {
    start();
    // Shut down, the listening socket reports itself ready for ever and accept fails each time.
    ASSERT_EQ(::shutdown(net_->pool.acceptor.native_handle(), SHUT_RDWR), 0);
    const std::uint32_t before = clock_.tickMs();
    // Each pause is taken on the engine's clock; a spinning loop would never move it.
    EXPECT_TRUE(waitFor([&] { return clock_.tickMs() >= before + 1000; }));
    EXPECT_GE(net_->pool.acceptBackoffs.load(), 10u);
}

TEST_F(NetworkEngineTest, TheTimeSyncSwitchMayBeToggledWhileLoggersConnect) {
    addLogger("TS00000001");
    start();
    std::atomic<bool> done{false};
    std::thread window([&] {
        while (!done.load())
            app_->system.timeSync = !app_->system.timeSync.load();
    });
    ScriptedPeer peer(port_, "TS00000001", true);
    EXPECT_TRUE(waitFor([&] {
        return peer.requests(protocol::READ_RECORD_PARAMS) + peer.requests(protocol::SYNC_TIME) >=
               1;
    }));
    done = true;
    window.join();
}

// Drill: the database goes away for a minute of engine time while a logger runs. The logger
// keeps being answered, the outage is logged once each way, and within 5 s of the database's
// return the readings of the record periods that fell in the outage are stored, with their own
// times.
TEST_F(NetworkEngineTest, DatabaseOutageDrill) {
    addLogger("DR00000001");
    test::DbProxy proxy(settings.port);
    ASSERT_NE(proxy.port(), 0);
    app_->database.port = proxy.port();  // the engine reaches the database through the relay
    app_->recordPeriod = 2;
    start();
    simulator({"--sn", "DR00000001", "--records", "50"});
    ASSERT_TRUE(waitLog("Delete success!"));
    ASSERT_TRUE(waitFor([&] { return entryStep("DR00000001") == Step::Idle; }));
    storeSettled();
    const long long before = rows("select count(*) from `to_info`");
    ASSERT_EQ(before, 50);

    proxy.block();
    const int samplesBefore = countLog("Read success!");
    for (int second = 0; second < 60; ++second)
        tickCheck(1001);
    // Answered all along: a current sample every poll interval.
    EXPECT_GE(countLog("Read success!") - samplesBefore, 10);
    EXPECT_GT(net_->heldRows(), 5u);
    EXPECT_EQ(rows("select count(*) from `to_info`"), before);

    // The database returns. The clock then moves on by 5 s and stops there: whatever the recovery
    // needs of the server's own timing (reopening the connection, storing what was held) has to
    // fit into those 5 s, or it never happens and the wait below runs out.
    const std::size_t held = net_->heldRows();
    proxy.unblock();
    for (int second = 0; second < 4; ++second)
        tickCheck(1001);
    clock_.advanceMs(5000 - 4 * 1001);
    EXPECT_TRUE(waitFor([&] { return net_->heldRows() == 0; }));
    EXPECT_EQ(countLogPrefix("Database unreachable: "), 1);
    EXPECT_EQ(countLog(kDatabaseRestoredText), 1);
    // The readings of the record periods in the outage are there, with the logger's own times.
    storeSettled();
    EXPECT_GE(rows("select count(*) from `to_info`"), before + static_cast<long long>(held));
    EXPECT_EQ(rows("select count(*) from `to_info` where `info_time` < 1000000000"), 0);
}

// An outage that begins while a logger's history is being read: each upload fails and leaves the
// history in the logger, the record periods still store the logger's current reading (held for
// the database), and once the database is back the history is stored exactly once and erased.
TEST_F(NetworkEngineTest, AnOutageInTheMiddleOfAnUploadLosesAndDoublesNothing) {
    constexpr int kHistory = 400;
    addLogger("MU00000001");
    test::DbProxy proxy(settings.port);
    ASSERT_NE(proxy.port(), 0);
    app_->database.port = proxy.port();
    app_->recordPeriod = 2;
    start();
    // Packages sent slowly: the upload is still being read when the outage begins, and its
    // readings go to the store only once the last package is in.
    simulator({"--sn", "MU00000001", "--records", std::to_string(kHistory), "--slow-us", "20"});
    ASSERT_TRUE(waitFor(
        [&] { return countLogPrefix("Device: \"MU00000001\" uploading record package") > 0; }));
    proxy.block();
    ASSERT_EQ(rows("select count(*) from `to_info`"), 0)
        << "the upload was stored before the outage began";

    // Engine time runs on while the uploads fail.
    const std::string failed = "MU00000001: store failed, history kept!";
    EXPECT_TRUE(waitFor([&] {
        clock_.advanceMs(250);
        return countLog(failed) >= 2 && net_->heldRows() >= 2;
    })) << countLog(failed)
        << " failed uploads, " << net_->heldRows() << " held rows";
    EXPECT_EQ(countLog("Delete success!"), 0);
    EXPECT_EQ(rows("select count(*) from `to_info`"), 0);

    proxy.unblock();
    ASSERT_TRUE(waitFor([&] {
        clock_.advanceMs(250);
        return countLog("Delete success!") == 1 && net_->heldRows() == 0;
    }));
    storeSettled();
    // The history is a reading a minute up to the simulator's start; below its newest second
    // (which a current reading may share) each is there exactly once.
    const long long oldest = rows("select min(`info_time`) from `to_info`");
    const std::string older =
        " from `to_info` where `info_time` < " + std::to_string(oldest + (kHistory - 1) * 60);
    EXPECT_EQ(rows("select count(*)" + older), kHistory - 1);
    EXPECT_EQ(rows("select count(distinct `info_time`)" + older), kHistory - 1);
    EXPECT_GT(rows("select count(*) from `to_info`"), kHistory) << "and the record periods' rows";
}

struct SelfConnectCase {
    const char* name;
    const char* internetIp;
    const char* outcome;  ///< null: the test does not run at all
    friend std::ostream& operator<<(std::ostream& os, const SelfConnectCase& c) {
        return os << c.name;
    }
};

class SelfConnectTestCase : public NetworkEngineTest,
                            public ::testing::WithParamInterface<SelfConnectCase> {};

TEST_P(SelfConnectTestCase, ReportsWhetherTheServerIsReachable) {
    const SelfConnectCase& c = GetParam();
    app_->system.internetIp = c.internetIp;
    start();
    if (c.outcome == nullptr) {
        // Only once the test has run is the absence of its lines worth anything.
        ASSERT_TRUE(waitFor([&] { return NetworkSelfConnectEnded(*net_); }));
        EXPECT_EQ(countLog("Simulate client connect success!") +
                      countLog("Simulate client connect failed!"),
                  0);
        EXPECT_EQ(countLog(std::string("Simulate client connect to IP [] ...")), 0);
        return;
    }
    ASSERT_TRUE(waitLog(c.outcome));
    EXPECT_EQ(countLog(std::string("Simulate client connect to IP [") + c.internetIp + "] ..."), 1);
    if (std::string(c.outcome).find("success") != std::string::npos) {
        // The server saw it like any logger: a provisional key that then went away. A close that
        // races the first request may show as a reset; and since every sleeping thread moves this
        // test's clock, a slow run may reach the identification deadline before the close is read.
        const auto ended = [&] {
            for (int i = 0; i < app_->log.entryCount(); ++i) {
                const std::string t = app_->log.entryAt(i)->text;
                if (t.rfind("Device: \"*", 0) != 0)
                    continue;
                for (const char* end : {"*\" disconnect!", "*\" lost!", "*\" dead!"})
                    if (t.find(end) != std::string::npos)
                        return true;
            }
            return false;
        };
        ASSERT_TRUE(waitFor(ended)) << app_->log.entryCount() << " lines, none ends the entry";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SelfConnectTestCase,
    ::testing::Values(SelfConnectCase{"Empty", "", nullptr},
                      SelfConnectCase{"Loopback", "127.0.0.1", "Simulate client connect success!"},
                      SelfConnectCase{"HostName", "localhost", "Simulate client connect failed!"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quenwick
