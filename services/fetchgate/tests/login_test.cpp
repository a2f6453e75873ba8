// Fetchgate end to end: greeting, USER/PASS, APOP, AUTH, failed logons, the INBOX lock,
// pipelined and over-long input, secrets kept out of the logs, and the counter block.
#include <chrono>
#include <fcntl.h>
#include <future>
#include <latch>
#include <regex>
#include <sys/mman.h>
#include <thread>

#include "fetchgate_fixture.h"
#include "postkit_spool.h"
#include "services/framework/perf_counters.h"

namespace {

using fgtest::FetchgateTest;
using fgtest::Pop3Line;

const char kMessage[] = "Subject: hi\r\n\r\nbody\r\n.\r\n";

class Login : public FetchgateTest {
  protected:
    void SetUp() override {
        FetchgateTest::SetUp();
        createMailbox("alice", "pass word");
        inbox_ = inboxOf("alice");
    }
    std::string inbox_;
};

TEST_F(Login, GreetingApopAndCountsOfRegularMessageFilesOnly) {
    putMessage(inbox_, "B0000000001.MSG", kMessage);
    putMessage(inbox_, "B0000000002.msg", kMessage);
    putMessage(inbox_, "B0000000003.MSF", kMessage); // young: still being delivered
    mkdir((inbox_ + "/x.MSG").c_str(), 0700);
    symlink((inbox_ + "/B0000000001.MSG").c_str(), (inbox_ + "/link.MSG").c_str());
    startServer();
    std::string out = python(R"(
import poplib, sys
c = poplib.POP3('127.0.0.1', int(sys.argv[1]))
print(c.getwelcome().decode())
print(c.apop('alice', 'pass word').decode())
print(c.stat())
c.quit()
c = poplib.POP3('127.0.0.1', int(sys.argv[1]))
c.user('alice')
print(c.pass_('pass word').decode())
c.quit()
)",
                             {std::to_string(port_)});
    std::string greeting = out.substr(0, out.find('\n'));
    EXPECT_TRUE(std::regex_match(
        greeting, std::regex(R"(\+OK Mervane POP3 Server \S+ Ready <\d+\.\d+\.\d+@main\.test>)")))
        << greeting;
    EXPECT_EQ("+OK alice's mailbox has 2 message(s) (48 octets)\n(2, 48)\n"
              "+OK alice's mailbox has 2 message(s) (48 octets)\n",
              out.substr(out.find('\n') + 1));
}

TEST_F(Login, AuthMechanisms) {
    startServer();
    std::string out = python(R"(
import base64, hashlib, hmac, socket, sys
def session():
    s = socket.create_connection(('127.0.0.1', int(sys.argv[1])))
    f = s.makefile('rb')
    f.readline()
    return s, f
def cmd(s, f, line):
    s.sendall(line.encode() + b'\r\n')
    return f.readline().decode().rstrip('\r\n')
s, f = session()
print(cmd(s, f, 'AUTH'))
lines = []
while True:
    l = f.readline().decode().rstrip('\r\n')
    if l == '.':
        break
    lines.append(l)
print(sorted(lines))
challenge = cmd(s, f, 'AUTH CRAM-MD5')
nonce = base64.b64decode(challenge[2:])
proof = hmac.new(b'pass word', nonce, hashlib.md5).hexdigest()
print(cmd(s, f, base64.b64encode(b'alice ' + proof.encode()).decode()))
print(cmd(s, f, 'QUIT'))
s, f = session()
print(cmd(s, f, 'AUTH LOGIN'))
print(cmd(s, f, base64.b64encode(b'alice').decode()))
print(cmd(s, f, base64.b64encode(b'pass word').decode()))
print(cmd(s, f, 'QUIT'))
s, f = session()
print(cmd(s, f, 'AUTH LOGIN ' + base64.b64encode(b'alice').decode()))
print(cmd(s, f, base64.b64encode(b'pass word').decode()))
print(cmd(s, f, 'QUIT'))
s, f = session()
print(cmd(s, f, 'AUTH NOSUCH'))
print(cmd(s, f, 'AUTH LOGIN'))
print(cmd(s, f, '*'))
print(cmd(s, f, 'QUIT'))
)",
                             {std::to_string(port_)});
    EXPECT_EQ("+OK supported mechanisms are\n"
              "['CRAM-MD5', 'LOGIN']\n"
              "+OK alice's mailbox has 0 message(s) (0 octets)\n"
              "+OK main.test POP3 server signing off (mailbox empty)\n"
              "+ VXNlcm5hbWU6\n"
              "+ UGFzc3dvcmQ6\n"
              "+OK alice's mailbox has 0 message(s) (0 octets)\n"
              "+OK main.test POP3 server signing off (mailbox empty)\n"
              // LOGIN's first challenge is not empty: no initial response.
              "-ERR AuthInit failed\n"
              // The line after it may be the password: neither echoed nor logged.
              "-ERR unknown or invalid command in this state\n"
              "+OK main.test POP3 server signing off (mailbox empty)\n"
              "-ERR Unrecognised authentication type NOSUCH\n"
              "+ VXNlcm5hbWU6\n"
              "-ERR Authentication cancelled\n"
              "+OK main.test POP3 server signing off (mailbox empty)\n",
              out);
}

TEST_F(Login, FailedLogonsAnswerAfterTheDelayAndCount) {
    mvtest::createRefusingMailboxes(server_, "01111111");
    startServer();
    struct Case {
        const char* Name;
        std::vector<std::string> Lines; // after the greeting; the last one's reply is checked
        const char* Reply;
    } cases[] = {
        {"wrong password", {"USER alice", "PASS wrong"}, "-ERR [AUTH] alice logon failed\r\n"},
        {"unknown mailbox", {"USER nobody", "PASS x"}, "-ERR [AUTH] nobody logon failed\r\n"},
        {"unknown domain",
         {"USER alice@nowhere.test", "PASS x"},
         "-ERR [AUTH] alice@nowhere.test logon failed\r\n"},
        {"suspended domain",
         {"USER carol@susp.test", "PASS pw"},
         "-ERR carol Domain suspended\r\n"},
        {"access key", {"USER keyless", "PASS pw"}, "-ERR keyless POP3 access denied\r\n"},
        {"empty PASS", {"USER alice", "PASS"}, "-ERR [AUTH] alice logon failed\r\n"},
        {"upper-case digest",
         {"APOP alice 0123456789ABCDEF0123456789ABCDEF"},
         "-ERR [AUTH] alice logon failed\r\n"},
        {"RealMailbox loop", {"USER loop1", "PASS pw"}, "-ERR [AUTH] loop1 logon failed\r\n"},
        // Not the mailbox's name as written: refused as an unknown one.
        {"NUL in the name",
         {std::string("USER alice\0bob", 14), "PASS pass word"},
         "-ERR [AUTH] alice logon failed\r\n"},
        {"stray quote", {"USER alice\"", "PASS pass word"}, "-ERR [AUTH] alice\" logon failed\r\n"},
    };
    // The session goes on in the authorization state.
    std::vector<mvtest::TimedReply> runs = mvtest::runLinesAtOnce(port_, cases, "NOOP");
    for (size_t i = 0; i < runs.size(); ++i) {
        EXPECT_EQ(std::string(cases[i].Reply) +
                      "-ERR unknown or invalid command in this state [NOOP]\r\n",
                  runs[i].Reply)
            << cases[i].Name;
        EXPECT_GE(runs[i].Ms, 1900u) << cases[i].Name;
    }
    std::vector<uint32_t> block = mvtest::counterBlock("Fetchgate");
    EXPECT_EQ(28u, block[0]);
    EXPECT_EQ(std::size(cases), block[3]);
}

// A SASL exchange the client gives up ("*") is no guess: answered before a
// NOOP sent after it could be held by a failure delay, and not counted.
TEST_F(Login, ACancelledExchangeIsNoFailedLogon) {
    startServer();
    Pop3Line client(port_);
    client.line();
    EXPECT_EQ("+ VXNlcm5hbWU6\r\n", client.command("AUTH LOGIN"));
    EXPECT_EQ("-ERR Authentication cancelled\r\n", client.command("*"));
    EXPECT_EQ("+OK main.test POP3 server signing off (mailbox empty)\r\n", client.command("QUIT"));
    EXPECT_EQ(0u, mvtest::counterBlock("Fetchgate")[3]);
}

// Guessers by the hundred at once, each PASS sent at the same moment: far
// more failures a second than one tick of the timer queue once took. Each is
// answered "-ERR" no sooner than the delay, none is reset, and each session
// goes on in the authorization state. Most guess names (no password hash to
// check, so the failures come as fast as the server can refuse them). The
// guessers come from many addresses, a few each, so that the log-on penalty
// of one address (tested in e2e) spaces none of them.
TEST_F(Login, ParallelGuessersAllWaitTheDelayNoneReset) {
    startServer();
    constexpr int kGuessers = 300;
    std::latch ready(kGuessers);
    std::vector<std::future<mvtest::TimedReply>> runs;
    for (int i = 0; i < kGuessers; ++i)
        runs.push_back(std::async(std::launch::async, [&, i] {
            std::string from = "127.0.1." + std::to_string(1 + i % 100);
            Pop3Line client(port_, from.c_str());
            std::string user = i % 10 == 0 ? "alice" : "nobody" + std::to_string(i);
            client.line();
            client.command("USER " + user);
            ready.arrive_and_wait();
            auto start = std::chrono::steady_clock::now();
            mvtest::TimedReply out;
            out.Reply = client.command("PASS guess-" + std::to_string(i));
            out.Ms = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                               std::chrono::steady_clock::now() - start)
                                               .count());
            out.Reply = out.Reply == "-ERR [AUTH] " + user + " logon failed\r\n" ? "" : out.Reply;
            out.Reply += client.command("NOOP");
            return out;
        }));
    const std::string expected = "-ERR unknown or invalid command in this state [NOOP]\r\n";
    size_t wrong = 0, early = 0;
    for (int i = 0; i < kGuessers; ++i) {
        mvtest::TimedReply run = runs[static_cast<size_t>(i)].get();
        if (run.Reply != expected && wrong++ == 0)
            ADD_FAILURE() << "guesser " << i << ": " << run.Reply;
        if (run.Ms < 1900 && early++ == 0)
            ADD_FAILURE() << "guesser " << i << " answered after " << run.Ms << " ms";
    }
    EXPECT_EQ(0u, wrong) << "of " << kGuessers;
    EXPECT_EQ(0u, early) << "of " << kGuessers;
}

TEST_F(Login, RealMailboxAliasReadsTheRealInbox) {
    createMailbox("alias", "alias pw");
    setMailboxText("alias", "RealMailbox", "alice");
    putMessage(inbox_, "B0000000001.MSG", kMessage);
    startServer();
    // The password is the real mailbox's, the names in the reply the login's.
    Pop3Line client(port_);
    EXPECT_EQ("+OK alias's mailbox has 1 message(s) (24 octets)\r\n",
              login(client, "alias", "pass word"));
}

TEST_F(Login, OneSessionPerMailboxAndTheLockSurvivesNoKill) {
    putMessage(inbox_, "B0000000001.MSG", kMessage);
    startServer();
    {
        Pop3Line first(port_);
        ASSERT_EQ("+OK alice's mailbox has 1 message(s) (24 octets)\r\n",
                  login(first, "alice", "pass word"));
        Pop3Line second(port_);
        EXPECT_EQ("-ERR mailbox in use\r\n", login(second, "alice", "pass word"));
        EXPECT_EQ("+OK main.test POP3 server signing off (1 messages left)\r\n",
                  first.command("QUIT"));
        ASSERT_TRUE(first.closedByPeer());
        // The refused session stays in the authorization state and gets in now.
        second.command("USER alice");
        EXPECT_EQ("+OK alice's mailbox has 1 message(s) (24 octets)\r\n",
                  second.command("PASS pass word"));
        second.command("QUIT");
        ASSERT_TRUE(second.closedByPeer());
    }
    {
        // Another process holds the INBOX. The server gives it back on its
        // lock keeper's thread, which may run only after the QUIT's close
        // reached this side: the lock is waited for, not tried once.
        HANDLE lock = nullptr;
        ASSERT_TRUE(LockDir(inbox_.c_str(), 20000, &lock));
        Pop3Line client(port_);
        std::string reply = login(client, "alice", "pass word");
        EXPECT_EQ(0u, reply.find("-ERR unable to lock alice's mailbox directory (")) << reply;
        UnlockDir(inbox_.c_str(), lock);
    }
    {
        Pop3Line client(port_);
        ASSERT_EQ("+OK alice's mailbox has 1 message(s) (24 octets)\r\n",
                  login(client, "alice", "pass word"));
        killServer();
    }
    startServer();
    // A lock that outlived the killed server would answer "unable to lock"
    // once the login's wait ran out; a clock bound here would only add noise
    // on a loaded machine.
    Pop3Line client(port_);
    EXPECT_EQ("+OK alice's mailbox has 1 message(s) (24 octets)\r\n",
              login(client, "alice", "pass word"));
}

TEST_F(Login, PipelinedCommandsAndOverlongLines) {
    startServer();
    Pop3Line client(port_);
    client.line();
    client.send("USER alice\r\nPASS pass word\r\nNOOP\r\n");
    EXPECT_EQ("+OK alice is welcome here\r\n", client.line());
    EXPECT_EQ("+OK alice's mailbox has 0 message(s) (0 octets)\r\n", client.line());
    EXPECT_EQ("+OK\r\n", client.line());
    // A line cut at 1,023 bytes gets one reply that still ends in CR LF, and
    // its tail is not read as a command.
    client.send(std::string(5000, 'A') + "\r\nSTAT\r\n");
    std::string reply = client.line();
    EXPECT_EQ(1024u, reply.size());
    EXPECT_EQ(0u, reply.find("-ERR unknown or invalid command in this state [AAAA"));
    EXPECT_EQ("\r\n", reply.substr(reply.size() - 2));
    EXPECT_EQ("+OK 0 0\r\n", client.line());
    // Binary and NUL bytes are a command like any other.
    client.send(std::string("\x01\xff\0junk\r\n", 9));
    EXPECT_EQ(0u, client.line().find("-ERR unknown or invalid command in this state ["));
    EXPECT_EQ("+OK 0 0\r\n", client.command("STAT"));
}

// Client mistakes that put a password where a command is expected, with every
// logging flag on: no log and no reply shows the password or its base64.
TEST_F(Login, NoSecretInAnyLogOrReplyAfterClientMistakes) {
    mvtest::enableEveryLoggingFlag();
    startServer();
    // Each case is one session's lines after the greeting, each answered
    // before the next is sent; every reply is printed.
    std::string replies = python(R"(
import base64, hashlib, socket, sys
port = int(sys.argv[1])
b64 = lambda t: base64.b64encode(t.encode()).decode()
cases = [
    ['USER alice', 'PASS pass word', 'QUIT'],
    ['USER alice', 'PASS Secret-Guess', 'QUIT'],
    ['USER alice Secret-Guess', 'QUIT'],
    ['USER alice', 'Secret-Guess', 'QUIT'],
    ['AUTH LOGIN ' + b64('alice'), b64('Secret-Guess'), 'QUIT'],
    ['AUTH PLAIN ' + b64('\0alice\0Secret-Guess'), b64('Secret-Guess'), 'QUIT'],
    ['AUTH LOGIN', b64('alice'), b64('Secret-Guess'), 'QUIT'],
    ['AUTH LOGIN', b64('alice'), b64('Secret-Guess') + ' ' + b64('Secret-Guess'), 'QUIT'],
    ['APOP alice APOPDIGEST', 'QUIT'],
]
for lines in cases:
    s = socket.create_connection(('127.0.0.1', port))
    f = s.makefile('rb')
    stamp = f.readline().decode().split()[-1]
    for line in lines:
        digest = hashlib.md5((stamp + 'Secret-Guess').encode()).hexdigest()
        s.sendall(line.replace('APOPDIGEST', digest).encode() + b'\r\n')
        print(f.readline().decode().rstrip('\r\n'))
    s.close()
print('digest', digest)
)",
                                 {std::to_string(port_)});
    stopServer();
    std::string logs = mvtest::readFilesStartingWith(root_->path() + "/LOGS", "");
    EXPECT_NE(std::string::npos, logs.find("PASS ***")) << logs;
    EXPECT_NE(std::string::npos, logs.find("USER alice ***")) << logs;
    EXPECT_NE(std::string::npos, logs.find("AUTH LOGIN ***")) << logs;
    EXPECT_NE(std::string::npos, logs.find("APOP alice ***")) << logs;
    std::string upperReplies = replies;
    for (char& c : upperReplies)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (const char* secret : {"pass word", "Secret-Guess", "U2VjcmV0LUd1ZXNz", "cGFzcyB3b3Jk",
                               "AGFsaWNlAFNlY3JldC1HdWVzcw"}) {
        EXPECT_EQ(std::string::npos, logs.find(secret)) << secret << "\n" << logs;
        std::string upper = secret;
        for (char& c : upper)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        EXPECT_EQ(std::string::npos, upperReplies.find(upper)) << secret << "\n" << replies;
    }
    EXPECT_EQ(std::string::npos, logs.find("unknown or invalid command in this state [")) << logs;
    // An APOP digest with the greeting's stamp is a password to guess offline.
    std::string digest = replies.substr(replies.rfind("digest ") + 7, 32);
    EXPECT_EQ(std::string::npos, logs.find(digest)) << digest << "\n" << logs;
}

TEST_F(Login, CounterBlockCountsConnectionsAndShowsNoneActiveAtTheEnd) {
    startServer(); // the start-up probe is one connection
    {
        Pop3Line a(port_), b(port_);
        login(a, "alice", "pass word");
        b.line();
        b.command("USER alice");
        b.command("PASS nope");
    }
    Pop3Line c(port_);
    c.line();
    c.command("QUIT");
    ASSERT_TRUE(c.closedByPeer());
    std::vector<uint32_t> block;
    for (int i = 0; i < 200; ++i) {
        block = mvtest::counterBlock("Fetchgate");
        if (block[2] == 0)
            break;
        usleep(20000);
    }
    EXPECT_EQ(28u, block[0]);
    EXPECT_EQ(4u, block[1]);
    EXPECT_EQ(0u, block[2]);
    EXPECT_EQ(1u, block[3]);
    // The block lives while the service does: a kill leaves it, the next stop removes it.
    std::string path = "/dev/shm" + SharedAreaObjectName("Fetchgate_COUNTER_BLOCK");
    struct stat st {};
    killServer();
    EXPECT_EQ(0, stat(path.c_str(), &st));
    startServer();
    stopServer();
    EXPECT_NE(0, stat(path.c_str(), &st)) << path;
}

// A command the server does not know (curl's CAPA) is the client's matter:
// it is logged with the session's dialogue, never in the error log, where a
// refused command the server knows still goes.
TEST_F(Login, UnknownCommandGoesWithTheDialogueNotTheErrors) {
    mvtest::enableEveryLoggingFlag();
    putMessage(inbox_, "B0000000001.MSG", kMessage);
    startServer();
    std::string out, err;
    EXPECT_EQ(mvtest::runProgram({"/usr/bin/curl", "-sS", "--max-time", "60",
                                  "pop3://127.0.0.1:" + std::to_string(port_) + "/1", "-u",
                                  "alice:pass word"},
                                 &out, &err),
              0)
        << err;
    EXPECT_NE(std::string::npos, out.find("body")) << out;
    Pop3Line client(port_);
    EXPECT_EQ(0u, login(client, "alice", "wrong").find("-ERR"));
    client.command("QUIT");
    stopServer();
    const std::string errors = mvtest::readFilesStartingWith(root_->path() + "/LOGS", "ERR");
    const std::string dialogue = mvtest::readFilesStartingWith(root_->path() + "/LOGS", "OPR");
    EXPECT_EQ(std::string::npos, errors.find("CAPA")) << errors;
    EXPECT_NE(std::string::npos, errors.find("POP command failed")) << errors;
    EXPECT_NE(std::string::npos,
              dialogue.find("-ERR unknown or invalid command in this state [CAPA]"))
        << dialogue;
}

} // namespace
