#pragma once
// loggersim for the test suites: a fleet of simulated loggers on a pseudo-terminal bus or as
// TCP clients of a server on loopback, started as a child process and ready once it has said
// what it serves.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "process.h"

namespace testsupport {

/// One loggersim process. Serial numbers are ten characters, or "hex:" and twenty hex digits
/// for bytes that are not text; every other option (--records, --model, --refuse, --silent,
/// --reconnect-ms, ...) is passed on as given. A simulator still running when the object goes
/// away is stopped, so a failed test leaves no pty link behind.
class Simulator {
public:
    /// Bound for the ready line; only a simulator that failed to start waits it out.
    static constexpr std::chrono::seconds kReadyLimit{10};

    Simulator();
    ~Simulator();
    Simulator(const Simulator&) = delete;
    Simulator& operator=(const Simulator&) = delete;

    /// Loggers on a bus behind the symbolic link `link` (made by loggersim, removed on exit).
    bool startSerial(const std::string& link, const std::vector<std::string>& serials,
                     const std::vector<std::string>& options = {});
    /// Network loggers, one connection each, to address ("127.0.0.1:port").
    bool startTcp(const std::string& address, const std::vector<std::string>& serials,
                  const std::vector<std::string>& options = {});

    /// Whether the last start printed its ready line ("... serving SN ...").
    bool ready() const { return ready_; }
    bool running() const { return process_->running(); }
    /// The link given to startSerial.
    const std::string& link() const { return link_; }
    /// The pseudo-terminal behind the link, as the ready line named it.
    const std::string& ptyPath() const { return ptyPath_; }

    /// The next line loggersim prints after its ready line (a request it answered, a retry).
    std::optional<std::string> nextLine(std::chrono::milliseconds limit = kReadyLimit);
    /// Every line printed so far, the ready line first, without waiting for more.
    const std::vector<std::string>& log();

    /// Its further lines are dropped unread (for a simulator nobody listens to: it logs every
    /// request and would otherwise stall on a full pipe).
    void discardOutput() { process_->discardOutput(); }

    /// SIGTERM, then its exit code (-1 when it had to be killed or was not running).
    int stop(std::chrono::milliseconds limit = kReadyLimit);
    /// The process itself, for signals and its standard error.
    ChildProcess& process() { return *process_; }

private:
    bool start(const std::vector<std::string>& args);

    std::unique_ptr<ChildProcess> process_;
    std::string link_, ptyPath_;
    bool ready_ = false;
};

/// A link path in the temporary folder that no other test process uses (its pid and a count).
std::string freshLinkPath(const std::string& prefix);

}  // namespace testsupport
