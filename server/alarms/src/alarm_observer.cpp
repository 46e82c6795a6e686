#include "quenwick/alarm_observer.h"

#include <string>

#include "quenwick/alarm_evaluation.h"

namespace quenwick {

AlarmObserver::AlarmObserver(ServerApp& app)
    : app_(app), queue_(app.database, app.databaseStatus, app.clock) {}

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
                                    const std::array<protocol::ChannelRecord, 4>& channels,
                                    std::int32_t alarmBits) {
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
        // The rows carry the reading's own time; a store thread writes them when it can. A thread
        // that hands its own writes to a store thread has the rows written there, after the
        // logger's settings it stored before this reading, so the row names the logger as those
        // do.
        StoreQueue* ordered = StoreQueue::ofThisThread();
        StoreQueue& queue = ordered != nullptr ? *ordered : queue_;
        queue.postDurable(1, [&log = app.log, sn, time, subject = AlarmSubject(serialNumber, name),
                              content = outcome.content](DbConnection& db) {
            QueueAlarmEmail(db, log, sn, time, subject, content);
            // Held and tried again only when the connection itself went away.
            return db.isOpen();
        });
    }
    return outcome.alarmBits;
}

}  // namespace quenwick
