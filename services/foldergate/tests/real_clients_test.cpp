// Real clients from Debian: mbsync (isync) two-way sync, fetchmail --keep.
#include "services/foldergate/tests/foldergate_fixture.h"

#include "services/foldergate/tests/stored_text.h"

namespace {

// Runs installed mail clients as child processes against the server of InboxTest and judges them
// by what is left on both sides. Each test seeds the inbox directory, starts the server, writes a
// client configuration under root_, runs the client, then has a Python script log in over IMAP and
// compare the server with the client's files. The scripts report differences as FAIL lines, so the
// tests search their output.
class RealClients : public fgtest::InboxTest {
  protected:
    // Writes messages 1 to count straight into the inbox directory; the tests call it before
    // startServer. The number in the subject is the message's identity from then on: the scripts
    // parse it back out to decide which flags the message should carry. The body line starts with
    // a dot, the character that stuffing is about.
    void seed(int count) {
        for (int i = 1; i <= count; ++i) {
            char name[32];
            // Leading zeros keep the names in numeric order when sorted as text: 2 gives
            // A0000000002.MSG, which sorts before A0000000010.MSG. The scripts address message n
            // by sequence number n, as in 1:100, so message order has to follow the numbers.
            std::snprintf(name, sizeof name, "A%010d.MSG", i);
            mvtest::writeFile(
                inbox_ + "/" + name,
                fgtest::stuff("From: s" + std::to_string(i) + "@example.com\r\nSubject: message " +
                              std::to_string(i) + "\r\nMessage-ID: <m" + std::to_string(i) +
                              "@example.com>\r\n\r\n.body " + std::to_string(i) + "\r\n"));
        }
    }
    // Returns the program's exit status. Its error output is appended to out after the standard
    // output, so callers can search one string for either and print it whole when an assertion
    // fails.
    int run(const std::vector<std::string>& args, std::string* out) {
        std::string err;
        int rc = mvtest::runProgramWithin(args, 300000, out, &err);
        *out += err;
        return rc;
    }
    // An mbsync configuration of alice's account on the server and a maildir
    // near it; channel: the lines of its one channel, "ch".
    std::string mbsyncConfig(const std::string& maildir, const std::string& channel) {
        MvMakeDirs(maildir.c_str(), 0700);
        std::string config = root_->path() + "/mbsyncrc";
        // The blank lines end one section of the configuration and must stay between the stores
        // and the channel. Path ends in a slash because mbsync puts mailbox names directly after
        // it. Inbox is set explicitly, since mbsync would otherwise use a maildir in the home
        // directory of whoever runs the test.
        mvtest::writeFile(config, "IMAPAccount acc\nHost 127.0.0.1\nPort " + std::to_string(port_) +
                                      "\nUser alice\nPass pw\nSSLType None\nAuthMechs LOGIN\n\n"
                                      "IMAPStore far\nAccount acc\nPathDelimiter /\n\n"
                                      "MaildirStore near\nPath " +
                                      maildir + "/\nInbox " + maildir + "/INBOX\n\n" + channel);
        return config;
    }
};

// Flags changed on both sides meet.
const char* kMbsyncCheck = R"PY(
import imaplib, sys, os, re, email
port, maildir, phase = int(sys.argv[1]), sys.argv[2], sys.argv[3]
def local():
    out = {}
    for sub in ('cur', 'new'):
        for name in os.listdir(os.path.join(maildir, sub)):
            with open(os.path.join(maildir, sub, name), 'rb') as f:
                subject = email.message_from_bytes(f.read())['Subject']
            flags = name.split(':2,')[1] if ':2,' in name else ''
            out[subject] = (sub, name, set(c for c in flags if c in 'FRS'))
    return out
im = imaplib.IMAP4('127.0.0.1', port)
im.login('alice', 'pw')
im.select('INBOX')
if phase == 'change':
    # Server side: 1..100 flagged; maildir side: messages 201..300 seen, one new.
    im.store('1:100', '+FLAGS.SILENT', '(\\Flagged)')
    for subject, (sub, name, flags) in local().items():
        n = int(subject.split()[1])
        if 201 <= n <= 300:
            base = name.split(':2,')[0]
            os.rename(os.path.join(maildir, sub, name), os.path.join(maildir, 'cur', base + ':2,S'))
    print('changed')
    sys.exit(0)
typ, data = im.fetch('1:*', '(FLAGS BODY.PEEK[HEADER.FIELDS (SUBJECT)])')
server = {}
for item in data:
    if not isinstance(item, tuple): continue
    subject = email.message_from_bytes(item[1])['Subject']
    flags = set()
    meta = item[0].decode()
    for word, letter in (('\\Flagged', 'F'), ('\\Answered', 'R'), ('\\Seen', 'S')):
        if word in meta: flags.add(letter)
    server[subject] = flags
near = {k: v[2] for k, v in local().items()}
if set(server) != set(near):
    print('FAIL sets', len(server), len(near), sorted(set(server) ^ set(near))[:5])
for k in server:
    if k in near and server[k] != near[k]:
        print('FAIL flags', k, server[k], near[k]); break
print('messages', len(server))
if phase == 'final':
    want = lambda n: ({'F'} if n <= 100 else set()) | ({'S'} if 201 <= n <= 300 else set())
    for k, v in server.items():
        n = int(k.split()[1])
        if v != want(n):
            print('FAIL expected', k, v); break
)PY";

TEST_F(RealClients, MbsyncSyncsAThousandMessagesBothWaysAndConverges) {
    seed(1000);
    startServer();
    std::string maildir = root_->path() + "/maildir";
    // With Expunge None only new messages and flags travel, so the count stays at 1000 throughout.
    // Create Near lets the first run make the local INBOX. SyncState * keeps the sync state inside
    // the near mailbox, where the script does not mistake it for a message because it lists only
    // cur and new.
    std::string config =
        mbsyncConfig(maildir, "Channel ch\nFar :far:INBOX\nNear :near:INBOX\n"
                              "Sync All\nCreate Near\nExpunge None\nSyncState *\n");
    std::string out;
    ASSERT_EQ(0, run({"/usr/bin/mbsync", "-c", config, "-a"}, &out)) << out;
    std::string check = python(kMbsyncCheck, {std::to_string(port_), maildir + "/INBOX", "first"});
    EXPECT_EQ(std::string::npos, check.find("FAIL")) << check;
    // The count is needed beside the search for FAIL: a script that died before comparing anything
    // would print no FAIL either.
    EXPECT_NE(std::string::npos, check.find("messages 1000")) << check;
    // The two sides change different messages, 1 to 100 on the server and 201 to 300 in the
    // maildir, so no message has competing changes. The maildir files are renamed into cur with
    // the suffix ":2,S", which is how a maildir records the seen flag.
    python(kMbsyncCheck, {std::to_string(port_), maildir + "/INBOX", "change"});
    ASSERT_EQ(0, run({"/usr/bin/mbsync", "-c", config, "-a"}, &out)) << out;
    // The run before has already carried the changes across. This one starts from matching sides
    // and must neither fail nor undo anything, which the check after it would show.
    ASSERT_EQ(0, run({"/usr/bin/mbsync", "-c", config, "-a"}, &out)) << out;
    // The final phase compares the sides with each other and also with fixed expectations: message
    // 50 must have F alone, 250 S alone and 150 nothing. Its fetch uses BODY.PEEK, so looking at
    // the server does not itself set the seen flag.
    check = python(kMbsyncCheck, {std::to_string(port_), maildir + "/INBOX", "final"});
    EXPECT_EQ(std::string::npos, check.find("FAIL")) << check;
    EXPECT_NE(std::string::npos, check.find("messages 1000")) << check;
}

// Both sides of a two-folder account: the server's folders through imaplib,
// the maildir's through the file system; each message is known by its subject.
const char* kMbsyncTwoWay = R"PY(
import imaplib, sys, os, email, time
port, maildir, phase = int(sys.argv[1]), sys.argv[2], sys.argv[3]
FOLDERS = {'INBOX': 'INBOX', 'Work': 'Work'}
def near(folder):
    out = {}
    for sub in ('cur', 'new'):
        path = os.path.join(maildir, folder, sub)
        for name in os.listdir(path):
            with open(os.path.join(path, name), 'rb') as f:
                subject = email.message_from_bytes(f.read())['Subject']
            flags = name.split(':2,')[1] if ':2,' in name else ''
            out.setdefault(subject, []).append((sub, name, set(c for c in flags if c in 'FST')))
    return out
def far(im, folder):
    im.select(folder)
    out = {}
    typ, data = im.fetch('1:*', '(FLAGS BODY.PEEK[HEADER.FIELDS (SUBJECT)])')
    for item in data or []:
        if not isinstance(item, tuple): continue
        subject = email.message_from_bytes(item[1])['Subject']
        meta = item[0].decode()
        flags = set(l for w, l in (('\\Flagged', 'F'), ('\\Seen', 'S')) if w in meta)
        out.setdefault(subject, []).append(flags)
    return out
def message(subject):
    return ('From: sync@example.com\r\nSubject: %s\r\nMessage-ID: <%s@example.com>\r\n\r\n'
            '.dotted line of %s\r\n' % (subject, subject.replace(' ', '.'), subject)).encode()
im = imaplib.IMAP4('127.0.0.1', port)
im.login('alice', 'pw')
if phase == 'seed':
    im.create('Work')
    for i in range(1, 11):
        im.append('Work', None, None, message('work %d' % i))
    print('seeded'); sys.exit(0)
if phase == 'upload':
    # Near: new messages in both folders.
    for folder, subjects in (('INBOX', ['up 1', 'up 2', 'up 3']), ('Work', ['wup 1', 'wup 2'])):
        for k, subject in enumerate(subjects):
            name = '%d.%d_%d.near' % (time.time(), os.getpid(), k)
            with open(os.path.join(maildir, folder, 'new', name), 'wb') as f:
                f.write(message(subject).replace(b'\r\n', b'\n'))
    print('uploaded'); sys.exit(0)
if phase == 'change':
    # Near: seen flags, one message trashed.
    box = near('INBOX')
    for n in range(1, 7):
        sub, name, flags = box['message %d' % n][0]
        base = name.split(':2,')[0]
        os.rename(os.path.join(maildir, 'INBOX', sub, name),
                  os.path.join(maildir, 'INBOX', 'cur', base + (':2,T' if n == 6 else ':2,S')))
    # Far: flags, an expunge, a new message.
    im.select('INBOX')
    im.store('10:12', '+FLAGS', '(\\Flagged)')
    im.store('13', '+FLAGS', '(\\Deleted)')
    im.expunge()
    im.append('Work', None, None, message('far new'))
    print('changed'); sys.exit(0)
want = {'INBOX': {'message %d' % n for n in range(1, 31)} - {'message 6', 'message 13'}
                 | {'up 1', 'up 2', 'up 3'},
        'Work': {'work %d' % n for n in range(1, 11)} | {'wup 1', 'wup 2', 'far new'}}
for folder in FOLDERS:
    server, local = far(im, folder), near(folder)
    for side, box in (('far', server), ('near', local)):
        doubled = [k for k, v in box.items() if len(v) > 1]
        if doubled: print('FAIL doubled', side, folder, doubled)
        if set(box) != want[folder]:
            print('FAIL', side, folder, sorted(set(box) ^ want[folder]))
    for subject in set(server) & set(local):
        got = server[subject][0]
        if got != local[subject][0][2] - {'T'}:
            print('FAIL flags', folder, subject, got, local[subject][0][2])
        n = int(subject.split()[1]) if subject.startswith('message') else 0
        expected = ({'S'} if 1 <= n <= 5 else set()) | ({'F'} if 10 <= n <= 12 else set())
        if folder == 'INBOX' and got != expected:
            print('FAIL expected', subject, got)
    print(folder, len(server))
)PY";

// A two-way sync of two folders that uploads messages, changes flags and
// expunges on both sides converges, run after run, without doubling a message.
TEST_F(RealClients, MbsyncUploadsFlagsAndExpungesBothWaysRunAfterRun) {
    seed(30);
    startServer();
    std::string maildir = root_->path() + "/maildir";
    std::string config =
        mbsyncConfig(maildir, "Channel ch\nFar :far:\nNear :near:\nPatterns *\n"
                              "Sync All\nCreate Both\nExpunge Both\nSyncState *\n");
    std::string args = std::to_string(port_);
    // -Dn makes mbsync log its network traffic. The upload loop below needs that log to find the
    // X-TUID query in the output.
    auto mbsync = [&](std::string* out) {
        return run({"/usr/bin/mbsync", "-Dn", "-c", config, "-a"}, out);
    };
    // Creates Work on the server with ten messages before the first sync. That sync then creates
    // the maildir folders, and the upload phase writes into their new directories, so the order of
    // these steps matters.
    ASSERT_NE(std::string::npos, python(kMbsyncTwoWay, {args, maildir, "seed"}).find("seeded"));
    std::string out;
    ASSERT_EQ(0, mbsync(&out)) << out;
    // Uploads. Without UIDPLUS, isync 1.4 looks for the UIDs of what it
    // appended with "UID FETCH a:b (UID BODY.PEEK[HEADER.FIELDS (X-TUID)])"
    // and then takes its own answer for extraneous data (its FETCH state is
    // reset before that query; later releases set it): that run stops, and the next
    // one finds the uploads by their X-TUID. Any other failure is ours.
    ASSERT_NE(std::string::npos, python(kMbsyncTwoWay, {args, maildir, "upload"}).find("uploaded"));
    std::string version;
    run({"/usr/bin/mbsync", "--version"}, &version);
    // rfind with position 0 tests for a prefix. If the version cannot be read the result is false,
    // and then no failed upload run is tolerated.
    bool losesItsTuidQuery = version.rfind("isync 1.4.", 0) == 0;
    // Starts as a failure so that the loop is entered. With three attempts, at most two stopped
    // runs are tolerated before one has to succeed.
    int status = 1;
    for (int attempt = 1; attempt <= 3 && status != 0; ++attempt) {
        status = mbsync(&out);
        if (status == 0)
            break;
        ASSERT_TRUE(losesItsTuidQuery) << out;
        // A failed run is accepted only if its log shows the known pattern: the last X-TUID query
        // comes before the extraneous data error, and that error is the first IMAP error in the
        // output. A different error ahead of it makes the positions differ and fails the test.
        size_t query = out.rfind("(UID BODY.PEEK[HEADER.FIELDS (X-TUID)])");
        size_t error = out.find("IMAP error: received extraneous data in FETCH response");
        ASSERT_TRUE(query != std::string::npos && error != std::string::npos && query < error &&
                    out.find("IMAP error", 0) == error)
            << out;
    }
    // Also catches the case where all three attempts stopped in the tolerated way, since the loop
    // then ends with a nonzero status.
    ASSERT_EQ(0, status) << out;
    // Flags and expunges on both sides, a new message on the server: two
    // runs, both clean.
    ASSERT_NE(std::string::npos, python(kMbsyncTwoWay, {args, maildir, "change"}).find("changed"));
    // Message 6 was marked trashed in the maildir and message 13 expunged on the server, and
    // Expunge Both has to remove each from the other side. The second round would expose a deleted
    // message coming back or an upload being sent again.
    for (int round = 1; round <= 2; ++round)
        ASSERT_EQ(0, mbsync(&out)) << "round " << round << ": " << out;
    std::string check = python(kMbsyncTwoWay, {args, maildir, "check"});
    EXPECT_EQ(std::string::npos, check.find("FAIL")) << check;
    // INBOX holds 30 seeded messages less 2 deleted plus 3 uploaded, which is 31; Work holds 10
    // plus 2 uploaded plus 1 appended on the server, which is 13. The script counts distinct
    // subjects here and reports doubled ones separately as FAIL.
    EXPECT_NE(std::string::npos, check.find("INBOX 31\nWork 13\n")) << check;
}

TEST_F(RealClients, FetchmailKeepRetrievesEveryMessageAndMarksThemSeen) {
    seed(50);
    startServer();
    std::string delivered = root_->path() + "/delivered";
    // The directory must exist before fetchmail runs, because the shell redirection that delivers
    // a message creates the file but not its directory.
    MvMakeDirs(delivered.c_str(), 0700);
    std::string rc = root_->path() + "/fetchmailrc";
    // Each message is piped into a shell of its own, whose process id $$ names the file. The
    // single quotes keep $$ for that inner shell. Should two deliveries share a name, one message
    // would be overwritten and its number missing from the subjects checked below.
    mvtest::writeFile(rc, "poll 127.0.0.1 protocol IMAP port " + std::to_string(port_) +
                              " user alice password pw keep mda \"/bin/sh -c 'cat > " + delivered +
                              "/$$.eml'\"\n");
    // The file holds a password, and fetchmail refuses a control file that other users can access.
    chmod(rc.c_str(), 0600);
    std::string out;
    int status = run({"/usr/bin/fetchmail", "-f", rc, "-p", "IMAP", "--keep", "--nosslcertck",
                      "--sslproto", "", "-v", "--pidfile", root_->path() + "/fetchmail.pid"},
                     &out);
    // fetchmail exits with 0 only when it retrieved mail; finding none gives 1. The expectation
    // does not stop the test, so the check below still reports what was delivered.
    EXPECT_EQ(0, status) << out;
    // The subjects must be exactly 1 to 50, which rules out both lost and repeated deliveries.
    // Finding 50 seen messages in INBOX shows that they were marked and also that they were kept
    // on the server.
    std::string check = python(R"PY(
import imaplib, sys, os, re
port, delivered = int(sys.argv[1]), sys.argv[2]
texts = sorted(open(os.path.join(delivered, n), 'rb').read() for n in os.listdir(delivered))
subjects = sorted(int(re.search(rb'Subject: message (\d+)', t).group(1)) for t in texts)
if subjects != list(range(1, 51)): print('FAIL delivered', subjects[:5], len(subjects))
if not all(b'.body ' in t for t in texts): print('FAIL body')
im = imaplib.IMAP4('127.0.0.1', port); im.login('alice', 'pw'); im.select('INBOX')
seen = im.search(None, 'SEEN')[1][0].split()
if len(seen) != 50: print('FAIL seen', len(seen))
print('ok')
)PY",
                               {std::to_string(port_), delivered});
    EXPECT_EQ(std::string::npos, check.find("FAIL")) << check;
    // The script prints ok even after a FAIL line, so this proves only that it ran to its end; the
    // search for FAIL above judges the result.
    EXPECT_NE(std::string::npos, check.find("ok")) << check;
}

} // namespace
