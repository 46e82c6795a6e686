/*
 * Plays a sound file for an event through libcanberra when the build has it, and otherwise through
 * SilentSound, whose play always reports false; makeSystemSound makes that choice at compile time.
 * CanberraSound opens its context on the first play, tries only once, and serializes play and
 * cancel with one mutex. Every sound uses the same id, so a new play first cancels the one still
 * sounding.
 */
#include "platform/event_sound.h"

#include <mutex>

#ifdef QUENWICK_HAVE_CANBERRA
#include <canberra.h>
#endif

namespace platform {

namespace {

#ifdef QUENWICK_HAVE_CANBERRA
class CanberraSound final : public EventSound {
public:
    ~CanberraSound() override {
        if (context_ != nullptr)
            ca_context_destroy(context_);
    }

    bool play(const std::string& path) override {
        std::lock_guard lock(mutex_);
        if (!ready())
            return false;
        // Stops the previous sound under the same id, so sounds replace each other rather than
        // overlap.
        ca_context_cancel(context_, kSoundId);
        // Failures (no device, no such file) leave the server silent, nothing more.
        return ca_context_play(context_, kSoundId, CA_PROP_MEDIA_FILENAME, path.c_str(),
                               CA_PROP_MEDIA_ROLE, "event", nullptr) == CA_SUCCESS;
    }

    void cancel() override {
        std::lock_guard lock(mutex_);
        if (context_ != nullptr)
            ca_context_cancel(context_, kSoundId);
    }

private:
    static constexpr std::uint32_t kSoundId = 1;

    // The context is made on first use, so a server that never alarms never touches audio.
    bool ready() {
        if (context_ == nullptr && !triedOpen_) {
            // Set before the attempt, so a failed create or open is final and every later play
            // returns false at once.
            triedOpen_ = true;
            if (ca_context_create(&context_) != CA_SUCCESS) {
                context_ = nullptr;
            } else if (ca_context_open(context_) != CA_SUCCESS) {
                ca_context_destroy(context_);
                context_ = nullptr;
            }
        }
        return context_ != nullptr;
    }

    std::mutex mutex_;
    ca_context* context_ = nullptr;
    bool triedOpen_ = false;
};
#endif

class SilentSound final : public EventSound {
public:
    bool play(const std::string&) override { return false; }
    void cancel() override {}
};

}  // namespace

std::unique_ptr<EventSound> makeSystemSound() {
#ifdef QUENWICK_HAVE_CANBERRA
    return std::make_unique<CanberraSound>();
#else
    return std::make_unique<SilentSound>();
#endif
}

}  // namespace platform
