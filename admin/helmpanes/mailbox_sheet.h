/*
 * mailbox_sheet.h - the mailbox property sheet (General, AutoReply and
 * AccessKeys pages) and the quick-mailbox prompt (216).
 *
 * The password edits never show the stored password: they start empty and
 * only a typed password (confirmed, at most 64 characters) is set, after the
 * hive writes of the same press. The agent command and the privilege run
 * with the installation's rights and are read-only to anyone else.
 *
 * Who includes it: helmpanes.cpp (the exports), the gallery and the tests.
 * Threads: the application's.
 */
#ifndef MERVANE_ADMIN_HELMPANES_MAILBOX_SHEET_H
#define MERVANE_ADMIN_HELMPANES_MAILBOX_SHEET_H

#include <memory>
#include <string>

#include <QLineEdit>

#include "admin/helmpanes/model/mailbox.h"
#include "admin/helmpanes/record_sheet.h"

namespace helmpanes {

class CMailboxSheet : public RecordSheet {
  public:
    CMailboxSheet(QWidget* parent, ServerHandle* server, const char* domain, const char* name);
    // Opens the mailbox and runs the sheet: 1 OK, 2 Cancel or not openable.
    int DoModal();
    MailboxRecord& record() { return record_; }
    const ServerSwitches& switches() const { return switches_; }

  protected:
    bool reopen() override;
    ServerHandle* server() const override { return record_.server(); }

  private:
    MailboxRecord record_;
    ServerSwitches switches_;
};

class CQuickMailboxDialog : public mvgui::Dialog {
  public:
    CQuickMailboxDialog(QWidget* parent, ServerHandle* server, const std::string& domain);
    // The typed name; empty after Cancel.
    std::string name() const { return name_; }

  protected:
    bool onOk() override;
    void reject() override;

  private:
    QLineEdit* edit_;
    std::string name_;
};

} // namespace helmpanes

#endif
