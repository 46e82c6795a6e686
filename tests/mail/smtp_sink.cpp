/*
 * Provides loopback peers for the mail tests. SmtpSink runs a Python SMTP server script as a child
 * process, with a command line built from SinkOptions. It learns the server's port from the first
 * line the script prints and later reads the JSON lines it writes to an output file of its own;
 * closing the child's standard input ends the server. refusedPort and SilentListener bind a
 * loopback socket to a port the kernel picks: the first closes it again, and the second listens
 * without ever accepting. TempDirectory creates a private directory and removes it afterwards.
 */
#include "smtp_sink.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace mailtest {
namespace {

// Binding to port 0 lets the kernel pick a free port, which getsockname reads back; the result is
// the socket, or -1 with port left unchanged.
int boundLoopbackSocket(std::uint16_t& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(fd);
        return -1;
    }
    port = ntohs(address.sin_port);
    return fd;
}

}  // namespace

TempDirectory::TempDirectory() {
    std::string pattern = testing::TempDir() + "quenwick-mail-XXXXXX";
    // mkdtemp fills in the XXXXXX; if it fails, path_ stays empty and the destructor removes
    // nothing.
    if (::mkdtemp(pattern.data()) != nullptr)
        path_ = pattern;
}

TempDirectory::~TempDirectory() {
    std::error_code ignored;
    if (!path_.empty())
        std::filesystem::remove_all(path_, ignored);
}

SmtpSink::SmtpSink(const SinkOptions& options) {
    // The process id plus a counter for this process keep each sink's output file distinct, and
    // removing any leftover file means messages() sees only this run.
    static int serial = 0;
    outPath_ = testing::TempDir() + "quenwick-smtp-" + std::to_string(::getpid()) + "-" +
               std::to_string(++serial) + ".jsonl";
    std::filesystem::remove(outPath_);

    std::vector<std::string> args = {SMTP_SINK_SCRIPT, "--out", outPath_};
    for (const std::string& address : options.reject) {
        args.insert(args.end(), {"--reject", address});
    }
    if (!options.user.empty()) {
        args.insert(args.end(), {"--user", options.user, "--password", options.password});
        if (options.authRequired)
            args.push_back("--auth-required");
    }
    if (!options.tlsCert.empty()) {
        args.insert(args.end(), {"--tls-cert", options.tlsCert, "--tls-key", options.tlsKey});
    }

    testsupport::ChildProcess::Options pipes;
    // A piped standard input is what lets stop() end the server by closing it.
    pipes.pipeInput = true;
    if (!process_.start("/usr/bin/python3", args, pipes)) {
        error_ = "cannot start /usr/bin/python3";
        return;
    }
    // The first line is the port; end of output before it means the server did not start.
    const auto line = process_.nextLine(std::chrono::seconds(30));
    // A missing line becomes an empty string, and atoi of that, or of non-numeric text, gives 0,
    // which marks the failure.
    port_ = static_cast<std::uint16_t>(std::atoi(line.value_or("").c_str()));
    if (port_ == 0) {
        error_ = "the SMTP sink did not start (is python3-aiosmtpd installed?)";
        stop();
    }
}

SmtpSink::~SmtpSink() {
    stop();
    std::filesystem::remove(outPath_);
}

void SmtpSink::stop() {
    // Closing its standard input ends the server.
    process_.closeInput();
    if (process_.running())
        process_.finish(std::chrono::seconds(30));
}

// A missing file gives an empty vector, and a line that does not parse gives a Null record.
std::vector<Json> SmtpSink::messages() const {
    std::vector<Json> records;
    std::ifstream file(outPath_);
    std::string line;
    while (std::getline(file, line)) {
        if (!line.empty())
            records.push_back(Json::parse(line));
    }
    return records;
}

std::uint16_t refusedPort() {
    std::uint16_t port = 0;
    const int fd = boundLoopbackSocket(port);
    if (fd >= 0)
        ::close(fd);
    return port;
}

SilentListener::SilentListener() {
    fd_ = boundLoopbackSocket(port_);
    // The backlog lets the kernel complete connections, but nothing ever accepts them; if listen
    // fails, port_ is set to 0.
    if (fd_ >= 0 && ::listen(fd_, 4) != 0) {
        ::close(fd_);
        fd_ = -1;
        port_ = 0;
    }
}

SilentListener::~SilentListener() {
    if (fd_ >= 0)
        ::close(fd_);
}

}  // namespace mailtest
