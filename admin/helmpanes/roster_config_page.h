/*
 * roster_config_page.h - the mail-list sheet's membership configuration page
 * (CRosterConfigPage): the list's plug-in builds its own controls into the
 * page at WM_INITDIALOG and copies them into its configuration object at
 * PSN_APPLY (membership_plugin.h); the page saves the object when the
 * plug-in says it changed. A plug-in that cannot produce its object, or
 * whose page module is missing (it builds no controls), leaves the page with
 * a line saying so, and nothing is saved.
 *
 * Who includes it: the roster sheet and its tests. Threads: the application's.
 */
#ifndef MERVANE_ADMIN_HELMPANES_ROSTER_CONFIG_PAGE_H
#define MERVANE_ADMIN_HELMPANES_ROSTER_CONFIG_PAGE_H

#include "admin/helmpanes/roster_sheet.h"

namespace helmpanes {

class CRosterConfigPage : public RosterPage {
  public:
    explicit CRosterConfigPage(CRosterSheet* sheet);
    ~CRosterConfigPage() override;
    bool applyOutside() override;
    void listClosing() override;

  protected:
    void load() override;

  private:
    // A line in place of the plug-in's controls.
    void showMessage(const QString& text, const char* name);
    // The plug-in's object, freed through the list handle of the moment
    // (Apply replaces the handle, not the plug-in).
    ListMembershipConfig* config_ = nullptr;
};

} // namespace helmpanes

#endif
