#include "quenwick/logger_entry.h"

namespace quenwick {

LoggerEntry::LoggerEntry() { assembler.setDecoder(this); }

void LoggerEntry::decodeFrame(std::span<const std::uint8_t> frame) {
    protocol::decodeServerResponse(frame, *this);
}

}  // namespace quenwick
