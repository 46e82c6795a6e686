#pragma once
// The console's test e-mail to one area: a row in to_alarm_email addressed to the area's
// recipients exactly as an alarm of that area would be, which the server's e-mail thread sends
// with its own mail settings and answers with its result. The row names no logger, which keeps
// it out of the alarm events.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "quenwick/db_connection.h"
#include "web/areas.h"

namespace quenwick::web {

struct TestEmailRow {
    std::int64_t id = 0;
    std::int64_t time = 0;
    std::int64_t sendTime = 0;
    int result = 0;  ///< 0 queued, 1 sent, 2 failed
    std::string area, status;
    int recipients = 0;
};

/// Queues the test e-mail of area at now. Without a recipient the server would send to, nothing
/// is queued and the result has id 0; nullopt when the database refused.
std::optional<TestEmailRow> queueTestEmail(DbConnection& db, const AreaRow& area, std::int64_t now);
/// A test e-mail row (never an alarm's); nullopt when there is none or the read failed (failed
/// set).
std::optional<TestEmailRow> selectTestEmail(DbConnection& db, std::int64_t id, bool& failed);

/// One test e-mail per area a minute, so that a button held down does not flood the mailboxes
/// of an area's people. Lock: lock_ guards last_.
class TestEmailLimit {
public:
    static constexpr std::int64_t kSeconds = 60;
    /// Takes the area's turn at now; when its last one is younger than a minute, false with the
    /// seconds until the next.
    bool take(std::int64_t area, std::int64_t now, std::int64_t& retryAfter);
    /// Hands a turn back that led to nothing (the row could not be queued).
    void giveBack(std::int64_t area, std::int64_t takenAt);

private:
    std::mutex lock_;
    std::map<std::int64_t, std::int64_t> last_;
};

}  // namespace quenwick::web
