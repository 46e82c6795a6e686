// quenwick-web [--home DIR] [--assets DIR] | --add-user NAME --role ROLE | --help | --version
//
// The web console beside the server: it shares only the database. It refuses to start without a
// user, and users are added only from the command line, so there is never a built-in account.

#include <pthread.h>
#include <termios.h>
#include <unistd.h>

#include <sys/stat.h>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

#include "quenwick/db_connection.h"
#include "quenwick/server_app.h"
#include "quenwick/settings.h"
#include "web/accounts.h"
#include "web/console.h"
#include "web/crypto.h"
#include "web/web_settings.h"

namespace {

constexpr const char* kUsage =
    "usage: quenwick-web [--home DIR] [--assets DIR]\n"
    "       quenwick-web [--home DIR] --add-user NAME --role viewer|operator|admin\n";

constexpr const char* kHelp =
    "The web console of the monitoring server: loggers at a glance, their history and settings,\n"
    "areas and alarm recipients, alarm acknowledgement, reports and the server's health, for\n"
    "browsers and scripts. It reads DATABASE and WEB of Quenwick.ini in the program directory,\n"
    "PDFPATH of SYSTEM (the server's report folder) and LISTEN of METRICS (the server's\n"
    "metrics endpoint).\n"
    "\n"
    "  --home DIR         program directory (Quenwick.ini); default $QUENWICK_HOME, else the\n"
    "                     executable's folder\n"
    "  --assets DIR       folder of the console's pages (default: the source copy when it is\n"
    "                     there, else /usr/share/quenwick/web)\n"
    "  --add-user NAME    adds a user and exits; the password comes from the terminal, or as one\n"
    "                     line on standard input when that is not a terminal\n"
    "  --role ROLE        viewer, operator or admin (with --add-user)\n"
    "  --version          prints the version and exits\n"
    "  --help             prints this text and exits\n"
    "\n"
    "Exit status: 0 success, 1 failure (database, settings, listening socket, user), 2 usage.\n";

// Filled by parseOptions. An empty string means the option was not given, and a non-empty addUser
// switches main from serving to adding one user and exiting.
struct Options {
    std::string home;
    std::string assets;
    std::string addUser;
    std::string role;
    bool version = false;
    bool help = false;
};

// Returns false for any unknown argument, and for an option that needs a value but comes last;
// main turns false into the usage text and status 2. A repeated option replaces the earlier value.
// For example, "--home" alone fails, and "--home a --home b" keeps b.
bool parseOptions(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Checked before argv[i + 1] is read, so the ++i below never reaches past argc.
        const bool hasValue = i + 1 < argc;
        if (arg == "--help") {
            o.help = true;
        } else if (arg == "--version") {
            o.version = true;
        } else if (arg == "--home" && hasValue) {
            o.home = argv[++i];
        } else if (arg == "--assets" && hasValue) {
            o.assets = argv[++i];
        } else if (arg == "--add-user" && hasValue) {
            o.addUser = argv[++i];
        } else if (arg == "--role" && hasValue) {
            o.role = argv[++i];
        } else {
            return false;
        }
    }
    // A role only means something with --add-user, so "--role admin" alone is a usage error.
    // --add-user without --role passes here, and addUser then refuses the empty role.
    if (!o.role.empty() && o.addUser.empty())
        return false;
    return true;
}

// One line from standard input, without echo when it is a terminal.
bool readPassword(const char* prompt, std::string& out) {
    const bool terminal = isatty(STDIN_FILENO) != 0;
    termios saved{};
    if (terminal) {
        std::fputs(prompt, stderr);
        std::fflush(stderr);
        // The terminal's settings are saved before echo is cleared, so they can be put back after
        // the line is read, whether or not the read succeeds.
        tcgetattr(STDIN_FILENO, &saved);
        termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        // TCSAFLUSH discards input typed before the change, so characters typed ahead of the
        // prompt do not become part of the password.
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    }
    const bool ok = static_cast<bool>(std::getline(std::cin, out));
    if (terminal) {
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
        // The Enter key was not echoed, so a newline is written here to keep later messages off
        // the prompt line.
        std::fputs("\n", stderr);
    }
    // Drops a carriage return left by a line ended with CR LF, so a password piped from such a
    // file matches the same password typed on a terminal.
    if (!out.empty() && out.back() == '\r')
        out.pop_back();
    return ok;
}

bool openDatabase(const quenwick::DatabaseSettings& settings, quenwick::DbConnection& db) {
    if (const platform::Status opened = db.Open(settings); !opened) {
        std::fprintf(stderr, "quenwick-web: cannot connect to the database %s on %s:%u: %s\n",
                     settings.dbName.c_str(), settings.host.c_str(), settings.port,
                     opened.error().message.c_str());
        return false;
    }
    if (const platform::Status made = quenwick::web::ensureConsoleTables(db); !made) {
        std::fprintf(stderr, "quenwick-web: cannot create the console's tables: %s\n",
                     made.error().message.c_str());
        return false;
    }
    return true;
}

// Returns the process's exit status: 2 for a bad role, as for other usage errors, 1 for every
// other failure, and 0 once the user row is written. Every check that needs no database comes
// first, so a bad name or password never opens a connection.
int addUser(const quenwick::DatabaseSettings& settings, const Options& o) {
    using namespace quenwick::web;
    const Role role = parseRole(o.role);
    if (role == Role::kNone) {
        std::fputs("quenwick-web: --role must be viewer, operator or admin\n", stderr);
        return 2;
    }
    if (!validUserName(o.addUser)) {
        std::fputs("quenwick-web: a user name has 1 to 64 characters, no control characters\n",
                   stderr);
        return 1;
    }
    std::string password;
    if (!readPassword("Password: ", password)) {
        std::fputs("quenwick-web: no password given\n", stderr);
        return 1;
    }
    // The password is asked twice only on a terminal; a password piped on standard input is read
    // once.
    if (isatty(STDIN_FILENO)) {
        std::string again;
        if (!readPassword("Password again: ", again) || again != password) {
            std::fputs("quenwick-web: the passwords differ\n", stderr);
            return 1;
        }
    }
    // Lengths are counted in bytes, after the carriage return is dropped: "abcdefgh" (8) passes
    // and "abcdefg" (7) fails.
    if (password.size() < 8 || password.size() > 1024) {
        std::fputs("quenwick-web: a password has 8 to 1024 bytes\n", stderr);
        return 1;
    }
    const auto hash = hashPassword(password);
    if (!hash) {
        std::fputs("quenwick-web: not enough memory to hash the password\n", stderr);
        return 1;
    }
    quenwick::DbConnection db;
    if (!openDatabase(settings, db))
        return 1;
    // findUser gives no value both for an absent name and for a failed query. A failed lookup
    // therefore goes on to the insert, where the unique key on wu_name still refuses a duplicate.
    if (findUser(db, o.addUser)) {
        std::fprintf(stderr, "quenwick-web: a user named %s exists\n", o.addUser.c_str());
        return 1;
    }
    const std::int64_t now = std::time(nullptr);
    if (const platform::Status added = insertUser(db, o.addUser, *hash, role, now); !added) {
        std::fprintf(stderr, "quenwick-web: cannot add the user: %s\n",
                     added.error().message.c_str());
        return 1;
    }
    // The audit row records the new role as JSON in newValue, for example {"role":"admin"}, under
    // the fixed user name "(command line)".
    AuditEntry e;
    e.time = now;
    e.user = "(command line)";
    e.action = "user-add";
    e.target = o.addUser;
    e.newValue = std::string("{\"role\":\"") + roleName(role) + "\"}";
    appendAudit(db, e);
    std::printf("quenwick-web: user %s added as %s\n", o.addUser.c_str(), roleName(role));
    return 0;
}

std::string assetDirectory(const Options& o) {
    if (!o.assets.empty())
        return o.assets;
    struct stat info {};
    if (::stat(QUENWICK_WEB_SOURCE_ASSETS "/index.html", &info) == 0)
        return QUENWICK_WEB_SOURCE_ASSETS;
    return "/usr/share/quenwick/web";
}

}  // namespace

// Help and version need nothing else, so they are handled first. Crypto must start before addUser
// hashes a password. The database settings come from Quenwick.ini, so they are read before a user
// can be added.
int main(int argc, char** argv) {
    Options o;
    if (!parseOptions(argc, argv, o)) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    if (o.help) {
        std::printf("%s%s", kUsage, kHelp);
        return 0;
    }
    if (o.version) {
        std::printf("quenwick-web %s\n", QUENWICK_VERSION);
        return 0;
    }
    if (!quenwick::web::initialiseCrypto()) {
        std::fputs("quenwick-web: libsodium cannot start\n", stderr);
        return 1;
    }
    const quenwick::AppPaths paths = quenwick::AppPaths::locate(o.home);
    const quenwick::DatabaseSettings database = quenwick::readDatabaseSettings(paths.settingsPath);
    // Adding a user needs only the database settings, so the WEB section is not read and may be
    // missing or wrong.
    if (!o.addUser.empty())
        return addUser(database, o);

    std::string error;
    quenwick::web::ConsoleOptions options;
    options.web = quenwick::web::readWebSettings(paths.settingsPath, error);
    if (!error.empty()) {
        std::fprintf(stderr, "quenwick-web: %s: %s\n", paths.settingsPath.c_str(), error.c_str());
        return 1;
    }
    options.database = database;
    options.assetDirectory = assetDirectory(o);
    options.dygraphsDirectory = "/usr/share/javascript/dygraphs";
    // Where the server writes its reports: the same setting, resolved the same way.
    options.reportFolder =
        quenwick::resolveProgramPath(paths, quenwick::readPdfPath(paths.settingsPath));
    // Trailing slashes are cut, but a lone "/" is kept: "/data/reports//" becomes "/data/reports".
    while (options.reportFolder.size() > 1 && options.reportFolder.back() == '/')
        options.reportFolder.pop_back();
    if (options.reportFolder.empty())
        options.reportFolder = paths.directory;
    // The server's metrics, for the "Server" page; a LISTEN the server cannot use either
    // leaves the page saying there is none.
    options.metrics =
        quenwick::parseMetricsAddress(quenwick::readMetricsListen(paths.settingsPath));
    {
        // This connection serves only the checks in this block and goes out of scope before the
        // console starts.
        quenwick::DbConnection db;
        if (!openDatabase(database, db))
            return 1;
        const auto users = quenwick::web::countUsers(db);
        if (!users) {
            std::fprintf(stderr, "quenwick-web: cannot read the users: %s\n",
                         users.error().message.c_str());
            return 1;
        }
        // The console refuses to start with no user. The hint repeats --home when it was given,
        // for example "quenwick-web --home /opt/q --add-user NAME --role admin".
        if (*users == 0) {
            std::fprintf(stderr,
                         "quenwick-web: there is no user yet; add the first one with\n"
                         "    quenwick-web%s%s --add-user NAME --role admin\n",
                         o.home.empty() ? "" : " --home ", o.home.c_str());
            return 1;
        }
    }

    // Signals are taken by one thread with sigwait, so stopping never runs inside a handler.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    // Blocking SIGINT and SIGTERM before any thread is created makes every later thread inherit
    // the mask. The signals then stay pending until sigwait takes them in the stopper thread.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    // Ignoring SIGPIPE turns a write to a closed client socket into a failed write instead of
    // ending the process.
    std::signal(SIGPIPE, SIG_IGN);

    quenwick::web::Console console(options);
    if (!console.loadAssets(error) || !console.bind(error)) {
        std::fprintf(stderr, "quenwick-web: %s\n", error.c_str());
        return 1;
    }
    const bool v6 = options.web.listen.host.find(':') != std::string::npos;
    std::printf("quenwick-web: listening on %s://%s%s%s:%d/\n",
                options.web.tls() ? "https" : "http", v6 ? "[" : "",
                options.web.listen.host.c_str(), v6 ? "]" : "", console.port());
    std::fflush(stdout);
    // The lambda captures console and stopSignals by reference. Both outlive the thread, because
    // the thread is joined before main returns.
    std::thread stopper([&] {
        int sig = 0;
        sigwait(&stopSignals, &sig);
        console.stop();
    });
    // Blocks this thread while the console serves.
    console.run();
    // run() also ends when the socket fails; wake the waiting thread in that case.
    pthread_kill(stopper.native_handle(), SIGTERM);
    stopper.join();
    std::puts("quenwick-web: stopped");
    return 0;
}
