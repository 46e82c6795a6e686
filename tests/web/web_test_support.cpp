/*
 * Runs each web test against a live console: after the store fixture's database is up, it
 * initialises crypto, ensures the console tables and inserts one user per role, all sharing one
 * password hash. It then fills in the default options, lets configure() change them, builds a
 * Console on a loopback port with a fresh report folder and runs it on its own thread. The helpers
 * sign in over HTTP, build request headers from the returned cookie and CSRF token, and count
 * audit rows. TearDown reverses this: stop, join, drop the console, remove the folder, then the
 * base teardown.
 */
#include "web_test_support.h"

#include <stdlib.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "web/accounts.h"
#include "web/crypto.h"

namespace quenwick::web::test {

void WebTest::SetUp() {
    StoreTest::SetUp();
    // A skipped or failed base setup leaves no database to work on, so nothing below may run.
    if (IsSkipped() || HasFatalFailure())
        return;
    ASSERT_TRUE(initialiseCrypto());
    ASSERT_TRUE(ensureConsoleTables(db));
    // One Argon2id hash for the whole run keeps the suite fast; each user still has a row.
    static const std::string hash = hashPassword(kPassword).value_or("");
    ASSERT_FALSE(hash.empty());
    // Each user is named by roleName(role), so a test signs in with that name and kPassword.
    for (Role role : {Role::kViewer, Role::kOperator, Role::kAdmin})
        ASSERT_TRUE(insertUser(db, roleName(role), hash, role, clock.now()));

    // Port 0 lets the system pick a free port; console->port() reports it after bind, and origin
    // and client() are built from it.
    options.web.listen = {"127.0.0.1", 0};
    options.database = settings;
    options.assetDirectory = QUENWICK_WEB_ASSETS;
    options.dygraphsDirectory = "/usr/share/javascript/dygraphs";
    options.poolSize = 4;
    char folder[] = "/tmp/qw-reports-XXXXXX";
    // mkdtemp rewrites the XXXXXX in place, so folder holds the created path afterwards.
    ASSERT_NE(::mkdtemp(folder), nullptr);
    reportFolder = folder;
    options.reportFolder = reportFolder;
    // Called after the defaults are set and before the Console is made, so an override sees and
    // can replace every option above.
    configure(options);
    console = std::make_unique<Console>(options, clock);
    std::string error;
    ASSERT_TRUE(console->loadAssets(error)) << error;
    ASSERT_TRUE(console->bind(error)) << error;
    origin = "http://127.0.0.1:" + std::to_string(console->port());
    server_ = std::thread([this] { console->run(); });
}

void WebTest::TearDown() {
    // stop must come before join, or run() would never return and the join would block.
    if (console)
        console->stop();
    if (server_.joinable())
        server_.join();
    console.reset();
    if (!reportFolder.empty())
        std::filesystem::remove_all(reportFolder);
    StoreTest::TearDown();
}

httplib::Client WebTest::client() {
    httplib::Client c("127.0.0.1", console->port());
    c.set_read_timeout(20, 0);
    return c;
}

httplib::Headers WebTest::headers(const Browser& b, bool withCsrf) {
    httplib::Headers h = {{"Cookie", "qw_session=" + b.cookie}, {"Origin", origin}};
    if (withCsrf)
        h.emplace("X-CSRF-Token", b.csrf);
    return h;
}

Browser WebTest::signIn(const std::string& name, const std::string& password) {
    const std::string body = nlohmann::json{{"name", name}, {"password", password}}.dump();
    auto res = client().Post("/api/v1/session", {{"Origin", origin}}, body, "application/json");
    Browser b;
    if (!res || res->status != 200) {
        ADD_FAILURE() << "sign-in of " << name << " failed: " << (res ? res->status : -1);
        return b;
    }
    // The session value is the text between the first '=' and the first ';': "qw_session=abc;
    // Path=/" gives "abc".
    const std::string cookie = res->get_header_value("Set-Cookie");
    const std::size_t eq = cookie.find('=');
    b.cookie = cookie.substr(eq + 1, cookie.find(';') - eq - 1);
    b.csrf = nlohmann::json::parse(res->body)["csrf"].get<std::string>();
    return b;
}

int WebTest::auditCount(const std::string& action) {
    const auto n = scalar("select count(*) from `to_web_audit` where `wa_action`='" + action + "'");
    // -1 marks a query that gave no value, so it is never mistaken for a count of zero.
    return n ? std::stoi(*n) : -1;
}

}  // namespace quenwick::web::test
