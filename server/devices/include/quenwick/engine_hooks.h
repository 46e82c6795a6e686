#pragma once
// What the device engines ask of the alarm side, which they do not link: the composition root
// plugs the alarm functions in.

#include <ctime>
#include <string_view>

namespace quenwick {

class DbConnection;
class EventLog;

/// Queues the e-mail that tells the administrators a logger stopped answering. On an open
/// connection; a row that cannot be written is logged in `log`. True when a row was queued.
using LostLoggerNotice = bool (*)(DbConnection& db, EventLog& log, std::string_view serialNumber,
                                  const std::tm& time);

}  // namespace quenwick
