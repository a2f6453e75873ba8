// The mailbox store's layout: folders from the mailbox property, copy names, the message-name
// rule and the listing.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "mailshelf.h"
#include "platform/registry.h"
#include "testkit/mailbox_manager.h"
#include "testkit/testkit.h"

namespace {

// Runs the mailbox store's functions against real folders, links and FIFOs and checks both the
// answers and the last errors. The fixture sets up a temporary root, a plugin folder, a seeded
// server and the open mailbox "alice" for the tests that need the mailbox property. The other
// tests work on names alone or make a temporary folder of their own, which they remove at their
// end.
class Layout : public ::testing::Test {
  protected:
    void SetUp() override {
        root_ = std::make_unique<mvtest::TempRoot>();
        plugins_ = std::make_unique<mvtest::PluginFolder>(std::vector<std::string>{"Cofferplug0"});
        mvtest::seedServer({"Outbearer"}, "main.test");
        server_ = manager_.open();
        ASSERT_NE(nullptr, server_) << GetLastError();
        ASSERT_TRUE(CreateMailbox(server_, "alice", 0, "")) << GetLastError();
        mailbox_ = OpenMailbox(server_, "alice", "");
        ASSERT_NE(nullptr, mailbox_) << GetLastError();
    }
    void TearDown() override {
        // The handle is null when SetUp stopped early or when a test closed the mailbox itself.
        // The rest is taken down in the opposite order to SetUp, with the temporary root last.
        if (mailbox_ != nullptr)
            CloseMailbox(mailbox_);
        manager_.close();
        MvRegCloseHives();
        plugins_.reset();
        root_.reset();
    }
    // The mailbox key's own MailboxDirectory, answered before the computed one.
    void setDirectory(const std::string& value) {
        // The value is written beneath the mailbox that is already open, so the tests count on the
        // next property read through mailbox_ to see it.
        mvtest::setString(mvtest::productKey("MailUsers\\alice"), "MailboxDirectory", value);
    }

    std::unique_ptr<mvtest::TempRoot> root_;
    std::unique_ptr<mvtest::PluginFolder> plugins_;
    mvtest::MailboxManager manager_;
    ServerHandle* server_ = nullptr;
    MailboxHandle* mailbox_ = nullptr;
};

TEST_F(Layout, FoldersComeFromTheMailboxDirectory) {
    char buffer[MAILSHELF_PATH_SIZE];
    DWORD size = sizeof buffer;
    ASSERT_TRUE(ShelfGetInboxDirectory(mailbox_, buffer, &size)) << GetLastError();
    EXPECT_EQ(root_->path() + "/MAILBOXES/alice/INBOX", buffer);
    // On success size holds the length with the NUL.
    EXPECT_EQ(std::string(buffer).size() + 1, size);

    // Every reader and writer drops the same trailing separators.
    const struct {
        const char* Stored;
        const char* Directory;
    } cases[] = {
        {"/m/alice", "/m/alice"},
        {"/m/alice/", "/m/alice"},
        {"/m/alice\\", "/m/alice"},
        {"/m/alice//\\", "/m/alice"},
        {"/", "/"},
        {"m\\x/alice", "m\\x/alice"},
    };
    // The rows end in no, one or three separators; "/" must survive as it is, and the backslash
    // inside "m\x/alice" is no trailing one.
    for (const auto& c : cases) {
        setDirectory(c.Stored);
        size = sizeof buffer;
        ASSERT_TRUE(ShelfGetMailboxDirectory(mailbox_, buffer, &size)) << c.Stored;
        EXPECT_STREQ(c.Directory, buffer) << c.Stored;
        // size is both input and output. After "/m/alice" it holds 9, too little for the 15 bytes
        // that "/m/alice/INBOX" needs, so it is set back before each call.
        size = sizeof buffer;
        ASSERT_TRUE(ShelfGetInboxDirectory(mailbox_, buffer, &size)) << c.Stored;
        EXPECT_EQ(std::string(c.Directory) + "/INBOX", buffer) << c.Stored;
    }

    setDirectory("");
    size = sizeof buffer;
    EXPECT_FALSE(ShelfGetInboxDirectory(mailbox_, buffer, &size));
    EXPECT_EQ(static_cast<DWORD>(ERROR_PATH_NOT_FOUND), GetLastError());

    // A long directory is read whole; a short buffer learns the size it needs.
    std::string deep = "/m/" + std::string(1500, 'd');
    // At 1503 characters the value exceeds the 1024 bytes of the first property read, so this goes
    // through the second, larger one.
    setDirectory(deep);
    size = 10;
    EXPECT_FALSE(ShelfGetInboxDirectory(mailbox_, buffer, &size));
    EXPECT_EQ(static_cast<DWORD>(ERROR_MORE_DATA), GetLastError());
    // The 7 is "/INBOX" with its 6 characters plus the NUL, 1510 in all.
    EXPECT_EQ(deep.size() + 7, size);
    // size still holds the 1510 from the refusal, which shows that the reported size is exactly
    // enough.
    ASSERT_TRUE(ShelfGetInboxDirectory(mailbox_, buffer, &size));
    EXPECT_EQ(deep + "/INBOX", buffer);
}

// A session's pin on its mailbox's folder fails once the mailbox is
// destroyed, and stays failed when a mailbox is made again under the name.
TEST_F(Layout, APinHoldsOnlyWhileTheFolderIsTheOnePinned) {
    char inbox[MAILSHELF_PATH_SIZE];
    DWORD size = sizeof inbox;
    ASSERT_TRUE(ShelfGetInboxDirectory(mailbox_, inbox, &size));
    ASSERT_TRUE(ShelfMakeInbox(inbox));
    const std::string folder = root_->path() + "/MAILBOXES/alice";
    // Both levels are pinned in turn, since renaming the mailbox folder also takes the path of the
    // INBOX below it away.
    for (const std::string& pinned : {folder, std::string(inbox)}) {
        std::unique_ptr<ShelfPin, void (*)(ShelfPin*)> pin(ShelfPinFolder(pinned.c_str()),
                                                           ShelfUnpinFolder);
        ASSERT_NE(nullptr, pin) << GetLastError();
        EXPECT_TRUE(ShelfPinHolds(pin.get()));
        // Moved away and back is still the same folder.
        ASSERT_EQ(0, rename(folder.c_str(), (folder + ".x").c_str()));
        // The path leads nowhere now, although the pin's descriptor still holds the folder open.
        EXPECT_FALSE(ShelfPinHolds(pin.get()));
        EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), GetLastError());
        ASSERT_EQ(0, rename((folder + ".x").c_str(), folder.c_str()));
        // The pin compares device and inode, and a rename changes neither.
        EXPECT_TRUE(ShelfPinHolds(pin.get()));
    }
    // Taken before the destroy and kept to the end: the open descriptor keeps the old inode number
    // from being given to the new INBOX, which the last check of this pin relies on.
    std::unique_ptr<ShelfPin, void (*)(ShelfPin*)> pin(ShelfPinFolder(inbox), ShelfUnpinFolder);
    CloseMailbox(mailbox_);
    // Cleared so that TearDown does not close the handle a second time.
    mailbox_ = nullptr;
    ASSERT_TRUE(DestroyMailbox(server_, "alice", "", TRUE, DeletionReasonUtility));
    EXPECT_FALSE(ShelfPinHolds(pin.get()));
    ASSERT_TRUE(CreateMailbox(server_, "alice", 0, ""));
    ASSERT_TRUE(ShelfMakeInbox(inbox));
    // The path exists again, but it names another inode.
    EXPECT_FALSE(ShelfPinHolds(pin.get()));
    EXPECT_EQ(nullptr, ShelfPinFolder((folder + "/none").c_str()));
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), GetLastError());
}

TEST_F(Layout, CopyPathsFollowTheNamingRules) {
    // The refused rows sit just past a limit: the first copy number that is too high, an empty id,
    // and kind 3 where the extensions end at index 2.
    const struct {
        const char* Id;
        DWORD Copy;
        ShelfFileKind Kind;
        const char* Path; // nullptr: refused
    } cases[] = {
        {"B0000000001", 0, ShelfMessageFile, "/i/INBOX/B0000000001.MSG"},
        {"B0000000001", 0, ShelfPendingFile, "/i/INBOX/B0000000001.MSF"},
        {"B0000000001", 0, ShelfPartialFile, "/i/INBOX/B0000000001.TMP"},
        {"B0000000001@host.test", 3, ShelfPendingFile, "/i/INBOX/B0000000001-3.MSF"},
        {"B0000000001", 9, ShelfMessageFile, "/i/INBOX/B0000000001-9.MSG"},
        {"B0000000001", MAILSHELF_MAX_COPIES, ShelfMessageFile, nullptr},
        {"", 0, ShelfMessageFile, nullptr},
        {"B0000000001", 0, static_cast<ShelfFileKind>(3), nullptr},
    };
    for (const auto& c : cases) {
        char buffer[64];
        DWORD size = sizeof buffer;
        BOOL made = ShelfCopyPath("/i/INBOX", c.Id, c.Copy, c.Kind, buffer, &size);
        if (c.Path == nullptr) {
            EXPECT_FALSE(made) << c.Id << " " << c.Copy;
            EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
        } else {
            // A refusal leaves buffer unwritten, so the test must stop here before comparing it.
            ASSERT_TRUE(made) << c.Id << " " << c.Copy;
            EXPECT_STREQ(c.Path, buffer);
        }
    }
}

TEST(LayoutNames, MessageFilesAreNamedDotMsgInAnyCase) {
    // Only the last four characters count, so ".MSG.stc" is no message, and a leading dot rules a
    // name out whatever its ending. "MSG" is shorter than the extension itself.
    const struct {
        const char* Name;
        bool Message;
    } cases[] = {
        {"B0000000001.MSG", true},
        {"B0000000001-2.msg", true},
        {"x.Msg", true},
        {".MSG", false},
        {".x.MSG", false},
        {"B0000000001.MSF", false},
        {"B0000000001.TMP", false},
        {"B0000000001.MSG.stc", false},
        {"MSG", false},
        {"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.Message, ShelfIsMessageName(c.Name) != FALSE) << c.Name;
    EXPECT_FALSE(ShelfIsMessageName(nullptr));
}

TEST(LayoutListing, RegularMessageFilesInNameOrder) {
    std::string folder = mvtest::makeTempDir();
    // The second id is written first, so the expected order has to come from the sorting. The
    // sizes are bytes on disk: 3 + 2 + 1 + 2 = 8 here and 3 + 2 = 5 for the next file.
    mvtest::writeFile(folder + "/B0000000002.MSG", "two\r\n.\r\n");
    mvtest::writeFile(folder + "/B0000000001.msg", "one\r\n");
    mvtest::writeFile(folder + "/B0000000003.MSF", "pending");
    mvtest::writeFile(folder + "/.hidden.MSG", "x");
    // The link and the folder below both pass the name rule, so only the file type check can keep
    // them out.
    ASSERT_EQ(0, symlink((folder + "/B0000000002.MSG").c_str(), (folder + "/link.MSG").c_str()));
    ASSERT_EQ(0, mkdir((folder + "/dir.MSG").c_str(), 0700));

    using Seen = std::vector<std::pair<std::string, ULONGLONG>>;
    // Without captures the lambda converts to a plain function pointer; the vector travels through
    // context.
    auto collect = [](void* context, const char* name, ULONGLONG size) -> BOOL {
        static_cast<Seen*>(context)->emplace_back(name, size);
        return TRUE;
    };
    Seen seen;
    ASSERT_TRUE(ShelfListMessages(folder.c_str(), collect, &seen)) << GetLastError();
    EXPECT_EQ((Seen{{"B0000000001.msg", 5}, {"B0000000002.MSG", 8}}), seen);

    // A visitor may stop early.
    auto first = [](void* context, const char* name, ULONGLONG) -> BOOL {
        static_cast<Seen*>(context)->emplace_back(name, 0);
        return FALSE;
    };
    seen.clear();
    // Stopping early is no failure: the listing still answers TRUE.
    ASSERT_TRUE(ShelfListMessages(folder.c_str(), first, &seen));
    EXPECT_EQ(1u, seen.size());

    // A folder that is a link is not listed through.
    ASSERT_EQ(0, symlink(folder.c_str(), (folder + "-link").c_str()));
    EXPECT_FALSE(ShelfListMessages((folder + "-link").c_str(), collect, &seen));
    EXPECT_FALSE(ShelfListMessages((folder + "/missing").c_str(), collect, &seen));
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), GetLastError());
    // The link lies beside the folder, not in it, so removing the folder's tree would leave it
    // behind.
    unlink((folder + "-link").c_str());
    mvtest::removeTree(folder);
}

TEST(LayoutInbox, MadeWithParentsAndNeverALink) {
    std::string base = mvtest::makeTempDir();
    // Both "a" and "b" are missing, so the parents have to be made as well.
    EXPECT_TRUE(ShelfMakeInbox((base + "/a/b/INBOX").c_str())) << GetLastError();
    struct stat st {};
    EXPECT_EQ(0, lstat((base + "/a/b/INBOX").c_str(), &st));
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_TRUE(ShelfMakeInbox((base + "/a/b/INBOX").c_str())); // already there

    mvtest::writeFile(base + "/file", "");
    // Something already has the name, so nothing is created and the type check alone answers
    // ERROR_DIRECTORY.
    EXPECT_FALSE(ShelfMakeInbox((base + "/file").c_str()));
    EXPECT_EQ(static_cast<DWORD>(ERROR_DIRECTORY), GetLastError());
    // The link leads to a real folder and is refused all the same.
    ASSERT_EQ(0, symlink((base + "/a").c_str(), (base + "/link").c_str()));
    EXPECT_FALSE(ShelfMakeInbox((base + "/link").c_str()));
    EXPECT_EQ(static_cast<DWORD>(ERROR_DIRECTORY), GetLastError());
    // Here the parent is a plain file, so the creation itself fails.
    EXPECT_FALSE(ShelfMakeInbox((base + "/file/INBOX").c_str()));
    EXPECT_FALSE(ShelfMakeInbox(""));
    mvtest::removeTree(base);
}

// A held folder's files are reached by one name from its descriptor, never
// through a link and only when regular; the folder itself never through a link.
TEST(LayoutHeldFolder, FilesOnlyByOneNameAndNeverThroughALink) {
    std::string base = mvtest::makeTempDir();
    ASSERT_TRUE(ShelfMakeInbox((base + "/INBOX").c_str()));
    mvtest::writeFile(base + "/INBOX/A.MSG", "a");
    // Lies outside the INBOX as the target of both the link L.MSG and the name "../secret".
    mvtest::writeFile(base + "/secret", "s");
    ASSERT_EQ(0, symlink((base + "/secret").c_str(), (base + "/INBOX/L.MSG").c_str()));
    // Nobody writes to this FIFO, so a blocking open for reading would hang the test.
    ASSERT_EQ(0, mkfifo((base + "/INBOX/F.MSG").c_str(), 0600));
    ASSERT_EQ(0, symlink((base + "/INBOX").c_str(), (base + "/LINKED").c_str()));
    EXPECT_LT(ShelfOpenFolder((base + "/LINKED").c_str()), 0);
    int folder = ShelfOpenFolder((base + "/INBOX").c_str());
    ASSERT_GE(folder, 0) << GetLastError();
    // The names with a slash, the dots and the empty name are refused before any file is touched;
    // the link and the missing name fail in openat, and the FIFO opens but is dropped by the type
    // check.
    const struct {
        const char* Name;
        bool Opens;
    } cases[] = {{"A.MSG", true}, {"L.MSG", false}, {"F.MSG", false}, {"../secret", false},
                 {"..", false},   {".", false},     {"", false},      {"missing", false}};
    for (const auto& c : cases) {
        int fd = ShelfOpenFileIn(folder, c.Name, O_RDONLY, 0);
        EXPECT_EQ(c.Opens, fd >= 0) << c.Name;
        if (fd >= 0)
            close(fd);
    }
    std::vector<std::string> listed;
    ShelfListMessagesIn(
        folder,
        [](void* context, const char* name, ULONGLONG) -> BOOL {
            static_cast<std::vector<std::string>*>(context)->push_back(name);
            return TRUE;
        },
        &listed);
    // L.MSG and F.MSG are named like messages but are not regular files.
    EXPECT_EQ(std::vector<std::string>{"A.MSG"}, listed);
    // The listing worked on a descriptor of its own, so this one is still open and is the test's
    // to close.
    close(folder);
    mvtest::removeTree(base);
}

} // namespace
