// The receiver as a process: greeting, the engine's answers to raw lines,
// counters, recovery at start, a spool it cannot use, and idle time-outs.
#include "intakegate_fixture.h"

#include "postkit_spool.h"

#include <atomic>
#include <chrono>
#include <sys/time.h>
#include <thread>

namespace igtest {
namespace {

// Where POSIX shared memory shows the block: its name carries a hash of the
// root, as other processes compute it.
std::string counterBlockPath() {
    char* real = realpath(MvGetRoot(), nullptr);
    std::string root = real != nullptr ? real : MvGetRoot();
    std::free(real);
    uint64_t hash = 1469598103934665603ull;
    for (unsigned char c : root) {
        hash ^= c;
        hash *= 1099511628211ull;
    }
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
    return std::string("/dev/shm/mervane-") + text + "-Intakegate_COUNTER_BLOCK";
}

TEST_F(IntakegateTest, GreetsAndAnswersRawLines) {
    setServiceText("Greeting", "Hi");
    startServer();
    std::string out, err;
    ASSERT_EQ(0, mvtest::runProgramWithin({"/usr/bin/swaks", "--server",
                                           "127.0.0.1:" + std::to_string(port_), "--quit-after",
                                           "BANNER"},
                                          30000, &out, &err))
        << out << err;
    EXPECT_NE(out.find("220 example.test Hi"), std::string::npos) << out;

    SmtpLine client(port_);
    ASSERT_TRUE(client.ok());
    EXPECT_EQ(client.line(), "220 example.test Hi\r\n");
    struct Case {
        std::string line;
        std::string reply;
    } cases[] = {
        {"NOOP", "250 OK\r\n"},
        {"noop extra words", "250 OK\r\n"},
        {"RSET", "250 OK\r\n"},
        {"FOO", "500 Unknown or unimplemented command\r\n"},
        {std::string("NO\0OP", 5), "500 Unknown or unimplemented command\r\n"},
        {"\xC3\xA9\xFF\x01garbage", "500 Unknown or unimplemented command\r\n"},
        {"AUTH LOGIN", "500 Unknown or unimplemented command\r\n"},
        {"DATA", "503 No valid recipients specified\r\n"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(client.command(c.line), c.reply) << c.line;
    // A lone "." gets no answer: the next command's reply comes first.
    client.send(".\r\n");
    EXPECT_EQ(client.command("NOOP"), "250 OK\r\n");
    // A line of 1,100 bytes is refused whole, with one reply.
    client.send(std::string(1100, 'x') + "\r\n");
    EXPECT_EQ(client.reply(), "500 Line too long\r\n");
    EXPECT_EQ(client.command("QUIT"), "221 example.test closing\r\n");
    EXPECT_TRUE(client.closedByPeer());

    SmtpLine plain(port_);
    std::string banner = plain.line();
    EXPECT_EQ(banner.rfind("220 example.test ", 0), 0u) << banner;
    setServiceText("Greeting", "");
    SmtpLine fresh(port_);
    banner = fresh.line();
    EXPECT_EQ(banner.rfind("220 example.test  Mervane ESMTP Receiver Version ", 0), 0u) << banner;
    EXPECT_NE(banner.find(" Ready\r\n"), std::string::npos) << banner;
}

TEST_F(IntakegateTest, CounterBlockCountsConnectionsAndActiveReturnsToZero) {
    startServer();
    int before = 0;
    {
        // The start's own probe connections count too: read the count first.
        SmtpLine one(port_);
        one.line();
        one.command("QUIT");
    }
    // 200 clients that reset their connection in the middle of a command line.
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([this] {
            for (int i = 0; i < 50; ++i) {
                SmtpLine client(port_);
                if (!client.ok())
                    continue;
                client.line();
                client.send("HELO half-a-li");
                client.reset();
            }
        });
    for (std::thread& t : threads)
        t.join();
    std::string script = R"(
import mmap, os, struct, sys, time
name = sys.argv[1]
deadline = time.time() + 30
while True:
    with open(name, 'rb') as f:
        block = f.read(32)
    header, messages, total, active = struct.unpack_from('<IIII', block, 0)
    if active == 0 or time.time() > deadline:
        break
    time.sleep(0.05)
print(header, total, active)
)";
    std::string block = counterBlockPath();
    std::string out = python(script, {block});
    int header = 0, total = 0, active = -1;
    ASSERT_EQ(3, std::sscanf(out.c_str(), "%d %d %d", &header, &total, &active)) << out;
    EXPECT_EQ(header, 4);
    EXPECT_GE(total, 201 + before);
    EXPECT_EQ(active, 0);
}

// A recipient file as a writer leaves it: whole unless cut is given.
void writeRecipientFile(const std::string& path, const std::string& messageId, size_t cut = 0) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    MessageInfo message{};
    message.Size = MESSAGE_INFO_SIZE;
    std::snprintf(message.MessageId, sizeof message.MessageId, "%s", messageId.c_str());
    std::snprintf(message.ReturnPath, sizeof message.ReturnPath, "a@b.test");
    RecipientInfo recipient{};
    recipient.Size = RECIPIENT_INFO_SIZE;
    std::snprintf(recipient.Recipient, sizeof recipient.Recipient, "postmaster@example.test");
    ASSERT_TRUE(RcpWriteMessageInfo(fd, &message));
    ASSERT_TRUE(RcpWriteRecipientInfo(fd, &recipient));
    if (cut > 0) {
        off_t size = lseek(fd, 0, SEEK_END);
        ASSERT_EQ(0, ftruncate(fd, size - static_cast<off_t>(cut)));
    }
    close(fd);
}

bool exists(const std::string& path) {
    return access(path.c_str(), F_OK) == 0;
}

TEST_F(IntakegateTest, StartPublishesOnlyWholeRecipientFiles) {
    std::string q = incoming();
    ASSERT_TRUE(MvMakeDirs(q.c_str(), 0700));
    struct Case {
        const char* id;
        const char* messageId;
        size_t cut;
        bool withMessage;
        bool published;
    } cases[] = {
        {"B0000000007", "B0000000007@host.test", 0, true, true},
        {"B0000000008", "B0000000008@host.test", 30, true, false}, // cut mid-recipient
        {"B0000000009", "B0000000009@host.test", 0, false, false}, // no message file
        {"B0000000010", "B0000000011@host.test", 0, true, false},  // names another file
    };
    for (const Case& c : cases) {
        writeRecipientFile(q + "/" + c.id + ".RCO", c.messageId, c.cut);
        if (c.withMessage)
            mvtest::writeFile(q + "/" + c.id + ".MSG", "Subject: x\r\n\r\nbody\r\n.\r\n");
    }
    // An empty message file without recipient file (a kill before its data
    // was written) goes once it is older than the queue lock's wait.
    mvtest::writeFile(q + "/B0000000014.MSG", "");
    mvtest::writeFile(q + "/B0000000015.MSG", "");
    timeval old[2] = {{time(nullptr) - 120, 0}, {time(nullptr) - 120, 0}};
    ASSERT_EQ(0, utimes((q + "/B0000000014.MSG").c_str(), old));
    // A message file cut short (a power cut before its flush) is not published.
    writeRecipientFile(q + "/B0000000013.RCO", "B0000000013@host.test");
    mvtest::writeFile(q + "/B0000000013.MSG", "Subject: x\r\n\r\nbo");
    startServer();
    EXPECT_FALSE(exists(q + "/B0000000013.RCP"));
    EXPECT_FALSE(exists(q + "/B0000000013.MSG"));
    EXPECT_FALSE(exists(q + "/B0000000014.MSG"));
    EXPECT_TRUE(exists(q + "/B0000000015.MSG"));
    for (const Case& c : cases) {
        std::string base = q + "/" + c.id;
        EXPECT_EQ(exists(base + ".RCP"), c.published) << c.id;
        EXPECT_EQ(exists(base + ".MSG"), c.published) << c.id;
        EXPECT_FALSE(exists(base + ".RCO")) << c.id;
    }
    EXPECT_NE(errorLogs().find("B0000000008.RCO"), std::string::npos) << errorLogs();
}

TEST_F(IntakegateTest, ARecipientFileUnderItsWritersLockWaitsForTheLock) {
    std::string q = incoming();
    ASSERT_TRUE(MvMakeDirs(q.c_str(), 0700));
    writeRecipientFile(q + "/B0000000012.RCO", "B0000000012@host.test");
    mvtest::writeFile(q + "/B0000000012.MSG", "Subject: x\r\n\r\nbody\r\n.\r\n");
    HANDLE lock = nullptr;
    ASSERT_TRUE(LockDir(q.c_str(), 5000, &lock));
    startServer(false);
    // While the writer holds the lock the service neither publishes nor listens.
    SmtpLine early(port_);
    usleep(1000000);
    EXPECT_TRUE(exists(q + "/B0000000012.RCO"));
    EXPECT_FALSE(exists(q + "/B0000000012.RCP"));
    UnlockDir(q.c_str(), lock);
    for (int i = 0; i < 600 && !exists(q + "/B0000000012.RCP"); ++i)
        usleep(50000);
    EXPECT_TRUE(exists(q + "/B0000000012.RCP"));
    EXPECT_FALSE(exists(q + "/B0000000012.RCO"));
}

TEST_F(IntakegateTest, ASpoolThatCannotBeMadeFailsTheStart) {
    mvtest::writeFile(root_->path() + "/plain", "a file, not a folder");
    setServerText("MailSpoolDir", root_->path() + "/plain/SPOOL");
    startServer(false);
    int status = -1;
    service_.waitExit(15000, &status);
    EXPECT_NE(status, 0);
    EXPECT_NE(status, -1) << "still running after 15 s";
    EXPECT_NE(errorLogs().find("Could not create directory"), std::string::npos) << errorLogs();
    SmtpLine client(port_);
    EXPECT_FALSE(client.ok());
}

TEST_F(IntakegateTest, IdleAndTricklingClientsAreTimedOutAtCommandsAndInData) {
    setServiceDword("IdleTimeout", 60);
    // The connection gate's own bound on a client that has sent no command
    // would otherwise race the receiver's time-out, which answers 421.
    setServiceDword("PreLoginTimeout", 120);
    startServer();
    auto inData = [this](SmtpLine& client) {
        client.line();
        client.command("HELO client.test");
        client.command("MAIL FROM:<a@b.test>");
        client.command("RCPT TO:<postmaster@example.test>");
        return client.command("DATA").substr(0, 3) == "354";
    };
    SmtpLine command(port_), data(port_), trickle(port_), dataTrickle(port_), served(port_);
    for (SmtpLine* client : {&command, &data, &trickle, &dataTrickle, &served})
        client->timeout(90);
    command.line();
    trickle.line();
    served.line();
    ASSERT_TRUE(inData(data));
    ASSERT_TRUE(inData(dataTrickle));
    data.send("Subject: stalled\r\n");
    auto started = std::chrono::steady_clock::now();
    // Two clients send a byte every 5 s, never ending their line: bytes do
    // not hold a session past the time-out of the line they belong to.
    std::atomic<bool> stop{false};
    std::thread sender([&] {
        for (int i = 0; i < 30 && !stop; ++i) {
            trickle.send("N");
            dataTrickle.send("x");
            for (int t = 0; t < 50 && !stop; ++t)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    // Meanwhile another client is served.
    EXPECT_EQ(served.command("NOOP"), "250 OK\r\n");
    for (SmtpLine* client : {&command, &data, &trickle, &dataTrickle})
        EXPECT_EQ(client->line(), "421 Timeout on incoming connection.\r\n");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(75));
    stop = true;
    sender.join();
    for (SmtpLine* client : {&command, &data, &trickle, &dataTrickle})
        EXPECT_TRUE(client->closedByPeer());
    EXPECT_TRUE(queueFiles(".MSG").empty());
}

} // namespace
} // namespace igtest
