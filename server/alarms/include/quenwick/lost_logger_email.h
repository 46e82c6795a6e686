#pragma once
// The e-mail that tells the administrators a logger stopped answering, the same for serial and
// network loggers.

#include <ctime>
#include <string_view>

#include "quenwick/store_write.h"

namespace quenwick {

class DbConnection;
class EventLog;

/// Queues "Quenwick [SN] Lost" for every area that lists the logger, on an open connection.
/// The serial number goes into the HTML body escaped; a row that cannot be written is logged in
/// `log`. True when rows were queued.
bool QueueLostLoggerEmail(DbConnection& db, EventLog& log, std::string_view serialNumber,
                          const std::tm& time);
/// The same rows as a write for a store queue to hold until the database takes it.
StoreWrite LostLoggerEmail(std::string_view serialNumber, const std::tm& time);

}  // namespace quenwick
