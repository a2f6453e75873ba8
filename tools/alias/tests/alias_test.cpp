// The alias tool run as a program over a private root.
#include <cstdlib>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <vector>

#include <gtest/gtest.h>

#include "helmhub.h"
#include "platform/root.h"
#include "testkit/child_process.h"
#include "testkit/testkit.h"
#include "tools/console/tests/tool_run.h"

namespace {

using namespace mvtools_test;

// The usage with the program name as typed (the full path here).
std::string usage(const std::string& p) {
    // The tool puts its name into the text five times, once for each of the four forms and once in
    // the example, so p must match what the child process prints. The last newline is not part of
    // the tool's own text; printing adds it.
    return "Usage:\n" + p + " -version\n" + p + " [-machine \\\\Name] -list \n" + p +
           " [-machine \\\\Name] -create Map_From[@Domain] Map_To[@Domain]\n" + p +
           " [-machine \\\\Name] -delete Map_From[@Domain] Map_To[@Domain]\n\nExample: " + p +
           " -create test@example.com testers@example.com\n";
}

// Ends in the newline that printing adds, so the rows of a list can be appended to it directly.
const std::string kHeading =
    "Map From                             Map To\n"
    "-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-\n";
const std::string kDone = "\nMapwright: Operation performed successfully\n";

// Each test gets a fresh fixture, so it starts with an empty alias table. Most checks run the tool
// as a separate process and compare its status and output, then read the table through the library
// in this process.
class AliasTool : public ::testing::Test {
  protected:
    // Constructed before SetUp runs, so the seeding below lands in the private root, and removed
    // only after the test body has ended.
    mvtest::TempRoot root;

    void SetUp() override { mvtest::seedServer({"Outbearer"}, "example.test"); }

    static std::string program() { return toolPath("alias"); }

    static ToolResult run(const std::vector<std::string>& args) { return runTool("alias", args); }

    // The table as the routers load it: "alias=target" per entry.
    static std::vector<std::string> table() {
        // Read through the library rather than with -list, because the listing cuts a long alias
        // to 70 characters and would hide what is really stored.
        std::vector<std::string> entries;
        ServerHandle* server = OpenMailServer(nullptr);
        EXPECT_NE(server, nullptr);
        AliasMappingNode* first = LoadAliasMapping(server);
        for (AliasMappingNode* n = first; n != nullptr; n = n->Next)
            entries.push_back(std::string(n->Alias) + "=" + n->MappedTo);
        // The strings were copied into entries above, so the list can be freed before they are
        // returned.
        FreeAliasMapping(first);
        CloseMailServer(server);
        return entries;
    }
};

TEST_F(AliasTool, CommandLineErrorsPrintTheUsageAndExit87) {
    // 87 is ERROR_INVALID_PARAMETER. With no arguments the parser fails without a message, so only
    // the usage appears. "-LIST" counts as a second operation because options match in any case,
    // while "word" and "-bogus" are passed over, which leaves no operation at all and gives the
    // same message.
    struct Case {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{}, ""},
        {{"-create"}, "You must specify a Map_From name\n"},
        {{"-delete", "a@x.test"}, "You must specify a Map_To name\n"},
        {{"-list", "-machine"}, "You must specify a machine name.\n"},
        {{"-list", "-LIST"},
         "You must specify one and only one of: -version -list -create -delete\n"},
        {{"word", "-bogus"},
         "You must specify one and only one of: -version -list -create -delete\n"},
    };
    for (const Case& c : cases) {
        ToolResult r = run(c.args);
        EXPECT_EQ(r.status, 87) << c.message;
        EXPECT_EQ(r.out, c.message + usage(program()));
    }
}

TEST_F(AliasTool, CreateListAndDelete) {
    // An empty table is a success and still gets its heading. The blank line before the heading
    // comes from the message's own final newline plus the one printing adds.
    EXPECT_EQ(run({"-list"}).out, "\nNo aliases found!\n\n" + kHeading + kDone);

    std::string forty(40, 'f'), eighty(80, 'e');
    // The steps share one table and depend on their order. Status 183 is ERROR_ALREADY_EXISTS, as
    // aliases compare without case; 2 is ERROR_FILE_NOT_FOUND, as a removal must match the target
    // as well as the alias. The list after that failed removal shows that the entry survived it.
    expectSteps(
        "alias",
        {
            {{"-create", "test@example.test", "testers@example.test"}, kDone, 0},
            {{"-create", "TEST@Example.TEST", "other@example.test"},
             "There is already an alias for TEST@Example.TEST\nCannot create alias\n",
             183},
            {{"-create", forty, "forty"}, kDone, 0},
            {{"-CREATE", eighty, "eighty"}, kDone, 0},
            {{"-delete", "test@example.test", "other@example.test"},
             "There is not entry for Map From: test@example.test  Map To: other@example.test\n"
             "Cannot delete alias\n\n",
             2},
            {{"-list", "extra", "-bogus"},
             kHeading + "test@example.test                    testers@example.test\n" + forty +
                 "  forty\n" + std::string(70, 'e') + "  eighty\n" + kDone,
             0},
            {{"-delete", "Test@EXAMPLE.test", "TESTERS@example.test"}, kDone, 0},
            {{"-machine", "otherhost", "-list"},
             "Cannot connect to otherhost\nError 53: The network path was not found.\n",
             53},
        });
    // The 80-character alias is stored whole although the list showed only 70 of it.
    EXPECT_EQ(table(), (std::vector<std::string>{forty + "=forty", eighty + "=eighty"}));
}

TEST_F(AliasTool, AddressesThatCannotBeEntriesAreRefusedAndNothingIsWritten) {
    // Both outcomes exit 87 but print no usage: the command line itself parsed, and it is create
    // that refuses the address.
    const std::string alias = "The alias is invalid\nCannot create alias\n";
    const std::string target = "Invalid email address\nCannot create alias\n";
    // Each case spoils one side only, so the message tells which check refused it. The 64-letter
    // label is one over the 63 that DNS allows. A "*" where the address scan stops is let through
    // for an alias but not for a target.
    struct Case {
        std::string from, to, out;
    } cases[] = {
        {"a\nb@x.test", "t@x.test", alias},
        {"a@x.test\n", "t@x.test", alias},
        {"a/b@x.test", "t@x.test", alias},
        {"..\\..@x.test", "t@x.test", alias},
        {std::string(10000, 'a') + "@x.test", "t@x.test", alias},
        {"a@" + std::string(64, 'l') + ".test", "t@x.test", alias},
        {"a<b>@x.test", "t@x.test", alias},
        {"", "t@x.test", alias},
        {"a@x.test", "t@x.test\r\nBcc: e@y.test", target},
        {"a@x.test", "t/u@x.test", target},
        {"a@x.test", std::string(300, 't') + "@x.test", target},
        {"a@x.test", "t*@x.test y", target},
        {"a@x.test", "", target},
    };
    for (const Case& c : cases) {
        ToolResult r = run({"-create", c.from, c.to});
        // Cut to 40 characters so that a failure does not print the 10,000-character alias.
        EXPECT_EQ(r.status, 87) << c.from.substr(0, 40) << " " << c.to.substr(0, 40);
        EXPECT_EQ(r.out, c.out) << c.from.substr(0, 40) << " " << c.to.substr(0, 40);
    }
    // The status alone would not show an entry written before the refusal, so the table is read as
    // well.
    EXPECT_TRUE(table().empty());
    // A mask alias and an ordinary target still go in.
    EXPECT_EQ(run({"-create", "sales*@x.test", "desk@x.test"}).status, 0);
    EXPECT_EQ(table(), std::vector<std::string>{"sales*@x.test=desk@x.test"});
}

TEST_F(AliasTool, VersionNeedsNoServer) {
    ToolResult r = run({"-version"});
    EXPECT_EQ(r.status, 0);
    // Searching backwards from position 0 can match only at the start, so this tests the prefix
    // and leaves the version number free to change.
    EXPECT_EQ(r.out.rfind("Version ", 0), 0u) << r.out;
}

TEST_F(AliasTool, ATableThatCannotBeReadWholeIsAnError) {
    std::vector<std::string> entries;
    ServerHandle* server = OpenMailServer(nullptr);
    ASSERT_NE(server, nullptr);
    // Enough entries to overrun the cut below: a row takes at least 35 + 2 + 8 characters and a
    // newline, so 300 rows make some 13,800 bytes against the 6,000 let through.
    std::vector<AliasMappingNode> nodes(300);
    for (size_t i = 0; i < nodes.size(); ++i) {
        std::snprintf(nodes[i].Alias, sizeof nodes[i].Alias, "a%zu@x.test", i);
        std::snprintf(nodes[i].MappedTo, sizeof nodes[i].MappedTo, "t@x.test");
        // The nodes belong to the vector, which is never resized after this, so the links stay
        // valid and the list must not go to FreeAliasMapping.
        nodes[i].Next = i + 1 < nodes.size() ? &nodes[i + 1] : nullptr;
    }
    ASSERT_TRUE(SaveAliasMapping(server, nodes.data()));
    CloseMailServer(server);
    // Another machine whose link drops partway through the listing: its
    // output is cut after some kilobytes.
    std::string dir = mvtest::makeTempDir();
    std::string ssh = dir + "/ssh";
    // The script drops everything up to "--" and then the host, which leaves the far command line
    // in $1. It runs that over this same root, passes on 6,000 bytes and exits 255, the status ssh
    // uses for its own failures.
    mvtest::writeFile(ssh,
                      "#!/bin/sh\nwhile [ \"$1\" != -- ]; do shift; done; shift 2\nMERVANE_ROOT='" +
                          std::string(MvGetRoot()) + "' PATH='" + mvtest::binDir() +
                          "':\"$PATH\" sh -c \"$1\" | head -c 6000\nexit 255\n");
    ASSERT_EQ(chmod(ssh.c_str(), 0700), 0);
    // Inherited by the tool's process, and unset straight after that run so that nothing later
    // goes through the cut link.
    setenv("MERVANE_SSH", ssh.c_str(), 1);
    ToolResult cut = run({"-machine", "\\\\remote1", "-list"});
    unsetenv("MERVANE_SSH");
    mvtest::removeTree(dir);
    EXPECT_EQ(cut.status, static_cast<int>(ERROR_UNEXP_NET_ERR));
    EXPECT_NE(cut.err.find("was lost before alias there ended"), std::string::npos) << cut.err;
    // Rows that did arrive may be shown, but the cut listing must pass neither for an empty table
    // nor for a finished one.
    EXPECT_EQ(cut.out.find("No aliases found"), std::string::npos) << cut.out;
    EXPECT_EQ(cut.out.find("Operation performed successfully"), std::string::npos) << cut.out;
    // Read whole here.
    ToolResult whole = run({"-list"});
    EXPECT_EQ(whole.status, 0);
    EXPECT_NE(whole.out.find("a299@x.test"), std::string::npos);
}

TEST_F(AliasTool, AnAliasCreatedAfterARestoreReachesARunningReader) {
    // A service's handle that loaded the table, as the receiver keeps it.
    ServerHandle* service = OpenMailServer(nullptr);
    // This handle stays open across the backup, the restore and the last create, since the test is
    // about what a long-lived reader notices.
    ASSERT_NE(service, nullptr);
    std::string dir = mvtest::makeTempDir();
    ASSERT_EQ(run({"-create", "old@x.test", "t@x.test"}).status, 0);
    ASSERT_EQ(runTool("Helmsaver", {dir + "/backup.txt"}).status, 0);
    for (const char* from : {"a@x.test", "b@x.test", "c@x.test"})
        ASSERT_EQ(run({"-create", from, "t@x.test"}).status, 0);
    // Loaded only for its effect on the handle, which has now seen all four entries. A change it
    // reports later can therefore come only from the restore or the create after it.
    FreeAliasMapping(LoadAliasMapping(service));
    ToolResult restored = runTool("Helmsaver", {"-restore", "-deleteold", dir + "/backup.txt"});
    // Done before the status is asserted, because a failing ASSERT leaves the test at once and
    // would leave the folder behind.
    mvtest::removeTree(dir);
    ASSERT_EQ(restored.status, 0) << restored.out;
    ASSERT_EQ(run({"-create", "ya@x.test", "t@x.test"}).status, 0);
    // Asked before the table is loaded again, while the handle still has the four-entry table as
    // its last load.
    EXPECT_TRUE(NewAliasConfigAvailable(service));
    AliasMappingNode* table = LoadAliasMapping(service);
    std::vector<std::string> seen;
    for (AliasMappingNode* n = table; n != nullptr; n = n->Next)
        seen.push_back(n->Alias);
    FreeAliasMapping(table);
    CloseMailServer(service);
    EXPECT_EQ(seen, (std::vector<std::string>{"old@x.test", "ya@x.test"}));
}

TEST_F(AliasTool, ConcurrentCreatesKeepEveryEntry) {
    constexpr int kRuns = 16;
    std::vector<std::unique_ptr<mvtest::ChildProcess>> runs;
    // All sixteen are started before the first wait, so that their changes can overlap.
    for (int i = 0; i < kRuns; ++i)
        runs.push_back(std::make_unique<mvtest::ChildProcess>(
            std::vector<std::string>{program(), "-create", "a" + std::to_string(i) + "@x.test",
                                     "t@x.test"},
            false));
    for (auto& r : runs)
        EXPECT_EQ(r->wait(), 0);
    // Exit statuses are not enough: a process whose entry was overwritten by another would still
    // have ended with 0. Only the count is compared, since the order in which the processes get
    // their turns is not fixed.
    EXPECT_EQ(table().size(), static_cast<size_t>(kRuns));
}

} // namespace
