// The one spool copy: a new file made through a private name, never over a
// file or through a link, published without replacing, nothing left behind.
#include <cerrno>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "testkit/testkit.h"
#include "postkit_spool.h"

namespace {

TEST(SpoolCopy, CasesTable) {
    mvtest::TempRoot root;
    const std::string dir = root.path() + "/copies";
    ASSERT_EQ(0, mkdir(dir.c_str(), 0700));
    const std::string source = dir + "/source.MSG";
    mvtest::writeFile(source, "Subject: s\r\n\r\nbody\r\n");
    const std::string prefix = "Return-path: <a@b.test>\r\n";

    struct Case {
        const char* name;
        const char* source;      // "" for the source above
        const char* existing;    // made at target before the copy ("" none)
        bool temporaryIsLink;    // the temporary name is a planted link
        DWORD error;             // 0 for success
        const char* targetAfter; // what the target holds afterwards
    } cases[] = {
        {"copied with its prefix", "", "", false, 0,
         "Return-path: <a@b.test>\r\nSubject: s\r\n\r\nbody\r\n"},
        {"target taken", "", "older", false, ERROR_ALREADY_EXISTS, "older"},
        {"planted link", "", "", true, ERROR_ALREADY_EXISTS, ""},
        {"no source", "/missing.MSG", "", false, ERROR_FILE_NOT_FOUND, ""},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string temporary = dir + "/c" + std::to_string(n) + ".TMP";
        std::string target = dir + "/c" + std::to_string(n) + ".MSG";
        std::string victim = dir + "/victim" + std::to_string(n++);
        if (*c.existing != '\0')
            mvtest::writeFile(target, c.existing);
        if (c.temporaryIsLink) {
            mvtest::writeFile(victim, "untouched");
            ASSERT_EQ(0, symlink(victim.c_str(), temporary.c_str()));
        }
        std::string from = *c.source != '\0' ? dir + c.source : source;
        BOOL ok = SpoolCopyFile(from.c_str(), temporary.c_str(), target.c_str(), prefix.data(),
                                prefix.size(), SPOOL_COPY_SYNC_FOLDER);
        if (c.error == 0) {
            EXPECT_TRUE(ok);
        } else {
            EXPECT_FALSE(ok);
            DWORD error = GetLastError();
            // A taken name reads as either "exists" code, as SpoolPublishFile's do.
            if (c.error == ERROR_ALREADY_EXISTS && error == ERROR_FILE_EXISTS)
                error = ERROR_ALREADY_EXISTS;
            EXPECT_EQ(c.error, error);
        }
        EXPECT_EQ(c.targetAfter, mvtest::readFile(target));
        struct stat st {};
        if (c.temporaryIsLink) {
            EXPECT_EQ("untouched", mvtest::readFile(victim));
            EXPECT_EQ(0, lstat(temporary.c_str(), &st)); // the planted link is not ours to remove
        } else {
            EXPECT_NE(0, lstat(temporary.c_str(), &st)) << "a temporary was left";
        }
        if (ok) {
            ASSERT_EQ(0, stat(target.c_str(), &st));
            EXPECT_EQ(0600u, st.st_mode & 0777);
        }
    }
}

// Writing over a spare: the copy alone is left, cut to its length, and a
// file another name or owner could read is never written to.
TEST(SpoolCopy, ReuseWritesOverOnlyAPrivateFileOfOneLink) {
    mvtest::TempRoot root;
    const std::string dir = root.path() + "/reuse";
    ASSERT_EQ(0, mkdir(dir.c_str(), 0700));
    const std::string source = dir + "/source.MSG";
    mvtest::writeFile(source, "short\r\n");
    const std::string older(10000, 'o'); // longer than the copy: its tail must go
    struct Case {
        const char* name;
        bool linked; // the spare has a second name
        mode_t mode; // the spare's mode
        bool reused;
    } cases[] = {
        {"a private spare", false, 0600, true},
        {"a second link", true, 0600, false},
        {"readable by others", false, 0644, false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string spare = dir + "/s" + std::to_string(n) + ".SPR";
        std::string other = dir + "/other" + std::to_string(n);
        std::string target = dir + "/c" + std::to_string(n++) + ".MSG";
        mvtest::writeFile(spare, older);
        ASSERT_EQ(0, chmod(spare.c_str(), c.mode));
        if (c.linked) {
            ASSERT_EQ(0, link(spare.c_str(), other.c_str()));
        }
        struct stat before {};
        ASSERT_EQ(0, stat(spare.c_str(), &before));
        BOOL ok = SpoolCopyFile(source.c_str(), spare.c_str(), target.c_str(), "R: x\r\n", 6,
                                SPOOL_COPY_REUSE);
        EXPECT_EQ(c.reused, ok != FALSE);
        struct stat st {};
        if (c.reused) {
            EXPECT_EQ("R: x\r\nshort\r\n", mvtest::readFile(target));
            ASSERT_EQ(0, stat(target.c_str(), &st));
            EXPECT_EQ(before.st_ino, st.st_ino) << "the spare's inode goes round";
            EXPECT_NE(0, lstat(spare.c_str(), &st));
        } else {
            EXPECT_EQ(ERROR_ALREADY_EXISTS, GetLastError());
            EXPECT_EQ(older, mvtest::readFile(spare)) << "left as it was";
            EXPECT_NE(0, lstat(target.c_str(), &st));
        }
    }
}

} // namespace
