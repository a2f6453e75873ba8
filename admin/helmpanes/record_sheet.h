/*
 * record_sheet.h - the frame of a property sheet over one open record (a
 * domain, a mailbox): tabbed pages with OK, Cancel, Apply and Help, pages
 * that load on their first show, and every press written all or nothing.
 *
 * A press asks each loaded page, in tab order, for its writes (model/press.h)
 * and runs them together; the first failure is told with its page's message,
 * every write of that press is undone, and the sheet stays open with the
 * user's edits. Apply then reopens the record (which publishes the changes)
 * and turns Cancel into Close; the sheet still answers 2 after that.
 *
 * Who includes it: the domain and mailbox sheets. Threads: the application's.
 */
#ifndef MERVANE_ADMIN_HELMPANES_RECORD_SHEET_H
#define MERVANE_ADMIN_HELMPANES_RECORD_SHEET_H

#include <vector>

#include <QTabWidget>

#include "admin/helmpanes/model/press.h"
#include "helmhub.h"
#include "platform/gui/mvgui.h"

namespace helmpanes {

class RecordPage : public QWidget {
  public:
    RecordPage(QWidget* parent, const char* className, DWORD helpTopic);
    DWORD helpTopic() const { return helpTopic_; }
    bool loaded() const { return loaded_; }
    // Loads on the first show (false: the page refuses to show).
    bool activate();
    // Whether the page may be left (or the sheet pressed); tells why not.
    virtual bool validate() { return true; }
    // The writes of one press; nothing when nothing changed.
    virtual void collect(Press& press) = 0;
    // The sheet ends: wipe what must not outlive it.
    virtual void closing() {}
    // Enables Apply.
    void setModified();

  protected:
    virtual bool load() = 0;
    // Every activation, after the first load (the Synonyms page reloads).
    virtual bool reactivate() { return true; }

  private:
    DWORD helpTopic_;
    bool loaded_ = false;
};

class RecordSheet : public mvgui::Dialog {
  public:
    // helpTopic: the first page's, which Help and F1 open.
    RecordSheet(QWidget* parent, const char* className, DWORD helpTopic);
    ~RecordSheet() override;
    void addPage(RecordPage* page, const QString& caption);
    // Shows the first page (loading it) and runs the sheet.
    int run();
    void pageModified();
    // Cancel becomes Close (a change that cannot be undone has been made).
    void cancelToClose();

  protected:
    bool onOk() override;
    bool onApply() override;
    void done(int result) override;
    // Closes and opens the record again after Apply; false ends the sheet
    // with Cancel after telling why.
    virtual bool reopen() = 0;
    virtual ServerHandle* server() const = 0;

  private:
    bool press();
    void tabChanging(int index);

    QTabWidget* tabs_;
    std::vector<RecordPage*> pages_;
    int current_ = -1;
    bool closed_ = false;
};

} // namespace helmpanes

#endif
