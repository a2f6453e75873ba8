// String-list files and the removal of a deleted folder's files.
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "testkit/testkit.h"
#include "services/foldergate/store/folder_files.h"
#include "services/foldergate/store/string_list.h"

using namespace foldergate;

namespace {

// Exercises string-list files and folder removal against real files, with a fresh temporary
// directory for each test. The list tests compare exact bytes on disk: each string ends in a NUL
// and one more NUL closes the list. They also follow the list's cursor through reading, removing
// and appending. The last test calls RemoveFolderDirectory repeatedly on one folder, clearing one
// obstacle at a time until the directory itself can go.
class StringLists : public ::testing::Test {
  protected:
    void SetUp() override { dir_ = mvtest::makeTempDir(); }
    void TearDown() override { mvtest::removeTree(dir_); }
    std::string dir_;
};

TEST_F(StringLists, AddLoadRemoveAndSave) {
    std::string path = dir_ + "/subscrib.imp";
    ASSERT_TRUE(AddStringToFile(path.c_str(), "Archive"));
    // The length is given because a std::string built from a literal alone stops at the first NUL:
    // 7 letters, the string's NUL and the closing NUL make 9.
    EXPECT_EQ(std::string("Archive\0\0", 9), mvtest::readFile(path));
    ASSERT_TRUE(AddStringToFile(path.c_str(), "ARCHIVE")); // present without regard to case
    ASSERT_TRUE(AddStringToFile(path.c_str(), "Sent"));
    ASSERT_TRUE(AddStringToFile(path.c_str(), "Drafts"));
    EXPECT_EQ(std::string("Archive\0Sent\0Drafts\0\0", 21), mvtest::readFile(path));

    StringListFile* list = LoadStringListFile(path.c_str(), 0);
    ASSERT_NE(nullptr, list);
    EXPECT_STREQ("Archive", NextString(list));
    EXPECT_STREQ("Sent", NextString(list));
    // Removes the string NextString returned last, "Sent", and leaves the cursor on the one after
    // it.
    ASSERT_TRUE(RemoveCurrentString(list));
    EXPECT_STREQ("Drafts", list->Cursor);
    // The last argument asks for an exact-case match, so "drafts" misses "Drafts" with TRUE and
    // finds it with FALSE.
    EXPECT_EQ(nullptr, FindString(list, "drafts", TRUE));
    EXPECT_NE(nullptr, FindString(list, "drafts", FALSE));
    ASSERT_TRUE(RemoveString(list, "ARCHIVE", FALSE));
    ASSERT_TRUE(RemoveString(list, "Drafts", TRUE));
    EXPECT_FALSE(RemoveString(list, "Drafts", TRUE));
    // An empty list answers an empty string, not a null pointer.
    EXPECT_STREQ("", FirstString(list));
    ASSERT_TRUE(AppendString(list, "New"));
    ASSERT_TRUE(SaveStringListFile(list, path.c_str()));
    FreeStringListFile(&list);
    EXPECT_EQ(nullptr, list);
    EXPECT_EQ(std::string("New\0\0", 5), mvtest::readFile(path));

    StringListFile* empty = NewStringListFile();
    ASSERT_TRUE(SaveStringListFile(empty, path.c_str()));
    FreeStringListFile(&empty);
    // A list without strings is saved as its closing NUL alone, and loads again as an empty list
    // rather than as a failure.
    EXPECT_EQ(std::string(1, '\0'), mvtest::readFile(path));
    list = LoadStringListFile(path.c_str(), 0);
    ASSERT_NE(nullptr, list);
    EXPECT_STREQ("", FirstString(list));
    FreeStringListFile(&list);
    EXPECT_FALSE(SaveStringListFile(nullptr, path.c_str()));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
}

TEST_F(StringLists, AFileWithoutItsClosingNulsStillEnds) {
    std::string path = dir_ + "/aclsum.imp";
    // Nine bytes: "alice", a NUL and "bob", with neither bob's own NUL nor the closing one.
    mvtest::writeFile(path, std::string("alice\0bob", 9));
    StringListFile* list = LoadStringListFile(path.c_str(), 0);
    ASSERT_NE(nullptr, list);
    EXPECT_STREQ("alice", NextString(list));
    EXPECT_STREQ("bob", NextString(list));
    EXPECT_STREQ("", NextString(list));
    EXPECT_STREQ("", NextString(list)); // stays at the end
    // Appending must first supply the missing end of "bob", or the new string would run into it
    // and not be found.
    ASSERT_TRUE(AppendString(list, "carol"));
    EXPECT_NE(nullptr, FindString(list, "carol", TRUE));
    FreeStringListFile(&list);
    EXPECT_EQ(nullptr, LoadStringListFile((dir_ + "/missing").c_str(), 0));
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), GetLastError());
}

TEST_F(StringLists, RemovingAFolderDeletesOnlyItsOwnRegularFiles) {
    std::string folder = dir_ + "/Trash";
    std::string outside = dir_ + "/keep.msg";
    mkdir(folder.c_str(), 0700);
    for (const char* name :
         {"a.msg", "B.MSG", "a.stc", "c.drt", "folder.imp", "keyword.imp", "acl.imp"})
        mvtest::writeFile(folder + "/" + name, "x");
    mvtest::writeFile(outside, "precious");
    symlink(outside.c_str(), (folder + "/link.msg").c_str());
    // The link keeps the directory from being removed, hence -1, yet the folder's own files are
    // already gone by then. The path may end in a slash.
    EXPECT_EQ(-1, RemoveFolderDirectory((folder + "/").c_str(), "*.msg", "*.drt"));
    struct stat st {};
    EXPECT_EQ(0, lstat((folder + "/link.msg").c_str(), &st)); // a link is left alone
    EXPECT_EQ("precious", mvtest::readFile(outside));
    // B.MSG shows that patterns ignore case; a.stc and the .imp files go although neither pattern
    // names them.
    for (const char* name : {"a.msg", "B.MSG", "a.stc", "c.drt", "folder.imp", "acl.imp"})
        EXPECT_NE(0, lstat((folder + "/" + name).c_str(), &st)) << name;
    unlink((folder + "/link.msg").c_str());
    mkdir((folder + "/child").c_str(), 0700);
    EXPECT_EQ(-1, RemoveFolderDirectory(folder.c_str(), "*.msg", "*.drt")); // a subfolder stays
    rmdir((folder + "/child").c_str());
    // Success needs an empty directory, so this also proves that keyword.imp, not checked above,
    // was deleted.
    EXPECT_EQ(0, RemoveFolderDirectory(folder.c_str(), "*.msg", "*.drt"));
    EXPECT_NE(0, lstat(folder.c_str(), &st));
}

} // namespace
