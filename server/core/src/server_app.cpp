/*
 * Works out where the server keeps its settings file, log folder and warning sound, and holds
 * small process-wide helpers and the ServerApp object's lifetime. AppPaths::locate picks a
 * directory from the explicit option, the QUENWICK_HOME variable or the executable's folder, and
 * moves a system program folder to the user's data folder. forDirectory then derives every path
 * from that directory. ServerApp owns the worker threads: joinThreads raises stopRequested and
 * joins them, and the destructor calls it. DatabaseStatus turns repeated reachability and slowness
 * reports into one log line per change of state.
 */
#include "quenwick/server_app.h"

#include <cstdio>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "platform/local_time.h"

namespace quenwick {

namespace {

// Trims every trailing slash but keeps a lone root: "/opt/q//" becomes "/opt/q", and both "/" and
// "//" become "/".
std::string withoutTrailingSlash(std::string path) {
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

// A relative path is joined to the current directory; an empty or absolute path, or a failing
// getcwd, gives the path back unchanged.
std::string absolutePath(const std::string& path) {
    if (path.empty() || path.front() == '/')
        return path;
    char cwd[4096];
    if (::getcwd(cwd, sizeof cwd) == nullptr)
        return path;
    return std::string(cwd) + "/" + path;
}

std::string runningExecutable() {
    char buffer[4096];
    // readlink does not end the bytes with a null, so the string is built from the returned
    // length. On failure the result is empty, and locate then falls back to ".".
    ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0)
        return {};
    return std::string(buffer, static_cast<std::size_t>(n));
}

}  // namespace

AppPaths AppPaths::forDirectory(const std::string& directory, const std::string& executable) {
    AppPaths paths;
    paths.executablePath = executable;
    paths.directory = withoutTrailingSlash(directory);
    // With the root as directory the base is empty, so the settings file is "/Quenwick.ini" rather
    // than "//Quenwick.ini".
    const std::string base = paths.directory == "/" ? "" : paths.directory;
    paths.settingsPath = base + "/Quenwick.ini";
    paths.logDirectory = base + "/Log";
    paths.warningSoundPath = base + "/warning.wav";
    // An installed program brings its sound in the shared data folder beside its program folder;
    // a copy in the program directory still wins.
    std::error_code ec;
    if (!std::filesystem::exists(paths.warningSoundPath, ec)) {
        const auto slash = executable.rfind('/');
        if (slash != std::string::npos) {
            // The error_code overloads never throw, and a failing check counts as absent. Example:
            // executable "/usr/bin/quenwick" gives "/usr/bin/../share/quenwick/warning.wav",
            // normalised to "/usr/share/quenwick/warning.wav".
            const std::string shared =
                executable.substr(0, slash) + "/../share/quenwick/warning.wav";
            if (std::filesystem::exists(shared, ec))
                paths.warningSoundPath = std::filesystem::path(shared).lexically_normal();
        }
    }
    return paths;
}

std::string AppPaths::userDataDirectory(const char* xdgDataHome, const char* home) {
    // XDG_DATA_HOME wins over HOME, and either counts only when absolute. When neither is usable
    // the result is empty, which locate reads as no user folder.
    if (xdgDataHome != nullptr && xdgDataHome[0] == '/')
        return withoutTrailingSlash(xdgDataHome) + "/quenwick";
    if (home != nullptr && home[0] == '/')
        return withoutTrailingSlash(home) + "/.local/share/quenwick";
    return {};
}

bool AppPaths::isSystemProgramFolder(const std::string& directory) {
    const std::string d = withoutTrailingSlash(directory);
    // Only exact matches count, after trimming slashes; a subfolder such as "/usr/bin/tools" is
    // not a system folder.
    return d == "/usr/bin" || d == "/bin" || d == "/usr/local/bin" || d == "/usr/sbin";
}

// The directory is chosen in order: the explicit option, then QUENWICK_HOME, then the executable's
// folder.
AppPaths AppPaths::locate(const std::string& homeOption) {
    const std::string executable = runningExecutable();
    std::string directory = homeOption;
    if (directory.empty()) {
        const char* env = std::getenv("QUENWICK_HOME");
        if (env != nullptr)
            directory = env;
    }
    if (directory.empty()) {
        auto slash = executable.rfind('/');
        // No slash (executable unknown) means the current directory. "/quenwick" yields an empty
        // prefix, which is taken as root below.
        directory = slash == std::string::npos ? "." : executable.substr(0, slash);
        if (directory.empty())
            directory = "/";
        // Nobody may write beside an installed program, and several users share it.
        if (isSystemProgramFolder(directory)) {
            const std::string data =
                userDataDirectory(std::getenv("XDG_DATA_HOME"), std::getenv("HOME"));
            std::error_code ec;
            // Success is judged by ec, not by the return value, because create_directories returns
            // false for a folder that already exists; an existing user folder is still used. On
            // failure the system folder stays.
            if (!data.empty() && (std::filesystem::create_directories(data, ec), !ec))
                directory = data;
        }
    }
    // The directory is made absolute before any path is derived, so the stored paths do not depend
    // on a later change of working directory.
    return forDirectory(absolutePath(directory), executable);
}

std::string resolveProgramPath(const AppPaths& paths, const std::string& configured) {
    // Backslash separators from the settings file become slashes, and a relative result is placed
    // under the app directory: "Reports\pdf" becomes "<directory>/Reports/pdf". An empty value
    // stays empty.
    std::string path = configured;
    for (char& c : path) {
        if (c == '\\')
            c = '/';
    }
    if (path.empty() || path.front() == '/')
        return path;
    return paths.directory + "/" + path;
}

std::string localHostName() {
    // The buffer is zeroed and passed one byte short, so the name stays null-terminated even when
    // gethostname truncates. An error or an empty name falls back to "quenwick".
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0')
        return "quenwick";
    return name;
}

bool toLocalTime(std::time_t t, std::tm& out) {
    const platform::Result<std::tm> local = platform::toLocalTime(t);
    // out always receives a value, the zero tm when conversion failed, so callers may read it even
    // after a false return.
    out = local.valueOr(std::tm{});
    return local.ok();
}

std::time_t fromLocalTime(std::tm local) {
    return platform::fromLocalTime(local);
}

ServerApp::ServerApp(AppPaths appPaths, platform::Clock& appClock)
    : paths(std::move(appPaths)),
      clock(appClock),
      serverName(localHostName()),
      log(clock, stopRequested, paths.logDirectory, sink) {
    startTime = clock.now();
}

ServerApp::~ServerApp() {
    // Normally the supervision has joined every thread; a front end that ends early still
    // must not leave a running thread behind a destroyed object.
    joinThreads();
}

void ServerApp::joinThreads() {
    // The flag is raised before joining so threads watching it can leave their loops. Threads
    // never started or already joined are not joinable and are skipped, so a second call does
    // nothing more.
    stopRequested = true;
    for (std::thread* t : {&serialThread, &acceptThread, &emailThread, &reportThread}) {
        if (t->joinable())
            t->join();
    }
}

void DatabaseStatus::unreachable(std::string_view clientError) {
    {
        // The check and the set share the lock with reachable, so of concurrent reports only the
        // first one after a recovery logs a line.
        std::lock_guard lock(lock_);
        if (down_.load())
            return;
        down_ = true;
    }
    // Logged outside lock_: the log may be saving its file.
    const std::string text(clientError);
    log_.appendFormat(COLOR_FAILURE, LOG_SYSTEM, "Database unreachable: %s", text.c_str());
}

void DatabaseStatus::reachable() {
    // An unlocked fast path serves the common case; the second check under the lock keeps two
    // callers from both logging the recovery.
    if (!down_.load())
        return;
    {
        std::lock_guard lock(lock_);
        if (!down_.load())
            return;
        down_ = false;
    }
    log_.append(COLOR_PROGRESS, LOG_SYSTEM, kDatabaseRestoredText);
}

void DatabaseStatus::slow(std::uint32_t ms) {
    // exchange lets only the caller that flips the flag log. Later slow writes stay silent until
    // notSlow clears it.
    if (slow_.exchange(true))
        return;
    log_.appendFormat(COLOR_FAILURE, LOG_SYSTEM, "Database slow: a write took %u ms!", ms);
}

void DatabaseStatus::notSlow() {
    // The plain load spares a write in the usual not-slow case; the exchange lets only one caller
    // log the recovery.
    if (!slow_.load() || !slow_.exchange(false))
        return;
    log_.append(COLOR_PROGRESS, LOG_SYSTEM, "Database no longer slow.");
}

void DatabaseStatus::droppedWhileUnreachable(std::size_t rows) {
    // This line is logged at every call, and no state is kept.
    log_.appendFormat(COLOR_FAILURE, LOG_SYSTEM,
                      "Database unreachable: %zu oldest readings dropped, the queue is full!",
                      rows);
}

void DatabaseStatus::unstoredAtStop(std::size_t rows, std::size_t writes, bool journalled) {
    // The stop is under way, when the log takes no ordinary lines any more; this one must be
    // seen all the same.
    char line[200];
    // journalled chooses between the line promising storage at the next start and the line
    // reporting the rows lost.
    if (journalled) {
        std::snprintf(line, sizeof line,
                      "Database unreachable: %zu held rows (%zu writes) journalled, stored at the "
                      "next start.",
                      rows, writes);
    } else {
        std::snprintf(line, sizeof line,
                      "Database unreachable: %zu held rows not stored, the server stopped!", rows);
    }
    log_.appendAtStop(COLOR_FAILURE, LOG_SYSTEM, line);
}

void ServerApp::requestStop() {
    // The line is logged before the flag rises, because the log was handed stopRequested and once
    // a stop is under way it takes no ordinary lines. superviseOnce then sees the flag and reaps
    // the threads.
    log.append(COLOR_PROGRESS, LOG_SYSTEM, "Safe existing...");
    stopRequested = true;
}

std::string ServerApp::currentSerialPortName() {
    // Returns a copy taken under the lock, so a caller never reads the string while another thread
    // replaces it.
    std::lock_guard lock(serialPortNameLock);
    return serialPortName;
}

}  // namespace quenwick
