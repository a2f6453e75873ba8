// Access lists: line parsing and rights evaluation.
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

#include "testkit/testkit.h"
#include "services/foldergate/store/folder_rights.h"

using namespace foldergate;

namespace {

// Checks access lists at two levels: single lines given straight to ParseAclLine, then whole
// acl.imp files evaluated by EvaluateFolderRights through a directory descriptor. The second test
// rewrites acl.imp in one temporary folder for each case while the descriptor stays open, so every
// result must come from the file as it is now. Both tests run through tables of cases and print
// the failing input.
TEST(FolderRights, AclLinesParse) {
    struct Case {
        const char* line;
        const char* identifier; // nullptr: a comment
        DWORD rights;
    };
    // Keywords match in any case, unknown words are skipped and text after a semicolon is dropped:
    // "bob READ Write ; insert" yields read and write, without insert.
    const Case cases[] = {
        {"anybody read lookup", "anybody", kRightRead | kRightLookup},
        {"  bob READ Write ; insert", "bob", kRightRead | kRightWrite},
        {"bob admin rename\r", "bob", kRightAdminister | kRightRename},
        {"bob administer delete post create", "bob",
         kRightAdminister | kRightDelete | kRightPost | kRightCreate},
        {"bob frobnicate read", "bob", kRightRead},
        {"bob none", "bob", 0},
        {"bob", "bob", 0},
        {"bob full", "bob", kRightsAll},
        {"; a comment", nullptr, 0},
        {"   ", nullptr, 0},
        {"", nullptr, 0},
        {"\r", nullptr, 0},
    };
    for (const Case& c : cases) {
        std::string line = c.line;
        char* identifier = nullptr;
        // The odd starting value shows that rights are set to 0 even when no entry is found; a
        // parser that left them alone would fail the comment and blank cases with 99.
        DWORD rights = 99;
        BOOL found = ParseAclLine(line.data(), line.size(), &identifier, &rights);
        EXPECT_EQ(c.identifier != nullptr, found != FALSE) << c.line;
        if (c.identifier != nullptr && identifier != nullptr) {
            EXPECT_STREQ(c.identifier, identifier) << c.line;
        }
        EXPECT_EQ(c.rights, rights) << c.line;
    }
}

TEST(FolderRights, OwnersKeepEverythingUnlessNamedAndNoneEndsTheList) {
    std::string dir = mvtest::makeTempDir();
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    auto rights = [&](const char* user, DWORD defaults) {
        return EvaluateFolderRights(nullptr, user, fd, defaults, "alice", "");
    };
    // No acl.imp: the owner has all, others none.
    EXPECT_EQ(kRightsAll, rights("alice", kRightsAll));
    EXPECT_EQ(0u, rights("bob", 0));
    struct Case {
        const char* acl;
        const char* user;
        DWORD defaults;
        DWORD expected;
    };
    // Matching lines add up, and a list that names the user replaces the defaults: ALICE drops
    // from all rights to read. A matching "none" discards what was gathered and stops the reading,
    // so bob's later write does not count, while alice, named only after it, keeps her defaults.
    const Case cases[] = {
        {"bob read lookup\n", "bob", 0, kRightRead | kRightLookup},
        {"bob read lookup\n", "alice", kRightsAll, kRightsAll},
        {"alice read\r\nbob read\r\n", "ALICE", kRightsAll, kRightRead},
        {"anybody none\nalice read\n", "alice", kRightsAll, kRightsAll},
        {"anybody read\nbob insert\nanybody none\nbob write\n", "bob", 0, 0},
        {"anybody lookup\nbob insert", "bob", 0, kRightLookup | kRightInsert},
        {"; only a comment\n\n", "bob", 0, 0},
        {"carol full\n", "bob", 0, 0},
    };
    for (const Case& c : cases) {
        mvtest::writeFile(dir + "/acl.imp", c.acl);
        EXPECT_EQ(c.expected, rights(c.user, c.defaults)) << c.acl << " for " << c.user;
    }
    // A link planted as acl.imp is not read.
    unlink((dir + "/acl.imp").c_str());
    mvtest::writeFile(dir + "/other", "bob full\n");
    // Following the link would give bob all rights instead of 0. symlink fails on an existing
    // name, so the last case's acl.imp has to be removed first.
    symlink((dir + "/other").c_str(), (dir + "/acl.imp").c_str());
    EXPECT_EQ(0u, rights("bob", 0));
    close(fd);
    mvtest::removeTree(dir);
}

} // namespace
