/*
 * select_server_dialog.h - CSelectServerDlg (dialog 151): the computers of
 * the network to pick a server name from, as a tree over DNS-SD: this
 * domain's hosts at the root, "Entire Network" first with the browse domains
 * and their hosts below. Each level is read when first opened, behind the
 * wait cursor. With no Avahi daemon the tree holds only this machine, and a
 * line under it says why.
 *
 * The GUI thread only (a level blocks it for at most the browse's wait).
 */
#ifndef MERVANE_ADMIN_HELMDESK_SELECT_SERVER_DIALOG_H
#define MERVANE_ADMIN_HELMDESK_SELECT_SERVER_DIALOG_H

#include <string>
#include <vector>

#include <QString>

#include "platform/gui/mvgui.h"

class QLabel;
class QTreeWidget;
class QTreeWidgetItem;

class CSelectServerDlg : public mvgui::Dialog {
  public:
    explicit CSelectServerDlg(QWidget* parent);

    // After OK: the chosen host name, trimmed and never empty.
    const QString& serverName() const { return name_; }

  protected:
    bool onOk() override;

  private:
    QTreeWidgetItem* addItem(QTreeWidgetItem* parent, const QString& text, int image, int kind);
    void addHosts(QTreeWidgetItem* parent, const std::vector<std::string>& names);
    void onExpanded(QTreeWidgetItem* item);
    void onDoubleClicked(QTreeWidgetItem* item);

    QTreeWidget* tree_;
    QLabel* notice_;
    QString name_;
};

#endif
