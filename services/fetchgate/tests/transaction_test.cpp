// Fetchgate end to end in the transaction state: retrieval with the tail rule (poplib,
// curl), TOP, listings, deletion at QUIT only, marking of retrieved messages, fetchmail.
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <set>
#include <sys/mount.h>

#include "fetchgate_fixture.h"
#include "postkit_quota.h"
#include "testkit/other_user.h"

namespace {

using fgtest::FetchgateTest;
using fgtest::Pop3Line;

// Expected client bytes are computed by python from the stored files, never by the server.
const char kRetrieveAll[] = R"(
import os, poplib, subprocess, sys
port, inbox = int(sys.argv[1]), sys.argv[2]
names = sorted(n for n in os.listdir(inbox) if n.upper().endswith('.MSG'))
def expected_lines(data):
    lines = data.split(b'\n')
    if lines and lines[-1] == b'':
        lines.pop()
    lines = [l[:-1] if l.endswith(b'\r') else l for l in lines]
    if lines and lines[-1] == b'.' and data.endswith(b'\n'):
        lines.pop()
    return [l[1:] if l.startswith(b'..') else l for l in lines]
c = poplib.POP3('127.0.0.1', port)
c.user('alice')
c.pass_('pw')
for i, name in enumerate(names, 1):
    data = open(os.path.join(inbox, name), 'rb').read()
    reply, lines, octets = c.retr(i)
    if lines != expected_lines(data):
        print('poplib', name, lines[-3:], expected_lines(data)[-3:])
c.quit()
for i, name in enumerate(names, 1):
    data = open(os.path.join(inbox, name), 'rb').read()
    if b'\n' in data.replace(b'\r\n', b'') or not expected_lines(data):
        continue  # curl: CR LF files with a body only (it shows an empty one as CR LF)
    got = subprocess.run(['curl', '-s', 'pop3://alice:pw@127.0.0.1:%d/%d' % (port, i)],
                         capture_output=True).stdout
    want = b''.join(l + b'\r\n' for l in expected_lines(data))
    if got != want:
        print('curl', name, got[-20:], want[-20:])
print('done')
)";

// Gives each test one mailbox, alice with password pw, but does not start the server: tests first
// lay down message files and settings, then call startServer themselves.
class Transaction : public FetchgateTest {
  protected:
    void SetUp() override {
        FetchgateTest::SetUp();
        createMailbox("alice", "pw");
        inbox_ = inboxOf("alice");
    }
    // Lists the INBOX by name, leaving out only dot entries, so folders and leftover work files
    // count as well. A folder that cannot be opened gives an empty set.
    std::set<std::string> inboxFiles() {
        std::set<std::string> names;
        if (DIR* dir = opendir(inbox_.c_str())) {
            while (dirent* e = readdir(dir))
                if (e->d_name[0] != '.')
                    names.insert(e->d_name);
            closedir(dir);
        }
        return names;
    }
    std::string inbox_;
};

TEST_F(Transaction, RetrievalEndsEveryMessageWithOneDotLine) {
    std::string big;
    // More than 3 MiB of dot-stuffed lines, each carrying its own offset, so a lost, repeated or
    // swapped piece changes the comparison.
    while (big.size() < 3 * 1024 * 1024)
        big += "..a stuffed line of a large message, " + std::to_string(big.size()) + "\r\n";
    // The nine files cover the ways a message can end: CR LF and LF dot lines, no dot line, a cut
    // last line, a dot line alone, no bytes at all, and a header with no empty line after it.
    struct Stored {
        const char* Name;
        std::string Bytes;
    } stored[] = {
        {"B0000000001.MSG", "Subject: a\r\n\r\n..stuffed\r\nline\r\n.\r\n"},
        {"B0000000002.MSG", "Subject: b\n\nbody\n.\n"},
        {"B0000000003.MSG", "Subject: c\r\n\r\nno dot line\r\n"},
        {"B0000000004.MSG", "Subject: d\r\n\r\nends mid-line"},
        {"B0000000005.MSG", "ab"},
        {"B0000000006.MSG", ".\r\n"},
        {"B0000000007.MSG", ""},
        {"B0000000008.MSG", "Subject: big\r\n\r\n" + big + ".\r\n"},
        {"B0000000009.MSG", "Subject: no empty line\r\nX-A: b\r\n.\r\n"},
    };
    for (const Stored& s : stored)
        putMessage(inbox_, s.Name, s.Bytes);
    startServer();
    EXPECT_EQ("done\n", python(kRetrieveAll, {std::to_string(port_), inbox_}));
    Pop3Line client(port_);
    login(client, "alice", "pw");
    // An empty file still needs a dot line, or the client would wait for the end of the reply.
    // Message 6 is the opposite case: its own dot line is the whole answer and no second one may
    // follow.
    EXPECT_EQ("+OK 0 octets\r\n", client.command("RETR 7"));
    EXPECT_EQ(".\r\n", client.line());
    EXPECT_EQ("+OK 3 octets\r\n", client.command("RETR 6"));
    EXPECT_EQ(".\r\n", client.line());
    // The octet count is the stored size: 11 + 1 + 5 + 2 = 19. Inner LF line ends go out as
    // stored; only the final ".\n" is replaced by ".\r\n", so 20 bytes arrive.
    EXPECT_EQ("+OK 19 octets\r\n", client.command("RETR 2"));
    EXPECT_EQ("Subject: b\n\nbody\n.\r\n", client.multiLine());
}

// Message 1 has three body lines, so asking for 9 stops at the end of the message and the stored
// dot line is not counted as a body line. Message 2 has no empty line, so its header runs up to
// the dot line.
TEST_F(Transaction, TopSendsTheHeaderAndTheLinesAsked) {
    putMessage(inbox_, "B0000000001.MSG",
               "From: x\r\nSubject: t\r\n\r\none\r\ntwo\r\nthree\r\n.\r\n");
    putMessage(inbox_, "B0000000002.MSG", "Subject: header only\r\n.\r\n");
    startServer();
    Pop3Line client(port_);
    login(client, "alice", "pw");
    struct Case {
        const char* Command;
        const char* Reply;
    } cases[] = {
        {"TOP 1 0", "+OK\r\nFrom: x\r\nSubject: t\r\n\r\n.\r\n"},
        {"TOP 1 2", "+OK\r\nFrom: x\r\nSubject: t\r\n\r\none\r\ntwo\r\n.\r\n"},
        {"TOP 1 9", "+OK\r\nFrom: x\r\nSubject: t\r\n\r\none\r\ntwo\r\nthree\r\n.\r\n"},
        {"TOP 2 0", "+OK\r\nSubject: header only\r\n.\r\n"},
        {"TOP -1 5", "-ERR no such message\r\n"},
        {"TOP 1 -5", "-ERR the server couldn't send negative lines of a message\r\n"},
        {"TOP 99999999999 1", "-ERR no such message\r\n"},
    };
    for (const Case& c : cases) {
        std::string reply = client.command(c.Command);
        // Only a positive reply is followed by lines; reading on after "-ERR" would wait for data
        // that does not come.
        if (reply.rfind("+OK", 0) == 0)
            reply += client.multiLine();
        EXPECT_EQ(c.Reply, reply) << c.Command;
    }
    // The mailbox admits one session at a time, so this one must be closed before poplib logs in.
    client.command("QUIT");
    ASSERT_TRUE(client.closedByPeer());
    std::string out = python(R"(
import poplib, sys
c = poplib.POP3('127.0.0.1', int(sys.argv[1]))
c.user('alice'); c.pass_('pw')
print(c.top(1, 0)[1])
c.quit()
)",
                             {std::to_string(port_)});
    // poplib strips the line ends; the last, empty element is the blank line between header and
    // body, which TOP sends even when 0 body lines are asked for.
    EXPECT_EQ("[b'From: x', b'Subject: t', b'']\n", out);
}

TEST_F(Transaction, ListingsAndStateFollowDeleAndRset) {
    // Each file holds i * 10 letters plus 5 bytes of line end and dot line: 15, 25, 35 and 45
    // octets, 120 together. Appending i to nine zeros gives a ten-digit name only while i is a
    // single digit.
    for (int i = 1; i <= 4; ++i)
        putMessage(inbox_, "B000000000" + std::to_string(i) + ".MSG",
                   std::string(static_cast<size_t>(i) * 10, 'x') + "\r\n.\r\n");
    startServer();
    std::string uidl = python(R"(
import subprocess, sys
r = subprocess.run(['curl', '-s', '-X', 'UIDL', 'pop3://alice:pw@127.0.0.1:%s/' % sys.argv[1]],
                   capture_output=True)
print(r.stdout.decode(), end='')
)",
                              {std::to_string(port_)});
    EXPECT_EQ(
        "1 B0000000001.MSG\r\n2 B0000000002.MSG\r\n3 B0000000003.MSG\r\n4 B0000000004.MSG\r\n",
        uidl);
    Pop3Line client(port_);
    login(client, "alice", "pw");
    EXPECT_EQ("+OK 4 120\r\n", client.command("STAT"));
    // Sets up the LAST check below: message 3 is the highest one retrieved, and deleting message 2
    // afterwards does not change that.
    client.command("RETR 3");
    client.multiLine();
    EXPECT_EQ("+OK message 2 deleted\r\n", client.command("DELE 2"));
    EXPECT_EQ("-ERR message 2 has been deleted\r\n", client.command("DELE 2"));
    EXPECT_EQ("-ERR message 2 has been deleted\r\n", client.command("RETR 2"));
    EXPECT_EQ("+OK 3\r\n", client.command("LAST"));
    // Totals leave out the marked message, 120 - 25 = 95, while the others keep their numbers: the
    // listing goes 1, 3, 4.
    EXPECT_EQ("+OK 3 95\r\n", client.command("STAT"));
    EXPECT_EQ("+OK 3 messages (95 octets)\r\n", client.command("LIST"));
    EXPECT_EQ("1 15\r\n3 35\r\n4 45\r\n.\r\n", client.multiLine());
    EXPECT_EQ("+OK unique-id listing follows\r\n", client.command("UIDL"));
    EXPECT_EQ("1 B0000000001.MSG\r\n3 B0000000003.MSG\r\n4 B0000000004.MSG\r\n.\r\n",
              client.multiLine());
    // The number in this refusal is the mailbox's full count of 4, although message 2 is marked as
    // deleted at this point.
    for (const char* bad : {"LIST 0", "LIST -1", "LIST abc", "LIST 5"})
        EXPECT_EQ("-ERR no such message, only 4 messages in mailbox\r\n", client.command(bad))
            << bad;
    EXPECT_EQ("-ERR no such message\r\n", client.command("RETR 99999999999"));
    EXPECT_EQ("+OK 4 B0000000004.MSG\r\n", client.command("UIDL 4"));
    // RSET takes back the mark on message 2 and also the retrieval record, so LAST falls from 3 to
    // 0.
    EXPECT_EQ("+OK mailbox has 4 messages (120 octets)\r\n", client.command("RSET"));
    EXPECT_EQ("+OK 0\r\n", client.command("LAST"));
    EXPECT_EQ("+OK 2 25\r\n", client.command("LIST 2"));
    for (int i = 1; i <= 4; ++i)
        client.command("DELE " + std::to_string(i));
    // With all messages marked, LIST still answers as a multi-line reply: the dot line follows at
    // once and has to be read before the next command.
    EXPECT_EQ("+OK 0 message (0 octets)\r\n", client.command("LIST"));
    EXPECT_EQ(".\r\n", client.line());
    // A QUIT with an argument is refused but still closes the connection. The four marks are
    // dropped with the session, which is why all four files remain.
    EXPECT_EQ("-ERR too many arguments for the QUIT command\r\n", client.command("QUIT now"));
    EXPECT_TRUE(client.closedByPeer());
    EXPECT_EQ(4u, inboxFiles().size()) << "a refused QUIT deletes nothing";
}

// With no space left on the INBOX's filesystem the listings still work, so a
// user can see what to delete. The INBOX is a small tmpfs filled to the last
// block, mounted in a mount namespace of this test's own (root only).
TEST_F(Transaction, ListingsNeedNoDiskSpace) {
    // The private remount keeps the tmpfs mounted below from spreading to the machine's other
    // mount namespaces. Without root or namespaces the test is skipped, not failed.
    if (geteuid() != 0 || unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        GTEST_SKIP() << "needs root and a mount namespace";
    // The mount has to come before the messages are written, since files already in the folder
    // would be hidden beneath it.
    ASSERT_EQ(0,
              mount("tmpfs", inbox_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=256k,mode=0700"))
        << strerror(errno);
    // Unmounts when the test leaves by any return, a failed ASSERT included. MNT_DETACH lets that
    // succeed even if something still holds the folder open.
    struct Unmount {
        std::string path;
        ~Unmount() { umount2(path.c_str(), MNT_DETACH); }
    } unmount{inbox_};
    for (int i = 1; i <= 3; ++i)
        putMessage(inbox_, "B000000000" + std::to_string(i) + ".MSG",
                   std::string(static_cast<size_t>(i) * 10, 'x') + "\r\n.\r\n");
    int fill = open((inbox_ + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fill, 0);
    const std::string block(4096, 'f');
    // Runs until write fails; errno is looked at before close, which could overwrite it. The
    // messages were written first because no block is left for them afterwards.
    while (write(fill, block.data(), block.size()) > 0) {
    }
    EXPECT_EQ(ENOSPC, errno);
    close(fill);
    // Creating the file works, as an empty file needs no data block; its first byte does need one,
    // so this write shows whether the filesystem is really full.
    int probe = open((inbox_ + "/probe").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_EQ(-1, write(probe, "x", 1)) << "the filesystem is not full";
    close(probe);

    startServer();
    Pop3Line client(port_);
    // The filler and probe files also lie in the INBOX but do not end in .MSG, so the mailbox
    // still shows three messages of 15 + 25 + 35 = 75 octets.
    EXPECT_EQ("+OK", login(client, "alice", "pw").substr(0, 3));
    EXPECT_EQ("+OK 3 messages (75 octets)\r\n", client.command("LIST"));
    EXPECT_EQ("1 15\r\n2 25\r\n3 35\r\n.\r\n", client.multiLine());
    EXPECT_EQ("+OK unique-id listing follows\r\n", client.command("UIDL"));
    EXPECT_EQ("1 B0000000001.MSG\r\n2 B0000000002.MSG\r\n3 B0000000003.MSG\r\n.\r\n",
              client.multiLine());
    EXPECT_EQ("+OK message 2 deleted\r\n", client.command("DELE 2"));
    EXPECT_EQ("+OK 2 messages (50 octets)\r\n", client.command("LIST"));
    EXPECT_EQ("1 15\r\n3 35\r\n.\r\n", client.multiLine());
    client.command("QUIT");
    stopServer();
}

// A listing longer than the pieces it is written in arrives whole and in order.
TEST_F(Transaction, ABigListingArrivesWhole) {
    constexpr int kMessages = 5000; // UIDL about 110 KB
    char name[32];
    for (int i = 1; i <= kMessages; ++i) {
        std::snprintf(name, sizeof name, "B%010d.MSG", i);
        // Sizes run from 5 to 54 octets in a cycle of 50, so a LIST line paired with a
        // neighbouring message's size is noticed.
        putMessage(inbox_, name, std::string(static_cast<size_t>(i % 50), 'x') + "\r\n.\r\n");
    }
    startServer();
    // The client rebuilds both listings from the sorted directory and the file sizes and compares
    // them line by line, so a missing, doubled or misplaced line turns a True into False.
    EXPECT_EQ("uidl True list True 5000\n", python(R"(
import os, poplib, sys
port, inbox = int(sys.argv[1]), sys.argv[2]
names = sorted(n for n in os.listdir(inbox) if n.endswith('.MSG'))
c = poplib.POP3('127.0.0.1', port)
c.user('alice')
c.pass_('pw')
uidl, listing = c.uidl()[1], c.list()[1]
c.quit()
print('uidl', uidl == [b'%d %s' % (i, n.encode()) for i, n in enumerate(names, 1)],
      'list', listing == [b'%d %d' % (i, os.path.getsize(os.path.join(inbox, n)))
                          for i, n in enumerate(names, 1)], len(uidl))
)",
                                                   {std::to_string(port_), inbox_}));
}

// A numeric argument counts only when it reads whole: "1x" names no message
// rather than message 1, and nothing is retrieved, deleted or touched by it.
TEST_F(Transaction, NumbersThatDoNotReadWholeNameNoMessage) {
    // 14 + 2 + 6 + 3 = 25 octets, the size that LIST and STAT report below.
    putMessage(inbox_, "B0000000001.MSG", "Subject: one\r\n\r\nbody\r\n.\r\n");
    startServer();
    Pop3Line client(port_);
    login(client, "alice", "pw");
    // RETR, DELE and TOP refuse a bad number with the short text; LIST and UIDL add how many
    // messages there are.
    const char kNone[] = "-ERR no such message\r\n";
    const char kNoneOfOne[] = "-ERR no such message, only 1 messages in mailbox\r\n";
    // The large values are picked around wrapping: 18446744073709551617 is 2^64 + 1 and 4294967297
    // is 2^32 + 1, so arithmetic cut to 64 or 32 bits would turn either into message 1. As a line
    // count for TOP, a huge number simply means the whole body.
    struct Case {
        const char* Command;
        const char* Reply;
    } cases[] = {
        {"RETR 1x", kNone},
        {"RETR +1", kNone},
        {"RETR 0x1", kNone},
        {"RETR 18446744073709551617", kNone},
        {"DELE 1x", kNone},
        {"DELE +1", kNone},
        {"DELE 99999999999999999999999", kNone},
        {"LIST 1x", kNoneOfOne},
        {"LIST +1", kNoneOfOne},
        {"UIDL 1.", kNoneOfOne},
        {"LIST 4294967297", kNoneOfOne},
        {"TOP 1x 0", kNone},
        {"TOP +1 0", kNone},
        {"TOP 1 0x", "-ERR invalid number of lines\r\n"},
        {"TOP 1 +2", "-ERR invalid number of lines\r\n"},
        {"TOP 1 -5", "-ERR the server couldn't send negative lines of a message\r\n"},
        {"TOP 1 99999999999999999999", "+OK\r\nSubject: one\r\n\r\nbody\r\n.\r\n"},
        // Blanks between words are separators, not part of the number.
        {"LIST  1", "+OK 1 25\r\n"},
        {"LIST\t1", "+OK 1 25\r\n"},
    };
    for (const Case& c : cases) {
        std::string reply = client.command(c.Command);
        // A bare "+OK" line comes only from the TOP case that succeeds. "+OK 1 25" from LIST with
        // an argument is a complete reply, and reading further would block.
        if (reply.rfind("+OK\r\n", 0) == 0)
            reply += client.multiLine();
        EXPECT_EQ(c.Reply, reply) << c.Command;
    }
    EXPECT_EQ("+OK 1 25\r\n", client.command("STAT")) << "nothing deleted";
    EXPECT_EQ("+OK 1\r\n", client.command("LAST")) << "only TOP 1 touched message 1";
}

TEST_F(Transaction, OnlyQuitDeletesAndOnlyWhatWasMarked) {
    for (int i = 1; i <= 3; ++i)
        putMessage(inbox_, "B000000000" + std::to_string(i) + ".MSG", "x\r\n.\r\n");
    // Records the usage by hand as three messages of one kilobyte each, so the quota checks below
    // have a known starting point.
    ASSERT_TRUE(QtaUpdate(server_, nullptr, "alice", 3 * 1024, 3));
    createMailbox("alias", "alias pw");
    setMailboxText("alias", "RealMailbox", "alice");
    startServer();
    {
        // This session marks message 1 and is then dropped without QUIT. The next login must still
        // see 3 messages, 3 * 6 = 18 octets.
        Pop3Line client(port_);
        login(client, "alice", "pw");
        client.command("DELE 1");
    } // dropped
    {
        // Through the alias: the real mailbox's INBOX and usage.
        Pop3Line client(port_);
        // The alias is entered with alice's password, not its own, and the reply names the alias.
        EXPECT_EQ("+OK alias's mailbox has 3 message(s) (18 octets)\r\n",
                  login(client, "alias", "pw"));
        client.command("DELE 1");
        client.command("DELE 3");
        EXPECT_EQ("+OK main.test POP3 server signing off (1 messages left)\r\n",
                  client.command("QUIT"));
    }
    LONG warning = 0, limit = 0;
    DWORD usedKb = 0, messages = 0, totalKb = 0;
    ASSERT_TRUE(
        QtaGetQuotas(server_, nullptr, "alice", &warning, &limit, &usedKb, &messages, &totalKb));
    EXPECT_EQ(1u, messages);
    EXPECT_EQ(1u, usedKb); // each removed message gives back the kilobyte it was charged
    EXPECT_EQ(std::set<std::string>{"B0000000002.MSG"}, inboxFiles());
    // A file that cannot be removed is reported, and the others still go.
    putMessage(inbox_, "B0000000004.MSG", "y\r\n.\r\n");
    // The INBOX now holds files 2 and 4, which this session numbers 1 and 2, so both are marked.
    Pop3Line client(port_);
    login(client, "alice", "pw");
    client.command("DELE 1");
    client.command("DELE 2");
    // A folder with something in it cannot be unlinked, even by root, which makes it a dependable
    // way to force a failed removal. The swap must follow the login, because a folder is not
    // counted as a message.
    unlink((inbox_ + "/B0000000002.MSG").c_str());
    mkdir((inbox_ + "/B0000000002.MSG").c_str(), 0700);
    mvtest::writeFile(inbox_ + "/B0000000002.MSG/keep", "z");
    EXPECT_EQ("-ERR some deleted messages not removed\r\n", client.command("QUIT"));
    EXPECT_TRUE(client.closedByPeer());
    EXPECT_EQ(std::set<std::string>{"B0000000002.MSG"}, inboxFiles());
    // Only the file that went is charged: one message, its kilobyte.
    ASSERT_TRUE(
        QtaGetQuotas(server_, nullptr, "alice", &warning, &limit, &usedKb, &messages, &totalKb));
    EXPECT_EQ(0u, messages);
    EXPECT_EQ(0u, usedKb);
}

// A session of a destroyed mailbox ends at its next command, without its
// update: a mailbox made again under the name keeps its mail and its usage.
TEST_F(Transaction, ASessionOfADeletedMailboxEndsWithoutTouchingTheNextOwner) {
    // The old and the new owner's message share one file name, so a session that acted on its mark
    // by name would delete the new mail.
    putMessage(inbox_, "B0000000001.MSG", "old\r\n");
    startServer();
    Pop3Line client(port_);
    login(client, "alice", "pw");
    EXPECT_EQ("+OK message 1 deleted\r\n", client.command("DELE 1"));

    // Destroying and recreating the mailbox happens while the session is open and holds a mark on
    // message 1; its QUIT is the first command to meet the change.
    ASSERT_TRUE(DestroyMailbox(server_, "alice", nullptr, TRUE, DeletionReasonUtility));
    createMailbox("alice", "pw");
    ASSERT_TRUE(MvMakeDirs(inbox_.c_str(), 0700));
    putMessage(inbox_, "B0000000001.MSG", "new owner\r\n");
    ASSERT_TRUE(QtaUpdate(server_, nullptr, "alice", 1024, 1));

    // The refusal takes the place of the sign-off and the connection closes; the mark on message 1
    // must not be carried out.
    EXPECT_EQ("-ERR mailbox deleted\r\n", client.command("QUIT"));
    EXPECT_TRUE(client.closedByPeer());
    EXPECT_EQ(std::set<std::string>{"B0000000001.MSG"}, inboxFiles());
    LONG warning = 0, limit = 0;
    DWORD usedKb = 0, messages = 0, totalKb = 0;
    ASSERT_TRUE(
        QtaGetQuotas(server_, nullptr, "alice", &warning, &limit, &usedKb, &messages, &totalKb));
    EXPECT_EQ(1u, messages);
}

// A large QUIT removes its messages on several threads: each marked file goes
// once, the kept ones stay, and the usage falls by what went.
TEST_F(Transaction, AQuitRemovingManyMessagesCountsEachOnce) {
    constexpr int kMessages = 100;
    char name[32];
    for (int i = 1; i <= kMessages; ++i) {
        std::snprintf(name, sizeof name, "B%010d.MSG", i);
        putMessage(inbox_, name, "x\r\n.\r\n");
    }
    // The usage starts at one kilobyte and one count for each of the 100 messages, to be compared
    // after the QUIT.
    ASSERT_TRUE(QtaUpdate(server_, nullptr, "alice", kMessages * 1024, kMessages));
    startServer();
    Pop3Line client(port_);
    login(client, "alice", "pw");
    std::set<std::string> kept;
    for (int i = 1; i <= kMessages; ++i) {
        std::snprintf(name, sizeof name, "B%010d.MSG", i);
        // Even numbers stay and odd ones are marked: 50 kept, 50 to go.
        if (i % 2 == 0)
            kept.insert(name);
        else
            ASSERT_EQ("+OK message " + std::to_string(i) + " deleted\r\n",
                      client.command("DELE " + std::to_string(i)));
    }
    // One marked file cannot go.
    std::string stuck = inbox_ + "/B0000000051.MSG";
    // Number 51 is one of the marked ones. Replaced by a filled folder it cannot be unlinked, so
    // it joins the kept names, which makes 51.
    unlink(stuck.c_str());
    mkdir(stuck.c_str(), 0700);
    mvtest::writeFile(stuck + "/keep", "z");
    kept.insert("B0000000051.MSG");
    EXPECT_EQ("-ERR some deleted messages not removed\r\n", client.command("QUIT"));
    EXPECT_EQ(kept, inboxFiles());
    LONG warning = 0, limit = 0;
    DWORD usedKb = 0, messages = 0, totalKb = 0;
    ASSERT_TRUE(
        QtaGetQuotas(server_, nullptr, "alice", &warning, &limit, &usedKb, &messages, &totalKb));
    // 50 marked less the stuck one is 49 removed, which leaves 100 - 49 = 51. A file counted twice
    // by two threads, or the stuck one counted as gone, would give a lower figure.
    EXPECT_EQ(static_cast<DWORD>(kMessages - 49), messages);
    EXPECT_EQ(static_cast<DWORD>(kMessages - 49), usedKb); // a kilobyte for each that went
}

// Kills the server at an unknown point of its update. The marked even messages may or may not be
// gone by then, so nothing is checked about them; the odd ones must be there byte for byte.
TEST_F(Transaction, KillAfterQuitLosesNoUnmarkedMessage) {
    std::vector<std::string> bodies;
    for (int i = 1; i <= 400; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "B%010d.MSG", i);
        bodies.push_back("Subject: " + std::to_string(i) + "\r\n\r\nbody " + std::to_string(i) +
                         "\r\n.\r\n");
        putMessage(inbox_, name, bodies.back());
    }
    startServer();
    Pop3Line client(port_);
    login(client, "alice", "pw");
    std::string deletes;
    for (int i = 2; i <= 400; i += 2)
        deletes += "DELE " + std::to_string(i) + "\r\n";
    client.send(deletes);
    // Reading all 200 answers first makes sure the marks are set before QUIT is sent.
    for (int i = 2; i <= 400; i += 2)
        ASSERT_EQ(0u, client.line().rfind("+OK", 0));
    // Sent without reading the reply, so that the kill can fall into the middle of the removals.
    client.send("QUIT\r\n");
    killServer();
    for (int i = 1; i <= 400; i += 2) {
        char name[32];
        std::snprintf(name, sizeof name, "B%010d.MSG", i);
        EXPECT_EQ(bodies[static_cast<size_t>(i - 1)], mvtest::readFile(inbox_ + "/" + name));
    }
}

// With Pop3AddStatus set, a retrieved message's file gains a Status and an X-UIDL header line.
// Message 1 lacks both; message 2 already has X-UIDL and no empty line after its header, so only
// Status is added, just before the dot line.
TEST_F(Transaction, RetrievalMarkingInsertsTheMissingLinesOnce) {
    setServerDword("Pop3AddStatus", 1);
    const std::string plain = "Subject: a\r\n\r\nbody\r\n.\r\n";
    const std::string headerOnly = "Subject: b\r\nX-UIDL: B0000000002.MSG\r\n.\r\n";
    putMessage(inbox_, "B0000000001.MSG", plain);
    putMessage(inbox_, "B0000000002.MSG", headerOnly);
    // A leftover file under message 1's base name. It must not block the marking, and the file
    // list checked afterwards shows that it is gone.
    putMessage(inbox_, "B0000000001.$_$", "stale");
    startServer();
    // One complete session. Both replies are read to their end, and the wait for the close keeps
    // the files from being compared while the session is still open.
    auto retrieveBoth = [&] {
        Pop3Line client(port_);
        login(client, "alice", "pw");
        for (const char* command : {"RETR 1", "RETR 2"}) {
            client.command(command);
            client.multiLine();
        }
        client.command("QUIT");
        client.closedByPeer();
    };
    retrieveBoth();
    const std::string marked1 =
        "Subject: a\r\nStatus: RO\r\nX-UIDL: B0000000001.MSG\r\n\r\nbody\r\n.\r\n";
    const std::string marked2 = "Subject: b\r\nX-UIDL: B0000000002.MSG\r\nStatus: RO\r\n.\r\n";
    EXPECT_EQ(marked1, mvtest::readFile(inbox_ + "/B0000000001.MSG"));
    EXPECT_EQ(marked2, mvtest::readFile(inbox_ + "/B0000000002.MSG"));
    EXPECT_EQ((std::set<std::string>{"B0000000001.MSG", "B0000000002.MSG"}), inboxFiles());
    // The second pass meets headers that already have both lines and must leave the files
    // unchanged.
    retrieveBoth();
    EXPECT_EQ(marked1, mvtest::readFile(inbox_ + "/B0000000001.MSG"));
    EXPECT_EQ(marked2, mvtest::readFile(inbox_ + "/B0000000002.MSG"));
}

TEST_F(Transaction, KillDuringMarkingLeavesTheMessageOnce) {
    setServerDword("Pop3AddStatus", 1);
    std::string body;
    // Twenty mebibytes make the marking copy take long enough for the kill to have a chance of
    // landing inside it.
    while (body.size() < 20 * 1024 * 1024)
        body += "a line of a twenty mebibyte message to be marked while it is killed....\r\n";
    const std::string original = "Subject: big\r\n\r\n" + body + ".\r\n";
    const std::string marked =
        "Subject: big\r\nStatus: RO\r\nX-UIDL: B0000000001.MSG\r\n\r\n" + body + ".\r\n";
    putMessage(inbox_, "B0000000001.MSG", original);
    startServer();
    Pop3Line client(port_);
    login(client, "alice", "pw");
    client.command("RETR 1");
    client.multiLine();
    killServer(); // while the marking copy is written, or just after
    // Either complete version is right, depending on when the kill landed; a shortened or mixed
    // file is not. Comparing with == prints only the size on failure, not twenty mebibytes of
    // text.
    std::string now = mvtest::readFile(inbox_ + "/B0000000001.MSG");
    EXPECT_TRUE(now == original || now == marked) << now.size();
}

TEST_F(Transaction, FetchmailKeepsWithUidlAndEmptiesWithoutKeep) {
    for (int i = 1; i <= 3; ++i)
        putMessage(inbox_, "B000000000" + std::to_string(i) + ".MSG",
                   "Subject: m" + std::to_string(i) + "\r\n\r\n..dot\r\nbody " + std::to_string(i) +
                       "\r\n.\r\n");
    startServer();
    std::string home = root_->path() + "/fm";
    mkdir(home.c_str(), 0700);
    // Runs fetchmail once with its settings, id file and pid file under the test's own folder, and
    // returns its exit status with all it printed. The delivery command appends, so mbox collects
    // what all runs fetched.
    auto run = [&](bool keep) {
        std::string rc = home + "/fetchmailrc";
        mvtest::writeFile(rc, "poll 127.0.0.1 protocol pop3 port " + std::to_string(port_) +
                                  " uidl\n  user alice password pw sslproto \"\" " +
                                  (keep ? "keep" : "nokeep") + " mda \"cat >> " + home +
                                  "/mbox\"\n");
        // fetchmail refuses a settings file that other users can access.
        chmod(rc.c_str(), 0600);
        std::string out, err;
        int status = mvtest::runProgramWithin({"/usr/bin/env", "HOME=" + home,
                                               "FETCHMAILHOME=" + home, "fetchmail", "-f", rc,
                                               "--nodetach", "--nosyslog", "-i", home + "/ids",
                                               // As root its lock is /var/run's, shared by
                                               // every fetchmail on the machine.
                                               "--pidfile", home + "/fetchmail.pid"},
                                              60000, &out, &err);
        return std::make_pair(status, out + err);
    };
    auto [first, firstLog] = run(true);
    EXPECT_EQ(0, first) << firstLog;
    std::string mbox = mvtest::readFile(home + "/mbox");
    // fetchmail hands the MDA LF lines.
    for (int i = 1; i <= 3; ++i)
        EXPECT_NE(std::string::npos, mbox.find("\n.dot\nbody " + std::to_string(i) + "\n")) << mbox;
    auto [second, secondLog] = run(true);
    // Status 1 is fetchmail's way of saying there was no mail to fetch. It recognises the three
    // messages by their UIDL names, so these must stay the same between sessions.
    EXPECT_EQ(1, second) << "nothing new: " << secondLog;
    EXPECT_EQ(mbox, mvtest::readFile(home + "/mbox"));
    // Without the id file the three messages count as new again, so the nokeep run fetches them
    // and then deletes them.
    unlink((home + "/ids").c_str());
    auto [third, thirdLog] = run(false);
    EXPECT_EQ(0, third) << thirdLog;
    EXPECT_TRUE(inboxFiles().empty());
}

// A mailbox in a folder its user owns (an operating-system account's home):
// after log-on he swaps his INBOX for a link to another mailbox's. The
// session either ends (its INBOX is no longer the one it pinned) or goes on
// with the INBOX it opened; it never reads, marks or deletes in the other.
TEST_F(Transaction, ASwappedInboxIsNeverFollowed) {
    // Marking is switched on so that RETR also has a reason to write, which would show up in bob's
    // file if the link were followed.
    setServerDword("Pop3AddStatus", 1);
    createMailbox("bob", "pw");
    const std::string home = root_->path() + "/home/alice";
    ASSERT_TRUE(mvtest::giveFolderToOtherUser(home));
    setMailboxText("alice", "MailboxDirectory", home);
    const std::string own = "Subject: own\r\n\r\nalice's\r\n";
    const std::string other = "Subject: other\r\n\r\nbob's secret\r\n";
    const std::string bobInbox = inboxOf("bob");
    // Bob's message has the same file name as alice's, so a server that followed the link would
    // find a file to open, mark or delete there.
    putMessage(bobInbox, "B0000000001.MSG", other);
    startServer();
    struct Case {
        const char* Command;
        const char* Shows; // what the reply must hold
    } cases[] = {
        {"RETR 1", "alice's"},
        {"TOP 1 5", "alice's"},
        {"DELE 1", "+OK"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Command);
        // Takes away the link left by the previous case before the trees are removed; remove acts
        // on the link itself, not on bob's INBOX behind it.
        std::remove((home + "/INBOX").c_str());
        mvtest::removeTree(home + "/INBOX.mine");
        mvtest::removeTree(home + "/INBOX");
        // The path is asked for again because inbox_ was filled in SetUp, before MailboxDirectory
        // was changed.
        putMessage(inboxOf("alice"), "B0000000001.MSG", own);
        Pop3Line client(port_);
        ASSERT_EQ(0u, login(client, "alice", "pw").rfind("+OK", 0));
        // The swap comes after a successful login, when the session has already opened its INBOX.
        ASSERT_TRUE(mvtest::swapForLink(home, "INBOX", bobInbox));
        std::string reply = client.command(c.Command);
        // DELE answers with one line, so only RETR and TOP have more to read.
        if (reply.rfind("+OK", 0) == 0 && c.Command[0] != 'D')
            reply += client.multiLine();
        EXPECT_TRUE(reply.find(c.Shows) != std::string::npos ||
                    reply.rfind("-ERR mailbox deleted", 0) == 0)
            << reply;
        EXPECT_EQ(std::string::npos, reply.find("secret")) << reply;
        // Deletion and other end-of-session work belong to QUIT, so bob's file is compared only
        // after the session has closed.
        client.command("QUIT");
        client.closedByPeer();
        EXPECT_EQ(other, mvtest::readFile(bobInbox + "/B0000000001.MSG"))
            << "the other mailbox's message was changed or removed";
    }
}

} // namespace
