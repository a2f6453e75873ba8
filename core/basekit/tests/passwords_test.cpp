// The stored password forms: sealed under the installation key, and hashed.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "basekit.h"
#include "testkit/testkit.h"

namespace {

// Exercises both stored password forms through their public calls: a reversible one that is sealed
// and opened, and a one-way one that is salted, hashed and verified. The reversible tests begin
// with a TempRoot, because the sealing key lives in keys/password.key under the current root and
// is made by the first seal that finds none. Sealed text opens again only under the root that
// sealed it. Failures are judged by the return value, the last error and what is left in the
// output buffer.
std::string scramble(const char* password) {
    std::vector<char> out(BK_SCRAMBLED_PASSWORD_SIZE(std::strlen(password)));
    EXPECT_TRUE(ScramblePassword(password, out.data(), static_cast<DWORD>(out.size())));
    return out.data();
}

TEST(ReversibleForm, SealsDifferentlyEachTimeAndOpensBack) {
    mvtest::TempRoot root;
    for (const char* password : {"", "s3cret", "pässwörd with blanks", "a\"b\\c"}) {
        std::string first = scramble(password);
        std::string second = scramble(password);
        // Sealing one password twice gives two texts, so stored forms cannot be compared to see
        // whether passwords match; they have to be opened.
        EXPECT_NE(first, second);
        EXPECT_EQ(first[0], '0');
        // The size macro counts the terminating NUL and must be exact, the empty password
        // included.
        EXPECT_EQ(first.size() + 1, BK_SCRAMBLED_PASSWORD_SIZE(std::strlen(password)));
        // Searching for an empty string succeeds at position 0, so the empty password has to skip
        // this check.
        if (*password) {
            EXPECT_EQ(first.find(password), std::string::npos);
        }
        for (const std::string& stored : {first, second}) {
            char out[64];
            ASSERT_TRUE(UnscramblePassword(stored.c_str(), out, sizeof out)) << password;
            EXPECT_STREQ(out, password);
        }
    }
    // No test code made this file, so the seals above did; the mask drops the file type bits and
    // leaves owner read and write.
    struct stat st;
    ASSERT_EQ(stat((root.path() + "/keys/password.key").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(ReversibleForm, RefusesWhatItCannotOpen) {
    mvtest::TempRoot root;
    std::string stored = scramble("password");
    char out[16];
    // Each case pairs a text with the output size claimed for it and the error expected.
    struct Case {
        std::string text;
        DWORD size;
        DWORD error;
    } cases[] = {
        {"1" + stored.substr(1), sizeof out, ERROR_INVALID_PASSWORDNAME},
        {"", sizeof out, ERROR_INVALID_PASSWORDNAME},
        {"0" + std::string(8, 'A'), sizeof out, ERROR_INVALID_PASSWORDNAME}, // too short
        {"0abc!", sizeof out, ERROR_INVALID_PASSWORDNAME},                   // does not decode
        {"0!", sizeof out, ERROR_INVALID_PASSWORDNAME},
        {stored, 8, ERROR_MORE_DATA}, // one byte short of "password" and its NUL
    };
    // Picks a letter sure to differ from the one there, so the length and leading '0' stay right
    // and only the sealed content is wrong.
    std::string tampered = stored;
    tampered[10] = tampered[10] == 'A' ? 'B' : 'A';
    for (auto& c : cases) {
        // The filler shows that a refused call itself empties the output, not that it was empty
        // before.
        std::memset(out, 'x', sizeof out);
        SetLastError(0);
        EXPECT_FALSE(UnscramblePassword(c.text.c_str(), out, c.size)) << c.text;
        EXPECT_EQ(GetLastError(), c.error) << c.text;
        EXPECT_EQ(out[0], '\0');
    }
    EXPECT_FALSE(UnscramblePassword(tampered.c_str(), out, sizeof out));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PASSWORDNAME));
    // Nine bytes are just enough for the eight characters of "password" and the NUL; the case with
    // 8 above fails.
    EXPECT_TRUE(UnscramblePassword(stored.c_str(), out, 9));

    // Too small an output for the sealed text.
    char small[BK_SCRAMBLED_PASSWORD_SIZE(8) - 1];
    EXPECT_FALSE(ScramblePassword("password", small, sizeof small));
    EXPECT_EQ(small[0], '\0');
}

TEST(ReversibleForm, AnotherInstallationCannotOpenIt) {
    std::string stored;
    {
        // The inner scope ends the first root before the second begins, so the text outlives the
        // key it was sealed under.
        mvtest::TempRoot first;
        stored = scramble("password");
    }
    mvtest::TempRoot second;
    char out[32];
    EXPECT_FALSE(UnscramblePassword(stored.c_str(), out, sizeof out));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PASSWORDNAME));
}

TEST(ReversibleForm, APlantedKeyIsRefused) {
    // A key file or key folder someone else owns (or, for a user who cannot
    // give files away, that the group may write) could be a key they know.
    for (bool folder : {false, true}) {
        SCOPED_TRACE(folder ? "folder" : "file");
        mvtest::TempRoot root;
        std::string keys = root.path() + "/keys";
        // Folder and key must exist before the first seal, or ScramblePassword would make its own
        // and have nothing to refuse.
        ASSERT_EQ(mkdir(keys.c_str(), 0700), 0);
        mvtest::writeFile(keys + "/password.key", std::string(32, 'k'));
        std::string planted = folder ? keys : keys + "/password.key";
        // Gives the file the mode a genuine key has, leaving the change below as the only thing
        // wrong.
        ASSERT_EQ(chmod((keys + "/password.key").c_str(), 0600), 0);
        // Root can give the file or folder to another owner; other users cannot, so they add group
        // write instead.
        if (geteuid() == 0)
            ASSERT_EQ(chown(planted.c_str(), 12345, 12345), 0);
        else
            ASSERT_EQ(chmod(planted.c_str(), folder ? 0770 : 0660), 0);
        char out[128];
        EXPECT_FALSE(ScramblePassword("secret", out, sizeof out));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    }
}

// Children block reading the gate pipe until its last write end closes, then all seal at once with
// no key on disk yet. The parent opens every result with the key that remains, so a child that
// sealed under a key of its own would show up.
TEST(ReversibleForm, ProcessesMakingTheKeyAtOnceAgreeOnIt) {
    mvtest::TempRoot root;
    constexpr int kChildren = 6;
    int gate[2], results[2];
    ASSERT_EQ(pipe(gate), 0);
    ASSERT_EQ(pipe(results), 0);
    std::vector<pid_t> children;
    for (int i = 0; i < kChildren; ++i) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // The child inherits this write end; while any copy stays open, the read below never
            // sees end of file.
            close(gate[1]);
            char go;
            (void)!read(gate[0], &go, 1); // all start when the gate closes
            char out[BK_SCRAMBLED_PASSWORD_SIZE(6)];
            bool ok = ScramblePassword("shared", out, sizeof out);
            // A failed seal is sent as "!", which the parent cannot open. The whole line goes out
            // in one short write, so lines from different children do not mix in the pipe.
            std::string line = (ok ? std::string(out) : std::string("!")) + "\n";
            (void)!write(results[1], line.data(), line.size());
            // Ends the child here, without the exit handlers and buffered output it inherited from
            // the test program.
            _exit(0);
        }
        children.push_back(pid);
    }
    close(gate[0]);
    // Closing the parent's write end is what releases the children.
    close(gate[1]);
    // Without this the read loop below would wait for ever, since the parent itself would still
    // count as a writer.
    close(results[1]);
    for (pid_t pid : children) {
        int status = 0;
        waitpid(pid, &status, 0);
    }
    std::string all;
    char buffer[512];
    for (ssize_t n; (n = read(results[0], buffer, sizeof buffer)) > 0;)
        all.append(buffer, static_cast<size_t>(n));
    close(results[0]);
    // Counts the lines, so a child that died without writing fails the test too.
    int opened = 0;
    for (size_t start = 0, end; (end = all.find('\n', start)) != std::string::npos;
         start = end + 1) {
        std::string stored = all.substr(start, end - start);
        char out[16];
        ASSERT_TRUE(UnscramblePassword(stored.c_str(), out, sizeof out)) << stored;
        EXPECT_STREQ(out, "shared");
        ++opened;
    }
    EXPECT_EQ(opened, kChildren);
}

TEST(OneWayForm, SaltedHashVerifiesOnlyItsPassword) {
    char first[BK_ONE_WAY_SECRET_SIZE], second[BK_ONE_WAY_SECRET_SIZE];
    ASSERT_TRUE(ScrambleSecretOneWay("letmein", first, sizeof first));
    ASSERT_TRUE(ScrambleSecretOneWay("letmein", second, sizeof second));
    // The salt makes the two stored texts differ, yet each verifies on its own.
    EXPECT_STRNE(first, second);
    EXPECT_EQ(std::string(first).find("letmein"), std::string::npos);
    EXPECT_TRUE(VerifySecretOneWay("letmein", first));
    EXPECT_TRUE(VerifySecretOneWay("letmein", second));
    EXPECT_FALSE(VerifySecretOneWay("letmeout", first));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PASSWORD));
    EXPECT_FALSE(VerifySecretOneWay("", first));
    // Text that is not a stored form gives a different error from a wrong password, so callers can
    // tell the two apart.
    EXPECT_FALSE(VerifySecretOneWay("letmein", "bGV0bWVpbg=="));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PASSWORDNAME));
}

TEST(OneWayForm, LimitsAndTheEmptyPassword) {
    char out[BK_ONE_WAY_SECRET_SIZE];
    std::string longest(BK_MAX_ONE_WAY_PASSWORD, 'p');
    ASSERT_TRUE(ScrambleSecretOneWay(longest.c_str(), out, sizeof out));
    EXPECT_TRUE(VerifySecretOneWay(longest.c_str(), out));

    std::memset(out, 'x', sizeof out);
    std::string tooLong(BK_MAX_ONE_WAY_PASSWORD + 1, 'p');
    // A password over the limit is refused before the output is touched, unlike a short buffer
    // below, which is emptied.
    EXPECT_FALSE(ScrambleSecretOneWay(tooLong.c_str(), out, sizeof out));
    EXPECT_EQ(out[0], 'x'); // untouched

    char small[16];
    EXPECT_FALSE(ScrambleSecretOneWay("letmein", small, sizeof small));
    EXPECT_EQ(small[0], '\0');

    // The empty password succeeds but is stored as an empty string, with no salt or hash.
    ASSERT_TRUE(ScrambleSecretOneWay("", out, sizeof out));
    EXPECT_STREQ(out, "");
    EXPECT_FALSE(VerifySecretOneWay("", out)); // an empty stored form admits nobody
    EXPECT_FALSE(VerifySecretOneWay("anything", out));
}

} // namespace
