// The SMTP client against real peers on loopback: scripted python3 peers and Postfix's smtp-sink.
#include <arpa/inet.h>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "helmhub.h"
#include "platform/registry.h"
#include "testkit/child_process.h"
#include "testkit/testkit.h"
#include "postkit_log.h"
#include "postkit_smtp.h"
#include "postkit_spool.h"
#include "support/postkit/smtp_client_internal.h"

namespace {

// Whether something accepts connections on the loopback port, waiting up to 20 s.
bool waitForListener(int port) {
    // 400 tries with a pause of 50 ms make up the 20 s.
    for (int i = 0; i < 400; ++i) {
        // Each try needs a new socket, since one whose connect failed can't portably be used
        // again.
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(port));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bool ok = connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
        close(fd);
        if (ok)
            return true;
        // With no descriptors to watch, poll is simply a 50 ms sleep.
        pollfd none{-1, 0, 0};
        poll(&none, 0, 50);
    }
    return false;
}

// Puts the text in an unnamed in-memory file, so there is nothing to delete. The caller owns the
// descriptor and must close it.
int memoryFile(const std::string& text) {
    int fd = memfd_create("message", MFD_CLOEXEC);
    EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    // Writing left the offset at the end; a reader would otherwise find an empty message.
    lseek(fd, 0, SEEK_SET);
    return fd;
}

const char* const kMessage = "From: a@here.test\r\nSubject: test\r\n\r\nHello\r\n..dot line\r\n";

// The backslashes are doubled, so the argument holds the characters \r\n as text and leaves it to
// the peer script to turn them into line ends.
const std::string kEsmtp = "EHLO=250-peer.test\\r\\n250-SIZE 10240000\\r\\n250-8BITMIME\\r\\n"
                           "250-ENHANCEDSTATUSCODES\\r\\n250 DSN";

// A message with its recipients; frees what the client returned.
struct Message {
    // The recipient count comes from addresses_, not from the parameter, which has been moved from
    // by then. This depends on addresses_ being declared before recipients.
    explicit Message(std::vector<std::string> addresses, const std::string& body = kMessage)
        : addresses_(std::move(addresses)), recipients(addresses_.size()) {
        for (size_t i = 0; i < recipients.size(); ++i) {
            // Address points into addresses_ and Next into recipients, so neither vector may be
            // resized after this loop.
            recipients[i].Address = addresses_[i].c_str();
            if (i + 1 < recipients.size())
                recipients[i].Next = &recipients[i + 1];
        }
        info.ReversePath = "a@here.test";
        info.MessageFile = memoryFile(body);
        info.AppendEndOfData = TRUE;
        info.Recipients = recipients.empty() ? nullptr : recipients.data();
    }
    ~Message() {
        close(info.MessageFile);
        freeTexts();
    }
    // A copy would point into the original's vectors, and both would close the same file and free
    // the same texts.
    Message(const Message&) = delete;
    Message& operator=(const Message&) = delete;

    // May be called again for the same message. It drops the texts of the last attempt and rewinds
    // the file, which an earlier send may have read to its end.
    LONG send(SmtpClientConnection* connection) {
        freeTexts();
        lseek(info.MessageFile, 0, SEEK_SET);
        return SendSmtpMessage(connection, &info);
    }
    void freeTexts() {
        GlobalFree(info.FailedCommand);
        GlobalFree(info.ReplyText);
        // Cleared after freeing because send() and the destructor both come through here, and a
        // kept pointer would be freed twice.
        info.FailedCommand = info.ReplyText = nullptr;
        for (SmtpRecipientInfo& r : recipients) {
            GlobalFree(r.FailedCommand);
            GlobalFree(r.ReplyText);
            r.FailedCommand = r.ReplyText = nullptr;
        }
    }
    // Lists the outcomes in the order of the addresses given, so a test can compare them with one
    // literal.
    std::vector<DWORD> outcomes() const {
        std::vector<DWORD> out;
        for (const SmtpRecipientInfo& r : recipients)
            out.push_back(r.Outcome);
        return out;
    }

    std::vector<std::string> addresses_;
    std::vector<SmtpRecipientInfo> recipients;
    SmtpMessageInfo info{};
};

// Joins the three parts with dots, as in "5.1.1"; a reply without a status shows up as "0.0.0".
std::string statusOf(const DeliveryStatus& s) {
    return std::to_string(s.Class) + "." + std::to_string(s.Subject) + "." +
           std::to_string(s.Detail);
}

// Fixture that gives each test its own registry root, an open server handle and at most one peer
// process at a time. A test starts a peer, connects to the port it gets back, sends Message
// objects and closes the connection. It then reads what the peer saw, from transcript() for the
// script or dumps() for smtp-sink. outcome_ and errorText_ hold the result of the latest
// connect().
class SmtpClientTest : public ::testing::Test {
  protected:
    void SetUp() override {
        root_ = std::make_unique<mvtest::TempRoot>();
        mvtest::seedServer();
        std::string parameters = std::string(MV_SERVICES_KEY) + "\\Outbearer\\Parameters";
        // Short time-outs keep the tests with a silent peer quick. They are stored before the
        // server is opened below.
        mvtest::setDword(parameters, "SendTimeout0", 5);
        mvtest::setDword(parameters, "ReceiveTimeout0", 2);
        mvtest::setDword(parameters, "ReceiveTimeout1", 2);
        server_ = OpenMailServer(nullptr);
        ASSERT_NE(server_, nullptr) << GetLastError();
        transcript_ = root_->path() + "/transcript";
    }
    // The peer goes first so that nothing writes into the dump folder while it is removed. The
    // server and the hives are closed before the temporary root disappears.
    void TearDown() override {
        peer_.reset();
        if (!dumps_.empty())
            mvtest::removeTree(dumps_);
        CloseMailServer(server_);
        MvRegCloseHives();
        root_.reset();
    }

    // Starts a scripted peer with these rules; its port.
    int startPeer(const std::vector<std::string>& rules) {
        std::vector<std::string> argv{"/usr/bin/python3", POSTKIT_TEST_DIR "/smtp_peer.py",
                                      transcript_};
        argv.insert(argv.end(), rules.begin(), rules.end());
        peer_ = std::make_unique<mvtest::ChildProcess>(argv);
        // Waiting for this line means the port is known before a test connects, so no polling is
        // needed as it is for the sink.
        std::string line = peer_->readLine();
        EXPECT_EQ(line.rfind("PORT ", 0), 0u) << line;
        // "PORT " has five characters; a shorter or bare line gives 0 instead of making stoi
        // throw.
        return line.size() > 5 ? std::stoi(line.substr(5)) : 0;
    }

    // Starts Postfix's smtp-sink dumping each transaction into a folder that
    // the sink, running as nobody, can write.
    int startSink(const std::vector<std::string>& options = {}) {
        // The port is chosen here because it has to be on the sink's command line.
        int port = mvtest::freePort();
        char folder[] = "/tmp/mervane-sink-XXXXXX";
        EXPECT_NE(mkdtemp(folder), nullptr);
        // mkdtemp makes the folder accessible to its owner only, which would shut out the sink
        // running as nobody.
        chmod(folder, 0777);
        dumps_ = folder;
        std::vector<std::string> argv{"/usr/sbin/smtp-sink", "-d", dumps_ + "/%H%M%S."};
        // Only root can switch to another user; otherwise the sink runs as the user who started
        // the test.
        if (geteuid() == 0)
            argv.insert(argv.end(), {"-u", "nobody"});
        argv.insert(argv.end(), options.begin(), options.end());
        // The last argument is the length of the listen queue.
        argv.insert(argv.end(), {"127.0.0.1:" + std::to_string(port), "16"});
        peer_ = std::make_unique<mvtest::ChildProcess>(argv, false);
        EXPECT_TRUE(waitForListener(port));
        return port;
    }
    // The empty prefix matches every file name, so all the dumped transactions come back together.
    std::string dumps() const { return mvtest::readFilesStartingWith(dumps_, ""); }

    std::string transcript() const { return mvtest::readFile(transcript_); }

    SmtpClientConnection* connect(int port, const DWORD* addresses = nullptr,
                                  LogRecord* record = nullptr) {
        // Preset to a value no test expects, so an outcome the call failed to set is noticed. The
        // text is emptied so that an earlier error can't be taken for a new one.
        outcome_ = 99;
        errorText_[0] = '\0';
        // "localhost" is the host name in each case; a test that passes addresses chooses the ones
        // to try itself.
        return OpenSmtpConnection(server_, record, "localhost", addresses, static_cast<DWORD>(port),
                                  &outcome_, errorText_, sizeof errorText_);
    }

    std::unique_ptr<mvtest::TempRoot> root_;
    ServerHandle* server_ = nullptr;
    std::unique_ptr<mvtest::ChildProcess> peer_;
    std::string transcript_;
    std::string dumps_;
    DWORD outcome_ = 99;
    char errorText_[2000] = {};
};

} // namespace

TEST(SmtpReplies, CompletenessCodesAndStatus) {
    using namespace postkit::smtp;
    // The result is the offset just past the last line of the reply, or 0 while it is incomplete.
    EXPECT_EQ(completeReplyEnd("250 ok\r\n"), 8u);
    // The dash marks a line with more to follow: 7 + 7 bytes make 14, and "extra" is left for the
    // next reply.
    EXPECT_EQ(completeReplyEnd("250-a\r\n250 b\r\nextra"), 14u);
    EXPECT_EQ(completeReplyEnd("250-a\r\n250"), 0u);
    EXPECT_EQ(completeReplyEnd("no code here\r\n"), 0u);
    // A line without a code is passed over, and a bare code ends a reply: 6 + 5 bytes make 11.
    EXPECT_EQ(completeReplyEnd("junk\r\n221\r\n"), 11u);
    EXPECT_EQ(replyCode("451 x"), 451);
    EXPECT_EQ(replyCode("4x1 x"), -1);
    EXPECT_EQ(statusOf(parseStatus("550 5.1.1 unknown")), "5.1.1");
    EXPECT_EQ(statusOf(parseStatus("550   4.7.12 x")), "4.7.12");
    EXPECT_EQ(statusOf(parseStatus("550 unknown user")), "0.0.0");
    // A status needs all three parts; two give the same zeros as none.
    EXPECT_EQ(statusOf(parseStatus("550 5.1")), "0.0.0");
}

TEST_F(SmtpClientTest, OpeningAgainstScriptedPeers) {
    std::string longEhlo = "EHLO=250-peer.test";
    // A filler line comes to 54 bytes (12 + 40 + the line end), so 60 of them make 3240. DSN
    // stands on the very last line, so it is found only if the whole reply is read.
    for (int i = 0; i < 60; ++i)
        longEhlo += "\\r\\n250-XFILLER-" + std::string(40, 'x');
    longEhlo += "\\r\\n250-size 1000000\\r\\n250 DSN";
    // The cases separate refusals by kind. A 5xx answer to EHLO leads to a try with HELO, which
    // opens without DSN, while a 421 ends the attempt at once: the error text then names EHLO and
    // not HELO. The first line of an EHLO reply holds the host name, so "250-DSN.peer.test" must
    // not count as the DSN keyword.
    struct Case {
        const char* name;
        std::vector<std::string> rules;
        bool opens;
        DWORD outcome;
        const char* errorStart;
        bool dsn;
    } cases[] = {
        {"EHLO 502 falls back to HELO", {"EHLO=502 5.5.1 no"}, true, Accepted, "", false},
        {"EHLO 421", {"EHLO=421 4.3.2 busy"}, false, TransientFailure, "Sent:     EHLO ", false},
        {"EHLO and HELO refused",
         {"EHLO=550 no", "HELO=550 5.7.1 go away"},
         false,
         PermanentFailure,
         "Sent:     HELO ",
         false},
        {"greeting 554",
         {"greeting=554 5.3.2 no service"},
         false,
         PermanentFailure,
         "SMTP greeting from host read:\r\n554 5.3.2 no service",
         false},
        {"greeting 421",
         {"greeting=421 later"},
         false,
         TransientFailure,
         "SMTP greeting from host read:\r\n421 later",
         false},
        {"no greeting",
         {"greeting=@close"},
         false,
         TransientFailure,
         "Did not receive SMTP greeting from host",
         false},
        {"3 KB multi-line EHLO", {longEhlo}, true, Accepted, "", true},
        {"first EHLO line is no keyword",
         {"EHLO=250-DSN.peer.test\\r\\n250 HELP"},
         true,
         Accepted,
         "",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int port = startPeer(c.rules);
        SmtpClientConnection* connection = connect(port);
        EXPECT_EQ(connection != nullptr, c.opens) << errorText_;
        EXPECT_EQ(outcome_, c.outcome);
        // Tests for a prefix, so the empty string of the successful cases matches any text.
        EXPECT_EQ(std::string(errorText_).rfind(c.errorStart, 0), 0u) << errorText_;
        if (connection != nullptr) {
            EXPECT_EQ(IsDsnSupported(connection), c.dsn ? TRUE : FALSE);
            EXPECT_STREQ(GetSmtpConnectionAddress(connection), "127.0.0.1");
            CloseSmtpConnection(connection);
            // The transcript is read after closing because QUIT is sent by CloseSmtpConnection. An
            // attempt that never opened leaves no QUIT.
            EXPECT_NE(transcript().find("QUIT\r\n"), std::string::npos);
        } else {
            EXPECT_EQ(transcript().find("QUIT"), std::string::npos);
        }
        // Every peer uses the same transcript path, so the process is stopped and its file deleted
        // before the next case searches it.
        peer_.reset();
        unlink(transcript_.c_str());
    }
    EXPECT_EQ(std::string(errorText_).find("Received: "), std::string::npos);
}

TEST_F(SmtpClientTest, HostsAndAddresses) {
    // Four addresses, only the third listening.
    int port = startPeer({});
    // A zero ends the list. The first two addresses refuse the connection, so the client has to
    // move on, and it must stop at the third, which answers.
    DWORD addresses[] = {inet_addr("127.0.0.2"), inet_addr("127.0.0.3"), inet_addr("127.0.0.1"),
                         inet_addr("127.0.0.4"), 0};
    SmtpClientConnection* connection = connect(port, addresses);
    ASSERT_NE(connection, nullptr) << errorText_;
    EXPECT_STREQ(GetSmtpConnectionAddress(connection), "127.0.0.1");
    CloseSmtpConnection(connection);

    DWORD nobody[] = {inet_addr("127.0.0.2"), 0};
    EXPECT_EQ(connect(port, nobody), nullptr);
    EXPECT_EQ(outcome_, TransientFailure);
    EXPECT_STREQ(errorText_, "Can't connect to host");

    // Without addresses the host name has to be looked up, and names under .invalid are reserved
    // so as not to exist.
    EXPECT_EQ(OpenSmtpConnection(server_, nullptr, "no-such-host.invalid", nullptr,
                                 static_cast<DWORD>(port), &outcome_, errorText_, 40),
              nullptr);
    EXPECT_EQ(outcome_, PermanentFailure);
    // 39 characters and the terminator fill the 40 bytes given.
    EXPECT_STREQ(errorText_, "Can't interpret host name, or non-exist"); // cut to the size
}

TEST_F(SmtpClientTest, RecipientOutcomesAndStatuses) {
    int port =
        startPeer({kEsmtp, "RCPT=250 2.1.5 ok|450 4.2.1 busy|550 5.1.1 unknown user|250 ok"});
    SmtpClientConnection* connection = connect(port);
    ASSERT_NE(connection, nullptr) << errorText_;
    Message m({"a@there.test", "b@there.test", "c@there.test"});
    // The result counts the accepted recipients. Refusing some of them does not fail the message
    // for the others.
    EXPECT_EQ(m.send(connection), 1);
    EXPECT_EQ(m.outcomes(), (std::vector<DWORD>{Accepted, TransientFailure, PermanentFailure}));
    EXPECT_EQ(m.recipients[0].ReplyCode, 250);
    EXPECT_EQ(m.recipients[1].ReplyCode, 450);
    EXPECT_EQ(statusOf(m.recipients[0].Status), "2.1.5");
    EXPECT_EQ(statusOf(m.recipients[1].Status), "4.2.1");
    EXPECT_EQ(statusOf(m.recipients[2].Status), "5.1.1");
    EXPECT_EQ(m.recipients[0].FailedCommand, nullptr);
    ASSERT_NE(m.recipients[2].FailedCommand, nullptr);
    // The command is kept as it was sent, line end included, and so is the reply. An accepted
    // recipient has neither.
    EXPECT_STREQ(m.recipients[2].FailedCommand, "RCPT TO:<c@there.test>\r\n");
    EXPECT_STREQ(m.recipients[2].ReplyText, "550 5.1.1 unknown user\r\n");
    // Counts the bytes of the file; the end-of-data line that the client adds is not included.
    EXPECT_EQ(m.info.BytesSent, std::strlen(kMessage));
    EXPECT_EQ(statusOf(m.info.Status), "2.0.0");
    // A second message on the same connection.
    Message second({"d@there.test"});
    EXPECT_EQ(second.send(connection), 1);
    CloseSmtpConnection(connection);

    std::string seen = transcript();
    // SIZE is on the command because this peer's EHLO reply offers it. The value is the size of
    // the message file.
    EXPECT_NE(
        seen.find("MAIL FROM:<a@here.test> SIZE=" + std::to_string(std::strlen(kMessage)) + "\r\n"),
        std::string::npos)
        << seen;
    // The doubled dot goes out as it stands in the file and is not doubled again.
    EXPECT_NE(seen.find("\r\n\r\nHello\r\n..dot line\r\n.\r\n"), std::string::npos);
}

TEST_F(SmtpClientTest, RefusedTransactions) {
    // A result of 0 means that nobody got the message although the connection still works; a
    // broken connection gives -1, as the tests below show. A refusal at DATA or after the data
    // applies to the whole message and replaces what RCPT had answered: with "250 ok|550 no" and
    // then a 452, both recipients end as TransientFailure.
    struct Case {
        const char* name;
        std::vector<std::string> rules;
        LONG result;
        std::vector<DWORD> outcomes;
        const char* failedCommand;
    } cases[] = {
        {"MAIL 451",
         {"MAIL=451 4.3.0 later"},
         0,
         {TransientFailure, TransientFailure},
         "MAIL FROM:<a@here.test>\r\n"},
        {"MAIL 553",
         {"MAIL=553 5.1.8 bad sender"},
         0,
         {PermanentFailure, PermanentFailure},
         "MAIL FROM:<a@here.test>\r\n"},
        {"DATA 452",
         {"RCPT=250 ok|550 no", "DATA=452 4.3.1 full"},
         0,
         {TransientFailure, TransientFailure},
         "DATA\r\n"},
        {"DATA 554", {"DATA=554 5.3.4 no"}, 0, {PermanentFailure, PermanentFailure}, "DATA\r\n"},
        {"end of data 554",
         {"RCPT=250 ok|450 busy", ".=554 5.6.0 rejected"},
         0,
         {PermanentFailure, PermanentFailure},
         "(message data)\r\n"},
        {"no recipient accepted",
         {"RCPT=550 no"},
         0,
         {PermanentFailure, PermanentFailure},
         nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int port = startPeer(c.rules);
        SmtpClientConnection* connection = connect(port);
        ASSERT_NE(connection, nullptr) << errorText_;
        Message m({"a@there.test", "b@there.test"});
        EXPECT_EQ(m.send(connection), c.result);
        EXPECT_EQ(m.outcomes(), c.outcomes);
        // When no recipient was accepted the refusals belong to the recipients, so the table names
        // no command for the message.
        if (c.failedCommand != nullptr) {
            ASSERT_NE(m.info.FailedCommand, nullptr);
            EXPECT_STREQ(m.info.FailedCommand, c.failedCommand);
        }
        CloseSmtpConnection(connection);
        std::string seen = transcript();
        // The transaction was reset and the connection ended properly.
        EXPECT_NE(seen.find("RSET\r\nQUIT\r\n"), std::string::npos) << seen;
        peer_.reset();
        unlink(transcript_.c_str());
    }
}

TEST_F(SmtpClientTest, RepliesThatNeverComplete) {
    // A reply line without code: reading goes on until the time-out.
    int port = startPeer({"MAIL=this line has no code"});
    SmtpClientConnection* connection = connect(port);
    ASSERT_NE(connection, nullptr) << errorText_;
    Message m({"a@there.test"});
    // -1 reports a connection that can no longer be used, unlike the 0 of a refused message. The
    // recipient counts as a transient failure, so it may be tried again.
    EXPECT_EQ(m.send(connection), -1);
    EXPECT_EQ(m.outcomes(), std::vector<DWORD>{TransientFailure});
    CloseSmtpConnection(connection);
    // After a reply that never came the client can't tell where the dialogue stands, so it closes
    // without another command.
    EXPECT_EQ(transcript().find("QUIT"), std::string::npos);
    peer_.reset();
    unlink(transcript_.c_str());

    // A peer silent after the data: -1, later messages -1 at once, no QUIT.
    port = startPeer({".=@silent"});
    connection = connect(port);
    ASSERT_NE(connection, nullptr) << errorText_;
    Message first({"a@there.test"});
    EXPECT_EQ(first.send(connection), -1);
    EXPECT_EQ(first.outcomes(), std::vector<DWORD>{TransientFailure});
    Message later({"b@there.test"});
    ULONGLONG start = GetTickCount64();
    EXPECT_EQ(later.send(connection), -1);
    // The second message must not wait for a time-out of its own: the connection remembers that it
    // is broken.
    EXPECT_LT(GetTickCount64() - start, 1000u);
    CloseSmtpConnection(connection);
    std::string seen = transcript();
    // The later message was turned away before a single command of it was sent.
    EXPECT_EQ(seen.find("b@there.test"), std::string::npos);
    EXPECT_EQ(seen.find("QUIT"), std::string::npos);
}

TEST_F(SmtpClientTest, PeerDroppingMidDataNeverKillsTheCaller) {
    struct sigaction previous {};
    struct sigaction standard {};
    standard.sa_handler = SIG_DFL;
    // With the default action, writing to a socket the peer has closed would end the test process
    // unless the client prevents it. The handling in force before is put back at the end.
    sigaction(SIGPIPE, &standard, &previous);
    int port = startPeer({"DATA=@drop:100000"});
    SmtpClientConnection* connection = connect(port);
    ASSERT_NE(connection, nullptr) << errorText_;
    std::string big = "Subject: big\r\n\r\n";
    // Far more than the 100000 in the peer's rule, so that the client is still writing when the
    // peer goes away.
    while (big.size() < 5 * 1024 * 1024)
        big += std::string(998, 'x') + "\r\n";
    Message m({"a@there.test", "b@there.test"}, big);
    EXPECT_EQ(m.send(connection), -1);
    EXPECT_EQ(m.outcomes(), (std::vector<DWORD>{TransientFailure, TransientFailure}));
    // Part of the data did go out, but a message that was not delivered reports no bytes.
    EXPECT_EQ(m.info.BytesSent, 0u);
    CloseSmtpConnection(connection);
    sigaction(SIGPIPE, &previous, nullptr);
}

TEST_F(SmtpClientTest, LinesThatWouldSmuggleCommandsAreNeverSent) {
    int port = startPeer({kEsmtp});
    SmtpClientConnection* connection = connect(port);
    ASSERT_NE(connection, nullptr) << errorText_;
    std::string longAddress = std::string(1700, 'l') + "@there.test";
    // Sent as it is, the second address would close the path early and put RSET on a line of its
    // own, which the peer would take for a command. The last address is refused for its length.
    Message m({"ok@there.test", "x@there.test>\r\nRSET", "orcpt@there.test", longAddress});
    // An ORCPT value goes onto the RCPT line as well, so a line end in it is just as harmful as
    // one in the address.
    m.recipients[2].Orcpt = "rfc822;a\r\nQUIT";
    // The bad recipients fail by themselves, and the good one is still delivered.
    EXPECT_EQ(m.send(connection), 1);
    EXPECT_EQ(m.outcomes(),
              (std::vector<DWORD>{Accepted, PermanentFailure, PermanentFailure, PermanentFailure}));

    // A bad reverse path or envelope id fails the message before MAIL.
    for (auto [path, envid] : {std::pair<const char*, const char*>{"a@here.test\r\nRSET", nullptr},
                               std::pair<const char*, const char*>{"a@here.test", "id\nRSET"}}) {
        Message bad({"ok@there.test"});
        bad.info.ReversePath = path;
        bad.info.EnvelopeId = envid;
        // 0 and not -1: nothing was sent, so the same connection serves the next round and still
        // closes with QUIT.
        EXPECT_EQ(bad.send(connection), 0);
        EXPECT_EQ(bad.outcomes(), std::vector<DWORD>{PermanentFailure});
    }
    CloseSmtpConnection(connection);
    std::string seen = transcript();
    // RSET would appear if a bad line had got through, or if a message had been given up after
    // MAIL.
    EXPECT_EQ(seen.find("RSET"), std::string::npos) << seen;
    EXPECT_EQ(seen.find("lll"), std::string::npos);
    // The first and the last match are at the same place, so there is just one.
    EXPECT_EQ(seen.find("QUIT"), seen.rfind("QUIT")) << seen; // only the closing one
    EXPECT_EQ(seen.find("MAIL FROM"), seen.rfind("MAIL FROM"));
}

TEST_F(SmtpClientTest, EndOfDataAfterAFileWithoutLineEnd) {
    int port = startPeer({});
    SmtpClientConnection* connection = connect(port);
    ASSERT_NE(connection, nullptr) << errorText_;
    Message m({"a@there.test"}, "Subject: x\r\n\r\nno line end");
    EXPECT_EQ(m.send(connection), 1);
    // A file that carries its own end-of-data line is sent as it is.
    Message own({"a@there.test"}, "Subject: y\r\n\r\nbody\r\n.\r\n");
    // The client must not add a second end-of-data line here. The search below expects QUIT
    // straight after the file's own dot.
    own.info.AppendEndOfData = FALSE;
    EXPECT_EQ(own.send(connection), 1);
    CloseSmtpConnection(connection);
    std::string seen = transcript();
    // The client had to complete the last line first; the dot would otherwise be part of the text
    // and not end the data.
    EXPECT_NE(seen.find("no line end\r\n.\r\n"), std::string::npos) << seen;
    EXPECT_NE(seen.find("body\r\n.\r\nQUIT"), std::string::npos) << seen;
}

// A file holding bare line ends (as an older receiver stored them) never
// gives the peer a bare CR or LF, nor an end of data before the file's own.
TEST_F(SmtpClientTest, DataNeverCarriesBareLineEndsOrAnEarlyEnd) {
    int port = startPeer({});
    SmtpClientConnection* connection = connect(port);
    ASSERT_NE(connection, nullptr) << errorText_;
    // In "first part\r.\r\n" the bare CR becomes CR LF, which moves the dot to the start of a
    // line. It must then be doubled, or the peer would end the data there and run the MAIL FROM
    // line that follows as a command.
    Message m({"a@there.test"}, "Subject: s\r\n\r\nfirst part\r.\r\nMAIL FROM:<admin@vm>\r\n"
                                "RCPT TO:<v@there.test>\r\nDATA\r\nforged\r\n.\r\nbare LF\n"
                                "CR CR LF\r\r\n.\r\n");
    m.info.AppendEndOfData = FALSE;
    EXPECT_EQ(m.send(connection), 1);
    CloseSmtpConnection(connection);
    std::string seen = transcript();
    // Looks at the whole transcript, commands included: no CR without an LF after it and no LF
    // without a CR before it.
    for (size_t i = 0; i < seen.size(); ++i) {
        ASSERT_FALSE(seen[i] == '\r' && (i + 1 == seen.size() || seen[i + 1] != '\n')) << i;
        ASSERT_FALSE(seen[i] == '\n' && (i == 0 || seen[i - 1] != '\r')) << i;
    }
    // The two dots inside the text are doubled and the last one is not. CR CR LF turns into two
    // line ends, which leaves an empty line.
    EXPECT_NE(seen.find("first part\r\n..\r\nMAIL FROM:<admin@vm>\r\nRCPT TO:<v@there.test>\r\n"
                        "DATA\r\nforged\r\n..\r\nbare LF\r\nCR CR LF\r\n\r\n.\r\nQUIT"),
              std::string::npos)
        << seen;
    // The end of data occurs exactly once, so the peer saw a single message.
    EXPECT_EQ(seen.find("\r\n.\r\n"), seen.rfind("\r\n.\r\n")) << seen;
}

TEST_F(SmtpClientTest, AnAddressNamedTwiceGetsOneRcpt) {
    int port = startPeer({"RCPT=250 ok|550 5.1.1 unknown"});
    SmtpClientConnection* connection = connect(port);
    ASSERT_NE(connection, nullptr) << errorText_;
    // Five entries name three mailboxes, since addresses that differ only in case count as the
    // same here.
    Message m({"a@there.test", "b@there.test", "B@There.Test", "A@THERE.test", "c@there.test"});
    // Both entries for the first mailbox are counted, although a single RCPT was sent for them.
    EXPECT_EQ(m.send(connection), 2);
    // Three RCPT commands meet two replies, so the 550 serves for b and then again for c.
    EXPECT_EQ(m.outcomes(), (std::vector<DWORD>{Accepted, PermanentFailure, PermanentFailure,
                                                Accepted, PermanentFailure}));
    EXPECT_EQ(m.recipients[2].ReplyCode, 550);
    // The repeated entry needs a text of its own: freeTexts() frees the one in each recipient, and
    // a shared one would be freed twice.
    ASSERT_NE(m.recipients[2].ReplyText, nullptr);
    EXPECT_EQ(std::string(m.recipients[2].ReplyText).rfind("550 5.1.1", 0), 0u);
    CloseSmtpConnection(connection);
    std::string seen = transcript();
    EXPECT_NE(seen.find("RCPT TO:<a@there.test>\r\nRCPT TO:<b@there.test>\r\nRCPT "
                        "TO:<c@there.test>\r\nDATA"),
              std::string::npos)
        << seen;
}

TEST_F(SmtpClientTest, DsnParametersWithSmtpSink) {
    for (bool withDsn : {true, false}) {
        SCOPED_TRACE(withDsn ? "sink with DSN" : "sink without DSN");
        // -N keeps the sink from offering DSN.
        int port = startSink(withDsn ? std::vector<std::string>{} : std::vector<std::string>{"-N"});
        SmtpClientConnection* connection = connect(port);
        ASSERT_NE(connection, nullptr) << errorText_;
        EXPECT_EQ(IsDsnSupported(connection), withDsn ? TRUE : FALSE);
        Message m({"one@there.test", "two@there.test", "three@there.test"});
        m.info.ReturnContent = SMTP_RET_HDRS;
        m.info.EnvelopeId = "QQ314159";
        m.info.Body8Bit = TRUE;
        m.recipients[0].Notify = DSN_NOTIFY_SUCCESS | DSN_NOTIFY_FAILURE;
        m.recipients[0].Orcpt = "rfc822;One@there.test";
        m.recipients[1].Notify = DSN_NOTIFY_FAILURE | DSN_NOTIFY_DELAY;
        // ORCPT is passed on unchanged, so the caller supplies it already encoded; "+2B" arrives
        // in the dump as it was given.
        m.recipients[1].Orcpt = "rfc822;two+2Bx@there.test";
        // NEVER excludes the other choices, so it wins here and NOTIFY=NEVER goes out alone.
        m.recipients[2].Notify = DSN_NOTIFY_NEVER | DSN_NOTIFY_SUCCESS;
        EXPECT_EQ(m.send(connection), 3);
        CloseSmtpConnection(connection);
        peer_.reset();              // the dump is complete once the sink is gone
        std::string dump = dumps(); // the sink writes its dump with LF line ends
        // The sink takes away the doubled dot when it receives the line, so the dump shows a
        // single one.
        EXPECT_NE(dump.find("\nHello\n.dot line\n"), std::string::npos) << dump;
        if (withDsn) {
            EXPECT_NE(dump.find("X-Mail-Args: <a@here.test> BODY=8BITMIME RET=HDRS "
                                "ENVID=QQ314159\n"),
                      std::string::npos)
                << dump;
            EXPECT_NE(dump.find("X-Rcpt-Args: <one@there.test> NOTIFY=SUCCESS,FAILURE "
                                "ORCPT=rfc822;One@there.test\n"),
                      std::string::npos);
            EXPECT_NE(dump.find("X-Rcpt-Args: <two@there.test> NOTIFY=FAILURE,DELAY "
                                "ORCPT=rfc822;two+2Bx@there.test\n"),
                      std::string::npos);
            EXPECT_NE(dump.find("X-Rcpt-Args: <three@there.test> NOTIFY=NEVER\n"),
                      std::string::npos);
        } else {
            // Without the extension the parameters are left out and the message is still sent to
            // all three recipients.
            for (const char* word : {"NOTIFY", "ORCPT", "RET=", "ENVID"})
                EXPECT_EQ(dump.find(word), std::string::npos) << word;
            // BODY=8BITMIME belongs to another extension, which this sink still offers.
            EXPECT_NE(dump.find("X-Mail-Args: <a@here.test> BODY=8BITMIME\n"), std::string::npos)
                << dump;
            EXPECT_NE(dump.find("X-Rcpt-Args: <three@there.test>\n"), std::string::npos);
        }
        // startSink() makes a new folder on each round and TearDown knows only the latest one, so
        // the folder is removed here and the name cleared.
        mvtest::removeTree(dumps_);
        dumps_.clear();
    }
}

TEST_F(SmtpClientTest, TracesGoToTheLogs) {
    std::string logging = mvtest::productKey("Logging");
    for (const char* name : {"OperationProtocol", "OperationTransmittedData",
                             "OperationNetworkConnection", "ErrorFailure"})
        mvtest::setDword(logging, name, LOG_DEST_FILE);
    std::string logs = root_->path() + "/LOGS";
    mvtest::setString(mvtest::productKey(), "MailLogDir", logs);
    mkdir(logs.c_str(), 0700);
    // Opened again so that the new handle starts with the logging settings just stored.
    CloseMailServer(server_);
    server_ = OpenMailServer(nullptr);
    ASSERT_NE(server_, nullptr);

    int port = startPeer({"RCPT=250 ok|550 5.1.1 unknown"});
    LogRecord* record = XLogOpenRecord(server_, "Outbearer");
    ASSERT_NE(record, nullptr);
    // The record is what ties the connection to the logs; the other tests pass none.
    SmtpClientConnection* connection = connect(port, nullptr, record);
    ASSERT_NE(connection, nullptr) << errorText_;
    Message m({"a@there.test", "b@there.test"});
    EXPECT_EQ(m.send(connection), 1);
    // Closed before the record, because the connection was given that record and its closing is
    // logged too.
    CloseSmtpConnection(connection);
    XLogCloseRecord(record);

    std::string operations = mvtest::readFilesStartingWith(logs, "OPR");
    // "<<<" marks what the client sent and ">>>" what the peer answered.
    for (const char* line :
         {"Outgoing SMTP call established to 127.0.0.1 at ", "<<< MAIL FROM:<a@here.test>\r\n",
          ">>> 250 2.1.0 Ok\r\n", "<<< .\r\n", "Outgoing SMTP call to 127.0.0.1 completed at "})
        EXPECT_NE(operations.find(line), std::string::npos) << line << "\n" << operations;
    // The data as a hex dump, not as commands.
    EXPECT_NE(operations.find("46 72 6F 6D"), std::string::npos) << operations;
    // A data line shown with the command mark would mean that message text had been traced as
    // commands.
    EXPECT_EQ(operations.find("<<< From:"), std::string::npos);
    std::string errors = mvtest::readFilesStartingWith(logs, "ERR");
    // The error log holds the refused command together with its reply, so the entry can be
    // understood without the operations log.
    EXPECT_NE(errors.find("SMTP command failed when talking to localhost:\r\n<<< RCPT "
                          "TO:<b@there.test>\r\n>>> 550 5.1.1 unknown"),
              std::string::npos)
        << errors;
}
