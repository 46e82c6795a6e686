/*
 * Serves the web console over HTTP or HTTPS. bind creates the server and sends every registered
 * method to dispatch. dispatch matches the request against a static route table, adds response
 * headers, takes a pooled database connection, identifies the user by bearer token or session
 * cookie, and enforces the route's minimum role, the origin and CSRF checks, and optional password
 * re-entry before it calls the handler. Each handler gets a per-request Context with the request,
 * the response, path parameters, the client address, the database lease and the user, and answers
 * with JSON, CSV, a streamed file or an asset loaded beforehand by loadAssets. Requests share the
 * sign-in throttle, the hashing gate, the cached logger list and the per-area test-mail limit.
 */
#include "web/console.h"

#include <httplib.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "protocol/text.h"
#include "web/alarms.h"
#include "web/areas.h"
#include "web/crypto.h"
#include "web/encoding.h"
#include "web/loggers.h"
#include "web/readings.h"
#include "web/reports.h"
#include "web/server_health.h"

namespace quenwick::web {

using nlohmann::json;

// One row of the dispatch table. dispatch tries the rows in order and calls handler on the first
// whose pattern and method both match.
struct Console::Route {
    RouteInfo info;
    // A member function pointer, invoked with this->* so each handler runs on this Console.
    void (Console::*handler)(Context&);
};

// Built by dispatch for one request and handed to the handler. It holds the request and response
// by reference, so it must not outlive the httplib callback; anything used later, such as the CSV
// download's connection, has to be moved out.
struct Console::Context {
    const httplib::Request& req;
    httplib::Response& res;
    const Route& route;
    // Named path segments from the matched pattern, such as serial or id. Handlers read them with
    // operator[], which yields an empty string for a name the pattern lacks.
    std::map<std::string, std::string> params;
    std::string address;
    // Empty for asset routes. Otherwise a pooled connection held until the Context is destroyed,
    // unless a handler moves it out, as readingsCsv does.
    DbPool::Lease db;
    // Left default-constructed when neither a token nor a session identifies anyone. dispatch
    // treats a role of kNone as not signed in.
    User user;
    // Set only for cookie sign-ins. Bearer-token requests have no session, so CSRF checks and the
    // csrf value do not apply to them.
    std::optional<Session> session;
    // The raw cookie token. Only its digest is in the database, and csrfFor derives the CSRF value
    // from this token.
    std::string sessionToken;
    /// When the request was taken up, for the time the server spent on it.
    std::chrono::steady_clock::time_point began = std::chrono::steady_clock::now();
    /// A signed change's reason, and that the password was given again.
    std::string reason;
    // Set by checkSignature after a correct password and copied into every audit row of the
    // request.
    bool reauthenticated = false;
};

namespace {

// Passed to set_payload_max_length, so the server refuses larger bodies before dispatch runs.
constexpr std::size_t kMaxBody = 64 * 1024;
// A thread serves one kept-alive connection at a time, and every browser holds several open;
// with fewer threads than connections the rest wait whole keep-alive rounds for their turn.
// The threads mostly wait on sockets, so many cost little; the database pool stays small.
constexpr std::size_t kServingThreads = 64;
// Each kept-alive connection may carry up to this many requests before the server closes it.
constexpr std::size_t kKeepAliveRequests = 1000;
constexpr const char* kJsonType = "application/json; charset=utf-8";
// One message for an unknown name, a wrong password and a disabled account alike. signIn folds all
// three into a single failed check, so the reply does not reveal which one it was.
constexpr const char* kWrongSignIn = "Name or password is wrong.";

}  // namespace

// Changes to the configuration, the accounts and the alarms; with signatures on each needs a
// reason and the password again.
constexpr bool kSigned = true;

// clang-format off
const std::vector<Console::Route>& Console::routeTable() {
    using C = Console;
    // Order matters: dispatch takes the first entry whose pattern and method match, and it
    // remembers that a pattern matched with the wrong method so it can answer 405. A fifth field
    // of kSigned marks the routes that, with signatures enabled, need a reason and the password
    // again. The audit entry needs a cast because audit is overloaded, and the cast picks the
    // one-argument handler.
    static const std::vector<Console::Route> table = {
        {{"GET", "/api/v1/session", Role::kViewer, RouteKind::kApi}, &C::getSession},
        {{"POST", "/api/v1/session", Role::kNone, RouteKind::kApi}, &C::signIn},
        {{"DELETE", "/api/v1/session", Role::kViewer, RouteKind::kApi}, &C::signOut},
        {{"GET", "/api/v1/sessions", Role::kViewer, RouteKind::kApi}, &C::listSessions},
        {{"DELETE", "/api/v1/sessions/others", Role::kViewer, RouteKind::kApi}, &C::endOtherSessions},
        {{"POST", "/api/v1/password", Role::kViewer, RouteKind::kApi}, &C::changePassword},
        {{"PUT", "/api/v1/language", Role::kViewer, RouteKind::kApi}, &C::chooseLanguage},
        {{"GET", "/api/v1/loggers", Role::kViewer, RouteKind::kApi}, &C::listLoggers},
        {{"POST", "/api/v1/loggers", Role::kAdmin, RouteKind::kApi, kSigned}, &C::registerLogger},
        {{"GET", "/api/v1/loggers/{serial}", Role::kViewer, RouteKind::kApi}, &C::getLogger},
        {{"PATCH", "/api/v1/loggers/{serial}", Role::kAdmin, RouteKind::kApi, kSigned}, &C::editLogger},
        {{"DELETE", "/api/v1/loggers/{serial}", Role::kAdmin, RouteKind::kApi, kSigned}, &C::removeLogger},
        {{"GET", "/api/v1/loggers/{serial}/readings", Role::kViewer, RouteKind::kApi}, &C::readings},
        {{"GET", "/api/v1/loggers/{serial}/readings.csv", Role::kViewer, RouteKind::kApi}, &C::readingsCsv},
        {{"GET", "/api/v1/loggers/{serial}/rows", Role::kViewer, RouteKind::kApi}, &C::readingRows},
        {{"GET", "/api/v1/areas", Role::kViewer, RouteKind::kApi}, &C::listAreas},
        {{"POST", "/api/v1/areas", Role::kAdmin, RouteKind::kApi, kSigned}, &C::createArea},
        {{"PATCH", "/api/v1/areas/{id}", Role::kAdmin, RouteKind::kApi, kSigned}, &C::editArea},
        {{"DELETE", "/api/v1/areas/{id}", Role::kAdmin, RouteKind::kApi, kSigned}, &C::removeArea},
        {{"POST", "/api/v1/areas/{id}/test-email", Role::kAdmin, RouteKind::kApi}, &C::sendTestEmail},
        {{"GET", "/api/v1/test-emails/{id}", Role::kAdmin, RouteKind::kApi}, &C::getTestEmail},
        {{"GET", "/api/v1/recipients", Role::kAdmin, RouteKind::kApi}, &C::listRecipients},
        {{"POST", "/api/v1/recipients", Role::kAdmin, RouteKind::kApi, kSigned}, &C::createRecipient},
        {{"PATCH", "/api/v1/recipients/{id}", Role::kAdmin, RouteKind::kApi, kSigned}, &C::editRecipient},
        {{"DELETE", "/api/v1/recipients/{id}", Role::kAdmin, RouteKind::kApi, kSigned}, &C::removeRecipient},
        {{"GET", "/areas.html", Role::kAdmin, RouteKind::kPage}, &C::page},
        {{"GET", "/api/v1/alarms", Role::kViewer, RouteKind::kApi}, &C::listAlarms},
        {{"POST", "/api/v1/alarms/{id}/acknowledge", Role::kOperator, RouteKind::kApi, kSigned}, &C::acknowledgeAlarm},
        {{"GET", "/alarms.html", Role::kViewer, RouteKind::kPage}, &C::page},
        {{"GET", "/api/v1/reports", Role::kViewer, RouteKind::kApi}, &C::listReports},
        {{"POST", "/api/v1/reports", Role::kOperator, RouteKind::kApi}, &C::requestReport},
        {{"GET", "/api/v1/reports/{id}", Role::kViewer, RouteKind::kApi}, &C::getReport},
        {{"GET", "/reports.html", Role::kViewer, RouteKind::kPage}, &C::page},
        {{"GET", "/api/v1/server", Role::kAdmin, RouteKind::kApi}, &C::serverHealth},
        {{"GET", "/server.html", Role::kAdmin, RouteKind::kPage}, &C::page},
        {{"GET", "/api/v1/audit", Role::kAdmin, RouteKind::kApi}, static_cast<void (C::*)(C::Context&)>(&C::audit)},
        {{"GET", "/api/v1/audit.csv", Role::kAdmin, RouteKind::kApi}, &C::auditCsv},
        {{"GET", "/api/v1/users", Role::kAdmin, RouteKind::kApi}, &C::listUsers},
        {{"POST", "/api/v1/users", Role::kAdmin, RouteKind::kApi, kSigned}, &C::addUser},
        {{"PATCH", "/api/v1/users/{name}", Role::kAdmin, RouteKind::kApi, kSigned}, &C::editUser},
        {{"GET", "/api/v1/tokens", Role::kAdmin, RouteKind::kApi}, &C::listTokens},
        {{"POST", "/api/v1/tokens", Role::kAdmin, RouteKind::kApi, kSigned}, &C::createToken},
        {{"DELETE", "/api/v1/tokens/{id}", Role::kAdmin, RouteKind::kApi, kSigned}, &C::revokeToken},
        {{"GET", "/", Role::kViewer, RouteKind::kPage}, &C::page},
        {{"GET", "/logger.html", Role::kViewer, RouteKind::kPage}, &C::page},
        {{"GET", "/audit.html", Role::kAdmin, RouteKind::kPage}, &C::page},
        {{"GET", "/account.html", Role::kViewer, RouteKind::kPage}, &C::page},
        {{"GET", "/signin.html", Role::kNone, RouteKind::kPage}, &C::page},
        {{"GET", "/assets/{file}", Role::kNone, RouteKind::kAsset}, &C::asset},
        {{"GET", "/vendor/{file}", Role::kNone, RouteKind::kAsset}, &C::vendor},
    };
    return table;
}
// clang-format on

namespace {

// Splits a path on '/' after its first character, keeping empty segments: "/a//b/" gives a, empty,
// b, empty. The first character is skipped without being checked, so callers pass paths that begin
// with '/'.
std::vector<std::string_view> segments(std::string_view path) {
    std::vector<std::string_view> out;
    std::size_t start = 1;
    while (start <= path.size()) {
        const std::size_t slash = path.find('/', start);
        out.push_back(path.substr(
            start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
        if (slash == std::string_view::npos)
            break;
        start = slash + 1;
    }
    return out;
}

// Compares a pattern with a path segment by segment. A segment written {name} captures the whole
// path segment under that name and must not be empty. "/" matches only itself. Example:
// /api/v1/loggers/{serial} against /api/v1/loggers/AB-1234567 gives serial=AB-1234567, while
// /api/v1/loggers/ fails because the captured segment is empty.
bool matches(std::string_view pattern, std::string_view path,
             std::map<std::string, std::string>& params) {
    if (pattern == "/" || path == "/")
        return pattern == path;
    const auto want = segments(pattern);
    const auto have = segments(path);
    // A different segment count rules a pattern out before any parameter is written.
    if (want.size() != have.size())
        return false;
    // dispatch reuses one map across patterns. Clearing it here means a match that succeeds starts
    // empty, so the handler never sees captures left over from an earlier pattern.
    params.clear();
    for (std::size_t i = 0; i < want.size(); ++i) {
        const std::string_view w = want[i];
        // The size must exceed 2, so a bare "{}" is compared as literal text.
        if (w.size() > 2 && w.front() == '{' && w.back() == '}') {
            // A parameter may end in a fixed suffix of the next pattern segment only when that
            // segment is literal; here parameters take whole segments.
            if (have[i].empty())
                return false;
            params[std::string(w.substr(1, w.size() - 2))] = std::string(have[i]);
        } else if (w != have[i]) {
            return false;
        }
    }
    return true;
}

// Dumps compactly. With the replace handler, invalid UTF-8 in user text is replaced instead of
// making dump throw, so a stored bad byte cannot turn a response into an exception.
void sendJson(httplib::Response& res, int status, const json& body) {
    res.status = status;
    res.set_content(body.dump(-1, ' ', false, json::error_handler_t::replace), kJsonType);
}

// The body is {"error": ...}, with "field" added only when it is given, so the page can point at
// the input that was refused.
void sendError(httplib::Response& res, int status, const std::string& error,
               const std::string& field = {}) {
    json body = {{"error", error}};
    if (!field.empty())
        body["field"] = field;
    sendJson(res, status, body);
}

// Walks the ';'-separated pairs of the Cookie header, trims leading spaces and returns the value
// of the first pair whose name matches exactly. Values are not unquoted or decoded. Example: "a=1;
// qw_session=xyz" with qw_session gives xyz.
std::optional<std::string> cookieValue(const httplib::Request& req, const std::string& name) {
    const std::string header = req.get_header_value("Cookie");
    std::size_t pos = 0;
    while (pos < header.size()) {
        // find returns npos after the last pair, and min turns it into the header's end.
        const std::size_t end = std::min(header.find(';', pos), header.size());
        std::string_view part(header.data() + pos, end - pos);
        while (!part.empty() && part.front() == ' ')
            part.remove_prefix(1);
        const std::size_t eq = part.find('=');
        if (eq != std::string_view::npos && part.substr(0, eq) == name)
            return std::string(part.substr(eq + 1));
        pos = end + 1;
    }
    return std::nullopt;
}

// Returns nullopt both for an absent parameter and for text that is not a whole decimal integer in
// range: "12" gives 12, while "12a", "" and "+5" give nullopt. Callers that must refuse malformed
// input tell the two apart with has_param.
std::optional<std::int64_t> intParam(const httplib::Request& req, const char* name) {
    if (!req.has_param(name))
        return std::nullopt;
    const std::string text = req.get_param_value(name);
    std::int64_t v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // Requiring end at the text's end rejects trailing characters that from_chars alone would
    // ignore.
    if (ec != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return v;
}

// Chooses the Content-Type from the file name's suffix. Names without a listed suffix are sent as
// application/octet-stream.
std::string typeOf(const std::string& file) {
    const auto ends = [&](const char* suffix) {
        const std::string s(suffix);
        return file.size() >= s.size() && file.compare(file.size() - s.size(), s.size(), s) == 0;
    };
    if (ends(".html"))
        return "text/html; charset=utf-8";
    if (ends(".css"))
        return "text/css; charset=utf-8";
    if (ends(".js"))
        return "text/javascript; charset=utf-8";
    if (ends(".json"))
        return kJsonType;
    if (ends(".svg"))
        return "image/svg+xml";
    if (ends(".png"))
        return "image/png";
    return "application/octet-stream";
}

// Reads the whole file in binary, so a file's bytes are served unchanged.
bool readFile(const std::string& path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::stringstream text;
    text << in.rdbuf();
    out = text.str();
    return true;
}

// The origin and CSRF checks run only for these methods. dispatch has already turned HEAD into
// GET, so HEAD never reaches here.
bool stateChanging(const std::string& method) {
    return method != "GET" && method != "HEAD" && method != "OPTIONS";
}

// A digest-safe view of a user's session for the list.
json sessionJson(const Session& s, bool current) {
    // Lists the session's id, times, address and agent, and marks the caller's own session. No
    // token or digest is included.
    return {{"id", s.id},           {"created", s.created}, {"seen", s.seen},
            {"address", s.address}, {"agent", s.agent},     {"current", current}};
}

}  // namespace

// A copy of the route descriptions without the handlers, built once on first use for code outside
// Console.
const std::vector<RouteInfo>& consoleRoutes() {
    static const std::vector<RouteInfo> infos = [] {
        std::vector<RouteInfo> out;
        for (const Console::Route& r : Console::routeTable())
            out.push_back(r.info);
        return out;
    }();
    return infos;
}

// pool_ and throttle_ are built from options_ and clock after options_ has been moved in, which
// relies on options_ being declared before them.
Console::Console(ConsoleOptions options, platform::Clock& clock)
    : options_(std::move(options)),
      clock_(clock),
      pool_(options_.database, options_.poolSize),
      throttle_(clock) {
    // A hash of a random token. signIn verifies against it when the name is unknown, so a password
    // check runs in that case too. value_or leaves it empty if hashing fails.
    dummyHash_ = hashPassword(newToken()).value_or("");
}

Console::~Console() = default;

// Reads every page, script and vendor file into memory under keys prefixed page:, asset: and
// vendor:, which serveFile looks up, so nothing is read from disk while serving. Stops at the
// first unreadable file and names it in error. Only the listed names are loaded, so /assets/{file}
// can serve nothing else.
bool Console::loadAssets(std::string& error) {
    static constexpr const char* kPages[] = {"index.html",   "logger.html",  "audit.html",
                                             "account.html", "signin.html",  "areas.html",
                                             "alarms.html",  "reports.html", "server.html"};
    static constexpr const char* kFiles[] = {"console.css", "common.js", "i18n.js",    "home.js",
                                             "logger.js",   "audit.js",  "account.js", "signin.js",
                                             "areas.js",    "alarms.js", "reports.js", "server.js"};
    // Pages are keyed by bare file name, which is how page() rebuilds the key from the request
    // path.
    for (const char* name : kPages) {
        Asset a;
        if (!readFile(options_.assetDirectory + "/" + name, a.body)) {
            error = "cannot read " + options_.assetDirectory + "/" + name;
            return false;
        }
        a.type = typeOf(name);
        assets_["page:" + std::string(name)] = std::move(a);
    }
    for (const char* name : kFiles) {
        Asset a;
        if (!readFile(options_.assetDirectory + "/" + name, a.body)) {
            error = "cannot read " + options_.assetDirectory + "/" + name;
            return false;
        }
        a.type = typeOf(name);
        assets_["asset:" + std::string(name)] = std::move(a);
    }
    // The chart library comes from its own directory, and a missing file names the system package
    // to install.
    for (const char* name : {"dygraph.min.js", "dygraph.min.css"}) {
        Asset a;
        if (!readFile(options_.dygraphsDirectory + "/" + name, a.body)) {
            error = "cannot read " + options_.dygraphsDirectory + "/" + name +
                    " (package libjs-dygraphs)";
            return false;
        }
        a.type = typeOf(name);
        assets_["vendor:" + std::string(name)] = std::move(a);
    }
    return true;
}

// Must run before run(): it creates the TLS or plain server, sets limits and timeouts, routes
// every registered method to dispatch and binds the socket. Any failure leaves a message in error
// and returns false.
bool Console::bind(std::string& error) {
    // is_valid reports whether the library could load the certificate and key. A bad pair stops
    // startup here, not at the first connection.
    if (options_.web.tls()) {
        auto tls = std::make_unique<httplib::SSLServer>(options_.web.tlsCert.c_str(),
                                                        options_.web.tlsKey.c_str());
        if (!tls->is_valid()) {
            error = "cannot use TLS_CERT " + options_.web.tlsCert + " with TLS_KEY " +
                    options_.web.tlsKey;
            return false;
        }
        server_ = std::move(tls);
    } else {
        server_ = std::make_unique<httplib::Server>();
    }
    httplib::Server& s = *server_;
    // The library calls this factory for its worker pool, so kServingThreads caps how many
    // connections are served at once.
    s.new_task_queue = [] { return new httplib::ThreadPool(kServingThreads); };
    s.set_payload_max_length(kMaxBody);
    // Timeouts are in seconds. A client that stops sending for 10 s, or stops reading for 30 s,
    // loses its connection.
    s.set_read_timeout(10, 0);
    s.set_write_timeout(30, 0);
    s.set_keep_alive_timeout(30);
    // The home page polls every few seconds; closing a connection after a handful of requests
    // makes every browser connect again and again, and the accept queue overflows under a crowd
    // (a dropped connection attempt is retried only a second later).
    s.set_keep_alive_max_count(kKeepAliveRequests);
    int listening = -1;
    // The library calls this hook on the socket it creates to listen on, so listening ends up
    // holding that descriptor for the listen() call below. listening is a local captured by
    // reference and used only during bind.
    s.set_socket_options([&listening](socket_t sock) {
        httplib::default_socket_options(sock);
        listening = sock;
    });
    const auto handler = [this](const httplib::Request& req, httplib::Response& res) {
        dispatch(req, res);
    };
    // The catch-all patterns hand routing entirely to dispatch and its table.
    s.Get(".*", handler);
    s.Post(".*", handler);
    s.Put(".*", handler);
    s.Patch(".*", handler);
    s.Delete(".*", handler);
    s.Options(".*", handler);
    const ListenAddress& at = options_.web.listen;
    // Port 0 asks the system for a free port. The chosen port is kept in port_ so callers can
    // learn it.
    if (at.port == 0) {
        port_ = s.bind_to_any_port(at.host);
        if (port_ <= 0) {
            error = "cannot listen on " + at.host;
            return false;
        }
    } else if (!s.bind_to_port(at.host, at.port)) {
        error = "cannot listen on " + at.host + ":" + std::to_string(at.port);
        return false;
    } else {
        port_ = at.port;
    }
    // The library listens with a queue of only a few connections; a crowd of clients that
    // connect at once would see attempts dropped and retried a second later. Listening again
    // on the bound socket only lengthens that queue.
    if (listening >= 0)
        ::listen(listening, SOMAXCONN);
    return true;
}

void Console::run() {
    // Set before stopRequested_ is read, so a stop that arrives after this point waits for the
    // server instead of returning early.
    runEntered_ = true;
    if (!stopRequested_)
        server_->listen_after_bind();
    runEnded_ = true;
}

void Console::stop() {
    // Set first, so a run() that has not yet begun sees it and skips serving.
    stopRequested_ = true;
    if (!server_ || !runEntered_)
        return;  // run() has not begun; it sees the request and returns at once
    // The library drops a stop that comes before it has begun accepting, and would then serve
    // on: a SIGTERM just after the start was lost that way. Wait for that moment first.
    while (!server_->is_running() && !runEnded_)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // runEnded_ also ends the wait: if run() returned without the server ever running, stop()
    // calls stop and does not spin forever.
    server_->stop();
}

// With secure cookies the name carries the __Host- prefix, which browsers accept only on a Secure
// cookie with Path=/ and no Domain. sessionCookie supplies all three.
std::string Console::cookieName() const {
    return options_.web.secureCookies() ? "__Host-qw_session" : "qw_session";
}

// HttpOnly keeps the token from page scripts, and SameSite=Strict keeps browsers from sending it
// on cross-site requests.
std::string Console::sessionCookie(const std::string& token) const {
    std::string cookie = cookieName() + "=" + token + "; Path=/; HttpOnly; SameSite=Strict";
    if (options_.web.secureCookies())
        cookie += "; Secure";
    // An empty token gives Max-Age=0, which tells the browser to drop the cookie. signOut clears
    // the cookie this way.
    if (token.empty())
        cookie += "; Max-Age=0";
    return cookie;
}

// Handles every request in a fixed order: headers, route match, client address, database,
// identity, role, origin and CSRF, signature, then the handler. Each refusal sends its own status
// and returns, so the handler runs only after every check has passed.
void Console::dispatch(const httplib::Request& req, httplib::Response& res) {
    // Set before routing, so 404s, 405s and assets carry these headers as well.
    res.set_header("Content-Security-Policy",
                   "default-src 'self'; frame-ancestors 'none'; base-uri 'none'; "
                   "form-action 'self'; object-src 'none'");
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_header("X-Frame-Options", "DENY");
    res.set_header("Referrer-Policy", "same-origin");
    // HSTS is sent only when secure cookies mark a TLS deployment, since it tells browsers to use
    // HTTPS for a year.
    if (options_.web.secureCookies())
        res.set_header("Strict-Transport-Security", "max-age=31536000");

    // HEAD is matched as GET, so every GET route also answers HEAD.
    const std::string method = req.method == "HEAD" ? "GET" : req.method;
    const Route* route = nullptr;
    bool pathKnown = false;
    std::map<std::string, std::string> params;
    // The first entry whose pattern matches with the same method wins. pathKnown separates 405
    // from 404: DELETE /api/v1/loggers matches the GET and POST patterns but no DELETE entry, so
    // it gets 405.
    for (const Route& r : routeTable()) {
        if (!matches(r.info.pattern, req.path, params))
            continue;
        pathKnown = true;
        if (method == r.info.method) {
            route = &r;
            break;
        }
    }
    // Paths under /api/ get JSON errors. Pages get a bare status or a redirect instead.
    const bool api = req.path.rfind("/api/", 0) == 0;
    if (route == nullptr) {
        if (api)
            sendError(res, pathKnown ? 405 : 404, pathKnown ? "method not allowed" : "not found");
        else
            res.status = pathKnown ? 405 : 404;
        return;
    }
    // The database lease, the user, the session and the token start empty and are filled in by the
    // steps below.
    Context c{req, res, *route, params, req.remote_addr, {}, {}, {}, {}};
    // Behind a proxy on this machine, the client's address is the one the proxy appended last.
    if (options_.web.tlsProxy && (c.address == "127.0.0.1" || c.address == "::1")) {
        const std::string forwarded = req.get_header_value("X-Forwarded-For");
        if (!forwarded.empty()) {
            std::string last = forwarded.substr(forwarded.rfind(',') + 1);
            last.erase(0, last.find_first_not_of(' '));
            if (!last.empty())
                c.address = last;
        }
    }
    // Assets need no database and no sign-in, so they are served before a connection is taken.
    // That is why the sign-in page can load its scripts.
    if (route->info.kind == RouteKind::kAsset) {
        (this->*route->handler)(c);
        return;
    }
    // API answers change with each request and carry personal data, so no cache may keep them.
    if (api)
        res.set_header("Cache-Control", "no-store");

    // Every other route takes a connection for the whole request. An exhausted or failed pool
    // answers 503.
    c.db = pool_.acquire();
    if (!c.db) {
        if (api)
            sendError(res, 503, "database unavailable");
        else
            res.status = 503;
        return;
    }

    // Who is asking: an API token, else the session cookie.
    bool viaToken = false;
    const std::string authorization = req.get_header_value("Authorization");
    // When a Bearer header is present, the cookie is not looked at, even if the token is unknown
    // or its user is disabled. Such a request stays anonymous and gets 401 on protected routes.
    if (authorization.rfind("Bearer ", 0) == 0) {
        // Only the digest of the token is looked up, so stored tokens cannot be read back from the
        // database.
        const std::string digest = tokenDigest(authorization.substr(7));
        if (!digest.empty()) {
            if (auto user = findTokenUser(*c.db, digest); user && !user->disabled) {
                c.user = *user;
                viaToken = true;
            }
        }
    } else if (auto token = cookieValue(req, cookieName())) {
        // An empty digest skips the lookup, and the request goes on as anonymous.
        const std::string digest = tokenDigest(*token);
        if (!digest.empty()) {
            if (auto session = findSession(*c.db, digest)) {
                const std::int64_t now = clock_.now();
                // A session that has passed its absolute lifetime, or has been idle too long, or
                // whose user is disabled is deleted. The request then continues without a user and
                // meets the sign-in checks below.
                if (now - session->created >= options_.web.absoluteSeconds ||
                    now - session->seen >= options_.web.idleSeconds || session->user.disabled) {
                    deleteSession(*c.db, session->id);
                } else {
                    // seen is written at most every 30 seconds, which saves a database write on
                    // every poll. It can therefore lag behind the last request by under 30
                    // seconds.
                    if (now - session->seen >= 30)
                        touchSession(*c.db, session->id, now);
                    c.user = session->user;
                    c.session = std::move(session);
                    c.sessionToken = *token;
                }
            }
        }
    }

    // Routes with minimum kNone are open. Every other route needs a signed-in user whose role
    // reaches the minimum.
    if (route->info.minimum != Role::kNone) {
        if (c.user.role == Role::kNone) {
            if (api) {
                sendError(res, 401, "sign-in required");
            } else {
                res.status = 303;
                res.set_header("Location", "/signin.html");
            }
            return;
        }
        // Roles are compared as integers, so any role numerically at or above the minimum passes.
        if (static_cast<int>(c.user.role) < static_cast<int>(route->info.minimum)) {
            if (api)
                sendError(res, 403, "not allowed for your role");
            else
                res.status = 403;
            return;
        }
    }

    // Only methods that can change state get the origin and CSRF checks. GET pages and reads skip
    // them.
    if (stateChanging(method)) {
        // A browser always names the page's origin on these requests; it must be ours.
        const std::string origin = req.get_header_value("Origin");
        // The expected origin is rebuilt from the scheme implied by secureCookies and from the
        // request's Host header.
        const std::string own = std::string(options_.web.secureCookies() ? "https://" : "http://") +
                                req.get_header_value("Host");
        // An empty Origin passes this check. For cookie sessions it is refused just below.
        if (!origin.empty() && origin != own) {
            sendError(res, 403, "cross-origin request refused");
            return;
        }
        // Signing in needs no token of a session; the origin check above guards it.
        if (c.session && !viaToken && route->info.minimum != Role::kNone) {
            // The CSRF check applies only to cookie sessions on protected routes. Bearer-token
            // callers send no cookie, and signIn has minimum kNone. The header must equal csrfFor
            // of the session token.
            if (origin.empty() ||
                !sameSecret(req.get_header_value("X-CSRF-Token"), csrfFor(c.sessionToken))) {
                sendError(res, 403, "missing or wrong CSRF token");
                return;
            }
        }
    }
    // checkSignature sends its own refusal, so dispatch only returns when it fails.
    if (options_.web.signature && route->info.signature && !checkSignature(c))
        return;
    (this->*route->handler)(c);
}

namespace {

// The reason limit, counted in characters, not bytes.
constexpr std::size_t kReasonCharacters = 500;

// The reason as the audit row keeps it; nullopt when it is empty, too long or has control
// characters.
std::optional<std::string> readReason(const std::string& header) {
    // Decoding runs first, so the control-byte check below sees the decoded text. Text that cannot
    // be decoded is refused.
    auto text = percentDecoded(header);
    if (!text)
        return std::nullopt;
    // Trims spaces and tabs at both ends. A header of only blanks gives nullopt, so "   " is no
    // reason. Example: "  Replaced probe\t" becomes "Replaced probe", 14 characters.
    const std::size_t first = text->find_first_not_of(" \t");
    if (first == std::string::npos)
        return std::nullopt;
    text->erase(0, first);
    // find_last_not_of cannot be npos here, because the check above found a non-blank character.
    text->erase(text->find_last_not_of(" \t") + 1);
    // Characters are counted as UTF-8 lead bytes, as in validAreaName.
    std::size_t characters = 0;
    for (unsigned char ch : *text) {
        if (ch < 0x20 || ch == 0x7f)
            return std::nullopt;
        characters += (ch & 0xC0) != 0x80 ? 1 : 0;
    }
    if (characters > kReasonCharacters)
        return std::nullopt;
    return text;
}

}  // namespace

// Runs only on signed routes with signatures enabled. It checks, in order, a reason, the throttle
// and the password, and on any refusal sends the reply itself and returns false. Success marks the
// request reauthenticated for its audit rows.
bool Console::checkSignature(Context& c) {
    // Each refusal is audited with why it happened, and the path is cut to 64 bytes for the
    // target. The body names the field and says a signature is required, so the page can ask for
    // what is missing.
    const auto refuse = [&](int status, const std::string& why, const std::string& error,
                            const std::string& field) {
        audit(c, "signature-refused", c.req.path.substr(0, 64), "",
              json{{"method", c.req.method}, {"path", c.req.path}, {"why", why}}.dump(
                  -1, ' ', false, json::error_handler_t::replace));
        json body = {{"error", error}, {"field", field}, {"signature", "required"}};
        sendJson(c.res, status, body);
        return false;
    };
    // The reason comes from X-Signature-Reason, and readReason refuses blank, over-long or
    // control-character text.
    const auto reason = readReason(c.req.get_header_value("X-Signature-Reason"));
    if (!reason)
        return refuse(422, "no reason", "a reason of 1 to 500 characters is required", "reason");
    // Stored before the password check, so refusal and throttle audit rows carry the reason that
    // was given.
    c.reason = *reason;
    // The password again: a session left open on a desk does not sign for its owner.
    if (const std::int64_t wait = throttle_.waitSeconds(c.user.name, c.address); wait > 0) {
        // A throttled signature is audited and answered 429 with Retry-After before any password
        // is checked, so guessing pauses once too many attempts have failed.
        audit(c, "signature-throttled", c.req.path.substr(0, 64), "", "");
        c.res.set_header("Retry-After", std::to_string(wait));
        sendJson(c.res, 429, {{"error", "too many wrong passwords"}, {"retryAfter", wait}});
        return false;
    }
    // An absent or undecodable password header gives nullopt and counts as "no password".
    const auto password = percentDecoded(c.req.get_header_value("X-Signature-Password"));
    bool good = false;
    if (password && !password->empty()) {
        // Verification runs between hashing_.acquire and release, as the hashing in signIn and the
        // user handlers does, so the number of hashes running at once is gated in one place.
        hashing_.acquire();
        good = verifyPassword(c.user.passwordHash, *password);
        hashing_.release();
    }
    if (!good) {
        // A wrong or missing password counts against both the user name and the address. succeeded
        // below is given only the name.
        throttle_.failed(c.user.name, c.address);
        return refuse(403, password && !password->empty() ? "wrong password" : "no password",
                      "your password is needed again, and it must be right", "password");
    }
    throttle_.succeeded(c.user.name);
    c.reauthenticated = true;
    return true;
}

// Fills an audit entry from the Context: the clock's time, the user, the client address, and the
// signature reason and re-entry flag. Rows written after checkSignature therefore carry the reason
// automatically.
void Console::audit(Context& c, const std::string& action, const std::string& target,
                    const std::string& oldValue, const std::string& newValue) {
    AuditEntry e;
    e.time = clock_.now();
    e.user = c.user.name;
    e.address = c.address;
    e.action = action;
    e.target = target;
    e.oldValue = oldValue;
    e.newValue = newValue;
    e.reason = c.reason;
    e.reauthenticated = c.reauthenticated;
    appendAudit(*c.db, e);
}

// An empty array when signatures are off. Otherwise one "METHOD pattern" string per signed route,
// which the page uses to know when to ask.
json Console::signatureJson() const {
    json routes = json::array();
    if (options_.web.signature) {
        for (const Route& r : routeTable()) {
            if (r.info.signature)
                routes.push_back(std::string(r.info.method) + " " + r.info.pattern);
        }
    }
    return routes;
}

// Reports who is signed in, their language, whether signatures are on, and which routes need them.
void Console::getSession(Context& c) {
    json body = {{"name", c.user.name},
                 {"role", roleName(c.user.role)},
                 {"language", c.user.language},
                 {"signature", options_.web.signature},
                 {"signed", signatureJson()}};
    // Only cookie sessions get a CSRF value. Bearer-token callers are not checked for one.
    if (c.session)
        body["csrf"] = csrfFor(c.sessionToken);
    sendJson(c.res, 200, body);
}

// Throttle first, then the user lookup, then one password verification that covers unknown, wrong
// and disabled cases alike. Only after all of that does it create a session. The token goes to the
// client in the cookie, and only its digest is stored.
void Console::signIn(Context& c) {
    const json body = json::parse(c.req.body, nullptr, false);
    if (!body.is_object() || !body.contains("name") || !body.contains("password") ||
        !body["name"].is_string() || !body["password"].is_string()) {
        sendError(c.res, 400, "name and password are required");
        return;
    }
    const std::string name = body["name"].get<std::string>();
    const std::string password = body["password"].get<std::string>();
    // The throttle is checked before any database lookup or hashing, so a throttled name costs no
    // hash.
    if (const std::int64_t wait = throttle_.waitSeconds(name, c.address); wait > 0) {
        // An audit row keeps the attempted name only when it is a valid user name. Anything else
        // is recorded as blank.
        c.user.name = validUserName(name) ? name : std::string();
        audit(c, "sign-in-throttled", "", "", "");
        c.res.set_header("Retry-After", std::to_string(wait));
        sendJson(c.res, 429, {{"error", "too many failed sign-ins"}, {"retryAfter", wait}});
        return;
    }
    std::optional<User> user;
    // Names that fail validUserName are never looked up and are treated like unknown users.
    if (validUserName(name))
        user = findUser(*c.db, name);
    bool good = false;
    {
        hashing_.acquire();
        // verifyPassword runs first, with dummyHash_ when there is no user, and only then are user
        // and disabled tested. A missing or disabled user therefore still costs one verification
        // and gets the same answer as a wrong password.
        good = verifyPassword(user ? user->passwordHash : dummyHash_, password) && user &&
               !user->disabled;
        hashing_.release();
    }
    if (!good) {
        throttle_.failed(name, c.address);
        // Resets the user to the attempted name alone, so the failed-sign-in audit row carries no
        // role.
        c.user = User{};
        c.user.name = validUserName(name) ? name : std::string();
        audit(c, "sign-in-failed", "", "", "");
        sendError(c.res, 401, kWrongSignIn);
        return;
    }
    throttle_.succeeded(name);
    // The raw token lives only in the cookie, and the database gets tokenDigest(token). dispatch
    // looks sessions up by that same digest.
    const std::string token = newToken();
    const std::int64_t now = clock_.now();
    if (!insertSession(*c.db, tokenDigest(token), user->id, now, c.address,
                       c.req.get_header_value("User-Agent"))) {
        sendError(c.res, 503, "database unavailable");
        return;
    }
    // Records the sign-in time that listUsers shows as lastSignIn.
    noteSignIn(*c.db, user->id, now);
    c.user = *user;
    audit(c, "sign-in", user->name, "", "");
    // The cookie and the csrf value in the body come from the same token, so the page can send
    // X-CSRF-Token on its next change.
    c.res.set_header("Set-Cookie", sessionCookie(token));
    sendJson(c.res, 200,
             {{"name", user->name},
              {"role", roleName(user->role)},
              {"language", user->language},
              {"csrf", csrfFor(token)}});
}

// Deletes and audits only a cookie session. The cookie is cleared in every case, so a token caller
// or a stale browser ends up clean.
void Console::signOut(Context& c) {
    if (c.session) {
        deleteSession(*c.db, c.session->id);
        audit(c, "sign-out", c.user.name, "", "");
    }
    c.res.set_header("Set-Cookie", sessionCookie(""));
    sendJson(c.res, 200, {{"signedOut", true}});
}

// Lists the caller's sessions that are not idle-expired, marking the current one.
void Console::listSessions(Context& c) {
    const auto sessions = userSessions(*c.db, c.user.id);
    if (!sessions) {
        sendError(c.res, 503, "database unavailable");
        return;
    }
    json list = json::array();
    for (const Session& s : *sessions) {
        // The idle limit is applied here, because expired sessions are only deleted when they are
        // next presented. A session past its absolute lifetime but recently seen is still listed.
        if (clock_.now() - s.seen < options_.web.idleSeconds)
            list.push_back(sessionJson(s, c.session && c.session->id == s.id));
    }
    sendJson(c.res, 200, list);
}

void Console::endOtherSessions(Context& c) {
    // Passes the caller's session id so it survives, or 0 when the caller has no session.
    deleteUserSessions(*c.db, c.user.id, c.session ? c.session->id : 0);
    audit(c, "end-other-sessions", c.user.name, "", "");
    sendJson(c.res, 200, {{"ended", true}});
}

// Checks the new password's length, verifies the old one, then stores a new hash and ends the
// user's other sessions. A wrong old password is audited and answered 403.
void Console::changePassword(Context& c) {
    const json body = json::parse(c.req.body, nullptr, false);
    if (!body.is_object() || !body.contains("old") || !body.contains("new") ||
        !body["old"].is_string() || !body["new"].is_string()) {
        sendError(c.res, 400, "old and new password are required");
        return;
    }
    const std::string fresh = body["new"].get<std::string>();
    // The limits are in bytes, not characters. Checking them first means no hashing is spent on a
    // refused password.
    if (fresh.size() < 8 || fresh.size() > 1024) {
        sendError(c.res, 422, "the new password must have 8 to 1024 bytes", "new");
        return;
    }
    hashing_.acquire();
    const bool good = verifyPassword(c.user.passwordHash, body["old"].get<std::string>());
    // The new hash is computed only after the old password checks out, inside the same gate. A
    // failed hash gives nullopt and is answered 503.
    const auto hash = good ? hashPassword(fresh) : std::nullopt;
    hashing_.release();
    if (!good) {
        audit(c, "password-change-failed", c.user.name, "", "");
        sendError(c.res, 403, "the old password is wrong", "old");
        return;
    }
    // The user's other sessions are ended only after the new hash has been stored.
    if (!hash || !setPasswordHash(*c.db, c.user.id, *hash)) {
        sendError(c.res, 503, "database unavailable");
        return;
    }
    // Whoever else held a session of this user must sign in with the new password.
    deleteUserSessions(*c.db, c.user.id, c.session ? c.session->id : 0);
    audit(c, "password-change", c.user.name, "", "");
    sendJson(c.res, 200, {{"changed", true}});
}

// Accepts only "en" or "zh", stores the choice and audits the old and new values.
void Console::chooseLanguage(Context& c) {
    const json body = json::parse(c.req.body, nullptr, false);
    const json* language =
        body.is_object() && body.contains("language") ? &body["language"] : nullptr;
    // Comparing the json value with a string literal is false for any non-string. The is_string
    // test comes first and rejects numbers and objects with the same 422.
    if (language == nullptr || !language->is_string() || (*language != "en" && *language != "zh")) {
        sendError(c.res, 422, "the language is en or zh", "language");
        return;
    }
    const std::string chosen = language->get<std::string>();
    if (!setLanguage(*c.db, c.user.id, chosen)) {
        sendError(c.res, 503, "database unavailable");
        return;
    }
    audit(c, "language", c.user.name, c.user.language, chosen);
    sendJson(c.res, 200, {{"language", chosen}});
}

// Answers from one shared, tagged copy of the logger list. At most one request builds a fresh copy
// while the others use a copy that is not yet stale. ETag, gzip and Server-Timing are set on the
// way out, and the body is streamed straight from the shared copy.
void Console::listLoggers(Context& c) {
    std::shared_ptr<const HomeCopy> copy;
    bool build = false;
    {
        std::unique_lock lock(homeLock_);
        // With no copy, or a stale one, the request waits up to 5 seconds for a build already
        // running. If none is running, the predicate is already true and the wait returns at once.
        if (!home_ || clock_.tickMs() - home_->tick >= kHomeStaleMs) {
            // Nothing recent enough to answer with: wait for a build under way rather than
            // start another.
            homeBuilt_.wait_for(lock, std::chrono::seconds(5), [&] { return !homeBuilding_; });
        }
        copy = home_;
        // A stale copy is never sent. Such a request either builds one or, after the wait, gets
        // 503.
        if (copy && clock_.tickMs() - copy->tick >= kHomeStaleMs)
            copy.reset();
        // A copy older than kHomeCacheMs is still sent, but the first request to see it while no
        // build runs becomes the builder. homeBuilding_ keeps a second build from starting.
        if ((!copy || clock_.tickMs() - copy->tick >= kHomeCacheMs) && !homeBuilding_) {
            homeBuilding_ = true;
            build = true;
        }
    }
    if (build) {
        auto fresh = std::make_shared<HomeCopy>();
        if (copy)
            fresh->body.reserve(copy->body.size());
        // The build runs outside the lock, so other requests keep answering from the current copy
        // meanwhile.
        if (homeData_.build(*c.db, clock_.now(), fresh->body)) {
            fresh->tag = contentTag(fresh->body);
            fresh->tick = clock_.tickMs();
        } else {
            fresh->body.clear();
        }
        {
            std::lock_guard lock(homeLock_);
            // A failed build leaves home_ unchanged. The request that built still gets 503, even
            // when an older copy remains.
            if (!fresh->body.empty())
                home_ = fresh;
            copy = fresh->body.empty() ? nullptr : std::move(fresh);
            homeBuilding_ = false;
        }
        // Wakes requests waiting at the top, which then pick up the new copy or, after a failure,
        // the old one.
        homeBuilt_.notify_all();
    }
    if (!copy) {
        sendError(c.res, 503, "database unavailable");
        return;
    }
    const bool gzip = acceptsGzip(c.req.get_header_value("Accept-Encoding"));
    // call_once compresses each copy at most once, even when several requests want gzip at the
    // same time. An empty result means the list is sent uncompressed.
    if (gzip)
        std::call_once(copy->gzipOnce, [&] { copy->gzip = gzipped(copy->body); });
    // The compressed form gets its own tag: a tag "\"abc\"" becomes "\"abc-gz\"", so a browser's
    // cached plain copy is not validated against gzip bytes.
    const bool compressed = gzip && !copy->gzip.empty();
    // Each coding of the list is its own representation, with its own validator.
    const std::string tag =
        compressed ? copy->tag.substr(0, copy->tag.size() - 1) + "-gz\"" : copy->tag;
    c.res.set_header("ETag", tag);
    c.res.set_header("Cache-Control", "no-cache");
    c.res.set_header("Vary", "Accept-Encoding");
    // An exact string comparison: a header listing several tags, or a weak W/ tag, does not match
    // and gets the full body.
    if (c.req.get_header_value("If-None-Match") == tag) {
        c.res.status = 304;
        return;
    }
    c.res.status = 200;
    if (compressed)
        c.res.set_header("Content-Encoding", "gzip");
    // What the list took here, the session check included: a slow home page can be told from a
    // slow network in the browser's own tools.
    char timing[48];
    // The time is measured from Context creation, which includes identity checks and any wait for
    // a build.
    std::snprintf(
        timing, sizeof timing, "app;dur=%.1f",
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - c.began)
            .count());
    c.res.set_header("Server-Timing", timing);
    // The provider lambda captures copy, which keeps the shared body alive for the whole transfer
    // even if home_ is replaced meanwhile.
    const std::string& body = compressed ? copy->gzip : copy->body;
    // Sent from the shared copy itself: a megabyte copied per request adds up under a crowd.
    c.res.set_content_provider(body.size(), kJsonType,
                               [copy, data = body.data()](std::size_t offset, std::size_t length,
                                                          httplib::DataSink& sink) {
                                   return sink.write(data + offset, length);
                               });
}

// Answers 404 for an unknown serial and adds the SMS alarm numbers for admins.
void Console::getLogger(Context& c) {
    const auto row = selectLogger(*c.db, c.params["serial"]);
    if (!row) {
        sendError(c.res, 404, "no such logger");
        return;
    }
    json detail = loggerDetail(*row, clock_.now());
    // The numbers the server writes into the logger for its SMS alarms, in its order and count;
    // personal data, so for admins only.
    if (c.user.role == Role::kAdmin && row->id > 0 && row->id <= INT32_MAX) {
        // SelectAlarmPhones takes a 32-bit id, so the range is checked before the cast. Admins of
        // an out-of-range id simply get no phone list.
        const auto phones = c.db->SelectAlarmPhones(static_cast<std::int32_t>(row->id));
        if (!phones) {
            sendError(c.res, 503, "database unavailable");
            return;
        }
        detail["alarmPhones"] = *phones;
    }
    sendJson(c.res, 200, detail);
}

// Validates the serial, the link and an optional name; refuses a duplicate serial with 409;
// inserts, audits and answers 201 with the new logger as read back.
void Console::registerLogger(Context& c) {
    const json body = json::parse(c.req.body, nullptr, false);
    if (!body.is_object()) {
        sendError(c.res, 400, "the body must be a JSON object");
        return;
    }
    if (!body.contains("serial") || !body["serial"].is_string() ||
        !validSerial(body["serial"].get<std::string>())) {
        sendError(c.res, 422, "serial must be 10 letters, digits or '-'", "serial");
        return;
    }
    // link stays -1 unless the text is exactly "rs485", which maps to 0, or "network", which maps
    // to 1. Any other value, or a missing one, is refused below.
    int link = -1;
    if (body.contains("link") && body["link"].is_string()) {
        const std::string text = body["link"].get<std::string>();
        link = text == "rs485" ? 0 : text == "network" ? 1 : -1;
    }
    if (link < 0) {
        sendError(c.res, 422, "link must be \"rs485\" or \"network\"", "link");
        return;
    }
    std::string name;
    if (body.contains("name")) {
        if (!body["name"].is_string()) {
            sendError(c.res, 422, "name must be 1 to 16 characters", "name");
            return;
        }
        name = body["name"].get<std::string>();
        LoggerEdit probe;
        LoggerRow blank;
        // The name is checked by running buildEdit on a body holding only the name against a blank
        // row, so registration and editing apply the same name rules.
        if (auto error = buildEdit(json{{"name", name}}, blank, probe)) {
            sendError(c.res, 422, error->message, error->field);
            return;
        }
    }
    const std::string serial = body["serial"].get<std::string>();
    // The duplicate check is a separate read before the insert.
    if (selectLogger(*c.db, serial)) {
        sendError(c.res, 409, "a logger with this serial number exists", "serial");
        return;
    }
    if (!insertLogger(*c.db, serial, link, name)) {
        sendError(c.res, 503, "database unavailable");
        return;
    }
    audit(c, "logger-register", serial, "",
          json{{"link", link == 1 ? "network" : "rs485"}, {"name", name}}.dump(
              -1, ' ', false, json::error_handler_t::replace));
    // Reads the row back to answer with the same detail as getLogger. If that read fails, only the
    // serial is sent.
    const auto row = selectLogger(*c.db, serial);
    sendJson(c.res, 201, row ? loggerDetail(*row, clock_.now()) : json{{"serial", serial}});
}

// buildEdit validates the body against the current row and records old and new values, which
// become the audit row's before and after.
void Console::editLogger(Context& c) {
    const std::string serial = c.params["serial"];
    const auto row = selectLogger(*c.db, serial);
    if (!row) {
        sendError(c.res, 404, "no such logger");
        return;
    }
    const json body = json::parse(c.req.body, nullptr, false);
    LoggerEdit edit;
    if (auto error = buildEdit(body, *row, edit)) {
        sendError(c.res, 422, error->message, error->field);
        return;
    }
    if (!applyEdit(*c.db, serial, edit)) {
        sendError(c.res, 503, "database unavailable");
        return;
    }
    audit(c, "logger-edit", serial,
          edit.oldValues.dump(-1, ' ', false, json::error_handler_t::replace),
          edit.newValues.dump(-1, ' ', false, json::error_handler_t::replace));
    // Reads the row back after the update. If that read fails, an empty object is sent with 200,
    // because the change was already made.
    const auto updated = selectLogger(*c.db, serial);
    sendJson(c.res, 200, updated ? loggerDetail(*updated, clock_.now()) : json::object());
}

// The detail is built from the row read before the delete, so the audit keeps what was removed.
void Console::removeLogger(Context& c) {
    const std::string serial = c.params["serial"];
    const auto row = selectLogger(*c.db, serial);
    if (!row) {
        sendError(c.res, 404, "no such logger");
        return;
    }
    if (!deleteLogger(*c.db, serial)) {
        sendError(c.res, 503, "database unavailable");
        return;
    }
    audit(c, "logger-remove", serial,
          loggerDetail(*row, clock_.now()).dump(-1, ' ', false, json::error_handler_t::replace),
          "");
    sendJson(c.res, 200, {{"removed", serial}});
}

namespace {

// from and to of a history request; the last 24 hours by default.
bool readRange(const httplib::Request& req, std::int64_t now, std::int64_t& from,
               std::int64_t& to) {
    // Reads from and to as seconds. An absent to means now, and an absent from means 24 hours
    // before to: to=100000 alone gives from=13600.
    const auto f = intParam(req, "from");
    const auto t = intParam(req, "to");
    // A parameter that is present but not a whole integer fails the range, rather than falling
    // back to the default.
    if ((req.has_param("from") && !f) || (req.has_param("to") && !t))
        return false;
    to = t.value_or(now);
    from = f.value_or(to - 24 * 3600);
    // The span may be at most 20 years of 366 days, 632448000 seconds, and from may equal to.
    return from <= to && to - from <= 20LL * 366 * 24 * 3600;
}

}  // namespace

// Walks every reading in the range once, feeding the reducer that thins points for the chart and
// the inputs of the full-range statistics. It answers with per-channel limits and statistics plus
// the thinned points.
void Console::readings(Context& c) {
    const auto logger = selectLogger(*c.db, c.params["serial"]);
    if (!logger) {
        sendError(c.res, 404, "no such logger");
        return;
    }
    std::int64_t from = 0, to = 0;
    if (!readRange(c.req, clock_.now(), from, to)) {
        sendError(c.res, 400, "from and to must be seconds since 1970 with from <= to", "from");
        return;
    }
    // The requested point budget is clamped to 16..20000, with 2000 by default.
    const std::int64_t points =
        std::clamp<std::int64_t>(intParam(c.req, "points").value_or(2000), 16, 20000);
    // Each bucket yields up to 2 + 2 × channels points, so the budget is divided by that. 2000
    // points with 3 channels gives 250 buckets.
    const int channels = static_cast<int>(logger->channels.size());
    // A bucket keeps at most its first and last reading and each channel's extremes.
    Reducer reducer(from, to, static_cast<int>(points / (2 + 2 * channels)), channels);
    StatisticsInput input;
    // Statistics use every reading in the range, not only the reduced points, so count and
    // extremes are exact.
    const bool ok = walkReadings(*c.db, logger->serial, from, to, 0, 0, 0, [&](const Reading& r) {
        reducer.add(r);
        input.times.push_back(r.time);
        for (int ch = 0; ch < channels; ++ch)
            input.values[ch].push_back(r.values[ch]);
        return true;
    });
    if (!ok) {
        sendError(c.res, 503, "the readings could not be read");
        return;
    }
    // stats is indexed by channel below, so computeStatistics must return one entry per channel of
    // the logger.
    const std::vector<ChannelStatistics> stats = computeStatistics(input, *logger);
    json channelList = json::array();
    for (int ch = 0; ch < channels; ++ch) {
        const LoggerChannel& lc = logger->channels[ch];
        const ChannelStatistics& s = stats[ch];
        json st = nullptr;
        if (s.count > 0) {
            st = {{"count", s.count},
                  {"minimum", s.minimum},
                  {"maximum", s.maximum},
                  {"mean", s.mean},
                  {"secondsAbove", s.secondsAbove},
                  {"secondsBelow", s.secondsBelow},
                  {"meanKinetic", s.meanKinetic ? json(*s.meanKinetic) : json(nullptr)}};
        }
        // high and low are divided by 10.0, so a stored 255 is shown as 25.5. statistics is null
        // when the range held no readings.
        channelList.push_back({{"unit", lc.unit},
                               {"high", lc.high / 10.0},
                               {"low", lc.low / 10.0},
                               {"temperature", lc.temperature},
                               {"statistics", std::move(st)}});
    }
    json pointList = json::array();
    // Each point is an array of time and then one value per channel.
    for (const Reading& r : reducer.finish()) {
        json p = json::array({r.time});
        for (int ch = 0; ch < channels; ++ch)
            p.push_back(r.values[ch]);
        pointList.push_back(std::move(p));
    }
    // count is the number of raw readings walked, not the number of points returned.
    sendJson(c.res, 200,
             {{"serial", logger->serial},
              {"from", from},
              {"to", to},
              {"count", input.times.size()},
              {"bucketSeconds", reducer.bucketSeconds()},
              {"channels", std::move(channelList)},
              {"points", std::move(pointList)}});
}

// Returns one page of raw readings for the table. The client continues after the last row by
// passing its time and id as afterTime and afterId.
void Console::readingRows(Context& c) {
    const auto logger = selectLogger(*c.db, c.params["serial"]);
    if (!logger) {
        sendError(c.res, 404, "no such logger");
        return;
    }
    std::int64_t from = 0, to = 0;
    if (!readRange(c.req, clock_.now(), from, to)) {
        sendError(c.res, 400, "from and to must be seconds since 1970 with from <= to", "from");
        return;
    }
    // The page size is clamped to 1..1000, with 100 by default.
    const std::int64_t limit =
        std::clamp<std::int64_t>(intParam(c.req, "limit").value_or(100), 1, 1000);
    // Pagination is by the pair (time, id), so readings that share a time are neither skipped nor
    // repeated between pages.
    const std::int64_t afterTime = intParam(c.req, "afterTime").value_or(0);
    const std::int64_t afterId = intParam(c.req, "afterId").value_or(0);
    const int channels = static_cast<int>(logger->channels.size());
    json rows = json::array();
    const bool ok = walkReadings(*c.db, logger->serial, from, to, afterTime, afterId, limit,
                                 [&](const Reading& r) {
                                     json row = {{"time", r.time}, {"id", r.id}};
                                     json values = json::array();
                                     for (int ch = 0; ch < channels; ++ch)
                                         values.push_back(r.values[ch]);
                                     row["values"] = std::move(values);
                                     rows.push_back(std::move(row));
                                     return true;
                                 });
    if (!ok) {
        sendError(c.res, 503, "the readings could not be read");
        return;
    }
    // more is true whenever the page is full. After an exactly full last page, the next request
    // returns no rows and more is false.
    const bool more = rows.size() == static_cast<std::size_t>(limit);
    sendJson(c.res, 200, {{"rows", std::move(rows)}, {"more", more}});
}

// Streams a CSV of a range without building it in memory. The connection lease moves into shared
// Download state, so it stays held across chunk callbacks after this handler returns. The first
// callback writes the header line, and each later one writes up to 5000 rows after the last (time,
// id).
void Console::readingsCsv(Context& c) {
    const auto logger = selectLogger(*c.db, c.params["serial"]);
    if (!logger) {
        sendError(c.res, 404, "no such logger");
        return;
    }
    std::int64_t from = 0, to = 0;
    if (!readRange(c.req, clock_.now(), from, to)) {
        sendError(c.res, 400, "from and to must be seconds since 1970 with from <= to", "from");
        return;
    }
    // Holds everything a later chunk needs. The lambda owns it through d, and it lives until the
    // provider is released.
    struct Download {
        DbPool::Lease db;
        LoggerRow logger;
        std::int64_t from, to, afterTime = 0, afterId = 0;
        bool headerSent = false, finished = false;
    };
    auto d = std::make_shared<Download>();
    // After this move c.db is empty. Nothing later in this handler may use it.
    d->db = std::move(c.db);
    d->logger = *logger;
    d->from = from;
    d->to = to;
    std::string file = logger->serial;
    // The file name keeps letters, digits and '-' and turns anything else into '_', so it cannot
    // break out of the quoted header value.
    for (char& ch : file) {
        if (!std::isalnum(static_cast<unsigned char>(ch)) && ch != '-')
            ch = '_';
    }
    c.res.set_header("Content-Disposition", "attachment; filename=\"" + file + ".csv\"");
    c.res.status = 200;
    // Read in pages: the connection serves one page at a time, so the download never holds a
    // whole year of readings in memory.
    c.res.set_chunked_content_provider(
        "text/csv; charset=utf-8", [d](std::size_t, httplib::DataSink& sink) {
            // The first callback writes only the header and returns, so the header reaches the
            // client before any database read.
            if (!d->headerSent) {
                const std::string header = csvHeader(d->logger);
                sink.write(header.data(), header.size());
                d->headerSent = true;
                return true;
            }
            // Example: 12000 readings go out as pages of 5000, 5000 and 2000. The short third page
            // ends the download. With exactly 10000, a third, empty page ends it.
            constexpr std::int64_t kPage = 5000;
            std::string chunk;
            std::int64_t count = 0;
            const int channels = static_cast<int>(d->logger.channels.size());
            const bool ok = walkReadings(*d->db, d->logger.serial, d->from, d->to, d->afterTime,
                                         d->afterId, kPage, [&](const Reading& r) {
                                             chunk += csvLine(r, channels);
                                             // Remembers the last row sent, so the next callback
                                             // resumes right after it.
                                             d->afterTime = r.time;
                                             d->afterId = r.id;
                                             ++count;
                                             return true;
                                         });
            if (!ok)
                return false;  // the client sees a cut download, not a short file that looks whole
            if (!chunk.empty())
                sink.write(chunk.data(), chunk.size());
            // done is called only after a short page, which marks the end of the range.
            if (count < kPage)
                sink.done();
            return true;
        });
}

// Lists audit rows newest-first by filter. The client pages backwards by passing the smallest id
// it has received as before.
void Console::audit(Context& c) {
    AuditFilter f;
    f.from = intParam(c.req, "from").value_or(0);
    f.to = intParam(c.req, "to").value_or(INT64_MAX);
    // With no before, all ids qualify, and that gives the first page.
    f.beforeId = intParam(c.req, "before").value_or(INT64_MAX);
    // The limit is clamped to 1..1000, with 200 by default.
    f.limit =
        static_cast<int>(std::clamp<std::int64_t>(intParam(c.req, "limit").value_or(200), 1, 1000));
    if (c.req.has_param("user"))
        f.user = c.req.get_param_value("user");
    if (c.req.has_param("action"))
        f.action = c.req.get_param_value("action");
    const auto rows = readAudit(*c.db, f);
    if (!rows) {
        sendError(c.res, 503, "database unavailable");
        return;
    }
    json list = json::array();
    for (const auto& [id, e] : *rows) {
        list.push_back({{"id", id},
                        {"time", e.time},
                        {"user", e.user},
                        {"address", e.address},
                        {"action", e.action},
                        {"target", e.target},
                        {"old", e.oldValue},
                        {"new", e.newValue},
                        {"reason", e.reason},
                        {"reauthenticated", e.reauthenticated}});
    }
    sendJson(c.res, 200, list);
}

namespace {

// A CSV field: quoted, quotes doubled, and a leading formula character defused so that a
// spreadsheet never runs what a user typed.
std::string csvField(const std::string& text) {
    // Example: He said "hi" becomes "He said ""hi""", and =SUM(A1) becomes "'=SUM(A1)", which the
    // spreadsheet shows as text.
    std::string out = "\"";
    // A leading =, +, -, @, tab or carriage return gets an apostrophe in front.
    if (!text.empty() && std::string_view("=+-@\t\r").find(text.front()) != std::string::npos)
        out += '\'';
    for (char ch : text) {
        if (ch == '"')
            out += '"';
        out += ch;
    }
    out += '"';
    return out;
}

}  // namespace

// Exports up to 10000 audit rows matching the time, user and action filters as one CSV built in
// memory. It has no before cursor.
void Console::auditCsv(Context& c) {
    AuditFilter f;
    f.from = intParam(c.req, "from").value_or(0);
    f.to = intParam(c.req, "to").value_or(INT64_MAX);
    f.limit = 10000;
    if (c.req.has_param("user"))
        f.user = c.req.get_param_value("user");
    if (c.req.has_param("action"))
        f.action = c.req.get_param_value("action");
    const auto rows = readAudit(*c.db, f);
    if (!rows) {
        sendError(c.res, 503, "database unavailable");
        return;
    }
    // CRLF line ends. The time column is ISO text from isoTime and goes unquoted, and every text
    // column passes through csvField.
    std::string out = "time,user,address,action,target,old,new,reason,reauthenticated\r\n";
    for (const auto& [id, e] : *rows) {
        out += isoTime(e.time) + "," + csvField(e.user) + "," + csvField(e.address) + "," +
               csvField(e.action) + "," + csvField(e.target) + "," + csvField(e.oldValue) + "," +
               csvField(e.newValue) + "," + csvField(e.reason) + "," +
               (e.reauthenticated ? "yes" : "no") + "\r\n";
    }
    c.res.set_header("Content-Disposition", "attachment; filename=\"audit.csv\"");
    c.res.status = 200;
    c.res.set_content(out, "text/csv; charset=utf-8");
}

// Lists name, role, state and times. Password hashes are not sent.
void Console::listUsers(Context& c) {
    const auto users = web::listUsers(*c.db);
    if (!users) {
        sendError(c.res, 503, "database unavailable");
        return;
    }
    json list = json::array();
    for (const User& u : *users) {
        list.push_back({{"name", u.name},
                        {"role", roleName(u.role)},
                        {"disabled", u.disabled},
                        {"created", u.created},
                        {"lastSignIn", u.lastSignIn}});
    }
    sendJson(c.res, 200, list);
}

namespace {

// The limits are in bytes, the same as in changePassword.
bool validPassword(const json& body) {
    return body.contains("password") && body["password"].is_string() &&
           body["password"].get<std::string>().size() >= 8 &&
           body["password"].get<std::string>().size() <= 1024;
}

}  // namespace

// Checks the name, then the role, then the password; refuses an existing name with 409; hashes
// under the gate and inserts. The audit row records the role only, never the password.
void Console::addUser(Context& c) {
    const json body = json::parse(c.req.body, nullptr, false);
    if (!body.is_object() || !body.contains("name") || !body["name"].is_string() ||
        !validUserName(body["name"].get<std::string>())) {
        sendError(c.res, 422, "name must be 1 to 64 characters", "name");
        return;
    }
    // A missing, non-string or unknown role becomes kNone and is refused, so kNone can never be
    // assigned.
    const Role role = body.contains("role") && body["role"].is_string()
                          ? parseRole(body["role"].get<std::string>())
                          : Role::kNone;
    if (role == Role::kNone) {
        sendError(c.res, 422, "role must be viewer, operator or admin", "role");
        return;
    }
    if (!validPassword(body)) {
        sendError(c.res, 422, "the password must have 8 to 1024 bytes", "password");
        return;
    }
    const std::string name = body["name"].get<std::string>();
    // The existence check is a separate read before the insert.
    if (findUser(*c.db, name)) {
        sendError(c.res, 409, "a user with this name exists", "name");
        return;
    }
    hashing_.acquire();
    const auto hash = hashPassword(body["password"].get<std::string>());
    hashing_.release();
    if (!hash || !insertUser(*c.db, name, *hash, role, clock_.now())) {
        sendError(c.res, 503, "database unavailable");
        return;
    }
    audit(c, "user-add", name, "", json{{"role", roleName(role)}}.dump());
    sendJson(c.res, 201, {{"name", name}, {"role", roleName(role)}});
}

// Applies only the fields present in the body. role and disabled are written before the password.
// If storing the password fails, the role change has already been applied. Changing the role,
// disabling the account or setting a password ends the user's sessions; when an admin edits their
// own password, their current session is kept.
void Console::editUser(Context& c) {
    const auto user = findUser(*c.db, c.params["name"]);
    if (!user) {
        sendError(c.res, 404, "no such user");
        return;
    }
    const json body = json::parse(c.req.body, nullptr, false);
    if (!body.is_object()) {
        sendError(c.res, 400, "the body must be a JSON object");
        return;
    }
    // Start from the stored values, so a field missing from the body keeps its current value.
    Role role = user->role;
    bool disabled = user->disabled;
    if (body.contains("role")) {
        role = body["role"].is_string() ? parseRole(body["role"].get<std::string>()) : Role::kNone;
        if (role == Role::kNone) {
            sendError(c.res, 422, "role must be viewer, operator or admin", "role");
            return;
        }
    }
    if (body.contains("disabled")) {
        if (!body["disabled"].is_boolean()) {
            sendError(c.res, 422, "disabled must be true or false", "disabled");
            return;
        }
        disabled = body["disabled"].get<bool>();
    }
    // The password is only checked here. It is hashed after role and disabled have been stored.
    if (body.contains("password") && !validPassword(body)) {
        sendError(c.res, 422, "the password must have 8 to 1024 bytes", "password");
        return;
    }
    // An admin cannot lock themselves out; another admin can.
    if (user->id == c.user.id && (role != user->role || disabled)) {
        sendError(c.res, 409, "you cannot change your own role or disable yourself", "role");
        return;
    }
    // For the caller's own account, the check above guarantees that role and disabled are
    // unchanged, so this write leaves them as they were.
    if (!setRoleAndDisabled(*c.db, user->id, role, disabled)) {
        sendError(c.res, 503, "database unavailable");
        return;
    }
    json before = {{"role", roleName(user->role)}, {"disabled", user->disabled}};
    json after = {{"role", roleName(role)}, {"disabled", disabled}};
    // The new hash is computed only when the body contains a valid password. The audit row says
    // "changed" and never records the value.
    if (body.contains("password")) {
        hashing_.acquire();
        const auto hash = hashPassword(body["password"].get<std::string>());
        hashing_.release();
        if (!hash || !setPasswordHash(*c.db, user->id, *hash)) {
            sendError(c.res, 503, "database unavailable");
            return;
        }
        after["password"] = "changed";
    }
    // A changed role, a disabled account or a new password takes effect at once.
    if (role != user->role || disabled || body.contains("password"))
        deleteUserSessions(*c.db, user->id, user->id == c.user.id && c.session ? c.session->id : 0);
    audit(c, "user-edit", user->name, before.dump(), after.dump());
    sendJson(c.res, 200, {{"name", user->name}, {"role", roleName(role)}, {"disabled", disabled}});
}

// Lists token ids, owners, labels and states. Neither tokens nor their digests are sent.
void Console::listTokens(Context& c) {
    const auto tokens = web::listTokens(*c.db);
    if (!tokens) {
        sendError(c.res, 503, "database unavailable");
        return;
    }
    json list = json::array();
    for (const ApiToken& t : *tokens) {
        list.push_back({{"id", t.id},
                        {"user", t.user},
                        {"label", t.label},
                        {"created", t.created},
                        {"revoked", t.revoked}});
    }
    sendJson(c.res, 200, list);
}

// Creates a token for a named existing user. Only its digest is stored, and the raw token is
// returned once in the reply.
void Console::createToken(Context& c) {
    const json body = json::parse(c.req.body, nullptr, false);
    if (!body.is_object() || !body.contains("user") || !body["user"].is_string()) {
        sendError(c.res, 422, "user must name the user the token acts as", "user");
        return;
    }
    const std::string name = body["user"].get<std::string>();
    const auto user = validUserName(name) ? findUser(*c.db, name) : std::nullopt;
    if (!user) {
        sendError(c.res, 422, "no such user", "user");
        return;
    }
    std::string label;
    // The label is optional, and a non-string label is ignored rather than refused.
    if (body.contains("label") && body["label"].is_string())
        label = body["label"].get<std::string>();
    // The token acts as the named user, with that user's role. A disabled user's token is refused
    // at dispatch.
    const std::string token = newToken();
    if (!insertToken(*c.db, tokenDigest(token), user->id, label, clock_.now())) {
        sendError(c.res, 503, "database unavailable");
        return;
    }
    audit(c, "token-create", name, "",
          json{{"label", label}}.dump(-1, ' ', false, json::error_handler_t::replace));
    // The only time the token is shown: only its digest is kept.
    sendJson(c.res, 201, {{"token", token}, {"user", name}, {"label", label}});
}

void Console::revokeToken(Context& c) {
    std::int64_t id = 0;
    const std::string& text = c.params["id"];
    // The id must be a whole decimal integer. Anything else gives 404, the same as an unknown id.
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
    const auto token =
        ec == std::errc() && end == text.data() + text.size() ? findToken(*c.db, id) : std::nullopt;
    if (!token) {
        sendError(c.res, 404, "no such token");
        return;
    }
    if (!web::revokeToken(*c.db, id)) {
        sendError(c.res, 503, "database unavailable");
        return;
    }
    // The audit target is the token's user, and the id is the new value.
    audit(c, "token-revoke", token->user, "", json{{"id", id}}.dump());
    sendJson(c.res, 200, {{"revoked", id}});
}

namespace {

// Accepts only positive whole integers: "7" gives 7, while "0", "-3" and "5x" give nullopt.
// Callers answer 404 for these.
std::optional<std::int64_t> idOf(const std::string& text) {
    std::int64_t id = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
    if (ec != std::errc() || end != text.data() + text.size() || id <= 0)
        return std::nullopt;
    return id;
}

// The same compact dump with invalid UTF-8 replaced as sendJson, used for audit values.
std::string dumpJson(const json& j) {
    return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Lists the area's loggers by serial and name. Stored ids without a matching logger go into
// unknownIds instead of disappearing. nameInAlarm previews the name as alarm rows will show it.
json areaJson(const AreaRow& a, const std::map<std::int64_t, const LoggerRow*>& loggers) {
    json list = json::array();
    json unknown = json::array();
    // The order of the stored list is kept in both arrays.
    for (std::int64_t id : a.loggerIds) {
        const auto found = loggers.find(id);
        if (found == loggers.end())
            unknown.push_back(id);
        else
            list.push_back({{"serial", found->second->serial}, {"name", found->second->name}});
    }
    // What the alarm rows will carry: the name cut to the 11 GBK bytes the server reads, then
    // to the 10 characters of the row's column.
    const std::string gbkCut = protocol::cutToGbkLength(a.name, 11);
    // Example: the ASCII name "ColdRoom-A12" is cut to the 11 bytes "ColdRoom-A1" and then to the
    // 10 characters "ColdRoom-A".
    std::string shown;
    std::size_t characters = 0;
    for (unsigned char ch : gbkCut) {
        // The count rises only on UTF-8 lead bytes, and the loop breaks at the 11th. Continuation
        // bytes of the 10th character are still appended, so no character is split.
        if ((ch & 0xC0) != 0x80 && ++characters > 10)
            break;
        shown += static_cast<char>(ch);
    }
    return {{"id", a.id},
            {"name", a.name},
            {"nameInAlarm", shown},
            {"loggers", list},
            {"unknownIds", unknown}};
}

json recipientJson(const RecipientRow& r) {
    // Absent fields become JSON null, not empty strings.
    const auto opt = [](const std::optional<std::string>& v) { return v ? json(*v) : json(); };
    return {{"id", r.id},
            {"name", opt(r.name)},
            {"mobile", opt(r.mobile)},
            {"email", opt(r.email)},
            {"areas", r.areaIds},
            {"mailSkips", alarmMailSkips(r)},
            {"testMail", r.email && takesTestMail(*r.email)}};
}

}  // namespace

// Reads areas and loggers, each once, and resolves every area's logger ids through a map.
void Console::listAreas(Context& c) {
    const auto areas = selectAreas(*c.db);
    const auto loggers = selectLoggers(*c.db);
    if (!areas || !loggers) {
        sendError(c.res, 503, "database unavailable");
        return;
    }
    // The map holds pointers into loggers, which stays alive for this whole function.
    std::map<std::int64_t, const LoggerRow*> byId;
    for (const LoggerRow& l : *loggers)
        byId[l.id] = &l;
    json out = json::array();
    for (const AreaRow& a : *areas)
        out.push_back(areaJson(a, byId));
    sendJson(c.res, 200, out);
}

// Reads name and loggers of an area from body into area; false after sending the refusal.
bool Console::readArea(Context& c, const json& body, AreaRow& area, bool creating) {
    // An area name is required when creating. When editing, the stored name stays unless the body
    // gives one.
    if (!body.is_object()) {
        sendError(c.res, 400, "the body must be a JSON object");
        return false;
    }
    if (creating || body.contains("name")) {
        if (!body.contains("name") || !body["name"].is_string() ||
            !validAreaName(body["name"].get<std::string>())) {
            sendError(c.res, 422, "name must be 1 to 32 characters", "name");
            return false;
        }
        area.name = body["name"].get<std::string>();
    }
    // When loggers is absent, the area's list is left as it was. When present, the list is
    // replaced, and an empty array clears it.
    if (body.contains("loggers")) {
        const json& serials = body["loggers"];
        if (!serials.is_array()) {
            sendError(c.res, 422, "loggers must be a list of serial numbers", "loggers");
            return false;
        }
        // Serials are resolved against the current logger table. The body names serials, while the
        // row stores ids.
        const auto loggers = selectLoggers(*c.db);
        if (!loggers) {
            sendError(c.res, 503, "database unavailable");
            return false;
        }
        std::map<std::string, std::int64_t> bySerial;
        for (const LoggerRow& l : *loggers)
            bySerial[l.serial] = l.id;
        // Any unknown serial or non-string entry refuses the whole body, and the row is not
        // written.
        area.loggerIds.clear();
        for (const json& s : serials) {
            const auto found = s.is_string() ? bySerial.find(s.get<std::string>()) : bySerial.end();
            if (found == bySerial.end()) {
                sendError(c.res, 422,
                          "no such logger: " + (s.is_string() ? s.get<std::string>() : s.dump()),
                          "loggers");
                return false;
            }
            // Duplicates are dropped, keeping first-seen order: ["A","B","A"] gives the ids of A
            // and B.
            if (std::find(area.loggerIds.begin(), area.loggerIds.end(), found->second) ==
                area.loggerIds.end())
                area.loggerIds.push_back(found->second);
        }
    }
    return true;
}

// Validates the body as a new area, inserts it and answers 201 with the new id. The audit row
// records the id and the joined logger list.
void Console::createArea(Context& c) {
    const json body = json::parse(c.req.body, nullptr, false);
    AreaRow area;
    if (!readArea(c, body, area, true))
        return;
    // The loggers were resolved to ids by readArea, so insertArea stores ids, not serials.
    const auto id = insertArea(*c.db, area);
    if (!id) {
        sendError(c.res, 503, "database unavailable");
        return;
    }
    area.id = *id;
    audit(c, "area-create", area.name, "",
          dumpJson({{"id", area.id}, {"loggers", joinIds(area.loggerIds)}}));
    sendJson(c.res, 201, {{"id", area.id}});
}

// Starts from the stored row, overlays the body and writes the whole row back. The audit row keeps
// the names and logger lists from before and after.
void Console::editArea(Context& c) {
    const auto id = idOf(c.params["id"]);
    const auto current = id ? selectArea(*c.db, *id) : std::nullopt;
    if (!current) {
        sendError(c.res, 404, "no such area");
        return;
    }
    // A copy, so current still holds the old values for the audit row.
    AreaRow area = *current;
    if (!readArea(c, json::parse(c.req.body, nullptr, false), area, false))
        return;
    if (!updateArea(*c.db, area)) {
        sendError(c.res, 503, "database unavailable");
        return;
    }
    audit(c, "area-edit", area.name,
          dumpJson({{"name", current->name}, {"loggers", joinIds(current->loggerIds)}}),
          dumpJson({{"name", area.name}, {"loggers", joinIds(area.loggerIds)}}));
    sendJson(c.res, 200, {{"id", area.id}});
}

// deleteArea also strips the id from recipients' area lists. The audit row keeps the removed
// area's id and loggers.
void Console::removeArea(Context& c) {
    const auto id = idOf(c.params["id"]);
    const auto current = id ? selectArea(*c.db, *id) : std::nullopt;
    if (!current) {
        sendError(c.res, 404, "no such area");
        return;
    }
    if (!deleteArea(*c.db, *id)) {
        sendError(c.res, 503, "database unavailable");
        return;
    }
    audit(c, "area-remove", current->name,
          dumpJson({{"id", current->id}, {"loggers", joinIds(current->loggerIds)}}), "");
    sendJson(c.res, 200, {{"removed", *id}});
}

namespace {

// Result codes 1 and 2 read as sent and failed. Any other value reads as queued.
json testEmailJson(const TestEmailRow& row) {
    return {{"id", row.id},
            {"area", row.area},
            {"time", row.time},
            {"recipients", row.recipients},
            {"result", row.result == 1   ? "sent"
                       : row.result == 2 ? "failed"
                                         : "queued"},
            {"status", row.status},
            {"sendTime", row.sendTime}};
}

}  // namespace

// The test goes the way an alarm of this area goes: a queued row that the server's e-mail thread
// sends with its own mail settings. Its result is the server's, read back by the page; a server
// that is not running leaves it queued, as it would leave an alarm.
void Console::sendTestEmail(Context& c) {
    // Allows one test per area a minute. A slot is taken before queuing and given back when
    // nothing could be queued, so a refused attempt does not use up the minute.
    const auto id = idOf(c.params["id"]);
    const auto area = id ? selectArea(*c.db, *id) : std::nullopt;
    if (!area) {
        sendError(c.res, 404, "no such area");
        return;
    }
    const std::int64_t now = clock_.now();
    std::int64_t retryAfter = 0;
    // take fills retryAfter with the seconds left, which go out both as a header and in the body.
    if (!testEmailLimit_.take(area->id, now, retryAfter)) {
        c.res.set_header("Retry-After", std::to_string(retryAfter));
        sendJson(c.res, 429,
                 {{"error", "one test e-mail per area a minute"}, {"retryAfter", retryAfter}});
        return;
    }
    const auto queued = queueTestEmail(*c.db, *area, now);
    // A row whose id is 0 means no recipient of the area gets alarm mail, which is answered 422.
    // nullopt means the database failed, which is answered 503.
    if (!queued || queued->id == 0) {
        testEmailLimit_.giveBack(area->id, now);
        if (queued)
            sendError(c.res, 422, "no recipient of this area gets alarm e-mail", "recipients");
        else
            sendError(c.res, 503, "database unavailable");
        return;
    }
    // The audit row records the queued row's id and the recipients it was sent to.
    audit(c, "area-test-email", area->name, "",
          dumpJson({{"id", queued->id}, {"recipients", queued->recipients}}));
    sendJson(c.res, 202, testEmailJson(*queued));
}

void Console::getTestEmail(Context& c) {
    const auto id = idOf(c.params["id"]);
    bool failed = false;
    // failed tells a database error apart from a missing row. An id that is not a positive integer
    // skips the query and gives 404.
    const auto row = id ? selectTestEmail(*c.db, *id, failed) : std::nullopt;
    if (failed) {
        sendError(c.res, 503, "database unavailable");
        return;
    }
    if (!row) {
        sendError(c.res, 404, "no such test e-mail");
        return;
    }
    sendJson(c.res, 200, testEmailJson(*row));
}

// Each recipient carries its mailSkips and testMail flags, so the page can show who would get
// alarm and test mail.
void Console::listRecipients(Context& c) {
    const auto recipients = selectRecipients(*c.db);
    if (!recipients) {
        sendError(c.res, 503, "database unavailable");
        return;
    }
    json out = json::array();
    for (const RecipientRow& r : *recipients)
        out.push_back(recipientJson(r));
    sendJson(c.res, 200, out);
}

// Overlays body fields onto r. An absent field keeps its value, null clears it, and a string
// replaces it after the checks. An areas array replaces the list. On any refusal the reply is
// already sent and false is returned.
bool Console::readRecipient(Context& c, const json& body, RecipientRow& r) {
    if (!body.is_object()) {
        sendError(c.res, 400, "the body must be a JSON object");
        return false;
    }
    struct TextField {
        const char* key;
        std::optional<std::string> RecipientRow::*member;
        std::size_t characters;
    };
    // The limits are in characters: name 64, mobile 32, e-mail 128.
    static constexpr TextField kFields[] = {{"name", &RecipientRow::name, 64},
                                            {"mobile", &RecipientRow::mobile, 32},
                                            {"email", &RecipientRow::email, 128}};
    // A pointer to member lets one loop check and assign all three fields.
    for (const TextField& f : kFields) {
        if (!body.contains(f.key))
            continue;
        const json& v = body[f.key];
        // Null clears the field, which insertRecipient and updateRecipient store as SQL NULL.
        if (v.is_null()) {
            r.*f.member = std::nullopt;
            continue;
        }
        std::size_t characters = 0;
        bool clean = v.is_string();
        if (clean) {
            for (unsigned char ch : v.get_ref<const std::string&>()) {
                characters += (ch & 0xC0) != 0x80 ? 1 : 0;
                // Bytes below 0x20 and DEL make the value unclean. UTF-8 bytes at 0x80 and above
                // pass. An empty string is accepted.
                clean = clean && ch >= 0x20 && ch != 0x7f;
            }
        }
        if (!clean || characters > f.characters) {
            sendError(c.res, 422,
                      std::string(f.key) + " must be text of at most " +
                          std::to_string(f.characters) + " characters",
                      f.key);
            return false;
        }
        r.*f.member = v.get<std::string>();
    }
    if (body.contains("areas")) {
        const json& ids = body["areas"];
        // Areas are read before the array check, so a database failure gives 503 even for a
        // malformed body.
        const auto areas = selectAreas(*c.db);
        if (!areas) {
            sendError(c.res, 503, "database unavailable");
            return false;
        }
        if (!ids.is_array()) {
            sendError(c.res, 422, "areas must be a list of area ids", "areas");
            return false;
        }
        r.areaIds.clear();
        // Every id must be an integer naming an existing area. The first bad entry refuses the
        // whole list.
        for (const json& id : ids) {
            const bool known = id.is_number_integer() &&
                               std::any_of(areas->begin(), areas->end(), [&](const AreaRow& a) {
                                   return a.id == id.get<std::int64_t>();
                               });
            if (!known) {
                sendError(c.res, 422, "no such area: " + id.dump(), "areas");
                return false;
            }
            // Duplicates are dropped, keeping first-seen order.
            if (std::find(r.areaIds.begin(), r.areaIds.end(), id.get<std::int64_t>()) ==
                r.areaIds.end())
                r.areaIds.push_back(id.get<std::int64_t>());
        }
    }
    return true;
}

// Fields missing from the body stay nullopt and are stored as NULL.
void Console::createRecipient(Context& c) {
    RecipientRow r;
    if (!readRecipient(c, json::parse(c.req.body, nullptr, false), r))
        return;
    const auto id = insertRecipient(*c.db, r);
    if (!id) {
        sendError(c.res, 503, "database unavailable");
        return;
    }
    r.id = *id;
    // The audit target is the name, or empty when there is none. The new value is the recipient's
    // full JSON.
    audit(c, "recipient-create", r.name.value_or(""), "", dumpJson(recipientJson(r)));
    sendJson(c.res, 201, recipientJson(r));
}

// Starts from the stored row, so fields the body leaves out keep their values. The audit row keeps
// the full JSON from before and after.
void Console::editRecipient(Context& c) {
    const auto id = idOf(c.params["id"]);
    const auto current = id ? selectRecipient(*c.db, *id) : std::nullopt;
    if (!current) {
        sendError(c.res, 404, "no such recipient");
        return;
    }
    RecipientRow r = *current;
    if (!readRecipient(c, json::parse(c.req.body, nullptr, false), r))
        return;
    if (!updateRecipient(*c.db, r)) {
        sendError(c.res, 503, "database unavailable");
        return;
    }
    audit(c, "recipient-edit", r.name.value_or(""), dumpJson(recipientJson(*current)),
          dumpJson(recipientJson(r)));
    sendJson(c.res, 200, recipientJson(r));
}

// Deletes only the recipient row. The audit row keeps its full JSON.
void Console::removeRecipient(Context& c) {
    const auto id = idOf(c.params["id"]);
    const auto current = id ? selectRecipient(*c.db, *id) : std::nullopt;
    if (!current) {
        sendError(c.res, 404, "no such recipient");
        return;
    }
    if (!deleteRecipient(*c.db, *id)) {
        sendError(c.res, 503, "database unavailable");
        return;
    }
    // The old value is the recipient as it was before deletion.
    audit(c, "recipient-remove", current->name.value_or(""), dumpJson(recipientJson(*current)), "");
    sendJson(c.res, 200, {{"removed", *id}});
}

void Console::listAlarms(Context& c) {
    // Events older than this no longer count towards the badge: a site that never acknowledged
    // would otherwise carry its whole history there.
    constexpr std::int64_t kBadgeDays = 30;
    // The limit is clamped to 0..2000 with 200 by default. A limit of 0 skips the event query and
    // returns only the badge count.
    const std::int64_t limit =
        std::clamp<std::int64_t>(intParam(c.req, "limit").value_or(200), 0, 2000);
    const std::int64_t before = intParam(c.req, "before").value_or(INT64_MAX);
    // The badge counts unacknowledged events from the last 30 days only.
    const auto unacknowledged = countUnacknowledged(*c.db, clock_.now() - kBadgeDays * 86400);
    std::optional<std::vector<AlarmEvent>> events;
    // before pages backwards. The client passes the previous reply's next.
    if (limit > 0)
        events = selectAlarmEvents(*c.db, before, static_cast<int>(limit));
    else
        events.emplace();
    if (!unacknowledged || !events) {
        sendError(c.res, 503, "database unavailable");
        return;
    }
    json list = json::array();
    for (const AlarmEvent& e : *events) {
        json areas = json::array();
        for (const AlarmRow& r : e.rows) {
            // One entry per area row of the event, with the same result codes as test e-mails.
            areas.push_back({{"area", r.area},
                             {"result", r.result == 1   ? "sent"
                                        : r.result == 2 ? "failed"
                                                        : "queued"},
                             {"status", r.status},
                             {"sendTime", r.sendTime}});
        }
        list.push_back({{"id", e.id},
                        {"time", e.time},
                        {"serial", e.serial},
                        {"name", e.name},
                        {"description", e.description},
                        {"areas", areas},
                        {"acknowledged", e.acknowledged()},
                        {"comment", e.comment},
                        {"commentBy", e.commentBy}});
    }
    json body = {{"events", list}, {"unacknowledged", *unacknowledged}};
    // The limit is compared with area rows, not events, because the query's limit applies to rows.
    std::size_t rowsRead = 0;
    for (const AlarmEvent& e : *events)
        rowsRead += e.rows.size();
    // When the rows fill the limit, next is the smallest first-row id among the events, for the
    // client to pass as before. Example: limit 200 with 80 events over 200 rows gives next, while
    // 150 rows give none.
    if (!events->empty() && rowsRead >= static_cast<std::size_t>(limit))
        body["next"] = std::min_element(events->begin(), events->end(),
                                        [](const auto& a, const auto& b) {
                                            return a.rows.front().id < b.rows.front().id;
                                        })
                           ->rows.front()
                           .id;
    sendJson(c.res, 200, body);
}

// Needs a comment that is not blank. Answers 404 for an unknown alarm and 409 if it is already
// acknowledged; otherwise it records the comment and the user's name.
void Console::acknowledgeAlarm(Context& c) {
    const json body = json::parse(c.req.body, nullptr, false);
    const std::string comment =
        body.is_object() && body.contains("comment") && body["comment"].is_string()
            ? body["comment"].get<std::string>()
            : std::string();
    // Whitespace alone counts as no comment.
    if (comment.find_first_not_of(" \t\r\n") == std::string::npos) {
        sendError(c.res, 422, "a comment is required", "comment");
        return;
    }
    const auto id = idOf(c.params["id"]);
    bool failed = false;
    const auto event = id ? selectAlarmEvent(*c.db, *id, failed) : std::nullopt;
    if (failed) {
        sendError(c.res, 503, "database unavailable");
        return;
    }
    if (!event) {
        sendError(c.res, 404, "no such alarm");
        return;
    }
    // The acknowledgement check uses the row just read, so a second operator gets the name of
    // whoever was first.
    if (event->acknowledged()) {
        sendError(c.res, 409, "already acknowledged by " + event->commentBy);
        return;
    }
    if (!acknowledgeEvent(*c.db, *event, comment, c.user.name)) {
        sendError(c.res, 503, "database unavailable");
        return;
    }
    // The audit row stores the comment as forAlarmTable cuts it to kCommentCharacters.
    audit(c, "alarm-acknowledge", event->serial,
          dumpJson({{"time", event->time}, {"description", event->description}}),
          forAlarmTable(comment, kCommentCharacters));
    sendJson(c.res, 200, {{"acknowledged", event->id}});
}

namespace {

// ready is true only when the task's state is 1 and its file exists as a regular file. failure is
// added when reportFailureName returns a name.
json reportJson(const ReportTask& t, const std::string& folder) {
    struct stat st {};
    // stat is called only for state-1 tasks, because && stops at the first false test.
    const bool ready =
        t.state == 1 && ::stat(reportPath(folder, t.id).c_str(), &st) == 0 && S_ISREG(st.st_mode);
    json out = {{"id", t.id},
                {"serial", t.serial},
                {"name", t.name},
                {"from", t.from},
                {"to", t.to},
                {"progress", t.progress},
                {"state", reportStateName(t.state)},
                {"time", t.time},
                {"ready", ready}};
    if (const char* reason = reportFailureName(t.failureReason))
        out["failure"] = {{"reason", reason}, {"detail", t.failureDetail}};
    return out;
}

}  // namespace

// The limit is clamped to 1..1000, with 100 by default. Each task's readiness is checked against
// the disk.
void Console::listReports(Context& c) {
    const std::int64_t limit =
        std::clamp<std::int64_t>(intParam(c.req, "limit").value_or(100), 1, 1000);
    const auto tasks = selectReportTasks(*c.db, static_cast<int>(limit));
    if (!tasks) {
        sendError(c.res, 503, "database unavailable");
        return;
    }
    json out = json::array();
    for (const ReportTask& t : *tasks)
        out.push_back(reportJson(t, options_.reportFolder));
    sendJson(c.res, 200, out);
}

void Console::serverHealth(Context& c) {
    // Short: the page asks again on its own, and a server that does not answer is "unknown".
    constexpr int kMetricsTimeoutMs = 2000;
    // Stays nullopt when no metrics endpoint is configured. serverHealthJson then reports the
    // server as unknown.
    std::optional<std::string> text;
    if (options_.metrics)
        text = fetchMetrics(metricsTarget(*options_.metrics), kMetricsTimeoutMs);
    sendJson(c.res, 200, serverHealthJson(options_.metrics, text, countQueues(*c.db)));
}

// Validates the period and the logger, queues a task and answers 201 with its id. The report is
// produced elsewhere, and its progress can be read through getReport.
void Console::requestReport(Context& c) {
    const json body = json::parse(c.req.body, nullptr, false);
    if (!body.is_object()) {
        sendError(c.res, 400, "the body must be a JSON object");
        return;
    }
    // Accepts only JSON integers. A float such as 5.0 or a numeric string is refused.
    const auto integer = [&](const char* key) -> std::optional<std::int64_t> {
        if (!body.contains(key) || !body[key].is_number_integer())
            return std::nullopt;
        const std::int64_t v = body[key].get<std::int64_t>();
        // The table holds the period in signed 32-bit seconds.
        if (v < 0 || v > INT32_MAX)
            return std::nullopt;
        return v;
    };
    const auto from = integer("from");
    const auto to = integer("to");
    // from must be strictly before to, so an empty period is refused.
    if (!from || !to || *from >= *to) {
        sendError(c.res, 422, "from and to are seconds since 1970, from before to", "from");
        return;
    }
    const std::string serial = body.contains("serial") && body["serial"].is_string()
                                   ? body["serial"].get<std::string>()
                                   : "";
    // The serial must be well formed and also exist. Both failures give the same 422.
    if (!validSerial(serial) || !selectLogger(*c.db, serial)) {
        sendError(c.res, 422, "no such logger", "serial");
        return;
    }
    const auto id = insertReportTask(*c.db, serial, *from, *to, clock_.now());
    if (!id) {
        sendError(c.res, 503, "database unavailable");
        return;
    }
    audit(c, "report-request", serial, "", dumpJson({{"id", *id}, {"from", *from}, {"to", *to}}));
    sendJson(c.res, 201, {{"id", *id}});
}

void Console::getReport(Context& c) {
    std::string text = c.params["id"];
    // "12.pdf" asks for the file, and "12" for the JSON. ".pdf" alone is not treated as a file
    // request, and idOf then gives 404.
    const bool pdf = text.size() > 4 && text.compare(text.size() - 4, 4, ".pdf") == 0;
    if (pdf)
        text.resize(text.size() - 4);
    // A non-numeric id skips the query and gives 404.
    const auto id = idOf(text);
    bool failed = false;
    const auto task = id ? selectReportTask(*c.db, *id, failed) : std::nullopt;
    if (failed) {
        sendError(c.res, 503, "database unavailable");
        return;
    }
    if (!task) {
        sendError(c.res, 404, "no such report");
        return;
    }
    if (!pdf) {
        sendJson(c.res, 200, reportJson(*task, options_.reportFolder));
        return;
    }
    // Only a finished task of ours has a file to give; its path comes from the number alone.
    const std::string path = reportPath(options_.reportFolder, task->id);
    // The path comes from the task's number alone, never from request text.
    auto file = std::make_shared<std::ifstream>(path, std::ios::binary);
    struct stat st {};
    // The file must be open, the task finished and the path a regular file. Otherwise the answer
    // is 404.
    if (task->state != 1 || !*file || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        sendError(c.res, 404, "the report is not ready");
        return;
    }
    c.res.status = 200;
    c.res.set_header("Content-Disposition", "attachment; filename=\"report-" + task->serial + "-" +
                                                std::to_string(task->id) + ".pdf\"");
    c.res.set_header("Cache-Control", "no-store");
    // The length comes from stat, and the lambda shares the open stream, which stays alive until
    // the transfer ends.
    c.res.set_content_provider(
        static_cast<std::size_t>(st.st_size), "application/pdf",
        [file](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
            char buffer[65536];
            // Each call seeks to the requested offset and reads at most 64 KiB.
            file->seekg(static_cast<std::streamoff>(offset));
            const std::size_t n = std::min(length, sizeof buffer);
            file->read(buffer, static_cast<std::streamsize>(n));
            const std::streamsize got = file->gcount();
            // A read that yields nothing returns false, which ends the transfer.
            return got > 0 && sink.write(buffer, static_cast<std::size_t>(got));
        });
}

// "/" serves index.html, and any other page path maps to its file name. Only paths in the route
// table reach here, so each has a loaded page.
void Console::page(Context& c) {
    const std::string name = c.req.path == "/" ? "index.html" : c.req.path.substr(1);
    serveFile(c, "page:" + name, "no-cache");
}

// Only files loaded by loadAssets can be found. Any other name gives 404.
void Console::asset(Context& c) {
    serveFile(c, "asset:" + c.params["file"], "no-cache");
}

// Vendor files may be cached for a day. Console files use no-cache and are revalidated each time.
void Console::vendor(Context& c) {
    serveFile(c, "vendor:" + c.params["file"], "max-age=86400");
}

// Serves a file loaded into memory by loadAssets. An unknown key gives 404 with no body.
void Console::serveFile(Context& c, const std::string& key, const char* cacheControl) {
    const auto it = assets_.find(key);
    if (it == assets_.end()) {
        c.res.status = 404;
        return;
    }
    c.res.set_header("Cache-Control", cacheControl);
    c.res.status = 200;
    c.res.set_content(it->second.body, it->second.type);
}

}  // namespace quenwick::web
