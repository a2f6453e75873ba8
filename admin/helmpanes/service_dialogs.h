/*
 * service_dialogs.h - the two dialogs of one service: its state with start
 * and stop (135), its TCP port (142).
 *
 * Who includes it: helmpanes.cpp (the exports), the gallery and the tests.
 * Threads: the application's; start and stop block under the wait cursor.
 */
#ifndef MERVANE_ADMIN_HELMPANES_SERVICE_DIALOGS_H
#define MERVANE_ADMIN_HELMPANES_SERVICE_DIALOGS_H

#include <string>

#include <QLabel>

#include "admin/helmpanes/model/service.h"
#include "platform/gui/mvgui.h"

namespace helmpanes {

class CServiceControlDialog : public mvgui::Dialog {
  public:
    CServiceControlDialog(QWidget* parent, ServerHandle* server, std::string service,
                          const std::string& displayName);

  private:
    void refresh();
    void startOrStop(bool start);

    ServerHandle* server_;
    std::string service_;
    QLabel* status_;
};

class CServicePortDialog : public mvgui::Dialog {
  public:
    CServicePortDialog(QWidget* parent, ServerHandle* server, const std::string& service);

  protected:
    bool onOk() override;

  private:
    void useDefaultClicked(bool checked);

    ServicePort port_;
    QLineEdit* field_;
    QCheckBox* useDefault_;
};

} // namespace helmpanes

#endif
