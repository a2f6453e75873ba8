// SMTP AUTH through the installed LOGIN and CRAM-MD5 plug-ins: real clients,
// refusals, and logs that never hold a secret.
#include "intakegate_fixture.h"

#include "cofferhub.h"

#include <chrono>

namespace igtest {
namespace {

// Prepares a mailbox with a known password, AUTH switched on and the logging flags set, but leaves
// the server stopped. Each test calls startServer itself, after any further settings of its own.
class AuthTest : public IntakegateTest {
  protected:
    void SetUp() override {
        IntakegateTest::SetUp();
        plugins_->add("cram");
        plugins_->add("Passwright");
        ManagerInitBlock block{MANAGER_INIT_BLOCK_SIZE, MANAGER_INTERFACE_VERSION, 0, 0, nullptr};
        ASSERT_TRUE(InitMailboxManager(&block)) << GetLastError();
        // Set straight after the manager starts, because a failing ASSERT below leaves SetUp early
        // and TearDown still has to end the manager.
        managerUp_ = true;
        ServerHandle* server = OpenMailServer(nullptr);
        ASSERT_NE(server, nullptr);
        ASSERT_TRUE(CreateMailbox(server, "alice", 0, nullptr)) << GetLastError();
        MailboxHandle* mailbox = OpenMailbox(server, "alice", nullptr);
        ASSERT_NE(mailbox, nullptr);
        ASSERT_TRUE(SetMailboxPassword(mailbox, kPassword)) << GetLastError();
        CloseMailbox(mailbox);
        CloseMailServer(server);
        setServerDword("SmtpAuthEnabled", 1);
        // The secrecy checks search the logs, so the flags make the server write about protocol
        // lines, received data and failed authentication.
        for (const char* flag :
             {"OperationProtocol", "OperationReceivedData", "OperationNetworkConnection",
              "OperationReceivedSummary", "ErrorAuthentication"})
            mvtest::setDword(mvtest::productKey("Logging"), flag, 1);
    }
    // The fixture is taken down first and the mailbox manager last, the reverse of SetUp.
    void TearDown() override {
        IntakegateTest::TearDown();
        if (managerUp_)
            TermMailboxManager();
    }
    int swaks(const std::string& mechanism, const std::string& password, std::string* out) {
        std::string err;
        int rc = mvtest::runProgramWithin(
            {"/usr/bin/swaks", "--server", "127.0.0.1:" + std::to_string(port_),
             "--local-interface", "127.0.0.2", "--auth", mechanism, "--auth-user",
             "alice@example.test", "--auth-password", password, "--from", "a@b.test", "--to",
             "x@remote.test", "--quit-after", "RCPT"},
            60000, out, &err);
        *out += err;
        return rc;
    }
    // The tests also contain this password in base64, so a new value means new encoded strings
    // there too.
    static constexpr const char* kPassword = "Sesame-42-open";
    bool managerUp_ = false;
};

TEST_F(AuthTest, LoginAndCramMd5LetAClientRelayAndWrongPasswordsAreRefused) {
    // gsasl connects from 127.0.0.1, a relay client: offer AUTH there too.
    setServerDword("AuthIpOpenForRelay", 1);
    startServer();
    for (const char* mechanism : {"LOGIN", "CRAM-MD5"}) {
        std::string out;
        EXPECT_EQ(0, swaks(mechanism, kPassword, &out)) << out;
        EXPECT_NE(out.find("<-  235 "), std::string::npos) << out;
        EXPECT_NE(out.find("<-  250 2.0.0 x@remote.test OK"), std::string::npos) << out;
        // The exit code is ignored here; the reply text shows whether the login was refused for
        // the right reason.
        swaks(mechanism, "wrong", &out);
        EXPECT_NE(out.find("500 5.7.0 Authentication failed - bad userid or password"),
                  std::string::npos)
            << out;
    }
    // A second, independent client runs the same mechanisms, so success does not rest on the
    // habits of one tool.
    for (const char* mechanism : {"LOGIN", "CRAM-MD5"}) {
        std::string out, err;
        EXPECT_EQ(0,
                  mvtest::runProgramWithin({"/usr/bin/gsasl", "--client", "--smtp", "--no-starttls",
                                            "--connect=127.0.0.1:" + std::to_string(port_),
                                            std::string("--mechanism=") + mechanism,
                                            "--authentication-id=alice@example.test",
                                            std::string("--password=") + kPassword, "--quiet"},
                                           60000, &out, &err))
            << mechanism << out << err;
        EXPECT_NE((out + err).find("235 2.0.0 <alice> authenticated"), std::string::npos)
            << mechanism << out << err;
    }
    // The logs are read after the stop, when the server has finished writing them.
    stopServer();
    // No log holds the password or its base64.
    std::string logs = mvtest::readFilesStartingWith(root_->path() + "/LOGS", "");
    // Without this check, missing logs would let the two searches below pass without testing
    // anything.
    EXPECT_FALSE(logs.empty());
    EXPECT_EQ(logs.find(kPassword), std::string::npos);
    // The "=" padding is left out of the search text, so the encoded password is found with or
    // without it.
    EXPECT_EQ(logs.find("U2ZpUU2gZHWsRV2yTN2"), std::string::npos); // base64 of the password
}

// Runs on a single connection, so each refusal also shows that the session survives it and takes
// the next command. The order matters: the successful login comes near the end, as AUTH is refused
// after it.
TEST_F(AuthTest, ExchangeEdgeCases) {
    startServer();
    SmtpLine client(port_, "127.0.0.2");
    // Takes the greeting off the stream, or each later reply would be compared with the wrong
    // command.
    client.line();
    EXPECT_EQ(client.command("HELO c"), "250 OK\r\n");
    EXPECT_EQ(client.command("AUTH LOGIN"), "500 Unknown or unimplemented command\r\n");
    client.command("EHLO c");
    EXPECT_EQ(client.command("AUTH BOGUS"), "504 5.5.4 Unrecognised authentication type\r\n");
    EXPECT_EQ(client.command("AUTH LOGIN").substr(0, 4), "334 ");
    // A lone "*" cancels the exchange under RFC 4954, and the next line is read as a command
    // again.
    EXPECT_EQ(client.command("*"), "501 5.0.0 Authentication cancelled\r\n");
    // LOGIN with the user name as initial response asks for the password next.
    EXPECT_EQ(client.command("AUTH LOGIN YWxpY2VAZXhhbXBsZS50ZXN0"), "334 UGFzc3dvcmQ6\r\n");
    // "!" is outside the base64 alphabet, so the answer fails as a protocol error, before any
    // password can be compared.
    EXPECT_EQ(client.command("!!!not base64"),
              "500 5.7.0 Authentication failed - client protocol error\r\n");
    // CRAM-MD5 begins with a challenge: an initial response is refused (RFC 4954 4).
    EXPECT_EQ(client.command("AUTH CRAM-MD5 aWdub3JlZA=="),
              "501 5.5.2 Initial response not allowed for this mechanism\r\n");
    // The challenge text differs from run to run, so the test compares just the reply code.
    EXPECT_EQ(client.command("AUTH CRAM-MD5").substr(0, 4), "334 ");
    client.command("*");
    // A NUL after the base64 is malformed base64, not the end of the answer:
    // as a continuation line and as an initial response.
    using namespace std::string_literals;
    const std::string protocolError = "500 5.7.0 Authentication failed - client protocol error\r\n";
    EXPECT_EQ(client.command("AUTH LOGIN YWxpY2VAZXhhbXBsZS50ZXN0"), "334 UGFzc3dvcmQ6\r\n");
    // The s suffix keeps the whole text, NUL and tail included, where a plain C string would end
    // at the NUL. The part before it is the right password, so a server that stopped reading there
    // would answer 235 and fail the test.
    EXPECT_EQ(client.command("U2ZpUU2gZHWsRV2yTN2=\0junk"s), protocolError);
    EXPECT_EQ(client.command("AUTH LOGIN YWxpY2VAZXhhbXBsZS50ZXN0\0x"s), protocolError);
    EXPECT_EQ(client.command("AUTH LOGIN YWxpY2VAZXhhbXBsZS50ZXN0"), "334 UGFzc3dvcmQ6\r\n");
    // The same answer without the NUL and tail logs in, which shows that those extra bytes caused
    // the refusals above.
    EXPECT_EQ(client.command("U2ZpUU2gZHWsRV2yTN2="), "235 2.0.0 <alice> authenticated\r\n");
    EXPECT_EQ(client.command("AUTH LOGIN"), "503 5.5.1 Already authenticated\r\n");
    client.command("MAIL FROM:<a@b.test>");
    // The same recipient domain as in the swaks runs: the client may relay now because it has
    // authenticated.
    EXPECT_EQ(client.command("RCPT TO:<x@remote.test>"), "250 2.0.0 x@remote.test OK\r\n");
}

// Gathers replies while it sends wrong credentials in several forms, then searches both the
// replies and the logs for each encoded secret. Logging is fully switched on before the start,
// which gives a leak the most places to show.
TEST_F(AuthTest, FailuresWaitAndSecretsReachNoLogAndNoReply) {
    mvtest::enableEveryLoggingFlag();
    startServer();
    // base64 of "alice@example.test", of "Guess-1-secret", of PLAIN's
    // "\0alice@example.test\0Guess-2-secret" and of a wrong CRAM-MD5 answer.
    const std::string user = "YWxpY2VAZXhhbXBsZS50ZXN0";
    const std::string guess1 = "R3Vlc3MtMS1zZWNyZXQ=";
    const std::string guess2 = "AGFsaWNlQGV4YW1wbGUudGVzdABHdWVzcy0yLXNlY3JldA==";
    const std::string cram = "YWxpY2VAZXhhbXBsZS50ZXN0IDAxMjM0NTY3ODlhYmNkZWYwMTIzNDU2Nzg5YWJjZGVm";
    std::string replies;
    SmtpLine client(port_, "127.0.0.2");
    client.line();
    // Before EHLO AUTH is unknown; the answers a client had ready follow it.
    client.send("HELO c\r\nAUTH LOGIN " + user + "\r\n" + guess1 + "\r\nAUTH PLAIN " + guess2 +
                "\r\n");
    EXPECT_EQ(client.reply(), "250 OK\r\n");
    // HELO has its reply above, which leaves three lines: AUTH LOGIN, the bare guess and AUTH
    // PLAIN. Each is taken as an unknown command, and none of the replies may echo its text.
    for (int i = 0; i < 3; ++i) {
        std::string reply = client.reply();
        replies += reply;
        EXPECT_EQ(reply, "500 Unknown or unimplemented command\r\n") << i;
    }
    client.command("EHLO c");
    // Each failed guess is answered no sooner than 1.9 s after its line.
    struct Guess {
        std::vector<std::string> lines; // the last one fails
    } guesses[] = {
        {{"AUTH LOGIN", user, guess1}},
        {{"AUTH CRAM-MD5", cram}},
        {{"AUTH LOGIN " + user, guess1}},
    };
    // All lines but the last must draw a 334. The first guess sends AUTH LOGIN and the user name
    // that way, and its third line, the password, is the one that fails.
    for (const Guess& guess : guesses) {
        for (size_t i = 0; i + 1 < guess.lines.size(); ++i)
            EXPECT_EQ(client.command(guess.lines[i]).substr(0, 4), "334 ");
        // The clock starts right before the failing line, so the earlier steps do not count
        // towards the delay. A steady clock is not moved by changes to the system time.
        auto sent = std::chrono::steady_clock::now();
        std::string reply = client.command(guess.lines.back());
        replies += reply;
        EXPECT_EQ(reply, "500 5.7.0 Authentication failed - bad userid or password\r\n");
        EXPECT_GE(std::chrono::steady_clock::now() - sent, std::chrono::milliseconds(1900));
    }
    // An over-long answer is refused whole: its tail is neither a command nor logged.
    EXPECT_EQ(client.command("AUTH LOGIN").substr(0, 4), "334 ");
    // This makes 1120 characters, 1100 of filler and 20 of the encoded guess at the tail, where a
    // server that split the line would expose it.
    replies += client.command(std::string(1100, 'A') + guess1);
    // If the tail had been run as a command, its error reply would arrive here in place of the
    // NOOP reply.
    EXPECT_EQ(client.command("NOOP"), "250 2.0.0 OK\r\n");
    // RFC 4954: no AUTH inside a mail transaction.
    client.command("MAIL FROM:<a@b.test>");
    EXPECT_EQ(client.command("AUTH PLAIN " + guess2),
              "503 5.5.1 AUTH not permitted during a mail transaction\r\n");
    EXPECT_EQ(client.command("QUIT").substr(0, 3), "221");
    stopServer();
    std::string logs = mvtest::readFilesStartingWith(root_->path() + "/LOGS", "");
    EXPECT_FALSE(logs.empty());
    // The run of 100 "A" characters also catches a log that kept just a part of the over-long
    // answer.
    for (const std::string& secret : {user, guess1, guess2, cram, std::string(100, 'A')}) {
        EXPECT_EQ(logs.find(secret), std::string::npos) << secret;
        EXPECT_EQ(replies.find(secret), std::string::npos) << secret;
    }
}

} // namespace
} // namespace igtest
