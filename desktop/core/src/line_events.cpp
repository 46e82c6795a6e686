/*
 * Names and detects modem-line changes. One function turns a LineEvent into the ON_COM_
 * notification name shown to the user. Two overloads compare two snapshots, either event counters
 * or current line levels, and return the events that differ in the fixed order CTS, DSR, RING,
 * RLSD, BREAK.
 */
#include "sorvane/line_events.h"

namespace sorvane {

const char* lineEventNotification(LineEvent event) {
    switch (event) {
        case LineEvent::Cts:
            return "ON_COM_CTS";
        case LineEvent::Dsr:
            return "ON_COM_DSR";
        case LineEvent::Ring:
            return "ON_COM_RING";
        case LineEvent::Rlsd:
            return "ON_COM_RLSD";
        case LineEvent::Break:
            return "ON_COM_BREAK";
    }
    // Reached only for a value outside the five enumerators, such as one cast from an integer.
    return "ON_COM_ERROR";
}

// Any counter difference counts, including a counter that wrapped back to a smaller value.
std::vector<LineEvent> lineEventsBetween(const LineCounters& before, const LineCounters& after) {
    std::vector<LineEvent> events;
    if (after.cts != before.cts)
        events.push_back(LineEvent::Cts);
    if (after.dsr != before.dsr)
        events.push_back(LineEvent::Dsr);
    if (after.ring != before.ring)
        events.push_back(LineEvent::Ring);
    if (after.rlsd != before.rlsd)
        events.push_back(LineEvent::Rlsd);
    if (after.brk != before.brk)
        events.push_back(LineEvent::Break);
    return events;
}

std::vector<LineEvent> lineEventsBetween(const ModemLines& before, const ModemLines& after) {
    std::vector<LineEvent> events;
    if (after.cts != before.cts)
        events.push_back(LineEvent::Cts);
    if (after.dsr != before.dsr)
        events.push_back(LineEvent::Dsr);
    // RING is reported only when the line rises, so a ring ending gives no event; the other lines
    // report both edges.
    if (after.ring && !before.ring)
        events.push_back(LineEvent::Ring);
    if (after.rlsd != before.rlsd)
        events.push_back(LineEvent::Rlsd);
    return events;
}

}  // namespace sorvane
