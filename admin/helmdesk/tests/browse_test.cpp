// The server browse's name rules, and the management server's announcement
// as the browse finds it on a private Avahi daemon.
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "admin/helmdesk/model/browse_names.h"
#include "admin/helmdesk/model/dns_sd_browse.h"
#include "admin/helmdesk/tests/private_avahi.h"
#include "testkit/installed_service.h"

namespace {

TEST(BrowseNames, KeepsOnlyNamesTheRegistrationEditAccepts) {
    struct Case {
        std::string name;
        bool kept;
    } cases[] = {
        {"alpha.local", true},
        {"Host_1.lab-2.test", true},
        {std::string(255, 'a'), true},
        {std::string(256, 'a'), false},
        {"", false},
        {"-oProxyCommand.local", false},       // an ssh option
        {"-oProxyCommand=touch.local", false}, // and its value
        {"bad\\032name.local", false},         // Avahi's escape of a blank
        {"bad name.local", false},
        {"x;rm.local", false},
        {"caf\xc3\xa9.local", false},
        {"line\nbreak.local", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(helmdesk::IsBrowsableName(c.name), c.kept) << c.name;
}

TEST(BrowseNames, ListsEachNameOnceInSortedOrder) {
    helmdesk::BrowseNameSet names;
    EXPECT_TRUE(names.add("beta.local"));
    EXPECT_TRUE(names.add("Alpha.local"));
    EXPECT_FALSE(names.add("ALPHA.LOCAL")) << "DNS names ignore letter case";
    EXPECT_FALSE(names.add("-x.local"));
    EXPECT_EQ(names.sorted(), (std::vector<std::string>{"Alpha.local", "beta.local"}));
}

bool listed(const std::string& host) {
    helmdesk::BrowseLevel level = helmdesk::BrowseHosts(helmdesk::kDefaultBrowseDomain);
    for (const std::string& name : level.names)
        if (name == host)
            return true;
    return false;
}

// Browses until the host is listed (or no longer listed), for at most 20 s.
bool becomes(bool wanted, const std::string& host) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline)
        if (listed(host) == wanted)
            return true;
    return false;
}

class AnnouncementTest : public mvtest::InstalledServiceTest {
  protected:
    AnnouncementTest()
        : InstalledServiceTest("Postwarden", {"Cofferplug0", "Rosterplug2"}, "example.test") {}

    // Made before anything of the test speaks D-Bus.
    helmdesktest::PrivateAvahi avahi_;
};

TEST_F(AnnouncementTest, ManagementServerIsListedWhileItRuns) {
    if (!avahi_.available())
        GTEST_SKIP() << avahi_.reason();
    EXPECT_FALSE(listed(helmdesktest::PrivateAvahi::kDaemonHost));
    startService("200 Ok");
    EXPECT_TRUE(becomes(true, helmdesktest::PrivateAvahi::kDaemonHost))
        << "this machine's own announcement";
    service_.stop(10000);
    // Under ThreadSanitizer a race of the announcing thread shows only here.
    EXPECT_EQ(service_.output().find("WARNING: ThreadSanitizer"), std::string::npos)
        << service_.output();
    EXPECT_TRUE(becomes(false, helmdesktest::PrivateAvahi::kDaemonHost))
        << "withdrawn when the server stops";
}

} // namespace
