/*
 * Reads and writes the INI settings file: the database, system, SMTP, metrics, network, serial and
 * window sections, each key falling back to the default of its settings struct. loadSettings fills
 * ServerApp at start and writes the DATABASE, SYSTEM and SMTP sections once when the file is
 * missing. Each write function updates one section through rewrite, which loads the whole file,
 * changes its keys and saves it under one process-wide lock. Sections written by different threads
 * therefore all survive. parseHostPort is the shared parser behind the metrics, listen and
 * database address settings.
 */
#include "quenwick/settings.h"

#include <unistd.h>
#include <algorithm>
#include <charconv>

#include <cstdint>
#include <mutex>

#include "platform/ini_file.h"

namespace quenwick {

namespace {

// Sections are written read-modify-write; one writer at a time keeps a write from undoing
// another's.
std::mutex& fileLock() {
    // A function-local static is built on first use, so every thread calling rewrite shares the
    // same lock.
    static std::mutex lock;
    return lock;
}

std::string backslashesAsSlashes(std::string path) {
    for (char& c : path) {
        if (c == '\\')
            c = '/';
    }
    return path;
}

void readDatabase(const platform::IniFile& ini, DatabaseSettings& db) {
    // A default-built struct supplies each key's fallback, keeping the defaults in one place.
    const DatabaseSettings defaults;
    // Room for a list of a cluster's nodes; each entry is held to the usual length on connect.
    db.host = ini.getString("DATABASE", "HOST", defaults.host, 255);
    db.port = static_cast<std::uint16_t>(ini.getInt("DATABASE", "PORT", defaults.port));
    db.user = ini.getString("DATABASE", "USER", defaults.user, 64);
    db.password = ini.getString("DATABASE", "PASSWORD", defaults.password, 64);
    db.dbName = ini.getString("DATABASE", "DBNAME", defaults.dbName, 64);
    db.service = ini.getString("DATABASE", "SERVICE", defaults.service, 64);
}

std::string metricsListenOf(const platform::IniFile& ini) {
    return ini.getString("METRICS", "LISTEN", "", 260);
}

void readEngines(const platform::IniFile& ini, ServerApp& app) {
    app.networkListen = ini.getString("NETWORK", "LISTEN", "", 260);
    // A missing key enables the serial engine; otherwise any non-zero value does.
    app.serialEnabled = ini.getInt("SERIAL", "ENABLED", 1) != 0;
}

void readSystem(const platform::IniFile& ini, SystemSettings& system) {
    const SystemSettings defaults;
    // Any non-zero value counts as on.
    system.timeSync = ini.getInt("SYSTEM", "TIMESYNC", 0) != 0;
    system.pdfPath =
        backslashesAsSlashes(ini.getString("SYSTEM", "PDFPATH", defaults.pdfPath, 260));
    system.internetIp = ini.getString("SYSTEM", "INTERNETIP", defaults.internetIp, 256);
    // Negative sizes and ages are clamped to 0; for example, LOGMAXMB=-5 becomes 0.
    system.logMaxMegabytes = static_cast<std::uint32_t>(
        std::max(0, ini.getInt("SYSTEM", "LOGMAXMB", static_cast<int>(defaults.logMaxMegabytes))));
    system.logMaxDays = static_cast<std::uint32_t>(
        std::max(0, ini.getInt("SYSTEM", "LOGMAXDAYS", static_cast<int>(defaults.logMaxDays))));
    // At least one megabyte: a journal that can hold nothing would drop every held write.
    system.journalMaxMegabytes = static_cast<std::uint32_t>(std::max(
        1, ini.getInt("SYSTEM", "JOURNALMAXMB", static_cast<int>(defaults.journalMaxMegabytes))));
    // A lease of no time would let another server take what this one is sending.
    system.claimLeaseSeconds = static_cast<std::uint32_t>(std::max(
        1, ini.getInt("SYSTEM", "CLAIMLEASE", static_cast<int>(defaults.claimLeaseSeconds))));
}

/// NAME of SYSTEM, else the host name, cut to the width the server tables give it. Blanks around
/// it are no part of a name.
std::string serverNameOf(const platform::IniFile& ini) {
    // Example: "  north-hall\t" gives "north-hall". An empty or all-blank value gives the host
    // name cut to kMaxServerNameBytes.
    std::string name = ini.getString("SYSTEM", "NAME", "", kMaxServerNameBytes + 1);
    const std::size_t first = name.find_first_not_of(" \t");
    if (first == std::string::npos)
        return localHostName().substr(0, kMaxServerNameBytes);
    return name.substr(first, name.find_last_not_of(" \t") + 1 - first);
}

void readSmtp(const platform::IniFile& ini, SmtpSettings& smtp) {
    const SmtpSettings defaults;
    smtp.server = ini.getString("SMTP", "SERVER", defaults.server, 64);
    smtp.port = static_cast<std::uint16_t>(ini.getInt("SMTP", "PORT", defaults.port));
    smtp.account = ini.getString("SMTP", "ACCOUNT", defaults.account, 64);
    smtp.password = ini.getString("SMTP", "PASSWORD", defaults.password, 64);
    smtp.ssl = ini.getInt("SMTP", "SSL", 0) != 0;
}

void putDatabase(platform::IniFile& ini, const DatabaseSettings& db) {
    ini.setString("DATABASE", "HOST", db.host);
    ini.setUnsigned("DATABASE", "PORT", db.port);
    ini.setString("DATABASE", "USER", db.user);
    ini.setString("DATABASE", "PASSWORD", db.password);
    ini.setString("DATABASE", "DBNAME", db.dbName);
    ini.setString("DATABASE", "SERVICE", db.service);
}

void putSystem(platform::IniFile& ini, const SystemSettings& system) {
    ini.setUnsigned("SYSTEM", "TIMESYNC", system.timeSync ? 1 : 0);
    ini.setString("SYSTEM", "PDFPATH", system.pdfPath);
    ini.setString("SYSTEM", "INTERNETIP", system.internetIp);
}

void putSmtp(platform::IniFile& ini, const SmtpSettings& smtp) {
    ini.setString("SMTP", "SERVER", smtp.server);
    ini.setUnsigned("SMTP", "PORT", smtp.port);
    ini.setString("SMTP", "ACCOUNT", smtp.account);
    ini.setString("SMTP", "PASSWORD", smtp.password);
    ini.setUnsigned("SMTP", "SSL", smtp.ssl ? 1 : 0);
}

template <typename Put>
bool rewrite(const std::string& path, Put put) {
    // Loading inside the lock means keys of other sections, written meanwhile by another thread,
    // are read fresh and kept. The result is the success of save.
    std::lock_guard lock(fileLock());
    platform::IniFile ini = platform::IniFile::load(path);
    put(ini);
    return ini.save(path, kSettingsFileMode);
}

}  // namespace

bool loadSettings(ServerApp& app) {
    platform::IniFile ini = platform::IniFile::load(app.paths.settingsPath);
    readDatabase(ini, app.database);
    readSystem(ini, app.system);
    app.serverName = serverNameOf(ini);
    app.metricsListen = metricsListenOf(ini);
    readEngines(ini, app);
    // The megabytes are widened to 64 bits before multiplying: 5000 MB is 5242880000 bytes, beyond
    // the 32-bit range.
    app.log.setRetention(std::uint64_t{app.system.logMaxMegabytes} * 1024 * 1024,
                         app.system.logMaxDays);
    {
        // smtp is read under smtpLock, the lock writeSmtpSection holds, so a concurrent save never
        // sees a half-filled struct.
        std::lock_guard lock(app.smtpLock);
        readSmtp(ini, app.smtp);
    }
    // With a file present nothing is written. Without one, the values just read (all defaults) are
    // saved, so a first start leaves a file to edit; only the DATABASE, SYSTEM and SMTP sections
    // go into it.
    if (ini.exists())
        return true;
    // smtpLock is taken before rewrite takes the file lock, the same order writeSmtpSection uses.
    std::lock_guard lock(app.smtpLock);
    return rewrite(app.paths.settingsPath, [&](platform::IniFile& file) {
        putDatabase(file, app.database);
        putSystem(file, app.system);
        putSmtp(file, app.smtp);
    });
}

// Reads the DATABASE section alone, without a ServerApp; missing keys give the defaults.
DatabaseSettings readDatabaseSettings(const std::string& settingsPath) {
    DatabaseSettings db;
    readDatabase(platform::IniFile::load(settingsPath), db);
    return db;
}

// Returns the PDF path with slashes, as readSystem produces it.
std::string readPdfPath(const std::string& settingsPath) {
    SystemSettings system;
    readSystem(platform::IniFile::load(settingsPath), system);
    return system.pdfPath;
}

// Accepts "host:port", "[v6]:port", "[v6]", a bare host when defaultPort is given, or a bare port
// when it is not (the host then becomes defaultHost). The port must be 1 to 65535 with no stray
// characters.
std::optional<HostPort> parseHostPort(std::string_view text, std::string_view defaultHost,
                                      std::optional<std::uint16_t> defaultPort) {
    HostPort out;
    std::string_view port;
    // Bracketed form: "[::1]:9100" gives ::1 and 9100. "[::1]" alone needs defaultPort, and
    // anything but ':' after the bracket is refused.
    if (!text.empty() && text.front() == '[') {
        const std::size_t close = text.find(']');
        if (close == std::string_view::npos)
            return std::nullopt;
        out.host = std::string(text.substr(1, close - 1));
        if (close + 1 < text.size()) {
            if (text[close + 1] != ':')
                return std::nullopt;
            port = text.substr(close + 2);
        } else if (!defaultPort) {
            return std::nullopt;
        }
    } else if (const std::size_t colon = text.rfind(':'); colon != std::string_view::npos) {
        // More than one colon without brackets: "fe80::1" is taken whole as the host when
        // defaultPort is given and refused without it.
        if (text.find(':') != colon) {
            // An IPv6 address without brackets: where would the port begin?
            if (!defaultPort)
                return std::nullopt;
            out.host = std::string(text);
        } else {
            out.host = std::string(text.substr(0, colon));
            port = text.substr(colon + 1);
        }
    } else if (defaultPort) {
        // No colon: with defaultPort the text is the host ("db1"); without it the text is the port
        // on defaultHost ("9100").
        out.host = std::string(text);
    } else {
        out.host = std::string(defaultHost);
        port = text;
    }
    // ":80" or "[]:80" leave an empty host and are refused.
    if (out.host.empty())
        return std::nullopt;
    // The default port applies only when no port was written. A trailing colon, as in "db1:",
    // reaches the check below and is refused as empty.
    if (port.empty() && defaultPort && (text.empty() || text.back() != ':')) {
        out.port = *defaultPort;
        return out;
    }
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // from_chars must consume the whole port and give 1 to 65535, so "80x", "0" and "70000" are
    // all refused.
    if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value == 0 ||
        value > 65535)
        return std::nullopt;
    out.port = static_cast<std::uint16_t>(value);
    return out;
}

std::optional<MetricsAddress> parseMetricsAddress(std::string_view text) {
    // A port alone stays on this machine: other hosts reach the figures only when an
    // administrator names an address for them.
    return parseHostPort(text, "127.0.0.1");
}

std::optional<HostPort> parseNetworkListen(std::string_view text) {
    // A port alone listens on every address, as the server does without the setting.
    return parseHostPort(text, "0.0.0.0");
}

// Splits HOST at commas and blanks, and each piece takes PORT when it names no port of its own.
// Example: "db1, db2:5433" with PORT 5432 gives db1:5432 and db2:5433. One bad entry empties the
// whole list, as does an empty HOST.
std::vector<HostPort> databaseAddresses(const DatabaseSettings& settings) {
    std::vector<HostPort> addresses;
    std::string_view rest = settings.host;
    while (!rest.empty()) {
        const std::size_t end = rest.find_first_of(", ");
        const std::string_view entry = rest.substr(0, end);
        // The separator is skipped; ", " leaves an empty piece, which the next check drops.
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (entry.empty())
            continue;
        auto address = parseHostPort(entry, {}, settings.port);
        if (!address)
            return {};
        addresses.push_back(std::move(*address));
    }
    return addresses;
}

std::string readMetricsListen(const std::string& settingsPath) {
    return metricsListenOf(platform::IniFile::load(settingsPath));
}

void applyOnScreenRule(WindowLayout& layout, int screenWidth, int screenHeight) {
    // A stored kSystemChooses position means the system places the window, and nothing is checked.
    if (layout.left == kSystemChooses)
        return;
    // The values are widened to 64 bits so left+width cannot overflow int.
    const std::int64_t left = layout.left, top = layout.top;
    const std::int64_t width = layout.width, height = layout.height;
    // At least 64 pixels must lie on screen in each direction; otherwise all four fields are
    // handed to the system. On a 1920x1080 screen, left 1900 fails (1920 < 1964), and left -1000
    // with width 1000 fails (0 < 64).
    if (left + width < 64 || screenWidth < left + 64 || top + height < 64 ||
        screenHeight < top + 64) {
        layout.left = layout.top = layout.width = layout.height = kSystemChooses;
    }
}

WindowLayout readWindowLayout(const std::string& settingsPath, int screenWidth, int screenHeight) {
    const platform::IniFile ini = platform::IniFile::load(settingsPath);
    WindowLayout layout;
    const WindowLayout defaults;
    layout.left = ini.getInt("WINDOW", "LEFT", defaults.left);
    layout.top = ini.getInt("WINDOW", "TOP", defaults.top);
    layout.width = ini.getInt("WINDOW", "WIDTH", defaults.width);
    layout.height = ini.getInt("WINDOW", "HEIGHT", defaults.height);
    layout.show = ini.getInt("WINDOW", "SHOW", defaults.show);
    // A window stored minimised opens normally.
    if (layout.show == 2)
        layout.show = 1;
    // There are three columns, with keys COLUMNWIDTH0 to COLUMNWIDTH2, each taking its own
    // default.
    for (int i = 0; i < 3; ++i) {
        const std::string key = "COLUMNWIDTH" + std::to_string(i);
        layout.columnWidth[i] = ini.getInt("WINDOW", key.c_str(), defaults.columnWidth[i]);
    }
    applyOnScreenRule(layout, screenWidth, screenHeight);
    return layout;
}

bool writeWindowSection(const std::string& settingsPath, const WindowLayout& layout) {
    // Only WINDOW keys change; everything else in the file is kept as loaded.
    return rewrite(settingsPath, [&](platform::IniFile& ini) {
        ini.setInt("WINDOW", "LEFT", layout.left);
        ini.setInt("WINDOW", "TOP", layout.top);
        ini.setInt("WINDOW", "WIDTH", layout.width);
        ini.setInt("WINDOW", "HEIGHT", layout.height);
        ini.setInt("WINDOW", "SHOW", layout.show);
        for (int i = 0; i < 3; ++i) {
            const std::string key = "COLUMNWIDTH" + std::to_string(i);
            ini.setInt("WINDOW", key.c_str(), layout.columnWidth[i]);
        }
    });
}

bool writeSystemSection(const std::string& settingsPath, const SystemSettings& system) {
    // putSystem writes only TIMESYNC, PDFPATH and INTERNETIP, so the log, journal and lease limits
    // and NAME stay as they are in the file.
    return rewrite(settingsPath, [&](platform::IniFile& ini) { putSystem(ini, system); });
}

bool writeSmtpSection(ServerApp& app) {
    // The lock is held across the whole rewrite so app.smtp cannot change while its keys are
    // written.
    std::lock_guard lock(app.smtpLock);
    return rewrite(app.paths.settingsPath, [&](platform::IniFile& ini) { putSmtp(ini, app.smtp); });
}

}  // namespace quenwick
