#include "quenwick/device_table.h"

#include <cstring>

namespace quenwick {

LoggerEntry* DeviceTable::findBySerial(const char* serial, const LoggerEntry* skip) const {
    if (serial == nullptr)
        return head_;
    for (LoggerEntry* e = head_; e != nullptr; e = e->next) {
        if (e != skip && std::strcmp(e->serialNumber, serial) == 0)
            return e;
    }
    return nullptr;
}

LoggerEntry* DeviceTable::nextAfter(const char* serial) const {
    if (serial == nullptr)
        return head_;
    LoggerEntry* e = findBySerial(serial);
    return e != nullptr ? e->next : nullptr;
}

LoggerEntry* DeviceTable::addEntry(const char* serial) {
    if (findBySerial(serial) != nullptr)
        return nullptr;
    auto entry = std::make_unique<LoggerEntry>();
    std::strncpy(entry->serialNumber, serial, sizeof entry->serialNumber - 1);
    entry->serialNumber[sizeof entry->serialNumber - 1] = '\0';
    entry->next = head_;
    head_ = entry.release();
    return head_;
}

void DeviceTable::removeEntry(LoggerEntry* entry) {
    for (LoggerEntry** link = &head_; *link != nullptr; link = &(*link)->next) {
        if (*link == entry) {
            *link = entry->next;
            std::unique_ptr<LoggerEntry> owned(entry);
            return;
        }
    }
}

void DeviceTable::clear() {
    while (head_ != nullptr) {
        std::unique_ptr<LoggerEntry> owned(head_);
        head_ = head_->next;
    }
}

int DeviceTable::size() const {
    int n = 0;
    for (const LoggerEntry* e = head_; e != nullptr; e = e->next)
        ++n;
    return n;
}

}  // namespace quenwick
