/*
 * members_page.h - the mail-list sheet's members page (CRosterMembersPage):
 * the members in a table view whose rows are asked for on demand (a full
 * name is read only for a row drawn), adding, changing and deleting
 * members, import from and export to a text file, all kept in memory
 * (model/roster_members.h) until the sheet applies.
 *
 * Who includes it: the roster sheet and its tests. Threads: the application's.
 */
#ifndef MERVANE_ADMIN_HELMPANES_MEMBERS_PAGE_H
#define MERVANE_ADMIN_HELMPANES_MEMBERS_PAGE_H

#include <QAbstractTableModel>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableView>

#include "admin/helmpanes/model/roster_members.h"
#include "admin/helmpanes/roster_sheet.h"

namespace helmpanes {

// The rows of the members' table, asked for by the view as it draws.
class RosterMembersTable : public QAbstractTableModel {
  public:
    RosterMembersTable(QObject* parent, RosterMembers& members, CRosterSheet* sheet);
    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    void setShowNames(bool show);
    // Around a change of the rows: one reset whatever the change's size.
    void beginChange() { beginResetModel(); }
    void endChange() { endResetModel(); }

  private:
    RosterMembers& members_;
    CRosterSheet* sheet_;
    bool showNames_ = false;
};

class CRosterMembersPage : public RosterPage {
  public:
    explicit CRosterMembersPage(CRosterSheet* sheet);
    bool applyOutside() override;
    void listReopened() override;

    // Import and export of a chosen file (the buttons choose it first).
    void importFile(const std::string& path);
    void exportFile(const std::string& path, bool withNames);
    RosterMembers& members() { return members_; }

  protected:
    void load() override;
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    bool loadMembers();
    void showCount();
    void addPressed();
    void deletePressed();
    void refreshPressed();
    void importPressed();
    void exportPressed();
    void selectionChanged();
    void sortBy(int column);
    void fieldEdited(const QString& text);

    RosterMembers members_;
    RosterMembersTable* table_;
    QTableView* view_;
    QCheckBox* showNames_;
    QLineEdit* field_;
    QPushButton *add_, *delete_, *refresh_, *import_, *export_;
    QLabel* count_;
    bool editable_ = false;
    long modifying_ = -1;
    bool nameSortConfirmed_ = false;
};

} // namespace helmpanes

#endif
