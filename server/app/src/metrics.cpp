/*
 * Builds the text a metrics scrape returns, in the Prometheus text format: HELP and TYPE lines per
 * family, then one line per sample. readMetrics runs first on each scrape and fills a
 * MetricsSnapshot from the server's atomics, its store queues and its two logger tables. It starts
 * from the previous snapshot, so counts it cannot read without waiting keep their last values.
 * renderMetrics then walks the snapshot in a fixed order through the Exposition builder, which
 * appends everything to one string and hands it over with take.
 */
#include "quenwick/metrics.h"

#include <charconv>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "quenwick/conversation.h"
#include "quenwick/server.h"

namespace quenwick {

namespace {

// Appends to text_ only. Each family must be written before its samples, and take moves the text
// out, so it belongs at the very end.
class Exposition {
public:
    /// HELP and TYPE of a family; its samples follow.
    void family(const char* name, const char* type, const char* help) {
        text_ += "# HELP ";
        text_ += name;
        text_ += ' ';
        text_ += help;
        text_ += "\n# TYPE ";
        text_ += name;
        text_ += ' ';
        text_ += type;
        text_ += '\n';
    }
    // A null link gives a sample without braces. For example, sample("quenwick_link_up", "serial",
    // 1) writes quenwick_link_up{link="serial"} 1.
    void sample(const char* name, const char* link, double value) {
        sampleWith(name, link != nullptr ? std::string("link=\"") + link + "\"" : std::string(),
                   value);
    }
    void sampleWith(const char* name, const std::string& labels, double value) {
        text_ += name;
        if (!labels.empty()) {
            text_ += '{';
            text_ += labels;
            text_ += '}';
        }
        text_ += ' ';
        // Shortest form that reads back exactly, and always with '.' whatever the locale.
        char buffer[32];
        // If the conversion reports an error, the pointer falls back to buffer, so nothing follows
        // the space.
        const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
        text_.append(buffer, ec == std::errc() ? end : buffer);
        text_ += '\n';
    }
    /// A sample with one label of any text, escaped as the format asks.
    void labelled(const char* name, const char* label, std::string_view value, double number) {
        // Backslash and double quote get a backslash in front, and a line break becomes the two
        // characters \n. For example, a"b becomes a\"b, so a server name cannot end the label
        // early.
        std::string escaped;
        for (char c : value) {
            if (c == '\\' || c == '"')
                escaped += '\\';
            if (c == '\n')
                escaped += "\\n";
            else
                escaped += c;
        }
        const std::string labels = std::string(label) + "=\"" + escaped + "\"";
        sampleWith(name, labels, number);
    }
    // A family with a single unlabelled sample.
    void one(const char* name, const char* type, const char* help, double value) {
        family(name, type, help);
        sample(name, nullptr, value);
    }
    // A family with exactly two samples, labelled link="serial" and link="network", in that order.
    void perLink(const char* name, const char* type, const char* help, double serial,
                 double network) {
        family(name, type, help);
        sample(name, "serial", serial);
        sample(name, "network", network);
    }
    /// A summary without quantiles: how many and how long together.
    void duration(const char* name, const char* help, const char* link, std::uint64_t count,
                  double seconds) {
        // Writes name_sum and name_count under the one family. For example, 120 passes taking 3.5
        // s in all give ..._sum 3.5 and ..._count 120.
        family(name, "summary", help);
        const std::string base = name;
        sample((base + "_sum").c_str(), link, seconds);
        sample((base + "_count").c_str(), link, static_cast<double>(count));
    }
    std::string take() { return std::move(text_); }

private:
    std::string text_;
};

// Gauges take 1 for true and 0 for false.
double flag(bool on) {
    return on ? 1 : 0;
}

double number(std::uint64_t n) {
    return static_cast<double>(n);
}

}  // namespace

std::string renderMetrics(const MetricsSnapshot& s) {
    Exposition out;
    // Scrapes of several servers sharing one database tell them apart by this label.
    out.family("quenwick_server_info", "gauge", "This server's name, as its label; always 1.");
    out.labelled("quenwick_server_info", "server", s.serverName, 1);
    out.one("quenwick_start_time_seconds", "gauge",
            "Start time of the server since the epoch in seconds.",
            static_cast<double>(s.startTime));
    // Clamped to 0 when now is not after startTime, so a clock set back shows zero uptime rather
    // than a subtraction below the start.
    out.one("quenwick_uptime_seconds", "gauge", "Seconds since the server started.",
            static_cast<double>(s.now > s.startTime ? s.now - s.startTime : 0));
    out.perLink("quenwick_link_up", "gauge",
                "Whether the serial line is open and the network port listening.",
                flag(s.serial.open), flag(s.network.open));
    out.perLink("quenwick_loggers_known", "gauge",
                "Loggers the engine serves: the serial list, the identified network loggers.",
                s.serial.known, s.network.known);
    out.perLink("quenwick_loggers_connected", "gauge",
                "Loggers that answer: serial ones not lost, network ones with an open connection.",
                s.serial.connected, s.network.connected);
    out.duration("quenwick_serial_step_duration_seconds",
                 "Passes of the serial polling loop that served a logger, and their wall time.",
                 nullptr, s.serial.steps, s.serial.stepSeconds);
    out.duration("quenwick_network_check_duration_seconds",
                 "Once-per-second checks of the network loggers, and their wall time.", nullptr,
                 s.network.steps, s.network.stepSeconds);
    out.one("quenwick_readings_stored_total", "counter",
            "Readings the database took since the start.", number(s.readingsStored));
    out.one("quenwick_rows_dropped_total", "counter",
            "Readings and alarm rows given up: refused by the database or beyond a bound.",
            number(s.rowsDropped));
    out.one("quenwick_held_rows", "gauge",
            "Readings and alarm rows held for the database's return.",
            static_cast<double>(s.heldRows));
    out.one("quenwick_held_writes", "gauge", "Writes of any kind held for the database's return.",
            static_cast<double>(s.heldWrites));
    out.one("quenwick_store_queue_depth", "gauge",
            "Database jobs and writes queued or running on the store threads.",
            static_cast<double>(s.storeQueueDepth));
    out.one("quenwick_database_up", "gauge",
            "Whether the database answers and the last statement did not fail for want of it.",
            flag(s.databaseUp));
    out.one("quenwick_alarm_active", "gauge", "Whether a channel is in alarm.",
            flag(s.alarmActive));
    out.one("quenwick_alarm_emails_sent_total", "counter",
            "Alarm e-mails the mail server took since the start.", number(s.emailsSent));
    out.one("quenwick_alarm_emails_failed_total", "counter",
            "Alarm e-mails that could not be sent since the start.", number(s.emailsFailed));
    out.one("quenwick_reports_finished_total", "counter",
            "Report tasks rendered into their PDF file since the start.",
            number(s.reportsFinished));
    out.one("quenwick_reports_failed_total", "counter", "Report tasks that failed since the start.",
            number(s.reportsFailed));
    return out.take();
}

MetricsSnapshot readMetrics(Server& server, const MetricsSnapshot& previous) {
    ServerApp& app = server.app;
    // The copy matters: when a table lock is busy, the known and connected counts of the previous
    // scrape stand in the result.
    MetricsSnapshot s = previous;
    s.now = app.clock.now();
    s.startTime = app.startTime;
    s.serverName = app.serverName;
    s.serial.open = app.serialOk.load();
    s.network.open = app.networkOk.load();
    s.databaseUp = app.databaseStatus.up();
    s.alarmActive = app.alarmActive.load();
    s.emailsSent = app.emailsSent.load();
    s.emailsFailed = app.emailsFailed.load();
    s.reportsFinished = app.reportsFinished.load();
    s.reportsFailed = app.reportsFailed.load();

    s.serial.steps = server.serial.stepCount.load();
    // The totals are kept in microseconds. For example, 2,500,000 µs becomes 2.5 s.
    s.serial.stepSeconds = static_cast<double>(server.serial.stepMicrosTotal.load()) / 1e6;
    s.network.steps = NetworkCheckCount(server.network);
    s.network.stepSeconds = static_cast<double>(server.network.pool.checkMicrosTotal.load()) / 1e6;

    // Store queues are summed: the serial writes, the alarm store, then one for each of the
    // kNetworkStoreThreads network store threads.
    std::vector<const StoreQueue*> queues{&server.serial.writes, &server.alarms.store()};
    for (std::size_t i = 0; i < kNetworkStoreThreads; ++i)
        queues.push_back(&server.network.store(i));
    // These sums are reset because s started as a copy of previous. Without the reset, each scrape
    // would add onto the last one's totals.
    s.readingsStored = s.rowsDropped = 0;
    s.heldRows = s.heldWrites = s.storeQueueDepth = 0;
    for (const StoreQueue* queue : queues) {
        s.readingsStored += queue->storedReadings();
        s.rowsDropped += queue->droppedRows();
        s.heldRows += queue->heldRows();
        s.heldWrites += queue->heldWrites();
        s.storeQueueDepth += queue->depth();
    }

    // try_to_lock never waits for the serial engine, which holds this lock while it works the
    // line. A logger counts as connected while its retryCount is below kLostAfter.
    if (std::unique_lock lock(server.serial.tableLock, std::try_to_lock); lock.owns_lock()) {
        s.serial.known = server.serial.table.size();
        int answering = 0;
        for (const LoggerEntry* e = server.serial.table.head(); e != nullptr; e = e->next)
            answering += e->retryCount < kLostAfter ? 1 : 0;
        s.serial.connected = answering;
    }
    // The counts are set only inside the callback. When the callback does not run, the network
    // figures from previous remain.
    server.network.tryWithTable([&](const DeviceTable& table) {
        int known = 0, connected = 0;
        for (const LoggerEntry* e = table.head(); e != nullptr; e = e->next) {
            // A connection that has not told its serial number yet is no logger so far.
            if (e->record.serialNumber[0] == '*')
                continue;
            ++known;
            // Of the identified entries, only those with an open connection count as connected.
            connected += e->connection != nullptr ? 1 : 0;
        }
        s.network.known = known;
        s.network.connected = connected;
    });
    return s;
}

}  // namespace quenwick
