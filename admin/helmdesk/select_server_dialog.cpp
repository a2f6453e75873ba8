// Dialog 151: picking a server from the DNS-SD network.
#include "admin/helmdesk/select_server_dialog.h"

#include <QLabel>
#include <QSignalBlocker>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "admin/helmdesk/helmdesk_app.h"
#include "admin/helmdesk/images.h"
#include "admin/helmdesk/model/dns_sd_browse.h"
#include "admin/helmdesk/model/strings.h"

namespace {

// The images of the tree's items (the console's small image list).
constexpr int kImageNetwork = 16, kImageDomain = 17, kImageHost = 18;
// What an item is; only a host can be chosen.
enum Kind { kNetwork, kDomain, kHost, kPlaceholder };
// The first role holds the item's Kind. The second is set once a level has been read; an item that
// never got it reads as false, so new folders start as unread.
constexpr int kKindRole = Qt::UserRole, kFilledRole = Qt::UserRole + 1;

const char* const kNoDaemonText =
    "Network browsing is not available: the Avahi daemon is not running.";

// Without an application object the function falls back on its own list. That list is static
// because the caller gets a reference, which must outlive the call.
const QVector<QPixmap>& smallImages() {
    static const QVector<QPixmap> own = helmdesk::LoadSmallImages();
    CHelmdeskApp* app = CHelmdeskApp::instance();
    return app != nullptr ? app->smallImages() : own;
}

// An item without the role would read as 0, which is kNetwork, so whoever creates an item must set
// its kind.
int kindOf(const QTreeWidgetItem* item) {
    return item->data(0, kKindRole).toInt();
}

} // namespace

CSelectServerDlg::CSelectServerDlg(QWidget* parent)
    : mvgui::Dialog(parent, "CSelectServerDlg", QStringLiteral("Select a server to manage"), 2103) {
    auto* layout = new QVBoxLayout(this);
    tree_ = new QTreeWidget(this);
    tree_->setObjectName(QStringLiteral("1007"));
    tree_->setHeaderHidden(true);
    tree_->setColumnCount(1);
    tree_->setRootIsDecorated(true);
    tree_->setIconSize(QSize(16, 18));
    tree_->setSelectionMode(QAbstractItemView::SingleSelection);
    tree_->setMinimumSize(300, 240);
    layout->addWidget(tree_);
    notice_ = new QLabel(QString::fromLatin1(kNoDaemonText), this);
    notice_->setObjectName(QStringLiteral("notice"));
    notice_->setTextFormat(Qt::PlainText);
    notice_->setWordWrap(true);
    layout->addWidget(notice_);
    addButtons(layout, Ok | Cancel | Help);

    {
        // The wait cursor lasts only to the end of this block, which covers the one browse done
        // before the dialog shows.
        mvgui::WaitCursor wait;
        helmdesk::BrowseLevel level = helmdesk::BrowseHosts(helmdesk::kDefaultBrowseDomain);
        notice_->setVisible(!level.available);
        if (!level.available) {
            std::string self = helmdesk::ThisHostName();
            if (!self.empty())
                level.names.push_back(self);
        }
        addHosts(nullptr, level.names);
        // This item is built by hand because addItem appends, while the network has to stand at
        // index 0, above the hosts already added.
        QTreeWidgetItem* network =
            new QTreeWidgetItem(QStringList{QString::fromUtf8(helmdesk::ConsoleString(61204))});
        network->setIcon(0, helmdesk::NodeIcon(smallImages(), kImageNetwork, kImageNetwork));
        network->setData(0, kKindRole, kNetwork);
        tree_->insertTopLevelItem(0, network);
        // A folder needs a child for Qt to offer its expand arrow. This one is deleted when the
        // folder is first opened.
        addItem(network, QStringLiteral("Dummy"), kImageDomain, kPlaceholder);
    }
    connect(tree_, &QTreeWidget::itemExpanded, this, &CSelectServerDlg::onExpanded);
    connect(tree_, &QTreeWidget::itemDoubleClicked, this,
            [this](QTreeWidgetItem* item, int) { onDoubleClicked(item); });
    tree_->setFocus();
}

// The new item belongs to its parent, or to the tree when parent is null, so the returned pointer
// must not be deleted by the caller.
QTreeWidgetItem* CSelectServerDlg::addItem(QTreeWidgetItem* parent, const QString& text, int image,
                                           int kind) {
    // Names from the network are plain text in an item: nothing in them is markup.
    auto* item = new QTreeWidgetItem(QStringList{text});
    item->setIcon(0, helmdesk::NodeIcon(smallImages(), image, image));
    item->setData(0, kKindRole, kind);
    if (parent != nullptr)
        parent->addChild(item);
    else
        tree_->addTopLevelItem(item);
    return item;
}

void CSelectServerDlg::addHosts(QTreeWidgetItem* parent, const std::vector<std::string>& names) {
    for (const std::string& name : names)
        addItem(parent, QString::fromStdString(name), kImageHost, kHost);
}

// A folder's first opening swaps its dummy child for the names found; later openings show the same
// children without browsing again.
void CSelectServerDlg::onExpanded(QTreeWidgetItem* item) {
    int kind = kindOf(item);
    if (kind != kNetwork && kind != kDomain) {
        // Signals are blocked so that undoing the expansion does not notify the tree's listeners.
        QSignalBlocker block(tree_);
        tree_->collapseItem(item);
        return;
    }
    if (item->data(0, kFilledRole).toBool())
        return;
    // The mark is set whatever the browse finds, so an empty level stays empty for the life of the
    // dialog.
    item->setData(0, kFilledRole, true);
    mvgui::WaitCursor wait;
    // takeChildren only detaches the items, so they have to be deleted here.
    qDeleteAll(item->takeChildren());
    if (kind == kNetwork) {
        for (const std::string& domain : helmdesk::BrowseDomains().names) {
            QTreeWidgetItem* child =
                addItem(item, QString::fromStdString(domain), kImageDomain, kDomain);
            addItem(child, QStringLiteral("Dummy"), kImageHost, kPlaceholder);
        }
    } else {
        // The item's text doubles as the domain to browse, so a domain item must show the bare
        // domain name and nothing else.
        addHosts(item, helmdesk::BrowseHosts(item->text(0).toStdString()).names);
    }
}

void CSelectServerDlg::onDoubleClicked(QTreeWidgetItem* item) {
    // A folder opens and closes as Qt does it; a host is chosen as with OK.
    if (item != nullptr && kindOf(item) == kHost)
        accept();
}

// There are three outcomes: a host closes the dialog with its name, a folder leaves it open, and
// no selection or a blank name ends it with 2.
bool CSelectServerDlg::onOk() {
    QList<QTreeWidgetItem*> selected = tree_->selectedItems();
    QTreeWidgetItem* item = selected.isEmpty() ? nullptr : selected.front();
    // Only a host is a server: "Entire Network" or a domain keeps the dialog
    // open even when it has no children.
    if (item != nullptr && kindOf(item) != kHost)
        return false;
    name_ = item != nullptr ? item->text(0).trimmed() : QString();
    if (name_.isEmpty()) {
        done(2);
        return false;
    }
    return true;
}
