// The real loggersim program on a pseudo-terminal bus and over loopback TCP, read back through
// the protocol library's FrameAssembler.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "protocol/assembler.h"
#include "protocol/frame.h"
#include "simulator.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using SteadyClock = std::chrono::steady_clock;

constexpr int kWaitMs = 5000;  // generous bound for anything that should happen at once

int remainingMs(SteadyClock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

using testsupport::Simulator;

/// One response as the host's assembler saw it.
struct Response {
    bool matched = false;
    bool accepted = false;
    Bytes frame;               ///< accepted frames only
    std::size_t consumed = 0;  ///< bytes fed until the frame completed
    std::string serial() const { return std::string(protocol::DeviceFrame{frame}.serial().text()); }
};

struct CopyDecoder : protocol::FrameDecoder {
    Bytes last;
    void decodeFrame(std::span<const std::uint8_t> frame) override {
        last.assign(frame.begin(), frame.end());
    }
};

/// Reads responses from a descriptor through a fresh FrameAssembler per response, as the hosts
/// do; bytes after a completed frame stay for the next read.
class Reader {
public:
    explicit Reader(int fd) : fd_(fd) {}

    Response next(std::uint8_t code, int timeoutMs = kWaitMs) {
        CopyDecoder decoder;
        protocol::FrameAssembler assembler(&decoder);
        Response r;
        const auto deadline = SteadyClock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            while (!held_.empty()) {
                const std::uint8_t b = held_.front();
                held_.erase(held_.begin());
                ++r.consumed;
                const auto fed = assembler.feed(b, code);
                if (fed.matched) {
                    r.matched = true;
                    r.accepted = fed.accepted;
                    r.frame = decoder.last;
                    return r;
                }
            }
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, remainingMs(deadline)) <= 0)
                return r;
            std::uint8_t buffer[1024];
            const ssize_t n = ::read(fd_, buffer, sizeof buffer);
            if (n <= 0)
                return r;
            held_.insert(held_.end(), buffer, buffer + n);
        }
    }

    /// Everything that arrives within the wait (for lines that must carry no frame).
    Bytes drain(int timeoutMs) {
        Bytes all = std::move(held_);
        held_.clear();
        pollfd p{fd_, POLLIN, 0};
        while (::poll(&p, 1, timeoutMs) > 0) {
            std::uint8_t buffer[1024];
            const ssize_t n = ::read(fd_, buffer, sizeof buffer);
            if (n <= 0)
                break;
            all.insert(all.end(), buffer, buffer + n);
        }
        return all;
    }

private:
    int fd_;
    Bytes held_;
};

Bytes request(std::string_view sn, std::uint8_t code, Bytes payload = {}) {
    Bytes out(protocol::kMaxRequestLength);
    const auto serial =
        sn.empty() ? protocol::SerialNumber::broadcast() : protocol::SerialNumber::fromText(sn);
    out.resize(protocol::buildRequest(out, serial, code, payload));
    return out;
}

bool sendAll(int fd, const Bytes& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const auto& p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

const std::string kA = "SIMBUS000A", kB = "SIMBUS000B", kC = "SIMBUS000C";

// A fresh link name per test, so parallel test processes never share one.
std::string linkPath() {
    return testsupport::freshLinkPath("loggersim");
}

int openLine(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return fd;
    termios tio{};
    ::tcgetattr(fd, &tio);
    ::cfmakeraw(&tio);
    ::tcsetattr(fd, TCSANOW, &tio);
    return fd;
}

class PtyBus : public ::testing::Test {
protected:
    void start(std::vector<std::string> extra = {}) {
        sim_.emplace();
        ASSERT_TRUE(sim_->startSerial(link_, {kA, kB, kC}, extra)) << "no ready line";
        // The ready line names the pseudo-terminal behind the link.
        ASSERT_EQ(std::filesystem::read_symlink(link_).string(), sim_->ptyPath());
        fd_ = openLine(link_);
        ASSERT_GE(fd_, 0);
        reader_.emplace(fd_);
    }
    void TearDown() override {
        if (fd_ >= 0)
            ::close(fd_);
        if (sim_) {
            EXPECT_EQ(sim_->stop(), 0) << "clean exit on SIGTERM";
            EXPECT_FALSE(std::filesystem::is_symlink(link_)) << "link removed";
        }
        std::error_code ignored;
        std::filesystem::remove(link_, ignored);
    }

    std::string link_ = linkPath();
    std::optional<Simulator> sim_;
    std::optional<Reader> reader_;
    int fd_ = -1;
};

// Each expectation also checks that nothing came before the frame: an answer from a logger that
// should have kept quiet would show up as extra bytes consumed.
void expectOnly(Reader& reader, std::uint8_t code, const std::string& serial, std::size_t length) {
    const Response r = reader.next(code);
    ASSERT_TRUE(r.accepted) << "no accepted response " << std::hex << int(code);
    EXPECT_EQ(r.serial(), serial);
    EXPECT_EQ(r.frame.size(), length);
    EXPECT_EQ(r.consumed, length) << "bytes before the awaited frame";
}

TEST_F(PtyBus, OnlyTheAddressedLoggerAnswers) {
    start();
    ASSERT_TRUE(sendAll(fd_, concat({request(kB, 0xA1), request("NOBODY0000", 0xC1),
                                     request(kC, 0xB1), request(kA, 0xA1)})));
    expectOnly(*reader_, 0xA2, kB, 39);
    expectOnly(*reader_, 0xB2, kC, 133);
    expectOnly(*reader_, 0xA2, kA, 39);
}

TEST_F(PtyBus, BroadcastIsAnsweredByTheFirstLogger) {
    start();
    ASSERT_TRUE(sendAll(fd_, concat({request("", 0xA1), request(kC, 0xC1)})));
    expectOnly(*reader_, 0xA2, kA, 39);
    expectOnly(*reader_, 0xC2, kC, 37);
}

TEST_F(PtyBus, RequestWithBadChecksumIsIgnored) {
    start();
    Bytes bad = request(kB, 0xB1);
    bad[15] ^= 0x01;
    ASSERT_TRUE(
        sendAll(fd_, concat({request(kB, 0xA1), bad, Bytes{0x55, 0x01, 0x16}, request(kB, 0xC1)})));
    expectOnly(*reader_, 0xA2, kB, 39);
    // An answer to the bad request (0xB2, 133 bytes) would come before this one.
    expectOnly(*reader_, 0xC2, kB, 37);
}

TEST_F(PtyBus, LineSurvivesTheHostReopeningIt) {
    start({"--format", "5"});
    ASSERT_TRUE(sendAll(fd_, request(kA, 0xC1)));
    expectOnly(*reader_, 0xC2, kA, 45);
    ::close(fd_);
    fd_ = openLine(link_);
    ASSERT_GE(fd_, 0);
    reader_.emplace(fd_);
    ASSERT_TRUE(sendAll(fd_, request(kC, 0xC1)));
    expectOnly(*reader_, 0xC2, kC, 45);
}

TEST_F(PtyBus, ServesLongRequestsAndLogsEachOne) {
    start();
    ASSERT_TRUE(sendAll(fd_, request(kB, 0xB7, Bytes(156, 0x33))));
    expectOnly(*reader_, 0xB8, kB, 21);
    ASSERT_TRUE(sendAll(fd_, request(kB, 0xB5)));
    const Response r = reader_->next(0xB6);
    ASSERT_TRUE(r.accepted);
    EXPECT_EQ(Bytes(r.frame.begin() + 16, r.frame.begin() + 172), Bytes(156, 0x33));
    const auto first = sim_->nextLine();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(*first, kB + " 0xB7 -> 0xB8 status 1 21 bytes");
    EXPECT_EQ(sim_->nextLine().value_or(""), kB + " 0xB5 -> 0xB6 status 1 177 bytes");
}

struct CountedFaultCase {
    const char* name;
    std::vector<std::string> options;
    std::vector<bool> answered;  ///< per request in order: a good frame arrives
};

// Faults that hit only some responses: the others still arrive whole and valid.
TEST_F(PtyBus, CountedFaultsHitOnlyTheirResponses) {
    const CountedFaultCase cases[] = {
        {"SilentAfterTwo", {"--silent-after", "2"}, {true, true, false}},
        {"SilentAtOnce", {"--silent-after", "0"}, {false}},
        {"BadSecondChecksum", {"--bad-checksum-at", "2"}, {true, false, true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        start(c.options);
        for (std::size_t i = 0; i < c.answered.size(); ++i) {
            SCOPED_TRACE(i);
            ASSERT_TRUE(sendAll(fd_, request(kA, 0xA1)));
            const auto line = sim_->nextLine();
            ASSERT_TRUE(line.has_value());
            const Bytes got = reader_->drain(50);
            protocol::FrameAssembler assembler;
            bool matched = false;
            for (std::uint8_t b : got)
                matched = assembler.feed(b, 0xA2).matched || matched;
            EXPECT_EQ(matched, c.answered[i]) << *line;
        }
        TearDown();
        sim_.reset();
        fd_ = -1;
        link_ = linkPath();
    }
}

struct FaultCase {
    const char* name;
    std::vector<std::string> options;
    std::uint8_t requestCode;
    bool matched;
    bool accepted;
    std::size_t consumed;  ///< 0 when nothing may match
};

void PrintTo(const FaultCase& c, std::ostream* os) {
    *os << c.name;
}

class PtyFaults : public PtyBus, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(PtyFaults, HostSeesTheFault) {
    const FaultCase& c = GetParam();
    start(c.options);
    Bytes payload;
    if (c.requestCode == 0xC9)
        payload = {1, 0};
    ASSERT_TRUE(sendAll(fd_, request(kB, c.requestCode, payload)));
    if (c.matched) {
        const Response r = reader_->next(c.requestCode + 1);
        EXPECT_TRUE(r.matched);
        EXPECT_EQ(r.accepted, c.accepted);
        EXPECT_EQ(r.consumed, c.consumed);
        return;
    }
    // The simulator logs a request only after its bytes went out, so once the line is there
    // everything it wrote is waiting on the pty.
    const auto line = sim_->nextLine();
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(line->rfind(kB, 0), 0u) << *line;
    const Bytes got = reader_->drain(50);
    protocol::FrameAssembler assembler;
    for (std::uint8_t b : got)
        EXPECT_FALSE(assembler.feed(b, c.requestCode + 1).matched);
}

INSTANTIATE_TEST_SUITE_P(
    Switches, PtyFaults,
    ::testing::Values(
        FaultCase{"Noise", {"--noise", "23"}, 0xA1, true, true, 23 + 39},
        FaultCase{"Slow", {"--slow-us", "300"}, 0xA1, true, true, 39},
        FaultCase{"NoiseAndSlow", {"--noise", "5", "--slow-us", "100"}, 0xC1, true, true, 5 + 37},
        FaultCase{"RefusedPackage", {"--refuse", "0xC9,0xA1"}, 0xC9, true, false, 26},
        FaultCase{"RefusedInfo", {"--refuse", "0xC9,0xA1"}, 0xA1, true, false, 21},
        FaultCase{"BadChecksum", {"--bad-checksum"}, 0xA1, false, false, 0},
        FaultCase{"Silent", {"--silent"}, 0xA1, false, false, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- TCP ----

class Listener {
public:
    Listener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
    }
    ~Listener() {
        for (int c : accepted_)
            ::close(c);
        ::close(fd_);
    }
    void listen() { ::listen(fd_, 8); }
    int port() const { return port_; }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

    /// The next connection, or -1 when none comes in time.
    int accept() {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, kWaitMs) <= 0)
            return -1;
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0)
            accepted_.push_back(c);
        return c;
    }
    void close(int c) {
        std::erase(accepted_, c);
        ::close(c);
    }

private:
    int fd_ = -1;
    int port_ = 0;
    std::vector<int> accepted_;
};

// Asks who is on the connection, as the server does with a new network logger.
std::string whoIs(int fd) {
    Reader reader(fd);
    if (!sendAll(fd, request("", 0xA1)))
        return {};
    const Response r = reader.next(0xA2);
    return r.accepted ? r.serial() : std::string{};
}

TEST(LoggersimTcp, OneConnectionPerLoggerAndReconnectAfterDrop) {
    Listener listener;
    listener.listen();
    Simulator sim;
    ASSERT_TRUE(
        sim.startTcp(listener.address(), {kA, kB}, {"--reconnect-ms", "50", "--format", "3"}));

    std::map<std::string, int> connections;
    for (int i = 0; i < 2; ++i) {
        const int c = listener.accept();
        ASSERT_GE(c, 0) << "connection " << i;
        connections[whoIs(c)] = c;
    }
    ASSERT_EQ(connections.size(), 2u);
    ASSERT_TRUE(connections.contains(kA) && connections.contains(kB));

    // Each connection carries exactly its own logger.
    const int a = connections[kA];
    Reader readerA(a);
    ASSERT_TRUE(sendAll(a, concat({request(kB, 0xC1), request(kA, 0xA3, {2}), request(kA, 0xC1)})));
    expectOnly(readerA, 0xA4, kA, 21);
    expectOnly(readerA, 0xC2, kA, 45);

    listener.close(a);
    const int again = listener.accept();
    ASSERT_GE(again, 0) << "no reconnect";
    Reader reader(again);
    ASSERT_TRUE(sendAll(again, request(kA, 0xA1)));
    const Response info = reader.next(0xA2);
    ASSERT_TRUE(info.accepted);
    EXPECT_EQ(info.serial(), kA);
    EXPECT_EQ(info.frame[31], 2) << "the logger keeps its state across connections";

    // B's connection was never disturbed.
    const int b = connections[kB];
    Reader readerB(b);
    ASSERT_TRUE(sendAll(b, request(kB, 0xC9, {1, 0})));
    const Response package = readerB.next(0xCA);
    ASSERT_TRUE(package.accepted);
    EXPECT_EQ(package.frame.size(), 27u + 32 * 16);
    EXPECT_EQ(sim.stop(), 0);
}

TEST(LoggersimTcp, KeepsTryingWhileTheServerRefuses) {
    Listener listener;  // bound but not listening: connections are refused
    Simulator sim;
    ASSERT_TRUE(sim.startTcp(listener.address(), {kC}, {"--reconnect-ms", "20"}))
        << "no ready line";
    listener.listen();
    const int c = listener.accept();
    ASSERT_GE(c, 0) << "never connected once the server listened";
    EXPECT_EQ(whoIs(c), kC);
    EXPECT_EQ(sim.stop(), 0);
}

/// The step of the next "retry in" line of the simulator, with its pause checked against it.
int nextRetryStep(Simulator& sim) {
    for (;;) {
        const auto line = sim.nextLine();
        if (!line)
            return -1;
        const auto at = line->find(" retry in ");
        if (at == std::string::npos)
            continue;
        int pause = -1, step = -1;
        if (std::sscanf(line->c_str() + at, " retry in %d ms (step %d ms)", &pause, &step) != 2)
            return -1;
        EXPECT_GE(pause, step - step / 2) << *line;
        EXPECT_LE(pause, step) << *line;
        return step;
    }
}

// A network logger that cannot reach its server backs off up to the cap; a connection that was
// only accepted and closed (a balancer with no server behind it) does not start it over, one the
// server asked something on does.
TEST(LoggersimTcp, BacksOffUpToTheCapAndStartsOverAfterAServedConnection) {
    Listener listener;  // bound but not listening: connections are refused
    Simulator sim;
    ASSERT_TRUE(sim.startTcp(listener.address(), {kC},
                             {"--reconnect-ms", "10", "--reconnect-max-ms", "80"}));
    for (const int expected : {10, 20, 40, 80, 80})
        ASSERT_EQ(nextRetryStep(sim), expected);

    listener.listen();
    int c = listener.accept();
    ASSERT_GE(c, 0) << "never connected once the server listened";
    listener.close(c);  // accepted, never asked: not served
    c = listener.accept();
    ASSERT_GE(c, 0);
    EXPECT_EQ(whoIs(c), kC);
    listener.close(c);  // served
    // Every attempt until then, refused or not served, stayed at the cap.
    int step = nextRetryStep(sim);
    while (step == 80)
        step = nextRetryStep(sim);
    EXPECT_EQ(step, 10) << "a served connection starts the back-off over";
    c = listener.accept();
    ASSERT_GE(c, 0);
    listener.close(c);  // not served: the back-off goes on from where it was
    EXPECT_EQ(nextRetryStep(sim), 20);
    EXPECT_EQ(sim.stop(), 0);
}

}  // namespace
