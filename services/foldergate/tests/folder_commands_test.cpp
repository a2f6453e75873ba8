// Folders as wholes end to end: CREATE, DELETE, RENAME, SUBSCRIBE, LIST, LSUB and
// the quota commands, with raw clients and imaplib; a kill -9 amid folder changes.
#include "services/foldergate/tests/foldergate_fixture.h"

#include <atomic>
#include <fstream>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <sys/time.h>
#include <thread>
#include <vector>

#include "cofferhub.h"
#include "postkit_spool.h"
#include "services/foldergate/folder_commands.h"

namespace {

using fgtest::ImapLine;

// Uses lstat, so a symbolic link counts as present even when its target is gone. Any failure reads
// as absent, so a directory that cannot be searched looks the same as a missing name.
bool exists(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

TEST(FolderPattern, MatchesWildcardsWithBacktracking) {
    struct Case {
        const char* Name;
        const char* Pattern;
        bool Match;
    } cases[] = {
        {"INBOX", "*", true},
        {"inbox", "INBOX", true},
        {"a/b", "%", false},
        {"a", "%", true},
        {"a/b/c", "*/%", true},
        {"a/b/c", "%/%", false},
        {"work/2024", "work/%", true},
        {"work", "work/%", false},
        {"a/b/c", "a/*", true},
        {"a/b/c", "a%c", false},
        {"abcbc", "a*bc", true},
        {"abc", "a*b*c*", true},
        {"", "", true},
        {"", "%", true},
        {"x", "", false},
        {"a/b/b/c", "*b/c", true},
        {"ab/ab/ab", "%b/*b", true},
        {"ab", "a%%%b", true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.Match, foldergate::MatchFolderPattern(c.Name, c.Pattern, '/'))
            << c.Name << " ~ " << c.Pattern;
    // Work stays bounded on a pattern that defeats first-occurrence search.
    std::string name(500, 'a');
    // The name holds no "c", so every way of sharing its 501 characters among the 200 stars fails.
    // A matcher that retried each star on its own would not finish in any useful time, so a
    // regression here shows as a hang and not as a wrong answer.
    EXPECT_FALSE(foldergate::MatchFolderPattern(name + "b", std::string(200, '*') + "c", '/'));
}

// Each test starts the server itself, so it can plant files or settings first. The mailboxes alice
// and bob exist in all of them, which lets the access tests play one owner against the other.
class FolderCommands : public fgtest::MailboxTest {
  protected:
    // The inbox directories are made here, before any login, because several tests write messages,
    // temporary files or access lists into them before the server runs.
    void SetUp() override {
        MailboxTest::SetUp();
        for (const char* user : {"alice", "bob"}) {
            createMailbox(user, "pw");
            MvMakeDirs(inboxOf(user).c_str(), 0700);
        }
        inbox_ = inboxOf("alice");
    }
    // The server is stopped before its output is judged, so that whatever it prints while shutting
    // down is included. The base class tears down last, after the output has been read.
    void TearDown() override {
        stopServer();
        EXPECT_TRUE(mvtest::sanitizerClean(service_.output(), "newRecord")) << service_.output();
        MailboxTest::TearDown();
    }
    // Request carries its own tag "a" but no line end, which runCases adds. Reply has to spell out
    // the untagged lines too, in order and with their line ends.
    struct Case {
        std::string Request;
        std::string Reply; // the whole answer, tagged "a"
    };
    // The cases share one connection and run in order, so a case may rely on what earlier ones did
    // to the store. Each reply is read up to its tagged line before the next request goes out. A
    // mismatch is recorded without stopping, so when several cases fail the first one is usually
    // the cause of the rest.
    void runCases(ImapLine& client, const std::vector<Case>& cases) {
        for (const Case& c : cases) {
            client.send(c.Request + "\r\n");
            EXPECT_EQ(c.Reply, client.until("a")) << c.Request;
        }
    }
    // alice's inbox directory on disk, under which her other folders lie as subdirectories: the
    // folder work/2024 is inbox_ + "/work/2024".
    std::string inbox_;
};

// The INBOX line that opens an answer to LIST "*" or "%" over alice's whole tree. Tests join the
// expected lines of the other folders to it, and it stands alone where only INBOX should show.
const char* const kListAll = "* LIST (\\Select \\Noinferiors) \"/\" INBOX\r\n";

// A folder name sent as a literal holding a NUL makes no folder of what
// comes before the NUL.
TEST_F(FolderCommands, ANameWithANulMakesNoFolder) {
    startServer();
    ImapLine client(port_);
    ASSERT_EQ("", login(client));
    // The literal announces 5 bytes, and the server must answer with "+" before the client may
    // send them.
    client.send("a CREATE {5}\r\n");
    ASSERT_EQ(0u, client.line().rfind("+", 0));
    // The length is given because building the string from the bare literal would stop at the NUL
    // and send only "q". The 7 bytes are the 5 announced ones, q, NUL, b, c and d, and the CRLF
    // that ends the command.
    client.send(std::string("q\0bcd\r\n", 7));
    EXPECT_EQ("a BAD illegal literal string for CREATE\r\n", client.line());
    struct stat st {};
    // A name cut at the NUL would have become "q", so that directory is looked for both inside the
    // inbox and beside it. The LIST below asks the same of the server.
    EXPECT_NE(0, stat((inbox_ + "/q").c_str(), &st));
    EXPECT_NE(0, stat((inbox_ + "/../q").c_str(), &st));
    client.send("a LIST \"\" q\r\n");
    EXPECT_EQ("a OK LIST completed\r\n", client.line());
}

TEST_F(FolderCommands, CreateListSubscribeDeleteAnswerAndChangeTheStore) {
    startServer();
    ImapLine client(port_);
    ASSERT_EQ("", login(client));
    // The order matters. CREATE a/b/c makes only c selectable, so a/b and a are listed as
    // \Noselect levels, and the walk names children before their parents. DELETE a/b is refused
    // while c lies below it and succeeds once c is gone. LIST WORK/ % finds the folder in spite of
    // the case and echoes the reference as typed, giving WORK/2024.
    runCases(
        client,
        {
            {"a CREATE a/b/c", "a OK CREATE completed\r\n"},
            {"a CREATE a/b/c", "a NO CREATE failed as folder already exists\r\n"},
            {"a CREATE #news.", "a NO CREATE not allowed\r\n"},
            {"a CREATE inbox/x", "a NO CREATE cannot create sub-folders in inbox\r\n"},
            {"a CREATE #shared", "a NO CREATE cannot create name spaces\r\n"},
            {"a CREATE #shared/bob", "a NO CREATE cannot create users\r\n"},
            {"a CREATE work/", "a OK CREATE completed\r\n"},
            {"a CREATE work/2024", "a OK CREATE completed\r\n"},
            {"a CREATE Sent", "a OK CREATE completed\r\n"},
            {"a CREATE", "a BAD too few arguments for CREATE\r\n"},
            {"a LIST \"\" \"\"", "* LIST (\\Noselect) \"/\" \"\"\r\na OK LIST completed\r\n"},
            {"a LSUB \"\" \"\"", "a OK LSUB completed\r\n"},
            {"a LIST \"\" *", std::string(kListAll) + "* LIST (\\Select) \"/\" Sent\r\n"
                                                      "* LIST (\\Select) \"/\" a/b/c\r\n"
                                                      "* LIST (\\Noselect) \"/\" a/b\r\n"
                                                      "* LIST (\\Noselect) \"/\" a\r\n"
                                                      "* LIST (\\Select) \"/\" work/2024\r\n"
                                                      "* LIST (\\Select) \"/\" work\r\n"
                                                      "a OK LIST completed\r\n"},
            {"a LIST \"\" %", std::string(kListAll) + "* LIST (\\Select) \"/\" Sent\r\n"
                                                      "* LIST (\\Noselect) \"/\" a\r\n"
                                                      "* LIST (\\Select) \"/\" work\r\n"
                                                      "a OK LIST completed\r\n"},
            {"a LIST \"\" work/%", "* LIST (\\Select) \"/\" work/2024\r\na OK LIST completed\r\n"},
            {"a LIST WORK/ %", "* LIST (\\Select) \"/\" WORK/2024\r\na OK LIST completed\r\n"},
            {"a LIST \"\" */%", "* LIST (\\Select) \"/\" a/b/c\r\n"
                                "* LIST (\\Noselect) \"/\" a/b\r\n"
                                "* LIST (\\Select) \"/\" work/2024\r\n"
                                "a OK LIST completed\r\n"},
            // "#" names outside the shared namespace list nothing.
            {"a LIST #../../ *", "a OK LIST completed\r\n"},
            {"a LIST * x", "a NO a reference cannot contain wild chars LIST\r\n"},
            {"a LIST x", "a BAD too few arguments for LIST\r\n"},
            {"a LIST x y z", "a BAD too many arguments for LIST\r\n"},
            {"a SUBSCRIBE work", "a OK SUBSCRIBE completed\r\n"},
            {"a SUBSCRIBE MAILBOX Sent", "a OK SUBSCRIBE completed\r\n"},
            {"a SUBSCRIBE nowhere", "a NO SUBSCRIBE mailbox nowhere does not exist\r\n"},
            {"a SUBSCRIBE x y", "a BAD too many arguments for SUBSCRIBE\r\n"},
            {"a LSUB \"\" *", "* LSUB (\\Select) \"/\" Sent\r\n"
                              "* LSUB (\\Select) \"/\" work\r\n"
                              "a OK LSUB completed\r\n"},
            {"a UNSUBSCRIBE work", "a OK UNSUBSCRIBE completed\r\n"},
            {"a UNSUBSCRIBE work", "a NO UNSUBSCRIBE not subscribed to work\r\n"},
            {"a DELETE INBOX", "a NO DELETE cannot delete INBOX\r\n"},
            {"a DELETE a/b", "a NO DELETE cannot delete mailbox a/b\r\n"},
            {"a DELETE a/b/c", "a OK DELETE mailbox a/b/c deleted\r\n"},
            {"a DELETE a/b", "a OK DELETE mailbox a/b deleted\r\n"},
            {"a DELETE nowhere", "a NO DELETE cannot access mailbox nowhere\r\n"},
            // A folder with subfolders stays as a level without index.
            {"a DELETE work", "a OK DELETE mailbox work deleted\r\n"},
            {"a LIST \"\" work*", "* LIST (\\Select) \"/\" work/2024\r\n"
                                  "* LIST (\\Noselect) \"/\" work\r\n"
                                  "a OK LIST completed\r\n"},
        });
    // The second DELETE had to remove the directory of the bare level too, not just answer OK.
    EXPECT_FALSE(exists(inbox_ + "/a/b"));
    // folder.imp is what tells a selectable folder from a bare level. After DELETE work, that
    // directory has to stay because 2024 lives in it, but its index must be gone while the one
    // below is untouched.
    EXPECT_TRUE(exists(inbox_ + "/work/2024/folder.imp"));
    EXPECT_FALSE(exists(inbox_ + "/work/folder.imp"));

    // With a folder summary, LIST follows it and CREATE and DELETE keep it.
    std::string summary = mvtest::mailboxDirectory(server_, "alice") + "/fldsum.imp";
    // The summary is a run of names, each ended by a NUL, with an empty name closing the list. The
    // length is explicit because of the NULs inside: 5 + 10 + 5 + 6 bytes for the four names and 1
    // for the end make 27. "ghost" has no folder behind it, so LIST has to check each name against
    // the store before showing it.
    mvtest::writeFile(summary, std::string("work\0work/2024\0Sent\0ghost\0\0", 27));
    runCases(client,
             {
                 {"a LIST \"\" *", std::string(kListAll) + "* LIST (\\Select) \"/\" Sent\r\n"
                                                           "* LIST (\\Select) \"/\" work/2024\r\n"
                                                           "* LIST (\\Noselect) \"/\" work\r\n"
                                                           "a OK LIST completed\r\n"},
                 {"a LIST work/ %", "* LIST (\\Select) \"/\" work/2024\r\na OK LIST completed\r\n"},
                 {"a CREATE Drafts", "a OK CREATE completed\r\n"},
                 {"a DELETE Sent", "a OK DELETE mailbox Sent deleted\r\n"},
                 {"a RENAME work Job", "a OK RENAME mailbox renamed as Job\r\n"},
             });
    // Shows how edits treat the list. Sent is taken out, Drafts goes to the end, and the rename
    // removes work and work/2024 and appends them as Job and Job/2024. "ghost" stays, since an
    // edit touches only the names it concerns and does not tidy the rest.
    EXPECT_EQ(std::string("ghost\0Drafts\0Job\0Job/2024\0\0", 27), mvtest::readFile(summary));
}

// The summary is written without a sync: one older than the machine's start
// may have lost names, so LIST walks the folders and edits leave it alone.
TEST_F(FolderCommands, ASummaryFromBeforeTheMachineStartedIsNotTrusted) {
    startServer();
    ImapLine client(port_);
    ASSERT_EQ("", login(client));
    runCases(client, {{"a CREATE work", "a OK CREATE completed\r\n"}});
    std::string summary = mvtest::mailboxDirectory(server_, "alice") + "/fldsum.imp";
    const std::string planted("ghost\0\0", 7);
    // The planted summary names only "ghost" and leaves out the real folder work, so the answer to
    // LIST tells whether it came from the summary or from a walk of the directories.
    mvtest::writeFile(summary, planted);
    struct timeval old[2] = {{946684800, 0}, {946684800, 0}}; // 2000-01-01
    // Both the access and the modification time are set back to a moment well before any start of
    // the machine running the test.
    ASSERT_EQ(0, utimes(summary.c_str(), old));
    runCases(client, {{"a LIST \"\" *", std::string(kListAll) + "* LIST (\\Select) \"/\" work\r\n"
                                                                "a OK LIST completed\r\n"},
                      {"a CREATE Drafts", "a OK CREATE completed\r\n"},
                      {"a RENAME work job", "a OK RENAME mailbox renamed as job\r\n"}});
    // The bytes must match exactly: neither the CREATE nor the RENAME above may add to a summary
    // that is too old, because a rewrite would give it a fresh time and make its gaps count as
    // truth.
    EXPECT_EQ(planted, mvtest::readFile(summary));
    // Written now, it is followed again: ghost has no folder, so only INBOX.
    ASSERT_EQ(0, utimes(summary.c_str(), nullptr));
    // Drafts and job exist on disk but not in the summary. Their absence from the answer proves
    // that LIST followed the summary this time.
    runCases(client, {{"a LIST \"\" *", std::string(kListAll) + "a OK LIST completed\r\n"}});
}

// Sessions of one mailbox change its summary at once: every name stays.
TEST(FolderSummary, EditsAtOnceLoseNoName) {
    std::string directory = mvtest::makeTempDir();
    // A single NUL is an empty list: just the closing empty name. It is planted so that there is a
    // summary to edit from the first call on.
    mvtest::writeFile(directory + "/fldsum.imp", std::string("\0", 1));
    constexpr int kThreads = 8, kEach = 25;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&directory, t] {
            for (int i = 0; i < kEach; ++i) {
                std::string name = "f" + std::to_string(t) + "-" + std::to_string(i);
                // Every name goes in with an "x" and is then renamed without it, so adding and
                // renaming compete with each other across the threads. That makes 8 * 25 * 2 = 400
                // edits, which must leave 200 names.
                foldergate::NoteFolderInSummary(directory, name + "x", true);
                foldergate::RenameInFolderSummary(directory, name + "x", name);
            }
        });
    for (std::thread& thread : threads)
        thread.join();
    std::string text = mvtest::readFile(directory + "/fldsum.imp");
    std::set<std::string> names;
    // Steps from name to name: each is cut at its NUL and the next starts one byte later. The loop
    // ends at the empty name that closes the list, so anything written after that would not be
    // counted.
    for (size_t at = 0; at < text.size() && text[at] != '\0'; at = text.find('\0', at) + 1)
        names.insert(text.substr(at, text.find('\0', at) - at));
    // The set folds duplicates together, so this counts distinct names: 200 are due.
    EXPECT_EQ(static_cast<size_t>(kThreads * kEach), names.size());
    // A name whose rename was lost would still count as one, under its "x" form, so one of the
    // interim names is looked up as well.
    EXPECT_EQ(0u, names.count("f0-0x"));
    mvtest::removeTree(directory);
}

TEST_F(FolderCommands, AccessListsDecideWhatIsListedAndSubscribed) {
    startServer();
    {
        // bob's session lives only in this block. His folders are made through the server and his
        // connection is gone before alice's checks begin.
        ImapLine bob(port_);
        ASSERT_EQ("", login(bob, "bob"));
        runCases(bob, {{"a CREATE Private", "a OK CREATE completed\r\n"},
                       {"a CREATE Shared", "a OK CREATE completed\r\n"}});
    }
    std::string bobInbox = inboxOf("bob");
    // An access list is a text file in the folder's own directory, a user and then the rights on
    // each line. Shared gets one that admits alice. Private gets none, so it must look to her as
    // if it did not exist.
    mvtest::writeFile(bobInbox + "/Shared/acl.imp", "alice lookup read\n");
    ImapLine client(port_);
    ASSERT_EQ("", login(client));
    runCases(client, {{"a CREATE Hidden", "a OK CREATE completed\r\n"},
                      {"a CREATE Unread", "a OK CREATE completed\r\n"}});
    // The lists bind the owner too. With "none", Hidden disappears from alice's own LIST. With
    // lookup but not read, Unread is shown, but as \Noselect.
    mvtest::writeFile(inbox_ + "/Hidden/acl.imp", "alice none\n");
    mvtest::writeFile(inbox_ + "/Unread/acl.imp", "alice lookup\n");
    // The answers for Private, which exists, and Nothing, which does not, must differ in the name
    // alone, or the wording would give away which folders bob has. Shared may be subscribed to,
    // but lookup and read are not enough to delete or rename it.
    runCases(client,
             {
                 {"a LIST \"\" *", std::string(kListAll) + "* LIST (\\Noselect) \"/\" Unread\r\n"
                                                           "a OK LIST completed\r\n"},
                 // Without lookup another's folder answers as a missing one.
                 {"a SUBSCRIBE #shared/bob/Private",
                  "a NO SUBSCRIBE mailbox #shared/bob/Private does not exist\r\n"},
                 {"a SUBSCRIBE #shared/bob/Nothing",
                  "a NO SUBSCRIBE mailbox #shared/bob/Nothing does not exist\r\n"},
                 {"a SUBSCRIBE #shared/bob/Shared", "a OK SUBSCRIBE completed\r\n"},
                 {"a DELETE #shared/bob/Shared",
                  "a NO DELETE cannot access mailbox #shared/bob/Shared\r\n"},
                 {"a RENAME #shared/bob/Shared x",
                  "a NO RENAME you do not have the right to rename #shared/bob/Shared\r\n"},
             });
    // A subscription is kept as a file in the folder's directory with the subscriber's name at its
    // end. The refused SUBSCRIBE must not have left one behind in Private, while the accepted one
    // did so in Shared.
    EXPECT_FALSE(exists(bobInbox + "/Private/subscrib.imp.alice"));
    EXPECT_TRUE(exists(bobInbox + "/Shared/subscrib.imp.alice"));
}

TEST_F(FolderCommands, RenameMovesInboxMessagesAndFoldersOthersHaveSelected) {
    std::vector<std::string> bodies;
    for (int i = 1; i <= 3; ++i) {
        // The bodies differ in length, with 100, 200 and 300 filler characters, so that mixed up,
        // cut off or missing messages show when they are compared after the move.
        bodies.push_back("Subject: m" + std::to_string(i) + "\r\n\r\nbody " +
                         std::string(static_cast<size_t>(i) * 100, 'x') + "\r\n");
        mvtest::writeFile(inbox_ + "/B000000000" + std::to_string(i) + ".MSG", bodies.back());
    }
    // A delivery in the making stays with INBOX.
    mvtest::writeFile(inbox_ + "/B0000000009.TMP", "partial");
    startServer();
    // Session a makes the changes while session b keeps the affected folder selected. The script
    // prints one line for each step, and the checks below address these lines by position, so a
    // print added or removed shifts every later index. told() issues a NOOP and takes the untagged
    // NO text out of the session's stored responses, so that a second call cannot report the first
    // notice again; "-" stands for no notice.
    std::string out = python(R"(
import imaplib, sys
port = int(sys.argv[1])
def session():
    c = imaplib.IMAP4('127.0.0.1', port)
    c.login('alice', 'pw')
    return c
a, b = session(), session()
def say(*parts):
    print('|'.join(p.decode() if isinstance(p, bytes) else str(p) for p in parts))
def result(tag, answer):
    say(tag, answer[0], answer[1][0])
def told():
    typ, data = b.noop()
    say('told', typ, b.untagged_responses.pop('NO', [b'-'])[-1])
typ, data = a.status('INBOX', '(MESSAGES UIDVALIDITY)')
say('before', data[0])
b.select('INBOX')
typ, data = a.rename('INBOX', 'Old')
say('rename', typ, data[0])
told()
typ, data = a.status('INBOX', '(MESSAGES UIDVALIDITY)')
say('after', data[0])
typ, data = a.select('Old')
say('old', typ, data[0])
typ, data = a.fetch('1:*', '(BODY.PEEK[])')
for item in data:
    if isinstance(item, tuple):
        sys.stdout.write('body ' + item[1].decode().replace('\r\n', '~') + '\n')
a.close()
for name in ('x', 'y', 'p/q'):
    a.create(name)
result('onto', a.rename('x', 'y'))
result('tree', a.rename('p', 'r'))
say('list', *a.list(pattern='r*')[1])
b.select('r/q')
result('busy', a.rename('r', 's'))
told()
result('moved', b.select('s/q'))
result('busydelete', a.delete('s/q'))
told()
a.logout(); b.logout()
)",
                             {std::to_string(port_)});
    std::vector<std::string> lines;
    // Only text ended by a newline becomes a line. The script turns CRLF inside a message into
    // "~", so each body stays on one line: one status line, rename, notice, second status, select,
    // three bodies and eight later results make 16.
    for (size_t at = 0, end; (end = out.find('\n', at)) != std::string::npos; at = end + 1)
        lines.push_back(out.substr(at, end - at));
    ASSERT_EQ(16u, lines.size()) << out;
    // Reads the number after an item's name in a STATUS answer, so "MESSAGES" in "(MESSAGES 3
    // UIDVALIDITY 7)" gives 3, as stol stops at the first character that is no digit. A missing
    // item gives -1, which fails the comparisons instead of raising an exception.
    auto number = [](const std::string& line, const std::string& item) {
        size_t at = line.find(item + " ");
        return at == std::string::npos ? -1L : std::stol(line.substr(at + item.size() + 1));
    };
    EXPECT_EQ(3, number(lines[0], "MESSAGES")) << lines[0];
    EXPECT_EQ("rename|OK|RENAME mailbox renamed as Old", lines[1]);
    // A session on a folder renamed or deleted is told at its next command
    // and leaves it.
    EXPECT_EQ("told|OK|Mailbox INBOX was renamed by another session and is no longer selected",
              lines[2]);
    EXPECT_EQ(0, number(lines[3], "MESSAGES")) << lines[3];
    // The emptied INBOX is a new mailbox under an old name. Its UIDVALIDITY has to grow so that
    // clients drop the UIDs they cached, which belong to messages that are now in Old.
    EXPECT_GT(number(lines[3], "UIDVALIDITY"), number(lines[0], "UIDVALIDITY")) << out;
    EXPECT_EQ("old|OK|3", lines[4]);
    for (int i = 0; i < 3; ++i) {
        std::string body = bodies[static_cast<size_t>(i)];
        // Puts the expected body into the form in which the script printed it.
        for (size_t at; (at = body.find("\r\n")) != std::string::npos;)
            body.replace(at, 2, "~");
        EXPECT_EQ("body " + body, lines[static_cast<size_t>(5 + i)]);
    }
    EXPECT_EQ("onto|NO|RENAME mailbox y already exists", lines[8]);
    EXPECT_EQ("tree|OK|RENAME mailbox renamed as r", lines[9]);
    // p was only a level above q, and the rename moved the whole tree: r/q is still selectable and
    // r still is not.
    EXPECT_EQ("list|(\\Select) \"/\" r/q|(\\Noselect) \"/\" r", lines[10]);
    EXPECT_EQ("busy|OK|RENAME mailbox renamed as s", lines[11]);
    EXPECT_EQ("told|OK|Mailbox r/q was renamed by another session and is no longer selected",
              lines[12]);
    EXPECT_EQ("moved|OK|0", lines[13]);
    EXPECT_EQ("busydelete|OK|DELETE mailbox s/q deleted", lines[14]);
    EXPECT_EQ("told|OK|Mailbox s/q was deleted by another session and is no longer selected",
              lines[15]);
    // The rename of INBOX takes the finished messages and leaves the .TMP file where the delivery
    // is writing it; moving it would pull the file away under its writer.
    EXPECT_TRUE(exists(inbox_ + "/B0000000009.TMP"));
    EXPECT_FALSE(exists(inbox_ + "/Old/B0000000009.TMP"));
    // s held s/q and is a level without an index, so deleting s/q leaves the directory s in place.
    // The earlier rename must have left nothing at r.
    EXPECT_TRUE(exists(inbox_ + "/s"));
    EXPECT_FALSE(exists(inbox_ + "/s/q"));
    EXPECT_FALSE(exists(inbox_ + "/r"));
}

// A session idling on INBOX while it is renamed: mail delivered to the new
// INBOX afterwards is not taken for the old folder's (its index moved away),
// and nothing of the old folder is written over the new one.
TEST_F(FolderCommands, AnIdlerOnARenamedInboxLeavesTheNewOneAlone) {
    for (const char* name : {"B0000000001.MSG", "B0000000002.MSG"})
        mvtest::writeFile(inbox_ + "/" + name, "Subject: m\r\n\r\nbody\r\n");
    startServer();
    ImapLine idler(port_), other(port_);
    ASSERT_EQ("", login(idler));
    ASSERT_EQ("", login(other));
    // The idler opens INBOX while it holds two messages, so its view has a known size when the
    // folder is renamed away under it.
    idler.send("s SELECT INBOX\r\n");
    idler.until("s");
    EXPECT_EQ("+ idling\r\n", idler.command("i IDLE"));
    runCases(other, {{"a RENAME INBOX Old", "a OK RENAME mailbox renamed as Old\r\n"}});
    other.send("a STATUS INBOX (UIDVALIDITY)\r\n");
    // The whole reply is kept, UIDVALIDITY included. The same request is sent again at the end,
    // and an equal reply then shows that the idler's session did not overwrite the new folder's
    // index with the old one.
    std::string fresh = other.until("a");
    std::string outside = root_->path() + "/B0000000005.MSG";
    mvtest::writeFile(outside, "Subject: new\r\n\r\nbody\r\n");
    // The message is written outside and renamed into the inbox, so the watch sees a complete file
    // appear in one step, as with a real delivery, and never a half written one.
    ASSERT_EQ(0, rename(outside.c_str(), (inbox_ + "/B0000000005.MSG").c_str()));
    usleep(500 * 1000); // the idler's watch sees the delivery at once
    idler.send("DONE\r\n");
    // The old folder's messages stay as they were for the idler, and the new one's is not among
    // them.
    std::string idled = idler.until("i");
    // Comparing the old view with the new directory could go wrong in two ways: the two old
    // messages look deleted, giving EXPUNGE, or the delivered one is counted as a third, giving "3
    // EXISTS".
    EXPECT_EQ(std::string::npos, idled.find("EXPUNGE")) << idled;
    EXPECT_EQ(std::string::npos, idled.find("3 EXISTS")) << idled;
    // Cuts the reply at its last "i ", the tag of the IDLE command, so that only the tagged line
    // is compared and harmless untagged lines may come before it.
    EXPECT_EQ("i OK IDLE terminated\r\n", idled.substr(idled.rfind("i ")));
    runCases(idler, {{"a NOOP", "* NO Mailbox INBOX was renamed by another session and is no "
                                "longer selected\r\na OK NOOP completed\r\n"}});
    // The delivered message belongs to the new INBOX alone, which counts 1, while Old keeps its 2.
    runCases(other, {{"a STATUS INBOX (UIDVALIDITY)", fresh},
                     {"a STATUS INBOX (MESSAGES)", "* STATUS INBOX (MESSAGES 1)\r\n"
                                                   "a OK STATUS completed\r\n"},
                     {"a STATUS Old (MESSAGES)", "* STATUS Old (MESSAGES 2)\r\n"
                                                 "a OK STATUS completed\r\n"}});
}

// Another owner's tree takes a folder, or gives one up, only with the rights
// CREATE and DELETE ask there; whether a folder exists shows only to a user
// who may create beside it; a folder that changes owner takes its new
// parent's list, so its old owner keeps no way in.
TEST_F(FolderCommands, FoldersCrossOwnersOnlyWithTheRightsAndLeaveTheirListsBehind) {
    startServer();
    std::string bobInbox = inboxOf("bob");
    {
        ImapLine bob(port_);
        ASSERT_EQ("", login(bob, "bob"));
        // Empty/x leaves Empty as a level without an index. Together with Secret, which exists in
        // full, and a name never created, this gives the three states that the CREATE refusals
        // below must not tell apart.
        runCases(bob, {{"a CREATE Secret", "a OK CREATE completed\r\n"},
                       {"a CREATE Empty/x", "a OK CREATE completed\r\n"},
                       {"a CREATE Given", "a OK CREATE completed\r\n"},
                       {"a CREATE Lent", "a OK CREATE completed\r\n"}});
    }
    // The two lists differ in one word. Moving a folder out of bob's tree needs delete as well as
    // rename, so alice may take Given but not Lent.
    mvtest::writeFile(bobInbox + "/Given/acl.imp", "alice lookup read rename delete\n");
    mvtest::writeFile(bobInbox + "/Lent/acl.imp", "alice lookup read rename\n");
    ImapLine client(port_);
    ASSERT_EQ("", login(client));
    // One text serves all four refused CREATE requests: the existing folder, the bare level, the
    // missing name and a name below the level. A different answer for any of them would reveal
    // what bob has.
    const std::string noRight = "a NO CREATE you do not have the necessary rights\r\n";
    runCases(client, {
                         {"a CREATE #shared/bob/Secret", noRight},
                         {"a CREATE #shared/bob/Empty", noRight},
                         {"a CREATE #shared/bob/Nope", noRight},
                         {"a CREATE #shared/bob/Empty/y", noRight},
                         {"a CREATE Trap", "a OK CREATE completed\r\n"},
                         {"a SETACL Trap bob \"\"", "a OK SETACL completed\r\n"},
                         {"a RENAME Trap #shared/bob/Trap",
                          "a NO RENAME you do not have the necessary rights\r\n"},
                         {"a RENAME Trap #shared/bob/Secret",
                          "a NO RENAME you do not have the necessary rights\r\n"},
                         {"a RENAME #shared/bob/Lent Loot",
                          "a NO RENAME you do not have the right to rename #shared/bob/Lent\r\n"},
                     });
    // A refusal must leave no trace: no index in the bare level, nothing of Trap on bob's side,
    // and Lent still in its place.
    EXPECT_FALSE(exists(bobInbox + "/Empty/folder.imp"));
    EXPECT_FALSE(exists(bobInbox + "/Trap"));
    EXPECT_TRUE(exists(bobInbox + "/Lent/folder.imp"));

    // bob lets alice make folders in his INBOX: what she moves there is his.
    mvtest::writeFile(bobInbox + "/acl.imp", "alice lookup create\n");
    // With create on bob's INBOX alice may now learn that Secret exists. Before the move she gives
    // herself full rights on Trap/sub; afterwards both folders grant her just "lc", lookup and
    // create, taken from bob's INBOX. She can then neither open Trap nor rename it back. Given
    // goes the other way and becomes hers with full rights.
    runCases(client,
             {
                 {"a CREATE #shared/bob/Secret", "a NO CREATE failed as folder already exists\r\n"},
                 {"a CREATE Trap/sub", "a OK CREATE completed\r\n"},
                 {"a SETACL Trap/sub alice full", "a OK SETACL completed\r\n"},
                 {"a RENAME Trap #shared/bob/Trap",
                  "a OK RENAME mailbox renamed as #shared/bob/Trap\r\n"},
                 {"a MYRIGHTS #shared/bob/Trap", "* MYRIGHTS #shared/bob/Trap lc\r\n"
                                                 "a OK MYRIGHTS completed\r\n"},
                 {"a MYRIGHTS #shared/bob/Trap/sub", "* MYRIGHTS #shared/bob/Trap/sub lc\r\n"
                                                     "a OK MYRIGHTS completed\r\n"},
                 {"a SELECT #shared/bob/Trap",
                  "a NO [ALERT] SELECT you do not have sufficient access rights for the mailbox "
                  "#shared/bob/Trap \r\n"},
                 {"a RENAME #shared/bob/Trap Loot",
                  "a NO RENAME you do not have the right to rename #shared/bob/Trap\r\n"},
                 // Given lets her take it: it is hers then, with her INBOX's (empty) list.
                 {"a RENAME #shared/bob/Given Mine", "a OK RENAME mailbox renamed as Mine\r\n"},
                 {"a MYRIGHTS Mine", "* MYRIGHTS Mine rwdslipca01\r\na OK MYRIGHTS completed\r\n"},
             });
    // The list has to be replaced at every level of the moved tree. If only the top were done,
    // Trap/sub would keep the "alice full" set before the move.
    EXPECT_EQ("alice lookup create\n", mvtest::readFile(bobInbox + "/Trap/acl.imp"));
    EXPECT_EQ("alice lookup create\n", mvtest::readFile(bobInbox + "/Trap/sub/acl.imp"));
    // alice's INBOX has no list of its own, so the one that Given carried is removed and not
    // copied along.
    EXPECT_FALSE(exists(inbox_ + "/Mine/acl.imp"));
    ImapLine bob(port_);
    ASSERT_EQ("", login(bob, "bob"));
    // alice had emptied bob's rights on Trap while it was hers. That he can open it for writing
    // shows that this setting did not outlive the change of owner.
    bob.send("a SELECT Trap\r\n");
    EXPECT_NE(std::string::npos, bob.until("a").find("a OK [READ-WRITE] opened Trap"));
    runCases(bob, {{"a STATUS #shared/alice/Mine (MESSAGES)",
                    "a NO STATUS cannot access mailbox #shared/alice/Mine\r\n"}});
}

// Once DELETE has answered, the folder is gone though another session has
// it selected: LIST no longer shows it, APPEND and COPY ask for it to be
// created, and CREATE makes a new, empty folder that takes mail. The other
// session is told at its next command and leaves the old one.
TEST_F(FolderCommands, ADeletedFolderInUseIsGoneAtOnce) {
    const std::string message = "Subject: m\r\n\r\nbody\r\n";
    mvtest::writeFile(inbox_ + "/B0000000001.MSG", message);
    startServer();
    // Returns the server's last word on the APPEND. A refusal can come in place of the "+", and
    // then the message must not be sent, as its lines would be taken for commands. Otherwise the
    // announced size covers the message alone, and the CRLF added after it ends the command.
    auto append = [&](ImapLine& client, const std::string& folder) {
        client.send("a APPEND " + folder + " {" + std::to_string(message.size()) + "}\r\n");
        std::string reply = client.line();
        if (reply.rfind("+", 0) != 0)
            return reply;
        client.send(message + "\r\n");
        return client.until("a");
    };
    ImapLine c(port_);
    ASSERT_EQ("", login(c));
    runCases(c, {{"a CREATE Dl2", "a OK CREATE completed\r\n"}});
    for (int i = 0; i < 5; ++i)
        ASSERT_EQ("a OK APPEND completed\r\n", append(c, "Dl2"));
    ImapLine a(port_);
    ASSERT_EQ("", login(a));
    a.send("a SELECT Dl2\r\n");
    // Makes sure that session a really holds the folder with all five messages before it is
    // deleted; without that the rest would prove little.
    ASSERT_NE(std::string::npos, a.until("a").find("* 5 RECENT\r\n"));
    // COPY needs a selected folder with a message in it, and INBOX has the one planted at the
    // start.
    c.send("a SELECT INBOX\r\n");
    c.until("a");
    runCases(c, {{"a DELETE Dl2", "a OK DELETE mailbox Dl2 deleted\r\n"},
                 {"a LIST \"\" Dl2", "a OK LIST completed\r\n"}});
    // [TRYCREATE] tells a client that the folder is missing and that creating it would help. It
    // must come although the other session still has the old Dl2 open.
    EXPECT_EQ("a NO [TRYCREATE] APPEND unable to open mailbox Dl2\r\n", append(c, "Dl2"));
    runCases(c, {{"a COPY 1 Dl2", "a NO [TRYCREATE] COPY unable to open mailbox\r\n"},
                 {"a STATUS Dl2 (MESSAGES)", "a NO STATUS cannot access mailbox Dl2\r\n"},
                 {"a CREATE Dl2", "a OK CREATE completed\r\n"}});
    // This message has to land in the new Dl2; the count of 1 that follows would be 6 if the old
    // content had come back.
    EXPECT_EQ("a OK APPEND completed\r\n", append(c, "Dl2"));
    runCases(c, {{"a STATUS Dl2 (MESSAGES)", "* STATUS Dl2 (MESSAGES 1)\r\n"
                                             "a OK STATUS completed\r\n"}});
    // The NOOP carries the notice and also ends the selection, which is why the FETCH after it is
    // refused as not valid in the current state. Opening Dl2 again then shows the new folder with
    // its single message.
    runCases(a, {{"a NOOP", "* NO Mailbox Dl2 was deleted by another session and is no longer "
                            "selected\r\na OK NOOP completed\r\n"},
                 {"a FETCH 1 FLAGS",
                  "a BAD command \"FETCH\" unrecognized or not valid in the current state\r\n"}});
    a.send("a SELECT Dl2\r\n");
    EXPECT_NE(std::string::npos, a.until("a").find("* 1 EXISTS\r\n"));
    // The new folder holds only its own message.
    int messages = 0;
    // Counts the message files on disk, so that leftovers of the five old messages show even if
    // the index does not mention them.
    for (const std::string& name : fgtest::namesIn(inbox_ + "/Dl2"))
        messages += name.find(".MSG") != std::string::npos ? 1 : 0;
    EXPECT_EQ(1, messages);
}

// LIST and LSUB answer the same whether the owner's folder summary exists or
// not: the levels a deeper folder needs show as \Noselect either way.
TEST_F(FolderCommands, ListAnswersTheSameWithAndWithoutTheFolderSummary) {
    std::string summary = mvtest::mailboxDirectory(server_, "alice") + "/fldsum.imp";
    // An empty summary is there before the first CREATE, so every change below has to be entered
    // into it.
    mvtest::writeFile(summary, std::string("\0", 1));
    startServer();
    ImapLine client(port_);
    ASSERT_EQ("", login(client));
    // Covers the kinds of folder whose answers could differ: a deep folder with bare levels above
    // it, a plain one, a name with a space, and x/y/z, whose deletion leaves x and x/y as levels
    // with nothing selectable below.
    runCases(client, {{"a CREATE a/b/c", "a OK CREATE completed\r\n"},
                      {"a CREATE work/", "a OK CREATE completed\r\n"},
                      {"a CREATE \"Sent Items\"", "a OK CREATE completed\r\n"},
                      {"a CREATE x/y/z", "a OK CREATE completed\r\n"},
                      {"a SUBSCRIBE a/b/c", "a OK SUBSCRIBE completed\r\n"},
                      {"a DELETE x/y/z", "a OK DELETE mailbox x/y/z deleted\r\n"}});
    // Answers are compared by their position in this list, and the checks at the end refer to
    // entries 0 and 2 by number.
    const std::vector<std::string> commands = {"a LIST \"\" *",  "a LIST \"\" %", "a LIST \"\" a/%",
                                               "a LIST a/ %",    "a LSUB \"\" *", "a LSUB \"\" %",
                                               "a LSUB \"\" a/%"};
    // Runs all commands over the same session and keeps the replies whole, so order and flags are
    // compared as well as names.
    auto answers = [&] {
        std::vector<std::string> out;
        for (const std::string& command : commands) {
            client.send(command + "\r\n");
            out.push_back(client.until("a"));
        }
        return out;
    };
    // If the summary were gone by now, the first set of answers would come from a walk too and the
    // comparison would prove nothing.
    ASSERT_TRUE(exists(summary));
    std::vector<std::string> withSummary = answers();
    // A summary from before the levels were kept lists them too.
    mvtest::writeFile(summary, std::string("a/b/c\0work\0Sent Items\0x/y/z\0\0", 30));
    std::vector<std::string> oldSummary = answers();
    // With no summary there is nothing to follow but the directories, so these answers serve as
    // the reference for the other two sets.
    ASSERT_EQ(0, unlink(summary.c_str()));
    std::vector<std::string> walked = answers();
    for (size_t i = 0; i < commands.size(); ++i) {
        EXPECT_EQ(walked[i], withSummary[i]) << commands[i];
        EXPECT_EQ(walked[i], oldSummary[i]) << commands[i];
    }
    // Equal answers could all be wrong in the same way, so two of them are also held against known
    // text: a/b as a bare level, and x/y still shown after x/y/z was deleted.
    EXPECT_EQ("* LIST (\\Noselect) \"/\" a/b\r\na OK LIST completed\r\n", walked[2]);
    EXPECT_NE(std::string::npos, walked[0].find("* LIST (\\Noselect) \"/\" x/y\r\n"));
}

TEST_F(FolderCommands, DeleteWaitsForTheDirectoryLockAndThenRefuses) {
    startServer();
    ImapLine client(port_, 90);
    ASSERT_EQ("", login(client));
    runCases(client, {{"a CREATE Busy", "a OK CREATE completed\r\n"}});
    mvtest::writeFile(inbox_ + "/Busy/B0000000001.MSG", "Subject: x\r\n\r\nx\r\n");
    // What POP3 and delivery hold while they work on a folder.
    HANDLE lock = nullptr;
    // The test takes the lock itself, on the folder's own directory, and keeps it for the whole
    // DELETE, so the command cannot get through by waiting.
    ASSERT_TRUE(LockDir((inbox_ + "/Busy").c_str(), 0, &lock));
    runCases(client, {{"a DELETE Busy", "a NO DELETE mailbox Busy is in use\r\n"}});
    UnlockDir((inbox_ + "/Busy").c_str(), lock);
    // The refusal has to come before anything is removed: the message must still be there. The
    // same DELETE then succeeds once the lock is given back, which shows that the lock was the
    // only obstacle.
    EXPECT_TRUE(exists(inbox_ + "/Busy/B0000000001.MSG"));
    runCases(client, {{"a DELETE Busy", "a OK DELETE mailbox Busy deleted\r\n"}});
    EXPECT_FALSE(exists(inbox_ + "/Busy"));
}

TEST_F(FolderCommands, QuotaCommandsReportLimitsAndCheckTheCaller) {
    // The quota setting and both privileges are stored before the server starts, so it finds them
    // in place from its first session.
    mvtest::setDword(mvtest::productKey(), "QuotasEnabled", 1);
    createMailbox("admin", "pw");
    mvtest::setDword(mvtest::productKey("MailUsers\\admin"), "Privilege", 2);
    mvtest::setDword(mvtest::productKey("MailUsers\\alice"), "Privilege", 1);
    startServer();
    ImapLine alice(port_);
    ASSERT_EQ("", login(alice));
    std::string capability = alice.command("a CAPABILITY");
    EXPECT_NE(std::string::npos, capability.find(" QUOTA ")) << capability;
    // The line already read was the untagged capability list. The rest of the reply is read off
    // here so that it does not mix with the first case below.
    alice.until("a");
    // Without limits the quota list is empty, "()". alice may read her own quota but neither read
    // bob's nor set any, not even her own.
    runCases(alice,
             {
                 {"a GETQUOTAROOT INBOX",
                  "* QUOTAROOT INBOX alice\r\n* QUOTA alice ()\r\na OK GETQUOTAROOT completed\r\n"},
                 {"a GETQUOTA alice", "* QUOTA alice ()\r\na OK GETQUOTA completed\r\n"},
                 {"a GETQUOTA bob", "a NO GETQUOTA refused as bob is not owned by you\r\n"},
                 {"a SETQUOTA alice (STORAGE 5000)",
                  "a NO SETQUOTA refused as you do not have the necessary rights\r\n"},
                 {"a GETQUOTAROOT nowhere", "a NO GETQUOTAROOT cannot access mailbox nowhere\r\n"},
             });
    ImapLine admin(port_);
    ASSERT_EQ("", login(admin, "admin"));
    // Setting one limit keeps the others: after TRIGGER the reply still shows STORAGE 5000.
    // 2147483648 is one more than a signed 32-bit number can hold and must be refused, not wrapped
    // to a negative limit. The refused requests change nothing, as alice's answer below shows.
    runCases(
        admin,
        {
            {"a SETQUOTA alice (STORAGE 5000)",
             "* QUOTA alice (STORAGE 0 5000)\r\na OK SETQUOTA completed\r\n"},
            {"a SETQUOTA alice (TRIGGER 4000)",
             "* QUOTA alice (STORAGE 0 5000 TRIGGER 0 4000)\r\na OK SETQUOTA completed\r\n"},
            {"a SETQUOTA alice (STORAGE 2147483648)", "a BAD SETQUOTA number out of range\r\n"},
            {"a SETQUOTA alice (MESSAGE 10)",
             "a NO SETQUOTA cannot set the MESSAGE resource limit \r\n"},
            {"a SETQUOTA alice STORAGE 5", "a BAD syntax error for SETQUOTA\r\n"},
            {"a SETQUOTA alice (STORAGE x)", "a BAD missing number for SETQUOTA\r\n"},
            {"a SETQUOTA nobody (STORAGE 1)", "a NO SETQUOTA refused as nobody does not exist\r\n"},
            {"a GETQUOTA nobody", "a NO GETQUOTA refused as nobody does not exist\r\n"},
            {"a GETQUOTA bob", "* QUOTA bob ()\r\na OK GETQUOTA completed\r\n"},
        });
    // alice's session was open before the admin set the limits, so they have to take effect
    // without a new login.
    runCases(alice, {{"a GETQUOTAROOT INBOX", "* QUOTAROOT INBOX alice\r\n* QUOTA alice "
                                              "(STORAGE 0 5000 TRIGGER 0 4000)\r\n"
                                              "a OK GETQUOTAROOT completed\r\n"}});
}

// Here QuotasEnabled is not set by the test, and the command must then be answered like one that
// does not exist, not with a refusal that hints at quotas.
TEST_F(FolderCommands, QuotaCommandsAreUnknownWithoutQuotas) {
    startServer();
    ImapLine client(port_);
    ASSERT_EQ("", login(client));
    runCases(client, {{"a GETQUOTA alice",
                       "a BAD command \"GETQUOTA\" unrecognized or not valid in the current "
                       "state\r\n"}});
}

// kill -9 while a client creates, renames and deletes folders: every change
// the client was told of is there after the restart, and every folder opens.
TEST_F(FolderCommands, AcknowledgedFolderChangesSurviveKill) {
    startServer();
    std::string acks = root_->path() + "/acks";
    // Written by the client thread and read by the waiting loop, hence atomic. It ends the wait
    // early if the script stops on its own.
    std::atomic<bool> done{false};
    // The script notes "sent ..." before each command and the bare command after its OK, line by
    // line, so after the kill the file tells what was acknowledged and what was still open. Round
    // i creates f<i>/sub, renames f<i> to g<i> and deletes the folder of the round before. The
    // first DELETE names g-1/sub, which does not exist, and so is never acknowledged.
    std::thread client([&] {
        python(R"(
import imaplib, sys
port, acks = int(sys.argv[1]), open(sys.argv[2], 'w', buffering=1)
try:
    c = imaplib.IMAP4('127.0.0.1', port)
    c.login('alice', 'pw')
    for i in range(400):
        for verb, args in (('create', ('f%d/sub' % i,)), ('rename', ('f%d' % i, 'g%d' % i)),
                           ('delete', ('g%d/sub' % (i - 1),))):
            line = verb + ' ' + ' '.join(args)
            acks.write('sent ' + line + '\n')
            typ, data = getattr(c, verb)(*args)
            if typ == 'OK':
                acks.write(line + '\n')
except Exception:
    pass
)",
               {std::to_string(port_), acks});
        done = true;
    });
    // The kill comes once a few dozen changes were acknowledged.
    for (int i = 0; i < 2000 && !done; ++i) {
        // The file is opened afresh on every pass and only lines without "sent " count. The loop
        // gives up after 2000 pauses of 5 ms, about 10 seconds, and the kill then comes anyway.
        std::ifstream in(acks);
        size_t lines = 0;
        for (std::string line; std::getline(in, line);)
            lines += line.compare(0, 5, "sent ") != 0;
        if (lines >= 40)
            break;
        usleep(5000);
    }
    killServer();
    // The lost connection raises an exception that the script swallows, so it ends by itself.
    // Waiting for it here means that the file is complete before it is read below.
    client.join();
    startServer();
    // The command the kill cut off may or may not have been carried out: its
    // folder is checked at either place, or not at all for a DELETE.
    std::set<std::string> present;
    // Holds the last command sent without an acknowledgement. Each "sent" line replaces it and an
    // acknowledgement clears it, so a command answered with NO is simply replaced by the next one.
    std::string inFlight;
    std::ifstream in(acks);
    for (std::string line; std::getline(in, line);) {
        if (line.compare(0, 5, "sent ") == 0) {
            inFlight = line.substr(5);
            continue;
        }
        // Replays the acknowledged changes into the set of folders that must exist. After "create
        // f0/sub", "rename f0 g0" and "create f1/sub" it holds g0/sub and f1/sub. Only the sub
        // folders are tracked, since f0 and g0 are bare levels that need not open.
        inFlight.clear();
        std::istringstream words(line);
        std::string verb, a, b;
        words >> verb >> a >> b;
        if (verb == "create") {
            present.insert(a);
        } else if (verb == "rename") {
            present.erase(a + "/sub");
            present.insert(b + "/sub");
        } else {
            present.erase(a);
        }
    }
    std::vector<std::string> either;
    {
        std::istringstream words(inFlight);
        std::string verb, a, b;
        words >> verb >> a >> b;
        // A rename that was cut off may have ended on either side, so the folder leaves the
        // certain set and both places are noted. This applies only if its CREATE was acknowledged.
        // An open DELETE drops its folder from the checks, and an open CREATE was never in the
        // set.
        if (verb == "rename" && present.erase(a + "/sub") > 0) {
            either.push_back(a + "/sub");
            either.push_back(b + "/sub");
        } else if (verb == "delete") {
            present.erase(a);
        }
    }
    // With nothing left to check the loop below would pass without testing anything.
    ASSERT_FALSE(present.empty());
    ImapLine check(port_);
    ASSERT_EQ("", login(check));
    for (const std::string& name : present) {
        check.send("s SELECT " + name + "\r\n");
        std::string reply = check.until("s");
        EXPECT_NE(std::string::npos, reply.find("s OK [READ-WRITE]")) << name << ": " << reply;
    }
    if (!either.empty()) {
        std::string replies;
        for (const std::string& name : either) {
            check.send("s SELECT " + name + "\r\n");
            replies += check.until("s");
        }
        // The two replies are joined because it is enough that one of the places opens: the folder
        // may have moved or not, but it must not be lost.
        EXPECT_NE(std::string::npos, replies.find("s OK [READ-WRITE]")) << replies;
    }
    // A tree left halfway by the kill must not keep LIST from finishing, whatever it shows for the
    // interrupted folder.
    check.send("a LIST \"\" *\r\n");
    std::string listed = check.until("a");
    EXPECT_NE(std::string::npos, listed.find("a OK LIST completed")) << listed;
}

} // namespace

namespace {

// Foldergate -control 130 with 20 sessions busy: the dump lists them and the
// trace, whose time sequence keeps the newest 4096 events; the service goes on.
TEST_F(FolderCommands, ControlCodeDumpsSessionsAndTheLockTrace) {
    startServer();
    // The vector keeps all connections open until the test ends; the dump is expected to count
    // exactly these 20.
    std::vector<std::unique_ptr<ImapLine>> clients;
    for (int i = 0; i < 20; ++i) {
        clients.push_back(std::make_unique<ImapLine>(port_));
        ASSERT_EQ("", login(*clients.back()));
        clients.back()->send("s SELECT INBOX\r\n");
        clients.back()->until("s");
    }
    // Well over 4096 events: each NOOP takes the folder's lock, writes and completes.
    std::string batch;
    // Two rounds of 150 commands from 20 sessions are 6000 NOOPs, so even a single event from each
    // would overrun the 4096 that are kept.
    for (int i = 0; i < 150; ++i)
        batch += "n" + std::to_string(i) + " NOOP\r\n";
    // The batch goes to every session before any reply is read, so that the sessions work at the
    // same time and compete in the trace.
    for (int round = 0; round < 2; ++round) {
        for (auto& client : clients)
            client->send(batch);
        for (auto& client : clients)
            client->until("n149");
    }
    std::string out, err;
    ASSERT_EQ(0, mvtest::runProgramWithin({fgtest::foldergateProgram(), "-control", "130"}, 60000,
                                          &out, &err))
        << out << err;
    std::string path = std::string(MvGetRunDir()) + "/imapdump.txt";
    std::string dump;
    // The service writes the dump on its own time after the control program has returned. Waiting
    // for the closing marker, for up to 400 pauses of 25 ms, keeps a half written file from being
    // judged.
    for (int i = 0; i < 400 && dump.find("****end of time sequence") == std::string::npos; ++i) {
        usleep(25000);
        dump = mvtest::readFile(path);
    }
    struct stat st {};
    ASSERT_EQ(0, stat(path.c_str(), &st));
    // The dump describes users' sessions, so only the owner of the file may read or write it.
    EXPECT_EQ(0600u, st.st_mode & 0777);
    EXPECT_NE(std::string::npos, dump.find("20 connections in use")) << dump.substr(0, 4000);
    EXPECT_NE(std::string::npos, dump.find("Semaphore activity dump"));
    EXPECT_NE(std::string::npos, dump.find("The semaphore tracing was active"));
    EXPECT_NE(std::string::npos, dump.find("FOLDER_CTRL"));
    EXPECT_NE(std::string::npos, dump.find("IO_COMPLETE"));
    size_t begin = dump.find("Time sequence of actions");
    size_t end = dump.find("****end of time sequence");
    ASSERT_NE(std::string::npos, begin);
    ASSERT_NE(std::string::npos, end);
    size_t lines = 0;
    // Counts the newlines from the title of the sequence, its own included, up to the closing
    // marker. Should no further newline be found, npos is not below end and the loop stops.
    for (size_t at = dump.find('\n', begin); at < end; at = dump.find('\n', at + 1))
        ++lines;
    // The header line, the blank lines around the records, and 4096 records.
    EXPECT_EQ(4096u + 4, lines);
    // One of the sessions that was open during the dump must still get its answer, which shows
    // that the dump neither stopped the service nor left a lock held in its way.
    clients[1]->send("z NOOP\r\n");
    std::string reply = clients[1]->until("z");
    EXPECT_NE(std::string::npos, reply.find("z OK NOOP completed\r\n")) << reply;
}

} // namespace
