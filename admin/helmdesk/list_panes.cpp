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

CHelmdeskApp& app() {
    return *CHelmdeskApp::instance();
}

Teller teller() {
    return [](const Message& m) { return app().Show(m); };
}

QString str(unsigned id) {
    return QString::fromUtf8(ConsoleString(id));
}

template <typename Function> Function dialogExport(const char* name) {
    return reinterpret_cast<Function>(dlsym(RTLD_DEFAULT, name));
}

const PluginRow* pluginOf(CServerItem* server, DWORD n, bool mailbox) {
    if (server == nullptr)
        return nullptr;
    auto* node = static_cast<CPluginItem*>(mailbox ? server->FindMailboxPlugin(n)
                                                   : server->FindRosterPlugin(n));
    return node != nullptr ? &node->plugin() : nullptr;
}

bool mayCreate(CServerItem* server, DWORD n, bool mailbox) {
    const PluginRow* p = pluginOf(server, n, mailbox);
    return p != nullptr && p->canCreate;
}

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

// The "Create &new" popup's entries are named once per run after the
// plug-ins the console's own managers loaded; plug-in 0 replaces "Dummy".
void fillCreatePopup(bool mailbox) {
    static bool filled[2] = {false, false};
    CMainFrame* frame = app().mainFrame();
    if (filled[mailbox ? 0 : 1] || frame == nullptr)
        return;
    filled[mailbox ? 0 : 1] = true;
    unsigned first = mailbox ? kNewMailboxFirst : kNewListFirst;
    QAction* dummy = frame->action(first);
    QMenu* popup = nullptr;
    for (QObject* o : dummy->associatedObjects())
        if (auto* menu = qobject_cast<QMenu*>(o))
            popup = menu;
    auto add = [&](DWORD n, HMODULE module, DWORD nameId) {
        char name[128] = "";
        if (!GetMailboxPluginString(module, nameId, name, sizeof name))
            name[0] = '\0';
        QAction* entry = frame->action(first + n);
        if (entry == nullptr)
            return;
        entry->setText(QString::fromUtf8(name));
        if (n != 0 && popup != nullptr)
            popup->addAction(entry);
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
        info.Size = sizeof info;
        while (e != nullptr && FindNextMembershipPlugin(e, &info))
            if (info.PluginNumber < 6)
                add(info.PluginNumber, info.Module, info.NameStringId);
        if (e != nullptr)
            CloseMembershipPluginEnumeration(e);
    }
}

// The plug-in check of properties and label editing.
bool pluginInstalled(CHelmdeskList* pane, DWORD type, bool mailbox) {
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
    if (mvgui::runModal(dialog) != 1)
        return d;
    std::string here = pane->serverNode()->name().toStdString();
    if (strcasecmp(dialog.serverName.c_str(), here.c_str()) != 0) {
        d.server = OpenMailServer(dialog.serverName.c_str());
        if (d.server == nullptr) {
            QString name = QString::fromStdString(dialog.serverName);
            app().ReportError(GetLastError(), 61217, &name);
            return d;
        }
        d.opened = true;
    } else {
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

// ---- Mailbox rows

class CMailboxListItem : public CListItem {
  public:
    CMailboxListItem(CMailboxListView* pane, std::string name, LONG type)
        : CListItem(pane, std::move(name), type >= 0 && type < 6 ? static_cast<int>(type) : 0,
                    "CMailboxListItem"),
          type_(type >= 0 ? static_cast<DWORD>(type) : 0) {}

    QString GetDispInfo(int column) override {
        if (column == 0)
            return name.empty() ? str(59180) : QString::fromStdString(name);
        load();
        return QString::fromStdString(MailboxColumnText(fields_, column));
    }
    int Compare(CListItem& other, int column) override {
        auto& o = static_cast<CMailboxListItem&>(other);
        load();
        o.load();
        return CompareMailboxRows({name, type_}, fields_, {o.name, o.type_}, o.fields_, column);
    }
    void OnProperties() override {
        if (!pluginInstalled(owner, type_, true))
            return;
        using Edit = int (*)(HWND, ServerHandle*, const char*, const char*);
        auto edit = dialogExport<Edit>("EditMailbox");
        if (edit == nullptr)
            return;
        if (edit(static_cast<HWND>(owner), owner->server(), owner->domain().c_str(),
                 name.c_str()) == 1) {
            fields_.loaded = false;
            owner->RowChanged(rowOf(owner, this));
        }
    }
    bool CanRename() override {
        const PluginRow* p = pluginOf(owner->serverNode(), type_, true);
        return p != nullptr && p->canRename;
    }
    bool CanEditLabel() override {
        return pluginInstalled(owner, type_, true) && (name.empty() || CanRename());
    }
    bool OnEndLabelEdit(const QString* text) override;
    DWORD type() const { return type_; }
    RowName row() const { return {name, type_}; }

  private:
    void load() {
        if (!fields_.loaded && !name.empty())
            fields_ = ReadMailboxFields(owner->server(), owner->domain(), name);
    }
    DWORD type_;
    MailboxFields fields_;
};

DWORD formatVersionOf(CHelmdeskList* pane) {
    return pane->serverNode() != nullptr ? pane->serverNode()->GetFormatVersion() : 0;
}

bool CMailboxListItem::OnEndLabelEdit(const QString* text) {
    if (text == nullptr)
        return false;
    std::string typed = text->toStdString();
    if (!ValidMailboxName(typed, formatVersionOf(owner))) {
        owner->Show(Warning(61254, {typed}));
        return false;
    }
    if (strcasecmp(typed.c_str(), name.c_str()) == 0)
        return false;
    for (char& c : typed)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    ServerHandle* server = owner->server();
    const std::string& domain = owner->domain();
    if (name.empty()) {
        if (!CreateMailbox(server, typed.c_str(), type_, domain.c_str())) {
            DWORD code = GetLastError();
            if (code == ERROR_ALREADY_EXISTS)
                owner->Show(Warning(61255, {typed}));
            else if (code == MailboxLimitReached)
                owner->Show(Warning(kMailboxLimitMessage, {typed}));
            else
                owner->Show(ErrorBox(code, 61256, {typed}));
            return false;
        }
    } else {
        CopyTarget target{nullptr, "", typed};
        if (!CopyMailbox(server, domain, row(), target, formatVersionOf(owner),
                         app().mailboxProperties(), teller()))
            return false;
        if (!MoveMailboxDirectory(server, domain, name, target, teller()))
            return false; // the old mailbox keeps its mail; the copy stays
        if (!DestroyMailbox(server, name.c_str(), domain.c_str(), FALSE, DeletionReasonNone))
            owner->Show(ErrorBox(GetLastError(), 61251, {name}));
    }
    name = typed;
    fields_.loaded = false;
    return true;
}

} // namespace

// ---- Mailbox pane

CMailboxListView::CMailboxListView(QWidget* parent)
    : CHelmdeskList(parent, "CMailboxListView", true) {}

unsigned* CMailboxListView::rememberedStyle() {
    return &app().settings().mailboxesView;
}

void CMailboxListView::Fill(CServerItem* server, const std::string& domain) {
    mvgui::WaitCursor wait;
    CHelmdeskList::Fill(server, domain);
    fillCreatePopup(true);
    if (columnsPending_)
        setColumns({{str(59198), 100},
                    {str(59199), 75},
                    {str(61249), 75},
                    {str(59202), 75},
                    {str(59203), 50},
                    {str(59204), 50}});
    std::vector<std::unique_ptr<CListItem>> rows;
    if (handle_ != nullptr) {
        std::vector<RowName> names = ListMailboxes(handle_, domain_);
        rows.reserve(names.size());
        for (RowName& r : names)
            rows.push_back(std::make_unique<CMailboxListItem>(this, std::move(r.name),
                                                              static_cast<LONG>(r.type)));
    }
    ResetRows(std::move(rows));
    SetStatusText(
        QString::asprintf("%d mailboxes in domain %s on %s", RowCount(), domain_.c_str(),
                          serverNode_ != nullptr ? serverNode_->name().toUtf8().constData() : ""));
}

void CMailboxListView::Refresh() {
    std::string domain = domain_;
    Fill(nullptr, domain);
}

std::vector<unsigned> CMailboxListView::PaneButtons() const {
    std::vector<unsigned> buttons{32798, 32807, 32808, 32800, 32855, 32799};
    for (DWORD n = 0; n < 6; ++n)
        if (mayCreate(serverNode_, n, true))
            buttons.push_back(kNewMailboxFirst + n);
    return buttons;
}

QMenu* CMailboxListView::GetContextMenu(int) {
    return app().mainFrame()->ContextMenu(128, 2);
}

bool CMailboxListView::HandlesCommand(unsigned id, bool& enabled) {
    size_t selected = SelectedRows().size();
    if (id >= kNewMailboxFirst && id < kNewMailboxFirst + 6) {
        enabled = mayCreate(serverNode_, id - kNewMailboxFirst, true);
        return true;
    }
    switch (id) {
    case 32798: {
        CListItem* row = selected == 1 ? item(SelectedRows().front()) : nullptr;
        enabled = row != nullptr && row->CanRename();
        return true;
    }
    case 32807:
    case 32808:
    case 32800:
    case 32855:
        enabled = selected >= 1;
        return true;
    case 32799:
        enabled = selected == 1;
        return true;
    default:
        return CHelmdeskList::HandlesCommand(id, enabled);
    }
}

void CMailboxListView::OnCommand(unsigned id) {
    if (id >= kNewMailboxFirst && id < kNewMailboxFirst + 6) {
        newMailbox(id - kNewMailboxFirst);
        return;
    }
    switch (id) {
    case 32798:
        if (SelectedRows().size() == 1)
            StartLabelEdit(SelectedRows().front());
        return;
    case 32807:
    case 32808:
        copyOrMove(id == 32808);
        return;
    case 32800:
        deleteSelected();
        return;
    case 32855:
        accessKeys();
        return;
    case 32799:
        if (!SelectedRows().empty())
            if (CListItem* row = item(SelectedRows().front()))
                row->OnProperties();
        return;
    default:
        CHelmdeskList::OnCommand(id);
        return;
    }
}

void CMailboxListView::newMailbox(unsigned n) {
    if (!mayCreate(serverNode_, n, true) || handle_ == nullptr)
        return;
    char defaultDomain[257] = "";
    if (!GetDefaultDomainName(handle_, defaultDomain, sizeof defaultDomain))
        defaultDomain[0] = '\0';
    if (domain_ != defaultDomain) {
        if (DomainHandle* d = OpenDomain(handle_, domain_.c_str())) {
            char address[65] = "";
            DWORD size = sizeof address, type = 0;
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
        for (;;) {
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
    if (GetLastError() != ERROR_NOT_SUPPORTED)
        return;
    int row = AppendRow(std::make_unique<CMailboxListItem>(this, "", static_cast<LONG>(n)));
    StartLabelEdit(row);
}

void CMailboxListView::deleteSelected() {
    bool all = false;
    std::unique_ptr<mvgui::WaitCursor> wait;
    ForEachSelected([&](int index, bool many) {
        CListItem* row = item(index);
        if (!all) {
            std::string label = row->name;
            int answer = CConfirmAllDlg::Ask(this, {61262}, {61253, label.c_str(), domain_.c_str()},
                                             {}, nullptr, many);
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
        if (many && Show(question(61252)) == mvgui::kIdOk)
            return RowResult::Kept;
        return RowResult::Stop;
    });
}

void CMailboxListView::copyOrMove(bool move) {
    if (SelectedRows().empty())
        return;
    Destination d = chooseDestination(this, move);
    if (d.server == nullptr)
        return;
    mvgui::WaitCursor wait;
    CopyTarget target{d.server, d.domain, ""};
    ForEachSelected([&](int index, bool many) {
        auto* row = static_cast<CMailboxListItem*>(item(index));
        if (!CopyMailbox(handle_, domain_, row->row(), target, formatVersionOf(this),
                         app().mailboxProperties(), teller())) {
            if (many && Show(question(move ? 61271 : 61266)) != mvgui::kIdOk)
                return RowResult::Stop;
            return RowResult::Kept;
        }
        if (!move)
            return RowResult::Kept;
        // A rename of the directory that was accepted and failed keeps the
        // old mailbox, which still names the mail.
        if (!MoveMailboxDirectory(handle_, domain_, row->name, target, teller()))
            return RowResult::Stop;
        if (DestroyMailbox(handle_, row->name.c_str(), domain_.c_str(), FALSE,
                           DeletionReasonConsole))
            return RowResult::Removed;
        Show(ErrorBox(GetLastError(), 61251, {row->name}));
        return RowResult::Kept;
    });
    if (d.opened)
        CloseMailServer(d.server);
}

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
        SuspendTagsToAccessKeys(handle_, row->name.c_str(), domain_.c_str());
        char effective[9] = "";
        char stored[64] = "";
        DWORD size = sizeof stored, type = 0;
        DWORD flag = 0, flagSize = sizeof flag;
        bool read = GetMailboxAccessKeys2(handle_, m, effective, sizeof effective);
        if (read && !GetMailboxProperty(m, "MbxAccessKeys", stored, &size, &type))
            read = GetLastError() == ERROR_FILE_NOT_FOUND;
        if (!read) {
            // Without both strings nothing is written for this mailbox.
            Show(ErrorBox(GetLastError(), 61258, {row->name}));
            CloseMailbox(m);
            return RowResult::Kept;
        }
        if (type != REG_SZ)
            stored[0] = '\0';
        stored[sizeof stored - 1] = '\0';
        if (!GetMailboxProperty(m, "UseDomainAccessKeys", &flag, &flagSize, nullptr))
            flag = 0;
        if (!all) {
            CAccessKeysDlg dialog(this, effective, {61313, row->name.c_str(), domain_.c_str()},
                                  flag != 0, many);
            int answer = mvgui::runModal(dialog);
            if (answer == 7) {
                CloseMailbox(m);
                return RowResult::Kept;
            }
            if (answer != 1 && answer != 3) {
                CloseMailbox(m);
                return RowResult::Stop;
            }
            all = answer == 3;
            toggles = TogglesFrom(effective, dialog.boxes);
            useDefault = dialog.useDomainDefault;
        }
        DWORD use = useDefault ? 1 : 0;
        std::string keys = useDefault ? std::string() : ApplyToggles(stored, toggles);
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

// ---- Mail-list rows

namespace {

class CRosterListItem : public CListItem {
  public:
    CRosterListItem(CRosterListView* pane, std::string name, LONG type)
        : CListItem(pane, std::move(name), 6 + (type >= 0 && type < 6 ? static_cast<int>(type) : 0),
                    "CRosterListItem"),
          type_(type >= 0 ? static_cast<DWORD>(type) : 0) {}

    QString GetDispInfo(int column) override {
        if (column == 0)
            return name.empty() ? str(59172) : QString::fromStdString(name);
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
        return CompareRosterRows({name, type_}, fields_, {o.name, o.type_}, o.fields_, column);
    }
    void OnProperties() override {
        if (!pluginInstalled(owner, type_, false))
            return;
        using Edit = int (*)(HWND, ServerHandle*, const char*, const char*);
        auto edit = dialogExport<Edit>("EditRoster");
        if (edit == nullptr)
            return;
        if (edit(static_cast<HWND>(owner), owner->server(), owner->domain().c_str(),
                 name.c_str()) == 1) {
            fields_.loaded = false;
            owner->RowChanged(rowOf(owner, this));
        }
    }
    bool Delete() override {
        if (DestroyMailingList(owner->server(), name.c_str(), owner->domain().c_str()))
            return true;
        owner->Show(ErrorBox(GetLastError(), 61276, {name}));
        return false;
    }
    bool CanRename() override { return mayCreate(owner->serverNode(), type_, false); }
    bool CanEditLabel() override {
        return pluginInstalled(owner, type_, false) && (name.empty() || CanRename());
    }
    bool OnEndLabelEdit(const QString* text) override {
        if (text == nullptr)
            return false;
        std::string typed = text->toStdString();
        if (!ValidMailingListName(typed)) {
            owner->Show(Warning(61277, {typed}));
            return false;
        }
        if (strcasecmp(typed.c_str(), name.c_str()) == 0)
            return false;
        for (char& c : typed)
            c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        ServerHandle* server = owner->server();
        const std::string& domain = owner->domain();
        if (name.empty()) {
            if (!CreateMailingList(server, typed.c_str(), type_, domain.c_str())) {
                DWORD code = GetLastError();
                if (code == ERROR_ALREADY_EXISTS)
                    owner->Show(Warning(61278, {typed}));
                else if (code == MailingListLimitReached)
                    owner->Show(Warning(kListLimitMessage, {typed}));
                else
                    owner->Show(ErrorBox(code, 61280, {typed}));
                return false;
            }
        } else {
            CopyTarget target{nullptr, "", typed};
            if (!CopyMailingList(server, domain, row(), target, app().rosterProperties(), teller()))
                return false;
            if (!MoveListDirectories(server, domain, name, target, teller()))
                return false;
            if (!DestroyMailingList(server, name.c_str(), domain.c_str()))
                owner->Show(ErrorBox(GetLastError(), 61276, {name}));
        }
        name = typed;
        fields_.loaded = false;
        return true;
    }
    RowName row() const { return {name, type_}; }

  private:
    void load() {
        if (!fields_.loaded && !name.empty())
            fields_ = ReadRosterFields(owner->server(), owner->domain(), name);
    }
    DWORD type_;
    RosterFields fields_;
};

} // namespace

// ---- Mail-list pane

CRosterListView::CRosterListView(QWidget* parent)
    : CHelmdeskList(parent, "CRosterListView", true) {}

unsigned* CRosterListView::rememberedStyle() {
    return &app().settings().rostersView;
}

void CRosterListView::Fill(CServerItem* server, const std::string& domain) {
    mvgui::WaitCursor wait;
    CHelmdeskList::Fill(server, domain);
    fillCreatePopup(false);
    if (columnsPending_)
        setColumns({{str(59205), 75},
                    {str(59351), 85},
                    {str(59207), 85},
                    {str(59206), 85},
                    {str(59208), 65}});
    std::vector<std::unique_ptr<CListItem>> rows;
    if (handle_ != nullptr)
        for (RowName& r : ListMailingLists(handle_, domain_))
            rows.push_back(std::make_unique<CRosterListItem>(this, std::move(r.name),
                                                             static_cast<LONG>(r.type)));
    ResetRows(std::move(rows));
    SetStatusText(
        QString::asprintf("%d mail lists in domain %s on %s", RowCount(), domain_.c_str(),
                          serverNode_ != nullptr ? serverNode_->name().toUtf8().constData() : ""));
}

void CRosterListView::Refresh() {
    std::string domain = domain_;
    Fill(nullptr, domain);
}

std::vector<unsigned> CRosterListView::PaneButtons() const {
    std::vector<unsigned> buttons{32826, 32827, 32828, 32829, 32830};
    for (DWORD n = 0; n < 6; ++n)
        if (mayCreate(serverNode_, n, false))
            buttons.push_back(kNewListFirst + n);
    return buttons;
}

QMenu* CRosterListView::GetContextMenu(int) {
    return app().mainFrame()->ContextMenu(128, 3);
}

bool CRosterListView::HandlesCommand(unsigned id, bool& enabled) {
    size_t selected = SelectedRows().size();
    if (id >= kNewListFirst && id < kNewListFirst + 6) {
        enabled = mayCreate(serverNode_, id - kNewListFirst, false);
        return true;
    }
    switch (id) {
    case 32826: {
        CListItem* row = selected == 1 ? item(SelectedRows().front()) : nullptr;
        enabled = row != nullptr && row->CanRename();
        return true;
    }
    case 32827:
    case 32828:
    case 32829:
        enabled = selected >= 1;
        return true;
    case 32830:
        enabled = selected == 1;
        return true;
    default:
        return CHelmdeskList::HandlesCommand(id, enabled);
    }
}

void CRosterListView::OnCommand(unsigned id) {
    if (id >= kNewListFirst && id < kNewListFirst + 6) {
        DWORD n = id - kNewListFirst;
        if (!mayCreate(serverNode_, n, false))
            return;
        ClearSelection();
        StartLabelEdit(
            AppendRow(std::make_unique<CRosterListItem>(this, "", static_cast<LONG>(n))));
        return;
    }
    switch (id) {
    case 32826:
        if (SelectedRows().size() == 1)
            StartLabelEdit(SelectedRows().front());
        return;
    case 32827:
    case 32828:
        copyOrMove(id == 32828);
        return;
    case 32829:
        deleteSelected();
        return;
    case 32830:
        if (!SelectedRows().empty())
            if (CListItem* row = item(SelectedRows().front()))
                row->OnProperties();
        return;
    default:
        CHelmdeskList::OnCommand(id);
        return;
    }
}

void CRosterListView::deleteSelected() {
    bool all = false;
    int check = 0;
    ForEachSelected([&](int index, bool many) {
        CListItem* row = item(index);
        std::string listDir, requestDir;
        ListDirectoriesToDelete(handle_, domain_, row->name, listDir, requestDir);
        bool offer = !listDir.empty() || !requestDir.empty();
        if (!all) {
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

void CRosterListView::copyOrMove(bool move) {
    if (SelectedRows().empty())
        return;
    Destination d = chooseDestination(this, move);
    if (d.server == nullptr)
        return;
    mvgui::WaitCursor wait;
    CopyTarget target{d.server, d.domain, ""};
    ForEachSelected([&](int index, bool many) {
        auto* row = static_cast<CRosterListItem*>(item(index));
        if (!CopyMailingList(handle_, domain_, row->row(), target, app().rosterProperties(),
                             teller())) {
            if (many && Show(question(move ? 61271 : 61266)) != mvgui::kIdOk)
                return RowResult::Stop;
            return RowResult::Kept;
        }
        if (!move)
            return RowResult::Kept;
        if (!MoveListDirectories(handle_, domain_, row->name, target, teller()))
            return RowResult::Stop;
        return row->Delete() ? RowResult::Removed : RowResult::Kept;
    });
    if (d.opened)
        CloseMailServer(d.server);
}

// ---- Services

namespace {

class CServiceListItem : public CListItem {
  public:
    CServiceListItem(CServiceListView* pane, const ServiceRecord& record)
        : CListItem(pane, record.Name, 13, "CServiceListItem"), display(record.DisplayName) {}

    QString GetDispInfo(int column) override {
        switch (column) {
        case 0:
            return QString::fromStdString(name);
        case 1:
            return QString::fromUtf8(display.c_str());
        case 2: {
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
        return order < 0 ? -1 : order > 0 ? 1 : 0;
    }
    void OnSelectionChanged(int row, bool) override {
        static_cast<CServiceListView*>(owner)->RefreshState(row);
    }
    std::string display;
    int state = -1;
};

} // namespace

CServiceListView::CServiceListView(QWidget* parent)
    : CHelmdeskList(parent, "CServiceListView", true) {}

unsigned* CServiceListView::rememberedStyle() {
    return &app().settings().servicesView;
}

void CServiceListView::Fill(CServerItem* server, const std::string&) {
    mvgui::WaitCursor wait;
    CHelmdeskList::Fill(server, "");
    if (columnsPending_)
        setColumns({{str(61291), 100}, {str(61292), 200}, {str(61293), 75}});
    std::vector<std::unique_ptr<CListItem>> rows;
    DWORD version = serverNode_ != nullptr ? serverNode_->GetFormatVersion() : 0;
    for (const ServiceRecord* const* r = GetMailServiceList(); handle_ != nullptr && *r != nullptr;
         ++r)
        if (version >= (*r)->MinFormatVersion && IsMailServiceInstalled(handle_, (*r)->Name))
            rows.push_back(std::make_unique<CServiceListItem>(this, **r));
    ResetRows(std::move(rows));
    for (int i = 0; i < RowCount(); ++i)
        RefreshState(i);
}

void CServiceListView::Refresh() {
    Fill(nullptr, "");
}

void CServiceListView::RefreshState(int index) {
    auto* row = static_cast<CServiceListItem*>(item(index));
    if (row == nullptr)
        return;
    row->state = -1;
    row->image = 15;
    DWORD state = 0;
    if (handle_ != nullptr && GetMailServiceStatus(handle_, row->name.c_str(), &state)) {
        row->state = static_cast<int>(state);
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

void CServiceListView::startOrStop(bool start) {
    mvgui::WaitCursor wait;
    for (int i : SelectedRows()) {
        auto* row = static_cast<CServiceListItem*>(item(i));
        if (row == nullptr || row->state != (start ? 1 : 4))
            continue;
        std::string name = row->name;
        SetStatusText(
            QString::fromStdString(FormatInserts(ConsoleString(start ? 61302 : 61303), &name)));
        bool ok = start ? StartMailService(handle_, name.c_str())
                        : StopMailService(handle_, name.c_str());
        if (ok) {
            QThread::msleep(250);
        } else {
            QString shown = QString::fromStdString(name);
            app().ReportError(GetLastError(), start ? 61289 : 61290, &shown);
        }
        RefreshState(i);
        repaint();
        SetStatusText(QString());
    }
    if (CMainFrame* frame = app().mainFrame())
        frame->UpdateCommands();
}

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
