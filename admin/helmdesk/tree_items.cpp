// The configuration tree's nodes: what each kind does when it is expanded,
// selected, activated or renamed.
#include "admin/helmdesk/tree_items.h"

#include <dlfcn.h>

#include <QTreeWidgetItem>

#include "admin/helmdesk/convert_dialog.h"
#include "admin/helmdesk/helmdesk_app.h"
#include "admin/helmdesk/helmdesk_list.h"
#include "admin/helmdesk/helmdesk_view.h"
#include "admin/helmdesk/images.h"
#include "admin/helmdesk/main_frame.h"
#include "admin/helmdesk/model/domain_conversion.h"
#include "admin/helmdesk/model/strings.h"
#include "cofferhub.h"
#include "platform/gui/mvgui.h"

namespace {

// Builds the console's tree on demand and turns actions on its nodes into model calls, dialogs and
// list panes. Every node object is paired with a tree row that carries the object's address under
// this role; a row without one is a mere placeholder. Expanding a server connects, reads its facts
// and adds Configuration and Domains; Domains then lists its names, and each domain adds its
// leaves. Nodes below a server keep no connection of their own but climb to the server node and
// use its handle, which is null after a disconnection.
constexpr int kNodeRole = Qt::UserRole + 1;

// The application object must exist before the first node is made, since even setting an icon goes
// through here.
CHelmdeskApp& app() {
    return *CHelmdeskApp::instance();
}

QString q(const std::string& text) {
    return QString::fromStdString(text);
}

// A dialog of the dialog library, found by the export name the model's leaf
// table gives.
template <typename Function> Function dialogExport(const char* name) {
    // RTLD_DEFAULT searches the libraries already loaded and loads none, so an unknown name gives
    // null and callers must check. The cast is unchecked: Function has to match the exported
    // signature exactly.
    return name != nullptr ? reinterpret_cast<Function>(dlsym(RTLD_DEFAULT, name)) : nullptr;
}

// Called only after a leaf's dialog has returned 1. The restart offer goes through the node
// because it may have to connect and ask; the two notices need just the handle.
void indicateAfterOk(ServerHandle* server, helmdesk::AfterOk after, CServerItem* node) {
    switch (after) {
    case helmdesk::AfterOk::RestartOffer:
        node->RestartRunningServices();
        break;
    case helmdesk::AfterOk::NewProperties:
        IndicateNewMailServerProperties(server);
        break;
    case helmdesk::AfterOk::NewLoggingProperties:
        IndicateNewMailServerLoggingProperties(server);
        break;
    case helmdesk::AfterOk::Nothing:
        break;
    }
}

void makeLeaves(CHelmdeskView* tree, CTreeItem* parent, helmdesk::LeafGroup group, DWORD version);

} // namespace

// ---- CTreeItem

CTreeItem::CTreeItem(CHelmdeskView* tree, CTreeItem* parent, const QString& text, int image,
                     int selectedImage, const char* tag, Position position)
    : tree_(tree), item_(new QTreeWidgetItem(QStringList{text})), tag_(tag != nullptr ? tag : "") {
    // This address is the only way back from a row to its object, so it has to be cleared before
    // the object is deleted.
    item_->setData(0, kNodeRole, QVariant::fromValue(reinterpret_cast<quintptr>(this)));
    item_->setFlags(item_->flags() | Qt::ItemIsEditable);
    SetImages(image, selectedImage);
    QTreeWidgetItem* under = parent != nullptr ? parent->item() : tree->invisibleRootItem();
    int index = under->childCount();
    if (position == First) {
        index = 0;
    } else if (position == Sorted) {
        index = 0;
        // Counts on the siblings being in order already. Equal labels are passed over: with
        // "alpha" and "Beta" present, "beta" gets index 2 and "Aardvark" index 0.
        while (index < under->childCount() &&
               QString::compare(under->child(index)->text(0), text, Qt::CaseInsensitive) <= 0)
            ++index;
    }
    // The row now belongs to its parent row, which is why callers can create nodes with new and
    // drop the pointer.
    under->insertChild(index, item_);
}

// Null for a null row and also for a row without a stored address, because an empty QVariant
// converts to 0. Placeholders and rows being torn down therefore read as having no node.
CTreeItem* CTreeItem::nodeOf(QTreeWidgetItem* item) {
    if (item == nullptr)
        return nullptr;
    return reinterpret_cast<CTreeItem*>(item->data(0, kNodeRole).value<quintptr>());
}

void CTreeItem::OnSelected() {
    tree_->frame()->ShowRightPane(nullptr);
}

// Climbs to the top-level row, whose parent() is null in Qt. The tag check is what makes the
// downcast valid; the result is null when the top node is no server, so callers test it.
CServerItem* CTreeItem::GetServerNode() {
    QTreeWidgetItem* top = item_;
    while (top->parent() != nullptr && nodeOf(top->parent()) != nullptr)
        top = top->parent();
    CTreeItem* node = nodeOf(top);
    return node != nullptr && node->HasTag("CServerItem") ? static_cast<CServerItem*>(node)
                                                          : nullptr;
}

// Works from the leaves up, taking child 0 each time because deleting a row removes it from its
// parent. Placeholders have no node and lose only their row.
void CTreeItem::DeleteChildren() {
    while (item_->childCount() > 0) {
        QTreeWidgetItem* child = item_->child(0);
        if (CTreeItem* node = nodeOf(child)) {
            node->DeleteChildren();
            // Cleared before the delete, so that command updates set off by the removal of rows
            // find no node here instead of a freed one.
            child->setData(0, kNodeRole, QVariant());
            delete node;
        }
        delete child;
    }
}

QString CTreeItem::GetText() const {
    return item_->text(0);
}

void CTreeItem::SetText(const QString& text) {
    item_->setText(0, text);
}

void CTreeItem::SetImages(int image, int selectedImage) {
    item_->setIcon(0, helmdesk::NodeIcon(app().smallImages(), image, selectedImage));
}

// The dummy child makes the tree draw an expander on a node not yet filled. It has no node object,
// and the first successful fill removes it through DeleteChildren.
void CTreeItem::AddPlaceholder(int image, int selectedImage) {
    auto* dummy = new QTreeWidgetItem(QStringList{QStringLiteral("Dummy")});
    dummy->setIcon(0, helmdesk::NodeIcon(app().smallImages(), image, selectedImage));
    item_->addChild(dummy);
}

void CTreeItem::ToggleExpansion() {
    item_->setExpanded(!item_->isExpanded());
}

// ---- CServerItem

namespace {

// "remote1" with the comment "lab" becomes "remote1 (lab)"; an empty comment gives the bare name.
QString serverText(const QString& name, const QString& comment) {
    return comment.isEmpty() ? name : name + " (" + comment + ")";
}

} // namespace

CServerItem::CServerItem(CHelmdeskView* tree, const QString& name, const QString& comment)
    : CTreeItem(tree, nullptr, serverText(name, comment), 19, 19, "CServerItem", Sorted),
      name_(name), comment_(comment) {
    // With the placeholder in place the user can expand the row, and that first expansion is what
    // connects.
    AddPlaceholder(18, 18);
}

CServerItem::~CServerItem() {
    // Deleting rows updates the commands, which look for the plug-in nodes.
    config_ = nullptr;
    // The nodes go while the handle is still open, and findPlugin answers null meanwhile because
    // config_ is already cleared.
    DeleteChildren();
    closeHandle();
}

// Harmless to repeat: the pointer is cleared after closing, so a second call returns at once.
void CServerItem::closeHandle() {
    if (handle_ == nullptr)
        return;
    mvgui::WaitCursor wait;
    CloseMailServer(handle_);
    handle_ = nullptr;
}

// The label is rebuilt from name_, not from the old label, so comments do not pile up.
void CServerItem::SetComment(const QString& comment) {
    comment_ = comment;
    SetText(serverText(name_, comment_));
}

// The old handle is closed first, so a failed attempt leaves handle_ null. A null handle from
// ConnectServer must come with a failure message, as that is dereferenced unchecked.
bool CServerItem::Connect() {
    closeHandle();
    helmdesk::Connection connection = helmdesk::ConnectServer(name_.toStdString());
    if (connection.handle != nullptr) {
        handle_ = connection.handle;
        return true;
    }
    app().Show(*connection.failure);
    SetImages(19, 19);
    return false;
}

// Returning false refuses the expansion. Once expandedOnce is set nothing is fetched again until
// Disconnect clears it. Both failure exits come before DeleteChildren, so the node keeps its
// children, or its placeholder, and can be expanded again for another try.
bool CServerItem::OnExpanding() {
    if (expandedOnce)
        return true;
    if (handle_ == nullptr && !Connect())
        return false;
    // The facts must be read before the children are made, since the Configuration node takes the
    // format version and the plug-in list's input from them. On a refusal the handle is closed, so
    // the next try makes a new connection.
    if (std::optional<helmdesk::Message> refusal = helmdesk::ReadServerFacts(handle_, facts_)) {
        app().Show(*refusal);
        SetImages(19, 19);
        closeHandle();
        return false;
    }
    config_ = nullptr; // before its nodes go: deleting rows updates the commands
    DeleteChildren();
    // config_ is assigned only when the constructor has finished, so a plug-in lookup made while
    // its rows are being added still finds nothing.
    config_ = new CConfigFolderItem(tree(), this);
    // A format version of 2 or more brings up the conversion dialog, which is modal, so the
    // Domains node appears only after it has closed.
    if (facts_.formatVersion > 1)
        offerConversion();
    new CDomainsFolderItem(tree(), this);
    SetImages(18, 18);
    return true;
}

// A failed read and an empty list both end here without a word, as there is nothing to offer.
void CServerItem::offerConversion() {
    std::vector<std::string> names;
    if (!helmdesk::ReadOldStyleNames(handle_, names) || names.empty())
        return;
    CConvertDomainsDlg dialog(app().mainWindow(), handle_, facts_.formatVersion, names);
    // Only OK, result 1, writes the list of names back.
    if (mvgui::runModal(dialog) == 1)
        helmdesk::WriteOldStyleNames(handle_, names);
}

QMenu* CServerItem::GetContextMenu() {
    return tree()->frame()->ContextMenu(159, 0);
}

// The frame lets go of the server while the handle is still open. The children stay in the tree,
// collapsed, until the next expansion replaces them, so their methods must cope with a null
// handle. Clearing expandedOnce makes that expansion connect and fill anew.
void CServerItem::Disconnect() {
    tree()->frame()->ForgetServer(this);
    closeHandle();
    tree()->collapseItem(item());
    expandedOnce = false;
    SetImages(19, 19);
}

// Matches tag and number together, because mailbox and roster plug-ins are numbered separately and
// may share a number. The cast relies on the Plugins folder holding nothing but CPluginItem nodes.
// Null before the Configuration node is complete and while it is being removed.
CTreeItem* CServerItem::findPlugin(const char* tag, DWORD n) const {
    if (config_ == nullptr || config_->plugins() == nullptr)
        return nullptr;
    QTreeWidgetItem* folder = config_->plugins()->item();
    for (int i = 0; i < folder->childCount(); ++i) {
        auto* node = static_cast<CPluginItem*>(nodeOf(folder->child(i)));
        if (node != nullptr && node->HasTag(tag) && node->plugin().number == n)
            return node;
    }
    return nullptr;
}

CTreeItem* CServerItem::FindMailboxPlugin(DWORD n) const {
    return findPlugin("CMailboxPluginItem", n);
}

CTreeItem* CServerItem::FindRosterPlugin(DWORD n) const {
    return findPlugin("CRosterPluginItem", n);
}

// Connects first if there is no handle. It asks only when something is running, and the services
// are then restarted one by one; a failure is reported but does not hold up the rest.
void CServerItem::RestartRunningServices() {
    if (handle_ == nullptr && !Connect())
        return;
    std::vector<std::string> running;
    {
        // Scoped so that the wait cursor is gone before the question is shown.
        mvgui::WaitCursor wait;
        running = helmdesk::RunningServices(handle_);
    }
    if (running.empty())
        return;
    helmdesk::Message ask;
    ask.id = 61225;
    ask.style = helmdesk::kBoxYesNo | helmdesk::kBoxIconQuestion;
    if (app().Show(ask) != mvgui::kIdYes)
        return;
    mvgui::WaitCursor wait;
    for (const std::string& service : running)
        restartService(service);
}

// Each path calls SwapStatusText in pairs, with the same variable, around the stop and again
// around the start; a new early return has to keep the pairs. A service that fails to stop is not
// started.
bool CServerItem::restartService(const std::string& service) {
    CMainFrame* frame = tree()->frame();
    QString name = q(service);
    QString status = QString::fromLatin1(helmdesk::ConsoleString(61230)) + " " + name;
    frame->SwapStatusText(status);
    if (!StopMailService(handle_, service.c_str())) {
        app().ReportError(GetLastError(), 61227, &name);
        frame->SwapStatusText(status);
        return false;
    }
    frame->SwapStatusText(status);
    status = QString::fromLatin1(helmdesk::ConsoleString(61229)) + " " + name;
    frame->SwapStatusText(status);
    bool started = StartMailService(handle_, service.c_str());
    if (!started)
        app().ReportError(GetLastError(), 61228, &name);
    frame->SwapStatusText(status);
    return started;
}

// ---- Configuration and its leaves

namespace {

// The row's tag chooses the class, and a row with an unlisted tag adds nothing. The log and
// schedule folders call this again with their own group and the same version, which fills them at
// once instead of on expansion.
void makeLeaves(CHelmdeskView* tree, CTreeItem* parent, helmdesk::LeafGroup group, DWORD version) {
    for (const helmdesk::LeafRow& row : helmdesk::LeavesFor(group, version)) {
        // Copied into a std::string so that the comparisons below test the text and not the
        // pointers.
        std::string tag = row.tag;
        if (tag == "CGenericLeafItem" || tag == "CLogFlagsItem") {
            new CGenericLeafItem(tree, parent, row);
        } else if (tag == "CServicesFolderItem") {
            new CServicesFolderItem(tree, parent);
        } else if (tag == "CLogFolderItem" || tag == "CScheduleFolderItem") {
            auto* folder = new CFolderItem(tree, parent, row.text, 23, 24, row.tag);
            makeLeaves(tree, folder,
                       tag == "CLogFolderItem" ? helmdesk::LeafGroup::Logs
                                               : helmdesk::LeafGroup::Schedules,
                       version);
        }
    }
}

} // namespace

CConfigFolderItem::CConfigFolderItem(CHelmdeskView* tree, CServerItem* server)
    : CFolderItem(tree, server, "Configuration", 23, 24, "CConfigFolderItem") {
    // The server's facts and handle must be ready by now; CServerItem::OnExpanding sees to that
    // before it creates this node.
    DWORD version = server->GetFormatVersion();
    makeLeaves(tree, this, helmdesk::LeafGroup::Configuration, version);
    // The Plugins folder comes last, with one node per plug-in the server shows.
    plugins_ = new CFolderItem(tree, this, "Plugins", 23, 24, "CPluginsFolderItem");
    mvgui::WaitCursor wait;
    for (const helmdesk::PluginRow& row :
         helmdesk::ListPlugins(server->GetHandle(), server->facts()))
        new CPluginItem(tree, plugins_, row);
}

CServicesFolderItem::CServicesFolderItem(CHelmdeskView* tree, CTreeItem* parent)
    : CTreeItem(tree, parent, "Services", 23, 24, "CServicesFolderItem") {}

// The pane is filled only if the frame agrees to show it and it really is a CHelmdeskList.
// Services belong to the whole server, so the domain name passed is empty.
void CServicesFolderItem::OnSelected() {
    CServerItem* server = GetServerNode();
    if (server == nullptr)
        return;
    if (tree()->frame()->ShowRightPane("CServiceListView")) {
        tree()->frame()->SetRightPaneServer(server);
        if (auto* pane = dynamic_cast<CHelmdeskList*>(tree()->frame()->GetRightPane()))
            pane->Fill(server, std::string());
    }
}

CGenericLeafItem::CGenericLeafItem(CHelmdeskView* tree, CTreeItem* parent,
                                   const helmdesk::LeafRow& row)
    : CTreeItem(tree, parent, row.text, row.image, row.image, row.tag), row_(row) {}

// The dialog is looked up at each activation, and a name that does not resolve ends the call
// silently. The tag decides which signature is used: log flag leaves also pass their title and
// flag table, the others just the window and handle.
void CGenericLeafItem::OnActivated() {
    CServerItem* server = GetServerNode();
    if (server == nullptr || server->GetHandle() == nullptr)
        return;
    HWND window = app().mainWindow();
    int result = 0;
    if (HasTag("CLogFlagsItem")) {
        using FlagsDialog = int (*)(HWND, ServerHandle*, const char*, const LogFlagsRow*);
        auto dialog = dialogExport<FlagsDialog>(row_.dialog);
        if (dialog == nullptr || row_.flags == nullptr)
            return;
        result = dialog(window, server->GetHandle(), row_.text, row_.flags);
    } else {
        using LeafDialog = int (*)(HWND, ServerHandle*);
        auto dialog = dialogExport<LeafDialog>(row_.dialog);
        if (dialog == nullptr)
            return;
        result = dialog(window, server->GetHandle());
    }
    // Any result but 1 leaves the server without a notice or a restart offer.
    if (result == 1)
        indicateAfterOk(server->GetHandle(), row_.after, server);
}

// Roster plug-ins take images six places after the mailbox ones: number 1 gives image 1 for a
// mailbox plug-in and image 7 for a roster plug-in.
CPluginItem::CPluginItem(CHelmdeskView* tree, CTreeItem* parent, const helmdesk::PluginRow& row)
    : CTreeItem(tree, parent, q(row.label), row.mailbox ? int(row.number) : int(row.number) + 6,
                row.mailbox ? int(row.number) : int(row.number) + 6,
                row.mailbox ? "CMailboxPluginItem" : "CRosterPluginItem"),
      row_(row) {}

void CPluginItem::OnActivated() {
    CServerItem* server = GetServerNode();
    if (server == nullptr)
        return;
    // Only a mailbox plug-in marked configurable goes on to the editor; every other one gets
    // message 61216.
    if (!row_.mailbox || !row_.configurable) {
        helmdesk::Message m;
        m.id = 61216;
        app().Show(m);
        return;
    }
    EditMailboxPluginConfig(app().mainWindow(), server->GetHandle(), row_.number, nullptr);
}

// ---- Domains

CDomainsFolderItem::CDomainsFolderItem(CHelmdeskView* tree, CServerItem* server)
    : CTreeItem(tree, server, "Domains", 23, 24, "CDomainsFolderItem") {
    AddPlaceholder(23, 24);
}

// Without a handle the folder is simply left empty. The first name listed is treated as the
// default domain, so the order ListDomains returns matters.
bool CDomainsFolderItem::OnExpanding() {
    if (expandedOnce)
        return true;
    CServerItem* server = GetServerNode();
    DeleteChildren();
    if (server == nullptr || server->GetHandle() == nullptr)
        return true;
    mvgui::WaitCursor wait;
    std::vector<std::string> names = helmdesk::ListDomains(server->GetHandle());
    // Painting is held back while the rows go in, so a long list is drawn once.
    tree()->setUpdatesEnabled(false);
    for (size_t i = 0; i < names.size(); ++i)
        new CDomainFolderItem(tree(), this, q(names[i]), i == 0);
    tree()->setUpdatesEnabled(true);
    return true;
}

QMenu* CDomainsFolderItem::GetContextMenu() {
    return tree()->frame()->ContextMenu(128, 1);
}

CDomainFolderItem::CDomainFolderItem(CHelmdeskView* tree, CTreeItem* parent, const QString& name,
                                     bool isDefault)
    : CTreeItem(tree, parent, name, isDefault ? 34 : 23, isDefault ? 35 : 24, "CDomainFolderItem"),
      isDefault_(isDefault) {
    AddPlaceholder(23, 24);
    // An empty name stands for a domain still to be created: the label opens for typing at once,
    // and OnRenamed does the rest.
    if (name.isEmpty())
        tree->StartLabelEdit(this);
}

// The four children are the same for each domain and need nothing from the server, so this cannot
// fail.
bool CDomainFolderItem::OnExpanding() {
    if (expandedOnce)
        return true;
    DeleteChildren();
    new CDomainLeafItem(tree(), this, "Domain Properties", 42, 42, "CDomainPropertiesItem");
    new CDomainLeafItem(tree(), this, "Quick Mailbox", 43, 43, "CMailboxFastAccess");
    new CListFolderItem(tree(), this, "Mailboxes", "CMailboxesFolderItem", "CMailboxListView", 2);
    new CListFolderItem(tree(), this, "Mail lists", "CRostersFolderItem", "CRosterListView", 3);
    return true;
}

QMenu* CDomainFolderItem::GetContextMenu() {
    return tree()->frame()->ContextMenu(128, 1);
}

// Callers must not touch the object after this, since its node may be gone; both return right
// away.
void CDomainFolderItem::remove() {
    tree()->RemoveNode(this);
}

// The result tells whether the new label stands. A null text is handed on as null, so NameDomain
// can tell it from an empty one.
bool CDomainFolderItem::OnRenamed(const QString* text) {
    CServerItem* server = GetServerNode();
    if (server == nullptr || server->GetHandle() == nullptr)
        return false;
    // The label is still empty only before the first naming succeeds, which separates creating
    // from renaming. Typing a name into a row made with an empty one gives isNew true; editing
    // "far.example" later gives false.
    bool isNew = !isDefault_ && GetText().isEmpty();
    std::string typed = text != nullptr ? text->toStdString() : std::string();
    helmdesk::NamingOutcome outcome = helmdesk::NameDomain(
        server->GetHandle(), text != nullptr ? typed.c_str() : nullptr, isDefault_, isNew);
    if (outcome.message)
        app().Show(*outcome.message);
    if (outcome.accept) {
        // Shows the name the model settled on, which can differ from what was typed.
        SetText(q(outcome.name));
        return true;
    }
    if (outcome.removeNode)
        remove();
    return false;
}

// The default domain is refused outright, and a row without a name goes without asking the server.
// With confirm false only the question is skipped; the check that the domain is empty still runs.
bool CDomainFolderItem::Delete(bool confirm) {
    if (isDefault_)
        return false;
    QString name = GetText();
    if (!name.isEmpty()) {
        CServerItem* server = GetServerNode();
        if (server == nullptr || server->GetHandle() == nullptr)
            return false;
        std::string domain = name.toStdString();
        helmdesk::DeletionOutcome check;
        {
            mvgui::WaitCursor wait;
            // Checked before the question, so nobody is asked to confirm a deletion that would be
            // refused.
            check = helmdesk::CheckDomainEmpty(server->GetHandle(), domain);
        }
        if (!check.go) {
            app().Show(*check.message);
            return false;
        }
        if (confirm) {
            helmdesk::Message ask;
            ask.id = 61239;
            ask.inserts = {domain};
            ask.style =
                helmdesk::kBoxOkCancel | helmdesk::kBoxIconQuestion | helmdesk::kBoxDefaultSecond;
            if (app().Show(ask) != mvgui::kIdOk)
                return false;
        }
        helmdesk::DeletionOutcome gone = helmdesk::DestroyDomainNamed(server->GetHandle(), domain);
        // The message and the removal are separate answers: a message may be shown and the row
        // still go.
        if (gone.message)
            app().Show(*gone.message);
        if (!gone.removeNode)
            return false;
    }
    remove();
    return true;
}

void CDomainLeafItem::OnActivated() {
    CServerItem* server = GetServerNode();
    CTreeItem* domain = nodeOf(item()->parent());
    if (server == nullptr || server->GetHandle() == nullptr || domain == nullptr)
        return;
    // Read from the parent's label at each activation, so a renamed domain is passed under its
    // current name.
    std::string name = domain->GetText().toStdString();
    HWND window = app().mainWindow();
    if (HasTag("CDomainPropertiesItem")) {
        using EditDomainDialog = int (*)(HWND, ServerHandle*, const char*);
        if (auto edit = dialogExport<EditDomainDialog>("EditDomain"))
            edit(window, server->GetHandle(), name.c_str());
        return;
    }
    using QuickDialog = int (*)(HWND, ServerHandle*, const char*, char*);
    using MailboxDialog = int (*)(HWND, ServerHandle*, const char*, const char*);
    auto quick = dialogExport<QuickDialog>("MailboxFastAccess");
    auto edit = dialogExport<MailboxDialog>("EditMailbox");
    // Both dialogs are needed before the first one opens, or a mailbox could be picked with no
    // editor to show it.
    if (quick == nullptr || edit == nullptr)
        return;
    // Room for 64 characters and the terminator. It starts empty, so if the quick dialog writes
    // nothing the editor is not opened.
    char mailbox[65] = "";
    quick(window, server->GetHandle(), name.c_str(), mailbox);
    if (mailbox[0] != '\0')
        edit(window, server->GetHandle(), name.c_str(), mailbox);
}

CListFolderItem::CListFolderItem(CHelmdeskView* tree, CTreeItem* parent, const QString& text,
                                 const char* tag, const char* paneClass, int popup)
    : CTreeItem(tree, parent, text, 23, 24, tag), paneClass_(paneClass), popup_(popup) {}

QMenu* CListFolderItem::GetContextMenu() {
    return tree()->frame()->ContextMenu(128, popup_);
}

// Works as for Services, but the pane class is given at construction and the records are those of
// the domain above this node.
void CListFolderItem::OnSelected() {
    CServerItem* server = GetServerNode();
    if (server == nullptr)
        return;
    if (tree()->frame()->ShowRightPane(paneClass_)) {
        tree()->frame()->SetRightPaneServer(server);
        // The parent is the domain whose records the pane lists.
        CTreeItem* domain = nodeOf(item()->parent());
        if (auto* pane = dynamic_cast<CHelmdeskList*>(tree()->frame()->GetRightPane()))
            pane->Fill(server, domain != nullptr ? domain->GetText().toStdString() : std::string());
    }
}
