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

} // namespace
