// The configuration tree view: events to node operations, and the server
// and domain commands.
#include "admin/helmdesk/helmdesk_view.h"

#include <QContextMenuEvent>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMenu>

#include "admin/helmdesk/command_ids.h"
#include "admin/helmdesk/helmdesk_app.h"
#include "admin/helmdesk/main_frame.h"
#include "admin/helmdesk/model/server_store.h"
#include "admin/helmdesk/model/strings.h"
#include "admin/helmdesk/register_dialog.h"
#include "admin/helmdesk/tree_items.h"
#include "basekit.h"
#include "platform/gui/mvgui.h"

using namespace helmdesk::cmd;

CHelmdeskView::CHelmdeskView(CMainFrame* frame) : QTreeWidget(nullptr), frame_(frame) {
    setObjectName(QStringLiteral("CHelmdeskView"));
    setHeaderHidden(true);
    setColumnCount(1);
    setRootIsDecorated(true);
    // Double clicks go to mouseDoubleClickEvent, where the node decides what happens.
    setExpandsOnDoubleClick(false);
    setIconSize(QSize(16, 18));
    // These triggers only propose an edit; the edit() override refuses nodes that cannot be
    // renamed.
    setEditTriggers(QAbstractItemView::EditKeyPressed | QAbstractItemView::SelectedClicked);
    setDragDropMode(QAbstractItemView::NoDragDrop);
    setSelectionMode(QAbstractItemView::SingleSelection);
    header()->setStretchLastSection(true);
    connect(this, &QTreeWidget::itemExpanded, this, &CHelmdeskView::onExpanded);
    connect(this, &QTreeWidget::itemSelectionChanged, this, &CHelmdeskView::onSelectionChanged);
    // Rows coming and going change what the commands may do.
    connect(model(), &QAbstractItemModel::rowsInserted, this, [this] { frame_->UpdateCommands(); });
    connect(model(), &QAbstractItemModel::rowsRemoved, this, [this] { frame_->UpdateCommands(); });
}

CHelmdeskView::~CHelmdeskView() {
    // Both the tree and its model are silenced, so that taking the items down calls neither the
    // selection handler nor UpdateCommands on the frame.
    blockSignals(true);
    model()->blockSignals(true);
    while (topLevelItemCount() > 0) {
        QTreeWidgetItem* item = topLevelItem(0);
        CTreeItem* node = CTreeItem::nodeOf(item);
        // The item's link to its node is cleared before the node goes, so the item never points at
        // a deleted one. Deleting the item takes it out of the tree, which is what ends the loop.
        item->setData(0, Qt::UserRole + 1, QVariant());
        delete node;
        delete item;
    }
}

CServerItem* CHelmdeskView::AddServer(const QString& name, const QString& comment) {
    // The caller does not own the result; the node lives until RemoveNode or the tree's destructor
    // deletes it.
    return new CServerItem(this, name, comment);
}

void CHelmdeskView::InitialUpdate() {
    mvgui::WaitCursor wait;
    QString status = QString::fromLatin1(helmdesk::ConsoleString(61212));
    // The frame's former text lands in the local variable, and the second swap below puts it back.
    frame_->SwapStatusText(status);
    for (const helmdesk::RegisteredServer& server : helmdesk::EnumerateRegisteredServers())
        AddServer(QString::fromStdString(server.name), QString::fromStdString(server.comment));
    // With no server registered, this computer is tried.
    if (topLevelItemCount() == 0) {
        char unc[300] = "";
        DWORD length = sizeof unc;
        if (GetUncComputerName(unc, &length)) {
            const char* name = unc;
            // The UNC form carries leading backslashes: \\HOST is registered as HOST.
            while (*name == '\\')
                ++name;
            if (*name != '\0') {
                // Opening is only a probe for a running mail server, so the handle is closed at
                // once; the computer is registered only if it answered.
                if (ServerHandle* server = OpenMailServer(name)) {
                    CloseMailServer(server);
                    if (helmdesk::RegisterServer(name))
                        AddServer(QString::fromLatin1(name), QString());
                }
            }
        }
    }
    frame_->SwapStatusText(status);
    // Nothing to manage yet: ask for a server at once.
    if (topLevelItemCount() == 0)
        QMetaObject::invokeMethod(
            this, [this] { frame_->RunCommand(kRegisterServer); }, Qt::QueuedConnection);
}

CTreeItem* CHelmdeskView::SelectedNode() const {
    // Null when nothing is current; every caller has to allow for that.
    return CTreeItem::nodeOf(currentItem());
}

namespace {

bool isServer(const CTreeItem* node) {
    // Top-level items are the servers, and the casts to CServerItem in OnCommand and
    // keyPressEvent's choice of command rest on that.
    return node != nullptr && node->item()->parent() == nullptr;
}

const CDomainFolderItem* asDomain(const CTreeItem* node) {
    // The tag is checked before the cast, so any other node gives null rather than a wrongly typed
    // pointer.
    return node != nullptr && node->HasTag("CDomainFolderItem")
               ? static_cast<const CDomainFolderItem*>(node)
               : nullptr;
}

} // namespace

bool CHelmdeskView::HandlesCommand(unsigned id, bool& enabled) const {
    CTreeItem* node = SelectedNode();
    const CDomainFolderItem* domain = asDomain(node);
    switch (id) {
    case kRegisterServer:
        enabled = true;
        return true;
    case kEditServerComment:
    case kDeregisterServer:
        enabled = isServer(node);
        return true;
    case kDisconnect:
        // There is a connection to drop only after the server has been expanded with success;
        // onExpanded sets the flag.
        enabled = isServer(node) && node->expandedOnce;
        return true;
    case kNewDomain:
        // A domain may be selected as well as the folder holding the domains, since newDomain
        // climbs from the one to the other.
        enabled = domain != nullptr || (node != nullptr && node->HasTag("CDomainsFolderItem"));
        return true;
    case kRenameDomain:
        // Renaming is for the default domain alone and deleting for the others alone, so the two
        // are never enabled together; VisibleButtons shows one or the other by the same test.
        enabled = domain != nullptr && domain->isDefault();
        return true;
    case kDeleteDomain:
        enabled = domain != nullptr && !domain->isDefault();
        return true;
    default:
        return false;
    }
}

std::set<unsigned> CHelmdeskView::VisibleButtons() const {
    std::set<unsigned> visible{kRegisterServer, kDeregisterServer, kDisconnect};
    CTreeItem* node = SelectedNode();
    if (node == nullptr)
        return visible;
    const CDomainFolderItem* domain = asDomain(node);
    if (domain != nullptr || node->HasTag("CDomainsFolderItem"))
        visible.insert(kNewDomain);
    if (domain != nullptr)
        visible.insert(domain->isDefault() ? kRenameDomain : kDeleteDomain);
    bool mailboxes = node->HasTag("CMailboxesFolderItem");
    bool lists = node->HasTag("CRostersFolderItem");
    // Only the two folder kinds have buttons for creating entries; for other nodes the server is
    // left null and the loop is skipped.
    if (CServerItem* server = (mailboxes || lists) ? node->GetServerNode() : nullptr) {
        for (DWORD n = 0; n < 6; ++n) {
            auto* plugin = static_cast<CPluginItem*>(mailboxes ? server->FindMailboxPlugin(n)
                                                               : server->FindRosterPlugin(n));
            if (plugin != nullptr && plugin->plugin().canCreate)
                visible.insert((mailboxes ? kNewMailboxFirst : kNewListFirst) + n);
        }
    }
    return visible;
}

QString CHelmdeskView::PluginButtonTip(unsigned id) const {
    CTreeItem* node = SelectedNode();
    CServerItem* server = node != nullptr ? node->GetServerNode() : nullptr;
    if (server == nullptr)
        return QString();
    CTreeItem* plugin = nullptr;
    // The position is won back from the id, the reverse of VisibleButtons. An id outside both
    // groups of six finds no plugin and gives an empty tip.
    if (id >= kNewMailboxFirst && id < kNewMailboxFirst + 6)
        plugin = server->FindMailboxPlugin(id - kNewMailboxFirst);
    else if (id >= kNewListFirst && id < kNewListFirst + 6)
        plugin = server->FindRosterPlugin(id - kNewListFirst);
    if (plugin == nullptr)
        return QString();
    return QString::fromStdString(
        helmdesk::PluginButtonTip(static_cast<CPluginItem*>(plugin)->plugin()));
}

void CHelmdeskView::OnCommand(unsigned id) {
    CTreeItem* node = SelectedNode();
    switch (id) {
    case kRegisterServer:
        registerServer();
        break;
    case kEditServerComment:
        // The node is tested again here because the cast below needs it, whatever the enabled
        // state was when the command was sent.
        if (isServer(node))
            editServerComment(static_cast<CServerItem*>(node));
        break;
    case kDeregisterServer:
        if (isServer(node))
            deregisterServer(static_cast<CServerItem*>(node));
        break;
    case kDisconnect:
        if (isServer(node))
            static_cast<CServerItem*>(node)->Disconnect();
        break;
    case kNewDomain:
        newDomain();
        break;
    case kRenameDomain:
        if (node != nullptr)
            StartLabelEdit(node);
        break;
    case kDeleteDomain:
        if (asDomain(node) != nullptr)
            static_cast<CDomainFolderItem*>(node)->Delete(true);
        break;
    default:
        break;
    }
    frame_->UpdateCommands();
}

void CHelmdeskView::registerServer() {
    CRegisterServerDlg dialog(frame_, QString(), QString());
    // A cancelled dialog and an empty name both end here with nothing registered.
    if (mvgui::runModal(dialog) != 1 || dialog.name().isEmpty())
        return;
    QString name = dialog.name();
    std::string bytes = name.toStdString();
    if (!helmdesk::RegisterServer(bytes.c_str())) {
        // Read straight away, before another call can overwrite the thread's last error.
        DWORD code = GetLastError();
        if (code == ERROR_ALREADY_EXISTS)
            CHelmdeskApp::instance()->Show(helmdesk::Warning(61222, {bytes}));
        else
            CHelmdeskApp::instance()->ReportError(code, 61219, &name);
        return;
    }
    // The comment is stored after the registration succeeded, and the node is added last, so a
    // refused server leaves no trace in the tree.
    helmdesk::SetServerComment(bytes.c_str(), dialog.comment().toStdString().c_str());
    CServerItem* server = AddServer(name, dialog.comment());
    // Making it current runs onSelectionChanged, as if the user had picked it.
    setCurrentItem(server->item());
}

void CHelmdeskView::editServerComment(CServerItem* server) {
    CRegisterServerDlg dialog(frame_, server->name(), server->comment());
    // The name in the dialog is not read back; an unchanged comment writes nothing.
    if (mvgui::runModal(dialog) != 1 || dialog.comment() == server->comment())
        return;
    helmdesk::SetServerComment(server->name().toStdString().c_str(),
                               dialog.comment().toStdString().c_str());
    server->SetComment(dialog.comment());
}

void CHelmdeskView::deregisterServer(CServerItem* server) {
    QString name = server->name();
    std::string bytes = name.toStdString();
    helmdesk::Message ask{61221,
                          {bytes},
                          helmdesk::kBoxOkCancel | helmdesk::kBoxIconQuestion |
                              helmdesk::kBoxDefaultSecond};
    if (CHelmdeskApp::instance()->Show(ask) != mvgui::kIdOk)
        return;
    if (!helmdesk::DeregisterServer(bytes.c_str())) {
        DWORD code = GetLastError();
        if (code == ERROR_FILE_NOT_FOUND)
            CHelmdeskApp::instance()->Show(helmdesk::Warning(61224, {bytes}));
        else
            CHelmdeskApp::instance()->ReportError(code, 61220, &name);
        return;
    }
    // The frame must let go first, because RemoveNode deletes the node, and list panes keep the
    // pointer they got from Fill.
    frame_->ForgetServer(server);
    RemoveNode(server);
}

void CHelmdeskView::newDomain() {
    CTreeItem* node = SelectedNode();
    // With a domain selected, its parent is the folder the new one belongs in.
    if (asDomain(node) != nullptr)
        node = CTreeItem::nodeOf(node->item()->parent());
    if (node == nullptr || !node->HasTag("CDomainsFolderItem"))
        return;
    node->item()->setExpanded(true);
    // setExpanded runs onExpanded before it returns, and that folds the folder again if the node
    // refuses. Still folded means its domains could not be shown, so nothing is added.
    if (!node->item()->isExpanded())
        return;
    new CDomainFolderItem(this, node, QString(), false);
}

void CHelmdeskView::StartLabelEdit(CTreeItem* node) {
    setCurrentItem(node->item());
    scrollToItem(node->item());
    editItem(node->item());
}

void CHelmdeskView::RemoveNode(CTreeItem* node) {
    QTreeWidgetItem* item = node->item();
    // Otherwise closeEditor would later call OnRenamed on a deleted node.
    if (editing_ == node)
        editing_ = nullptr;
    // Children go first, as each has a node object of its own beside its tree item. The item
    // pointer was fetched above because it cannot be asked for once the node is gone.
    node->DeleteChildren();
    item->setData(0, Qt::UserRole + 1, QVariant());
    delete node;
    delete item;
}

void CHelmdeskView::onExpanded(QTreeWidgetItem* item) {
    CTreeItem* node = CTreeItem::nodeOf(item);
    bool allowed = false;
    if (node != nullptr) {
        mvgui::WaitCursor wait;
        allowed = node->OnExpanding();
    }
    if (!allowed) {
        // Qt has expanded already: fold it again before anything repaints.
        QSignalBlocker block(this);
        collapseItem(item);
    } else {
        // Stays set through later folding, and is what enables kDisconnect.
        node->expandedOnce = true;
    }
    frame_->UpdateCommands();
}

void CHelmdeskView::onSelectionChanged() {
    // This first update also covers the case that no node is selected, where the second is not
    // reached.
    frame_->UpdateCommands();
    if (CTreeItem* node = SelectedNode()) {
        node->OnSelected();
        // The pane the node showed is filled now: its entries and buttons.
        frame_->UpdateCommands();
    }
}

bool CHelmdeskView::edit(const QModelIndex& index, EditTrigger trigger, QEvent* event) {
    // Calls that cannot start an edit, and those made during one, go straight to Qt and leave
    // editing_ alone.
    if (trigger == QAbstractItemView::NoEditTriggers || state() == EditingState)
        return QTreeWidget::edit(index, trigger, event);
    CTreeItem* node = CTreeItem::nodeOf(itemFromIndex(index));
    if (node == nullptr || !node->CanRename())
        return false;
    editing_ = node;
    // Text left from an earlier edit must not be taken for this one's.
    editedText_.reset();
    if (QTreeWidget::edit(index, trigger, event))
        return true;
    editing_ = nullptr;
    return false;
}

void CHelmdeskView::commitData(QWidget* editor) {
    // The node decides the label: keep the text for closeEditor.
    if (auto* line = qobject_cast<QLineEdit*>(editor))
        editedText_ = line->text();
}

void CHelmdeskView::closeEditor(QWidget* editor, QAbstractItemDelegate::EndEditHint hint) {
    QTreeWidget::closeEditor(editor, hint);
    CTreeItem* node = editing_;
    // Cleared before OnRenamed runs, so that an edit or removal started from there meets no stale
    // node.
    editing_ = nullptr;
    if (node == nullptr)
        return;
    // Escape closes with RevertModelCache and the node gets null, as it does when no text was
    // committed; any other hint passes on the committed text.
    std::optional<QString> text =
        hint == QAbstractItemDelegate::RevertModelCache ? std::nullopt : std::move(editedText_);
    // Moving from an optional leaves it engaged, so it has to be emptied explicitly.
    editedText_.reset();
    node->OnRenamed(text ? &*text : nullptr);
    frame_->UpdateCommands();
}

void CHelmdeskView::keyPressEvent(QKeyEvent* event) {
    CTreeItem* node = SelectedNode();
    if (state() != EditingState && node != nullptr) {
        if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
            node->OnActivated();
            return;
        }
        if (event->key() == Qt::Key_Delete) {
            if (asDomain(node) != nullptr)
                frame_->RunCommand(kDeleteDomain);
            else if (isServer(node))
                frame_->RunCommand(kDeregisterServer);
            // Delete is swallowed on other nodes too, where it does nothing.
            return;
        }
    }
    QTreeWidget::keyPressEvent(event);
}

void CHelmdeskView::mouseDoubleClickEvent(QMouseEvent* event) {
    QTreeWidgetItem* item = itemAt(event->position().toPoint());
    if (CTreeItem* node = CTreeItem::nodeOf(item)) {
        // The node is made current first, then activated; the base is skipped, so Qt adds no
        // handling of its own.
        setCurrentItem(item);
        node->OnActivated();
        return;
    }
    QTreeWidget::mouseDoubleClickEvent(event);
}

void CHelmdeskView::contextMenuEvent(QContextMenuEvent* event) {
    QTreeWidgetItem* item = itemAt(event->pos());
    CTreeItem* node = CTreeItem::nodeOf(item);
    if (node == nullptr)
        return;
    // The menu's commands act on the selection: the node clicked becomes it.
    setCurrentItem(item);
    QMenu* menu = node->GetContextMenu();
    if (menu == nullptr)
        return;
    // Entries are brought up to date just before the menu opens, after the selection has moved to
    // the clicked node.
    frame_->UpdateCommands();
    menu->exec(event->globalPos());
}

void CHelmdeskView::focusInEvent(QFocusEvent* event) {
    QTreeWidget::focusInEvent(event);
    // The list panes do the same on FocusIn, so the commands are worked out again whichever side
    // takes the focus.
    frame_->UpdateCommands();
}
