/*
 * Starts a program with posix_spawnp, wiring its standard output, error and input to pipes, a file
 * or /dev/null, then reads its output in the test's thread and keeps every line.
 * ChildProcess::pump is the single read step: nextLine, waitForLine, readAvailable and finish all
 * loop on it, and lines_, partial_, outputText_ and errors_ are filled only there. A background
 * thread takes over the output pipe after discardOutput, and reaping always joins it. runCommand
 * wraps one start-and-finish run, and freeLoopbackPort asks the kernel for an unused port.
 */
#include "process.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

extern char** environ;

namespace testsupport {

namespace {

// Leaves fd at -1 so closing twice is harmless and every "fd >= 0" test elsewhere reads it as
// closed.
void closeFd(int& fd) {
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

/// This process's environment with the changes applied ("NAME=value" sets, "NAME" removes).
std::vector<std::string> environmentWith(const std::vector<std::string>& changes) {
    // An entry with no '=' gives its whole text as its name, so a bare "NAME" change matches
    // "NAME=..." entries.
    auto nameOf = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
    std::vector<std::string> out;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        const bool changed = std::any_of(changes.begin(), changes.end(),
                                         [&](const auto& c) { return nameOf(c) == nameOf(entry); });
        // For example, with PATH=/bin and HOME=/h inherited and changes {"HOME", "LANG=C"}, HOME
        // is dropped here and LANG=C added below, giving PATH=/bin, LANG=C.
        if (!changed)
            out.push_back(entry);
    }
    for (const std::string& c : changes) {
        if (c.find('=') != std::string::npos)
            out.push_back(c);
    }
    return out;
}

}  // namespace

ChildProcess::~ChildProcess() {
    // Kill before joining: the drain thread ends only when the child's side of the pipe closes.
    if (pid_ > 0)
        reap(true);
    joinDrain();
    closeFd(output_);
    closeFd(errorsFd_);
    closeFd(input_);
}

bool ChildProcess::start(const std::string& program, const std::vector<std::string>& args) {
    return start(program, args, Options{});
}

bool ChildProcess::start(const std::string& program, const std::vector<std::string>& args,
                         const Options& options) {
    if (pid_ > 0)
        return false;
    // All ends are created with O_CLOEXEC so no stray copy reaches the child; the dup2 actions
    // give the child its own non-close-on-exec copies on 0, 1 and 2.
    int out[2] = {-1, -1}, err[2] = {-1, -1}, in[2] = {-1, -1};
    auto closeAll = [&] {
        for (int* pair : {out, err, in}) {
            closeFd(pair[0]);
            closeFd(pair[1]);
        }
    };
    const bool toFile = !options.outputFile.empty();
    // No pipes are made for output or errors when a file is set, so output_ and errorsFd_ stay -1
    // and pump has nothing to wait on.
    if ((!toFile && options.captureOutput && ::pipe2(out, O_CLOEXEC) != 0) ||
        (!toFile && options.captureErrors && ::pipe2(err, O_CLOEXEC) != 0) ||
        (options.pipeInput && ::pipe2(in, O_CLOEXEC) != 0)) {
        closeAll();
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!options.outputFile.empty()) {
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, options.outputFile.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // Standard error is pointed at the same open file, so both outputs interleave there in
        // write order.
        posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    } else {
        if (options.captureOutput)
            posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        else
            posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        if (options.captureErrors)
            posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    }
    if (options.pipeInput)
        posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    if (!options.workingDirectory.empty())
        posix_spawn_file_actions_addchdir_np(&actions, options.workingDirectory.c_str());

    std::vector<std::string> all{program};
    all.insert(all.end(), args.begin(), args.end());
    // argv points into the strings of all, which must not change size until posix_spawnp has run.
    std::vector<char*> argv;
    for (std::string& a : all)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> environment;
    std::vector<char*> envp;
    if (!options.environment.empty()) {
        environment = environmentWith(options.environment);
        for (std::string& e : environment)
            envp.push_back(e.data());
        envp.push_back(nullptr);
    }
    pid_t pid = -1;
    const int spawned = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(),
                                     envp.empty() ? environ : envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // The parent drops the child's ends right after spawning; otherwise its own write end would
    // stay open and reading would never reach end of file once the child exits.
    closeFd(out[1]);
    closeFd(err[1]);
    closeFd(in[0]);
    if (spawned != 0) {
        closeAll();
        return false;
    }
    pid_ = pid;
    output_ = out[0];
    errorsFd_ = err[0];
    input_ = in[1];
    return true;
}

void ChildProcess::signal(int sig) {
    if (pid_ > 0)
        ::kill(pid_, sig);
}

void ChildProcess::discardOutput() {
    if (output_ < 0 || drain_.joinable())
        return;
    // The descriptor is moved out of output_, so pump stops polling it and only the thread reads
    // it, until the child closes its output.
    drain_ = std::thread([fd = std::exchange(output_, -1)] {
        char buffer[4096];
        while (::read(fd, buffer, sizeof buffer) > 0) {
        }
        ::close(fd);
    });
}

void ChildProcess::joinDrain() {
    // The child is gone, so its end of the pipe is closed and the reader sees the end.
    if (drain_.joinable())
        drain_.join();
}

void ChildProcess::closeInput() {
    closeFd(input_);
}

bool ChildProcess::pump(Clock::time_point deadline) {
    // Both pipes closed (or never made, as with an output file) means there is nothing left to
    // read.
    if (output_ < 0 && errorsFd_ < 0)
        return false;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left < 0)
        return false;
    // poll skips entries whose descriptor is negative, so a closed pipe can stay in the array.
    pollfd fds[2] = {{output_, POLLIN, 0}, {errorsFd_, POLLIN, 0}};
    if (::poll(fds, 2, static_cast<int>(left)) <= 0)
        return false;
    char buffer[4096];
    if (fds[1].revents != 0) {
        const ssize_t n = ::read(errorsFd_, buffer, sizeof buffer);
        if (n > 0)
            errors_.append(buffer, static_cast<std::size_t>(n));
        else
            closeFd(errorsFd_);
    }
    if (fds[0].revents != 0) {
        const ssize_t n = ::read(output_, buffer, sizeof buffer);
        if (n <= 0) {
            closeFd(output_);
            if (!partial_.empty())
                lines_.push_back(std::exchange(partial_, {}));
            // Output has ended; report true while standard error is still open so finish keeps
            // draining it.
            return errorsFd_ >= 0;
        }
        partial_.append(buffer, static_cast<std::size_t>(n));
        outputText_.append(buffer, static_cast<std::size_t>(n));
        // A line can arrive across reads: "ab\ncd" then "e\n" gives "ab", keeps "cd" as partial_,
        // then gives "cde".
        for (std::size_t nl; (nl = partial_.find('\n')) != std::string::npos;) {
            lines_.push_back(partial_.substr(0, nl));
            partial_.erase(0, nl + 1);
        }
    }
    return true;
}

void ChildProcess::readAvailable() {
    while (pump(Clock::now())) {
    }
}

std::optional<std::string> ChildProcess::nextLine(std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (next_ >= lines_.size()) {
        // pump may succeed with no complete line yet (a partial read or error output), so the loop
        // goes on until a line appears or the deadline passes.
        if (!pump(deadline) && next_ >= lines_.size())
            return std::nullopt;
    }
    return lines_[next_++];
}

bool ChildProcess::waitForLine(std::string_view suffix, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (true) {
        for (; next_ < lines_.size(); ++next_) {
            // Lines that do not match are passed over for good: nextLine will not return them
            // later, though lines() still holds them.
            if (lines_[next_].ends_with(suffix)) {
                ++next_;
                return true;
            }
        }
        if (!pump(deadline) && next_ >= lines_.size())
            return false;
    }
}

void ChildProcess::reap(bool kill) {
    // The wait is blocking, so without the kill this waits as long as the child runs.
    if (kill)
        ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    joinDrain();
}

int ChildProcess::finish(std::chrono::milliseconds limit) {
    if (pid_ <= 0)
        return -1;
    const auto deadline = Clock::now() + limit;
    // Reads to the end of both outputs first, so a child blocked on a full pipe can still finish;
    // with no pipes this returns at once.
    while (pump(deadline)) {
    }
    while (true) {
        int status = 0;
        const pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            pid_ = -1;
            joinDrain();
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        if (r < 0 || Clock::now() >= deadline) {
            reap(true);
            return -1;
        }
        ::poll(nullptr, 0, 10);
    }
}

int ChildProcess::stop(std::chrono::milliseconds limit) {
    signal(SIGTERM);
    return finish(limit);
}

CommandResult runCommand(const std::string& program, const std::vector<std::string>& args,
                         bool withErrors, std::chrono::milliseconds limit) {
    // The options overload always captures standard error, so withErrors only decides whether it
    // is appended after standard output.
    CommandResult result = runCommand(program, args, ChildProcess::Options{}, limit);
    if (withErrors)
        result.output += result.errors;
    return result;
}

CommandResult runCommand(const std::string& program, const std::vector<std::string>& args,
                         const ChildProcess::Options& options, std::chrono::milliseconds limit) {
    CommandResult result;
    ChildProcess child;
    ChildProcess::Options taken = options;
    taken.captureOutput = true;
    taken.captureErrors = true;
    taken.outputFile.clear();
    if (!child.start(program, args, taken))
        return result;
    result.exitCode = child.finish(limit);
    // Output is rebuilt from the lines, so a last line with no newline gains one: "a\nb" becomes
    // "a\nb\n".
    for (const std::string& line : child.lines())
        result.output += line + "\n";
    result.errors = child.errors();
    return result;
}

std::uint16_t freeLoopbackPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return 0;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // Port 0 from the zeroed address lets bind pick a free port; getsockname then reads which one
    // it was.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    std::uint16_t port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        port = ntohs(address.sin_port);
    }
    ::close(fd);
    return port;
}

}  // namespace testsupport
