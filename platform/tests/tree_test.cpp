// Folder trees: made with their parents and mode, removed without following links.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/root.h"
#include "testkit/testkit.h"
#include "platform/tree.h"

// Builds a tree holding a nested file, a dot file and a link to a folder outside, clears it
// through an open descriptor, then removes a link, the whole base folder and a path already gone.
// The folder behind the links is checked after the clearing and again after the link's removal,
// since following either link would empty it.
TEST(Tree, RemovalFollowsNoLinkAndClearingMayKeepDotNames) {
    std::string base = mvtest::makeTempDir();
    std::string outside = base + "/outside";
    std::string tree = base + "/tree";
    ASSERT_TRUE(MvMakeDirs((outside + "/kept").c_str(), 0700));
    ASSERT_TRUE(MvMakeDirs((tree + "/a/b").c_str(), 0750));
    struct stat st {};
    ASSERT_EQ(stat((tree + "/a").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0750u);
    mvtest::writeFile(tree + "/a/b/file", "x");
    mvtest::writeFile(tree + "/.hidden", "x");
    ASSERT_EQ(symlink(outside.c_str(), (tree + "/a/link").c_str()), 0);

    int fd = open(tree.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(MvClearFolderAt(fd, MV_TREE_KEEP_DOT_NAMES));
    close(fd);
    EXPECT_EQ(access((tree + "/a").c_str(), F_OK), -1);
    EXPECT_EQ(access((tree + "/.hidden").c_str(), F_OK), 0);
    EXPECT_EQ(access((outside + "/kept").c_str(), F_OK), 0) << "the link's target stays";

    // A link given as the tree is removed itself.
    ASSERT_EQ(symlink(outside.c_str(), (base + "/alias").c_str()), 0);
    EXPECT_TRUE(MvRemoveTree((base + "/alias").c_str(), 0));
    EXPECT_EQ(access((outside + "/kept").c_str(), F_OK), 0);
    EXPECT_TRUE(MvRemoveTree(base.c_str(), 0));
    EXPECT_EQ(access(base.c_str(), F_OK), -1);
    // Nothing is left at the path: open fails with ENOENT, which is neither ENOTDIR nor ELOOP, so
    // no unlink is tried and the errno table gives 2.
    EXPECT_FALSE(MvRemoveTree(base.c_str(), 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}
