// The domain tool run as a program over a private root.
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "testkit/testkit.h"
#include "tools/console/tests/tool_run.h"

namespace {

using namespace mvtools_test;

// Closing text for refusals that have no error number behind them. The two default-domain property
// cases below append it and exit with 1.
const std::string kFailed = kFailedWithoutCode;

// Fixture that gives each test its own private root holding one seeded domain, example.test, which
// the tool treats as the default domain. Domains and synonyms made by one test are therefore
// absent from the next.
class RealmTool : public ::testing::Test {
  protected:
    mvtest::TempRoot root;

    void SetUp() override { mvtest::seedServer({"Outbearer"}, "example.test"); }

    static std::string program() { return toolPath("Realmtool"); }

    // Rebuilds the expected help from the program's own path, since the tool repeats that path on
    // every usage line. The prefix m ends in a space, so an option can follow it directly. The
    // text closes with a newline and four spaces, and exact comparisons depend on that tail.
    static std::string usage() {
        std::string p = program(), m = p + " [-machine \\\\name] ";
        return "Usage:\n" + p + " -version\n" + m + "-list\n" + m + "-create\tdomain\n" + m +
               "-delete\tdomain\n" + m + "-set\tdomain property value\n" + m +
               "-get\tdomain property\n" + m + "-listsynonyms\t[domain]\n" + m +
               "-createsynonym\tdomain synonym\n" + m + "-deletesynonym\t[domain] synonym\n    ";
    }

    static ToolResult run(const std::vector<std::string>& args) {
        return runTool("Realmtool", args);
    }
    static void runSteps(const std::vector<ToolStep>& steps) { expectSteps("Realmtool", steps); }
};

TEST_F(RealmTool, CommandLineShapes) {
    // Each step holds the arguments, the exact output and the exit status. Malformed commands give
    // 87 and print their complaint before the usage; an unreachable machine gives 53 and prints no
    // usage.
    runSteps({
        {{}, usage(), 87},
        {{"-list", "-create", "a.test"}, "Only one operation at a time please!!\n" + usage(), 87},
        {{"-list", "-machine"}, "You didn't give me a machine name!!\n" + usage(), 87},
        {{"-bogus"}, "The '-bogus' argument is invalid.\n" + usage(), 87},
        {{"-machine", "box"}, "Please supply an operation.\n" + usage(), 87},
        {{"-get", "a.test"}, "You must supply a propery name to do that.\n" + usage(), 87},
        {{"-createsynonym", "a.test"}, "You didn't give me a synonym name!!\n" + usage(), 87},
        {{"-deletesynonym"}, "You didn't give me a synonym name!!\n" + usage(), 87},
        {{"-machine", "otherhost", "-list"},
         "Failed to connect to otherhost.\nThe error code reported was 53.\n",
         53},
    });
    // "-machine" takes this machine's own name.
    char host[256] = "";
    // The buffer starts zeroed and the call is told of one byte less, so the last byte stays zero
    // and the name is terminated even if it fills the rest.
    ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
    runSteps({{{"-machine", host, "-list"},
               std::string("Successfully connected to ") + host + ".\nexample.test\n\n",
               0}});
    ToolResult r = run({"-version"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind("Version ", 0), 0u) << r.out;
    // The version number is left open and only its shape is checked: the first newline must also
    // be the last character, so exactly one line was printed.
    EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << r.out;
}

TEST_F(RealmTool, DomainsAndProperties) {
    // This sentence has no closing newline, unlike most expected texts here.
    const std::string notOpened = "The domain 'nosuch.test' could not be opened.";
    // The steps share one root and build on each other, so their order matters. A.TEST collides
    // with a.test because names ignore case, while the message keeps the typed spelling. Setting
    // "*" to 7 reaches all three domains; setting "a.*" to 9 must then leave b.test at 7. A
    // pattern that matches nothing is an error, not an empty success.
    runSteps({
        {{"-create", "b.test"}, "\n", 0},
        {{"-create", "a.test"}, "\n", 0},
        {{"-create", "A.TEST"}, "The domain 'A.TEST' already exists.\n" + failedWith(183), 183},
        {{"-list"}, "example.test\na.test\nb.test\n\n", 0},
        {{"-get", "Example.Test", "IpAddress"},
         "That property is not available for the default domain.\n" + kFailed,
         1},
        {{"-set", "example.test", "ipaddress", "192.0.2.1"},
         "That property is not available for the default domain.\n" + kFailed,
         1},
        {{"-set", "*", "MaxNbMailboxes", "7"}, "\n", 0},
        {{"-get", "example.test", "maxnbmailboxes"},
         "The property 'maxnbmailboxes' has value: 7\n\n",
         0},
        {{"-get", "a.test", "MaxNbMailboxes"}, "The property 'MaxNbMailboxes' has value: 7\n\n", 0},
        {{"-get", "b.test", "MaxNbMailboxes"}, "The property 'MaxNbMailboxes' has value: 7\n\n", 0},
        {{"-set", "a.*", "MaxNbMailboxes", "9"}, "\n", 0},
        {{"-get", "b.test", "MaxNbMailboxes"}, "The property 'MaxNbMailboxes' has value: 7\n\n", 0},
        {{"-set", "*.nomatch", "MaxNbMailboxes", "1"},
         "The domain '*.nomatch' could not be opened." + failedWith(1355),
         255},
        {{"-set", "a.test", "DomainName", "x"},
         "The property 'DomainName' is read only.\n" + failedWith(87),
         87},
        {{"-set", "a.test", "NoSuchThing", "x"},
         "The property 'NoSuchThing' is unknown.\n" + failedWith(87),
         87},
        {{"-set", "a.test", "MaxNbMailboxes", "12x"},
         "The MaxNbMailboxes property takes a whole number from 0 to 4294967295, not '12x'.\n" +
             failedWith(87),
         87},
        {{"-get", "a.test", "IpAddress"}, "The property 'IpAddress' has not been set.\n\n", 0},
        {{"-get", "nosuch.test", "IpAddress"}, notOpened, 255},
        {{"-delete", "b.test"}, "\n", 0},
        {{"-list"}, "example.test\na.test\n\n", 0},
    });
}

TEST_F(RealmTool, Synonyms) {
    ASSERT_EQ(run({"-create", "a.test"}).status, 0);
    // MAIL.a.test is refused because it equals an existing synonym apart from case. Deletion works
    // with or without the owning domain, and once both synonyms are gone the listing shrinks to
    // its closing newline.
    runSteps({
        {{"-createsynonym", "a.test", "mail.a.test"}, "\n", 0},
        {{"-createsynonym", "example.test", "other.test"}, "\n", 0},
        {{"-createsynonym", "a.test", "MAIL.a.test"},
         "The domain 'MAIL.a.test' already exists.\n" + failedWith(183),
         183},
        {{"-listsynonyms"}, "mail.a.test\nother.test\n\n", 0},
        {{"-listsynonyms", "a.test"}, "mail.a.test\n\n", 0},
        {{"-deletesynonym", "mail.a.test"}, "\n", 0},
        {{"-deletesynonym", "example.test", "other.test"}, "\n", 0},
        {{"-listsynonyms"}, "\n", 0},
    });
    ToolResult r = run({"-deletesynonym", "nosuch"});
    // Error 1355 is too large for a one-byte exit status, so 255 stands in for it and the real
    // number has to be looked for in the error text.
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "The domain 'nosuch' could not be opened.");
    EXPECT_NE(r.err.find("1355"), std::string::npos) << r.err;
}

} // namespace
