#pragma once
// Per-socket state of a network logger, and the network engine's I/O objects: the completion
// context run by the worker thread, the listening socket and the pool of connection contexts.
//
// Contexts are owned by the pool for the whole life of the network engine and reused; the free
// list is guarded by NetworkEngine::poolLock, everything else of a context in use by the engine's
// table lock.

#include <asio.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "quenwick/logger_entry.h"

namespace quenwick {

/// Largest request frame the engine sends, and the most one read takes from a socket.
inline constexpr int kSendBufferSize = 1026;
inline constexpr int kReceiveBufferSize = 1024;

struct ConnectionContext {
    explicit ConnectionContext(asio::io_context& io) : socket(io) {}
    ConnectionContext(const ConnectionContext&) = delete;
    ConnectionContext& operator=(const ConnectionContext&) = delete;

    asio::ip::tcp::socket socket;
    bool receiving = false;  ///< a wait for incoming bytes is posted
    bool sending = false;    ///< a send is in progress
    /// The frame going out; empty (and holding no memory) once it has gone. A connection waits
    /// far longer than it sends, so it keeps no buffers of its own between requests: the bytes
    /// that arrive are read into the worker's one receive buffer.
    std::vector<std::uint8_t> sendBuffer;
    std::int32_t bytesToSend = 0;
    std::int32_t bytesSent = 0;
    /// Bumped at every release: a completion that carries an older value belongs to a socket
    /// this context no longer holds and is ignored.
    std::uint32_t generation = 0;
    LoggerEntry* entry = nullptr;  ///< null once released
    ConnectionContext* next = nullptr;

    /// A request built while the previous send was still in progress; sent when that one
    /// completes. At most one is held, a newer request replaces it, so a connection never holds
    /// more than two frames of outgoing bytes.
    std::vector<std::uint8_t> queuedFrame;  ///< empty when none is held
    bool peerClosed = false;                ///< the receive side saw the end of the stream
    bool onFreeList = false;
};

struct ConnectionPool {
    ConnectionPool() = default;
    ConnectionPool(const ConnectionPool&) = delete;
    ConnectionPool& operator=(const ConnectionPool&) = delete;

    /// Reset context from the free list or a new one; null only when allocation fails.
    ConnectionContext* get(std::mutex& poolLock);
    /// Closes the socket, unlinks the entry and returns the context to the free list; a context
    /// already on the list is left alone.
    void release(std::mutex& poolLock, ConnectionContext* context);

    asio::io_context io;
    asio::ip::tcp::acceptor acceptor{io};
    std::atomic<bool> stopWorker{false};
    /// Completed once-per-second checks; lets tests and benchmarks see that a check has run.
    std::atomic<std::uint64_t> checkCount{0};
    /// Wall time the last check took, in microseconds (for the benchmark).
    std::atomic<std::uint64_t> lastCheckMicros{0};
    /// Wall time of every completed check together, in microseconds (for the metrics).
    std::atomic<std::uint64_t> checkMicrosTotal{0};
    /// Connections the server closed (refused at accept, dropped, timed out); peers that closed
    /// first are not counted.
    std::atomic<std::uint64_t> closedByServer{0};
    /// Wake-ups of the accept thread that took no connection and paused instead.
    std::atomic<std::uint64_t> acceptBackoffs{0};
    std::uint32_t lastCheckTick = 0;  ///< worker thread only
    std::thread selfConnectThread;    ///< joined by the accept thread before it ends
    /// The self-connect test has returned; lets tests see that any line of it is written.
    std::atomic<bool> selfConnectEnded{false};

    // Declared after io: contexts hold sockets of io and must go first.
    std::vector<std::unique_ptr<ConnectionContext>> contexts;  ///< guarded by poolLock
    ConnectionContext* freeList = nullptr;                     ///< guarded by poolLock
    int inUse = 0;  ///< contexts handed out and not released; guarded by poolLock
};

}  // namespace quenwick
