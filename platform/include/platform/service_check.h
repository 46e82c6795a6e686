#pragma once
// "Is there a local service named X": a systemd unit file X.service, the name compared without
// case, in one of the unit directories.

#include <string>
#include <vector>

namespace platform {

/// /etc/systemd/system, /lib/systemd/system, /usr/lib/systemd/system.
const std::vector<std::string>& systemdUnitDirectories();

bool serviceExists(const std::string& name,
                   const std::vector<std::string>& directories = systemdUnitDirectories());

}  // namespace platform
