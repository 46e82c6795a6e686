// The console's API over loopback HTTP against the private MariaDB: rights per role for every
// route, session expiry, CSRF and origin checks, throttling, the audit trail, editing loggers,
// the history reduction, statistics and the CSV download.

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <future>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "quenwick/alarm_email.h"
#include "quenwick/server_app.h"
#include "smtp_sink.h"
#include "web/areas.h"
#include "web_test_support.h"

namespace quenwick::web::test {
namespace {

using nlohmann::json;

// The logger every ApiTest starts with. SetUp adds it with link 0, and the {serial} routes use it.
constexpr const char* kSerial = "SN00000001";

// Each WebTest gets the starting logger plus the alarm, report and claim tables the server would
// make. Routes that read alarms, reports or claimed rows then find their tables.
class ApiTest : public WebTest {
protected:
    void SetUp() override {
        WebTest::SetUp();
        // If the base setup skipped or failed, nothing below would succeed, so setup stops here.
        if (IsSkipped() || HasFatalFailure())
            return;
        addLogger(kSerial, 0);
        // The server makes this table at its start; the console only reads it and adds remarks.
        run("create table `to_alarm_email` (`alarm_id` int NOT NULL AUTO_INCREMENT,"
            "`alarm_time` int NOT NULL,`alarm_email_send_time` int NOT NULL,"
            "`alarm_email_result` int NOT NULL,`alarm_email_status` varchar(100) NULL,"
            "`alarm_log_sn` varchar(20) NULL,`alarm_log_name` varchar(30) NULL,"
            "`alarm_log_area` varchar(10) NULL,`alarm_description` varchar(255) NULL,"
            "`alarm_receiver_email` text NULL,`alarm_receiver_name` text,"
            "`alarm_email_content` text NULL,`alarm_comment` text NULL,"
            "`alarm_comment_sign` varchar(50) NULL,PRIMARY KEY(`alarm_id`),"
            "KEY `emailalarmtime` (`alarm_time`)) DEFAULT CHARSET=utf8");
        run("create table `to_pdf_task` (`pdf_id` int NOT NULL AUTO_INCREMENT,"
            "`pdf_sn` varchar(10) NOT NULL,`pdf_s_time` int NOT NULL,`pdf_e_time` int NOT NULL,"
            "`pdf_progress` int NOT NULL,`pdf_state` int NOT NULL,`pdf_time` int NOT NULL,"
            "PRIMARY KEY(`pdf_id`)) DEFAULT CHARSET=utf8");
        // And the tables where servers claim the rows they send.
        ASSERT_TRUE(db.CreateServerTables());
    }

    // Inserts one logger named 'Cold room' of type 1 with refresh 10, units C and %RH, and channel
    // limits 300/100 and 800/200. The limits are stored in tenths: EditingALogger reads 300 back
    // as 30.0 and writes -18.5 as -185. A link of 0 is listed as "rs485" and 1 as "network".
    void addLogger(const std::string& serial, int link) {
        run("insert into `to_logger_info` (`log_sn`,`log_comm_type`,`log_name`,`log_type`,"
            "`log_onehigh`,`log_onelow`,`log_twohigh`,`log_twolow`,`log_onetype`,`log_twotype`,"
            "`log_refresh`) values ('" +
            serial + "'," + std::to_string(link) + ",'Cold room',1,300,100,800,200,'C','%RH',10)");
    }

    // Dispatches by method name. Any name other than GET, POST, PATCH or DELETE falls through to
    // PUT. Every call builds a new client, and every body is sent as JSON, DELETE bodies included.
    httplib::Result send(const std::string& method, const std::string& path,
                         const httplib::Headers& h, const std::string& body = "") {
        httplib::Client c = client();
        if (method == "GET")
            return c.Get(path, h);
        if (method == "POST")
            return c.Post(path, h, body, "application/json");
        if (method == "PATCH")
            return c.Patch(path, h, body, "application/json");
        if (method == "DELETE")
            return c.Delete(path, h, body, "application/json");
        return c.Put(path, h, body, "application/json");
    }
};

// Expected status per role: none (no session), viewer, operator, admin. Requests carry bodies
// that pass the rights check and then fail validation where that would change state, so each
// cell tests the rights and nothing else.
struct RouteCase {
    const char* method;
    // The route pattern as consoleRoutes() lists it. path is the concrete request sent for it.
    const char* pattern;
    const char* path;
    const char* body;
    // Expected status for no session, viewer, operator and admin, in the order expected[] is
    // indexed.
    int none, viewer, operatorRole, admin;
};

// clang-format off
const RouteCase kRouteCases[] = {
    {"GET", "/api/v1/session", "/api/v1/session", "", 401, 200, 200, 200},
    {"POST", "/api/v1/session", "/api/v1/session", "{}", 400, 400, 400, 400},
    {"DELETE", "/api/v1/session", "/api/v1/session", "", 401, 200, 200, 200},
    {"GET", "/api/v1/sessions", "/api/v1/sessions", "", 401, 200, 200, 200},
    {"DELETE", "/api/v1/sessions/others", "/api/v1/sessions/others", "", 401, 200, 200, 200},
    {"POST", "/api/v1/password", "/api/v1/password", "{}", 401, 400, 400, 400},
    {"PUT", "/api/v1/language", "/api/v1/language", "{}", 401, 422, 422, 422},
    {"GET", "/api/v1/loggers", "/api/v1/loggers", "", 401, 200, 200, 200},
    {"POST", "/api/v1/loggers", "/api/v1/loggers", "{}", 401, 403, 403, 422},
    {"GET", "/api/v1/loggers/{serial}", "/api/v1/loggers/SN00000001", "", 401, 200, 200, 200},
    {"PATCH", "/api/v1/loggers/{serial}", "/api/v1/loggers/SN00000001", "{}", 401, 403, 403, 422},
    {"DELETE", "/api/v1/loggers/{serial}", "/api/v1/loggers/NOSUCHONE1", "", 401, 403, 403, 404},
    {"GET", "/api/v1/loggers/{serial}/readings", "/api/v1/loggers/SN00000001/readings", "", 401, 200, 200, 200},
    {"GET", "/api/v1/loggers/{serial}/readings.csv", "/api/v1/loggers/SN00000001/readings.csv", "", 401, 200, 200, 200},
    {"GET", "/api/v1/loggers/{serial}/rows", "/api/v1/loggers/SN00000001/rows", "", 401, 200, 200, 200},
    {"GET", "/api/v1/areas", "/api/v1/areas", "", 401, 200, 200, 200},
    {"POST", "/api/v1/areas", "/api/v1/areas", "{}", 401, 403, 403, 422},
    {"PATCH", "/api/v1/areas/{id}", "/api/v1/areas/999", "{}", 401, 403, 403, 404},
    {"DELETE", "/api/v1/areas/{id}", "/api/v1/areas/999", "", 401, 403, 403, 404},
    {"POST", "/api/v1/areas/{id}/test-email", "/api/v1/areas/999/test-email", "", 401, 403, 403, 404},
    {"GET", "/api/v1/test-emails/{id}", "/api/v1/test-emails/999", "", 401, 403, 403, 404},
    {"GET", "/api/v1/recipients", "/api/v1/recipients", "", 401, 403, 403, 200},
    {"POST", "/api/v1/recipients", "/api/v1/recipients", "[]", 401, 403, 403, 400},
    {"PATCH", "/api/v1/recipients/{id}", "/api/v1/recipients/999", "{}", 401, 403, 403, 404},
    {"DELETE", "/api/v1/recipients/{id}", "/api/v1/recipients/999", "", 401, 403, 403, 404},
    {"GET", "/api/v1/alarms", "/api/v1/alarms", "", 401, 200, 200, 200},
    {"POST", "/api/v1/alarms/{id}/acknowledge", "/api/v1/alarms/999/acknowledge", "{}", 401, 403, 422, 422},
    {"GET", "/api/v1/reports", "/api/v1/reports", "", 401, 200, 200, 200},
    {"POST", "/api/v1/reports", "/api/v1/reports", "{}", 401, 403, 422, 422},
    {"GET", "/api/v1/reports/{id}", "/api/v1/reports/999", "", 401, 404, 404, 404},
    {"GET", "/api/v1/reports/{id}", "/api/v1/reports/999.pdf", "", 401, 404, 404, 404},
    {"GET", "/api/v1/audit", "/api/v1/audit", "", 401, 403, 403, 200},
    {"GET", "/api/v1/audit.csv", "/api/v1/audit.csv", "", 401, 403, 403, 200},
    {"GET", "/api/v1/users", "/api/v1/users", "", 401, 403, 403, 200},
    {"POST", "/api/v1/users", "/api/v1/users", "{}", 401, 403, 403, 422},
    {"PATCH", "/api/v1/users/{name}", "/api/v1/users/nobody", "{}", 401, 403, 403, 404},
    {"GET", "/api/v1/tokens", "/api/v1/tokens", "", 401, 403, 403, 200},
    {"POST", "/api/v1/tokens", "/api/v1/tokens", "{}", 401, 403, 403, 422},
    {"DELETE", "/api/v1/tokens/{id}", "/api/v1/tokens/999", "", 401, 403, 403, 404},
    {"GET", "/", "/", "", 303, 200, 200, 200},
    {"GET", "/logger.html", "/logger.html", "", 303, 200, 200, 200},
    {"GET", "/audit.html", "/audit.html", "", 303, 403, 403, 200},
    {"GET", "/account.html", "/account.html", "", 303, 200, 200, 200},
    {"GET", "/areas.html", "/areas.html", "", 303, 403, 403, 200},
    {"GET", "/alarms.html", "/alarms.html", "", 303, 200, 200, 200},
    {"GET", "/reports.html", "/reports.html", "", 303, 200, 200, 200},
    {"GET", "/api/v1/server", "/api/v1/server", "", 401, 403, 403, 200},
    {"GET", "/server.html", "/server.html", "", 303, 403, 403, 200},
    {"GET", "/signin.html", "/signin.html", "", 200, 200, 200, 200},
    {"GET", "/assets/{file}", "/assets/home.js", "", 200, 200, 200, 200},
    {"GET", "/vendor/{file}", "/vendor/dygraph.min.js", "", 200, 200, 200, 200},
};
// clang-format on

TEST_F(ApiTest, RightsPerRoleForEveryRoute) {
    // Every route the console lists must have a row here, keyed by method and pattern. A new route
    // without one fails this check before any request is sent.
    std::set<std::string> covered;
    for (const RouteCase& c : kRouteCases)
        covered.insert(std::string(c.method) + " " + c.pattern);
    for (const RouteInfo& r : consoleRoutes()) {
        EXPECT_TRUE(covered.count(std::string(r.method) + " " + r.pattern))
            << "no rights case for " << r.method << " " << r.pattern;
    }

    // Index 0 stands for no session; the others name the users signed in. The order matches the
    // expected[] array built per case.
    const char* roles[] = {nullptr, "viewer", "operator", "admin"};
    for (int role = 0; role < 4; ++role) {
        std::optional<Browser> browser;
        for (const RouteCase& c : kRouteCases) {
            SCOPED_TRACE(std::string(roles[role] ? roles[role] : "none") + " " + c.method + " " +
                         c.path);
            // Signing out and ending sessions end this browser's session: sign in afresh.
            if (roles[role] != nullptr && !browser)
                browser = signIn(roles[role]);
            // Without a session the request still carries our Origin, so a refusal comes from the
            // missing session and not from the origin check.
            httplib::Headers h = {{"Origin", origin}};
            if (browser)
                h = headers(*browser);
            const auto res = send(c.method, c.path, h, c.body);
            ASSERT_TRUE(res);
            const int expected[] = {c.none, c.viewer, c.operatorRole, c.admin};
            EXPECT_EQ(res->status, expected[role]);
            // An API route answers 401 with a JSON object. Pages without a session answer 303
            // instead.
            if (std::string(c.path).rfind("/api/", 0) == 0 && res->status == 401) {
                EXPECT_TRUE(json::parse(res->body, nullptr, false).is_object())
                    << "401 of an API route has a JSON body";
            }
            if (res->status == 303) {
                EXPECT_EQ(res->get_header_value("Location"), "/signin.html");
            }
            // Only signing out this session resets the browser. "sessions/others" ends other
            // sessions and leaves this one, as the 200s in later rows rely on.
            if (std::string(c.method) == "DELETE" && std::string(c.pattern) == "/api/v1/session")
                browser.reset();
        }
    }
}

TEST_F(ApiTest, EveryAnswerCarriesTheSecurityHeaders) {
    // Checked with no session at all: pages, the sign-in page, an API route and a static asset all
    // need the same policy headers.
    for (const char* path : {"/", "/signin.html", "/api/v1/loggers", "/assets/console.css"}) {
        SCOPED_TRACE(path);
        const auto res = client().Get(path);
        ASSERT_TRUE(res);
        EXPECT_NE(res->get_header_value("Content-Security-Policy").find("default-src 'self'"),
                  std::string::npos);
        EXPECT_NE(res->get_header_value("Content-Security-Policy").find("frame-ancestors 'none'"),
                  std::string::npos);
        EXPECT_EQ(res->get_header_value("X-Content-Type-Options"), "nosniff");
    }
}

TEST_F(ApiTest, AStopIsKeptWhenItComesAsServingBegins) {
    // A SIGTERM just after the start line once came before the HTTP library had begun
    // accepting; the library dropped it and the console served on. Each round races the stop
    // against the start of serving, once with the stop first.
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        Console other(options, clock);
        std::string error;
        ASSERT_TRUE(other.bind(error)) << error;
        // Round 0 stops before run() starts, so a stop that comes before serving must still be
        // kept. Later rounds let the stop race the serving thread.
        if (round == 0)
            other.stop();
        std::promise<void> ended;
        auto served = ended.get_future();
        std::thread serving([&] {
            other.run();
            ended.set_value();
        });
        other.stop();
        // Ten seconds for run() to return once stopped.
        const bool stopped = served.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
        EXPECT_TRUE(stopped) << "the stop was lost";
        // Keeps stopping until run() returns, so the join below cannot hang even when a stop was
        // lost.
        while (served.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready)
            other.stop();  // ends a console the lost stop left serving, so the test can end
        serving.join();
    }
}

TEST_F(ApiTest, SignInCookieAndSignOut) {
    const std::string body = json{{"name", "viewer"}, {"password", kPassword}}.dump();
    const auto res = client().Post("/api/v1/session", body, "application/json");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200);
    const std::string cookie = res->get_header_value("Set-Cookie");
    EXPECT_EQ(cookie.rfind("qw_session=", 0), 0u) << cookie;
    for (const char* part : {"; Path=/", "; HttpOnly", "; SameSite=Strict"})
        EXPECT_NE(cookie.find(part), std::string::npos) << part;
    EXPECT_EQ(json::parse(res->body)["role"], "viewer");
    // The token is stored only as its digest.
    const std::string token = cookie.substr(11, 64);
    EXPECT_EQ(scalar("select count(*) from `to_web_session` where `ws_digest`='" + token + "'"),
              "0");

    Browser b = signIn("viewer");
    ASSERT_EQ(client().Get("/api/v1/loggers", headers(b))->status, 200);
    ASSERT_EQ(client().Delete("/api/v1/session", headers(b))->status, 200);
    EXPECT_EQ(client().Get("/api/v1/loggers", headers(b))->status, 401);
    // Two sign-ins: the raw POST above and signIn().
    EXPECT_EQ(auditCount("sign-in"), 2);
    EXPECT_EQ(auditCount("sign-out"), 1);
}

// Idle limit: 29 minutes, a use, 29 more, another use. Both are within 30 minutes of the last use,
// so they pass, but 30 idle minutes end the session. Absolute limit: 35 uses 20 minutes apart
// reach 700 minutes, all still valid. The next step lands at 720 minutes, which is 12 hours, and
// is refused.
TEST_F(ApiTest, SessionsEndWhenIdleAndAtTheAbsoluteLimit) {
    Browser idle = signIn("viewer");
    clock.advanceMs(29 * 60 * 1000);
    EXPECT_EQ(client().Get("/api/v1/session", headers(idle))->status, 200);
    clock.advanceMs(29 * 60 * 1000);
    EXPECT_EQ(client().Get("/api/v1/session", headers(idle))->status, 200) << "use keeps it alive";
    clock.advanceMs(30 * 60 * 1000);
    EXPECT_EQ(client().Get("/api/v1/session", headers(idle))->status, 401) << "30 min idle";

    Browser busy = signIn("viewer");
    for (int i = 0; i < 12 * 3 - 1; ++i) {
        clock.advanceMs(20 * 60 * 1000);
        ASSERT_EQ(client().Get("/api/v1/session", headers(busy))->status, 200) << i;
    }
    clock.advanceMs(20 * 60 * 1000);
    EXPECT_EQ(client().Get("/api/v1/session", headers(busy))->status, 401) << "12 h at most";
}

TEST_F(ApiTest, StateChangesNeedTheCsrfTokenAndOurOrigin) {
    const Browser b = signIn("admin");
    const std::string body = R"({"refresh": 20})";
    const std::string path = std::string("/api/v1/loggers/") + kSerial;
    struct Case {
        const char* name;
        httplib::Headers h;
        int status;
    };
    const std::string cookie = "qw_session=" + b.cookie;
    // Each case would set refresh to 20. The last one signs in a second admin while the array is
    // built and uses that session's CSRF token with this session's cookie.
    const Case cases[] = {
        {"no token", {{"Cookie", cookie}, {"Origin", origin}}, 403},
        {"wrong token",
         {{"Cookie", cookie}, {"Origin", origin}, {"X-CSRF-Token", std::string(64, 'a')}},
         403},
        {"no origin", {{"Cookie", cookie}, {"X-CSRF-Token", b.csrf}}, 403},
        {"foreign origin",
         {{"Cookie", cookie}, {"Origin", "http://evil.example"}, {"X-CSRF-Token", b.csrf}},
         403},
        {"token of another session",
         {{"Cookie", cookie}, {"Origin", origin}, {"X-CSRF-Token", signIn("admin").csrf}},
         403},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto res = client().Patch(path, c.h, body, "application/json");
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, c.status);
        // log_check stays 0: no refused request may mark the logger as having a pending edit.
        EXPECT_EQ(scalar(std::string("select `log_check` from `to_logger_info` where `log_sn`='") +
                         kSerial + "'"),
                  "0");
    }
    // headers(b) carries the cookie, our Origin and the session's own token, so the same change
    // passes.
    const auto res = client().Patch(path, headers(b), body, "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
}

TEST_F(ApiTest, FailedSignInsAreSlowedAndSayNothingOfWhichWasWrong) {
    const auto attempt = [&](const std::string& name, const std::string& password) {
        return client().Post("/api/v1/session", json{{"name", name}, {"password", password}}.dump(),
                             "application/json");
    };
    // An unknown name and a wrong password must give identical 401 bodies.
    const auto unknown = attempt("nobody", "whatever1");
    const auto wrong = attempt("admin", "whatever1");
    ASSERT_TRUE(unknown && wrong);
    EXPECT_EQ(unknown->status, 401);
    EXPECT_EQ(wrong->status, 401);
    EXPECT_EQ(unknown->body, wrong->body);
    // Five failures from one address, whatever the names, are free; then waits begin.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(attempt("admin", "guess" + std::to_string(i))->status, 401);
    // Two failures above and three here make five. The sixth attempt, even with the right
    // password, is held with Retry-After 1 until the test clock moves one second. The first failed
    // row keeps the unknown name it was tried with.
    const auto held = attempt("admin", kPassword);
    ASSERT_TRUE(held);
    EXPECT_EQ(held->status, 429) << "even the right password waits";
    EXPECT_EQ(held->get_header_value("Retry-After"), "1");
    clock.advanceMs(1000);
    EXPECT_EQ(attempt("admin", kPassword)->status, 200);
    EXPECT_EQ(auditCount("sign-in-failed"), 5);
    EXPECT_EQ(auditCount("sign-in-throttled"), 1);
    EXPECT_EQ(scalar("select `wa_user` from `to_web_audit` where `wa_action`='sign-in-failed' "
                     "order by `wa_id` limit 1"),
              "nobody");
}

TEST_F(ApiTest, EditingALoggerHandsItToTheServerAndIsAudited) {
    const Browser b = signIn("admin");
    const std::string path = std::string("/api/v1/loggers/") + kSerial;
    // One bad channel limit refuses the whole edit, naming the field by its path. refresh still
    // reads 10, so nothing was written.
    const auto refused = client().Patch(
        path, headers(b), R"({"refresh": 30, "channels": [{"high": 4000}]})", "application/json");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 422);
    EXPECT_EQ(json::parse(refused->body)["field"], "channels[0].high");
    EXPECT_EQ(scalar("select `log_refresh` from `to_logger_info`"), "10") << "nothing written";

    const auto res = client().Patch(
        path, headers(b),
        R"({"name": "Freezer 2", "refresh": 30, "channels": [{"high": -18.5, "low": -25},)"
        R"( {"unit": "%RH", "low": 15}]})",
        "application/json");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
    EXPECT_EQ(json::parse(res->body)["pending"], true);
    // The accepted edit sets log_check to 1 for the server to pick up. Limits are stored in
    // tenths: -18.5 becomes -185 and channel two's low of 15 becomes 150. Channel two's high,
    // which was not sent, stays 800.
    const auto row = db.select(
        "select `log_check`,`log_name`,`log_refresh`,`log_onehigh`,`log_twolow`,`log_twohigh` "
        "from `to_logger_info`");
    ASSERT_TRUE(row && row->size() == 1);
    EXPECT_EQ((*row)[0][0], "1");
    EXPECT_EQ((*row)[0][1], "Freezer 2");
    EXPECT_EQ((*row)[0][2], "30");
    EXPECT_EQ((*row)[0][3], "-185");
    EXPECT_EQ((*row)[0][4], "150");
    EXPECT_EQ((*row)[0][5], "800") << "untouched column stays";

    const auto audit = db.select(
        "select `wa_user`,`wa_address`,`wa_target`,`wa_old`,`wa_new` from `to_web_audit` where "
        "`wa_action`='logger-edit'");
    ASSERT_TRUE(audit && audit->size() == 1);
    EXPECT_EQ((*audit)[0][0], "admin");
    EXPECT_EQ((*audit)[0][1], "127.0.0.1");
    EXPECT_EQ((*audit)[0][2], kSerial);
    // wa_old and wa_new hold JSON keyed by field path. The old high of 30.0 is the stored 300 read
    // in tenths.
    const json before = json::parse(*(*audit)[0][3]);
    const json after = json::parse(*(*audit)[0][4]);
    EXPECT_EQ(before["refresh"], 10);
    EXPECT_EQ(after["refresh"], 30);
    EXPECT_EQ(before["channels[0].high"], 30.0);
    EXPECT_EQ(after["channels[0].high"], -18.5);
    EXPECT_EQ(before["name"], "Cold room");
}

TEST_F(ApiTest, RegisterAndRemoveALogger) {
    const Browser b = signIn("admin");
    struct Case {
        const char* name;
        const char* body;
        int status;
    };
    // "network" is stored as comm type 1 and "rs485" as 0. A serial already registered gives 409.
    // A 4-character serial, a quote in the serial or a missing link gives 422 and writes nothing.
    const Case cases[] = {
        {"network logger", R"({"serial":"NET0000001","link":"network","name":"Truck"})", 201},
        {"serial logger", R"({"serial":"RS00000002","link":"rs485"})", 201},
        {"taken", R"({"serial":"NET0000001","link":"network"})", 409},
        {"short serial", R"({"serial":"NET1","link":"network"})", 422},
        {"quote in serial", R"({"serial":"AB'0000001","link":"network"})", 422},
        {"no link", R"({"serial":"NET0000003"})", 422},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto res = client().Post("/api/v1/loggers", headers(b), c.body, "application/json");
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, c.status) << res->body;
    }
    EXPECT_EQ(scalar("select `log_comm_type` from `to_logger_info` where `log_sn`='NET0000001'"),
              "1");
    EXPECT_EQ(scalar("select `log_check` from `to_logger_info` where `log_sn`='NET0000001'"), "0");
    EXPECT_EQ(scalar("select `log_comm_type` from `to_logger_info` where `log_sn`='RS00000002'"),
              "0");
    EXPECT_EQ(auditCount("logger-register"), 2);

    run("insert into `to_info` (`info_sn`,`info_time`,`info_chone`) values ('NET0000001',5,1.0)");
    const std::string id =
        scalar("select `log_id` from `to_logger_info` where `log_sn`='NET0000001'").value_or("");
    const std::string other =
        scalar("select `log_id` from `to_logger_info` where `log_sn`='RS00000002'").value_or("");
    // area_group holds comma-separated logger ids: area 1 has both loggers, area 2 only the
    // second.
    run("insert into `to_area` (`area_id`,`area_name`,`area_group`) values (1,'Hall','" + id + "," +
        other + "'),(2,'Dock','" + other + "')");
    // Removing the logger keeps its readings but drops its id from every area list. Area 1's
    // "id,other" becomes "other", and area 2 is unchanged.
    const auto removed = client().Delete("/api/v1/loggers/NET0000001", headers(b));
    ASSERT_TRUE(removed);
    EXPECT_EQ(removed->status, 200);
    EXPECT_EQ(scalar("select count(*) from `to_logger_info` where `log_sn`='NET0000001'"), "0");
    EXPECT_EQ(scalar("select count(*) from `to_info` where `info_sn`='NET0000001'"), "1")
        << "readings are never deleted";
    EXPECT_EQ(scalar("select `area_group` from `to_area` where `area_id`=1"), other)
        << "a later logger with the same id must not inherit the area";
    EXPECT_EQ(scalar("select `area_group` from `to_area` where `area_id`=2"), other);
    EXPECT_EQ(auditCount("logger-remove"), 1);
}

TEST_F(ApiTest, LoggerListShowsStatesAndAnswersNotModified) {
    const std::int64_t now = clock.now();
    // The first logger was seen 5 s ago. Its 31.5 is over its 30.0 high, so the state is "high",
    // and 55 lies within 20..80, so "ok". The second was seen an hour ago, so it is offline, and
    // 5.0 under its 10.0 low gives "low".
    run("update `to_logger_info` set `log_info_time`=" + std::to_string(now - 5) +
        ",`log_info_chone`=31.5,`log_info_chtwo`=55,`log_info_battery`=80,`log_info_elect`=1");
    addLogger("SN00000002", 1);
    run("update `to_logger_info` set `log_info_time`=" + std::to_string(now - 3600) +
        ",`log_info_chone`=5.0,`log_info_chtwo`=10 where `log_sn`='SN00000002'");
    // A name holding markup comes back as stored, and the row's unknown type gives one channel
    // with no value. The fourth row's type 1 with temperature unit 1 is expected to show "F" and
    // "%RH".
    run("insert into `to_logger_info` (`log_sn`,`log_name`) values ('SN00000003','<img src=x "
        "onerror=alert(1)>')");
    // Units the front end never set: what the logger type measures in that channel.
    run("insert into `to_logger_info` (`log_sn`,`log_type`,`log_temp_unit`) values "
        "('SN00000004',1,1)");
    const Browser b = signIn("viewer");
    const auto res = client().Get("/api/v1/loggers", headers(b));
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200);
    const json list = json::parse(res->body);
    // Entries are indexed in the order the rows were added above.
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(list[3]["channels"][0]["unit"], "F");
    EXPECT_EQ(list[3]["channels"][1]["unit"], "%RH");
    EXPECT_EQ(list[2]["channels"].size(), 1u) << "an unknown type shows one channel";
    EXPECT_EQ(list[0]["serial"], kSerial);
    EXPECT_EQ(list[0]["online"], true);
    EXPECT_EQ(list[0]["link"], "rs485");
    EXPECT_EQ(list[0]["battery"], 80);
    ASSERT_EQ(list[0]["channels"].size(), 2u);
    EXPECT_EQ(list[0]["channels"][0]["value"], 31.5);
    EXPECT_EQ(list[0]["channels"][0]["unit"], "C");
    EXPECT_EQ(list[0]["channels"][0]["state"], "high");
    EXPECT_FALSE(list[0]["channels"][0].contains("high")) << "limits only on the logger page";
    EXPECT_EQ(list[0]["channels"][1]["state"], "ok");
    EXPECT_EQ(list[1]["online"], false);
    EXPECT_EQ(list[1]["lastSeen"], now - 3600);
    EXPECT_EQ(list[1]["link"], "network");
    EXPECT_EQ(list[1]["channels"][0]["state"], "low");
    EXPECT_EQ(list[2]["name"], "<img src=x onerror=alert(1)>");
    EXPECT_EQ(list[2]["channels"][0]["value"], nullptr) << "never read: no value";
    EXPECT_EQ(res->get_header_value("Server-Timing").rfind("app;dur=", 0), 0u)
        << "the time the server took, for the browser's tools";

    // A client that takes gzip gets the list compressed; it reads back as the plain answer.
    EXPECT_FALSE(res->has_header("Content-Encoding"));
    httplib::Headers gzipHeaders = headers(b);
    gzipHeaders.emplace("Accept-Encoding", "gzip, deflate, br");
    // Compressed and plain answers carry different ETags, so a cached body of one encoding is
    // never taken for the other. Each tag matches only its own encoding's repeat.
    const auto gzip = client().Get("/api/v1/loggers", gzipHeaders);
    ASSERT_TRUE(gzip);
    EXPECT_EQ(gzip->get_header_value("Content-Encoding"), "gzip");
    EXPECT_EQ(json::parse(gzip->body, nullptr, false), list) << "decompressed by the client";
    EXPECT_NE(gzip->get_header_value("ETag"), res->get_header_value("ETag"));
    gzipHeaders.emplace("If-None-Match", gzip->get_header_value("ETag"));
    EXPECT_EQ(client().Get("/api/v1/loggers", gzipHeaders)->status, 304);

    httplib::Headers h = headers(b);
    h.emplace("If-None-Match", res->get_header_value("ETag"));
    const auto same = client().Get("/api/v1/loggers", h);
    ASSERT_TRUE(same);
    EXPECT_EQ(same->status, 304);
    EXPECT_TRUE(same->body.empty());
    // A changed reading in the same clock second still answers 304, because the list is shared
    // within a second. One second later the new list comes back with 200.
    run("update `to_logger_info` set `log_info_chone`=20 where `log_sn`='SN00000001'");
    EXPECT_EQ(client().Get("/api/v1/loggers", h)->status, 304) << "the same second is shared";
    clock.advanceMs(1000);
    EXPECT_EQ(client().Get("/api/v1/loggers", h)->status, 200);
}

TEST_F(ApiTest, PollersShareTheLoggerListButNeverGetACopyOlderThanAFewSeconds) {
    const auto setValue = [&](const char* value) {
        run("update `to_logger_info` set `log_info_time`=" + std::to_string(clock.now() - 5) +
            ",`log_info_chone`=" + value + " where `log_sn`='" + kSerial + "'");
    };
    const Browser b = signIn("viewer");
    const auto firstValue = [&] {
        const auto res = client().Get("/api/v1/loggers", headers(b));
        if (!res || res->status != 200)
            return nlohmann::json();
        return nlohmann::json::parse(res->body)[0]["channels"][0]["value"];
    };
    setValue("20");
    EXPECT_EQ(firstValue(), 20.0);
    setValue("21");
    // Long past the refresh: a crowd polling at once must not be answered from the old copy
    // while one of them reads the table again.
    clock.advanceMs(3000);
    std::vector<nlohmann::json> seen(16);
    std::vector<std::thread> crowd;
    for (nlohmann::json& v : seen)
        crowd.emplace_back([&] { v = firstValue(); });
    for (std::thread& t : crowd)
        t.join();
    for (const nlohmann::json& v : seen)
        EXPECT_EQ(v, 21.0);
}

TEST_F(ApiTest, LoggerListNoticesALoggerGoingOfflineThoughItsRowIsUnchanged) {
    run("update `to_logger_info` set `log_refresh`=10,`log_info_chone`=20,`log_info_time`=" +
        std::to_string(clock.now() - 5) + " where `log_sn`='" + kSerial + "'");
    const Browser b = signIn("viewer");
    const auto first = [&] {
        const auto res = client().Get("/api/v1/loggers", headers(b));
        return res && res->status == 200 ? nlohmann::json::parse(res->body)[0] : nlohmann::json();
    };
    EXPECT_EQ(first()["online"], true);
    // 120 s with no new reading at a 10 s refresh turns the logger offline, though its row and its
    // last value of 20 are unchanged.
    clock.advanceMs(120 * 1000);
    const nlohmann::json later = first();
    EXPECT_EQ(later["online"], false) << "no reading for two minutes at a 10 s refresh";
    EXPECT_EQ(later["channels"][0]["value"], 20.0);
}

TEST_F(ApiTest, HistoryIsReducedWithItsSpikeAndCarriesStatistics) {
    // 20,000 readings a minute apart at 20.0, one spike of 45.0; CH2 at 50.
    const std::int64_t start = 1600000000;
    std::string insert;
    for (int i = 0; i < 20000; ++i) {
        if (insert.empty())
            insert =
                "insert into `to_info` (`info_sn`,`info_time`,`info_chone`,`info_chtwo`) "
                "values ";
        else
            insert += ",";
        // Rows are inserted in four statements of 5000. A batch is flushed when i % 5000 is 4999,
        // and the string is then started anew.
        insert += "('SN00000001'," + std::to_string(start + 60 * i) + "," +
                  (i == 12345 ? "45.0" : "20.0") + ",50)";
        if (i % 5000 == 4999) {
            run(insert);
            insert.clear();
        }
    }
    const Browser b = signIn("viewer");
    const std::string path = "/api/v1/loggers/SN00000001/readings?from=" + std::to_string(start) +
                             "&to=" + std::to_string(start + 60 * 19999) + "&points=800";
    const auto res = client().Get(path, headers(b));
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
    const json data = json::parse(res->body);
    EXPECT_EQ(data["count"], 20000);
    // At most 800 points for 20000 readings, and the reduction must keep the single spike at i =
    // 12345.
    EXPECT_LE(data["points"].size(), 800u);
    bool spike = false;
    for (const json& p : data["points"])
        spike = spike || (p[0] == start + 60 * 12345 && p[1] == 45.0);
    EXPECT_TRUE(spike);
    const json& s = data["channels"][0]["statistics"];
    EXPECT_EQ(s["minimum"], 20.0);
    EXPECT_EQ(s["maximum"], 45.0);
    // Mean = (20.0 × 19999 + 45.0) / 20000 = 20.00125. Only the spike passes the 30.0 limit, for
    // one 60 s interval. The mean kinetic value must exceed the mean for channel one and is null
    // for the %RH channel.
    EXPECT_NEAR(s["mean"].get<double>(), (20.0 * 19999 + 45.0) / 20000, 1e-9);
    EXPECT_EQ(s["secondsAbove"], 60.0) << "limit 30.0: one reading of 60 s";
    EXPECT_EQ(s["secondsBelow"], 0.0);
    EXPECT_GT(s["meanKinetic"].get<double>(), s["mean"].get<double>());
    EXPECT_EQ(data["channels"][1]["statistics"]["meanKinetic"], nullptr);

    // Rows from start+60 onwards, three to a page: +60, +120 and +180, with more to come. The next
    // page resumes after the last row's time and id and begins at +240.
    const auto page =
        client().Get("/api/v1/loggers/SN00000001/rows?limit=3&from=" + std::to_string(start + 60) +
                         "&to=" + std::to_string(start + 600),
                     headers(b));
    ASSERT_TRUE(page);
    const json rows = json::parse(page->body);
    ASSERT_EQ(rows["rows"].size(), 3u);
    EXPECT_EQ(rows["rows"][0]["time"], start + 60);
    EXPECT_EQ(rows["more"], true);
    const json& last = rows["rows"][2];
    const auto next =
        client().Get("/api/v1/loggers/SN00000001/rows?limit=3&from=" + std::to_string(start + 60) +
                         "&to=" + std::to_string(start + 600) +
                         "&afterTime=" + std::to_string(last["time"].get<long>()) +
                         "&afterId=" + std::to_string(last["id"].get<long>()),
                     headers(b));
    EXPECT_EQ(json::parse(next->body)["rows"][0]["time"], start + 240);
}

TEST_F(ApiTest, CsvIsStreamedInOrderWithIsoTimesAndDotDecimals) {
    // A POSIX TZ of "UTC-8" is eight hours east of UTC, so 1709251200 (2024-03-01 00:00 UTC)
    // prints as 08:00+08:00. Rows come out sorted by time, not by insertion, and the other
    // logger's row is left out.
    setenv("TZ", "UTC-8", 1);
    tzset();
    run("insert into `to_info` (`info_sn`,`info_time`,`info_chone`,`info_chtwo`) values "
        "('SN00000001',1709251260,-5.3,41.5),('SN00000001',1709251200,23.5,40),"
        "('OTHER00001',1709251230,99,99)");
    const Browser b = signIn("viewer");
    const auto res = client().Get(
        "/api/v1/loggers/SN00000001/readings.csv?from=1709251200&to=1709251300", headers(b));
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Content-Type"), "text/csv; charset=utf-8");
    EXPECT_EQ(res->body,
              "time,CH1 (C),CH2 (%RH)\r\n"
              "2024-03-01T08:00:00+08:00,23.5,40\r\n"
              "2024-03-01T08:01:00+08:00,-5.3,41.5\r\n");

    // Longer than one page of the download: every reading once, in order.
    // Two readings share each second; the later inserted comes later.
    std::string insert =
        "insert into `to_info` (`info_sn`,`info_time`,`info_chone`,`info_chtwo`) values ";
    for (int i = 0; i < 12000; ++i)
        insert += (i ? "," : "") + std::string("('SN00000001',") + std::to_string(1000000 + i / 2) +
                  "," + std::to_string(i) + "," + std::to_string(i) + ")";
    run(insert);
    const auto big =
        client().Get("/api/v1/loggers/SN00000001/readings.csv?from=1000000&to=1006000", headers(b));
    ASSERT_TRUE(big);
    std::size_t lines = 0, pos = 0;
    int previous = -1;
    bool ordered = true;
    while ((pos = big->body.find("\r\n", pos)) != std::string::npos) {
        pos += 2;
        ++lines;
        // pos points past "\r\n", so pos - 3 is the last character of the line. The last comma
        // before it precedes the CH2 value, which atoi reads up to the "\r".
        const std::size_t comma = big->body.rfind(',', pos - 3);
        if (lines > 1) {
            const int value = std::atoi(big->body.c_str() + comma + 1);
            ordered = ordered && value == previous + 1;
            previous = value;
        }
    }
    EXPECT_EQ(lines, 12001u);
    EXPECT_TRUE(ordered);
    // Restores the local zone for the tests that follow.
    unsetenv("TZ");
    tzset();
}

TEST_F(ApiTest, TheLanguageChoiceFollowsTheUserToAnotherBrowser) {
    const Browser first = signIn("viewer");
    const auto language = [&](const Browser& b) {
        const auto res = client().Get("/api/v1/session", headers(b));
        return res && res->status == 200 ? json::parse(res->body)["language"] : json();
    };
    EXPECT_EQ(language(first), "") << "no choice yet: the browser's language";
    // An unknown language code, a number and a non-object are each refused with 422.
    for (const char* refused : {R"({"language":"fr"})", R"({"language":1})", "[]"}) {
        SCOPED_TRACE(refused);
        EXPECT_EQ(
            client().Put("/api/v1/language", headers(first), refused, "application/json")->status,
            422);
    }
    const auto chosen = client().Put("/api/v1/language", headers(first), R"({"language":"zh"})",
                                     "application/json");
    ASSERT_TRUE(chosen);
    EXPECT_EQ(chosen->status, 200);
    // The choice is stored per user: a new sign-in, the session that made the choice and the
    // sign-in answer all carry "zh". Another user still has none.
    const Browser second = signIn("viewer");
    EXPECT_EQ(language(second), "zh");
    EXPECT_EQ(language(first), "zh");
    const auto res = client().Post(
        "/api/v1/session", R"({"name":"viewer","password":")" + std::string(kPassword) + R"("})",
        "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(json::parse(res->body)["language"], "zh") << "the sign-in answer carries it";
    EXPECT_EQ(auditCount("language"), 1);
    EXPECT_EQ(language(signIn("admin")), "") << "each user's own";
}

// Areas and recipients written by the console are read by the server's own statements as the
// console meant them: the area's loggers, the phone numbers sent to a logger, the recipients'
// lists; the page is told which addresses the server will skip.
TEST_F(ApiTest, AreasAndRecipientsReadBackThroughTheServersStatements) {
    addLogger("SN00000002", 1);
    const Browser b = signIn("admin");
    const auto post = [&](const char* path, const std::string& body) {
        return client().Post(path, headers(b), body, "application/json");
    };
    // An area's loggers are given by serial. An unknown serial or an empty name is refused.
    const auto cold = post("/api/v1/areas",
                           R"({"name":"冷库 North wing","loggers":["SN00000001","SN00000002"]})");
    ASSERT_TRUE(cold);
    ASSERT_EQ(cold->status, 201) << cold->body;
    const std::int64_t coldId = json::parse(cold->body)["id"];
    const auto dock = post("/api/v1/areas", R"({"name":"Dock","loggers":["SN00000002"]})");
    ASSERT_EQ(dock->status, 201);
    const std::int64_t dockId = json::parse(dock->body)["id"];
    EXPECT_EQ(post("/api/v1/areas", R"({"name":"Bad","loggers":["NOSUCHONE1"]})")->status, 422);
    EXPECT_EQ(post("/api/v1/areas", R"({"name":""})")->status, 422);

    const auto idOf = [&](const char* serial) {
        return std::stoi(scalar(std::string("select `log_id` from `to_logger_info` where "
                                            "`log_sn`='") +
                                serial + "'")
                             .value_or("0"));
    };
    // Reads areas back through the server's own FindLoggerAreas, not through the console.
    const auto areasOf = [&](int logId) {
        std::vector<std::int64_t> ids;
        const auto areas = db.FindLoggerAreas(logId);
        EXPECT_TRUE(areas);
        for (const auto& a : areas.valueOr(std::vector<LoggerArea>()))
            ids.push_back(a.areaId);
        return ids;
    };
    EXPECT_EQ(areasOf(idOf("SN00000001")), std::vector<std::int64_t>{coldId});
    EXPECT_EQ(areasOf(idOf("SN00000002")), (std::vector<std::int64_t>{coldId, dockId}));

    struct Recipient {
        const char* name;
        std::string body;
        bool mailed;
        bool testMail;
    };
    const Recipient recipients[] = {
        {"ok",
         R"({"name":"Ana","mobile":"13800000001","email":"ana@example.com","areas":[)" +
             std::to_string(coldId) + "]}",
         true, true},
        {"no area", R"({"name":"Bo","mobile":"13800000002","email":"bo@example.com","areas":[]})",
         false, true},
        {"address with a blank",
         R"({"name":"Cy","email":"c y@example.com","areas":[)" + std::to_string(dockId) + "]}",
         false, false},
        {"address the test mail skips",
         R"({"name":"Di","email":"di@plant.x","areas":[)" + std::to_string(dockId) + "]}", true,
         false},
    };
    for (const Recipient& r : recipients) {
        SCOPED_TRACE(r.name);
        const auto res = post("/api/v1/recipients", r.body);
        ASSERT_TRUE(res);
        ASSERT_EQ(res->status, 201) << res->body;
        const json made = json::parse(res->body);
        EXPECT_EQ(made["mailSkips"].empty(), r.mailed) << made.dump();
        EXPECT_EQ(made["testMail"], r.testMail);
    }
    EXPECT_EQ(post("/api/v1/recipients", R"({"name":"Ed","areas":[999]})")->status, 422);
    // The page's verdict on test mails is the database's own pattern match.
    for (const char* address : {"ana@example.com", "di@plant.x", "x@localhost", "a+b@c.de",
                                "UPPER@EXAMPLE.ORG", "no-at-sign", "a@b.c0m"}) {
        SCOPED_TRACE(address);
        const auto matched = scalar(std::string("select '") + address +
                                    "' regexp '^[A-Z0-9._%-]+@[A-Z0-9.-]+.[A-Z]{2,4}$'");
        EXPECT_EQ(takesTestMail(address), matched == "1");
    }
    // Only Ana has both a mobile number and an area containing logger one. Logger two also lies in
    // the Dock area, but no one there has a mobile number, so it too gets one number.
    EXPECT_EQ(db.SelectAlarmPhones(idOf("SN00000001")).valueOr(std::vector<std::string>()),
              std::vector<std::string>{"13800000001"})
        << "the number the server sends to the logger";
    EXPECT_EQ(db.SelectAlarmPhones(idOf("SN00000002")).valueOr(std::vector<std::string>()).size(),
              1u);
    // The detail answer carries alarmPhones for the admin and leaves the field out for a viewer.
    const json detail = json::parse(client().Get("/api/v1/loggers/SN00000001", headers(b))->body);
    EXPECT_EQ(detail["alarmPhones"], json::array({"13800000001"})) << "shown to the admin";
    const Browser viewer = signIn("viewer");
    EXPECT_FALSE(json::parse(client().Get("/api/v1/loggers/SN00000001", headers(viewer))->body)
                     .contains("alarmPhones"));

    // Removing an area takes it out of every recipient's list.
    ASSERT_EQ(client().Delete("/api/v1/areas/" + std::to_string(coldId), headers(b))->status, 200);
    // Deleting the cold area empties Ana's a_group and leaves logger one in no area. Only Dock,
    // with logger two, is still listed.
    EXPECT_EQ(scalar("select `a_group` from `to_admin` where `a_name`='Ana'"), "");
    EXPECT_TRUE(areasOf(idOf("SN00000001")).empty());
    const json areas = json::parse(client().Get("/api/v1/areas", headers(b))->body);
    ASSERT_EQ(areas.size(), 1u);
    EXPECT_EQ(areas[0]["loggers"][0]["serial"], "SN00000002");
    EXPECT_EQ(auditCount("area-create"), 2);
    EXPECT_EQ(auditCount("area-remove"), 1);
    // Ed's request, naming a missing area, was refused and is not counted.
    EXPECT_EQ(auditCount("recipient-create"), 4);
}

// The server's rows, one per alarm and area, read as events; acknowledging one fills the remark
// of every row of that event and nothing else, once, with an audit row.
TEST_F(ApiTest, AlarmEventsAreAcknowledgedOnceWithAComment) {
    const std::int64_t now = clock.now();
    const auto alarmRow = [&](std::int64_t time, const char* area, const char* description,
                              int result) {
        run("insert into `to_alarm_email` (`alarm_time`,`alarm_email_send_time`,"
            "`alarm_email_result`,`alarm_email_status`,`alarm_log_sn`,`alarm_log_name`,"
            "`alarm_log_area`,`alarm_description`) values (" +
            std::to_string(time) + ",0," + std::to_string(result) + ",'','" + kSerial +
            "','Cold room','" + area + "','" + description + "')");
    };
    // The two rows at now-600 are one event sent to two areas (result 1 read as "sent", 2 as
    // "failed"). The row at now-60 is a second event, so two events are listed, the older at index
    // 1.
    alarmRow(now - 600, "Hall", "CH1 over high limit", 1);
    alarmRow(now - 600, "Dock", "CH1 over high limit", 2);
    alarmRow(now - 60, "Hall", "CH1 back in range", 0);
    const Browser viewer = signIn("viewer");
    const auto list = [&] {
        return json::parse(client().Get("/api/v1/alarms", headers(viewer))->body);
    };
    json alarms = list();
    ASSERT_EQ(alarms["events"].size(), 2u) << alarms.dump();
    EXPECT_EQ(alarms["unacknowledged"], 2);
    const json& older = alarms["events"][1];
    EXPECT_EQ(older["description"], "CH1 over high limit");
    ASSERT_EQ(older["areas"].size(), 2u);
    EXPECT_EQ(older["areas"][0]["result"], "sent");
    EXPECT_EQ(older["areas"][1]["result"], "failed");

    const Browser op = signIn("operator");
    const std::string path = "/api/v1/alarms/" + older["id"].dump() + "/acknowledge";
    const auto ack = [&](const std::string& body) {
        return client().Post(path, headers(op), body, "application/json")->status;
    };
    // A blank comment is refused, a real one is taken, and a second acknowledgement gets 409.
    EXPECT_EQ(ack(R"({"comment":"  "})"), 422) << "a comment is required";
    EXPECT_EQ(ack(R"({"comment":"Door left open, closed 10:05 \ud83d\ude00"})"), 200);
    EXPECT_EQ(ack(R"({"comment":"again"})"), 409);
    // Both rows of the event are signed by the operator. The third row keeps a null comment, so
    // one event stays unacknowledged.
    EXPECT_EQ(scalar("select count(*) from `to_alarm_email` where `alarm_comment_sign`='operator'"),
              "2");
    // The emoji needs four bytes in UTF-8, which a utf8 table cannot hold. It is stored as U+FFFD
    // (EF BF BD) rather than failing the update.
    EXPECT_EQ(scalar("select `alarm_comment` from `to_alarm_email` where `alarm_log_area`='Dock'"),
              "Door left open, closed 10:05 \xEF\xBF\xBD")
        << "a character the table cannot hold is replaced, not a failed update";
    EXPECT_EQ(scalar("select count(*) from `to_alarm_email` where `alarm_comment` is null"), "1");
    alarms = list();
    EXPECT_EQ(alarms["unacknowledged"], 1);
    EXPECT_EQ(alarms["events"][1]["commentBy"], "operator");
    EXPECT_EQ(auditCount("alarm-acknowledge"), 1);
}

// The test e-mail of an area is queued as an alarm of that area would be, and the server's own
// dispatch sends it to a real SMTP server on loopback; the page reads the server's result. It is
// no alarm, and an area gets one a minute.
TEST_F(ApiTest, TestEmailGoesThroughTheServersQueueAndReportsItsResult) {
    const Browser admin = signIn("admin");
    const auto post = [&](const std::string& path, const std::string& body = "") {
        return client().Post(path, headers(admin), body, "application/json");
    };
    const auto get = [&](const std::string& path) {
        const auto res = client().Get(path, headers(admin));
        return res && res->status == 200 ? json::parse(res->body) : json();
    };
    const auto made = [&](const std::string& path, const std::string& body) {
        const auto res = post(path, body);
        return res && res->status == 201 ? json::parse(res->body)["id"].get<std::int64_t>() : 0;
    };
    const std::int64_t cold =
        made("/api/v1/areas", R"({"name":"Cold store north wing","loggers":["SN00000001"]})");
    const std::int64_t empty = made("/api/v1/areas", R"({"name":"Dock","loggers":[]})");
    ASSERT_GT(cold, 0);
    ASSERT_GT(empty, 0);
    const std::string coldList = "[" + std::to_string(cold) + "]";
    const std::string emptyList = "[" + std::to_string(empty) + "]";
    // Who the server mails for an area: a name, the area, an address it sends to.
    for (const std::string& body :
         {R"({"name":"Ana","email":"ana@example.com","areas":)" + coldList + "}",
          R"({"name":"Bo","email":"bo@example.com","areas":)" + coldList + "}",
          R"({"name":"Cy","email":"c y@example.com","areas":)" + coldList + "}",
          R"({"email":"noname@example.com","areas":)" + coldList + "}",
          R"({"name":"Di","email":"d i@example.com","areas":)" + emptyList + "}"}) {
        ASSERT_GT(made("/api/v1/recipients", body), 0) << body;
    }

    const std::string coldPath = "/api/v1/areas/" + std::to_string(cold) + "/test-email";
    const std::string emptyPath = "/api/v1/areas/" + std::to_string(empty) + "/test-email";
    // An area with no one the server would write to is refused, and no row is queued.
    const auto refused = post(emptyPath);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 422) << "no one there the server would write to";
    EXPECT_EQ(json::parse(refused->body)["field"], "recipients");
    EXPECT_EQ(scalar("select count(*) from `to_alarm_email`"), "0") << "no row that never leaves";

    const auto queued = post(coldPath);
    ASSERT_TRUE(queued);
    ASSERT_EQ(queued->status, 202) << queued->body;
    const json first = json::parse(queued->body);
    EXPECT_EQ(first["result"], "queued");
    EXPECT_EQ(first["recipients"], 2);
    const std::int64_t firstId = first["id"];
    // The queued row has an empty serial and the area name cut to 10 characters. The addresses and
    // names are each joined with "\r\n", including a trailing one.
    const auto row = db.select(
        "select `alarm_log_sn`,`alarm_log_area`,`alarm_description`,`alarm_receiver_email`,"
        "`alarm_receiver_name`,`alarm_email_result` from `to_alarm_email`");
    ASSERT_TRUE(row && row->size() == 1);
    EXPECT_EQ((*row)[0][0], "");
    EXPECT_EQ((*row)[0][1], "Cold store") << "the 10 characters an alarm row holds";
    EXPECT_EQ((*row)[0][2], kTestEmailSubject);
    EXPECT_EQ((*row)[0][3], "ana@example.com\r\nbo@example.com\r\n");
    EXPECT_EQ((*row)[0][4], "Ana\r\nBo\r\n");
    const json alarms = get("/api/v1/alarms");
    EXPECT_TRUE(alarms["events"].empty()) << "a test is no alarm: " << alarms.dump();
    EXPECT_EQ(alarms["unacknowledged"], 0);

    // One a minute per area.
    const auto again = post(coldPath);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 429);
    EXPECT_EQ(again->get_header_value("Retry-After"), "60");
    clock.advanceMs(59 * 1000);
    EXPECT_EQ(post(coldPath)->get_header_value("Retry-After"), "1");
    EXPECT_EQ(scalar("select count(*) from `to_alarm_email`"), "1");

    const std::string firstPath = "/api/v1/test-emails/" + std::to_string(firstId);
    EXPECT_EQ(get(firstPath)["result"], "queued") << "until the server has sent it";

    mailtest::SmtpSink sink;
    ASSERT_TRUE(sink.running()) << sink.error();
    mailtest::TempDirectory home;
    // A server in its own temporary home, sharing the test clock, so the stored send time equals
    // clock.now().
    ServerApp server(AppPaths::forDirectory(home.path(), home.path() + "/q"), clock);
    server.smtp.server = "127.0.0.1";
    server.smtp.port = sink.port();
    DispatchOneAlarmEmail(db, server);
    const json sent = get(firstPath);
    EXPECT_EQ(sent["result"], "sent");
    EXPECT_EQ(sent["status"], "SUCCESS");
    EXPECT_EQ(sent["sendTime"], clock.now());
    const auto received = sink.messages();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(mailtest::texts(received[0]["rcpt_tos"]),
              (std::vector<std::string>{"ana@example.com", "bo@example.com"}));
    EXPECT_EQ(received[0]["parsed"]["subject"].text, kTestEmailSubject);

    // A minute on, the next test meets a mail server that is gone: the server's error text.
    clock.advanceMs(1000);
    const auto second = post(coldPath);
    ASSERT_TRUE(second);
    ASSERT_EQ(second->status, 202) << second->body;
    const std::int64_t secondId = json::parse(second->body)["id"];
    sink.stop();
    DispatchOneAlarmEmail(db, server);
    const json failed = get("/api/v1/test-emails/" + std::to_string(secondId));
    EXPECT_EQ(failed["result"], "failed");
    EXPECT_NE(failed["status"], "");

    // Only test rows are read back here.
    run("insert into `to_alarm_email` (`alarm_time`,`alarm_email_send_time`,`alarm_email_result`,"
        "`alarm_log_sn`,`alarm_description`) values (1,0,0,'SN00000001','Quenwick EMail Test')");
    const std::string alarmId = scalar("select max(`alarm_id`) from `to_alarm_email`").value_or("");
    EXPECT_EQ(client().Get("/api/v1/test-emails/" + alarmId, headers(admin))->status, 404);
    EXPECT_EQ(auditCount("area-test-email"), 2);
}

// A report request is a task row as the front end writes it; the file is given only for a
// finished task of ours, found by its number alone.
TEST_F(ApiTest, ReportsAreRequestedAndOnlyFinishedTasksDownload) {
    const Browser op = signIn("operator");
    const auto request = [&](const std::string& body) {
        return client().Post("/api/v1/reports", headers(op), body, "application/json");
    };
    struct Refused {
        const char* name;
        const char* body;
    };
    // Refused requests: an unknown serial, a quote in the serial, from equal to to, a bound of
    // 4294967296 (2^32), and times given as text.
    const Refused refused[] = {
        {"unknown logger", R"({"serial":"NOSUCHONE1","from":100,"to":200})"},
        {"quote in serial", R"({"serial":"SN0000'001","from":100,"to":200})"},
        {"empty period", R"({"serial":"SN00000001","from":200,"to":200})"},
        {"beyond the column", R"({"serial":"SN00000001","from":0,"to":4294967296})"},
        {"text times", R"({"serial":"SN00000001","from":"1","to":"2"})"},
    };
    for (const Refused& r : refused) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(request(r.body)->status, 422);
    }
    const auto made = request(R"({"serial":"SN00000001","from":1699990000,"to":1700000000})");
    ASSERT_TRUE(made);
    ASSERT_EQ(made->status, 201) << made->body;
    const std::int64_t id = json::parse(made->body)["id"];
    // The task row is written with progress 0 and state 0, and lists as "pending". Its PDF answers
    // 404 until the row is finished.
    EXPECT_EQ(scalar("select concat(`pdf_sn`,' ',`pdf_s_time`,' ',`pdf_e_time`,' ',"
                     "`pdf_progress`,' ',`pdf_state`) from `to_pdf_task`"),
              "SN00000001 1699990000 1700000000 0 0");
    const Browser viewer = signIn("viewer");
    const auto get = [&](const std::string& path) { return client().Get(path, headers(viewer)); };
    const std::string pdfPath = "/api/v1/reports/" + std::to_string(id) + ".pdf";
    EXPECT_EQ(json::parse(get("/api/v1/reports")->body)[0]["state"], "pending");
    EXPECT_EQ(get(pdfPath)->status, 404) << "pending: no file yet";

    // The server finishes it.
    {
        // The file is named by task id in the report folder. Setting state 1 and progress 100 then
        // makes it downloadable as application/pdf.
        std::ofstream file(reportFolder + "/" + std::to_string(id) + ".pdf", std::ios::binary);
        file << "%PDF-1.4 report body";
    }
    run("update `to_pdf_task` set `pdf_state`=1,`pdf_progress`=100");
    const auto pdf = get(pdfPath);
    ASSERT_TRUE(pdf);
    EXPECT_EQ(pdf->status, 200);
    EXPECT_EQ(pdf->body, "%PDF-1.4 report body");
    EXPECT_EQ(pdf->get_header_value("Content-Type"), "application/pdf");
    EXPECT_EQ(json::parse(get("/api/v1/reports/" + std::to_string(id))->body)["ready"], true);

    // A file in the folder without a task of ours, and names that are not a task's number.
    { std::ofstream(reportFolder + "/777.pdf") << "not ours"; }
    // A file in the folder without a task row, an encoded path climb, a doubled extension, a
    // zero-padded id with a suffix and a negative id all give 404.
    for (const std::string& path : std::vector<std::string>{
             "/api/v1/reports/777.pdf", "/api/v1/reports/..%2F777.pdf",
             "/api/v1/reports/" + std::to_string(id) + ".pdf.pdf",
             "/api/v1/reports/0" + std::to_string(id) + "x.pdf", "/api/v1/reports/-1.pdf"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(get(path)->status, 404);
    }
    EXPECT_EQ(auditCount("report-request"), 1);
}

// A failed task says why as the server stored it; a reason left from an earlier attempt at a
// task that finished says nothing, and a database whose server never kept reasons still lists.
TEST_F(ApiTest, AFailedReportSaysWhyTheServerGave) {
    const auto task = [&](int state) {
        run("insert into `to_pdf_task` (`pdf_sn`,`pdf_s_time`,`pdf_e_time`,`pdf_progress`,"
            "`pdf_state`,`pdf_time`) values ('SN00000001',1,2,0," +
            std::to_string(state) + ",3)");
        return std::stoi(scalar("select max(`pdf_id`) from `to_pdf_task`").value_or("0"));
    };
    // Three tasks in state 2 (listed as "failed") and one in state 1 (finished). Failures are
    // stored for two of the failed tasks and for the finished one.
    const int noReadings = task(2), unwritable = task(2), silent = task(2), finished = task(1);
    ASSERT_TRUE(db.StorePdfTaskFailure(noReadings, quenwick::PdfTaskFailure::NoReadings,
                                       "the period holds no reading", "here", 5));
    ASSERT_TRUE(db.StorePdfTaskFailure(unwritable, quenwick::PdfTaskFailure::WriteFailed,
                                       "/srv/pdf/2.pdf: Permission denied", "here", 5));
    ASSERT_TRUE(db.StorePdfTaskFailure(finished, quenwick::PdfTaskFailure::WriteFailed,
                                       "an earlier attempt", "here", 5));

    const Browser viewer = signIn("viewer");
    const auto tasks = [&] {
        const auto answer = client().Get("/api/v1/reports", headers(viewer));
        std::map<int, json> byId;
        if (answer && answer->status == 200)
            for (const json& t : json::parse(answer->body))
                byId[t["id"].get<int>()] = t;
        return byId;
    };
    struct Case {
        const char* name;
        int id;
        const char* reason;  ///< null: no failure given
        const char* detail;
    };
    const Case cases[] = {
        {"no readings", noReadings, "no-readings", "the period holds no reading"},
        {"unwritable", unwritable, "write-failed", "/srv/pdf/2.pdf: Permission denied"},
        {"failed without a reason", silent, nullptr, nullptr},
        {"finished after a failed attempt", finished, nullptr, nullptr},
    };
    std::map<int, json> listed = tasks();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(listed.count(c.id));
        const json one = json::parse(
            client().Get("/api/v1/reports/" + std::to_string(c.id), headers(viewer))->body);
        // The list and the single-task answer must agree. A failed task without a stored reason,
        // and a finished task that has one, show no failure field.
        for (const json& t : {listed[c.id], one}) {
            if (!c.reason) {
                EXPECT_FALSE(t.contains("failure")) << t.dump();
                continue;
            }
            EXPECT_EQ(t["state"], "failed");
            EXPECT_EQ(t["failure"]["reason"], c.reason);
            EXPECT_EQ(t["failure"]["detail"], c.detail);
        }
    }

    // Without the failure table the list still answers with all four tasks, marked failed without
    // reasons. The table is made again so later steps of the fixture find it.
    run("drop table `to_pdf_task_failure`");
    listed = tasks();
    EXPECT_EQ(listed.size(), 4u);
    EXPECT_FALSE(listed[noReadings].contains("failure"));
    EXPECT_EQ(listed[noReadings]["state"], "failed");
    ASSERT_TRUE(db.CreateServerTables());
}

TEST_F(ApiTest, PasswordChangeEndsTheOtherSessions) {
    const Browser here = signIn("operator");
    const Browser there = signIn("operator");
    const auto sessions = client().Get("/api/v1/sessions", headers(here));
    ASSERT_TRUE(sessions);
    EXPECT_EQ(json::parse(sessions->body).size(), 2u);
    // A wrong old password gives 403 and is audited as a failure.
    const auto wrong =
        client().Post("/api/v1/password", headers(here),
                      R"({"old":"nope nope","new":"a new password"})", "application/json");
    EXPECT_EQ(wrong->status, 403);
    const auto res = client().Post("/api/v1/password", headers(here),
                                   json{{"old", kPassword}, {"new", "a new password"}}.dump(),
                                   "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    // A change ends every other session of the user but keeps the one that made it, and the new
    // password signs in.
    EXPECT_EQ(client().Get("/api/v1/session", headers(there))->status, 401);
    EXPECT_EQ(client().Get("/api/v1/session", headers(here))->status, 200);
    signIn("operator", "a new password");
    EXPECT_EQ(auditCount("password-change"), 1);
    EXPECT_EQ(auditCount("password-change-failed"), 1);
}

TEST_F(ApiTest, ApiTokensActWithTheirUsersRoleUntilRevoked) {
    const Browser admin = signIn("admin");
    const auto make = [&](const char* user) {
        const auto res =
            client().Post("/api/v1/tokens", headers(admin),
                          json{{"user", user}, {"label", "script"}}.dump(), "application/json");
        EXPECT_EQ(res->status, 201);
        return json::parse(res->body)["token"].get<std::string>();
    };
    const std::string viewerToken = make("viewer");
    const std::string adminToken = make("admin");
    // Only digests of the tokens are stored, so neither raw token is found in wt_digest.
    EXPECT_EQ(scalar("select count(*) from `to_web_token` where `wt_digest` in ('" + viewerToken +
                     "','" + adminToken + "')"),
              "0")
        << "only digests are stored";
    const httplib::Headers asViewer = {{"Authorization", "Bearer " + viewerToken}};
    const httplib::Headers asAdmin = {{"Authorization", "Bearer " + adminToken}};
    EXPECT_EQ(client().Get("/api/v1/loggers", asViewer)->status, 200);
    const std::string path = std::string("/api/v1/loggers/") + kSerial;
    // A token acts with its user's role: the viewer token reads but cannot edit. The admin token
    // edits without a CSRF header. An unknown token gets 401.
    EXPECT_EQ(client().Patch(path, asViewer, R"({"refresh":20})", "application/json")->status, 403);
    EXPECT_EQ(client().Patch(path, asAdmin, R"({"refresh":20})", "application/json")->status, 200)
        << "a script with a token needs no CSRF token";
    EXPECT_EQ(client()
                  .Get("/api/v1/loggers", {{"Authorization", "Bearer " + std::string(64, '0')}})
                  ->status,
              401);

    const json tokens = json::parse(client().Get("/api/v1/tokens", headers(admin))->body);
    ASSERT_EQ(tokens.size(), 2u);
    // The test expects the viewer's token at index 1. Once it is revoked, it gets 401.
    const std::string revoke = "/api/v1/tokens/" + std::to_string(tokens[1]["id"].get<long>());
    EXPECT_EQ(tokens[1]["user"], "viewer");
    EXPECT_EQ(client().Delete(revoke, headers(admin))->status, 200);
    EXPECT_EQ(client().Get("/api/v1/loggers", asViewer)->status, 401);
    EXPECT_EQ(auditCount("token-create"), 2);
    EXPECT_EQ(auditCount("token-revoke"), 1);
}

TEST_F(ApiTest, AdminsManageUsersAndChangesTakeEffectAtOnce) {
    const Browser admin = signIn("admin");
    const auto post = [&](const char* body) {
        return client().Post("/api/v1/users", headers(admin), body, "application/json")->status;
    };
    // A duplicate name gives 409. An unknown role or a too-short password gives 422.
    EXPECT_EQ(post(R"({"name":"clerk","role":"viewer","password":"clerk password"})"), 201);
    EXPECT_EQ(post(R"({"name":"clerk","role":"viewer","password":"clerk password"})"), 409);
    EXPECT_EQ(post(R"({"name":"x","role":"owner","password":"clerk password"})"), 422);
    EXPECT_EQ(post(R"({"name":"x","role":"viewer","password":"short"})"), 422);

    const Browser clerk = signIn("clerk", "clerk password");
    EXPECT_EQ(client().Get("/api/v1/audit", headers(clerk))->status, 403);
    const auto patch = [&](const std::string& name, const char* body) {
        return client()
            .Patch("/api/v1/users/" + name, headers(admin), body, "application/json")
            ->status;
    };
    // A role change ends the user's sessions, so the new role applies only after a new sign-in.
    // Disabling ends sessions and refuses sign-in.
    EXPECT_EQ(patch("clerk", R"({"role":"admin"})"), 200);
    EXPECT_EQ(client().Get("/api/v1/session", headers(clerk))->status, 401)
        << "a new role needs a new sign-in";
    const Browser promoted = signIn("clerk", "clerk password");
    EXPECT_EQ(client().Get("/api/v1/audit", headers(promoted))->status, 200);
    EXPECT_EQ(patch("clerk", R"({"disabled":true})"), 200);
    EXPECT_EQ(client().Get("/api/v1/session", headers(promoted))->status, 401);
    const auto refused = client().Post(
        "/api/v1/session", json{{"name", "clerk"}, {"password", "clerk password"}}.dump(),
        "application/json");
    EXPECT_EQ(refused->status, 401) << "a disabled user cannot sign in";
    // An admin can neither disable nor demote itself.
    EXPECT_EQ(patch("admin", R"({"disabled":true})"), 409) << "no one locks themselves out";
    EXPECT_EQ(patch("admin", R"({"role":"viewer"})"), 409);

    const json users = json::parse(client().Get("/api/v1/users", headers(admin))->body);
    ASSERT_EQ(users.size(), 4u);
    EXPECT_EQ(users[1]["name"], "clerk");
    EXPECT_EQ(users[1]["disabled"], true);
    EXPECT_FALSE(users[1].contains("hash"));
    EXPECT_EQ(auditCount("user-add"), 1);
    // Two edits succeeded (role and disable); the refused self-edits are not counted.
    EXPECT_EQ(auditCount("user-edit"), 2);
}

TEST_F(ApiTest, AuditTrailFilteredAndAsCsv) {
    const Browser admin = signIn("admin");
    signIn("viewer");
    // Filters by action and user together, so the admin's own sign-in is left out.
    const auto res = client().Get("/api/v1/audit?action=sign-in&user=viewer", headers(admin));
    ASSERT_TRUE(res);
    const json list = json::parse(res->body);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["user"], "viewer");
    const auto csv = client().Get("/api/v1/audit.csv?action=sign-in", headers(admin));
    ASSERT_TRUE(csv);
    // The CSV opens with this header, and fields are quoted, as the viewer's sign-in row shows.
    EXPECT_EQ(
        csv->body.rfind("time,user,address,action,target,old,new,reason,reauthenticated\r\n", 0),
        0u);
    EXPECT_NE(csv->body.find(",\"viewer\",\"127.0.0.1\",\"sign-in\","), std::string::npos);
}

// A regulated site signs every change: a reason and the user's password again, both checked
// before the change is made; the audit row keeps the reason and that the password was given,
// never the password itself.
class SignatureTest : public ApiTest {
protected:
    // Turns on the signature rule for every test of this class.
    void configure(ConsoleOptions& options) override { options.web.signature = true; }

    // Percent-encodes every byte that is not a letter or digit, in upper-case hex, so UTF-8 text
    // and line breaks fit in a header. A blank becomes "%20" and "\n" becomes "%0A".
    static std::string encoded(const std::string& text) {
        static const char* kHex = "0123456789ABCDEF";
        std::string out;
        for (unsigned char ch : text) {
            if (std::isalnum(ch)) {
                out += static_cast<char>(ch);
            } else {
                out += '%';
                out += kHex[ch >> 4];
                out += kHex[ch & 15];
            }
        }
        return out;
    }
    static httplib::Headers signedBy(httplib::Headers h, const std::string& reason,
                                     const std::string& password) {
        // An empty reason or password leaves that header out entirely, which is how the "no
        // reason" and "no password" cases are sent.
        if (!reason.empty())
            h.emplace("X-Signature-Reason", encoded(reason));
        if (!password.empty())
            h.emplace("X-Signature-Password", encoded(password));
        return h;
    }
};

TEST_F(SignatureTest, EveryChangeNeedsAReasonAndThePasswordAgain) {
    const Browser admin = signIn("admin");
    const json session = json::parse(client().Get("/api/v1/session", headers(admin))->body);
    EXPECT_EQ(session["signature"], true);
    std::set<std::string> announced;
    for (const json& r : session["signed"])
        announced.insert(r.get<std::string>());
    // Every signed route refuses a request without a reason before it changes anything.
    int signedRoutes = 0;
    // The session's list of signed routes must name exactly the routes flagged for a signature.
    // Each of those is sent "{}" with no signature and must be refused for its reason before
    // anything else is checked.
    for (const RouteInfo& r : consoleRoutes()) {
        const std::string name = std::string(r.method) + " " + r.pattern;
        EXPECT_EQ(announced.count(name), r.signature ? 1u : 0u) << name;
        if (!r.signature)
            continue;
        ++signedRoutes;
        SCOPED_TRACE(name);
        std::string path = r.pattern;
        // Placeholders are filled with the known serial or "1", so the refusal cannot depend on
        // whether the target exists.
        for (const char* param : {"{serial}", "{id}", "{name}"}) {
            if (const std::size_t at = path.find(param); at != std::string::npos)
                path.replace(at, std::string(param).size(),
                             std::string(param) == "{serial}" ? kSerial : "1");
        }
        const auto res = send(r.method, path, headers(admin), "{}");
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 422);
        EXPECT_EQ(json::parse(res->body)["field"], "reason");
    }
    EXPECT_EQ(signedRoutes, 14);
    EXPECT_EQ(auditCount("signature-refused"), signedRoutes);

    const std::string path = std::string("/api/v1/loggers/") + kSerial;
    const std::string body = R"({"refresh": 20})";
    struct Case {
        const char* name;
        std::string reason, password;
        int status;
        const char* field;
    };
    // A missing, blank, multi-line or 501-character reason gives 422 for the reason. A missing or
    // wrong password gives 403. A trailing blank is not trimmed, so it also counts as a wrong
    // password.
    const Case refused[] = {
        {"no reason", "", kPassword, 422, "reason"},
        {"a blank reason", "  ", kPassword, 422, "reason"},
        {"a reason with a line break", "one\ntwo", kPassword, 422, "reason"},
        {"a reason too long", std::string(501, 'x'), kPassword, 422, "reason"},
        {"no password", "Probe moved", "", 403, "password"},
        {"a wrong password", "Probe moved", "not the password", 403, "password"},
        {"the password with a blank after it", "Probe moved", "correct horse battery ", 403,
         "password"},
    };
    const int before = auditCount("signature-refused");
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        const auto res = client().Patch(path, signedBy(headers(admin), c.reason, c.password), body,
                                        "application/json");
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, c.status);
        EXPECT_EQ(json::parse(res->body)["field"], c.field);
        EXPECT_EQ(scalar("select `log_refresh` from `to_logger_info`"), "10") << "not changed";
    }
    // Each refusal above is audited. The last one records the method, the path and why it was
    // refused.
    EXPECT_EQ(auditCount("signature-refused"), before + 7);
    EXPECT_EQ(scalar("select `wa_new` from `to_web_audit` where `wa_action`='signature-refused' "
                     "order by `wa_id` desc limit 1"),
              R"({"method":"PATCH","path":"/api/v1/loggers/SN00000001","why":"wrong password"})");

    const std::string reason = "探头移到冷库北墙 / probe moved";
    // A reason mixing Chinese and English comes through the encoding and is stored as given, with
    // reauthenticated set to 1. No audit column may contain the password text.
    const auto res =
        client().Patch(path, signedBy(headers(admin), reason, kPassword), body, "application/json");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
    EXPECT_EQ(scalar("select `log_refresh` from `to_logger_info`"), "20");
    const auto row = db.select(
        "select `wa_reason`,`wa_reauthenticated` from `to_web_audit` where "
        "`wa_action`='logger-edit'");
    ASSERT_TRUE(row && row->size() == 1);
    EXPECT_EQ((*row)[0][0], reason);
    EXPECT_EQ((*row)[0][1], "1");
    EXPECT_EQ(scalar("select count(*) from `to_web_audit` where concat_ws(' ',`wa_target`,"
                     "`wa_old`,`wa_new`,`wa_reason`) like '%correct horse%'"),
              "0")
        << "the password is never kept";
    const json audit =
        json::parse(client().Get("/api/v1/audit?action=logger-edit", headers(admin))->body);
    ASSERT_EQ(audit.size(), 1u);
    EXPECT_EQ(audit[0]["reason"], reason);
    EXPECT_EQ(audit[0]["reauthenticated"], true);

    // What is no change needs no signature; a script's token signs like a person.
    const Browser op = signIn("operator");
    // Changing one's language and requesting a report are not signed routes, so they pass without
    // signature headers.
    EXPECT_EQ(client()
                  .Put("/api/v1/language", headers(op), R"({"language":"zh"})", "application/json")
                  ->status,
              200);
    EXPECT_EQ(client()
                  .Post("/api/v1/reports", headers(op),
                        R"({"serial":"SN00000001","from":1699990000,"to":1700000000})",
                        "application/json")
                  ->status,
              201);
}

TEST_F(SignatureTest, AcknowledgementsAreSignedAndWrongPasswordsAreSlowed) {
    run("insert into `to_alarm_email` (`alarm_time`,`alarm_email_send_time`,`alarm_email_result`,"
        "`alarm_log_sn`,`alarm_log_area`,`alarm_description`) values (1699999000,0,1,'" +
        std::string(kSerial) + "','Hall','CH1 over high limit')");
    const std::string id = scalar("select max(`alarm_id`) from `to_alarm_email`").value_or("");
    const Browser op = signIn("operator");
    const std::string path = "/api/v1/alarms/" + id + "/acknowledge";
    const std::string body = R"({"comment":"Door closed"})";
    const auto ack = [&](const std::string& reason, const std::string& password) {
        return client().Post(path, signedBy(headers(op), reason, password), body,
                             "application/json");
    };
    // Without signature headers the acknowledgement gets 422.
    EXPECT_EQ(ack("", "")->status, 422);
    // Wrong passwords count as failed sign-ins: after five the user waits, right or not.
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(ack("Checked on site", "guess " + std::to_string(i))->status, 403) << i;
    // Five wrong passwords, then the right one is still held with 429, and the comment stays null.
    // After the clock moves by the Retry-After seconds, the right password acknowledges.
    const auto held = ack("Checked on site", kPassword);
    ASSERT_TRUE(held);
    EXPECT_EQ(held->status, 429);
    EXPECT_EQ(scalar("select count(*) from `to_alarm_email` where `alarm_comment` is null"), "1");
    clock.advanceMs(1000 * std::stoll(held->get_header_value("Retry-After")));
    const auto done = ack("Checked on site", kPassword);
    ASSERT_TRUE(done);
    EXPECT_EQ(done->status, 200) << done->body;
    EXPECT_EQ(scalar("select `alarm_comment` from `to_alarm_email`"), "Door closed");
    EXPECT_EQ(scalar("select concat(`wa_reason`,' ',`wa_reauthenticated`) from `to_web_audit` "
                     "where `wa_action`='alarm-acknowledge'"),
              "Checked on site 1");
    // Six refusals: the unsigned request and five wrong passwords.
    EXPECT_EQ(auditCount("signature-refused"), 6);
    EXPECT_EQ(auditCount("signature-throttled"), 1);

    // A token's changes are signed with its user's password too.
    const Browser admin = signIn("admin");
    const auto made =
        client().Post("/api/v1/tokens", signedBy(headers(admin), "Nightly export", kPassword),
                      R"({"user":"admin","label":"script"})", "application/json");
    ASSERT_EQ(made->status, 201);
    const httplib::Headers bearer = {
        {"Authorization", "Bearer " + json::parse(made->body)["token"].get<std::string>()}};
    // A bearer token alone cannot create an area. The same request signed with the token user's
    // password can.
    EXPECT_EQ(
        client().Post("/api/v1/areas", bearer, R"({"name":"Hall"})", "application/json")->status,
        422);
    EXPECT_EQ(client()
                  .Post("/api/v1/areas", signedBy(bearer, "New hall", kPassword),
                        R"({"name":"Hall"})", "application/json")
                  ->status,
              201);
}

// Off, the default: changes are made as before, with no reason in their audit rows.
TEST_F(ApiTest, WithoutSignaturesChangesNeedNoReason) {
    const Browser admin = signIn("admin");
    const json session = json::parse(client().Get("/api/v1/session", headers(admin))->body);
    // With signatures off the session announces none, and the audit row has a null reason (shown
    // as "none") and reauthenticated 0.
    EXPECT_EQ(session["signature"], false);
    EXPECT_TRUE(session["signed"].empty());
    EXPECT_EQ(client()
                  .Post("/api/v1/areas", headers(admin), R"({"name":"Hall"})", "application/json")
                  ->status,
              201);
    EXPECT_EQ(scalar("select concat(coalesce(`wa_reason`,'none'),' ',`wa_reauthenticated`) from "
                     "`to_web_audit` where `wa_action`='area-create'"),
              "none 0");
}

// The "Server" page without an endpoint in the settings: only the queues the database knows.
TEST_F(ApiTest, ServerPageWithoutAnEndpointShowsTheQueuesOnly) {
    // Of these four rows, the two with send time 0 and result 0 count as queued. Of the two tasks,
    // the one in state 0 is pending.
    run("insert into `to_alarm_email` (`alarm_time`,`alarm_email_send_time`,`alarm_email_result`)"
        " values (1,0,0),(2,0,0),(3,3,1),(4,4,2)");
    run("insert into `to_pdf_task` (`pdf_sn`,`pdf_s_time`,`pdf_e_time`,`pdf_progress`,"
        "`pdf_state`,`pdf_time`) values ('SN00000001',0,1,0,0,5),('SN00000001',0,1,100,1,5)");
    const auto res = client().Get("/api/v1/server", headers(signIn("admin")));
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200);
    const json s = json::parse(res->body);
    // Without a metrics address the state is "off", the address is null, and every figure the
    // server itself would give is null.
    EXPECT_EQ(s["state"], "off");
    EXPECT_TRUE(s["address"].is_null());
    EXPECT_EQ(s["emailsQueued"], 2);
    EXPECT_EQ(s["reportsPending"], 1);
    for (const char* figure : {"database", "uptime", "heldRows", "emailsSent", "reportsFailed"})
        EXPECT_TRUE(s[figure].is_null()) << figure;
    EXPECT_TRUE(s["serial"]["connected"].is_null());
}

// A scrape of the server as its endpoint answered it (taken from a running quenwickd).
constexpr const char* kScrape = R"(# HELP quenwick_start_time_seconds Start time.
# TYPE quenwick_start_time_seconds gauge
quenwick_start_time_seconds 1700000000
# TYPE quenwick_uptime_seconds gauge
quenwick_uptime_seconds 7260
# TYPE quenwick_link_up gauge
quenwick_link_up{link="serial"} 1
quenwick_link_up{link="network"} 0
# TYPE quenwick_loggers_known gauge
quenwick_loggers_known{link="serial"} 3
quenwick_loggers_known{link="network"} 0
# TYPE quenwick_loggers_connected gauge
quenwick_loggers_connected{link="serial"} 2
quenwick_loggers_connected{link="network"} 0
# TYPE quenwick_readings_stored_total counter
quenwick_readings_stored_total 5120
# TYPE quenwick_rows_dropped_total counter
quenwick_rows_dropped_total 4
# TYPE quenwick_held_rows gauge
quenwick_held_rows 17
# TYPE quenwick_store_queue_depth gauge
quenwick_store_queue_depth 3
# TYPE quenwick_database_up gauge
quenwick_database_up 0
# TYPE quenwick_alarm_active gauge
quenwick_alarm_active 1
# TYPE quenwick_alarm_emails_sent_total counter
quenwick_alarm_emails_sent_total 9
# TYPE quenwick_alarm_emails_failed_total counter
quenwick_alarm_emails_failed_total 1
# TYPE quenwick_reports_finished_total counter
quenwick_reports_finished_total 6
# TYPE quenwick_reports_failed_total counter
quenwick_reports_failed_total 2
)";

// A stand-in for the server's endpoint on loopback that answers the recorded scrape.
class ServerPageTest : public ApiTest {
protected:
    // The endpoint is bound and serving before ApiTest::SetUp, so port_ holds the bound port
    // whenever configure is asked for the options.
    void SetUp() override {
        endpoint_.Get("/metrics", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(kScrape, "text/plain; version=0.0.4; charset=utf-8");
        });
        port_ = endpoint_.bind_to_any_port("127.0.0.1");
        // bind_to_any_port returns a port above zero on success.
        ASSERT_GT(port_, 0);
        serving_ = std::thread([this] { endpoint_.listen_after_bind(); });
        // Waits until the listener runs, so the first request cannot come before it.
        while (!endpoint_.is_running())
            std::this_thread::yield();
        ApiTest::SetUp();
    }
    void TearDown() override {
        // Stops the endpoint before the base teardown.
        stopEndpoint();
        ApiTest::TearDown();
    }
    void configure(ConsoleOptions& options) override {
        // Listening on every interface: the console reaches it on loopback.
        options.metrics = MetricsAddress{"0.0.0.0", static_cast<std::uint16_t>(port_)};
    }
    // May run twice, once in the test and once in TearDown. The joinable check makes the second
    // join a no-op.
    void stopEndpoint() {
        endpoint_.stop();
        if (serving_.joinable())
            serving_.join();
    }

    httplib::Server endpoint_;
    std::thread serving_;
    int port_ = 0;
};

TEST_F(ServerPageTest, ShowsTheServersFiguresAndUnknownOnceItStopsAnswering) {
    run("insert into `to_alarm_email` (`alarm_time`,`alarm_email_send_time`,`alarm_email_result`)"
        " values (1,0,0)");
    const Browser admin = signIn("admin");
    auto res = client().Get("/api/v1/server", headers(admin));
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200);
    json s = json::parse(res->body);
    // The configured address is echoed as given. Each figure maps a scrape line:
    // quenwick_database_up 0 becomes false, quenwick_alarm_active 1 becomes true, and the serial
    // link's 1, 3 and 2 become up, known and connected. The queue figures come from the database.
    EXPECT_EQ(s["state"], "running");
    EXPECT_EQ(s["address"], "0.0.0.0:" + std::to_string(port_));
    const std::map<std::string, json> expected = {
        {"startTime", 1700000000}, {"uptime", 7260},         {"database", false},
        {"alarmActive", true},     {"readingsStored", 5120}, {"heldRows", 17},
        {"storeQueue", 3},         {"rowsDropped", 4},       {"emailsSent", 9},
        {"emailsFailed", 1},       {"reportsFinished", 6},   {"reportsFailed", 2},
        {"emailsQueued", 1},       {"reportsPending", 0},
    };
    for (const auto& [name, value] : expected)
        EXPECT_EQ(s[name], value) << name;
    EXPECT_EQ(s["serial"], (json{{"up", true}, {"known", 3}, {"connected", 2}}));
    EXPECT_EQ(s["network"], (json{{"up", false}, {"known", 0}, {"connected", 0}}));

    // The server stops: the page still answers, with every figure of the server unknown.
    stopEndpoint();
    // Once the endpoint stops, the page still answers 200 with state "unknown" and every server
    // figure null, while the queue counts still come from the database.
    res = client().Get("/api/v1/server", headers(admin));
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200);
    s = json::parse(res->body);
    EXPECT_EQ(s["state"], "unknown");
    EXPECT_TRUE(s["database"].is_null());
    EXPECT_TRUE(s["readingsStored"].is_null());
    EXPECT_TRUE(s["serial"]["known"].is_null());
    EXPECT_EQ(s["emailsQueued"], 1) << "the queues come from the database";
}

}  // namespace
}  // namespace quenwick::web::test
