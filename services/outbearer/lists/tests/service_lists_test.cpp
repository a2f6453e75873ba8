// The list server in the running Outbearer program: requests and postings
// mailed in, answers read from the INBOX files with python's email package,
// and a kill -9 in the middle of a run of membership changes.
#include "services/outbearer/lists/tests/lists_fixture.h"

#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <strings.h>

#include "cofferhub.h"

using namespace outbearer;
using obtest::exists;
using obtest::listDir;

namespace {

// One row of what mails() prints. Line breaks in Body have become '|', so a search for text that
// spans two lines has to use '|' between them.
struct Mail {
    std::string To, Subject, Body;
};

class ListService : public listtest::ListsTest {
  protected:
    // The agent is installed here but not started. Each test starts it itself, so a test can fill
    // the queue before any work begins.
    void SetUp() override {
        ListsTest::SetUp();
        for (const char* name : {"alice", "bob", "carol", "catchall"})
            ASSERT_TRUE(CreateMailbox(Server, name, 0, nullptr)) << name;
        createList("sales");
        mvtest::setDword(std::string(MV_SERVICES_KEY) + "\\Outbearer\\Parameters", "Timeout", 1);
        installAgent();
    }
    // Intakegate on a free loopback port, for python's smtplib.
    void startReceiver() {
        smtp_ = mvtest::freePort();
        spawnReceiver(smtp_);
    }
    // Sends one message through the receiver with smtplib (retrying while
    // the receiver starts).
    void smtpSend(const std::string& from, const std::string& to, const std::string& text) {
        // The script tries 200 times with 0.05 s between refusals, so the receiver has at least 10
        // seconds to open its port. If no attempt connects, s is never set, the script ends with
        // an error and the status check below fails with the receiver's output.
        std::string out, err;
        int status = mvtest::runProgramWithin({"/usr/bin/python3", "-c", R"(
import smtplib, sys, time
port, sender, rcpt, text = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
for attempt in range(200):
    try:
        s = smtplib.SMTP('127.0.0.1', port, timeout=30)
        break
    except OSError:
        time.sleep(0.05)
s.sendmail(sender, [rcpt], text.encode())
s.quit()
)",
                                               std::to_string(smtp_), from, to, text},
                                              60000, &out, &err);
        ASSERT_EQ(0, status) << err << mvtest::readFile(root_->path() + "/intakegate.out");
    }
    std::string inbox(const std::string& mailbox) const {
        return root_->path() + "/MAILBOXES/" + mailbox + "/INBOX";
    }
    // The messages of an INBOX as python's email package reads them.
    std::vector<Mail> mails(const std::string& mailbox) {
        // The script prints one line per message, with tabs between To, Subject and Body;
        // replacing line breaks in the body is what keeps a message on one line. An INBOX
        // directory that does not exist yet yields an empty result, not a failure, so callers can
        // poll before the first delivery.
        std::string out, err;
        int status = mvtest::runProgramWithin({"/usr/bin/python3", "-c", R"(
import email, os, sys
from email import policy
d = sys.argv[1]
for name in sorted(os.listdir(d)) if os.path.isdir(d) else []:
    if not name.upper().endswith('.MSG'):
        continue
    m = email.message_from_binary_file(open(os.path.join(d, name), 'rb'), policy=policy.default)
    body = m.get_content().replace('\r\n', '|').replace('\n', '|')
    print('%s\t%s\t%s' % (m['To'], m['Subject'], body))
)",
                                               inbox(mailbox)},
                                              60000, &out, &err);
        EXPECT_EQ(0, status) << err;
        std::vector<Mail> result;
        for (size_t at = 0; at < out.size();) {
            size_t end = out.find('\n', at);
            std::string line = out.substr(at, end - at);
            // Without a final newline, find gives npos; the substr above then takes the rest and
            // this ends the loop.
            at = end == std::string::npos ? out.size() : end + 1;
            // For "x\ty\tz", a is 1 and b is 3, giving "x", "y" and "z". Only the first two tabs
            // separate fields, so later tabs stay in the body.
            size_t a = line.find('\t'), b = line.find('\t', a + 1);
            result.push_back(
                {line.substr(0, a), line.substr(a + 1, b - a - 1), line.substr(b + 1)});
        }
        return result;
    }
    // Waits for a message whose subject starts with subject in the mailbox.
    Mail waitForMail(const std::string& mailbox, const std::string& subject,
                     const std::string& bodyPart = "") {
        Mail found;
        // The INBOX is read again on each poll and the first match in file name order wins, not
        // the newest. When several mails share a subject such as "Journal", bodyPart has to tell
        // them apart; an empty bodyPart matches every body. After a timeout the test is marked
        // failed and an empty Mail is returned.
        bool ok = waitFor(
            [&] {
                for (const Mail& m : mails(mailbox))
                    if (m.Subject.rfind(subject, 0) == 0 &&
                        m.Body.find(bodyPart) != std::string::npos) {
                        found = m;
                        return true;
                    }
                return false;
            },
            20000);
        EXPECT_TRUE(ok) << mailbox << " " << subject << " " << bodyPart;
        return found;
    }
    // A message into incoming as the receiver writes it.
    void inject(const std::string& from, const std::string& to, const std::string& head,
                const std::string& body, bool nullSender = false) {
        // Starting from 10000 keeps the counter at five digits, so ids sort in the order of
        // injection: the first is B9000010001, the second B9000010002.
        std::string id = "B90000" + std::to_string(10000 + ++injected_);
        // The "\r\n" after head forms the empty line that ends the headers, so head must consist
        // of whole lines with their own "\r\n". A null sender empties only the envelope; the From
        // header still names the address.
        putMessage(id, nullSender ? "" : from, {to},
                   "From: " + from + "\r\nTo: " + to + "\r\n" + head + "\r\n" + body);
    }
    // No queued recipient and no request left (a message file that a kill
    // cut before its recipient file is no work).
    bool drained() {
        // Compares the last three characters without regard to case, so "x.rcp" counts as well as
        // "X.RCP".
        auto none = [](const std::string& dir, const char* ext) {
            for (const std::string& n : listDir(dir))
                if (n.size() > 4 && strcasecmp(n.c_str() + n.size() - 3, ext) == 0)
                    return false;
            return true;
        };
        // Covers incoming, the local queue and the requests of the sales list. Files under
        // lists()/sales are not looked at, so a posting held for the moderator does not keep this
        // from becoming true.
        return none(incoming(), "RCP") && none(domains() + "/$local$", "RCP") &&
               none(lists() + "/sales-request", "MSG") && none(lists() + "/sales-request", "MSF");
    }
    std::string members() { return mvtest::readFile(lists() + "/sales-request/sales.txt"); }
    int injected_ = 0;
    int smtp_ = 0;
};

TEST_F(ListService, JoinConfirmReviewAndModeration) {
    startAgent();
    startReceiver();
    smtpSend("alice@d.test", "sales-request@d.test",
             "From: Alice <alice@d.test>\r\nTo: sales-request@d.test\r\nSubject: hello\r\n\r\n"
             "JOIN\r\n");
    Mail confirm = waitForMail("alice", "CONFIRM ");
    // JOIN alone must not change the member file; only the confirmation may.
    EXPECT_EQ(std::string::npos, members().find("alice"));
    // The receiver's trace field names the client the JOIN came from.
    std::string pending = mvtest::readFile(lists() + "/sales-request/confirm.dat");
    EXPECT_NE(std::string::npos, pending.find(" 127.0.0.1\n")) << pending;
    // "CONFIRM " is 8 characters long, so the token starts at index 8.
    std::string token = confirm.Subject.substr(8);
    ASSERT_FALSE(token.empty());
    inject("alice@d.test", "sales-request@d.test", "Subject: x\r\n",
           "CONFIRM " + token + "\r\n.\r\n");
    waitForMail("alice", "Journal", "alice@d.test has been added to the sales mailing list.");
    // The name Alice appears only in the From header of the JOIN; the injected confirmation has a
    // bare address. Finding it here shows that the name was kept from the first request to the
    // second.
    EXPECT_NE(std::string::npos, members().find("alice@d.test (Alice)\r\n"));

    // An extended JOIN mails only the address named; an altered token adds nobody.
    setDword("sales", "EnableExtendedCommands", 1);
    inject("alice@d.test", "sales-request@d.test", "Subject: x\r\n",
           "JOIN sales bob@d.test\r\n.\r\n");
    std::string bobToken = waitForMail("bob", "CONFIRM ").Subject.substr(8);
    // Swapping to 'x', or to 'y' where an 'x' already stands, makes sure the token differs while
    // its length stays the same.
    bobToken[bobToken.size() / 2] = bobToken[bobToken.size() / 2] == 'x' ? 'y' : 'x';
    inject("bob@d.test", "sales-request@d.test", "Subject: x\r\n",
           "CONFIRM " + bobToken + "\r\n.\r\n");
    waitForMail("bob", "Journal", "The confirmation code is not valid or has expired.");
    EXPECT_EQ(std::string::npos, members().find("bob"));

    // HELP from a null sender gets nothing; REVIEW reaches the moderator only.
    setDword("sales", "EnableReview", 1);
    setString("sales", "Moderator", "carol@d.test");
    // Counted before the two requests and compared once drained() holds, so that an unwanted
    // answer has had its chance to arrive. The Reply-To names bob to check that the review is not
    // sent where the header points.
    size_t aliceMails = mails("alice").size(), bobMails = mails("bob").size();
    inject("alice@d.test", "sales-request@d.test", "Subject: x\r\n", "HELP\r\n.\r\n", true);
    inject("carol@d.test", "sales-request@d.test", "Reply-To: bob@d.test\r\nSubject: x\r\n",
           "REVIEW\r\n.\r\n");
    // Alice is the one member, as bob's altered token was turned down.
    waitForMail("carol", "Journal", "The sales mailing list has 1 members.");
    ASSERT_TRUE(waitFor([&] { return drained(); }));
    EXPECT_EQ(aliceMails, mails("alice").size());
    EXPECT_EQ(bobMails, mails("bob").size());

    // A moderated posting waits in pending and reaches no INBOX.
    setDword("sales", "ModeratorControlContent", 1);
    inject("alice@d.test", "sales@d.test", "Subject: post\r\n", "Hi all.\r\n.\r\n");
    std::vector<std::string> held;
    // held is filled inside the lambda and keeps the last listing, which the check after the wait
    // then uses.
    ASSERT_TRUE(waitFor([&] {
        held = listDir(lists() + "/sales/pending");
        return held.size() == 1 && held[0].size() > 4 &&
               held[0].substr(held[0].size() - 4) == ".MSF";
    }));
    EXPECT_EQ(0u, held[0].find("B"));
    EXPECT_TRUE(waitFor([&] { return drained(); }));
    for (const char* box : {"alice", "carol"})
        for (const Mail& m : mails(box))
            EXPECT_NE("post", m.Subject) << box;
}

TEST_F(ListService, KillDuringMembershipChangesLosesNoMember) {
    // Confirmed joins for 50 addresses, answered through the catchall INBOX.
    ListContext* context = LoadListContext(Server, "sales", "");
    ASSERT_NE(nullptr, context);
    constexpr int kCount = 50;
    for (int i = 0; i < kCount; ++i) {
        ConfirmRequest join;
        join.Address = "u" + std::to_string(i) + "@d.test";
        std::string token = MakeConfirmToken(context, join);
        // Here the token travels in the Subject and the body holds no command, unlike the
        // confirmations in the test above.
        inject(join.Address, "sales-request@d.test", "Subject: CONFIRM " + token + "\r\n", ".\r\n");
    }
    FreeListContext(context);
    startAgent();
    // One member on file is the signal to kill: changes have begun, and with 50 requests queued
    // others are likely still under way.
    ASSERT_TRUE(waitFor([&] { return members().find("u") != std::string::npos; }, 20000));
    killAgent();
    startAgent();
    ASSERT_TRUE(waitFor(
        [&] {
            std::string text = members();
            // Exactly 50 lines, together with the search for 50 different addresses below, also
            // rules out a member being added twice. The leading "u" and the "@" keep u1 from
            // matching u11.
            return static_cast<int>(std::count(text.begin(), text.end(), '\n')) == kCount;
        },
        60000))
        << members();
    std::string text = members();
    for (int i = 0; i < kCount; ++i)
        EXPECT_NE(std::string::npos, text.find("u" + std::to_string(i) + "@d.test\r\n")) << i;
    // Walks the file line by line: each line must end in "\r\n" and start with 'u', so a cut or
    // merged write shows up.
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find("\r\n", at);
        ASSERT_NE(std::string::npos, end) << "a torn last line";
        EXPECT_EQ('u', text[at]) << text.substr(at, end - at);
        at = end + 2;
    }
    // Every request was answered at least once.
    ASSERT_TRUE(waitFor([&] { return drained(); }, 30000));
    std::string journals;
    EXPECT_TRUE(waitFor(
        [&] {
            // Rebuilt on each poll. A repeated journal for one address does no harm, because a
            // request may be answered again after the restart.
            journals.clear();
            for (const Mail& m : mails("catchall"))
                if (m.Subject == "Journal")
                    journals += m.To + "\n";
            for (int i = 0; i < kCount; ++i)
                if (journals.find("u" + std::to_string(i) + "@d.test\n") == std::string::npos)
                    return false;
            return true;
        },
        30000))
        << journals;
}

} // namespace
