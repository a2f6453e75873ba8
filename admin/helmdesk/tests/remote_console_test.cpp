// The console managing another machine through a private sshd on loopback:
// a registered "remote1" shows the remote root's domains, a domain made
// there lands in the remote hive only, and an unreachable machine answers 53,
// at the first expansion as after a disconnection; the mailbox pane copies a
// local mailbox to a domain of the remote root; Refresh after a dropped link
// lists again over a new one, or says the server cannot be reached; the
// pane's delete of a far mailbox sets the far folder aside there alone.
#include <csignal>
#include <filesystem>
#include <optional>
#include <sstream>
#include <unistd.h>

#include <gtest/gtest.h>

#include <QLabel>
#include <QTreeWidget>

#include "admin/helmdesk/helmdesk_list.h"
#include "admin/helmdesk/model/pane_rules.h"
#include "admin/helmdesk/model/server_store.h"
#include "basekit.h"
#include "cofferhub.h"
#include "realmhub.h"
#include "admin/helmdesk/tests/console_fixture.h"
#include "platform/root.h"
#include "testkit/private_sshd.h"
#include "testkit/testkit.h"

namespace {

using helmdesktest::Console;

// A remote root behind a private sshd (the machine "remote1") and an empty
// local root for this machine, with the console's plug-ins.
class RemoteConsole : public ::testing::Test {
  protected:
    // Seeds the remote root with a server for `domain` (none when nullptr);
    // false when no sshd runs here.
    bool startRemote(const char* domain = "remote.example") {
        remote_.emplace();
        if (domain != nullptr)
            mvtest::seedServer({"Outbearer\\Parameters"}, domain);
        remoteRoot = remote_->path();
        local_.emplace();
        plugins_.emplace(std::vector<std::string>{"Cofferplug0", "Rosterplug1"});
        sshd.emplace(remoteRoot);
        return sshd->available();
    }

    std::string remoteRoot;
    std::optional<mvtest::TempRoot> remote_;
    std::optional<mvtest::TempRoot> local_;
    std::optional<mvtest::PluginFolder> plugins_;
    std::optional<mvtest::PrivateSshd> sshd;
};

// Shows the mailboxes of a server's domain and selects one of them; the
// mailbox pane, null when any step fails.
CHelmdeskList* selectMailbox(Console& console, QTreeWidgetItem* server, const char* domainName,
                             const char* mailbox) {
    QTreeWidgetItem* domains = Console::child(server, "Domains");
    if (!console.expand(domains))
        return nullptr;
    QTreeWidgetItem* domain = Console::child(domains, domainName);
    if (domain == nullptr)
        return nullptr;
    console.expand(domain);
    console.select(Console::child(domain, "Mailboxes"));
    auto* pane = dynamic_cast<CHelmdeskList*>(console.frame()->GetRightPane());
    if (pane == nullptr)
        return nullptr;
    for (int i = 0; i < pane->RowCount(); ++i)
        if (pane->item(i)->name == mailbox) {
            pane->currentView()->setFocus();
            pane->SetSelected(i, true);
            return pane;
        }
    return nullptr;
}

bool remoteKeyExists(const std::string& remoteRoot, const std::string& key) {
    return mvtest::runProgram({"/usr/bin/env", "MERVANE_ROOT=" + remoteRoot,
                               mvtest::binDir() + "/mvreg", "query", "HKLM\\" + key}) == 0;
}

TEST_F(RemoteConsole, ManagesTheDomainsOfAnotherMachineOverSsh) {
    // This machine: no server installed.
    if (!startRemote())
        GTEST_SKIP() << "no sshd";
    ASSERT_TRUE(helmdesk::RegisterServer("remote1"));

    helmtest::BoxRecorder boxes;
    Console console;
    ASSERT_TRUE(console.start());
    ASSERT_EQ(console.view()->topLevelItemCount(), 1);
    QTreeWidgetItem* server = console.server();
    ASSERT_TRUE(console.expand(server)) << (boxes.texts.empty() ? "" : boxes.texts[0]);
    QTreeWidgetItem* domains = Console::child(server, "Domains");
    ASSERT_NE(domains, nullptr);
    ASSERT_TRUE(console.expand(domains));
    ASSERT_GE(domains->childCount(), 1);
    EXPECT_EQ(domains->child(0)->text(0), "remote.example");

    console.select(domains);
    console.frame()->RunCommand(32781);
    console.typeLabel("Far.Example");
    EXPECT_NE(Console::child(domains, "far.example"), nullptr)
        << (boxes.texts.empty() ? "" : boxes.texts[0]);
    EXPECT_TRUE(remoteKeyExists(remoteRoot, mvtest::productKey("Domains\\far.example")));
    EXPECT_FALSE(mvtest::keyExists(mvtest::productKey("Domains\\far.example")));

    // The machine goes away: the next connection answers 53.
    console.select(server);
    console.frame()->RunCommand(32851);
    sshd->stop();
    boxes.texts.clear();
    EXPECT_FALSE(console.expand(server));
    ASSERT_EQ(boxes.texts.size(), 1u);
    EXPECT_EQ(boxes.texts[0].rfind("Cannot connect to mail server on remote1.\nError: 53\n", 0), 0u)
        << boxes.texts[0];
    console.quit();
}

TEST_F(RemoteConsole, AnUnreachableServerFailsItsFirstExpansionWith53) {
    if (!startRemote(nullptr))
        GTEST_SKIP() << "no sshd";
    sshd->stop(); // the name resolves to a loopback port nobody listens on
    ASSERT_TRUE(helmdesk::RegisterServer("remote1"));

    helmtest::BoxRecorder boxes;
    Console console;
    ASSERT_TRUE(console.start());
    ASSERT_EQ(console.view()->topLevelItemCount(), 1);
    QTreeWidgetItem* server = console.server();
    EXPECT_FALSE(console.expand(server));
    ASSERT_EQ(boxes.texts.size(), 1u);
    EXPECT_EQ(boxes.texts[0].rfind("Cannot connect to mail server on remote1.\nError: 53\n", 0), 0u)
        << boxes.texts[0];
    EXPECT_EQ(CTreeItem::nodeOf(server)->GetText(), "remote1");
    EXPECT_EQ(static_cast<CServerItem*>(CTreeItem::nodeOf(server))->GetHandle(), nullptr);
    console.quit();
}

TEST_F(RemoteConsole, CopiesAMailboxToADomainOfAnotherMachine) {
    if (!startRemote())
        GTEST_SKIP() << "no sshd";
    mvtest::seedServer({"Outbearer\\Parameters"}, "main.example");
    char unc[300] = "";
    DWORD length = sizeof unc;
    ASSERT_TRUE(GetUncComputerName(unc, &length));
    std::string host = unc;
    ASSERT_TRUE(helmdesk::RegisterServer(host.substr(host.find_first_not_of('\\')).c_str()));
    ASSERT_TRUE(helmdesk::RegisterServer("remote1"));

    helmtest::BoxRecorder boxes;
    Console console;
    ASSERT_TRUE(console.start());
    QTreeWidgetItem* here = nullptr;
    for (int i = 0; i < console.view()->topLevelItemCount(); ++i)
        if (console.view()->topLevelItem(i)->text(0) != "remote1")
            here = console.view()->topLevelItem(i);
    ASSERT_NE(here, nullptr);
    ASSERT_TRUE(console.expand(here));
    ServerHandle* handle = static_cast<CServerItem*>(CTreeItem::nodeOf(here))->GetHandle();
    ASSERT_TRUE(CreateMailbox(handle, "ann", 0, "main.example"));
    CHelmdeskList* pane = selectMailbox(console, here, "main.example", "ann");
    ASSERT_NE(pane, nullptr);

    QStringList listed;
    helmtest::runDriven(
        [&] {
            console.frame()->RunCommand(32807);
            return 0;
        },
        [&](QDialog* dialog) {
            auto* tree = dialog->findChild<QTreeWidget*>("1007");
            ASSERT_NE(tree, nullptr);
            QTreeWidgetItem* far = nullptr;
            for (int i = 0; i < tree->topLevelItemCount(); ++i)
                if (tree->topLevelItem(i)->text(0) == "remote1")
                    far = tree->topLevelItem(i);
            ASSERT_NE(far, nullptr);
            tree->expandItem(far);
            for (int i = 0; i < far->childCount(); ++i)
                listed << far->child(i)->text(0);
            QTreeWidgetItem* target = Console::child(far, "remote.example");
            ASSERT_NE(target, nullptr);
            tree->setCurrentItem(target);
            helmtest::click(dialog, "1");
        });
    EXPECT_EQ(listed, QStringList{"remote.example"});
    EXPECT_TRUE(boxes.texts.empty()) << boxes.texts.front();

    ServerHandle* far = OpenMailServer("remote1");
    ASSERT_NE(far, nullptr);
    MailboxHandle* copy = OpenMailbox(far, "ann", "remote.example");
    EXPECT_NE(copy, nullptr) << "the copy lands in the remote root";
    if (copy != nullptr)
        CloseMailbox(copy);
    CloseMailServer(far);
    MailboxHandle* kept = OpenMailbox(handle, "ann", "main.example");
    EXPECT_NE(kept, nullptr) << "a copy keeps the source";
    if (kept != nullptr)
        CloseMailbox(kept);
    console.quit();
}

// The mailbox pane's delete of another machine's mailbox: that machine sets
// its folder aside; this machine's mailbox of the same name keeps its mail.
TEST_F(RemoteConsole, DeletesAMailboxOfAnotherMachineThereAlone) {
    if (!startRemote())
        GTEST_SKIP() << "no sshd";
    mvtest::seedServer({"Outbearer\\Parameters"}, "main.example");
    ASSERT_TRUE(helmdesk::RegisterServer("remote1"));
    helmtest::BoxRecorder boxes;
    Console console;
    ASSERT_TRUE(console.start());
    ServerHandle* here = OpenMailServer(nullptr);
    ServerHandle* far = OpenMailServer("remote1");
    ASSERT_NE(here, nullptr);
    ASSERT_NE(far, nullptr);
    ASSERT_TRUE(CreateMailbox(here, "victim", 0, nullptr));
    ASSERT_TRUE(CreateMailbox(far, "victim", 0, nullptr));
    for (const std::string& root : {std::string(MvGetRoot()), remoteRoot}) {
        std::filesystem::create_directories(root + "/MAILBOXES/victim/INBOX");
        for (const char* message : {"1.MSG", "2.MSG", "3.MSG"})
            mvtest::writeFile(root + "/MAILBOXES/victim/INBOX/" + message, "mail of " + root);
    }

    QTreeWidgetItem* server = console.view()->topLevelItem(0);
    ASSERT_EQ(server->text(0), "remote1");
    ASSERT_TRUE(console.expand(server));
    CHelmdeskList* pane = selectMailbox(console, server, "remote.example", "victim");
    ASSERT_NE(pane, nullptr);
    helmtest::runDriven(
        [&] {
            console.frame()->RunCommand(32800);
            return 0;
        },
        [](QDialog* dialog) { helmtest::click(dialog, "1"); });
    console.settle();
    EXPECT_TRUE(boxes.texts.empty()) << boxes.texts.front();

    const std::string local = MvGetRoot();
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(local + "/MAILBOXES/victim/INBOX"),
                            std::filesystem::directory_iterator()),
              3);
    EXPECT_FALSE(std::filesystem::exists(local + "/MAILBOXES/.deleted"));
    EXPECT_FALSE(std::filesystem::exists(remoteRoot + "/MAILBOXES/victim"));
    EXPECT_TRUE(std::filesystem::exists(remoteRoot + "/MAILBOXES/.deleted"));
    MailboxHandle* gone = OpenMailbox(far, "victim", nullptr);
    EXPECT_EQ(gone, nullptr);
    if (gone != nullptr)
        CloseMailbox(gone);
    MailboxHandle* kept = OpenMailbox(here, "victim", nullptr);
    EXPECT_NE(kept, nullptr);
    if (kept != nullptr)
        CloseMailbox(kept);
    CloseMailServer(far);
    CloseMailServer(here);
    console.quit();
}

} // namespace

namespace {

// Whether this process has an ssh child still running.
bool sshChildRunning() {
    std::string me = std::to_string(getpid());
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::string stat = mvtest::readFile(entry.path().string() + "/stat");
        size_t paren = stat.rfind(')');
        if (paren == std::string::npos || stat.find("(ssh)") == std::string::npos)
            continue;
        std::istringstream rest(stat.substr(paren + 2));
        std::string state, parent;
        rest >> state >> parent;
        if (parent == me && state != "Z")
            return true;
    }
    return false;
}

// Ends the remote root's serving processes (the far end of the console's
// link), as a dropped connection does, and waits until they and the ssh
// that carried them are gone.
void dropLink(const std::string& remoteRoot) {
    for (pid_t pid : mvtest::processesOfRoot(remoteRoot))
        kill(pid, SIGKILL);
    for (int i = 0; i < 1000 && (!mvtest::processesOfRoot(remoteRoot).empty() || sshChildRunning());
         ++i)
        usleep(10000);
}

std::string statusText(Console& console) {
    auto* label = console.frame()->findChild<QLabel*>("59393");
    return label != nullptr ? label->text().toStdString() : "";
}

} // namespace

TEST_F(RemoteConsole, RefreshAfterADroppedLinkReconnectsOrSaysSo) {
    if (!startRemote())
        GTEST_SKIP() << "no sshd";
    ASSERT_TRUE(helmdesk::RegisterServer("remote1"));
    helmtest::BoxRecorder boxes;
    Console console;
    ASSERT_TRUE(console.start());
    QTreeWidgetItem* server = console.server();
    ASSERT_TRUE(console.expand(server));
    ServerHandle* handle = static_cast<CServerItem*>(CTreeItem::nodeOf(server))->GetHandle();
    for (const char* name : {"ann", "bob"})
        ASSERT_TRUE(CreateMailbox(handle, name, 0, "remote.example"));
    QTreeWidgetItem* domains = Console::child(server, "Domains");
    ASSERT_TRUE(console.expand(domains));
    QTreeWidgetItem* domain = Console::child(domains, "remote.example");
    ASSERT_NE(domain, nullptr);
    console.expand(domain);
    console.select(Console::child(domain, "Mailboxes"));
    console.settle();
    auto* pane = dynamic_cast<CHelmdeskList*>(console.frame()->GetRightPane());
    ASSERT_NE(pane, nullptr);
    const std::string listed = "2 mailboxes in domain remote.example on remote1";
    EXPECT_EQ(statusText(console), listed);

    // Dropped: Refresh lists them again over a new connection.
    dropLink(remoteRoot);
    pane->Refresh();
    EXPECT_EQ(pane->RowCount(), 2);
    EXPECT_EQ(statusText(console), listed);

    // Dropped with the machine gone: the pane says so, never "0 mailboxes".
    sshd->stop();
    dropLink(remoteRoot);
    pane->Refresh();
    EXPECT_EQ(statusText(console), "Cannot connect to mail server on remote1.");
    console.quit();
}
