/*
 * route_editor.h - the manual routing editor: the masks dialog (132) with
 * each mask's rule, and the routes dialog (202) for one mask's relay hosts;
 * the table saved whole on OK after a change.
 *
 * Who includes it: helmpanes.cpp (the export), the gallery and the tests.
 * Threads: the application's.
 */
#ifndef MERVANE_ADMIN_HELMPANES_ROUTE_EDITOR_H
#define MERVANE_ADMIN_HELMPANES_ROUTE_EDITOR_H

#include <QAbstractTableModel>
#include <QRadioButton>
#include <QTableView>
#include <QTableWidget>

#include "admin/helmpanes/model/route_table.h"
#include "platform/gui/mvgui.h"

namespace helmpanes {

// The masks for the list: the mask and its rule, read from the nodes on demand.
class MaskRowsModel : public QAbstractTableModel {
  public:
    MaskRowsModel(RouteTable* table, QObject* parent)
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
    RouteTable* table_;
};

class CRoutesDialog : public mvgui::Dialog {
  public:
    CRoutesDialog(QWidget* parent, ServerHandle* server);

  protected:
    bool onOk() override;

  private:
    int selectedRow() const;
    DWORD checkedRule() const;
    void checkRule(DWORD rule);
    void sync();
    void addOrModify();
    void remove();
    void move(int delta);
    void editRoutes();

    RouteTable table_;
    MaskRowsModel* rows_;
    QTableView* list_;
    QLineEdit* mask_;
    QRadioButton* rules_[3];
};

class CRoutesForDialog : public mvgui::Dialog {
  public:
    CRoutesForDialog(QWidget* parent, ManualRouteMask* mask);

  protected:
    bool onOk() override;

  private:
    RouteRow rowAt(int row) const;
    void fill(const std::vector<RouteRow>& rows, int select);
    void sync();
    void typed();
    void addOrModify();
    void remove();

    ManualRouteMask* mask_;
    QTableWidget* list_;
    QLineEdit* host_;
    QLineEdit* port_;
    QLineEdit* preference_;
    bool changed_ = false;
};

} // namespace helmpanes

#endif
