// Stand-ins for the engines until each lands in its own folder: every piece here is removed as
// the real one arrives. They keep the server's start-up, supervision and shutdown whole meanwhile.

#include "quenwick/server_app.h"
#include "quenwick/threads.h"

namespace quenwick {

namespace {

void idleUntilStop(ServerApp& app) {
    while (!app.stopRequested.load()) app.clock.sleepMs(100);
}

}  // namespace

void AlarmEmailThread(ServerApp& app) { idleUntilStop(app); }
void PdfReportThread(ServerApp& app) { idleUntilStop(app); }

}  // namespace quenwick
