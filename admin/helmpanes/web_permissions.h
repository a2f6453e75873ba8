/*
 * web_permissions.h - the four dialogs that say what a domain's
 * administrators may do through the web pages and the management server:
 * the plug-in types they may create (219), the domain operations (222), the
 * domain properties (223) and the mailbox properties (226) they may change.
 * The values live in model/web_permissions.h.
 *
 * Each dialog edits values its caller read and hands them back on OK; a
 * read-only one shows "USING SERVER DEFAULT" and changes nothing.
 * EditWebPermissions does the whole round for a caller: read, show, and on
 * OK write what changed, all or nothing, keeping the dialog open when a
 * write fails. The domain sheet's Security page calls it on a domain, the
 * server security sheet's Web Management page on the server.
 *
 * Who includes it: Helmpanes' sheets, the gallery and the tests. Threads:
 * the application's.
 */
#ifndef MERVANE_ADMIN_HELMPANES_WEB_PERMISSIONS_H
#define MERVANE_ADMIN_HELMPANES_WEB_PERMISSIONS_H

#include <array>
#include <functional>
#include <string>
#include <vector>

#include <QComboBox>
#include <QLabel>
#include <QListWidget>
#include <QVBoxLayout>

#include "admin/helmpanes/model/web_permissions.h"
#include "platform/gui/mvgui.h"

namespace helmpanes {

// What the permission dialogs share: "USING SERVER DEFAULT" (1002) while
// read-only, and a save step that may keep the dialog open.
class PermissionDialog : public mvgui::Dialog {
  public:
    // Called after OK stored the values; false keeps the dialog open.
    void setSave(std::function<bool()> save) { save_ = std::move(save); }

  protected:
    PermissionDialog(QWidget* parent, const char* className, const QString& caption,
                     DWORD helpTopic, bool readOnly);
    // Adds 1002 and the buttons below the dialog's own controls.
    void finish(QVBoxLayout* layout);
    // Copies the controls into the caller's values.
    virtual void store() = 0;
    bool onOk() override;
    bool readOnly_;

  private:
    std::function<bool()> save_;
};

// A check list in table order (unsorted), named by number.
QListWidget* makeOrderedCheckList(QWidget* parent, const char* id);

class CAllowedPluginTypesDialog : public PermissionDialog {
  public:
    CAllowedPluginTypesDialog(QWidget* parent, std::string& listText, ServerHandle* server,
                              bool readOnly, PluginKind kind);

  private:
    void noneClicked(bool checked);
    void store() override;

    std::string& listText_;
    std::vector<PluginChoice> choices_;
    QListWidget* list_;
    QCheckBox* none_;
};

class CAllowedDomainOperationsDialog : public PermissionDialog {
  public:
    CAllowedDomainOperationsDialog(QWidget* parent, DWORD& assignNewUsers, DWORD& modifySynonyms,
                                   bool readOnly);

  private:
    void store() override;

    DWORD& assignNewUsers_;
    DWORD& modifySynonyms_;
    QCheckBox* assign_;
    QCheckBox* synonyms_;
};

class CAllowedDomainPropertiesDialog : public PermissionDialog {
  public:
    using Values = std::array<DWORD, kDomainPropertyCount>;
    CAllowedDomainPropertiesDialog(QWidget* parent, Values& values, bool readOnly);

  private:
    void store() override;

    Values& values_;
    QListWidget* list_;
};

class CAllowedMailboxPropertiesDialog : public PermissionDialog {
  public:
    CAllowedMailboxPropertiesDialog(QWidget* parent, bool readOnly,
                                    std::vector<MailboxPermissionRow>& rows);

  private:
    void store() override;

    std::vector<MailboxPermissionRow>& rows_;
    QComboBox* level_;
    std::array<QListWidget*, 2> lists_{};
};

// The five buttons of a Security page, one set of values each.
enum class WebPermissionSet {
    MailboxTypes,      // 219, mailbox plug-ins
    ListTypes,         // 219, membership plug-ins
    DomainProperties,  // 223
    MailboxProperties, // 226
    DomainOperations,  // 222
};

// Reads the set's values from domain, or from the server's defaults when
// domain is null or readOnly; shows its dialog (read-only: "USING SERVER
// DEFAULT"); on OK, unless read-only, writes every value that changed to the
// same place in one hive transaction. A failed write is told in an error box
// and the dialog stays open. Answers 1 (OK) or 2 (Cancel).
int EditWebPermissions(QWidget* parent, ServerHandle* server, DomainHandle* domain,
                       WebPermissionSet set, bool readOnly);

} // namespace helmpanes

#endif
