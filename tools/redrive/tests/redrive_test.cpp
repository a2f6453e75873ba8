// The retry tool run as a program over a private root.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/handle.h"
#include "platform/named_event.h"
#include "testkit/testkit.h"
#include "tools/console/tests/tool_run.h"
#include "postkit_requests.h"

namespace {

using namespace mvtools_test;

// Every test starts from a fresh root with example.test seeded and no retry recorded, so any entry
// found under Redrives was written by the run under test.
class RedriveTool : public ::testing::Test {
  protected:
    mvtest::TempRoot root;

    void SetUp() override { mvtest::seedServer({"Outbearer"}, "example.test"); }

    static std::string program() { return toolPath("Redrive"); }

    static std::string usage() {
        std::string p = program();
        return "Usage:\n" + p + " -version\n" + p + " [-machine \\\\Name] domain domain ...\n";
    }

    static ToolResult run(const std::vector<std::string>& args) { return runTool("Redrive", args); }
};

TEST_F(RedriveTool, OneDomainIsRecordedSilentlyAndWakesTheAgent) {
    // This process holds the retry event as a running delivery agent does.
    HANDLE event = CreateEvent(nullptr, FALSE, FALSE, RETRY_NOW_EVENT_NAME);
    // The event is created unsignalled, so the zero-timeout wait further down can succeed only if
    // the tool signalled it.
    ASSERT_NE(event, nullptr);
    ToolResult r = run({"example.test"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    bool found = false;
    // The recorded value is itself zero, so the found flag is what proves that the entry exists.
    EXPECT_EQ(mvtest::readDword(mvtest::productKey("Redrives"), "example.test", &found), 0u);
    EXPECT_TRUE(found);
    EXPECT_EQ(mvtest::readDword(mvtest::productKey(), "RetryNow"), 1u);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
    CloseHandle(event);
}

TEST_F(RedriveTool, OnlyTheFirst127DomainsArePassedOn) {
    // The names run from d0.test to d199.test. The first 127 end at d126.test, which makes
    // d127.test the first one dropped; the run still reports success.
    std::vector<std::string> args;
    for (int i = 0; i < 200; ++i)
        args.push_back("d" + std::to_string(i) + ".test");
    ASSERT_EQ(run(args).status, 0);
    DWORD values = 0;
    HKEY key = nullptr;
    ASSERT_EQ(
        RegOpenKeyEx(HKEY_LOCAL_MACHINE, mvtest::productKey("Redrives").c_str(), 0, KEY_READ, &key),
        ERROR_SUCCESS);
    RegQueryInfoKey(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values, nullptr,
                    nullptr, nullptr, nullptr);
    RegCloseKey(key);
    EXPECT_EQ(values, 127u);
    // Starts true, so the check passes only if the lookup really cleared it.
    bool found = true;
    mvtest::readDword(mvtest::productKey("Redrives"), "d127.test", &found);
    EXPECT_FALSE(found);
}

TEST_F(RedriveTool, CommandLinesWithoutDomainsPrintTheUsageAndExit87) {
    // An empty "before" means the usage stands alone: "-MACHINE box" is accepted in any case but
    // leaves no domain. One bad name refuses the whole command, so the valid example.test beside
    // the empty name must not be recorded either, as the last check confirms.
    struct Case {
        std::vector<std::string> args;
        std::string before; // printed before the usage
    } cases[] = {
        {{}, ""},
        {{"-bogus", "example.test"}, "Unrecognised argument: -bogus\n"},
        {{"-machine"}, "You must specify a machine name.\n"},
        {{"-MACHINE", "box"}, ""},
        // Names the agent could never match are refused, not skipped.
        {{"example.test", ""}, "Unrecognised argument: \n"},
        {{"a\\b.test"}, "Unrecognised argument: a\\b.test\n"},
        {{"bad\tname.test"}, "Unrecognised argument: bad\tname.test\n"},
        {{std::string(256, 'a')}, "Unrecognised argument: " + std::string(256, 'a') + "\n"},
    };
    for (const Case& c : cases) {
        ToolResult r = run(c.args);
        EXPECT_EQ(r.status, 87) << c.before;
        EXPECT_EQ(r.out, c.before + usage());
    }
    ToolResult r = run({"-version"});
    EXPECT_EQ(r.status, 87);
    ASSERT_EQ(r.out.rfind("Version ", 0), 0u) << r.out;
    // Skips the version line, whose number is not fixed, and compares the rest with the usage
    // exactly.
    EXPECT_EQ(r.out.substr(r.out.find('\n') + 1), usage());
    bool found = true;
    mvtest::readDword(mvtest::productKey("Redrives"), "example.test", &found);
    EXPECT_FALSE(found); // a refused command line asks for nothing
}

TEST_F(RedriveTool, AnotherMachineCannotBeReached) {
    ToolResult r = run({"-machine", "otherhost", "example.test"});
    // The connection error itself becomes the exit status, and no usage follows because the
    // command line was well formed.
    EXPECT_EQ(r.status, 53);
    EXPECT_EQ(r.out, "Cannot connect to otherhost\nError 53: The network path was not found.\n");
}

} // namespace
