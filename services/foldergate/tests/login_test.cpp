// LOGIN and AUTHENTICATE end to end: real clients, refusals, the first login's index, logs.
#include "services/foldergate/tests/foldergate_fixture.h"

#include "cofferhub.h"
#include "platform/root.h"
#include "realmhub.h"
#include "services/framework/perf_counters.h"

namespace {

using fgtest::counterBlock;
using fgtest::ImapLine;
using fgtest::namesIn;

// Logs in through imaplib, curl and raw lines, then checks what each login leaves behind: the
// reply, the delay, the refusal counter, INBOX's index files and the logs. Mailboxes and settings
// are made in the test process through server_ and the registry, mostly before startServer, and
// the service then finds them on the shared root. Python scripts get the port as their argument
// and print statuses for the test to compare. SetUp makes alice without creating her INBOX, so a
// test can see what the first login adds.
class Login : public fgtest::MailboxTest {
  protected:
    void SetUp() override {
        MailboxTest::SetUp();
        createMailbox("alice", "pw");
    }
};

TEST_F(Login, RealClientsLogInAndTheFirstLoginMakesTheInboxIndex) {
    createMailbox("carol", "p w\"q\\");
    std::string inbox = inboxOf("alice");
    MvMakeDirs(inbox.c_str(), 0700);
    mvtest::writeFile(inbox + "/B0000000001.MSF", "Subject: old\r\n\r\nx\r\n");
    // With an age of 0 the .MSF just written is already old enough to be delivered at the first
    // login.
    mvtest::setDword(mvtest::productKey(), "RenameAge", 0);
    startServer();
    std::string out = python(R"(
import imaplib, sys
port = int(sys.argv[1])
def session():
    return imaplib.IMAP4('127.0.0.1', port)
c = session(); print(c.login('alice', 'pw')[0]); c.logout()
c = session(); print(c.login_cram_md5('alice', 'pw')[0]); c.logout()
c = session(); print(c.login('carol', 'p w"q\\')[0]); c.logout()
c = session(); c.literal = b'p w"q\\'; print(c._simple_command('LOGIN', '"carol"')[0]); c.logout()
)",
                             {std::to_string(port_)});
    EXPECT_EQ("OK\nOK\nOK\nOK\n", out);
    ImapLine client(port_);
    client.line();
    // Name and password both come as literals: the 5 bytes of alice are followed on the same line
    // by the next announcement, {2}, and each announcement gets its own go-ahead.
    EXPECT_EQ("+ okey go ahead\r\n", client.command("a LOGIN {5}"));
    EXPECT_EQ("+ okey go ahead\r\n", client.command("alice {2}"));
    EXPECT_EQ("a OK LOGIN completed\r\n", client.command("pw"));
    // Curl picks the login method itself in the first round and is held to one SASL mechanism in
    // each of the others. Its exit status 0 covers both the login and the NOOP.
    for (std::vector<std::string> options :
         {std::vector<std::string>{}, std::vector<std::string>{"--login-options", "AUTH=LOGIN"},
          std::vector<std::string>{"--login-options", "AUTH=CRAM-MD5"}}) {
        std::vector<std::string> argv = {"/usr/bin/curl",
                                         "-s",
                                         "-S",
                                         "--max-time",
                                         "20",
                                         "imap://alice:pw@127.0.0.1:" + std::to_string(port_) + "/",
                                         "-X",
                                         "NOOP"};
        argv.insert(argv.end(), options.begin(), options.end());
        std::string curlOut, curlErr;
        EXPECT_EQ(0, mvtest::runProgramWithin(argv, 60000, &curlOut, &curlErr)) << curlErr;
    }
    // The first login made INBOX's files and delivered the aged .MSF.
    EXPECT_EQ((std::vector<std::string>{"B0000000001.MSG", "folder.imp", "keyword.imp"}),
              namesIn(inbox));
    std::string index = mvtest::readFile(inbox + "/folder.imp");
    ASSERT_EQ(4096u, index.size());
    uint32_t words[8];
    std::memcpy(words, index.data(), sizeof words);
    EXPECT_EQ(5u, words[0]);
    EXPECT_EQ(348u, words[1]);
    EXPECT_EQ(60u, words[2]);
    // The message delivered at login is in the folder by now, but the index does not count it yet.
    EXPECT_EQ(0u, words[4]);  // MessageCount
    EXPECT_EQ(62u, words[5]); // Capacity
    EXPECT_EQ(words[7], words[6]);
    EXPECT_EQ(std::string(2048, '\0'), mvtest::readFile(inbox + "/keyword.imp"));
}

TEST_F(Login, RefusalsAnswerWithTheirTextsAfterTheDelayAndCount) {
    mvtest::createRefusingMailboxes(server_, "X0XXXXXX");
    startServer();
    // Lines are strings with a length, not char pointers, because one case holds a NUL: {9} covers
    // alice, the NUL and bob, and " pw" makes up the 12 bytes. Its reply names only alice, the
    // part before the NUL.
    struct Case {
        const char* Name;
        std::vector<std::string> Lines; // after the greeting; the last one's reply is checked
        const char* Reply;
        // Set for refusals that must be delayed and counted; a cancelled exchange and an unknown
        // mechanism are neither.
        bool Counted;
    } cases[] = {
        {"wrong password",
         {"a LOGIN alice wrong"},
         "a NO LOGIN alice username/password incorrect\r\n",
         true},
        {"unknown mailbox",
         {"a LOGIN nobody x"},
         "a NO LOGIN nobody username/password incorrect\r\n",
         true},
        {"unknown domain",
         {"a LOGIN alice@nowhere.test pw"},
         "a NO LOGIN alice@nowhere.test username/password incorrect\r\n",
         true},
        {"suspended domain",
         {"a LOGIN carol@susp.test pw"},
         "a NO LOGIN domain susp.test is suspended\r\n",
         true},
        {"access key",
         {"a LOGIN keyless pw"},
         "a NO LOGIN mailbox keyless IMAP4 access denied\r\n",
         true},
        {"RealMailbox loop",
         {"a LOGIN loop1 pw"},
         "a NO LOGIN loop1 username/password incorrect\r\n",
         true},
        {"SASL wrong password",
         {"a AUTHENTICATE LOGIN", "YWxpY2U=", "d3Jvbmc="},
         "a NO LOGIN authentication refused\r\n",
         true},
        {"SASL access key",
         {"a AUTHENTICATE LOGIN", "a2V5bGVzcw==", "cHc="},
         "a NO AUTHENTICATE LOGIN IMAP4 access denied\r\n",
         true},
        // Names that are not the mailbox's as written answer as unknown ones.
        {"trailing blank",
         {"a LOGIN \"alice \" pw"},
         "a NO LOGIN alice  username/password incorrect\r\n",
         true},
        {"stray quote",
         {"a LOGIN \"alice\\\"\" pw"},
         "a NO LOGIN alice\" username/password incorrect\r\n",
         true},
        {"NUL in a literal",
         {"a LOGIN {9}", std::string("alice\0bob pw", 12)},
         "a NO LOGIN alice username/password incorrect\r\n",
         true},
        {"SASL unknown name",
         {"a AUTHENTICATE LOGIN", "bm9ib2R5", "cHc="},
         "a NO LOGIN authentication refused\r\n",
         true},
        {"SASL name with NUL",
         {"a AUTHENTICATE LOGIN", "YWxpY2UAYm9i", "cHc="},
         "a NO LOGIN authentication refused\r\n",
         true},
        {"SASL cancelled",
         {"a AUTHENTICATE LOGIN", "*"},
         "a BAD AUTHENTICATE cancelled\r\n",
         false},
        {"unknown mechanism",
         {"a AUTHENTICATE FROB"},
         "a NO AUTHENTICATE FROB authentication not supported\r\n",
         false},
    };
    // The session stays in the not-authenticated state.
    std::vector<mvtest::TimedReply> runs = mvtest::runLinesAtOnce(port_, cases, "b NOOP");
    DWORD counted = 0;
    for (size_t i = 0; i < runs.size(); ++i) {
        // The NOOP sent after each refusal must be answered too, so a refusal may not end the
        // session.
        EXPECT_EQ(std::string(cases[i].Reply) + "b OK NOOP completed\r\n", runs[i].Reply)
            << cases[i].Name;
        if (cases[i].Counted) {
            // The limits leave a gap from 1500 to 1900 ms, so a delayed refusal and an immediate
            // one cannot be taken for each other.
            EXPECT_GE(runs[i].Ms, 1900u) << cases[i].Name;
            ++counted;
        } else {
            EXPECT_LT(runs[i].Ms, 1500u) << cases[i].Name;
        }
    }
    // Exact, not a minimum: the start-up probes never log in, so only the 13 counted cases may
    // have raised this word.
    EXPECT_EQ(counted, counterBlock()[3]);
}

// The spellings of a mailbox's name that log in: any case, "@" or "%" and
// the domain, the local part as one quoted string.
TEST_F(Login, TheMailboxNameLogsInInEachOfItsSpellings) {
    startServer();
    for (const char* name :
         {"ALICE", "alice@main.test", "Alice%MAIN.test", "\"\\\"alice\\\"@main.test\""}) {
        // The last spelling goes out as "\"alice\"@main.test": the outer quotes are IMAP's, the
        // escaped inner ones belong to the local part.
        ImapLine client(port_);
        EXPECT_EQ("", fgtest::login(client, name)) << name;
    }
}

TEST_F(Login, AnAliasReachesTheRealInboxAndConcurrentFirstLoginsMakeOneIndex) {
    // The alias has a password of its own, yet the script logs in with pw: it is the real
    // mailbox's password that counts.
    createMailbox("alias", "alias pw");
    mvtest::setMailboxText("alias", "RealMailbox", "alice");
    // No login has touched dave yet, so the script's 16 threads compete to make his INBOX files.
    createMailbox("dave", "pw");
    startServer();
    std::string out = python(R"(
import imaplib, sys, threading
port = int(sys.argv[1])
c = imaplib.IMAP4('127.0.0.1', port)
print(c.login('alias', 'pw')[0]); c.logout()
results = []
def run():
    c = imaplib.IMAP4('127.0.0.1', port)
    results.append(c.login('dave', 'pw')[0]); c.logout()
threads = [threading.Thread(target=run) for _ in range(16)]
for t in threads: t.start()
for t in threads: t.join()
print(results.count('OK'))
)",
                             {std::to_string(port_)});
    EXPECT_EQ("OK\n16\n", out);
    EXPECT_EQ((std::vector<std::string>{"folder.imp", "keyword.imp"}), namesIn(inboxOf("alice")));
    // A folder that does not exist also reads as an empty list, so this holds whether or not the
    // alias has an INBOX directory.
    EXPECT_EQ((std::vector<std::string>{}), namesIn(inboxOf("alias")));
    EXPECT_EQ((std::vector<std::string>{"folder.imp", "keyword.imp"}), namesIn(inboxOf("dave")));
}

TEST_F(Login, NoLogHoldsAPasswordOrItsBase64) {
    // Set before the start, so that both the protocol text and the authentication errors are
    // logged while passwords pass through.
    for (const char* flag :
         {"OperationProtocol", "OperationReceivedData", "OperationTransmittedData",
          "OperationNetworkConnection", "ErrorAuthentication", "ErrorGeneral"})
        setLoggingDword(flag, 1);
    startServer();
    // Each method is tried with a wrong password and then the right one, since refusals and
    // successes may be logged differently. The login errors are swallowed because only the logs
    // matter here.
    python(R"(
import base64, imaplib, sys
port = int(sys.argv[1])
for password in ('pass word', 'pw'):
    c = imaplib.IMAP4('127.0.0.1', port)
    try:
        c.login('alice', password)
    except imaplib.IMAP4.error:
        pass
    c.logout()
for password in ('Secret-Guess', 'pw'):
    c = imaplib.IMAP4('127.0.0.1', port)
    answers = iter([b'alice', password.encode()])
    try:
        c.authenticate('LOGIN', lambda challenge: next(answers))
    except imaplib.IMAP4.error:
        pass
    c.logout()
)",
           {std::to_string(port_)});
    stopServer();
    std::string logs = mvtest::readFilesStartingWith(root_->path() + "/LOGS", "");
    // Shows that the logins were logged, with the password masked; without this, empty logs would
    // pass the searches below.
    EXPECT_NE(std::string::npos, logs.find("LOGIN alice ****")) << logs;
    // The short password is looked for with its quotes, as imaplib sends it, because two bare
    // letters could turn up in other log text.
    for (const char* secret :
         {"pass word", "Secret-Guess", "U2MsqbT6AYi3URIy", "cGFzcyB3b3Jk", "\"pw\"", "cHc="})
        EXPECT_EQ(std::string::npos, logs.find(secret)) << secret << "\n" << logs;
}

// A session of a destroyed mailbox, selected or not, ends at its next command
// with BYE: it never reaches the mail of a mailbox made again under the name.
class DeletedMailbox : public fgtest::InboxTest {};

TEST_F(DeletedMailbox, ItsSessionsEndAndNeverReachTheNextOwnersMail) {
    mvtest::writeFile(inbox_ + "/B0000000001.MSG", "Subject: old\r\n\r\nold\r\n");
    startServer();
    // Both sessions log in before the mailbox is destroyed, but only one selects INBOX, so the
    // check is tested with and without an open folder.
    ImapLine selected(port_), authenticated(port_);
    ASSERT_EQ("", fgtest::login(selected));
    ASSERT_EQ("", fgtest::login(authenticated));
    selected.send("s SELECT INBOX\r\n");
    ASSERT_NE(std::string::npos, selected.until("s").find("* 1 EXISTS"));

    ASSERT_TRUE(DestroyMailbox(server_, "alice", nullptr, TRUE, DeletionReasonUtility));
    // Same name, password and folder path as before, so none of these tells an old session that
    // its mailbox is gone.
    createMailbox("alice", "pw");
    ASSERT_TRUE(MvMakeDirs(inbox_.c_str(), 0700));
    // The new INBOX also holds one message, so the old session's FETCH 1 would find this mail if
    // it were still served.
    mvtest::writeFile(inbox_ + "/B0000000002.MSG", "Subject: new\r\n\r\nnew owner\r\n");

    selected.send("f FETCH 1 BODY[]\r\n");
    EXPECT_EQ("* BYE mailbox deleted\r\n", selected.line());
    // An empty line means that nothing follows the BYE.
    EXPECT_EQ("", selected.line());
    authenticated.send("e SELECT INBOX\r\n");
    EXPECT_EQ("* BYE mailbox deleted\r\n", authenticated.line());
    EXPECT_EQ("", authenticated.line());

    // A new login must reach the new mailbox: only the sessions from before the deletion are
    // turned away.
    ImapLine owner(port_);
    ASSERT_EQ("", fgtest::login(owner));
    owner.send("s SELECT INBOX\r\n");
    std::string reply = owner.until("s");
    EXPECT_NE(std::string::npos, reply.find("* 1 EXISTS")) << reply;
    owner.send("f FETCH 1 BODY[TEXT]\r\n");
    EXPECT_NE(std::string::npos, owner.until("f").find("new owner"));
    // The new owner's message file must still be on disk after the old sessions have ended.
    EXPECT_EQ(0, access((inbox_ + "/B0000000002.MSG").c_str(), F_OK));
}

} // namespace
