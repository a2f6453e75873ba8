// Auto-replies and forward addresses of real mailboxes through local
// delivery: who is answered, what the answer holds, where copies go, and
// the loops neither may start.
#include "services/outbearer/tests/outbearer_fixture.h"

#include "basekit.h"
#include "testkit/other_user.h"
#include "testkit/spool_faults.h"

#include <dlfcn.h>
#include <functional>
#include <mutex>

// The mailbox store's property read, the program's own in front of
// Cofferhub's: a test step runs once at the read of a named property (the
// moment a delivery reads its auto-reply's text).
namespace {
std::mutex g_readLock;
std::string g_readName;
std::function<void()> g_onRead;
} // namespace

extern "C" BOOL GetMailboxProperty(MailboxHandle* mailbox, const char* name, void* buffer,
                                   DWORD* size, DWORD* type) {
    using Read = BOOL (*)(MailboxHandle*, const char*, void*, DWORD*, DWORD*);
    static const Read real = reinterpret_cast<Read>(dlsym(RTLD_NEXT, "GetMailboxProperty"));
    std::function<void()> step;
    {
        std::lock_guard guard(g_readLock);
        if (g_onRead && name != nullptr && g_readName == name)
            step.swap(g_onRead);
    }
    if (step)
        step();
    return real(mailbox, name, buffer, size, type);
}

using namespace outbearer;
using obtest::exists;
using obtest::listDir;

namespace {

class AutoReply : public obtest::OutbearerTest {
  protected:
    void SetUp() override {
        OutbearerTest::SetUp();
        openServer();
        for (const char* name : {"alice", "carol", "catchall"})
            ASSERT_TRUE(CreateMailbox(Server, name, 0, nullptr)) << name;
        setDword("alice", "EnableAutoReply", 1);
        setText("alice", "Message", "Away until %DATE");
    }
    std::string inbox(const std::string& mailbox) const {
        return root_->path() + "/MAILBOXES/" + mailbox + "/INBOX";
    }
    void setDword(const char* mailbox, const char* name, DWORD value) {
        MailboxHandle* handle = OpenMailbox(Server, mailbox, nullptr);
        ASSERT_NE(nullptr, handle);
        EXPECT_TRUE(SetMailboxProperty(handle, REG_DWORD, name, &value, sizeof value));
        CloseMailbox(handle);
    }
    void setText(const char* mailbox, const char* name, const std::string& value,
                 DWORD type = REG_SZ) {
        MailboxHandle* handle = OpenMailbox(Server, mailbox, nullptr);
        ASSERT_NE(nullptr, handle);
        EXPECT_TRUE(SetMailboxProperty(handle, type, name, value.c_str(),
                                       static_cast<DWORD>(value.size() + 1)));
        CloseMailbox(handle);
    }
    // Delivers one message and answers the replies it made (message files in
    // "incoming"), which are taken away so the next case starts clean.
    // With failReplies the replies find no spool folder to go to.
    std::vector<std::string> deliver(const std::string& header, const std::string& from,
                                     const std::string& to = "alice@d.test",
                                     const std::string& body = "Hello.\r\n.\r\n",
                                     bool failReplies = false) {
        std::string id = "B" + std::to_string(1000000000 + ++count_);
        if (!keepRecent_) // each case on its own: no answer held back by the last
            for (const char* mailbox : {"alice", "catchall"})
                unlink((inbox(mailbox) + "/" + kRecentRepliesFile).c_str());
        putMessage(id, from, {to}, header + "\r\n" + body);
        RouteIncoming(Server);
        std::string saved = SpoolPaths.Incoming;
        if (failReplies)
            CopyStringBounded(SpoolPaths.Incoming, (root_->path() + "/missing").c_str(),
                              sizeof SpoolPaths.Incoming);
        DeliverLocalQueue(Server);
        CopyStringBounded(SpoolPaths.Incoming, saved.c_str(), sizeof SpoolPaths.Incoming);
        std::vector<std::string> replies;
        for (const std::string& name : listDir(incoming())) {
            std::string path = incoming() + "/" + name;
            if (name.size() > 4 && name.substr(name.size() - 4) == ".MSG")
                replies.push_back(mvtest::readFile(path));
            else
                replies.back() += "\n--RCP--\n" + mvtest::readFile(path);
            unlink(path.c_str());
        }
        return replies;
    }
    int count_ = 0;
    bool keepRecent_ = false;
};

TEST_F(AutoReply, TheAnswer) {
    std::vector<std::string> replies = deliver(
        "From: Carol <carol@d.test>\r\nTo: alice@d.test\r\nSubject: lunch?  \r\n", "carol@d.test");
    ASSERT_EQ(1u, replies.size());
    const std::string& r = replies[0];
    for (const char* line :
         {"To: carol@d.test\r\n", "Subject: Autoreply: lunch?\r\n", "From: alice@d.test\r\n",
          "Sender: alice@d.test\r\n", "Auto-Submitted: auto-replied\r\n", "\r\n\r\nAway until ",
          "Recipient: carol@d.test\r\n"})
        EXPECT_NE(std::string::npos, r.find(line)) << line << "\n" << r;
    // A null return path: nothing answers the answer, nor bounces it back.
    EXPECT_EQ(std::string::npos, r.find("Return-path:")) << r;
    EXPECT_NE(std::string::npos, r.find("\r\n\r\n.\r\n\n--RCP--")) << r; // one end line
    // Without a subject, with echo, a sender address and the catchall.
    setDword("alice", "EchoMessage", 1);
    setText("alice", "ReplyFrom", "Alice Away <away@d.test>");
    replies =
        deliver("From: carol@d.test\r\n", "carol@d.test", "alice@d.test", "..dotted\r\n.\r\n");
    ASSERT_EQ(1u, replies.size());
    EXPECT_NE(std::string::npos, replies[0].find("Subject: Autoreply: your message\r\n"));
    EXPECT_NE(std::string::npos, replies[0].find("From: Alice Away <away@d.test>\r\n"));
    EXPECT_NE(std::string::npos,
              replies[0].find("\r\n\r\nYour message reads:\r\n\r\nFrom: carol@d.test\r\n"
                              "\r\n..dotted\r\n\r\n.\r\n"))
        << replies[0];
}

TEST_F(AutoReply, TheEchoIsBounded) {
    setDword("alice", "EchoMessage", 1);
    std::string body;
    while (body.size() < 1024 * 1024)
        body += std::string(70, 'b') + "\r\n";
    for (const std::string& text : {body, std::string(1024 * 1024, 'c') + "\r\n"}) {
        std::vector<std::string> replies =
            deliver("From: carol@d.test\r\n", "carol@d.test", "alice@d.test", text + ".\r\n");
        ASSERT_EQ(1u, replies.size());
        const std::string& r = replies[0];
        EXPECT_LT(r.size(), kMaxCopiedMessageBytes + 8192);
        EXPECT_NE(std::string::npos,
                  r.find("\r\n[The rest of the message is left out: a copy holds at most "
                         "262144 bytes.]\r\n\r\n.\r\n"))
            << r.substr(r.size() - std::min<size_t>(r.size(), 300));
    }
}

TEST_F(AutoReply, WhoIsNotAnswered) {
    struct Case {
        std::string Header;
        std::string ReturnPath;
        size_t Replies;
    } cases[] = {
        {"From: carol@d.test\r\n", "", 0},
        {"From: carol@d.test\r\nSender: Owner-team@d.test\r\nReply-To: carol@d.test\r\n",
         "carol@d.test", 0},
        {"From: carol@d.test\r\nReply-To: team-request@d.test\r\n", "carol@d.test", 0},
        {"From: carol@d.test\r\nReply-To: -request@d.test\r\n", "carol@d.test", 1},
        {"From: carol@d.test\r\nSubject: Autoreply: away\r\n", "carol@d.test", 0},
        {"From: carol@d.test\r\nSubject: autoreply: away\r\n", "carol@d.test", 1},
        {"From: carol@d.test\r\nAuto-Submitted: auto-generated\r\n", "carol@d.test", 0},
        {"From: carol@d.test\r\nAuto-Submitted: No\r\n", "carol@d.test", 1},
        {"From: carol@d.test\r\nPrecedence: bulk\r\n", "carol@d.test", 0},
        {"From: carol@d.test\r\nPrecedence: junk\r\n", "carol@d.test", 0},
        {"From: carol@d.test\r\nPrecedence: List\r\n", "carol@d.test", 0},
        {"From: carol@d.test\r\nList-Id: <team.d.test>\r\n", "carol@d.test", 0},
        {"From: carol@d.test\r\nList-Unsubscribe: <mailto:x@d.test>\r\n", "carol@d.test", 0},
        {"From: carol@d.test\r\nContent-Type: multipart/report; report-type=x\r\n", "carol@d.test",
         0},
        {"From: Mailer-Daemon@d.test\r\n", "carol@d.test", 0},
        {"From: carol@d.test\r\n", "MAILER-DAEMON@remote.test", 0},
        {"From: carol@d.test\r\n", "owner-team@remote.test", 0},
        {"", "carol@d.test", 1}, // no header fields: the return path is answered
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.Replies, deliver(c.Header, c.ReturnPath).size())
            << c.Header << "/" << c.ReturnPath;
}

TEST_F(AutoReply, MailboxSettings) {
    setText("alice", "NoReplyTo", std::string("*@spam.test\0*news*", 18), REG_MULTI_SZ);
    setDword("alice", "ReplyOnlyIfToMe", 1);
    struct Case {
        std::string Header;
        size_t Replies;
    } cases[] = {
        {"From: x@spam.test\r\nTo: alice@d.test\r\n", 0},
        {"From: carol@d.test\r\nTo: alice@d.test\r\nCc: daily-news@d.test\r\n", 0},
        {"From: carol@d.test\r\nTo: bob@d.test\r\nCc: alice@d.test\r\n", 0},
        {"From: carol@d.test\r\nCc: bob@d.test\r\n", 1},
        {"From: carol@d.test\r\nTo: Bob <bob@d.test>, ALICE@D.TEST\r\n", 1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.Replies, deliver(c.Header, "carol@d.test").size()) << c.Header;
    // The catchall answers under its own name.
    setDword("catchall", "EnableAutoReply", 1);
    setDword("catchall", "ReplyOnlyIfToMe", 1);
    EXPECT_EQ(
        0u, deliver("From: carol@d.test\r\nTo: nobody@d.test\r\n", "carol@d.test", "nobody@d.test")
                .size());
    EXPECT_EQ(1u, deliver("From: carol@d.test\r\nTo: catchall@d.test\r\n", "carol@d.test",
                          "nobody@d.test")
                      .size());
}

TEST_F(AutoReply, ReplyOnceCountsFailedReplies) {
    setDword("alice", "ReplyOnce", 1);
    std::string replied = inbox("alice") + "/REPLIED.TXT";
    EXPECT_EQ(1u, deliver("From: carol@d.test\r\n", "carol@d.test").size());
    EXPECT_EQ(0u, deliver("From: Carol <CAROL@D.test>\r\n", "carol@d.test").size());
    EXPECT_EQ("carol@d.test\r\n", mvtest::readFile(replied));
    // A reply that cannot be written is logged and still counts.
    EXPECT_EQ(
        0u, deliver("From: dave@d.test\r\n", "dave@d.test", "alice@d.test", "Hello.\r\n.\r\n", true)
                .size());
    EXPECT_EQ("carol@d.test\r\ndave@d.test\r\n", mvtest::readFile(replied));
    EXPECT_NE(std::string::npos, errorLogs().find("Autoreply to message")) << errorLogs();
    EXPECT_EQ(0u, deliver("From: dave@d.test\r\n", "dave@d.test").size());
    // Switching the auto-reply off forgets who was answered; null senders
    // leave the file alone.
    setDword("alice", "EnableAutoReply", 0);
    deliver("From: carol@d.test\r\n", "");
    EXPECT_TRUE(exists(replied));
    deliver("From: carol@d.test\r\n", "carol@d.test");
    EXPECT_FALSE(exists(replied));
}

TEST_F(AutoReply, ReplyOnceHoldsForMessagesDeliveredAtOnce) {
    // One pass delivers these side by side: one sender, one mailbox, one answer.
    setDword("alice", "ReplyOnce", 1);
    for (int i = 0; i < 24; ++i)
        putMessage("B" + std::to_string(1000000100 + i), "carol@d.test", {"alice@d.test"},
                   "From: carol@d.test\r\n\r\nHello.\r\n.\r\n");
    RouteIncoming(Server);
    DeliverLocalQueue(Server);
    EXPECT_EQ(24u, ListFiles(inbox("alice"), "MSG").size());
    EXPECT_EQ(1u, ListFiles(incoming(), "MSG").size());
    EXPECT_EQ("carol@d.test\r\n", mvtest::readFile(inbox("alice") + "/REPLIED.TXT"));
}

TEST_F(AutoReply, ANaiveResponderIsAnsweredOncePerPeriod) {
    // An old vacation program: it answers every message to its From: with
    // "Re: <subject>", a sender of its own and no Auto-Submitted.
    keepRecent_ = true;
    std::string subject = "plans";
    size_t answers = 0;
    for (int round = 0; round < 20; ++round) {
        std::vector<std::string> replies =
            deliver("From: Old <vac@far.test>\r\nTo: alice@d.test\r\nSubject: " + subject + "\r\n",
                    "vac@far.test");
        answers += replies.size();
        for (const std::string& r : replies) {
            size_t at = r.find("Subject: ");
            subject = "Re: " + r.substr(at + 9, r.find("\r\n", at) - at - 9);
        }
        if (replies.empty())
            subject = "Re: " + subject; // it goes on writing all the same
    }
    EXPECT_EQ(1u, answers);
    // Others are answered meanwhile; the sender again once the period is over.
    EXPECT_EQ(1u, deliver("From: dave@d.test\r\n", "dave@d.test").size());
    std::string recent = inbox("alice") + "/" + kRecentRepliesFile;
    auto age = [&](time_t seconds) {
        std::string text = mvtest::readFile(recent), aged;
        for (size_t at = 0; at < text.size();) {
            size_t end = text.find('\n', at);
            size_t space = text.find(' ', at);
            aged += std::to_string(std::stoll(text.substr(at, space - at)) - seconds) +
                    text.substr(space, end + 1 - space);
            at = end + 1;
        }
        mvtest::writeFile(recent, aged);
    };
    struct Case {
        DWORD PeriodMinutes; // 0: unset, a day
        time_t Aged;
        size_t Replies;
    } cases[] = {{0, 23 * 3600, 0},
                 {0, 3600 + 60, 1},
                 {5, 4 * 60, 0},
                 {5, 60 + 1, 1},
                 // Noted while the clock was a year ahead: forgotten, not a year's silence;
                 // a minute ahead (a clock put back a little) still holds.
                 {0, -365 * 86400, 1},
                 {0, -60, 0}};
    for (const Case& c : cases) {
        setDword("alice", "ReplyPeriod", c.PeriodMinutes);
        age(c.Aged);
        EXPECT_EQ(c.Replies, deliver("From: vac@far.test\r\n", "vac@far.test").size())
            << c.PeriodMinutes << "/" << c.Aged;
    }
}

// The answer is published before its sender is noted, each way: a kill at
// any moment before the publication leaves the sender unanswered and
// unnoted (the repeated delivery answers), never noted without an answer.
// What a kill right at the publication leaves is a notice of the agent's
// own (".RCN"), which the agent's start publishes.
TEST_F(AutoReply, TheSenderIsNotedOnlyOnceTheAnswerIsPublished) {
    for (DWORD once : {0u, 1u}) {
        SCOPED_TRACE(once);
        setDword("alice", "ReplyOnce", once);
        std::string noted = inbox("alice") + "/" + (once ? "REPLIED.TXT" : kRecentRepliesFile);
        unlink(noted.c_str());
        std::string atPublication = "unpublished";
        std::string held;
        // The answer's publication: its recipient file held as the agent's own.
        mvtest::BeforeNextSpoolPublish(".RCN", [&](const char* from, const char*) {
            held = from;
            atPublication = exists(noted) ? mvtest::readFile(noted) : "";
        });
        EXPECT_EQ(1u, deliver("From: carol@d.test\r\n", "carol@d.test").size());
        EXPECT_EQ("", atPublication);
        EXPECT_EQ(".RCN", held.substr(held.size() - 4)) << held;
        EXPECT_NE(std::string::npos, mvtest::readFile(noted).find("carol@d.test"));
        // Noted now: the next message from the sender is not answered.
        keepRecent_ = true;
        EXPECT_EQ(0u, deliver("From: carol@d.test\r\n", "carol@d.test").size());
        keepRecent_ = false;
    }
}

TEST_F(AutoReply, UntrustedTextsReadOnlyTheirInbox) {
    setText("alice", "Message", "%INCLUDE(../../../../etc/passwd)\n%EXECUTE(id)\n");
    std::vector<std::string> replies = deliver("From: carol@d.test\r\n", "carol@d.test");
    ASSERT_EQ(1u, replies.size());
    EXPECT_NE(std::string::npos,
              replies[0].find("\r\n\r\n(File not found)\r\n\r\n%EXECUTE(id)\r\n"))
        << replies[0];
    EXPECT_EQ(std::string::npos, replies[0].find("root:")) << replies[0];
}

TEST_F(AutoReply, TwoAnsweringMailboxesExchangeOneReply) {
    setDword("carol", "EnableAutoReply", 1);
    setText("carol", "Message", "Carol is out");
    putMessage("B0000000001", "carol@d.test", {"alice@d.test"},
               "From: carol@d.test\r\nTo: alice@d.test\r\nSubject: hi\r\n\r\nHello.\r\n");
    for (int i = 0; i < 5; ++i)
        RunPass(Server);
    EXPECT_EQ(1u, ListFiles(inbox("alice"), "MSG").size());
    std::vector<std::string> carols = ListFiles(inbox("carol"), "MSG");
    ASSERT_EQ(1u, carols.size());
    EXPECT_NE(std::string::npos,
              mvtest::readFile(inbox("carol") + "/" + carols[0]).find("Subject: Autoreply: hi"));
}

// A mailbox whose folder its user owns (an operating-system account's home).
// He swaps his INBOX for a link to another mailbox's at the worst moment: as
// the auto-reply's text is read, or as the copy is written. The delivery
// goes on in the folder it opened: the reply includes nothing of the other
// mailbox, and the copy lands in his own folder, never in the other one.
TEST_F(AutoReply, ASwappedInboxIsNeverFollowed) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to act as another user";
    ASSERT_TRUE(CreateMailbox(Server, "bob", 0, nullptr));
    const std::string home = root_->path() + "/home/alice";
    ASSERT_TRUE(mvtest::giveFolderToOtherUser(home));
    mvtest::setString(mvtest::productKey("MailUsers\\alice"), "MailboxDirectory", home);
    setText("alice", "Message", "%INCLUDE(note.txt)");
    const std::string bobInbox = inbox("bob");
    ASSERT_TRUE(MvMakeDirs(bobInbox.c_str(), 0700));
    mvtest::writeFile(bobInbox + "/note.txt", "bob's secret");
    struct Case {
        const char* When;
        bool AtText; // else just before the copy
    } cases[] = {{"as the reply's text is read", true}, {"as the copy is written", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.When);
        unlink((home + "/INBOX").c_str());
        mvtest::removeTree(home + "/INBOX.mine");
        mvtest::removeTree(home + "/INBOX");
        ASSERT_TRUE(MvMakeDirs((home + "/INBOX").c_str(), 0700));
        mvtest::writeFile(home + "/INBOX/note.txt", "alice's note");
        auto swap = [&] { EXPECT_TRUE(mvtest::swapForLink(home, "INBOX", bobInbox)); };
        if (c.AtText) {
            std::lock_guard guard(g_readLock);
            g_readName = "Message";
            g_onRead = swap;
        } else {
            mvtest::BeforeNextSpoolCopy(swap);
        }
        std::vector<std::string> replies = deliver("From: carol@d.test\r\n", "carol@d.test");
        ASSERT_EQ(1u, replies.size());
        EXPECT_EQ(std::string::npos, replies[0].find("secret")) << replies[0];
        EXPECT_NE(std::string::npos, replies[0].find("alice's note")) << replies[0];
        EXPECT_EQ(std::vector<std::string>{}, ListFiles(bobInbox, "MSG"))
            << "a copy went into the other mailbox";
        EXPECT_EQ(1u, ListFiles(home + "/INBOX.mine", "MSG").size());
    }
}

class Forward : public AutoReply {
  protected:
    void SetUp() override {
        AutoReply::SetUp();
        setDword("alice", "EnableAutoReply", 0);
        for (const char* name : {"bob", "dave", "erin", "frank"})
            ASSERT_TRUE(CreateMailbox(Server, name, 0, nullptr)) << name;
    }
    void run(const std::string& to, const std::string& extra = "") {
        putMessage("B" + std::to_string(1000000000 + ++count_), "carol@d.test", {to},
                   "From: carol@d.test\r\nTo: " + to + "\r\n" + extra +
                       "Subject: fw\r\n\r\nHello.\r\n.\r\n");
        for (int i = 0; i < 6; ++i)
            RunPass(Server);
    }
    std::vector<std::string> copies(const char* mailbox) {
        std::vector<std::string> out;
        for (const std::string& name : ListFiles(inbox(mailbox), "MSG"))
            out.push_back(mvtest::readFile(inbox(mailbox) + "/" + name));
        return out;
    }
};

TEST_F(Forward, ACopyGoesOnUnderResentFields) {
    setText("bob", "ForwardTo", "dave@d.test ");
    run("bob@d.test");
    ASSERT_EQ(1u, copies("bob").size());
    std::vector<std::string> daves = copies("dave");
    ASSERT_EQ(1u, daves.size());
    EXPECT_EQ(0u, daves[0].find("Return-path: <carol@d.test>\r\nResent-To: dave@d.test\r\n"
                                "Resent-From: bob@d.test\r\n"))
        << daves[0];
    EXPECT_NE(std::string::npos, daves[0].find("\r\nSubject: fw\r\n\r\nHello.\r\n"));
}

TEST_F(Forward, ANulInTheHeaderCutsNoLineAway) {
    setText("bob", "ForwardTo", "dave@d.test");
    run("bob@d.test", std::string("X-Odd: a\0b\r\n", 12));
    std::vector<std::string> daves = copies("dave");
    ASSERT_EQ(1u, daves.size());
    EXPECT_NE(std::string::npos, daves[0].find("\r\nX-Odd: a b\r\nSubject: fw\r\n\r\nHello.\r\n"))
        << daves[0];
}

TEST_F(Forward, DontDeliverKeepsNoCopyUnlessTheForwardFails) {
    setDword("bob", "DontDeliver", 1);
    setText("bob", "ForwardTo", "dave@d.test");
    run("bob@d.test");
    EXPECT_EQ(0u, copies("bob").size());
    EXPECT_EQ(1u, copies("dave").size());
    // Forwarding that the access keys forbid keeps the message.
    setText("bob", "MbxAccessKeys", "11110110");
    setDword("bob", "UseDomainAccessKeys", 0);
    run("bob@d.test");
    EXPECT_EQ(1u, copies("bob").size());
    EXPECT_EQ(1u, copies("dave").size());
}

TEST_F(Forward, TheLoopCheckComparesWholeAddresses) {
    setText("bob", "ForwardTo", "dave@d.test");
    setDword("bob", "DontDeliver", 1);
    struct Case {
        const char* ResentFrom;
        bool Loop;
    } cases[] = {
        {"bob@d.test.example", false}, {"BOB@D.TEST", true},    {"bob@d.test (Bob)", true},
        {"Bob <bob@d.test>", true},    {"bob@d.tester", false}, {"bob@d.test, x@y.test", true},
        {"x@y.test", false},
    };
    for (const Case& c : cases) {
        size_t daves = copies("dave").size();
        putMessage("B" + std::to_string(1000000000 + ++count_), "carol@d.test", {"bob@d.test"},
                   std::string("Resent-From: ") + c.ResentFrom +
                       "\r\nFrom: carol@d.test\r\nSubject: fw\r\n\r\nHello.\r\n");
        for (int i = 0; i < 4; ++i)
            RunPass(Server);
        EXPECT_EQ(daves + (c.Loop ? 0 : 1), copies("dave").size()) << c.ResentFrom;
    }
    // Each loop left the message with bob, and went to dead.
    EXPECT_EQ(4u, copies("bob").size());
}

TEST_F(Forward, ADeferredCopyRepeatsNoSideEffect) {
    // bob forwards to dave, keeps a copy and answers; his copies find the
    // disk full while the reply and the forward bring new mail at each pass.
    setText("bob", "ForwardTo", "dave@d.test");
    setDword("bob", "EnableAutoReply", 1);
    setText("bob", "Message", "Bob is away");
    mvtest::FailSpoolCopies(ERROR_DISK_FULL, 1000, "/bob/INBOX/");
    run("bob@d.test");
    for (int i = 0; i < 3; ++i) {
        RedriveLocalQueue(); // a Redrive retries it at once, still without repeats
        RunPass(Server);
    }
    std::string queued = domains() + "/$local$/B" + std::to_string(1000000000 + count_) + ".RCP";
    ASSERT_TRUE(exists(queued));
    EXPECT_EQ(0u, copies("bob").size());
    EXPECT_EQ(1u, copies("dave").size());
    EXPECT_EQ(1u, ListFiles(inbox("carol"), "MSG").size());
    // New mail alone does not retry it: it waits for its step of the schedule.
    std::string before = mvtest::readFile(queued);
    run("erin@d.test");
    EXPECT_EQ(before, mvtest::readFile(queued));
    // Space again: the copy, and still one forward and one answer.
    mvtest::FailSpoolCopies(ERROR_DISK_FULL, 0, "/bob/INBOX/");
    RedriveLocalQueue();
    for (int i = 0; i < 3; ++i)
        RunPass(Server);
    EXPECT_FALSE(exists(queued));
    EXPECT_EQ(1u, copies("bob").size());
    EXPECT_EQ(1u, copies("dave").size());
    EXPECT_EQ(1u, ListFiles(inbox("carol"), "MSG").size());
    EXPECT_EQ(std::vector<std::string>{}, ListFiles(holding(), "SFX"));
}

TEST_F(Forward, AForwardCutShortIsMadeWhenTheCopyIsRetried) {
    // No spool to forward into and no space for the copy: both wait, and
    // the retry forwards it (nothing kept, as DontDeliver asks).
    setText("bob", "ForwardTo", "dave@d.test");
    setDword("bob", "DontDeliver", 1);
    std::string id = "B" + std::to_string(1000000000 + ++count_);
    putMessage(id, "carol@d.test", {"bob@d.test"}, "From: carol@d.test\r\n\r\nHello.\r\n");
    RouteIncoming(Server);
    std::string saved = SpoolPaths.Incoming;
    CopyStringBounded(SpoolPaths.Incoming, (root_->path() + "/missing").c_str(),
                      sizeof SpoolPaths.Incoming);
    mvtest::FailSpoolCopies(ERROR_DISK_FULL, 1000, "/bob/INBOX/");
    DeliverLocalQueue(Server);
    CopyStringBounded(SpoolPaths.Incoming, saved.c_str(), sizeof SpoolPaths.Incoming);
    mvtest::FailSpoolCopies(ERROR_DISK_FULL, 0, "/bob/INBOX/");
    ASSERT_TRUE(exists(domains() + "/$local$/" + id + ".RCP"));
    RedriveLocalQueue();
    for (int i = 0; i < 4; ++i)
        RunPass(Server);
    EXPECT_FALSE(exists(domains() + "/$local$/" + id + ".RCP"));
    EXPECT_EQ(1u, copies("dave").size());
    EXPECT_EQ(0u, copies("bob").size());
}

// A forward is recorded as made, naming it, before it is published: a kill
// before the record leaves it unrecorded (the start removes it, the
// repeated delivery makes it again), one after it leaves the record, and the
// start publishes the forward: dave gets one copy either way.
TEST_F(Forward, AForwardIsRecordedBeforeItIsPublished) {
    setText("bob", "ForwardTo", "dave@d.test");
    std::string id = "B" + std::to_string(1000000000 + ++count_);
    putMessage(id, "carol@d.test", {"bob@d.test"},
               "From: carol@d.test\r\nSubject: fw\r\n\r\nHello.\r\n.\r\n");
    RouteIncoming(Server);
    std::string record, from, to;
    mvtest::BeforeNextSpoolPublish(incoming().c_str(), [&](const char* f, const char* t) {
        record = mvtest::readFile(holding() + "/" + id + ".SFX");
        from = f;
        to = t;
    });
    DeliverLocalQueue(Server);
    ASSERT_EQ(".RCW", from.substr(from.size() - 4)) << from;
    std::string forward = from.substr(from.rfind('/') + 1, from.size() - from.rfind('/') - 5);
    EXPECT_NE(std::string::npos, record.find(" F " + forward + "\n")) << record;
    // The kill right before the publication: the forward unpublished, the
    // record as it stood.
    ASSERT_EQ(0, rename(to.c_str(), from.c_str()));
    mvtest::writeFile(holding() + "/" + id + ".SFX", record);
    RecoverSpool(Server);
    EXPECT_TRUE(exists(to));
    for (int i = 0; i < 6; ++i)
        RunPass(Server);
    EXPECT_EQ(1u, copies("dave").size());
    EXPECT_EQ(1u, copies("bob").size());
}

TEST_F(Forward, ALoopEndsInDeadLetters) {
    setText("erin", "ForwardTo", "frank@d.test");
    setText("frank", "ForwardTo", "erin@d.test");
    run("erin@d.test");
    // erin's own copy, frank's, and erin's second, whose forward is the loop.
    EXPECT_EQ(2u, copies("erin").size());
    EXPECT_EQ(1u, copies("frank").size());
    std::string text;
    for (const std::string& name : listDir(dead()))
        if (name.ends_with(".TXT"))
            text += mvtest::readFile(dead() + "/" + name);
    EXPECT_NE(std::string::npos, text.find("Mail loop detected when forwarding")) << text;
    EXPECT_EQ(std::vector<std::string>{}, listDir(incoming()));
}

} // namespace
