/*
 * list_panes.h - the three list panes: mailboxes of a domain
 * (CMailboxListView), mail lists of a domain (CRosterListView) and the mail
 * services of a server (CServiceListView), and the registration of the four
 * pane classes with the main frame.
 *
 * The GUI thread only.
 */
#ifndef MERVANE_ADMIN_HELMDESK_LIST_PANES_H
#define MERVANE_ADMIN_HELMDESK_LIST_PANES_H

#include "admin/helmdesk/helmdesk_list.h"

// Makes the frame know the pane classes; called once at start-up.
void RegisterListPanes();

class CMailboxListView : public CHelmdeskList {
  public:
    explicit CMailboxListView(QWidget* parent);
    void Fill(CServerItem* server, const std::string& domain) override;
    void Refresh() override;
    bool HandlesCommand(unsigned id, bool& enabled) override;
    void OnCommand(unsigned id) override;
    QMenu* GetContextMenu(int row) override;
    std::vector<unsigned> PaneButtons() const override;

  protected:
    unsigned* rememberedStyle() override;

  private:
    void newMailbox(unsigned n);
    void deleteSelected();
    void copyOrMove(bool move);
    void accessKeys();
};

class CRosterListView : public CHelmdeskList {
  public:
    explicit CRosterListView(QWidget* parent);
    void Fill(CServerItem* server, const std::string& domain) override;
    void Refresh() override;
    bool HandlesCommand(unsigned id, bool& enabled) override;
    void OnCommand(unsigned id) override;
    QMenu* GetContextMenu(int row) override;
    std::vector<unsigned> PaneButtons() const override;

  protected:
    unsigned* rememberedStyle() override;

  private:
    void deleteSelected();
    void copyOrMove(bool move);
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
