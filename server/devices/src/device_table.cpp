/*
 * Keeps logger entries in a doubly linked list headed by head_, newest first, beside a dense
 * slots_ vector that gives each entry an index for passes by position. Each entry records its
 * owning table and its slot. The table allocates entries in addNewEntry and frees them in
 * removeEntry or clear.
 */
#include "quenwick/device_table.h"

#include <cstring>

namespace quenwick {

// Walks from the newest entry. skip lets a caller find another entry with the same serial. A null
// serial yields the head.
LoggerEntry* DeviceTable::findBySerial(const char* serial, const LoggerEntry* skip) const {
    if (serial == nullptr)
        return head_;
    for (LoggerEntry* e = head_; e != nullptr; e = e->next) {
        if (e != skip && std::strcmp(e->record.serialNumber, serial) == 0)
            return e;
    }
    return nullptr;
}

// Returns the successor of the first match, or null when the serial is unknown; a null serial
// starts at the head.
LoggerEntry* DeviceTable::nextAfter(const char* serial) const {
    if (serial == nullptr)
        return head_;
    LoggerEntry* e = findBySerial(serial);
    return e != nullptr ? e->next : nullptr;
}

// Returns null for a serial already present, so serials added here stay unique; addNewEntry itself
// never checks.
LoggerEntry* DeviceTable::addEntry(const char* serial) {
    if (findBySerial(serial) != nullptr)
        return nullptr;
    return addNewEntry(serial);
}

LoggerEntry* DeviceTable::addNewEntry(const char* serial) {
    auto entry = std::make_unique<LoggerEntry>();
    // Copies at most one byte less than the field and terminates it, so a longer serial is cut.
    std::strncpy(entry->record.serialNumber, serial, sizeof entry->record.serialNumber - 1);
    entry->record.serialNumber[sizeof entry->record.serialNumber - 1] = '\0';
    entry->next = head_;
    if (head_ != nullptr)
        head_->previous = entry.get();
    entry->table = this;
    // The slot is the index push_back is about to fill.
    entry->tableSlot = slots_.size();
    slots_.push_back(entry.get());
    head_ = entry.release();
    return head_;
}

void DeviceTable::removeEntry(LoggerEntry* entry) {
    // Null and entries of another table are ignored.
    if (entry == nullptr || entry->table != this)
        return;
    (entry->previous != nullptr ? entry->previous->next : head_) = entry->next;
    if (entry->next != nullptr)
        entry->next->previous = entry->previous;
    // Moves the last entry into the freed slot so slots_ stays dense, e.g. removing slot 1 of 4
    // moves slot 3 to 1; a last entry simply writes itself.
    LoggerEntry* last = slots_.back();
    slots_[entry->tableSlot] = last;
    last->tableSlot = entry->tableSlot;
    slots_.pop_back();
    std::unique_ptr<LoggerEntry> owned(entry);
}

void DeviceTable::clear() {
    slots_.clear();
    while (head_ != nullptr) {
        // The old head is freed at the end of each pass, after head_ has already read its next.
        std::unique_ptr<LoggerEntry> owned(head_);
        head_ = head_->next;
    }
}

}  // namespace quenwick
