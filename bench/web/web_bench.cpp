// The web console on the private MariaDB of scripts/db, over loopback HTTP:
//   1. home page data (GET /api/v1/loggers) for 5,000 loggers, against the goal of 50 ms;
//   2. a history of 1,000,000 readings of one logger reduced to 2,000 points, against twice
//      the time MariaDB takes for a bare min/max scan of the same index range, in this run;
//   3. 50 concurrent clients asking for the home page data: requests per second and p99.
// Usage: web_bench [readings] (default 1000000).

#include <unistd.h>

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_db.h"
#include "quenwick/db_connection.h"
#include "web/accounts.h"
#include "web/console.h"
#include "web/crypto.h"
#include "web/loggers.h"

using namespace quenwick;
using Clock = std::chrono::steady_clock;

namespace {

// fill sends its insert every 1,000 rows, so this count stays a multiple of 1,000 for every logger
// to be written.
constexpr int kLoggers = 5000;
// The stored user's hash and the sign-in request both use this password.
constexpr const char* kPassword = "benchmark password";
// Serial of logger 0, the only logger that receives readings and the one whose history is
// requested.
constexpr const char* kHistorySerial = "HB00000001";

double msSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Takes v by value because it sorts it. The index is p times the count, clamped to the last
// element: with 10 values, p=0.5 picks index 5, p=0.9 index 9 and p=1.0 the largest. An empty
// vector gives 0.
double percentile(std::vector<double> v, double p) {
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// Writes kLoggers logger rows in multi-row inserts, then the readings of kHistorySerial in
// batches, and returns false at the first insert that fails.
bool fill(DbConnection& db, long long readings) {
    const std::time_t now = std::time(nullptr);
    std::string insert;
    for (int i = 0; i < kLoggers; ++i) {
        if (insert.empty()) {
            insert =
                "insert into `to_logger_info` (`log_sn`,`log_comm_type`,`log_name`,`log_type`,"
                "`log_refresh`,`log_onehigh`,`log_onelow`,`log_twohigh`,`log_twolow`,"
                "`log_info_time`,`log_info_chone`,`log_info_chtwo`,`log_info_battery`,"
                "`log_info_elect`) values ";
        } else {
            insert += ",";
        }
        char row[200];
        // Logger 0 takes kHistorySerial and the rest HB followed by 10000000+i, so i=42 gives
        // HB10000042. The comm type alternates 0 and 1. Every seventh logger last reported an hour
        // ago and the others five seconds ago. The first channel cycles from 15.0 to 34.9 over 200
        // loggers.
        std::snprintf(
            row, sizeof row, "('%s',%d,'Logger %d',1,10,300,100,800,200,%lld,%.1f,%.1f,90,1)",
            i == 0 ? kHistorySerial : ("HB" + std::to_string(10000000 + i)).c_str(), i % 2, i,
            static_cast<long long>(now - (i % 7 == 0 ? 3600 : 5)), 15.0 + (i % 200) / 10.0, 55.0);
        insert += row;
        // Sends each 1,000 rows as one statement and starts a new one; i=999, 1999 and so on close
        // a batch.
        if (i % 1000 == 999) {
            if (!db.execute(insert))
                return false;
            insert.clear();
        }
    }
    const long long start = 1600000000;
    for (long long done = 0; done < readings;) {
        std::string rows =
            "insert into `to_info` (`info_sn`,`info_time`,`info_chone`,`info_chtwo`) "
            "values ";
        // At most 10,000 readings per statement; 25,000 readings go as 10,000, 10,000 and 5,000.
        const long long batch = std::min<long long>(10000, readings - done);
        for (long long i = 0; i < batch; ++i) {
            const long long n = done + i;
            char row[96];
            // The comma goes before every row except a batch's first. Reading n is stamped start +
            // 60n, one a minute, with channel values that repeat every 97 and every 13 readings.
            std::snprintf(row, sizeof row, "%s('%s',%lld,%.1f,%.1f)", i ? "," : "", kHistorySerial,
                          start + 60 * n, 20.0 + (n % 97) / 10.0, 50.0 + (n % 13));
            rows += row;
        }
        if (!db.execute(rows))
            return false;
        done += batch;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const std::optional<DatabaseSettings> server = bench::serverFromEnvironment();
    if (!server || !web::initialiseCrypto())
        return 1;
    // The same count drives both the fill and the time range requested in part 2.
    const long long readings = argc > 1 ? std::atoll(argv[1]) : 1000000;
    DatabaseSettings s = *server;
    // The process id keeps concurrent runs on one server from sharing a database. admin stays on
    // the server with no database selected, while db opens the new one.
    s.dbName = "qw_webbench_" + std::to_string(::getpid());
    DbConnection admin, db;
    // The database must exist before db can open it, and the console's own tables are added after
    // the front end's.
    if (!admin.Open(*server) || !bench::createFrontendDatabase(admin, s) || !db.Open(s) ||
        !web::ensureConsoleTables(db)) {
        std::fprintf(stderr, "cannot prepare the benchmark database\n");
        return 1;
    }
    std::printf("filling %d loggers and %lld readings...\n", kLoggers, readings);
    std::fflush(stdout);
    if (!fill(db, readings)) {
        std::fprintf(stderr, "cannot fill the benchmark database\n");
        return 1;
    }
    // The user is written straight into the database with the viewer role; the sign-in below uses
    // the same name and password.
    if (const platform::Status added =
            web::insertUser(db, "bench", web::hashPassword(kPassword).value_or(""),
                            web::Role::kViewer, std::time(nullptr));
        !added) {
        std::fprintf(stderr, "cannot add the benchmark's user: %s\n",
                     added.error().message.c_str());
        return 1;
    }

    web::ConsoleOptions options;
    // Port 0 asks for any free loopback port; the port actually bound is read back after bind.
    options.web.listen = {"127.0.0.1", 0};
    options.database = s;
    options.assetDirectory = QUENWICK_WEB_ASSETS;
    options.dygraphsDirectory = "/usr/share/javascript/dygraphs";
    web::Console console(options);
    std::string error;
    if (!console.loadAssets(error) || !console.bind(error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    // Serves on its own thread until console.stop(). Every exit after this point stops and joins
    // the thread before console is destroyed.
    std::thread serving([&] { console.run(); });
    const int port = console.port();

    httplib::Client client("127.0.0.1", port);
    // A long read timeout covers the history request, the slowest one here.
    client.set_read_timeout(120, 0);
    auto signedIn = client.Post("/api/v1/session",
                                nlohmann::json{{"name", "bench"}, {"password", kPassword}}.dump(),
                                "application/json");
    if (!signedIn || signedIn->status != 200) {
        std::fprintf(stderr, "cannot sign in\n");
        console.stop();
        serving.join();
        return 1;
    }
    const std::string cookie = signedIn->get_header_value("Set-Cookie");
    // Set-Cookie carries name=value followed by attributes after a semicolon; only the part before
    // the first semicolon is sent back in Cookie.
    const httplib::Headers h = {{"Cookie", cookie.substr(0, cookie.find(';'))}};

    // 1. Home page data: a cold request reads the table (the shared copy lives one second), a
    // warm one within the same second is served from that copy. The server's own time comes
    // from its Server-Timing header; the client's adds the transfer and its own parsing.
    std::vector<double> cold, coldServer, warm;
    std::size_t bytes = 0;
    // Takes the number after dur= in Server-Timing, so dur=12.5 gives 12.5. It gives -1 when the
    // request failed or the header has no dur, and such values still enter the percentiles.
    const auto serverMs = [](const httplib::Result& res) {
        const std::string timing = res ? res->get_header_value("Server-Timing") : std::string();
        const std::size_t at = timing.find("dur=");
        return at == std::string::npos ? -1.0 : std::atof(timing.c_str() + at + 4);
    };
    for (int i = 0; i < 10; ++i) {
        // Sleeping 1.1 s outlasts the one-second shared copy, so the first request of each round
        // is cold and the one straight after it is warm.
        std::this_thread::sleep_for(std::chrono::milliseconds(1100));
        auto began = Clock::now();
        const auto res = client.Get("/api/v1/loggers", h);
        cold.push_back(msSince(began));
        coldServer.push_back(serverMs(res));
        // Only the last round's body size is kept; a failed request records 0.
        bytes = res ? res->body.size() : 0;
        began = Clock::now();
        client.Get("/api/v1/loggers", h);
        warm.push_back(msSince(began));
    }
    std::printf(
        "home page data, %d loggers (%zu bytes): cold server time median %.1f ms, p90 %.1f ms "
        "(goal <= 50 ms); at the client cold median %.1f ms, p90 %.1f ms, warm median %.1f ms\n",
        kLoggers, bytes, percentile(coldServer, 0.5), percentile(coldServer, 0.9),
        percentile(cold, 0.5), percentile(cold, 0.9), percentile(warm, 0.5));

    // Where a cold request's time goes, on the same database without HTTP: the select, the
    // JSON values of every logger and their text, each over the whole table, then the three
    // together row by row.
    {
        std::vector<double> selecting, building, writing, streaming, again;
        // Each of five rounds times the select, the JSON values and their text separately, then
        // HomePageData::build twice on the same object.
        for (int i = 0; i < 5; ++i) {
            auto began = Clock::now();
            const auto rows = web::selectLoggers(db);
            selecting.push_back(msSince(began));
            began = Clock::now();
            nlohmann::json list = nlohmann::json::array();
            // A failed select counts as an empty list, so building and writing then measure an
            // empty array.
            for (const web::LoggerRow& row : rows.value_or(std::vector<web::LoggerRow>{}))
                list.push_back(web::loggerSummary(row, std::time(nullptr)));
            building.push_back(msSince(began));
            began = Clock::now();
            const std::string text = list.dump();
            writing.push_back(msSince(began));
            began = Clock::now();
            std::string body;
            web::HomePageData fresh;
            fresh.build(db, std::time(nullptr), body);
            streaming.push_back(msSince(began));
            began = Clock::now();
            // The second build runs on the object the first one filled, which is what the printed
            // "no row changed" figure measures.
            fresh.build(db, std::time(nullptr), body);
            again.push_back(msSince(began));
        }
        std::printf(
            "  of which: select %.1f ms, JSON values %.1f ms, JSON text %.1f ms (medians); "
            "row by row, as the console builds it, %.1f ms; again with no row changed %.1f ms\n",
            percentile(selecting, 0.5), percentile(building, 0.5), percentile(writing, 0.5),
            percentile(streaming, 0.5), percentile(again, 0.5));
    }

    // 2. History reduction against a bare min/max scan of the same range.
    const long long from = 1600000000, to = from + 60 * readings;
    // Each of the three runs keeps the smallest time, so both start above any real value.
    double reduce = 1e18, scan = 1e18;
    std::size_t points = 0;
    for (int i = 0; i < 3; ++i) {
        auto began = Clock::now();
        const auto res = client.Get("/api/v1/loggers/" + std::string(kHistorySerial) +
                                        "/readings?points=2000&from=" + std::to_string(from) +
                                        "&to=" + std::to_string(to),
                                    h);
        reduce = std::min(reduce, msSince(began));
        if (res && res->status == 200)
            points = nlohmann::json::parse(res->body)["points"].size();
        // The scan uses the benchmark's own connection with the same serial and time range as the
        // HTTP request, so both read the same rows.
        began = Clock::now();
        // Only the scan's time counts here.
        (void)db.select(
            "select min(`info_chone`),max(`info_chone`),min(`info_chtwo`),max(`info_chtwo`) "
            "from `to_info` where `info_sn`='" +
            std::string(kHistorySerial) + "' and `info_time` between " + std::to_string(from) +
            " and " + std::to_string(to));
        scan = std::min(scan, msSince(began));
    }
    // A ratio of 2 or less meets the goal; for example, 300 ms against 200 ms prints 1.50.
    std::printf(
        "history of %lld readings to %zu points: %.0f ms; bare min/max scan %.0f ms; "
        "ratio %.2f (goal <= 2)\n",
        readings, points, reduce, scan, reduce / scan);

    // 3. Fifty concurrent clients for five seconds, once with a new connection per request (as
    // a script might) and once kept alive (as a browser polls).
    for (const bool keepAlive : {false, true}) {
        // Shared by all 50 threads and set once after five seconds; each client finishes its
        // current request before it sees the flag.
        std::atomic<bool> stop{false};
        // One vector per client, written only by that client's thread, so recording needs no lock;
        // the vectors are merged after the joins.
        std::vector<std::vector<double>> latencies(50);
        std::vector<std::thread> clients;
        for (int c = 0; c < 50; ++c) {
            // c is copied so each thread keeps its own index; everything else, including stop, h
            // and port, is shared by reference.
            clients.emplace_back([&, c] {
                httplib::Client one("127.0.0.1", port);
                one.set_read_timeout(60, 0);
                one.set_keep_alive(keepAlive);
                while (!stop.load()) {
                    const auto began = Clock::now();
                    const auto res = one.Get("/api/v1/loggers", h);
                    // Only successful answers count, so failures lower the request rate without
                    // showing in the percentiles.
                    if (res && res->status == 200)
                        latencies[c].push_back(msSince(began));
                }
            });
        }
        const auto began = Clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(5));
        stop = true;
        for (std::thread& t : clients)
            t.join();
        // Measured after the joins, so the elapsed time includes the requests still running when
        // the flag was set.
        const double seconds = msSince(began) / 1000;
        std::vector<double> all;
        for (const auto& l : latencies)
            all.insert(all.end(), l.begin(), l.end());
        std::printf(
            "50 clients on the home page data, %s: %.0f requests/s, p50 %.0f ms, p90 %.0f ms, "
            "p99 %.0f ms, max %.0f ms\n",
            keepAlive ? "kept alive" : "a connection each",
            static_cast<double>(all.size()) / seconds, percentile(all, 0.5), percentile(all, 0.9),
            percentile(all, 0.99), percentile(all, 1.0));
    }

    // Serving stops and its thread is joined before the database is dropped.
    console.stop();
    serving.join();
    (void)admin.execute("drop database if exists `" + s.dbName + "`");  // best effort
    return 0;
}
