// Pullpost run as a program: a scripted POP3 server on one side, a private
// Intakegate on the other; what reaches the spool and what stays on the server.
#include <algorithm>
#include <chrono>
#include <dirent.h>
#include <functional>
#include <map>
#include <fcntl.h>
#include <memory>
#include <random>
#include <set>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "basekit.h"
#include "mervane.h"
#include "platform/registry.h"
#include "platform/root.h"
#include "testkit/child_process.h"
#include "testkit/service_process.h"
#include "testkit/small_disk.h"
#include "testkit/testkit.h"

namespace {

const std::string kIntakegateKey = MV_SERVICES_KEY "\\Intakegate\\Parameters";

// The files in a folder.
size_t countFiles(const std::string& folder) {
    size_t count = 0;
    if (DIR* d = opendir(folder.c_str())) {
        while (dirent* e = readdir(d))
            count += e->d_name[0] != '.';
        closedir(d);
    }
    return count;
}

// The record files in the record folder (the mailboxes' lock files stay).
size_t countRecords(const std::string& folder) {
    size_t count = 0;
    if (DIR* d = opendir(folder.c_str())) {
        while (dirent* e = readdir(d)) {
            std::string name = e->d_name;
            count += name[0] != '.' && name.find(".lock") == std::string::npos;
        }
        closedir(d);
    }
    return count;
}

// Pullpost started with the password on a pipe as its standard input and its
// standard error in errPath; answers its process id.
pid_t spawnPullpost(const std::vector<std::string>& args, const std::string& errPath,
                    const std::vector<std::string>& wrapper = {}) {
    std::vector<std::string> all = wrapper;
    all.push_back(mvtest::binDir() + "/Pullpost");
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : all)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    int fds[2];
    EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
    EXPECT_EQ(write(fds[1], "pw 1\n", 5), 5);
    close(fds[1]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0600);
    pid_t pid = -1;
    EXPECT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[0]);
    return pid;
}

// Runs the program after it with its exit status, and writes its peak
// resident memory (KiB) into the file named first. A child spawned straight
// from the test would be charged the test's own peak (the spawn shares its
// memory until exec), so a small interpreter stands between.
const std::vector<std::string> kMeasured = {
    "/usr/bin/python3", "-c",
    "import resource, subprocess, sys\n"
    "code = subprocess.run(sys.argv[2:]).returncode\n"
    "open(sys.argv[1], 'w').write(str(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss))\n"
    "sys.exit(code if code >= 0 else 128 - code)\n"};

// A run's exit status, or -1 when it did not end within limitMs (it is then
// killed).
int waitBounded(pid_t pid, int limitMs) {
    for (int waited = 0; waited <= limitMs; waited += 20) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        usleep(20000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -1;
}

// The spool's messages: each .MSG text with its .RCP text.
struct Spooled {
    std::string message, recipients;
};

class Pullpost : public ::testing::Test {
  protected:
    std::unique_ptr<mvtest::TempRoot> root;
    std::unique_ptr<mvtest::PluginFolder> plugins;
    mvtest::ServiceProcess intakegate;
    std::unique_ptr<mvtest::ChildProcess> pop3;
    std::string maildrop, tmp;
    int pop3Port = 0, smtpPort = 0;
    std::string popUser = "u";

    void SetUp() override {
        root = std::make_unique<mvtest::TempRoot>();
        plugins = std::make_unique<mvtest::PluginFolder>(
            std::vector<std::string>{"Cofferplug0", "Rosterplug2", "Rosterplug4"});
        mvtest::seedServer({"Outbearer\\Parameters", "Intakegate\\Parameters"}, "example.test");
        mvtest::setString(mvtest::productKey(), "MailSpoolDir", root->path() + "/SPOOL");
        for (const char* user : {"alice", "bob"}) {
            std::string out;
            ASSERT_EQ(0, mvtest::runProgramWithin(
                             {mvtest::binDir() + "/mailbox", "-create", user, "0"}, 120000, &out))
                << out;
        }
        smtpPort = mvtest::freePort();
        int smtp = smtpPort;
        mvtest::setDword(kIntakegateKey, "PortNo", static_cast<DWORD>(smtp));
        maildrop = root->path() + "/maildrop";
        tmp = root->path() + "/tmp";
        ASSERT_EQ(0, mkdir(maildrop.c_str(), 0700));
        ASSERT_EQ(0, mkdir(tmp.c_str(), 0700));
        setenv("ASAN_OPTIONS", "detect_leaks=0:abort_on_error=0", 1);
        startIntakegate(smtp);
    }

    // Starts the receiver on port and waits for its greeting.
    void startIntakegate(int port) {
        MvRegCloseHives();
        ASSERT_TRUE(
            intakegate.start(mvtest::binDir() + "/Intakegate", root->path() + "/intakegate.out"));
        for (int i = 0; i < 1200 && !intakegate.waitExit(0); ++i) {
            mvtest::LineClient probe(port);
            if (probe.ok() && probe.line().rfind("220", 0) == 0)
                return;
            usleep(50000);
        }
        FAIL() << "Intakegate did not answer: " << intakegate.output();
    }

    void TearDown() override {
        pop3.reset();
        intakegate.kill();
        mvtest::killProcessesOfRoot(root->path());
        MvRegCloseHives();
        plugins.reset();
        root.reset();
    }

    void startPop3(std::vector<std::string> extra = {}) {
        std::vector<std::string> argv{"/usr/bin/python3", POP3_SCRIPT, "--dir",      maildrop,
                                      "--user",           "u",         "--password", "pw 1"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        pop3 = std::make_unique<mvtest::ChildProcess>(argv);
        pop3Port = std::stoi(pop3->readLine());
    }

    // A scripted receiver in Intakegate's place, its RCPT replies in turn
    // ("" its default), appending what it hears to transcript.
    std::unique_ptr<mvtest::ChildProcess> startPeer(const std::string& transcript,
                                                    const std::string& replies) {
        std::vector<std::string> argv{"/usr/bin/python3", SMTP_PEER, transcript};
        if (!replies.empty())
            argv.push_back(replies);
        auto peer = std::make_unique<mvtest::ChildProcess>(argv);
        std::string port = peer->readLine();
        EXPECT_EQ(port.rfind("PORT ", 0), 0u) << port;
        if (port.rfind("PORT ", 0) == 0)
            mvtest::setDword(kIntakegateKey, "PortNo",
                             static_cast<DWORD>(std::stoi(port.substr(5))));
        return peer;
    }

    void addMessage(const std::string& name, const std::string& text) {
        mvtest::writeFile(maildrop + "/" + name, text);
    }

    size_t remaining() { return countFiles(maildrop); }

    // Runs Pullpost with the password on standard input.
    int pullpost(std::vector<std::string> args, std::string* err = nullptr) {
        std::string script = "printf 'pw 1\\n' | TMPDIR=" + tmp + " " + mvtest::binDir() +
                             "/Pullpost -h 127.0.0.1:" + std::to_string(pop3Port) + " -u " +
                             popUser + " -p -";
        for (const std::string& a : args)
            script += " '" + a + "'";
        std::string out;
        return mvtest::runProgramWithin({"/bin/sh", "-c", script}, 300000, &out, err);
    }

    std::vector<Spooled> spooled() {
        std::vector<Spooled> all;
        std::string incoming = root->path() + "/SPOOL/incoming";
        std::set<std::string> names;
        if (DIR* d = opendir(incoming.c_str())) {
            while (dirent* e = readdir(d)) {
                std::string n = e->d_name;
                if (n.size() > 4 && n.substr(n.size() - 4) == ".RCP")
                    names.insert(n.substr(0, n.size() - 4));
            }
            closedir(d);
        }
        for (const std::string& n : names)
            all.push_back({mvtest::readFile(incoming + "/" + n + ".MSG"),
                           mvtest::readFile(incoming + "/" + n + ".RCP")});
        return all;
    }

    // The spooled message whose text holds marker; fails when not exactly one.
    Spooled only(const std::string& marker) {
        std::vector<Spooled> found;
        for (const Spooled& s : spooled())
            if (s.message.find(marker) != std::string::npos)
                found.push_back(s);
        EXPECT_EQ(found.size(), 1u) << marker;
        return found.empty() ? Spooled{} : found[0];
    }
};

TEST_F(Pullpost, RecipientsFromTheHeaderAndNoticesForTheRest) {
    std::string longLine(200 * 1024, 'x');
    addMessage("1", "Return-Path: <sender@remote.test>\r\nTo: bob@example.test,\r\n"
                    " stranger@elsewhere.test\r\nCc: Alice <alice@example.test>\r\n"
                    "Subject: one\r\n\r\nfirst\r\n.dot line\r\nbare\nline\n" +
                        longLine + "\r\nend\r\n");
    addMessage("2", "Received: from a by b\r\n for <alice@example.test>; date\r\n"
                    "Received: from c by d for <bob@example.test>; date\r\n"
                    "To: nobody@elsewhere.test\r\nSubject: two\r\n\r\nsecond\r\n");
    addMessage("3", "Return-Path: <sender@remote.test>\r\nTo: nobody@elsewhere.test\r\n"
                    "Subject: three\r\n\r\nthird\r\n" +
                        std::string(8000, 't') + "\r\n");
    addMessage("4", "Return-Path: <>\r\nTo: nobody@elsewhere.test\r\nSubject: four\r\n\r\n4th\r\n");
    addMessage("5", "Return-Path: <list@remote.test>\r\nList-Id: <l.remote.test>\r\n"
                    "To: nobody@elsewhere.test\r\nSubject: five\r\n\r\nfifth\r\n");
    startPop3();
    std::string err;
    ASSERT_EQ(pullpost({"-e", "alice@example.test"}, &err), 0) << err;
    EXPECT_EQ(err, "");
    EXPECT_EQ(remaining(), 0u);
    EXPECT_EQ(countFiles(tmp), 0u); // nothing left behind

    Spooled one = only("Subject: one");
    EXPECT_NE(one.recipients.find("bob@example.test"), std::string::npos);
    EXPECT_NE(one.recipients.find("alice@example.test"), std::string::npos);
    EXPECT_EQ(one.recipients.find("stranger"), std::string::npos);
    EXPECT_NE(one.recipients.find("sender@remote.test"), std::string::npos);
    EXPECT_EQ(one.message.rfind("Received: from ", 0), 0u) << one.message.substr(0, 200);
    EXPECT_NE(one.message.find(" with POP; "), std::string::npos);
    // Bare LF stored with CR LF, a dot line (the spool keeps it stuffed) and a
    // 200 KiB line whole.
    EXPECT_NE(one.message.find("\r\n\r\nfirst\r\n..dot line\r\nbare\r\nline\r\n" + longLine +
                               "\r\nend\r\n"),
              std::string::npos)
        << one.message.substr(one.message.find("first") - 10, 60);

    // Only the first Received counts (-f aside).
    Spooled two = only("Subject: two");
    EXPECT_NE(two.recipients.find("alice@example.test"), std::string::npos);
    EXPECT_EQ(two.recipients.find("bob@example.test"), std::string::npos);

    // No valid recipient: a notice to the sender and the error address; none
    // to a bounce or a list's mail, which go to the error address alone.
    struct Notice {
        std::string subject;
        bool toSender;
    } notices[] = {{"Subject: three", true}, {"Subject: four", false}, {"Subject: five", false}};
    for (const Notice& n : notices) {
        std::vector<Spooled> found;
        for (const Spooled& s : spooled())
            if (s.message.find("Subject: Mail Delivery Failure") != std::string::npos &&
                s.message.find(n.subject) != std::string::npos)
                found.push_back(s);
        ASSERT_EQ(found.size(), 1u) << n.subject;
        const Spooled& s = found[0];
        EXPECT_NE(s.message.find("could not determine any valid recipients"), std::string::npos);
        EXPECT_NE(s.message.find("Auto-Submitted: auto-replied"), std::string::npos);
        EXPECT_NE(s.recipients.find("alice@example.test"), std::string::npos);
        EXPECT_EQ(s.recipients.find("remote.test") != std::string::npos, n.toSender) << n.subject;
        // A body over 4 KiB is attached cut, with the marker.
        EXPECT_EQ(s.message.find("** MESSAGE TRUNCATED **") != std::string::npos,
                  n.subject == "Subject: three")
            << n.subject;
    }
}

TEST_F(Pullpost, FixedRecipientRetainAndRepliesSplitIntoBytes) {
    for (int i = 0; i < 3; ++i)
        addMessage(std::to_string(i), "To: nobody@elsewhere.test\r\nSubject: fixed " +
                                          std::to_string(i) + "\r\n\r\nbody\r\n");
    startPop3({"--split"});
    std::string err;
    ASSERT_EQ(pullpost({"-f", "bob@example.test", "-r", "-e", "alice@example.test"}, &err), 0)
        << err;
    EXPECT_EQ(err, "");
    EXPECT_EQ(remaining(), 3u);
    for (int i = 0; i < 3; ++i) {
        Spooled s = only("Subject: fixed " + std::to_string(i));
        EXPECT_NE(s.recipients.find("bob@example.test"), std::string::npos);
        EXPECT_EQ(s.recipients.find("nobody"), std::string::npos);
    }
    // Without -r the same run empties the mailbox.
    ASSERT_EQ(pullpost({"-f", "bob@example.test", "-e", "alice@example.test"}, &err), 0) << err;
    EXPECT_EQ(remaining(), 0u);
}

// Hostile and broken POP3 servers: every source message is stored whole once
// or left on the server, and a run that did not fetch everything fails with
// its reason; a huge line costs no memory of its size.
TEST_F(Pullpost, EveryMessageStoredWholeOrLeftAndFailuresFail) {
    const std::string huge(40 * 1024 * 1024, 'h');
    struct Message {
        std::string body;   // after the case's Subject and To lines
        std::string stored; // what the spool must hold of it; "" none
        bool left;          // still on the server after the run
    };
    struct Case {
        const char* what;
        std::vector<std::string> fixture;
        std::vector<Message> messages;
        int status;
        std::string reason; // on stderr
    } cases[] = {
        // Only CR LF "." CR LF ends a message: a "." after a bare LF is data.
        {"lf-dot-lf",
         {"--crlf-lines"},
         {{"first part\n.\nsecond part\r\n", "first part\r\n..\r\nsecond part\r\n", false}},
         0,
         ""},
        {"lf-dot-crlf",
         {"--crlf-lines"},
         {{"first part\n.\r\nsecond part\r\n", "first part\r\n..\r\nsecond part\r\n", false},
          {"..dot\r\n", "...dot\r\n", false}},
         0,
         ""},
        // Cut inside RETR: nothing of it stored; without QUIT no deletion counts.
        {"cut",
         {"--cut", "2"},
         {{"one\r\n", "one\r\n", true},
          {"two\r\n" + std::string(4000, 'c') + "\r\n", "", true},
          {"three\r\n", "", true}},
         2,
         "ended inside message 2\nProblems processing message 2\n"},
        // STAT counts messages the server does not hold: the run stops at the
        // first one LIST does not know either, or after a run's share.
        {"stat-lies",
         {"--stat-extra", "3"},
         {{"one\r\n", "one\r\n", false}, {"two\r\n", "two\r\n", false}},
         2,
         "The POP3 server refused RETR 3: -ERR no such message\n"
         "The POP3 server refused LIST 3: -ERR no such message\n"
         "Problems processing message 3\n"
         "The POP3 server has no message 3, though its STAT counted 5\n"},
        {"stat-lies-most",
         {"--stat-extra", "4294967294"},
         {{"one\r\n", "one\r\n", false}},
         2,
         "The POP3 server has no message 2, though its STAT counted 4294967295\n"},
        {"stat-and-list-lie",
         {"--stat-extra", "4294967294", "--list-any"},
         {{"one\r\n", "one\r\n", false}},
         2,
         "Problems processing message 10000\nMessages 10001 to 4294967295 were left for the next "
         "run\n"},
        {"dele-refused",
         {"--refuse-dele"},
         {{"one\r\n", "one\r\n", true}},
         2,
         "The POP3 server refused DELE 1: -ERR message locked\n"},
        {"quit-refused",
         {"--refuse-quit"},
         {{"one\r\n", "one\r\n", true}},
         2,
         "The POP3 server did not confirm QUIT: -ERR cannot delete now\n"},
        {"huge-line", {}, {{huge + "\r\nend\r\n", huge + "\r\nend\r\n", false}}, 0, ""},
        // The last case: no receiver to take the mail.
        {"no-receiver", {}, {{"one\r\n", "", true}}, 2, "Cannot connect to SMTP server on '"},
    };
    long smallRssKb = 0, hugeRssKb = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        pop3.reset();
        mvtest::removeTree(maildrop);
        ASSERT_EQ(0, mkdir(maildrop.c_str(), 0700));
        std::vector<std::string> subjects;
        for (size_t i = 0; i < c.messages.size(); ++i) {
            subjects.push_back("Subject: " + std::string(c.what) + " " + std::to_string(i));
            addMessage(std::to_string(i),
                       subjects[i] + "\r\nTo: bob@example.test\r\n\r\n" + c.messages[i].body);
        }
        startPop3(c.fixture);
        if (std::string(c.what) == "no-receiver")
            intakegate.kill();
        std::string errPath = root->path() + "/" + c.what + ".err";
        setenv("TMPDIR", tmp.c_str(), 1);
        // Blocks freed go back to use at once: held in quarantine, they
        // would count as memory in use.
        setenv("ASAN_OPTIONS", "detect_leaks=0:abort_on_error=0:quarantine_size_mb=0", 1);
        std::vector<std::string> wrapper = kMeasured;
        std::string rssPath = root->path() + "/" + c.what + ".rss";
        wrapper.push_back(rssPath);
        pid_t pid = spawnPullpost({"-h", "127.0.0.1:" + std::to_string(pop3Port), "-u", "u", "-p",
                                   "-", "-e", "alice@example.test"},
                                  errPath, wrapper);
        setenv("ASAN_OPTIONS", "detect_leaks=0:abort_on_error=0", 1);
        unsetenv("TMPDIR");
        int status = waitBounded(pid, 240000);
        std::string err = mvtest::readFile(errPath);
        EXPECT_EQ(status, c.status) << err;
        EXPECT_NE(err.find(c.reason), std::string::npos) << err;
        long rssKb = std::atol(mvtest::readFile(rssPath).c_str());
        long& peak = std::string(c.what) == "huge-line" ? hugeRssKb : smallRssKb;
        peak = std::max(peak, rssKb);

        std::vector<Spooled> all = spooled();
        for (size_t i = 0; i < c.messages.size(); ++i) {
            const Message& m = c.messages[i];
            std::string head = subjects[i] + "\r\nTo: bob@example.test\r\n\r\n";
            size_t copies = 0;
            for (const Spooled& s : all) {
                size_t at = s.message.find(head);
                if (at == std::string::npos)
                    continue;
                ++copies;
                // Whole: the stored body, then only the end-of-data line.
                std::string tail = s.message.substr(at + head.size());
                EXPECT_TRUE(tail == m.stored + ".\r\n") << subjects[i] << ": " << tail.substr(0, 80)
                                                        << " (" << tail.size() << " bytes)";
            }
            EXPECT_EQ(copies, m.stored.empty() ? 0u : 1u) << subjects[i];
            EXPECT_EQ(access((maildrop + "/" + std::to_string(i)).c_str(), F_OK) == 0, m.left)
                << subjects[i];
        }
    }
    EXPECT_EQ(countFiles(tmp), 0u);
    // Streamed: the 40 MiB line adds far less than its size to the peak.
    EXPECT_GT(smallRssKb, 0);
    EXPECT_LT(hugeRssKb, smallRssKb + 16 * 1024) << smallRssKb;
}

// How often text occurs in whole.
size_t occurrences(const std::string& whole, const std::string& text) {
    size_t count = 0;
    for (size_t at = whole.find(text); at != std::string::npos; at = whole.find(text, at + 1))
        ++count;
    return count;
}

// A receiver that takes the first recipient and defers the rest: the message
// stays on the server until every recipient has it or was refused for good,
// and each gets it (or its notice) once, whether the server names its
// messages (UIDL) or not.
TEST_F(Pullpost, DeferredRecipientsKeepTheMessageUntilEachHasItOnce) {
    const std::string record = root->path() + "/pullpost";
    const std::string defer = "RCPT=250 2.1.5 Ok|452 4.5.3 Too many recipients";
    struct Run {
        std::string replies; // the peer's RCPT replies in turn, "" its default
        int status;
        std::string reason;
    };
    struct Case {
        const char* what;
        bool uidl;
        std::vector<Run> runs;
        size_t rcptA, rcptB, rcptC, notices;
    } cases[] = {
        {"uidl",
         true,
         {{defer, 2, "deferred message 1 for b@example.test, c@example.test: 452 4.5.3"},
          {defer, 2, "deferred message 1 for c@example.test: 452 4.5.3"},
          {"", 0, ""}},
         1,
         2,
         3,
         0},
        {"no-uidl",
         false,
         {{defer, 2, "deferred message 1 for b@example.test, c@example.test: 452 4.5.3"},
          {defer, 2, "deferred message 1 for c@example.test: 452 4.5.3"},
          {"", 0, ""}},
         1,
         2,
         3,
         0},
        // b refused for good: its notice goes once, and only c waits.
        {"refused-and-deferred",
         false,
         {{"RCPT=250 2.1.5 Ok|550 5.1.1 No such user|452 4.5.3 Try later|250 2.1.5 Ok", 2,
           "deferred message 1 for c@example.test: 452 4.5.3 Try later"},
          {"", 0, ""}},
         1,
         1,
         2,
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        pop3.reset();
        mvtest::removeTree(maildrop);
        ASSERT_EQ(0, mkdir(maildrop.c_str(), 0700));
        std::string subject = std::string("Subject: deferred ") + c.what + "\r\n";
        addMessage("1", "To: a@example.test, b@example.test\r\nCc: c@example.test\r\n" + subject +
                            "\r\nbody\r\n");
        addMessage("2", "To: bob@example.test\r\nSubject: plain\r\n\r\nbody\r\n");
        startPop3(c.uidl ? std::vector<std::string>{} : std::vector<std::string>{"--no-uidl"});
        std::string transcript = root->path() + "/smtp-" + c.what;
        for (size_t run = 0; run < c.runs.size(); ++run) {
            const Run& r = c.runs[run];
            auto peer = startPeer(transcript, r.replies);
            std::string err;
            EXPECT_EQ(pullpost({"-e", "alice@example.test"}, &err), r.status) << err;
            EXPECT_NE(err.find(r.reason), std::string::npos) << err;
            bool last = run + 1 == c.runs.size();
            EXPECT_EQ(access((maildrop + "/1").c_str(), F_OK) == 0, !last) << run;
        }
        std::string said = mvtest::readFile(transcript);
        EXPECT_EQ(occurrences(said, "RCPT TO:<a@example.test>"), c.rcptA) << said;
        EXPECT_EQ(occurrences(said, "RCPT TO:<b@example.test>"), c.rcptB);
        EXPECT_EQ(occurrences(said, "RCPT TO:<c@example.test>"), c.rcptC);
        EXPECT_EQ(occurrences(said, "Subject: Mail Delivery Failure"), c.notices);
        EXPECT_EQ(occurrences(said, subject), c.runs.size() + c.notices); // a copy per run
        EXPECT_EQ(remaining(), 0u);
        EXPECT_EQ(countRecords(record), 0u); // nothing kept for messages gone
    }
}

// Servers that reuse ids, go out of step, keep what a session deleted or
// list nonsense, each fetched from over two or three runs: every message that
// can be delivered reaches the receiver once per recipient (its transcript
// counts the transactions), nothing the receiver did not take is deleted on
// the server, and the record keeps entries only for messages still there.
TEST_F(Pullpost, NoMessageLostCorruptedOrRepeatedOverRuns) {
    const std::string record = root->path() + "/pullpost";
    const std::string deferBob = "RCPT=250 2.1.5 Ok|452 4.2.2 Over quota|250 2.1.5 Ok";
    struct Message {
        std::string name, to, body; // body "": a short one of its own
    };
    struct Run {
        std::string replies; // the receiver's RCPT replies in turn, "" its default
        int status;
        std::string reason; // on stderr
    };
    const std::vector<Message> two{{"1", "bob@example.test", ""}, {"2", "bob@example.test", ""}};
    const std::vector<Message> three{{"1", "bob@example.test", ""},
                                     {"2", "bob@example.test", ""},
                                     {"3", "bob@example.test", ""}};
    struct Case {
        const char* what;
        std::vector<std::string> fixture, args;
        const char* maxSize; // PullpostMaxMessageSize when set
        std::vector<Message> messages;
        std::vector<Run> runs;
        std::vector<size_t> copies;    // transactions per message, in order
        std::vector<std::string> left; // on the server at the end
        bool recordKept;
        // Before the second run: message 1 goes (another client deleted
        // it), later ones come, the record ends in a line cut short (a run
        // killed while it wrote).
        bool dropFirst = false;
        std::vector<Message> later = {};
        bool cutRecord = false;
    } cases[] = {
        // Two messages share a UIDL; the first waits for bob.
        {"same-uidl",
         {"--uidl", "same"},
         {},
         nullptr,
         {{"1", "alice@example.test, bob@example.test", ""}, {"2", "alice@example.test", ""}},
         {{deferBob, 2, "deferred message 1 for bob@example.test"}, {"", 0, ""}},
         {2, 1},
         {},
         false},
        // The UIDL is the message number: message 1 waits for bob, another
        // client deletes it, and a new message 1 comes (added between runs).
        {"uidl-number",
         {"--uidl", "number"},
         {},
         nullptr,
         {{"1", "alice@example.test, bob@example.test", ""}},
         {{deferBob, 2, "deferred message 1 for bob@example.test"}, {"", 0, ""}},
         {1, 1},
         {},
         false,
         true,
         {{"2", "alice@example.test", ""}}},
        // Message 2 holds a "." line the server does not stuff: it is not
        // handed on cut, and nothing the session deleted is deleted. The
        // next run fetches it after the others, in a session of its own:
        // it holds up nothing behind it.
        {"unstuffed",
         {"--unstuffed", "2"},
         {},
         nullptr,
         {{"1", "bob@example.test", ""},
          {"2", "bob@example.test", "first\r\n.\r\nrest\r\n"},
          {"3", "bob@example.test", ""}},
         {{"", 2, "The POP3 server sent more than message 2: the session is out of step"},
          {"", 2,
           "The POP3 server sent more than message 1: the session is out of step, nothing more "
           "is fetched or deleted in it\nProblems processing message 1\n1 messages handed on by "
           "earlier runs were deleted without being handed on again\n"}},
         {1, 0, 1},
         {"2"},
         true},
        {"endless",
         {"--endless", "3"},
         {},
         "1048576",
         three,
         {{"", 2, "Message 3 is larger"}, {"", 2, "Message 1 is larger"}, {"", 2, "Message 1 is"}},
         {1, 1, 0},
         {"3"},
         true},
        {"cut",
         {"--cut", "3"},
         {},
         nullptr,
         three,
         {{"", 2, "ended inside message 3"}, {"", 2, "ended inside message 1"}},
         {1, 1, 0},
         {"3"},
         true},
        {"dele-refused",
         {"--refuse-dele"},
         {},
         nullptr,
         two,
         {{"", 2, "refused DELE 2"}, {"", 2, "refused DELE 2"}, {"", 2, "refused DELE 2"}},
         {1, 1},
         {"1", "2"},
         true},
        {"retain",
         {},
         {"-r"},
         nullptr,
         two,
         {{"", 0, ""}, {"", 0, "2 messages handed on by earlier runs were left on the server"}},
         {1, 1},
         {"1", "2"},
         true},
        {"retain-cut-record",
         {},
         {"-r"},
         nullptr,
         two,
         {{"", 0, ""},
          {"", 0, "2 messages handed on by earlier runs were left on the server"},
          {"", 0, "3 messages handed on by earlier runs were left on the server"}},
         {1, 1, 1},
         {"1", "2", "3"},
         true,
         false,
         {{"3", "bob@example.test", ""}},
         true},
        // A size that is no number is no size: the message is fetched.
        {"bad-size",
         {"--bad-size", "1"},
         {},
         nullptr,
         two,
         {{"", 0, ""}, {"", 0, ""}},
         {1, 1},
         {},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        pop3.reset();
        mvtest::removeTree(maildrop);
        mvtest::removeTree(record);
        ASSERT_EQ(0, mkdir(maildrop.c_str(), 0700));
        auto subject = [&](const std::string& name) {
            return "Subject: " + std::string(c.what) + " " + name + "\r\n";
        };
        auto add = [&](const Message& m) {
            addMessage(m.name, "To: " + m.to + "\r\n" + subject(m.name) + "\r\n" +
                                   (m.body.empty() ? "body of " + m.name + "\r\n" : m.body));
        };
        for (const Message& m : c.messages)
            add(m);
        if (c.maxSize != nullptr)
            mvtest::setDword(mvtest::productKey(), "PullpostMaxMessageSize",
                             static_cast<DWORD>(std::stoul(c.maxSize)));
        startPop3(c.fixture);
        std::string transcript = root->path() + "/smtp-" + c.what;
        for (size_t run = 0; run < c.runs.size(); ++run) {
            const Run& r = c.runs[run];
            if (run == 1) {
                if (c.dropFirst) {
                    ASSERT_EQ(0, unlink((maildrop + "/1").c_str()));
                }
                for (const Message& m : c.later)
                    add(m);
                if (c.cutRecord) {
                    DIR* d = opendir(record.c_str());
                    ASSERT_NE(d, nullptr);
                    while (dirent* e = readdir(d))
                        if (e->d_name[0] != '.' &&
                            std::string(e->d_name).find(".lock") == std::string::npos)
                            mvtest::writeFile(record + "/" + e->d_name,
                                              mvtest::readFile(record + "/" + e->d_name) +
                                                  "md5:0123 bob@exam");
                    closedir(d);
                }
            }
            auto peer = startPeer(transcript, r.replies);
            std::vector<std::string> args{"-e", "alice@example.test"};
            args.insert(args.end(), c.args.begin(), c.args.end());
            std::string err;
            EXPECT_EQ(pullpost(args, &err), r.status) << run << ": " << err;
            EXPECT_NE(err.find(r.reason), std::string::npos) << run << ": " << err;
        }
        if (c.maxSize != nullptr)
            mvtest::setDword(mvtest::productKey(), "PullpostMaxMessageSize", 0);
        std::string said = mvtest::readFile(transcript);
        std::vector<std::string> names;
        for (const std::vector<Message>* list : {&c.messages, &c.later})
            for (const Message& m : *list)
                names.push_back(m.name);
        ASSERT_EQ(names.size(), c.copies.size());
        for (size_t i = 0; i < names.size(); ++i)
            EXPECT_EQ(occurrences(said, subject(names[i])), c.copies[i]) << names[i] << "\n"
                                                                         << said;
        EXPECT_EQ(said.find("+OK"), std::string::npos) << said; // no answer taken for data
        std::set<std::string> left;
        if (DIR* d = opendir(maildrop.c_str())) {
            while (dirent* e = readdir(d))
                if (e->d_name[0] != '.')
                    left.insert(e->d_name);
            closedir(d);
        }
        EXPECT_EQ(left, std::set<std::string>(c.left.begin(), c.left.end()));
        EXPECT_EQ(countRecords(record) != 0, c.recordKept);
    }
}

// The receiver closes the connection while a message is being downloaded
// (as after its idle time-out; here it is restarted): a new connection takes
// the message.
TEST_F(Pullpost, ReceiverClosingDuringASlowDownloadIsReconnected) {
    addMessage("1", "To: bob@example.test\r\nSubject: slow\r\n\r\nbody\r\n");
    std::string release = root->path() + "/release";
    startPop3({"--hold", release});
    setenv("TMPDIR", tmp.c_str(), 1);
    std::string errPath = root->path() + "/slow.err";
    pid_t pid = spawnPullpost({"-h", "127.0.0.1:" + std::to_string(pop3Port), "-u", "u", "-p", "-",
                               "-e", "alice@example.test"},
                              errPath);
    unsetenv("TMPDIR");
    EXPECT_EQ(pop3->readLine(), "connected");
    EXPECT_EQ(pop3->readLine(), "holding");
    intakegate.kill();
    startIntakegate(smtpPort);
    mvtest::writeFile(release, "");
    std::string err;
    EXPECT_EQ(waitBounded(pid, 240000), 0) << mvtest::readFile(errPath);
    only("Subject: slow");
    EXPECT_EQ(remaining(), 0u);

    // A refused log-on says what the server answered.
    popUser = "nobody";
    EXPECT_EQ(pullpost({"-e", "alice@example.test"}, &err), 2);
    EXPECT_NE(err.find("Failed to login to POP3 server as user 'nobody': -ERR bad login"),
              std::string::npos)
        << err;
}

// A message over the largest size is left on the server, found from LIST
// when the server tells its size and cut off when it sends without end; a
// server that keeps sending slowly, or answers nothing, is cut off by the
// run's time limit.
TEST_F(Pullpost, OversizedAndEndlessMessagesAreLeftWithinBounds) {
    const std::string product = mvtest::productKey();
    struct Case {
        const char* what;
        std::vector<std::string> fixture;
        const char* setting; // in the product key, or the receiver's MaxMessageSize
        DWORD value;
        std::string reason;
        std::vector<bool> left; // messages 1 to 3
        bool firstStored;
    } cases[] = {
        {"listed", {}, nullptr, 4096, "Message 2 (", {false, true, false}, true},
        {"endless",
         {"--endless", "2"},
         "PullpostMaxMessageSize",
         1024 * 1024,
         "Message 2 is larger than the largest message taken (1048576 bytes): it is left on the "
         "server",
         {true, true, true},
         true},
        {"trickle",
         {"--endless", "1", "--trickle", "0.05"},
         "PullpostMaxRunTime",
         3,
         "The run's time limit of 3 seconds was reached inside message 1",
         {true, true, true},
         false},
        // No answer to STAT: the run's time limit says so, and no QUIT waits.
        {"stat-hang",
         {"--hang", "STAT"},
         "PullpostMaxRunTime",
         3,
         "STAT command failed for user 'u': the run's time limit of 3 seconds was reached",
         {true, true, true},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        pop3.reset();
        mvtest::removeTree(maildrop);
        ASSERT_EQ(0, mkdir(maildrop.c_str(), 0700));
        for (int i = 1; i <= 3; ++i)
            addMessage(std::to_string(i),
                       "To: bob@example.test\r\nSubject: " + std::string(c.what) + " " +
                           std::to_string(i) + "\r\n\r\n" + std::string(i == 2 ? 10000 : 10, 'z') +
                           "\r\n");
        if (c.setting != nullptr)
            mvtest::setDword(product, c.setting, c.value);
        else
            mvtest::setDword(kIntakegateKey, "MaxMessageSize", c.value);
        startPop3(c.fixture);
        std::string err;
        auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(pullpost({"-e", "alice@example.test"}, &err), 2) << err;
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(120));
        EXPECT_NE(err.find(c.reason), std::string::npos) << err;
        if (std::string(c.what) == "listed") {
            EXPECT_NE(err.find("is larger than the largest message taken (4096 bytes)"),
                      std::string::npos)
                << err;
        }
        for (int i = 1; i <= 3; ++i)
            EXPECT_EQ(access((maildrop + "/" + std::to_string(i)).c_str(), F_OK) == 0,
                      c.left[i - 1])
                << i;
        size_t first = 0;
        for (const Spooled& s : spooled()) {
            EXPECT_EQ(s.message.find("Subject: " + std::string(c.what) + " 2"), std::string::npos);
            first += s.message.find("Subject: " + std::string(c.what) + " 1") != std::string::npos;
        }
        EXPECT_EQ(first, c.firstStored ? 1u : 0u);
        EXPECT_EQ(countFiles(tmp), 0u);
        if (c.setting != nullptr)
            mvtest::setDword(product, c.setting, 0);
        else
            mvtest::setDword(kIntakegateKey, "MaxMessageSize", 0);
    }
}

TEST_F(Pullpost, PasswordNeverShownAndDebugEchoesWhatIsLogged) {
    addMessage("1", "To: bob@example.test\r\n\r\nbody\r\n");
    std::string release = root->path() + "/release";
    startPop3({"--stall", release});
    std::string secret = "pw 1";
    std::string program = mvtest::binDir() + "/Pullpost";
    std::string hostArg = "127.0.0.1:" + std::to_string(pop3Port);
    std::vector<std::string> args{
        program, "-h", hostArg, "-u", "u", "-p", secret, "-d", "2", "-e", "alice@example.test"};
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    std::string errPath = root->path() + "/pullpost.err";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT, 0600);
    setenv("TMPDIR", tmp.c_str(), 1);
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    // Connected means the options were read: the argument area must hold no password.
    EXPECT_EQ(pop3->readLine(), "connected");
    std::string cmdline = mvtest::readFile("/proc/" + std::to_string(pid) + "/cmdline");
    EXPECT_EQ(cmdline.find("pw 1"), std::string::npos) << cmdline;
    EXPECT_NE(cmdline.find("-h"), std::string::npos);
    mvtest::writeFile(release, "");
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    unsetenv("TMPDIR");
    std::string err = mvtest::readFile(errPath);
    EXPECT_NE(err.find("C: PASS ****\r\n"), std::string::npos) << err;
    EXPECT_EQ(err.find("pw 1"), std::string::npos) << err;
    EXPECT_NE(err.find("S: +OK logged in\r\n"), std::string::npos) << err;
    EXPECT_EQ(remaining(), 0u);
}

TEST_F(Pullpost, MovesAFetchgateMailboxIntact) {
    // The suite's own POP3 server serves alice's mailbox; Pullpost moves it to bob.
    std::string out;
    ASSERT_EQ(0, mvtest::runProgramWithin({mvtest::binDir() + "/Fetchgate", "-install", "-silent"},
                                          120000, &out))
        << out;
    ASSERT_EQ(0, mvtest::runProgramWithin({mvtest::binDir() + "/mailbox", "-pass", "alice", "pw 1"},
                                          120000, &out))
        << out;
    pop3Port = mvtest::freePort();
    mvtest::setDword(MV_SERVICES_KEY "\\Fetchgate\\Parameters", "PortNo",
                     static_cast<DWORD>(pop3Port));
    std::string inbox = root->path() + "/MAILBOXES/alice/INBOX";
    ASSERT_TRUE(MvMakeDirs(inbox.c_str(), 0700));
    constexpr int kMessages = 50;
    for (int i = 0; i < kMessages; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "/B%010d.MSG", i + 1);
        // The mailbox keeps messages dot-stuffed, ended by the "." line.
        mvtest::writeFile(inbox + name, "To: alice@example.test\r\nSubject: moved " +
                                            std::to_string(i) + "\r\n\r\n..dot\r\n" +
                                            std::string(3000, 'm') + "\r\n.\r\n");
    }
    MvRegCloseHives();
    mvtest::ServiceProcess fetchgate;
    ASSERT_TRUE(fetchgate.start(mvtest::binDir() + "/Fetchgate", root->path() + "/fetchgate.out"));
    bool up = false;
    for (int i = 0; i < 1200 && !up && !fetchgate.waitExit(0); ++i) {
        mvtest::LineClient probe(pop3Port);
        up = probe.ok() && probe.line().rfind("+OK", 0) == 0;
        if (!up)
            usleep(50000);
    }
    ASSERT_TRUE(up) << fetchgate.output();
    popUser = "alice";
    std::string err;
    ASSERT_EQ(pullpost({"-f", "bob@example.test", "-e", "alice@example.test"}, &err), 0) << err;
    EXPECT_EQ(err, "");
    for (int i = 0; i < kMessages; ++i) {
        Spooled s = only("Subject: moved " + std::to_string(i) + "\r\n");
        EXPECT_NE(s.message.find("\r\n\r\n..dot\r\n" + std::string(3000, 'm') + "\r\n"),
                  std::string::npos);
        EXPECT_NE(s.recipients.find("bob@example.test"), std::string::npos);
    }
    EXPECT_EQ(countFiles(inbox), 0u) << mvtest::readFile(root->path() + "/fetchgate.out");
    fetchgate.kill();
}

TEST_F(Pullpost, CommandLineErrorsExitOne) {
    std::string usage =
        "Usage: " + mvtest::binDir() +
        "/Pullpost\n       -h hostname\n       -u username\n       -p password\n"
        "       -f recipientaddress\n       -e erroraddress\n       -r\n       -v\n";
    std::vector<std::vector<std::string>> lines = {
        {}, {"-h", "x", "-u", "u"}, {"-h", "x", "-u", "u", "-p", "p", "-x"}, {"-h", "x", "-u"}};
    for (std::vector<std::string> args : lines) {
        args.insert(args.begin(), mvtest::binDir() + "/Pullpost");
        std::string out, err;
        EXPECT_EQ(mvtest::runProgramWithin(args, 60000, &out, &err), 1);
        EXPECT_EQ(err, usage);
    }
    // A line end in the user name or password would send a command of its
    // own: refused before any connection (none is listening on port 1).
    for (std::vector<std::string> args :
         std::vector<std::vector<std::string>>{{"-u", "x\r\nDELE 1", "-p", "p"},
                                               {"-u", "u", "-p", "p\nDELE 1"},
                                               {"-u", "u", "-p", "p\r"}}) {
        args.insert(args.begin(), {mvtest::binDir() + "/Pullpost", "-h", "127.0.0.1:1"});
        std::string out, err;
        EXPECT_EQ(mvtest::runProgramWithin(args, 60000, &out, &err), 1);
        EXPECT_EQ(err, "The user name and the password may hold no CR, LF or NUL\n");
    }
}

TEST_F(Pullpost, KillNineLosesNoMessage) {
    constexpr int kMessages = 200;
    for (int i = 0; i < kMessages; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "%04d", i);
        addMessage(name, "To: bob@example.test\r\nSubject: load " + std::to_string(i) +
                             " end\r\n\r\n" + std::string(2000, 'b') + "\r\n");
    }
    startPop3();
    setenv("TMPDIR", tmp.c_str(), 1);
    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> at(0, 3000);
    for (int run = 0; run < 10 && remaining() > 0; ++run) {
        // A random moment is the point here, not a wait for a condition.
        pid_t pid = spawnPullpost({"-h", "127.0.0.1:" + std::to_string(pop3Port), "-u", "u", "-p",
                                   "-", "-e", "alice@example.test"},
                                  root->path() + "/killed.err");
        std::this_thread::sleep_for(std::chrono::milliseconds(at(random)));
        kill(pid, SIGKILL);
        ASSERT_EQ(waitpid(pid, nullptr, 0), pid);
    }
    unsetenv("TMPDIR");
    std::string err;
    ASSERT_EQ(pullpost({"-e", "alice@example.test"}, &err), 0) << err;
    EXPECT_EQ(remaining(), 0u);
    std::vector<Spooled> all = spooled();
    for (int i = 0; i < kMessages; ++i) {
        std::string marker = "Subject: load " + std::to_string(i) + " end";
        bool found = false;
        for (const Spooled& s : all)
            found = found || s.message.find(marker) != std::string::npos;
        EXPECT_TRUE(found) << marker;
    }
    EXPECT_EQ(countFiles(tmp), 0u); // unnamed files go with the process
}

// Runs as a scheduler makes them, against a server that does not lock the
// maildrop: overlapping runs, a message slower than the run's limit in front
// of small ones, -r runs, runs stopped by SIGTERM at random moments. Each
// message must reach the receiver once, and only what was not handed on may
// stay on the server.
TEST_F(Pullpost, ScheduledRunsHandEachMessageOnOnce) {
    const std::string record = root->path() + "/pullpost";
    const std::string commands = root->path() + "/pop3-commands";
    struct Run {
        std::vector<std::string> args;
        std::vector<int> status;     // any of these
        std::string reason;          // on stderr
        int retrs = -1;              // RETR commands the run sent, -1 unchecked
        DWORD maxRunTime = 0;        // PullpostMaxRunTime, 0 the default
        bool bloatRecord = false;    // before the run, the record's lines over 64 MB, said again
        bool recordIsFolder = false; // for the run, a folder in the record's place
    };
    struct Case {
        const char* what;
        std::vector<std::string> fixture;
        int messages;
        std::vector<Run> runs;
        std::set<int> left; // message numbers on the server at the end
        bool overlap = false, sigterm = false;
    } cases[] = {
        // A second run while the first holds a message: it ends at once.
        {"overlap",
         {"--concurrent", "--hold", root->path() + "/release"},
         30,
         {{{}, {0}, ""}},
         {},
         true},
        // Message 1 takes 12 s, the run's limit 1 s, then 3 s (and as much
        // grace): cut, it no longer holds up the others, and is fetched once
        // a run has the time.
        {"slow-first",
         {"--slow", "1", "--rate", "50000"},
         6,
         {{{}, {2}, "The run's time limit of 1 seconds was reached inside message 1", 1, 1},
          {{},
           {2},
           "could not be fetched whole by an earlier session (1 times): it is fetched after the "
           "others\nThe run's time limit of 3 seconds was reached inside message 1",
           6,
           3},
          {{}, {0}, "", 1, 0}},
         {}},
        // Kept messages are fetched once; the first run without -r deletes
        // them once fetched again and found in the record, and says so once.
        {"retain",
         {},
         5,
         {{{"-r"}, {0}, "", 5},
          {{"-r"}, {0}, "5 messages handed on by earlier runs were left on the server (-r)", 0},
          {{"-r"},
           {0},
           "entries: it is written anew with these\n5 messages handed on by earlier runs were "
           "left on the server (-r)",
           0,
           0,
           true},
          // A record that cannot be read is not taken for empty.
          {{"-r"},
           {2},
           "(error 267: The directory name is invalid.): it is a directory, no regular file",
           0,
           0,
           false,
           true},
          // Deleted only once fetched again and found by their digests.
          {{},
           {0},
           "5 messages handed on by earlier runs were deleted without being handed on again\n",
           5}},
         {}},
        {"sigterm", {"--slow", "7", "--rate", "200000"}, 40, {{{}, {0}, ""}}, {}, false, true},
    };
    std::mt19937 random(std::random_device{}());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        pop3.reset();
        mvtest::removeTree(maildrop);
        mvtest::removeTree(record);
        unlink(commands.c_str());
        ASSERT_EQ(0, mkdir(maildrop.c_str(), 0700));
        auto subject = [&](int i) {
            return "Subject: " + std::string(c.what) + " " + std::to_string(i) + "\r\n";
        };
        int slow = !c.fixture.empty() && c.fixture[0] == "--slow" ? std::stoi(c.fixture[1]) : 0;
        for (int i = 1; i <= c.messages; ++i) {
            char name[16];
            std::snprintf(name, sizeof name, "%04d", i);
            addMessage(name, "To: bob@example.test\r\n" + subject(i) + "\r\n" +
                                 std::string(i == slow ? 600000 : 2000, 'b') + "\r\n");
        }
        std::vector<std::string> fixture = c.fixture;
        fixture.insert(fixture.end(), {"--log", commands});
        startPop3(fixture);
        std::string transcript = root->path() + "/smtp-" + c.what;
        auto peer = startPeer(transcript, "");
        auto start = [&](const std::vector<std::string>& args, const std::string& errPath) {
            std::vector<std::string> all{"-h", "127.0.0.1:" + std::to_string(pop3Port),
                                         "-u", "u",
                                         "-p", "-",
                                         "-e", "alice@example.test"};
            all.insert(all.end(), args.begin(), args.end());
            setenv("TMPDIR", tmp.c_str(), 1);
            pid_t pid = spawnPullpost(all, errPath);
            unsetenv("TMPDIR");
            return pid;
        };
        if (c.overlap) {
            pid_t first = start({}, root->path() + "/first.err");
            EXPECT_EQ(pop3->readLine(), "connected");
            EXPECT_EQ(pop3->readLine(), "holding");
            std::string err;
            EXPECT_EQ(pullpost({"-e", "alice@example.test"}, &err), 3);
            EXPECT_NE(err.find("Another run fetches the mail of user 'u' on '127.0.0.1:"),
                      std::string::npos)
                << err;
            mvtest::writeFile(root->path() + "/release", "");
            EXPECT_EQ(waitBounded(first, 240000), 0)
                << mvtest::readFile(root->path() + "/first.err");
        }
        if (c.sigterm) {
            // Message 7 takes 3 s: some stops come inside it, most between
            // small ones or inside their hand-over.
            std::uniform_int_distribution<int> at(0, 4000);
            for (int run = 0; run < 8 && remaining() > 0; ++run) {
                std::string errPath = root->path() + "/stopped.err";
                pid_t pid = start({}, errPath);
                std::this_thread::sleep_for(std::chrono::milliseconds(at(random)));
                kill(pid, SIGTERM);
                int status = waitBounded(pid, 120000);
                std::string err = mvtest::readFile(errPath);
                EXPECT_TRUE(status == 0 || status == 2 || status == 128 + SIGTERM)
                    << status << ": " << err;
                if (status == 2) {
                    EXPECT_NE(err.find("The run was asked to stop (Terminated)"), std::string::npos)
                        << err;
                }
                unlink(errPath.c_str());
            }
        }
        for (size_t run = 0; run < c.runs.size(); ++run) {
            const Run& r = c.runs[run];
            mvtest::setDword(mvtest::productKey(), "PullpostMaxRunTime", r.maxRunTime);
            std::string recordFile;
            if (DIR* d = opendir(record.c_str())) {
                while (dirent* e = readdir(d))
                    if (e->d_name[0] != '.' &&
                        std::string(e->d_name).find(".lock") == std::string::npos)
                        recordFile = record + "/" + e->d_name;
                closedir(d);
            }
            if (r.bloatRecord) {
                // As runs that took a large record for empty left it.
                std::string text = mvtest::readFile(recordFile), bloated;
                while (bloated.size() <= 64 * 1024 * 1024)
                    bloated += text;
                mvtest::writeFile(recordFile, bloated);
            }
            if (r.recordIsFolder) {
                ASSERT_EQ(0, rename(recordFile.c_str(), (recordFile + ".aside").c_str()));
                ASSERT_EQ(0, mkdir(recordFile.c_str(), 0700));
            }
            size_t before = occurrences(mvtest::readFile(commands), "RETR\n");
            std::string errPath = root->path() + "/run.err";
            int status = waitBounded(start(r.args, errPath), 240000);
            std::string err = mvtest::readFile(errPath);
            unlink(errPath.c_str());
            if (r.recordIsFolder) {
                EXPECT_EQ(0, rmdir(recordFile.c_str()));
                EXPECT_EQ(0, rename((recordFile + ".aside").c_str(), recordFile.c_str()));
            }
            EXPECT_NE(std::find(r.status.begin(), r.status.end(), status), r.status.end())
                << run << ": " << status << ": " << err;
            EXPECT_NE(err.find(r.reason), std::string::npos) << run << ": " << err;
            if (r.retrs >= 0) {
                EXPECT_EQ(occurrences(mvtest::readFile(commands), "RETR\n") - before,
                          static_cast<size_t>(r.retrs))
                    << run << ": " << err;
            }
        }
        mvtest::setDword(mvtest::productKey(), "PullpostMaxRunTime", 0);
        std::string said = mvtest::readFile(transcript);
        for (int i = 1; i <= c.messages; ++i) {
            char name[16];
            std::snprintf(name, sizeof name, "%04d", i);
            bool left = access((maildrop + "/" + name).c_str(), F_OK) == 0;
            EXPECT_EQ(left, c.left.count(i) != 0) << i;
            EXPECT_EQ(occurrences(said, subject(i)), 1u) << i;
        }
    }
}

// The hex MD5 of text, as the record names files and keys messages.
std::string md5Hex(const std::string& text) {
    Md5Context context;
    Md5Init(&context);
    Md5Update(&context, text.data(), static_cast<DWORD>(text.size()));
    BYTE digest[16];
    Md5Final(digest, &context);
    std::string hex;
    for (BYTE b : digest) {
        hex += ValueToHexDigit(b >> 4);
        hex += ValueToHexDigit(b & 15);
    }
    return hex;
}

// What the record of messages handed on may meet: a mailbox restored under
// the UIDLs of messages whose QUIT was cut, a record folder that is full, one
// server named many ways, a record an older run named, a server that grows a
// message it keeps (after a cut QUIT too), UIDLs renumbered (identical
// messages among them), UIDLs that are message numbers, a stop inside a slow
// message, a FIFO in the record's or the lock's place. Each message reaches
// the receiver once at most (copies count its transactions), nothing is
// deleted that a run did not fetch and hand on or find in the record by its
// digest, and nothing is fetched that could not be recorded.
TEST_F(Pullpost, RecordHandsEachMessageOnOnceAndDeletesOnlyWhatItChecked) {
    const std::string record = root->path() + "/pullpost";
    const std::string commands = root->path() + "/pop3-commands";
    std::unique_ptr<mvtest::SmallDisk> disk;
    std::string what;
    // Messages m1, m2, ... tagged <prefix>1, <prefix>2, ...: the same sizes
    // for every prefix; m1 large when slow.
    auto fill = [&](const std::string& prefix, int count, bool slow) {
        for (int i = 1; i <= count; ++i)
            addMessage("m" + std::to_string(i),
                       "To: bob@example.test\r\nSubject: " + what + " " + prefix +
                           std::to_string(i) + "\r\n\r\n" +
                           std::string(slow && i == 1 ? 600000 : 100, 'b') + "\r\n");
    };
    auto restore = [&] {
        mvtest::removeTree(maildrop);
        ASSERT_EQ(0, mkdir(maildrop.c_str(), 0700));
        fill("b", 2, false); // new messages under the old UIDLs and sizes
    };
    auto recordPath = [&] {
        return record + "/" + md5Hex("127.0.0.1\n" + std::to_string(pop3Port) + "\nu");
    };
    auto fullDisk = [&] {
        ASSERT_EQ(0, mkdir(record.c_str(), 0700));
        disk = std::make_unique<mvtest::SmallDisk>(1024 * 1024, record);
        if (disk->mounted())
            disk->fill();
    };
    // As an older run left it: named by the -h text as given, each message
    // whole with its size.
    // (The -h text as given, or, with spelled, the host as written and the
    // port.)
    auto olderRecordOf = [&](const std::string& spelled) {
        return record + "/" +
               md5Hex(spelled.empty() ? "127.0.0.1:" + std::to_string(pop3Port) + "\nu"
                                      : spelled + "\n" + std::to_string(pop3Port) + "\nu");
    };
    auto olderRecordAs = [&](const std::string& spelled) {
        return [&, spelled] {
            ASSERT_TRUE(MvMakeDirs(record.c_str(), 0700));
            std::string text;
            for (const char* name : {"m1", "m2"}) {
                std::string message = mvtest::readFile(maildrop + "/" + name);
                std::string key = "md5:" + md5Hex(message + ".\r\n") + ":" + name;
                text += key + " <>\n" + key + " <size=" + std::to_string(message.size()) + ">\n" +
                        key + " bob@example.test\n";
            }
            mvtest::writeFile(olderRecordOf(spelled), text);
        };
    };
    auto olderRecord = olderRecordAs("");
    // As an older run left it after fetching messages a server had added its
    // status fields to: keyed by the digest of the message whole.
    auto olderGrownRecord = [&] {
        ASSERT_TRUE(MvMakeDirs(record.c_str(), 0700));
        std::string text;
        for (const char* name : {"m1", "m2"}) {
            std::string message = mvtest::readFile(maildrop + "/" + name);
            size_t end = message.find("\r\n\r\n");
            message.insert(end, "\r\nStatus: RO\r\nX-UID: 3\r\nX-IMAPbase: 1 2\r\n");
            mvtest::writeFile(maildrop + "/" + name, message);
            text += "md5:" + md5Hex(message + ".\r\n") + ":" + name + " <>\n";
        }
        mvtest::writeFile(recordPath(), text);
    };
    struct Run {
        std::vector<std::string> fixture, args;
        int status;
        std::string reason;    // on stderr
        std::string host = ""; // "@" the port; "" 127.0.0.1:@
        std::function<void()> before = nullptr;
        DWORD maxRunTime = 0;    // PullpostMaxRunTime, 0 the default
        bool stopInRetr = false; // SIGTERM once a message was asked for
        int retrs = -1;          // RETR commands the run sent, -1 unchecked
        int limitMs = 240000;    // for the run to end
    };
    const std::string leftR = "2 messages handed on by earlier runs were left on the server (-r)";
    const std::string deletedEarlier =
        "2 messages handed on by earlier runs were deleted without being handed on again";
    const std::string noRoom = "Cannot keep the record of the messages handed on (error";
    const std::vector<std::string> slow{"--slow", "1", "--rate", "50000"};
    const std::vector<std::string> renumbered{"--uidl-prefix", "v2."};
    const std::vector<std::string> numbers{"--uidl", "number"};
    // A message like the others (as large), tagged tag.
    auto another = [&](const std::string& name, const std::string& tag) {
        return [&, name, tag] {
            addMessage(name, "To: bob@example.test\r\nSubject: " + what + " " + tag + "\r\n\r\n" +
                                 std::string(100, 'b') + "\r\n");
        };
    };
    auto copyOf = [&](const std::string& name, const std::string& from) {
        return [&, name, from] { addMessage(name, mvtest::readFile(maildrop + "/" + from)); };
    };
    // The same message as fill's tagged tag, with the status fields an mbox
    // server adds (left out of the digest).
    auto statusCopy = [&](const std::string& name, const std::string& tag) {
        return [&, name, tag] {
            addMessage(name, "To: bob@example.test\r\nSubject: " + what + " " + tag +
                                 "\r\nStatus: RO\r\nX-UID: 9\r\nX-Keywords: $Seen\r\n\r\n" +
                                 std::string(100, 'b') + "\r\n");
        };
    };
    // A FIFO ('p'), a directory ('d') or a symbolic link to a file ('l') in
    // the place of the record ("") or the lock (".lock"), or none (0).
    auto specialAt = [&](const std::string& suffix, char kind) {
        return [&, suffix, kind] {
            ASSERT_TRUE(MvMakeDirs(record.c_str(), 0700));
            std::string path = recordPath() + suffix;
            rmdir((recordPath() + ".lock").c_str());
            unlink(recordPath().c_str());
            unlink((recordPath() + ".lock").c_str());
            if (kind == 'p') {
                EXPECT_EQ(0, mkfifo(path.c_str(), 0600));
            } else if (kind == 'd') {
                EXPECT_EQ(0, mkdir(path.c_str(), 0700));
            } else if (kind == 'l') {
                mvtest::writeFile(root->path() + "/elsewhere", "");
                EXPECT_EQ(0, symlink((root->path() + "/elsewhere").c_str(), path.c_str()));
            }
        };
    };
    // As a kill right after m1's entry passed to it under a new UIDL left
    // the record: both entries there (the old one voided, but by an older
    // version).
    auto killedAfterTakeover = [&](bool voided) {
        return [&, voided] {
            ASSERT_TRUE(MvMakeDirs(record.c_str(), 0700));
            std::string key = "md5:" + md5Hex(mvtest::readFile(maildrop + "/m1") + ".\r\n");
            mvtest::writeFile(
                recordPath(),
                key + ":m1 <>\n" +
                    (voided ? key + ":m1 <renumbered>\n" + key + ":m1 <gone>\n" : "") + key +
                    ":v2.m1 <>\n");
            copyOf("m2", "m1")();
        };
    };
    const std::vector<std::string> loseQuit{"--lose-quit"};
    const std::string lostAnswer = "did not confirm QUIT";
    struct Case {
        const char* what;
        int messages;
        std::vector<Run> runs;
        std::map<std::string, size_t> copies; // by tag
        std::set<std::string> left;           // on the server at the end
        bool slow = false, needsDisk = false;
    } cases[] = {
        // The QUIT that would delete a1 and a2 is refused; a backup brings
        // back the mailbox, with b1 and b2 under their UIDLs and sizes.
        {"restore",
         2,
         {{{"--refuse-quit"}, {}, 2, "did not confirm QUIT"}, {{}, {}, 0, "", "", restore}},
         {{"a1", 1}, {"a2", 1}, {"b1", 1}, {"b2", 1}},
         {}},
        // With -r the UIDL is trusted: b1 and b2 wait on the server until a
        // run without -r fetches them.
        {"restore-r",
         2,
         {{{}, {"-r"}, 0, ""}, {{}, {"-r"}, 0, leftR, "", restore}, {{}, {}, 0, ""}},
         {{"a1", 1}, {"a2", 1}, {"b1", 1}, {"b2", 1}},
         {}},
        {"full",
         2,
         {{{}, {"-r"}, 2, noRoom, "", fullDisk},
          {{}, {"-r"}, 2, noRoom},
          {{}, {}, 2, noRoom},
          {{}, {"-r"}, 0, "", "", [&] { disk->release(); }},
          {{}, {"-r"}, 0, leftR}},
         {{"a1", 1}, {"a2", 1}},
         {"m1", "m2"},
         false,
         true},
        {"spellings",
         2,
         {{{}, {"-r"}, 0, "", "localhost:@"},
          {{}, {"-r"}, 0, leftR, "LOCALHOST:0@"},
          {{}, {"-r"}, 0, leftR, "[LocalHost]:@"},
          {{}, {"-r"}, 0, leftR, "localhost:00@"},
          {{}, {}, 0, deletedEarlier, "LocalHost:@"}},
         {{"a1", 1}, {"a2", 1}},
         {}},
        {"older",
         2,
         {{{}, {"-r"}, 0, leftR, "", olderRecord},
          {{},
           {},
           0,
           deletedEarlier,
           "",
           [&] {
               EXPECT_FALSE(
                   access((record + "/" + md5Hex("127.0.0.1:" + std::to_string(pop3Port) + "\nu"))
                              .c_str(),
                          F_OK) == 0);
           }}},
         {{"a1", 0}, {"a2", 0}},
         {}},
        // A server that adds its status fields to what it sent: kept with
        // -r, then deleted by the first run without, never handed on again.
        {"grows",
         2,
         {{{"--grow"}, {"-r"}, 0, ""},
          {{"--grow"}, {"-r"}, 0, leftR},
          {{"--grow"}, {}, 0, deletedEarlier}},
         {{"a1", 1}, {"a2", 1}},
         {}},
        {"grows-cut",
         2,
         {{{"--grow", "--refuse-quit"}, {}, 2, "did not confirm QUIT"},
          {{"--grow"}, {}, 0, deletedEarlier}},
         {{"a1", 1}, {"a2", 1}},
         {}},
        {"older-spelling",
         2,
         {{{}, {"-r"}, 0, leftR, "127.1:@", olderRecordAs("127.1")},
          {{},
           {},
           0,
           deletedEarlier,
           "",
           [&] { EXPECT_NE(access(olderRecordOf("127.1").c_str(), F_OK), 0); }}},
         {{"a1", 0}, {"a2", 0}},
         {}},
        {"older-grown",
         2,
         {{{}, {}, 0, deletedEarlier, "", olderGrownRecord}},
         {{"a1", 0}, {"a2", 0}},
         {}},
        // The server's index rebuilt: every UIDL new. Each message handed on
        // is known by its digest; of three identical ones, two were handed on.
        {"renumbered",
         2,
         {{.args = {"-r"}, .status = 0, .before = copyOf("m1c", "m1"), .retrs = 3},
          {.fixture = renumbered,
           .args = {"-r"},
           .status = 0,
           .reason = "3 messages handed on by earlier runs were left on the server (-r)",
           .before = copyOf("m1d", "m1"),
           .retrs = 4},
          {.fixture = renumbered, .args = {"-r"}, .status = 0, .retrs = 0},
          {.fixture = renumbered,
           .status = 0,
           .reason = "4 messages handed on by earlier runs were deleted without being handed on "
                     "again"}},
         {{"a1", 3}, {"a2", 1}},
         {}},
        {"renumbered-cut",
         2,
         {{{"--refuse-quit"}, {}, 2, "did not confirm QUIT"}, {renumbered, {}, 0, deletedEarlier}},
         {{"a1", 1}, {"a2", 1}},
         {}},
        // The run that saw the renumbering is cut inside m2: the next takes
        // m2 for the message handed on all the same, m1 being known by its
        // new UIDL.
        {"renumbered-interrupted",
         2,
         {{{}, {"-r"}, 0, ""},
          {{"--uidl-prefix", "v2.", "--cut", "2"}, {"-r"}, 2, "ended inside message 2"},
          {renumbered, {"-r"}, 0, leftR},
          {renumbered, {}, 0, deletedEarlier}},
         {{"a1", 1}, {"a2", 1}},
         {}},
        // UIDLs that are message numbers: a kept mailbox is not fetched
        // again; once another client deleted m1, the numbers the record
        // knows name other messages, which the last known one shows.
        {"numbers",
         2,
         {{.fixture = numbers, .args = {"-r"}, .status = 0, .retrs = 2},
          {.fixture = numbers, .args = {"-r"}, .status = 0, .reason = leftR, .retrs = 0},
          {.fixture = numbers,
           .args = {"-r"},
           .status = 0,
           .before =
               [&] {
                   unlink((maildrop + "/m1").c_str());
                   another("m3", "c3")();
                   another("m4", "c4")();
               },
           .retrs = 3},
          {.fixture = numbers,
           .status = 0,
           .reason = "3 messages handed on by earlier runs were deleted without being handed on "
                     "again"}},
         {{"a1", 1}, {"a2", 1}, {"c3", 1}, {"c4", 1}},
         {}},
        // Every numeric spelling of the address and port is one mailbox.
        {"numeric",
         2,
         {{{}, {"-r"}, 0, "", "127.1:@"},
          {{}, {"-r"}, 0, leftR, "2130706433:+@"},
          {{}, {"-r"}, 0, leftR, "0x7f.0.0.1:0@"},
          {{}, {"-r"}, 0, leftR, "[::ffff:127.0.0.1]:@"},
          {{}, {}, 0, deletedEarlier, "0177.0.0.01:@"}},
         {{"a1", 1}, {"a2", 1}},
         {}},
        // Never waited on: the run ends at once, nothing fetched; why, in words.
        {"fifo",
         2,
         {{.status = 2,
           .reason = "(error 87: The parameter is incorrect.): it is a FIFO, no regular file",
           .before = specialAt("", 'p'),
           .retrs = 0,
           .limitMs = 20000},
          {.status = 1,
           .reason = "Cannot lock ",
           .before = specialAt(".lock", 'p'),
           .limitMs = 20000},
          {.status = 1,
           .reason = ".lock (error 267: The directory name is invalid.): it is a directory",
           .before = specialAt(".lock", 'd')},
          {.status = 2,
           .reason = "The specified path is invalid.): it is a symbolic link",
           .before = specialAt("", 'l')},
          {.status = 0, .before = specialAt("", 0)}},
         {{"a1", 1}, {"a2", 1}},
         {}},
        // The server deletes at QUIT but its answer is lost; the same alert
        // comes again under a new UIDL, twice: each is a new message.
        {"lost-quit",
         1,
         {{loseQuit, {}, 2, lostAnswer},
          {loseQuit, {}, 2, lostAnswer, "", another("m2", "a1")},
          {{}, {}, 0, "", "", another("m3", "a1")}},
         {{"a1", 3}},
         {}},
        // The same where the UIDLs are message numbers: number 1 names the
        // new alert.
        {"lost-quit-numbers",
         1,
         {{{"--lose-quit", "--uidl", "number"}, {}, 2, lostAnswer},
          {{"--lose-quit", "--uidl", "number"}, {}, 2, lostAnswer, "", another("m2", "a1")},
          {numbers, {}, 0, "", "", another("m3", "a1")}},
         {{"a1", 3}},
         {}},
        // Another client deletes a1 kept with -r; it comes again (with an
        // mbox server's status fields), m2 still listed: handed on, with -r
        // and after.
        {"deleted-resent-r",
         2,
         {{{}, {"-r"}, 0, ""},
          {.args = {"-r"},
           .status = 0,
           .reason = "1 messages handed on by earlier runs were left on the server (-r)",
           .before =
               [&] {
                   unlink((maildrop + "/m1").c_str());
                   statusCopy("m3", "a1")();
               },
           .retrs = 1},
          {{}, {}, 0, deletedEarlier}},
         {{"a1", 2}, {"a2", 1}},
         {}},
        {"deleted-resent",
         2,
         {{{}, {"-r"}, 0, ""},
          {.status = 0,
           .reason = "1 messages handed on by earlier runs were deleted without being handed on "
                     "again",
           .before =
               [&] {
                   unlink((maildrop + "/m1").c_str());
                   another("m3", "a1")();
               }}},
         {{"a1", 2}, {"a2", 1}},
         {}},
        // A kill right after a takeover left both entries: the alert that
        // came again meanwhile is no renumbered message.
        {"kill-window",
         1,
         {{.fixture = renumbered,
           .status = 0,
           .reason = "1 messages handed on by earlier runs were deleted without being handed on "
                     "again",
           .before = killedAfterTakeover(false)}},
         {{"a1", 1}},
         {}},
        {"kill-window-voided",
         1,
         {{.fixture = renumbered,
           .status = 0,
           .reason = "1 messages handed on by earlier runs were deleted without being handed on "
                     "again",
           .before = killedAfterTakeover(true)}},
         {{"a1", 1}},
         {}},
        // Given up at the stop, a1 no longer holds up a2 and a3.
        {"stop",
         3,
         {{slow, {}, 2, "Message 1 was given up: the run was asked to stop", "", nullptr, 3, true},
          {slow,
           {},
           2,
           "could not be fetched whole by an earlier session (1 times)",
           "",
           nullptr,
           3}},
         {{"a1", 0}, {"a2", 1}, {"a3", 1}},
         {"m1"},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        what = c.what;
        pop3.reset();
        mvtest::removeTree(maildrop);
        mvtest::removeTree(record);
        ASSERT_EQ(0, mkdir(maildrop.c_str(), 0700));
        fill("a", c.messages, c.slow);
        std::string transcript = root->path() + "/smtp-" + c.what;
        auto peer = startPeer(transcript, "");
        for (size_t run = 0; run < c.runs.size(); ++run) {
            const Run& r = c.runs[run];
            std::vector<std::string> fixture = r.fixture;
            fixture.insert(fixture.end(), {"--log", commands});
            if (run > 0) // the same server to Pullpost: its port names the record
                fixture.insert(fixture.end(), {"--port", std::to_string(pop3Port)});
            unlink(commands.c_str());
            pop3.reset();
            startPop3(fixture);
            if (r.before)
                r.before();
            if (c.needsDisk && !disk->mounted())
                break; // mounting a file system needs root
            mvtest::setDword(mvtest::productKey(), "PullpostMaxRunTime", r.maxRunTime);
            std::string host = r.host.empty() ? "127.0.0.1:@" : r.host;
            host.replace(host.find('@'), 1, std::to_string(pop3Port));
            std::vector<std::string> args{"-h", host, "-u", "u",
                                          "-p", "-",  "-e", "alice@example.test"};
            args.insert(args.end(), r.args.begin(), r.args.end());
            std::string errPath = root->path() + "/run.err";
            unlink(errPath.c_str());
            setenv("TMPDIR", tmp.c_str(), 1);
            pid_t pid = spawnPullpost(args, errPath);
            unsetenv("TMPDIR");
            if (r.stopInRetr) {
                for (int i = 0;
                     i < 3000 && mvtest::readFile(commands).find("RETR") == std::string::npos; ++i)
                    usleep(10000);
                kill(pid, SIGTERM);
            }
            int status = waitBounded(pid, r.limitMs);
            std::string err = mvtest::readFile(errPath);
            EXPECT_EQ(status, r.status) << run << ": " << err;
            EXPECT_NE(err.find(r.reason), std::string::npos) << run << ": " << err;
            if (r.retrs >= 0) {
                EXPECT_EQ(occurrences(mvtest::readFile(commands), "RETR\n"),
                          static_cast<size_t>(r.retrs))
                    << run << ": " << err;
            }
        }
        mvtest::setDword(mvtest::productKey(), "PullpostMaxRunTime", 0);
        if (c.needsDisk && !disk->mounted()) {
            disk.reset();
            continue;
        }
        disk.reset();
        std::string said = mvtest::readFile(transcript);
        for (const auto& [tag, copies] : c.copies)
            EXPECT_EQ(occurrences(said, "Subject: " + what + " " + tag + "\r\n"), copies) << tag;
        std::set<std::string> left;
        if (DIR* d = opendir(maildrop.c_str())) {
            while (dirent* e = readdir(d))
                if (e->d_name[0] != '.')
                    left.insert(e->d_name);
            closedir(d);
        }
        EXPECT_EQ(left, c.left);
    }
}

} // namespace
