// Every installed program has a manual page that man renders without a
// warning, and prints its help text for --help.
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

#include <gtest/gtest.h>

#include "testkit/testkit.h"

namespace {

// The programs cmake --install puts in bin/, as the build names them.
std::vector<std::string> programs() {
    std::vector<std::string> names;
    std::istringstream words(MERVANE_INSTALLED_PROGRAMS);
    for (std::string name; words >> name;)
        names.push_back(name);
    return names;
}

bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

TEST(ManualPages, EveryProgramHasAPageThatRendersCleanlyAndItsHelp) {
    std::vector<std::string> names = programs();
    ASSERT_GE(names.size(), 16u) << "the programs are built";
    for (const std::string& name : names) {
        std::string page;
        for (const char* section : {"1", "8"}) {
            std::string path =
                mvtest::buildDir() + "/share/man/man" + section + "/" + name + "." + section;
            struct stat st {};
            if (stat(path.c_str(), &st) == 0)
                page = path;
        }
        ASSERT_FALSE(page.empty()) << name << " has no manual page";
        std::string out, err;
        int status =
            mvtest::runProgramWithin({"/usr/bin/env", "MANWIDTH=80", "LC_ALL=C.UTF-8",
                                      "/usr/bin/man", "--warnings", "-E", "UTF-8", "-l", page},
                                     60000, &out, &err);
        EXPECT_EQ(status, 0) << name;
        EXPECT_EQ(err, "") << name;
        for (const char* heading : {"NAME", "SYNOPSIS", "DESCRIPTION", "EXIT STATUS", "EXAMPLES"})
            EXPECT_TRUE(has(out, std::string("\n") + heading + "\n")) << name << ": " << heading;

        std::string help;
        status =
            mvtest::runProgramWithin({mvtest::binDir() + "/" + name, "--help"}, 60000, &help, &err);
        EXPECT_EQ(status, 0) << name << "\n" << err;
        EXPECT_EQ(help.rfind(name + " - ", 0), 0u) << name << ":\n" << help;
        EXPECT_TRUE(has(help, "Synopsis:\n")) << name;
    }
}

// The plug-in ids a newcomer types are explained where they are typed.
TEST(ManualPages, StoreAndMembershipIdsAreExplained) {
    struct Case {
        const char* program;
        std::vector<std::string> words;
    } cases[] = {
        {"mailbox",
         {"Plug-in ids:", "  0\n      the registry store", "  1\n      operating-system"}},
        {"Roster", {"Plug-in ids:", "  2\n      the lines of a text file", "WhoCanSend"}},
    };
    for (const Case& c : cases) {
        std::string help;
        ASSERT_EQ(mvtest::runProgram({mvtest::binDir() + "/" + c.program, "--help"}, &help), 0);
        for (const std::string& word : c.words)
            EXPECT_TRUE(has(help, word)) << c.program << ": " << word << "\n" << help;
    }
}

} // namespace
