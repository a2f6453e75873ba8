// Message data and the hand-off into the spool, end to end: what is stored,
// what is refused, and what survives a kill.
#include "intakegate_fixture.h"

#include "cofferhub.h"
#include "mailshelf.h"
#include "platform/root.h"
#include "postkit_spool.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <sys/resource.h>
#include <thread>

namespace igtest {
namespace {

// The stored message files' texts, oldest id first.
std::vector<std::string> storedMessages(IntakegateTest* test, const std::string& folder,
                                        std::vector<std::string> names) {
    std::sort(names.begin(), names.end());
    std::vector<std::string> texts;
    for (const std::string& name : names)
        texts.push_back(mvtest::readFile(folder + "/" + name));
    return texts;
}

class DataTest : public IntakegateTest {
  protected:
    // Greeting, EHLO, MAIL and one RCPT; answers the reply to DATA.
    static std::string startData(SmtpLine& client, const char* from = "a@b.test") {
        client.line();
        client.command("EHLO client.test");
        client.command(std::string("MAIL FROM:<") + from + ">");
        client.command("RCPT TO:<postmaster@example.test>");
        return client.command("DATA");
    }
    // One transaction on a raw socket; answers the reply to the data.
    std::string sendRaw(const std::vector<std::string>& pieces, const char* from = "a@b.test") {
        SmtpLine client(port_);
        std::string go = startData(client, from);
        if (go.rfind("354", 0) != 0)
            return go;
        for (const std::string& piece : pieces)
            client.send(piece);
        return client.reply();
    }
    std::vector<std::string> messages() {
        return storedMessages(this, incoming(), queueFiles(".MSG"));
    }
    // The stored data after the receiver's own trace lines.
    static std::string afterTrace(const std::string& stored) {
        size_t at = 0;
        // Received (three lines), then Message-ID and Date when added.
        for (const char* name : {"Received: ", "Date: ", "Message-ID: "}) {
            if (stored.compare(at, std::strlen(name), name) != 0)
                continue;
            at = stored.find("\r\n", at) + 2;
            while (stored[at] == ' ')
                at = stored.find("\r\n", at) + 2;
        }
        return stored.substr(at);
    }
};

TEST_F(DataTest, PythonClientsMessagesAreStoredWholeWithTheirRecipientFiles) {
    startServer();
    std::string script = R"(
import smtplib, sys, os
port = int(sys.argv[1])
text = ''.join('line %d of the text body\r\n' % i for i in range(200)).encode()
s = smtplib.SMTP('127.0.0.1', port)
s.ehlo('client.test')
code, _ = s.mail('sender@remote.test', ['BODY=8BITMIME', 'RET=HDRS', 'ENVID=env-1'])
assert code == 250
assert s.rcpt('postmaster@example.test', ['NOTIFY=SUCCESS,FAILURE'])[0] == 250
assert s.rcpt('x@remote.test')[0] == 250
code, reply = s.data(b'Subject: text\r\n\r\n' + text)
print(code, reply.decode())
s.quit()
)";
    std::string out = python(script, {std::to_string(port_)});
    EXPECT_NE(out.find("250 2.0.0 Message received OK"), std::string::npos) << out;

    std::vector<std::string> names = queueFiles(".MSG");
    ASSERT_EQ(names.size(), 1u) << out;
    std::string stored = mvtest::readFile(incoming() + "/" + names[0]);
    ASSERT_EQ(stored.rfind("Received: from client.test (unverified [127.0.0.1]) by ", 0), 0u)
        << stored.substr(0, 300);
    EXPECT_NE(stored.find(") with ESMTP id <" + names[0].substr(0, 11) + "@"), std::string::npos);
    EXPECT_NE(stored.find("\r\nMessage-ID: <" + names[0].substr(0, 11) + "@"), std::string::npos);
    EXPECT_NE(stored.find("\r\nDate: "), std::string::npos);
    EXPECT_EQ(stored.substr(stored.size() - 5), "\r\n.\r\n");

    std::string base = incoming() + "/" + names[0].substr(0, 11);
    EXPECT_FALSE(access((base + ".RCO").c_str(), F_OK) == 0);
    int fd = open((base + ".RCP").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    MessageInfo message{};
    message.Size = MESSAGE_INFO_SIZE;
    ASSERT_TRUE(RcpReadMessageInfo(fd, &message));
    EXPECT_STREQ(message.ReturnPath, "sender@remote.test");
    EXPECT_EQ(message.Body8Bit, 1u);
    EXPECT_EQ(message.DsnReturnContent, DSN_RETURN_HDRS);
    EXPECT_STREQ(message.DsnEnvelopeId, "env-1");
    EXPECT_STREQ(message.ReceivedFromMta, "client.test (unverified [127.0.0.1])");
    RecipientInfo first{}, second{};
    first.Size = second.Size = RECIPIENT_INFO_SIZE;
    ASSERT_TRUE(RcpReadRecipientInfo(fd, &first));
    ASSERT_TRUE(RcpReadRecipientInfo(fd, &second));
    EXPECT_STREQ(first.Recipient, "x@remote.test"); // newest first
    EXPECT_STREQ(second.Recipient, "postmaster@example.test");
    EXPECT_EQ(second.DsnNotify, DSN_NOTIFY_SUCCESS | DSN_NOTIFY_FAILURE);
    RcpFreeMessageInfo(&message);
    RcpFreeRecipientInfo(&first);
    RcpFreeRecipientInfo(&second);
    close(fd);
}

// The runtime file (the id counter's, the counts') emptied, deleted, then
// replaced by garbage under the running receiver: the banner comes at once,
// mail is still taken under new ids (the garbage set aside, not deleted),
// and SIGTERM stops the service.
TEST_F(DataTest, ARuntimeFileEmptiedOrDeletedUnderTheServiceStopsNothing) {
    startServer();
    const std::string file = root_->path() + "/registry/machine-runtime.db";
    auto send = [&] { return sendRaw({"Subject: x\r\n\r\nbody\r\n.\r\n"}); };
    ASSERT_EQ(send().substr(0, 3), "250");
    for (std::string fault : {"emptied", "deleted", "garbage"}) {
        SCOPED_TRACE(fault);
        std::vector<std::string> before = queueFiles(".MSG");
        if (fault == "garbage") {
            mvtest::writeFile(file + ".new", std::string(8192, 'g'));
            ASSERT_EQ(rename((file + ".new").c_str(), file.c_str()), 0);
            unlink((file + "-wal").c_str());
            unlink((file + "-shm").c_str());
        } else {
            ASSERT_EQ(fault == "emptied" ? truncate(file.c_str(), 0) : unlink(file.c_str()), 0);
        }
        auto start = std::chrono::steady_clock::now();
        SmtpLine client(port_);
        EXPECT_EQ(client.line().substr(0, 4), "220 ");
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
        EXPECT_EQ(send().substr(0, 3), "250");
        std::vector<std::string> after = queueFiles(".MSG");
        ASSERT_EQ(after.size(), before.size() + 1);
        for (const std::string& name : after)
            EXPECT_EQ(name.size(), sizeof "B0000000001.MSG" - 1) << name << ": an id taken twice";
    }
    // The thread that met the damage sets the file aside at its next call,
    // which may come with a later message.
    std::string aside;
    for (int i = 0; i < 50 && aside.empty(); ++i) {
        aside = mvtest::readFilesStartingWith(root_->path() + "/registry",
                                              "machine-runtime.db.damaged-");
        if (aside.empty()) {
            ASSERT_EQ(send().substr(0, 3), "250");
            usleep(100 * 1000);
        }
    }
    EXPECT_NE(aside, "");
    EXPECT_EQ(stopServer(), 0);
}

// The runtime file (the quota counts') lost, or damaged, under the running
// receiver while a mailbox is over its limit: the mailbox is counted from
// its folder at the next RCPT, so a real client is still refused there.
TEST_F(DataTest, AMailboxOverItsLimitStaysRefusedWhenTheRuntimeFileIsLost) {
    ManagerInitBlock block{MANAGER_INIT_BLOCK_SIZE, MANAGER_INTERFACE_VERSION, 0, 0, nullptr};
    ASSERT_TRUE(InitMailboxManager(&block)) << GetLastError();
    ServerHandle* server = OpenMailServer(nullptr);
    ASSERT_NE(server, nullptr);
    ASSERT_TRUE(CreateMailbox(server, "alice", 0, nullptr)) << GetLastError();
    MailboxHandle* mailbox = OpenMailbox(server, "alice", nullptr);
    ASSERT_NE(mailbox, nullptr);
    char inbox[1024];
    DWORD size = sizeof inbox;
    ASSERT_TRUE(ShelfGetInboxDirectory(mailbox, inbox, &size)) << GetLastError();
    ASSERT_TRUE(MvMakeDirs(inbox, 0700));
    for (int i = 1; i <= 3; ++i)
        mvtest::writeFile(std::string(inbox) + "/B000000000" + std::to_string(i) + ".MSG",
                          std::string(10 * 1024, 'm'));
    for (auto [name, value] : {std::pair<const char*, DWORD>{"QuotaLimit", 20},
                               {"QuotaMsgSize", 30},
                               {"QuotaTotSize", 30},
                               {"QuotaNoMsgs", 3}})
        ASSERT_TRUE(SetMailboxProperty(mailbox, REG_DWORD, name, &value, sizeof value));
    CloseMailbox(mailbox);
    CloseMailServer(server);
    TermMailboxManager();
    setServerDword("QuotasEnabled", 1);
    startServer();
    const std::string script = R"(
import smtplib, sys
s = smtplib.SMTP('127.0.0.1', int(sys.argv[1]))
try:
    s.sendmail('a@b.test', ['alice@example.test'], b'Subject: q\r\n\r\n' + b'x' * 5000 + b'\r\n')
    print('taken')
except smtplib.SMTPRecipientsRefused as e:
    print('refused', e.recipients['alice@example.test'][0])
s.quit()
)";
    const std::string file = root_->path() + "/registry/machine-runtime.db";
    struct Case {
        const char* what;
        std::function<void()> fault;
    } cases[] = {
        {"as it was", [] {}},
        {"deleted", [&] { ASSERT_EQ(unlink(file.c_str()), 0); }},
        {"garbage", [&] { mvtest::replaceWithGarbage(file); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.fault();
        EXPECT_EQ(python(script, {std::to_string(port_)}), "refused 452\n");
    }
    EXPECT_TRUE(queueFiles(".MSG").empty());
}

TEST_F(DataTest, LargeAndEightBitBodiesAreStoredByteForByte) {
    startServer();
    std::string script = R"(
import smtplib, sys
port = int(sys.argv[1])
body = bytes((i * 7 + 13) % 256 for i in range(3 * 1024 * 1024)).replace(b'\r', b'').replace(b'\n', b'\r\n')
open(sys.argv[2], 'wb').write(body)
s = smtplib.SMTP('127.0.0.1', port)
s.ehlo('client.test')
print(s.sendmail('a@b.test', ['postmaster@example.test'], b'Subject: binary\r\n\r\n' + body, ['BODY=8BITMIME']))
s.quit()
)";
    std::string bodyPath = root_->path() + "/binary";
    python(script, {std::to_string(port_), bodyPath});
    std::vector<std::string> texts = messages();
    ASSERT_EQ(texts.size(), 1u);
    // Stored dot-stuffed: undo it for the comparison.
    std::string stored = afterTrace(texts[0]);
    std::string body = mvtest::readFile(bodyPath);
    std::string unstuffed;
    size_t at = stored.find("\r\n\r\n") + 4;
    for (size_t line = at; line < stored.size();) {
        size_t end = stored.find("\r\n", line);
        end = end == std::string::npos ? stored.size() : end + 2;
        std::string text = stored.substr(line, end - line);
        if (text == ".\r\n")
            break;
        unstuffed += text[0] == '.' ? text.substr(1) : text;
        line = end;
    }
    if (!body.empty() && body.substr(body.size() - 2) != "\r\n")
        body += "\r\n"; // smtplib ends the data on a line of its own
    EXPECT_EQ(unstuffed.size(), body.size());
    EXPECT_TRUE(unstuffed == body);
}

TEST_F(DataTest, RawDataIsRepairedAndEndsOnlyAtTheMarkerAsSent) {
    startServer();
    struct Case {
        std::vector<std::string> pieces;
        std::string stored; // after the trace lines; "" when refused
        std::string reply;
    } cases[] = {
        {{"Subject: lf\nbody\n.\r\n"}, "", "250"}, // bare LF before the marker: still content
        {{"a\nb\r\n.\r\n"}, "a\r\nb\r\n.\r\n", "250"},
        {{"a\r", "\nb\r\n", ".", "\r", "\n"}, "a\r\nb\r\n.\r\n", "250"},
        {{".x\r\n..y\r\n.\r\n"}, "..x\r\n..y\r\n.\r\n", "250"},
        {{"x\r\n\n.\nMAIL FROM:<forged@x.test>\r\nRCPT TO:<y@z.test>\r\nDATA\r\nz\r\n.\r\n"},
         "x\r\n\r\n..\r\nMAIL FROM:<forged@x.test>\r\nRCPT TO:<y@z.test>\r\nDATA\r\nz\r\n.\r\n",
         "250"},
        // A bare CR is a line break as a bare LF is: stored as CR LF, never
        // the start of an end marker, wherever the reads split it.
        {{"a bare\rCR\r\n.\r\n"}, "a bare\r\nCR\r\n.\r\n", "250"},
        {{"first part\r.\r\nMAIL FROM:<admin@vm>\r\nRCPT TO:<y@z.test>\r\nDATA\r\nz\r\n.\r\n"},
         "first part\r\n..\r\nMAIL FROM:<admin@vm>\r\nRCPT TO:<y@z.test>\r\nDATA\r\nz\r\n.\r\n",
         "250"},
        {{"a\r", "b\r", "\r\n", ".", "\r", "x\r\n.\r\n"}, "a\r\nb\r\n\r\n..\r\nx\r\n.\r\n", "250"},
        {{"a\r.b\r\r.\n.\r", "\n.\r\n"}, "a\r\n..b\r\n\r\n..\r\n..\r\n.\r\n", "250"},
        {{"a\n\r.\r\n.\r\n"}, "a\r\n\r\n..\r\n.\r\n", "250"},
        {{"end\r\n.\r\n\r\n"}, "end\r\n.\r\n", "250"},
        {{".\r\n"}, "", "554 5.6.0 Message is empty"},
    };
    for (Case& c : cases) {
        // The first case ends with a bare-LF "." line that is content: end it properly.
        if (c.stored.empty() && c.reply == "250")
            c.pieces.push_back("\r\n.\r\n");
        for (const std::string& name : queueFiles(".MSG"))
            unlink((incoming() + "/" + name).c_str());
        std::string reply = sendRaw(c.pieces);
        EXPECT_EQ(reply.rfind(c.reply, 0), 0u) << reply;
        std::vector<std::string> texts = messages();
        if (c.reply != "250") {
            EXPECT_TRUE(texts.empty());
            continue;
        }
        ASSERT_EQ(texts.size(), 1u) << reply;
        if (!c.stored.empty())
            EXPECT_EQ(afterTrace(texts[0]), c.stored);
        else
            EXPECT_NE(texts[0].find("body\r\n..\r\n"), std::string::npos) << texts[0];
    }
    // A line of 100,000 bytes is taken whole.
    std::string longLine(100000, 'L');
    EXPECT_EQ(sendRaw({longLine + "\r\n.\r\n"}).substr(0, 3), "250");
}

// Past the first MiB the stored form goes to the spill file a buffer at a
// time: lines of every length and every repair, sent in pieces of odd sizes,
// across the memory limit and several buffer ends, are stored byte for byte.
TEST_F(DataTest, SpilledDataInOddPiecesIsStoredByteForByte) {
    startServer();
    std::mt19937 random(116);
    std::string sent, stored;
    while (sent.size() < 2 * 1024 * 1024) {
        std::string text(random() % 3000 + 1, 'a' + static_cast<char>(random() % 26));
        switch (random() % 4) {
        case 0: // as it is
            sent += text + "\r\n";
            stored += text + "\r\n";
            break;
        case 1: // stuffed by the client
            sent += ".." + text + "\r\n";
            stored += ".." + text + "\r\n";
            break;
        case 2: // a lone leading dot, doubled
            sent += "." + text + "\r\n";
            stored += ".." + text + "\r\n";
            break;
        default: // a bare LF, repaired
            sent += text + "\n";
            stored += text + "\r\n";
        }
    }
    sent += ".\r\n";
    stored += ".\r\n";
    std::vector<std::string> pieces;
    for (size_t at = 0; at < sent.size();) {
        size_t size = std::min<size_t>(sent.size() - at, random() % 9000 + 1);
        pieces.push_back(sent.substr(at, size));
        at += size;
    }
    EXPECT_EQ(sendRaw(pieces).substr(0, 3), "250");
    std::vector<std::string> texts = messages();
    ASSERT_EQ(texts.size(), 1u);
    std::string got = afterTrace(texts[0]);
    EXPECT_EQ(got.size(), stored.size());
    EXPECT_TRUE(got == stored);
}

TEST_F(DataTest, ReceivedDataIsDumpedInHexWhenAsked) {
    mvtest::setDword(mvtest::productKey("Logging"), "OperationReceivedData", 1);
    startServer();
    EXPECT_EQ(sendRaw({"Subject: hex\r\n\r\nABCDEFGHIJKLMNOP\r\n.\r\n"}).substr(0, 3), "250");
    // The connection's record reaches the log when the connection has ended.
    std::string logs;
    for (int i = 0; i < 600 && logs.find("41 42 43 44") == std::string::npos; ++i) {
        usleep(50000);
        logs = mvtest::readFilesStartingWith(root_->path() + "/LOGS", "OPR");
    }
    EXPECT_NE(logs.find("41 42 43 44"), std::string::npos) << logs;
}

TEST_F(DataTest, SizeAndReceivedLimits) {
    setServiceDword("MaxMessageSize", 1000);
    startServer();
    std::string exact = std::string(995, 'x') + "\r\n.\r\n"; // 1000 bytes as sent
    EXPECT_EQ(sendRaw({exact}).substr(0, 3), "250");
    std::string over = std::string(996, 'x') + "\r\n.\r\n";
    EXPECT_EQ(sendRaw({over}), "552 5.3.4 Message exceeds 1000 bytes\r\n");
    stopServer();
    setServiceDword("MaxMessageSize", 0);
    startServer();
    auto received = [](int n) {
        std::string text;
        for (int i = 0; i < n; ++i)
            text += "Received: from hop" + std::to_string(i) + "\r\n";
        return text + "\r\nbody\r\n.\r\n";
    };
    EXPECT_EQ(sendRaw({received(19)}).substr(0, 3), "250");
    EXPECT_EQ(sendRaw({received(20)}), "554 5.4.0 Too many Received: headers\r\n");
    EXPECT_EQ(queueFiles(".MSG").size(), 2u);
}

TEST_F(DataTest, ClientMailGetsItsAddressesCompleted) {
    startServer();
    EXPECT_EQ(sendRaw({"Subject: first\r\n\r\nmakes the mailbox\r\n.\r\n"}).substr(0, 3), "250");
    mvtest::setString(mvtest::productKey("MailUsers\\postmaster"), "FullName", "Post \"Master\"");
    setServiceDword("AddressRewriteMode", 1);
    for (const std::string& name : queueFiles(".MSG"))
        unlink((incoming() + "/" + name).c_str());
    EXPECT_EQ(sendRaw({"From: postmaster\r\nTo: x@remote.test, nobody\r\nCc: y@remote.test\r\n"
                       "Subject: s\r\n\r\nbody\r\n.\r\n"})
                  .substr(0, 3),
              "250");
    std::vector<std::string> texts = messages();
    ASSERT_EQ(texts.size(), 1u);
    std::string stored = afterTrace(texts[0]);
    EXPECT_NE(stored.find("From: \"Post _Master_\" <postmaster@example.test>\r\n"),
              std::string::npos)
        << stored;
    EXPECT_NE(stored.find("To: x@remote.test, nobody@example.test\r\n"), std::string::npos)
        << stored;
    EXPECT_NE(stored.find("Cc: y@remote.test\r\n"), std::string::npos) << stored;
    // Mail that already passed a server keeps its headers as sent.
    for (const std::string& name : queueFiles(".MSG"))
        unlink((incoming() + "/" + name).c_str());
    EXPECT_EQ(sendRaw({"Received: from hop\r\nFrom: postmaster\r\n\r\nbody\r\n.\r\n"}).substr(0, 3),
              "250");
    texts = messages();
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_NE(texts[0].find("\r\nFrom: postmaster\r\n"), std::string::npos) << texts[0];
}

// A stream far past the part kept in memory: the rest goes through an
// unnamed file, so the service's memory stays flat and the file is exact.
TEST_F(DataTest, AHundredMebibyteMessageIsStoredWithoutGrowingTheService) {
    // Under AddressSanitizer freed blocks stay resident in its quarantine;
    // a small one keeps the figure about the service's own memory.
    const char* asan = std::getenv("ASAN_OPTIONS");
    std::string options = std::string(asan != nullptr ? asan : "") + ":quarantine_size_mb=1";
    setenv("ASAN_OPTIONS", options.c_str(), 1);
    startServer();
    if (asan != nullptr)
        setenv("ASAN_OPTIONS", asan, 1);
    else
        unsetenv("ASAN_OPTIONS");
    std::string script = R"(
import hashlib, smtplib, sys
port, pid = int(sys.argv[1]), sys.argv[2]
def rss():
    with open('/proc/%s/status' % pid) as f:
        return int([l for l in f if l.startswith('VmRSS')][0].split()[1])
line = b'0123456789abcdefghijklmnopqrstuvwxyz' * 2 + b'\r\n'
body = line * (100 * 1024 * 1024 // len(line))
before = rss()
s = smtplib.SMTP('127.0.0.1', port)
s.sendmail('a@b.test', ['postmaster@example.test'], b'Subject: big\r\n\r\n' + body)
s.quit()
print(rss() - before, hashlib.sha256(body).hexdigest())
)";
    std::string out = python(script, {std::to_string(port_), std::to_string(service_.pid())});
    long grown = -1;
    char digest[65] = {};
    ASSERT_EQ(2, std::sscanf(out.c_str(), "%ld %64s", &grown, digest)) << out;
    EXPECT_LT(grown, 16 * 1024) << "KiB";
    std::vector<std::string> names = queueFiles(".MSG");
    ASSERT_EQ(names.size(), 1u);
    std::string check = R"(
import hashlib, sys
data = open(sys.argv[1], 'rb').read()
body = data[data.index(b'\r\n\r\n') + 4:]
assert body.endswith(b'\r\n.\r\n')
print(hashlib.sha256(body[:-3]).hexdigest())
)";
    EXPECT_EQ(python(check, {incoming() + "/" + names[0]}), std::string(digest) + "\n");
}

TEST_F(DataTest, AFailedQueueFolderGivesATransientErrorAndLeavesNothing) {
    startServer();
    SmtpLine client(port_);
    ASSERT_EQ(startData(client).substr(0, 3), "354");
    mvtest::removeTree(incoming());
    client.send("Subject: x\r\n\r\nbody\r\n.\r\n");
    EXPECT_EQ(client.reply().substr(0, 10), "452 4.3.0 ");
    EXPECT_EQ(client.command("NOOP"), "250 2.0.0 OK\r\n");
}

// A message past the file-size limit never fits: refused for good (552),
// not for now, whether its queue file (a message held in memory) or the
// spill file of a larger one meets the limit; the receiver lives on and
// takes the next message once the limit is lifted.
TEST_F(DataTest, AFileSizeLimitRefusesTheMessageNotTheReceiver) {
    startServer();
    const struct {
        size_t Body;
        rlim_t Limit;
    } cases[] = {{900 * 1024, 512 * 1024}, {4 << 20, 2 << 20}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Body);
        std::string body(c.Body, 'x');
        for (size_t at = 78; at < body.size(); at += 80)
            body.replace(at, 2, "\r\n");
        SmtpLine client(port_);
        ASSERT_EQ(startData(client).substr(0, 3), "354");
        // The limit comes once the recipient is checked, which reads the hive.
        rlimit saved{};
        ASSERT_EQ(0, prlimit(service_.pid(), RLIMIT_FSIZE, nullptr, &saved));
        rlimit limited = saved;
        limited.rlim_cur = c.Limit;
        ASSERT_EQ(0, prlimit(service_.pid(), RLIMIT_FSIZE, &limited, nullptr));
        client.send("Subject: big\r\n\r\n" + body + "\r\n.\r\n");
        std::string refused = client.reply();
        EXPECT_EQ(refused.substr(0, 10), "552 5.3.4 ") << refused;
        EXPECT_EQ(client.command("NOOP"), "250 2.0.0 OK\r\n");
        EXPECT_TRUE(queueFiles(".RCP").empty());
        EXPECT_TRUE(queueFiles(".MSG").empty());
        ASSERT_EQ(0, prlimit(service_.pid(), RLIMIT_FSIZE, &saved, nullptr));
    }
    std::string after = sendRaw({"Subject: small\r\n\r\nbody\r\n.\r\n"});
    EXPECT_EQ(after.substr(0, 3), "250") << after;
}

// Files made outside the id counter hold ids the receiver is handed: those
// ids are passed over and the message is published under the next one.
TEST_F(DataTest, IdsHeldByPlantedFilesArePassedOver) {
    setServerDword("LastMsgId", 1000);
    ASSERT_TRUE(MvMakeDirs(incoming().c_str(), 0700));
    mvtest::writeFile(incoming() + "/B0000001001.RCP", "keep");
    mvtest::writeFile(incoming() + "/B0000001002.MSG", "keep");
    startServer();
    std::string reply = sendRaw({"Subject: x\r\n\r\nbody\r\n.\r\n"});
    EXPECT_EQ(reply.substr(0, 3), "250") << reply;
    std::vector<std::string> published = queueFiles(".RCP");
    std::sort(published.begin(), published.end());
    EXPECT_EQ(published, (std::vector<std::string>{"B0000001001.RCP", "B0000001003.RCP"}));
    EXPECT_EQ(mvtest::readFile(incoming() + "/B0000001001.RCP"), "keep");
    EXPECT_EQ(mvtest::readFile(incoming() + "/B0000001002.MSG"), "keep");
}

// The queue's lock is kept open between messages: another holder of it
// still holds back the publication and the 250, every time.
TEST_F(DataTest, PublicationWaitsForTheQueueLockOfAnotherHolder) {
    startServer();
    std::string before = sendRaw({"Subject: first\r\n\r\nbody\r\n.\r\n"});
    ASSERT_EQ(before.substr(0, 3), "250") << before;
    for (int round = 0; round < 2; ++round) {
        SmtpLine client(port_);
        ASSERT_EQ(startData(client).substr(0, 3), "354");
        HANDLE lock = nullptr;
        ASSERT_TRUE(LockDir(incoming().c_str(), 5000, &lock));
        client.send("Subject: held\r\n\r\nbody\r\n.\r\n");
        // The recipient file is written and waits for the lock to be published.
        for (int i = 0; i < 400 && queueFiles(".RCO").empty(); ++i)
            usleep(50000);
        EXPECT_EQ(queueFiles(".RCO").size(), 1u);
        EXPECT_EQ(queueFiles(".RCP").size(), static_cast<size_t>(1 + round));
        UnlockDir(incoming().c_str(), lock);
        EXPECT_EQ(client.reply().substr(0, 3), "250");
        EXPECT_EQ(queueFiles(".RCP").size(), static_cast<size_t>(2 + round));
        EXPECT_TRUE(queueFiles(".RCO").empty());
    }
}

TEST_F(DataTest, IncomingMailCmdSeesBothFilesBeforePublication) {
    std::string spoolPath = root_->path() + "/spool with 'quote";
    setServerText("MailSpoolDir", spoolPath);
    std::string seen = root_->path() + "/seen";
    setServerText("IncomingMailCmd", "ls %r %m > '" + seen + "' 2>&1");
    startServer();
    EXPECT_EQ(sendRaw({"Subject: x\r\n\r\nbody\r\n.\r\n"}).substr(0, 3), "250");
    std::string q = spoolPath + "/incoming";
    bool published = false;
    for (int i = 0; i < 200 && !published; ++i) {
        DIR* folder = opendir(q.c_str());
        while (dirent* entry = folder != nullptr ? readdir(folder) : nullptr)
            published = published || std::strstr(entry->d_name, ".RCP") != nullptr;
        if (folder != nullptr)
            closedir(folder);
        if (!published)
            usleep(50000);
    }
    EXPECT_TRUE(published);
    std::string listing = mvtest::readFile(seen);
    EXPECT_NE(listing.find(".RCO"), std::string::npos) << listing;
    EXPECT_NE(listing.find(".MSG"), std::string::npos) << listing;
    EXPECT_EQ(listing.find("No such file"), std::string::npos) << listing;
}

// A template the builder refuses runs nothing; the log names the setting and
// the reason, and the message is queued as received.
TEST_F(DataTest, ARefusedIncomingMailCmdIsLoggedWithItsReason) {
    std::string ran = root_->path() + "/ran";
    setServerText("IncomingMailCmd", "touch '" + ran + "' ${X:-%m}");
    startServer();
    EXPECT_EQ(sendRaw({"Subject: x\r\n\r\nbody\r\n.\r\n"}).substr(0, 3), "250");
    std::string log;
    for (int i = 0; i < 1200; ++i) {
        log = errorLogs();
        if (queueFiles(".RCP").size() == 1 && log.find("IncomingMailCmd") != std::string::npos)
            break;
        usleep(50000);
    }
    EXPECT_EQ(queueFiles(".RCP").size(), 1u);
    EXPECT_NE(log.find("The error code was 13 (IncomingMailCmd refused, %m at character "),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("a value inside ${ } or $(( )); nothing was run"), std::string::npos) << log;
    EXPECT_NE(0, access(ran.c_str(), F_OK));
}

// A command that never ends is killed after IncomingMailCmdTimeout, with the
// child it left running, and logged; its message is published all the same.
// The time-out is read for each message: it is set while the service runs.
TEST_F(DataTest, AHungIncomingMailCmdIsKilledAndItsMessageKept) {
    std::string pidFile = root_->path() + "/background";
    setServerText("IncomingMailCmd", "sleep 600 & echo $! > '" + pidFile + "'; wait");
    startServer();
    setServiceDword("IncomingMailCmdTimeout", 1);
    EXPECT_EQ(sendRaw({"Subject: x\r\n\r\nbody\r\n.\r\n"}).substr(0, 3), "250");
    std::string log;
    for (int i = 0; i < 1200; ++i) {
        log = errorLogs();
        if (queueFiles(".RCP").size() == 1 && log.find("was killed") != std::string::npos)
            break;
        usleep(50000);
    }
    EXPECT_EQ(queueFiles(".RCP").size(), 1u);
    EXPECT_EQ(queueFiles(".MSG").size(), 1u);
    EXPECT_TRUE(queueFiles(".RCO").empty());
    EXPECT_NE(log.find("Could not execute command line sleep 600"), std::string::npos) << log;
    EXPECT_NE(log.find("no end after 1 seconds; its process group was killed"), std::string::npos)
        << log;
    // The background child went with the group (gone, or a zombie whose
    // parent has not reaped it yet). The kill is sent before the log line
    // is written, but a loaded machine may deliver it a moment later.
    std::string pid = mvtest::readFile(pidFile);
    pid.erase(pid.find_last_not_of("\n") + 1);
    ASSERT_FALSE(pid.empty());
    auto ended = [&](std::string& stat) {
        stat = mvtest::readFile("/proc/" + pid + "/stat");
        size_t paren = stat.rfind(')');
        return stat.empty() || (paren != std::string::npos && stat.compare(paren, 4, ") Z ") == 0);
    };
    std::string stat;
    for (int i = 0; i < 400 && !ended(stat); ++i)
        usleep(25000);
    EXPECT_TRUE(ended(stat)) << stat;
}

// Clients send while the service is killed at random moments: every message
// that got its 250 is there, whole, and no recipient file is left unpublished.
TEST_F(DataTest, KillNineLosesNoAcknowledgedMessage) {
    std::mt19937 random(12345);
    std::set<std::string> acknowledged; // subjects
    std::mutex lock;
    for (int round = 0; round < 5; ++round) {
        startServer();
        std::atomic<bool> stop{false};
        std::vector<std::thread> clients;
        for (int c = 0; c < 20; ++c)
            clients.emplace_back([&, c] {
                for (int n = 0; !stop && n < 1000; ++n) {
                    SmtpLine client(port_);
                    if (!client.ok() || client.line().rfind("220", 0) != 0)
                        return;
                    client.command("HELO c");
                    client.command("MAIL FROM:<a@b.test>");
                    client.command("RCPT TO:<x@remote.test>");
                    if (client.command("DATA").rfind("354", 0) != 0)
                        return;
                    std::string subject =
                        std::to_string(round) + "-" + std::to_string(c) + "-" + std::to_string(n);
                    client.send("Subject: " + subject + "\r\n\r\n" + std::string(3000, 'b') +
                                "\r\n.\r\n");
                    if (client.reply().rfind("250", 0) == 0) {
                        std::lock_guard guard(lock);
                        acknowledged.insert(subject);
                    }
                }
            });
        usleep(200000 + random() % 600000);
        killServer();
        stop = true;
        for (std::thread& t : clients)
            t.join();
    }
    startServer(); // recovery
    stopServer();
    EXPECT_TRUE(queueFiles(".RCO").empty());
    std::set<std::string> found;
    for (const std::string& rcp : queueFiles(".RCP")) {
        std::string text = mvtest::readFile(incoming() + "/" + rcp.substr(0, 11) + ".MSG");
        ASSERT_GE(text.size(), 3005u) << rcp;
        EXPECT_EQ(text.substr(text.size() - 3005), std::string(3000, 'b') + "\r\n.\r\n") << rcp;
        size_t at = text.find("\r\nSubject: ");
        ASSERT_NE(at, std::string::npos);
        found.insert(text.substr(at + 11, text.find("\r\n", at + 2) - at - 11));
    }
    for (const std::string& subject : acknowledged)
        EXPECT_TRUE(found.count(subject)) << subject << " was acknowledged but is gone";
    EXPECT_GT(acknowledged.size(), 0u);
}

// The sanitizer runtimes this process was loaded with: a preloaded library
// must come after them in the service's LD_PRELOAD.
std::string sanitizerRuntimes() {
    std::ifstream maps("/proc/self/maps");
    std::string line, found;
    while (std::getline(maps, line)) {
        size_t slash = line.find('/');
        if (slash == std::string::npos)
            continue;
        std::string path = line.substr(slash);
        // libasan first, as it demands.
        bool asan = path.find("/libasan.so") != std::string::npos;
        bool other = path.find("/libubsan.so") != std::string::npos ||
                     path.find("/libtsan.so") != std::string::npos;
        if ((asan || other) && found.find(path) == std::string::npos)
            found = asan ? path + " " + found : found + path + " ";
    }
    return found;
}

// Twenty clients send fifty messages; the service is stopped in front of
// the sync of a group of them (written, not yet on disk, their clients
// waiting) and killed. After the restart's recovery every message that got
// its 250 is in the queue exactly once, whole, and nothing is half there.
TEST_F(DataTest, KillNineInAGroupCommitLosesAndDoublesNothing) {
    const char* plugins = std::getenv("MERVANE_TEST_PLUGIN_DIR");
    ASSERT_NE(plugins, nullptr);
    std::string gate = root_->path() + "/gate";
    setenv("LD_PRELOAD", (sanitizerRuntimes() + plugins + "/syncgate.so").c_str(), 1);
    setenv("MV_TEST_SYNC_GATE", gate.c_str(), 1);
    setServiceDword("WorkerThreads", 24); // every session can wait in the commit
    startServer();
    unsetenv("LD_PRELOAD");
    unsetenv("MV_TEST_SYNC_GATE");

    constexpr int kClients = 20, kMessages = 50, kBeforeGate = 10;
    std::atomic<int> tickets{0}, waiting{0}, answered{0};
    std::set<std::string> acknowledged;
    std::mutex lock;
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c)
        clients.emplace_back([&, c] {
            for (int n = tickets++; n < kMessages; n = tickets++) {
                SmtpLine client(port_);
                if (!client.ok() || client.line().rfind("220", 0) != 0)
                    return;
                client.command("HELO c");
                client.command("MAIL FROM:<a@b.test>");
                client.command("RCPT TO:<x@remote.test>");
                if (client.command("DATA").rfind("354", 0) != 0)
                    return;
                std::string subject = "m" + std::to_string(n) + "-" + std::to_string(c);
                ++waiting;
                client.send("Subject: " + subject + "\r\n\r\n" + std::string(2000, 'g') +
                            "\r\n.\r\n");
                std::string reply = client.reply();
                --waiting;
                if (reply.rfind("250", 0) != 0)
                    return;
                std::lock_guard guard(lock);
                acknowledged.insert(subject);
                // Once some went through, the next sync stops in the gate.
                if (++answered == kBeforeGate)
                    mvtest::writeFile(gate, "");
            }
        });
    bool reached = false;
    for (int i = 0; i < 3000 && !reached; ++i) {
        reached = access((gate + ".reached").c_str(), F_OK) == 0;
        if (!reached)
            usleep(10000);
    }
    ASSERT_TRUE(reached) << service_.output();
    // Every client that still has a message to send is waiting on its 250.
    for (int i = 0; i < 3000 && waiting < std::min(kClients, kMessages - answered); ++i)
        usleep(10000);
    std::vector<std::string> unsynced = queueFiles(".RCO");
    killServer();
    for (std::thread& t : clients)
        t.join();
    EXPECT_GT(unsynced.size(), 1u) << "the kill did not come in a group commit";

    unlink(gate.c_str());
    startServer(); // recovery
    stopServer();
    EXPECT_TRUE(queueFiles(".RCO").empty());
    std::multiset<std::string> found;
    for (const std::string& rcp : queueFiles(".RCP")) {
        std::string text = mvtest::readFile(incoming() + "/" + rcp.substr(0, 11) + ".MSG");
        ASSERT_GE(text.size(), 2005u) << rcp;
        EXPECT_EQ(text.substr(text.size() - 2005), std::string(2000, 'g') + "\r\n.\r\n") << rcp;
        size_t at = text.find("\r\nSubject: ");
        ASSERT_NE(at, std::string::npos);
        found.insert(text.substr(at + 11, text.find("\r\n", at + 2) - at - 11));
    }
    EXPECT_EQ(acknowledged.size(), static_cast<size_t>(answered.load()));
    EXPECT_GE(acknowledged.size(), static_cast<size_t>(kBeforeGate));
    for (const std::string& subject : acknowledged)
        EXPECT_EQ(found.count(subject), 1u) << subject << " was acknowledged";
    for (const std::string& subject : found)
        EXPECT_EQ(found.count(subject), 1u) << subject << " is doubled";
}

} // namespace
} // namespace igtest
