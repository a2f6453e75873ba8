// What the services add over Postkit: the INBOX lock held by the keeper thread, and quota
// charging of any size.
#include <gtest/gtest.h>

#include <climits>
#include <memory>
#include <string>
#include <vector>

#include "mailshelf.h"
#include "platform/registry.h"
#include "postkit_spool.h"
#include "testkit/mailbox_manager.h"
#include "testkit/testkit.h"

namespace {

// Whether another thread could take the INBOX's LockDir within waitMs.
bool othersCanLock(const std::string& inbox, int waitMs) {
    HANDLE lock = nullptr;
    if (!LockDir(inbox.c_str(), waitMs, &lock))
        return false;
    UnlockDir(inbox.c_str(), lock);
    return true;
}

TEST(InboxLock, HeldForEveryThreadUntilUnlockedOrStopped) {
    std::string inbox = mvtest::makeTempDir();
    ASSERT_TRUE(ShelfLockInbox(inbox.c_str(), 1000)) << GetLastError();
    // Held by the keeper: neither a second session nor another thread gets it.
    EXPECT_FALSE(ShelfLockInbox(inbox.c_str(), 50));
    EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), GetLastError());
    EXPECT_FALSE(othersCanLock(inbox, 0));
    // Another INBOX is not held up by it.
    std::string other = mvtest::makeTempDir();
    ASSERT_TRUE(ShelfLockInbox(other.c_str(), 1000)) << GetLastError();

    // The unlock is handed to the keeper: others get the lock once it ran.
    ShelfUnlockInbox(inbox.c_str());
    EXPECT_TRUE(othersCanLock(inbox, 10000));
    EXPECT_FALSE(othersCanLock(other, 0));

    // A waiting caller gets the INBOX as soon as its holder lets it go.
    HANDLE mine = nullptr;
    ASSERT_TRUE(LockDir(inbox.c_str(), 0, &mine));
    EXPECT_FALSE(ShelfLockInbox(inbox.c_str(), 0));
    UnlockDir(inbox.c_str(), mine);
    EXPECT_TRUE(ShelfLockInbox(inbox.c_str(), 10000)) << GetLastError();

    // The stop releases everything held; a later lock starts the keeper again.
    ShelfStopInboxLocks();
    EXPECT_TRUE(othersCanLock(inbox, 0));
    EXPECT_TRUE(othersCanLock(other, 0));
    EXPECT_TRUE(ShelfLockInbox(inbox.c_str(), 1000)) << GetLastError();
    ShelfStopInboxLocks();
    EXPECT_FALSE(ShelfLockInbox(nullptr, 0));
    mvtest::removeTree(inbox);
    mvtest::removeTree(other);
}

class QuotaCharge : public ::testing::Test {
  protected:
    void SetUp() override {
        root_ = std::make_unique<mvtest::TempRoot>();
        plugins_ = std::make_unique<mvtest::PluginFolder>(std::vector<std::string>{"Cofferplug0"});
        mvtest::seedServer({"Outbearer"}, "main.test");
        server_ = manager_.open();
        ASSERT_NE(nullptr, server_) << GetLastError();
        ASSERT_TRUE(CreateMailbox(server_, "alice", 0, "")) << GetLastError();
    }
    void TearDown() override {
        manager_.close();
        MvRegCloseHives();
        plugins_.reset();
        root_.reset();
    }
    DWORD counter(const char* name) {
        MailboxHandle* handle = OpenMailbox(server_, "alice", "");
        DWORD value = 0, size = sizeof value;
        if (handle != nullptr) {
            GetMailboxProperty(handle, name, &value, &size, nullptr);
            CloseMailbox(handle);
        }
        return value;
    }

    std::unique_ptr<mvtest::TempRoot> root_;
    std::unique_ptr<mvtest::PluginFolder> plugins_;
    mvtest::MailboxManager manager_;
    ServerHandle* server_ = nullptr;
};

TEST_F(QuotaCharge, ChangesBeyondThirtyTwoBitsAddUpAsOne) {
    const LONGLONG threeGb = 3LL * 1024 * 1024 * 1024;
    ShelfChargeQuota(server_, "", "alice", threeGb + 1, 2);
    EXPECT_EQ(3u * 1024 * 1024 + 1, counter("QuotaMsgSize"));
    EXPECT_EQ(2u, counter("QuotaNoMsgs"));
    ShelfChargeQuota(server_, "", "alice", -(threeGb + 1), -2);
    EXPECT_EQ(0u, counter("QuotaMsgSize"));
    EXPECT_EQ(0u, counter("QuotaNoMsgs"));
    ShelfChargeQuota(server_, nullptr, "alice", 1024, 1);
    EXPECT_EQ(1u, counter("QuotaMsgSize"));
    EXPECT_EQ(1u, counter("QuotaNoMsgs"));
}

} // namespace
