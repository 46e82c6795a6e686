#pragma once
// The e-mail that tells the administrators a logger stopped answering, the same for serial and
// network loggers.

#include <ctime>
#include <string_view>

namespace quenwick {

class DbConnection;
class EventLog;

/// Queues "Quenwick [SN] Lost" for every area that lists the logger, on an open connection.
/// The serial number goes into the HTML body escaped; a row that cannot be written is logged in
/// `log`. True when the last insert succeeded.
bool QueueLostLoggerEmail(DbConnection& db, EventLog& log, std::string_view serialNumber,
                          const std::tm& time);

}  // namespace quenwick
