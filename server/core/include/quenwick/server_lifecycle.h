#pragma once
// Supervision and shutdown of the server, shared by the window and the headless front end. The
// front end reads the settings, runs the start sequence (in the composition root), calls
// superviseOnce every 500 ms on its own thread until it reports the shutdown done, and then
// destroys the server.

#include <atomic>
#include <functional>

#include "platform/event_sound.h"
#include "quenwick/server_app.h"

namespace quenwick {

/// What a front end tells the user when the start sequence fails.
inline constexpr const char* kDatabaseFailedText =
    "Connect database failed, please check your configs!";

/// Creates the Log folder in the program directory when it is missing; false when it cannot be
/// made or something that is not a folder has its name.
bool prepareLogDirectory(const AppPaths& paths);

/// One supervision tick. While a stop is requested it joins the threads that have ended and,
/// once all have, runs the shutdown and returns true. Otherwise, while an alarm is active, it
/// plays the warning sound at most once a minute.
bool superviseOnce(ServerApp& app, platform::EventSound& sound);

/// Writes WINDOW when the front end reports a placement, then runs app.closeEngines, which
/// closes the serial port and the network and empties both device tables.
void shutdownServer(ServerApp& app);

/// The headless front end's loop: a tick every 500 ms of app.clock; stopSignal (set from a
/// signal handler) becomes a request stop. onTick, when given, runs after every tick that did not
/// end in the shutdown (the service's watchdog ping). Returns after the shutdown.
void runSupervisionLoop(ServerApp& app, platform::EventSound& sound,
                        const std::atomic<bool>& stopSignal,
                        const std::function<void()>& onTick = {});

}  // namespace quenwick
