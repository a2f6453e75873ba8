// The manual routing editor: masks (132) and one mask's routes (202).
#include "admin/helmpanes/route_editor.h"

#include <QButtonGroup>
#include <QGridLayout>
#include <QHeaderView>
#include <QRegularExpressionValidator>
#include <QVBoxLayout>

#include "admin/helmpanes/shared_routines.h"

namespace helmpanes {

namespace {

// Rule radios in the order of their ids 1048, 1049, 1050.
constexpr DWORD kRules[3] = {MANUAL_ROUTE_FORCE, MANUAL_ROUTE_DEFAULT, MANUAL_ROUTE_ADDITIONAL};

// The item has no owner until the caller passes it to setItem(), which gives it to the table
// widget.
QTableWidgetItem* cell(const std::string& text) {
    return new QTableWidgetItem(QString::fromStdString(text));
}

} // namespace

// Rows are read straight from the RouteTable, with no copy here, so each change to the table must
// be followed by reload() for the view to match. A valid parent answers 0 because the list is
// flat.
int MaskRowsModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : table_->rows();
}

int MaskRowsModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : 2;
}

QVariant MaskRowsModel::data(const QModelIndex& index, int role) const {
    // The row is checked against the table as it is now: between a removal and the reload() after
    // it, the view may still ask for a row that is gone.
    if (role != Qt::DisplayRole || !index.isValid() || index.row() >= table_->rows())
        return {};
    const ManualRouteMask& mask = table_->row(index.row());
    return index.column() == 0 ? QString::fromUtf8(mask.Domain) : QString(RuleText(mask.Pref));
}

QVariant MaskRowsModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (role != Qt::DisplayRole || orientation != Qt::Horizontal)
        return {};
    return section == 0 ? QString("Domain mask") : QString("Rule for using");
}

// table_ is loaded in the initializer list, before any widget exists. A failed load is therefore
// only remembered there, and is told at the end of the constructor, once the controls it disables
// are built.
CRoutesDialog::CRoutesDialog(QWidget* parent, ServerHandle* server)
    : Dialog(parent, "CRoutesDialog", "Routing on %1", 2009), table_(server) {
    auto* layout = new QVBoxLayout(this);
    list_ = new QTableView(this);
    list_->setObjectName("1043");
    rows_ = new MaskRowsModel(&table_, list_);
    list_->setModel(rows_);
    list_->setSelectionBehavior(QAbstractItemView::SelectRows);
    list_->setSelectionMode(QAbstractItemView::SingleSelection);
    list_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    list_->verticalHeader()->hide();
    list_->horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);
    list_->setMinimumSize(420, 200);
    layout->addWidget(list_, 1);
    auto* grid = new QGridLayout;
    mask_ = mvgui::makeEdit(this, "1046");
    mask_->setMaxLength(MV_ROUTE_HOST_SIZE - 1);
    grid->addWidget(mask_, 0, 0, 1, 3);
    // The group makes the three rules exclude one another, and checkRule() later reaches it
    // through the first radio.
    auto* group = new QButtonGroup(this);
    const char* ids[3] = {"1048", "1049", "1050"};
    const char* texts[3] = {"&Force", "Defaul&t", "Additiona&l"};
    for (int i = 0; i < 3; ++i) {
        rules_[i] = new QRadioButton(texts[i], this);
        rules_[i]->setObjectName(ids[i]);
        group->addButton(rules_[i]);
        grid->addWidget(rules_[i], 1, i);
    }
    layout->addLayout(grid);
    auto* buttons = new QHBoxLayout;
    for (auto [id, text] :
         {std::pair{"1052", "&Add"}, std::pair{"1053", "D&elete"}, std::pair{"1018", "&Up"},
          std::pair{"1019", "&Down"}, std::pair{"1054", "&Routes"}})
        buttons->addWidget(mvgui::makeButton(this, id, text));
    layout->addLayout(buttons);
    addButtons(layout, Ok | Cancel | Help);
    SetCaptionMachineName(this, server);
    FilterDomainMaskEdit(mask_);

    connect(list_->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            [this] { sync(); });
    connect(list_, &QTableView::doubleClicked, this, [this] { editRoutes(); });
    // textEdited fires for typing only, not for setText(). That lets sync() fill the field from a
    // row without enabling the button as if the user had changed something.
    connect(mask_, &QLineEdit::textEdited, this, [this] {
        button("1052")->setEnabled(!table_.loadFailed() && !mask_->text().isEmpty());
        for (QRadioButton* rule : rules_)
            rule->setEnabled(!mask_->text().isEmpty());
    });
    // clicked, unlike toggled, is not emitted by setChecked(), so checkRule() does not enable the
    // button either.
    for (QRadioButton* rule : rules_)
        connect(rule, &QRadioButton::clicked, this, [this] {
            button("1052")->setEnabled(!table_.loadFailed() && !mask_->text().isEmpty());
        });
    connect(button("1052"), &QPushButton::clicked, this, [this] { addOrModify(); });
    connect(button("1053"), &QPushButton::clicked, this, [this] { remove(); });
    connect(button("1018"), &QPushButton::clicked, this, [this] { move(-1); });
    connect(button("1019"), &QPushButton::clicked, this, [this] { move(1); });
    connect(button("1054"), &QPushButton::clicked, this, [this] { editRoutes(); });
    // With the list disabled no row can be picked, and the checks of loadFailed() in sync() and
    // onOk() keep the remaining buttons and the save out of reach.
    if (table_.loadFailed()) {
        // An empty table saved over one that could not be read would lose it.
        ReportFailure(table_.loadError(),
                      "The manual route table could not be loaded; it is shown read-only.");
        mask_->setEnabled(false);
        list_->setEnabled(false);
    }
    sync();
}

// The view allows a single selected row, so the first one found is the selection. Callers take -1
// as "none", which also puts the dialog in its Add state.
int CRoutesDialog::selectedRow() const {
    QModelIndexList rows = list_->selectionModel()->selectedRows();
    return rows.isEmpty() ? -1 : rows.front().row();
}

// Additional is the answer when no radio is checked, which happens when the row's Pref matches
// none of kRules. It is also the rule sync() presets for a new mask.
DWORD CRoutesDialog::checkedRule() const {
    for (int i = 0; i < 3; ++i)
        if (rules_[i]->isChecked())
            return kRules[i];
    return MANUAL_ROUTE_ADDITIONAL;
}

// An exclusive group will not let its checked button be unchecked. Exclusivity is lifted for the
// loop so that a rule outside kRules can leave all three clear, and then restored.
void CRoutesDialog::checkRule(DWORD rule) {
    QButtonGroup* group = rules_[0]->group();
    group->setExclusive(false);
    for (int i = 0; i < 3; ++i)
        rules_[i]->setChecked(kRules[i] == rule);
    group->setExclusive(true);
}

// Brings buttons and fields into line with the selected row, and must run after every change to
// the table or selection. It overwrites the edit fields, so anything typed must be read before it
// is called.
void CRoutesDialog::sync() {
    const int row = selectedRow();
    const bool writable = !table_.loadFailed();
    // With three rows, row 0 gets Down but not Up, and row 2 gets Up but not Down, since 2 < 3 - 1
    // is false. Routes needs only a selected row.
    button("1018")->setEnabled(writable && row > 0);
    button("1019")->setEnabled(writable && row >= 0 && row < table_.rows() - 1);
    button("1053")->setEnabled(writable && row >= 0);
    button("1054")->setEnabled(row >= 0);
    if (row < 0) {
        mask_->clear();
        checkRule(MANUAL_ROUTE_ADDITIONAL);
        button("1052")->setText("Add");
    } else {
        mask_->setText(QString::fromUtf8(table_.row(row).Domain));
        checkRule(table_.row(row).Pref);
        button("1052")->setText("Modify");
    }
    for (QRadioButton* rule : rules_)
        rule->setEnabled(writable && !mask_->text().isEmpty());
    // The fields now show exactly what is stored, so there is nothing to add or modify until the
    // user types or picks a rule.
    button("1052")->setEnabled(false);
}

void CRoutesDialog::addOrModify() {
    // Copied before anything else: reloading and selecting can run sync(), which refills the
    // field.
    const std::string mask = mask_->text().toStdString();
    if (mask.empty())
        return;
    int row = selectedRow();
    if (row < 0) {
        // Without a selection the view may still have a current row, and the new mask goes in
        // relative to it; -1 says there is none. The table answers the row it used, so that row
        // can be selected after the reload.
        int after = list_->currentIndex().isValid() ? list_->currentIndex().row() : -1;
        row = table_.add(after, mask, checkedRule());
    } else {
        table_.modify(row, mask, checkedRule());
    }
    rows_->reload();
    list_->selectRow(row);
    sync();
}

void CRoutesDialog::remove() {
    int row = selectedRow();
    if (row < 0)
        return;
    table_.remove(row);
    rows_->reload();
    sync();
}

// A refused move leaves table and selection alone. Otherwise the selection follows the mask: row 2
// moved by -1 is selected again as row 1, so pressing Up repeatedly carries the same mask on.
void CRoutesDialog::move(int delta) {
    int row = selectedRow();
    if (row < 0 || !table_.move(row, delta))
        return;
    rows_->reload();
    list_->selectRow(row + delta);
    sync();
}

void CRoutesDialog::editRoutes() {
    int row = selectedRow();
    if (row < 0)
        return;
    // The inner dialog gets a pointer to the row inside the table and writes to it on its own OK.
    // It runs modally, so the row cannot be moved or removed here meanwhile. The table does not
    // see that write, hence markChanged(), and only for answer 1.
    CRoutesForDialog routes(this, &table_.row(row));
    if (mvgui::runModal(routes) == 1)
        table_.markChanged();
}

// An unchanged table ends the dialog as Cancel would, with 2. So does one that could not be
// loaded, which must never reach save().
bool CRoutesDialog::onOk() {
    if (!table_.changed() || table_.loadFailed()) {
        done(2);
        return false;
    }
    // The warning only informs: whatever it says, saving goes on after it.
    std::string warning = table_.unroutedWarning();
    if (!warning.empty())
        mvgui::messageBox(this, QString::fromStdString(warning), mvgui::kApplicationTitle,
                          mvgui::kMbOk | mvgui::kMbIconExclamation);
    // The question is passed as a callback so that save() can ask it when it finds the stored
    // table changed. Only Yes lets the replacement go ahead.
    switch (table_.save([this] {
        return mvgui::messageBox(this,
                                 "The manual route table was changed elsewhere since this dialog "
                                 "opened. Replace it with this one?",
                                 mvgui::kApplicationTitle,
                                 mvgui::kMbYesNo | mvgui::kMbIconQuestion) == mvgui::kIdYes;
    })) {
    case RouteTable::Unchanged:
        done(2);
        return false;
    case RouteTable::Saved:
        return true;
    // The dialog stays open with its edits, so the user can go on or cancel.
    case RouteTable::KeptOpen:
        return false;
    case RouteTable::Failed:
        ReportFailure(GetLastError(), "Error saving manual route table");
        return false;
    }
    return false;
}

// Works on a copy of the routes held as text in the list widget. The caller's mask is touched only
// in onOk(), so Cancel needs no undo. The pointer is borrowed and must stay valid while the dialog
// runs.
CRoutesForDialog::CRoutesForDialog(QWidget* parent, ManualRouteMask* mask)
    : Dialog(parent, "CRoutesForDialog", QString("Routes for ") + QString::fromUtf8(mask->Domain),
             2046),
      mask_(mask) {
    auto* layout = new QVBoxLayout(this);
    list_ = new QTableWidget(0, 3, this);
    list_->setObjectName("1261");
    list_->setHorizontalHeaderLabels({"Host", "Port", "Preference"});
    list_->setSelectionBehavior(QAbstractItemView::SelectRows);
    list_->setSelectionMode(QAbstractItemView::SingleSelection);
    list_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    list_->verticalHeader()->hide();
    list_->horizontalHeader()->setSectionResizeMode(0, QHeaderView::Stretch);
    list_->setMinimumSize(400, 160);
    layout->addWidget(list_, 1);
    auto* grid = new QGridLayout;
    host_ = mvgui::makeEdit(this, "1047");
    host_->setMaxLength(MV_ROUTE_HOST_SIZE - 1);
    port_ = mvgui::makeEdit(this, "1263");
    preference_ = mvgui::makeEdit(this, "1264");
    for (QLineEdit* number : {port_, preference_}) {
        number->setMaxLength(10);
        // The pattern also matches empty text, so a number can be cleared while typing. Whether
        // the row is acceptable is decided later by RefusedRouteField().
        number->setValidator(new QRegularExpressionValidator(QRegularExpression("[0-9]*"), number));
    }
    grid->addWidget(host_, 0, 0);
    grid->addWidget(port_, 0, 1);
    grid->addWidget(preference_, 0, 2);
    grid->addWidget(mvgui::makeButton(this, "1052", "Add"), 0, 3);
    grid->addWidget(mvgui::makeButton(this, "1053", "&Delete"), 1, 3);
    layout->addLayout(grid);
    addButtons(layout, Ok | Cancel | Help);
    FilterDomainMaskEdit(host_);
    fill(RouteRowsOf(*mask_), -1);

    connect(list_, &QTableWidget::itemSelectionChanged, this, [this] { sync(); });
    for (QLineEdit* field : {host_, port_, preference_})
        connect(field, &QLineEdit::textEdited, this, [this] { typed(); });
    connect(button("1052"), &QPushButton::clicked, this, [this] { addOrModify(); });
    connect(button("1053"), &QPushButton::clicked, this, [this] { remove(); });
    sync();
}

// item() is null for a cell that was never set, so this relies on fill() having given every row
// all three items.
RouteRow CRoutesForDialog::rowAt(int row) const {
    return {list_->item(row, 0)->text().toStdString(), list_->item(row, 1)->text().toStdString(),
            list_->item(row, 2)->text().toStdString()};
}

// Signals are blocked because itemSelectionChanged would run sync() while the rows are being
// replaced. Callers that need the fields refreshed must therefore call sync() themselves
// afterwards. A negative select leaves no row selected.
void CRoutesForDialog::fill(const std::vector<RouteRow>& rows, int select) {
    QSignalBlocker block(list_);
    list_->setRowCount(0);
    list_->setRowCount(static_cast<int>(rows.size()));
    for (int i = 0; i < static_cast<int>(rows.size()); ++i) {
        list_->setItem(i, 0, cell(rows[i].host));
        list_->setItem(i, 1, cell(rows[i].port));
        list_->setItem(i, 2, cell(rows[i].preference));
    }
    if (select >= 0)
        list_->selectRow(select);
}

// Without a selection the fields offer a new route: port 25, the standard SMTP port, and
// preference 0. setText() does not emit textEdited, so typed() does not run and the button stays
// disabled.
void CRoutesForDialog::sync() {
    QModelIndexList selected = list_->selectionModel()->selectedRows();
    if (selected.isEmpty()) {
        host_->clear();
        port_->setText("25");
        preference_->setText("0");
        button("1052")->setText("Add");
    } else {
        RouteRow row = rowAt(selected.front().row());
        host_->setText(QString::fromStdString(row.host));
        port_->setText(QString::fromStdString(row.port));
        preference_->setText(QString::fromStdString(row.preference));
        button("1052")->setText("Modify");
    }
    button("1052")->setEnabled(false);
    button("1053")->setEnabled(!selected.isEmpty());
}

// Adding needs only a host. Modify is compared with the stored row as text, so typing a value back
// to what it was disables the button again, while "025" counts as different from "25".
void CRoutesForDialog::typed() {
    QModelIndexList selected = list_->selectionModel()->selectedRows();
    if (selected.isEmpty()) {
        button("1052")->setEnabled(!host_->text().isEmpty());
        return;
    }
    RouteRow row = rowAt(selected.front().row());
    button("1052")->setEnabled(host_->text().toStdString() != row.host ||
                               port_->text().toStdString() != row.port ||
                               preference_->text().toStdString() != row.preference);
}

void CRoutesForDialog::addOrModify() {
    RouteRow entered{host_->text().toStdString(), port_->text().toStdString(),
                     preference_->text().toStdString()};
    // The answer is the id of the refused field, or 0 for none. The list is still unchanged here,
    // and the typed text stays selected for correction.
    if (int refused = RefusedRouteField(entered); refused != 0) {
        mvgui::beep();
        QLineEdit* field = refused == 1047 ? host_ : refused == 1263 ? port_ : preference_;
        field->setFocus();
        field->selectAll();
        return;
    }
    // The whole list is read back, changed and sorted as a vector, then shown anew, because a new
    // host or preference can move the row. The selected index is used before sorting, while it
    // still matches the vector.
    std::vector<RouteRow> rows;
    for (int i = 0; i < list_->rowCount(); ++i)
        rows.push_back(rowAt(i));
    QModelIndexList selected = list_->selectionModel()->selectedRows();
    if (selected.isEmpty())
        rows.insert(rows.begin(), entered);
    else
        rows[selected.front().row()] = entered;
    changed_ = true;
    SortRouteRows(&rows);
    // Sorting loses track of the entered row, so it is found again by its three texts. The last
    // match wins: with equal rows at 1 and 2, row 2 is selected, and as their texts are equal
    // either would show the same.
    int at = 0;
    for (int i = 0; i < static_cast<int>(rows.size()); ++i)
        if (rows[i].host == entered.host && rows[i].port == entered.port &&
            rows[i].preference == entered.preference)
            at = i;
    fill(rows, at);
    sync();
}

void CRoutesForDialog::remove() {
    QModelIndexList selected = list_->selectionModel()->selectedRows();
    if (selected.isEmpty())
        return;
    list_->removeRow(selected.front().row());
    // The view may keep a selection after the removal. Clearing it makes sync() offer a new route,
    // so a second press of Delete cannot take a neighbouring row unasked.
    list_->clearSelection();
    changed_ = true;
    sync();
}

bool CRoutesForDialog::onOk() {
    // Answering 2 when nothing changed keeps editRoutes() from marking the table as changed.
    // changed_ is never reset, so a route removed and then entered again still counts as a change.
    if (!changed_) {
        done(2);
        return false;
    }
    std::vector<RouteRow> rows;
    for (int i = 0; i < list_->rowCount(); ++i)
        rows.push_back(rowAt(i));
    // The mask's routes are replaced as a whole by the list as shown. This can be an empty list,
    // for which CRoutesDialog has its warning about unrouted masks when it saves.
    ReplaceRoutes(mask_, rows);
    return true;
}

} // namespace helmpanes
