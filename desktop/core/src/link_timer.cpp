/*
 * Provides the timers a link session runs on. The Qt factory makes precise QTimer-backed timers
 * and is used by default. ManualTimers makes timers that run on a virtual clock moved only by
 * advance, which makes timing deterministic. ManualTimers keeps a list of its live timers. Each
 * timer removes itself when destroyed, and the owner clears their back pointers if it goes first.
 * advance fires due timers in order of due time.
 */
#include "sorvane/link_timer.h"

#include <QTimer>

#include <algorithm>
#include <limits>

namespace sorvane {

namespace {

class QtLinkTimer final : public LinkTimer {
public:
    explicit QtLinkTimer(bool singleShot) {
        timer_.setSingleShot(singleShot);
        timer_.setTimerType(Qt::PreciseTimer);
        // The connection lives in timer_, which belongs to this object, so it ends when the object
        // is destroyed.
        QObject::connect(&timer_, &QTimer::timeout, [this] { fire(); });
    }
    void start(int intervalMs) override { timer_.start(intervalMs); }
    void stop() override { timer_.stop(); }
    bool isActive() const override { return timer_.isActive(); }

private:
    QTimer timer_;
};

class QtTimerFactory final : public TimerFactory {
public:
    std::unique_ptr<LinkTimer> createTimer(bool singleShot) override {
        return std::make_unique<QtLinkTimer>(singleShot);
    }
};

}  // namespace

TimerFactory& qtTimerFactory() {
    // One factory is shared by all callers and built on first use.
    static QtTimerFactory factory;
    return factory;
}

class ManualTimers::Timer final : public LinkTimer {
public:
    Timer(ManualTimers* owner, bool singleShot) : owner_(owner), singleShot_(singleShot) {
        owner_->timers_.push_back(this);
    }
    ~Timer() override {
        if (owner_ != nullptr)
            std::erase(owner_->timers_, this);
    }
    void start(int intervalMs) override {
        // Intervals are clamped to at least 1 ms, so start(0) is due one tick later and a
        // repeating timer always moves forward.
        interval_ = std::max(intervalMs, 1);
        due_ = (owner_ != nullptr ? owner_->now_ : 0) + interval_;
        active_ = true;
    }
    void stop() override { active_ = false; }
    bool isActive() const override { return active_; }

    // Called by the owner when the virtual time reached due_.
    void elapse() {
        if (singleShot_)
            active_ = false;
        else
            due_ += interval_;
        fire();
    }

    ManualTimers* owner_;
    bool singleShot_;
    bool active_ = false;
    std::int64_t interval_ = 1;
    std::int64_t due_ = 0;
};

ManualTimers::ManualTimers() = default;

ManualTimers::~ManualTimers() {
    // Timers that outlive the owner must not touch its list in their destructors.
    for (Timer* t : timers_)
        t->owner_ = nullptr;
}

std::unique_ptr<LinkTimer> ManualTimers::createTimer(bool singleShot) {
    return std::make_unique<Timer>(this, singleShot);
}

void ManualTimers::advance(std::int64_t ms) {
    const std::int64_t end = now_ + ms;
    for (;;) {
        // The earliest due timer fires first; a callback may start, stop or destroy timers.
        Timer* next = nullptr;
        for (Timer* t : timers_) {
            // The strict comparison lets the timer listed first win a tie. For example,
            // advance(100) with a repeating 30 ms timer fires it at 30, 60 and 90, then sets the
            // time to 100.
            if (t->active_ && t->due_ <= end && (next == nullptr || t->due_ < next->due_))
                next = t;
        }
        if (next == nullptr)
            break;
        // The current time never moves backwards, even for a timer that was already overdue.
        now_ = std::max(now_, next->due_);
        next->elapse();
    }
    now_ = end;
}

}  // namespace sorvane
