// Foldergate under hostile load: unread pipelines, garbage, dropped connections, logs and dumps.
#include "services/foldergate/tests/foldergate_fixture.h"

#include <chrono>
#include <fstream>
#include <regex>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <thread>

#include "platform/service.h"
#include "services/framework/perf_counters.h"

namespace {

using fgtest::counterBlock;
using fgtest::ImapLine;

// Puts a separate Foldergate process under load and judges it from outside: by its replies, its
// resident memory, the shared counter block, its log files and its dump. SetUp only installs the
// service, so each test calls startServer itself, after any logging values it needs. The memory
// and dropped-connection tests take their readings against that start, whose probe connections
// already count. Most checks close with a NOOP, which shows that the service still answers.
class Load : public fgtest::FoldergateTest {
  protected:
    // The server's resident memory in KiB.
    long rssKb() {
        std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
        std::string line;
        // A line such as "VmRSS:   5120 kB" gives 5120: stol skips the blanks and stops at the
        // unit.
        while (std::getline(status, line))
            if (line.rfind("VmRSS:", 0) == 0)
                return std::stol(line.substr(6));
        // Reached when the process is gone; the caller's check for a value above 0 catches it.
        return -1;
    }
    // 800 tries of 25 ms allow 20 s, twice the fixture's default, for the 500 dropped sessions.
    bool activeDrains() { return fgtest::activeDrains(800); }
};

// Waits (bounded) until the client's bytes stop leaving: the server reads no more.
void waitUntilStalled(int fd) {
    int last = -1;
    for (int i = 0; i < 200; ++i) {
        int queued = 0;
        ioctl(fd, SIOCOUTQ, &queued);
        // Two equal readings 100 ms apart mean that the peer takes nothing more. A queue of 0
        // means that all was delivered, so it never counts as a stall. After 200 rounds, about 20
        // s, the wait simply ends.
        if (queued > 0 && queued == last)
            return;
        last = queued;
        usleep(100000);
    }
}

TEST_F(Load, UnreadPipelinesAndGarbageKeepMemoryBounded) {
    startServer();
    long before = rssKb();
    ASSERT_GT(before, 0);
    {
        ImapLine client(port_, 60);
        ASSERT_TRUE(client.ok());
        client.line();
        constexpr int kCommands = 100000;
        std::string batch;
        for (int i = 0; i < kCommands; ++i)
            batch += "n" + std::to_string(i) + " NOOP\r\n";
        // The send can block while the replies are unread, so it has a thread of its own. It uses
        // client and batch by reference and must be joined before they go.
        std::thread sender([&] { client.send(batch); });
        waitUntilStalled(client.fd());
        // Measured before any reply is read, when the unanswered pipeline weighs most on the
        // server.
        long stalled = rssKb();
        int answered = 0;
        for (;;) {
            std::string l = client.line();
            if (l.empty())
                break;
            ASSERT_EQ("n" + std::to_string(answered) + " OK NOOP completed\r\n", l);
            if (++answered == kCommands)
                break;
        }
        sender.join();
        EXPECT_EQ(kCommands, answered);
        EXPECT_LT(stalled - before, 32 * 1024);
    }
    {
        ImapLine client(port_, 60);
        ASSERT_TRUE(client.ok());
        client.line();
        std::string garbage(1 << 20, 'g');
        for (int i = 0; i < 8; ++i)
            ASSERT_TRUE(client.send(garbage));
        EXPECT_EQ("* BAD Command line too long\r\n", client.line());
        // The leading CR LF ends the 8 MiB line. As the next line read is already z's reply, the
        // whole garbage drew just one BAD.
        EXPECT_EQ("z OK NOOP completed\r\n", client.command("\r\nz NOOP"));
    }
    EXPECT_LT(rssKb() - before, 32 * 1024);
}

TEST_F(Load, DroppedConnectionsLeaveNothingBehind) {
    startServer();
    // Four places to break off: inside a command, before a literal's bytes, after 3 of its 10
    // bytes, and before the line end.
    const char* partial[] = {"a1 NO", "a1 FROB {10}\r\n", "a1 FROB {10}\r\nabc", "a1 NOOP x"};
    for (int i = 0; i < 500; ++i) {
        ImapLine client(port_);
        ASSERT_TRUE(client.ok()) << i;
        ASSERT_NE("", client.line()) << i;
        const char* text = partial[i % 4];
        client.send(text);
        // Waiting for the go-ahead makes sure the server is inside the literal when the connection
        // drops.
        if (std::strchr(text, '{') != nullptr) {
            ASSERT_EQ("+ okey go ahead\r\n", client.line()) << i;
        }
        if (i % 2 == 0)
            client.reset();
    }
    ASSERT_TRUE(activeDrains()) << counterBlock()[2];
    std::vector<uint32_t> block = counterBlock();
    EXPECT_EQ(28u, block[0]);
    // The 500 clients above and at least one start-up probe; more probes may have been needed,
    // hence no exact count.
    EXPECT_GE(block[1], 501u);
    ImapLine after(port_);
    after.line();
    EXPECT_EQ("z OK NOOP completed\r\n", after.command("z NOOP"));
}

TEST_F(Load, ProtocolLogRollsOverAndKeepsLiteralsOut) {
    setLoggingDword("OperationProtocol", 1);
    setLoggingDword("OperationNetworkConnection", 1);
    startServer();
    {
        ImapLine client(port_);
        client.line();
        client.send("a1 FROB {17}\r\n");
        EXPECT_EQ("+ okey go ahead\r\n", client.line());
        // The text is exactly the 17 bytes announced; the CR LF after it ends the command.
        client.send("literal-secret-17\r\n");
        client.line();
        std::string batch;
        for (int i = 0; i < 800; ++i)
            batch += "n" + std::to_string(i) + " NOOP\r\n";
        client.send(batch);
        EXPECT_NE("", client.until("n799"));
        client.send("z LOGOUT\r\n");
        EXPECT_EQ("* BYE IMAP4 Server logging out\r\nz OK LOGOUT completed\r\n", client.until("z"));
        // The server ends the session first: closing this end (or the stop)
        // earlier would make it an aborted one, with no "completed" line.
        EXPECT_TRUE(client.closedByPeer());
    }
    stopServer();
    std::string logs = mvtest::readFilesStartingWith(root_->path() + "/LOGS", "");
    EXPECT_NE(std::string::npos, logs.find(">>> a1 FROB {17}")) << logs.substr(0, 2000);
    EXPECT_EQ(std::string::npos, logs.find("literal-secret-17"));
    EXPECT_NE(std::string::npos, logs.find("<<< n799 OK NOOP completed"));
    EXPECT_NE(std::string::npos, logs.find("IMAP4 log record switched due to size of log"));
    EXPECT_NE(std::string::npos, logs.find("IMAP4 log record reopened for connection from"));
    EXPECT_NE(std::string::npos, logs.find("completed at"));
}

TEST_F(Load, ControlCode130WritesThePrivateDumpAndKeepsServing) {
    startServer();
    ImapLine client(port_);
    client.line();
    EXPECT_EQ("* BAD Null command (no tag)\r\n", client.command("x"));
    ASSERT_TRUE(MvServiceSendControl("Foldergate", 130, 5000));
    std::string path = root_->path() + "/run/imapdump.txt";
    std::string dump;
    // Reads the file again for up to 200 x 50 ms = 10 s, until the connection count has been
    // written.
    for (int i = 0; i < 200 && dump.find("connections in use") == std::string::npos; ++i) {
        usleep(50000);
        dump = mvtest::readFile(path);
    }
    EXPECT_NE(std::string::npos, dump.find("IMAP4 timeout = 1800")) << dump;
    EXPECT_NE(std::string::npos, dump.find("127.0.0.1")) << dump;
    // The start-up probe's session may still be on its way out.
    EXPECT_TRUE(std::regex_search(dump, std::regex("\n[12] connections in use\n"))) << dump;
    struct stat st {};
    ASSERT_EQ(0, stat(path.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);
    EXPECT_EQ("z OK NOOP completed\r\n", client.command("z NOOP"));
}

} // namespace
