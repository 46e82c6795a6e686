#pragma once
// Timers of the link session behind a small factory, so tests move time by hand: the connect
// sequence, the port watch and the time-outs then run in no time.

#include <QObject>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace sorvane {

class LinkTimer {
public:
    virtual ~LinkTimer() = default;
    /// (Re)starts the timer; a repeating timer fires every intervalMs until stopped.
    virtual void start(int intervalMs) = 0;
    virtual void stop() = 0;
    virtual bool isActive() const = 0;
    void setCallback(std::function<void()> onTimeout) { onTimeout_ = std::move(onTimeout); }

protected:
    void fire() {
        if (onTimeout_)
            onTimeout_();
    }

private:
    std::function<void()> onTimeout_;
};

class TimerFactory {
public:
    virtual ~TimerFactory() = default;
    virtual std::unique_ptr<LinkTimer> createTimer(bool singleShot) = 0;
};

/// QTimer-backed timers on the calling thread's event loop.
TimerFactory& qtTimerFactory();

/// Timers that fire only when advance() moves the virtual time past them, in time order.
class ManualTimers final : public TimerFactory {
public:
    ManualTimers();
    ~ManualTimers() override;
    std::unique_ptr<LinkTimer> createTimer(bool singleShot) override;

    /// Moves the virtual time forward by ms, firing every timer that falls due on the way.
    void advance(std::int64_t ms);
    std::int64_t nowMs() const { return now_; }

private:
    class Timer;
    friend class Timer;
    std::int64_t now_ = 0;
    std::vector<Timer*> timers_;
};

}  // namespace sorvane
