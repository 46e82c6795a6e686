// The status line quenwickd hands to the service manager, and how it is read from a running
// server without waiting on a busy engine.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <ostream>
#include <string>

#include "quenwick/server.h"
#include "quenwick/service_status.h"

namespace {

using quenwick::ServiceState;

struct TextCase {
    const char* name;
    ServiceState state;
    const char* text;
    friend std::ostream& operator<<(std::ostream& os, const TextCase& c) { return os << c.name; }
};

class StatusTextTest : public ::testing::TestWithParam<TextCase> {};

TEST_P(StatusTextTest, SaysLineNetworkAndDatabase) {
    EXPECT_EQ(quenwick::serviceStatusText(GetParam().state), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StatusTextTest,
    ::testing::Values(
        TextCase{"AllUp",
                 {true, "/dev/ttyUSB0", 3, true, 7788, 2, true},
                 "serial /dev/ttyUSB0 open, 3 loggers; network port 7788 listening, 2 loggers "
                 "connected; database up"},
        TextCase{"OneOfEach",
                 {true, "COM1", 1, true, 7788, 1, true},
                 "serial COM1 open, 1 logger; network port 7788 listening, 1 logger connected; "
                 "database up"},
        TextCase{"NoneYet",
                 {true, "COM1", 0, true, 9000, 0, true},
                 "serial COM1 open, 0 loggers; network port 9000 listening, 0 loggers connected; "
                 "database up"},
        // Several servers report to one place: each line says which server it comes from.
        TextCase{"Named",
                 {true, "COM1", 1, true, 7788, 1, true, "north-1"},
                 "server north-1; serial COM1 open, 1 logger; network port 7788 listening, 1 "
                 "logger connected; database up"},
        // Counts of an engine that is not running are not shown.
        TextCase{"NothingOpenDatabaseDown",
                 {false, "COM3", 4, false, 7788, 5, false},
                 "serial COM3 not open; network port 7788 not open; database down"}),
    [](const auto& info) { return std::string(info.param.name); });

class ReadStateTest : public ::testing::Test {
protected:
    ReadStateTest()
        : server_(quenwick::AppPaths::forDirectory(std::filesystem::temp_directory_path(),
                                                   "/usr/bin/quenwickd")) {}
    ~ReadStateTest() override {
        // The connections below are stand-ins; the table must not outlive them as links.
        server_.network.withTable([](quenwick::DeviceTable& table) {
            for (auto* e = table.head(); e != nullptr; e = e->next)
                e->connection = nullptr;
        });
    }

    quenwick::Server server_;
    int connection_ = 0;  // any address stands for an open connection
};

TEST_F(ReadStateTest, CountsSerialLoggersAndIdentifiedNetworkLoggers) {
    quenwick::ServerApp& app = server_.app;
    app.serialOk = true;
    app.networkOk = true;
    app.serialPortName = "/dev/ttyS1";
    app.networkPort = 7790;
    app.serverName = "south-2";
    server_.serial.table.addEntry("SA00000001");
    server_.serial.table.addEntry("SA00000002");
    auto* link = reinterpret_cast<quenwick::ConnectionContext*>(&connection_);
    server_.network.withTable([&](quenwick::DeviceTable& table) {
        table.addEntry("NA00000001")->connection = link;
        table.addEntry("NA00000002");                     // known, not connected now
        table.addEntry("*0000002A*")->connection = link;  // not identified yet
    });

    const ServiceState state = quenwick::openedServiceState(server_);
    EXPECT_EQ(state.serialPortName, "/dev/ttyS1");
    EXPECT_EQ(state.networkPort, 7790);
    EXPECT_TRUE(state.serialOk);
    EXPECT_TRUE(state.networkOk);
    EXPECT_EQ(state.serialLoggers, 2);
    EXPECT_EQ(state.networkLoggersConnected, 1);
    EXPECT_EQ(state.serverName, "south-2");

    // A later change of the configured names does not move the opened line or socket.
    app.serialPortName = "/dev/ttyS7";
    app.networkPort = 7000;
    app.networkOk = false;
    const ServiceState later = quenwick::readServiceState(server_, state);
    EXPECT_EQ(later.serialPortName, "/dev/ttyS1");
    EXPECT_EQ(later.networkPort, 7790);
    EXPECT_FALSE(later.networkOk);
}

TEST_F(ReadStateTest, DatabaseDownFromTheFirstFailedConnectionUntilOneOpens) {
    ServiceState state = quenwick::openedServiceState(server_);
    EXPECT_TRUE(state.databaseUp);
    server_.app.databaseStatus.unreachable("Can't connect to server on '127.0.0.1'");
    state = quenwick::readServiceState(server_, state);
    EXPECT_FALSE(state.databaseUp);
    EXPECT_NE(quenwick::serviceStatusText(state).find("; database down"), std::string::npos);
    server_.app.databaseStatus.reachable();
    EXPECT_TRUE(quenwick::readServiceState(server_, state).databaseUp);
}

TEST_F(ReadStateTest, BusyTableKeepsTheLastCountInsteadOfWaiting) {
    ServiceState previous;
    previous.serialLoggers = 9;
    previous.networkLoggersConnected = 4;
    server_.serial.table.addEntry("SB00000001");

    // The polling thread holds its table for a whole pass; reading must not wait for it. A read
    // that waits is a failure here, not a test that hangs: the table is let go either way.
    std::unique_lock held(server_.serial.tableLock);
    auto read = std::async(std::launch::async,
                           [&] { return quenwick::readServiceState(server_, previous); });
    const bool returned = read.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    held.unlock();
    const ServiceState state = read.get();
    ASSERT_TRUE(returned) << "the read waited for the held table";
    EXPECT_EQ(state.serialLoggers, 9);
    EXPECT_EQ(state.networkLoggersConnected, 0);  // that table was free: counted afresh

    const ServiceState again = quenwick::readServiceState(server_, state);
    EXPECT_EQ(again.serialLoggers, 1);
}

}  // namespace
