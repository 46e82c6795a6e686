#pragma once
// The line-state events of a serial port (the monitor shows each as its title) and how they are
// read from what Linux reports: the kernel's per-line change counters, or, where a driver keeps
// none, two readings of the modem lines.

#include <cstdint>
#include <vector>

namespace sorvane {

enum class LineEvent { Cts, Dsr, Ring, Rlsd, Break };

/// "ON_COM_CTS", "ON_COM_DSR", "ON_COM_RING", "ON_COM_RLSD", "ON_COM_BREAK".
const char* lineEventNotification(LineEvent event);

/// Transitions the kernel counted per line since the port opened (TIOCGICOUNT).
struct LineCounters {
    std::uint32_t cts = 0, dsr = 0, ring = 0, rlsd = 0, brk = 0;
};
/// One event per line whose counter moved, in the order CTS, DSR, RING, RLSD, BREAK; a counter
/// that wrapped around counts as moved.
std::vector<LineEvent> lineEventsBetween(const LineCounters& before, const LineCounters& after);

/// The modem input lines as TIOCMGET reads them.
struct ModemLines {
    bool cts = false, dsr = false, ring = false, rlsd = false;
};
/// CTS, DSR and RLSD on any change, RING when the ring indicator comes on. A break cannot be
/// seen this way.
std::vector<LineEvent> lineEventsBetween(const ModemLines& before, const ModemLines& after);

}  // namespace sorvane
