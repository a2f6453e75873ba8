// A private root with the domains and mailboxes the Webkeeper tests log on
// with, the extension started over it, and requests sent through its whole
// path (tests only).
#ifndef MERVANE_WEB_WEBKEEPER_TESTS_WEBKEEPER_FIXTURE_H
#define MERVANE_WEB_WEBKEEPER_TESTS_WEBKEEPER_FIXTURE_H

#include <cstring>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "cofferhub.h"
#include "helmhub.h"
#include "realmhub.h"
#include "testkit/testkit.h"
#include "web/frame/tests/fake_block.h"
#include "web/webkeeper/webkeeper.h"

namespace webtest {

struct Account {
    const char* name;
    const char* domain;
    DWORD privilege;
    const char* keys; // "" for the defaults
};

// Every mailbox's password is "pw-" + its name.
inline const Account kAccounts[] = {
    {"admin", "main.test", 2, ""},   {"plain", "main.test", 0, ""},
    {"three", "main.test", 3, ""},   {"nokey", "main.test", 2, "11111011"},
    {"dom", "other.test", 1, ""},    {"user", "other.test", 0, ""},
    {"domadmin", "sus.test", 1, ""}, {"sadmin", "sus.test", 2, ""},
};

// Domains: main.test (the default), other.test with the synonym syn.test,
// sus.test with client access suspended.
inline void seedWebRoot() {
    mvtest::seedServer({"Outbearer"}, "main.test");
    ManagerInitBlock block{MANAGER_INIT_BLOCK_SIZE, MANAGER_INTERFACE_VERSION, 0, 0, nullptr};
    ASSERT_TRUE(InitDomainManager(&block));
    ASSERT_TRUE(InitMailboxManager(&block));
    ServerHandle* server = OpenMailServer(nullptr);
    ASSERT_NE(server, nullptr) << GetLastError();
    for (const char* d : {"other.test", "sus.test"})
        ASSERT_TRUE(CreateDomain(server, d)) << d << " " << GetLastError();
    DomainHandle* other = OpenDomain(server, "other.test");
    ASSERT_NE(other, nullptr);
    ASSERT_TRUE(CreateDomainSynonym(other, "syn.test")) << GetLastError();
    CloseDomain(other);
    mvtest::setDword(mvtest::productKey("Domains\\sus.test"), "NoClientAccess", 1);
    for (const Account& a : kAccounts) {
        ASSERT_TRUE(CreateMailbox(server, a.name, 0, a.domain)) << a.name << " " << GetLastError();
        MailboxHandle* m = OpenMailbox(server, a.name, a.domain);
        ASSERT_NE(m, nullptr);
        std::string password = std::string("pw-") + a.name;
        ASSERT_TRUE(SetMailboxPassword(m, password.c_str())) << GetLastError();
        ASSERT_TRUE(SetMailboxProperty(m, REG_DWORD, "Privilege", &a.privilege, sizeof(DWORD)));
        if (*a.keys != '\0') {
            ASSERT_TRUE(SetMailboxProperty(m, REG_SZ, "MbxAccessKeys", a.keys,
                                           static_cast<DWORD>(strlen(a.keys) + 1)));
        }
        CloseMailbox(m);
    }
    CloseMailServer(server);
    TermMailboxManager();
    TermDomainManager();
}

// A request through the extension's whole path (a form body when body is
// given); waits for a held-back answer. *status: what HandleRequest answered.
inline std::unique_ptr<FakeRequest> sendRequest(webkeeper::CMailboxAdminExtension& extension,
                                                const std::string& query, const std::string& body,
                                                const std::string& cookie,
                                                DWORD* status = nullptr) {
    auto fake = std::make_unique<FakeRequest>(query);
    if (!body.empty()) {
        fake->method = "POST";
        fake->body = body;
        fake->contentType = "application/x-www-form-urlencoded";
    }
    if (!cookie.empty())
        fake->variables["HTTP_COOKIE"] = cookie;
    DWORD answer = extension.HandleRequest(fake->prepare());
    if (answer == WEB_STATUS_PENDING)
        fake->waitDone();
    if (status != nullptr)
        *status = answer;
    return fake;
}

// A private root with Cofferhub's plugin; start() puts the extension over it
// on the request path, TearDown takes it off.
class ExtensionTest : public ::testing::Test {
  protected:
    mvtest::TempRoot root;
    mvtest::PluginFolder plugins{{"Cofferplug0"}};
    std::unique_ptr<webkeeper::CMailboxAdminExtension> extension;

    void
    start(webframe::CWebSessionTable::Clock clock = webframe::CWebSessionTable::MonotonicSeconds) {
        extension = webkeeper::CMailboxAdminExtension::Start(clock);
        ASSERT_NE(extension, nullptr) << GetLastError();
        webkeeper::SetExtension(extension.get());
    }
    void TearDown() override {
        webkeeper::SetExtension(nullptr);
        extension.reset();
    }
};

} // namespace webtest

#endif
