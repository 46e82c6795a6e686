/*
 * Gathers server health for the console. `fetchMetrics` GETs `/metrics` from the address
 * `metricsTarget` derives, and `parseMetricsText` turns that text into a name-to-value map.
 * `countQueues` counts unsent alarm emails and pending reports among the newest rows of each
 * table. `serverHealthJson` merges all three into one JSON object, in which every figure that
 * cannot be found is null.
 */
#include "web/server_health.h"

#include <httplib.h>

#include <charconv>

namespace quenwick::web {

using nlohmann::json;

// Each line is split at its last space, so the name keeps any labels. For example,
// `quenwick_link_up{link="serial"} 1` stores that whole name with 1.0. A name that appears twice
// keeps its later value.
std::map<std::string, double> parseMetricsText(std::string_view text) {
    std::map<std::string, double> out;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // A last line without a newline is still read, because `npos` ends the loop on the next
        // pass.
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        if (line.empty() || line.front() == '#')
            continue;
        const std::size_t space = line.rfind(' ');
        // A space at position 0 would leave an empty name.
        if (space == std::string_view::npos || space == 0)
            continue;
        const std::string_view number = line.substr(space + 1);
        double value = 0;
        const auto [at, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
        // The whole value must parse. `from_chars` rejects a leading '+', so a value such as
        // "+Inf" is skipped.
        if (ec != std::errc() || at != number.data() + number.size())
            continue;
        out[std::string(line.substr(0, space))] = value;
    }
    return out;
}

// A wildcard listen address cannot be connected to, so it is replaced by the loopback of the same
// family. Every other host is kept as given.
MetricsAddress metricsTarget(MetricsAddress listen) {
    if (listen.host == "0.0.0.0")
        listen.host = "127.0.0.1";
    else if (listen.host == "::")
        listen.host = "::1";
    return listen;
}

std::optional<std::string> fetchMetrics(const MetricsAddress& target, int timeoutMs) {
    httplib::Client client(target.host, target.port);
    // The milliseconds are split for httplib. For example, 2500 gives 2 s and 500000 µs, applied
    // alike to connect, read and write.
    const time_t seconds = timeoutMs / 1000, micros = (timeoutMs % 1000) * 1000;
    client.set_connection_timeout(seconds, micros);
    client.set_read_timeout(seconds, micros);
    client.set_write_timeout(seconds, micros);
    auto res = client.Get("/metrics");
    // A failed connection (null result) or any status other than 200 gives nullopt, which
    // `serverHealthJson` reports as state "unknown".
    if (!res || res->status != 200)
        return std::nullopt;
    return res->body;
}

std::optional<QueueCounts> countQueues(DbConnection& db) {
    // Only the newest `kQueueScanRows` rows of each table are scanned. This keeps the query
    // bounded, but an unsent row older than that is not counted.
    const std::string scan = std::to_string(kQueueScanRows);
    const auto rows = db.select(
        "select (select count(*) from (select `alarm_email_result` from `to_alarm_email` order by "
        "`alarm_id` desc limit " +
        scan +
        ") e where `alarm_email_result`=0), (select count(*) from (select `pdf_state` from "
        "`to_pdf_task` order by `pdf_id` desc limit " +
        scan + ") p where `pdf_state`=0)");
    // Exactly one row holding two non-null counts is expected. Anything else means no counts.
    if (!rows || rows->empty() || rows->front().size() < 2 || !rows->front()[0] ||
        !rows->front()[1])
        return std::nullopt;
    QueueCounts counts;
    counts.emailsQueued = std::stoll(*rows->front()[0]);
    counts.reportsPending = std::stoll(*rows->front()[1]);
    return counts;
}

json serverHealthJson(const std::optional<MetricsAddress>& endpoint,
                      const std::optional<std::string>& metricsText,
                      const std::optional<QueueCounts>& queues) {
    const std::map<std::string, double> m =
        metricsText ? parseMetricsText(*metricsText) : std::map<std::string, double>{};
    // Missing names give null. Present values are truncated to integers.
    const auto figure = [&](const std::string& name) -> json {
        const auto it = m.find(name);
        if (it == m.end())
            return nullptr;
        return static_cast<std::int64_t>(it->second);
    };
    // Any nonzero value reads as true.
    const auto yesNo = [&](const std::string& name) -> json {
        const auto it = m.find(name);
        if (it == m.end())
            return nullptr;
        return it->second != 0;
    };
    // `link("serial")` looks up `quenwick_link_up{link="serial"}` and the two logger counts
    // carrying the same label.
    const auto link = [&](const char* name) -> json {
        const std::string label = std::string("{link=\"") + name + "\"}";
        return {{"up", yesNo("quenwick_link_up" + label)},
                {"known", figure("quenwick_loggers_known" + label)},
                {"connected", figure("quenwick_loggers_connected" + label)}};
    };
    json out;
    // No endpoint gives "off". An endpoint whose metrics were fetched gives "running". An endpoint
    // whose fetch failed gives "unknown".
    out["state"] = !endpoint ? "off" : metricsText ? "running" : "unknown";
    if (endpoint) {
        // A colon in the host marks IPv6, which needs brackets before the port. For example, "::1"
        // with port 9100 gives "[::1]:9100".
        const bool v6 = endpoint->host.find(':') != std::string::npos;
        out["address"] = (v6 ? "[" + endpoint->host + "]" : endpoint->host) + ":" +
                         std::to_string(endpoint->port);
    } else {
        out["address"] = nullptr;
    }
    out["startTime"] = figure("quenwick_start_time_seconds");
    out["uptime"] = figure("quenwick_uptime_seconds");
    out["database"] = yesNo("quenwick_database_up");
    out["alarmActive"] = yesNo("quenwick_alarm_active");
    out["serial"] = link("serial");
    out["network"] = link("network");
    out["readingsStored"] = figure("quenwick_readings_stored_total");
    out["heldRows"] = figure("quenwick_held_rows");
    out["storeQueue"] = figure("quenwick_store_queue_depth");
    out["rowsDropped"] = figure("quenwick_rows_dropped_total");
    out["emailsSent"] = figure("quenwick_alarm_emails_sent_total");
    out["emailsFailed"] = figure("quenwick_alarm_emails_failed_total");
    out["reportsFinished"] = figure("quenwick_reports_finished_total");
    out["reportsFailed"] = figure("quenwick_reports_failed_total");
    // Both queue figures are null when `countQueues` failed.
    out["emailsQueued"] = queues ? json(queues->emailsQueued) : json(nullptr);
    out["reportsPending"] = queues ? json(queues->reportsPending) : json(nullptr);
    return out;
}

}  // namespace quenwick::web
