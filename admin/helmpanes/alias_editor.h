/*
 * alias_editor.h - the alias table editor (131): the table in a list with
 * its two fields, Set, Up, Down, Delete, Import and Export, saved whole on
 * OK after a change.
 *
 * Who includes it: helmpanes.cpp (the export), the gallery and the tests.
 * Threads: the application's.
 */
#ifndef MERVANE_ADMIN_HELMPANES_ALIAS_EDITOR_H
#define MERVANE_ADMIN_HELMPANES_ALIAS_EDITOR_H

#include <QAbstractTableModel>
#include <QTableView>

#include "admin/helmpanes/model/alias_table.h"
#include "platform/gui/mvgui.h"

namespace helmpanes {

// The table's rows for the list, their texts read from the nodes on demand.
class AliasRowsModel : public QAbstractTableModel {
  public:
    explicit AliasRowsModel(AliasTable* table, QObject* parent)
        : QAbstractTableModel(parent), table_(table) {}
    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    void reload() {
        beginResetModel();
        endResetModel();
    }

  private:
    AliasTable* table_;
};

class CAliasesDialog : public mvgui::Dialog {
  public:
    CAliasesDialog(QWidget* parent, ServerHandle* server);

  protected:
    bool onOk() override;

  private:
    std::vector<int> selectedRows() const;
    void rowsClicked();
    void updateButtons();
    void set();
    void remove();
    void move(int delta);
    void importFile();
    void exportFile();
    void refuse(QLineEdit* field, const char* text, int at);
    void clearEdit();

    AliasTable table_;
    AliasRowsModel* rows_;
    QTableView* list_;
    QLineEdit* alias_;
    QLineEdit* target_;
    int edited_ = -1;
};

} // namespace helmpanes

#endif
