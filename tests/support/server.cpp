/*
 * Sets up and drives the server under test. ServerHome makes a private folder under /tmp, writes
 * Quenwick.ini into it and deletes the folder on destruction. ServerProcess starts the binary with
 * --home on that folder through a ChildProcess and then reads its output either from the pipes or
 * from an output file. Which of the two it reads is fixed by outputFile_ at each start.
 */
#include "server.h"

#include <poll.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

namespace testsupport {

namespace {

// Reads the whole file as bytes each call, so a repeated call sees whatever the server has added
// since.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

ServerHome::ServerHome(const std::string& prefix) {
    std::string pattern = "/tmp/" + prefix + "-XXXXXX";
    // mkdtemp fills in the six X's in place, for example "/tmp/qsv-" plus six characters, fifteen
    // in all; on failure path_ stays empty.
    if (::mkdtemp(pattern.data()) != nullptr)
        path_ = pattern;
}

ServerHome::~ServerHome() {
    // Only a folder that was actually made is removed, and errors while removing it are ignored.
    if (!path_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
}

bool ServerHome::writeSettings(const quenwick::DatabaseSettings& database,
                               std::string_view more) const {
    std::ofstream ini(file("Quenwick.ini"), std::ios::trunc);
    ini << "[DATABASE]\nHOST=" << database.host << "\nPORT=" << database.port
        << "\nUSER=" << database.user << "\nPASSWORD=" << database.password
        << "\nDBNAME=" << database.dbName << "\nSERVICE=\n"
        << more;
    // Reports whether the stream is still good after every field has been handed to it.
    return static_cast<bool>(ini);
}

bool ServerProcess::start(const std::string& binary, const ServerHome& home) {
    return start(binary, home, Options{});
}

bool ServerProcess::start(const std::string& binary, const ServerHome& home,
                          const Options& options) {
    std::vector<std::string> args{"--home", home.path()};
    args.insert(args.end(), options.extraArgs.begin(), options.extraArgs.end());
    ChildProcess::Options childOptions;
    childOptions.captureErrors = true;
    childOptions.environment = options.environment;
    childOptions.outputFile = options.outputFile;
    // Remembered so that waitForText and log read the file, not the pipes, for this run.
    outputFile_ = options.outputFile;
    // A fresh process object: the lines of a run before (a restart) are not this run's.
    process_ = std::make_unique<ChildProcess>();
    return process_->start(binary, args, childOptions);
}

bool ServerProcess::startWorking(const std::string& binary, const ServerHome& home,
                                 const Options& options, std::chrono::milliseconds limit) {
    // Uses waitForText so that the start line is found whether output goes to pipes or to a file.
    return start(binary, home, options) && waitForText(kWorkingLine, limit);
}

bool ServerProcess::waitForLine(std::string_view suffix, std::chrono::milliseconds limit) {
    return process_->waitForLine(suffix, limit);
}

bool ServerProcess::waitForText(std::string_view text, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    if (outputFile_.empty()) {
        while (true) {
            const auto& lines = process_->lines();
            // Scans every line read so far, including ones nextLine has already handed out, then
            // waits for one more line.
            for (const std::string& line : lines) {
                if (line.find(text) != std::string::npos)
                    return true;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            // nextLine returning nullopt means the output ended or time ran out, either of which
            // ends the wait.
            if (left.count() <= 0 || !process_->nextLine(left))
                return false;
        }
    }
    // The file has no reader to wake: look again every little while until the bound.
    while (readFile(outputFile_).find(text) == std::string::npos) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        ::poll(nullptr, 0, 20);
    }
    return true;
}

int ServerProcess::linesEndingWith(std::string_view suffix) {
    process_->readAvailable();
    int n = 0;
    // Counts over all lines kept, not just new ones; with an output file no lines are read and the
    // count stays 0.
    for (const std::string& line : process_->lines())
        n += line.ends_with(suffix) ? 1 : 0;
    return n;
}

std::string ServerProcess::log() {
    if (!outputFile_.empty())
        return readFile(outputFile_);
    process_->readAvailable();
    std::string text;
    for (const std::string& line : process_->lines())
        text += line + "\n";
    // Pipe mode gives standard output lines, then standard error as a whole; file mode gives both
    // as the server wrote them.
    return text + process_->errors();
}

// process_ is never null, so running, stop and log work before the first start.
ServerProcess::ServerProcess() : process_(std::make_unique<ChildProcess>()) {}

ServerProcess::~ServerProcess() = default;

int ServerProcess::stop(std::chrono::milliseconds limit) {
    // Returns -1 when never started or already ended, without sending a signal.
    if (!process_->running())
        return -1;
    return process_->stop(limit);
}

}  // namespace testsupport
