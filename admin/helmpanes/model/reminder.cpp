// The Reminder's do-not-show value in the per-user hive.
#include "admin/helmpanes/model/reminder.h"

#include "mervane.h"

namespace helmpanes {

// Opens or creates the product key of the current user, reads one value to decide whether a
// reminder is shown, and later stores 1 in the same value.
ReminderState::ReminderState(std::string valueName) : valueName_(std::move(valueName)) {
    DWORD disposition = 0;
    if (RegCreateKeyEx(HKEY_CURRENT_USER, MV_PRODUCT_KEY, 0, nullptr, REG_OPTION_NON_VOLATILE,
                       KEY_ALL_ACCESS, nullptr, key_.out(), &disposition) != ERROR_SUCCESS)
        return;
    DWORD value = 0, type = 0, size = sizeof value;
    // Only a four-byte REG_DWORD other than 0 silences the reminder; a value of another type or
    // size leaves it wanted.
    if (RegQueryValueEx(key_.get(), valueName_.c_str(), nullptr, &type,
                        reinterpret_cast<BYTE*>(&value), &size) == ERROR_SUCCESS &&
        type == REG_DWORD && size == sizeof value && value != 0)
        wanted_ = false;
}

bool ReminderState::rememberNotToShow() {
    if (key_.get() == nullptr)
        return false;
    DWORD one = 1;
    return RegSetValueEx(key_.get(), valueName_.c_str(), 0, REG_DWORD,
                         reinterpret_cast<const BYTE*>(&one), sizeof one) == ERROR_SUCCESS;
}

} // namespace helmpanes
