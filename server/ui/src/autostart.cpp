/*
 * Manages a per-user desktop autostart entry. The entry's path comes from the XDG config
 * directory. writeAutostartEntry creates the entry with the executable quoted into Exec=,
 * removeAutostartEntry deletes it, and autostartMatches reads it back to check whether its Exec=
 * program names a given executable. quotedExec and execProgram are rough inverses, so a path
 * written by one is recovered by the other. When neither XDG_CONFIG_HOME nor HOME gives a base
 * directory, the path is empty and every other function returns false.
 */
#include "quenwick/autostart.h"

#include <strings.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace quenwick {

namespace {

std::string configHome() {
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    // The XDG rule: a relative value is invalid and is ignored.
    if (xdg != nullptr && xdg[0] == '/')
        return xdg;
    // The fallback is HOME with .config appended: HOME=/home/u gives /home/u/.config. An empty
    // HOME is rejected like an unset one.
    const char* home = std::getenv("HOME");
    if (home != nullptr && home[0] != '\0')
        return std::string(home) + "/.config";
    // An empty result means no base directory; every caller treats it as failure.
    return {};
}

// Exec= takes a command line: quote the path when it holds anything the parser would split on.
std::string quotedExec(const std::string& path) {
    // Paths without spaces, tabs, quotes, backslashes, dollar or backtick are written bare, so
    // /usr/bin/quenwick stays as it is.
    if (path.find_first_of(" \t\"'\\$`") == std::string::npos)
        return path;
    std::string quoted = "\"";
    // Inside double quotes only the four characters that keep a special meaning there get a
    // backslash; /opt/my app/q is just wrapped in quotes, since a space needs no escape.
    for (char c : path) {
        if (c == '"' || c == '`' || c == '$' || c == '\\')
            quoted += '\\';
        quoted += c;
    }
    return quoted + '"';
}

// The program of an Exec= value: its first argument, unquoted.
std::string execProgram(const std::string& value) {
    std::size_t i = value.find_first_not_of(" \t");
    if (i == std::string::npos)
        return {};
    std::string program;
    // A quoted program runs to the next unescaped double quote or to the end of the value; a
    // backslash keeps the character after it, so an escaped quote becomes part of the program.
    if (value[i] == '"') {
        for (++i; i < value.size() && value[i] != '"'; ++i) {
            if (value[i] == '\\' && i + 1 < value.size())
                ++i;
            program += value[i];
        }
        return program;
    }
    // An unquoted program ends at the first space or tab, so arguments after it are dropped.
    std::size_t end = value.find_first_of(" \t", i);
    return value.substr(i, end == std::string::npos ? std::string::npos : end - i);
}

}  // namespace

std::string autostartEntryPath() {
    const std::string base = configHome();
    if (base.empty())
        return {};
    return base + "/autostart/Quenwick.desktop";
}

bool autostartMatches(const std::string& executablePath) {
    const std::string path = autostartEntryPath();
    if (path.empty() || executablePath.empty())
        return false;
    std::ifstream in(path);
    if (!in)
        return false;
    std::string line;
    bool inEntry = false;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        // Only keys inside the [Desktop Entry] group count; any other group header switches
        // matching off until that header appears again.
        if (!line.empty() && line.front() == '[') {
            inEntry = line == "[Desktop Entry]";
            continue;
        }
        if (inEntry && line.rfind("Exec=", 0) == 0) {
            // Only the first Exec= in the group is checked, and strcasecmp ignores ASCII case, so
            // /usr/Bin/q matches /usr/bin/q.
            return ::strcasecmp(execProgram(line.substr(5)).c_str(), executablePath.c_str()) == 0;
        }
    }
    return false;
}

bool writeAutostartEntry(const std::string& executablePath) {
    const std::string path = autostartEntryPath();
    if (path.empty())
        return false;
    std::error_code error;
    // The autostart directory may not exist yet; failing to create it stops before the file is
    // opened.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), error);
    if (error)
        return false;
    std::ofstream out(path, std::ios::trunc);
    if (!out)
        return false;
    out << "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Quenwick\n"
           "Comment=Data logger monitoring server\n"
           "Exec="
        << quotedExec(executablePath)
        << "\n"
           "Icon=quenwick\n"
           "Terminal=false\n"
           "X-GNOME-Autostart-enabled=true\n";
    // Closing flushes the stream, so a write error shows up in the state tested next.
    out.close();
    return static_cast<bool>(out);
}

bool removeAutostartEntry() {
    const std::string path = autostartEntryPath();
    if (path.empty())
        return false;
    std::error_code error;
    // With an error_code, filesystem::remove reports no error when the file is already absent, so
    // removing twice still returns true.
    std::filesystem::remove(path, error);
    return !error;
}

}  // namespace quenwick
