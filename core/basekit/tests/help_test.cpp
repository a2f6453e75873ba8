// The help pages as cmake --install puts them into a private prefix: every
// topic the console, its dialogs and the stores' dialogs open has its page,
// whole and linking only to installed pages; a program installed beside them
// opens its page; a page that is missing is told, in the help error box when
// one is set.
#include <gtest/gtest.h>

#include <cstdlib>
#include <dirent.h>
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <unistd.h>

#include "basekit.h"
#include "testkit/testkit.h"

namespace {

// Every help topic number the code opens: the console's windows, the
// dialogs and sheet pages, the list types' pages and the stores' dialogs.
const DWORD kTopics[] = {
    0,    2000, 2001, 2005, 2006, 2007, 2008, 2009, 2010, 2011, 2012, 2013, 2014, 2015, 2020, 2021,
    2022, 2023, 2024, 2030, 2031, 2032, 2033, 2034, 2035, 2036, 2037, 2038, 2040, 2041, 2043, 2044,
    2046, 2047, 2048, 2049, 2050, 2051, 2052, 2053, 2054, 2055, 2056, 2100, 2101, 2102, 2103, 2110,
    2210, 2220, 2230, 2240, 2310, 2311, 2312, 2320, 2321, 2322, 2323, 3000, 3001, 3002,
};

std::string pageName(DWORD topic) {
    char name[32];
    std::snprintf(name, sizeof name, "%04u.htm", static_cast<unsigned>(topic));
    return name;
}

// Runs a shell command line of the test's own (paths it made); its status.
int run(const std::string& command) {
    int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class HelpPages : public ::testing::Test {
  protected:
    void SetUp() override {
        prefix_ = mvtest::makeTempDir();
        // The rules cmake --install --component help runs, from the folder
        // that holds them: the top-level script would also write its
        // manifest into the build tree.
        ASSERT_EQ(run(std::string("'") + MERVANE_CMAKE_COMMAND + "' -DCMAKE_INSTALL_PREFIX='" +
                      prefix_ + "' -DCMAKE_INSTALL_COMPONENT=help -P '" + mvtest::buildDir() +
                      "/core/basekit/cmake_install.cmake' >/dev/null"),
                  0);
        pages_ = prefix_ + "/share/mervane/help";
    }
    void TearDown() override { mvtest::removeTree(prefix_); }

    std::string prefix_, pages_;
};

TEST_F(HelpPages, EveryTopicTheCodeOpensIsInstalledWholeAndLinkedWithin) {
    std::set<std::string> installed;
    DIR* dir = opendir(pages_.c_str());
    ASSERT_NE(dir, nullptr) << pages_;
    while (dirent* entry = readdir(dir))
        if (std::string name = entry->d_name; name.size() > 4 && name.ends_with(".htm"))
            installed.insert(name);
    closedir(dir);

    std::set<std::string> wanted;
    const std::regex link("href=\"([^\"]*)\"");
    for (DWORD topic : kTopics) {
        const std::string name = pageName(topic);
        wanted.insert(name);
        ASSERT_TRUE(installed.count(name)) << name << " is not installed";
        const std::string text = mvtest::readFile(pages_ + "/" + name);
        EXPECT_EQ(text.rfind("<!DOCTYPE html>\n", 0), 0u) << name;
        EXPECT_NE(text.find("<title>Mervane Help: "), std::string::npos) << name;
        EXPECT_TRUE(text.ends_with("</body>\n</html>\n")) << name;
        EXPECT_NE(text.find("<h1>"), std::string::npos) << name;
        for (std::sregex_iterator it(text.begin(), text.end(), link), end; it != end; ++it)
            EXPECT_TRUE(installed.count((*it)[1].str())) << name << " links to " << (*it)[1];
    }
    EXPECT_EQ(installed, wanted) << "a page for a topic no window opens";
}

TEST_F(HelpPages, AnInstalledProgramOpensItsPageAndTellsAMissingOne) {
    // The program beside the pages, and a stand-in opener that records its argument.
    ASSERT_TRUE(std::filesystem::create_directories(prefix_ + "/bin"));
    std::filesystem::copy_file(mvtest::buildDir() + "/tests/help_opener",
                               prefix_ + "/bin/help_opener");
    const std::string tools = prefix_ + "/tools", record = prefix_ + "/opened";
    ASSERT_TRUE(std::filesystem::create_directories(tools));
    mvtest::writeFile(tools + "/xdg-open",
                      "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + record + "'\n");
    ASSERT_EQ(chmod((tools + "/xdg-open").c_str(), 0755), 0);
    auto open = [&](const char* topic, const char* display) {
        std::string err = prefix_ + "/stderr";
        EXPECT_EQ(run("env -u WAYLAND_DISPLAY " + std::string(display) + " PATH='" + tools +
                      "':\"$PATH\" '" + prefix_ + "/bin/help_opener' " + topic + " 2>'" + err +
                      "'"),
                  0);
        return mvtest::readFile(err);
    };

    EXPECT_EQ(open("2001", "DISPLAY=:99"), "");
    EXPECT_EQ(mvtest::readFile(record), pages_ + "/2001.htm\n");
    EXPECT_EQ(open("9999", "DISPLAY=:99"), "Help Error: File " + pages_ + "/9999.htm not found\n");
    EXPECT_EQ(open("2001", "-u DISPLAY"),
              "Help Error: No display to show " + pages_ + "/2001.htm\n");
    EXPECT_EQ(mvtest::readFile(record), pages_ + "/2001.htm\n") << "opened only once";
}

TEST(HelpErrorBox, AMissingPageIsToldInTheBoxOverTheWindow) {
    struct Shown {
        HWND owner;
        std::string text, caption;
    };
    static std::vector<Shown> shown;
    shown.clear();
    SetHelpErrorBox([](HWND owner, const char* text, const char* caption) {
        shown.push_back({owner, text, caption});
    });
    HWND window = reinterpret_cast<HWND>(static_cast<uintptr_t>(0x1234));
    ShowHelpTopic(window, 9999);
    SetHelpErrorBox(nullptr);
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].owner, window);
    EXPECT_EQ(shown[0].text,
              "File " + mvtest::buildDir() + "/share/mervane/help/9999.htm not found");
    EXPECT_EQ(shown[0].caption, "Help Error");

    // Without a box the failure goes to stderr again.
    testing::internal::CaptureStderr();
    ShowHelpTopic(window, 9999);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Help Error: File "), std::string::npos);
    EXPECT_EQ(shown.size(), 1u);
}

} // namespace
