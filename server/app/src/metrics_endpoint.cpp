#include <httplib.h>
#include <sys/socket.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

#include "quenwick/metrics.h"
#include "quenwick/server.h"

namespace quenwick {

namespace {

// A scraper asks every few seconds; two threads keep one stuck client from blocking the next.
constexpr std::size_t kServingThreads = 2;
constexpr const char* kContentType = "text/plain; version=0.0.4; charset=utf-8";

std::string shown(const MetricsAddress& address) {
    const bool v6 = address.host.find(':') != std::string::npos;
    return (v6 ? "[" + address.host + "]" : address.host) + ":" + std::to_string(address.port);
}

}  // namespace

struct MetricsEndpoint::Impl {
    httplib::Server server;
    std::thread thread;
    std::atomic<bool> ended{false};
    std::uint16_t port = 0;
};

MetricsEndpoint::MetricsEndpoint() = default;

MetricsEndpoint::~MetricsEndpoint() {
    stop();
}

std::string MetricsEndpoint::start(const MetricsAddress& address,
                                   std::function<std::string()> render) {
    stop();
    auto impl = std::make_unique<Impl>();
    httplib::Server& s = impl->server;
    s.new_task_queue = [] { return new httplib::ThreadPool(kServingThreads); };
    s.set_read_timeout(5, 0);
    s.set_write_timeout(5, 0);
    s.set_payload_max_length(4096);
    // Address reuse for a quick restart, but not port sharing: a port that another process
    // holds is a failure to report, not a port to listen on beside it.
    s.set_socket_options([](socket_t sock) {
        int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    s.Get("/metrics", [render](const httplib::Request&, httplib::Response& res) {
        res.set_content(render(), kContentType);
    });
    int port = address.port;
    if (port == 0)
        port = s.bind_to_any_port(address.host);
    else if (!s.bind_to_port(address.host, port))
        port = -1;
    if (port <= 0)
        return "cannot listen on " + shown(address);
    impl->port = static_cast<std::uint16_t>(port);
    impl->thread = std::thread([&i = *impl] {
        i.server.listen_after_bind();
        i.ended = true;
    });
    impl_ = std::move(impl);
    return {};
}

void MetricsEndpoint::stop() {
    if (!impl_)
        return;
    // A stop that comes before the serving loop has begun would be lost: the loop would then
    // start and never end.
    while (!impl_->server.is_running() && !impl_->ended.load())
        std::this_thread::yield();
    impl_->server.stop();
    if (impl_->thread.joinable())
        impl_->thread.join();
    impl_.reset();
}

bool MetricsEndpoint::running() const {
    return impl_ != nullptr;
}

std::uint16_t MetricsEndpoint::port() const {
    return impl_ ? impl_->port : 0;
}

void startMetricsEndpoint(Server& server) {
    ServerApp& app = server.app;
    if (app.metricsListen.empty())
        return;
    const std::optional<MetricsAddress> address = parseMetricsAddress(app.metricsListen);
    if (!address) {
        app.log.appendFormat(COLOR_FAILURE, LOG_SYSTEM,
                             "Metrics: LISTEN of section METRICS is not host:port: %s",
                             app.metricsListen.c_str());
        return;
    }
    // Scrapes may overlap; each starts from the figures the one before could read.
    struct Last {
        std::mutex lock;
        MetricsSnapshot snapshot;
    };
    auto last = std::make_shared<Last>();
    const std::string error = server.metrics.start(*address, [&server, last] {
        std::lock_guard lock(last->lock);
        last->snapshot = readMetrics(server, last->snapshot);
        return renderMetrics(last->snapshot);
    });
    if (!error.empty()) {
        app.log.appendFormat(COLOR_FAILURE, LOG_SYSTEM, "Metrics: %s!", error.c_str());
        return;
    }
    app.log.appendFormat(COLOR_PROGRESS, LOG_SYSTEM, "Metrics: listening on %s.",
                         shown(MetricsAddress{address->host, server.metrics.port()}).c_str());
}

}  // namespace quenwick
