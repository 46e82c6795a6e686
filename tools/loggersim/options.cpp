/*
 * Turns the argument list into a Config. The first word picks the mode, and each later option is
 * checked against its allowed range as it is read. The first problem ends parsing and is returned
 * as text. After the loop, checks that need the whole line run, and in tcp mode the --connect
 * target is copied into the loggers' server settings. kUsage is the text shown with --help and
 * after every error.
 */
#include "options.h"

#include <charconv>

namespace loggersim {

const char* const kUsage =
    "usage: loggersim serial --link PATH --sn SN [--sn SN ...] [options]\n"
    "       (SN: ten characters, or hex: and twenty hex digits for any ten bytes)\n"
    "       loggersim tcp --connect HOST:PORT --sn SN [--sn SN ...] [--reconnect-ms N] "
    "[--reconnect-max-ms N] [options]\n"
    "         (a lost connection is tried again after --reconnect-ms; with --reconnect-max-ms\n"
    "         each attempt the server did not use doubles the pause up to that cap, with\n"
    "         jitter, and a connection it used starts over)\n"
    "options: --records N --capacity N --format 1..6 --type 1..5 --work-state W\n"
    "         --battery B --power P --values a,b,c,d --model TEXT --firmware TEXT --name TEXT\n"
    "         --drift-to V (channel 1 walks to V tenths, 10 per current sample)\n"
    "         --records-per-package N (1..255; default: as many as fill 512 bytes)\n"
    "faults:  --silent --silent-after N (answer N requests, then none) --refuse CODE[,CODE...]\n"
    "         --slow-us N --noise N (random bytes before each response) --bad-checksum (every\n"
    "         response) --bad-checksum-at N[,N...] (only those responses, counted from 1)\n";

namespace {

// Accepts decimal, or hexadecimal after "0x" or "0X". from_chars must use up every character, and
// the range is inclusive. For example, "0x1F" gives 31. "-0x10" and "+5" fail, and so does a bare
// "0x", because nothing is left to parse.
bool parseInt(const std::string& text, long long low, long long high, long long& out) {
    int base = 10;
    std::string_view digits = text;
    if (digits.starts_with("0x") || digits.starts_with("0X")) {
        base = 16;
        digits.remove_prefix(2);
    }
    long long value = 0;
    const auto [end, ec] =
        std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
    if (ec != std::errc{} || end != digits.data() + digits.size() || digits.empty())
        return false;
    if (value < low || value > high)
        return false;
    out = value;
    return true;
}

// Always returns at least one part: "" gives {""} and "1,,2" gives {"1", "", "2"}. The empty parts
// then fail parseInt. At the last part comma is npos, so substr takes the rest.
std::vector<std::string> splitCommas(const std::string& text) {
    std::vector<std::string> parts;
    std::size_t from = 0;
    for (;;) {
        const std::size_t comma = text.find(',', from);
        parts.push_back(text.substr(from, comma - from));
        if (comma == std::string::npos)
            return parts;
        from = comma + 1;
    }
}

// "host:port", "[v6]:port".
bool splitHostPort(const std::string& text, std::string& host, std::string& port) {
    std::size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == text.size())
        return false;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    long long n = 0;
    return parseInt(port, 1, 65535, n);
}

}  // namespace

// A repeated option overrides the earlier one, except --sn, --refuse and --bad-checksum-at, which
// add to what is there.
std::string parseCommandLine(const std::vector<std::string>& args, Config& config) {
    if (args.empty())
        return "missing mode (serial or tcp)";
    if (args[0] == "serial") {
        config.mode = Mode::Serial;
    } else if (args[0] == "tcp") {
        config.mode = Mode::Tcp;
    } else {
        return "unknown mode: " + args[0];
    }
    LoggerOptions& logger = config.logger;
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& opt = args[i];
        // Flags without a value first.
        if (opt == "--silent") {
            config.faults.silent = true;
            continue;
        }
        if (opt == "--bad-checksum") {
            config.faults.badChecksum = true;
            continue;
        }
        // Every option other than the two flags takes the next argument as its value, even one
        // beginning with "--".
        if (i + 1 >= args.size())
            return "missing value for " + opt;
        const std::string& value = args[++i];
        long long n = 0;
        // Stores the parsed number in n, which each branch then reads.
        auto number = [&](long long low, long long high) { return parseInt(value, low, high, n); };
        const std::string bad = "bad value for " + opt + ": " + value;
        if (opt == "--link") {
            config.link = value;
        } else if (opt == "--connect") {
            if (!splitHostPort(value, config.host, config.port))
                return bad;
        } else if (opt == "--sn") {
            // "hex:" and twenty hex digits gives any ten bytes, NULs and bytes that are not
            // text included, as a logger's memory can hold them.
            std::string serial = value;
            // Each pair of digits after "hex:" becomes one byte, so "hex:" and twenty digits give
            // ten bytes. The loop skips a lone trailing digit, so odd lengths are rejected after
            // it. The "0x" prefix makes each pair parse as hex, and a pair such as "-1" fails.
            if (value.starts_with("hex:")) {
                serial.clear();
                for (std::size_t at = 4; at + 1 < value.size(); at += 2) {
                    long long byte = 0;
                    if (!parseInt("0x" + value.substr(at, 2), 0, 255, byte))
                        return bad;
                    serial.push_back(static_cast<char>(byte));
                }
                if (value.size() % 2 != 0)
                    return bad;
            }
            // Plain text and hex forms both must come to exactly protocol::kSerialLength bytes.
            if (serial.size() != protocol::kSerialLength)
                return bad + " (ten characters, or hex: and twenty hex digits)";
            config.serialNumbers.push_back(serial);
        } else if (opt == "--reconnect-ms") {
            if (!number(0, 600000))
                return bad;
            config.reconnectMs = static_cast<int>(n);
        } else if (opt == "--reconnect-max-ms") {
            if (!number(0, 3600000))
                return bad;
            config.reconnectMaxMs = static_cast<int>(n);
        } else if (opt == "--records") {
            if (!number(0, 1000000))
                return bad;
            logger.records = static_cast<int>(n);
        } else if (opt == "--capacity") {
            if (!number(0, 1000000))
                return bad;
            logger.capacity = static_cast<int>(n);
        } else if (opt == "--format") {
            if (!number(1, 6))
                return bad;
            logger.recordFormat = static_cast<int>(n);
        } else if (opt == "--type") {
            if (!number(1, 5))
                return bad;
            logger.loggerType = static_cast<std::uint8_t>(n);
        } else if (opt == "--work-state") {
            if (!number(0, 255))
                return bad;
            logger.workState = static_cast<std::uint8_t>(n);
        } else if (opt == "--battery") {
            if (!number(0, 255))
                return bad;
            logger.battery = static_cast<std::uint8_t>(n);
        } else if (opt == "--power") {
            if (!number(0, 255))
                return bad;
            logger.power = static_cast<std::uint8_t>(n);
        } else if (opt == "--values") {
            // One to four channels. Channels not given stay 0, so "235,600" gives {235, 600, 0,
            // 0}.
            const auto parts = splitCommas(value);
            if (parts.empty() || parts.size() > 4)
                return bad;
            std::array<std::int32_t, 4> values{};
            for (std::size_t k = 0; k < parts.size(); ++k) {
                if (!parseInt(parts[k], INT32_MIN, INT32_MAX, n))
                    return bad;
                values[k] = static_cast<std::int32_t>(n);
            }
            logger.values = values;
        } else if (opt == "--drift-to") {
            // Limited to the 16-bit signed range.
            if (!number(INT16_MIN, INT16_MAX))
                return bad;
            logger.driftTo = static_cast<std::int32_t>(n);
        } else if (opt == "--model") {
            logger.model = value;
        } else if (opt == "--firmware") {
            logger.firmware = value;
        } else if (opt == "--name") {
            logger.name = value;
        } else if (opt == "--refuse") {
            // Codes go into a set, so a repeated code changes nothing.
            for (const auto& part : splitCommas(value)) {
                if (!parseInt(part, 0, 255, n))
                    return bad;
                logger.refused.insert(static_cast<std::uint8_t>(n));
            }
        } else if (opt == "--records-per-package") {
            if (!number(1, 255))
                return bad;
            logger.recordsPerPackage = static_cast<int>(n);
        } else if (opt == "--silent-after") {
            if (!number(0, INT32_MAX))
                return bad;
            config.faults.silentAfter = static_cast<int>(n);
        } else if (opt == "--bad-checksum-at") {
            // Response numbers count from 1, so 0 is rejected.
            for (const auto& part : splitCommas(value)) {
                if (!parseInt(part, 1, INT32_MAX, n))
                    return bad;
                config.faults.badChecksumAt.insert(static_cast<int>(n));
            }
        } else if (opt == "--slow-us") {
            if (!number(0, 10000000))
                return bad;
            config.faults.slowMicros = static_cast<int>(n);
        } else if (opt == "--noise") {
            if (!number(0, 4096))
                return bad;
            config.faults.noise = static_cast<int>(n);
        } else {
            return "unknown option: " + opt;
        }
    }
    // These checks run after the loop, so options can come in any order.
    if (config.serialNumbers.empty())
        return "at least one --sn is needed";
    if (config.mode == Mode::Serial && config.link.empty())
        return "serial mode needs --link";
    if (config.mode == Mode::Tcp && config.host.empty())
        return "tcp mode needs --connect";
    // The default of -1 means unset and skips this check.
    if (config.reconnectMaxMs >= 0 && config.reconnectMaxMs < config.reconnectMs)
        return "--reconnect-max-ms is below --reconnect-ms";
    // Only in tcp mode do the loggers' wireless settings name the server given to --connect.
    // Serial mode keeps the defaults from LoggerOptions.
    if (config.mode == Mode::Tcp) {
        logger.serverAddress = config.host;
        logger.serverPort = config.port;
    }
    return {};
}

}  // namespace loggersim
