// The mailbox, mail-list and services panes.
#include "admin/helmdesk/list_panes.h"

#include <dlfcn.h>
#include <strings.h>

#include <QAction>
#include <QElapsedTimer>
#include <QListView>
#include <QMenu>
#include <QThread>

#include "admin/helmdesk/command_ids.h"
#include "admin/helmdesk/helmdesk_app.h"
#include "admin/helmdesk/main_frame.h"
#include "admin/helmdesk/model/pane_rules.h"
#include "admin/helmdesk/model/strings.h"
#include "admin/helmdesk/pane_dialogs.h"
#include "admin/helmdesk/tree_items.h"
#include "basekit.h"
#include "cofferhub.h"
#include "helmhub.h"
#include "platform/gui/mvgui.h"
#include "realmhub.h"
#include "rosterhub.h"

using namespace helmdesk;
using namespace helmdesk::cmd;

namespace {

// The instance is dereferenced unchecked, so pane code must not run before the application object
// exists.
CHelmdeskApp& app() {
    return *CHelmdeskApp::instance();
}

// Adapts the application's message box to the callback that the copy, move and directory functions
// take, so those functions can report a failure themselves. It captures nothing and so does not
// depend on a pane staying alive.
Teller teller() {
    return [](const Message& m) { return app().Show(m); };
}

QString str(unsigned id) {
    return QString::fromUtf8(ConsoleString(id));
}

// Looks a dialog function up by name among the libraries already loaded into the process, and
// gives null when none exports it. Nothing checks the signature: Function must match the export's
// real parameters exactly.
template <typename Function> Function dialogExport(const char* name) {
    return reinterpret_cast<Function>(dlsym(RTLD_DEFAULT, name));
}

// Finds the plug-in through its node under the server in the tree. Null means no server or no such
// plug-in, so callers test the result before use. The pointer refers to the node's data: use it at
// once and do not keep it.
const PluginRow* pluginOf(CServerItem* server, DWORD n, bool mailbox) {
    if (server == nullptr)
        return nullptr;
    auto* node = static_cast<CPluginItem*>(mailbox ? server->FindMailboxPlugin(n)
                                                   : server->FindRosterPlugin(n));
    return node != nullptr ? &node->plugin() : nullptr;
}

// A missing server or plug-in counts as no permission, which lets callers pass a null server or a
// number without a plug-in.
bool mayCreate(CServerItem* server, DWORD n, bool mailbox) {
    const PluginRow* p = pluginOf(server, n, mailbox);
    return p != nullptr && p->canCreate;
}

// Rows do not know their own index, so it is searched for by address. The result is -1 when the
// row is not in the pane.
int rowOf(CHelmdeskList* pane, const CListItem* row) {
    for (int i = 0; i < pane->RowCount(); ++i)
        if (pane->item(i) == row)
            return i;
    return -1;
}

Message question(unsigned id, std::vector<std::string> inserts = {}) {
    Message m;
    m.id = id;
    m.inserts = std::move(inserts);
    m.style = kBoxOkCancel | kBoxIconQuestion;
    return m;
}

// Names one "Create &new" popup's entries; plug-in 0 replaces "Dummy",
// which goes when there is none (no mail-list plug-in has that number).
void fillCreatePopup(CMainFrame* frame, bool mailbox) {
    // Plug-in n owns the command first + n, with n from 0 to 5. Number 3 of the mailbox kind, for
    // example, is kNewMailboxFirst + 3.
    unsigned first = mailbox ? kNewMailboxFirst : kNewListFirst;
    QAction* dummy = frame->action(first);
    QMenu* popup = nullptr;
    // The popup is reached through its placeholder entry: among the objects that show this action,
    // the QMenu is the one to extend, and other widgets such as tool bars are passed over.
    for (QObject* o : dummy->associatedObjects())
        if (auto* menu = qobject_cast<QMenu*>(o))
            popup = menu;
    bool placeholderNamed = false;
    // Renames the plug-in's existing action and adds it to the popup. Number 0 is not added,
    // because its action is the placeholder that already stands there; it is noted as named so
    // that it survives the check at the end.
    auto add = [&](DWORD n, HMODULE module, DWORD nameId) {
        char name[128] = "";
        // When the text cannot be read the buffer is emptied again, so a partly written name is
        // not shown.
        if (!GetMailboxPluginString(module, nameId, name, sizeof name))
            name[0] = '\0';
        QAction* entry = frame->action(first + n);
        if (entry == nullptr)
            return;
        entry->setText(QString::fromUtf8(name));
        if (n != 0 && popup != nullptr)
            popup->addAction(entry);
        placeholderNamed = placeholderNamed || n == 0;
    };
    if (mailbox) {
        MailboxPluginEnumeration* e = StartMailboxPluginEnumeration(nullptr);
        MailboxPluginInfo info{};
        info.Size = sizeof info;
        while (e != nullptr && FindNextMailboxPlugin(e, &info))
            if (info.PluginNumber < 6)
                add(info.PluginNumber, info.Module, info.NameStringId);
        if (e != nullptr)
            CloseMailboxPluginEnumeration(e);
    } else {
        MembershipPluginEnumeration* e = StartMembershipPluginEnumeration(nullptr);
        MembershipPluginInfo info{};
        info.Size = MEMBERSHIP_PLUGIN_INFO_SIZE; // checked by value: not the padded sizeof
        while (e != nullptr && FindNextMembershipPlugin(e, &info))
            if (info.PluginNumber < 6)
                add(info.PluginNumber, info.Module, info.NameStringId);
        if (e != nullptr)
            CloseMembershipPluginEnumeration(e);
    }
    // This takes the entry out of the menu without deleting the action, which the frame still
    // holds.
    if (!placeholderNamed && popup != nullptr)
        popup->removeAction(dummy);
}

// The plug-in check of properties and label editing.
bool pluginInstalled(CHelmdeskList* pane, DWORD type, bool mailbox) {
    // A check that speaks: on failure it shows warning 61309 itself, so callers just return. That
    // makes it unfit for the frequent enabling checks in HandlesCommand, which use CanRename and
    // mayCreate instead.
    CServerItem* server = pane->serverNode();
    if (server != nullptr &&
        (mailbox ? server->HasMailboxPlugin(type) : server->HasRosterPlugin(type)))
        return true;
    pane->Show(Warning(61309, {server != nullptr ? server->name().toStdString() : ""}));
    return false;
}

// The destination of a copy or move, from dialog 156. server is null when
// the choice was refused or cancelled; opened says it must be closed.
struct Destination {
    ServerHandle* server = nullptr;
    bool opened = false;
    std::string domain;
};
Destination chooseDestination(CHelmdeskList* pane, bool move) {
    Destination d;
    CSelectDomainDlg dialog(pane);
    // A dialog result other than 1 leaves server null, which copyOrMove takes as nothing to do.
    if (mvgui::runModal(dialog) != 1)
        return d;
    std::string here = pane->serverNode()->name().toStdString();
    // Server names are compared without regard to case. A different name gets a connection of its
    // own, which the caller has to close; the pane's own server reuses the pane's handle, which
    // must stay open.
    if (strcasecmp(dialog.serverName.c_str(), here.c_str()) != 0) {
        d.server = OpenMailServer(dialog.serverName.c_str());
        if (d.server == nullptr) {
            QString name = QString::fromStdString(dialog.serverName);
            app().ReportError(GetLastError(), 61217, &name);
            return d;
        }
        d.opened = true;
    } else {
        // On the same server, the pane's own domain is refused, since the records would be copied
        // onto themselves. The message is 61270 for a move and 61269 for a copy.
        if (strcasecmp(dialog.domainName.c_str(), pane->domain().c_str()) == 0) {
            Message m;
            m.id = move ? 61270 : 61269;
            m.style = kBoxIconError;
            pane->Show(m);
            return d;
        }
        d.server = pane->server();
    }
    d.domain = dialog.domainName;
    return d;
}

// ---- Mailbox and mail-list rows

DWORD formatVersionOf(CHelmdeskList* pane) {
    // 0 stands for a pane that has no server node.
    return pane->serverNode() != nullptr ? pane->serverNode()->GetFormatVersion() : 0;
}

// A mailbox or mail-list row: its properties, the label edit that creates
// or renames its record, and what the panes' copy and move ask of it, over
// the few calls in which the two kinds differ.
class CRecordListItem : public CListItem {
  public:
    // The picture is the kind's first cell plus the plug-in number: a mail list of type 2 gets 6 +
    // 2 = 8. A type outside 0 to 5 shows the kind's first picture, since adding it would run into
    // another kind's cells. A negative type is also stored as 0, while one above 5 is kept as it
    // is.
    CRecordListItem(CHelmdeskList* pane, std::string name, LONG type, int firstImage,
                    const char* tag, bool mailbox, const char* editExport)
        : CListItem(pane, std::move(name),
                    firstImage + (type >= 0 && type < 6 ? static_cast<int>(type) : 0), tag),
          type_(type >= 0 ? static_cast<DWORD>(type) : 0), mailbox_(mailbox),
          editExport_(editExport) {}

    // Opens the property dialog that a loaded library exports under editExport_. It does nothing
    // when the plug-in is missing, which the user is told, or when the export is not found.
    void OnProperties() override {
        if (!pluginInstalled(owner, type_, mailbox_))
            return;
        using Edit = int (*)(HWND, ServerHandle*, const char*, const char*);
        auto edit = dialogExport<Edit>(editExport_);
        if (edit == nullptr)
            return;
        // A result of 1 is taken as changed settings; after other results the row keeps the values
        // it has already read.
        if (edit(static_cast<HWND>(owner), owner->server(), owner->domain().c_str(),
                 name.c_str()) == 1) {
            // The cached settings are dropped before the row is redrawn, or the redraw would show
            // the old ones again.
            forget();
            owner->RowChanged(rowOf(owner, this));
        }
    }
    // A row with an empty name is a new record still to be created, so its label may be edited
    // even where the plug-in forbids renaming. The plug-in check comes first and tells the user
    // when it fails.
    bool CanEditLabel() override {
        return pluginInstalled(owner, type_, mailbox_) && (name.empty() || CanRename());
    }
    bool OnEndLabelEdit(const QString* text) override;
    RowName row() const { return {name, type_}; }

    // A copy of the record at target; false when it was not made (told).
    virtual bool CopyTo(const CopyTarget& target) = 0;
    // The record's directories moved to target's; false when a move that
    // was accepted failed: the record, which still names them, must stay.
    virtual bool MoveDirectoriesTo(const CopyTarget& target) = 0;
    // The record deleted after its copy (told when not); reason is the
    // mailbox's deletion reason.
    virtual bool DeleteMoved(DWORD reason) = 0;

  protected:
    // Whether typed may name a record (told when not).
    virtual bool validName(const std::string& typed) = 0;
    // A new record named typed (told when not).
    virtual bool create(const std::string& typed) = 0;
    // The shown settings are read again when next asked for.
    virtual void forget() = 0;

    // The plug-in number of the record, used to find its plug-in and to create further records of
    // the same type.
    DWORD type_;

  private:
    // True for mailboxes, false for mail lists: it picks which of the server's two sets of
    // plug-ins is searched.
    bool mailbox_;
    // Not copied, so the string must outlive the row; both subclasses pass a literal.
    const char* editExport_;
};

// Finishes a label edit. A row without a name gets its record created here. A named row is renamed
// by copying the record under the new name, moving its directories and then deleting the old
// record, in that order, so a failure part way leaves the old record in place. True means that the
// row now carries the new name.
bool CRecordListItem::OnEndLabelEdit(const QString* text) {
    // Null text means there is no new name to apply, so nothing is changed.
    if (text == nullptr)
        return false;
    std::string typed = text->toStdString();
    if (!validName(typed))
        return false;
    // A change of case alone is no rename: "Sales" typed over "sales" stops here. Going on would
    // copy the record onto itself and then delete it.
    if (strcasecmp(typed.c_str(), name.c_str()) == 0)
        return false;
    // Names are stored in lower case, so "Sales" becomes "sales". The cast to unsigned char is
    // needed because tolower is undefined for negative values, which bytes above 127 would give
    // where char is signed.
    for (char& c : typed)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    if (name.empty()) {
        if (!create(typed))
            return false;
    } else {
        // The new name is the one part filled in, as the record stays on its server and in its
        // domain. copyOrMove does the reverse: it gives server and domain and leaves the name
        // empty.
        CopyTarget target{nullptr, "", typed};
        if (!CopyTo(target))
            return false;
        if (!MoveDirectoriesTo(target))
            return false; // the old record keeps its mail; the copy stays
        // The result is not used: DeleteMoved shows its own error, and the row goes on under the
        // new name, whose record exists by now.
        DeleteMoved(DeletionReasonNone);
    }
    // The name changes before the cache is dropped, so the next read asks for the settings of the
    // new record.
    name = typed;
    forget();
    return true;
}

// A mailbox row. Its settings are read from the server when a column or a comparison first needs
// them, not when the pane is filled, which keeps filling a large domain to a single listing.
class CMailboxListItem : public CRecordListItem {
  public:
    CMailboxListItem(CHelmdeskList* pane, std::string name, LONG type)
        : CRecordListItem(pane, std::move(name), type, 0, "CMailboxListItem", true, "EditMailbox") {
    }

    QString GetDispInfo(int column) override {
        // The name is answered without loading the settings. A new row that has no name yet shows
        // text 59180 instead.
        if (column == 0)
            return name.empty() ? str(59180) : QString::fromStdString(name);
        load();
        return QString::fromStdString(MailboxColumnText(fields_, column));
    }
    // Both rows load their settings first, whatever the column, so the first sort can cost one
    // read per row. The cast relies on a pane holding rows of one kind.
    int Compare(CListItem& other, int column) override {
        auto& o = static_cast<CMailboxListItem&>(other);
        load();
        o.load();
        return CompareMailboxRows(row(), fields_, o.row(), o.fields_, column);
    }
    bool CanRename() override {
        const PluginRow* p = pluginOf(owner->serverNode(), type_, true);
        return p != nullptr && p->canRename;
    }
    bool CopyTo(const CopyTarget& target) override {
        return CopyMailbox(owner->server(), owner->domain(), row(), target, formatVersionOf(owner),
                           app().mailboxProperties(), teller());
    }
    bool MoveDirectoriesTo(const CopyTarget& target) override {
        return MoveMailboxDirectory(owner->server(), owner->domain(), name, target, teller());
    }
    bool DeleteMoved(DWORD reason) override {
        // The fourth argument is FALSE here and TRUE in deleteSelected: this delete follows a copy
        // whose directories have been moved, that one removes a mailbox outright.
        if (DestroyMailbox(owner->server(), name.c_str(), owner->domain().c_str(), FALSE, reason))
            return true;
        owner->Show(ErrorBox(GetLastError(), 61251, {name}));
        return false;
    }

  protected:
    bool validName(const std::string& typed) override {
        // Which names are valid depends on the server's format version, so the same text may be
        // accepted on one server and refused on another.
        if (ValidMailboxName(typed, formatVersionOf(owner)))
            return true;
        owner->Show(Warning(61254, {typed}));
        return false;
    }
    bool create(const std::string& typed) override {
        if (CreateMailbox(owner->server(), typed.c_str(), type_, owner->domain().c_str()))
            return true;
        owner->Show(MailboxCreateFailure(GetLastError(), typed));
        return false;
    }
    // Clearing the flag is enough: the old values stay in memory until load replaces them.
    void forget() override { fields_.loaded = false; }

  private:
    void load() {
        // A new row has no record to read yet and is skipped. If a read comes back without the
        // loaded flag, the next call tries again.
        if (!fields_.loaded && !name.empty())
            fields_ = ReadMailboxFields(owner->server(), owner->domain(), name);
    }
    MailboxFields fields_;
};

// A mail-list row, built like the mailbox row but with its pictures starting at cell 6.
class CRosterListItem : public CRecordListItem {
  public:
    CRosterListItem(CHelmdeskList* pane, std::string name, LONG type)
        : CRecordListItem(pane, std::move(name), type, 6, "CRosterListItem", false, "EditRoster") {}

    QString GetDispInfo(int column) override {
        if (column == 0)
            return name.empty() ? str(59172) : QString::fromStdString(name);
        // The type column comes from the plug-in's entry in the tree, so it needs no read of the
        // list's settings. Text 61310 stands in when the server has no such plug-in.
        if (column == 1) {
            const PluginRow* p = pluginOf(owner->serverNode(), type_, false);
            return p != nullptr ? QString::fromStdString(p->name) : str(61310);
        }
        load();
        return QString::fromStdString(RosterColumnText(fields_, column));
    }
    int Compare(CListItem& other, int column) override {
        auto& o = static_cast<CRosterListItem&>(other);
        load();
        o.load();
        return CompareRosterRows(row(), fields_, o.row(), o.fields_, column);
    }
    bool Delete() override { return DeleteMoved(DeletionReasonNone); }
    // A rename makes a new list record and deletes the old one, so the plug-in's right to create
    // decides here; mailboxes have a separate canRename flag.
    bool CanRename() override { return mayCreate(owner->serverNode(), type_, false); }
    bool CopyTo(const CopyTarget& target) override {
        return CopyMailingList(owner->server(), owner->domain(), row(), target,
                               app().rosterProperties(), teller());
    }
    bool MoveDirectoriesTo(const CopyTarget& target) override {
        return MoveListDirectories(owner->server(), owner->domain(), name, target, teller());
    }
    // Mail lists record no deletion reason, so the argument is ignored and Delete can share this
    // code.
    bool DeleteMoved(DWORD) override {
        if (DestroyMailingList(owner->server(), name.c_str(), owner->domain().c_str()))
            return true;
        owner->Show(ErrorBox(GetLastError(), 61276, {name}));
        return false;
    }

  protected:
    bool validName(const std::string& typed) override {
        if (ValidMailingListName(typed))
            return true;
        owner->Show(Warning(61277, {typed}));
        return false;
    }
    bool create(const std::string& typed) override {
        if (CreateMailingList(owner->server(), typed.c_str(), type_, owner->domain().c_str()))
            return true;
        owner->Show(ListCreateFailure(GetLastError(), typed));
        return false;
    }
    void forget() override { fields_.loaded = false; }

  private:
    void load() {
        if (!fields_.loaded && !name.empty())
            fields_ = ReadRosterFields(owner->server(), owner->domain(), name);
    }
    RosterFields fields_;
};

} // namespace

// ---- The record panes' commands

namespace {

using Action = CRecordListView::Action;

// Ties the menu's command numbers to actions. The order is also the order in which PaneButtons
// lists them. AccessKeys appears in this table but not in the mail lists' one.
const CRecordListView::Command kMailboxTable[] = {
    {32798, Action::Rename}, {32807, Action::Copy},       {32808, Action::Move},
    {32800, Action::Delete}, {32855, Action::AccessKeys}, {32799, Action::Properties}};
// Pairs of heading text and width. The position is the column number that GetDispInfo and Compare
// receive, and column 0 has to stay the name.
const CRecordListView::Column kMailboxColumns[] = {{59198, 100}, {59199, 75}, {61249, 75},
                                                   {59202, 75},  {59203, 50}, {59204, 50}};
const CRecordListView::Kind kMailboxKind{kMailboxTable,   kNewMailboxFirst, 2,
                                         kMailboxColumns, "mailboxes",      true};

const CRecordListView::Command kRosterTable[] = {{32826, Action::Rename},
                                                 {32827, Action::Copy},
                                                 {32828, Action::Move},
                                                 {32829, Action::Delete},
                                                 {32830, Action::Properties}};
// Column 1 has to stay the plug-in's name, since CRosterListItem answers that number itself; the
// other columns after the name go to RosterColumnText.
const CRecordListView::Column kRosterColumns[] = {
    {59205, 75}, {59351, 85}, {59207, 85}, {59206, 85}, {59208, 65}};
const CRecordListView::Kind kRosterKind{kRosterTable,   kNewListFirst, 3,
                                        kRosterColumns, "mail lists",  false};

// Null means that the command does not belong to this kind of pane, and the callers then pass it
// on to the base class.
const CRecordListView::Command* findCommand(const CRecordListView::Kind& kind, unsigned id) {
    for (const CRecordListView::Command& command : kind.commands)
        if (command.id == id)
            return &command;
    return nullptr;
}

} // namespace

CRecordListView::CRecordListView(QWidget* parent, const char* className, const Kind& kind)
    : CHelmdeskList(parent, className, true), kind_(kind) {}

// Reads the records of a domain into the pane. The base's Fill runs first because the code below
// uses the server node, handle and domain it sets. With no handle the pane becomes empty without
// counting as a failure.
void CRecordListView::Fill(CServerItem* server, const std::string& domain) {
    mvgui::WaitCursor wait;
    CHelmdeskList::Fill(server, domain);
    // The headings are set when the base marks them as pending, so an ordinary refill leaves the
    // columns alone.
    if (columnsPending_) {
        std::vector<std::pair<QString, int>> columns;
        for (const Column& column : kind_.columns)
            columns.emplace_back(str(column.textId), column.width);
        setColumns(std::move(columns));
    }
    std::vector<std::unique_ptr<CListItem>> rows;
    // Stays 0 unless the listing reports an error, which is how an empty domain is told from one
    // that could not be read.
    DWORD failure = 0;
    if (handle_ != nullptr) {
        std::vector<RowName> names = kind_.mailbox ? ListMailboxes(handle_, domain_, &failure)
                                                   : ListMailingLists(handle_, domain_, &failure);
        rows.reserve(names.size());
        for (RowName& r : names) {
            auto type = static_cast<LONG>(r.type);
            if (kind_.mailbox)
                rows.push_back(std::make_unique<CMailboxListItem>(this, std::move(r.name), type));
            else
                rows.push_back(std::make_unique<CRosterListItem>(this, std::move(r.name), type));
        }
    }
    // The rows are replaced before the status text is made, because its count comes from RowCount.
    ResetRows(std::move(rows));
    std::string serverName = serverNode_ != nullptr ? serverNode_->name().toStdString() : "";
    // A list that could not be read is never shown as a short or empty one.
    if (failure != 0)
        SetStatusText(QString::fromStdString(ListFailureText(failure, serverName)));
    else
        SetStatusText(QString::asprintf("%d %s in domain %s on %s", RowCount(), kind_.counted,
                                        domain_.c_str(), serverName.c_str()));
}

void CRecordListView::Refresh() {
    // A copy is passed because Fill takes the domain by reference, and the argument must not be
    // the very member that filling sets.
    std::string domain = domain_;
    Fill(nullptr, domain);
}

// The pane's fixed commands come first, then a "new" button for each plug-in that may create. If
// plug-ins 0 and 2 of a mailbox pane may, its six commands are followed by kNewMailboxFirst and
// kNewMailboxFirst + 2.
std::vector<unsigned> CRecordListView::PaneButtons() const {
    std::vector<unsigned> buttons;
    for (const Command& command : kind_.commands)
        buttons.push_back(command.id);
    for (DWORD n = 0; n < 6; ++n)
        if (mayCreate(serverNode_, n, kind_.mailbox))
            buttons.push_back(kind_.newFirst + n);
    return buttons;
}

QMenu* CRecordListView::GetContextMenu(int) {
    return app().mainFrame()->ContextMenu(128, kind_.contextPopup);
}

// The result says whether the command belongs to this pane, and enabled whether it can run now. A
// "new" command of the kind is claimed even when its plug-in is missing; it is then merely
// disabled.
bool CRecordListView::HandlesCommand(unsigned id, bool& enabled) {
    if (id >= kind_.newFirst && id < kind_.newFirst + 6) {
        enabled = mayCreate(serverNode_, id - kind_.newFirst, kind_.mailbox);
        return true;
    }
    const Command* command = findCommand(kind_, id);
    if (command == nullptr)
        return CHelmdeskList::HandlesCommand(id, enabled);
    size_t selected = SelectedRows().size();
    switch (command->action) {
    case Action::Rename: {
        // Renaming needs exactly one selected row. CanRename is asked rather than CanEditLabel
        // because the latter may show a warning.
        CListItem* row = selected == 1 ? item(SelectedRows().front()) : nullptr;
        enabled = row != nullptr && row->CanRename();
        break;
    }
    case Action::Copy:
    case Action::Move:
    case Action::Delete:
    case Action::AccessKeys:
        enabled = selected >= 1;
        break;
    case Action::Properties:
        enabled = selected == 1;
        break;
    }
    return true;
}

void CRecordListView::OnCommand(unsigned id) {
    if (id >= kind_.newFirst && id < kind_.newFirst + 6) {
        unsigned n = id - kind_.newFirst;
        // Checked again here, so that a command which arrives while disabled creates nothing.
        if (mayCreate(serverNode_, n, kind_.mailbox))
            newRecord(n);
        return;
    }
    const Command* command = findCommand(kind_, id);
    if (command == nullptr) {
        CHelmdeskList::OnCommand(id);
        return;
    }
    switch (command->action) {
    case Action::Rename:
        if (SelectedRows().size() == 1)
            StartLabelEdit(SelectedRows().front());
        break;
    case Action::Copy:
    case Action::Move:
        copyOrMove(command->action == Action::Move);
        break;
    case Action::Delete:
        deleteSelected();
        break;
    case Action::AccessKeys:
        accessKeys();
        break;
    case Action::Properties:
        if (!SelectedRows().empty())
            if (CListItem* row = item(SelectedRows().front()))
                row->OnProperties();
        break;
    }
}

// Copies or moves the selected records to a destination the user picks. A move copies the record,
// moves its directories and then deletes the original. Removed is returned when the original is
// really gone, so a row stays while its record exists.
void CRecordListView::copyOrMove(bool move) {
    if (SelectedRows().empty())
        return;
    Destination d = chooseDestination(this, move);
    if (d.server == nullptr)
        return;
    mvgui::WaitCursor wait;
    // One target serves the whole selection, so it has no name of its own.
    CopyTarget target{d.server, d.domain, ""};
    ForEachSelected([&](int index, bool many) {
        auto* row = static_cast<CRecordListItem*>(item(index));
        if (!row->CopyTo(target)) {
            // CopyTo has already told the user what failed. With several rows selected, the user
            // is asked whether to go on with the rest.
            if (many && Show(question(move ? 61271 : 61266)) != mvgui::kIdOk)
                return RowResult::Stop;
            return RowResult::Kept;
        }
        if (!move)
            return RowResult::Kept;
        // A rename of the directory that was accepted and failed keeps the
        // old record, which still names the mail.
        if (!row->MoveDirectoriesTo(target))
            return RowResult::Stop;
        return row->DeleteMoved(DeletionReasonConsole) ? RowResult::Removed : RowResult::Kept;
    });
    // Closed after the loop, since each copy uses the handle. The pane's own handle is not marked
    // as opened and stays open.
    if (d.opened)
        CloseMailServer(d.server);
}

// ---- Mailbox pane

CMailboxListView::CMailboxListView(QWidget* parent)
    : CRecordListView(parent, "CMailboxListView", kMailboxKind) {}

unsigned* CMailboxListView::rememberedStyle() {
    return &app().settings().mailboxesView;
}

// Creates mailboxes through the plug-in's creation dialog where it has one, and otherwise by
// typing a name into a new row.
void CMailboxListView::newRecord(unsigned n) {
    if (handle_ == nullptr)
        return;
    char defaultDomain[257] = "";
    // If the default domain cannot be read, its name counts as empty, so the address check below
    // still runs for a named domain.
    if (!GetDefaultDomainName(handle_, defaultDomain, sizeof defaultDomain))
        defaultDomain[0] = '\0';
    if (domain_ != defaultDomain) {
        if (DomainHandle* d = OpenDomain(handle_, domain_.c_str())) {
            char address[65] = "";
            DWORD size = sizeof address, type = 0;
            // True when the property was read and holds nothing. A failed read does not count as
            // empty and raises no question.
            bool empty =
                GetDomainProperty(d, "IpAddress", address, &size, &type) && address[0] == '\0';
            CloseDomain(d);
            if (empty) {
                Message ask = Warning(59353, {domain_});
                ask.style = kBoxOkCancel | kBoxIconWarning;
                if (Show(ask) != mvgui::kIdOk)
                    return;
            }
        }
    }
    ClearSelection();
    MailboxCreationHandle* creation =
        OpenMailboxCreationHandle(static_cast<HWND>(this), handle_, n, domain_.c_str());
    if (creation != nullptr) {
        mvgui::WaitCursor wait;
        char name[65];
        // Fetches the chosen names one at a time until there are no more. Reaching the mailbox
        // limit ends the loop early, as the names after it would meet the same limit.
        for (;;) {
            // The length is passed by address, so it is set back to the buffer's size before each
            // call.
            DWORD length = sizeof name;
            if (!GetNextNewMailbox(creation, name, &length))
                break;
            if (CreateMailbox(handle_, name, n, domain_.c_str())) {
                AppendRow(std::make_unique<CMailboxListItem>(this, name, static_cast<LONG>(n)));
            } else if (GetLastError() == MailboxLimitReached) {
                Show(Warning(kMailboxLimitMessage, {name}));
                break;
            }
        }
        CloseMailboxCreationHandle(creation);
        return;
    }
    // This error marks a plug-in without a creation dialog of its own. With another error no row
    // is added. The test must stay directly behind the failed open, as a call in between could
    // replace the last error.
    if (GetLastError() != ERROR_NOT_SUPPORTED)
        return;
    // No mailbox exists yet: the row has an empty name, and OnEndLabelEdit creates the record once
    // a name is typed.
    int row = AppendRow(std::make_unique<CMailboxListItem>(this, "", static_cast<LONG>(n)));
    StartLabelEdit(row);
}

// Deletes the selected mailboxes, asking before each one until the user answers for the whole
// selection.
void CMailboxListView::deleteSelected() {
    bool all = false;
    // Held outside the loop so that the wait cursor, set once no more confirmations follow, lasts
    // until the whole selection is done.
    std::unique_ptr<mvgui::WaitCursor> wait;
    ForEachSelected([&](int index, bool many) {
        CListItem* row = item(index);
        if (!all) {
            std::string label = row->name;
            int answer = CConfirmAllDlg::Ask(this, {61262}, {61253, label.c_str(), domain_.c_str()},
                                             {}, nullptr, many);
            // Answer 7 skips this mailbox, 2 ends the run and 3 deletes it and the rest without
            // asking again. Other answers delete just this one.
            if (answer == 7)
                return RowResult::Kept;
            if (answer == 2)
                return RowResult::Stop;
            if (answer == 3) {
                all = true;
                wait = std::make_unique<mvgui::WaitCursor>();
            }
        }
        if (DestroyMailbox(handle_, row->name.c_str(), domain_.c_str(), TRUE,
                           DeletionReasonConsole))
            return RowResult::Removed;
        Show(ErrorBox(GetLastError(), 61251, {row->name}));
        // With several rows selected the user may go on after a failure. The failed row is kept
        // either way.
        if (many && Show(question(61252)) == mvgui::kIdOk)
            return RowResult::Kept;
        return RowResult::Stop;
    });
}

// Changes the access keys of the selected mailboxes. The dialog's answer is held as toggles, not
// as a finished string, so that an answer given for the whole selection is applied to each
// mailbox's own stored keys. Each way out of the loop body closes the mailbox it opened.
void CMailboxListView::accessKeys() {
    bool all = false;
    AccessKeyToggles toggles;
    bool useDefault = false;
    ForEachSelected([&](int index, bool many) {
        CListItem* row = item(index);
        MailboxHandle* m = OpenMailbox(handle_, row->name.c_str(), domain_.c_str());
        if (m == nullptr) {
            Show(Warning(61258, {row->name}));
            return RowResult::Stop;
        }
        // Runs before the reads below, so that they see the keys as this call leaves them.
        SuspendTagsToAccessKeys(handle_, row->name.c_str(), domain_.c_str());
        char effective[9] = "";
        char stored[64] = "";
        DWORD size = sizeof stored, type = 0;
        DWORD flag = 0, flagSize = sizeof flag;
        bool read = GetMailboxAccessKeys2(handle_, m, effective, sizeof effective);
        // A mailbox without the property is normal and counts as read with no keys. Other errors
        // count as a failed read, because writing on top of unknown keys would lose them.
        if (read && !GetMailboxProperty(m, "MbxAccessKeys", stored, &size, &type))
            read = GetLastError() == ERROR_FILE_NOT_FOUND;
        if (!read) {
            // Without both strings nothing is written for this mailbox.
            Show(ErrorBox(GetLastError(), 61258, {row->name}));
            // Closed after the message, because the close could replace the last error that the
            // message reports.
            CloseMailbox(m);
            return RowResult::Kept;
        }
        // type is still 0 when the property does not exist, so this also covers that case; a value
        // that is not a string is treated as empty too.
        if (type != REG_SZ)
            stored[0] = '\0';
        // A value that fills the whole buffer may arrive without its terminating zero.
        stored[sizeof stored - 1] = '\0';
        // When the flag cannot be read, the mailbox is taken as not using the domain's keys.
        if (!GetMailboxProperty(m, "UseDomainAccessKeys", &flag, &flagSize, nullptr))
            flag = 0;
        // Skipped after an answer for the whole selection; toggles and useDefault then keep the
        // values from that dialog.
        if (!all) {
            CAccessKeysDlg dialog(this, effective, {61313, row->name.c_str(), domain_.c_str()},
                                  flag != 0, many);
            int answer = mvgui::runModal(dialog);
            if (answer == 7) {
                CloseMailbox(m);
                return RowResult::Kept;
            }
            // Apart from 7, which skips this mailbox, answers other than 1 and 3 end the run;
            // mailboxes already written keep their new keys.
            if (answer != 1 && answer != 3) {
                CloseMailbox(m);
                return RowResult::Stop;
            }
            all = answer == 3;
            toggles = TogglesFrom(effective, dialog.boxes);
            useDefault = dialog.useDomainDefault;
        }
        DWORD use = useDefault ? 1 : 0;
        // Choosing the domain's keys also empties the mailbox's own string, so no old keys remain
        // behind the flag.
        std::string keys = useDefault ? std::string() : ApplyToggles(stored, toggles);
        // The second write runs only if the first succeeded. The size counts the terminating zero,
        // so three letters are written as 4 bytes and an empty string as 1.
        bool ok = SetMailboxProperty(m, REG_DWORD, "UseDomainAccessKeys", &use, sizeof use) &&
                  SetMailboxProperty(m, REG_SZ, "MbxAccessKeys", keys.c_str(),
                                     static_cast<DWORD>(keys.size() + 1));
        CloseMailbox(m);
        if (!ok) {
            if (!many || Show(question(61263, {row->name})) != mvgui::kIdOk)
                return RowResult::Stop;
        }
        return RowResult::Kept;
    });
}

// ---- Mail-list pane

CRosterListView::CRosterListView(QWidget* parent)
    : CRecordListView(parent, "CRosterListView", kRosterKind) {}

unsigned* CRosterListView::rememberedStyle() {
    return &app().settings().rostersView;
}

// Mail lists have no creation dialog. The row starts without a name, and OnEndLabelEdit creates
// the list once one is typed.
void CRosterListView::newRecord(unsigned n) {
    ClearSelection();
    StartLabelEdit(AppendRow(std::make_unique<CRosterListItem>(this, "", static_cast<LONG>(n))));
}

void CRosterListView::deleteSelected() {
    bool all = false;
    int check = 0;
    ForEachSelected([&](int index, bool many) {
        CListItem* row = item(index);
        std::string listDir, requestDir;
        // Read before the delete: the directories are looked up by the list's name, and the list
        // is gone afterwards.
        ListDirectoriesToDelete(handle_, domain_, row->name, listDir, requestDir);
        bool offer = !listDir.empty() || !requestDir.empty();
        if (!all) {
            // Cleared before each question, so a tick for one list does not carry over to the
            // next. After an answer for the whole selection the question is skipped, and the last
            // tick applies to the remaining lists.
            check = 0;
            int answer = CConfirmAllDlg::Ask(
                this, {61262}, {61287, row->name.c_str(), domain_.c_str()},
                offer ? DialogText{61288, listDir.c_str(), requestDir.c_str()} : DialogText{},
                offer ? &check : nullptr, many);
            if (answer == 7)
                return RowResult::Kept;
            if (answer == 2)
                return RowResult::Stop;
            all = answer == 3;
        }
        bool ok = row->Delete();
        if (ok && check != 0) {
            for (const std::string& dir : {listDir, requestDir}) {
                // A directory that no longer exists counts as deleted, and an empty name means
                // there is none to delete.
                if (dir.empty() || DeleteDirectoryTree(dir.c_str()) ||
                    GetLastError() == ERROR_PATH_NOT_FOUND ||
                    GetLastError() == ERROR_FILE_NOT_FOUND)
                    continue;
                QString shown = QString::fromStdString(dir);
                app().ReportError(GetLastError(), 61264, &shown);
                ok = false;
            }
        }
        if (ok)
            return RowResult::Removed;
        if (many && Show(question(61252)) == mvgui::kIdOk)
            return RowResult::Kept;
        return RowResult::Stop;
    });
}

// ---- Services

namespace {

class CServiceListItem : public CListItem {
  public:
    // Picture 13 is a starting value; Fill calls RefreshState for each row, which sets the real
    // one.
    CServiceListItem(CServiceListView* pane, const ServiceRecord& record)
        : CListItem(pane, record.Name, 13, "CServiceListItem"), display(record.DisplayName) {}

    QString GetDispInfo(int column) override {
        switch (column) {
        case 0:
            return QString::fromStdString(name);
        case 1:
            return QString::fromUtf8(display.c_str());
        case 2: {
            // Indexed by the service state from 1 to 7: state 1 gives 61294 and state 4 gives
            // 61295. Values outside that range, such as the initial -1, give 61301.
            static const unsigned kTexts[8] = {61301, 61294, 61296, 61297,
                                               61295, 61298, 61299, 61300};
            return str(state >= 1 && state <= 7 ? kTexts[state] : 61301);
        }
        default:
            return {};
        }
    }
    int Compare(CListItem& other, int column) override {
        auto& o = static_cast<CServiceListItem&>(other);
        int order = 0;
        if (column == 0)
            order = strcasecmp(name.c_str(), o.name.c_str());
        else if (column == 1)
            order = display.compare(o.display);
        else if (column == 2)
            order = state < o.state ? -1 : state > o.state ? 1 : 0;
        // strcasecmp and compare may return numbers of any size, so the order is reduced to -1, 0
        // or 1.
        return order < 0 ? -1 : order > 0 ? 1 : 0;
    }
    // Selecting or deselecting a row asks the server for its state again, so the start and stop
    // commands are judged by a recent state.
    void OnSelectionChanged(int row, bool) override {
        static_cast<CServiceListView*>(owner)->RefreshState(row);
    }
    std::string display;
    // The state last reported by the server, or -1 when it is not known.
    int state = -1;
};

} // namespace

CServiceListView::CServiceListView(QWidget* parent)
    : CHelmdeskList(parent, "CServiceListView", true) {}

unsigned* CServiceListView::rememberedStyle() {
    return &app().settings().servicesView;
}

// Lists the mail services installed on the server. Services belong to the server and not to a
// domain, so the domain argument is ignored.
void CServiceListView::Fill(CServerItem* server, const std::string&) {
    mvgui::WaitCursor wait;
    CHelmdeskList::Fill(server, "");
    if (columnsPending_)
        setColumns({{str(61291), 100}, {str(61292), 200}, {str(61293), 75}});
    std::vector<std::unique_ptr<CListItem>> rows;
    DWORD version = serverNode_ != nullptr ? serverNode_->GetFormatVersion() : 0;
    DWORD failure = 0;
    // The table ends with a null pointer. Without a connection the loop does not run and the pane
    // stays empty.
    for (const ServiceRecord* const* r = GetMailServiceList(); handle_ != nullptr && *r != nullptr;
         ++r) {
        // Services that need a newer format version than the server has are left out without
        // asking about them.
        if (version < (*r)->MinFormatVersion)
            continue;
        // A false answer can mean "not installed" or "could not ask". The two network errors mark
        // the second case and are kept for the status line.
        if (IsMailServiceInstalled(handle_, (*r)->Name))
            rows.push_back(std::make_unique<CServiceListItem>(this, **r));
        else if (DWORD e = GetLastError(); e == ERROR_UNEXP_NET_ERR || e == ERROR_BAD_NETPATH)
            failure = e;
    }
    ResetRows(std::move(rows));
    // The states are read after ResetRows because RefreshState finds its row by index in the pane.
    for (int i = 0; i < RowCount(); ++i)
        RefreshState(i);
    // Services that could not be asked about are not shown as not installed.
    if (failure != 0)
        SetStatusText(QString::fromStdString(ListFailureText(
            failure, serverNode_ != nullptr ? serverNode_->name().toStdString() : "")));
}

void CServiceListView::Refresh() {
    Fill(nullptr, "");
}

void CServiceListView::RefreshState(int index) {
    auto* row = static_cast<CServiceListItem*>(item(index));
    if (row == nullptr)
        return;
    // Set to unknown first, with picture 15, so that a failed query does not leave an old state on
    // show.
    row->state = -1;
    row->image = 15;
    DWORD state = 0;
    if (handle_ != nullptr && GetMailServiceStatus(handle_, row->name.c_str(), &state)) {
        row->state = static_cast<int>(state);
        // State 1 (stopped) shows cell 13, state 4 (running) cell 12, and the others from 1 to 7
        // cell 14. A number outside that range keeps the unknown picture.
        if (state >= 1 && state <= 7)
            row->image = state == 1 ? 13 : state == 4 ? 12 : 14;
    }
    RowChanged(index);
}

std::vector<unsigned> CServiceListView::PaneButtons() const {
    return {32845, 32846, 32853};
}

QMenu* CServiceListView::GetContextMenu(int) {
    return app().mainFrame()->ContextMenu(128, 4);
}

bool CServiceListView::HandlesCommand(unsigned id, bool& enabled) {
    std::vector<int> selected = SelectedRows();
    // One selected service in the wanted state is enough. A mixed selection therefore enables both
    // start and stop, and startOrStop skips the rows that do not fit.
    auto any = [&](int state) {
        for (int i : selected)
            if (auto* row = static_cast<CServiceListItem*>(item(i)); row && row->state == state)
                return true;
        return false;
    };
    switch (id) {
    case 32845:
        enabled = any(1);
        return true;
    case 32846:
        enabled = any(4);
        return true;
    case 32853:
        enabled = selected.size() == 1 && item(selected.front()) != nullptr &&
                  strcasecmp(item(selected.front())->name.c_str(), "Outbearer") != 0;
        return true;
    default:
        return CHelmdeskList::HandlesCommand(id, enabled);
    }
}

void CServiceListView::OnCommand(unsigned id) {
    switch (id) {
    case 32845:
    case 32846:
        startOrStop(id == 32845);
        return;
    case 32853:
        changePort();
        return;
    default:
        CHelmdeskList::OnCommand(id);
        return;
    }
}

// Starts or stops the selected services one after another on the GUI thread, so the window does
// not respond until the last one is done.
void CServiceListView::startOrStop(bool start) {
    mvgui::WaitCursor wait;
    for (int i : SelectedRows()) {
        auto* row = static_cast<CServiceListItem*>(item(i));
        // Starting applies to stopped services (1) and stopping to running ones (4); other rows
        // are passed over without a message.
        if (row == nullptr || row->state != (start ? 1 : 4))
            continue;
        std::string name = row->name;
        SetStatusText(
            QString::fromStdString(FormatInserts(ConsoleString(start ? 61302 : 61303), &name)));
        bool ok = start ? StartMailService(handle_, name.c_str())
                        : StopMailService(handle_, name.c_str());
        if (ok) {
            // Gives the service a quarter of a second to change before its state is read again.
            QThread::msleep(250);
        } else {
            QString shown = QString::fromStdString(name);
            app().ReportError(GetLastError(), start ? 61289 : 61290, &shown);
        }
        RefreshState(i);
        // Painted at once, because the event loop does not run again until the whole selection has
        // been handled.
        repaint();
        SetStatusText(QString());
    }
    // The states have changed while the selection has not, so the frame is told to work out the
    // enabled commands afresh.
    if (CMainFrame* frame = app().mainFrame())
        frame->UpdateCommands();
}

// Opens the service's settings dialog and, if the service is running, offers a restart. The
// conditions match those in HandlesCommand and are tested again, in case the command arrives while
// disabled.
void CServiceListView::changePort() {
    std::vector<int> selected = SelectedRows();
    CListItem* row = selected.size() == 1 ? item(selected.front()) : nullptr;
    if (row == nullptr || strcasecmp(row->name.c_str(), "Outbearer") == 0)
        return;
    using Edit = int (*)(HWND, ServerHandle*, const char*);
    auto edit = dialogExport<Edit>("EditService");
    if (edit == nullptr ||
        edit(static_cast<HWND>(app().mainWindow()), handle_, row->name.c_str()) != 1)
        return;
    DWORD state = 0;
    // The state is asked for anew, since the one in the row may be out of date. A service that is
    // not running needs no restart, so the question is left out.
    if (!GetMailServiceStatus(handle_, row->name.c_str(), &state) || state != 4)
        return;
    if (serverNode_ == nullptr)
        return;
    Message ask;
    ask.id = 61312;
    ask.inserts = {row->name};
    ask.style = kBoxYesNo | kBoxIconQuestion;
    if (Show(ask) != mvgui::kIdYes)
        return;
    mvgui::WaitCursor wait;
    serverNode_->RestartService(row->name);
    RefreshState(selected.front());
}

// ---- Registration

void RegisterListPanes() {
    // Registers a factory for each pane under its class name, so that the frame can create panes
    // by name. It must run before the frame asks for one of them. The panes are created with a
    // parent, which deletes them in the usual Qt way.
    CMainFrame::RegisterPaneClass("CHelmdeskListNone", [](QWidget* parent) -> QWidget* {
        return new CHelmdeskList(parent, "CHelmdeskListNone", false);
    });
    CMainFrame::RegisterPaneClass("CMailboxListView", [](QWidget* parent) -> QWidget* {
        return new CMailboxListView(parent);
    });
    CMainFrame::RegisterPaneClass(
        "CRosterListView", [](QWidget* parent) -> QWidget* { return new CRosterListView(parent); });
    CMainFrame::RegisterPaneClass("CServiceListView", [](QWidget* parent) -> QWidget* {
        return new CServiceListView(parent);
    });
}

// Call this once the frame's actions and menus exist, because each popup is found through its
// first action.
void FillCreatePopups(CMainFrame* frame) {
    fillCreatePopup(frame, true);
    fillCreatePopup(frame, false);
}
