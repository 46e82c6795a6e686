#pragma once
// Start at logon: an XDG autostart entry, $XDG_CONFIG_HOME/autostart/Quenwick.desktop (or
// ~/.config/autostart/...), whose Exec= is the server's full path. Failures are silent: the
// caller keeps whatever state the user gave the AutoRun button.

#include <string>

namespace quenwick {

/// Where the entry lives; empty when neither XDG_CONFIG_HOME nor HOME is set.
std::string autostartEntryPath();

/// True when the entry exists and its Exec= path equals executablePath without regard to case.
bool autostartMatches(const std::string& executablePath);

bool writeAutostartEntry(const std::string& executablePath);
bool removeAutostartEntry();

}  // namespace quenwick
