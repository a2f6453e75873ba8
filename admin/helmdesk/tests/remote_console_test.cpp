// The console managing another machine through a private sshd on loopback:
// a registered "remote1" shows the remote root's domains, a domain made
// there lands in the remote hive only, and an unreachable machine answers 53.
#include <gtest/gtest.h>

#include "admin/helmdesk/model/server_store.h"
#include "admin/helmdesk/tests/console_fixture.h"
#include "testkit/private_sshd.h"
#include "testkit/testkit.h"

namespace {

using helmdesktest::Console;

bool remoteKeyExists(const std::string& remoteRoot, const std::string& key) {
    return mvtest::runProgram({"/usr/bin/env", "MERVANE_ROOT=" + remoteRoot,
                               mvtest::binDir() + "/mvreg", "query", "HKLM\\" + key}) == 0;
}

TEST(RemoteConsole, ManagesTheDomainsOfAnotherMachineOverSsh) {
    mvtest::TempRoot remote;
    mvtest::seedServer({"Outbearer\\Parameters"}, "remote.example");
    std::string remoteRoot = remote.path();
    mvtest::TempRoot local; // this machine: no server installed
    mvtest::PluginFolder plugins({"Cofferplug0", "Rosterplug1"});
    mvtest::PrivateSshd sshd(remoteRoot);
    if (!sshd.available())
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
    sshd.stop();
    boxes.texts.clear();
    EXPECT_FALSE(console.expand(server));
    ASSERT_EQ(boxes.texts.size(), 1u);
    EXPECT_EQ(boxes.texts[0].rfind("Cannot connect to mail server on remote1.\nError: 53\n", 0), 0u)
        << boxes.texts[0];
    console.quit();
}

} // namespace
