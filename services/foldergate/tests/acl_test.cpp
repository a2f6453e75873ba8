// Access lists and shared folders end to end: the ACL commands with raw
// clients, what each right lets another user do (imaplib), the "#shared/"
// listing, hostile identifiers, concurrent changes, and the sweeper both in
// process and in the service under SIGTERM.
#include "services/foldergate/tests/foldergate_fixture.h"

#include <chrono>
#include <ctime>
#include <ftw.h>
#include <set>
#include <sys/stat.h>
#include <sys/time.h>

#include "services/foldergate/acl_file.h"
#include "services/foldergate/store/folder_rights.h"
#include "services/foldergate/store/folder_summaries.h"
#include "services/foldergate/sweeper.h"

namespace {

using fgtest::ImapLine;

// Uses lstat, so a link counts as itself and a dangling one still exists. Whatever makes the call
// fail, a missing parent directory included, reads as false.
bool exists(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

// A string list as its entries joined by "|".
std::string listOf(const std::string& path) {
    // The lists are runs of NUL-terminated names, and an empty name ends them: the bytes
    // "bob\0dave\0" come back as "bob|dave", and a file holding a single NUL as the empty string.
    std::string data = mvtest::readFile(path);
    std::string out;
    size_t start = 0;
    while (start < data.size() && data[start] != '\0') {
        size_t end = data.find('\0', start);
        // A last name without its NUL still counts: end becomes the size, and start then lies one
        // past it, which ends the loop.
        if (end == std::string::npos)
            end = data.size();
        out += (out.empty() ? "" : "|") + data.substr(start, end - start);
        start = end + 1;
    }
    return out;
}

// Letters and words come out in a fixed order, not in the order the rights are or-ed together:
// lookup and read in either order give "rl". The nine words stand for eleven letters because write
// covers w, d and s, as the GETACL row that shows "bob rwdsl" for "read write lookup" confirms.
TEST(AclFormat, LettersAndWrittenLinesFollowTheirOrders) {
    using namespace foldergate;
    EXPECT_EQ("rwdslipca01", FormatRightsLetters(kRightsAll));
    EXPECT_EQ("", FormatRightsLetters(0));
    EXPECT_EQ("rl", FormatRightsLetters(kRightLookup | kRightRead));
    EXPECT_EQ("a01", FormatRightsLetters(kRightRename | kRightDelete | kRightAdminister));
    std::string text;
    FormatAclLine(text, "anybody", kRightLookup | kRightRead);
    // A line without rights is written with the word none, so an identifier that holds nothing
    // stays apart from one that has no line.
    FormatAclLine(text, "bob", 0);
    FormatAclLine(text, "carol", kRightsAll);
    EXPECT_EQ("anybody read lookup\r\nbob none\r\ncarol read write lookup insert post create "
              "administer delete rename\r\n",
              text);
}

// Each test gets the mailboxes alice, bob and carol in a store of its own. The tests work on that
// store from two sides: through the running service, and directly through server_ and the files on
// disk. A test that calls no startServer uses the second side alone.
class Acl : public fgtest::MailboxTest {
  protected:
    void SetUp() override {
        MailboxTest::SetUp();
        for (const char* user : {"alice", "bob", "carol"}) {
            createMailbox(user, "pw");
            // The INBOX directories are made here because SweepMailbox returns without writing a
            // summary when it cannot open INBOX.
            MvMakeDirs(inboxOf(user).c_str(), 0700);
        }
        aliceDir_ = mvtest::mailboxDirectory(server_, "alice");
        inbox_ = inboxOf("alice");
    }
    void TearDown() override {
        // The service stops first, so that what it prints while exiting is part of the output
        // checked next. The base class takes down the store last.
        stopServer();
        EXPECT_TRUE(mvtest::sanitizerClean(service_.output(), "newRecord")) << service_.output();
        MailboxTest::TearDown();
    }
    // One command and what it must cause. Reply holds the untagged lines too, so an unexpected
    // extra line fails the case. File is compared only with the list of the folder Shared; changes
    // to other folders' lists have to be checked by the test itself.
    struct Case {
        std::string Request;
        std::string Reply; // the whole answer, tagged "a"
        const char* File;  // acl.imp of Shared afterwards, when given
    };
    // Runs the cases in order over one connection, so a case sees the state its predecessors left.
    // Requests must carry the tag "a", which ends the read. The file is read after the tagged
    // reply, so a change has to be on disk by the time the service says OK.
    void runCases(ImapLine& client, const std::vector<Case>& cases) {
        for (const Case& c : cases) {
            client.send(c.Request + "\r\n");
            EXPECT_EQ(c.Reply, client.until("a")) << c.Request;
            if (c.File != nullptr) {
                EXPECT_EQ(c.File, mvtest::readFile(inbox_ + "/Shared/acl.imp")) << c.Request;
            }
        }
    }
    // The mailbox directory holds the summaries aclsum.imp and fldsum.imp and the sharer list
    // aclsum2.imp; inbox_ below it holds the folders, each with its own acl.imp.
    std::string aliceDir_;
    std::string inbox_;
};

TEST_F(Acl, CommandsAnswerTheirTextsAndRewriteTheList) {
    startServer();
    ImapLine alice(port_);
    ASSERT_EQ("", login(alice));
    // The folder named mailbox is spelled like the optional keyword MAILBOX of the ACL commands,
    // so that a row below can tell the two uses apart.
    runCases(alice, {{"a CREATE Shared", "a OK CREATE completed\r\n", nullptr},
                     {"a CREATE Other", "a OK CREATE completed\r\n", nullptr},
                     {"a CREATE Anyone", "a OK CREATE completed\r\n", nullptr},
                     {"a CREATE mailbox", "a OK CREATE completed\r\n", nullptr}});
    // A list in a form the service does not write itself: a comment, leading blanks and a bare
    // line feed. It must still be read, and the first rewrite brings it into the written form.
    mvtest::writeFile(inbox_ + "/Other/acl.imp", "; kept by hand\r\n  bob read lookup\n");
    // The second line shows whether reading goes on too far: if it were reached, MYRIGHTS would
    // answer "r" for alice instead of all eleven letters.
    mvtest::writeFile(inbox_ + "/Anyone/acl.imp", "anybody none\r\nalice read\r\n");
    const char* kAll = "rwdslipca01";
    // The rows build on each other and cannot be reordered. Plain letters replace an identifier's
    // rights, while + and - change them: bob goes from "lr" to read, write and lookup by +w. DAVE
    // finds the line of dave without regard to case and the stored spelling stays. Empty rights
    // leave a line with none, where DELETEACL removes the line. MAILBOX as the first word is not
    // counted as an argument, so "GETACL MAILBOX Shared" passes and "GETACL a b" has one too many.
    runCases(
        alice,
        {
            // No list: the owner has all, GETACL names the folder alone.
            {"a GETACL Shared", "* ACL Shared\r\na OK GETACL completed\r\n", nullptr},
            {"a GETACL MAILBOX Shared", "* ACL MAILBOX Shared\r\na OK GETACL completed\r\n",
             nullptr},
            {"a MYRIGHTS Shared",
             std::string("* MYRIGHTS Shared ") + kAll + "\r\na OK MYRIGHTS completed\r\n", nullptr},
            {"a SETACL Shared bob lr", "a OK SETACL completed\r\n", "bob read lookup\r\n"},
            {"a GETACL Shared", "* ACL Shared bob rl\r\na OK GETACL completed\r\n", nullptr},
            {"a GETACL MAILBOX Shared", "* ACL MAILBOX Shared bob rl\r\na OK GETACL completed\r\n",
             nullptr},
            // No own line: the owner keeps every right.
            {"a MYRIGHTS Shared",
             std::string("* MYRIGHTS Shared ") + kAll + "\r\na OK MYRIGHTS completed\r\n", nullptr},
            {"a SETACL Shared bob +w", "a OK SETACL completed\r\n", "bob read write lookup\r\n"},
            // -l on a new identifier changes nothing; +w starts from none.
            {"a SETACL Shared carol -l", "a OK SETACL completed\r\n", "bob read write lookup\r\n"},
            {"a SETACL Shared dave +w", "a OK SETACL completed\r\n",
             "bob read write lookup\r\ndave write\r\n"},
            // Letters outside the table (upper case too) are ignored.
            {"a SETACL Shared DAVE lXYZr", "a OK SETACL completed\r\n",
             "bob read write lookup\r\ndave read lookup\r\n"},
            {"a SETACL Shared dave \"l r\"", "a NO SETACL invalid character( ) in rights\r\n",
             "bob read write lookup\r\ndave read lookup\r\n"},
            {"a SETACL Shared eve \"\"", "a OK SETACL completed\r\n",
             "bob read write lookup\r\ndave read lookup\r\neve none\r\n"},
            {"a GETACL Shared",
             "* ACL Shared bob rwdsl\r\n* ACL Shared dave rl\r\n* ACL Shared eve \"\"\r\n"
             "a OK GETACL completed\r\n",
             nullptr},
            {"a DELETEACL Shared eve", "a OK DELETEACL completed\r\n",
             "bob read write lookup\r\ndave read lookup\r\n"},
            // The word mailbox alone is the mailbox's name.
            {"a MYRIGHTS mailbox",
             std::string("* MYRIGHTS mailbox ") + kAll + "\r\na OK MYRIGHTS completed\r\n",
             nullptr},
            {"a GETACL mailbox", "* ACL mailbox\r\na OK GETACL completed\r\n", nullptr},
            {"a LISTRIGHTS Shared bob",
             "* LISTRIGHTS Shared bob \"\" l r w i d s p c a 0 1\r\na OK LISTRIGHTS completed\r\n",
             nullptr},
            // "anybody none" first: reading stops there, the owner keeps all.
            {"a MYRIGHTS Anyone",
             std::string("* MYRIGHTS Anyone ") + kAll + "\r\na OK MYRIGHTS completed\r\n", nullptr},
            // A rewrite drops comments and writes the written form.
            {"a DELETEACL Other zed", "a OK DELETEACL completed\r\n", nullptr},
            // An own line replaces the owner's rights, administer included.
            {"a SETACL Other alice r", "a OK SETACL completed\r\n", nullptr},
            {"a MYRIGHTS Other", "* MYRIGHTS Other r\r\na OK MYRIGHTS completed\r\n", nullptr},
            {"a GETACL Other", "a NO GETACL cannot access mailbox Other\r\n", nullptr},
            {"a GETACL nowhere", "a NO GETACL cannot access mailbox nowhere\r\n", nullptr},
            {"a MYRIGHTS nowhere", "a NO MYRIGHTS cannot access mailbox nowhere\r\n", nullptr},
            {"a GETACL", "a BAD too few arguments for GETACL\r\n", nullptr},
            {"a GETACL a b", "a BAD too many arguments for GETACL\r\n", nullptr},
            {"a SETACL Shared bob", "a BAD too few arguments for SETACL\r\n", nullptr},
            {"a SETACL MAILBOX Shared bob r x", "a BAD too many arguments for SETACL\r\n", nullptr},
            {"a DELETEACL Shared", "a BAD too few arguments for DELETEACL\r\n", nullptr},
            {"a LISTRIGHTS Shared", "a BAD too few arguments for LISTRIGHTS\r\n", nullptr},
        });
    // Read here because runCases looks at Shared alone. The comment and the odd spacing are gone,
    // bob's line survived both changes, and alice's own line follows it. That line lacks
    // administer, which is why her GETACL on Other was refused.
    EXPECT_EQ("bob read lookup\r\nalice read\r\n", mvtest::readFile(inbox_ + "/Other/acl.imp"));

    // The first share made the owner's summary and told bob's sharer list.
    EXPECT_EQ("bob|dave", listOf(aliceDir_ + "/aclsum.imp"));
    // The sharer list runs the other way round from the summary: in bob's mailbox it names the
    // owners who share with him. The summary also names dave, for whom this test made no mailbox.
    EXPECT_EQ("alice", listOf(mvtest::mailboxDirectory(server_, "bob") + "/aclsum2.imp"));
    // Dropping an identifier that held lookup drops the summary.
    runCases(alice,
             {{"a DELETEACL Shared bob", "a OK DELETEACL completed\r\n", "dave read lookup\r\n"}});
    // The whole file goes, not just bob's name, although dave still holds lookup on Shared and bob
    // on Other. SweepMailbox builds such a summary anew from the folders' lists.
    EXPECT_FALSE(exists(aliceDir_ + "/aclsum.imp"));

    // bob: no administer, so nothing of the list; no right at all, nothing of the folder.
    ImapLine bob(port_);
    ASSERT_EQ("", login(bob, "bob"));
    // The refusals use the same words as for the folder "nowhere" above, so a user without the
    // right cannot tell a closed folder from a missing one. The SETACL row also proves that bob
    // cannot grant himself rights.
    runCases(bob, {{"a GETACL #shared/alice/Shared",
                    "a NO GETACL cannot access mailbox #shared/alice/Shared\r\n", nullptr},
                   {"a SETACL #shared/alice/Shared bob lrwia",
                    "a NO SETACL cannot access mailbox #shared/alice/Shared\r\n",
                    "dave read lookup\r\n"},
                   {"a LISTRIGHTS #shared/alice/Shared bob",
                    "a NO LISTRIGHTS cannot access mailbox #shared/alice/Shared\r\n", nullptr},
                   {"a MYRIGHTS #shared/alice/Shared",
                    "a NO MYRIGHTS cannot access mailbox #shared/alice/Shared\r\n", nullptr}});
}

TEST_F(Acl, CapabilityAnnouncesAcl) {
    startServer();
    ImapLine client(port_);
    ASSERT_TRUE(client.ok());
    // Takes the greeting that an IMAP server sends before any command. The capability is asked for
    // without a login, so it must be announced before one.
    client.line();
    client.send("a CAPABILITY\r\n");
    EXPECT_NE(std::string::npos, client.until("a").find(" NAMESPACE ACL"));
}

TEST_F(Acl, HostileIdentifiersAreRefusedAndTheListStays) {
    startServer();
    ImapLine alice(port_);
    ASSERT_EQ("", login(alice));
    runCases(alice, {{"a CREATE Shared", "a OK CREATE completed\r\n", nullptr},
                     {"a SETACL Shared bob lr", "a OK SETACL completed\r\n", nullptr}});
    // The bytes before the refused commands; the comparison at the end shows that none of them
    // touched the list, not even by rewriting it.
    const std::string before = mvtest::readFile(inbox_ + "/Shared/acl.imp");
    // Names that would change meaning inside a line of the list or as part of a path. Written as
    // it stands, "bob\r\nanybody" would add a line that grants the rights to everyone, "bob x"
    // would put x among the rights, and ";bob" would turn the line into a comment. The 60000 bytes
    // stay below the argument limit, so that one is refused as an identifier and not for its size.
    for (const std::string& identifier :
         {std::string("bob\r\nanybody"), std::string("bob x"), std::string("../../x"),
          std::string(";bob"), std::string("b\tob"), std::string("b\xc3\xa9"),
          std::string(60000, 'b'), std::string("a/b")}) {
        // The names travel as literals, since line ends cannot stand in an atom or a quoted
        // string. The count is in bytes: "b\xc3\xa9" is announced as 3.
        alice.send("a SETACL Shared {" + std::to_string(identifier.size()) + "}\r\n");
        // The server's go-ahead for the literal. Without it the bytes sent next would be taken as
        // commands, so the test ends here instead of going on out of step.
        ASSERT_EQ('+', alice.line()[0]);
        alice.send(identifier + " lrwia\r\n");
        EXPECT_EQ("a BAD SETACL invalid identifier\r\n", alice.until("a"))
            << identifier.substr(0, 20);
    }
    // Over the argument limit: refused before the literal is taken.
    alice.send("a SETACL Shared {102400}\r\n");
    // Only the start of the line is compared. The tagged BAD arrives in place of the go-ahead, so
    // the client sends none of the 102400 bytes.
    std::string refused = alice.line();
    EXPECT_EQ(0u, refused.rfind("a BAD", 0)) << refused;
    // Shows that the connection is still in step: a server that waited for the announced literal
    // would swallow this command as part of it.
    runCases(alice, {{"a NOOP", "a OK NOOP completed\r\n", nullptr}});
    EXPECT_EQ(before, mvtest::readFile(inbox_ + "/Shared/acl.imp"));
}

// A SETACL reads the whole list, changes it and writes it back. If two sessions could do that at
// the same time, the later write would drop the other's line, so the sixteen lines survive only
// when the changes are made one after another.
TEST_F(Acl, ConcurrentChangesAllLand) {
    startServer();
    {
        ImapLine alice(port_);
        ASSERT_EQ("", login(alice));
        runCases(alice, {{"a CREATE Shared", "a OK CREATE completed\r\n", nullptr}});
    }
    // Every thread logs in on its own connection, because one connection would put the commands in
    // order by itself. Exceptions are collected in errors, since one raised in a thread would not
    // end the script.
    std::string out = python(R"PY(
import imaplib, sys, threading
port = int(sys.argv[1])
errors = []
def grant(i):
    try:
        im = imaplib.IMAP4('127.0.0.1', port)
        im.login('alice', 'pw')
        typ, data = im.setacl('Shared', 'user%02d' % i, 'lr')
        if typ != 'OK':
            errors.append((i, typ, data))
        im.logout()
    except Exception as e:
        errors.append((i, repr(e)))
threads = [threading.Thread(target=grant, args=(i,)) for i in range(16)]
for t in threads: t.start()
for t in threads: t.join(60)
print('errors', errors)
)PY",
                             {std::to_string(port_)});
    EXPECT_EQ("errors []\n", out);
    std::string text = mvtest::readFile(inbox_ + "/Shared/acl.imp");
    // The threads finish in any order, so each line is searched for and the order of the list is
    // left open. A line takes 20 characters and its terminator, which fits the buffer of 32.
    for (int i = 0; i < 16; ++i) {
        char line[32];
        std::snprintf(line, sizeof line, "user%02d read lookup\r\n", i);
        EXPECT_NE(std::string::npos, text.find(line)) << line << text;
    }
}

// What each right lets bob do on alice's folder Shared, as a table over the
// commands; a refused command changes nothing in alice's tree.
TEST_F(Acl, EachRightAllowsItsCommandsAndNoOther) {
    startServer();
    // For each row alice sets bob's rights on Shared, the script notes the tree and the message
    // count, and bob tries one command. Rows that expect a refusal must leave both as they were;
    // the names alone would not be enough to judge by, so the messages are counted as well. A
    // successful rename is undone by alice, because later rows need Shared, and the successful
    // delete stands last for the same reason. With "lr" a STORE is answered OK, yet alice must not
    // see the flag.
    std::string out = python(R"PY(
import imaplib, sys, os
port, tree = int(sys.argv[1]), sys.argv[2]
def conn(user):
    im = imaplib.IMAP4('127.0.0.1', port); im.login(user, 'pw'); return im
A, B = conn('alice'), conn('bob')
msg = b'Subject: t\r\n\r\nbody\r\n'
assert A.create('Shared')[0] == 'OK'
assert A.append('Shared', None, None, msg)[0] == 'OK'
assert B.append('INBOX', None, None, msg)[0] == 'OK'
S = '#shared/alice/Shared'
def snapshot():
    return sorted(os.path.join(d, f) for d, _, fs in os.walk(tree) for f in fs + ['.'])
def count():
    n = int(A.select('Shared')[1][0]); A.close(); return n
def seen():
    A.select('Shared', readonly=True)
    flags = A.fetch('1', '(FLAGS)')[1][0]; A.close(); return b'\\Seen' in flags
def readonly_seen():
    # imaplib refuses every command once a SELECT came back read-only
    B.untagged_responses.pop('READ-ONLY', None)
def back_to_auth():
    readonly_seen()
    if B.state == 'SELECTED': B.close()
def select():
    try:
        typ, _ = B.select(S)
        return 'READ-WRITE' if typ == 'OK' else 'NO'
    except B.readonly:
        return 'READ-ONLY'
    finally:
        back_to_auth()
def listed():
    return [d for d in B.list('#shared/alice/', '*')[1] if d]
def fetch():
    B.select(S, readonly=True)
    typ = B.fetch('1', '(BODY.PEEK[])')[0] if B.state == 'SELECTED' else 'NO'
    back_to_auth(); return typ
def store():
    try: B.select(S)
    except B.readonly: readonly_seen()
    typ = B.store('1', '+FLAGS', '\\Seen')[0] if B.state == 'SELECTED' else 'NO'
    back_to_auth(); return typ, seen()
def append(): return B.append(S, None, None, msg)[0]
def copy():
    B.select('INBOX'); typ = B.copy('1', S)[0]; B.close(); return typ
def create(): return B.create(S + '/Sub')[0]
def rename():
    typ = B.rename(S, '#shared/alice/Moved')[0]
    if typ == 'OK': assert A.rename('Moved', 'Shared')[0] == 'OK'
    return typ
def delete(): return B.delete(S)[0]
cases = [
    ('', listed, []),
    ('l', listed, [b'(\\Noselect) "/" #shared/alice/Shared']),
    ('lr', listed, [b'(\\Select) "/" #shared/alice/Shared']),
    ('', select, 'NO'), ('l', select, 'NO'),
    ('lr', select, 'READ-ONLY'), ('lrw', select, 'READ-WRITE'),
    ('l', fetch, 'NO'), ('lr', fetch, 'OK'),
    # read-only: the flags stay private to bob's session
    ('lr', store, ('OK', False)),
    ('lr', append, 'NO'), ('lri', append, 'OK'),
    ('lr', copy, 'NO'), ('lri', copy, 'OK'),
    ('lr', create, 'NO'), ('lrc', create, 'OK'),
    # Out of the owner's tree: the delete right as well.
    ('lrwi', rename, 'NO'), ('lr1', rename, 'NO'), ('lr10', rename, 'OK'),
    ('lrwi', delete, 'NO'), ('lr0', delete, 'OK'),
]
# RENAME makes the new name below alice's INBOX: create there.
assert A.setacl('INBOX', 'bob', 'c')[0] == 'OK'
for rights, action, expected in cases:
    if os.path.isdir(os.path.join(tree, 'Shared')):
        assert A.setacl('Shared', 'bob', rights or '""')[0] == 'OK'
    before, messages = snapshot(), count()
    got = action()
    if got != expected:
        print('FAIL', repr(rights), action.__name__, 'got', got, 'expected', expected)
    if expected in ('NO', [], ('OK', False)) and (snapshot() != before or count() != messages):
        print('FAIL', repr(rights), action.__name__, 'changed the store')
print('done')
)PY",
                             {std::to_string(port_), inbox_});
    // Mismatches print a FAIL line and a failed assert ends the script early, so "done" alone
    // means that every row held.
    EXPECT_EQ("done\n", out);
    // Looks at a file of the folder and not at its directory: the "lrc" row made Shared/Sub, which
    // no later row deletes by name.
    EXPECT_FALSE(exists(inbox_ + "/Shared/folder.imp"));
}

TEST_F(Acl, SharedNamespaceListsWhatIsSharedWithTheUser) {
    startServer();
    std::string out = python(R"PY(
import imaplib, sys
port = int(sys.argv[1])
def conn(user):
    im = imaplib.IMAP4('127.0.0.1', port); im.login(user, 'pw'); return im
A, B, C = conn('alice'), conn('bob'), conn('carol')
for name in ('Shared', 'Shared/Deep', 'Private'):
    assert A.create(name)[0] == 'OK'
def names(im, ref, pattern, cmd='list'):
    # imaplib sends an empty string as nothing at all
    return [d.decode() for d in getattr(im, cmd)(ref or '""', pattern)[1] if d]
checks = []
def check(label, got, expected):
    if got != expected: print('FAIL', label, got, 'expected', expected)
check('nothing shared yet', names(B, '', '#shared/%'), [])
assert A.setacl('Shared', 'bob', 'lr')[0] == 'OK'
owner = '(\\Noselect) "/" #shared/alice'
shared = '(\\Select) "/" #shared/alice/Shared'
check('owners', names(B, '', '#shared/%'), [owner])
check('owners lsub', names(B, '', '#shared/%', 'lsub'), [owner])
check('alice *', names(B, '', '#shared/alice/*'), [shared])
check('alice %', names(B, '', '#shared/alice/%'), [shared])
check('reference', names(B, '#shared/alice/', '%'), [shared])
check('root', names(B, '', '#shared'), ['(\\Noselect) "/" "#shared"'])
check('root lsub', names(B, '', '#shared', 'lsub'), [])
check('own name, wildcard', names(B, '', '#shared/bob/*'), [])
check('own name, empty rest', names(B, '', '#shared/bob'), [])
check('own name, plain', names(B, '', '#shared/bob/INBOX'), ['(\\Select \\Noinferiors) "/" INBOX'])
check('personal unchanged', names(B, '', '*'), ['(\\Select \\Noinferiors) "/" INBOX'])
try:
    typ = B.select('#shared/alice/Shared')[0]
except B.readonly:
    typ = 'READ-ONLY'
check('select', typ, 'READ-ONLY')
check('carol owners', names(C, '', '#shared/%'), [])
check('carol alice', names(C, '', '#shared/alice/*'), [])
check('carol myrights', C.myrights('#shared/alice/Shared')[0], 'NO')
assert A.setacl('Shared', 'anybody', 'lr')[0] == 'OK'
check('carol owners after anybody', names(C, '', '#shared/%'), [owner])
check('carol alice after anybody', names(C, '', '#shared/alice/*'), [shared])
assert A.deleteacl('Shared', 'anybody')[0] == 'OK'
check('carol owners after deleteacl', names(C, '', '#shared/%'), [])
check('carol alice after deleteacl', names(C, '', '#shared/alice/*'), [])
print('done')
)PY",
                             {std::to_string(port_)});
    EXPECT_EQ("done\n", out);
}

// The sweep in process: its summaries, the time rule, pruning, and names
// that are no mailbox.
TEST_F(Acl, SweepBuildsTheSummariesAndWritesOnlyInsideTheTree) {
    std::string root = mvtest::mailboxDirectory(server_, "alice");
    // Cuts the mailbox's own name off the path, which leaves the domain's mail root. The sharer
    // list there is the one SweepMailbox fills for folders shared with anybody.
    root = root.substr(0, root.rfind('/'));
    for (const char* folder : {"/Pub", "/Shared", "/Shared/Deep"})
        ASSERT_TRUE(MvMakeDirs((inbox_ + folder).c_str(), 0700));
    mvtest::writeFile(inbox_ + "/Pub/acl.imp", "anybody lookup\r\n");
    // Four cases in one list: bob has a mailbox, "../../x" and nobody hold lookup but name no
    // mailbox, and carol has read without lookup, so she must not enter the summary.
    mvtest::writeFile(inbox_ + "/Shared/acl.imp",
                      "bob lookup read\r\n../../x lookup\r\nnobody lookup\r\ncarol read\r\n");
    // A link is never followed.
    ASSERT_EQ(0, symlink((mvtest::mailboxDirectory(server_, "carol") + "/INBOX").c_str(),
                         (inbox_ + "/Link").c_str()));
    std::string bobList = mvtest::mailboxDirectory(server_, "bob") + "/aclsum2.imp";
    std::string carolDir = mvtest::mailboxDirectory(server_, "carol");
    // Seven bytes: the name and its NUL make six, and the literal's own terminator adds the empty
    // name that ends the list. The 13 and 6 further down are counted the same way.
    mvtest::writeFile(root + "/aclsum2.imp", std::string("ghost\0", 7));
    // carol once shared with bob: her summary no longer names him.
    mvtest::writeFile(carolDir + "/aclsum.imp", std::string("\0", 1));
    mvtest::writeFile(bobList, std::string("ghost\0carol\0", 13));

    // Pace 0 leaves out the pauses between mailboxes. The pass ends early while the stop flag is
    // set, and StopSharedFolderSweeper leaves it set until the next start, so the count of 3 needs
    // a process in which no sweeper was stopped before.
    EXPECT_EQ(3u, foldergate::SweepAllDomains(server_));
    // The order is that of the walk: Pub sorts before Shared, and within one list the names keep
    // their order. Names without a mailbox still belong in the summary; they just get no sharer
    // list.
    EXPECT_EQ("anybody|bob|../../x|nobody", listOf(aliceDir_ + "/aclsum.imp"));
    // Parents come before their children, and Link is missing because collectFolders takes
    // directories only and opens them with O_NOFOLLOW.
    EXPECT_EQ("Pub|Shared|Shared/Deep", listOf(aliceDir_ + "/fldsum.imp"));
    // The result does not depend on which mailbox is swept first. If bob comes first, his list
    // loses ghost and carol and alice's sweep adds her later; if alice comes first, the pruning
    // keeps her because her summary names bob.
    EXPECT_EQ("alice", listOf(bobList));
    EXPECT_EQ("alice", listOf(root + "/aclsum2.imp"));
    // Nothing but the three mailboxes' and the domain's lists was written.
    static std::set<std::string>* found = nullptr;
    std::set<std::string> lists;
    // nftw takes a plain function pointer, so its callback cannot capture anything. The static
    // pointer is how it reaches the local set.
    found = &lists;
    nftw(
        root_->path().c_str(),
        [](const char* path, const struct stat*, int, struct FTW*) {
            // Matches anywhere in the path, so a file with a longer name built on this one would
            // show up too.
            if (std::string(path).find("aclsum2.imp") != std::string::npos)
                found->insert(path);
            return 0;
        },
        16, FTW_PHYS);
    // The exact set also shows that pruning makes no list where there was none: alice and carol
    // have no aclsum2.imp.
    EXPECT_EQ((std::set<std::string>{root + "/aclsum2.imp", bobList}), lists);

    // A summary a session wrote after the sweep began stays as written.
    mvtest::writeFile(aliceDir_ + "/fldsum.imp", std::string("kept\0", 6));
    // An mtime an hour ahead stands for a write during the sweep. SweepMailbox notes the time when
    // it begins and hands it to WriteSummaryList, which leaves a newer file alone.
    struct timeval later[2] = {{time(nullptr) + 3600, 0}, {time(nullptr) + 3600, 0}};
    ASSERT_EQ(0, utimes((aliceDir_ + "/fldsum.imp").c_str(), later));
    foldergate::SweepMailbox(server_, "", "alice");
    EXPECT_EQ("kept", listOf(aliceDir_ + "/fldsum.imp"));

    // The lines removed: alice's summary loses bob, then bob's list loses alice.
    mvtest::writeFile(inbox_ + "/Shared/acl.imp", "carol read\r\n");
    unlink((inbox_ + "/Pub/acl.imp").c_str());
    // Alice has to be swept first: while her summary still names bob, pruning his list would keep
    // her. Her aclsum.imp is older than the start of this sweep, so it is rewritten, unlike
    // fldsum.imp with its future time.
    foldergate::SweepMailbox(server_, "", "alice");
    foldergate::SweepMailbox(server_, "", "bob");
    EXPECT_EQ("", listOf(aliceDir_ + "/aclsum.imp"));
    EXPECT_EQ("", listOf(bobList));
}

TEST(SweepPace, SpreadsAPassOverADayWithinItsBounds) {
    // No mailboxes means no division; the pace is then the upper bound of ten minutes.
    EXPECT_EQ(600000u, foldergate::SweepPace(0));
    // 86,400,000 / 100 is 864,000 ms, cut to the upper bound, while a thousand mailboxes fall
    // between the bounds at 86,400.
    EXPECT_EQ(600000u, foldergate::SweepPace(100));
    EXPECT_EQ(86400u, foldergate::SweepPace(1000));
    // The day divides to exactly the lower bound here. A million mailboxes would give 86 ms and
    // are raised to 1000, so that pass takes longer than a day.
    EXPECT_EQ(1000u, foldergate::SweepPace(86400));
    EXPECT_EQ(1000u, foldergate::SweepPace(1000000));
}

TEST_F(Acl, SweeperThreadStopsAtOnceWhileWaiting) {
    // Paced at a minute a mailbox: the stop must not wait for the pause.
    unsetenv("MERVANE_FOLDERGATE_SWEEP");
    foldergate::StartSharedFolderSweeper(server_, 60000);
    // Any of the three will do, as the order of the enumeration is not fixed here. Of the
    // mailbox's own summaries fldsum.imp is written last, so once it exists the thread is about to
    // reach its pause.
    auto swept = [&] {
        for (const char* user : {"alice", "bob", "carol"})
            if (exists(mvtest::mailboxDirectory(server_, user) + "/fldsum.imp"))
                return true;
        return false;
    };
    // Polls for at least ten seconds, 400 times 25 ms, before the test gives up.
    for (int i = 0; i < 400 && !swept(); ++i)
        usleep(25000);
    EXPECT_TRUE(swept());
    auto began = std::chrono::steady_clock::now();
    // The stop sets the flag under the lock and wakes the condition; pause then returns false, the
    // loops end and the join returns. Without the wake-up the join would last as long as the rest
    // of the pause.
    foldergate::StopSharedFolderSweeper();
    // The sweeper's next pass is 600 s away: far under that is "at once",
    // whatever the machine's load.
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(60));
}

// The service's sweeper with a quick pace: a pass writes the summaries, and
// SIGTERM ends the service at once while the sweeper waits.
TEST_F(Acl, ServiceSweeperWritesSummariesAndStopsOnSigterm) {
    // The folder and its list must be there before the service starts: the first pass may reach
    // alice at once, and the next one comes only after ten minutes.
    ASSERT_TRUE(MvMakeDirs((inbox_ + "/Shared").c_str(), 0700));
    mvtest::writeFile(inbox_ + "/Shared/acl.imp", "bob lookup read\r\n");
    // Read once when the sweeper starts, so it has to be set before startServer. It paces the
    // first pass alone, at 20 ms a mailbox; later passes take their pace from SweepPace.
    setenv("MERVANE_FOLDERGATE_SWEEP", "20", 1);
    startServer();
    std::string bobList = mvtest::mailboxDirectory(server_, "bob") + "/aclsum2.imp";
    // Waits for the two files written after aclsum.imp in alice's sweep, so the summary checked
    // next is there as well.
    for (int i = 0; i < 800 && !(exists(bobList) && exists(aliceDir_ + "/fldsum.imp")); ++i)
        usleep(25000);
    EXPECT_EQ("bob", listOf(aliceDir_ + "/aclsum.imp"));
    EXPECT_EQ("Shared", listOf(aliceDir_ + "/fldsum.imp"));
    EXPECT_EQ("alice", listOf(bobList));
    // bob finds alice's folder through the lists the sweeper wrote.
    ImapLine bob(port_);
    ASSERT_EQ("", login(bob, "bob"));
    bob.send("a LIST \"\" #shared/%\r\n");
    EXPECT_EQ("* LIST (\\Noselect) \"/\" #shared/alice\r\na OK LIST completed\r\n", bob.until("a"));
    int took = 0;
    EXPECT_NE(-1, service_.stop(120000, &took));
    EXPECT_LT(took, 60000); // the sweeper's next pass is 600 s away
    // The service has ended already, so its pid is dropped before TearDown calls stopServer.
    pid_ = -1;
}

} // namespace
