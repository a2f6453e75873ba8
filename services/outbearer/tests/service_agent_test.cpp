// The Outbearer program end to end: install, start, routing of messages
// written by python, bad input, the dump, the counter block, mailbox
// deletion logging, kill -9 while routing, and the stop.
#include "services/outbearer/tests/outbearer_fixture.h"

#include <random>

#include "platform/service.h"
#include "services/framework/perf_counters.h"

namespace {

// Runs the agent as a separate process and judges it by what it leaves on disk: spool folders,
// logs, the dump, shared memory and mailboxes. Tests put a message and its recipient file into
// incoming, then poll until routing or delivery shows. The agent must be installed before it is
// started, and the tests wait for its start line in the log before relying on it. Two tests kill
// it repeatedly at varying moments and then check that a last, undisturbed run finishes the work
// without loss or duplicates.
class Agent : public obtest::OutbearerTest {
  protected:
    std::string srvLogs() const {
        return mvtest::readFilesStartingWith(root_->path() + "/LOGS", "SRV");
    }
    // A nonzero exit or a run past 120 s is recorded as a failure with the script's error output,
    // but the test goes on and gets whatever was printed.
    std::string python(const std::string& script, const std::vector<std::string>& args = {}) {
        std::vector<std::string> argv = {"/usr/bin/python3", "-c", script};
        argv.insert(argv.end(), args.begin(), args.end());
        std::string out, err;
        EXPECT_EQ(0, mvtest::runProgramWithin(argv, 120000, &out, &err)) << err;
        return out;
    }
    // Searches the whole of the SRV logs, so a line from an earlier start satisfies it as well. It
    // can only tell about the first start in a test, which is why the restarts after a kill do not
    // use it.
    bool started() {
        return waitFor([&] {
            return srvLogs().find("Mervane SMTP Delivery Agent service is starting") !=
                   std::string::npos;
        });
    }
    // Writes messages for x@r1.test and y@r2.test into incoming, as the
    // receiver does: the message, then the recipient file published by rename.
    void writeMessages(int first, int count) {
        // Ids run from first to first + count - 1, padded to ten digits: 7 becomes B0000000007.
        // Each recipient file names two domains, so routing one message has to produce two queue
        // entries.
        python(R"(
import os, sys
incoming, first, count = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
for i in range(first, first + count):
    mid = 'B%010d' % i
    with open(os.path.join(incoming, mid + '.MSG'), 'wb') as f:
        f.write(b'Subject: %d\r\n\r\n' % i + b'x' * 4000 + b'\r\n')
    rco = os.path.join(incoming, mid + '.RCO')
    with open(rco, 'wb') as f:
        f.write(('Message-ID: %s@h.test\r\nReturn-path: c@d.test\r\n\r\n'
                 'Recipient: x@r1.test\r\n\r\nRecipient: y@r2.test\r\n\r\n' % mid).encode())
    os.rename(rco, os.path.join(incoming, mid + '.RCP'))
)",
               {incoming(), std::to_string(first), std::to_string(count)});
    }
};

TEST_F(Agent, RunsRoutesDumpsAndStops) {
    // Cleared beforehand so that the 1 read after the start must have been set by the agent.
    mvtest::setDword(mvtest::productKey(), "MailboxPluginsLoaded", 0);
    installAgent();
    startAgent();
    ASSERT_TRUE(started()) << mvtest::readFile(logPath_);
    for (const char* dir : {"incoming", "holding", "domains", "dead", "lists"})
        EXPECT_TRUE(obtest::exists(spool() + "/" + dir)) << dir;
    EXPECT_EQ(1u, mvtest::readDword(mvtest::productKey(), "MailboxPluginsLoaded"));

    writeMessages(1, 1);
    ASSERT_TRUE(waitFor(
        [&] {
            return obtest::listDir(incoming()).empty() &&
                   obtest::exists(domains() + "/r1.test/B0000000001.RCP") &&
                   obtest::exists(domains() + "/r2.test/B0000000001.RCP");
        },
        10000));
    // The message text is kept once in holding, while each domain's queue gets a recipient file
    // listing just its own recipient.
    EXPECT_TRUE(obtest::exists(holding() + "/B0000000001.MSG"));
    EXPECT_EQ(std::vector<std::string>{"x@r1.test"},
              recipientsOf(domains() + "/r1.test/B0000000001.RCP"));
    EXPECT_EQ(std::vector<std::string>{"y@r2.test"},
              recipientsOf(domains() + "/r2.test/B0000000001.RCP"));

    // Bad input: to dead with reasons and ERR lines; the agent runs on.
    putMessage("", "c@d.test", {"x@r1.test"}, "", "B0000000008");
    putMessage("../x", "c@d.test", {"x@r1.test"}, "", "B0000000009");
    ASSERT_TRUE(waitFor(
        [&] {
            return obtest::exists(dead() + "/B0000000009.TXT") &&
                   obtest::exists(dead() + "/B0000000008.TXT");
        },
        5000));
    EXPECT_TRUE(waitFor(
        [&] { return errorLogs().find("Recipient file has no Message-ID") != std::string::npos; }));

    // Code 130: the dump, private, with both headings and the domain count.
    ASSERT_TRUE(MvServiceSendControl("Outbearer", 130, 5000));
    std::string dump = std::string(MvGetRunDir()) + "/OUTBEARERDUMP.TXT";
    ASSERT_TRUE(waitFor([&] { return obtest::exists(dump); }));
    std::string text;
    // The file can exist before its text is complete, so it is reread until the thread section
    // appears. The checks below use the text from that last read.
    ASSERT_TRUE(waitFor([&] {
        text = mvtest::readFile(dump);
        return text.find("delivery threads") != std::string::npos;
    }));
    EXPECT_EQ(0u, text.find("Domain Name                    State     Next Retry"));
    EXPECT_NE(std::string::npos, text.find("------------------------------ ---------"));
    // The two are r1.test and r2.test from the first message; the bad input adds no domain.
    EXPECT_NE(std::string::npos, text.find("\n\n2 domains\n\n")) << text;
    struct stat st {};
    ASSERT_EQ(0, stat(dump.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);

    // The counter block, as another process reads it.
    std::string block = python(R"(
import os, struct, sys
path = '/dev/shm' + sys.argv[1]
with open(path, 'rb') as f:
    data = f.read(24)
print(struct.unpack('<IIIQI', data)[0], oct(os.stat(path).st_mode & 0o777))
)",
                               {SharedAreaObjectName("Outbearer_COUNTER_BLOCK")});
    // With "<" the format has no padding: 4 + 4 + 4 + 8 + 4 makes the 24 bytes read. Only the
    // first number is compared, together with the mode that lets other users read the block.
    EXPECT_EQ("4 0o644\n", block);

    // A mailbox deletion queued by an administrator is logged by the agent.
    openServer();
    ASSERT_TRUE(CreateMailbox(Server, "gone", 0, nullptr));
    ASSERT_TRUE(DestroyMailbox(Server, "gone", nullptr, TRUE, 0x85));
    std::string exp;
    // The log text is stored outside the lambda so that a timeout can print what was last read.
    EXPECT_TRUE(waitFor(
        [&] {
            exp = mvtest::readFilesStartingWith(root_->path() + "/LOGS", "EXP");
            return exp.find("WEBKEEPER") != std::string::npos;
        },
        20000))
        << exp;

    int ms = stopAgent();
    EXPECT_GE(ms, 0);
    EXPECT_LT(ms, 5000);
    EXPECT_NE(std::string::npos, srvLogs().find("service is stopping"));
}

TEST_F(Agent, SurvivesKillsWhileRouting) {
    installAgent();
    startAgent();
    ASSERT_TRUE(started());
    // Stopped before the messages are written, so all 300 are waiting when the first round starts.
    killAgent();
    writeMessages(1, 300);
    // The fixed seed repeats the same delays in each run, from 0.1 s to just under 0.6 s, though
    // where a kill lands in the agent's work still varies.
    std::mt19937 random(12345);
    for (int round = 0; round < 10; ++round) {
        startAgent();
        usleep(static_cast<useconds_t>(100000 + random() % 500000));
        killAgent();
    }
    startAgent();
    // Routing is finished when incoming is empty and neither queue holds a .RCO, the name a
    // recipient file has before its rename to .RCP.
    auto settled = [&] {
        if (!obtest::listDir(incoming()).empty())
            return false;
        for (const char* queue : {"r1.test", "r2.test"})
            for (const std::string& name : obtest::listDir(domains() + "/" + queue))
                if (name.find(".RCO") != std::string::npos)
                    return false;
        return true;
    };
    ASSERT_TRUE(waitFor(settled, 60000)) << ::testing::PrintToString(obtest::listDir(incoming()));
    for (const char* queue : {"r1.test", "r2.test"}) {
        // Remote delivery may have kept the domain's state beside the files.
        std::vector<std::string> files;
        for (const std::string& name : obtest::listDir(domains() + "/" + queue))
            if (name.rfind("DOMAIN.", 0) != 0)
                files.push_back(name);
        // One file per message in each queue, with one recipient in each file: a lost message
        // would lower the count, and a repeated one would add a file or a recipient.
        EXPECT_EQ(300u, files.size()) << queue;
        for (const std::string& name : files) {
            EXPECT_EQ(".RCP", name.substr(name.size() - 4)) << name;
            EXPECT_EQ(1u, recipientsOf(domains() + "/" + queue + "/" + name).size()) << name;
        }
    }
    // Counts every entry, so a stray leftover in holding fails this just as a missing message
    // does.
    EXPECT_EQ(300u, obtest::listDir(holding()).size());
}

TEST_F(Agent, DeliversLocallyAndSurvivesKills) {
    installAgent();
    openServer();
    ASSERT_TRUE(CreateMailbox(Server, "alice", 0, nullptr));
    closeServer();
    startAgent();
    ASSERT_TRUE(started());
    std::string inbox = root_->path() + "/MAILBOXES/alice/INBOX";
    // One message from carol to alice, within 2 s, byte-exact.
    python(R"(
import os, sys
incoming = sys.argv[1]
# Private, as the receiver makes them: delivered, they become spares for later copies.
with open(os.open(os.path.join(incoming, 'B0000000001.MSG'), os.O_WRONLY | os.O_CREAT, 0o600), 'wb') as f:
    f.write(b'Subject: one\r\n\r\nHello alice\r\n')
with open(os.path.join(incoming, 'B0000000001.RCO'), 'wb') as f:
    f.write(b'Message-ID: B0000000001@h.test\r\nReturn-path: carol@d.test\r\n\r\nRecipient: alice\r\n\r\n')
os.rename(os.path.join(incoming, 'B0000000001.RCO'), os.path.join(incoming, 'B0000000001.RCP'))
)",
           {incoming()});
    ASSERT_TRUE(waitFor([&] { return obtest::exists(inbox + "/B0000000001.MSG"); }, 10000));
    // The Return-path line comes from the recipient file and is put ahead of the message, whose
    // own bytes follow unchanged.
    EXPECT_EQ("Return-path: <carol@d.test>\r\nSubject: one\r\n\r\nHello alice\r\n",
              mvtest::readFile(inbox + "/B0000000001.MSG"));
    // Once nothing is held, message 1 is finished before the kill, leaving nothing of it for the
    // later starts to repeat.
    EXPECT_TRUE(waitFor([&] { return heldMessages().empty(); }, 10000));
    killAgent();

    // 100 more, the agent killed five times meanwhile: each exactly once.
    python(R"(
import os, sys
incoming = sys.argv[1]
for i in range(2, 102):
    mid = 'B%010d' % i
    with open(os.open(os.path.join(incoming, mid + '.MSG'), os.O_WRONLY | os.O_CREAT, 0o600), 'wb') as f:
        f.write(b'Subject: %d\r\n\r\n' % i + b'y' * (i * 37) + b'\r\n')
    with open(os.path.join(incoming, mid + '.RCO'), 'wb') as f:
        f.write(('Message-ID: %s@h.test\r\nReturn-path: carol@d.test\r\n\r\nRecipient: alice@d.test\r\n\r\n' % mid).encode())
    os.rename(os.path.join(incoming, mid + '.RCO'), os.path.join(incoming, mid + '.RCP'))
)",
           {incoming()});
    std::mt19937 random(777);
    for (int round = 0; round < 5; ++round) {
        startAgent();
        usleep(static_cast<useconds_t>(100000 + random() % 400000));
        killAgent();
    }
    startAgent();
    // A copy cut by a kill stays as a partial file until its message, moved
    // back to incoming at the start, is delivered again: only copies count.
    auto copies = [&] {
        size_t n = 0;
        for (const std::string& name : obtest::listDir(inbox))
            n += name.ends_with(".MSG");
        return n;
    };
    // The total is the first message plus ids 2 to 101. Using "at least" ends the wait even with a
    // surplus copy, which the exact count below then reports.
    ASSERT_TRUE(waitFor([&] { return copies() >= 101; }, 60000)) << copies();
    // A message still held or back in incoming could yet add files to the inbox, so the listing is
    // taken only after both are empty.
    ASSERT_TRUE(waitFor(
        [&] { return heldMessages().empty() && obtest::listDir(incoming()).empty(); }, 10000));
    std::vector<std::string> names = obtest::listDir(inbox);
    EXPECT_EQ(101u, names.size());
    for (int i = 2; i < 102; ++i) {
        char id[16];
        // Builds the same name as the script: "B" and ten digits, 11 characters plus the
        // terminator, which fits in 16.
        snprintf(id, sizeof id, "B%010d", i);
        // Each body has its own length, 74 bytes for id 2 and 3737 for id 101, so a cut or swapped
        // copy cannot match.
        std::string expected = "Return-path: <carol@d.test>\r\nSubject: " + std::to_string(i) +
                               "\r\n\r\n" + std::string(static_cast<size_t>(i) * 37, 'y') + "\r\n";
        EXPECT_EQ(expected, mvtest::readFile(inbox + "/" + id + ".MSG")) << id;
    }
    for (const std::string& name : names)
        EXPECT_EQ(".MSG", name.substr(name.size() - 4)) << name;
    EXPECT_FALSE(obtest::exists(domains() + "/$local$"));
}
} // namespace
