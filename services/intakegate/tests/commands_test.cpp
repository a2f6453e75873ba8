// HELO, EHLO, MAIL, RCPT, VRFY and ETRN as clients see them, from a relay
// client (127.0.0.1) and from one that may not relay (127.0.0.2).
#include "intakegate_fixture.h"

#include "helmhub.h"
#include "realmhub.h"
#include "rosterhub.h"

#include <chrono>

namespace igtest {
namespace {

// Drives a running server over real SMTP connections and compares its replies, mostly as whole
// lines down to the CR LF. A test usually writes its settings, aliases, lists or domains to the
// store, starts the server and then connects; a few change a setting while the server runs and
// open a new client to see the effect. Most sessions come from ehloClient, which has already read
// the greeting and the EHLO reply, so the next reply read belongs to the test's own command. MAIL
// and RCPT state lives in the session, so a test sends RSET or opens another client when it needs
// a fresh transaction.
class CommandTest : public IntakegateTest {
  protected:
    // A client past EHLO.
    std::unique_ptr<SmtpLine> ehloClient(const char* from = nullptr) {
        auto client = std::make_unique<SmtpLine>(port_, from);
        // The greeting has to be read first; otherwise it would be taken for the reply to EHLO and
        // every later reply would be off by one.
        client->line();
        client->command("EHLO client.test");
        return client;
    }
};

TEST_F(CommandTest, EhloListsTheExtensionsInOrder) {
    startServer();
    std::string script = R"(
import smtplib, sys
s = smtplib.SMTP('127.0.0.1', int(sys.argv[1]))
code, text = s.ehlo('client.test')
print(code)
print(text.decode())
s.quit()
)";
    // smtplib strips the code from each reply line and joins the rest with line feeds, so the
    // expected text holds 250 once, then the host name and the extensions. The last line feed
    // comes from print.
    std::string out = python(script, {std::to_string(port_)});
    EXPECT_EQ(out, "250\nexample.test\nSIZE 0\nETRN\nENHANCEDSTATUSCODES\nDSN\nVRFY\n8BITMIME\n");
}

TEST_F(CommandTest, MailFromCases) {
    setServiceDword("MaxMessageSize", 1000);
    setServerText("RejectAllMailFromAddresses", "!bad@x.test, spam*@*");
    startServer();
    // This session never sends EHLO, so its replies carry no enhanced status codes: a plain 503
    // and 250 here, where the cases further down expect 5.5.1 and 2.0.0.
    SmtpLine early(port_);
    early.line();
    EXPECT_EQ(early.command("MAIL FROM:<a@b.test>"),
              "503 You must send a HELO or EHLO command first\r\n");
    // The refused HELO must leave the session usable, as the valid one after it is accepted.
    EXPECT_EQ(early.command("HELO a\rb"), "501 Syntax error in HELO argument\r\n");
    EXPECT_EQ(early.command("HELO client.test"), "250 OK\r\n");
    EXPECT_EQ(early.command("MAIL FROM:<a@b.test> SIZE=5000"), "250 a@b.test OK\r\n")
        << "after HELO the parameters are ignored";

    // The size 4294967297 is 2^32 + 1: cut to 32 bits it would become 1 and slip under the limit
    // of 1000. An empty sender leaves two spaces in its reply. A domain is answered in lower case,
    // while the local part keeps its case. In new cases, mind that a C++ hex escape runs on over
    // hex digits: \x01z ends before the z, but \x01b would be a single character.
    struct Case {
        std::string line;
        std::string reply;
    } cases[] = {
        {"MAIL FROM:<>", "250 2.0.0  OK\r\n"},
        {"MAIL FROM:<joe>", "250 2.0.0 joe@example.test OK\r\n"},
        {"MAIL FROM:<Joe@Remote.TEST>", "250 2.0.0 Joe@remote.test OK\r\n"},
        {"MAIL FROM:<a@b.test> SIZE=5000", "552 5.3.4 Message exceeds 1000 bytes\r\n"},
        {"MAIL FROM:<a@b.test> SIZE=4294967297", "552 5.3.4 Message exceeds 1000 bytes\r\n"},
        {"MAIL FROM:<a@b.test> SIZE=abc", "501 5.5.4 Syntax error in SIZE parameter\r\n"},
        {"MAIL FROM:<a@b.test> SIZE", "501 5.5.4 Syntax error in SIZE parameter\r\n"},
        {"MAIL FROM:<a@b.test> RET=XX", "501 5.5.4 Unrecognised RET value\r\n"},
        {"MAIL FROM:<a@b.test> ENVID=", "501 5.5.4 Missing ENVID value\r\n"},
        {"MAIL FROM:<a@b.test> ENVID=a\x01z", "501 5.5.4 Syntax error in ENVID parameter\r\n"},
        {"MAIL FROM:<a@b.test> AUTH=evil+0D+0AX-Header:+20y", "250 2.0.0 a@b.test OK\r\n"},
        {"MAIL FROM:<a@b.test> FOO=bar BODY=8BITMIME", "250 2.0.0 a@b.test OK\r\n"},
        {"MAIL FROM:<a\x01z@b.test>", "501 5.1.3 Control character in address\r\n"},
        {"MAIL FROM:<bad@x.test>", "250 2.0.0 bad@x.test OK\r\n"}, // "!" is no negation here
        {"MAIL FROM:<spammer@y.test>",
         "550 5.7.1 This system has been configured to reject your mail\r\n"},
    };
    auto client = ehloClient();
    for (const Case& c : cases) {
        EXPECT_EQ(client->command(c.line), c.reply) << c.line;
        // Accepted cases leave a transaction open; without the reset the next MAIL would get the
        // 503 checked after the loop.
        client->command("RSET");
    }
    EXPECT_EQ(client->command("MAIL FROM:<a@b.test>").substr(0, 3), "250");
    EXPECT_EQ(client->command("MAIL FROM:<a@b.test>"),
              "503 5.5.1 MAIL command already received\r\n");
}

TEST_F(CommandTest, RejectAllMailFromInlineAndFromAFile) {
    std::string file = root_->path() + "/rejects";
    mvtest::writeFile(file, "# refused clients\n127.0.0.3\n");
    // The first round puts the address in the setting itself, the second names a file after "@".
    // The file also has a "#" line, which must not disturb the address below it.
    for (std::string list : {std::string("127.0.0.2"), "@" + file}) {
        setServerText("RejectAllMailFrom", list);
        startServer();
        const char* refused = list[0] == '@' ? "127.0.0.3" : "127.0.0.2";
        auto client = ehloClient(refused);
        EXPECT_EQ(client->command("MAIL FROM:<a@b.test>"),
                  std::string("550 5.7.1 This system is configured to reject mail from ") +
                      refused + "\r\n")
            << list;
        auto other = ehloClient("127.0.0.4");
        EXPECT_EQ(other->command("MAIL FROM:<a@b.test>").substr(0, 3), "250") << list;
        // Each round starts its own server, so that the list is in place before the first
        // connection.
        stopServer();
    }
}

TEST_F(CommandTest, RcptCases) {
    // Only accepted recipients count towards the limit. postmaster, x and y fill the three places
    // despite the seven refusals between them, and z is the fourth and gets 452.
    setServerDword("MaxSmtpRecipients", 3);
    startServer();
    auto client = ehloClient();
    EXPECT_EQ(client->command("RCPT TO:<postmaster@example.test>"),
              "503 5.5.1 MAIL command expected\r\n");
    client->command("MAIL FROM:<a@b.test>");
    // All the cases run in one transaction without RSET, so their order matters: a further
    // accepted case placed before z would use up a place and turn a later 250 into 452. The y case
    // shows a percent address at the local domain being turned into the remote address it
    // contains.
    struct Case {
        std::string line;
        std::string reply;
    } cases[] = {
        {"RCPT TO:<postmaster@example.test>", "250 2.0.0 postmaster@example.test OK\r\n"},
        {"RCPT TO:<nobody@example.test>",
         "550 5.1.1 <nobody@example.test> is not a valid mailbox\r\n"},
        {"RCPT TO:<>", "501 5.1.3 Syntax error in recipient address\r\n"},
        {"RCPT TO:<x@remote.test> NOTIFY=NEVER,SUCCESS",
         "501 5.5.4 NEVER is invalid with other NOTIFY options\r\n"},
        {"RCPT TO:<x@remote.test> NOTIFY=SUCCESS,BOGUS",
         "501 5.5.4 Unrecognised NOTIFY option\r\n"},
        {"RCPT TO:<x@remote.test> NOTIFY", "501 5.5.2 Syntax error in NOTIFY parameter\r\n"},
        {"RCPT TO:<x@remote.test> ORCPT=rfc822;x@remote.test ORCPT=rfc822;y",
         "501 5.5.4 Multiple ORCPT parameters\r\n"},
        {"RCPT TO:<x@remote.test> ORCPT=rfc822;a\x01",
         "501 5.5.4 Syntax error in ORCPT parameter\r\n"},
        {"RCPT TO:<x@remote.test> NOTIFY=SUCCESS,FAILURE", "250 2.0.0 x@remote.test OK\r\n"},
        {"RCPT TO:<y%remote.test@example.test>", "250 2.0.0 y@remote.test OK\r\n"},
        {"RCPT TO:<z@remote.test>", "452 4.5.3 Too many recipients\r\n"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(client->command(c.line), c.reply) << c.line;
}

TEST_F(CommandTest, QuotaRefusesADeclaredSizeThatWouldNotFit) {
    startServer();
    auto first = ehloClient();
    first->command("MAIL FROM:<a@b.test>");
    ASSERT_EQ(first->command("RCPT TO:<postmaster@example.test>").substr(0, 3), "250");
    // The two sizes declared below lie on either side of 10 KiB: 20000 bytes is refused and 5000
    // is accepted. Nothing is sent as data, so the refusal rests on the SIZE parameter alone.
    mvtest::setDword(mvtest::productKey("MailUsers\\postmaster"), "QuotaLimit", 10);
    setServerDword("QuotasEnabled", 1);
    auto client = ehloClient();
    client->command("MAIL FROM:<a@b.test> SIZE=20000");
    EXPECT_EQ(client->command("RCPT TO:<postmaster@example.test>"),
              "452 4.2.2 Message would exceed quota for <postmaster@example.test>\r\n");
    // The declared size belongs to the transaction, so it takes a reset before a new MAIL can
    // declare a smaller one.
    client->command("RSET");
    client->command("MAIL FROM:<a@b.test> SIZE=5000");
    EXPECT_EQ(client->command("RCPT TO:<postmaster@example.test>").substr(0, 3), "250");
}

TEST_F(CommandTest, RelayRuleAndItsDefault) {
    startServer();
    auto outside = ehloClient("127.0.0.2");
    outside->command("MAIL FROM:<a@b.test>");
    EXPECT_EQ(outside->command("RCPT TO:<x@remote.test>"),
              "501 5.7.1 This system is not configured to relay mail from <a@b.test> to "
              "<x@remote.test> for 127.0.0.2\r\n");
    // The relay rule is about remote recipients only: the client just refused may still send to a
    // local mailbox, in the same transaction.
    EXPECT_EQ(outside->command("RCPT TO:<postmaster@example.test>").substr(0, 3), "250");
    auto inside = ehloClient();
    inside->command("MAIL FROM:<a@b.test>");
    EXPECT_EQ(inside->command("RCPT TO:<x@remote.test>"), "250 2.0.0 x@remote.test OK\r\n");

    setServerText("AcceptForRelayFrom", "");
    auto none = ehloClient();
    none->command("MAIL FROM:<>");
    EXPECT_EQ(none->command("RCPT TO:<x@remote.test>"),
              "501 5.7.1 This system is not configured to relay mail to <x@remote.test> for "
              "127.0.0.1\r\n");
    setServerText("AcceptForRelayTo", "*.remote.test");
    auto toList = ehloClient("127.0.0.2");
    toList->command("MAIL FROM:<>");
    EXPECT_EQ(toList->command("RCPT TO:<x@mx.remote.test>").substr(0, 3), "250");
}

TEST_F(CommandTest, TarPitDelaysLaterRcptReplies) {
    // A delay well above a loaded machine's reply time keeps the two apart
    // (an undelayed reply is far below 10 s); the timer counts whole
    // seconds, so it may end up to one second early.
    setServerDword("DelayInSeconds", 15);
    // The reply to the first RCPT comes at once and the delay begins with the second, so each is
    // timed from its own start.
    setServerDword("SlowdownNbValidRcpt", 2);
    startServer();
    auto client = ehloClient();
    // The client has to wait longer than the 15 second delay, or the read would give up before the
    // reply comes.
    client->timeout(60);
    client->command("MAIL FROM:<a@b.test>");
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(client->command("RCPT TO:<x@remote.test>").substr(0, 3), "250");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    started = std::chrono::steady_clock::now();
    EXPECT_EQ(client->command("RCPT TO:<y@remote.test>").substr(0, 3), "250");
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(14));
    // A reply in step with its command shows that the delayed answer was sent once and that the
    // session goes on as normal.
    EXPECT_EQ(client->command("NOOP"), "250 2.0.0 OK\r\n");
}

TEST_F(CommandTest, AliasesDecideTheRecipientAndPassTheRelayRule) {
    ServerHandle* server = OpenMailServer(nullptr);
    ASSERT_NE(server, nullptr);
    // The nodes form a linked list, so "out" is declared first for "sales" to point to, and
    // passing the head saves both.
    AliasMappingNode out{nullptr, "out", "x@remote.test"};
    AliasMappingNode sales{&out, "sales", "postmaster@example.test"};
    ASSERT_TRUE(SaveAliasMapping(server, &sales)) << GetLastError();
    CloseMailServer(server);
    startServer();
    auto client = ehloClient("127.0.0.2");
    client->command("MAIL FROM:<a@b.test>");
    EXPECT_EQ(client->command("RCPT TO:<sales@example.test>"),
              "250 2.0.0 postmaster@example.test OK\r\n");
    EXPECT_EQ(client->command("RCPT TO:<out@example.test>"), "250 2.0.0 x@remote.test OK\r\n");
}

TEST_F(CommandTest, ListsAndSuspendedDomains) {
    ServerHandle* server = OpenMailServer(nullptr);
    ASSERT_NE(server, nullptr);
    // The list manager has to be initialised before any list call, and it is ended only after the
    // list handle is closed.
    ManagerInitBlock block{MANAGER_INIT_BLOCK_SIZE, MANAGER_INTERFACE_VERSION, 0, 0, nullptr};
    ASSERT_TRUE(InitMailingListManager(&block)) << GetLastError();
    ASSERT_TRUE(CreateMailingList(server, "news", 2, nullptr)) << GetLastError();
    ASSERT_TRUE(CreateMailingList(server, "closed", 2, nullptr)) << GetLastError();
    MailingListHandle* closed = OpenMailingList(server, "closed", nullptr);
    ASSERT_NE(closed, nullptr);
    DWORD one = 1;
    ASSERT_TRUE(SetMailingListProperty(closed, REG_DWORD, "Disable", &one, sizeof one));
    CloseMailingList(closed);
    TermMailingListManager();
    ASSERT_TRUE(CreateDomain(server, "other.test")) << GetLastError();
    DomainHandle* other = OpenDomain(server, "other.test");
    ASSERT_NE(other, nullptr);
    ASSERT_TRUE(SetDomainProperty(other, REG_DWORD, "RejectAllIncomingMail", &one, sizeof one));
    CloseDomain(other);
    CloseMailServer(server);
    startServer();
    auto client = ehloClient();
    client->command("MAIL FROM:<a@b.test>");
    struct Case {
        const char* line;
        const char* reply;
    } cases[] = {
        {"RCPT TO:<news@example.test>", "250 2.0.0 news@example.test OK\r\n"},
        {"RCPT TO:<news-request@example.test>", "250 2.0.0 news-request@example.test OK\r\n"},
        {"RCPT TO:<closed@example.test>",
         "550 5.2.1 The mail list <closed@example.test> is currently disabled\r\n"},
        {"RCPT TO:<x@other.test>", "550 5.2.1 Domain <other.test> is suspended.\r\n"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(client->command(c.line), c.reply) << c.line;
}

TEST_F(CommandTest, EtrnAsksTheDeliveryAgentToRetry) {
    startServer();
    auto client = ehloClient();
    // The leading "@" is turned into "*", and the result is also the name of the value looked up
    // under Redrives.
    EXPECT_EQ(client->command("ETRN @example.com"),
              "250 2.0.0 Retry initiated for *example.com\r\n");
    bool found = false;
    mvtest::readValue(mvtest::productKey("Redrives"), "*example.com", &found);
    EXPECT_TRUE(found);
    EXPECT_EQ(mvtest::readDword(mvtest::productKey(), "RetryNow"), 1u);
}

// Another process's change of a setting reaches the next connection within a
// second, while values the receiver's settings do not depend on (usage
// counts, as the delivery agent writes them per batch) keep changing.
TEST_F(CommandTest, ASettingChangedWhileRunningAppliesWithinASecond) {
    startServer();
    const std::string mightBeKnown = "252 2.0.0 Address might be known (no further information "
                                     "available for security reasons)\r\n";
    DWORD usage = 0;
    // These writes change the store but no setting of the receiver, and the reply must stay the
    // same through all of them.
    for (int i = 0; i < 3; ++i) {
        mvtest::setDword(mvtest::productKey("Usage"), "Count", ++usage);
        EXPECT_EQ(ehloClient()->command("VRFY postmaster"), mightBeKnown);
    }
    setServerDword("VrfyMode", 1);
    // The loop ends at the first changed reply or after a second. A usage count is written before
    // every try, so a server that waited for the store to fall quiet before rereading its settings
    // would fail here.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    std::string reply;
    do {
        mvtest::setDword(mvtest::productKey("Usage"), "Count", ++usage);
        reply = ehloClient()->command("VRFY postmaster");
    } while (reply == mightBeKnown && std::chrono::steady_clock::now() < deadline);
    EXPECT_NE(reply, mightBeKnown);
}

TEST_F(CommandTest, VrfyAndEtrn) {
    startServer();
    auto client = ehloClient();
    EXPECT_EQ(client->command("VRFY postmaster"),
              "252 2.0.0 Address might be known (no further information available for security "
              "reasons)\r\n");
    EXPECT_EQ(client->command("VRFY x@remote.test"), "551 5.1.1 Address not known\r\n");
    // The argument ends up as a value name in the store, and one with path characters is refused,
    // as is a missing one.
    EXPECT_EQ(client->command("ETRN a/../x"), "501 5.5.4 Invalid argument\r\n");
    EXPECT_EQ(client->command("ETRN"), "501 5.5.4 Invalid argument\r\n");
    // An open transaction is what makes the next ETRN fail; the same argument is accepted in a
    // session without one.
    client->command("MAIL FROM:<a@b.test>");
    EXPECT_EQ(client->command("ETRN @example.com"),
              "503 5.5.1 Command not allowed in this state\r\n");
}

} // namespace
} // namespace igtest
