// STORE, COPY and APPEND end to end: imaplib, raw clients, quotas and kill -9.
#include "services/foldergate/tests/foldergate_fixture.h"

#include <algorithm>
#include <set>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "postkit_quota.h"
#include "services/foldergate/quota_charges.h"
#include "services/foldergate/store/folder_index.h"
#include "services/foldergate/tests/stored_text.h"

namespace {

using fgtest::ImapLine;
using fgtest::namesIn;
using fgtest::stuff;

std::vector<std::string> messageFiles(const std::string& path) {
    std::vector<std::string> out;
    for (const std::string& name : namesIn(path))
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".MSG") == 0)
            out.push_back(name);
    return out;
}

class MessageCommands : public fgtest::InboxTest {
  protected:
    void seed(int count, const std::string& path) {
        for (int i = 1; i <= count; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "A%010d.MSG", i);
            mvtest::writeFile(path + "/" + name,
                              stuff("From: sender" + std::to_string(i) +
                                    "@example.com\r\nSubject: message " + std::to_string(i) +
                                    "\r\n\r\nbody " + std::to_string(i) + "\r\n"));
        }
    }
    // A folder below INBOX with its index (what CREATE makes).
    std::string makeFolder(const std::string& name) {
        std::string path = inbox_ + "/" + name;
        MvMakeDirs(path.c_str(), 0700);
        DWORD error = 0;
        EXPECT_TRUE(foldergate::CreateFolderIndex((path + "/").c_str(), &error, nullptr)) << error;
        return path;
    }
};

// APPEND's stored form, dates and flags; COPY keeping them; the updates the
// other session sees; TRYCREATE and the errors, all through imaplib.
const char* kAppendCopy = R"PY(
import imaplib, sys, re
port = int(sys.argv[1])
def fail(*a): print('FAIL', *a)
a = imaplib.IMAP4('127.0.0.1', port); a.login('alice', 'pw')
b = imaplib.IMAP4('127.0.0.1', port); b.login('alice', 'pw')
a.select('INBOX'); b.select('INBOX')
cases = [
    # literal, flags, date, stored bytes back, INTERNALDATE back
    (b'.first dot\r\n..two\r\nSubject: x\r\n\r\n.\r\nend\r\n', '(\\Seen $Label1)',
     '" 5-Jan-2000 10:00:00 +0200"', None, ' 5-Jan-2000 08:00:00 +0000'),
    (b'Subject: no final line end\r\n\r\nlast', None,
     '" 1-Jan-2000 01:00:00 +0200"', b'Subject: no final line end\r\n\r\nlast\r\n',
     '31-Dec-1999 23:00:00 +0000'),
    (b'Subject: bare\n\nline one\nline two\n', '(\\Flagged)', None,
     b'Subject: bare\r\n\r\nline one\r\nline two\r\n', None),
]
for literal, flags, date, back, internal in cases:
    typ, data = b.append('INBOX', flags, date, literal)
    if typ != 'OK': fail('append', data); continue
    n = b.select('INBOX')[1][0].decode()
    got = b.fetch(n, '(BODY.PEEK[])')[1][0][1]
    if got != (back or literal): fail('stored', repr(got))
    meta = b.fetch(n, '(FLAGS INTERNALDATE)')[1][0].decode()
    if internal and ('INTERNALDATE "%s"' % internal) not in meta: fail('date', meta)
    for f in re.findall(r'\\\w+|\$\w+', flags or ''):
        if f not in meta: fail('flag', f, meta)
# The other session learns of the three at NOOP.
typ, data = a.noop()
if b'3' not in (a.untagged_responses.get('EXISTS') or [b''])[-1:][0]:
    fail('exists', a.untagged_responses)
bad = [
    ('INBOX', None, '"31-Feb-2000 10:00:00 +0000"', 'NO', b'invalid date_time'),
    ('INBOX', None, '" 5-JAN-2000 10:00:00 +0200"', 'NO', b'invalid date_time'),
    ('INBOX', None, '"5-Jan-2000 25:00:00 +0200"', 'NO', b'invalid date_time'),
    ('INBOX', None, '"5-Jan"', 'NO', b'invalid date_time'),
    ('INBOX', '("foo bar")', None, 'NO', b'invalid flag list'),
    ('INBOX', '(a]b)', None, 'NO', b'invalid flag list'),
    ('INBOX', '(\\Recent)', None, 'NO', b'invalid flag list'),
    ('Nowhere', None, None, 'NO', b'[TRYCREATE]'),
]
for box, flags, date, typ, text in bad:
    try:
        t, d = b.append(box, flags, date, b'Subject: refused\r\n\r\nx\r\n')
    except imaplib.IMAP4.error as e:
        t, d = 'NO', [str(e).encode()]
    if t != typ or text not in d[0]: fail('refusal', box, flags, date, t, d)
# An empty message is refused before the "+".
t, d = b.append('INBOX', None, None, b'')
if t != 'NO' or b'contents missing' not in d[0]: fail('empty', t, d)
b.select('INBOX')
if int(b.select('INBOX')[1][0]) != 3: fail('refused appends left messages')
# COPY keeps flags, keywords and the date; UID COPY; [TRYCREATE].
typ, data = b.copy('1:2', 'Archive')
if typ != 'OK' or b'COPY of 2 messages' not in data[0]: fail('copy', data)
uid3 = re.search(rb'UID (\d+)', b.fetch('3', '(UID)')[1][0]).group(1).decode()
typ, data = b.uid('COPY', uid3, 'Archive')
if typ != 'OK': fail('uid copy', data)
typ, data = b.copy('1', 'Missing')
if typ != 'NO' or b'[TRYCREATE]' not in data[0]: fail('trycreate', data)
def snapshot():
    meta = [re.sub(r'^\d+ | ?\\Recent| ?UID \d+', '', m.decode()).replace('( ', '(') for m in b.fetch('1:3', '(FLAGS INTERNALDATE)')[1]]
    return meta, [x[1] for x in b.fetch('1:3', 'BODY.PEEK[]')[1] if isinstance(x, tuple)]
src = snapshot()
b.select('Archive')
dst = snapshot()
if src != dst: fail('copied', src, dst)
# COPY into the selected folder: EXISTS before the OK.
b.select('Archive')
b.untagged_responses.clear()
typ, data = b.copy('1', 'Archive')
if typ != 'OK' or b'4' not in b.untagged_responses.get('EXISTS', [b''])[-1]:
    fail('same folder', data, b.untagged_responses)
print('done')
)PY";

TEST_F(MessageCommands, AppendAndCopyKeepBytesFlagsAndDatesThroughImaplib) {
    makeFolder("Archive");
    startServer();
    std::string out = python(kAppendCopy, {std::to_string(port_)});
    EXPECT_EQ(std::string::npos, out.find("FAIL")) << out;
    EXPECT_NE(std::string::npos, out.find("done")) << out;
    // Nothing but whole messages was left behind.
    for (const std::string& dir : {inbox_, inbox_ + "/Archive"})
        for (const std::string& name : namesIn(dir))
            EXPECT_EQ(std::string::npos, name.find(".TMP")) << name;
    EXPECT_EQ(3u, messageFiles(inbox_).size());
    EXPECT_EQ(4u, messageFiles(inbox_ + "/Archive").size());
}

// Three small APPENDs to INBOX, each answered OK.
void appendThree(ImapLine& a) {
    const std::string literal = "Subject: new\r\n\r\nnew\r\n";
    for (int i = 0; i < 3; ++i) {
        a.send("a" + std::to_string(i) + " APPEND INBOX {" + std::to_string(literal.size()) +
               "}\r\n");
        ASSERT_EQ("+ okey go ahead\r\n", a.line());
        a.send(literal + "\r\n");
        EXPECT_EQ("a" + std::to_string(i) + " OK APPEND completed\r\n",
                  a.until("a" + std::to_string(i)));
    }
}

TEST_F(MessageCommands, AppendAndCopyPassNamesTakenAheadOfTheCounter) {
    // A counter moved back (a restored backup) below names already in the
    // folders: the taken names are passed over, never a failed APPEND.
    for (const std::string& dir : {inbox_, makeFolder("Archive")})
        for (int i = 1; i <= 300; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "B%010d.MSG", i);
            mvtest::writeFile(dir + "/" + name, stuff("Subject: old\r\n\r\nold\r\n"));
        }
    mvtest::setDword(mvtest::productKey(), "LastMsgId", 5);
    startServer();
    ImapLine a(port_);
    ASSERT_EQ("", login(a));
    appendThree(a);
    a.send("s SELECT INBOX\r\n");
    a.until("s");
    a.send("c COPY 301:303 Archive\r\n");
    EXPECT_NE(std::string::npos, a.until("c").find("c OK")) << "COPY";
    EXPECT_EQ(303u, messageFiles(inbox_).size());
    EXPECT_EQ(303u, messageFiles(inbox_ + "/Archive").size());
    EXPECT_GT(mvtest::readDword(mvtest::productKey(), "LastMsgId"), 300u);
}

TEST_F(MessageCommands, APlantedTopIdNeitherWrapsNorRepeatsIds) {
    // A name far ahead of the counter (a user's own file) next to one the
    // counter hands out: the collision passes the near name only, so the
    // counter neither jumps to the end of the ids nor wraps back over them.
    mvtest::writeFile(inbox_ + "/B4294967295.MSG", stuff("Subject: planted\r\n\r\nx\r\n"));
    mvtest::writeFile(inbox_ + "/B0000004555.MSG", stuff("Subject: copied\r\n\r\nx\r\n"));
    makeFolder("Archive");
    mvtest::setDword(mvtest::productKey(), "LastMsgId", 4554);
    startServer();
    ImapLine a(port_);
    ASSERT_EQ("", login(a));
    appendThree(a);
    a.send("s SELECT INBOX\r\n");
    a.until("s");
    a.send("c COPY 1:* Archive\r\n");
    EXPECT_NE(std::string::npos, a.until("c").find("c OK")) << "COPY";
    std::vector<std::string> names = messageFiles(inbox_);
    for (const std::string& name : messageFiles(inbox_ + "/Archive"))
        names.push_back(name);
    std::set<std::string> unique(names.begin(), names.end());
    ASSERT_EQ(10u, names.size());
    EXPECT_EQ(10u, unique.size()) << "an id was handed out twice";
    for (const std::string& name : unique)
        EXPECT_TRUE(name == "B4294967295.MSG" || name >= "B0000004555.MSG")
            << name << ": an id below the counter was handed out";
    DWORD counter = mvtest::readDword(mvtest::productKey(), "LastMsgId");
    EXPECT_GT(counter, 4555u);
    EXPECT_LT(counter, 10000u);
}

TEST_F(MessageCommands, ExpungeGivesBackWhatEachMessageWasCharged) {
    // Three small messages, charged a kilobyte each as delivery charges them.
    seed(3, inbox_);
    ASSERT_TRUE(QtaUpdate(server_, nullptr, "alice", 3 * 1024, 3));
    startServer();
    ImapLine a(port_);
    ASSERT_EQ("", login(a));
    a.send("s SELECT INBOX\r\n");
    a.until("s");
    a.send("f STORE 1:3 +FLAGS.SILENT (\\Deleted)\r\ne EXPUNGE\r\n");
    a.until("f");
    EXPECT_NE(std::string::npos, a.until("e").find("e OK EXPUNGE completed")) << "EXPUNGE";
    LONG warning, limit;
    DWORD used, count, total;
    // Unenforced, the give-back follows the server's queued charges: waited
    // for (bounded).
    for (int i = 0; i < 400; ++i) {
        ASSERT_TRUE(
            QtaGetQuotas(server_, nullptr, "alice", &warning, &limit, &used, &count, &total));
        if (count == 0)
            break;
        usleep(25000);
    }
    EXPECT_EQ(0u, count);
    EXPECT_EQ(0u, used);
}

// An APPEND cut by the service's stop was never acknowledged: whatever it
// took of the quota before its "+" goes back with its ".TMP" file, so the
// counters stay those of the files (a stop once left them one high).
TEST_F(MessageCommands, AStopMidAppendLeavesTheCountersAsTheFiles) {
    seed(2, inbox_);
    ASSERT_TRUE(QtaUpdate(server_, nullptr, "alice", 2 * 1024, 2));
    for (DWORD enforced : {1u, 0u}) {
        SCOPED_TRACE(enforced);
        mvtest::setDword(mvtest::productKey(), "QuotasEnabled", enforced);
        startServer();
        {
            ImapLine a(port_);
            ASSERT_EQ("", login(a));
            a.send("a APPEND INBOX {300000}\r\n");
            ASSERT_EQ("+ okey go ahead\r\n", a.line());
            a.send("Subject: cut\r\n\r\n" + std::string(100000, 'c'));
            auto written = [&] {
                for (const std::string& name : namesIn(inbox_)) {
                    struct stat st {};
                    if (name.find(".TMP") != std::string::npos &&
                        stat((inbox_ + "/" + name).c_str(), &st) == 0 && st.st_size >= 50000)
                        return true;
                }
                return false;
            };
            for (int i = 0; i < 2000 && !written(); ++i)
                usleep(5000);
            ASSERT_TRUE(written());
            stopServer();
        }
        LONG warning, limit;
        DWORD used, count, total;
        ASSERT_TRUE(
            QtaGetQuotas(server_, nullptr, "alice", &warning, &limit, &used, &count, &total));
        EXPECT_EQ(2u, count);
        EXPECT_EQ(2u, used);
        EXPECT_EQ(2u, messageFiles(inbox_).size());
        for (const std::string& name : namesIn(inbox_))
            EXPECT_EQ(std::string::npos, name.find(".TMP")) << name;
    }
}

TEST_F(MessageCommands, StoreTableAndUidStoreAnswers) {
    seed(3, inbox_);
    startServer();
    ImapLine a(port_), b(port_);
    ASSERT_EQ("", login(a));
    ASSERT_EQ("", login(b));
    a.send("s SELECT INBOX\r\n");
    a.until("s");
    b.send("s SELECT INBOX\r\n");
    b.until("s");
    a.send("f FETCH 2 UID\r\n");
    std::string fetched = a.until("f");
    size_t uidAt = fetched.find("UID ");
    ASSERT_NE(std::string::npos, uidAt) << fetched;
    std::string uid2 = fetched.substr(uidAt + 4, fetched.find(')', uidAt) - uidAt - 4);
    std::string cut(31, 'k'); // the longest name a slot keeps
    const std::string kSystem = "\\Answered \\Flagged \\Deleted \\Seen \\Draft";
    struct Case {
        std::string Request;
        std::string Reply;
    } cases[] = {
        {"t STORE 1 FLAGS (\\Seen \\Flagged)",
         "* 1 FETCH (FLAGS (\\Flagged \\Seen \\Recent))\r\nt OK STORE completed\r\n"},
        {"t STORE 1 +FLAGS.SILENT (\\Answered)", "t OK STORE completed\r\n"},
        {"t STORE 1 -flags.silent (\\Flagged)", "t OK STORE completed\r\n"},
        {"t STORE 1 +FLAGS \\Draft",
         "* 1 FETCH (FLAGS (\\Answered \\Seen \\Draft \\Recent))\r\nt OK STORE completed\r\n"},
        // New keywords: the folder's flag lists first, then the messages'.
        {"t STORE 3:2 +FLAGS ($Work " + cut + ")",
         "* FLAGS (" + kSystem + " $Work " + cut + ")\r\n* OK [PERMANENTFLAGS (" + kSystem +
             " $Work " + cut + " \\*)] Flags permitted.\r\n* 2 FETCH (FLAGS (\\Recent $Work " +
             cut + "))\r\n* 3 FETCH (FLAGS (\\Recent $Work " + cut +
             "))\r\nt OK STORE completed\r\n"},
        {"t STORE 1:* FLAGS ()",
         "* 1 FETCH (FLAGS (\\Recent))\r\n* 2 FETCH (FLAGS (\\Recent))\r\n* 3 FETCH (FLAGS "
         "(\\Recent))\r\nt OK STORE completed\r\n"},
        {"t UID STORE " + uid2 + " +FLAGS (\\Deleted)",
         "* 2 FETCH (UID " + uid2 + " FLAGS (\\Deleted \\Recent))\r\nt OK UID STORE completed\r\n"},
        {"t UID STORE 99 +FLAGS (\\Seen)", "t OK UID STORE completed\r\n"},
        {"t UID STORE " + uid2 + ":1 +FLAGS.SILENT (\\Seen)", "t OK UID STORE completed\r\n"},
        {"t UID STORE 1:" + uid2 + " -FLAGS.SILENT (\\Seen)", "t OK UID STORE completed\r\n"},
        {"t STORE 99 +FLAGS (\\Seen)", "t NO STORE no matching messages\r\n"},
        {"t STORE 1 +FLAGS (\\Recent)", "t NO STORE failed - unknown flag Recent\r\n"},
        {"t STORE 1 +FLAGS (\\Seen) (text)",
         "t BAD STORE command invalid syntax - text following )\r\n"},
        {"t STORE 1 +FLAGS (\"foo bar\")", "t BAD STORE invalid flag \"foo\r\n"},
        {"t STORE 1 +FLAGS (a]b)", "t BAD STORE invalid flag a]b\r\n"},
        {"t STORE 1 +FLOGS (\\Seen)", "t NO bad STORE command\r\n"},
        {"t STORE x +FLAGS (\\Seen)", "t NO STORE message set parse error\r\n"},
        {"t STORE", "t NO STORE insufficient parameters\r\n"},
    };
    for (const Case& c : cases) {
        a.send(c.Request + "\r\n");
        EXPECT_EQ(c.Reply, a.until("t")) << c.Request;
    }
    // The other session sees the changes at NOOP, with UIDs kept apart.
    b.send("n NOOP\r\n");
    std::string seen = b.until("n");
    EXPECT_NE(std::string::npos, seen.find("* 2 FETCH (FLAGS (\\Deleted))\r\n")) << seen;
    // 64 keywords in use on message 1 fill the table; on message 2 only the
    // 65th would be new: the lowest slot no message uses is reused.
    a.send("t STORE 1:* FLAGS ()\r\n");
    a.until("t");
    std::string all;
    for (int i = 0; i < 62; ++i)
        all += " k" + std::to_string(i);
    a.send("t STORE 1 FLAGS ($Work" + all + ")\r\n");
    a.until("t");
    a.send("t STORE 1 FLAGS (" + all.substr(1) + ")\r\n"); // frees $Work's and the long one's slots
    a.until("t");
    a.send("t STORE 2 +FLAGS (fresh)\r\n");
    std::string fresh = a.until("t");
    EXPECT_EQ(0u, fresh.find("* FLAGS (" + kSystem + " fresh " + cut + " k0 k1 ")) << fresh;
    EXPECT_NE(
        std::string::npos,
        fresh.find("permitted.\r\n* 2 FETCH (FLAGS (\\Recent fresh))\r\nt OK STORE completed\r\n"))
        << fresh;
    a.send("t STORE 3 +FLAGS (second)\r\n");
    a.until("t");
    a.send("t STORE 1:* +FLAGS (other)\r\n");
    std::string full = a.until("t");
    EXPECT_NE(std::string::npos, full.find("t NO STORE failed - cannot create keyword other"))
        << full;
    // EXAMINE: private flags, changed for that session only.
    ImapLine c(port_);
    ASSERT_EQ("", login(c));
    c.send("e EXAMINE INBOX\r\n");
    c.until("e");
    c.send("t STORE 3 +FLAGS (\\Flagged)\r\n");
    EXPECT_EQ("* 3 FETCH (FLAGS (\\Flagged second))\r\nt OK STORE completed\r\n", c.until("t"));
    b.send("f FETCH 3 FLAGS\r\n");
    std::string third = b.until("f");
    size_t fetch3 = third.find("* 3 FETCH (FLAGS");
    ASSERT_NE(std::string::npos, fetch3) << third;
    EXPECT_EQ(std::string::npos, third.find("\\Flagged", fetch3)) << third;
}

// APPEND charges the owner's counters with what it stored, in whole KB, once:
// before its "+" when quotas are enforced (moved after by the KB the stored
// form adds), with the message when they are not.
TEST_F(MessageCommands, AppendChargesTheStoredSizeOnce) {
    // 2041 bytes announced (2 KB), stored with a doubled dot and the end
    // line as 2045 (still 2 KB); 1052 bytes of bare LFs (2 KB) stored as
    // CRLF lines in 2067 (3 KB).
    struct Case {
        bool Enforced;
        std::string Literal;
        DWORD Kb;
    } cases[] = {
        {false, "Subject: q\r\n\r\n." + std::string(2024, 'q') + "\r\n", 2},
        {true, "Subject: q\r\n\r\n." + std::string(2024, 'q') + "\r\n", 2},
        {true, "Subject: q\n\n" + std::string(30, 'q') + std::string(1010, '\n'), 3},
    };
    startServer();
    for (const Case& c : cases) {
        mvtest::setDword(mvtest::productKey(), "QuotasEnabled", c.Enforced ? 1 : 0);
        LONG warning, limit;
        DWORD usedBefore, countBefore, total, used, count;
        ASSERT_TRUE(QtaGetQuotas(server_, nullptr, "alice", &warning, &limit, &usedBefore,
                                 &countBefore, &total));
        ImapLine a(port_);
        ASSERT_EQ("", login(a));
        a.send("a APPEND INBOX {" + std::to_string(c.Literal.size()) + "}\r\n");
        ASSERT_EQ("+ okey go ahead\r\n", a.line());
        a.send(c.Literal + "\r\n");
        EXPECT_EQ("a OK APPEND completed\r\n", a.until("a"));
        // Unenforced charges are written by the server's charge thread soon
        // after the OK: waited for (bounded).
        for (int i = 0; i < 400; ++i) {
            ASSERT_TRUE(
                QtaGetQuotas(server_, nullptr, "alice", &warning, &limit, &used, &count, &total));
            if (count != countBefore)
                break;
            usleep(25000);
        }
        EXPECT_EQ(usedBefore + c.Kb, used) << c.Enforced << " " << c.Literal.size();
        EXPECT_EQ(countBefore + 1, count) << c.Enforced;
    }
}

// Sessions of one owner at once, as a client fleet runs them: drafts
// APPENDed, COPYed to an archive, EXPUNGEd in both, each session racing the
// others for the same messages.
const char* kQuotaFleet = R"PY(
import imaplib, sys, threading, random
port, clients, rounds = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
errors = []
def client(k):
    rnd = random.Random(k)
    try:
        c = imaplib.IMAP4('127.0.0.1', port); c.login('alice', 'pw')
        for r in range(rounds):
            body = b'Subject: %d-%d\r\n\r\n' % (k, r) + b'x' * rnd.randrange(100, 30000) + b'\r\n'
            if c.append('Drafts', None, None, body)[0] != 'OK': errors.append('append')
            c.select('Drafts')
            c.copy('1:*', 'Archive') # NO when another session expunged one meanwhile
            c.store('1:*', '+FLAGS.SILENT', '\\Deleted'); c.expunge()
            c.select('Archive')
            found = c.search(None, 'ALL')[1][0].split()
            if len(found) > 3:
                c.store(b','.join(found[:2]).decode(), '+FLAGS.SILENT', '\\Deleted'); c.expunge()
        c.logout()
    except Exception as e:
        errors.append(repr(e))
threads = [threading.Thread(target=client, args=(k,)) for k in range(clients)]
for t in threads: t.start()
for t in threads: t.join()
print('\n'.join('FAIL ' + e for e in errors))
print('done')
)PY";

// Whatever the sessions' interleaving, the counters end as the files: one
// message and its whole KB each, enforced or not.
TEST_F(MessageCommands, ConcurrentSessionsKeepTheCountersAsTheFiles) {
    makeFolder("Drafts");
    makeFolder("Archive");
    for (DWORD enforced : {0u, 1u}) {
        SCOPED_TRACE(enforced);
        mvtest::setDword(mvtest::productKey(), "QuotasEnabled", enforced);
        startServer();
        std::string out = python(kQuotaFleet, {std::to_string(port_), "6", "8"});
        EXPECT_EQ(std::string::npos, out.find("FAIL")) << out;
        EXPECT_NE(std::string::npos, out.find("done")) << out;
        stopServer(); // unenforced charges still queued are written
        DWORD files = 0;
        DWORD kb = 0;
        for (const std::string& folder : {inbox_, inbox_ + "/Drafts", inbox_ + "/Archive"})
            for (const std::string& name : messageFiles(folder)) {
                struct stat st {};
                ASSERT_EQ(0, stat((folder + "/" + name).c_str(), &st));
                ++files;
                kb += static_cast<DWORD>((st.st_size + 1023) / 1024);
            }
        LONG warning, limit;
        DWORD used, count, total;
        ASSERT_TRUE(
            QtaGetQuotas(server_, nullptr, "alice", &warning, &limit, &used, &count, &total));
        EXPECT_EQ(files, count);
        EXPECT_EQ(kb, used);
    }
}

// Unenforced charges queued from many sessions at once add up exactly once
// written; a stop writes what is still queued, and a later charge starts
// the writer again.
TEST_F(MessageCommands, QueuedQuotaChargesAddUpAndAStopWritesThem) {
    LONG warning, limit;
    DWORD used0, count0, total, used, count;
    ASSERT_TRUE(QtaGetQuotas(server_, nullptr, "alice", &warning, &limit, &used0, &count0, &total));
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([this] {
            for (int i = 0; i < 50; ++i)
                foldergate::QueueQuotaCharge(server_, "", "alice", 3, 1);
        });
    for (std::thread& thread : threads)
        thread.join();
    foldergate::FlushQuotaCharges();
    ASSERT_TRUE(QtaGetQuotas(server_, nullptr, "alice", &warning, &limit, &used, &count, &total));
    EXPECT_EQ(used0 + 1200, used);
    EXPECT_EQ(count0 + 400, count);
    // Above one 32-bit step of bytes: written in steps that add up.
    foldergate::QueueQuotaCharge(server_, "", "alice", 3000000, 2);
    foldergate::StopQuotaCharges();
    ASSERT_TRUE(QtaGetQuotas(server_, nullptr, "alice", &warning, &limit, &used, &count, &total));
    EXPECT_EQ(used0 + 3001200, used);
    EXPECT_EQ(count0 + 402, count);
    foldergate::QueueQuotaCharge(server_, "", "alice", 1, 1);
    foldergate::FlushQuotaCharges();
    ASSERT_TRUE(QtaGetQuotas(server_, nullptr, "alice", &warning, &limit, &used, &count, &total));
    EXPECT_EQ(count0 + 403, count);
    foldergate::StopQuotaCharges();
}

// Keywords: every new name of one STORE has a slot of its own; a STORE that
// cannot have them all changes nothing; a name longer than a slot keeps is
// refused, never cut, so KEYWORD matches whole names only; PERMANENTFLAGS
// offers \* only while a slot is to be had.
TEST_F(MessageCommands, KeywordsKeepTheirOwnSlotsAndWholeNames) {
    seed(2, inbox_);
    startServer();
    ImapLine a(port_);
    ASSERT_EQ("", login(a));
    a.send("s SELECT INBOX\r\n");
    a.until("s");
    auto names = [](int from, int to) {
        std::string out;
        for (int i = from; i < to; ++i)
            out += (out.empty() ? "k" : " k") + std::to_string(i);
        return out;
    };
    std::string longName = "Project_Alpha_Confidential_Review_2024"; // 38 characters
    std::string kept = longName.substr(0, 31);
    struct Case {
        std::string Request;
        std::string Tagged;
    } refused[] = {
        {"t STORE 1 +FLAGS (" + names(0, 70) + ")",
         "t NO STORE failed - cannot create keyword k64"},
        {"t STORE 1 FLAGS (" + names(0, 67) + ")", "t NO STORE failed - cannot create keyword k64"},
        {"t STORE 1 +FLAGS (" + longName + ")", "t NO STORE failed - keyword too long " + longName},
        {"t UID STORE 1:* +FLAGS (a " + longName + ")",
         "t NO UID STORE failed - keyword too long " + longName},
    };
    for (const Case& c : refused) {
        a.send(c.Request + "\r\n");
        EXPECT_EQ(c.Tagged + "\r\n", a.until("t")) << c.Request.substr(0, 40);
    }
    // Nothing of the refused commands stayed: no names, no flags.
    a.send("f FETCH 1:2 FLAGS\r\n");
    EXPECT_EQ("* 1 FETCH (FLAGS (\\Recent))\r\n* 2 FETCH (FLAGS (\\Recent))\r\nf OK FETCH "
              "completed\r\n",
              a.until("f"));

    a.send("t STORE 1 +FLAGS (" + kept + " " + names(0, 63) + ")\r\n");
    std::string filled = a.until("t");
    EXPECT_NE(std::string::npos, filled.find(" k62)] Flags permitted.")) << filled;
    EXPECT_NE(std::string::npos,
              filled.find("(FLAGS (\\Recent " + kept + " " + names(0, 63) + "))"))
        << filled;
    EXPECT_NE(std::string::npos, filled.find("t OK STORE completed")) << filled;
    a.send("t STORE 2 +FLAGS (k63)\r\n");
    EXPECT_EQ("t NO STORE failed - cannot create keyword k63\r\n", a.until("t"));
    // Whole names only: the stored name's longer spellings find nothing.
    struct Search {
        std::string Key;
        std::string Found;
    } searches[] = {
        {"KEYWORD " + kept, "* SEARCH 1"},
        {"KEYWORD " + longName, "* SEARCH"},
        {"KEYWORD Project_Alpha_Confidential_Review_2025", "* SEARCH"},
        {"KEYWORD k1", "* SEARCH 1"},
        {"KEYWORD k", "* SEARCH"},
        {"UNKEYWORD " + longName, "* SEARCH 1 2"},
    };
    for (const Search& c : searches) {
        a.send("q SEARCH " + c.Key + "\r\n");
        EXPECT_EQ(c.Found + "\r\nq OK SEARCH completed\r\n", a.until("q")) << c.Key;
    }
    // Slots freed: \* is offered again, and a new name takes a freed slot.
    a.send("t STORE 1 -FLAGS (k5 k6)\r\n");
    std::string freed = a.until("t");
    EXPECT_NE(std::string::npos, freed.find(" k62 \\*)] Flags permitted.")) << freed;
    a.send("t STORE 2 +FLAGS (n1 n2)\r\n");
    std::string reused = a.until("t");
    EXPECT_NE(std::string::npos, reused.find("* 2 FETCH (FLAGS (\\Recent n1 n2))")) << reused;
    EXPECT_NE(std::string::npos, reused.find(" k62)] Flags permitted.")) << reused;
    a.send("f FETCH 1 FLAGS\r\n");
    std::string first = a.until("f");
    EXPECT_NE(std::string::npos, first.find(" k4 k7 ")) << first;
    EXPECT_EQ(std::string::npos, first.find(" n1")) << first;
}

// A COPY whose set holds a message another session expunged (this one not
// yet told) copies nothing and says so; once told, the rest copies.
TEST_F(MessageCommands, CopyOfASetWithExpungedMessagesCopiesNothing) {
    seed(6, inbox_);
    std::string target = makeFolder("ExCopy");
    startServer();
    ImapLine a(port_), b(port_);
    ASSERT_EQ("", login(a));
    ASSERT_EQ("", login(b));
    a.send("s SELECT INBOX\r\n");
    a.until("s");
    b.send("s SELECT INBOX\r\n");
    b.until("s");
    a.send("t STORE 2:5 +FLAGS.SILENT (\\Deleted)\r\ne EXPUNGE\r\n");
    a.until("e");
    for (const char* command : {"c COPY 1:6 ExCopy", "c COPY 3 ExCopy"}) {
        b.send(std::string(command) + "\r\n");
        EXPECT_EQ("c NO COPY failed - some of the messages no longer exist\r\n", b.until("c"))
            << command;
        EXPECT_EQ(std::vector<std::string>{}, messageFiles(target)) << command;
    }
    a.send("t STATUS ExCopy (MESSAGES)\r\n");
    EXPECT_EQ("* STATUS ExCopy (MESSAGES 0)\r\n", a.line());
    a.until("t");
    // Those still there copy as before, told or not.
    b.send("c COPY 1,6 ExCopy\r\n");
    EXPECT_EQ("c OK COPY of 2 messages completed\r\n", b.until("c"));
    b.send("n NOOP\r\n");
    b.until("n");
    b.send("c COPY 1:* ExCopy\r\n");
    EXPECT_EQ("c OK COPY of 2 messages completed\r\n", b.until("c"));
    EXPECT_EQ(4u, messageFiles(target).size());
}

TEST_F(MessageCommands, CopyRefusedByQuotaLeavesTheTargetAsBefore) {
    std::string archive = makeFolder("Archive");
    for (int i = 1; i <= 3; ++i)
        mvtest::writeFile(
            inbox_ + "/A000000000" + std::to_string(i) + ".MSG",
            stuff("Subject: " + std::to_string(i) + "\r\n\r\n" + std::string(6000, 'x') + "\r\n"));
    mvtest::setDword(mvtest::productKey(), "QuotasEnabled", 1);
    ASSERT_TRUE(QtaSetQuotas(server_, nullptr, "alice", 0, 10));
    LONG warning, limit;
    DWORD usedBefore, count, total;
    ASSERT_TRUE(
        QtaGetQuotas(server_, nullptr, "alice", &warning, &limit, &usedBefore, &count, &total));
    startServer();
    ImapLine a(port_);
    ASSERT_EQ("", login(a));
    a.send("s SELECT INBOX\r\n");
    a.until("s");
    a.send("c COPY 1:3 Archive\r\n");
    EXPECT_EQ("c NO [ALERT] COPY failed as your quota limit would have been exceeded\r\n",
              a.until("c"));
    EXPECT_EQ(std::vector<std::string>{}, messageFiles(archive));
    DWORD usedAfter, countAfter;
    ASSERT_TRUE(
        QtaGetQuotas(server_, nullptr, "alice", &warning, &limit, &usedAfter, &countAfter, &total));
    // Refused before a copy was made or charged: what is counted is the
    // inbox's 18 KB, counted from the folder before the refusal (the
    // limit's notice may be charged too).
    EXPECT_LE(usedAfter, std::max<DWORD>(usedBefore, 18) + 2) << countAfter;
    a.send("t STATUS Archive (MESSAGES)\r\n");
    EXPECT_EQ("* STATUS Archive (MESSAGES 0)\r\n", a.line());
    a.until("t");
    // Refused on the announced size, before the "+": the client sends nothing.
    a.send("a APPEND INBOX {16000}\r\n");
    EXPECT_EQ("a NO [ALERT] APPEND failed as your quota limit would have been exceeded\r\n",
              a.line());
    a.send("n NOOP\r\n");
    EXPECT_NE(std::string::npos, a.until("n").find("n OK")) << "the session goes on";
}

// A 50 MB APPEND streams to its file (the server never holds it whole),
// comes back byte-exact with bare LFs as CRLF; a second one over the quota
// is refused before its "+".
const char* kBigAppend = R"PY(
import imaplib, sys
port, pid = int(sys.argv[1]), sys.argv[2]
def fail(*a): print('FAIL', *a)
def peak():
    for line in open('/proc/%s/status' % pid):
        if line.startswith('VmHWM:'): return int(line.split()[1]) * 1024
line = b'.a dot line, bare LF ended, ' + b'x' * 50 + b'\n'
message = b'Subject: big\n\n' + line * (50000000 // len(line))
a = imaplib.IMAP4('127.0.0.1', port); a.login('alice', 'pw')
before = peak()
typ, data = a.append('INBOX', '(\\Seen)', None, message)
if typ != 'OK': fail('append', data)
grown = peak() - before
if grown >= 32 << 20: fail('server grew by', grown)
n = a.select('INBOX')[1][0].decode()
got = a.fetch(n, '(BODY.PEEK[])')[1][0][1]
if got != message.replace(b'\n', b'\r\n'): fail('bytes differ', len(got))
typ, data = a.append('INBOX', None, None, message)
if typ != 'NO' or b'quota limit' not in data[0]: fail('quota', typ, data)
if a.select('INBOX')[1][0].decode() != n: fail('refused append left a message')
print('done')
)PY";

TEST_F(MessageCommands, LargeAppendStreamsAndQuotaRefusesBeforeContinuation) {
    mvtest::setDword(mvtest::productKey(), "QuotasEnabled", 1);
    ASSERT_TRUE(QtaSetQuotas(server_, nullptr, "alice", 0, 60000));
    startServer();
    std::string out = python(kBigAppend, {std::to_string(port_), std::to_string(pid_)});
    EXPECT_EQ(std::string::npos, out.find("FAIL")) << out;
    EXPECT_NE(std::string::npos, out.find("done")) << out;
    for (const std::string& name : namesIn(inbox_))
        EXPECT_EQ(std::string::npos, name.find(".TMP")) << name;
}

// A kill -9 in the middle of a literal leaves no ".MSG", only a ".TMP" that
// the next open sweeps once old; a young one (the delivery agent's) and one a
// live session still writes stay.
TEST_F(MessageCommands, KillMidLiteralLeavesOnlyATemporaryThatIsSwept) {
    auto temporaries = [&] {
        std::vector<std::string> out;
        for (const std::string& name : namesIn(inbox_))
            if (name.find(".TMP") != std::string::npos)
                out.push_back(name);
        return out;
    };
    auto age = [&](const std::string& name) {
        timespec old[2] = {{time(nullptr) - 7200, 0}, {time(nullptr) - 7200, 0}};
        ASSERT_EQ(0, utimensat(AT_FDCWD, (inbox_ + "/" + name).c_str(), old, 0));
    };
    startServer();
    {
        ImapLine a(port_);
        ASSERT_EQ("", login(a));
        a.send("a APPEND INBOX {10000000}\r\n");
        ASSERT_EQ("+ okey go ahead\r\n", a.line());
        a.send("Subject: cut\r\n\r\n" + std::string(1000000, 'c'));
        // Wait (bounded) for the bytes to reach the file, then kill.
        auto written = [&] {
            struct stat st {};
            std::vector<std::string> names = temporaries();
            return !names.empty() && stat((inbox_ + "/" + names[0]).c_str(), &st) == 0 &&
                   st.st_size >= 500000;
        };
        for (int i = 0; i < 2000 && !written(); ++i)
            usleep(5000);
        ASSERT_TRUE(written());
        killServer();
    }
    EXPECT_EQ(std::vector<std::string>{}, messageFiles(inbox_));
    std::vector<std::string> left = temporaries();
    ASSERT_EQ(1u, left.size());
    age(left[0]);
    mvtest::writeFile(inbox_ + "/B0000099999.TMP", "a delivery being written");
    startServer();
    ImapLine writer(port_);
    ASSERT_EQ("", login(writer));
    writer.send("w APPEND INBOX {20}\r\n");
    ASSERT_EQ("+ okey go ahead\r\n", writer.line());
    writer.send("Subject: live\r\n\r\n");
    std::vector<std::string> live;
    for (const std::string& name : temporaries())
        if (name != left[0] && name != "B0000099999.TMP")
            live.push_back(name);
    ASSERT_EQ(1u, live.size());
    age(live[0]);
    ImapLine b(port_);
    ASSERT_EQ("", login(b));
    b.send("s SELECT INBOX\r\n");
    EXPECT_NE(std::string::npos, b.until("s").find("s OK"));
    std::vector<std::string> kept{"B0000099999.TMP", live[0]};
    std::vector<std::string> now = temporaries();
    std::sort(kept.begin(), kept.end());
    std::sort(now.begin(), now.end());
    EXPECT_EQ(kept, now);
    writer.send("x\r\n\r\n");
    EXPECT_EQ("w OK APPEND completed\r\n", writer.until("w"));
    EXPECT_EQ(std::vector<std::string>{"B0000099999.TMP"}, temporaries());
    EXPECT_EQ(1u, messageFiles(inbox_).size());
}

// Every acknowledged APPEND survives a kill -9 byte-exact; no ".MSG" is partial.
TEST_F(MessageCommands, KillDuringAppendsLosesNoAcknowledgedMessage) {
    startServer();
    std::vector<std::string> acknowledged;
    std::multiset<std::string> sent; // the one in flight at the kill may be whole or absent
    {
        ImapLine a(port_);
        ASSERT_EQ("", login(a));
        std::string body(20000, 'y');
        for (int i = 0; i < 400; ++i) {
            std::string text = "Subject: kill " + std::to_string(i) + "\r\n\r\n" + body + "\r\n";
            a.send("a APPEND INBOX {" + std::to_string(text.size()) + "}\r\n");
            if (a.line().rfind("+", 0) != 0)
                break;
            a.send(text + "\r\n");
            sent.insert(stuff(text));
            if (i == 200)
                killServer();
            if (a.until("a").find("a OK APPEND completed") == std::string::npos)
                break;
            acknowledged.push_back(stuff(text));
        }
    }
    ASSERT_GT(acknowledged.size(), 100u);
    std::multiset<std::string> stored;
    for (const std::string& name : messageFiles(inbox_))
        stored.insert(mvtest::readFile(inbox_ + "/" + name));
    std::multiset<std::string> wanted(acknowledged.begin(), acknowledged.end());
    for (const std::string& text : stored)
        EXPECT_TRUE(sent.count(text) > 0) << "a partial or foreign message of " << text.size();
    for (const std::string& text : wanted)
        EXPECT_TRUE(stored.count(text) > 0) << "lost an acknowledged message";
    // After a restart the index holds them all.
    startServer();
    ImapLine b(port_);
    ASSERT_EQ("", login(b));
    b.send("s SELECT INBOX\r\n");
    std::string selected = b.until("s");
    EXPECT_NE(std::string::npos,
              selected.find("* " + std::to_string(stored.size()) + " EXISTS\r\n"))
        << selected;
}

} // namespace
