// Mailbox passwords set on another machine through a private sshd: sealed under
// that machine's key, so its own root opens them; a refused seal stores nothing.
#include "cofferhub_fixture.h"

#include "basekit.h"
#include "helmhub.h"
#include "platform/registry.h"
#include "testkit/private_sshd.h"

namespace {

// Plays two machines in one process: the fixture's root is the local one, and a second temporary
// directory, served by a private sshd, is the remote one. Tests change the mailbox through the
// remote1 session, then inRemoteRoot switches this process to the other root to read what was
// really stored there. The server handle is shared between fixture and tests, so a test that
// closes it must null it or replace it before TearDown.
class RemotePasswordTest : public CofferhubTest {
  protected:
    void SetUp() override {
        CofferhubTest::SetUp();
        // A fatal failure in the base SetUp returns only from that function, so it has to be
        // checked here.
        if (HasFatalFailure())
            return;
        remote_ = mvtest::makeTempDir();
        inRemoteRoot([] { mvtest::seedServer({"Outbearer"}, "remote.test"); });
        sshd_ = std::make_unique<mvtest::PrivateSshd>(remote_);
        if (!sshd_->available())
            GTEST_SKIP() << "no sshd";
        remoteServer_ = OpenMailServer("remote1");
        ASSERT_NE(nullptr, remoteServer_) << GetLastError();
        ASSERT_TRUE(CreateMailbox(remoteServer_, "alice", 0, nullptr)) << GetLastError();
    }
    void TearDown() override {
        // Null after a skip, or when a test has already closed the session.
        if (remoteServer_ != nullptr)
            CloseMailServer(remoteServer_);
        sshd_.reset();
        mvtest::removeTree(remote_);
        CofferhubTest::TearDown();
    }
    // Runs body with the remote root as this process's root.
    template <class F> void inRemoteRoot(F&& body) {
        std::string here = MvGetRoot();
        // Hives are closed before each switch of root, so that none opened under one root serves
        // reads under the other.
        MvRegCloseHives();
        ASSERT_TRUE(MvSetRoot(remote_.c_str()));
        // A failed ASSERT inside body leaves only the lambda, so the root is still restored below.
        body();
        MvRegCloseHives();
        ASSERT_TRUE(MvSetRoot(here.c_str()));
    }
    std::string remoteValue(const char* name) {
        std::string out;
        inRemoteRoot([&] { out = mvtest::readString(mailboxKey("alice"), name); });
        return out;
    }

    std::string remote_;
    std::unique_ptr<mvtest::PrivateSshd> sshd_;
    ServerHandle* remoteServer_ = nullptr;
};

TEST_F(RemotePasswordTest, APasswordSetThereOpensWithThatMachinesKey) {
    {
        MailboxPtr alice(OpenMailbox(remoteServer_, "alice", nullptr));
        ASSERT_NE(nullptr, alice) << GetLastError();
        ASSERT_TRUE(SetMailboxPassword(alice.get(), "far s3cret")) << GetLastError();
    }
    CloseMailServer(remoteServer_);
    remoteServer_ = nullptr;
    // This machine's key cannot open the sealed form; the remote machine's can.
    std::string sealed = remoteValue("Password1");
    // Without a stored value, the refusal below would prove nothing about the keys.
    ASSERT_FALSE(sealed.empty());
    char plain[64] = "";
    EXPECT_FALSE(UnscramblePassword(sealed.c_str(), plain, sizeof plain));
    inRemoteRoot([&] {
        ServerHandle* there = OpenMailServer(nullptr);
        ASSERT_NE(nullptr, there) << GetLastError();
        {
            MailboxPtr alice(OpenMailbox(there, "alice", nullptr));
            ASSERT_NE(nullptr, alice) << GetLastError();
            EXPECT_TRUE(ValidMailboxPassword(alice.get(), "far s3cret")) << GetLastError();
            char password[64] = "";
            ASSERT_TRUE(GetMailboxPassword(alice.get(), password, sizeof password))
                << GetLastError();
            EXPECT_STREQ(password, "far s3cret");
        }
        CloseMailServer(there);
    });
}

TEST_F(RemotePasswordTest, ARefusedSealThereStoresNothing) {
    // The values from before the attempt are the reference, whatever CreateMailbox left in them.
    std::string oneWay = remoteValue("Password");
    std::string sealed = remoteValue("Password1");
    // A new session on a key file the remote machine refuses: the seal fails there.
    CloseMailServer(remoteServer_);
    remoteServer_ = nullptr;
    mvtest::writeFile(remote_ + "/keys/password.key", "short");
    remoteServer_ = OpenMailServer("remote1");
    ASSERT_NE(nullptr, remoteServer_) << GetLastError();
    {
        MailboxPtr alice(OpenMailbox(remoteServer_, "alice", nullptr));
        ASSERT_NE(nullptr, alice) << GetLastError();
        // Cleared so that the nonzero code below must come from the failed call.
        SetLastError(0);
        EXPECT_FALSE(SetMailboxPassword(alice.get(), "never stored"));
        EXPECT_NE(0u, GetLastError());
    }
    // Both forms are compared, so a password half stored before the seal failed would show.
    EXPECT_EQ(remoteValue("Password"), oneWay);
    EXPECT_EQ(remoteValue("Password1"), sealed);
}

} // namespace
