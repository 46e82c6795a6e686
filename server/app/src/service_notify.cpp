#include "service_notify.h"

#include <systemd/sd-daemon.h>

namespace quenwick {

namespace {

// The line carries texts from the database (the serial port's name); a line break in one would
// start another assignment of the message.
std::string oneLine(const std::string& text) {
    std::string line = text;
    for (char& c : line) {
        if (static_cast<unsigned char>(c) < 0x20)
            c = ' ';
    }
    return line;
}

}  // namespace

void ServiceNotifier::status(const std::string& text) {
    if (text == lastStatus_)
        return;
    lastStatus_ = text;
    sd_notify(0, ("STATUS=" + oneLine(text)).c_str());
}

void ServiceNotifier::ready(const std::string& text) {
    lastStatus_ = text;
    sd_notify(0, ("READY=1\nSTATUS=" + oneLine(text)).c_str());
}

void ServiceNotifier::watchdog() {
    sd_notify(0, "WATCHDOG=1");
}

std::uint64_t ServiceNotifier::watchdogIntervalMs() {
    std::uint64_t usec = 0;
    return sd_watchdog_enabled(0, &usec) > 0 ? usec / 1000 : 0;
}

void ServiceNotifier::stopping() {
    if (stoppingSent_)
        return;
    stoppingSent_ = true;
    sd_notify(0, "STOPPING=1\nSTATUS=stopping");
    lastStatus_ = "stopping";
}

}  // namespace quenwick
