// The alias table editor (131).
#include "admin/helmpanes/alias_editor.h"

#include <algorithm>

#include <QGridLayout>
#include <QHeaderView>
#include <QVBoxLayout>

#include "admin/helmpanes/shared_routines.h"

namespace helmpanes {

// Shows the alias table as a two-column list and lets the user add, modify, delete, reorder,
// import and export its rows. The model keeps no copy but reads table_ directly, so each edit
// changes table_ first, then calls rows_->reload(), then resets the selection and the edit fields.
// edited_ ties the fields to the list: it is the row loaded into them, or -1 when Set is to add.
// The edits gather in table_ until OK hands them to its save.
int AliasRowsModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : table_->rows();
}

int AliasRowsModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : 2;
}

QVariant AliasRowsModel::data(const QModelIndex& index, int role) const {
    // The row test covers an index made before the table shrank: a removal changes table_ before
    // the view hears of it through reload.
    if (role != Qt::DisplayRole || !index.isValid() || index.row() >= table_->rows())
        return {};
    const AliasMappingNode& node = table_->row(index.row());
    return QString::fromUtf8(index.column() == 0 ? node.Alias : node.MappedTo);
}

QVariant AliasRowsModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (role != Qt::DisplayRole || orientation != Qt::Horizontal)
        return {};
    return section == 0 ? QString("Map from") : QString("Map to");
}

CAliasesDialog::CAliasesDialog(QWidget* parent, ServerHandle* server)
    : Dialog(parent, "CAliasesDialog", "Aliases on %1", 2000), table_(server) {
    auto* layout = new QVBoxLayout(this);
    list_ = new QTableView(this);
    list_->setObjectName("1024");
    rows_ = new AliasRowsModel(&table_, list_);
    list_->setModel(rows_);
    list_->setSelectionBehavior(QAbstractItemView::SelectRows);
    list_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    list_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    list_->verticalHeader()->hide();
    list_->horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);
    // Uniform rows: a table of many thousand aliases shows at once.
    list_->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    list_->setMinimumSize(480, 240);
    layout->addWidget(list_, 1);
    auto* grid = new QGridLayout;
    alias_ = mvgui::makeEdit(this, "1020");
    target_ = mvgui::makeEdit(this, "1021");
    alias_->setMaxLength(MV_ALIAS_SIZE - 1);
    target_->setMaxLength(MV_ALIAS_SIZE - 1);
    grid->addWidget(alias_, 0, 0);
    grid->addWidget(target_, 0, 1);
    grid->addWidget(mvgui::makeButton(this, "1022", "&Set"), 0, 2);
    auto* buttons = new QHBoxLayout;
    for (auto [id, text] :
         {std::pair{"1018", "&Up"}, std::pair{"1019", "&Down"}, std::pair{"3", "Dele&te"},
          std::pair{"1023", "&Import"}, std::pair{"1028", "&Export"}})
        buttons->addWidget(mvgui::makeButton(this, id, text));
    layout->addLayout(grid);
    layout->addLayout(buttons);
    addButtons(layout, Ok | Cancel | Help);
    SetCaptionMachineName(this, server);
    FilterAddressEdit(alias_, false);
    FilterAddressEdit(target_, false);

    // The selection model exists only once setModel has run, so this connection has to come after
    // it.
    connect(list_->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            [this] { rowsClicked(); });
    connect(alias_, &QLineEdit::textChanged, this, [this] { updateButtons(); });
    connect(target_, &QLineEdit::textChanged, this, [this] { updateButtons(); });
    connect(button("1022"), &QPushButton::clicked, this, [this] { set(); });
    connect(button("3"), &QPushButton::clicked, this, [this] { remove(); });
    connect(button("1018"), &QPushButton::clicked, this, [this] { move(-1); });
    connect(button("1019"), &QPushButton::clicked, this, [this] { move(1); });
    connect(button("1023"), &QPushButton::clicked, this, [this] { importFile(); });
    connect(button("1028"), &QPushButton::clicked, this, [this] { exportFile(); });
    if (table_.loadFailed()) {
        // An empty table saved over one that could not be read would lose it.
        ReportFailure(table_.loadError(),
                      "The alias table could not be loaded; it is shown read-only.");
        // With the list disabled no row can be picked. The buttons are not handled here, because
        // updateButtons tests loadFailed itself each time it runs.
        for (QWidget* w : std::initializer_list<QWidget*>{alias_, target_, list_})
            w->setEnabled(false);
    }
    updateButtons();
}

std::vector<int> CAliasesDialog::selectedRows() const {
    std::vector<int> rows;
    for (const QModelIndex& index : list_->selectionModel()->selectedRows())
        rows.push_back(index.row());
    // Qt gives the rows in no promised order. Sorted, a click on row 5 and then on row 2 yields 2,
    // 5, whichever came first.
    std::sort(rows.begin(), rows.end());
    return rows;
}

void CAliasesDialog::rowsClicked() {
    // Cleared first, so that an empty or multiple selection leaves the dialog in adding mode with
    // blank fields; only a single row is loaded for modifying.
    edited_ = -1;
    std::vector<int> rows = selectedRows();
    // Without the blockers each setText would run updateButtons with one field new and the other
    // still old. It runs once at the end instead.
    QSignalBlocker blockAlias(alias_), blockTarget(target_);
    if (rows.size() == 1) {
        edited_ = rows[0];
        alias_->setText(QString::fromUtf8(table_.row(edited_).Alias));
        target_->setText(QString::fromUtf8(table_.row(edited_).MappedTo));
    } else {
        alias_->clear();
        target_->clear();
    }
    updateButtons();
}

void CAliasesDialog::updateButtons() {
    const bool writable = !table_.loadFailed();
    std::vector<int> rows = selectedRows();
    const int count = table_.rows();
    // Moving needs exactly one row with a neighbour on that side: of three rows, row 0 cannot go
    // up and row 2 cannot go down.
    button("1018")->setEnabled(writable && rows.size() == 1 && rows[0] > 0);
    button("1019")->setEnabled(writable && rows.size() == 1 && rows[0] < count - 1);
    button("3")->setEnabled(writable && !rows.empty());
    // Export only reads the table, so it does not depend on writable.
    button("1028")->setEnabled(count > 0);
    button("1023")->setEnabled(writable);
    QPushButton* setButton = button("1022");
    setButton->setText(edited_ >= 0 ? "Modify" : "Add");
    bool filled = !alias_->text().isEmpty() && !target_->text().isEmpty();
    // The test of edited_ must stay first: it keeps table_.row from being called with -1. When
    // modifying, Set stays disabled until a field differs from the stored row.
    bool differs = edited_ < 0 || alias_->text() != QString::fromUtf8(table_.row(edited_).Alias) ||
                   target_->text() != QString::fromUtf8(table_.row(edited_).MappedTo);
    setButton->setEnabled(writable && filled && differs);
}

void CAliasesDialog::refuse(QLineEdit* field, const char* text, int at) {
    mvgui::messageBox(this, text, mvgui::kApplicationTitle,
                      mvgui::kMbOk | mvgui::kMbIconExclamation);
    field->setFocus();
    // Selects the one character at which the check stopped, so the user can type over it.
    field->setSelection(at, 1);
}

void CAliasesDialog::clearEdit() {
    list_->clearSelection();
    // clearSelection runs rowsClicked only if something was selected. With nothing selected no
    // signal comes, so the row and the fields are reset here as well.
    edited_ = -1;
    QSignalBlocker blockAlias(alias_), blockTarget(target_);
    alias_->clear();
    target_->clear();
    updateButtons();
}

void CAliasesDialog::set() {
    std::string alias = TrimBlanks(alias_->text().toStdString());
    // The trimmed text goes back into the field so that the position from AliasStop matches the
    // text in which refuse selects.
    alias_->setText(QString::fromStdString(alias));
    if (int at = AliasStop(alias); at >= 0)
        return refuse(alias_, "The alias is invalid", at);
    std::string target = TrimBlanks(target_->text().toStdString());
    if (int at = TargetStop(target); at >= 0)
        return refuse(target_, "Invalid email address", at);
    int row = edited_;
    // The lookup applies only when adding. If find returns 4, the user is asked, and OK makes row
    // 4 the one replaced; a negative result means the alias is new and no question appears.
    // Cancelling returns with the fields still filled.
    if (row < 0) {
        row = table_.find(alias);
        if (row >= 0 &&
            mvgui::messageBox(this,
                              QString("There is already an alias for %1.\nWould you like to "
                                      "replace the existing alias?")
                                  .arg(QString::fromStdString(alias)),
                              mvgui::kApplicationTitle,
                              mvgui::kMbOkCancel | mvgui::kMbIconQuestion) != mvgui::kIdOk)
            return;
    }
    // Taken before the table changes and the view reloads, while the current index still refers to
    // the rows the user sees; -1 stands for no current row.
    int after = list_->currentIndex().isValid() ? list_->currentIndex().row() : -1;
    // set returns the row where the entry now stands, which for a new alias is not known
    // beforehand and is needed for scrolling.
    row = table_.set(row, after, alias, target);
    rows_->reload();
    list_->scrollTo(rows_->index(row, 0));
    clearEdit();
}

void CAliasesDialog::remove() {
    std::vector<int> rows = selectedRows();
    if (rows.empty())
        return;
    // The row numbers refer to the table as displayed, so they are collected before this call and
    // not used after it.
    table_.remove(rows);
    rows_->reload();
    clearEdit();
}

void CAliasesDialog::move(int delta) {
    std::vector<int> rows = selectedRows();
    // A refused move leaves the list, the selection and the fields as they were.
    if (rows.empty() || !table_.move(rows[0], delta))
        return;
    rows_->reload();
    int to = rows[0] + delta;
    // The selection follows the moved entry, so Up or Down can be pressed repeatedly: row 3 moved
    // with delta -1 is selected again as row 2.
    list_->selectRow(to);
    list_->setCurrentIndex(rows_->index(to, 0));
    list_->scrollTo(rows_->index(to, 0));
    // Selecting the row above ran rowsClicked, which loaded it into the fields. This reset must
    // therefore come after the selection calls; the row stays selected, but the fields are blank
    // and Set adds.
    edited_ = -1;
    {
        QSignalBlocker blockAlias(alias_), blockTarget(target_);
        alias_->clear();
        target_->clear();
    }
    updateButtons();
}

void CAliasesDialog::importFile() {
    std::string path;
    if (!ChooseTextFileToOpen(this, &path))
        return;
    int last = -1;
    // The callback is asked about an alias that already exists, and only OK answers true. last
    // keeps its -1 unless the import sets it.
    TextFileResult result = table_.importFile(
        path,
        [this](const std::string& alias) {
            return mvgui::messageBox(this,
                                     QString("There is already an alias for %1.\nWould you like "
                                             "to replace the existing alias?")
                                         .arg(QString::fromStdString(alias)),
                                     mvgui::kApplicationTitle,
                                     mvgui::kMbOkCancel | mvgui::kMbIconQuestion) == mvgui::kIdOk;
        },
        &last);
    // Done before the result is examined, so the list shows what table_ now holds even when the
    // import failed.
    rows_->reload();
    if (last >= 0)
        list_->scrollTo(rows_->index(last, 0));
    clearEdit();
    if (!result.ok())
        mvgui::messageBox(this, QString::fromStdString(TextFileMessage(result)),
                          mvgui::kApplicationTitle, mvgui::kMbOk | mvgui::kMbIconExclamation);
}

void CAliasesDialog::exportFile() {
    if (table_.rows() == 0)
        return;
    std::string path;
    if (!ChooseTextFileToSave(this, &path))
        return;
    // Writes the table as it stands in the dialog, including edits not yet saved with OK.
    TextFileResult result = table_.exportFile(path);
    if (!result.ok())
        mvgui::messageBox(this, QString::fromStdString(TextFileMessage(result)),
                          mvgui::kApplicationTitle, mvgui::kMbOk | mvgui::kMbIconExclamation);
}

bool CAliasesDialog::onOk() {
    // save calls back to ask before replacing a table that was changed elsewhere; only Yes answers
    // true.
    switch (table_.save([this] {
        return mvgui::messageBox(this,
                                 "The alias table was changed elsewhere since this dialog opened. "
                                 "Replace it with this one?",
                                 mvgui::kApplicationTitle,
                                 mvgui::kMbYesNo | mvgui::kMbIconQuestion) == mvgui::kIdYes;
    })) {
    case AliasTable::Unchanged:
        // With nothing to save, the dialog ends itself with result 2, and the false below keeps
        // this from counting as an accepted OK.
        done(2);
        return false;
    case AliasTable::Saved:
        return true;
    case AliasTable::KeptOpen:
        return false;
    case AliasTable::Failed:
        // The error code is read straight after save, before another call can overwrite it. The
        // dialog stays open with the edits still in table_.
        ReportFailure(GetLastError(), "Error saving alias table");
        return false;
    }
    return false;
}

} // namespace helmpanes
