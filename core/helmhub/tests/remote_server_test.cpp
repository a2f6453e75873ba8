// A server handle on another machine reached through a private sshd: its hive, not this one.
#include "helmhub_fixture.h"

#include "platform/root.h"
#include "realmhub.h"

#include <sys/stat.h>
#include "testkit/private_sshd.h"

namespace {

class RemoteServerTest : public HelmhubTest {
  protected:
    void SetUp() override {
        HelmhubTest::SetUp();
        // The other machine's root, seeded with an installed delivery agent.
        remote_ = mvtest::makeTempDir();
        std::string here = MvGetRoot();
        MvRegCloseHives();
        ASSERT_TRUE(MvSetRoot(remote_.c_str()));
        mvtest::seedServer({"Outbearer"}, "remote.test");
        MvRegCloseHives();
        ASSERT_TRUE(MvSetRoot(here.c_str()));
        install({"Outbearer"});
        sshd_ = std::make_unique<mvtest::PrivateSshd>(remote_);
        if (!sshd_->available())
            GTEST_SKIP() << "no sshd";
    }
    void TearDown() override {
        sshd_.reset();
        mvtest::removeTree(remote_);
        HelmhubTest::TearDown();
    }
    bool remoteHas(const std::string& key) {
        return mvtest::runProgram({mvtest::binDir() + "/mvreg", "--root", remote_, "keys", key}) ==
               0;
    }

    std::string remote_;
    std::unique_ptr<mvtest::PrivateSshd> sshd_;
};

TEST_F(RemoteServerTest, ADomainCreatedThereLandsInTheRemoteHiveOnly) {
    ServerGuard server(OpenMailServer("\\\\remote1"));
    ASSERT_NE(nullptr, server.get()) << GetLastError();
    EXPECT_FALSE(IsLocalMachine(server.get()));
    EXPECT_TRUE(MvRegIsRemoteKey(GetLocalMachineKey(server.get())));
    char name[MV_MACHINE_NAME_SIZE] = {};
    DWORD size = sizeof name;
    ASSERT_TRUE(GetMailServerConstant(server.get(), "MachineName", name, &size));
    EXPECT_STREQ(name, "remote1");

    ASSERT_TRUE(CreateDomain(server.get(), "Sales.Example")) << GetLastError();
    std::string domains = std::string("HKLM\\") + MV_PRODUCT_KEY + "\\Domains";
    EXPECT_TRUE(remoteHas(domains + "\\sales.example"));
    EXPECT_FALSE(mvtest::keyExists(std::string(MV_PRODUCT_KEY) + "\\Domains\\sales.example"));
    ASSERT_TRUE(DestroyDomain(server.get(), "sales.example")) << GetLastError();
    EXPECT_FALSE(remoteHas(domains + "\\sales.example"));
}

TEST_F(RemoteServerTest, ServicesThereAreControlledByTheirProgramThere) {
    // The remote delivery agent's program: a script in a folder whose name needs quoting.
    std::string folder = remote_ + "/it's here";
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    std::string program = folder + "/outbearer";
    mvtest::writeFile(program, "#!/bin/sh\necho \"$1\" >> '" + remote_ +
                                   "/actions'\ncase \"$1\" in\n-status) echo 'The service is "
                                   "running' ;;\n-start) exit 0 ;;\n*) exit 38 ;;\nesac\n");
    chmod(program.c_str(), 0755);
    ASSERT_EQ(mvtest::runProgram({mvtest::binDir() + "/mvreg", "--root", remote_, "set",
                                  std::string("HKLM\\") + MV_SERVICES_KEY + "\\Outbearer",
                                  "ImagePath", "sz", program}),
              0);
    ServerGuard server(OpenMailServer("remote1"));
    ASSERT_NE(nullptr, server.get()) << GetLastError();
    DWORD state = 0;
    ASSERT_TRUE(GetMailServiceStatus(server.get(), "Outbearer", &state)) << GetLastError();
    EXPECT_EQ(state, 4u);
    EXPECT_TRUE(StartMailService(server.get(), "Outbearer")) << GetLastError();
    SetLastError(0);
    EXPECT_FALSE(StopMailService(server.get(), "Outbearer"));
    EXPECT_EQ(ERROR_SERVICE_NOT_ACTIVE, GetLastError());
    EXPECT_EQ(mvtest::readFile(remote_ + "/actions"), "-status\n-start\n-stop\n");
}

TEST_F(RemoteServerTest, AnUnreachableMachineAnswers53) {
    sshd_->stop();
    SetLastError(0);
    EXPECT_EQ(nullptr, OpenMailServer("remote1"));
    EXPECT_EQ(ERROR_BAD_NETPATH, GetLastError());
    SetLastError(0);
    EXPECT_EQ(nullptr, OpenMailServer("-oProxyCommand=x"));
    EXPECT_EQ(ERROR_BAD_NETPATH, GetLastError());
}

} // namespace
