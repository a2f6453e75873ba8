// Folder names: the syntax, the mapping to directories, rights, and the login's preparation.
#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <thread>
#include <vector>
#include <unistd.h>

#include <gtest/gtest.h>

#include "cofferhub.h"
#include "platform/registry.h"
#include "platform/root.h"
#include "testkit/mailbox_manager.h"
#include "testkit/testkit.h"
#include "services/foldergate/store/folder_index.h"
#include "services/foldergate/store/folder_names.h"
#include "services/foldergate/store/folder_rights.h"
#include "services/foldergate/store/mailbox_prepare.h"
#include "services/foldergate/store/uid_clock.h"

using namespace foldergate;

namespace {

// Tests how a folder name typed by a client becomes a directory, what rights the user has there,
// and where new UIDVALIDITY numbers come from. The fixture builds a server with the mailboxes
// alice and bob and prepares alice's as a login would; most tests then make directories under her
// INBOX and resolve names as her. Bob's mailbox lies in another tree, so a shared name has to
// follow his own setting and cannot be worked out from alice's path. The UIDVALIDITY tests first
// hand the server to SetUidValidityServer, which TearDown undoes.
class FolderNames : public ::testing::Test {
  protected:
    void SetUp() override {
        root_ = std::make_unique<mvtest::TempRoot>();
        plugins_ = std::make_unique<mvtest::PluginFolder>(std::vector<std::string>{"Cofferplug0"});
        mvtest::seedServer({"Outbearer\\Parameters", "Foldergate\\Parameters"}, "main.test");
        server_ = manager_.open();
        ASSERT_NE(nullptr, server_) << GetLastError();
        for (const char* name : {"alice", "bob"})
            ASSERT_TRUE(CreateMailbox(server_, name, 0, nullptr)) << GetLastError();
        // bob's folders live elsewhere than beside alice's.
        elsewhere_ = root_->path() + "/elsewhere/bob";
        MvMakeDirs((elsewhere_ + "/INBOX/Shared").c_str(), 0700);
        // This has to be set before names are resolved, as it is what leads "#shared/bob/..." to
        // the other tree.
        mvtest::setString(mvtest::productKey("MailUsers\\bob"), "MailboxDirectory", elsewhere_);
        alice_.Server = server_;
        alice_.Mailbox = "alice";
        DWORD error = 0;
        // MailboxDirectory is read just after this call, which fills it in; inbox_ could not be
        // built earlier.
        ASSERT_TRUE(PrepareMailboxAtLogin(alice_, &error)) << error;
        inbox_ = alice_.MailboxDirectory + "/INBOX";
    }
    // Undoes SetUp backwards: the UID clock lets go of the server before the server closes, and
    // the temporary root goes last.
    void TearDown() override {
        SetUidValidityServer(nullptr);
        manager_.close();
        MvRegCloseHives();
        plugins_.reset();
        root_.reset();
    }
    void makeFolder(const std::string& relative) {
        MvMakeDirs((inbox_ + "/" + relative).c_str(), 0700);
    }
    // The resolved path, or "error N".
    std::string resolve(const std::string& name, DWORD asked = 0) {
        ResolvedFolder folder;
        DWORD error = 0;
        if (!ResolveMailbox(alice_, name.c_str(), asked, &folder, &error))
            return "error " + std::to_string(error);
        EXPECT_GE(folder.DirectoryFd, 0);
        CloseResolvedFolder(&folder);
        return folder.Path;
    }

    std::unique_ptr<mvtest::TempRoot> root_;
    std::unique_ptr<mvtest::PluginFolder> plugins_;
    mvtest::MailboxManager manager_;
    ServerHandle* server_ = nullptr;
    MailboxContext alice_;
    std::string inbox_;
    std::string elsewhere_;
};

TEST_F(FolderNames, LoginPreparesInboxAgedDeliveriesAndTheIndex) {
    // Done once in SetUp: INBOX and its index exist.
    struct stat st {};
    ASSERT_EQ(0, stat((inbox_ + "/folder.imp").c_str(), &st));
    EXPECT_EQ(4096, st.st_size);
    ASSERT_EQ(0, stat((inbox_ + "/keyword.imp").c_str(), &st));
    EXPECT_EQ(2048, st.st_size);
    // With an age of 0 a delivery written a moment ago already counts as old, so the next login
    // preparation renames it from .MSF to .MSG without any waiting.
    mvtest::setDword(mvtest::productKey(), "RenameAge", 0);
    mvtest::writeFile(inbox_ + "/B0000000001.MSF", "old delivery\r\n");
    DWORD error = 1;
    ASSERT_TRUE(PrepareMailboxAtLogin(alice_, &error));
    EXPECT_EQ(0u, error);
    EXPECT_EQ(0, stat((inbox_ + "/B0000000001.MSG").c_str(), &st));
    EXPECT_NE(0, stat((inbox_ + "/B0000000001.MSF").c_str(), &st));
}

TEST_F(FolderNames, NamesMapInsideTheirTreeOrNotAtAll) {
    makeFolder("Archive/2024");
    // Both "x" and "INBOX/x" exist below INBOX, so a mapping that dropped the leading INBOX would
    // give a different path and not a mere error.
    makeFolder("INBOX/x");
    makeFolder("x");
    makeFolder("Sent Items");
    makeFolder("&Jjo-");
    makeFolder("folder");
    // The link leads to a directory that exists, so the errors for "planted" come from refusing
    // the link and not from a missing target.
    symlink(root_->path().c_str(), (inbox_ + "/planted").c_str());
    std::string parent = alice_.MailboxDirectory.substr(0, alice_.MailboxDirectory.rfind('/'));
    // A real directory stands beside alice's mailbox, so "#shared/../x" would have something to
    // reach if ".." were followed.
    MvMakeDirs((parent + "/x").c_str(), 0700);
    const std::string in = inbox_ + "/";
    struct Case {
        const char* name;
        std::string expected;
    };
    // Error 2 is for a well-formed name with no directory behind it, error 3 for a name that is
    // refused. INBOX matches in any case at the first level, while "archive" does not find
    // Archive. "&Jj-" carries two base64 digits, 12 bits, fewer than the 16 of one UTF-16 unit.
    const Case cases[] = {
        {"INBOX", in},
        {"inbox", in},
        {"iNbOx", in},
        {"Archive/2024", in + "Archive/2024/"},
        {"/Archive", in + "Archive/"},
        {"archive", "error 2"}, // other levels keep their case
        {"INBOX/x", in + "INBOX/x/"},
        {"inbox/x", in + "INBOX/x/"},
        {"x", in + "x/"},
        {"Sent Items", in + "Sent Items/"},
        {"&Jjo-", in + "&Jjo-/"},
        {"#shared/alice/Archive", in + "Archive/"},
        {"#shared/bob/INBOX", elsewhere_ + "/INBOX/"},
        {"#SHARED/bob/Shared", elsewhere_ + "/INBOX/Shared/"},
        {"../bob/INBOX", "error 3"},
        {"a/../../b", "error 3"},
        {"..", "error 3"},
        {"a\\b", "error 3"},
        {".x", "error 3"},
        {"x.msg", "error 3"},
        {"x.MSF", "error 3"},
        {"folder.imp", "error 3"},
        {"Subscrib.imp2", "error 3"},
        {"a//b", "error 3"},
        {"Archive/", "error 3"},
        {"", "error 3"},
        {"caf\xc3\xa9", "error 3"}, // 8-bit
        {"tab\there", "error 3"},
        {"&Jjo", "error 3"},  // no closing "-"
        {"&AGE-", "error 3"}, // encodes printable "a"
        {"&2D0-", "error 3"}, // a lone surrogate
        {"&Jj-", "error 3"},  // leftover bits
        {"#shared/../x", "error 3"},
        {"#shared/bob", "error 3"},
        {"#shared/nobody/INBOX", "error 3"},
        {"#public/x", "error 3"},
        {"planted", "error 3"}, // a link is never followed
        {"planted/x", "error 3"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.expected, resolve(c.name)) << c.name;
    std::string longName(300, 'a');
    EXPECT_EQ("error 3", resolve(longName));

    ResolvedFolder folder;
    DWORD error = 0;
    EXPECT_FALSE(ResolveMailbox(alice_, "#public/x", 0, &folder, &error));
    // The call fails, yet NoWrite is filled in, so a caller can tell a public name from other
    // failures.
    EXPECT_TRUE(folder.NoWrite);
    ASSERT_TRUE(ResolveMailbox(alice_, "#shared/bob/Shared", 0, &folder, &error));
    EXPECT_FALSE(folder.OwnerIsUser);
    EXPECT_EQ("bob", folder.Owner);
    // LockPath has no closing slash, unlike the Path that resolve returns.
    EXPECT_EQ(elsewhere_ + "/INBOX/Shared", folder.LockPath);
    EXPECT_EQ(0u, folder.Rights); // nobody granted alice anything there
    CloseResolvedFolder(&folder);
    // Without lookup the folder answers as a missing one.
    EXPECT_EQ("error 3", resolve("#shared/bob/Shared", kRightRead));
    // Once lookup is granted the folder may be known to exist, so a missing right now gives error
    // 5, access denied, instead of the error 3 of a missing folder.
    mvtest::writeFile(elsewhere_ + "/INBOX/Shared/acl.imp", "alice read lookup\r\n");
    EXPECT_EQ(elsewhere_ + "/INBOX/Shared/", resolve("#shared/bob/Shared", kRightRead));
    EXPECT_EQ("error 5", resolve("#shared/bob/Shared", kRightRead | kRightWrite));
}

TEST_F(FolderNames, ModifiedUtf7MadeByPythonIsAccepted) {
    std::string out;
    std::string script = root_->path() + "/utf7.py";
    mvtest::writeFile(script, R"(
import base64
def encode(s):
    out, run = [], []
    def flush():
        if run:
            b = base64.b64encode(''.join(run).encode('utf-16-be')).decode().rstrip('=')
            out.append('&' + b.replace('/', ',') + '-')
            run.clear()
    for ch in s:
        if 0x20 <= ord(ch) <= 0x7e:
            flush()
            out.append('&-' if ch == '&' else ch)
        else:
            run.append(ch)
    flush()
    return ''.join(out)
for name in ['Entw\u00fcrfe', '\u65e5\u672c\u8a9e', 'A&B', 'caf\u00e9 \U0001F600 ok', '\u00e9\u00e9\u00e9\u00e9']:
    print(encode(name))
)");
    ASSERT_EQ(0, mvtest::runProgramWithin({"/usr/bin/python3", script}, 60000, &out));
    size_t start = 0;
    int count = 0;
    while (start < out.size()) {
        size_t lf = out.find('\n', start);
        std::string name = out.substr(start, lf - start);
        EXPECT_TRUE(ValidFolderNameText(name)) << name;
        start = lf + 1;
        ++count;
    }
    // Without the count, a script that printed nothing would pass, as the loop would check no
    // name.
    EXPECT_EQ(5, count);
}

TEST_F(FolderNames, TheUidValidityMarkIsKeptInTheServiceParameters) {
    SetUidValidityServer(server_);
    const std::string key = std::string(MV_SERVICES_KEY) + "\\Foldergate\\Parameters";
    // The mark is set so high that it decides the next value and not the clock: one more than
    // 0xF0000000 is expected both in the registry and in the index.
    mvtest::setDword(key, "UidValidityMark", 0xF0000000u);
    makeFolder("Marked");
    ASSERT_TRUE(CreateFolderIndex((inbox_ + "/Marked").c_str(), nullptr, nullptr));
    EXPECT_EQ(0xF0000001u, mvtest::readDword(key, "UidValidityMark"));
    int fd = open((inbox_ + "/Marked").c_str(), O_RDONLY | O_DIRECTORY);
    OpenFolder* index = AcquireFolderIndex(fd, inbox_ + "/Marked", false, nullptr, nullptr);
    close(fd);
    ASSERT_NE(nullptr, index);
    EXPECT_EQ(0xF0000001u, IndexHeader(index)->UidValidity);
    ReleaseFolderIndex(index);
}

// Folders made at once share hive writes, yet every value is new and the
// stored mark covers each before its index could be published.
TEST_F(FolderNames, ConcurrentUidValiditiesAreDistinctAndCoveredByTheMark) {
    SetUidValidityServer(server_);
    const std::string key = std::string(MV_SERVICES_KEY) + "\\Foldergate\\Parameters";
    mvtest::setDword(key, "UidValidityMark", 0xE0000000u);
    constexpr int kThreads = 16, kEach = 8;
    // Each thread fills its own eight places, so no lock is needed: thread 2 at i = 3 writes place
    // 2 * 8 + 3 = 19.
    std::vector<uint32_t> values(kThreads * kEach, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&values, t] {
            for (int i = 0; i < kEach; ++i)
                EXPECT_TRUE(NewUidValidity(&values[t * kEach + i]));
        });
    for (std::thread& thread : threads)
        thread.join();
    // Sorting puts equal values side by side, where adjacent_find sees them, and leaves the lowest
    // and highest at the ends for the two checks on the mark.
    std::sort(values.begin(), values.end());
    EXPECT_EQ(values.end(), std::adjacent_find(values.begin(), values.end()));
    EXPECT_LT(0xE0000000u, values.front());
    // A stored mark below a value already given out would let that value be given again after a
    // restart.
    EXPECT_LE(values.back(), mvtest::readDword(key, "UidValidityMark"));
}

} // namespace
