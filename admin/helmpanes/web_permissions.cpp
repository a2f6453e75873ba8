// The web management permission dialogs (219, 222, 223, 226) and the round
// that reads, shows and writes them.
#include "admin/helmpanes/web_permissions.h"

#include <QVBoxLayout>

#include "admin/helmpanes/shared_routines.h"

namespace helmpanes {

// Runs one round of permission editing: EditWebPermissions chooses server or domain, reads the
// values, keeps one copy as read and gives a second to a dialog by reference. On OK, onOk has the
// dialog's store() copy the controls into that second copy, then calls the save step, which writes
// the differences through saveAll and decides whether the dialog may close. Dialogs and save steps
// refer to locals of EditWebPermissions, so these must be declared before the dialog and live
// until runModal returns.
PermissionDialog::PermissionDialog(QWidget* parent, const char* className, const QString& caption,
                                   DWORD helpTopic, bool readOnly)
    : Dialog(parent, className, caption, helpTopic), readOnly_(readOnly) {}

// Call it last in a constructor, once the dialog's own controls are in the layout, since it
// appends below them.
void PermissionDialog::finish(QVBoxLayout* layout) {
    auto* usingDefault = new QLabel("USING SERVER DEFAULT", this);
    usingDefault->setObjectName("1002");
    usingDefault->setVisible(readOnly_);
    layout->addWidget(usingDefault);
    addButtons(layout, Ok | Cancel | Help);
}

// The order matters: the save step sees the controls only through the values store() fills. A
// read-only dialog, or one without a save step, then closes unsaved; otherwise the save step's
// answer decides.
bool PermissionDialog::onOk() {
    store();
    return readOnly_ || !save_ || save_();
}

// Sorting stays off, as is QListWidget's default: the dialogs find a value by its row number, so a
// sorted list would pair ticks with the wrong entries.
QListWidget* makeOrderedCheckList(QWidget* parent, const char* id) {
    auto* list = new QListWidget(parent);
    list->setObjectName(id);
    return list;
}

namespace {

void addCheckItem(QListWidget* list, const QString& label, bool ticked) {
    auto* item = new QListWidgetItem(label, list);
    item->setFlags(Qt::ItemIsUserCheckable | Qt::ItemIsEnabled | Qt::ItemIsSelectable);
    // Qt draws a check box once an item has a check state, so unticked rows need one set as well.
    item->setCheckState(ticked ? Qt::Checked : Qt::Unchecked);
}

DWORD tickOf(QListWidget* list, int row) {
    return list->item(row)->checkState() == Qt::Checked ? 1 : 0;
}

} // namespace

// The text is turned into choices_ once, and the caller's string stays as it is until store().
// With plug-ins 3, 1 and 0 and the text "30", the rows come up ticked, unticked, ticked.
CAllowedPluginTypesDialog::CAllowedPluginTypesDialog(QWidget* parent, std::string& listText,
                                                     ServerHandle* server, bool readOnly,
                                                     PluginKind kind)
    : PermissionDialog(parent, "CAllowedPluginTypesDialog",
                       kind == PluginKind::Mailbox ? "Allowed mailbox types for creation"
                                                   : "Allowed mail list types for creation",
                       2035, readOnly),
      listText_(listText), choices_(ListPluginChoices(server, kind, listText)) {
    const bool mailbox = kind == PluginKind::Mailbox;
    auto* layout = new QVBoxLayout(this);
    auto* instruction = new QLabel(
        mailbox ? "Check the boxes left to the plugin names to allow \"domain\" privilege user "
                  "to create these types of mailboxes."
                : "Check the boxes left to the plugin names to allow \"domain\" privilege user "
                  "to create these types of mail lists.",
        this);
    instruction->setObjectName("1378");
    instruction->setWordWrap(true);
    layout->addWidget(instruction);
    list_ = makeOrderedCheckList(this, "1001");
    bool anyTicked = false;
    for (const PluginChoice& choice : choices_) {
        addCheckItem(list_, QString::fromStdString(choice.name), choice.allowed);
        anyTicked = anyTicked || choice.allowed;
    }
    layout->addWidget(list_);
    none_ = mvgui::makeCheck(this, "1031",
                             mailbox ? "Mailbox creation not allowed for \"domain\" users"
                                     : "Mail list creation not allowed for \"domain\" users");
    // Nothing allowed shows as a ticked box. setChecked does not emit clicked, so noneClicked does
    // not run here and the list has to be enabled or disabled by hand below.
    none_->setChecked(!anyTicked);
    layout->addWidget(none_);
    finish(layout);
    if (readOnly_) {
        list_->setEnabled(false);
        none_->setEnabled(false);
    } else {
        list_->setEnabled(anyTicked);
    }
    connect(none_, &QCheckBox::clicked, this, &CAllowedPluginTypesDialog::noneClicked);
}

// Ticking the box clears the rows, so store() then yields a list with nothing allowed. Unticking
// it enables the list again but does not bring back the former ticks.
void CAllowedPluginTypesDialog::noneClicked(bool checked) {
    if (checked)
        for (int row = 0; row < list_->count(); ++row)
            list_->item(row)->setCheckState(Qt::Unchecked);
    list_->setEnabled(!checked);
}

void CAllowedPluginTypesDialog::store() {
    // Row n stands for choices_[n] because the constructor added the items in that order.
    for (int row = 0; row < list_->count(); ++row)
        choices_[static_cast<size_t>(row)].allowed = tickOf(list_, row) != 0;
    listText_ = PluginListText(choices_);
}

// Entries 0 and 1 of kDomainOperationPermissions belong to the first and second reference.
// EditWebPermissions reads and writes by the same indexes, which keeps each label with its stored
// name.
CAllowedDomainOperationsDialog::CAllowedDomainOperationsDialog(QWidget* parent,
                                                               DWORD& assignNewUsers,
                                                               DWORD& modifySynonyms, bool readOnly)
    : PermissionDialog(parent, "CAllowedDomainOperationsDialog", "Allowed domain operation", 2038,
                       readOnly),
      assignNewUsers_(assignNewUsers), modifySynonyms_(modifySynonyms) {
    auto* layout = new QVBoxLayout(this);
    assign_ = mvgui::makeCheck(this, "1353", kDomainOperationPermissions[0].label);
    synonyms_ = mvgui::makeCheck(this, "1354", kDomainOperationPermissions[1].label);
    assign_->setChecked(assignNewUsers != 0);
    synonyms_->setChecked(modifySynonyms != 0);
    assign_->setEnabled(!readOnly);
    synonyms_->setEnabled(!readOnly);
    layout->addWidget(assign_);
    layout->addWidget(synonyms_);
    finish(layout);
}

void CAllowedDomainOperationsDialog::store() {
    assignNewUsers_ = assign_->isChecked() ? 1 : 0;
    modifySynonyms_ = synonyms_->isChecked() ? 1 : 0;
}

CAllowedDomainPropertiesDialog::CAllowedDomainPropertiesDialog(QWidget* parent, Values& values,
                                                               bool readOnly)
    : PermissionDialog(parent, "CAllowedDomainPropertiesDialog",
                       "Allowed modification on domain properties", 2036, readOnly),
      values_(values) {
    auto* layout = new QVBoxLayout(this);
    list_ = makeOrderedCheckList(this, "1366");
    // One index serves the table, the values and the list rows, so the three must keep the same
    // order.
    for (int row = 0; row < kDomainPropertyCount; ++row)
        addCheckItem(list_, kDomainPropertyPermissions[row].label,
                     values_[static_cast<size_t>(row)] != 0);
    list_->setEnabled(!readOnly);
    layout->addWidget(list_);
    finish(layout);
}

void CAllowedDomainPropertiesDialog::store() {
    for (int row = 0; row < kDomainPropertyCount; ++row)
        values_[static_cast<size_t>(row)] = tickOf(list_, row);
}

// Splits one table of rows over two lists by level. Both lists last as long as the dialog, so
// ticks in the hidden one survive a change of level and are stored on OK as well.
CAllowedMailboxPropertiesDialog::CAllowedMailboxPropertiesDialog(
    QWidget* parent, bool readOnly, std::vector<MailboxPermissionRow>& rows)
    : PermissionDialog(parent, "CAllowedMailboxPropertiesDialog",
                       "Allowed modification on mailbox properties", 2037, readOnly),
      rows_(rows) {
    auto* layout = new QVBoxLayout(this);
    level_ = new QComboBox(this);
    level_->setObjectName("1375");
    level_->addItems({"Not privileged", "Domain"});
    level_->setCurrentIndex(0);
    level_->setEnabled(!readOnly);
    layout->addWidget(level_);
    // Both lists stand in one place; the level picks the one shown.
    for (int level = 0; level < 2; ++level) {
        QListWidget* list = makeOrderedCheckList(this, "1366");
        for (const MailboxPermissionRow& row : rows_)
            if (row.level == level)
                addCheckItem(list, row.label, row.value != 0);
        list->setEnabled(!readOnly);
        list->setVisible(level == 0);
        layout->addWidget(list);
        lists_[static_cast<size_t>(level)] = list;
    }
    finish(layout);
    connect(level_, &QComboBox::currentIndexChanged, this, [this](int index) {
        lists_[0]->setVisible(index == 0);
        lists_[1]->setVisible(index == 1);
    });
}

// Finds each row's item by counting per level, in the order the constructor added them. For rows
// with levels 0, 1, 0 these are row 0 of the first list, row 0 of the second and row 1 of the
// first.
void CAllowedMailboxPropertiesDialog::store() {
    std::array<int, 2> next{};
    for (MailboxPermissionRow& row : rows_) {
        // Such a row got no item in the constructor, and its level would be out of range as an
        // index into lists_ and next.
        if (row.level < 0 || row.level > 1)
            continue;
        QListWidget* list = lists_[static_cast<size_t>(row.level)];
        row.value = tickOf(list, next[static_cast<size_t>(row.level)]++);
    }
}

namespace {

using Writes = std::vector<PermissionScope::Write>;

// Compares as yes or no, not by number: 7 before and 1 after is no change, while 0 before and 1
// after queues a write of 1.
void addFlag(Writes& writes, const char* name, DWORD before, DWORD after) {
    if ((before != 0) != (after != 0))
        writes.push_back({name, false, after != 0 ? 1u : 0u, {}});
}

// Writes what changed; a failure is told and keeps the dialog open.
bool saveAll(const PermissionScope& scope, const Writes& writes) {
    const char* failed = nullptr;
    if (scope.writeAll(writes, &failed))
        return true;
    ReportFailure1(GetLastError(),
                   scope.isServer() ? "Cannot set server property %1"
                                    : "Cannot set domain property %1",
                   failed != nullptr ? failed : "");
    return false;
}

} // namespace

int EditWebPermissions(QWidget* parent, ServerHandle* server, DomainHandle* domain,
                       WebPermissionSet set, bool readOnly) {
    // Read-only wins over a given domain: the server's values are shown, and since onOk then skips
    // the save step, they are not written either.
    const PermissionScope scope = domain == nullptr || readOnly ? PermissionScope::OfServer(server)
                                                                : PermissionScope::OfDomain(domain);
    switch (set) {
    case WebPermissionSet::MailboxTypes:
    case WebPermissionSet::ListTypes: {
        const bool mailbox = set == WebPermissionSet::MailboxTypes;
        const char* name = scope.nameOf(mailbox ? kMailboxPluginList : kListPluginList);
        // Stays unchanged as the value to compare with, while the dialog edits text. After a
        // failed write the next OK compares with it again and retries the full difference, which
        // fits because none of the writes was kept.
        const std::string read = scope.readText(name);
        std::string text = read;
        CAllowedPluginTypesDialog dialog(parent, text, server, readOnly,
                                         mailbox ? PluginKind::Mailbox : PluginKind::Membership);
        // Captures by reference, so it sees what store() has just put into text rather than the
        // value at this point.
        dialog.setSave([&] {
            Writes writes;
            if (text != read)
                writes.push_back({name, true, 0, text});
            return saveAll(scope, writes);
        });
        return mvgui::runModal(dialog);
    }
    case WebPermissionSet::DomainOperations: {
        const DWORD assignRead = scope.readFlag(scope.nameOf(kDomainOperationPermissions[0]));
        const DWORD synonymsRead = scope.readFlag(scope.nameOf(kDomainOperationPermissions[1]));
        DWORD assign = assignRead, synonyms = synonymsRead;
        CAllowedDomainOperationsDialog dialog(parent, assign, synonyms, readOnly);
        dialog.setSave([&] {
            Writes writes;
            addFlag(writes, scope.nameOf(kDomainOperationPermissions[0]), assignRead, assign);
            addFlag(writes, scope.nameOf(kDomainOperationPermissions[1]), synonymsRead, synonyms);
            return saveAll(scope, writes);
        });
        return mvgui::runModal(dialog);
    }
    case WebPermissionSet::DomainProperties: {
        CAllowedDomainPropertiesDialog::Values read{};
        for (int row = 0; row < kDomainPropertyCount; ++row)
            read[static_cast<size_t>(row)] =
                scope.readFlag(scope.nameOf(kDomainPropertyPermissions[row]));
        CAllowedDomainPropertiesDialog::Values values = read;
        CAllowedDomainPropertiesDialog dialog(parent, values, readOnly);
        dialog.setSave([&] {
            Writes writes;
            for (int row = 0; row < kDomainPropertyCount; ++row)
                addFlag(writes, scope.nameOf(kDomainPropertyPermissions[row]),
                        read[static_cast<size_t>(row)], values[static_cast<size_t>(row)]);
            return saveAll(scope, writes);
        });
        return mvgui::runModal(dialog);
    }
    case WebPermissionSet::MailboxProperties: {
        std::vector<MailboxPermissionRow> read = MailboxPermissionRows();
        for (MailboxPermissionRow& row : read)
            row.value = scope.readFlag(scope.nameOf(row));
        std::vector<MailboxPermissionRow> rows = read;
        CAllowedMailboxPropertiesDialog dialog(parent, readOnly, rows);
        dialog.setSave([&] {
            Writes writes;
            // The dialog changes nothing in a row but its value, so read and rows keep the same
            // length and order, and index i pairs before with after.
            for (size_t i = 0; i < rows.size(); ++i)
                addFlag(writes, scope.nameOf(rows[i]), read[i].value, rows[i].value);
            return saveAll(scope, writes);
        });
        return mvgui::runModal(dialog);
    }
    }
    // Reached for a value outside the enumeration: no dialog was shown, and the answer is the one
    // for Cancel.
    return 2;
}

} // namespace helmpanes
