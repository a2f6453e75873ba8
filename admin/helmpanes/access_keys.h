/*
 * access_keys.h - the seven access-key boxes with "F&ull Access" and "&No
 * Access", shared by the domain and mailbox AccessKeys pages, and the
 * server's default access keys dialog (214).
 *
 * Who includes it: helmpanes.cpp (the export), the sheets, the gallery and
 * the tests. Threads: the application's.
 */
#ifndef MERVANE_ADMIN_HELMPANES_ACCESS_KEYS_H
#define MERVANE_ADMIN_HELMPANES_ACCESS_KEYS_H

#include <array>
#include <functional>

#include <QCheckBox>
#include <QPushButton>
#include <QWidget>

#include "admin/helmpanes/model/access_keys.h"
#include "helmhub.h"
#include "platform/gui/mvgui.h"

namespace helmpanes {

// The boxes in their three groups; changed runs after every click.
class AccessKeyBoxes : public QWidget {
  public:
    AccessKeyBoxes(QWidget* parent, std::function<void()> changed);
    void showStates(const KeyStates& states);
    KeyStates states() const;
    // The boxes and both buttons; the boxes keep their states.
    void setKeysEnabled(bool enabled);

  private:
    void setAll(bool ticked);

    std::array<QCheckBox*, kKeyBoxCount> boxes_{}; // by position
    QPushButton* full_;
    QPushButton* none_;
    std::function<void()> changed_;
};

class CServerAccessKeysDialog : public mvgui::Dialog {
  public:
    CServerAccessKeysDialog(QWidget* parent, ServerHandle* server);

  protected:
    bool onOk() override;

  private:
    ServerHandle* server_;
    AccessKeyEdit keys_;
    AccessKeyBoxes* boxes_;
};

} // namespace helmpanes

#endif
