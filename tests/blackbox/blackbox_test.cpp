// The headless server from outside: a serial logger on a simulated RS485 bus and a network
// logger over TCP, the private database as the front end leaves it, and nothing else shared.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "database.h"
#include "db_proxy.h"
#include "process.h"
#include "server.h"
#include "simulator.h"

namespace {

using namespace std::chrono_literals;
using testsupport::ServerHome;
using testsupport::ServerProcess;
using testsupport::Simulator;

constexpr char kSerialSn[] = "BBSERIAL01";
constexpr char kNetworkSn[] = "BBNETWORK1";
// Nine characters (18 bytes of GBK, 27 of UTF-8) and five (10 and 15): within the front end's
// limits of 19 and 11 bytes, so they must come back whole.
constexpr char kLoggerName[] = "二号冷藏库温湿度计";
constexpr char kAreaName[] = "北区冷库一";
constexpr int kRecords = 40;
// Channel 1 at 45.5 against the simulator's high limit of 40.0: every reading is an alarm.
constexpr char kValues[] = "455,600,250,550";

class HeadlessBlackBoxTest : public quenwick::test::StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        ASSERT_FALSE(home_.path().empty());
        bus_ = home_.file("bus");
        port_ = testsupport::freeLoopbackPort();
        ASSERT_NE(port_, 0);

        run("insert into `to_config` (`co_name`,`co_value`) values ('soft_com','" + bus_ +
            "'),('soft_web_com','" + std::to_string(port_) + "'),('soft_recorde','3600')");
        run(std::string("insert into `to_logger_info` (`log_id`,`log_sn`,`log_comm_type`,") +
            "`log_check`,`log_state`,`log_refresh`,`log_name`) values (1,'" + kSerialSn +
            "',0,0,1,1,'old name'),(2,'" + kNetworkSn + "',1,0,1,1,'old name')");
        run(std::string("insert into `to_area` (`area_id`,`area_name`,`area_group`) values (1,'") +
            kAreaName + "','1,2')");
        run("insert into `to_admin` (`a_name`,`a_moble`,`a_email`,`a_group`) values "
            "('王工','13800000001','wang@example.org','1')");

        writeSettings(settings.port);
    }

    void writeSettings(std::uint16_t databasePort) {
        quenwick::DatabaseSettings database = settings;
        database.port = databasePort;
        ASSERT_TRUE(home_.writeSettings(database, "[SYSTEM]\nTIMESYNC=1\nINTERNETIP=\n"));
    }

    void TearDown() override {
        if (HasFailure())
            std::fprintf(stderr, "server:\n%s", server_.log().c_str());
        server_.stop();
        serialSim_.stop();
        networkSim_.stop();
        StoreTest::TearDown();
    }

    /// `quenwick --headless` on the home, up to the start of its working threads.
    bool startServer() {
        ServerProcess::Options headless;
        headless.extraArgs = {"--headless"};
        return server_.startWorking(QUENWICK_BINARY, home_, headless);
    }

    std::vector<std::string> simulatorOptions() const {
        return {"--records", std::to_string(kRecords), "--values", kValues, "--name", kLoggerName};
    }

    /// Polls the database (the server's only other output) until check holds.
    bool eventually(const std::function<bool()>& check, std::chrono::seconds limit = 60s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (check())
                return true;
            std::this_thread::sleep_for(50ms);
        }
        return check();
    }
    std::string loggerColumn(const char* sn, const std::string& column) {
        return scalar("select `" + column + "` from `to_logger_info` where `log_sn`='" + sn + "'")
            .value_or("NULL");
    }
    int count(const std::string& statement) { return std::stoi(scalar(statement).value_or("-1")); }
    int linesEndingWith(const std::string& text) { return server_.linesEndingWith(text); }

    // Short: the server takes at most 31 characters of a serial port's name.
    ServerHome home_{"qbb"};
    std::string bus_;
    std::uint16_t port_ = 0;
    Simulator serialSim_, networkSim_;
    ServerProcess server_;
};

TEST_F(HeadlessBlackBoxTest, ServesABusAndANetworkLoggerAndStopsOnSigterm) {
    ASSERT_TRUE(serialSim_.startSerial(bus_, {kSerialSn}, simulatorOptions()))
        << "the simulated bus did not come up";
    serialSim_.discardOutput();

    ASSERT_TRUE(startServer()) << server_.log();
    EXPECT_EQ(linesEndingWith("System Open serial port success!"), 1);
    EXPECT_EQ(linesEndingWith("System Initialize network success!"), 1);

    std::vector<std::string> networkOptions{"--reconnect-ms", "500"};
    for (const std::string& a : simulatorOptions())
        networkOptions.push_back(a);
    ASSERT_TRUE(
        networkSim_.startTcp("127.0.0.1:" + std::to_string(port_), {kNetworkSn}, networkOptions));
    networkSim_.discardOutput();

    for (const char* sn : {kSerialSn, kNetworkSn}) {
        SCOPED_TRACE(sn);
        const std::string infoRows =
            std::string("select count(*) from `to_info` where `info_sn`='") + sn + "'";
        // Identity, then the record memory uploaded into to_info and erased on the logger.
        ASSERT_TRUE(eventually([&] { return loggerColumn(sn, "log_xinghao") != "NULL"; }));
        ASSERT_TRUE(eventually([&] {
            return count(infoRows) >= kRecords && loggerColumn(sn, "log_existframes") == "0";
        })) << "rows "
            << count(infoRows) << ", frames " << loggerColumn(sn, "log_existframes");
        // The name the logger reports is stored whole.
        EXPECT_EQ(loggerColumn(sn, "log_name"), kLoggerName);
        // The first reading is above its limit: one alarm row for the logger's one area.
        const std::string alarmRows =
            std::string("select count(*) from `to_alarm_email` where `alarm_log_sn`='") + sn + "'";
        ASSERT_TRUE(eventually([&] { return count(alarmRows) >= 1; }));
        const auto row = db.select(
            std::string("select `alarm_log_name`,`alarm_log_area`,`alarm_receiver_name` from "
                        "`to_alarm_email` where `alarm_log_sn`='") +
            sn + "' order by `alarm_id` limit 1");
        ASSERT_TRUE(row && !row->empty());
        EXPECT_EQ((*row)[0][0], kLoggerName);
        EXPECT_EQ((*row)[0][1], kAreaName);
        EXPECT_EQ((*row)[0][2], "王工\r\n");
    }
    EXPECT_GE(linesEndingWith("Delete success!"), 2);

    // A settings write from the front end: both loggers take it and the flag goes back to 0.
    run("update `to_logger_info` set `log_check`=1,`log_onehigh`=420,`log_name`='" +
        std::string(kLoggerName) + "'");
    for (const char* sn : {kSerialSn, kNetworkSn}) {
        SCOPED_TRACE(sn);
        ASSERT_TRUE(eventually([&] { return loggerColumn(sn, "log_check") == "0"; }));
        EXPECT_EQ(linesEndingWith(std::string("Write device: \"") + sn +
                                  "\" record parameters(1 times)..."),
                  1);
        EXPECT_EQ(loggerColumn(sn, "log_name"), kLoggerName);
        EXPECT_EQ(loggerColumn(sn, "log_onehigh"), "420");
    }

    server_.signal(SIGTERM);
    ASSERT_TRUE(server_.waitForLine("System Safe existing...", 60s)) << server_.log();
    EXPECT_EQ(server_.finish(60s), 0) << server_.log();
    // Lines of the stop itself may follow, but none that says something was lost.
    for (const std::string& line : server_.process().lines())
        EXPECT_EQ(line.find("not stored"), std::string::npos) << line;
    EXPECT_EQ(server_.process().errors(), "");
}

/// The rows the stop lines say were journalled, added up over the store threads.
std::size_t journalledRows(const std::vector<std::string>& lines) {
    const std::string prefix = "Database unreachable: ";
    std::size_t sum = 0;
    for (const std::string& line : lines) {
        const std::size_t at = line.find(prefix);
        if (at != std::string::npos && line.find("journalled") != std::string::npos)
            sum += std::stoul(line.substr(at + prefix.size()));
    }
    return sum;
}

std::size_t journalFiles(const std::string& directory) {
    std::size_t n = 0;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(directory, ec))
        n += entry.path().extension() == ".journal" && entry.file_size() > 0 ? 1 : 0;
    return n;
}

/// Lines of the saved event-log files in directory that contain text.
int savedLinesContaining(const std::string& directory, const std::string& text) {
    int n = 0;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(directory, ec)) {
        std::ifstream in(entry.path());
        for (std::string line; std::getline(in, line);)
            n += line.find(text) != std::string::npos ? 1 : 0;
    }
    return n;
}

// Drill: the database goes away while the server polls, and the server is stopped (SIGTERM) or
// killed (SIGKILL) before it comes back. The rows it held are in its journal; started again with
// the database back, it stores each of them exactly once and removes the journal.
TEST_F(HeadlessBlackBoxTest, RowsHeldInAnOutageSurviveSigtermAndSigkill) {
    run("update `to_config` set `co_value`='2' where `co_name`='soft_recorde'");
    // A network logger: its engine never waits on the database, so it keeps its pace through
    // the outage. The bus stays up, without a logger on it.
    run(std::string("delete from `to_logger_info` where `log_sn`='") + kSerialSn + "'");
    ASSERT_TRUE(serialSim_.startSerial(bus_, {kSerialSn}, {"--records", "0"}))
        << "the simulated bus did not come up";
    serialSim_.discardOutput();
    ASSERT_TRUE(networkSim_.startTcp(
        "127.0.0.1:" + std::to_string(port_), {kNetworkSn},
        {"--reconnect-ms", "200", "--records", "0", "--values", "215,600,250,550"}));
    networkSim_.discardOutput();
    const std::string journal = home_.file("Journal");
    const std::string readings =
        std::string("select count(*) from `to_info` where `info_sn`='") + kNetworkSn + "'";
    const std::string alarmRows = "select count(*) from `to_alarm_email`";

    struct Case {
        const char* name;
        int signal;
    };
    for (const Case& c : {Case{"SIGTERM", SIGTERM}, Case{"SIGKILL", SIGKILL}}) {
        SCOPED_TRACE(c.name);
        quenwick::test::DbProxy proxy(settings.port);
        ASSERT_NE(proxy.port(), 0);
        writeSettings(proxy.port());
        ASSERT_TRUE(startServer()) << server_.log();
        const int before = count(readings);
        ASSERT_TRUE(eventually([&] { return count(readings) >= before + 2; }))
            << "record periods are stored";

        proxy.block();
        // Record periods fall due every 2 s: a few current samples into the outage, their readings
        // are held.
        const int readsAtBlock = linesEndingWith("Read success!");
        ASSERT_TRUE(
            eventually([&] { return linesEndingWith("Read success!") >= readsAtBlock + 3; }));
        server_.signal(c.signal);
        if (c.signal == SIGTERM) {
            ASSERT_TRUE(server_.waitForLine("journalled, stored at the next start.", 60s));
            EXPECT_EQ(server_.finish(60s), 0) << server_.log();
            EXPECT_EQ(
                savedLinesContaining(home_.file("Log"), "journalled, stored at the next start."), 1)
                << "the stop's lines are saved with the rest of the log";
        } else {
            EXPECT_EQ(server_.finish(60s), -1);
        }
        const std::size_t journalled = journalledRows(server_.process().lines());
        const int storedBefore = count(readings);
        const int alarmsBefore = count(alarmRows);
        // The readings of the restarted server are stamped after this second.
        const std::time_t stopped = std::time(nullptr);
        ASSERT_TRUE(eventually([&] { return std::time(nullptr) > stopped; }));
        const std::time_t restarted = std::time(nullptr);

        proxy.unblock();
        ASSERT_TRUE(startServer()) << server_.log();
        ASSERT_TRUE(eventually([&] { return journalFiles(journal) == 0; }))
            << "the journal is removed once its rows are stored";
        server_.process().readAvailable();
        std::size_t readBack = 0;
        for (const std::string& line : server_.process().lines()) {
            const std::size_t open = line.find("writes (");
            if (line.find("read back from the journal") != std::string::npos &&
                open != std::string::npos)
                readBack += std::stoul(line.substr(open + 8));
        }
        EXPECT_GT(readBack, 0u);
        if (c.signal == SIGTERM) {
            EXPECT_EQ(readBack, journalled) << "what the stop line counted is what came back";
        }
        // Exactly once: the rows from before the restart are those stored before the stop and
        // the held ones, no more, no fewer.
        EXPECT_EQ(count(readings + " and `info_time`<" + std::to_string(restarted)) +
                      count(alarmRows + " where `alarm_time`<" + std::to_string(restarted)),
                  storedBefore + alarmsBefore + static_cast<int>(readBack));
        EXPECT_EQ(server_.stop(60s), 0) << server_.log();
    }
}

}  // namespace
