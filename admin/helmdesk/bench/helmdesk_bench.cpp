// helmdesk_bench: how long expanding a "Domains" folder of 500 domains takes
// until the 500 nodes are shown and the GUI is idle, for this machine's
// server and for one reached through a private sshd on loopback. Five
// rounds alternating the two; the medians are printed against the budgets
// (200 ms local, 500 ms over SSH), exit 1 when one is over.
// Then the mailbox pane: a domain of 10,000 mailboxes, from selecting its
// Mailboxes folder to the pane filled, painted and idle (list style, then
// details style), five rounds (budget 500 ms). Its anchor is Qt alone doing
// the same showing: a list view and a details view set up as the pane's
// (icon, columns, uniform rows, batched layout) made, given the 10,000 names
// in a bare table model, shown, painted and idle. The enumeration under the
// fill is served from memory once the hive is unchanged (well under a
// millisecond for 10,000 names), so only the showing is left to compare:
// the ratio bare/pane says how much the console adds to what the toolkit
// needs (its pane widget and menus, the 10,000 row objects, the hive reads
// of the visible rows' columns, the status text). It stood at 0.35 (27 ms
// against 9 ms); at least 0.25 lets the console cost at most three times
// Qt's own part. The enumeration's time is printed too.
// First, dialog 151 against a private Avahi daemon announcing 50 hosts: from
// its call to shown with its first level and idle (Avahi's "all for now"
// included), three rounds alternating with avahi-browse listing the same
// services (the anchor); budget 3.5 s for the median.
#include <algorithm>
#include <chrono>
#include <memory>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <QAbstractTableModel>
#include <QEventLoop>
#include <QHeaderView>
#include <QListView>
#include <QPixmap>
#include <QStackedLayout>
#include <QTimer>
#include <QTreeView>

#include "admin/helmdesk/helmdesk_list.h"
#include "admin/helmdesk/main_frame.h"
#include "admin/helmdesk/model/server_store.h"
#include "admin/helmdesk/select_server_dialog.h"
#include "admin/helmdesk/tests/private_avahi.h"
#include "cofferhub.h"
#include "admin/helmdesk/tests/console_fixture.h"
#include "basekit.h"
#include "realmhub.h"
#include "testkit/private_sshd.h"
#include "testkit/testkit.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kDomains = 500;
constexpr int kRounds = 5;
constexpr double kLocalBudgetMs = 200.0, kSshBudgetMs = 500.0;

// The current root as an installed server with kDomains domains.
bool seedDomains(const char* defaultDomain) {
    mvtest::seedServer({"Outbearer\\Parameters"}, defaultDomain);
    ManagerInitBlock block{MANAGER_INIT_BLOCK_SIZE, MANAGER_INTERFACE_VERSION, 0, 0, nullptr};
    if (!InitDomainManager(&block))
        return false;
    ServerHandle* server = OpenMailServer(nullptr);
    bool ok = server != nullptr;
    for (int i = 1; ok && i < kDomains; ++i)
        ok = CreateDomain(server, ("d" + std::to_string(i) + ".example").c_str()) != FALSE;
    if (server != nullptr)
        CloseMailServer(server);
    TermDomainManager();
    return ok;
}

std::string hostName() {
    char unc[300] = "";
    DWORD length = sizeof unc;
    GetUncComputerName(unc, &length);
    std::string name = unc;
    return name.substr(name.find_first_not_of('\\'));
}

// Reconnects the server (a fresh Domains folder), then times the folder's
// expansion until its nodes are in and no event is left; -1 on failure.
double expandDomains(helmdesktest::Console& console, QTreeWidgetItem* server) {
    auto* node = static_cast<CServerItem*>(CTreeItem::nodeOf(server));
    node->Disconnect();
    if (!console.expand(server))
        return -1;
    QTreeWidgetItem* domains = helmdesktest::Console::child(server, "Domains");
    if (domains == nullptr)
        return -1;
    Clock::time_point start = Clock::now();
    console.expand(domains);
    QEventLoop idle;
    QTimer::singleShot(0, &idle, &QEventLoop::quit);
    idle.exec();
    double elapsed = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    return domains->childCount() == kDomains ? elapsed : -1;
}

constexpr int kMailboxes = 10000;
constexpr double kPaneBudgetMs = 500.0, kPaneRatio = 0.25;

// The enumeration the pane's fill starts with; names_r gets the names.
double enumerateMailboxes(ServerHandle* server, std::vector<std::string>& names_r) {
    names_r.clear();
    Clock::time_point start = Clock::now();
    MailboxEnumeration* e = StartMailboxEnumeration(server, "big.example");
    char name[65];
    DWORD length = sizeof name;
    LONG type = 0;
    while (e != nullptr && FindNextMailbox(e, name, &length, &type)) {
        names_r.emplace_back(name, length);
        length = sizeof name;
    }
    if (e != nullptr)
        CloseMailboxEnumeration(e);
    double elapsed = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    return names_r.size() == static_cast<size_t>(kMailboxes) ? elapsed : -1;
}

// The least a table model can be: names in column 0 with one icon.
class BareModel : public QAbstractTableModel {
  public:
    BareModel(int columns, QPixmap icon) : columns_(columns), icon_(std::move(icon)) {}
    void reset(const std::vector<std::string>& names) {
        beginResetModel();
        names_.clear();
        names_.reserve(static_cast<qsizetype>(names.size()));
        for (const std::string& name : names)
            names_.push_back(QString::fromStdString(name));
        endResetModel();
    }
    int rowCount(const QModelIndex& parent = QModelIndex()) const override {
        return parent.isValid() ? 0 : static_cast<int>(names_.size());
    }
    int columnCount(const QModelIndex& parent = QModelIndex()) const override {
        return parent.isValid() ? 0 : columns_;
    }
    QVariant data(const QModelIndex& index, int role) const override {
        if (!index.isValid() || index.column() != 0)
            return {};
        if (role == Qt::DisplayRole)
            return names_[index.row()];
        if (role == Qt::DecorationRole)
            return icon_;
        return {};
    }

  private:
    int columns_;
    QPixmap icon_;
    QStringList names_;
};

// Qt alone showing the names as the pane does, in a window of the pane's
// size: a list view (the pane's list style) and a details view (its
// columns), made anew for each fill as the console makes its pane when its
// folder is selected, each timed from nothing to painted and idle.
class BarePane {
  public:
    explicit BarePane(QSize size) {
        window_.resize(size);
        window_.show();
    }
    // details: the details view, else the list view; -1 when not all shown.
    double fill(const std::vector<std::string>& names, bool details) {
        delete content_;
        content_ = nullptr;
        idleAll();
        Clock::time_point start = Clock::now();
        content_ = new QWidget(&window_);
        content_->resize(window_.size());
        auto* stack = new QStackedLayout(content_);
        auto* model = new BareModel(kColumns, icon());
        model->setParent(content_);
        auto* list = new QListView(content_);
        list->setUniformItemSizes(true);
        list->setLayoutMode(QListView::Batched);
        list->setBatchSize(200);
        list->setMovement(QListView::Static);
        list->setResizeMode(QListView::Adjust);
        list->setViewMode(QListView::ListMode);
        list->setIconSize(QSize(16, 18));
        list->setFlow(QListView::TopToBottom);
        list->setWrapping(true);
        auto* table = new QTreeView(content_);
        table->setRootIsDecorated(false);
        table->setUniformRowHeights(true);
        table->header()->setResizeContentsPrecision(0);
        list->setModel(model);
        table->setModel(model);
        for (int i = 0; i < kColumns; ++i)
            table->setColumnWidth(i, kWidths[i]);
        stack->addWidget(list);
        stack->addWidget(table);
        model->reset(names);
        QAbstractItemView* view = details ? static_cast<QAbstractItemView*>(table) : list;
        stack->setCurrentWidget(view);
        content_->show();
        view->repaint();
        idleAll();
        double elapsed = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        return model->rowCount() == static_cast<int>(names.size()) ? elapsed : -1;
    }

  private:
    static constexpr int kColumns = 6; // the mailbox pane's
    static constexpr int kWidths[kColumns] = {100, 75, 75, 75, 50, 50};
    static QPixmap icon() {
        QPixmap pixmap(16, 16);
        pixmap.fill(Qt::darkBlue);
        return pixmap;
    }
    static void idleAll() {
        QEventLoop loop;
        QTimer::singleShot(0, &loop, &QEventLoop::quit);
        loop.exec();
    }
    QWidget window_;
    QWidget* content_ = nullptr;
};

void idle() {
    QEventLoop loop;
    QTimer::singleShot(0, &loop, &QEventLoop::quit);
    loop.exec();
}

// Selects another folder, then the big domain's Mailboxes, in the style
// given; the time until the pane is filled, painted and idle.
double fillPane(helmdesktest::Console& console, QTreeWidgetItem* other, QTreeWidgetItem* folder,
                int style) {
    console.select(other);
    idle();
    Clock::time_point start = Clock::now();
    console.select(folder);
    auto* pane = dynamic_cast<CHelmdeskList*>(console.frame()->GetRightPane());
    if (pane == nullptr)
        return -1;
    if (pane->GetViewStyle() != style)
        pane->SetViewStyle(style);
    pane->repaint();
    idle();
    double elapsed = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    return pane->RowCount() == kMailboxes ? elapsed : -1;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

constexpr int kBrowseHosts = 50, kBrowseRounds = 3;
constexpr double kBrowseBudgetMs = 3500.0;

std::vector<helmdesktest::PrivateAvahi::Announcement> browseHosts() {
    std::vector<helmdesktest::PrivateAvahi::Announcement> hosts;
    for (int i = 1; i <= kBrowseHosts; ++i) {
        std::string n = std::to_string(i);
        hosts.push_back({"Mail " + n, "_mervane._tcp", "host" + n + ".local", ""});
    }
    return hosts;
}

// Dialog 151 from its call to shown with its first level and idle; -1 when
// the level is not the 50 hosts and "Entire Network".
double showBrowse(QWidget* owner) {
    Clock::time_point start = Clock::now();
    CSelectServerDlg dialog(owner);
    dialog.show();
    idle();
    double elapsed = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    auto* tree = dialog.findChild<QTreeWidget*>("1007");
    bool full = tree != nullptr && tree->topLevelItemCount() == kBrowseHosts + 1;
    dialog.close();
    return full ? elapsed : -1;
}

// The daemon's own client listing the same services until "all for now".
double anchorBrowse() {
    Clock::time_point start = Clock::now();
    std::string out;
    int rc = mvtest::runProgram({"/usr/bin/avahi-browse", "-t", "-p", "_mervane._tcp"}, &out);
    double elapsed = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    return rc == 0 ? elapsed : -1;
}

// The browse rounds; false when over budget or failed, true when done or
// impossible here (said so).
bool browseRounds(helmdesktest::PrivateAvahi& avahi, bool announced, QWidget* owner) {
    if (!avahi.available() || !announced) {
        std::printf("helmdesk browse151 skipped: %s\n",
                    avahi.available() ? "the 50 hosts were not announced" : avahi.reason().c_str());
        return true;
    }
    std::vector<double> dialogTimes, anchorTimes;
    for (int round = 0; round < kBrowseRounds; ++round) {
        double a = anchorBrowse();
        double d = showBrowse(owner);
        if (a < 0 || d < 0) {
            std::fprintf(stderr, "helmdesk_bench: browse round %d failed\n", round + 1);
            return false;
        }
        anchorTimes.push_back(a);
        dialogTimes.push_back(d);
        std::printf("round %d: avahi-browse %.0f ms, dialog 151 %.0f ms\n", round + 1, a, d);
    }
    double d = median(dialogTimes), a = median(anchorTimes);
    std::printf("budgets: dialog 151 with %d hosts %.0f ms\n", kBrowseHosts, kBrowseBudgetMs);
    std::printf("helmdesk browse151 %.0f ms avahi-browse %.0f ms ratio %.2fx\n", d, a,
                d > 0 ? a / d : 0);
    return d <= kBrowseBudgetMs;
}

} // namespace

int main() {
    // Before anything of this process speaks D-Bus.
    helmdesktest::PrivateAvahi avahi;
    bool announced = avahi.available() && avahi.publish(browseHosts());

    mvtest::TempRoot remote;
    if (!seedDomains("remote.example")) {
        std::fprintf(stderr, "helmdesk_bench: cannot seed the remote root\n");
        return 2;
    }
    std::string remoteRoot = remote.path();
    mvtest::TempRoot local;
    mvtest::PluginFolder plugins({"Cofferplug0", "Rosterplug1"});
    if (!seedDomains("local.example")) {
        std::fprintf(stderr, "helmdesk_bench: cannot seed the local root\n");
        return 2;
    }
    mvtest::PrivateSshd sshd(remoteRoot);
    if (!sshd.available()) {
        std::fprintf(stderr, "helmdesk_bench: no sshd\n");
        return 2;
    }
    helmdesk::RegisterServer(hostName().c_str());
    helmdesk::RegisterServer("remote1");

    helmtest::BoxRecorder boxes;
    helmdesktest::Console console;
    if (!console.start())
        return 2;
    QTreeWidgetItem* localServer = nullptr;
    QTreeWidgetItem* remoteServer = nullptr;
    for (int i = 0; i < console.view()->topLevelItemCount(); ++i) {
        QTreeWidgetItem* item = console.view()->topLevelItem(i);
        (item->text(0) == "remote1" ? remoteServer : localServer) = item;
    }
    if (localServer == nullptr || remoteServer == nullptr)
        return 2;
    bool browseOk = browseRounds(avahi, announced, console.frame());

    std::vector<double> localTimes, sshTimes;
    for (int round = 0; round < kRounds; ++round) {
        double l = expandDomains(console, localServer);
        double s = expandDomains(console, remoteServer);
        if (l < 0 || s < 0) {
            std::fprintf(stderr, "helmdesk_bench: round %d failed%s%s\n", round + 1,
                         boxes.texts.empty() ? "" : ": ",
                         boxes.texts.empty() ? "" : boxes.texts.back().c_str());
            return 2;
        }
        localTimes.push_back(l);
        sshTimes.push_back(s);
        std::printf("round %d: local %.1f ms, ssh %.1f ms\n", round + 1, l, s);
    }
    // The mailbox pane over 10,000 mailboxes of the local server.
    auto* localNode = static_cast<CServerItem*>(CTreeItem::nodeOf(localServer));
    ServerHandle* handle = localNode->GetHandle();
    bool seeded = handle != nullptr && CreateDomain(handle, "big.example");
    for (int i = 0; seeded && i < kMailboxes; ++i)
        seeded = CreateMailbox(handle, ("user" + std::to_string(i)).c_str(), 0, "big.example");
    QTreeWidgetItem* domains = helmdesktest::Console::child(localServer, "Domains");
    if (!seeded || domains == nullptr) {
        std::fprintf(stderr, "helmdesk_bench: cannot seed the big domain\n");
        return 2;
    }
    console.view()->collapseItem(domains);
    localNode->Disconnect();
    console.expand(localServer);
    domains = helmdesktest::Console::child(localServer, "Domains");
    console.expand(domains);
    QTreeWidgetItem* big = helmdesktest::Console::child(domains, "big.example");
    if (big == nullptr) {
        std::fprintf(stderr, "helmdesk_bench: no big.example node\n");
        return 2;
    }
    console.expand(big);
    QTreeWidgetItem* folder = helmdesktest::Console::child(big, "Mailboxes");
    QTreeWidgetItem* other = helmdesktest::Console::child(big, "Mail lists");
    handle = localNode->GetHandle();
    std::vector<std::string> names;
    std::vector<double> enumTimes, listTimes, detailTimes, bareTimes;
    std::unique_ptr<BarePane> bare;
    for (int round = 0; folder != nullptr && other != nullptr && round < kRounds; ++round) {
        double e = enumerateMailboxes(handle, names);
        double f = fillPane(console, other, folder, 3);
        double d = fillPane(console, other, folder, 1);
        if (bare == nullptr)
            bare = std::make_unique<BarePane>(console.frame()->GetRightPane()->size());
        double bl = bare->fill(names, false);
        double bd = bare->fill(names, true);
        if (e < 0 || f < 0 || d < 0 || bl < 0 || bd < 0) {
            std::fprintf(stderr, "helmdesk_bench: pane round %d failed\n", round + 1);
            return 2;
        }
        enumTimes.push_back(e);
        listTimes.push_back(f);
        detailTimes.push_back(d);
        bareTimes.push_back(std::max(bl, bd));
        std::printf("round %d: enumeration %.1f ms, pane list %.1f ms, details %.1f ms, "
                    "bare Qt list %.1f ms, details %.1f ms\n",
                    round + 1, e, f, d, bl, bd);
    }
    if (enumTimes.empty())
        return 2;
    double e = median(enumTimes);
    double fill = std::max(median(listTimes), median(detailTimes));
    double qt = median(bareTimes);
    double ratio = fill > 0 ? qt / fill : 0;
    std::printf("budgets: mailbox pane %.0f ms, ratio %.2fx\n", kPaneBudgetMs, kPaneRatio);
    std::printf("helmdesk mailboxpane10000 %.0f ms bare Qt %.0f ms ratio %.2fx "
                "(enumeration %.1f ms)\n",
                fill, qt, ratio, e);
    bool paneOk = fill <= kPaneBudgetMs && ratio >= kPaneRatio;

    console.quit();
    double l = median(localTimes), s = median(sshTimes);
    std::printf("budgets: local %.0f ms, ssh %.0f ms\n", kLocalBudgetMs, kSshBudgetMs);
    std::printf("helmdesk expand500 local %.0f ms ssh %.0f ms\n", l, s);
    return l <= kLocalBudgetMs && s <= kSshBudgetMs && paneOk && browseOk ? 0 : 1;
}
