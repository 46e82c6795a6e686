#pragma once
// The "Server" page's data: the server's own figures, read from its metrics endpoint, beside the
// e-mail and report queues that only the database knows.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "quenwick/db_connection.h"
#include "quenwick/settings.h"

namespace quenwick::web {

/// Sample name with its labels (`quenwick_x{link="serial"}`) → value; comment lines and lines
/// that are no sample are skipped.
std::map<std::string, double> parseMetricsText(std::string_view text);

/// Where the console reaches an endpoint that listens on addr: an address for every interface
/// is reached on loopback.
MetricsAddress metricsTarget(MetricsAddress listen);

/// GET /metrics within timeoutMs for the connection and again for the answer; nullopt when the
/// server does not answer 200.
std::optional<std::string> fetchMetrics(const MetricsAddress& target, int timeoutMs);

/// Rows looked at from the newest back when the queues are counted: a queued e-mail or a pending
/// report is among the newest rows, and the count must not scan years of history.
inline constexpr int kQueueScanRows = 10000;

struct QueueCounts {
    std::int64_t emailsQueued = 0;
    std::int64_t reportsPending = 0;
};

/// Queued alarm e-mails and pending report tasks among the newest kQueueScanRows rows of each.
std::optional<QueueCounts> countQueues(DbConnection& db);

/// The page's answer: "state" is "running" when the endpoint answered, "unknown" when it did not,
/// "off" when the settings name no endpoint; each figure of the server is null unless it answered.
nlohmann::json serverHealthJson(const std::optional<MetricsAddress>& endpoint,
                                const std::optional<std::string>& metricsText,
                                const std::optional<QueueCounts>& queues);

}  // namespace quenwick::web
