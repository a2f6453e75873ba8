// SUSPEND_MAILBOX against the services a suspension must stop: the POP3,
// IMAP4 and SMTP servers of the same root, driven by poplib, imaplib and
// smtplib while Postwarden toggles the mailbox's suspension.
#include <algorithm>

#include "mervane.h"
#include "postwarden_fixture.h"

namespace {

using pwtest::PostwardenTest;

class SuspendTest : public PostwardenTest {
  protected:
    void SetUp() override {
        PostwardenTest::SetUp();
        if (HasFatalFailure())
            return;
        createLogin("held", "held pw", 0);
        mvtest::setString(mvtest::productKey(), "DomainNameServer", "127.0.0.1");
        std::vector<int> taken = {port_};
        for (Peer* peer : {&pop3_, &imap_, &smtp_}) {
            ASSERT_EQ(0, mvtest::runProgramWithin(
                             {mvtest::binDir() + "/" + peer->name, "-install", "-silent"}, 60000));
            do
                peer->port = mvtest::freePort();
            while (std::find(taken.begin(), taken.end(), peer->port) != taken.end());
            taken.push_back(peer->port);
            mvtest::setDword(std::string(MV_SERVICES_KEY) + "\\" + peer->name + "\\Parameters",
                             "PortNo", static_cast<DWORD>(peer->port));
        }
    }
    void TearDown() override {
        for (Peer* peer : {&pop3_, &imap_, &smtp_}) {
            peer->process.stop(10000);
            // Under the sanitizers a report is a failure, but for the
            // framework's pool of connection records, gone once the exit
            // destroyed its vector.
            std::string output = peer->process.output();
            EXPECT_TRUE(mvtest::sanitizerClean(output, "newRecord")) << peer->name << output;
            if (HasFailure())
                std::fprintf(stderr, "%s output:\n%s\n", peer->name, output.c_str());
        }
        PostwardenTest::TearDown();
    }

    struct Peer {
        const char* name;
        const char* greeting;
        int port = 0;
        mvtest::ServiceProcess process;
    };

    void startPeers() {
        for (Peer* peer : {&pop3_, &imap_, &smtp_}) {
            ASSERT_TRUE(peer->process.start(mvtest::binDir() + "/" + peer->name,
                                            root_->path() + "/" + peer->name + ".out"));
            bool up = false;
            for (int i = 0; i < 600 && !up; ++i) {
                mvtest::LineClient probe(peer->port);
                up = probe.ok() && probe.line().rfind(peer->greeting, 0) == 0;
                if (!up && peer->process.waitExit(0))
                    break;
                if (!up)
                    usleep(50000);
            }
            ASSERT_TRUE(up) << peer->name << " did not answer: " << peer->process.output();
        }
    }

    Peer pop3_{"Fetchgate", "+OK"};
    Peer imap_{"Foldergate", "* OK"};
    Peer smtp_{"Intakegate", "220"};
};

// Each step: the reply to SUSPEND_MAILBOX, then what POP3 and IMAP4 log-ons
// and an SMTP RCPT get, right after the reply, from the running services.
TEST_F(SuspendTest, SuspensionStopsTheServicesAtOnce) {
    startServer();
    startPeers();
    // The three clients of a step run at once: a refused log-on is answered
    // only after the servers' delay.
    std::string script = R"(
import imaplib, poplib, smtplib
from concurrent.futures import ThreadPoolExecutor
pop3, imap, smtp = (int(a) for a in sys.argv[2:5])

def pop3_logon():
    try:
        p = poplib.POP3('127.0.0.1', pop3, timeout=20)
        p.user('held')
        p.pass_('held pw')
        p.quit()
        return 'pop3 in'
    except poplib.error_proto:
        return 'pop3 out'

def imap_logon():
    try:
        i = imaplib.IMAP4('127.0.0.1', imap, timeout=20)
        i.login('held', 'held pw')
        i.logout()
        return 'imap in'
    except imaplib.IMAP4.error:
        return 'imap out'

def smtp_rcpt():
    with smtplib.SMTP('127.0.0.1', smtp, timeout=20) as s:
        s.ehlo('client.test')
        s.mail('sender@example.org')
        return 'rcpt %d' % s.rcpt('held@example.test')[0]

def services():
    with ThreadPoolExecutor(3) as pool:
        return ', '.join(f.result() for f in [pool.submit(pop3_logon), pool.submit(imap_logon),
                                              pool.submit(smtp_rcpt)])

a = login(port, 'admin', 'admin pw')
print('before:', services())
for flag in ['0', '0', '1', '1', '0', '1', '0']:
    print(flag, a.command('SUSPEND_MAILBOX held ' + flag) + ':', services())
print(a.command('SUSPEND_MAILBOX ghost 0'))
)";
    std::string out = mvtest::runPython(root_->path(),
                                        "import sys\nsys.path.insert(0, '" POSTWARDEN_TEST_DIR
                                        "')\nfrom pwclient import *\nport = int(sys.argv[1])\n" +
                                            script,
                                        {std::to_string(port_), std::to_string(pop3_.port),
                                         std::to_string(imap_.port), std::to_string(smtp_.port)});
    const std::string open = "pop3 in, imap in, rcpt 250";
    const std::string clients = "pop3 out, imap out, rcpt 250";
    const std::string all = "pop3 out, imap out, rcpt 550";
    EXPECT_EQ("before: " + open + "\n" +               // no tags
                  "0 220 Ok: " + clients + "\n" +      // tag 1
                  "0 220 Ok: " + open + "\n" +         // none
                  "1 220 Ok: " + all + "\n" +          // tag 2
                  "1 220 Ok: " + open + "\n" +         // none
                  "0 220 Ok: " + clients + "\n" +      // tag 1
                  "1 220 Ok: " + all + "\n" +          // tag 1 cleared, tag 2
                  "0 220 Ok: " + open + "\n" +         // none
                  "524 \"Cannot set the property\"\n", // no such mailbox
              out);
    EXPECT_FALSE(mvtest::keyExists(mvtest::productKey("MailUsers\\ghost")));
}

} // namespace
