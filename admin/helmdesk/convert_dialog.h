/*
 * convert_dialog.h - CConvertDomainsDlg (dialog 183): the old-style domains
 * a server still lists, turned one selection at a time into virtual domains,
 * aliases for the default domain or synonyms of it, or removed from the list.
 *
 * Ends with 1 when names left the list (names then holds those that stay),
 * else 2. Once a name has left, every way of closing ends with 1, so that a
 * conversion done is never offered again.
 *
 * The GUI thread only.
 */
#ifndef MERVANE_ADMIN_HELMDESK_CONVERT_DIALOG_H
#define MERVANE_ADMIN_HELMDESK_CONVERT_DIALOG_H

#include <string>
#include <vector>

#include "admin/helmdesk/model/domain_conversion.h"
#include "platform/gui/mvgui.h"

class CConvertDomainsDlg : public mvgui::Dialog {
  public:
    CConvertDomainsDlg(QWidget* parent, ServerHandle* server, DWORD formatVersion,
                       std::vector<std::string>& names);

  protected:
    void reject() override;

  private:
    void apply(helmdesk::Conversion action);
    void setButtonStates();
    void finish();

    helmdesk::DomainConverter converter_;
    std::vector<std::string>& names_;
    QListWidget* list_;
    bool changed_ = false;
};

#endif
