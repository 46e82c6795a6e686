#pragma once
// Child processes for the test suites: the server binary, the logger simulator, the SMTP sink
// and command-line tools, each started from its program file with its output on pipes.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace testsupport {

/// One child process. Standard output is read line by line (every line read is kept); standard
/// error and standard input may be pipes too. A child still running when the object goes away
/// is killed and reaped, so a failed test leaves nothing behind.
class ChildProcess {
public:
    struct Options {
        bool captureOutput = true;   ///< standard output on a pipe; otherwise /dev/null
        bool captureErrors = false;  ///< standard error on a pipe; otherwise inherited
        bool pipeInput = false;      ///< standard input on a pipe; otherwise inherited
        /// Standard output and error both written to this file instead, made afresh (for a
        /// child that writes more than a pipe holds while the test waits on something else).
        std::string outputFile;
        /// Changes to the inherited environment: "NAME=value" sets, a bare "NAME" removes.
        std::vector<std::string> environment;
        /// The folder the child starts in; empty keeps this process's.
        std::string workingDirectory;
    };

    ChildProcess() = default;
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    /// Starts program with args (args[0] is the program's own name, filled in here); a name
    /// without a '/' is looked up in PATH.
    bool start(const std::string& program, const std::vector<std::string>& args);
    bool start(const std::string& program, const std::vector<std::string>& args,
               const Options& options);

    bool running() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    void signal(int sig);

    /// The next line of standard output, or nullopt when it ends or limit passes first.
    std::optional<std::string> nextLine(std::chrono::milliseconds limit);
    /// Reads lines until one ends with suffix; false when the output ends or limit passes.
    bool waitForLine(std::string_view suffix, std::chrono::milliseconds limit);
    /// Takes in whatever output is waiting, without waiting for more.
    void readAvailable();
    /// Every line of standard output read so far.
    const std::vector<std::string>& lines() const { return lines_; }
    /// Standard output read so far, byte for byte as written.
    const std::string& output() const { return outputText_; }
    /// Standard error read so far.
    const std::string& errors() const { return errors_; }

    /// From now on standard output is read and dropped in the background, so that a child
    /// which keeps printing (a simulator logging every request) never stalls on a full pipe
    /// while the test reads nothing; lines() keeps what was read before.
    void discardOutput();

    /// Standard input's write end (Options::pipeInput), -1 otherwise.
    int input() const { return input_; }
    void closeInput();

    /// Reads the outputs to their end and reaps the child: its exit code, or -1 when it was
    /// ended by a signal or had not ended within limit (it is then killed).
    int finish(std::chrono::milliseconds limit);
    /// SIGTERM, then finish.
    int stop(std::chrono::milliseconds limit);

private:
    using Clock = std::chrono::steady_clock;
    /// One wait on the open outputs; false when standard output has ended or time is up.
    bool pump(Clock::time_point deadline);
    void reap(bool kill);
    void joinDrain();

    pid_t pid_ = -1;
    int output_ = -1, errorsFd_ = -1, input_ = -1;
    std::string partial_, errors_, outputText_;
    std::vector<std::string> lines_;
    std::size_t next_ = 0;  ///< first line not yet handed out by nextLine / waitForLine
    std::thread drain_;     ///< owns the output's read end after discardOutput
};

/// What a command printed and how it ended.
struct CommandResult {
    int exitCode = -1;   ///< -1 when it could not start or did not exit normally
    std::string output;  ///< standard output, followed by standard error when asked
    std::string errors;  ///< standard error on its own
};

/// Runs program with args to its end; standard error is dropped unless withErrors.
CommandResult runCommand(const std::string& program, const std::vector<std::string>& args,
                         bool withErrors = false,
                         std::chrono::milliseconds limit = std::chrono::seconds(60));
/// The same with a working folder or environment changes (standard error is always taken in,
/// and only into errors).
CommandResult runCommand(const std::string& program, const std::vector<std::string>& args,
                         const ChildProcess::Options& options,
                         std::chrono::milliseconds limit = std::chrono::seconds(60));

/// A loopback TCP port that was free a moment ago (bound by the system's choice, then closed).
std::uint16_t freeLoopbackPort();

}  // namespace testsupport
