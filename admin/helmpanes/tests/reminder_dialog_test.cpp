// The Reminder on the offscreen platform: shown until told not to; Cancel
// leaves it as it was.
#include "admin/helmpanes/reminder_dialog.h"

#include <gtest/gtest.h>

#include "mervane.h"
#include "platform/gui/tests/dialog_driver.h"
#include "testkit/testkit.h"

namespace {

// Runs the reminder with its box ticked, first cancelled and then confirmed, and reads the
// per-user registry value after each run. The order matters: a value stored by the first run would
// keep the second from showing a dialog to drive. A last reminder with the same value name then
// has to answer by itself.
bool storedNotToShow() {
    HKEY key = nullptr;
    DWORD value = 0, size = sizeof value;
    bool found =
        RegOpenKeyEx(HKEY_CURRENT_USER, MV_PRODUCT_KEY, 0, KEY_READ, &key) == ERROR_SUCCESS &&
        RegQueryValueEx(key, "DataMsgReminder", nullptr, nullptr, reinterpret_cast<BYTE*>(&value),
                        &size) == ERROR_SUCCESS;
    if (key != nullptr)
        RegCloseKey(key);
    // A missing key, a missing value and a stored 0 all count as "still shown".
    return found && value != 0;
}

TEST(ReminderDialog, CancelKeepsItOkWithTheBoxStopsIt) {
    helmtest::useOffscreen();
    mvtest::TempRoot root;
    auto run = [](const char* button) {
        return helmtest::runDriven(
            [] {
                helmpanes::CReminderDialog reminder(nullptr, "Data messages are logged.",
                                                    "DataMsgReminder", "WARNING", 49);
                return reminder.Run();
            },
            [button](QDialog* dialog) {
                EXPECT_EQ(dialog->objectName(), "CReminderDialog");
                EXPECT_EQ(dialog->windowTitle(), "WARNING");
                EXPECT_TRUE(dialog->findChild<QWidget*>("2")->isVisibleTo(dialog));
                // Ticked in both runs, so the button alone decides whether the choice is kept.
                helmtest::click(dialog, "1235");
                helmtest::click(dialog, button);
            });
    };
    EXPECT_EQ(run("2"), 2);
    EXPECT_FALSE(storedNotToShow()) << "Cancel writes nothing";
    EXPECT_EQ(run("1"), 1);
    EXPECT_TRUE(storedNotToShow());
    // Not shown again: answered at once.
    helmpanes::CReminderDialog again(nullptr, "Data messages are logged.", "DataMsgReminder", "",
                                     49);
    // No drive function here: a dialog that did open would have nobody to close it.
    EXPECT_EQ(again.Run(), 1);
}

} // namespace
