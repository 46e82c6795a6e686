/*
 * Reports whether a systemd unit file named <name>.service is listed in any of the given
 * directories, comparing names without case. Directories that cannot be opened are skipped, the
 * first match ends the search, and an empty name is never found; only the directory entry is
 * looked at, not the file's contents.
 */
#include "platform/service_check.h"

#include <dirent.h>
#include <strings.h>

namespace platform {

const std::vector<std::string>& systemdUnitDirectories() {
    static const std::vector<std::string> directories = {
        "/etc/systemd/system", "/lib/systemd/system", "/usr/lib/systemd/system"};
    return directories;
}

bool serviceExists(const std::string& name, const std::vector<std::string>& directories) {
    if (name.empty())
        return false;
    const std::string unit = name + ".service";
    for (const std::string& directory : directories) {
        DIR* dir = ::opendir(directory.c_str());
        if (dir == nullptr)
            continue;
        bool found = false;
        while (const dirent* entry = ::readdir(dir)) {
            if (::strcasecmp(entry->d_name, unit.c_str()) == 0) {
                found = true;
                break;
            }
        }
        ::closedir(dir);
        if (found)
            return true;
    }
    return false;
}

}  // namespace platform
