#pragma once
// The simulator's command line.

#include <string>
#include <vector>

#include "line.h"
#include "logger_model.h"

namespace loggersim {

enum class Mode { Serial, Tcp };

struct Config {
    Mode mode = Mode::Serial;
    std::string link;  ///< serial: the symlink made to the pty's slave side
    std::string host;  ///< tcp: the server to connect to
    std::string port;
    int reconnectMs = 500;
    /// The longest pause between attempts; below reconnectMs (unset): every pause is
    /// reconnectMs.
    int reconnectMaxMs = -1;
    std::vector<std::string> serialNumbers;
    LoggerOptions logger;  ///< applied to every logger; serialNumber filled per logger
    Faults faults;
};

/// Fills config from the arguments (argv[0] skipped). Returns an error text, empty on success.
std::string parseCommandLine(const std::vector<std::string>& args, Config& config);

extern const char* const kUsage;

}  // namespace loggersim
