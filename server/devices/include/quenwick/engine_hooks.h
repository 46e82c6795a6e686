#pragma once
// What the device engines ask of the alarm side, which they do not link: the composition root
// plugs the alarm functions in.

#include <ctime>
#include <string_view>

#include "quenwick/store_write.h"

namespace quenwick {

class DbConnection;
class EventLog;

/// The e-mail rows that tell the administrators a logger stopped answering, as a write the
/// engine's store queue holds until the database takes it.
using LostLoggerNotice = StoreWrite (*)(std::string_view serialNumber, const std::tm& time);

}  // namespace quenwick
