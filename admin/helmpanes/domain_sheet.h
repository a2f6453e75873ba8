/*
 * domain_sheet.h - the domain property sheet: General, Synonyms,
 * AccessKeys and Security pages over one open domain.
 *
 * Who includes it: helmpanes.cpp (the export), the gallery and the tests.
 * Threads: the application's.
 */
#ifndef MERVANE_ADMIN_HELMPANES_DOMAIN_SHEET_H
#define MERVANE_ADMIN_HELMPANES_DOMAIN_SHEET_H

#include "admin/helmpanes/model/domain.h"
#include "admin/helmpanes/model/mailbox.h"
#include "admin/helmpanes/record_sheet.h"

namespace helmpanes {

class CDomainSheet : public RecordSheet {
  public:
    // name NULL or "": the default domain.
    CDomainSheet(QWidget* parent, ServerHandle* server, const char* name);
    // Opens the domain and runs the sheet: 1 OK, 2 Cancel or not openable.
    int DoModal();
    DomainRecord& record() { return record_; }
    const ServerSwitches& switches() const { return switches_; }

  protected:
    bool reopen() override;
    ServerHandle* server() const override { return record_.server(); }

  private:
    DomainRecord record_;
    ServerSwitches switches_;
};

} // namespace helmpanes

#endif
