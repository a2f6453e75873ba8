// The console tools with -machine over a stand-in for ssh (MERVANE_SSH): two
// roots on one host, the far one reached only through the stand-in, which
// records each command line it is given and runs it there. A command runs
// there once whatever the size of what it reads, answers as it would there,
// a lost answer says whether the change may have been made, and every
// failure names its cause in words.
#include <algorithm>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "mervane.h"
#include "platform/error_text.h"
#include "platform/registry.h"
#include "platform/root.h"
#include "testkit/testkit.h"

namespace {

struct Outcome {
    int status;
    std::string out, err;
};

class FarRun : public ::testing::Test {
  protected:
    std::string dir = mvtest::makeTempDir();
    mvtest::PluginFolder plugins{{"Cofferplug0", "Rosterplug2"}};
    mvtest::TempRoot far; // made first: the near root below is the current one
    std::unique_ptr<mvtest::TempRoot> near;

    void SetUp() override {
        mvtest::seedServer({"Outbearer\\Parameters"}, "example.test");
        near = std::make_unique<mvtest::TempRoot>();
        mvtest::seedServer({"Outbearer\\Parameters"}, "example.test");
        useFarEnd("exec sh -c \"$1\"");
    }
    void TearDown() override {
        unsetenv("MERVANE_SSH");
        near.reset();
        MvRegCloseHives();
        mvtest::removeTree(dir);
    }
    // The stand-in for ssh: records the far command line (with ssh's own
    // arguments, on one line), then `body` runs it ($1 is it) on the far root.
    void useFarEnd(const std::string& body) {
        mvtest::useFakeSsh(dir, far.path(),
                           "printf '%s ' \"$0\" \"$@\" | tr '\\n' ' ' >> '" + dir +
                               "/commands'\necho >> '" + dir + "/commands'\n" + body);
    }
    // The command lines the far end was given since the last call.
    std::vector<std::string> commands() {
        std::string text = mvtest::readFile(dir + "/commands");
        unlink((dir + "/commands").c_str());
        std::vector<std::string> lines;
        for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
            lines.push_back(text.substr(at, end - at));
        return lines;
    }
    Outcome program(const std::string& name, std::vector<std::string> args) {
        args.insert(args.begin(), mvtest::binDir() + "/" + name);
        Outcome r;
        r.status = mvtest::runProgram(args, &r.out, &r.err);
        return r;
    }
    Outcome onFar(const std::string& name, std::vector<std::string> args) {
        MvSetRoot(far.path().c_str());
        Outcome r = program(name, std::move(args));
        MvSetRoot(near->path().c_str());
        return r;
    }
    Outcome viaFar(const std::string& name, std::vector<std::string> args) {
        args.insert(args.begin(), {"-machine", "far"});
        return program(name, std::move(args));
    }
};

TEST_F(FarRun, ACommandRunsThereOnceAndAnswersAsThere) {
    // 300 aliases there: a change or listing of them is one start all the same.
    mvtest::writeFile(dir + "/aliases", mvtest::aliasTableExport(300));
    ASSERT_EQ(program("mvreg", {"--root", far.path(), "import", dir + "/aliases"}).status, 0);
    const std::string nearBefore = program("mvreg", {"export", "HKLM"}).out;

    struct Case {
        std::vector<std::string> args; // tool first
        int status;
    } changes[] = {
        {{"Realmtool", "-create", "d1.test"}, 0},
        {{"Roster", "-create", "big", "2"}, 0},
        {{"Roster", "-add", "big", "m@example.test"}, 0},
        {{"alias", "-create", "new@example.test", "t@example.test"}, 0},
        {{"mailbox", "-create", "bob", "0"}, 0},
        {{"mailbox", "-set", "bob", "FullName", "Bob Far"}, 0},
        {{"Roster", "-create", "big", "2"}, 183},
    };
    for (const Case& c : changes) {
        std::vector<std::string> args(c.args.begin() + 1, c.args.end());
        Outcome r = viaFar(c.args[0], args);
        SCOPED_TRACE(c.args[0] + " " + args[0]);
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        EXPECT_EQ(r.out.rfind("Successfully connected to far", 0), 0u) << r.out;
        EXPECT_EQ(commands().size(), 1u);
    }
    EXPECT_EQ(onFar("Realmtool", {"-get", "d1.test", "MaxNbMailboxes"}).status, 0);
    EXPECT_EQ(program("mvreg", {"export", "HKLM"}).out, nearBefore); // nothing here changed

    // Readings: what the tool prints there, after the connection's line;
    // its status too, a failure's words on stderr.
    const std::vector<std::vector<std::string>> readings = {
        {"alias", "-list"},
        {"Roster", "-members", "big"},
        {"Realmtool", "-list"},
        {"mailbox", "-get", "bob", "FullName"},
        {"Realmtool", "-get", "nosuch.test", "MaxNbMailboxes"},
        {"Realmtool", "-get", "d1.test", "-machine"}, // an operand, passed on as it is
    };
    for (const auto& line : readings) {
        std::vector<std::string> args(line.begin() + 1, line.end());
        SCOPED_TRACE(line[0] + " " + args[0]);
        Outcome there = onFar(line[0], args);
        Outcome r = viaFar(line[0], args);
        EXPECT_EQ(commands().size(), 1u);
        EXPECT_EQ(r.status, there.status) << r.err;
        size_t first = r.out.find('\n');
        ASSERT_NE(first, std::string::npos);
        EXPECT_EQ(r.out.substr(first + 1), there.out);
        EXPECT_EQ(r.err, there.err);
    }
    EXPECT_NE(viaFar("alias", {"-list"}).out.find("a300@example.test"), std::string::npos);
    EXPECT_NE(viaFar("Roster", {"-members", "big"}).out.find("m@example.test"), std::string::npos);
}

// No secret goes as an argument there: each comes on the far tool's
// standard input, in one start; a value that reads like an option stays one.
TEST_F(FarRun, ASecretNeverBecomesAFarArgument) {
    ASSERT_EQ(onFar("mailbox", {"-create", "bob", "0"}).status, 0);
    ASSERT_EQ(onFar("mailbox", {"-create", "postmaster", "0"}).status, 0);
    ASSERT_EQ(onFar("mailbox", {"-pass", "postmaster", "Sesame42"}).status, 0);
    ASSERT_EQ(onFar("Roster", {"-create", "staff", "2"}).status, 0);
    commands();
    struct Case {
        std::vector<std::string> args; // tool first
        std::string secret;
        std::vector<std::string> check; // run there after it: its output shows the secret
    } cases[] = {
        {{"mailbox", "-list2", "-security", "Sesame42"}, "Sesame42", {}},
        {{"mailbox", "-pass", "bob", "Open5esame"},
         "Open5esame",
         {"mailbox", "-list2", "-security", "Sesame42"}},
        {{"Roster", "-set", "staff", "Password", "L1stPass"},
         "L1stPass",
         {"Roster", "-get", "staff", "Password"}},
        {{"mailbox", "-set", "bob", "FullName", "-security", "-machine", "far"},
         "",
         {"mailbox", "-get", "bob", "FullName"}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args(c.args.begin() + 1, c.args.end());
        SCOPED_TRACE(c.args[0] + " " + args[0]);
        Outcome r = viaFar(c.args[0], args);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        if (args[0] == "-list2") { // the far tool took it: the listing shows it
            EXPECT_NE(r.out.find("\tSesame42"), std::string::npos) << r.out;
        }
        std::vector<std::string> sent = commands();
        ASSERT_EQ(sent.size(), 1u);
        if (!c.secret.empty()) {
            EXPECT_EQ(sent[0].find(c.secret), std::string::npos) << sent[0];
        }
        if (!c.check.empty()) {
            Outcome there = onFar(c.check[0], {c.check.begin() + 1, c.check.end()});
            EXPECT_NE(there.out.find(c.secret.empty() ? "-security" : c.secret), std::string::npos)
                << there.out << there.err;
        }
    }
    // A command line too long for one argument (a value of 32,766 quotes
    // quoted there) goes on standard input and is made whole.
    std::string quotes(32766, '\'');
    Outcome r = viaFar("mailbox", {"-set", "bob", "FullName", quotes});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_LT(commands().at(0).size(), 1000u);
    EXPECT_NE(onFar("mailbox", {"-get", "bob", "FullName"}).out.find(quotes), std::string::npos);
}

// A secret reaches the far tool whole, once the far shell's line runs, or
// nothing changes: never the empty password for one that did not come,
// never to a log-on that reads the input, never cut at a line break.
TEST_F(FarRun, ASecretArrivesWholeOrNothingChanges) {
    ASSERT_EQ(onFar("mailbox", {"-create", "postmaster", "0"}).status, 0);
    ASSERT_EQ(onFar("mailbox", {"-pass", "postmaster", "Sesame42"}).status, 0);
    ASSERT_EQ(onFar("mailbox", {"-create", "bob", "0"}).status, 0);
    ASSERT_EQ(onFar("mailbox", {"-pass", "bob", "Old1pass"}).status, 0);
    // The listing's line of bob: plug-in, name, full name, password.
    auto bobsPassword = [&](const std::string& password) {
        std::string list = onFar("mailbox", {"-list2", "-security", "Sesame42"}).out;
        return list.find("\tbob\t\t" + password + "\n") != std::string::npos;
    };
    ASSERT_TRUE(bobsPassword("Old1pass"));
    const std::string touched = dir + "/touched";
    struct Case {
        const char* what;
        std::string body;
        std::string secret;
        int status;
        std::string stored;     // bob's password after it
        bool shortWait = false; // MERVANE_REMOTE_TIMEOUT 2: how long input waits for a start
    } cases[] = {
        {"input from /dev/null", "exec sh -c \"$1\" </dev/null", "New1pass",
         static_cast<int>(ERROR_HANDLE_EOF), "Old1pass"},
        {"a log-on that reads its input first",
         "timeout 1 head -c 100 >/dev/null; exec sh -c \"$1\"", "New2pass", 0, "New2pass"},
        {"a shell reading its input as commands", "exec sh", "touch '" + touched + "'",
         static_cast<int>(ERROR_NOT_SUPPORTED), "New2pass", true},
        {"a line break and a last CR", "exec sh -c \"$1\"", "two\nlines\r", 0, "two\nlines\r"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        useFarEnd(c.body);
        if (c.shortWait)
            setenv("MERVANE_REMOTE_TIMEOUT", "2", 1);
        Outcome r = viaFar("mailbox", {"-pass", "bob", c.secret});
        unsetenv("MERVANE_REMOTE_TIMEOUT");
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        EXPECT_TRUE(bobsPassword(c.stored));
    }
    EXPECT_NE(access(touched.c_str(), F_OK), 0);
    // A list's password as typed too.
    useFarEnd("exec sh -c \"$1\"");
    ASSERT_EQ(onFar("Roster", {"-create", "staff", "2"}).status, 0);
    EXPECT_EQ(viaFar("Roster", {"-set", "staff", "Password", "a\nb\r"}).status, 0);
    EXPECT_NE(onFar("Roster", {"-get", "staff", "Password"}).out.find("a\nb\r"), std::string::npos);
    // -security as typed there and here: a line break makes another password.
    Outcome there = onFar("mailbox", {"-list2", "-security", "Sesame42\nx"});
    Outcome r = viaFar("mailbox", {"-list2", "-security", "Sesame42\nx"});
    EXPECT_EQ(r.status, there.status);
    EXPECT_EQ(r.out.substr(r.out.find('\n') + 1), there.out);
    // Here, a password to read from an input that ends before a whole line.
    MvSetRoot(far.path().c_str());
    const std::string bin = "'" + mvtest::binDir() + "/";
    for (const std::string& line :
         {bin + "mailbox' -pass bob - </dev/null", "printf x | " + bin + "mailbox' -pass bob -",
          bin + "Roster' -set staff Password - </dev/null"}) {
        std::string err;
        EXPECT_EQ(mvtest::runProgram({"/bin/sh", "-c", line}, nullptr, &err),
                  static_cast<int>(ERROR_HANDLE_EOF))
            << line << err;
        EXPECT_NE(err.find("no whole line came"), std::string::npos) << err;
    }
    MvSetRoot(near->path().c_str());
    EXPECT_TRUE(bobsPassword("two\nlines\r"));
}

// How a run there ended when its answer did not come whole, or there was
// nothing to run: told in words, from what is known; a change that may have
// been made said so, one that cannot have been said so too.
TEST_F(FarRun, ALostOrImpossibleRunIsToldTruly) {
    const std::string lost = std::to_string(ERROR_UNEXP_NET_ERR);
    const std::string cannot = "error 53: ";
    // The far command runs, then the link drops: only its first stderr
    // line (the far shell's start) comes back, and no status.
    const std::string cutAfterStart =
        "sh -c \"$1\" 2>&1 >/dev/null | sed -n 1p >&2; echo 'Connection to far closed.' >&2; "
        "exit 255";
    // ssh's own end before any session: its log says why, nothing else.
    auto says = [](const std::string& line) { return "refuse '" + line + "'"; };
    const std::string banner = "printf 'Authorized use only.' >&2; "; // no line end
    // A far tool of the previous version, whose own code past 255 came out
    // as 255 with no "error N" line.
    mkdir((dir + "/old").c_str(), 0755);
    mvtest::writeFile(dir + "/old/Realmtool", "#!/bin/sh\necho 'The error code reported was "
                                              "1355.'\nexit 255\n");
    chmod((dir + "/old/Realmtool").c_str(), 0755);
    struct Case {
        const char* what;
        std::string body; // how the stand-in runs the command
        std::vector<std::string> args;
        int status;
        std::string err;
        bool made; // the domain is there after it
    } cases[] = {
        {"answer lost after the change",
         cutAfterStart,
         {"Realmtool", "-create", "late.test"},
         59,
         "the change may have been made there",
         true},
        {"sshd's own Permission denied, then the cut",
         "echo 'Could not chdir to home directory /home/x: Permission denied' >&2; " +
             cutAfterStart,
         {"Realmtool", "-create", "home.test"},
         59,
         "may have been made",
         true},
        {"the link cut after the far run began, nothing come back",
         "sh -c \"$1\" >/dev/null 2>&1; exit 255",
         {"Realmtool", "-create", "silent.test"},
         59,
         "the change may have been made there",
         true},
        {"a banner without a line end, then the cut",
         banner + cutAfterStart,
         {"Realmtool", "-create", "glued.test"},
         59,
         "Authorized use only.",
         true},
        {"70,000 bytes of log-on messages, then the cut",
         "head -c 70000 /dev/zero | tr '\\0' x >&2; " + cutAfterStart,
         {"Realmtool", "-create", "chatty.test"},
         59,
         "may have been made",
         true},
        {"a refusal behind a banner without a line end",
         banner + says("Permission denied (publickey)."),
         {"Realmtool", "-create", "denied.test"},
         53,
         "Permission denied (publickey).",
         false},
        {"a ForceCommand printing a notice instead",
         "echo 'Down for maintenance.'; exit 0",
         {"Realmtool", "-create", "notice.test"},
         static_cast<int>(ERROR_NOT_SUPPORTED),
         "did not run the command as sent",
         false},
        {"an audit wrapper writing after the far shell ended",
         "sh -c \"$1\"; s=$?; echo 'audit: logged'; exit $s",
         {"Realmtool", "-create", "audit.test"},
         0,
         "audit: logged",
         true},
        {"a reading lost",
         cutAfterStart,
         {"Realmtool", "-list"},
         59,
         "error " + lost + ": ",
         false},
        {"link down before it ran",
         says("ssh: connect to host far port 22: Connection refused"),
         {"Realmtool", "-create", "never.test"},
         53,
         cannot,
         false},
        {"too many colleagues at once",
         says("kex_exchange_identification: Connection closed by remote host"),
         {"Realmtool", "-create", "kex.test"},
         53,
         cannot,
         false},
        {"banner timeout",
         says("Connection timed out during banner exchange"),
         {"Realmtool", "-create", "banner.test"},
         53,
         cannot,
         false},
        {"too many keys",
         says("Received disconnect from 10.0.0.1 port 22:2: Too many authentication failures"),
         {"Realmtool", "-create", "keys.test"},
         53,
         cannot,
         false},
        {"a bad ssh option",
         says("command-line line 0: Bad configuration option: nosuch"),
         {"Realmtool", "-create", "option.test"},
         53,
         cannot,
         false},
        {"no tool there",
         "PATH=/usr/bin:/bin sh -c \"$1\"",
         {"Roster", "-list"},
         static_cast<int>(ERROR_FILE_NOT_FOUND),
         "Roster cannot be run on far",
         false},
        {"the far tool's own code past 255",
         "exec sh -c \"$1\"",
         {"Realmtool", "-delete", "nosuch.test"},
         MvExitStatus(ERROR_NO_SUCH_DOMAIN),
         std::string("Realmtool: error 1355: ") + MvErrorText(ERROR_NO_SUCH_DOMAIN),
         false},
        {"an older far tool's code past 255",
         "PATH='" + dir + "/old':$PATH; exec sh -c \"$1\"",
         {"Realmtool", "-delete", "nosuch.test"},
         255,
         "",
         false},
        {"a name with an empty label",
         "exec sh -c \"$1\"",
         {"Realmtool", "-create", "bad..name"},
         MvExitStatus(ERROR_INVALID_DOMAINNAME),
         "error 1212",
         false},
        {"a name with an empty first label",
         "exec sh -c \"$1\"",
         {"Realmtool", "-create", ".lead.test"},
         MvExitStatus(ERROR_INVALID_DOMAINNAME),
         "error 1212",
         false},
        {"a label starting with a dash",
         "exec sh -c \"$1\"",
         {"Realmtool", "-create", "-dash.test"},
         MvExitStatus(ERROR_INVALID_DOMAINNAME),
         "error 1212",
         false},
        {"a label ending with a dash",
         "exec sh -c \"$1\"",
         {"Realmtool", "-create", "dash-.test"},
         MvExitStatus(ERROR_INVALID_DOMAINNAME),
         "error 1212",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        useFarEnd(c.body);
        std::vector<std::string> args(c.args.begin() + 1, c.args.end());
        Outcome r = viaFar(c.args[0], args);
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("#mervane-far-run"), std::string::npos) << r.err;
        EXPECT_EQ(r.out.find("#mervane-far-run"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("audit:"), std::string::npos) << r.out; // not the tool's output
        if (c.status == 59)
            EXPECT_NE(r.err.find(c.args[0] + ": error 59: "), std::string::npos) << r.err;
        else
            EXPECT_EQ(r.err.find("error 59"), std::string::npos) << r.err;
        if (args[0] == "-create") {
            EXPECT_EQ(onFar("Realmtool", {"-get", args[1], "MaxNbMailboxes"}).status == 0, c.made);
        }
    }
    // A machine name that is no host name never reaches ssh.
    commands();
    Outcome r = program("Roster", {"-machine", "-oProxyCommand=x", "-list"});
    EXPECT_EQ(r.status, static_cast<int>(ERROR_BAD_NETPATH)) << r.out << r.err;
    EXPECT_TRUE(commands().empty());
}

} // namespace
