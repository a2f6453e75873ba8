// The mail-list tool run as a program over a private root.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testkit/testkit.h"
#include "tools/console/tests/tool_run.h"
#include "rosterhub.h"

namespace {

using namespace mvtools_test;

// Runs the mail-list tool as a program and compares what it prints and its exit status with exact
// expected text. The tests cover command lines it refuses, the life of two lists from creation to
// removal, and an error code too large for an exit status. The steps of one table share a root and
// run in order, so a later expectation rests on the changes of the steps before it. After its
// table the second test opens the same root through the list library, to check what was stored and
// not just what was printed.
const std::string kFailed = kFailedWithoutCode;

// GoogleTest builds a new fixture object for each test, so lists, members and settings made in one
// test are not there in the next.
class RosterTool : public ::testing::Test {
  protected:
    // Declared before the plug-in folder: members are built in this order and destroyed in
    // reverse, so the root exists before the folder and outlives it.
    mvtest::TempRoot root;
    // Plug-in 0 keeps members in the registry and hides them; 2 keeps them in a text file.
    mvtest::PluginFolder plugins{{"Rosterplug2"}};

    void SetUp() override {
        plugins.add("Rostertest", "Rosterplug0");
        // A list name typed without a domain lands in this one: "-create quiet 0" reports 'quiet'
        // at 'example.test'.
        mvtest::seedServer({"Outbearer"}, "example.test");
    }

    static std::string program() { return toolPath("Roster"); }

    // The whole help text, compared character by character, tabs included. A refused command line
    // gives one line with the reason and then this text; no arguments at all give this text alone.
    static std::string usage() {
        // m is built from p, so p must come first in the declaration. The four backslashes in the
        // source are two in the text.
        std::string p = program(), m = p + " [-machine \\\\name] ";
        return "Usage:\n" + p + " -version\n" + m + "-list\t[domain]\n" + m +
               "-create\tname[@domain] pluginid\n" + m + "-delete\tname[@domain]\n" + m +
               "-set\t\tname[@domain] property value\n" + m + "-get\t\tname[@domain] property\n" +
               m + "-members\tname[@domain]\n" + m + "-add\t\tname[@domain] newmember\n" + m +
               "-remove\tname[@domain] member\n";
    }

    static ToolResult run(const std::vector<std::string>& args) { return runTool("Roster", args); }
};

// Each step holds the arguments, the expected output and the exit status. "-machine box" without
// an operation is refused for the missing operation, not for a failed connection. The last step is
// a well-formed command that fails later, so no usage text follows and the status is the reported
// error code, 53.
TEST_F(RosterTool, CommandLineShapes) {
    expectSteps(
        "Roster",
        {
            {{}, usage(), 87},
            {{"-list", "x", "-members", "staff"},
             "Only one operation at a time please!!\n" + usage(),
             87},
            {{"-list", "x", "-machine"}, "You didn't give me a machine name!!\n" + usage(), 87},
            {{"-bogus"}, "The '-bogus' argument is invalid.\n" + usage(), 87},
            {{"staff"}, "The 'staff' argument is invalid.\n" + usage(), 87},
            {{"-machine", "box"}, "Please supply an operation.\n" + usage(), 87},
            {{"-create", "staff", "12"}, "The plugin given was invalid.\n" + usage(), 87},
            {{"-create", "staff", "x1"}, "The plugin given was invalid.\n" + usage(), 87},
            {{"-create", "staff"}, "You didn't give me a plugin id.\n" + usage(), 87},
            {{"-set", "staff", "Disable"},
             "You must supply a value to set the parameter to!!\n" + usage(),
             87},
            {{"-add", "staff"}, "You must supply a member name to do that.\n" + usage(), 87},
            {{"-machine", "otherhost", "-list"},
             "Failed to connect to otherhost.\nThe error code was 53.\n",
             53},
        });
    // Options are accepted in capitals too. The version itself is left open and only the shape of
    // the output is checked.
    ToolResult r = run({"-VERSION"});
    EXPECT_EQ(r.status, 0);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // It also rules out empty output, which the next check would let through because both of its
    // sides wrap to the same value.
    EXPECT_EQ(r.out.rfind("Version ", 0), 0u) << r.out;
    // The first newline must be the last character, so exactly one line is printed: in ten
    // characters it sits at index 9.
    EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << r.out;
}

TEST_F(RosterTool, ListsPropertiesAndMembers) {
    // List and property names match whatever their case: 'STAFF' collides with 'staff', and a
    // value set as 'disable' is read back as 'Disable'. The refused values 12x and 4294967296
    // store nothing, as the -get after them shows, while 4294967295 is the largest accepted.
    // Adding a member twice exits 0, but removing one that is not there exits 2.
    expectSteps(
        "Roster",
        {
            {{"-list"}, "There are no mail lists in the 'example.test' domain.\n\n", 0},
            {{"-create", "staff@example.test", "2"},
             "The mail list 'staff' at 'example.test' has been created.\n\n",
             0},
            {{"-create", "STAFF", "0"},
             "A mail list 'STAFF' at 'example.test' already exists.\n" + failedWith(183),
             183},
            {{"-create", "quiet", "0"},
             "The mail list 'quiet' at 'example.test' has been created.\n\n",
             0},
            {{"-list", "example.test"}, "quiet\nstaff\n\n", 0},
            {{"-set", "staff", "NoSuchThing", "1"},
             "The property 'NoSuchThing' is unknown.\n" + failedWith(87),
             87},
            {{"-set", "staff", "ListDir", "/tmp/x"},
             "The property 'ListDir' is read only.\n" + failedWith(87),
             87},
            {{"-set", "staff", "Disable", "12x"},
             "The Disable property takes a whole number from 0 to 4294967295, not '12x'.\n" +
                 failedWith(87),
             87},
            {{"-set", "staff", "Disable", "4294967296"},
             "The Disable property takes a whole number from 0 to 4294967295, not "
             "'4294967296'.\n" +
                 failedWith(87),
             87},
            {{"-get", "staff", "Disable"}, "The property 'Disable' has not been set.\n\n", 0},
            {{"-set", "staff", "disable", "4294967295"}, "\n", 0},
            {{"-get", "staff", "Disable"}, "The property 'Disable' has value: 4294967295\n\n", 0},
            {{"-get", "staff", "Nope"}, "The property 'Nope' is unknown.\n" + failedWith(87), 87},
            {{"-members", "staff"},
             "There are no members in the list 'staff' at 'example.test'.\n\n",
             0},
            {{"-add", "staff@example.test", "a@x.test"},
             "The member 'a@x.test' has been added to the list 'staff' at 'example.test'.\n\n",
             0},
            {{"-add", "staff", "a@x.test"},
             "'a@x.test' is already a member of that mail list.\n\n",
             0},
            {{"-add", "staff", "b@x.test"},
             "The member 'b@x.test' has been added to the list 'staff' at 'example.test'.\n\n",
             0},
            {{"-remove", "staff", "b@x.test"},
             "The member 'b@x.test' has been removed from the list 'staff' at 'example.test'.\n\n",
             0},
            {{"-remove", "staff", "c@x.test"},
             "'c@x.test' is not a member of that mail list.\n" + failedWith(2),
             2},
            // A member is found as it is stored, however it was typed.
            {{"-add", "staff", "two words@x.test"},
             "The member 'two words@x.test' has been added to the list 'staff' at "
             "'example.test'.\n\n",
             0},
            {{"-members", "staff"}, "a@x.test\n\"two words\"@x.test\n\n", 0},
            {{"-remove", "staff", "two words@x.test"},
             "The member 'two words@x.test' has been removed from the list 'staff' at "
             "'example.test'.\n\n",
             0},
            // One address per member, never the list itself; no bounces into a list.
            {{"-add", "staff", "c@x.test, d@x.test"},
             "An error occurred with the mail list.\n" + failedWith(87),
             87},
            {{"-add", "staff", "STAFF@example.test"},
             "An error occurred with the mail list.\n" + failedWith(87),
             87},
            {{"-set", "staff", "BouncesTo", "staff-request@example.test"}, failedWith(87), 87},
            {{"-members", "staff"}, "a@x.test\n\n", 0},
            // A refusal without an error code must not read as success to a script.
            {{"-members", "quiet"},
             "The list of members can not be displayed for that list.\n" + kFailed,
             1},
            {{"-add", "quiet", "a@x.test"},
             "Members may not be added or removed from that list in this way.\n" + kFailed,
             1},
            {{"-get", "nosuch", "Disable"},
             "An error occurred while trying to open the mail list 'nosuch' at "
             "'example.test'.\nThe "
             "error code reported was 2.\n",
             2},
            {{"-delete", "quiet"},
             "The mail list 'quiet' at 'example.test' has been deleted.\n\n",
             0},
        });

    // The members as the delivery agent reads them.
    ServerHandle* server = OpenMailServer(nullptr);
    ASSERT_NE(server, nullptr);
    ManagerInitBlock block{MANAGER_INIT_BLOCK_SIZE, MANAGER_INTERFACE_VERSION, 0, 0, nullptr};
    // The list manager is started before the first list is opened and ended after the last attempt
    // to open one.
    ASSERT_TRUE(InitMailingListManager(&block));
    MailingListHandle* list = OpenMailingList(server, "staff", "example.test");
    ASSERT_NE(list, nullptr);
    ASSERT_TRUE(StartMailingListMemberEnumeration(list));
    std::vector<std::string> members;
    char member[522];
    // The length goes in by address, so it is set back to the full buffer size before each call; a
    // value written for one member must not limit the next.
    for (DWORD length = sizeof member; FindNextMailingListMember(list, member, &length);
         length = sizeof member)
        members.push_back(member);
    // Handles are closed in the reverse order of opening: enumeration, list, manager, server.
    CloseMailingListMemberEnumeration(list);
    CloseMailingList(list);
    EXPECT_EQ(members, std::vector<std::string>{"a@x.test"});
    // The last step of the table deleted this list, so opening it gives null and there is no
    // handle to close.
    EXPECT_EQ(OpenMailingList(server, "quiet", "example.test"), nullptr);
    TermMailingListManager();
    CloseMailServer(server);
}

// A POSIX exit status keeps only eight bits, so 256 would reach a script as 0. The test therefore
// expects a nonzero status and the full code in decimal on stderr.
TEST_F(RosterTool, ExitCodesOver255AreWrittenOnStderr) {
    // With a limit of one, the first list fills it and the second must be refused. The first
    // creation is asserted, since the refusal proves nothing without it.
    mvtest::setDword(mvtest::productKey(), "MaxNbRosters", 1);
    ASSERT_EQ(run({"-create", "one", "2"}).status, 0);
    ToolResult r = run({"-create", "two", "2"});
    EXPECT_EQ(r.status, 221);
    EXPECT_NE(r.err.find(std::to_string(MailingListLimitReached)), std::string::npos) << r.err;
}

} // namespace
