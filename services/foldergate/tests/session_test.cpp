// Foldergate end to end: real clients, the wire syntax's errors, pipelining and counters.
#include "services/foldergate/tests/foldergate_fixture.h"

#include <chrono>
#include <cstring>
#include <regex>
#include <thread>

#include "realmhub.h"
#include "services/framework/perf_counters.h"

namespace {

using fgtest::checkResponses;
using fgtest::ImapLine;

// Each test starts the service on the fixture's port, talks to it as a client and compares the
// replies byte for byte or with a regex. Most use ImapLine, which has to read the greeting before
// the first command's reply; one runs imaplib and curl instead. Tags tie each reply to its
// command, so a lost, doubled or reordered reply shows up as a wrong line. The settings test at
// the end keeps one service running and changes its configuration between connections.
class Session : public fgtest::FoldergateTest {};

using fgtest::activeDrains;
using fgtest::counterBlock;

TEST_F(Session, ImaplibGreetingCapabilitiesAndLogout) {
    startServer();
    std::string out = python(R"(
import imaplib, sys
c = imaplib.IMAP4("127.0.0.1", int(sys.argv[1]))
print(c.welcome.decode())
print(" ".join(sorted(c.capabilities)))
print(c.noop()[0])
print(c.logout()[0])
)",
                             {std::to_string(port_)});
    // regex_match() has to cover the whole output, so an extra line fails too. imaplib turns
    // capabilities into upper case, hence IMAP4REV1, and its logout() reports the untagged BYE.
    // The two spaces after OK are meant: a bound domain's name would stand between them, as the
    // settings test below shows.
    std::regex expected("\\* OK  Mervane IMAP4 Server [0-9]+\\.[0-9]+\\.[0-9]+\\.[0-9]+ ready\n"
                        "ACL AUTH=CRAM-MD5 AUTH=LOGIN IMAP4REV1 NAMESPACE\n"
                        "OK\nBYE\n");
    EXPECT_TRUE(std::regex_match(out, expected)) << out;

    std::string curlOut, curlErr;
    EXPECT_EQ(0, mvtest::runProgramWithin({"/usr/bin/curl", "-s", "-S", "--max-time", "20",
                                           "imap://127.0.0.1:" + std::to_string(port_), "-X",
                                           "CAPABILITY"},
                                          60000, &curlOut, &curlErr))
        << curlErr;
    EXPECT_NE(std::string::npos, curlOut.find("CAPABILITY IMAP4rev1 NAMESPACE")) << curlOut;

    ASSERT_TRUE(activeDrains());
    // Read only after activeDrains() has answered true. The second check is a lower bound, so
    // further connections do no harm. The NOOP and CAPABILITY commands sent above came without a
    // login, so they leave the last value at 0.
    std::vector<uint32_t> block = counterBlock();
    EXPECT_EQ(28u, block[0]);
    EXPECT_GE(block[1], 3u); // the probe, imaplib and curl
    EXPECT_EQ(0u, block[2]);
    EXPECT_EQ(0u, block[4]); // commands count after login only
}

TEST_F(Session, PipelinedCommandsAreAnsweredInOrderThenTheConnectionCloses) {
    startServer();
    ImapLine client(port_);
    ASSERT_TRUE(client.ok());
    client.line();
    // All four commands leave in one send, so the service has later ones in hand while it answers
    // the first. LOGOUT ends the session: the expected text stops at c's completion, and a reply
    // to d would break the match.
    client.send("a CAPABILITY\r\nb NOOP\r\nc LOGOUT\r\nd NOOP\r\n");
    client.finish();
    std::string out = client.rest();
    std::regex expected("\\* CAPABILITY IMAP4rev1 NAMESPACE ACL (AUTH=CRAM-MD5 AUTH=LOGIN|"
                        "AUTH=LOGIN AUTH=CRAM-MD5)\r\n"
                        "a OK CAPABILITY completed\r\n"
                        "b OK NOOP completed\r\n"
                        "\\* BYE IMAP4 Server logging out\r\n"
                        "c OK LOGOUT completed\r\n");
    EXPECT_TRUE(std::regex_match(out, expected)) << out;
}

TEST_F(Session, HostileRequestsGetOneErrorAndTheNextCommandWorks) {
    startServer();
    struct Case {
        const char* Name;
        std::string Send;
        std::string Expected; // the replies before the probe's
    } cases[] = {
        {"no tag", "NOOP\r\n", "* BAD Null command (no tag)\r\n"},
        {"missing command", "a1 \r\n", "a1 BAD missing command\r\n"},
        {"unknown command", "a1 FROB x\r\n",
         "a1 BAD command \"FROB\" unrecognized or not valid in the current state\r\n"},
        {"unknown with control bytes", std::string("a1 FR\x01\x80OB\r\n"),
         "a1 BAD command \"FR??OB\" unrecognized or not valid in the current state\r\n"},
        {"NUL in a command", std::string("a1 NO\0OP\r\n", 10),
         "a1 BAD command \"NO?OP\" unrecognized or not valid in the current state\r\n"},
        {"8-bit tag", "\xC3\xA9 NOOP\r\n", "* BAD Invalid tag\r\n"},
        {"control byte in a tag", "a\x02 NOOP\r\n", "* BAD Invalid tag\r\n"},
        {"long tag", std::string(300, 't') + " NOOP\r\n", "* BAD Invalid tag\r\n"},
        {"too many arguments", "a1 NOOP x\r\n", "a1 BAD NOOP too many arguments\r\n"},
        {"empty count", "a1 LOGIN {}\r\n", "a1 BAD invalid literal string length\r\n"},
        {"letters in a count", "a1 LOGIN {abc}\r\n", "a1 BAD invalid literal string length\r\n"},
        {"non-synchronising", "a1 LOGIN {5+}\r\nhello\r\n",
         "a1 BAD invalid literal string length\r\n"},
        {"huge count", "a1 LOGIN {99999999999999999999}\r\n", "a1 BAD literal too large\r\n"},
        {"pre-login literal over the limit", "a1 LOGIN {100000000}\r\n",
         "a1 BAD literal too large\r\n"},
        {"100,000-byte line", "a1 NOOP " + std::string(100000, 'x') + "\r\n",
         "a1 BAD Command line too long\r\n"},
        {"literal accepted", "a1 FROB {5}\r\n", "+ okey go ahead\r\n"},
    };
    for (const Case& c : cases) {
        ImapLine client(port_);
        ASSERT_TRUE(client.ok());
        client.line();
        client.send(c.Send);
        std::string got;
        // Collects lines until they are as long as the expected text. An empty line ends the loop,
        // so a missing reply shows up as a mismatch below.
        while (got.size() < c.Expected.size()) {
            std::string l = client.line();
            if (l.empty())
                break;
            got += l;
        }
        EXPECT_EQ(c.Expected, got) << c.Name;
        if (c.Expected.rfind("+ ", 0) == 0)
            client.send("abcde\r\n");
        std::string probe = client.command("z9 NOOP");
        // The accepted literal leaves its request open until the five bytes and a line end arrive.
        // The answer to FROB therefore comes ahead of the probe's, and z9 needs one more line()
        // call.
        if (c.Expected.rfind("+ ", 0) == 0) {
            EXPECT_EQ("a1 BAD command \"FROB\" unrecognized or not valid in the current state\r\n",
                      probe);
            probe = client.line();
        }
        EXPECT_EQ("z9 OK NOOP completed\r\n", probe) << c.Name;
        EXPECT_EQ("", checkResponses(got + probe)) << c.Name;
    }
}

// Reads that fill the buffer are followed at once; a short one leaves the
// rest to the port's next edge. Both must lose no request: a pipeline larger
// than the read buffer, then one that arrives in two parts after a pause.
TEST_F(Session, PipelinesLargerThanAReadAndSplitOnesAreAllAnswered) {
    startServer();
    ImapLine client(port_);
    ASSERT_TRUE(client.ok());
    client.line();
    std::string batch;
    constexpr int kCommands = 3000; // about 40 KiB: more than two reads
    for (int i = 0; i < kCommands; ++i)
        batch += "n" + std::to_string(i) + " NOOP\r\n";
    client.send(batch);
    // Each tag carries its number, so the first lost or swapped reply stops the test at its index.
    for (int i = 0; i < kCommands; ++i)
        ASSERT_EQ("n" + std::to_string(i) + " OK NOOP completed\r\n", client.line()) << i;
    // The first part holds one whole command and the start of another. The service has to keep "s2
    // NO" over the pause and join it with "OP" when that arrives.
    client.send("s1 NOOP\r\ns2 NO");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    client.send("OP\r\n");
    EXPECT_EQ("s1 OK NOOP completed\r\n", client.line());
    EXPECT_EQ("s2 OK NOOP completed\r\n", client.line());
}

TEST_F(Session, LiteralsSplitAtEveryByteAssembleOneRequest) {
    startServer();
    ImapLine client(port_);
    ASSERT_TRUE(client.ok());
    client.line();
    std::string request = "a1 FROB {3}\r\nabc {0}\r\n (x)\r\n";
    std::string got;
    for (char c : request) {
        client.send(std::string(1, c));
        // A prompt is due after the first two line ends only, one for {3} and one for {0}. A
        // prompt has 17 bytes, so got grows to 17 and then 34, and the third line end, which
        // closes the request, reads nothing here.
        if (c == '\n' && got.size() < 2 * std::strlen("+ okey go ahead\r\n"))
            got += client.line();
    }
    EXPECT_EQ("+ okey go ahead\r\n+ okey go ahead\r\n", got);
    EXPECT_EQ("a1 BAD command \"FROB\" unrecognized or not valid in the current state\r\n",
              client.line());
    EXPECT_EQ("a2 OK NOOP completed\r\n", client.command("a2 NOOP"));
}

} // namespace

// The greeting's settings are kept between connections; a change made while
// the service runs applies to the next connection.
class SessionSettings : public fgtest::MailboxTest {};

TEST_F(SessionSettings, ChangedWhileRunningApplyToTheNextConnection) {
    ASSERT_TRUE(CreateDomain(server_, "bound.test")) << GetLastError();
    startServer();
    // The steps build on each other: what one writes stays until a later one changes it. Quotas
    // are thus still on when the domain is bound, and the last step must bring back the first
    // greeting.
    struct Step {
        const char* name;
        DWORD quotas;          // QuotasEnabled written before the connection
        const char* ipAddress; // bound.test's IpAddress; nullptr: left as it is
        const char* greeting;  // the start of the greeting
        bool quotaAnnounced;
    } steps[] = {
        {"as started", 0, nullptr, "* OK  Mervane IMAP4 Server", false},
        {"unchanged, kept", 0, nullptr, "* OK  Mervane IMAP4 Server", false},
        {"quotas on", 1, nullptr, "* OK  Mervane IMAP4 Server", true},
        {"domain bound", 1, "127.0.0.1", "* OK bound.test Mervane IMAP4 Server", true},
        {"both undone", 0, "", "* OK  Mervane IMAP4 Server", false},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        mvtest::setDword(mvtest::productKey(), "QuotasEnabled", step.quotas);
        if (step.ipAddress != nullptr) {
            DomainHandle* domain = OpenDomain(server_, "bound.test");
            ASSERT_NE(nullptr, domain) << GetLastError();
            EXPECT_TRUE(SetDomainProperty(domain, REG_SZ, "IpAddress", step.ipAddress,
                                          static_cast<DWORD>(std::strlen(step.ipAddress) + 1)))
                << GetLastError();
            CloseDomain(domain);
        }
        ImapLine client(port_);
        ASSERT_TRUE(client.ok());
        std::string greeting = client.line();
        // rfind() with position 0 can match only at the start, so this is a prefix test; the
        // version that follows in the greeting is left open.
        EXPECT_EQ(0u, greeting.rfind(step.greeting, 0)) << greeting;
        client.send("a CAPABILITY\r\nb LOGOUT\r\n");
        std::string capability = client.until("a");
        EXPECT_EQ(step.quotaAnnounced, capability.find(" QUOTA") != std::string::npos)
            << capability;
        client.until("b");
    }
}
