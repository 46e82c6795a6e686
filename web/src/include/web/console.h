#pragma once
// The web console: one HTTP(S) server whose routes are listed in one table of method, path and
// the least role that may use it. The same table drives the router and the rights test.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "quenwick/server_app.h"
#include "quenwick/settings.h"
#include "web/accounts.h"
#include "web/areas.h"
#include "web/db_pool.h"
#include "web/loggers.h"
#include "web/test_email.h"
#include "web/throttle.h"
#include "web/web_settings.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace quenwick::web {

enum class RouteKind { kApi, kPage, kAsset };

struct RouteInfo {
    const char* method;
    const char* pattern;  ///< "{name}" matches one path segment
    Role minimum;         ///< kNone: no sign-in needed
    RouteKind kind;
    /// A change that, with signatures on, needs a reason and the user's password again.
    bool signature = false;
};

/// Every route of the console, in matching order.
const std::vector<RouteInfo>& consoleRoutes();

struct ConsoleOptions {
    WebSettings web;
    DatabaseSettings database;
    std::string assetDirectory;     ///< web/assets
    std::string dygraphsDirectory;  ///< the installed dygraphs files
    std::string reportFolder;       ///< where the server writes "<task id>.pdf"
    /// The server's metrics endpoint as [METRICS] LISTEN names it; nullopt: it has none.
    std::optional<MetricsAddress> metrics;
    std::size_t poolSize = 8;
};

class Console {
public:
    Console(ConsoleOptions options, platform::Clock& clock = platform::systemClock());
    ~Console();
    Console(const Console&) = delete;
    Console& operator=(const Console&) = delete;

    /// Reads the pages into memory, so that no request touches the disk.
    bool loadAssets(std::string& error);
    /// Binds the listening socket; port 0 takes a free one (see port()).
    bool bind(std::string& error);
    int port() const { return port_; }
    /// Serves until stop(); call from one thread.
    void run();
    /// Ends run() from any thread, also when it comes before run() has begun accepting.
    void stop();

    struct Context;
    struct Route;

private:
    friend const std::vector<RouteInfo>& consoleRoutes();
    static const std::vector<Route>& routeTable();
    void dispatch(const httplib::Request& req, httplib::Response& res);
    /// With signatures on, checks the reason and password of a signed route; false after
    /// sending (and auditing) the refusal.
    bool checkSignature(Context& c);

    // Handlers, one per route.
    void getSession(Context& c);
    void signIn(Context& c);
    void signOut(Context& c);
    void listSessions(Context& c);
    void endOtherSessions(Context& c);
    void changePassword(Context& c);
    void chooseLanguage(Context& c);
    void listAreas(Context& c);
    void createArea(Context& c);
    void editArea(Context& c);
    void removeArea(Context& c);
    void sendTestEmail(Context& c);
    void getTestEmail(Context& c);
    void listRecipients(Context& c);
    void listAlarms(Context& c);
    void listReports(Context& c);
    void requestReport(Context& c);
    void getReport(Context& c);
    void serverHealth(Context& c);
    void acknowledgeAlarm(Context& c);
    void createRecipient(Context& c);
    void editRecipient(Context& c);
    void removeRecipient(Context& c);
    bool readArea(Context& c, const nlohmann::json& body, AreaRow& area, bool creating);
    bool readRecipient(Context& c, const nlohmann::json& body, RecipientRow& r);
    void listLoggers(Context& c);
    void getLogger(Context& c);
    void registerLogger(Context& c);
    void editLogger(Context& c);
    void removeLogger(Context& c);
    void readings(Context& c);
    void readingsCsv(Context& c);
    void readingRows(Context& c);
    void audit(Context& c);
    void auditCsv(Context& c);
    void listUsers(Context& c);
    void addUser(Context& c);
    void editUser(Context& c);
    void listTokens(Context& c);
    void createToken(Context& c);
    void revokeToken(Context& c);
    void page(Context& c);
    void asset(Context& c);
    void vendor(Context& c);
    /// One of the files read at start, or 404; nothing from the request reaches the disk.
    void serveFile(Context& c, const std::string& key, const char* cacheControl);

    void audit(Context& c, const std::string& action, const std::string& target,
               const std::string& oldValue, const std::string& newValue);
    /// The routes a page must sign ("METHOD pattern"), empty with signatures off.
    nlohmann::json signatureJson() const;
    std::string cookieName() const;
    std::string sessionCookie(const std::string& token) const;

    ConsoleOptions options_;
    platform::Clock& clock_;
    DbPool pool_;
    SignInThrottle throttle_;
    TestEmailLimit testEmailLimit_;
    std::unique_ptr<httplib::Server> server_;
    std::atomic<bool> runEntered_{false}, runEnded_{false}, stopRequested_{false};
    int port_ = 0;
    std::string dummyHash_;  ///< verified against when a name is unknown, so timing tells nothing
    /// Argon2id takes 64 MiB per check; at most two run at once.
    std::counting_semaphore<2> hashing_{2};

    struct Asset {
        std::string body;
        std::string type;
    };
    std::map<std::string, Asset> assets_;  ///< filled before run(), read-only afterwards

    /// The home page data of the last second, shared by every browser that polls within it.
    /// Once it is older, one request builds the next copy while the others keep answering from
    /// this one, so a crowd of pollers never builds it many times over; only the very first
    /// copy is waited for. homeLock_ guards home_ and homeBuilding_.
    struct HomeCopy {
        std::string body, tag;
        std::uint32_t tick = 0;
        /// The body gzipped, made by the first client that takes gzip; empty if zlib failed.
        mutable std::once_flag gzipOnce;
        mutable std::string gzip;
    };
    static constexpr std::uint32_t kHomeCacheMs = 1000;
    /// Older than this, a copy is not answered with even while the next one is being built.
    static constexpr std::uint32_t kHomeStaleMs = 3000;
    std::mutex homeLock_;
    std::condition_variable homeBuilt_;
    std::shared_ptr<const HomeCopy> home_;
    bool homeBuilding_ = false;
    HomePageData homeData_;  ///< used only by the one request that has set homeBuilding_
};

}  // namespace quenwick::web
