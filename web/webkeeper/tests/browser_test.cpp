// Webkeeper's pages in headless chromium (browser_test.py), under lighttpd.
#include <string>

#include <gtest/gtest.h>

#include "cofferhub.h"
#include "platform/root.h"
#include "realmhub.h"
#include "testkit/testkit.h"
#include "web/webkeeper/tests/web_server.h"
#include "web/webkeeper/tests/webkeeper_fixture.h"

namespace {

// A stored domain name that would run a script if written unescaped.
const char kHostileDomain[] = "x\"><img src=x onerror=window.xss=1>";

std::string templateFolder() {
    ManagerInitBlock block{MANAGER_INIT_BLOCK_SIZE, MANAGER_INTERFACE_VERSION, 0, 0, nullptr};
    EXPECT_TRUE(InitDomainManager(&block));
    ServerHandle* server = OpenMailServer(nullptr);
    DomainHandle* domain = OpenDomain(server, "");
    char folder[4096] = "";
    DWORD size = sizeof folder;
    EXPECT_TRUE(GetDomainProperty(domain, "MailInBoxDir", folder, &size, nullptr));
    CloseDomain(domain);
    CloseMailServer(server);
    TermDomainManager();
    return folder;
}

TEST(Browser, LogOnServerPageLogOffAndNoScriptRuns) {
    mvtest::TempRoot root;
    mvtest::PluginFolder plugins{{"Cofferplug0", "Webkeeper"}};
    webtest::seedWebRoot();
    mvtest::createKey(mvtest::productKey(std::string("Domains\\") + kHostileDomain));
    std::string folder = templateFolder();
    ASSERT_TRUE(MvMakeDirs(folder.c_str(), 0700));
    webtest::WebServer web(root.path(), plugins.path());
    ASSERT_TRUE(web.started()) << web.errorLog();
    std::string out, err;
    int status = mvtest::runProgramWithin(
        {"/usr/bin/python3",
         std::string(MERVANE_SOURCE_DIR) + "/web/webkeeper/tests/browser_test.py", web.base(),
         folder, kHostileDomain},
        180000, &out, &err);
    EXPECT_EQ(status, 0) << out << err << web.errorLog();
}

TEST(Browser, DomainPagesForBothAdministrators) {
    mvtest::TempRoot root;
    mvtest::PluginFolder plugins{{"Cofferplug0", "Webkeeper"}};
    webtest::seedWebRoot();
    const std::string other = mvtest::productKey("Domains\\other.test");
    const char hostileAddress[] = "\"><img src=x onerror=window.xss=1>";
    mvtest::setString(other, "IpAddress", hostileAddress);
    mvtest::setDword(other, "UseSvrRemoteSecurity", 0);
    mvtest::setDword(other, "AllowSetDefaultQuotas", 1);
    webtest::WebServer web(root.path(), plugins.path());
    ASSERT_TRUE(web.started()) << web.errorLog();
    std::string out, err;
    int status = mvtest::runProgramWithin(
        {"/usr/bin/python3",
         std::string(MERVANE_SOURCE_DIR) + "/web/webkeeper/tests/domain_browser_test.py",
         web.base(), hostileAddress},
        240000, &out, &err);
    EXPECT_EQ(status, 0) << out << err << web.errorLog();
    // The hive followed the pages.
    EXPECT_FALSE(mvtest::keyExists(mvtest::productKey("Domains\\new.test")));
    EXPECT_TRUE(mvtest::keyExists(mvtest::productKey("Domains\\second.test")));
    EXPECT_EQ(mvtest::readDword(other, "QuotaDefaultLimit"), 250u);
    EXPECT_EQ(mvtest::readString(other, "IpAddress"), hostileAddress);
}

TEST(Browser, MailboxPagesForAUserAndADomainAdministrator) {
    mvtest::TempRoot root;
    mvtest::PluginFolder plugins{{"Cofferplug0", "Webkeeper"}};
    webtest::seedWebRoot();
    const std::string other = mvtest::productKey("Domains\\other.test");
    mvtest::setDword(other, "UseSvrRemoteSecurity", 0);
    mvtest::setDword(other, "NoPrivUsrSetFullName", 1);
    mvtest::setDword(other, "NoPrivUsrSetPass", 1);
    mvtest::setString(other, "PluginEnabled", "0");
    // A mailbox whose texts would run a script if written unescaped.
    const std::string hostile = "\"'><script>window.xss=1</script>&amp;";
    const std::string xss = other + "\\MailUsers\\xss";
    {
        ManagerInitBlock block{MANAGER_INIT_BLOCK_SIZE, MANAGER_INTERFACE_VERSION, 0, 0, nullptr};
        ASSERT_TRUE(InitDomainManager(&block));
        ASSERT_TRUE(InitMailboxManager(&block));
        ServerHandle* server = OpenMailServer(nullptr);
        ASSERT_TRUE(CreateMailbox(server, "xss", 0, "other.test")) << GetLastError();
        CloseMailServer(server);
        TermMailboxManager();
        TermDomainManager();
    }
    // The auto-reply texts live in the mailbox's AutoReply key.
    const std::string reply = xss + "\\AutoReply";
    const std::pair<std::string, const char*> texts[] = {
        {xss, "FullName"}, {xss, "ForwardTo"}, {reply, "ReplyFrom"}, {reply, "Message"}};
    for (const auto& [path, name] : texts)
        mvtest::setString(path, name, hostile);
    std::string items = hostile + '\0' + hostile + "2" + '\0' + '\0';
    mvtest::setValue(reply, "NoReplyTo", REG_MULTI_SZ, items.data(),
                     static_cast<DWORD>(items.size()));
    webtest::WebServer web(root.path(), plugins.path());
    ASSERT_TRUE(web.started()) << web.errorLog();
    std::string out, err;
    int status = mvtest::runProgramWithin(
        {"/usr/bin/python3",
         std::string(MERVANE_SOURCE_DIR) + "/web/webkeeper/tests/mailbox_browser_test.py",
         web.base(), hostile},
        240000, &out, &err);
    EXPECT_EQ(status, 0) << out << err << web.errorLog();
    for (const auto& [path, name] : texts)
        EXPECT_EQ(mvtest::readString(path, name), hostile) << name;
    EXPECT_EQ(mvtest::readValue(reply, "NoReplyTo"), items);
    // The hive followed the pages.
    EXPECT_EQ(
        mvtest::readString(mvtest::productKey("Domains\\other.test\\MailUsers\\user"), "FullName"),
        "Jo Smith");
    for (const char* gone : {"made1", "made2"})
        EXPECT_FALSE(mvtest::keyExists(
            mvtest::productKey(std::string("Domains\\other.test\\MailUsers\\") + gone)))
            << gone;
}

} // namespace
