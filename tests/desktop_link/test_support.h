/*
 * Shared helpers for the link suites: a FakePort the test drives by hand, a Recorder that stores
 * each LinkSession signal in arrival order, builders of logger reply frames, and wrappers that
 * start loggersim on a pseudo-terminal or run a program to its end. spinUntil turns the Qt event
 * loop until a condition holds or kWaitMs runs out, and the suites use it to wait for answers from
 * a real line. Each frame builder ends in response(), which sizes a buffer and trims it to what
 * protocol::buildResponse wrote. Every function is inline, so any suite can include the header
 * without a separate object file.
 */
#pragma once
// Shared pieces of the link suites: a scripted port for the pure logic, a recorder of what a
// session reports, loggersim on a pseudo-terminal from the shared kit, and an event-loop wait.

#include <QCoreApplication>
#include <QDir>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "file_size_limit.h"
#include "process.h"
#include "protocol/frame.h"
#include "protocol/payloads.h"
#include "protocol/samples.h"
#include "simulator.h"
#include "sorvane/home.h"
#include "sorvane/link_session.h"

// Readable failure output for Qt's text types.
inline void PrintTo(const QString& text, std::ostream* os) {
    *os << '"' << text.toStdString() << '"';
}
inline void PrintTo(const QByteArray& bytes, std::ostream* os) {
    *os << bytes.toHex(' ').toStdString();
}
inline void PrintTo(const QStringList& list, std::ostream* os) {
    *os << '{' << list.join(QStringLiteral(", ")).toStdString() << '}';
}

namespace sorvane::test {

using Bytes = std::vector<std::uint8_t>;
using SteadyClock = std::chrono::steady_clock;

/// Bound for anything that should happen at once on a real line; only a failing test waits it.
inline constexpr int kWaitMs = 5000;

// A deadline already passed gives a negative count, which is clamped to 0: 30 ms late gives -30,
// then 0. spinUntil tests for exactly that 0.
inline int remainingMs(SteadyClock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

using desktoptest::FileSizeLimit;

/// Runs the event loop until done() holds; false when the bound passed first.
inline bool spinUntil(const std::function<bool()>& done, int boundMs = kWaitMs) {
    const auto deadline = SteadyClock::now() + std::chrono::milliseconds(boundMs);
    while (!done()) {
        if (remainingMs(deadline) == 0)
            return false;
        // Each pass waits up to 20 ms for an event, so done() is checked again at least that often
        // and the bound is overshot by about one wait at most.
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
    }
    return true;
}

/// A port whose line the test plays: written frames are kept, received bytes are handed in.
class FakePort final : public LinkPort {
public:
    bool open(const QString& name) override {
        if (failOpen)
            return false;
        openedName = name;
        open_ = true;
        return true;
    }
    void close() override { open_ = false; }
    bool isOpen() const override { return open_; }
    bool write(std::span<const std::uint8_t> bytes) override {
        written.emplace_back(bytes.begin(), bytes.end());
        return open_;
    }
    // Example: with 5 bytes pending and room for 3, it copies 3, returns 3 and leaves 2 pending.
    std::size_t read(std::span<std::uint8_t> into) override {
        readSizes.push_back(into.size());
        const std::size_t n = std::min(into.size(), pending.size());
        std::copy_n(pending.begin(), n, into.begin());
        pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(n));
        return n;
    }
    std::size_t bytesAvailable() const override { return pending.size(); }
    QString errorString() const override { return QStringLiteral("fake"); }

    /// The line delivers bytes (one notification for all of them).
    void deliver(const Bytes& bytes) {
        pending.insert(pending.end(), bytes.begin(), bytes.end());
        emit received();
    }
    // The port is marked closed before lost is emitted, so handlers already see isOpen() false.
    void lose() {
        open_ = false;
        emit lost(QStringLiteral("gone"));
    }
    /// A modem line changed, the ring indicator came on or a break arrived.
    void signalLine(LineEvent event) { emit lineEvent(event); }

    bool failOpen = false;
    QString openedName;
    std::vector<Bytes> written;
    std::vector<std::size_t> readSizes;
    std::deque<std::uint8_t> pending;

private:
    bool open_ = false;
};

/// Everything a session reports, in order.
struct Recorder {
    struct Message {
        LinkMessage kind;
        QString text;
        QString title;
    };
    std::vector<Message> messages;
    std::vector<QByteArray> sent, received, bad;
    std::vector<QString> sentDumps, receivedDumps, titles;
    std::vector<std::pair<int, int>> progress;
    std::vector<QString> finished;
    int failed = 0, opened = 0, closed = 0, cleared = 0;
    std::vector<protocol::DeviceInfo> infos;
    std::vector<protocol::RecordParams> params;
    std::vector<QByteArray> samples;
    std::vector<RecordAppend> sampleOutcomes;
    std::vector<QList<PortEntry>> rediscovered;

    explicit Recorder(LinkSession& s) {
        QObject::connect(&s, &LinkSession::message,
                         [this](LinkMessage k, const QString& t, const QString& title) {
                             messages.push_back({k, t, title});
                         });
        QObject::connect(&s, &LinkSession::frameSent,
                         [this](const QByteArray& b, const QString& d) {
                             sent.push_back(b);
                             sentDumps.push_back(d);
                         });
        QObject::connect(&s, &LinkSession::frameReceived,
                         [this](const QByteArray& b, const QString& d) {
                             received.push_back(b);
                             receivedDumps.push_back(d);
                         });
        QObject::connect(&s, &LinkSession::badFrameReceived,
                         [this](const QByteArray& b, const QString&) { bad.push_back(b); });
        QObject::connect(&s, &LinkSession::monitorTitleChanged,
                         [this](const QString& t) { titles.push_back(t); });
        QObject::connect(&s, &LinkSession::uploadProgress,
                         [this](int n, int total) { progress.emplace_back(n, total); });
        QObject::connect(&s, &LinkSession::uploadFinished,
                         [this](const QString& p) { finished.push_back(p); });
        QObject::connect(&s, &LinkSession::uploadFailed, [this] { ++failed; });
        QObject::connect(&s, &LinkSession::portOpened, [this](const PortEntry&) { ++opened; });
        QObject::connect(&s, &LinkSession::portClosed, [this] { ++closed; });
        QObject::connect(&s, &LinkSession::identityCleared, [this] { ++cleared; });
        QObject::connect(
            &s, &LinkSession::deviceInfoReceived,
            [this](const protocol::DeviceInfo& i, const QString&) { infos.push_back(i); });
        QObject::connect(
            &s, &LinkSession::recordParamsReceived,
            [this](const protocol::RecordParams& p, quint32, quint32) { params.push_back(p); });
        QObject::connect(&s, &LinkSession::realTimeSample,
                         [this](const QByteArray& r, int, const QString&, RecordAppend outcome) {
                             samples.push_back(r);
                             sampleOutcomes.push_back(outcome);
                         });
        QObject::connect(&s, &LinkSession::portsRediscovered,
                         [this](const QList<PortEntry>& p) { rediscovered.push_back(p); });
    }

    // Counts the stored messages of one kind, e.g. how often a given LinkMessage was reported.
    int count(LinkMessage kind) const {
        return static_cast<int>(std::count_if(messages.begin(), messages.end(),
                                              [kind](const Message& m) { return m.kind == kind; }));
    }
    /// Request codes sent, in order.
    std::vector<int> sentCodes() const {
        std::vector<int> codes;
        for (const auto& f : sent)
            codes.push_back(static_cast<std::uint8_t>(f[14]));
        return codes;
    }
};

// The buffer gets 21 bytes plus the payload, then shrinks to the length buildResponse returns. An
// empty payload starts from 21 bytes.
inline Bytes response(const std::string& sn, std::uint8_t code, std::uint8_t status,
                      const Bytes& payload = {}) {
    Bytes out(21 + payload.size());
    out.resize(
        protocol::buildResponse(out, protocol::SerialNumber::fromText(sn), code, status, payload));
    return out;
}

// Fills a fixed device-info block, with model, version and two further fields fixed and the type
// and work state chosen by the caller, and wraps it as a reply with code 0xA2 and status 1.
inline Bytes deviceInfoResponse(const std::string& sn, std::uint8_t loggerType = 4,
                                std::uint8_t workState = 1) {
    protocol::DeviceInfo info{"TH-20", "2.1", loggerType, workState, 3, 1};
    Bytes block(protocol::kDeviceInfoSize);
    protocol::encodeDeviceInfo(info, std::span<std::uint8_t, protocol::kDeviceInfoSize>(block));
    return response(sn, 0xA2, 1, block);
}

// The payload is the encoded parameters block followed by capacity and log count, each written as
// a 4-byte value with writeU32.
inline Bytes recordParamsResponse(const std::string& sn, const protocol::RecordParams& p,
                                  std::uint32_t capacity, std::uint32_t logCount) {
    Bytes payload(protocol::kRecordParamsSize + 8);
    protocol::encodeRecordParams(p, std::span<std::uint8_t, protocol::kRecordParamsSize>(
                                        payload.data(), protocol::kRecordParamsSize));
    protocol::writeU32(&payload[protocol::kRecordParamsSize], capacity);
    protocol::writeU32(&payload[protocol::kRecordParamsSize + 4], logCount);
    return response(sn, 0xB2, 1, payload);
}

/// A package of count records (stamps 1, 2, ...) of the given format.
inline Bytes packageResponse(const std::string& sn, int format, int total, int number, int count) {
    const int size = protocol::recordSize(format);
    Bytes payload(6 + static_cast<std::size_t>(count * size));
    payload[0] = static_cast<std::uint8_t>(format);
    protocol::writeU16(&payload[1], static_cast<std::uint16_t>(total));
    protocol::writeU16(&payload[3], static_cast<std::uint16_t>(number));
    payload[5] = static_cast<std::uint8_t>(count);
    for (int i = 0; i < count; ++i) {
        protocol::SampleRecord r;
        r.stamp = static_cast<std::uint32_t>(number * 1000 + i);
        r.values = {number, i, 7, 8};
        protocol::encodeSampleRecord(r, format, std::span(payload).subspan(6 + i * size, size));
    }
    return response(sn, 0xCA, 1, payload);
}

// Joins frames in order, so several replies can reach FakePort::deliver in one notification.
inline Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const auto& p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

// A file that cannot be opened and an empty file both give an empty array.
inline QByteArray readAll(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

/// What a program run to its end printed, byte for byte, and how it ended.
struct ProgramResult {
    int exitCode = -1;  ///< -1 when it could not start, was killed or did not end in time
    std::string out, err;
};

/// Runs program with args (and environment changes, "NAME=value") to its end.
inline ProgramResult runProgram(const std::string& program, const std::vector<std::string>& args,
                                const std::vector<std::string>& environment = {}) {
    // Output and errors are kept apart. The exit code stays -1 if the start fails, and finish
    // waits up to 20 s.
    testsupport::ChildProcess child;
    testsupport::ChildProcess::Options options;
    options.captureErrors = true;
    options.environment = environment;
    ProgramResult r;
    if (!child.start(program, args, options))
        return r;
    r.exitCode = child.finish(std::chrono::seconds(20));
    r.out = child.output();
    r.err = child.errors();
    return r;
}

/// loggersim serving one logger on a pty whose symlink lies in a temporary folder.
class Simulator {
public:
    // The static counter gives each simulator in the process its own link name (tty-1, tty-2,
    // ...), so two in one folder never share a path.
    Simulator(const QString& folder, const std::string& sn, std::vector<std::string> extra = {}) {
        static int counter = 0;
        const std::string link =
            (folder + QStringLiteral("/tty-") + QString::number(++counter)).toStdString();
        sim_.startSerial(link, {sn}, extra);
    }

    bool ready() const { return sim_.ready(); }
    const std::string& link() const { return sim_.link(); }
    // Builds the port entry from the simulator's symlink path, which is what LinkSession::open
    // takes.
    PortEntry entry() const { return portEntryFor(QString::fromStdString(sim_.link())); }
    /// What the simulator logged so far ("SN 0xA1 -> ..." lines after its ready line).
    std::vector<std::string> log() { return sim_.log(); }
    int stop() { return sim_.stop(); }

private:
    testsupport::Simulator sim_;
};

}  // namespace sorvane::test
