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
    // The stand-in for ssh: records the far command line, then `body` runs
    // it ($1 is it) on the far root.
    void useFarEnd(const std::string& body) {
        mvtest::useFakeSsh(dir, far.path(),
                           "printf '%s\\n' \"$1\" >> '" + dir + "/commands'\n" + body);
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

// A password never goes as an argument there: -security's comes on the far
// tool's standard input.
TEST_F(FarRun, APasswordNeverBecomesAFarArgument) {
    ASSERT_EQ(onFar("mailbox", {"-create", "bob", "0"}).status, 0);
    ASSERT_EQ(onFar("mailbox", {"-pass", "bob", "Sesame42"}).status, 0);
    commands();
    Outcome there = onFar("mailbox", {"-list2", "-security", "Sesame42"});
    Outcome r = viaFar("mailbox", {"-list2", "-security", "Sesame42"});
    EXPECT_EQ(r.status, there.status) << r.out << r.err;
    EXPECT_EQ(r.out.substr(r.out.find('\n') + 1), there.out);
    std::vector<std::string> sent = commands();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].find("Sesame42"), std::string::npos) << sent[0];
}

// How a run there ended when its answer did not come whole, or there was
// nothing to run: told in words, a change that may have been made said so.
TEST_F(FarRun, ALostOrImpossibleRunIsToldTruly) {
    const std::string lost = std::to_string(ERROR_UNEXP_NET_ERR);
    struct Case {
        const char* what;
        std::string body; // how the stand-in runs the command
        std::vector<std::string> args;
        int status;
        std::string err;
        bool made; // the domain is there after it
    } cases[] = {
        {"answer lost after the change",
         "sh -c \"$1\" >/dev/null 2>&1; echo 'Connection to far closed.' >&2; exit 255",
         {"Realmtool", "-create", "late.test"},
         59,
         "the change may have been made there",
         true},
        {"link down before it ran",
         "echo 'ssh: connect to host far port 22: Connection refused' >&2; exit 255",
         {"Realmtool", "-create", "never.test"},
         static_cast<int>(ERROR_BAD_NETPATH),
         "Connection refused",
         false},
        {"a reading lost",
         "exit 255",
         {"Realmtool", "-list"},
         59,
         "was lost before Realmtool there ended (error " + lost,
         false},
        {"no tool there",
         "echo 'sh: 1: exec: Roster: not found' >&2; exit 127",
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
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        useFarEnd(c.body);
        std::vector<std::string> args(c.args.begin() + 1, c.args.end());
        Outcome r = viaFar(c.args[0], args);
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
        if (c.status == 59) {
            EXPECT_NE(r.err.find("error 59: " + std::string(MvErrorText(59))), std::string::npos);
        }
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
