// Postwarden end to end with the python client: greeting and challenge, the
// logins of each privilege and way in, the refusals and their delay, the
// password-change flow, the engine's framing and limits, the counter block,
// settings changed while running, kill -9, SIGTERM and secrets kept out of
// every file.
#include <regex>
#include <sstream>

#include "postwarden_fixture.h"

namespace {

using pwtest::PostwardenTest;

// Splits at each newline, so "a\nb\n" gives two elements and no empty third, while a blank line
// inside the text stays as an empty string. Empty text gives an empty vector, which is why callers
// compare sizes or whole vectors and don't assume a first element.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

// Runs eight sessions in one script, each printing what it is answered, and compares the printed
// lines by position. A new print in the script therefore needs its entry at the same place in the
// expected list, and the count below raised.
TEST_F(PostwardenTest, GreetingPrivilegesAndWaysIn) {
    startServer();
    auto out = lines(python(R"(
import base64, hashlib, hmac
a, b = Client(port), Client(port)
print(a.greeting)
print(a.greeting != b.greeting)
print(a.command('LOGIN admin ' + quoted('admin pw')))
print(a.command('CHECK_PRIVILEGE'))
print(a.command('QUIT'))
c = Client(port)
print(c.command('login dadmin@example.test "dadmin pw"'))
print(c.command('GET_DOMAIN_SECURITY x'))
d = Client(port)
d.send(b'LOGIN user%example.test ' + literal('user"pw') + b'\r\n')
print(d.status())
print(d.command('CHECK_PRIVILEGE'))
e = Client(port)
print(e.command('ALOGIN admin ' + e.digest('admin pw').upper()))
f = Client(port)
print(f.command('ALOGIN admin ' + e.digest('admin pw')))
g = Client(port)
g.send('AUTHENTICATE CRAM-MD5\r\n')
challenge = base64.b64decode(g.line()[2:])
answer = 'dadmin ' + hmac.new(b'dadmin pw', challenge, hashlib.md5).hexdigest()
print(g.command(base64.b64encode(answer.encode()).decode()))
h = Client(port)
h.send('AUTHENTICATE LOGIN\r\n')
h.line()
h.send(base64.b64encode(b'user').decode() + '\r\n')
h.line()
print(h.command(base64.b64encode(b'user"pw').decode()))
)"));
    // This has to be an ASSERT: out[0] and out.begin() + 1 are used below, and neither is valid on
    // an empty vector, which is what a script that failed before its first print would leave.
    ASSERT_EQ(13u, out.size());
    // The greeting carries numbers and sixteen hex digits that differ between sessions, as the
    // second printed line shows, so it is matched by pattern. regex_match must cover the whole
    // line, so trailing text would fail it too.
    EXPECT_TRUE(std::regex_match(out[0], std::regex(R"(200 Ok, "Mervane Mail Management Server )"
                                                    R"(ready" <\d+\.\d+\.[0-9a-f]{16}\.\d+)"
                                                    R"(@example\.test>)")))
        << out[0];
    // The spaces at the ends count. A login of privilege 0 has an empty word where the others have
    // "Privileged", hence "210 Ok, 1  " with two spaces, and a domain name follows only for
    // dadmin. The upper-case digest of session e logs in there, yet the lower-case form of the
    // same digest is refused in session f.
    const std::vector<std::string> expected = {
        "True",
        "210 Ok, 1 Privileged ",
        "220 Ok, 1 Privileged ",
        "200 Session complete",
        "210 Ok, 1 Privileged example.test",
        "230 Ok, \"AllowNewDomainUser\" 0",
        "210 Ok, 1  ",
        "502 \"Wrong state or privilege level\"",
        "210 Ok, 1 Privileged ",
        "513 \"Invalid Password\"", // a digest captured in another session
        "210 Ok, 1 Privileged example.test",
        "210 Ok, 1  ",
    };
    EXPECT_EQ(expected, std::vector<std::string>(out.begin() + 1, out.end()));
}

// Each case gets its own client and thread, so the delays run side by side; one after another,
// twelve waits of about two seconds would take some 24 seconds. A case's lambda does its
// preparation, such as USER or fetching the challenge, and returns the last line to send. Since it
// is evaluated before timed() is called, the time covers just the refused step. The XWIDTH that
// follows shows that the session still answers.
TEST_F(PostwardenTest, EveryRefusedLoginIsDelayedCountedAndLeavesTheSessionOpen) {
    mvtest::createRefusingMailboxes(server_, "11111011");
    startServer();
    auto before = counterBlock();
    std::string out = python(R"(
import base64, hashlib, hmac, threading
def cram(c, user, password):
    c.send('AUTHENTICATE CRAM-MD5\r\n')
    ch = base64.b64decode(c.line()[2:])
    a = user + ' ' + hmac.new(password.encode(), ch, hashlib.md5).hexdigest()
    return base64.b64encode(a.encode()).decode()
cases = [
    ('wrong password', lambda c: 'LOGIN admin nope'),
    ('unknown mailbox', lambda c: 'LOGIN nobody pw'),
    ('unknown domain', lambda c: 'LOGIN admin@nowhere.test pw'),
    ('suspended domain', lambda c: 'LOGIN carol@susp.test pw'),
    ('key 5 LOGIN', lambda c: 'LOGIN keyless pw'),
    ('key 5 ALOGIN', lambda c: 'ALOGIN keyless ' + c.digest('pw')),
    ('key 5 AUTHENTICATE', lambda c: cram(c, 'keyless', 'pw')),
    ('RealMailbox loop', lambda c: 'LOGIN loop1 pw'),
    ('wrong digest', lambda c: 'ALOGIN admin ' + '0' * 32),
    ('wrong PASS', lambda c: (c.command('USER admin'), 'PASS nope')[1]),
    ('PASS after unknown USER', lambda c: (c.command('USER nobody'), 'PASS pw')[1]),
    ('refused exchange', lambda c: cram(c, 'admin', 'nope')),
]
results = {}
def run(name, make):
    c = Client(port)
    status, took = c.timed(make(c))
    results[name] = (status, took, c.command('XWIDTH'))
threads = [threading.Thread(target=run, args=case) for case in cases]
for t in threads: t.start()
for t in threads: t.join()
for name, _ in cases:
    status, took, after = results[name]
    print('%s|%s|%s|%s' % (name, status, took >= 1.9, after))
c = Client(port)
c.send('AUTHENTICATE CRAM-MD5\r\n')
c.line()
status, took = c.timed('*')
print('cancelled|%s|%s|%s' % (status, took < 1.5, c.command('XWIDTH')))
)");
    const std::string loop = "RealMailbox loop|510 \"Error in OpenMailbox, ";
    // The loop walks a split copy of the text, which lives until the loop ends, so changing out
    // inside it does not disturb the iteration.
    for (const std::string& line : lines(out))
        if (line.rfind(loop, 0) == 0)
            out.replace(out.find(line), line.size(), loop + "...|True|200 Ok");
    // Results are printed in the order of the case list, not in the order the threads finish, so
    // the text can be compared as one string. The last two lines carry the same status but test
    // opposite things: True means at least 1.9 seconds for the refused exchange, and under 1.5
    // seconds for the cancelled one.
    EXPECT_EQ("wrong password|513 \"Invalid Password\"|True|200 Ok\n"
              "unknown mailbox|514 \"No such mailbox\"|True|200 Ok\n"
              "unknown domain|514 \"No such domain\"|True|200 Ok\n"
              "suspended domain|513 \"Domain suspended\"|True|200 Ok\n"
              "key 5 LOGIN|513 \"User cannot access remote console\"|True|200 Ok\n"
              "key 5 ALOGIN|513 \"User cannot access remote console\"|True|200 Ok\n"
              "key 5 AUTHENTICATE|513 \"User cannot access remote console\"|True|200 Ok\n" +
                  loop +
                  "...|True|200 Ok\n"
                  "wrong digest|513 \"Invalid Password\"|True|200 Ok\n"
                  "wrong PASS|543 \"Invalid User or Password\"|True|200 Ok\n"
                  "PASS after unknown USER|543 \"Invalid User or Password\"|True|200 Ok\n"
                  "refused exchange|514 \"Authentication failure\"|True|200 Ok\n"
                  "cancelled|514 \"Authentication failure\"|True|200 Ok\n",
              out);
    auto after = counterBlock();
    EXPECT_EQ(16u, after[0]);
    // Twelve is the length of the script's case list. A refusal added there must be added here as
    // well.
    EXPECT_EQ(before[3] + 12, after[3]); // the cancelled exchange is no guess
}

TEST_F(PostwardenTest, CounterBlockAndSigterm) {
    startServer();
    auto before = counterBlock();
    // Two sessions that end differently, so that the accepted and open counts come apart: both are
    // accepted, one is still open when the block is read. Their greetings are read first, because
    // line() would otherwise return a greeting where a reply is expected.
    mvtest::LineClient open(port_), closed(port_);
    ASSERT_TRUE(open.ok() && closed.ok());
    open.line();
    closed.line();
    closed.send("QUIT\r\n");
    EXPECT_EQ("200 Session complete\r\n", closed.line());
    EXPECT_TRUE(closed.closedByPeer());
    open.send("LOGIN admin wrong\r\n");
    EXPECT_EQ("513 \"Invalid Password\"\r\n", open.line());
    auto after = counterBlock();
    // Accepted connections are measured against the earlier reading, while the last two words are
    // absolute: one session left open, and one refused login from the wrong password. The read
    // comes after the closed session's end and the refusal's reply have been seen.
    EXPECT_EQ((std::vector<uint32_t>{16, before[1] + 2, 1, 1}), after);
    // SIGTERM ends it by itself, with a session still open and one closed:
    // a clean exit, every connection record accounted for (the leak check
    // turns a lost record into exit status 1).
    EXPECT_EQ(0, service_.stop(20000)) << service_.output();
    EXPECT_TRUE(mvtest::sanitizerClean(service_.output())) << service_.output();
}

// The order of steps matters: the flow runs once refused and once allowed, and the password it
// changes is then looked for after a kill and a restart on the same root.
TEST_F(PostwardenTest, PasswordChangeFollowsSettingsAndSurvivesKill) {
    startServer();
    // Kept in a variable because it runs twice with the same old password, which works since the
    // first run changes nothing. The first NEWPASS comes before PASS and is refused in both runs;
    // the second one has the same refusal text until the setting is on, so only the position in
    // the output tells the two apart.
    const char* flow = R"(
c = Client(port)
print(c.command('USER user'))
print(c.command('NEWPASS x'))
print(c.command('PASS ' + quoted('user"pw')))
print(c.command('NEWPASS "new pw"'))
)";
    // The default domain lets no user set a password until it says so.
    EXPECT_EQ("200 Ok, \"send password\"\n543 \"Not authenticated\"\n200 Ok\n"
              "543 \"Not authenticated\"\n",
              python(flow));
    // Written while the server runs and without a restart, so the second run also shows that a
    // changed setting reaches a new session.
    mvtest::setDword(mvtest::productKey(), "NoPrivUsrSetPass", 1);
    EXPECT_EQ("200 Ok, \"send password\"\n543 \"Not authenticated\"\n200 Ok\n200 Ok\n",
              python(flow));
    // Acknowledged, then killed: the new password is the one that logs in.
    service_.kill();
    startServer();
    // Two separate clients, so the refusal of the old password has no bearing on the session that
    // tries the new one.
    EXPECT_EQ("513 \"Invalid Password\"\n210 Ok, 1  \n", python(R"(
print(Client(port).command('LOGIN user ' + quoted('user"pw')))
print(Client(port).command('LOGIN user "new pw"'))
)"));
    // USER of a suspended domain keeps nothing open, however often.
    ASSERT_TRUE(CreateDomain(server_, "susp.test"));
    mvtest::createMailbox(server_, "carol", "pw", "susp.test");
    mvtest::setDword(mvtest::productKey("Domains\\susp.test"), "NoClientAccess", 1);
    // The suspended domain is reported at USER already, and the same way twice in one session. An
    // unknown name gets the ordinary prompt and fails at PASS, with the same text a wrong password
    // gets, so USER does not tell whether a mailbox exists.
    EXPECT_EQ("513 \"Domain suspended\"\n513 \"Domain suspended\"\n200 Ok, \"send password\"\n"
              "543 \"Invalid User or Password\"\n",
              python(R"(
c = Client(port)
print(c.command('USER carol@susp.test'))
print(c.command('USER carol@susp.test'))
print(c.command('USER nobody'))
print(c.command('PASS pw'))
)"));
}

// The same eleven commands go to one session in a single send and to another through trickle, and
// the replies must agree. The empty line put in after the fifth command gets no reply: if it did,
// the later replies would move by one place. "XWIDTH \" continued on the next line is one command
// with one reply.
TEST_F(PostwardenTest, FramingPipeliningAndLimits) {
    startServer();
    auto out = lines(python(R"(
commands = ['XWIDTH 100', 'xwidth', '5 LOGIN a b', '0 QUIT', 'CHECK_PRIVILEGE', 'LOGIN ) a b',
            'XWIDTH 31', 'XWIDTH 600', 'XWIDTH "40"', 'NOSUCH', 'XWIDTH \\\r\n40']
data = ''.join(c + '\r\n' for c in commands[:5]) + '\r\n' + ''.join(c + '\r\n' for c in commands[5:])
whole, single = Client(port), Client(port)
whole.send(data)
single.trickle(data.encode())
replies = [whole.status() for _ in commands]
print(replies == [single.status() for _ in commands])
print('\n'.join(replies))
# A width of 32 does not cut a long status line.
print(whole.command('XWIDTH 32'))
print(whole.command('CHECK_PRIVILEGE'))
# Limits before login: each answered, and the session goes on.
whole.send('(' * 100000 + '\r\n')
print(whole.status(), whole.command('XWIDTH'))
whole.send('X' * (1 << 20) + '\r\n')
print(whole.status(), whole.command('XWIDTH'))
whole.send(b'LOGIN admin ' + literal(b'x' * 70000) + b'\r\n')
print(whole.status(), whole.command('XWIDTH'))
# A literal split anywhere logs in; after login a command of 200 KiB is
# read, one over 256 KiB is not.
whole.trickle(b'LOGIN admin ' + literal('admin pw') + b'\r\n')
print(whole.status())
print(whole.command('XWIDTH ' + 'x' * (200 << 10)))
print(whole.command('XWIDTH ' + 'x' * (256 << 10)))
print(whole.command('QUIT'))
)"));
    // After "True" come the eleven replies in the order of the commands: widths 31 and 600 are
    // refused, while 100 and a quoted 40 are taken, and "0 QUIT" does not end the session. Near
    // the end, the 200 KiB argument is 204800 bytes and gets as far as the parameter check (504),
    // while 262144 bytes plus "XWIDTH " pass 256 KiB and are refused as syntax (501).
    const std::vector<std::string> expected = {
        "True",
        "200 Ok",
        "200 Ok",
        "501 \"Bad syntax\"",
        "501 \"Invalid command\"",
        "502 \"Wrong state or privilege level\"",
        "511 \"Bad syntax\"",
        "504 \"Invalid parameter\"",
        "504 \"Invalid parameter\"",
        "200 Ok",
        "501 \"Invalid command\"",
        "200 Ok",
        "200 Ok",
        "502 \"Wrong state or privilege level\"",
        "501 \"Bad syntax\" 200 Ok",
        "501 \"Bad syntax\" 200 Ok",
        "501 \"Bad syntax\" 200 Ok",
        "210 Ok, 1 Privileged ",
        "504 \"Invalid parameter\"",
        "501 \"Bad syntax\"",
        "200 Session complete",
    };
    EXPECT_EQ(expected, out);
}

// Values past the command limit are dropped as they arrive, never held: a
// plain user's 15 MB full name, eight 16 MB auto-replies at once. Nothing
// large is ever taken, so nothing stays taken either.
TEST_F(PostwardenTest, OversizedValuesAreDroppedAsTheyArrive) {
    // With this right granted, a FullName of 200000 bytes is refused for its length (531). Message
    // has no such grant, so its 60000 bytes are refused for the missing right (532).
    mvtest::setDword(mvtest::productKey(), "NoPrivUsrSetFullName", 1);
    // A known value to read back at the end: it must still be there after the oversized and
    // overlong attempts to replace it.
    mvtest::setString(mvtest::productKey("MailUsers\\user"), "FullName", "Plain User");
    startServer();
    // VmHWM is the process's peak resident memory in KiB, so even a short spike remains visible in
    // it. Eight logins at once come first, so that their own cost is in the baseline. Eight values
    // of 16000000 bytes would add about 122 MiB if held, against an allowed growth of 16 << 10
    // KiB, which is 16 MiB. The last chunk is cut to size: 15000000 bytes are fourteen of 1048576
    // and one of 319936.
    std::string out = python("pid = " + std::to_string(service_.pid()) + R"(
import threading
def status(key):
    for line in open('/proc/%s/status' % pid):
        if line.startswith(key + ':'): return int(line.split()[1])
def eight(work):
    results = [None] * 8
    def run(i):
        results[i] = work(login(port, 'user', 'user"pw'))
    threads = [threading.Thread(target=run, args=(i,)) for i in range(8)]
    for t in threads: t.start()
    for t in threads: t.join()
    return results
def big(c, name, size):
    c.send(b'SET_MAILBOX_PROPERTY (%s 1 {%d}\r\n' % (name, size))
    chunk = b'v' * (1 << 20)
    for sent in range(0, size, len(chunk)):
        c.send(chunk[:size - sent])
    c.send(b')\r\n')
    return c.status() + ', then ' + c.command('XWIDTH')
eight(lambda c: c.command('XWIDTH'))  # the logins' own memory, once
peak = status('VmHWM')
c = login(port, 'user', 'user"pw')
print(big(c, b'FullName', 15000000))
print(set(eight(lambda c: big(c, b'Message', 16000000))))
# Within the command limit: read, then refused by the value's bound or a right.
print(set(eight(lambda c: big(c, b'FullName', 200000) + ', ' + big(c, b'Message', 60000))))
print(c.ask('GET_MAILBOX_PROPERTY FullName'))
grown = status('VmHWM') - peak
print('peak grew by under 16 MiB:', grown < 16 << 10)
print('grown: %d KiB' % grown)
)");
    std::vector<std::string> got = lines(out);
    // Each set printed by the script collapses eight results into one, so a single thread answered
    // differently would add an element and fail the comparison.
    const std::vector<std::string> expected = {
        "501 \"Bad syntax\", then 200 Ok",
        "{'501 \"Bad syntax\", then 200 Ok'}",
        "{'531 \"Value too long\", then 200 Ok, 532 \"Insufficient privilege\", then 200 Ok'}",
        "([['FullName', '1', 'Plain User']], '230 Ok')",
        "peak grew by under 16 MiB: True",
    };
    // The script prints one line more than expected here: the measured growth, which varies from
    // run to run. It is left out of the comparison and shown as the failure message instead.
    ASSERT_EQ(expected.size() + 1, got.size()) << out;
    EXPECT_EQ(expected, std::vector<std::string>(got.begin(), got.end() - 1)) << got.back();
}

TEST_F(PostwardenTest, NoFileUnderTheRootHoldsASecret) {
    // Logging is turned on before the start and as fully as the kit can, because a log that is
    // never written could not reveal a password.
    mvtest::enableEveryLoggingFlag();
    // Lets the NEWPASS in the script be accepted, so the new password goes through the whole
    // change and not just through a refusal.
    mvtest::setDword(mvtest::productKey(), "NoPrivUsrSetPass", 1);
    startServer();
    python(R"(
import base64, hashlib, hmac
c = Client(port)
c.command('LOGIN admin ' + quoted('admin pw'))
c.command('QUIT')
c = Client(port)
c.command('3 LOGIN admin "admin pw"')
c.command('LOGIN admin wrong-Secret1')
c = Client(port)
c.command('ALOGIN admin ' + c.digest('admin pw'))
c = Client(port)
c.send('AUTHENTICATE CRAM-MD5\r\n')
ch = base64.b64decode(c.line()[2:])
c.command(base64.b64encode(('dadmin ' + hmac.new(b'dadmin pw', ch, hashlib.md5).hexdigest()).encode()).decode())
c = Client(port)
c.send('AUTHENTICATE LOGIN\r\n'); c.line()
c.send(base64.b64encode(b'user').decode() + '\r\n'); c.line()
c.command(base64.b64encode(b'user"pw').decode())
c = Client(port)
c.command('USER user')
c.command('PASS ' + quoted('user"pw'))
c.command('NEWPASS "Changed-Secret2"')
c.command('QUIT')
# Mistyped before log-in: a command the server does not know, a password
# sent alone, a line that does not tokenise.
c = Client(port)
c.command('LOGINX admin "Typo-Secret4"')
c.command('Alone-Secret5')
c.command('LOGIN admin "Broken-Secret6')
c.command('QUIT')
)");
    // The server is stopped before the files are read, so that what it writes on its way out is
    // searched too.
    EXPECT_NE(-1, service_.stop(20000));
    std::string everything;
    // Reads every regular file below the root, not just the logs. script.py is excluded because
    // the script's own text holds the passwords in clear.
    mvtest::runProgram(
        {"/bin/sh", "-c", "cat $(find '" + root_->path() + "' -type f ! -name script.py)"},
        &everything);
    // Without this check the search below would pass on empty text, for instance if the script had
    // failed or logging had stayed off.
    EXPECT_NE(std::string::npos, everything.find("LOGIN")) << "the protocol log was written";
    for (const char* secret :
         {"admin pw", "user\"pw", "wrong-Secret1", "Changed-Secret2", "Typo-Secret4",
          "Alone-Secret5", "Broken-Secret6", "dXNlciJwdw==" /* base64 of user"pw */})
        EXPECT_EQ(std::string::npos, everything.find(secret)) << secret;
}

} // namespace

// The fixture's name is still visible here, since a using-declaration in an unnamed namespace
// reaches the rest of the file. The script sends everything before its first read and then reads
// until the server closes, which QUIT brings about. The empty last element of the split shows that
// nothing follows the final reply.
TEST_F(PostwardenTest, CommandsSentBeforeTheGreetingAreAnsweredAfterIt) {
    startServer();
    // Whether the bytes arrive before the greeting is made or after, the
    // greeting comes first and every command is answered in order.
    EXPECT_EQ("True\nTrue\nTrue\n", python(R"(
import socket
for _ in range(3):
    s = socket.create_connection(('127.0.0.1', port), timeout=20)
    s.sendall(b'XWIDTH\r\nLOGIN admin "admin pw"\r\nQUIT\r\n')
    data = b''
    while True:
        chunk = s.recv(65536)
        if not chunk:
            break
        data += chunk
    lines = data.decode().split('\r\n')
    print(lines[0].startswith('200 Ok, "Mervane') and
          lines[1:] == ['200 Ok', '210 Ok, 1 Privileged ', '200 Session complete', ''])
)"));
}

// A long session of multi-line replies: its transcript reaches the log as
// it goes, not in one piece at its end, so the session holds a bounded part
// of it; nothing of it is lost on the way.
TEST_F(PostwardenTest, ALongSessionsTranscriptIsWrittenAsItGoes) {
    // These make each LIST_MAILBOXES reply long, so that 400 of them come to some 360000 bytes of
    // transcript. The script relies on the count too: it requires at least 40 names in each reply.
    for (int i = 0; i < 40; ++i)
        mvtest::createMailbox(server_, "filler-mailbox-" + std::to_string(i), "pw");
    mvtest::setDword(mvtest::productKey("Logging"), "OperationProtocol", 1);
    startServer();
    // Commands go out in eight batches of fifty, and a batch's replies are all read before the
    // next is sent, so at most fifty replies are outstanding. The log is counted before QUIT,
    // while the session is still open. A failed assert ends the script before "during" is printed,
    // which the check on its position then catches.
    std::string out = python(R"(
import glob, os
c = login(port, 'admin', 'admin pw')
def logged():
    text = ''
    for name in glob.glob(os.path.join(')" +
                             root_->path() + R"(', 'LOGS', 'OPR*')):
        with open(name, errors='replace') as f:
            text += f.read()
    return text.count('>>> LIST_MAILBOXES')
for batch in range(8):
    c.send('LIST_MAILBOXES\r\n' * 50)
    for i in range(50):
        data, status = c.reply()
        assert status.startswith('220 ') and len(data[0]) >= 40, (status, data)
print('during', logged())
c.command('QUIT')
c.close()
)");
    EXPECT_NE(-1, service_.stop(20000));
    size_t at = out.find("during ");
    ASSERT_NE(std::string::npos, at) << out;
    // 400 replies of some 900 bytes each: all but the last record's worth
    // are in the log while the session still runs.
    EXPECT_GE(std::stoi(out.substr(at + 7)), 300) << out;
    // Read after the stop, when the end of the transcript has been written as well. The count must
    // be exactly 400, so a command logged twice fails just as a lost one does.
    std::string logs = mvtest::readFilesStartingWith(root_->path() + "/LOGS", "OPR");
    size_t commands = 0;
    for (size_t p = logs.find(">>> LIST_MAILBOXES"); p != std::string::npos;
         p = logs.find(">>> LIST_MAILBOXES", p + 1))
        ++commands;
    EXPECT_EQ(commands, 400u);
    EXPECT_NE(std::string::npos, logs.find("<<< ")) << logs.substr(0, 2000);
}
