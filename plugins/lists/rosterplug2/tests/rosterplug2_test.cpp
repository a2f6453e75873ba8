// The text-file membership plug-in through the mail-list manager.
#include <csignal>
#include <fcntl.h>
#include <functional>
#include <sys/stat.h>
#include <thread>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "basekit.h"
#include "testkit/rosterhub_fixture.h"

namespace {

// Drives the text-file member list through the mail-list manager's C calls and compares both the
// answers and the bytes of the member file. A typical test writes the file with listWithFile,
// opens the list, changes it, closes it and reads the file back. Changes reach the file when the
// list is closed, so handles sit in inner blocks that end before readFile. The later tests cover
// locking between handles, threads and processes, using the holder program and its exit codes, and
// then file ownership and the plug-in's settings.
class TextListTest : public RosterhubTest {
  protected:
    Plugins plugins() const override { return {{"Rosterplug2", ""}}; }

    void SetUp() override {
        RosterhubTest::SetUp();
        createDomain("example.org");
    }
    // For "staff" in "example.org" this gives <spool>/lists/~example.org/staff-request; with no
    // domain the "~" level is left out.
    std::string requestDir(const std::string& list, const std::string& domain = "") const {
        return spool() + "/lists/" + (domain.empty() ? "" : "~" + domain + "/") + list + "-request";
    }
    // Creates a list whose member file holds the given text.
    std::string listWithFile(const char* name, const std::string& text) {
        createList(name);
        std::string dir = requestDir(name);
        // A check that only records the failure is needed here: the ASSERT macros return without a
        // value, which a function returning a string can't do.
        EXPECT_TRUE(MvMakeDirs(dir.c_str(), 0755));
        // This is the name the plug-in uses when the list has no "File" setting, so the tests
        // built on this helper need none.
        std::string path = dir + "/" + name + ".txt";
        mvtest::writeFile(path, text);
        return path;
    }
    // Answers a failure as text such as "<error 487>", so that one string comparison covers both
    // the name and the error code.
    static std::string fullName(MailingListHandle* list, const char* address) {
        char buffer[256] = "";
        DWORD length = sizeof buffer;
        DWORD type = 0;
        if (!GetMailingListMemberProperty(list, address, &type, "FullName", buffer, &length))
            return "<error " + std::to_string(GetLastError()) + ">";
        EXPECT_EQ(REG_SZ, type);
        return buffer;
    }
    // A size of 0 means "work it out": "abc" is passed with 4 bytes, its terminator included. A
    // test that passes 3 hands over the same text without the terminator.
    static DWORD setFullName(MailingListHandle* list, const char* address, const std::string& name,
                             DWORD size = 0, DWORD type = REG_SZ,
                             const char* property = "FullName") {
        if (size == 0)
            size = static_cast<DWORD>(name.size() + 1);
        if (SetMailingListMemberProperty(list, address, type, property, name.c_str(), size))
            return ERROR_SUCCESS;
        // The last error is read only after a failed call, since a successful one need not reset
        // it.
        return GetLastError();
    }
};

TEST_F(TextListTest, ReadsOneMemberPerLine) {
    // The text mixes bare LF, CRLF, a blank line, a comment with no address, the angle-bracket
    // form, a stray CR inside an address and a last line without an end. Four of the lines give a
    // member.
    std::string path = listWithFile("three", "a@example.org\n"
                                             "\n"
                                             "b@example.org (Sales desk)\r\n"
                                             "(only a comment)\n"
                                             "John Smith <John@X.ORG>\n"
                                             "c@exa\rmple.org");
    ListPtr list = open("three");
    EXPECT_EQ(
        (std::vector<std::string>{"a@example.org", "b@example.org", "John@x.org", "c@example.org"}),
        members(list.get()));
    // Lookups ignore case in the local part as well as in the domain.
    EXPECT_EQ("Sales desk", fullName(list.get(), "B@Example.org"));
    EXPECT_EQ("John Smith", fullName(list.get(), "john@x.org"));
    EXPECT_EQ("", fullName(list.get(), "a@example.org"));
    // 487 is ERROR_INVALID_ADDRESS, the answer for an address that isn't a member; a member
    // without a name gives an empty text instead.
    EXPECT_EQ("<error 487>", fullName(list.get(), "nobody@example.org"));

    // Any change rewrites the file in the writer's form.
    ASSERT_TRUE(RemoveMailingListMember(list.get(), "A@EXAMPLE.ORG"));
    // release() gives up ownership first, so that the ListPtr doesn't close the handle a second
    // time. Closing by hand makes the result of the write available.
    ASSERT_TRUE(CloseMailingList(list.release())) << GetLastError();
    // Lines of untouched members are rewritten too: the angle-bracket name moves into parentheses,
    // line ends become CRLF, and blank and comment-only lines are gone.
    EXPECT_EQ("b@example.org (Sales desk)\r\n"
              "John@x.org (John Smith)\r\n"
              "c@example.org\r\n",
              mvtest::readFile(path));
}

// Every line reads as the address parser reads it, the writer's plain form
// (taken without the parser) and its near misses alike.
TEST_F(TextListTest, LinesReadAsTheAddressParserReadsThem) {
    // 250 letters plus "@example.org" make 262 characters, past the 260 that an add accepts, while
    // "@e.org" makes 256. The names of 128 and 129 characters lie on either side of the longest
    // name that can be set.
    const std::string longLocal(250, 'l'), longName(128, 'n');
    const std::vector<std::string> lines = {
        "plain@example.org",
        "Mixed.Case+tag@Sub.EXAMPLE.org (Full Name)",
        "dash-under_score@x-y.example (Ann \xc3\xa9 O'Neil)",
        "empty@example.org ()",
        "spaced@example.org ( padded )",
        "two@example.org  (two blanks)",
        "trailing@example.org (name) ",
        "glued@example.org(name)",
        "nested@example.org (a (b) c)",
        "escaped@example.org (a \\) b)",
        "comma@example.org (Smith, Ann)",
        "quote@example.org (say \"hi\")",
        "twice@example.org (one) (two)",
        ".lead@example.org",
        "trail.@example.org",
        "dou..ble@example.org",
        "dot@example.org.",
        "dot@.example.org",
        "dot@exa..mple.org",
        "bang!@example.org",
        "tab@example.org\t(name)",
        longLocal + "@example.org",
        longLocal + "@e.org",
        "name@example.org (" + longName + ")",
        "name2@example.org (" + longName + "x)",
        "@example.org",
        "nodomain@",
    };
    std::string text;
    for (const std::string& line : lines)
        text += line + "\r\n";
    listWithFile("parsed", text);
    ListPtr list = open("parsed");
    std::vector<std::string> expected;
    // The expected members are computed with the parser itself, so the table needs no hand-written
    // results. A line from which the parser gets no address must give no member either.
    for (const std::string& line : lines) {
        char address[MV_PATH_SIZE] = "";
        char name[MV_FULL_NAME_SIZE] = "";
        ParseFirstAddress(line.c_str(), address, sizeof address, name, sizeof name);
        if (address[0] != '\0')
            expected.push_back(std::string(address) + " / " + name);
    }
    std::vector<std::string> read;
    // The name is looked up by address, so a repeated address in the table would make it unclear
    // which line a name came from.
    for (const std::string& member : members(list.get()))
        read.push_back(member + " / " + fullName(list.get(), member.c_str()));
    // The vectors are compared whole, so a missing, extra or reordered member fails as well as a
    // misread one.
    EXPECT_EQ(expected, read);
}

TEST_F(TextListTest, AnUnchangedListLeavesTheFileByteForByte) {
    // The duplicate, the blank line, the odd spacing, the "\n\r" and the unfinished comment would
    // all change in a rewrite, so equal bytes at the end show that none took place.
    const std::string text = "x@y.z\r\nx@y.z\r\n\r\n  Odd   Spacing <q@r.s>\n\r(comment)";
    std::string path = listWithFile("same", text);
    {
        ListPtr list = open("same");
        EXPECT_EQ(3u, members(list.get()).size());
        EXPECT_TRUE(IsMailingListMember(list.get(), "Q@R.S"));
        // A refused add or remove must not mark the list as changed, or closing it would rewrite
        // the file.
        EXPECT_FALSE(AddMailingListMember(list.get(), "X@Y.Z"));
        EXPECT_FALSE(RemoveMailingListMember(list.get(), "nobody@y.z"));
    }
    EXPECT_EQ(text, mvtest::readFile(path));
}

TEST_F(TextListTest, AddedMembersLandWithCrlfAndMatchWithoutCase) {
    createList("staff", 2, "example.org");
    {
        ListPtr list = open("staff", "example.org");
        ASSERT_TRUE(AddMailingListMember(list.get(), "Foo@Example.com")) << GetLastError();
    }
    std::string path = requestDir("staff", "example.org") + "/staff.txt";
    // The address is stored with the capitals it was added with; only the comparison ignores case.
    // The file didn't exist before the add.
    EXPECT_EQ("Foo@Example.com\r\n", mvtest::readFile(path));
    // A fresh handle has to get the member from the file, not from what the first one held in
    // memory.
    ListPtr list = open("staff", "example.org");
    EXPECT_TRUE(IsMailingListMember(list.get(), "foo@example.com"));
    EXPECT_FALSE(AddMailingListMember(list.get(), "foo@example.com"));
    EXPECT_EQ(static_cast<DWORD>(ERROR_ALREADY_EXISTS), GetLastError());
    EXPECT_FALSE(IsMailingListMember(list.get(), "bar@example.com"));
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), GetLastError());
}

TEST_F(TextListTest, AddressesThatWouldBreakTheFileAreRefused) {
    std::string path = listWithFile("checked", "kept@example.org\r\n");
    const std::string longest = std::string(248, 'l') + "@example.org"; // 260 characters
    {
        ListPtr list = open("checked");
        // A line break inside an address would turn one member into two lines of the file, and
        // even a trailing CR is refused. "l" + longest has 261 characters, one too many, and the
        // last row differs from an existing member only in case.
        struct Case {
            std::string address;
            DWORD error;
        } cases[] = {
            {"a@example.org\r\nevil@example.org", ERROR_INVALID_PARAMETER},
            {"a@example.org\nevil@example.org", ERROR_INVALID_PARAMETER},
            {"a@example.org\r", ERROR_INVALID_PARAMETER},
            {"l" + longest, ERROR_BUFFER_OVERFLOW},
            {"KEPT@example.org", ERROR_ALREADY_EXISTS},
        };
        for (const Case& c : cases) {
            EXPECT_FALSE(AddMailingListMember(list.get(), c.address.c_str())) << c.address;
            EXPECT_EQ(c.error, GetLastError()) << c.address;
        }
        // Exactly 260 characters is still accepted, which fixes the limit from both sides.
        ASSERT_TRUE(AddMailingListMember(list.get(), longest.c_str()));
    }
    // Only the one accepted address was appended; the refused ones left nothing behind.
    EXPECT_EQ("kept@example.org\r\n" + longest + "\r\n", mvtest::readFile(path));
}

TEST_F(TextListTest, FullNamesSurviveARewrite) {
    std::string path = listWithFile("names", "a@example.org\r\nb@example.org\r\n");
    // Parentheses delimit the name in the file and the backslash escapes them, so a name holding
    // all three tests the escaping.
    const std::string tricky = "Smith (Sales) \\ Desk";
    {
        ListPtr list = open("names");
        EXPECT_EQ(ERROR_SUCCESS, setFullName(list.get(), "A@example.org", tricky));
        EXPECT_EQ(ERROR_SUCCESS, setFullName(list.get(), "b@example.org", std::string(128, 'n')));
        // Each row breaks one rule: a name of 129 characters, a line break, a size that leaves out
        // the terminator, a type other than text, an unknown property and an address that isn't a
        // member.
        struct Case {
            const char* address;
            std::string name;
            DWORD size;
            DWORD type;
            const char* property;
            DWORD error;
        } cases[] = {
            {"b@example.org", std::string(129, 'n'), 0, REG_SZ, "FullName", ERROR_BUFFER_OVERFLOW},
            {"b@example.org", "x\r\ny@example.org", 0, REG_SZ, "FullName", ERROR_INVALID_PARAMETER},
            {"b@example.org", "abc", 3, REG_SZ, "FullName", ERROR_INVALID_PARAMETER},
            {"b@example.org", "abc", 0, REG_DWORD, "FullName", ERROR_NOT_SUPPORTED},
            {"b@example.org", "abc", 0, REG_SZ, "Nickname", ERROR_NOT_SUPPORTED},
            {"z@example.org", "abc", 0, REG_SZ, "fullname", ERROR_INVALID_ADDRESS},
        };
        for (const Case& c : cases)
            EXPECT_EQ(c.error,
                      setFullName(list.get(), c.address, c.name, c.size, c.type, c.property))
                << c.name;
        // Four bytes can't hold the 20 characters of the name. The call must fail and put the
        // needed size, 21 with the terminator, into length.
        char small[4];
        DWORD length = sizeof small;
        EXPECT_FALSE(GetMailingListMemberProperty(list.get(), "a@example.org", nullptr, "FullName",
                                                  small, &length));
        EXPECT_EQ(static_cast<DWORD>(ERROR_MORE_DATA), GetLastError());
        EXPECT_EQ(tricky.size() + 1, length);
    }
    // Each parenthesis and backslash inside the name gains a backslash. The second name is still
    // the 128 letters set first, so the refused calls changed nothing.
    EXPECT_EQ("a@example.org (Smith \\(Sales\\) \\\\ Desk)\r\nb@example.org (" +
                  std::string(128, 'n') + ")\r\n",
              mvtest::readFile(path));
    // Reading the file back removes the escapes again, and the inner parentheses neither cut the
    // name short nor add a member.
    ListPtr list = open("names");
    EXPECT_EQ(tricky, fullName(list.get(), "a@example.org"));
    EXPECT_EQ(std::string(128, 'n'), fullName(list.get(), "b@example.org"));
    EXPECT_EQ(2u, members(list.get()).size());
}

TEST_F(TextListTest, AShortBufferKeepsTheMemberCurrent) {
    listWithFile("short", "first@example.org\nsecond@example.org\n");
    ListPtr list = open("short");
    ASSERT_TRUE(StartMailingListMemberEnumeration(list.get()));
    char buffer[64];
    DWORD length = 17; // one byte short of "first@example.org"
    EXPECT_FALSE(FindNextMailingListMember(list.get(), buffer, &length));
    EXPECT_EQ(static_cast<DWORD>(ERROR_MORE_DATA), GetLastError());
    // The needed size counts the terminator: 17 characters and one more byte.
    EXPECT_EQ(18u, length);
    // The size just reported is passed back unchanged. It is exactly enough, and the call gives
    // the same member that failed before instead of skipping it.
    ASSERT_TRUE(FindNextMailingListMember(list.get(), buffer, &length));
    EXPECT_STREQ("first@example.org", buffer);
    EXPECT_EQ(18u, length);
    // length still holds 18 and the second address needs 19 bytes, so the full buffer size has to
    // be set again.
    length = sizeof buffer;
    ASSERT_TRUE(FindNextMailingListMember(list.get(), buffer, &length));
    EXPECT_STREQ("second@example.org", buffer);
}

TEST_F(TextListTest, TheFileSettingNamesTheMemberFile) {
    // Without a setting: "<list>.txt" in the request folder, made when missing;
    // one file whatever the spelling of the list name.
    createList("Default", 2, "example.org");
    {
        ListPtr list = open("DEFAULT", "example.org");
        // A member file that doesn't exist yet reads as an empty list, not as an error.
        EXPECT_TRUE(members(list.get()).empty());
        ASSERT_TRUE(AddMailingListMember(list.get(), "d@example.org"));
    }
    // The list was created as "Default" and opened as "DEFAULT", yet both folder and file are in
    // lower case. On a file system that tells case apart, this is what keeps one list to one file.
    EXPECT_EQ("d@example.org\r\n",
              mvtest::readFile(requestDir("default", "example.org") + "/default.txt"));
    {
        ListPtr list = open("Default", "example.org");
        EXPECT_TRUE(IsMailingListMember(list.get(), "d@example.org")) << GetLastError();
    }

    // A bare name lies in the request folder; a path is used as given.
    createList("bare");
    // The setting is written before the list is opened, and it replaces the default name bare.txt.
    mvtest::setString(listKey("bare") + "\\Members", "File", "people.dat");
    ASSERT_TRUE(MvMakeDirs(requestDir("bare").c_str(), 0755));
    mvtest::writeFile(requestDir("bare") + "/people.dat", "p@example.org\n");
    ListPtr bare = open("bare");
    EXPECT_TRUE(IsMailingListMember(bare.get(), "p@example.org"));

    std::string elsewhere = mvtest::makeTempDir();
    createList("pathed");
    mvtest::setString(listKey("pathed") + "\\Members", "File", elsewhere + "/m.txt");
    mvtest::writeFile(elsewhere + "/m.txt", "q@example.org\n");
    {
        ListPtr pathed = open("pathed");
        EXPECT_TRUE(IsMailingListMember(pathed.get(), "q@example.org"));
        ASSERT_TRUE(AddMailingListMember(pathed.get(), "r@example.org"));
    }
    // The rewrite goes to the given path itself, and the line that was already there gets a CRLF
    // as well.
    EXPECT_EQ("q@example.org\r\nr@example.org\r\n", mvtest::readFile(elsewhere + "/m.txt"));
    // The longest setting that fits its 261 bytes is still the file.
    const std::string longest = elsewhere + "/" + std::string(260 - elsewhere.size() - 1, 'f');
    ASSERT_EQ(260u, longest.size());
    mvtest::setString(listKey("pathed") + "\\Members", "File", longest);
    mvtest::writeFile(longest, "long@example.org\n");
    {
        ListPtr pathed = open("pathed");
        EXPECT_TRUE(IsMailingListMember(pathed.get(), "long@example.org")) << GetLastError();
    }
    mvtest::removeTree(elsewhere);

    // A bare name may not climb out of the request folder.
    createList("climb");
    // ".." has no slash and so counts as a bare name, yet joined to the request folder it would
    // point to the folder above.
    mvtest::setString(listKey("climb") + "\\Members", "File", "..");
    ListPtr climb = open("climb");
    EXPECT_FALSE(IsMailingListMember(climb.get(), "x@example.org"));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
}

TEST_F(TextListTest, AFailedRewriteKeepsTheOldFile) {
    const std::string text = "old@example.org\r\n";
    std::string path = listWithFile("full", text);
    // A raw handle is used because the result of the close is what this test checks.
    MailingListHandle* list = OpenMailingList(server_, "full", nullptr);
    ASSERT_NE(nullptr, list);
    // The new line has 212 characters and a CRLF. With the 17 bytes already there the file would
    // need 231, well over the limit of 64 set below.
    ASSERT_TRUE(AddMailingListMember(list, (std::string(200, 'n') + "@example.org").c_str()));
    // Files may not grow past a few bytes while the list is written back.
    struct rlimit saved {};
    ASSERT_EQ(0, getrlimit(RLIMIT_FSIZE, &saved));
    struct rlimit tiny = saved;
    tiny.rlim_cur = 64;
    // Writing past the limit raises SIGXFSZ, which by default ends the process. With the signal
    // ignored the write fails with an error that the plug-in can report.
    auto previous = signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &tiny));
    BOOL closed = CloseMailingList(list);
    // The error is fetched before the limit and the signal are restored, as later calls could
    // replace it.
    DWORD error = GetLastError();
    // The limit applies to the whole process, so it is lifted before anything else is checked or
    // written.
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, previous);
    EXPECT_FALSE(closed);
    EXPECT_NE(static_cast<DWORD>(ERROR_SUCCESS), error);
    EXPECT_EQ(text, mvtest::readFile(path));
    // No temporary file is left beside it.
    EXPECT_EQ(4u, CountMatchingFiles(requestDir("full").c_str(), "*")) << ". .. file lock";
}

// Starts the holder program; answers its pid, with its stdin and stdout pipes.
pid_t startHolder(const std::vector<std::string>& args, int* toChild, int* fromChild) {
    // in carries data to the child's stdin and out carries its stdout back; index 0 is the reading
    // end of each.
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0)
        return -1;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        // The child must not keep its copy of the writing end of its own stdin, or its read would
        // never see the end of the input.
        close(in[1]);
        close(out[0]);
        std::vector<char*> argv;
        for (const auto& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        // execv needs a null pointer after the last argument, and the first argument doubles as
        // the path of the program.
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        // Reached only if execv fails. _exit skips the exit handlers and the buffered output that
        // the child copied from the test process.
        _exit(127);
    }
    close(in[0]);
    // With the parent's copy of this end closed, a read from the child meets the end of the data
    // if the child dies, instead of blocking.
    close(out[1]);
    *toChild = in[1];
    *fromChild = out[0];
    return pid;
}

TEST_F(TextListTest, OneOpenListAtATimeAcrossProcesses) {
    mvtest::setDword(mvtest::productKey(), "MemberFileLockWait", 100);
    listWithFile("locked", "m@example.org\n");
    const std::string holder = mvtest::buildDir() + "/tests/rosterplug2_holder";
    {
        ListPtr first = open("locked");
        ASSERT_TRUE(IsMailingListMember(first.get(), "m@example.org"));
        // The lock also holds between two handles of the same process, not just between processes.
        ListPtr second = open("locked");
        EXPECT_FALSE(IsMailingListMember(second.get(), "m@example.org"));
        EXPECT_EQ(static_cast<DWORD>(ERROR_SHARING_VIOLATION), GetLastError());
        // The holder exits with the Win32 code of the failed enumeration, here 32. A list that
        // couldn't be opened at all would give 4.
        EXPECT_EQ(static_cast<int>(ERROR_SHARING_VIOLATION),
                  mvtest::runProgram({holder, "locked", "", "try"}));
    }
    // Both handles are closed by now, so the same program gets the lock and exits with 0.
    EXPECT_EQ(0, mvtest::runProgram({holder, "locked", "", "try"}));

    // The lock goes with a holder that dies.
    int toChild = -1, fromChild = -1;
    pid_t pid = startHolder({holder, "locked", "", "hold"}, &toChild, &fromChild);
    ASSERT_GT(pid, 0);
    char ready[8] = "";
    // The five bytes "held\n" arrive once the child has its members open. Without this wait the
    // check below could run before the lock is taken.
    ASSERT_EQ(5, read(fromChild, ready, 5));
    EXPECT_EQ(std::string("held\n"), std::string(ready, 5));
    {
        ListPtr list = open("locked");
        EXPECT_FALSE(IsMailingListMember(list.get(), "m@example.org"));
        EXPECT_EQ(static_cast<DWORD>(ERROR_SHARING_VIOLATION), GetLastError());
    }
    // SIGKILL leaves the holder no chance to close its list, so the lock has to vanish with the
    // process itself.
    kill(pid, SIGKILL);
    int status = 0;
    // Waiting makes sure the process has ended before the list is opened again. The pipes are
    // closed only afterwards, because the holder also leaves when its stdin closes.
    waitpid(pid, &status, 0);
    close(toChild);
    close(fromChild);
    ListPtr list = open("locked");
    EXPECT_TRUE(IsMailingListMember(list.get(), "m@example.org")) << GetLastError();
}

// Writers of one list take turns: none fails for another holding the file.
TEST_F(TextListTest, ConcurrentWritersTakeTurns) {
    std::string path = listWithFile("busy", "");
    constexpr int kWriters = 40;
    // Each thread writes only its own element and the vector never grows, so no mutex is needed.
    // It is read after the joins.
    std::vector<DWORD> errors(kWriters, ERROR_SUCCESS);
    std::vector<std::thread> writers;
    for (int i = 0; i < kWriters; ++i)
        writers.emplace_back([&, i] {
            MailingListHandle* list = OpenMailingList(server_, "busy", nullptr);
            std::string address = "w" + std::to_string(i) + "@example.org";
            if (list == nullptr || !AddMailingListMember(list, address.c_str()))
                errors[i] = GetLastError();
            // The close is checked as well, since that is where the file is written. An earlier
            // error of the same thread is kept.
            if (list != nullptr && !CloseMailingList(list) && errors[i] == ERROR_SUCCESS)
                errors[i] = GetLastError();
        });
    for (std::thread& t : writers)
        t.join();
    EXPECT_EQ(std::vector<DWORD>(kWriters, ERROR_SUCCESS), errors);
    ListPtr list = open("busy");
    // If one writer read the file before another had written it back, the later rewrite would lose
    // a member and the count would fall below 40.
    EXPECT_EQ(static_cast<size_t>(kWriters), members(list.get()).size());
}

// A member file in a user's folder: the services run as root, so the user
// must not make them read or write another file through it.
TEST_F(TextListTest, AMemberFileInAUsersFolderIsOnlyThatUsersFile) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to hand a folder to another user";
    constexpr uid_t kUser = 4242;
    std::string home = mvtest::makeTempDir();
    std::string folder = home + "/u";
    ASSERT_EQ(0, mkdir(folder.c_str(), 0755));
    ASSERT_EQ(0, chown(folder.c_str(), kUser, kUser));
    // The file stands in for one that only root may read. It lies beside the user's folder, not in
    // it.
    std::string secret = home + "/shadow";
    const std::string secretText = "root:secret:1\n";
    mvtest::writeFile(secret, secretText);
    ASSERT_EQ(0, chmod(secret.c_str(), 0600));
    std::string file = folder + "/m.txt";
    createList("users");
    mvtest::setString(listKey("users") + "\\Members", "File", file);

    // The user's own file is read and rewritten, and stays the user's.
    mvtest::writeFile(file, "a@example.org\n");
    ASSERT_EQ(0, chown(file.c_str(), kUser, kUser));
    {
        ListPtr list = open("users");
        ASSERT_TRUE(AddMailingListMember(list.get(), "b@example.org")) << GetLastError();
    }
    EXPECT_EQ("a@example.org\r\nb@example.org\r\n", mvtest::readFile(file));
    struct stat st {};
    ASSERT_EQ(0, stat(file.c_str(), &st));
    // The rewrite is done by root, so the test makes sure that the file doesn't end up belonging
    // to root.
    EXPECT_EQ(kUser, st.st_uid);

    // Replaced by a link, a second name of root's file, or lying in a folder
    // others may write: refused, root's file untouched.
    struct Case {
        const char* What;
        // The steps run in order on the same folder, and each first removes what the one before
        // left there. The folder's new mode stays in force, so that case comes last.
        std::function<void()> Make;
    } cases[] = {
        {"symbolic link",
         [&] {
             unlink(file.c_str());
             ASSERT_EQ(0, symlink(secret.c_str(), file.c_str()));
         }},
        {"hard link",
         [&] {
             unlink(file.c_str());
             // A hard link is an ordinary file to look at, with no link to follow; it is told
             // apart by its owner or its link count.
             ASSERT_EQ(0, link(secret.c_str(), file.c_str()));
         }},
        {"folder others write",
         [&] {
             unlink(file.c_str());
             mvtest::writeFile(file, "a@example.org\n");
             ASSERT_EQ(0, chown(file.c_str(), kUser, kUser));
             // The file itself is the user's own and regular here, so only the mode of the folder
             // can cause the refusal.
             ASSERT_EQ(0, chmod(folder.c_str(), 01777));
         }},
    };
    for (const Case& c : cases) {
        c.Make();
        {
            ListPtr list = open("users");
            EXPECT_FALSE(AddMailingListMember(list.get(), "c@example.org")) << c.What;
            EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), GetLastError()) << c.What;
            // Reading is refused too: in the last case the file really holds this address, and the
            // answer is still no.
            EXPECT_FALSE(IsMailingListMember(list.get(), "a@example.org")) << c.What;
        }
        // Checked after the list is closed, since a write through the link would come with the
        // close.
        EXPECT_EQ(secretText, mvtest::readFile(secret)) << c.What;
    }
    mvtest::removeTree(home);
}

TEST_F(TextListTest, SettingsKeyServerInfoAndConfiguration) {
    createList("conf");
    EXPECT_TRUE(mvtest::keyExists(listKey("conf") + "\\Members"));

    MembershipPluginEnumeration* e = StartMembershipPluginEnumeration(server_);
    MembershipPluginInfo info{};
    info.Size = MEMBERSHIP_PLUGIN_INFO_SIZE;
    // The fixture sets up a single plug-in, so the first one found is the one under test.
    ASSERT_TRUE(FindNextMembershipPlugin(e, &info));
    EXPECT_EQ(2u, info.PluginNumber);
    EXPECT_EQ(MemberAccessEdit, info.MemberAccess);
    EXPECT_EQ(1u, info.CanCreate);
    EXPECT_EQ(1u, info.NameStringId);
    EXPECT_EQ(1000u, info.ConfigDialogId);
    CloseMembershipPluginEnumeration(e);

    ListPtr list = open("conf");
    DWORD join = 0;
    DWORD size = sizeof join;
    ASSERT_TRUE(GetMailingListProperty(list.get(), "UserLeaveAllowed", &join, &size, nullptr));
    EXPECT_EQ(1u, join);
    ListMembershipConfig* config = nullptr;
    ASSERT_TRUE(LoadMailingListMembershipConfiguration(list.get(), &config));
    ASSERT_NE(nullptr, config);
    // A configuration just loaded counts as unchanged.
    EXPECT_FALSE(ChangedMailingListMembershipConfiguration(list.get(), config));
    ASSERT_TRUE(SaveMailingListMembershipConfiguration(list.get(), config));
    // Saving writes the default name out as a setting, even though nothing was edited.
    EXPECT_EQ("conf.txt", mvtest::readString(listKey("conf") + "\\Members", "File"));
    FreeMailingListMembershipConfiguration(list.get(), config);
    // Clearing the code first makes sure that the one checked below comes from this call.
    SetLastError(0);
    // The page needs its widget.
    EXPECT_EQ(0, EditMailingListMembershipConfiguration(list.get(), nullptr, WM_INITDIALOG, 0, 0));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
    list.reset();

    // Without its settings key a list has no member file.
    mvtest::setDword(listKey("nokey"), "ListMembership", 2);
    list = open("nokey");
    EXPECT_FALSE(IsMailingListMember(list.get(), "a@b.c"));
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), GetLastError());
    // A list without settings is no failure: the call succeeds and sets the pointer to null. It
    // still held the freed configuration from above.
    ASSERT_TRUE(LoadMailingListMembershipConfiguration(list.get(), &config));
    EXPECT_EQ(nullptr, config);
    list.reset();

    ASSERT_TRUE(DestroyMailingList(server_, "conf", nullptr));
    EXPECT_FALSE(mvtest::keyExists(listKey("conf")));
}

} // namespace
