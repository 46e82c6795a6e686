/*
 * Runs the logger simulator (LOGGERSIM_BINARY) as a child, either on a serial link or connecting
 * over TCP, passing each serial number as its own "--sn" pair. A start counts as ready only if the
 * first output line, read within kReadyLimit, contains " serving". For serial mode the PTY path is
 * taken from that line. freshLinkPath makes link names distinct across processes and across calls,
 * and the destructor stops any child still running.
 */
#include "simulator.h"

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>

namespace testsupport {

Simulator::Simulator() : process_(std::make_unique<ChildProcess>()) {}

Simulator::~Simulator() {
    stop();
}

bool Simulator::startSerial(const std::string& link, const std::vector<std::string>& serials,
                            const std::vector<std::string>& options) {
    link_ = link;
    std::vector<std::string> args{"serial", "--link", link};
    for (const std::string& sn : serials)
        args.insert(args.end(), {"--sn", sn});
    args.insert(args.end(), options.begin(), options.end());
    if (!start(args))
        return false;
    // "loggersim: serial bus LINK -> PTY serving SN ...": the bus is up once the link exists.
    const std::string& line = process_->lines().front();
    const std::string arrow = link + " -> ";
    const auto at = line.find(arrow);
    if (at == std::string::npos) {
        ready_ = false;
        return false;
    }
    const auto from = at + arrow.size();
    // For "loggersim: serial bus L -> /dev/pts/3 serving SN 1" this takes "/dev/pts/3"; with no
    // space after it, the rest of the line is taken.
    ptyPath_ = line.substr(from, line.find(' ', from) - from);
    return true;
}

bool Simulator::startTcp(const std::string& address, const std::vector<std::string>& serials,
                         const std::vector<std::string>& options) {
    std::vector<std::string> args{"tcp", "--connect", address};
    for (const std::string& sn : serials)
        args.insert(args.end(), {"--sn", sn});
    args.insert(args.end(), options.begin(), options.end());
    return start(args);
}

bool Simulator::start(const std::vector<std::string>& args) {
    // A child still running from an earlier start gets SIGTERM and is reaped before its object is
    // replaced.
    stop();
    ready_ = false;
    ptyPath_.clear();
    // A fresh process object: the lines of an earlier run are not this one's.
    process_ = std::make_unique<ChildProcess>();
    // Standard error stays the test's own, where a refused option shows up.
    if (!process_->start(LOGGERSIM_BINARY, args))
        return false;
    const auto first = process_->nextLine(kReadyLimit);
    // A child that prints something else first, or nothing in time, is reported as not ready.
    ready_ = first.has_value() && first->find(" serving") != std::string::npos;
    return ready_;
}

std::optional<std::string> Simulator::nextLine(std::chrono::milliseconds limit) {
    return process_->nextLine(limit);
}

const std::vector<std::string>& Simulator::log() {
    process_->readAvailable();
    return process_->lines();
}

int Simulator::stop(std::chrono::milliseconds limit) {
    if (!process_->running())
        return -1;
    return process_->stop(limit);
}

std::string freshLinkPath(const std::string& prefix) {
    // The atomic counter gives each call in this process its own number and the process id
    // separates concurrent test runs: prefix "lnk" in process 4242 gives ".../lnk-4242-1", then
    // "-2".
    static std::atomic<int> counter{0};
    return (std::filesystem::temp_directory_path() /
            (prefix + "-" + std::to_string(::getpid()) + "-" + std::to_string(++counter)))
        .string();
}

}  // namespace testsupport
