/*
 * security_sheet.h - the security property sheet: the Protocol page
 * (CSecuritySmtpPage, the SMTP receiver's rules and its mask lists) and the
 * Web Management page (CSecurityDomainPage, the server defaults of web
 * management and the reset of every domain to them).
 *
 * The Protocol page's OK or Apply is checked whole, then written in one hive
 * transaction; the Web Management page writes each sub-dialog's OK at once.
 *
 * Who includes it: helmpanes.cpp (the export), the gallery and the tests.
 * Threads: the application's.
 */
#ifndef MERVANE_ADMIN_HELMPANES_SECURITY_SHEET_H
#define MERVANE_ADMIN_HELMPANES_SECURITY_SHEET_H

#include <QLabel>
#include <QTabWidget>

#include "admin/helmpanes/model/security.h"
#include "platform/gui/mvgui.h"

namespace helmpanes {

class CSecuritySheet;

class CSecuritySmtpPage : public QWidget {
  public:
    CSecuritySmtpPage(CSecuritySheet* sheet, ServerHandle* server);
    // The page's apply step: false keeps the sheet open on this page.
    bool apply();

  private:
    void changed();
    void lookupClicked();
    void slowdownClicked(int box);
    void maximumClicked();
    void editList(int list);
    QCheckBox* flag(int index) const { return flags_[index]; }

    CSecuritySheet* sheet_;
    ServerHandle* server_;
    ProtocolSettings settings_;
    std::string lists_[kProtocolLists];
    bool initialising_ = true;
    QCheckBox* flags_[kProtocolFlags];
    QCheckBox* limits_[3]; // 1031, 1032, 1036
    QLineEdit* numbers_[kProtocolNumbers];
    QLabel* rblLabel_;
    QLineEdit* rbl_;
};

class CSecurityDomainPage : public QWidget {
  public:
    CSecurityDomainPage(CSecuritySheet* sheet, ServerHandle* server);
    bool apply() { return true; }

  private:
    void reset();

    CSecuritySheet* sheet_;
    ServerHandle* server_;
};

class CSecuritySheet : public mvgui::Dialog {
  public:
    CSecuritySheet(QWidget* parent, ServerHandle* server);
    // A control changed: Apply becomes available.
    void pageChanged();

  protected:
    bool onOk() override;
    bool onApply() override;

  private:
    bool applyPages();

    QTabWidget* tabs_;
    CSecuritySmtpPage* protocol_;
    CSecurityDomainPage* web_;
};

} // namespace helmpanes

#endif
