#pragma once
// A TCP relay between the engines and the private MariaDB that a drill can cut: while blocked it
// drops every relayed connection and refuses new ones, as a database that went down would; while
// stalled it also drops them but keeps new ones open without a word, as a host that no longer
// answers does, so that a client waits out its own time-out.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace quenwick::test {

class DbProxy {
public:
    explicit DbProxy(std::uint16_t target) : target_(target) {
        listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof a;
        if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
            ::listen(listen_, 64) == 0 &&
            ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &length) == 0)
            port_ = ntohs(a.sin_port);
        acceptor_ = std::thread([this] { acceptLoop(); });
    }
    ~DbProxy() {
        stop_ = true;
        acceptor_.join();
        ::close(listen_);
        dropAll();
        unblock();
    }
    std::uint16_t port() const { return port_; }

    /// The database is gone: relayed connections break, new ones are closed at once.
    void block() {
        blocked_ = true;
        dropAll();
    }
    /// The database host stops answering: relayed connections break, new ones are taken and then
    /// never answered until unblock, which closes them.
    void stall() {
        stalled_ = true;
        dropAll();
    }
    void unblock() {
        blocked_ = false;
        stalled_ = false;
        std::vector<int> silent;
        {
            std::lock_guard lock(lock_);
            silent.swap(silent_);
        }
        for (int fd : silent)
            ::close(fd);
    }
    /// The next statement "commit" that passes reaches the database, but its reply does not
    /// come back: the relay closes that connection instead.
    void loseReplyToNextCommit() { loseCommitReply_ = true; }
    /// Whether a reply was lost so.
    bool replyLost() const { return replyLost_.load(); }

private:
    struct Link {
        int client = -1, server = -1;
        std::thread pump;
        std::atomic<bool> stop{false};
        bool cutOnReply = false;
    };

    void acceptLoop() {
        while (!stop_) {
            pollfd p{listen_, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0)
                continue;
            const int client = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0)
                continue;
            if (blocked_) {
                ::close(client);
                continue;
            }
            if (stalled_) {
                std::lock_guard lock(lock_);
                silent_.push_back(client);
                continue;
            }
            const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a.sin_port = htons(target_);
            if (::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
                ::close(server);
                ::close(client);
                continue;
            }
            auto link = std::make_unique<Link>();
            link->client = client;
            link->server = server;
            Link* l = link.get();
            l->pump = std::thread([this, l] { pump(*l); });
            std::lock_guard lock(lock_);
            links_.push_back(std::move(link));
        }
    }

    void pump(Link& l) {
        char buffer[16384];
        while (!l.stop) {
            pollfd p[2] = {{l.client, POLLIN, 0}, {l.server, POLLIN, 0}};
            if (::poll(p, 2, 20) <= 0)
                continue;
            for (int i = 0; i < 2; ++i) {
                if (p[i].revents == 0)
                    continue;
                const ssize_t n = ::read(p[i].fd, buffer, sizeof buffer);
                if (n <= 0)
                    return;
                if (i == 0 && loseCommitReply_ &&
                    std::string_view(buffer, static_cast<std::size_t>(n)).find("commit") !=
                        std::string_view::npos) {
                    loseCommitReply_ = false;
                    l.cutOnReply = true;
                }
                if (i == 1 && l.cutOnReply) {
                    // The database has answered the commit, so it holds the rows.
                    replyLost_ = true;
                    ::shutdown(l.client, SHUT_RDWR);
                    ::shutdown(l.server, SHUT_RDWR);
                    return;
                }
                const int to = i == 0 ? l.server : l.client;
                for (ssize_t sent = 0; sent < n;) {
                    const ssize_t w =
                        ::write(to, buffer + sent, static_cast<std::size_t>(n - sent));
                    if (w <= 0)
                        return;
                    sent += w;
                }
            }
        }
    }

    void dropAll() {
        std::vector<std::unique_ptr<Link>> links;
        {
            std::lock_guard lock(lock_);
            links.swap(links_);
        }
        for (auto& l : links) {
            l->stop = true;
            ::shutdown(l->client, SHUT_RDWR);
            ::shutdown(l->server, SHUT_RDWR);
            l->pump.join();
            ::close(l->client);
            ::close(l->server);
        }
    }

    std::uint16_t target_;
    std::uint16_t port_ = 0;
    int listen_ = -1;
    std::atomic<bool> stop_{false};
    std::atomic<bool> blocked_{false};
    std::atomic<bool> loseCommitReply_{false};
    std::atomic<bool> replyLost_{false};
    std::atomic<bool> stalled_{false};
    std::thread acceptor_;
    std::mutex lock_;
    std::vector<std::unique_ptr<Link>> links_;
    std::vector<int> silent_;  ///< connections taken while stalled, never answered
};

}  // namespace quenwick::test
