/*
 * reminder.h - the do-not-show-again state of a Reminder, kept as a REG_DWORD
 * under HKEY_CURRENT_USER's product key (nonzero: not to be shown).
 *
 * Who includes it: the Reminder dialog and its tests. Threads: the caller's.
 * Errors: none surface: a value or key that cannot be read means "wanted",
 * a key that cannot be opened is never written.
 */
#ifndef MERVANE_ADMIN_HELMPANES_MODEL_REMINDER_H
#define MERVANE_ADMIN_HELMPANES_MODEL_REMINDER_H

#include <string>

#include "platform/boundary.h"

namespace helmpanes {

class ReminderState {
  public:
    explicit ReminderState(std::string valueName);
    // Whether the reminder is to be shown.
    bool wanted() const { return wanted_; }
    // After OK with the box ticked: not to be shown again.
    bool rememberNotToShow();

  private:
    std::string valueName_;
    mv::RegKey key_;
    bool wanted_ = true;
};

} // namespace helmpanes

#endif
