#pragma once
// The settings file Quenwick.ini in the program directory. It holds database and mail passwords
// in clear text, so it is always written with mode 0600.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quenwick/server_app.h"

namespace quenwick {

inline constexpr mode_t kSettingsFileMode = 0600;

/// Reads DATABASE, SYSTEM and SMTP into app; when the file does not exist yet, writes those
/// three sections with the values just read. False only when that first write fails.
bool loadSettings(ServerApp& app);

/// Reads only DATABASE, never writing the file: for programs beside the server that share its
/// database (the web console).
DatabaseSettings readDatabaseSettings(const std::string& settingsPath);
/// Reads only the report folder of SYSTEM, as configured, never writing the file (the console
/// serves the server's reports from there).
std::string readPdfPath(const std::string& settingsPath);
/// Where the metrics endpoint listens.
using MetricsAddress = HostPort;

/// "HOST:PORT" or "[IPv6]:PORT". Text without a port is the host when `defaultPort` is given,
/// and the port (on `defaultHost`) otherwise; an IPv6 address without brackets is a host alone.
/// nullopt when it is none of these, the host is empty or the port is not 1..65535.
std::optional<HostPort> parseHostPort(std::string_view text, std::string_view defaultHost,
                                      std::optional<std::uint16_t> defaultPort = std::nullopt);

/// LISTEN of METRICS: "PORT" (loopback), "HOST:PORT" or "[IPv6]:PORT".
std::optional<MetricsAddress> parseMetricsAddress(std::string_view text);

/// LISTEN of NETWORK: "PORT" (every address), "HOST:PORT" or "[IPv6]:PORT".
std::optional<HostPort> parseNetworkListen(std::string_view text);

/// The addresses of DATABASE HOST in the order they are tried; entries are separated by commas
/// or spaces. Empty when an entry is not an address.
std::vector<HostPort> databaseAddresses(const DatabaseSettings& settings);

/// Reads only LISTEN of METRICS, never writing the file (the console reads the server's
/// metrics there); empty when the server has no endpoint.
std::string readMetricsListen(const std::string& settingsPath);

/// Reads WINDOW and applies the on-screen rule for a primary screen of the given size.
WindowLayout readWindowLayout(const std::string& settingsPath, int screenWidth, int screenHeight);

/// Unless left is the system's choice, all four placement values become the system's choice
/// when less than 64 pixels of the window would lie on the screen in either direction.
void applyOnScreenRule(WindowLayout& layout, int screenWidth, int screenHeight);

/// Each writer keeps the other sections of the file as they are.
bool writeWindowSection(const std::string& settingsPath, const WindowLayout& layout);
bool writeSystemSection(const std::string& settingsPath, const SystemSettings& system);
/// Takes app.smtpLock while it reads app.smtp.
bool writeSmtpSection(ServerApp& app);

}  // namespace quenwick
