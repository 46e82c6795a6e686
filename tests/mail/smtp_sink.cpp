#include "smtp_sink.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

extern char** environ;

namespace mailtest {
namespace {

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
    if (::mkdtemp(pattern.data()) != nullptr)
        path_ = pattern;
}

TempDirectory::~TempDirectory() {
    std::error_code ignored;
    if (!path_.empty())
        std::filesystem::remove_all(path_, ignored);
}

SmtpSink::SmtpSink(const SinkOptions& options) {
    static int serial = 0;
    outPath_ = testing::TempDir() + "quenwick-smtp-" + std::to_string(::getpid()) + "-" +
               std::to_string(++serial) + ".jsonl";
    std::filesystem::remove(outPath_);

    std::vector<std::string> args = {"/usr/bin/python3", SMTP_SINK_SCRIPT, "--out", outPath_};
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
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0)
        return;
    if (::pipe2(out, O_CLOEXEC) != 0) {
        ::close(in[0]);
        ::close(in[1]);
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    if (spawned != 0) {
        ::close(in[1]);
        ::close(out[0]);
        error_ = "cannot start /usr/bin/python3";
        return;
    }
    pid_ = pid;
    input_ = in[1];

    // The first line is the port; end of output before it means the server did not start.
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n')
        line += c;
    ::close(out[0]);
    port_ = static_cast<std::uint16_t>(std::atoi(line.c_str()));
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
    if (input_ >= 0) {
        ::close(input_);
        input_ = -1;
    }
    if (pid_ > 0) {
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }
}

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
