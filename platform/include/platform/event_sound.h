#pragma once
// Event sounds: play a sound file without waiting for it, and cancel it. A machine without a
// sound device plays nothing and reports no error.

#include <memory>
#include <string>

namespace platform {

class EventSound {
public:
    virtual ~EventSound() = default;
    /// Starts the file and returns at once; a sound still playing is replaced. True when the
    /// sound started; a missing file or sound device is no error, only silence, and false.
    virtual bool play(const std::string& path) = 0;
    virtual void cancel() = 0;
};

/// The desktop's sound service; silent when there is none.
std::unique_ptr<EventSound> makeSystemSound();

}  // namespace platform
