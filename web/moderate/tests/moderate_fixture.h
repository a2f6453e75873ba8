// A private root with moderated lists, their moderators and held postings,
// the extension started over it, and requests sent through its whole path
// (tests only).
#ifndef MERVANE_WEB_MODERATE_TESTS_MODERATE_FIXTURE_H
#define MERVANE_WEB_MODERATE_TESTS_MODERATE_FIXTURE_H

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "cofferhub.h"
#include "platform/root.h"
#include "helmhub.h"
#include "realmhub.h"
#include "rosterhub.h"
#include "testkit/testkit.h"
#include "web/frame/tests/fake_block.h"
#include "web/moderate/moderate.h"

namespace modtest {

// The default domain main.test and other.test; the mailbox mod@main.test
// (password "pw-mod"); lists:
//   sales@main.test   Moderator "MOD@Main.Test, ext@other.test", password
//                     "list-pw"
//   sales@other.test  Moderator "ext@other.test", password "other-pw"
//   quiet@main.test   no Moderator, password "list-pw"
//   open@main.test    Moderator "ext@other.test", no password
inline void seedModerationRoot(const std::string& spool) {
    mvtest::seedServer({"Outbearer"}, "main.test");
    mvtest::setString(mvtest::productKey(), "MailSpoolDir", spool);
    ManagerInitBlock block{MANAGER_INIT_BLOCK_SIZE, MANAGER_INTERFACE_VERSION, 0, 0, nullptr};
    ASSERT_TRUE(InitDomainManager(&block));
    ASSERT_TRUE(InitMailboxManager(&block));
    ASSERT_TRUE(InitMailingListManager(&block));
    ServerHandle* server = OpenMailServer(nullptr);
    ASSERT_NE(server, nullptr) << GetLastError();
    ASSERT_TRUE(CreateDomain(server, "other.test")) << GetLastError();
    ASSERT_TRUE(CreateMailbox(server, "mod", 0, "main.test")) << GetLastError();
    MailboxHandle* m = OpenMailbox(server, "mod", "main.test");
    ASSERT_NE(m, nullptr);
    ASSERT_TRUE(SetMailboxPassword(m, "pw-mod")) << GetLastError();
    CloseMailbox(m);
    struct ListSeed {
        const char *name, *domain, *moderator, *password;
    } lists[] = {
        {"sales", "main.test", "MOD@Main.Test, ext@other.test", "list-pw"},
        {"sales", "other.test", "ext@other.test", "other-pw"},
        {"quiet", "main.test", "", "list-pw"},
        {"open", "main.test", "ext@other.test", ""},
    };
    for (const ListSeed& l : lists) {
        ASSERT_TRUE(CreateMailingList(server, l.name, 2, l.domain)) << l.name << GetLastError();
        MailingListHandle* list = OpenMailingList(server, l.name, l.domain);
        ASSERT_NE(list, nullptr);
        DWORD one = 1;
        ASSERT_TRUE(
            SetMailingListProperty(list, REG_DWORD, "ModeratorControlContent", &one, sizeof one));
        for (auto [name, value] : {std::pair{"Moderator", l.moderator}, {"Password", l.password}})
            if (*value != '\0') {
                ASSERT_TRUE(SetMailingListProperty(list, REG_SZ, name, value,
                                                   static_cast<DWORD>(strlen(value) + 1)))
                    << name << GetLastError();
            }
        CloseMailingList(list);
    }
    CloseMailServer(server);
    TermMailingListManager();
    TermMailboxManager();
    TermDomainManager();
}

// Writes a file, making its folders first.
inline void put(const std::string& path, const std::string& text) {
    ASSERT_TRUE(MvMakeDirs(path.substr(0, path.rfind('/')).c_str(), 0700)) << path;
    mvtest::writeFile(path, text);
}

// A request through the extension's whole path (a form body when body is
// given); waits for a held-back answer.
inline std::unique_ptr<webtest::FakeRequest> sendRequest(moderate::CModerationExtension& extension,
                                                         const std::string& query,
                                                         const std::string& body,
                                                         const std::string& cookie) {
    auto fake = std::make_unique<webtest::FakeRequest>(query);
    fake->variables["SCRIPT_NAME"] = "/mervane/moderate";
    if (!body.empty()) {
        fake->method = "POST";
        fake->body = body;
        fake->contentType = "application/x-www-form-urlencoded";
    }
    if (!cookie.empty())
        fake->variables["HTTP_COOKIE"] = cookie;
    if (extension.HandleRequest(fake->prepare()) == WEB_STATUS_PENDING)
        fake->waitDone();
    return fake;
}

class ModerationTest : public ::testing::Test {
  protected:
    mvtest::TempRoot root;
    // Cofferplug2: a database mailbox whose store can be taken down.
    mvtest::PluginFolder plugins{{"Cofferplug0", "Cofferplug2", "Rosterplug2"}};
    std::unique_ptr<moderate::CModerationExtension> extension;

    std::string spool() const { return root.path() + "/SPOOL"; }
    std::string incoming() const { return spool() + "/incoming"; }
    // Lists of the default domain live directly in the lists folder.
    std::string listDir(const std::string& list = "sales") const {
        return spool() + "/lists/" + list;
    }
    std::string pending(const std::string& list = "sales") const {
        return listDir(list) + "/pending";
    }

    void SetUp() override {
        seedModerationRoot(spool());
        put(incoming() + "/.keep", "");
        extension = moderate::CModerationExtension::Start();
        ASSERT_NE(extension, nullptr) << GetLastError();
        moderate::SetExtension(extension.get());
    }
    void TearDown() override {
        moderate::SetExtension(nullptr);
        extension.reset();
    }

    std::unique_ptr<webtest::FakeRequest>
    send(const std::string& query, const std::string& body = "", const std::string& cookie = "") {
        return sendRequest(*extension, query, body, cookie);
    }

    struct LoggedOn {
        std::string id, cookie, csrf;
    };
    // Logs on; the session's id, cookie header and CSRF token.
    LoggedOn logOn(const std::string& form = "Roster=sales&Email=mod%40main.test&Password=pw-mod") {
        LoggedOn l;
        auto answer = send("Mod1", form);
        size_t at = answer->headers.find("Set-Cookie: Moderate=");
        EXPECT_NE(at, std::string::npos) << answer->out;
        if (at == std::string::npos)
            return l;
        size_t end = answer->headers.find(';', at);
        l.cookie = answer->headers.substr(at + 12, end - at - 12);
        size_t link = answer->out.find("?ReStart&amp;");
        EXPECT_NE(link, std::string::npos) << answer->out;
        if (link != std::string::npos)
            l.id = answer->out.substr(link + 13, 30);
        // A Review page carries the token; take it from the session table.
        auto session = extension->Site().Sessions().TakeSession(l.id, l.cookie.substr(9));
        EXPECT_NE(session, nullptr);
        if (session) {
            l.csrf = session->CsrfToken;
            extension->Site().Sessions().AddSession(std::move(session));
        }
        return l;
    }
};

} // namespace modtest

#endif
