#include "quenwick/alarm_observer.h"

#include <string>

#include "quenwick/alarm_evaluation.h"

namespace quenwick {

AlarmObserver::AlarmObserver(ServerApp& app)
    : app_(app), queue_(app.database, app.databaseStatus, app.clock) {
    const std::string journal = journalDirectoryOf(app.paths);
    if (!journal.empty())
        queue_.setJournal(journal + "/alarms.journal");
    queue_.setJournalLimit(std::uint64_t{app.system.journalMaxMegabytes} * 1024 * 1024);
}

AlarmObserver::~AlarmObserver() {
    stop();
}

void AlarmObserver::start() {
    queue_.start();
}

void AlarmObserver::stop() {
    queue_.stop();
}

std::int32_t AlarmObserver::observe(const std::tm& time, std::string_view serialNumber,
                                    std::u16string_view name, int recordFormat,
                                    const std::array<std::int32_t, 4>& values,
                                    const std::array<ChannelRecord, 4>& channels,
                                    std::int32_t alarmBits, StoreQueue* ordered) {
    ServerApp& app = app_;
    const AlarmOutcome outcome = EvaluateChannels(time, recordFormat, values, channels, alarmBits);
    if (outcome.warning) {
        // Raised again on every reading in alarm, so a warning the user silenced comes back.
        app.alarmActive = true;
        if (app.sink != nullptr)
            app.sink->alarmRaised();
    }
    if (outcome.changed) {
        const std::string sn(serialNumber);
        app.log.appendFormat(COLOR_FAILURE, LOG_SYSTEM, "Device [%s] Sensor Alarm", sn.c_str());
        // The rows carry the reading's own time; a store thread writes them when it can. An engine
        // that hands its own writes to a store thread has the rows written there, after the
        // logger's settings it stored before this reading, so the row names the logger as those
        // do.
        StoreQueue& queue = ordered != nullptr ? *ordered : queue_;
        queue.postWrite(StoreWrite::alarmRows(sn, fromLocalTime(time),
                                              AlarmSubject(serialNumber, name), outcome.content));
    }
    return outcome.alarmBits;
}

}  // namespace quenwick
