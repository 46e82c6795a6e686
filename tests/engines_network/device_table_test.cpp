// The engines' table of loggers: look-up by serial number, and removal from any place in it.

#include <gtest/gtest.h>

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
        EXPECT_EQ(table.findBySerial(c.removed), nullptr);
        // What is left can still be removed, down to an empty table.
        for (const std::string& s : c.left)
            table.removeEntry(table.findBySerial(s.c_str()));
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
}

}  // namespace
}  // namespace quenwick
