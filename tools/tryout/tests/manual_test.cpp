// Every installed program has a manual page that man renders without a
// warning, and prints its help text for --help.
#include <regex>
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

// Texts that once said what is not so: -machine reaches another machine over
// OpenSSH (the tools that change a hive run there once), the access keys go by
// their property names, and the log-on reply's closing blank is told.
TEST(ManualPages, TellWhatTheProgramsDo) {
    auto flat = [](const std::string& text) {
        return std::regex_replace(text, std::regex("\\s+"), " ");
    };
    const std::vector<std::string> remote = {
        "ssh -o BatchMode=yes -E log -v --", "ssh ended before it sent the command",
        "nothing ran there: error 53", "something other than the line as sent",
        "a change is then said to be one that may have been "
        "made there"};
    const std::vector<std::string> link = {"ssh -o BatchMode=yes --", "mvreg --serve",
                                           "cannot be reached fails with error 53"};
    struct Case {
        const char* program;
        const std::vector<std::string>& how;
        std::vector<std::string> present, absent;
    } cases[] = {
        {"mailbox",
         remote,
         {"MbxAccessKeys", "UseDomainAccessKeys"},
         {"only this machine", " AccessKey"}},
        {"Roster", remote, {}, {"only this machine"}},
        {"Realmtool", remote, {}, {"only this machine"}},
        {"alias", remote, {}, {"only this machine"}},
        {"Redrive", link, {}, {"only this machine"}},
        {"Helmsaver", link, {}, {"only this machine"}},
    };
    for (const Case& c : cases) {
        std::string help;
        ASSERT_EQ(mvtest::runProgram({mvtest::binDir() + "/" + c.program, "--help"}, &help), 0);
        help = flat(help);
        std::vector<std::string> present = c.how;
        present.insert(present.end(), c.present.begin(), c.present.end());
        for (const std::string& part : present)
            EXPECT_TRUE(has(help, part)) << c.program << ": " << part << "\n" << help;
        for (const std::string& part : c.absent)
            EXPECT_FALSE(has(help, part)) << c.program << ": " << part << "\n" << help;
    }

    std::string page, err;
    ASSERT_EQ(mvtest::runProgramWithin({"/usr/bin/env", "MANWIDTH=80", "LC_ALL=C.UTF-8",
                                        "/usr/bin/man", "-E", "UTF-8", "-l",
                                        mvtest::buildDir() + "/share/man/man8/Postwarden.8"},
                                       60000, &page, &err),
              0)
        << err;
    EXPECT_TRUE(has(flat(page), "a server administrator's reply ends with a blank")) << page;
    // The example's blank is in the page's source (a terminal drops it).
    EXPECT_TRUE(has(mvtest::readFile(mvtest::buildDir() + "/share/man/man8/Postwarden.8"),
                    "S: 210 Ok, 1 Privileged \n"));
}

// Postwarden's page tells its protocol: every command of the server's table
// with what it takes, the property syntax and that there is no HELP; the
// help text stays the program's options.
TEST(ManualPages, PostwardenDocumentsEveryCommand) {
    std::string page, err;
    ASSERT_EQ(mvtest::runProgramWithin({"/usr/bin/env", "MANWIDTH=80", "LC_ALL=C.UTF-8",
                                        "/usr/bin/man", "--warnings", "-E", "UTF-8", "-l",
                                        mvtest::buildDir() + "/share/man/man8/Postwarden.8"},
                                       60000, &page, &err),
              0)
        << err;
    size_t from = page.find("\nPROTOCOL\n");
    size_t to = page.find("\nEXIT STATUS\n");
    ASSERT_TRUE(from != std::string::npos && to != std::string::npos && from < to) << page;
    const std::string protocol = page.substr(from, to - from);
    // The command words of the server's command table.
    const std::string table =
        mvtest::readFile(std::string(MERVANE_SOURCE_DIR) + "/services/postwarden/commands.cpp");
    const std::regex entry("\\{\"([A-Z0-9_]+)\",\\s");
    int commands = 0;
    for (auto it = std::sregex_iterator(table.begin(), table.end(), entry);
         it != std::sregex_iterator(); ++it, ++commands) {
        // A command as an item's term: at the start of a line of the list.
        const std::string word = (*it)[1];
        EXPECT_TRUE(std::regex_search(protocol, std::regex("\n       (.*, )?" + word + "\\b")))
            << word;
    }
    EXPECT_EQ(commands, 44);
    // Phrases, whatever the lines they were filled into.
    const std::string words = std::regex_replace(protocol, std::regex("\\s+"), " ");
    for (const char* part : {"There is no HELP command", "(Name type value)",
                             "only after OPEN_MAILBOX", "need OPEN_ROSTER first"})
        EXPECT_TRUE(has(words, part)) << part;
    EXPECT_TRUE(has(page, "C: ADD_ROSTER_MEMBER")) << "the example session";

    std::string help;
    ASSERT_EQ(mvtest::runProgram({mvtest::binDir() + "/Postwarden", "--help"}, &help), 0);
    EXPECT_FALSE(has(help, "OPEN_MAILBOX")) << help;
}

} // namespace
