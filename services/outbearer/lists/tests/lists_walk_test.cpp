// The list server's walk: layout, command lines, the .MSF/.MSG life cycle.
#include <thread>

#include "services/outbearer/lists/tests/lists_fixture.h"

#include "postkit_spool.h"

using namespace outbearer;
using obtest::exists;
using obtest::listDir;

namespace {

// Adds nothing to the shared fixture: each test sets up its own lists and calls ProcessLists
// directly, so the results can be checked as soon as the call returns.
class ListWalk : public listtest::ListsTest {};

TEST_F(ListWalk, CommandLineValuesAreDataToTheShell) {
    ListContext context;
    context.Name = "sales";
    context.Domain = "d.test";
    // An unknown letter loses its percent sign and "%%" gives one, so "%x%%" becomes "x%"; a lone
    // percent sign at the end is dropped.
    EXPECT_EQ("x%", ExpandListCommand("%x%%", &context, ""));
    EXPECT_EQ("a", ExpandListCommand("a%", &context, ""));

    // Through the shell a hostile path or moderator text stays one argument
    // and runs nothing, bare or inside double quotes.
    std::string out = root_->path() + "/args";
    std::string ran = root_->path() + "/ran";
    std::string file = root_->path() + "/a b \"q\" $(touch " + ran + ")";
    // The text closes a double quote and then tries a plain command and a backtick one. The
    // template below puts %m inside double quotes and %f bare, so both quoting contexts are tried.
    context.Moderator = "m@d.test\"; touch " + ran + "; `touch " + ran + "`";
    // Expansion turns "%%s" into "%s", and printf reuses its format for each argument. Three
    // bracket pairs in the output therefore prove three arguments: a value split at a space would
    // add a pair. %n@%d has to join into one word.
    ASSERT_TRUE(RunListCommand(
        Server,
        ExpandListCommand(("printf '[%%s]' %f %n@%d \"%m\" > " + out).c_str(), &context, file)));
    EXPECT_EQ("[" + file + "][sales@d.test][" + context.Moderator + "]", mvtest::readFile(out));
    EXPECT_FALSE(exists(ran));
    // An empty value still fills its place: printf receives "-" as its format and writes just
    // that.
    context.Moderator.clear();
    ASSERT_TRUE(
        RunListCommand(Server, ExpandListCommand(("printf %m > " + out).c_str(), &context, "")));
    EXPECT_EQ("-", mvtest::readFile(out));
}

TEST_F(ListWalk, DirectoriesOfDomainsListsAndRequests) {
    createDomain("other.test");
    createDomain("x.test");
    std::string log = root_->path() + "/walk.log";
    std::string command = "echo %n %d $(basename %f) >> " + log;
    for (const char* name : {"sales", "a-b"})
        createList(name);
    createList("sales", "other.test");
    createList("sales", "x.test");
    setString("sales", "CommandLine", command);
    // substr(5) cuts the leading "echo ", so the logged line becomes "request a-b d.test B5.MSF"
    // and can be told from a posting's line.
    setString("a-b", "RequestCommandLine", "echo request " + command.substr(5));
    withList(
        "sales",
        [&](MailingListHandle* l) {
            // The size passed counts the terminating null, hence the + 1.
            ASSERT_TRUE(SetMailingListProperty(l, REG_SZ, "CommandLine", command.c_str(),
                                               static_cast<DWORD>(command.size() + 1)));
        },
        "other.test");
    withList(
        "sales",
        [&](MailingListHandle* l) {
            ASSERT_TRUE(SetMailingListProperty(l, REG_SZ, "CommandLine", command.c_str(),
                                               static_cast<DWORD>(command.size() + 1)));
        },
        "x.test");
    put(lists() + "/sales/B1.MSF", "x");
    put(lists() + "/sales/B2.msf", "x"); // any case
    put(lists() + "/~other.test/sales/B3.MSF", "x");
    // Inside a domain directory "~x.test" is a list's name, not a domain.
    put(lists() + "/~other.test/~x.test/sales/B4.MSF", "x");
    put(lists() + "/a-b-request/B5.MSF", "x");
    ASSERT_EQ(0, symlink((lists() + "/sales").c_str(), (lists() + "/link").c_str()));

    ProcessLists(Server, lists(), "");

    std::string text = mvtest::readFile(log);
    for (const char* line : {"sales d.test B1.MSF\n", "sales d.test B2.msf\n",
                             "sales other.test B3.MSF\n", "request a-b d.test B5.MSF\n"})
        EXPECT_NE(std::string::npos, text.find(line)) << line << text;
    // x.test has a sales list with the same command line, so B4 would show up in the log if the
    // nested "~x.test" were taken as a domain.
    EXPECT_EQ(std::string::npos, text.find("B4")) << text;
    // Published as .MSG, then distributed (to nobody: the lists have no members).
    EXPECT_TRUE(listDir(lists() + "/sales").empty());
    EXPECT_TRUE(listDir(lists() + "/~other.test/sales").empty());
    EXPECT_EQ(std::vector<std::string>{"B4.MSF"}, listDir(lists() + "/~other.test/~x.test/sales"));
}

// A command line whose template cannot be built runs nothing; the log names
// the setting, the value and why, and the posting goes on as before.
TEST_F(ListWalk, ARefusedCommandLineIsLoggedWithItsReason) {
    std::string ran = root_->path() + "/ran";
    createList("sales");
    // Both templates put the placeholder inside a shell expansion, one a parameter default and one
    // arithmetic. The touch stands first, so the marker file would appear if even the start of
    // either line were run.
    setString("sales", "CommandLine", "touch '" + ran + "' ${X:-%f}");
    setString("sales", "RequestCommandLine", "touch '" + ran + "' $((%n))");
    put(lists() + "/sales/B1.MSF", "Subject: s\r\n\r\n.\r\n");
    put(lists() + "/sales-request/B2.MSF", "x");
    ProcessLists(Server, lists(), "");
    EXPECT_FALSE(exists(ran));
    EXPECT_TRUE(listDir(lists() + "/sales").empty()) << "published and distributed";
    std::string log = errorLogs();
    for (const char* text : {"CommandLine refused, %f at character ",
                             "RequestCommandLine refused, %n at character ", "nothing was run"})
        EXPECT_NE(std::string::npos, log.find(text)) << text << "\n" << log;
}

TEST_F(ListWalk, PostingLifeCycleEdges) {
    createList("sales");
    addMembers("sales", {"m@d.test"});
    createList("off");
    setDword("off", "Disable", 1);
    std::string dir = lists() + "/sales";
    // A .MSF whose .MSG exists is the same posting copied twice: dropped.
    put(dir + "/B1.MSF", "Subject: second\r\n\r\n.\r\n");
    put(dir + "/B1.MSG", "Subject: first\r\n\r\n.\r\n");
    // A posting whose deletion failed before is deleted, never distributed.
    put(dir + "/B2.MSG", "x");
    // The .DEL file with the posting's base name is what marks B2 for deletion; without it the
    // .MSG would be distributed like B1.
    put(dir + "/B2.DEL", "note");
    put(lists() + "/off/B3.MSF", "x");
    put(lists() + "/gone/B4.MSF", "x");                   // no such list
    ASSERT_EQ(0, mkdir((dir + "/B5.MSF").c_str(), 0700)); // regular files only

    ProcessLists(Server, lists(), "");

    // Only the first copy went out; B2 was deleted, not distributed.
    EXPECT_EQ(std::vector<std::string>{"B5.MSF"}, listDir(dir));
    // The list has one member, so one message means one distribution: the second B1 or B2 going
    // out as well would raise the count.
    std::vector<std::string> out = ListFiles(incoming(), "MSG");
    ASSERT_EQ(1u, out.size());
    EXPECT_NE(std::string::npos,
              mvtest::readFile(incoming() + "/" + out[0]).find("Subject: first\r\n"));
    // Postings of a disabled or unknown list stay where they are, still unpublished as .MSF.
    EXPECT_EQ(std::vector<std::string>{"B3.MSF"}, listDir(lists() + "/off"));
    EXPECT_EQ(std::vector<std::string>{"B4.MSF"}, listDir(lists() + "/gone"));
}

TEST_F(ListWalk, ALockedDirectoryWaitsForTheNextPass) {
    createList("sales");
    std::string dir = lists() + "/sales";
    put(dir + "/B1.MSF", "x");
    // One pipe reports that the lock is taken, the other tells the holder to release it, so the
    // order of steps does not depend on timing.
    int toHolder[2], fromHolder[2];
    ASSERT_EQ(0, pipe(toHolder));
    ASSERT_EQ(0, pipe(fromHolder));
    std::thread holder([&] {
        HANDLE lock = nullptr;
        char c = LockDir(dir.c_str(), 1000, &lock) ? 'y' : 'n';
        ASSERT_EQ(1, write(fromHolder[1], &c, 1));
        ASSERT_EQ(1, read(toHolder[0], &c, 1));
        UnlockDir(dir.c_str(), lock);
    });
    char c = 0;
    ASSERT_EQ(1, read(fromHolder[0], &c, 1));
    EXPECT_EQ('y', c);
    // The holder keeps the lock until the byte written below, so this call has to return without
    // the lock; waiting for it without limit would hang the test.
    ProcessLists(Server, lists(), "");
    EXPECT_EQ(std::vector<std::string>{"B1.MSF"}, listDir(dir));
    // This has to come before the join: the holder is blocked reading this byte and would
    // otherwise never end.
    ASSERT_EQ(1, write(toHolder[1], "x", 1));
    holder.join();
    // Closed only after the join, since the holder thread uses these descriptors too.
    for (int fd : {toHolder[0], toHolder[1], fromHolder[0], fromHolder[1]})
        close(fd);
    ProcessLists(Server, lists(), "");
    EXPECT_TRUE(listDir(dir).empty()) << "published and distributed";
}

TEST_F(ListWalk, ContextAndAddresses) {
    createDomain("other.test");
    createList("sales");
    createList("sales-digest", "other.test");
    setString("sales", "Moderator", "Mod <mod@d.test>");
    // Looked up in another case and with an empty domain; the context still carries the list's
    // name as created and the default domain d.test.
    ListContext* c = LoadListContext(Server, "SALES", "");
    ASSERT_NE(nullptr, c);
    EXPECT_EQ("sales", c->Name);
    EXPECT_EQ("d.test", c->Domain);
    EXPECT_EQ("Mod <mod@d.test>", c->Moderator);
    EXPECT_EQ("Welcome", c->WelcomeMessageSubject);
    EXPECT_EQ("sales@d.test", MakeListAddress(c));
    EXPECT_EQ("sales-request@d.test", MakeRequestAddress(c));
    EXPECT_EQ("sales@d.test", MakeListReplyAddress(c));
    FreeListContext(c);
    c = LoadListContext(Server, "sales-digest", "other.test");
    ASSERT_NE(nullptr, c);
    // Replies to a digest go to the list without its "-digest" ending, in the same domain. The
    // address comes from the name alone: this test creates no sales list in other.test.
    EXPECT_EQ("sales@other.test", MakeListReplyAddress(c));
    EXPECT_EQ("sales-digest-request@other.test", MakeRequestAddress(c));
    FreeListContext(c);
    EXPECT_EQ(nullptr, LoadListContext(Server, "nolist", ""));
    EXPECT_EQ(lists() + "/~other.test/sales",
              BuildListDirectory(Server, lists().c_str(), "Other.Test", "Sales"));
    // The default domain gets no "~" directory, even when written in another case, and a trailing
    // slash on the root is not doubled.
    EXPECT_EQ(lists() + "/sales",
              BuildListDirectory(Server, (lists() + "/").c_str(), "D.test", "sales"));
    EXPECT_TRUE(EndsWithSuffix("a-b-REQUEST", "-request"));
    // The suffix alone does not count, as no list name would be left in front of it.
    EXPECT_FALSE(EndsWithSuffix("-request", "-request"));
}

} // namespace
