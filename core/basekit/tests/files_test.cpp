// Temporary files, directory paths and trees, path operations, counts, sizes and times.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include "basekit.h"
#include "testkit/testkit.h"

namespace {

// Gives each test a fresh directory and removes it afterwards. TMPDIR belongs to the whole
// process, so the constructor saves it and the destructor puts it back, whatever the test has set.
class Files : public ::testing::Test {
  protected:
    std::string dir = mvtest::makeTempDir();
    std::string savedTmp;
    Files() {
        const char* t = std::getenv("TMPDIR");
        // An unset and an empty TMPDIR are both saved as "", and the destructor unsets the
        // variable in either case.
        savedTmp = t ? t : "";
    }
    ~Files() override {
        if (savedTmp.empty())
            unsetenv("TMPDIR");
        else
            setenv("TMPDIR", savedTmp.c_str(), 1);
        mvtest::removeTree(dir);
    }
    std::string path(const std::string& name) const { return dir + "/" + name; }
    bool exists(const std::string& p) const {
        struct stat st;
        // The link itself is examined, so a link whose target is gone still counts as existing.
        return lstat(p.c_str(), &st) == 0;
    }
    // Names that begin with a dot are left out, which drops "." and ".." but hides other dot files
    // too.
    int entries(const std::string& p) const {
        int n = 0;
        DIR* d = opendir(p.c_str());
        while (struct dirent* e = readdir(d))
            if (e->d_name[0] != '.')
                ++n;
        closedir(d);
        return n;
    }
};

TEST_F(Files, TempNamesArePrivateUnpredictableFiles) {
    setenv("TMPDIR", dir.c_str(), 1);
    char first[MV_PATH_SIZE], second[MV_PATH_SIZE];
    ASSERT_TRUE(MakeTempFileName("DSNX", first));
    ASSERT_TRUE(MakeTempFileName("DSNX", second));
    EXPECT_STRNE(first, second);
    std::string name = first;
    // Three characters of the prefix are kept: "DSNX" must give a name that starts with "DSN".
    // Searching backwards from position 0 tests for a match at the very start.
    EXPECT_EQ(name.rfind(dir + "/DSN", 0), 0u) << name;
    EXPECT_EQ(name.substr(name.size() - 4), ".TMP");
    struct stat st;
    ASSERT_EQ(stat(first, &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A slash in the prefix would lead into another directory, so it is refused as a bad
    // parameter.
    EXPECT_FALSE(MakeTempFileName("a/b", first));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST_F(Files, OpenTempFileLeavesNoNameBehind) {
    setenv("TMPDIR", dir.c_str(), 1);
    HANDLE h = OpenTempFile("DSN");
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    int fd = BK_FD_FROM_HANDLE(h);
    EXPECT_EQ(write(fd, "data", 4), 4);
    char back[4];
    EXPECT_EQ(pread(fd, back, 4, 0), 4);
    // The file has been written and read back through its descriptor, yet the directory is empty:
    // the name is gone while the open file lives on until it is closed.
    EXPECT_EQ(entries(dir), 0);
    close(fd);
}

TEST_F(Files, CreateEmptyFileTruncates) {
    mvtest::writeFile(path("f"), "old contents");
    ASSERT_TRUE(CreateEmptyFile(path("f").c_str()));
    EXPECT_EQ(mvtest::readFile(path("f")), "");
    // The parent directory is not created on the way; its absence is reported as a missing file.
    EXPECT_FALSE(CreateEmptyFile(path("missing/f").c_str()));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

TEST_F(Files, CreateEmptyFileIsPrivateAndFollowsNoLink) {
    ASSERT_TRUE(CreateEmptyFile(path("new").c_str()));
    struct stat st {};
    ASSERT_EQ(stat(path("new").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // A link planted at the name is refused, and its target left alone.
    mvtest::writeFile(path("target"), "keep");
    ASSERT_EQ(symlink(path("target").c_str(), path("link").c_str()), 0);
    EXPECT_FALSE(CreateEmptyFile(path("link").c_str()));
    EXPECT_EQ(mvtest::readFile(path("target")), "keep");
}

TEST_F(Files, CreateDirectoryPath) {
    // Doubled and trailing slashes add no components, so this makes a, a/b and a/b/c.
    EXPECT_TRUE(CreateDirectoryPath(path("a/b//c/").c_str()));
    EXPECT_TRUE(exists(path("a/b/c")));
    EXPECT_TRUE(CreateDirectoryPath(path("a/b/c").c_str())); // all present
    EXPECT_TRUE(CreateDirectoryPath("/"));
    mvtest::writeFile(path("file"), "x");
    // An existing name is a success when it is a directory; a regular file there makes the call
    // fail, both as the last component and on the way to one.
    EXPECT_FALSE(CreateDirectoryPath(path("file").c_str()));
    EXPECT_FALSE(CreateDirectoryPath(path("file/sub").c_str()));
    EXPECT_NE(GetLastError(), 0u);
}

TEST_F(Files, DeleteTreeNeverFollowsLinksOut) {
    std::string outside = path("outside");
    ASSERT_TRUE(CreateDirectoryPath((outside + "/deep").c_str()));
    mvtest::writeFile(outside + "/precious", "keep me");
    std::string tree = path("tree");
    ASSERT_TRUE(CreateDirectoryPath((tree + "/sub/subsub").c_str()));
    mvtest::writeFile(tree + "/sub/subsub/f", "x");
    mvtest::writeFile(tree + "/g", "x");
    // The tree gets a link to a directory and a link to a file. Both must be removed as links;
    // going through either would destroy what lies outside.
    ASSERT_EQ(symlink(outside.c_str(), (tree + "/dirlink").c_str()), 0);
    ASSERT_EQ(symlink((outside + "/precious").c_str(), (tree + "/sub/filelink").c_str()), 0);

    ASSERT_TRUE(DeleteDirectoryTree(tree.c_str()));
    EXPECT_FALSE(exists(tree));
    EXPECT_EQ(mvtest::readFile(outside + "/precious"), "keep me");
    EXPECT_TRUE(exists(outside + "/deep"));

    // The tree named by a link is not entered either.
    ASSERT_EQ(symlink(outside.c_str(), path("treelink").c_str()), 0);
    // A link given as the root is refused outright, so the result is failure and the target keeps
    // its contents.
    EXPECT_FALSE(DeleteDirectoryTree(path("treelink").c_str()));
    EXPECT_EQ(mvtest::readFile(outside + "/precious"), "keep me");
}

TEST_F(Files, DeleteTreeKeepsDotNamesAndFailsOnThem) {
    std::string tree = path("tree");
    ASSERT_TRUE(CreateDirectoryPath((tree + "/sub").c_str()));
    mvtest::writeFile(tree + "/.keep", "");
    mvtest::writeFile(tree + "/sub/x", "");
    // Failure does not mean that nothing was deleted: sub and its file are gone, while .keep stays
    // and holds the top directory in place.
    EXPECT_FALSE(DeleteDirectoryTree(tree.c_str()));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DIR_NOT_EMPTY));
    EXPECT_TRUE(exists(tree + "/.keep"));
    EXPECT_FALSE(exists(tree + "/sub"));
    EXPECT_FALSE(DeleteDirectoryTree(path("missing").c_str()));
}

TEST(PathOps, ExtensionsAndComponents) {
    struct Ext {
        const char* name;
        const char* ext;
    } exts[] = {{"msg.RCP", "RCP"}, {".hidden", ""},        {"a.b.c", "c"},
                {"dir.d/file", ""}, {"dir/f.x.MSG", "MSG"}, {"", ""}};
    // A dot counts neither at the start of a name (".hidden") nor in a directory part
    // ("dir.d/file"). Without an extension the result is an empty string, not null.
    for (const auto& e : exts)
        EXPECT_STREQ(FindFileExtension(e.name), e.ext) << e.name;

    struct Replace {
        const char* path;
        const char* ext;
        DWORD size;
        const char* out;
    } replaces[] = {
        {"spool/0001.RCO", "RCP", 64, "spool/0001.RCP"},
        {"spool/0001.RCO", ".RCP", 64, "spool/0001.RCP"},
        {"spool/0001", "MSG", 64, "spool/0001.MSG"},
        {"spool/0001.", "MSG", 64, "spool/0001.MSG"},
        {"spool/0001.RCO", "RCP", 14, "spool/0001.RC"},
    };
    // The extension may come with or without its dot. In the last case a size of 14 leaves room
    // for the 13 characters of "spool/0001.RC" and the null, so the result is cut rather than
    // refused.
    for (const auto& r : replaces) {
        char buffer[64];
        std::strcpy(buffer, r.path);
        ReplaceFileExtension(buffer, r.size, r.ext);
        EXPECT_STREQ(buffer, r.out) << r.path << " " << r.ext;
    }

    char p[32] = "/var/spool/x.MSG";
    // The trailing slash is kept, so a name can be appended directly; a path without a slash
    // becomes empty.
    StripFileName(p);
    EXPECT_STREQ(p, "/var/spool/");
    char bare[8] = "name";
    StripFileName(bare);
    EXPECT_STREQ(bare, "");

    char joined[16] = "dir";
    AppendPathComponent("file", joined, sizeof joined);
    EXPECT_STREQ(joined, "dir/file");
    char slash[16] = "dir/";
    AppendPathComponent("file", slash, sizeof slash);
    EXPECT_STREQ(slash, "dir/file");
    char empty[16] = "";
    AppendPathComponent("file", empty, sizeof empty);
    EXPECT_STREQ(empty, "file");
    char tight[8] = "dir";
    // Eight bytes hold "dir/", three characters of the name and the null, so the name is cut to
    // "lon".
    AppendPathComponent("longname", tight, sizeof tight);
    EXPECT_STREQ(tight, "dir/lon");
}

TEST_F(Files, CountsSizesAndTimes) {
    EXPECT_EQ(CountMatchingFiles(dir.c_str(), "*"), 2u); // "." and ".."
    mvtest::writeFile(path("a.MSG"), "12345");
    mvtest::writeFile(path("b.msg"), "");
    mvtest::writeFile(path("c.RCP"), "");
    // The pattern ignores case: it matches both a.MSG and b.msg.
    EXPECT_EQ(CountMatchingFiles(dir.c_str(), "*.msg"), 2u);
    // A null pattern counts everything: three files plus the two dot entries.
    EXPECT_EQ(CountMatchingFiles(dir.c_str(), nullptr), 5u);
    EXPECT_EQ(CountMatchingFiles(path("missing").c_str(), "*"), 0u);

    // Starts as nonzero so that the check below proves the high word was written.
    DWORD high = 7;
    EXPECT_EQ(GetFileSizeByName(path("a.MSG").c_str(), &high), 5u);
    EXPECT_EQ(high, 0u);
    // A low word of 0xFFFFFFFF can be a real size as well as the failure value, so the last error
    // must be zero on success to tell them apart.
    EXPECT_EQ(GetLastError(), 0u);
    EXPECT_EQ(GetFileSizeByName(path("missing").c_str(), nullptr), 0xFFFFFFFFu);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));

    struct utimbuf times = {86400, 86400};
    ASSERT_EQ(utime(path("a.MSG").c_str(), &times), 0);
    const char* savedTz = std::getenv("TZ");
    std::string saved = savedTz ? savedTz : "";
    // The write time is in seconds since 1970 in UTC, so the same file must give 86400 in zones
    // west and east of it.
    for (const char* tz : {"UTC", "America/New_York", "Asia/Kolkata"}) {
        setenv("TZ", tz, 1);
        // Makes the C library take up the changed TZ at once; the same is needed after the
        // variable is restored below, for the tests that follow in this process.
        tzset();
        DWORD seconds = 0;
        ASSERT_TRUE(GetFileWriteTime(path("a.MSG").c_str(), &seconds));
        EXPECT_EQ(seconds, 86400u) << tz;
    }
    if (savedTz)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
    DWORD seconds = 0;
    EXPECT_FALSE(GetFileWriteTime(path("missing").c_str(), &seconds));
    EXPECT_FALSE(GetFileWriteTime(nullptr, &seconds));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST(FileTime, ConvertsWithinThe32BitRange) {
    // The tick count that must convert to 0 seconds. A FILETIME tick is 100 ns, so 10000000 ticks
    // make one second.
    constexpr uint64_t kEpoch = 116444736000000000ull;
    struct Case {
        uint64_t ticks;
        BOOL ok;
        DWORD seconds;
    } cases[] = {
        {kEpoch, TRUE, 0},
        {kEpoch + 86400ull * 10000000, TRUE, 86400},
        {kEpoch + 0xFFFFFFFFull * 10000000 + 9999999, TRUE, 0xFFFFFFFFu},
        {kEpoch + 0x100000000ull * 10000000, FALSE, 0},
        {kEpoch - 1, FALSE, 0},
    };
    // Part seconds are dropped: 9999999 ticks past second 0xFFFFFFFF still fit, and one tick more
    // no longer does. A time one tick before the epoch is refused instead of wrapping round.
    for (const auto& c : cases) {
        // The low word comes first in the structure; the cast keeps the lower 32 bits and the
        // shift supplies the upper ones.
        FILETIME ft = {static_cast<DWORD>(c.ticks), static_cast<DWORD>(c.ticks >> 32)};
        // A preset that matches no expected value, so a call that succeeds without storing its
        // result is caught.
        DWORD seconds = 12345;
        EXPECT_EQ(FileTimeToTimeT(&ft, &seconds), c.ok) << c.ticks;
        if (c.ok)
            EXPECT_EQ(seconds, c.seconds);
        else
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    }
    EXPECT_FALSE(FileTimeToTimeT(nullptr, nullptr));
}

} // namespace
