// The metrics endpoint: the exposition text of a snapshot, the LISTEN address, how the figures
// are read from a running server without waiting on a busy engine, and the real quenwickd
// scraped over loopback while it serves a logger on a simulated bus and one over TCP.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <clocale>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "database.h"
#include "process.h"
#include "quenwick/metrics.h"
#include "quenwick/server.h"
#include "quenwick/settings.h"
#include "server.h"
#include "simulator.h"

namespace {

using namespace std::chrono_literals;
using quenwick::MetricsAddress;
using quenwick::MetricsSnapshot;

/// Sample lines of an exposition by name with labels ("quenwick_x{link=\"serial\"}") → value.
std::map<std::string, double> samplesOf(const std::string& text) {
    // Keys keep the whole text before the value, labels included; a name seen twice keeps only its
    // last value.
    std::map<std::string, double> out;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (line.empty() || line[0] == '#')
            continue;
        // The value is cut at the last space, not the first, so a label value with spaces in it,
        // such as the server name of busySnapshot, stays whole in the key.
        const std::size_t space = line.rfind(' ');
        out[line.substr(0, space)] = std::strtod(line.c_str() + space + 1, nullptr);
    }
    return out;
}

/// promtool's verdict on an exposition; nullopt when promtool is not installed.
std::optional<testsupport::CommandResult> promtoolCheck(const std::string& text) {
    // A promtool that is absent or not executable gives nullopt, which callers turn into a skip
    // rather than a failure.
    if (::access("/usr/bin/promtool", X_OK) != 0)
        return std::nullopt;
    // mkstemp needs a writable array ending in six X characters and fills them in place, so path
    // then names the file it created.
    char path[] = "/tmp/qmetrics-XXXXXX";
    const int fd = ::mkstemp(path);
    // A temporary file that cannot be made gives a default CommandResult, not nullopt, so the
    // caller checks it instead of skipping.
    if (fd < 0)
        return testsupport::CommandResult{};
    ::close(fd);
    // The unnamed stream is flushed and closed at the end of this statement, so promtool sees the
    // whole exposition.
    std::ofstream(path, std::ios::binary) << text;
    // promtool reads the exposition on standard input only; a shell gives it the file.
    auto result = testsupport::runCommand(
        "/bin/sh", {"-c", std::string("/usr/bin/promtool check metrics < ") + path}, true);
    ::unlink(path);
    return result;
}

// Each figure differs from the others and from its default, so a figure printed under the wrong
// name shows. now minus startTime is 3600, the expected uptime. The server name holds a quote and
// a backslash to test label escaping.
MetricsSnapshot busySnapshot() {
    MetricsSnapshot s;
    s.serial = {true, 3, 2, 120, 1.5};
    s.network = {true, 5, 4, 60, 0.25};
    s.readingsStored = 12345;
    s.rowsDropped = 7;
    s.heldRows = 40;
    s.heldWrites = 9;
    s.storeQueueDepth = 11;
    s.databaseUp = false;
    s.alarmActive = true;
    s.emailsSent = 6;
    s.emailsFailed = 2;
    s.reportsFinished = 4;
    s.reportsFailed = 1;
    s.startTime = 1700000000;
    s.now = 1700003600;
    s.serverName = "north \"1\"\\a";
    return s;
}

TEST(MetricsText, EverySampleHasItsValueAndFamilyLines) {
    // Only the rendered text is checked, not how renderMetrics builds it.
    const std::string text = quenwick::renderMetrics(busySnapshot());
    const auto samples = samplesOf(text);
    struct Expected {
        const char* sample;
        double value;
    };
    // The server label must come out escaped: quote as backslash-quote and backslash as two
    // backslashes, north \"1\"\\a in the exposition.
    const Expected expected[] = {
        {"quenwick_server_info{server=\"north \\\"1\\\"\\\\a\"}", 1},
        {"quenwick_start_time_seconds", 1700000000},
        {"quenwick_uptime_seconds", 3600},
        {"quenwick_link_up{link=\"serial\"}", 1},
        {"quenwick_link_up{link=\"network\"}", 1},
        {"quenwick_loggers_known{link=\"serial\"}", 3},
        {"quenwick_loggers_known{link=\"network\"}", 5},
        {"quenwick_loggers_connected{link=\"serial\"}", 2},
        {"quenwick_loggers_connected{link=\"network\"}", 4},
        {"quenwick_serial_step_duration_seconds_sum", 1.5},
        {"quenwick_serial_step_duration_seconds_count", 120},
        {"quenwick_network_check_duration_seconds_sum", 0.25},
        {"quenwick_network_check_duration_seconds_count", 60},
        {"quenwick_readings_stored_total", 12345},
        {"quenwick_rows_dropped_total", 7},
        {"quenwick_held_rows", 40},
        {"quenwick_held_writes", 9},
        {"quenwick_store_queue_depth", 11},
        {"quenwick_database_up", 0},
        {"quenwick_alarm_active", 1},
        {"quenwick_alarm_emails_sent_total", 6},
        {"quenwick_alarm_emails_failed_total", 2},
        {"quenwick_reports_finished_total", 4},
        {"quenwick_reports_failed_total", 1},
    };
    // Equal counts with every name found below mean no sample beyond this list appears.
    EXPECT_EQ(samples.size(), std::size(expected)) << text;
    for (const Expected& e : expected) {
        SCOPED_TRACE(e.sample);
        // ASSERT here ends the test before at() would throw on a missing sample.
        ASSERT_EQ(samples.count(e.sample), 1u) << text;
        EXPECT_DOUBLE_EQ(samples.at(e.sample), e.value);
    }

    // Each family is introduced once by HELP and TYPE, before its first sample; counters end in
    // _total and nothing else does.
    std::set<std::string> typed;
    // A second pass over the same text checks its structure; only TYPE lines are recorded, HELP
    // lines are skipped over.
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        SCOPED_TRACE(line);
        std::istringstream words(line);
        std::string first, name, type;
        words >> first;
        if (first == "#") {
            std::string kind;
            // A comment line reads "# TYPE name type", so the third and fourth words are the
            // family and its type.
            words >> kind >> name >> type;
            if (kind == "TYPE") {
                EXPECT_TRUE(typed.insert(name).second) << "typed twice";
                // A counter must end in _total and any other type must not, so both directions
                // fail here.
                EXPECT_EQ(type == "counter", name.ends_with("_total"));
            }
            continue;
        }
        // Labels are cut off at the brace, so a sample with a label is checked under its family
        // name.
        name = first.substr(0, first.find('{'));
        const bool ofSummary = name.ends_with("_sum") || name.ends_with("_count");
        const std::string family =
            ofSummary ? name.substr(0, name.rfind('_')) : name;  // the summary's own name
        EXPECT_TRUE(typed.count(family)) << "sample before its TYPE line";
        // A comma would mean a second label or a number written with a decimal comma; both are
        // ruled out.
        EXPECT_EQ(line.find(','), std::string::npos) << "one label at most, no decimal comma";
    }
}

TEST(MetricsText, NumbersKeepTheirPointUnderADecimalCommaLocale) {
    // The current locale name is copied at once, since a later setlocale call may overwrite the
    // string it points to.
    const char* before = std::setlocale(LC_ALL, nullptr);
    const std::string saved = before != nullptr ? before : "C";
    if (std::setlocale(LC_ALL, "de_DE.UTF-8") == nullptr)
        GTEST_SKIP() << "locale de_DE.UTF-8 is not installed";
    const std::string text = quenwick::renderMetrics(busySnapshot());
    // The locale is restored before any expectation, so a failure here leaves later tests in the C
    // locale.
    std::setlocale(LC_ALL, saved.c_str());
    // Under de_DE a locale-aware printf would write 1,5; the trailing newline also rules out any
    // suffix on the value.
    EXPECT_NE(text.find("quenwick_serial_step_duration_seconds_sum 1.5\n"), std::string::npos)
        << text;
    EXPECT_NE(text.find("quenwick_readings_stored_total 12345\n"), std::string::npos);
}

TEST(MetricsText, PromtoolFindsNoFault) {
    // The default snapshot covers zeroes and empty strings; the busy one covers escaping and large
    // values.
    for (const MetricsSnapshot& snapshot : {MetricsSnapshot{}, busySnapshot()}) {
        const auto check = promtoolCheck(quenwick::renderMetrics(snapshot));
        if (!check)
            GTEST_SKIP() << "promtool is not installed (package prometheus)";
        EXPECT_EQ(check->exitCode, 0) << check->output;
        EXPECT_EQ(check->output, "") << "promtool's remarks";
    }
}

struct AddressCase {
    const char* name;
    const char* text;
    std::optional<MetricsAddress> address;
    // Lets googletest print a failing case by its name instead of its bytes.
    friend std::ostream& operator<<(std::ostream& os, const AddressCase& c) { return os << c.name; }
};

class MetricsAddressTest : public ::testing::TestWithParam<AddressCase> {};

TEST_P(MetricsAddressTest, Parses) {
    // Comparing the optionals checks both that parsing fails where nullopt is expected and the
    // host and port where it succeeds.
    EXPECT_EQ(quenwick::parseMetricsAddress(GetParam().text), GetParam().address);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MetricsAddressTest,
    ::testing::Values(
        AddressCase{"PortAloneStaysOnLoopback", "9464", MetricsAddress{"127.0.0.1", 9464}},
        AddressCase{"HostAndPort", "127.0.0.1:9100", MetricsAddress{"127.0.0.1", 9100}},
        AddressCase{"EveryInterfaceWhenWritten", "0.0.0.0:9100", MetricsAddress{"0.0.0.0", 9100}},
        AddressCase{"Name", "localhost:80", MetricsAddress{"localhost", 80}},
        AddressCase{"BracketedIpv6", "[::1]:9464", MetricsAddress{"::1", 9464}},
        AddressCase{"HighestPort", "metrics.local:65535", MetricsAddress{"metrics.local", 65535}},
        AddressCase{"Empty", "", std::nullopt}, AddressCase{"NoHost", ":9464", std::nullopt},
        AddressCase{"NoPort", "127.0.0.1:", std::nullopt},
        AddressCase{"PortZero", "127.0.0.1:0", std::nullopt},
        AddressCase{"PortTooHigh", "127.0.0.1:65536", std::nullopt},
        AddressCase{"PortNotANumber", "127.0.0.1:http", std::nullopt},
        AddressCase{"TrailingGarbage", "9464x", std::nullopt},
        AddressCase{"Ipv6WithoutBrackets", "::1:9464", std::nullopt},
        AddressCase{"BracketWithoutPort", "[::1]", std::nullopt},
        AddressCase{"BracketThenNoColon", "[::1]9464", std::nullopt},
        AddressCase{"EmptyBrackets", "[]:9464", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

std::string lastLogLine(quenwick::ServerApp& app) {
    const quenwick::LogCopy copy = app.log.copySince(0);
    // The whole log is copied from entry 0 and only its newest line is kept; an empty log gives an
    // empty string.
    return copy.entries.empty() ? std::string() : copy.entries.back().text;
}

class MetricsOfServerTest : public ::testing::Test {
protected:
    MetricsOfServerTest()
        : server_(quenwick::AppPaths::forDirectory(std::filesystem::temp_directory_path(),
                                                   "/usr/bin/quenwickd")) {}
    // The table is walked as a linked list from head under withTable, the same access the test
    // uses to fill it.
    ~MetricsOfServerTest() override {
        // The connections below are stand-ins; the table must not outlive them as links.
        server_.network.withTable([](quenwick::DeviceTable& table) {
            for (auto* e = table.head(); e != nullptr; e = e->next)
                e->connection = nullptr;
        });
    }

    quenwick::Server server_;
    // Its address is cast to a connection pointer and never used as one; only whether an entry's
    // pointer is null matters to the figures.
    int connection_ = 0;  // any address stands for an open connection
};

TEST_F(MetricsOfServerTest, CountsLoggersPerLinkAndKeepsABusyTablesCounts) {
    quenwick::ServerApp& app = server_.app;
    app.serialOk = true;
    server_.serial.table.addEntry("SA00000001");
    // A retry count of kLostAfter makes this entry known but not connected: the serial figures
    // below expect 2 known and 1 connected.
    server_.serial.table.addEntry("SA00000002")->retryCount = quenwick::kLostAfter;  // lost
    auto* link = reinterpret_cast<quenwick::ConnectionContext*>(&connection_);
    server_.network.withTable([&](quenwick::DeviceTable& table) {
        table.addEntry("NA00000001")->connection = link;
        table.addEntry("NA00000002");                     // known, not connected now
        // Three network entries give only 2 known and 1 connected below, so the entry still named
        // in asterisks counts as neither.
        table.addEntry("*0000002A*")->connection = link;  // not identified yet
    });
    app.emailsSent = 3;
    app.reportsFailed = 2;

    // An empty earlier snapshot is passed; the busy read below passes first, whose figures it
    // falls back on.
    MetricsSnapshot first = quenwick::readMetrics(server_, {});
    EXPECT_EQ(first.serial, (quenwick::LinkFigures{true, 2, 1, 0, 0}));
    EXPECT_EQ(first.network, (quenwick::LinkFigures{false, 2, 1, 0, 0}));
    EXPECT_EQ(first.emailsSent, 3u);
    EXPECT_EQ(first.reportsFailed, 2u);
    EXPECT_TRUE(first.databaseUp);
    EXPECT_EQ(first.startTime, app.startTime);

    // The polling thread holds its table for a whole pass; a scrape must not wait for it. A read
    // that waits is a failure here, not a test that hangs: the table is let go either way.
    server_.serial.table.addEntry("SA00000003");
    // The database goes down while the table is held, so the busy read must still take fresh
    // figures outside the table.
    app.databaseStatus.unreachable("Can't connect to server on '127.0.0.1'");
    // This lock plays the polling thread holding its table through a pass.
    std::unique_lock held(server_.serial.tableLock);
    auto read =
        std::async(std::launch::async, [&] { return quenwick::readMetrics(server_, first); });
    const bool returned = read.wait_for(10s) == std::future_status::ready;
    // The lock is released before get(), so a read that did block finishes instead of hanging the
    // test.
    held.unlock();
    const MetricsSnapshot busy = read.get();
    ASSERT_TRUE(returned) << "the read waited for the held table";
    // Three serial entries exist now, but the held table leaves the earlier count of 2; once
    // released, the next read gives 3.
    EXPECT_EQ(busy.serial.known, 2);
    EXPECT_FALSE(busy.databaseUp);
    EXPECT_EQ(quenwick::readMetrics(server_, busy).serial.known, 3);
}

TEST_F(MetricsOfServerTest, EndpointStartsOnlyOnAUsableAddressAndSaysWhy) {
    quenwick::ServerApp& app = server_.app;
    // A port that stays taken while the cases run, by a plain listening socket.
    const int taker = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(taker, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof at;
    ASSERT_EQ(::bind(taker, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    ASSERT_EQ(::listen(taker, 1), 0);
    ASSERT_EQ(::getsockname(taker, reinterpret_cast<sockaddr*>(&at), &length), 0);
    const int taken = ntohs(at.sin_port);
    // The taken port stays closed over any early ASSERT return, since the destructor runs on every
    // exit from the test.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{taker};

    struct Case {
        const char* name;
        std::string listen;
        bool running;
        std::string line;  ///< the log line it leaves; empty: none
    };
    const Case cases[] = {
        {"Absent", "", false, ""},
        {"NotAnAddress", "127.0.0.1:", false,
         "Metrics: LISTEN of section METRICS is not host:port: 127.0.0.1:"},
        {"PortTaken", "127.0.0.1:" + std::to_string(taken), false,
         "Metrics: cannot listen on 127.0.0.1:" + std::to_string(taken) + "!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The entry count lets the Absent case prove that no log line was added.
        const int before = app.log.entryCount();
        app.metricsListen = c.listen;
        quenwick::startMetricsEndpoint(server_);
        EXPECT_EQ(server_.metrics.running(), c.running);
        if (c.line.empty())
            EXPECT_EQ(app.log.entryCount(), before);
        else
            EXPECT_EQ(lastLogLine(app), c.line);
    }

    // A usable address: scraped, anything else is not found, and a stop closes the port.
    const std::uint16_t port = testsupport::freeLoopbackPort();
    ASSERT_NE(port, 0);
    app.metricsListen = std::to_string(port);
    quenwick::startMetricsEndpoint(server_);
    ASSERT_TRUE(server_.metrics.running());
    EXPECT_EQ(lastLogLine(app), "Metrics: listening on 127.0.0.1:" + std::to_string(port) + ".");
    httplib::Client client("127.0.0.1", port);
    client.set_connection_timeout(5, 0);
    client.set_read_timeout(5, 0);
    auto res = client.Get("/metrics");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
    // The newlines on both sides match a whole sample line, not a prefix or suffix of another
    // name.
    EXPECT_NE(res->body.find("\nquenwick_database_up 1\n"), std::string::npos) << res->body;
    auto other = client.Get("/");
    ASSERT_TRUE(other);
    EXPECT_EQ(other->status, 404);
    server_.metrics.stop();
    EXPECT_FALSE(server_.metrics.running());
    httplib::Client after("127.0.0.1", port);
    after.set_connection_timeout(2, 0);
    // Once stopped, the port refuses connections, so the request gives no result.
    EXPECT_FALSE(after.Get("/metrics"));
}

// ---- The real quenwickd ----

constexpr char kSerialSn[] = "MTSERIAL01";
constexpr char kNetworkSn[] = "MTNETWORK1";
// Two loggers of 30 records each make the 60 stored readings awaited below.
constexpr int kRecords = 30;

class MetricsServiceTest : public quenwick::test::StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        // A skipped or failed StoreTest set-up leaves no database to fill.
        if (IsSkipped() || HasFatalFailure())
            return;
        ASSERT_FALSE(home_.path().empty());
        bus_ = home_.file("bus");
        port_ = testsupport::freeLoopbackPort();
        metricsPort_ = testsupport::freeLoopbackPort();
        ASSERT_NE(port_, 0);
        ASSERT_NE(metricsPort_, 0);
        // The server reads its serial bus path, its network port and a 3600 from to_config.
        run("insert into `to_config` (`co_name`,`co_value`) values ('soft_com','" + bus_ +
            "'),('soft_web_com','" + std::to_string(port_) + "'),('soft_recorde','3600')");
        // Both loggers get row values that differ only in log_comm_type: 0 for the serial number,
        // 1 for the network one.
        run(std::string("insert into `to_logger_info` (`log_id`,`log_sn`,`log_comm_type`,") +
            "`log_check`,`log_state`,`log_refresh`) values (1,'" + kSerialSn + "',0,0,1,1),(2,'" +
            kNetworkSn + "',1,0,1,1)");
        // An empty INTERNETIP; LISTEN sets the metrics endpoint on a port apart from the network
        // port.
        ASSERT_TRUE(
            home_.writeSettings(settings, "[SYSTEM]\nINTERNETIP=\n[METRICS]\nLISTEN=127.0.0.1:" +
                                              std::to_string(metricsPort_) + "\n"));
    }

    void TearDown() override {
        if (HasFailure())
            std::fprintf(stderr, "server:\n%s", server_.log().c_str());
        // The server stops before the simulators it talks to.
        server_.stop();
        serialSim_.stop();
        networkSim_.stop();
        StoreTest::TearDown();
    }

    std::optional<std::string> scrape() {
        httplib::Client client("127.0.0.1", metricsPort_);
        client.set_connection_timeout(5, 0);
        client.set_read_timeout(5, 0);
        auto res = client.Get("/metrics");
        // A refused connection, a timeout and a status other than 200 all count as no scrape.
        if (!res || res->status != 200)
            return std::nullopt;
        return res->body;
    }

    /// Scrapes until check holds for the figures; the last scrape stays in last_.
    bool eventually(const std::function<bool(const std::map<std::string, double>&)>& check) {
        // Polling every 100 ms, this deadline allows about 600 scrapes; a failed one just waits
        // for the next.
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        do {
            if (auto text = scrape()) {
                last_ = *text;
                if (check(samplesOf(last_)))
                    return true;
            }
            std::this_thread::sleep_for(100ms);
        } while (std::chrono::steady_clock::now() < deadline);
        return false;
    }

    // Short: the server takes at most 31 characters of a serial port's name.
    testsupport::ServerHome home_{"qmt"};
    std::string bus_, last_;
    std::uint16_t port_ = 0, metricsPort_ = 0;
    testsupport::Simulator serialSim_, networkSim_;
    testsupport::ServerProcess server_;
};

TEST_F(MetricsServiceTest, ScrapeFollowsASerialAndANetworkLoggerAndEndsWithTheServer) {
    ASSERT_TRUE(serialSim_.startSerial(bus_, {kSerialSn}, {"--records", std::to_string(kRecords)}))
        << "the simulated bus did not come up";
    serialSim_.discardOutput();

    ASSERT_TRUE(server_.start(QUENWICKD_BINARY, home_));
    // Started as a process, the server prefixes its log line with "System", unlike the in-process
    // line checked earlier.
    ASSERT_TRUE(server_.waitForLine(
        "System Metrics: listening on 127.0.0.1:" + std::to_string(metricsPort_) + ".", 60s))
        << server_.log();

    // The network logger starts only after the server logs this line; it retries its connection
    // every 500 ms.
    ASSERT_TRUE(
        networkSim_.startTcp("127.0.0.1:" + std::to_string(port_), {kNetworkSn},
                             {"--reconnect-ms", "500", "--records", std::to_string(kRecords)}));
    networkSim_.discardOutput();

    // Both loggers answer and their record memories reach the database.
    const bool settled = eventually([](const std::map<std::string, double>& m) {
        return m.at("quenwick_loggers_connected{link=\"serial\"}") == 1 &&
               m.at("quenwick_loggers_connected{link=\"network\"}") == 1 &&
               m.at("quenwick_readings_stored_total") >= 2 * kRecords;
    });
    ASSERT_TRUE(settled) << last_;
    const auto m = samplesOf(last_);
    EXPECT_EQ(m.at("quenwick_link_up{link=\"serial\"}"), 1);
    EXPECT_EQ(m.at("quenwick_link_up{link=\"network\"}"), 1);
    EXPECT_EQ(m.at("quenwick_loggers_known{link=\"serial\"}"), 1);
    EXPECT_EQ(m.at("quenwick_loggers_known{link=\"network\"}"), 1);
    EXPECT_EQ(m.at("quenwick_database_up"), 1);
    EXPECT_EQ(m.at("quenwick_held_rows"), 0);
    EXPECT_EQ(m.at("quenwick_rows_dropped_total"), 0);
    EXPECT_GE(m.at("quenwick_serial_step_duration_seconds_count"), 1);
    EXPECT_GE(m.at("quenwick_network_check_duration_seconds_count"), 1);
    EXPECT_GE(m.at("quenwick_uptime_seconds"), 0);
    // What the figures say is stored is there.
    const int stored = std::stoi(scalar("select count(*) from `to_info`").value_or("-1"));
    // The database may hold more rows than the figure counts, never fewer.
    EXPECT_GE(stored, static_cast<int>(m.at("quenwick_readings_stored_total")));

    const auto check = promtoolCheck(last_);
    if (check) {
        EXPECT_EQ(check->exitCode, 0) << check->output;
        EXPECT_EQ(check->output, "") << "promtool's remarks";
    }

    // The endpoint is still scraped while the server runs; only then is it stopped.
    server_.signal(SIGTERM);
    EXPECT_EQ(server_.finish(60s), 0) << server_.log();
    // After a clean exit the metrics port must no longer answer.
    EXPECT_FALSE(scrape()) << "the endpoint outlived the server";
    // The skip comes last, so the stop and the scrapes before it are checked even without
    // promtool.
    if (!check)
        GTEST_SKIP()
            << "promtool is not installed (package prometheus): the scrape was not checked";
}

}  // namespace
