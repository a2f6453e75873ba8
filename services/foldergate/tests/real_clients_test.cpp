// Real clients from Debian: mbsync (isync) two-way sync, fetchmail --keep.
#include "services/foldergate/tests/foldergate_fixture.h"

#include "services/foldergate/tests/stored_text.h"

namespace {

class RealClients : public fgtest::InboxTest {
  protected:
    void seed(int count) {
        for (int i = 1; i <= count; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "A%010d.MSG", i);
            mvtest::writeFile(
                inbox_ + "/" + name,
                fgtest::stuff("From: s" + std::to_string(i) + "@example.com\r\nSubject: message " +
                              std::to_string(i) + "\r\nMessage-ID: <m" + std::to_string(i) +
                              "@example.com>\r\n\r\n.body " + std::to_string(i) + "\r\n"));
        }
    }
    int run(const std::vector<std::string>& args, std::string* out) {
        std::string err;
        int rc = mvtest::runProgramWithin(args, 300000, out, &err);
        *out += err;
        return rc;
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
    MvMakeDirs(maildir.c_str(), 0700);
    std::string config = root_->path() + "/mbsyncrc";
    mvtest::writeFile(config, "IMAPAccount acc\nHost 127.0.0.1\nPort " + std::to_string(port_) +
                                  "\nUser alice\nPass pw\nSSLType None\nAuthMechs LOGIN\n\n"
                                  "IMAPStore far\nAccount acc\nPathDelimiter /\n\n"
                                  "MaildirStore near\nPath " +
                                  maildir + "/\nInbox " + maildir +
                                  "/INBOX\n\n"
                                  "Channel ch\nFar :far:INBOX\nNear :near:INBOX\n"
                                  "Sync All\nCreate Near\nExpunge None\nSyncState *\n");
    std::string out;
    ASSERT_EQ(0, run({"/usr/bin/mbsync", "-c", config, "-a"}, &out)) << out;
    std::string check = python(kMbsyncCheck, {std::to_string(port_), maildir + "/INBOX", "first"});
    EXPECT_EQ(std::string::npos, check.find("FAIL")) << check;
    EXPECT_NE(std::string::npos, check.find("messages 1000")) << check;
    python(kMbsyncCheck, {std::to_string(port_), maildir + "/INBOX", "change"});
    ASSERT_EQ(0, run({"/usr/bin/mbsync", "-c", config, "-a"}, &out)) << out;
    ASSERT_EQ(0, run({"/usr/bin/mbsync", "-c", config, "-a"}, &out)) << out;
    check = python(kMbsyncCheck, {std::to_string(port_), maildir + "/INBOX", "final"});
    EXPECT_EQ(std::string::npos, check.find("FAIL")) << check;
    EXPECT_NE(std::string::npos, check.find("messages 1000")) << check;
}

TEST_F(RealClients, FetchmailKeepRetrievesEveryMessageAndMarksThemSeen) {
    seed(50);
    startServer();
    std::string delivered = root_->path() + "/delivered";
    MvMakeDirs(delivered.c_str(), 0700);
    std::string rc = root_->path() + "/fetchmailrc";
    mvtest::writeFile(rc, "poll 127.0.0.1 protocol IMAP port " + std::to_string(port_) +
                              " user alice password pw keep mda \"/bin/sh -c 'cat > " + delivered +
                              "/$$.eml'\"\n");
    chmod(rc.c_str(), 0600);
    std::string out;
    int status = run({"/usr/bin/fetchmail", "-f", rc, "-p", "IMAP", "--keep", "--nosslcertck",
                      "--sslproto", "", "-v", "--pidfile", root_->path() + "/fetchmail.pid"},
                     &out);
    EXPECT_EQ(0, status) << out;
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
    EXPECT_NE(std::string::npos, check.find("ok")) << check;
}

} // namespace
