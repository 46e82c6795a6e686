// The engines' table of loggers: look-up by serial number, and removal from any place in it.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "quenwick/device_table.h"

namespace quenwick {
namespace {

std::vector<std::string> serials(const DeviceTable& table) {
    std::vector<std::string> out;
    for (const LoggerEntry* e = table.head(); e != nullptr; e = e->next)
        out.emplace_back(e->record.serialNumber);
    return out;
}

/// The serial numbers by slot, sorted: the slots must hold exactly the listed entries, each
/// knowing its own slot.
std::vector<std::string> slotted(const DeviceTable& table) {
    std::vector<std::string> out;
    for (std::size_t slot = 0; slot < table.slotCount(); ++slot) {
        EXPECT_EQ(table.atSlot(slot)->tableSlot, slot);
        out.emplace_back(table.atSlot(slot)->record.serialNumber);
    }
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

TEST(DeviceTable, EntriesLeaveFromAnyPlaceAndTheRestKeepTheirOrder) {
    struct Case {
        const char* name;
        const char* removed;
        std::vector<std::string> left;
    };
    const Case cases[] = {
        {"the head", "C", {"B", "A"}},
        {"the middle", "B", {"C", "A"}},
        {"the tail", "A", {"C", "B"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DeviceTable table;
        ASSERT_NE(table.addEntry("A"), nullptr);
        ASSERT_NE(table.addNewEntry("B"), nullptr);
        ASSERT_NE(table.addEntry("C"), nullptr);
        EXPECT_EQ(table.addEntry("B"), nullptr) << "a serial number is held once";
        table.removeEntry(table.findBySerial(c.removed));
        EXPECT_EQ(serials(table), c.left);
        EXPECT_EQ(slotted(table), sorted(c.left));
        EXPECT_EQ(table.findBySerial(c.removed), nullptr);
        // What is left can still be removed, down to an empty table.
        for (const std::string& s : c.left) {
            table.removeEntry(table.findBySerial(s.c_str()));
            EXPECT_EQ(slotted(table), sorted(serials(table)));
        }
        EXPECT_EQ(table.head(), nullptr);
        EXPECT_EQ(table.size(), 0);
    }
}

TEST(DeviceTable, AnEntryOfAnotherTableIsLeftAlone) {
    DeviceTable mine;
    DeviceTable other;
    mine.addEntry("A");
    LoggerEntry* foreign = other.addEntry("B");
    mine.removeEntry(foreign);
    mine.removeEntry(nullptr);
    EXPECT_EQ(serials(mine), std::vector<std::string>{"A"});
    EXPECT_EQ(serials(other), std::vector<std::string>{"B"});
    EXPECT_EQ(slotted(mine), std::vector<std::string>{"A"});
}

}  // namespace
}  // namespace quenwick
