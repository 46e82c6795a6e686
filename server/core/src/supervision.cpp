#include <sys/stat.h>

#include <cerrno>

#include "quenwick/server_lifecycle.h"
#include "quenwick/settings.h"

namespace quenwick {

namespace {

constexpr std::uint32_t kTickMs = 500;
constexpr std::time_t kWarningRepeatSeconds = 60;

// True when the thread is gone: never started, or ended and now joined.
bool reap(std::thread& thread, const std::atomic<bool>& ended) {
    if (!thread.joinable())
        return true;
    if (!ended.load())
        return false;
    thread.join();
    return true;
}

}  // namespace

bool prepareLogDirectory(const AppPaths& paths) {
    if (::mkdir(paths.logDirectory.c_str(), 0755) == 0)
        return true;
    // Something else of that name (a file, a dangling link) would make every save fail.
    struct stat st {};
    return errno == EEXIST && ::stat(paths.logDirectory.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool superviseOnce(ServerApp& app, platform::EventSound& sound) {
    if (app.stopRequested.load()) {
        bool serial = reap(app.serialThread, app.serialThreadEnded);
        bool accept = reap(app.acceptThread, app.acceptThreadEnded);
        bool email = reap(app.emailThread, app.emailThreadEnded);
        bool report = reap(app.reportThread, app.reportThreadEnded);
        if (!(serial && accept && email && report))
            return false;
        shutdownServer(app);
        return true;
    }
    if (app.alarmActive.load()) {
        const std::time_t now = app.clock.now();
        if (now - app.lastWarningTime > kWarningRepeatSeconds) {
            sound.play(app.paths.warningSoundPath);
            app.lastWarningTime = now;
        }
    }
    return false;
}

void shutdownServer(ServerApp& app) {
    WindowLayout layout = app.window;
    if (app.sink != nullptr && app.sink->windowPlacement(layout)) {
        app.window = layout;
        writeWindowSection(app.paths.settingsPath, layout);
    }
    if (app.closeEngines)
        app.closeEngines();
    // The lines since the last save, the stop's own among them (what the store threads kept for
    // the next start), would otherwise end with the process.
    app.log.waitForSaves();
    if (app.log.entryCount() > 0)
        app.log.saveAndClear();
}

void runSupervisionLoop(ServerApp& app, platform::EventSound& sound,
                        const std::atomic<bool>& stopSignal, const std::function<void()>& onTick) {
    for (;;) {
        if (stopSignal.load() && !app.stopRequested.load())
            app.requestStop();
        if (superviseOnce(app, sound))
            return;
        if (onTick)
            onTick();
        app.clock.sleepMs(kTickMs);
    }
}

}  // namespace quenwick
