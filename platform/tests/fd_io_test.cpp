// Whole-file replacement: the new content or the old, never a cut file or a stray temporary.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/fd_io.h"
#include "testkit/small_disk.h"
#include "testkit/testkit.h"
#include "platform/tree.h"

namespace {

// Checks replacing, creating, copying and allocating files against a real file system, reading
// back content, mode bits and the last error. The tests for replacing, creating and copying work
// in a temporary folder that they remove at their end. Counting a folder's entries, without the
// two dot entries, is how a leftover temporary shows: a count of 1 means the target stands alone.
// The allocation test needs a small disk it can fill, and is skipped where none can be mounted.
int countEntries(const std::string& folder) {
    int count = 0;
    DIR* dir = opendir(folder.c_str());
    // A folder that can't be opened ends the loop at once, so the count is 0 and there is nothing
    // to close.
    while (dirent* entry = dir != nullptr ? readdir(dir) : nullptr)
        count += std::string(entry->d_name) != "." && std::string(entry->d_name) != "..";
    if (dir != nullptr)
        closedir(dir);
    return count;
}

} // namespace

TEST(ReplaceFile, NewContentAndModeUnderEitherTemporary) {
    std::string base = mvtest::makeTempDir();
    std::string path = base + "/state";
    // The old content is longer than the five new bytes, so writing over it in place without
    // cutting it would leave a tail for the comparison to catch.
    mvtest::writeFile(path, "old and longer\r\n");
    // The second round gives no temporary name, and replaces the file the first round left.
    for (const char* temporary : {"state.TMP", static_cast<const char*>(nullptr)}) {
        std::string scratch = temporary != nullptr ? base + "/" + temporary : "";
        ASSERT_TRUE(MvReplaceFile(path.c_str(), temporary != nullptr ? scratch.c_str() : nullptr,
                                  0640, "new\r\n", 5));
        EXPECT_EQ("new\r\n", mvtest::readFile(path));
        struct stat st {};
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(0640u, st.st_mode & 0777);
        EXPECT_EQ(1, countEntries(base)) << "no temporary is left beside the file";
    }
    EXPECT_TRUE(MvRemoveTree(base.c_str(), 0));
}

TEST(ReplaceFile, FailedWriteLeavesOldFileAndNoLinkIsWrittenThrough) {
    std::string base = mvtest::makeTempDir();
    std::string path = base + "/state";
    std::string scratch = base + "/state.TMP";
    std::string victim = base + "/victim";
    mvtest::writeFile(path, "old\r\n");
    mvtest::writeFile(victim, "untouched");
    // The temporary's name is already taken by a link to victim, so simply opening that name for
    // writing would put the new bytes into victim.
    ASSERT_EQ(symlink(victim.c_str(), scratch.c_str()), 0);

    EXPECT_FALSE(MvReplaceFileWith(
        path.c_str(), scratch.c_str(), 0600,
        [](int fd, void*) -> BOOL {
            // Four bytes are written before the callback fails, so a partial temporary has to be
            // discarded. The error set here must still be the last error after that cleanup.
            MvWriteAll(fd, "half", 4);
            SetLastError(ERROR_DISK_FULL);
            return FALSE;
        },
        nullptr));
    EXPECT_EQ(ERROR_DISK_FULL, GetLastError());
    EXPECT_EQ("old\r\n", mvtest::readFile(path));
    EXPECT_EQ("untouched", mvtest::readFile(victim));
    // access follows links and victim still exists, so a leftover link would be caught here just
    // like a leftover file.
    EXPECT_NE(0, access(scratch.c_str(), F_OK)) << "the temporary is removed";

    // A link left at the temporary name is replaced, not followed.
    ASSERT_EQ(symlink(victim.c_str(), scratch.c_str()), 0);
    ASSERT_TRUE(MvReplaceFile(path.c_str(), scratch.c_str(), 0600, "new", 3));
    EXPECT_EQ("new", mvtest::readFile(path));
    EXPECT_EQ("untouched", mvtest::readFile(victim));

    EXPECT_FALSE(MvReplaceFile((base + "/none/state").c_str(), nullptr, 0600, "x", 1));
    EXPECT_FALSE(MvSyncFolder((base + "/none").c_str()));
    EXPECT_TRUE(MvSyncFolder(base.c_str()));
    EXPECT_TRUE(MvRemoveTree(base.c_str(), 0));
}

TEST(CreateFileWhole, FirstMakerWinsAndNothingStrayIsLeft) {
    std::string base = mvtest::makeTempDir();
    std::string path = base + "/key";
    ASSERT_TRUE(MvCreateFileWhole(path.c_str(), 0600, "first", 5));
    // The second content differs in both text and length, so reading back "first" proves that the
    // losing call changed nothing.
    EXPECT_FALSE(MvCreateFileWhole(path.c_str(), 0600, "second", 6));
    EXPECT_EQ(ERROR_ALREADY_EXISTS, GetLastError());
    EXPECT_EQ("first", mvtest::readFile(path));
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(0600u, st.st_mode & 0777);
    EXPECT_EQ(1, countEntries(base));
    EXPECT_TRUE(MvRemoveTree(base.c_str(), 0));
}

TEST(CopyAll, CopiesFromThePositionToTheEndAcrossBuffers) {
    std::string base = mvtest::makeTempDir();
    std::string text = "head:";
    // Running numbers, unlike one repeated character, make a lost, doubled or swapped block
    // visible in the comparison.
    for (int i = 0; text.size() < 200000; ++i)
        text += std::to_string(i) + ",";
    mvtest::writeFile(base + "/from", text);
    int from = open((base + "/from").c_str(), O_RDONLY | O_CLOEXEC);
    int to = open((base + "/to").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(from, 0);
    ASSERT_GE(to, 0);
    // Skips the five bytes of "head:", so the copy must equal text.substr(5).
    ASSERT_EQ(5, lseek(from, 5, SEEK_SET));
    EXPECT_TRUE(MvCopyAll(from, to));
    close(to);
    EXPECT_EQ(text.substr(5), mvtest::readFile(base + "/to"));
    EXPECT_TRUE(MvCopyAll(from, -1)) << "at the end there is nothing to write";
    // Rewinding gives the copy bytes to write again, so now the bad target descriptor matters.
    ASSERT_EQ(0, lseek(from, 0, SEEK_SET));
    EXPECT_FALSE(MvCopyAll(from, -1));
    EXPECT_EQ(ERROR_INVALID_HANDLE, GetLastError());
    close(from);
    EXPECT_TRUE(MvRemoveTree(base.c_str(), 0));
}

TEST(AllocateFile, BlocksForAMappingOrDiskFull) {
    mvtest::SmallDisk disk(1 << 20);
    if (!disk.mounted())
        GTEST_SKIP() << "no tmpfs can be mounted here (needs root)";
    std::string path = disk.path() + "/mapped";
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    // The length is already 8192 here, so judging by length alone would report success without any
    // blocks behind it.
    ASSERT_EQ(0, ftruncate(fd, 8192)); // a hole of the size asked for
    disk.fill();
    EXPECT_FALSE(MvAllocateFile(fd, 8192));
    EXPECT_EQ(static_cast<DWORD>(ERROR_DISK_FULL), GetLastError());
    disk.release();
    ASSERT_TRUE(MvAllocateFile(fd, 8192));
    struct stat st {};
    ASSERT_EQ(0, fstat(fd, &st));
    EXPECT_EQ(8192, st.st_size);
    // st_blocks counts units of 512 bytes, so 8192 bytes need at least 16 of them.
    EXPECT_GE(st.st_blocks * 512, 8192);
    close(fd);
}
