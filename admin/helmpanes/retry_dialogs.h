/*
 * retry_dialogs.h - the elapsed-time retry schedule (129) and the delivery
 * schedule management (130) dialogs.
 *
 * Who includes it: helmpanes.cpp (the exports), the gallery and the tests.
 * Threads: the application's.
 */
#ifndef MERVANE_ADMIN_HELMPANES_RETRY_DIALOGS_H
#define MERVANE_ADMIN_HELMPANES_RETRY_DIALOGS_H

#include <string>

#include <QListWidget>

#include "admin/helmpanes/model/retry_schedule.h"
#include "platform/gui/mvgui.h"

namespace helmpanes {

class CElapsedTimeScheduleDialog : public mvgui::Dialog {
  public:
    CElapsedTimeScheduleDialog(QWidget* parent, ServerHandle* server);

  protected:
    bool onOk() override;

  private:
    void fill(const std::string& text);
    void add();

    ServerHandle* server_;
    std::string loaded_;
    QLineEdit* entry_;
    QListWidget* list_;
};

class CScheduleManagementDialog : public mvgui::Dialog {
  public:
    CScheduleManagementDialog(QWidget* parent, ServerHandle* server);

  protected:
    bool onOk() override;

  private:
    ServerHandle* server_;
    std::string loaded_;
    QLineEdit *masks_, *retry_;
};

} // namespace helmpanes

#endif
