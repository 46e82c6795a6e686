#pragma once
// The server's sample observer, owned by the server object and handed to each engine: evaluates
// every current reading an engine has decoded, outside the engine's locks, and hands the alarm
// e-mail rows to a store thread, so the engine thread never waits on the database.

#include <cstddef>
#include <cstdint>

#include "quenwick/engine_environment.h"
#include "quenwick/server_app.h"
#include "quenwick/store_queue.h"

namespace quenwick {

class AlarmObserver : public SampleObserver {
public:
    explicit AlarmObserver(ServerApp& app);
    ~AlarmObserver();
    AlarmObserver(const AlarmObserver&) = delete;
    AlarmObserver& operator=(const AlarmObserver&) = delete;

    /// Starts the store thread; readings observed before wait for it.
    void start();
    /// Stores the rows still queued and ends the store thread. Safe to call twice.
    void stop();
    /// Asks the store thread to end without waiting for it.
    void requestStop() { queue_.requestStop(); }
    /// Rows queued or being stored.
    std::size_t pending() { return queue_.pending(); }
    /// Rows waiting for the database's return.
    std::size_t heldRows() const { return queue_.heldRows(); }
    /// The store thread's sign of life, for the watchdog.
    const ThreadProgress& storeProgress() const { return queue_.progress(); }
    /// The store thread's queue, for the metrics' counts.
    const StoreQueue& store() const { return queue_; }

    std::int32_t observe(const std::tm& time, std::string_view serialNumber,
                         std::u16string_view name, int recordFormat,
                         const std::array<std::int32_t, 4>& values,
                         const std::array<ChannelRecord, 4>& channels, std::int32_t alarmBits,
                         StoreQueue* ordered) override;

private:
    ServerApp& app_;
    StoreQueue queue_;
};

}  // namespace quenwick
