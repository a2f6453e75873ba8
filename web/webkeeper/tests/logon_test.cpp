// Log-on over a private root: CheckLogin's answers, and Authenticate and
// LogOff through the extension's request path.
#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testkit/testkit.h"
#include "web/frame/tests/fake_block.h"
#include "web/webkeeper/tests/webkeeper_fixture.h"
#include "web/webkeeper/webkeeper.h"

namespace {

class Logon : public webtest::ExtensionTest {
  protected:
    int64_t now = 5000;

    void SetUp() override {
        webtest::seedWebRoot();
        start([this] { return now; });
    }

    // A request through the whole path; waits for a held-back answer.
    std::unique_ptr<webtest::FakeRequest> request(const std::string& query,
                                                  const std::string& body = "",
                                                  const std::string& cookie = "") {
        DWORD status = 0;
        auto fake = webtest::sendRequest(*extension, query, body, cookie, &status);
        if (status != WEB_STATUS_PENDING) {
            EXPECT_EQ(status, WEB_STATUS_SUCCESS);
        }
        return fake;
    }
};

bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

TEST_F(Logon, CheckLoginAnswers) {
    struct Case {
        const char* address;
        const char* password;
        bool ok;
        const char* expect; // the message's start, or the UserAddress on success
        const char* domain; // UserDomain on success
        DWORD privilege;
    } cases[] = {
        {"admin@main.test", "pw-admin", true, "admin@main.test", "main.test", 2},
        {"plain", "pw-plain", true, "plain@main.test", "main.test", 0},
        {"user@syn.test", "pw-user", true, "user@syn.test", "other.test", 0},
        {"three@main.test", "pw-three", true, "three@main.test", "main.test", 2},
        {"sadmin@sus.test", "pw-sadmin", true, "sadmin@sus.test", "sus.test", 2},
        {"<<<", "x", false, "The E-mail address could not be understood.", "", 0},
        {"", "x", false, "The E-mail address could not be understood.", "", 0},
        {"admin@main.test, plain@main.test", "pw-admin", false,
         "Detected the name of more that one mail Box.<BR>\nPlease type the name of only one.", "",
         0},
        {"ghost@main.test", "x", false,
         "A mailbox for that E-mail address could not be found.\nPlease re-type", "", 0},
        {"admin@main.test", "wrong", false,
         "The password given was incorrect.  Please re-type it and try again.<BR>\n<HR>Error "
         "code: 86.",
         "", 0},
        {"nokey@main.test", "pw-nokey", false,
         "Cannot access Webkeeper; Missing EXTERN CONSOLE key.", "", 0},
        {"domadmin@sus.test", "pw-domadmin", false,
         "Cannot access Webkeeper; The domain is suspended.", "", 0},
    };
    for (const Case& c : cases) {
        webframe::CWebSession session;
        session.UserAddress = c.address;
        std::string message;
        bool ok = webkeeper::CheckLogin(extension->Server(), session, c.password, message);
        EXPECT_EQ(ok, c.ok) << c.address;
        if (c.ok) {
            EXPECT_EQ(session.UserAddress, c.expect) << c.address;
            EXPECT_EQ(session.UserDomain, c.domain) << c.address;
            EXPECT_EQ(session.Privilege, c.privilege) << c.address;
        } else {
            EXPECT_EQ(message.rfind(c.expect, 0), 0u) << c.address << "\n" << message;
        }
    }
}

TEST_F(Logon, FailedLogonIsHeldBackAndMakesNoSession) {
    auto started = std::chrono::steady_clock::now();
    auto fake = request("Authenticate", "Email=admin%40main.test&Password=wrong");
    auto took = std::chrono::steady_clock::now() - started;
    EXPECT_GE(took, std::chrono::milliseconds(1900));
    EXPECT_EQ(fake->status, "200 OK");
    EXPECT_TRUE(has(fake->out, "The password given was incorrect.")) << fake->out;
    EXPECT_FALSE(has(fake->headers, "Set-Cookie")) << fake->headers;
    EXPECT_EQ(extension->Site().Sessions().Count(), 0u);
}

TEST_F(Logon, CredentialsInTheQueryGetTheLogonPage) {
    auto fake = request("Authenticate&Email=admin%40main.test&Password=pw-admin");
    EXPECT_TRUE(has(fake->out, "Login page for mailbox managing process.")) << fake->out;
    EXPECT_FALSE(has(fake->headers, "Set-Cookie"));
    // Also when a POST carries them in its URL.
    fake = request("Authenticate&Email=admin%40main.test&Password=pw-admin", "x=1");
    EXPECT_TRUE(has(fake->out, "Login page for mailbox managing process."));
    EXPECT_EQ(extension->Site().Sessions().Count(), 0u);
}

TEST_F(Logon, UserLandsOnHisMailboxPage) {
    auto fake = request("Authenticate", "Email=user%40other.test&Password=pw-user");
    EXPECT_TRUE(has(fake->out, "<TITLE>Managing the mailbox: user@other.test</TITLE>"))
        << fake->out;
    EXPECT_FALSE(has(fake->out, "Edit Domain"));
    EXPECT_FALSE(has(fake->out, "Edit Server"));
}

TEST_F(Logon, LogOffEndsTheSession) {
    auto fake = request("Authenticate", "Email=admin&Password=pw-admin");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(fake->headers, m, std::regex("Webkeeper=([0-9a-f]{32});")))
        << fake->headers;
    std::string cookie = "Webkeeper=" + m[1].str();
    ASSERT_TRUE(std::regex_search(fake->out, m, std::regex("Logoff&amp;([0-9a-f]{30})")));
    std::string id = m[1].str();

    // Another browser's log-off (no cookie) leaves the session alone.
    auto other = request("LogOff&" + id);
    EXPECT_TRUE(has(other->out, "Your mailbox managing session is over."));
    EXPECT_TRUE(extension->Site().Sessions().Contains(id));

    auto off = request("Logoff&" + id, "", cookie);
    EXPECT_TRUE(has(off->out, "Your mailbox managing session is over.")) << off->out;
    EXPECT_TRUE(has(off->out, "<A HREF=\"webkeeper\">Log back on.</A>"));
    EXPECT_TRUE(has(off->headers, "Set-Cookie: Webkeeper=; Path=/mervane/webkeeper; Max-Age=0"));
    auto after = request("EditServer&" + id, "", cookie);
    EXPECT_TRUE(has(after->out, "Your session has expired.  Please re-logon")) << after->out;
}

TEST_F(Logon, SessionsExpireAfterAnHourIdle) {
    auto fake = request("Authenticate", "Email=admin&Password=pw-admin");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(fake->headers, m, std::regex("Webkeeper=([0-9a-f]{32});")));
    std::string cookie = "Webkeeper=" + m[1].str();
    ASSERT_TRUE(std::regex_search(fake->out, m, std::regex("Logoff&amp;([0-9a-f]{30})")));
    std::string id = m[1].str();
    now += 3600;
    EXPECT_TRUE(has(request("EditServer&" + id, "", cookie)->out, "Server: "));
    now += 3601;
    EXPECT_TRUE(has(request("EditServer&" + id, "", cookie)->out, "Your session has expired."));
}

// Log-ons of one account past its cap end its least recently used sessions
// (the newest still work); the table does not grow with every log-on.
TEST_F(Logon, ManyLogOnsOfOneAccountKeepItsNewestSessionsOnly) {
    struct Session {
        std::string id, cookie;
    };
    std::vector<Session> sessions;
    for (int i = 0; i < 12; ++i) {
        auto fake = request("Authenticate", i % 2 ? "Email=ADMIN%40main.test&Password=pw-admin"
                                                  : "Email=admin&Password=pw-admin");
        std::smatch m;
        ASSERT_TRUE(std::regex_search(fake->headers, m, std::regex("Webkeeper=([0-9a-f]{32});")));
        std::string cookie = "Webkeeper=" + m[1].str();
        ASSERT_TRUE(std::regex_search(fake->out, m, std::regex("Logoff&amp;([0-9a-f]{30})")));
        sessions.push_back({m[1].str(), cookie});
        ++now;
    }
    // Another account's session is not one of them.
    auto user = request("Authenticate", "Email=user%40other.test&Password=pw-user");
    const size_t cap = webframe::CWebSessionTable::kMaxPerAccount;
    EXPECT_EQ(extension->Site().Sessions().Count(), cap + 1);
    for (size_t i = 0; i < sessions.size(); ++i) {
        std::string out = request("EditServer&" + sessions[i].id, "", sessions[i].cookie)->out;
        if (i < sessions.size() - cap)
            EXPECT_TRUE(has(out, "Your session has expired.")) << i;
        else
            EXPECT_TRUE(has(out, "Server: ")) << i << out.substr(0, 300);
    }
}

} // namespace
