// Destroying mailboxes and draining the queue of their folders.
#include <dirent.h>
#include <set>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "cofferhub_fixture.h"

namespace {

std::vector<std::pair<std::string, DWORD>> g_reported;

void report(const char* path, DWORD reason) {
    g_reported.emplace_back(path, reason);
}

bool exists(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

void makeFolder(const std::string& path) {
    ASSERT_TRUE(MvMakeDirs(path.c_str(), 0700)) << path;
    mvtest::writeFile(path + "/1.MSG", "Subject: hi\r\n\r\nbody\r\n");
}

class DeathRow : public CofferhubTest {
  protected:
    void SetUp() override {
        CofferhubTest::SetUp();
        g_reported.clear();
        ASSERT_TRUE(MvMakeDirs(mailboxRoot().c_str(), 0700));
    }
    std::string queue() const { return mvtest::productKey("MbxDeathRow"); }
    bool queued(DWORD k) const {
        bool found = false;
        mvtest::readValue(queue(), ("MbxDir" + std::to_string(k)).c_str(), &found);
        return found;
    }
};

TEST_F(DeathRow, DestroyedMailboxFolderIsMovedAsideAndRemovedAtTheDrain) {
    createDomain("example.org");
    createMailbox("alice", 0, "example.org");
    std::string folder = mailboxRoot() + "/~example.org/alice";
    makeFolder(folder);
    makeFolder(folder + "/Sent");
    ASSERT_TRUE(DestroyMailbox(server_, "Alice", "example.org", TRUE, DeletionReasonConsole))
        << GetLastError();
    EXPECT_FALSE(mvtest::keyExists(mailboxKey("alice", "example.org")));
    std::string aside = mvtest::readString(queue(), "MbxDir1");
    EXPECT_EQ(mailboxRoot() + "/~example.org/.deleted/alice.", aside.substr(0, aside.size() - 12));
    EXPECT_EQ(DeletionReasonConsole | DeletionRemoveDirectory,
              mvtest::readDword(queue(), "DelCode1"));
    EXPECT_FALSE(exists(folder)); // the name is free at once
    EXPECT_TRUE(exists(aside + "/Sent/1.MSG"));

    ASSERT_TRUE(MbxDirDeletionCheck(server_, report));
    ASSERT_EQ(1u, g_reported.size());
    EXPECT_EQ(aside, g_reported[0].first);
    EXPECT_EQ(0x81u, g_reported[0].second);
    EXPECT_FALSE(exists(aside));
    EXPECT_TRUE(exists(mailboxRoot() + "/~example.org"));
    EXPECT_FALSE(queued(1));
}

// Deleted and made again under the same name, by hand or through the
// mailbox manager's users (they all destroy with the folder queued): the new
// mailbox starts empty, and the drain of the old one's folder, whenever it
// runs, leaves the new mail alone.
TEST_F(DeathRow, MailboxMadeAgainUnderTheNameNeitherInheritsNorLosesMail) {
    for (DWORD removeFolders : {1u, 0u}) {
        SCOPED_TRACE(removeFolders);
        g_reported.clear();
        mvtest::setDword(MV_PRODUCT_KEY, "RemoveMbxDir", removeFolders);
        createMailbox("dr1");
        const std::string folder = mailboxRoot() + "/dr1";
        makeFolder(folder + "/INBOX");
        ASSERT_TRUE(DestroyMailbox(server_, "dr1", nullptr, TRUE, DeletionReasonUtility));
        createMailbox("dr1");
        EXPECT_FALSE(exists(folder + "/INBOX/1.MSG")); // nothing inherited
        makeFolder(folder + "/INBOX");                 // delivered to the new one
        mvtest::writeFile(folder + "/INBOX/2.MSG", "Subject: new\r\n\r\nnew\r\n");
        ASSERT_TRUE(MbxDirDeletionCheck(server_, report));
        ASSERT_EQ(1u, g_reported.size());
        EXPECT_TRUE(exists(folder + "/INBOX/1.MSG"));
        EXPECT_TRUE(exists(folder + "/INBOX/2.MSG"));
        // Kept aside, reported, when folders are not removed.
        EXPECT_EQ(removeFolders == 0, exists(g_reported[0].first + "/INBOX/1.MSG"));
        ASSERT_TRUE(DestroyMailbox(server_, "dr1", nullptr, TRUE, DeletionReasonUtility));
        ASSERT_TRUE(MbxDirDeletionCheck(server_, report));
    }
}

TEST_F(DeathRow, WithoutRemoveMbxDirTheFolderIsOnlyReported) {
    mvtest::setDword(MV_PRODUCT_KEY, "RemoveMbxDir", 0);
    createMailbox("bob");
    makeFolder(mailboxRoot() + "/bob");
    ASSERT_TRUE(DestroyMailbox(server_, "bob", nullptr, TRUE, DeletionReasonConsole));
    EXPECT_EQ(DeletionReasonConsole, mvtest::readDword(queue(), "DelCode1"));
    ASSERT_TRUE(MbxDirDeletionCheck(server_, report));
    ASSERT_EQ(1u, g_reported.size());
    EXPECT_EQ(DeletionReasonConsole, g_reported[0].second);
    EXPECT_TRUE(exists(g_reported[0].first + "/1.MSG"));
}

// Entries a destroy did not move aside (written by an older version, or
// restored with a backup) may name a live mailbox's folder: only reported.
TEST_F(DeathRow, QueuedPathsOutsideTheDeletedFolderAreOnlyReported) {
    createMailbox("live");
    makeFolder(mailboxRoot() + "/live");
    mvtest::setString(queue(), "MbxDir1", mailboxRoot() + "/live");
    mvtest::setDword(queue(), "DelCode1", 0x84);
    ASSERT_TRUE(MbxDirDeletionCheck(server_, report));
    ASSERT_EQ(1u, g_reported.size());
    EXPECT_TRUE(exists(mailboxRoot() + "/live/1.MSG"));
    EXPECT_FALSE(queued(1));
}

TEST_F(DeathRow, NamesThatAreNoSafeFolderAreRefusedAndQueueNothing) {
    for (const char* name : {"..", ".", ".x", "a/b", "", "~x", "a\\b"}) {
        EXPECT_FALSE(DestroyMailbox(server_, name, nullptr, TRUE, DeletionReasonConsole)) << name;
        EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError()) << name;
    }
    EXPECT_FALSE(queued(1));
}

TEST_F(DeathRow, RefusedOrFailedDestroyQueuesNothing) {
    EXPECT_FALSE(DestroyMailbox(server_, "nobody", nullptr, TRUE, DeletionReasonConsole));
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), GetLastError());
    // A mailbox of an absent plug-in stays.
    createMailbox("carol");
    mvtest::setDword(mailboxKey("carol"), "UserType", 4);
    EXPECT_FALSE(DestroyMailbox(server_, "carol", nullptr, TRUE, DeletionReasonConsole));
    EXPECT_EQ(static_cast<DWORD>(ERROR_NOT_SUPPORTED), GetLastError());
    EXPECT_TRUE(mvtest::keyExists(mailboxKey("carol")));
    EXPECT_FALSE(queued(1));
}

TEST_F(DeathRow, SmallestFreeSlotIsTaken) {
    mvtest::setString(queue(), "MbxDir1", "/nowhere/one");
    mvtest::setString(queue(), "MbxDir2", "/nowhere/two");
    createMailbox("alice");
    createMailbox("bob");
    ASSERT_TRUE(DestroyMailbox(server_, "alice", nullptr, TRUE, DeletionReasonUtility));
    EXPECT_EQ(mailboxRoot() + "/alice", mvtest::readString(queue(), "MbxDir3"));
    ASSERT_TRUE(MbxDirDeletionCheck(server_, report));
    ASSERT_EQ(3u, g_reported.size());
    EXPECT_EQ(DeletionReasonUnknown, g_reported[0].second); // no DelCode1
    EXPECT_FALSE(queued(1) || queued(2) || queued(3));
    ASSERT_TRUE(DestroyMailbox(server_, "bob", nullptr, TRUE, DeletionReasonUtility));
    EXPECT_EQ(mailboxRoot() + "/bob", mvtest::readString(queue(), "MbxDir1"));
}

TEST_F(DeathRow, LongestQueuedPathIsDrained) {
    // The manager queues paths of up to 260 characters; such an entry must
    // not stop the drain in front of the entries after it.
    const std::string longest = "/nowhere/" + std::string(251, 'p');
    ASSERT_EQ(260u, longest.size());
    mvtest::setString(queue(), "MbxDir1", longest);
    mvtest::setDword(queue(), "DelCode1", DeletionReasonConsole);
    mvtest::setString(queue(), "MbxDir2", "/nowhere/next");
    ASSERT_TRUE(MbxDirDeletionCheck(server_, report));
    ASSERT_EQ(2u, g_reported.size());
    EXPECT_EQ(longest, g_reported[0].first);
    EXPECT_FALSE(queued(1) || queued(2));
}

TEST_F(DeathRow, ConcurrentDestroysTakeDistinctSlots) {
    constexpr int kThreads = 8;
    for (int i = 0; i < kThreads; ++i)
        createMailbox(("user" + std::to_string(i)).c_str());
    std::vector<std::thread> threads;
    std::vector<int> ok(kThreads, 0);
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([this, i, &ok] {
            ok[i] = DestroyMailbox(server_, ("user" + std::to_string(i)).c_str(), nullptr, TRUE,
                                   DeletionReasonWebAdmin);
        });
    for (auto& t : threads)
        t.join();
    std::set<std::string> paths;
    for (int k = 1; k <= kThreads; ++k) {
        EXPECT_TRUE(ok[k - 1]);
        paths.insert(mvtest::readString(queue(), ("MbxDir" + std::to_string(k)).c_str()));
    }
    EXPECT_EQ(static_cast<size_t>(kThreads), paths.size());
    EXPECT_FALSE(queued(kThreads + 1));
}

TEST_F(DeathRow, DrainNeverLeavesTheMailboxTreeNorFollowsLinks) {
    std::string outside = mvtest::makeTempDir();
    makeFolder(outside + "/victim");
    const std::string trash = mailboxRoot() + "/.deleted";
    // A queued folder that is a link to a folder outside, and one holding such a link.
    ASSERT_TRUE(MvMakeDirs(trash.c_str(), 0700));
    ASSERT_EQ(0, symlink((outside + "/victim").c_str(), (trash + "/linked").c_str()));
    makeFolder(trash + "/holder");
    ASSERT_EQ(0, symlink((outside + "/victim").c_str(), (trash + "/holder/evil").c_str()));
    const std::string entries[] = {
        outside + "/victim",                 // outside the tree
        mailboxRoot() + "/../victimsibling", // climbs out
        trash + "/../../victimsibling",      // climbs out of the deleted folder
        trash + "/linked",                   // a link: removed as a link
        trash + "/holder",                   // holds a link: the link goes, not its target
        root_->path() + "/MAILBOXES",        // the tree itself
        trash,                               // the deleted folder itself
    };
    makeFolder(root_->path() + "/victimsibling");
    DWORD k = 1;
    for (const std::string& path : entries) {
        mvtest::setString(queue(), ("MbxDir" + std::to_string(k)).c_str(), path);
        mvtest::setDword(queue(), ("DelCode" + std::to_string(k)).c_str(), 0x81);
        ++k;
    }
    ASSERT_TRUE(MbxDirDeletionCheck(server_, report));
    EXPECT_EQ(std::size(entries), g_reported.size());
    EXPECT_TRUE(exists(outside + "/victim/1.MSG"));
    EXPECT_TRUE(exists(root_->path() + "/victimsibling/1.MSG"));
    EXPECT_FALSE(exists(trash + "/linked"));
    EXPECT_FALSE(exists(trash + "/holder"));
    EXPECT_TRUE(exists(trash));
    EXPECT_TRUE(exists(mailboxRoot()));
    mvtest::removeTree(outside);
}

TEST_F(DeathRow, DomainThatCannotBeReopenedFailsBeforeAnythingIsDestroyed) {
    createDomain("example.org");
    createMailbox("alice", 0, "example.org");
    DomainHandle* domain = OpenDomain(server_, "example.org");
    ASSERT_NE(nullptr, domain);
    // The domain's key vanishes behind the open handle: no folder can be named.
    HKEY product = nullptr;
    ASSERT_EQ(ERROR_SUCCESS,
              RegOpenKeyEx(HKEY_LOCAL_MACHINE, MV_PRODUCT_KEY, 0, KEY_ALL_ACCESS, &product));
    ASSERT_EQ(ERROR_SUCCESS, RegDeleteTree(product, "Domains\\example.org"));
    RegCloseKey(product);
    EXPECT_FALSE(DestroyMailboxByDomainHandle("alice", domain, TRUE, DeletionReasonConsole));
    EXPECT_EQ(static_cast<DWORD>(ERROR_NO_SUCH_DOMAIN), GetLastError());
    EXPECT_FALSE(queued(1));
    CloseDomain(domain);
}

TEST_F(DeathRow, DrainWithoutAQueueFails) {
    EXPECT_FALSE(MbxDirDeletionCheck(server_, report));
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), GetLastError());
}

std::set<std::string> filesIn(const std::string& dir) {
    std::set<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* entry = readdir(d))
            if (entry->d_name[0] != '.')
                names.insert(entry->d_name);
        closedir(d);
    }
    return names;
}

// A destroy cut at each of its writes in turn (the mailbox tool killed at
// its k-th fsync): after the next drain the mailbox is either whole, with
// its folder in place, or gone with nothing left at its name; no folder is
// ever left aside unnamed. A mailbox made again then starts empty.
TEST_F(DeathRow, ADestroyCutAtAnyStepHidesNoMail) {
    if (access("/usr/bin/strace", X_OK) != 0)
        GTEST_SKIP() << "no strace";
    std::string out, err;
    if (mvtest::runProgramWithin({"/usr/bin/strace", "-o", "/dev/null", "/bin/true"}, 20000, &out,
                                 &err) != 0)
        GTEST_SKIP() << "strace cannot trace here: " << err;
    const std::string folder = mailboxRoot() + "/kim";
    const std::set<std::string> mail{"1.MSG", "2.MSG", "3.MSG"};
    bool sawCut = false, sawGone = false;
    for (int k = 1; k <= 12 && !sawGone; ++k) {
        SCOPED_TRACE(k);
        g_reported.clear();
        createMailbox("kim");
        ASSERT_TRUE(MvMakeDirs((folder + "/INBOX").c_str(), 0700));
        for (const std::string& name : mail)
            mvtest::writeFile(folder + "/INBOX/" + name, "Subject: " + name + "\r\n\r\nx\r\n");
        mvtest::runProgramWithin({"/usr/bin/strace", "-f", "-o", "/dev/null", "-e",
                                  "inject=fsync,fdatasync:signal=KILL:when=" + std::to_string(k),
                                  mvtest::binDir() + "/mailbox", "-delete", "kim"},
                                 30000, &out, &err);
        MbxDirDeletionCheck(server_, report);
        const bool alive = mvtest::keyExists(mailboxKey("kim"));
        std::set<std::string> named;
        for (const auto& [path, reason] : g_reported)
            named.insert(path.substr(path.rfind('/') + 1));
        for (const std::string& name : filesIn(mailboxRoot() + "/.deleted"))
            EXPECT_TRUE(named.count(name) != 0) << name << " aside, never queued";
        if (alive) {
            sawCut = true;
            EXPECT_EQ(mail, filesIn(folder + "/INBOX"));
            ASSERT_TRUE(DestroyMailbox(server_, "kim", nullptr, TRUE, DeletionReasonUtility));
            ASSERT_TRUE(MbxDirDeletionCheck(server_, report));
        } else {
            sawGone = true;
        }
        EXPECT_FALSE(exists(folder));
        createMailbox("kim");
        EXPECT_FALSE(exists(folder)); // nothing inherited
        ASSERT_TRUE(DestroyMailbox(server_, "kim", nullptr, TRUE, DeletionReasonUtility));
        ASSERT_TRUE(MbxDirDeletionCheck(server_, report));
        EXPECT_EQ(std::set<std::string>{}, filesIn(mailboxRoot() + "/.deleted"));
    }
    EXPECT_TRUE(sawCut);
    EXPECT_TRUE(sawGone);
}

// The state a destroy cut after its move leaves, when a delivery then made
// the folder again: the drain gives the mailbox its old folder back with the
// new mail in it, and says so.
TEST_F(DeathRow, DrainPutsACutDestroysFolderBackAndKeepsNewerMail) {
    createMailbox("lee");
    const std::string folder = mailboxRoot() + "/lee";
    const std::string aside = mailboxRoot() + "/.deleted/lee.0123456789ab";
    makeFolder(aside + "/INBOX");
    makeFolder(aside + "/INBOX/Sent");
    ASSERT_TRUE(MvMakeDirs((folder + "/INBOX").c_str(), 0700));
    mvtest::writeFile(folder + "/INBOX/2.MSG", "Subject: new\r\n\r\nnew\r\n");
    mvtest::setString(queue(), "MbxDir1", aside);
    mvtest::setDword(queue(), "DelCode1", 0x84);
    mvtest::setString(mailboxKey("lee"), "MbxDestroyAside", aside); // the cut destroy's mark
    ASSERT_TRUE(MbxDirDeletionCheck(server_, report));
    ASSERT_EQ(1u, g_reported.size());
    EXPECT_EQ(folder, g_reported[0].first);
    EXPECT_EQ(static_cast<DWORD>(DeletionFolderRestored), g_reported[0].second);
    EXPECT_EQ((std::set<std::string>{"1.MSG", "2.MSG", "Sent"}), filesIn(folder + "/INBOX"));
    EXPECT_TRUE(exists(folder + "/INBOX/Sent/1.MSG"));
    EXPECT_FALSE(exists(aside));
    EXPECT_FALSE(queued(1));
    bool marked = true;
    mvtest::readValue(mailboxKey("lee"), "MbxDestroyAside", &marked);
    EXPECT_FALSE(marked);
}

class RefusingStore : public CofferhubTest {
    Plugins plugins() const override { return {{"Coffertest", "Cofferplug2"}}; }
};

TEST_F(RefusingStore, RefusedDestroyKeepsTheMailboxAndItsMail) {
    createMailbox("dave", 2);
    ASSERT_TRUE(MvMakeDirs((mailboxRoot() + "/dave").c_str(), 0700));
    mvtest::writeFile(mailboxRoot() + "/dave/1.MSG", "Subject: hi\r\n\r\nbody\r\n");
    mvtest::setDword(mailboxKey("dave"), "TestRefuseDestroy", 1);
    EXPECT_FALSE(DestroyMailbox(server_, "dave", nullptr, TRUE, DeletionReasonConsole));
    EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), GetLastError());
    EXPECT_TRUE(mvtest::keyExists(mailboxKey("dave") + "\\AutoReply"));
    EXPECT_TRUE(exists(mailboxRoot() + "/dave/1.MSG")); // moved back in place
    EXPECT_FALSE(mvtest::keyExists(mvtest::productKey("MbxDeathRow")) &&
                 !mvtest::readString(mvtest::productKey("MbxDeathRow"), "MbxDir1").empty());
}

} // namespace
