#pragma once
// The real server for the suites that meet it as its users do: a home folder holding a
// Quenwick.ini that points at a test database, quenwickd or `quenwick --headless` started on it,
// its start line awaited, its log read back, and a stop by SIGTERM.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "process.h"
#include "quenwick/server_app.h"

namespace testsupport {

/// A fresh folder under /tmp for one server's home, removed with everything in it at the end.
/// Its path is short on purpose: a serial link made inside it stays within the 31 characters
/// the server takes of a port's name.
class ServerHome {
public:
    explicit ServerHome(const std::string& prefix = "qsv");
    ~ServerHome();
    ServerHome(const ServerHome&) = delete;
    ServerHome& operator=(const ServerHome&) = delete;

    /// Empty when the folder could not be made.
    const std::string& path() const { return path_; }
    std::string file(std::string_view name) const { return path_ + "/" + std::string(name); }

    /// Writes Quenwick.ini afresh: the [DATABASE] section from database (an empty SERVICE, so
    /// no cluster address list is looked up), then more as given ("[SYSTEM]\nNAME=north\n").
    bool writeSettings(const quenwick::DatabaseSettings& database,
                       std::string_view more = {}) const;

private:
    std::string path_;
};

/// The server program running on a home. Its standard output (the event log, one line per
/// entry) and standard error are on pipes unless Options::outputFile says otherwise.
class ServerProcess {
public:
    /// The last line of the start sequence: the engines run from here on.
    static constexpr std::string_view kWorkingLine = "Start working thread...";

    struct Options {
        std::vector<std::string> extraArgs;    ///< after --home, such as "--headless"
        std::vector<std::string> environment;  ///< as ChildProcess::Options::environment
        /// Both outputs written to this file instead, made afresh: for a server that prints
        /// more than a pipe holds while the test waits on something else.
        std::string outputFile;
    };

    ServerProcess();
    ~ServerProcess();
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    /// Starts binary (quenwickd, or quenwick with "--headless") with --home home.
    bool start(const std::string& binary, const ServerHome& home, const Options& options);
    bool start(const std::string& binary, const ServerHome& home);
    /// Starts it and waits for kWorkingLine.
    bool startWorking(const std::string& binary, const ServerHome& home,
                      const Options& options = {},
                      std::chrono::milliseconds limit = std::chrono::seconds(60));

    /// Waits for an output line ending with suffix (pipes only).
    bool waitForLine(std::string_view suffix,
                     std::chrono::milliseconds limit = std::chrono::seconds(60));
    /// Waits until text appears in a line of standard output, or anywhere in the output file.
    bool waitForText(std::string_view text,
                     std::chrono::milliseconds limit = std::chrono::seconds(60));
    /// How many lines read so far end with suffix.
    int linesEndingWith(std::string_view suffix);

    /// Everything the server has written so far (standard output, then standard error), for a
    /// failure's message.
    std::string log();

    void signal(int sig) { process_->signal(sig); }
    /// SIGTERM, then its exit code (-1 when it did not end within limit or died of a signal).
    int stop(std::chrono::milliseconds limit = std::chrono::seconds(30));
    /// Its exit code once it ends by itself.
    int finish(std::chrono::milliseconds limit) { return process_->finish(limit); }
    bool running() const { return process_->running(); }
    ChildProcess& process() { return *process_; }

private:
    std::unique_ptr<ChildProcess> process_;
    std::string outputFile_;
};

}  // namespace testsupport
