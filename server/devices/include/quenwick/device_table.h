#pragma once
// A keyed list of loggers. Every operation is called with the table's lock held
// (the tableLock of the engine that owns it).

#include <cstddef>
#include <memory>
#include <vector>

#include "quenwick/logger_entry.h"

namespace quenwick {

class DeviceTable {
public:
    DeviceTable() = default;
    DeviceTable(const DeviceTable&) = delete;
    DeviceTable& operator=(const DeviceTable&) = delete;
    ~DeviceTable() { clear(); }

    /// First entry whose serial number equals serial (byte comparison) and is not skip; a null
    /// serial returns the head.
    LoggerEntry* findBySerial(const char* serial, const LoggerEntry* skip = nullptr) const;
    /// The entry after the one carrying serial; null serial gives the head. Null when serial
    /// is the last entry's or is no longer in the table, so removals end a pass safely.
    LoggerEntry* nextAfter(const char* serial) const;
    /// New entry at the head, or null when the serial number is already present.
    LoggerEntry* addEntry(const char* serial);
    /// New entry at the head for a serial number the caller knows is not present (a key it
    /// made itself), without looking through the table: connections that arrive together must
    /// not each walk it.
    LoggerEntry* addNewEntry(const char* serial);
    /// Unlinks and destroys the entry, without a walk; an entry not in this table is left alone.
    /// Its connection is the caller's to release.
    void removeEntry(LoggerEntry* entry);
    void clear();

    LoggerEntry* head() const { return head_; }
    int size() const { return static_cast<int>(slots_.size()); }

    /// The entries by slot, for a pass over the whole table that must not wait on each entry in
    /// turn: the addresses are known ahead, so the next entries can be fetched while one is
    /// looked at. Removing an entry moves the last one into its slot.
    std::size_t slotCount() const { return slots_.size(); }
    LoggerEntry* atSlot(std::size_t slot) const { return slots_[slot]; }

private:
    LoggerEntry* head_ = nullptr;  // owned: every entry reachable from head_ belongs to the table
    std::vector<LoggerEntry*> slots_;
};

}  // namespace quenwick
