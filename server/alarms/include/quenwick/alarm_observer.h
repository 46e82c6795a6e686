#pragma once
// The server's sample observer, owned by the server object: evaluates every current reading as
// the decoder delivers it and hands the alarm e-mail rows to a store thread of its own, so that
// no database work happens on the engine thread that decoded the reading, inside its locks.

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

    /// Becomes the decoder's sample observer and starts the store thread.
    void start();
    /// Stops observing and stores the rows still queued. Safe to call twice.
    void stop();
    /// Rows queued or being stored.
    std::size_t pending() { return queue_.pending(); }
    /// Rows waiting for the database's return.
    std::size_t heldRows() const { return queue_.heldRows(); }

    std::int32_t observe(const std::tm& time, std::string_view serialNumber,
                         std::u16string_view name, int recordFormat,
                         const std::array<std::int32_t, 4>& values,
                         const std::array<protocol::ChannelRecord, 4>& channels,
                         std::int32_t alarmBits) override;

private:
    static std::int32_t observeFromDecoder(const std::tm& time, std::string_view serialNumber,
                                           std::u16string_view name, int recordFormat,
                                           const std::array<std::int32_t, 4>& values,
                                           const std::array<protocol::ChannelRecord, 4>& channels,
                                           std::int32_t alarmBits, void* context);

    ServerApp& app_;
    StoreQueue queue_;
};

}  // namespace quenwick
