// Two quenwickd sharing one database, as a site runs them behind a load balancer: each queued
// alarm e-mail and each report task is answered by one of them, once; a network logger is
// recorded as held by the server it is connected to; and a restart of the other server leaves
// that logger online.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "database.h"
#include "process.h"
#include "server.h"
#include "simulator.h"
#include "smtp_sink.h"

namespace {

using namespace std::chrono_literals;
using testsupport::ServerHome;
using testsupport::ServerProcess;

constexpr int kMails = 10;
constexpr int kReports = 4;
constexpr const char* kLogger = "TS00000001";

class TwoServersTest : public quenwick::test::StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        ASSERT_FALSE(reports_.path().empty());
        sink_ = std::make_unique<mailtest::SmtpSink>();
        ASSERT_TRUE(sink_->running()) << sink_->error();
        // The server's own tables, as the first server to start makes them.
        quenwick::ServerApp app(quenwick::AppPaths{});
        app.database = settings;
        quenwick::DbConnection schema;
        ASSERT_TRUE(quenwick::PrepareSchema(app, schema));
    }
    void TearDown() override {
        for (auto& server : servers_)
            server->stop(30s);
        simulator_.stop();
        StoreTest::TearDown();
    }

    /// A server's home with its settings: its own name, the shared report folder and mail server.
    const ServerHome& home(const std::string& name) {
        auto& home = homes_[name];
        if (!home) {
            home = std::make_unique<ServerHome>("quenwick-" + name);
            EXPECT_TRUE(home->writeSettings(settings, "[SYSTEM]\nNAME=" + name +
                                                          "\nPDFPATH=" + reports_.path() +
                                                          "/PDF\n[SMTP]\nSERVER=127.0.0.1\nPORT=" +
                                                          std::to_string(sink_->port()) + "\n"));
        }
        return *home;
    }

    /// Starts quenwickd of that name on the given logger port and waits until its threads run.
    ServerProcess& startServer(const std::string& name, std::uint16_t port) {
        run("replace into `to_config` (`co_name`,`co_value`) values "
            "('soft_com','/dev/quenwick-no-such-port'),('soft_web_com','" +
            std::to_string(port) + "'),('soft_recorde','30')");
        auto& server = servers_.emplace_back(std::make_unique<ServerProcess>());
        EXPECT_TRUE(server->startWorking(QUENWICKD_BINARY, home(name))) << name;
        return *server;
    }

    /// Polls the database until check holds; false after a generous safety limit.
    bool waitFor(const std::function<bool()>& check) {
        const auto giveUp = std::chrono::steady_clock::now() + 90s;
        while (std::chrono::steady_clock::now() < giveUp) {
            if (check())
                return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }

    /// What the servers have written so far, for a failure's message.
    std::string serverOutput() {
        std::string text;
        for (auto& server : servers_)
            text += server->log() + "----\n";
        return text;
    }

    ServerHome reports_{"quenwick-two"};  ///< the report folder both servers write into
    std::map<std::string, std::unique_ptr<ServerHome>> homes_;
    std::unique_ptr<mailtest::SmtpSink> sink_;
    std::vector<std::unique_ptr<ServerProcess>> servers_;
    testsupport::Simulator simulator_;
};

TEST_F(TwoServersTest, EachMailAndReportOnceAndARestartLeavesTheOthersLoggerOnline) {
    run("insert into `to_logger_info` (`log_sn`,`log_comm_type`,`log_check`,`log_state`,"
        "`log_refresh`,`log_name`,`log_temp_unit`,`log_onetype`) values ('" +
        std::string(kLogger) + "',1,0,1,3600,'Cold room',0,'C')");
    run("insert into `to_info` (`info_sn`,`info_time`,`info_chone`,`info_chtwo`,`info_chthree`,"
        "`info_chfour`) values ('" +
        std::string(kLogger) + "',1700000000,1,2,3,4)");
    for (int i = 0; i < kMails; ++i) {
        run("insert into `to_alarm_email` values (NULL,1700000000,0,0,NULL,'" +
            std::string(kLogger) + "','Cold room','Hall',NULL,'m" + std::to_string(i) +
            "@example.com\\r\\n','M\\r\\n','<p>alarm</p>',NULL,NULL)");
    }
    for (int i = 0; i < kReports; ++i) {
        run("insert into `to_pdf_task` values (NULL,'" + std::string(kLogger) +
            "',1699999000,1700001000,0,0,5)");
    }

    const std::uint16_t northPort = testsupport::freeLoopbackPort();
    const std::uint16_t southPort = testsupport::freeLoopbackPort();
    ASSERT_NE(northPort, 0);
    ASSERT_NE(southPort, northPort);
    startServer("north", northPort);
    ServerProcess& south = startServer("south", southPort);

    // A network logger connects to north.
    ASSERT_TRUE(simulator_.startTcp("127.0.0.1:" + std::to_string(northPort), {kLogger},
                                    {"--records", "5", "--reconnect-ms", "600000"}));
    simulator_.discardOutput();
    const std::string liveTime = "select `log_info_time` from `to_logger_info` where `log_sn`='" +
                                 std::string(kLogger) + "'";
    const std::string holder = "select `server_name` from `to_server_holding` where `log_sn`='" +
                               std::string(kLogger) + "'";
    ASSERT_TRUE(waitFor([&] {
        return scalar(holder) == "north" && scalar(liveTime).value_or("0") != "0";
    })) << scalar(holder).value_or("no holder")
        << " " << scalar(liveTime).value_or("-") << "\n"
        << serverOutput();

    // Both servers work through the queues; each row is answered once.
    ASSERT_TRUE(waitFor([&] {
        return scalar("select count(*) from `to_alarm_email` where `alarm_email_result`=0") ==
                   "0" &&
               scalar("select count(*) from `to_pdf_task` where `pdf_state`=0") == "0";
    })) << serverOutput();
    std::vector<std::string> addresses;
    for (const mailtest::Json& message : sink_->messages()) {
        for (const std::string& to : mailtest::texts(message["rcpt_tos"]))
            addresses.push_back(to);
    }
    std::sort(addresses.begin(), addresses.end());
    std::vector<std::string> expected;
    for (int i = 0; i < kMails; ++i)
        expected.push_back("m" + std::to_string(i) + "@example.com");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(addresses, expected) << "every alarm e-mail once";
    EXPECT_EQ(scalar("select count(*) from `to_alarm_email` where `alarm_email_result`<>1"), "0");
    EXPECT_EQ(scalar("select count(*) from `to_pdf_task` where `pdf_state`<>1"), "0");
    for (const char* id : {"1", "2", "3", "4"}) {
        EXPECT_TRUE(std::filesystem::exists(reports_.file("PDF/" + std::string(id) + ".pdf")))
            << id;
    }

    // South stops in order and starts again: north's logger stays online throughout.
    EXPECT_EQ(south.stop(30s), 0);
    EXPECT_EQ(scalar("select count(*) from `to_server` where `server_name`='south'"), "0");
    startServer("south", southPort);
    EXPECT_NE(scalar(liveTime).value_or("0"), "0") << "the start of south reset north's logger";
    EXPECT_EQ(scalar(holder), "north");
}

}  // namespace
