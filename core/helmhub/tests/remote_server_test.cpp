// A server handle on another machine reached through a private sshd: its hive, not this one.
#include "helmhub_fixture.h"

#include "basekit.h"
#include "platform/root.h"
#include "realmhub.h"

#include <sys/stat.h>
#include "testkit/private_sshd.h"

namespace {

// Opens handles on a second machine, played by a private sshd over its own temporary root, and
// checks that calls through them act on that machine's registry and programs. SetUp seeds the
// remote root, installs the local one and then starts the sshd. Tests act through a handle and
// then inspect the remote root directly. The process has one current root at a time, so such a
// look either switches the root and back or runs the mvreg program with its own root argument.
class RemoteServerTest : public HelmhubTest {
  protected:
    void SetUp() override {
        HelmhubTest::SetUp();
        // The other machine's root, seeded with an installed delivery agent.
        remote_ = mvtest::makeTempDir();
        std::string here = MvGetRoot();
        // Hives are closed before each switch of the root, on the way there and on the way back,
        // so that none opened under one root stays in use under the other.
        MvRegCloseHives();
        ASSERT_TRUE(MvSetRoot(remote_.c_str()));
        mvtest::seedServer({"Outbearer"}, "remote.test");
        MvRegCloseHives();
        ASSERT_TRUE(MvSetRoot(here.c_str()));
        // Comes after the switch back, so that these services land in this machine's registry and
        // not in the remote one.
        install({"Outbearer"});
        sshd_ = std::make_unique<mvtest::PrivateSshd>(remote_);
        if (!sshd_->available())
            GTEST_SKIP() << "no sshd";
    }
    void TearDown() override {
        // The sshd works on the remote tree, so it is stopped before the tree is removed. This
        // also runs when SetUp skipped the test.
        sshd_.reset();
        mvtest::removeTree(remote_);
        HelmhubTest::TearDown();
    }
    // Runs body with the remote root as this process's root.
    template <class F> void inRemoteRoot(F&& body) {
        // The root in force is remembered so that it can be restored after the body. The
        // assertions return from a void function, so results leave through captured variables, as
        // in remoteSecret.
        std::string here = MvGetRoot();
        MvRegCloseHives();
        ASSERT_TRUE(MvSetRoot(remote_.c_str()));
        body();
        MvRegCloseHives();
        ASSERT_TRUE(MvSetRoot(here.c_str()));
    }
    // The remote product key's value, opened as that machine's dial-up does;
    // "<absent>" or "<unreadable>" otherwise.
    std::string remoteSecret(const char* name) {
        std::string answer;
        inRemoteRoot([&] {
            bool found = false;
            std::string stored = mvtest::readString(MV_PRODUCT_KEY, name, &found);
            // The password is opened while the remote root is current, because a form sealed for
            // that machine does not open under this one.
            char clear[256] = "";
            answer = !found                                                    ? "<absent>"
                     : UnscramblePassword(stored.c_str(), clear, sizeof clear) ? clear
                                                                               : "<unreadable>";
        });
        return answer;
    }
    // Exit code 0 from mvreg means the key exists. Running it as a separate process leaves this
    // process's root and open hives alone.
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
    // The name is given back without the two backslashes it was opened with.
    EXPECT_STREQ(name, "remote1");

    // The mixed-case name is stored in lower case, which is the spelling the checks below look
    // for.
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
    // The script appends its argument to a log and then answers by action: -status prints that the
    // service is running, -start exits with 0, and the rest, including -stop, exits with 38.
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
    // Installed there (its key names the program), whatever this machine has.
    EXPECT_TRUE(IsMailServiceInstalled(server.get(), "Outbearer")) << GetLastError();
    EXPECT_FALSE(IsMailServiceInstalled(server.get(), "Fetchgate"));
    DWORD state = 0;
    ASSERT_TRUE(GetMailServiceStatus(server.get(), "Outbearer", &state)) << GetLastError();
    // The state 4 is SERVICE_RUNNING, drawn from the line the script prints.
    EXPECT_EQ(state, 4u);
    EXPECT_TRUE(StartMailService(server.get(), "Outbearer")) << GetLastError();
    SetLastError(0);
    // The script's exit code 38 for -stop has to come back as ERROR_SERVICE_NOT_ACTIVE.
    EXPECT_FALSE(StopMailService(server.get(), "Outbearer"));
    EXPECT_EQ(ERROR_SERVICE_NOT_ACTIVE, GetLastError());
    // Three lines in call order: status, start and stop each ran the program once, and the two
    // installed checks did not run it.
    EXPECT_EQ(mvtest::readFile(remote_ + "/actions"), "-status\n-start\n-stop\n");
}

TEST_F(RemoteServerTest, TheDialupPasswordIsSealedThereOrRefused) {
    ServerGuard server(OpenMailServer("remote1"));
    ASSERT_NE(nullptr, server.get()) << GetLastError();
    auto set = [&](const std::string& value) {
        return SetMailServerProperty(server.get(), nullptr, REG_SZ, "DialupPassword", value.c_str(),
                                     static_cast<DWORD>(value.size() + 1));
    };
    // The stored form made here, as the configuration dialog writes it: sealed there.
    char here[256] = "";
    ASSERT_TRUE(ScramblePassword("dial s3cret", here, sizeof here)) << GetLastError();
    ASSERT_TRUE(set(here)) << GetLastError();
    // The write took a form made on this machine and stored one that opens on the other, so the
    // value was sealed again on its way and not copied as it stood.
    EXPECT_EQ(remoteSecret("DialupPassword"), "dial s3cret");
    char buffer[256] = "";
    DWORD size = sizeof buffer;
    ASSERT_TRUE(
        GetMailServerProperty(server.get(), nullptr, "DialupPassword", buffer, &size, nullptr));
    char clear[256] = "";
    EXPECT_FALSE(UnscramblePassword(buffer, clear, sizeof clear)) << "not this machine's form";

    // A form already sealed there stands.
    char there[256] = "";
    ASSERT_TRUE(
        ScramblePasswordFor(GetMainProductKey(server.get()), "sealed there", there, sizeof there))
        << GetLastError();
    ASSERT_TRUE(set(there)) << GetLastError();
    EXPECT_EQ(remoteSecret("DialupPassword"), "sealed there");

    // A text neither machine opens would be unreadable there: refused, nothing changed.
    for (const char* unreadable : {"clear text", "0AAAA"}) {
        SetLastError(0);
        EXPECT_FALSE(set(unreadable)) << unreadable;
        EXPECT_EQ(static_cast<DWORD>(ERROR_NOT_SUPPORTED), GetLastError()) << unreadable;
    }
    // Both refused writes left the earlier password in place.
    EXPECT_EQ(remoteSecret("DialupPassword"), "sealed there");
    // An empty text is let through the sealing check, since it deletes the value and leaves
    // nothing to seal.
    ASSERT_TRUE(set("")) << GetLastError();
    EXPECT_EQ(remoteSecret("DialupPassword"), "<absent>");
}

TEST_F(RemoteServerTest, AnUnreachableMachineAnswers53) {
    // The same name opens in the other tests, so the failure comes from the stopped sshd alone.
    sshd_->stop();
    SetLastError(0);
    EXPECT_EQ(nullptr, OpenMailServer("remote1"));
    EXPECT_EQ(ERROR_BAD_NETPATH, GetLastError());
    SetLastError(0);
    // A host name that starts with a dash would read as an option on an ssh command line. Here it
    // must end as an unreachable machine.
    EXPECT_EQ(nullptr, OpenMailServer("-oProxyCommand=x"));
    EXPECT_EQ(ERROR_BAD_NETPATH, GetLastError());
}

} // namespace
