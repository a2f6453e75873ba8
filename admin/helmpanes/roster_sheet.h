/*
 * roster_sheet.h - the mail-list property sheet (CRosterSheet): a tab per
 * page, each page loading its values when first shown and writing only when
 * it was shown. OK and Apply are all or nothing for the list's properties:
 * every shown page's writes of one press go into one hive transaction, and
 * the first failure rolls the press back and keeps the sheet open with the
 * edits. The members and the plug-in's configuration, which live outside
 * the hive, are handed over after the properties committed; a failure there
 * is reported and keeps the sheet open too. Apply then closes and reopens
 * the list handle.
 *
 * Who includes it: Helmpanes' export and the roster pages. Threads: the
 * application's.
 */
#ifndef MERVANE_ADMIN_HELMPANES_ROSTER_SHEET_H
#define MERVANE_ADMIN_HELMPANES_ROSTER_SHEET_H

#include <memory>
#include <string>
#include <vector>

#include <QTabWidget>
#include <QWidget>

#include "admin/helmpanes/model/roster.h"
#include "platform/gui/mvgui.h"

namespace helmpanes {

class CRosterSheet;

// One page of the sheet.
class RosterPage : public QWidget {
    Q_OBJECT
  public:
    RosterPage(CRosterSheet* sheet, const char* className, DWORD helpTopic);
    // Loads the page's values the first time it is shown.
    void ensureLoaded();
    bool loaded() const { return loaded_; }
    DWORD helpTopic() const { return helpTopic_; }

    // The page's data taken (leaving it, or OK and Apply while shown): false
    // keeps the sheet where it is, after telling why.
    virtual bool validate() { return true; }
    // Writes the page's changed properties inside the press's transaction;
    // false with the failure, nothing of the page marked as stored.
    virtual bool writeProperties(WriteFailure*) { return true; }
    // The press committed: what was written is now the loaded value.
    virtual void propertiesStored() {}
    // What lies outside the hive, after the commit: false keeps the sheet open
    // (the page told why).
    virtual bool applyOutside() { return true; }
    // The list handle is about to close for good (OK), or was replaced.
    virtual void listClosing() {}
    virtual void listReopened() {}
    bool modified() const { return modified_; }
    void setModifiedQuietly(bool modified) { modified_ = modified; }

  public slots:
    // A change that enables Apply (the plug-in pages call these by name).
    void setModified();
    void setUnmodified();

  protected:
    virtual void load() = 0;
    CRosterSheet* sheet_;

  private:
    DWORD helpTopic_;
    bool loaded_ = false;
    bool modified_ = false;
};

class CRosterSheet : public mvgui::Dialog {
  public:
    CRosterSheet(QWidget* parent, RosterSheetModel& model);
    ~CRosterSheet() override;
    RosterSheetModel& model() { return model_; }
    // Apply is enabled while a page is modified.
    void pageModified();
    // A failure that ends the whole sheet (answers 2).
    void endWithFailure();
    // 1 when OK ended it (also after Apply then Cancel: that answers 2).
    int run();

  protected:
    bool onOk() override;
    bool onApply() override;

  private:
    bool press();
    void currentChanged(int index);
    template <typename Page> Page* addPage(Page* page, const char* title);

    RosterSheetModel& model_;
    QTabWidget* tabs_;
    std::vector<RosterPage*> pages_;
    int current_ = 0;
    bool switching_ = false;
};

// Runs the sheet for one list (EditRoster's body): 1 after OK, 2 otherwise.
int RunRosterSheet(QWidget* parent, ServerHandle* server, const char* domain, const char* name,
                   RosterHooks hooks = {});

} // namespace helmpanes

#endif
