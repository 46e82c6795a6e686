#pragma once
// quenwickd's messages to the service manager: ready once the start sequence has run, a watchdog
// ping from every supervision tick, its state as a status line, and stopping. Nothing is sent
// unless the manager asked for it (NOTIFY_SOCKET set), so the program runs the same by hand.

#include <cstdint>
#include <string>

namespace quenwick {

class ServiceNotifier {
public:
    /// A status line, sent only when it differs from the last one sent.
    void status(const std::string& text);
    /// READY=1 together with the status line.
    void ready(const std::string& text);
    void watchdog();
    /// The watchdog interval the manager asked for, in ms; 0 when it asked for none.
    static std::uint64_t watchdogIntervalMs();
    /// STOPPING=1, once.
    void stopping();

private:
    std::string lastStatus_;
    bool stoppingSent_ = false;
};

}  // namespace quenwick
