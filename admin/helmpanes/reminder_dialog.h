/*
 * reminder_dialog.h - the Reminder: a confirmation the administrator may ask
 * never to see again (its state in the per-user hive, model/reminder.h).
 *
 * Who includes it: Helmpanes' dialogs. Threads: the application's.
 */
#ifndef MERVANE_ADMIN_HELMPANES_REMINDER_DIALOG_H
#define MERVANE_ADMIN_HELMPANES_REMINDER_DIALOG_H

#include <string>

#include <QWidget>

namespace helmpanes {

class CReminderDialog {
  public:
    // caption empty: "Reminder"; style: the MB_ button and icon bits.
    CReminderDialog(QWidget* parent, std::string text, std::string valueName, std::string caption,
                    unsigned style);
    // 1 at once when not to be shown; else the dialog's result (1 OK, 2 Cancel).
    int Run();

  private:
    QWidget* parent_;
    std::string text_, valueName_, caption_;
    unsigned style_;
};

} // namespace helmpanes

#endif
