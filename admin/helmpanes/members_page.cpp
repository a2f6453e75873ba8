// The mail-list sheet's members page.
#include "admin/helmpanes/members_page.h"

#include <cerrno>
#include <cstdio>

#include <QEvent>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QVBoxLayout>

#include "admin/helmpanes/shared_routines.h"
#include "platform/fd_io.h"

namespace helmpanes {

namespace {

// Shows and edits the members of a mail list in a table whose rows live in a shared RosterMembers
// object. Adding, deleting, importing and sorting change that object between the table's
// beginChange and endChange, so the view never reads rows while they change. Edits mark the sheet
// as modified, and applyOutside later carries them to the list. One text field serves both adding
// and modifying: modifying_ holds the row being edited, or -1 when the text is a new member.
// Selecting a single row starts a modification, and emptying the field ends it.
const char* const kCannotOpenText = "The file you specified could not be opened.";
const char* const kSortQuestion =
    "This operation may take some time to complete.\nGo ahead anyway?";

// The number shown is an errno value after a failed import read and a GetLastError value after a
// failed export.
void fileError(QWidget* owner, DWORD cause) {
    mvgui::messageBox(owner,
                      QString("File I/O error %1 encountered.").arg(static_cast<qulonglong>(cause)),
                      mvgui::kApplicationTitle, mvgui::kMbOk | mvgui::kMbIconExclamation);
}

} // namespace

// ---- The table -------------------------------------------------------------------------

RosterMembersTable::RosterMembersTable(QObject* parent, RosterMembers& members, CRosterSheet* sheet)
    : QAbstractTableModel(parent), members_(members), sheet_(sheet) {}

// The table is flat, so a valid parent, meaning a cell, has no rows below it; columnCount follows
// the same rule.
int RosterMembersTable::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(members_.rowCount());
}

int RosterMembersTable::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : (showNames_ ? 2 : 1);
}

// Text is produced on demand for the cell asked for. Full names are looked up through the list, so
// with the name column hidden the view requests none of them. A row past the end yields an empty
// value.
QVariant RosterMembersTable::data(const QModelIndex& index, int role) const {
    if (role != Qt::DisplayRole || !index.isValid() ||
        static_cast<size_t>(index.row()) >= members_.rowCount())
        return {};
    const auto row = static_cast<size_t>(index.row());
    if (index.column() == 0)
        return QString::fromStdString(members_.nodeAt(row).address);
    return QString::fromStdString(members_.fullName(sheet_->model().list(), row));
}

QVariant RosterMembersTable::headerData(int section, Qt::Orientation orientation, int role) const {
    if (role != Qt::DisplayRole || orientation != Qt::Horizontal)
        return {};
    return section == 0 ? QString("Address") : QString("Full name");
}

// columnCount reads showNames_, so the flag has to change between the begin and end calls for the
// view to stay in step. The early return keeps a repeated value from announcing a column that is
// already there or already gone.
void RosterMembersTable::setShowNames(bool show) {
    if (show == showNames_)
        return;
    if (show) {
        beginInsertColumns({}, 1, 1);
        showNames_ = true;
        endInsertColumns();
    } else {
        beginRemoveColumns({}, 1, 1);
        showNames_ = false;
        endRemoveColumns();
    }
}

// ---- The page --------------------------------------------------------------------------

CRosterMembersPage::CRosterMembersPage(CRosterSheet* sheet)
    : RosterPage(sheet, "CRosterMembersPage", 2022) {
    auto* layout = new QVBoxLayout(this);
    count_ = new QLabel(this);
    count_->setObjectName("1146");
    layout->addWidget(count_);
    table_ = new RosterMembersTable(this, members_, sheet);
    view_ = new QTableView(this);
    view_->setObjectName("1005");
    view_->setModel(table_);
    // Whole-row selection is what lets selectedRows report the chosen members, since it lists only
    // rows selected in every column.
    view_->setSelectionBehavior(QAbstractItemView::SelectRows);
    view_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    view_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    view_->setWordWrap(false);
    view_->verticalHeader()->hide();
    // Fixed row heights and a stretched last column: the view never asks
    // every row for its size, only the rows it draws for their text.
    view_->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    view_->horizontalHeader()->setStretchLastSection(true);
    view_->horizontalHeader()->setSectionsClickable(true);
    layout->addWidget(view_, 1);
    showNames_ = mvgui::makeCheck(this, "1234", "&Show full names");
    layout->addWidget(showNames_);
    auto* row = new QHBoxLayout;
    field_ = mvgui::makeEdit(this, "1002");
    add_ = mvgui::makeButton(this, "1003", "&Add");
    row->addWidget(field_, 1);
    row->addWidget(add_);
    layout->addLayout(row);
    auto* buttons = new QHBoxLayout;
    refresh_ = mvgui::makeButton(this, "6", "&Refresh");
    delete_ = mvgui::makeButton(this, "3", "&Delete");
    import_ = mvgui::makeButton(this, "4", "&Import");
    export_ = mvgui::makeButton(this, "5", "&Export");
    for (QPushButton* button : {refresh_, delete_, import_, export_})
        buttons->addWidget(button);
    buttons->addStretch(1);
    layout->addLayout(buttons);
    // Without this, Qt would make a focused button the dialog's default. Here the default passes
    // between Add and the sheet's button in eventFilter.
    for (QPushButton* button : {add_, refresh_, delete_, import_, export_})
        button->setAutoDefault(false);
}

// The connections are made here and not in loadMembers because Refresh calls loadMembers again,
// and connecting twice would run each handler twice per press. If the first load fails, nothing is
// connected and the page stays disabled.
void CRosterMembersPage::load() {
    editable_ = sheet_->model().pluginInfo().MemberAccess == MemberAccessEdit;
    showNames_->setChecked(false);
    if (!loadMembers())
        return;
    connect(add_, &QPushButton::clicked, this, &CRosterMembersPage::addPressed);
    connect(delete_, &QPushButton::clicked, this, &CRosterMembersPage::deletePressed);
    connect(refresh_, &QPushButton::clicked, this, &CRosterMembersPage::refreshPressed);
    connect(import_, &QPushButton::clicked, this, &CRosterMembersPage::importPressed);
    connect(export_, &QPushButton::clicked, this, &CRosterMembersPage::exportPressed);
    connect(field_, &QLineEdit::textChanged, this, &CRosterMembersPage::fieldEdited);
    connect(field_, &QLineEdit::returnPressed, this, [this] {
        if (add_->isEnabled())
            addPressed();
    });
    // The address column gets the view's width less 150 pixels for the names, but at least 100: a
    // width of 500 gives 350, and 200 gives 100.
    connect(showNames_, &QCheckBox::toggled, this, [this](bool show) {
        table_->setShowNames(show);
        if (show)
            view_->setColumnWidth(0, std::max(100, view_->viewport()->width() - 150));
    });
    connect(view_->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            &CRosterMembersPage::selectionChanged);
    connect(view_->horizontalHeader(), &QHeaderView::sectionClicked, this,
            &CRosterMembersPage::sortBy);
    field_->installEventFilter(this);
}

// Used for the first load and for Refresh. A failure is reported and disables the whole page. For
// a list that can't be edited, the field and Import are turned off, while Refresh and Export stay
// usable.
bool CRosterMembersPage::loadMembers() {
    mvgui::WaitCursor wait;
    std::string prefix;
    table_->beginChange();
    const bool loaded = members_.load(sheet_->model().list(), &prefix);
    table_->endChange();
    if (!loaded) {
        ReportFailure(GetLastError(), prefix);
        setEnabled(false);
        return false;
    }
    setEnabled(true);
    modifying_ = -1;
    field_->clear();
    field_->setFocus();
    // Set by hand because on the first load the field and selection signals are not connected yet.
    delete_->setEnabled(false);
    add_->setEnabled(false);
    field_->setEnabled(editable_);
    import_->setEnabled(editable_);
    showCount();
    return true;
}

// Called after loading, after applying and when the list is reopened; Add, Delete and Import don't
// refresh the label.
void CRosterMembersPage::showCount() {
    count_->setText(QString("Current membership: %1").arg(members_.memberCount()));
}

// While the field has the focus, Enter belongs to Add and Delete is off; on leaving, the sheet's
// button "1" becomes the default again. The event is passed on, so the field still handles its own
// focus change.
bool CRosterMembersPage::eventFilter(QObject* watched, QEvent* event) {
    if (watched == field_) {
        // While the field has the focus its button is the default one.
        if (event->type() == QEvent::FocusIn) {
            add_->setDefault(true);
            delete_->setEnabled(false);
        } else if (event->type() == QEvent::FocusOut) {
            add_->setDefault(false);
            if (QPushButton* ok = sheet_->button("1"))
                ok->setDefault(true);
        }
    }
    return RosterPage::eventFilter(watched, event);
}

void CRosterMembersPage::fieldEdited(const QString& text) {
    add_->setEnabled(editable_ && !text.isEmpty());
    // Emptying the field abandons a modification, so text typed afterwards is added as a new
    // member. Other code relies on this by calling clear on the field.
    if (text.isEmpty() && modifying_ >= 0) {
        modifying_ = -1;
        add_->setText("&Add");
    }
}

void CRosterMembersPage::selectionChanged() {
    const QModelIndexList rows = view_->selectionModel()->selectedRows();
    delete_->setEnabled(editable_ && !rows.isEmpty());
    if (!editable_)
        return;
    // One selected row puts its address in the field, followed by the full name in parentheses if
    // there is one, and turns Add into Modify. None or several selected rows clear the field, and
    // fieldEdited then ends the modification.
    if (rows.size() == 1) {
        const auto row = static_cast<size_t>(rows.front().row());
        QString text = QString::fromStdString(members_.nodeAt(row).address);
        const std::string& name = members_.fullName(sheet_->model().list(), row);
        if (!name.empty())
            text += " (" + QString::fromStdString(name) + ")";
        // Signals are blocked so that fieldEdited doesn't react to text set by the program; the
        // button's state and caption are therefore set here directly.
        const QSignalBlocker block(field_);
        field_->setText(text);
        modifying_ = static_cast<long>(row);
        add_->setText("Modify");
        add_->setEnabled(true);
    } else if (modifying_ >= 0) {
        field_->clear();
    }
}

void CRosterMembersPage::addPressed() {
    if (!editable_)
        return;
    const QString text = field_->text().trimmed();
    // Writing the trimmed text back runs fieldEdited, so a field of blanks also ends a
    // modification before the empty check returns.
    field_->setText(text);
    if (text.isEmpty()) {
        field_->setFocus();
        return;
    }
    // The text is checked before any row is removed, so a bad address leaves the member being
    // modified in place.
    if (!RosterMembers::ParseMember(text.toStdString())) {
        mvgui::messageBox(this, "Invalid email address", mvgui::kApplicationTitle,
                          mvgui::kMbOk | mvgui::kMbIconExclamation);
        field_->setFocus();
        field_->selectAll();
        return;
    }
    mvgui::WaitCursor wait;
    table_->beginChange();
    // SIZE_MAX stands for no particular position. When row 4 is being modified, that row is
    // removed first and 4 is passed on as the place for the new text. The bound check skips a
    // remembered row that no longer exists.
    size_t position = SIZE_MAX;
    if (modifying_ >= 0 && static_cast<size_t>(modifying_) < members_.rowCount()) {
        position = static_cast<size_t>(modifying_);
        members_.removeRows({position});
    }
    size_t row = 0;
    const RosterMembers::AddResult result =
        members_.addText(sheet_->model().list(), text.toStdString(), position, &row);
    table_->endChange();
    // A modification counts as a change even if addText reports Unchanged, because the old row has
    // already been removed. This test needs modifying_, so the reset to -1 has to come after it.
    if (result != RosterMembers::AddResult::Unchanged || modifying_ >= 0)
        setModified();
    modifying_ = -1;
    // The caption is restored here because fieldEdited does so only while modifying_ is still set,
    // and it is already -1 when the field is cleared.
    add_->setText("&Add");
    view_->scrollTo(table_->index(static_cast<int>(row), 0));
    field_->clear();
    field_->setFocus();
}

void CRosterMembersPage::deletePressed() {
    if (!editable_)
        return;
    mvgui::WaitCursor wait;
    // The row numbers are copied before the table change begins, so they don't depend on the
    // selection surviving it.
    std::vector<size_t> rows;
    for (const QModelIndex& index : view_->selectionModel()->selectedRows())
        rows.push_back(static_cast<size_t>(index.row()));
    table_->beginChange();
    const bool marked = members_.removeRows(rows);
    table_->endChange();
    // The sheet is marked as modified only if removeRows reports a change, so a press that alters
    // nothing leaves it as it was.
    if (marked)
        setModified();
    delete_->setEnabled(false);
    modifying_ = -1;
    field_->clear();
    field_->setFocus();
}

void CRosterMembersPage::refreshPressed() {
    // The question appears only when there are unsaved membership changes. The modified mark is
    // cleared only after a successful reload.
    if (members_.membershipChanged() &&
        mvgui::messageBox(this,
                          "You have made changes to the list membership.  Loose those changes?",
                          mvgui::kApplicationTitle, mvgui::kMbOkCancel) != mvgui::kIdOk)
        return;
    if (loadMembers())
        setUnmodified();
}

// Sorting by address asks first from 3000 rows up, so 2999 rows are sorted at once. Sorting by
// name asks at any size, but only until it is accepted once; a Cancel leaves the flag unset and
// the question returns next time.
void CRosterMembersPage::sortBy(int column) {
    if (column == 0) {
        if (members_.rowCount() >= 3000 &&
            mvgui::messageBox(this, kSortQuestion, mvgui::kApplicationTitle, mvgui::kMbOkCancel) !=
                mvgui::kIdOk)
            return;
    } else {
        if (!nameSortConfirmed_ && mvgui::messageBox(this, kSortQuestion, mvgui::kApplicationTitle,
                                                     mvgui::kMbOkCancel) != mvgui::kIdOk)
            return;
        nameSortConfirmed_ = true;
    }
    mvgui::WaitCursor wait;
    table_->beginChange();
    if (column == 0)
        members_.sortByAddress();
    else
        members_.sortByName(sheet_->model().list());
    table_->endChange();
    // Sorting moves members to other rows, so a remembered row number could now point to a
    // different member.
    modifying_ = -1;
}

void CRosterMembersPage::importPressed() {
    std::string path;
    if (editable_ && ChooseTextFileToOpen(this, &path))
        importFile(path);
}

// Reads the file in blocks and splits it at line feeds; a line cut by a block's end continues in
// the next block, because line is kept between reads. A carriage return before the line feed stays
// in the text given to importLines.
void CRosterMembersPage::importFile(const std::string& path) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        mvgui::messageBox(this, kCannotOpenText, mvgui::kApplicationTitle,
                          mvgui::kMbOk | mvgui::kMbIconExclamation);
        return;
    }
    mvgui::WaitCursor wait;
    std::vector<std::string> lines;
    std::string line;
    char block[65536];
    size_t got = 0;
    while ((got = std::fread(block, 1, sizeof block, file)) > 0)
        for (size_t i = 0; i < got; ++i) {
            if (block[i] == '\n') {
                lines.push_back(std::move(line));
                // A string that was moved from has unspecified contents, so it is cleared before
                // the next line is collected.
                line.clear();
            } else {
                line += block[i];
            }
        }
    // errno is saved before fclose, which may overwrite it.
    const int readError = std::ferror(file) ? errno : 0;
    std::fclose(file);
    // A last line without a line feed still counts: "a", line feed, "b" gives two lines. After a
    // read error the unfinished line is dropped, since it may be cut short, but the complete lines
    // before it are still imported and the error is shown afterwards.
    if (!line.empty() && readError == 0)
        lines.push_back(std::move(line));
    // One pass, one reset of the table whatever the file's size.
    table_->beginChange();
    const size_t added = members_.importLines(sheet_->model().list(), lines);
    table_->endChange();
    if (added > 0)
        setModified();
    if (readError != 0)
        fileError(this, static_cast<DWORD>(readError));
    modifying_ = -1;
    field_->clear();
    field_->setFocus();
}

void CRosterMembersPage::exportPressed() {
    const int answer = mvgui::messageBox(
        this,
        "Would you like the full names of list members included in the output file?\n(It may take "
        "longer if you say Yes.)",
        mvgui::kApplicationTitle, mvgui::kMbYesNoCancel | mvgui::kMbIconQuestion);
    // Cancel stops before a file is chosen; Yes and No go on, and differ only in whether names are
    // written.
    if (answer == mvgui::kIdCancel)
        return;
    std::string path;
    if (ChooseTextFileToSave(this, &path))
        exportFile(path, answer == mvgui::kIdYes);
}

void CRosterMembersPage::exportFile(const std::string& path, bool withNames) {
    mvgui::WaitCursor wait;
    std::string text;
    // The whole text is built in memory, each line ending in a carriage return and line feed, so
    // that it can be written in one call.
    for (const std::string& line : members_.exportLines(sheet_->model().list(), withNames))
        text += line + "\r\n";
    // Written whole under a private name, then renamed into place.
    if (!MvReplaceFile(path.c_str(), nullptr, 0644, text.data(), text.size())) {
        // A missing path, a missing file or denied access gets the plain message that the file
        // could not be opened; other errors show their number.
        const DWORD error = GetLastError();
        if (error == ERROR_PATH_NOT_FOUND || error == ERROR_ACCESS_DENIED ||
            error == ERROR_FILE_NOT_FOUND)
            mvgui::messageBox(this, kCannotOpenText, mvgui::kApplicationTitle,
                              mvgui::kMbOk | mvgui::kMbIconExclamation);
        else
            fileError(this, error);
    }
}

// Returns false if some members could not be changed, after listing their addresses in one
// message. A list that can't be edited has nothing to apply and counts as success. The table is
// bracketed as for an edit because apply works on the same rows the view shows.
bool CRosterMembersPage::applyOutside() {
    if (!editable_)
        return true;
    mvgui::WaitCursor wait;
    table_->beginChange();
    const std::vector<std::string> failed = members_.apply(sheet_->model().list());
    table_->endChange();
    showCount();
    if (failed.empty())
        return true;
    QString text = "These members could not be changed; Apply tries them again:";
    for (const std::string& address : failed)
        text += "\n" + QString::fromStdString(address);
    mvgui::messageBox(this, text, mvgui::kApplicationTitle,
                      mvgui::kMbOk | mvgui::kMbIconExclamation);
    return false;
}

// Only the count is refreshed here; the rows are not loaded again, so the table keeps what it was
// showing.
void CRosterMembersPage::listReopened() {
    showCount();
}

} // namespace helmpanes
