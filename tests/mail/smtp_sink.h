#pragma once
// Loopback peers for the mail tests: a real SMTP server (smtp_sink.py) and sockets that refuse
// or never answer.

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "json_lite.h"
#include "process.h"

namespace mailtest {

struct SinkOptions {
    std::vector<std::string> reject;  ///< recipients refused with 550
    std::string user;                 ///< when set, AUTH is offered and this login accepted
    std::string password;
    bool authRequired = false;    ///< mail without AUTH is refused
    std::string tlsCert, tlsKey;  ///< when set, STARTTLS is offered with this certificate
};

/// Starts the SMTP server on construction and stops it on destruction (or stop()).
class SmtpSink {
public:
    explicit SmtpSink(const SinkOptions& options = {});
    ~SmtpSink();
    SmtpSink(const SmtpSink&) = delete;
    SmtpSink& operator=(const SmtpSink&) = delete;

    bool running() const { return process_.running(); }
    std::uint16_t port() const { return port_; }
    /// Why the server did not start.
    const std::string& error() const { return error_; }
    /// Ends the server and waits for it; afterwards nothing listens on port().
    void stop();
    /// One record per received message, in arrival order (see smtp_sink.py for the fields).
    std::vector<Json> messages() const;

private:
    testsupport::ChildProcess process_;
    std::uint16_t port_ = 0;
    std::string outPath_;
    std::string error_;
};

/// A loopback port on which nothing listens: connecting is refused.
std::uint16_t refusedPort();

/// A listening socket that never accepts: a client connects and then waits for a greeting that
/// never comes.
class SilentListener {
public:
    SilentListener();
    ~SilentListener();
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;
    std::uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

/// A directory of its own under the test temporary directory, removed with its files.
class TempDirectory {
public:
    TempDirectory();
    ~TempDirectory();
    TempDirectory(const TempDirectory&) = delete;
    TempDirectory& operator=(const TempDirectory&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

}  // namespace mailtest
