// The Reminder's do-not-show value in the per-user hive, without a display.
#include "admin/helmpanes/model/reminder.h"

#include <gtest/gtest.h>

#include "mervane.h"
#include "testkit/testkit.h"

namespace {

// Checks the do-not-show choice from both sides: what the model answers, and what userValue()
// finds in the registry without going through the model. A missing value and a stored 0 both
// return 0, so the found flag tells them apart.
DWORD userValue(const char* name, bool* found) {
    HKEY key = nullptr;
    DWORD value = 0, size = sizeof value;
    *found = RegOpenKeyEx(HKEY_CURRENT_USER, MV_PRODUCT_KEY, 0, KEY_READ, &key) == ERROR_SUCCESS &&
             RegQueryValueEx(key, name, nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size) ==
                 ERROR_SUCCESS;
    if (key != nullptr)
        RegCloseKey(key);
    return value;
}

TEST(Reminder, ShownUntilToldNotTo) {
    mvtest::TempRoot root;
    bool found = true;
    {
        // Destroyed before the registry is read, so a write on destruction would be noticed too.
        helmpanes::ReminderState first("DefaultKeysReminder");
        EXPECT_TRUE(first.wanted());
    }
    userValue("DefaultKeysReminder", &found);
    EXPECT_FALSE(found) << "asking writes nothing";
    ASSERT_TRUE(helmpanes::ReminderState("DefaultKeysReminder").rememberNotToShow());
    EXPECT_EQ(userValue("DefaultKeysReminder", &found), 1u);
    EXPECT_TRUE(found);
    // A new object each time, so the answer has to come from the registry and not from memory.
    EXPECT_FALSE(helmpanes::ReminderState("DefaultKeysReminder").wanted());
    EXPECT_TRUE(helmpanes::ReminderState("DataMsgReminder").wanted()) << "each its own value";
}

} // namespace
