// Webkeeper's pages in headless chromium (browser_test.py), under lighttpd.
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "cofferhub.h"
#include "platform/root.h"
#include "realmhub.h"
#include "testkit/testkit.h"
#include "web/webkeeper/tests/web_server.h"
#include "web/webkeeper/tests/webkeeper_fixture.h"

namespace {

// The text is an array, so its sizeof counts the terminating NUL and the REG_SZ written from it
// below is stored terminated; a pointer would give the wrong size. The same constant is what the
// mailbox must still hold after the browser has finished.
const char kAwayMessage[] = "Away\nBack on Monday";

// A stored domain name that would run a script if written unescaped.
const char kHostileDomain[] = "x\"><img src=x onerror=window.xss=1>";

// Runs the domain manager just long enough to read MailInBoxDir, and shuts it down again before
// the web server starts. The checks are EXPECT and not ASSERT because a fatal assertion returns
// void and cannot stand in a function returning a string; when a call fails, the failure is
// recorded and the function goes on.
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
    // The key is made directly in the hive because the create command refuses names with markup in
    // them, as EchoedNamesAreEscaped in domain_test.cpp expects.
    mvtest::createKey(mvtest::productKey(std::string("Domains\\") + kHostileDomain));
    std::string folder = templateFolder();
    ASSERT_TRUE(MvMakeDirs(folder.c_str(), 0700));
    webtest::WebServer web(root.path(), plugins.path());
    // Without a server the script would have nothing to talk to, so the test stops here and shows
    // the server's log.
    ASSERT_TRUE(web.started()) << web.errorLog();
    std::string out, err;
    // The script's exit status is the verdict, with 0 for a pass. Its output and the server's log
    // are streamed into the assertion, so they are printed only when that fails.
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
    // Written straight to the hive, since the Domain form accepts only an IPv4 address, the word
    // none or nothing.
    mvtest::setString(other, "IpAddress", hostileAddress);
    // With 0 the domain's own AllowSet values count instead of the server's, so
    // AllowSetDefaultQuotas on the next line takes effect.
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
    // The comparison is of the whole text, so the pages must have neither altered the address nor
    // stored it in its escaped form.
    EXPECT_EQ(mvtest::readString(other, "IpAddress"), hostileAddress);
}

TEST(Browser, MailboxPagesForAUserAndADomainAdministrator) {
    mvtest::TempRoot root;
    mvtest::PluginFolder plugins{{"Cofferplug0", "Webkeeper"}};
    webtest::seedWebRoot();
    const std::string other = mvtest::productKey("Domains\\other.test");
    mvtest::setDword(other, "UseSvrRemoteSecurity", 0);
    // A plain user is granted only the full name and the password. The auto-reply is not granted,
    // which is why it is expected unchanged at the end.
    mvtest::setDword(other, "NoPrivUsrSetFullName", 1);
    mvtest::setDword(other, "NoPrivUsrSetPass", 1);
    // PluginEnabled lists the plug-in numbers that may be used for new mailboxes; without number 0
    // here, creating one of that type from the page would be refused.
    mvtest::setString(other, "PluginEnabled", "0");
    // Mailboxes xss0, xss1... whose texts would each run a script if
    // written unescaped, one payload of the table each, and mailboxes whose
    // names would.
    const std::vector<std::string> hostile = {
        "<script>window.xss=1</script>",
        "\"><img src=x onerror=window.xss=1>",
        "'><svg onload=window.xss=1>",
        "&amp;&lt;b&gt; \"quoted\" 'single'",
    };
    const std::vector<std::string> hostileNames = {
        "\"><img src=x onerror=window.xss=1>",
        "<svg onload=window.xss=1>",
        "a'b&amp;c",
    };
    {
        // The managers are open only inside this block and are closed mailbox manager first, the
        // reverse of their opening. They are shut down before the web server starts on the same
        // root, and opened afresh after it for the final checks.
        ManagerInitBlock block{MANAGER_INIT_BLOCK_SIZE, MANAGER_INTERFACE_VERSION, 0, 0, nullptr};
        ASSERT_TRUE(InitDomainManager(&block));
        ASSERT_TRUE(InitMailboxManager(&block));
        ServerHandle* server = OpenMailServer(nullptr);
        for (size_t i = 0; i < hostile.size(); ++i)
            ASSERT_TRUE(CreateMailbox(server, ("xss" + std::to_string(i)).c_str(), 0, "other.test"))
                << GetLastError();
        ASSERT_TRUE(CreateMailbox(server, "report", 0, "other.test")) << GetLastError();
        // The user's auto-reply, set by an administrator (line breaks as LF).
        MailboxHandle* user = OpenMailbox(server, "user", "other.test");
        ASSERT_NE(user, nullptr);
        DWORD on = 1;
        ASSERT_TRUE(SetMailboxProperty(user, REG_DWORD, "EnableAutoReply", &on, sizeof on));
        ASSERT_TRUE(SetMailboxProperty(user, REG_SZ, "Message", kAwayMessage, sizeof kAwayMessage));
        CloseMailbox(user);
        CloseMailServer(server);
        TermMailboxManager();
        TermDomainManager();
    }
    // These names contain markup, so their keys are written directly and no mailbox call is made
    // for them.
    for (const std::string& name : hostileNames)
        mvtest::createKey(other + "\\MailUsers\\" + name);
    // The auto-reply texts live in the mailbox's AutoReply key.
    struct Stored {
        // One text to compare after the run: its key, its value name and what was written. A bare
        // pointer is enough for the name, because the names put here are string literals.
        std::string path;
        const char* name;
        std::string text;
    };
    std::vector<Stored> texts;
    std::vector<std::pair<std::string, std::string>> replyLists;
    for (size_t i = 0; i < hostile.size(); ++i) {
        const std::string xss = other + "\\MailUsers\\xss" + std::to_string(i);
        const std::string reply = xss + "\\AutoReply";
        // Two of the texts belong to the mailbox key and two to its AutoReply subkey. Mailbox xss0
        // gets the first payload in all four, xss1 the second, and so on, which makes 16 entries
        // for the four payloads.
        for (const auto& [path, name] : {std::pair<std::string, const char*>{xss, "FullName"},
                                         {xss, "ForwardTo"},
                                         {reply, "ReplyFrom"},
                                         {reply, "Message"}}) {
            mvtest::setString(path, name, hostile[i]);
            texts.push_back({path, name, hostile[i]});
        }
        // A REG_MULTI_SZ is a run of NUL-terminated strings closed by one more NUL. The
        // 29-character script payload gives 29+1 bytes, then 30+1 with the added 2, then the
        // closing NUL: 62 in all. The size must come from items.size(), as strlen would stop after
        // the first string.
        std::string items = hostile[i] + '\0' + hostile[i] + "2" + '\0' + '\0';
        mvtest::setValue(reply, "NoReplyTo", REG_MULTI_SZ, items.data(),
                         static_cast<DWORD>(items.size()));
        replyLists.emplace_back(reply, items);
    }
    std::vector<std::string> argv = {"/usr/bin/python3",
                                     std::string(MERVANE_SOURCE_DIR) +
                                         "/web/webkeeper/tests/mailbox_browser_test.py",
                                     "--texts"};
    argv.insert(argv.end(), hostile.begin(), hostile.end());
    argv.push_back("--names");
    argv.insert(argv.end(), hostileNames.begin(), hostileNames.end());
    webtest::WebServer web(root.path(), plugins.path());
    ASSERT_TRUE(web.started()) << web.errorLog();
    std::string out, err;
    // The server's address exists only once it has started, so it is inserted late. Index 2 puts
    // it after the interpreter and the script and before --texts.
    argv.insert(argv.begin() + 2, web.base());
    int status = mvtest::runProgramWithin(argv, 360000, &out, &err);
    EXPECT_EQ(status, 0) << out << err << web.errorLog();
    // No-change submits kept every stored text byte for byte.
    for (const Stored& t : texts)
        EXPECT_EQ(mvtest::readString(t.path, t.name), t.text) << t.path << " " << t.name;
    // The raw bytes are compared, embedded NULs included, so a lost item or a missing terminator
    // would show.
    for (const auto& [path, items] : replyLists)
        EXPECT_EQ(mvtest::readValue(path, "NoReplyTo"), items) << path;
    for (const std::string& name : hostileNames)
        EXPECT_TRUE(mvtest::keyExists(other + "\\MailUsers\\" + name)) << name;
    // The read-only auto-reply went through every Apply unchanged.
    {
        ManagerInitBlock block{MANAGER_INIT_BLOCK_SIZE, MANAGER_INTERFACE_VERSION, 0, 0, nullptr};
        ASSERT_TRUE(InitDomainManager(&block));
        ASSERT_TRUE(InitMailboxManager(&block));
        ServerHandle* server = OpenMailServer(nullptr);
        MailboxHandle* user = OpenMailbox(server, "user", "other.test");
        ASSERT_NE(user, nullptr);
        char message[64] = "";
        // The flag starts at 0, so the 1 expected below has to come from the store.
        DWORD size = sizeof message, on = 0, onSize = sizeof on;
        EXPECT_TRUE(GetMailboxProperty(user, "Message", message, &size, nullptr));
        EXPECT_STREQ(message, kAwayMessage);
        EXPECT_TRUE(GetMailboxProperty(user, "EnableAutoReply", &on, &onSize, nullptr));
        EXPECT_EQ(on, 1u);
        CloseMailbox(user);
        CloseMailServer(server);
        TermMailboxManager();
        TermDomainManager();
    }
    // The report's changes were written as typed.
    EXPECT_EQ(mvtest::readString(other + "\\MailUsers\\report", "FullName"), hostile.back());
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
