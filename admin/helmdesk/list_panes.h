/*
 * list_panes.h - the three list panes: mailboxes of a domain
 * (CMailboxListView), mail lists of a domain (CRosterListView), both over
 * CRecordListView, and the mail services of a server (CServiceListView), and
 * the registration of the four pane classes with the main frame.
 *
 * The GUI thread only.
 */
#ifndef MERVANE_ADMIN_HELMDESK_LIST_PANES_H
#define MERVANE_ADMIN_HELMDESK_LIST_PANES_H

#include <span>

#include "admin/helmdesk/helmdesk_list.h"

class CMainFrame;

// Makes the frame know the pane classes; called once at start-up.
void RegisterListPanes();
// Names the entries of the frame's two "Create new" popups after the
// plug-ins the console's own managers loaded, whatever pane is shown:
// called once, when the frame is made.
void FillCreatePopups(CMainFrame* frame);

// The mailbox and mail-list panes share their filling, commands, buttons
// and context menu: each pane describes its kind of record in one Kind.
class CRecordListView : public CHelmdeskList {
  public:
    enum class Action { Rename, Copy, Move, Delete, AccessKeys, Properties };
    struct Command {
        unsigned id;
        Action action;
    };
    struct Column {
        unsigned textId;
        int width;
    };
    // A pane's commands in tool bar order, its six "Create new" ids from
    // newFirst, its popup of context menu 128, its columns, what its status
    // line counts and whether its records are mailboxes.
    struct Kind {
        std::span<const Command> commands;
        unsigned newFirst;
        int contextPopup;
        std::span<const Column> columns;
        const char* counted;
        bool mailbox;
    };
    void Fill(CServerItem* server, const std::string& domain) override;
    void Refresh() override;
    bool HandlesCommand(unsigned id, bool& enabled) override;
    void OnCommand(unsigned id) override;
    QMenu* GetContextMenu(int row) override;
    std::vector<unsigned> PaneButtons() const override;

  protected:
    CRecordListView(QWidget* parent, const char* className, const Kind& kind);
    // A new record of plug-in n, which may create.
    virtual void newRecord(unsigned n) = 0;
    virtual void deleteSelected() = 0;
    virtual void accessKeys() {}

  private:
    // Copies or moves the selected records to a domain chosen in dialog 156.
    void copyOrMove(bool move);

    const Kind& kind_;
};

class CMailboxListView : public CRecordListView {
  public:
    explicit CMailboxListView(QWidget* parent);

  protected:
    unsigned* rememberedStyle() override;
    void newRecord(unsigned n) override;
    void deleteSelected() override;
    void accessKeys() override;
};

class CRosterListView : public CRecordListView {
  public:
    explicit CRosterListView(QWidget* parent);

  protected:
    unsigned* rememberedStyle() override;
    void newRecord(unsigned n) override;
    void deleteSelected() override;
};

class CServiceListView : public CHelmdeskList {
  public:
    explicit CServiceListView(QWidget* parent);
    void Fill(CServerItem* server, const std::string& domain) override;
    void Refresh() override;
    bool HandlesCommand(unsigned id, bool& enabled) override;
    void OnCommand(unsigned id) override;
    QMenu* GetContextMenu(int row) override;
    std::vector<unsigned> PaneButtons() const override;
    // The row's state from the service control (1 stopped, 4 running, -1
    // unknown).
    void RefreshState(int row);

  protected:
    unsigned* rememberedStyle() override;

  private:
    void startOrStop(bool start);
    void changePort();
};

#endif
