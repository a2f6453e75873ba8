// Log-on over a private root: CheckLogin's answers, and Authenticate and
// LogOff through the extension's request path.
#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/odbc/tests/odbc_fixture.h"
#include "testkit/testkit.h"
#include "web/frame/logon_pages.h"
#include "web/frame/owned_handles.h"
#include "web/frame/tests/fake_block.h"
#include "web/webkeeper/tests/webkeeper_fixture.h"
#include "web/webkeeper/webkeeper.h"

namespace {

// Fixture on a clock that the tests move by hand. The extension takes its time from `now`, so
// adding to it ages sessions without any waiting. Held-back answers still take real time, which is
// why the test that measures one uses steady_clock instead.
class Logon : public webtest::ExtensionTest {
  protected:
    // Counted in seconds: the expiry test adds 3600 for one hour.
    int64_t now = 5000;

    void SetUp() override {
        webtest::seedWebRoot();
        // The lambda captures `this` and reads `now` at each call. Passing a copied value would
        // freeze the clock at 5000, and later changes by a test would have no effect. The root is
        // seeded first, so the extension starts on data that is already there.
        start([this] { return now; });
    }

    // A request through the whole path; waits for a held-back answer.
    std::unique_ptr<webtest::FakeRequest> request(const std::string& query,
                                                  const std::string& body = "",
                                                  const std::string& cookie = "") {
        // Filled in by sendRequest. A pending status is normal here, since a refused log-on is
        // answered late; whatever else comes back has to be success.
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

// Calls CheckLogin directly, with no request around it, so the table covers only its verdict, its
// message and what it writes into the session. The delay and the cookie are tested through
// request() further down.
TEST_F(Logon, CheckLoginAnswers) {
    const char* kRefused = "The E-mail address or the password given was incorrect.\nPlease "
                           "re-type your E-mail address, including the domain, and password and "
                           "try again.";
    struct Case {
        // The address as typed, which may be a bare name, a synonym of a domain, a list or no
        // address at all.
        const char* address;
        const char* password;
        bool ok;
        const char* expect; // the message's start, or the UserAddress on success
        const char* domain; // UserDomain on success
        // Compared only when the log-on succeeds; in the refused rows the 0 is a filler, as is the
        // empty domain.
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
        // An unknown mailbox and a wrong password read alike.
        {"ghost@main.test", "x", false, kRefused, "", 0},
        {"ghost@nowhere.test", "x", false, kRefused, "", 0},
        {"admin@main.test", "wrong", false, kRefused, "", 0},
        {"nokey@main.test", "pw-nokey", false,
         "Cannot access Webkeeper; Missing EXTERN CONSOLE key.", "", 0},
        {"domadmin@sus.test", "pw-domadmin", false,
         "Cannot access Webkeeper; The domain is suspended.", "", 0},
    };
    // Each case gets a fresh session, so nothing that an earlier row wrote can make a later one
    // pass.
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
            // rfind with position 0 can only match at the very start, so this is a prefix test:
            // the message may go on after the expected text, but nothing may come before it.
            EXPECT_EQ(message.rfind(c.expect, 0), 0u) << c.address << "\n" << message;
        }
    }
}

TEST_F(Logon, FailedLogonIsHeldBackAndMakesNoSession) {
    // Real time, because the hold-back is not driven by `now`, which stands still during this
    // test. Only a lower bound is checked, so a slow machine cannot fail it.
    auto started = std::chrono::steady_clock::now();
    auto fake = request("Authenticate", "Email=admin%40main.test&Password=wrong");
    auto took = std::chrono::steady_clock::now() - started;
    EXPECT_GE(took, std::chrono::milliseconds(1900));
    // The refusal is an ordinary page with status 200; a caller can tell it from a successful
    // log-on only by the text and by the absence of a cookie.
    EXPECT_EQ(fake->status, "200 OK");
    EXPECT_TRUE(has(fake->out, "The E-mail address or the password given was incorrect."))
        << fake->out;
    EXPECT_FALSE(has(fake->headers, "Set-Cookie")) << fake->headers;
    EXPECT_EQ(extension->Site().Sessions().Count(), 0u);
}

// The address and password are a pair that CheckLogin accepts, so getting the logon page again can
// only come from where they stand, in the URL instead of the body.
TEST_F(Logon, CredentialsInTheQueryGetTheLogonPage) {
    auto fake = request("Authenticate&Email=admin%40main.test&Password=pw-admin");
    EXPECT_TRUE(has(fake->out, "Login page for mailbox managing process.")) << fake->out;
    EXPECT_FALSE(has(fake->headers, "Set-Cookie"));
    // Also when a POST carries them in its URL.
    fake = request("Authenticate&Email=admin%40main.test&Password=pw-admin", "x=1");
    EXPECT_TRUE(has(fake->out, "Login page for mailbox managing process."));
    EXPECT_EQ(extension->Site().Sessions().Count(), 0u);
}

// This mailbox has privilege 0 in the table above, so the log-on leads straight to its own page,
// and that page must not offer the domain or server editors.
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
    // A session is known by two values: 32 hex digits that travel in the cookie and 30 that stand
    // in the page's links. Later requests need both, so the test collects one from the headers and
    // the other from the page.
    ASSERT_TRUE(std::regex_search(fake->headers, m, std::regex("Webkeeper=([0-9a-f]{32});")))
        << fake->headers;
    // Copied into a string of its own before `m` is used again: the next search overwrites the
    // match.
    std::string cookie = "Webkeeper=" + m[1].str();
    // The page is HTML, so the separator in its links reads "&amp;"; the requests below send the
    // plain "&".
    ASSERT_TRUE(std::regex_search(fake->out, m, std::regex("Logoff&amp;([0-9a-f]{30})")));
    std::string id = m[1].str();

    // Another browser's log-off (no cookie) leaves the session alone.
    auto other = request("LogOff&" + id);
    EXPECT_TRUE(has(other->out, "Your mailbox managing session is over."));
    EXPECT_TRUE(extension->Site().Sessions().Contains(id));

    auto off = request("Logoff&" + id, "", cookie);
    EXPECT_TRUE(has(off->out, "Your mailbox managing session is over.")) << off->out;
    EXPECT_TRUE(has(off->out, "<A HREF=\"webkeeper\">Log back on.</A>"));
    // An empty value with Max-Age=0 makes the browser drop the cookie. Browsers tell cookies apart
    // by path as well as by name, so a different Path would leave the old one in place.
    EXPECT_TRUE(has(off->headers, "Set-Cookie: Webkeeper=; Path=/mervane/webkeeper; Max-Age=0"));
    // Replays the id and cookie that worked before, to show that the session is gone on the server
    // and not just forgotten by the browser.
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
    // Log-on happens at 5000 and this request at 8600, exactly 3600 seconds later, which is still
    // within the limit. The next comes at 12201, 3601 seconds after this one, and is one second
    // too late.
    now += 3600;
    EXPECT_TRUE(has(request("EditServer&" + id, "", cookie)->out, "Server: "));
    now += 3601;
    EXPECT_TRUE(has(request("EditServer&" + id, "", cookie)->out, "Your session has expired."));
}

// Log-ons of one account past its cap end its least recently used sessions
// (the newest still work); the table does not grow with every log-on.
TEST_F(Logon, ManyLogOnsOfOneAccountKeepItsNewestSessionsOnly) {
    // What a later request must present together: the id for its URL and the cookie for its
    // header.
    struct Session {
        std::string id, cookie;
    };
    std::vector<Session> sessions;
    // Even rounds use the bare name and odd rounds the full address in capitals, so the cap holds
    // only if both count as one account. The 12 must stay above the cap: `sessions.size() - cap`
    // below is unsigned and would wrap round to a huge number.
    for (int i = 0; i < 12; ++i) {
        auto fake = request("Authenticate", i % 2 ? "Email=ADMIN%40main.test&Password=pw-admin"
                                                  : "Email=admin&Password=pw-admin");
        std::smatch m;
        ASSERT_TRUE(std::regex_search(fake->headers, m, std::regex("Webkeeper=([0-9a-f]{32});")));
        std::string cookie = "Webkeeper=" + m[1].str();
        ASSERT_TRUE(std::regex_search(fake->out, m, std::regex("Logoff&amp;([0-9a-f]{30})")));
        sessions.push_back({m[1].str(), cookie});
        // Gives each session its own last-use time, so which one is oldest is never a tie.
        ++now;
    }
    // Another account's session is not one of them.
    auto user = request("Authenticate", "Email=user%40other.test&Password=pw-user");
    const size_t cap = webframe::CWebSessionTable::kMaxPerAccount;
    // The cap's worth of admin sessions plus the single one of the other account, which neither
    // counts towards admin's cap nor is pushed out by it.
    EXPECT_EQ(extension->Site().Sessions().Count(), cap + 1);
    // `sessions` is in log-on order, so the first 12 - cap entries are the ones that were ended
    // and the rest must still open the Server page. These requests add no session, so checking one
    // entry does not push out another.
    for (size_t i = 0; i < sessions.size(); ++i) {
        std::string out = request("EditServer&" + sessions[i].id, "", sessions[i].cookie)->out;
        if (i < sessions.size() - cap)
            EXPECT_TRUE(has(out, "Your session has expired.")) << i;
        else
            EXPECT_TRUE(has(out, "Server: ")) << i << out.substr(0, 300);
    }
}

// Every spelling of one mailbox (letter case, a domain synonym, names a
// synonym mask matches, a bare name for the default domain) is one account:
// its guesses from an address share one penalty, and its log-ons one cap
// on sessions.
TEST_F(Logon, SpellingsOfAMailboxAreOneAccount) {
    {
        // The inner block limits the life of the domain handle, which is only needed to add the
        // mask. With "*.mask.test" in place, both a.mask.test and b.MASK.test lead to other.test.
        ServerHandle* server = extension->Server();
        webframe::OwnedDomain other(OpenDomain(server, "other.test"));
        ASSERT_TRUE(other && CreateDomainSynonym(other.get(), "*.mask.test")) << GetLastError();
    }
    struct Case {
        const char* password;
        // At least three are needed, because the guesses below take the first three by index. The
        // admin row has exactly three, so there the log-on after the guesses repeats the last
        // spelling.
        std::vector<std::string> spellings;
    } cases[] = {
        {"pw-user",
         {"user@other.test", "USER@Other.Test", "user@syn.test", "User@SYN.test",
          "user@a.mask.test", "user@b.MASK.test"}},
        {"pw-admin", {"admin", "ADMIN@main.test", "Admin@MAIN.TEST"}},
    };
    // Builds the request by hand because the tests need to choose REMOTE_ADDR and to see the
    // status at once, without waiting for a held-back answer. The fake is returned along with the
    // status, since a pending answer has yet to be written into it.
    auto post = [&](const std::string& spelling, const std::string& password,
                    const std::string& from) {
        auto fake = std::make_unique<webtest::FakeRequest>("Authenticate");
        fake->method = "POST";
        fake->contentType = "application/x-www-form-urlencoded";
        fake->body = "Email=" + std::regex_replace(spelling, std::regex("@"), "%40") +
                     "&Password=" + password;
        fake->variables["REMOTE_ADDR"] = from;
        DWORD answer = extension->HandleRequest(fake->prepare());
        return std::make_pair(answer, std::move(fake));
    };
    const size_t cap = webframe::CWebSessionTable::kMaxPerAccount;
    // Counts the accounts already done. It gives each account its own guessing address, ending in
    // 1 and then 2, so the first one's penalty cannot touch the second, and it scales the expected
    // session total.
    size_t accounts = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.spellings[0]);
        // Guesses through three spellings are checked; a fourth spelling,
        // even with the right password, waits out the penalty; another
        // address still gets in.
        const std::string guesser = "192.0.2." + std::to_string(accounts + 1);
        // Keeps the pending requests alive past the loop, since their answers arrive later;
        // waitDone below waits for each of them.
        std::vector<std::unique_ptr<webtest::FakeRequest>> held;
        for (size_t i = 0; i < 3; ++i) {
            auto [answer, fake] = post(c.spellings[i], "wrong", guesser);
            EXPECT_EQ(answer, WEB_STATUS_PENDING) << c.spellings[i];
            held.push_back(std::move(fake));
        }
        auto [answer, refused] = post(c.spellings.back(), c.password, guesser);
        // Success here means answered at once, not logged on: the refusal comes back without being
        // held, while the three guesses are still waiting.
        EXPECT_EQ(answer, WEB_STATUS_SUCCESS);
        EXPECT_TRUE(has(refused->out, "Too many log-ons from your address")) << refused->out;
        for (auto& fake : held)
            fake->waitDone();

        // Log-ons through every spelling in turn keep the account's newest
        // sessions only.
        for (size_t i = 0; i < cap + 4; ++i) {
            // Cycles through the spellings for cap + 4 log-ons, four more than one account may
            // keep. If a spelling counted as an account of its own, more than cap sessions would
            // survive.
            const std::string& spelling = c.spellings[i % c.spellings.size()];
            auto [status, fake] = post(spelling, c.password, "198.51.100.1");
            EXPECT_EQ(status, WEB_STATUS_SUCCESS);
            EXPECT_TRUE(has(fake->headers, "Set-Cookie: Webkeeper=")) << spelling;
            ++now;
        }
        // Expects cap sessions after the first account and twice that after the second: the wrong
        // guesses made none, and the second account's log-ons did not push out the first one's.
        EXPECT_EQ(extension->Site().Sessions().Count(), ++accounts * cap);
    }
}

} // namespace

namespace {

// A database store that cannot answer: the log-on says so and asks for a
// later try, never that the password was wrong.
class StoreDown : public ::testing::Test {
  protected:
    // Registers the SQLite data source and keeps its file name, so that sql() can change the same
    // database behind the extension's back. Members are built in this order and destroyed in
    // reverse, so the extension never outlives the root or the plug-ins.
    std::string file = odbctest::OdbcConfig::instance().addSqlite("WebAccounts");
    mvtest::TempRoot root;
    mvtest::PluginFolder plugins{{"Cofferplug0", "Cofferplug2"}};
    std::unique_ptr<webkeeper::CMailboxAdminExtension> extension;

    void SetUp() override {
        webtest::seedWebRoot();
        sql("CREATE TABLE Mailboxes (Mailbox text, FullName text, Password text, Domain text);"
            "INSERT INTO Mailboxes VALUES ('dbuser', 'D', 'dbpw', 'main.test');");
        std::string key = mvtest::productKey("DatabaseMailboxConfig");
        mvtest::setString(key, "DataSourceName", "WebAccounts");
        mvtest::setDword(key, "DatabaseType", 0);
        // Raised from the value found, not set to a fixed number, so that it surely differs from
        // the one before.
        mvtest::setDword(key, "ConfigVersion", mvtest::readDword(key, "ConfigVersion") + 1);
        extension = webkeeper::CMailboxAdminExtension::Start();
        ASSERT_NE(extension, nullptr) << GetLastError();
        webkeeper::SetExtension(extension.get());
        ASSERT_TRUE(CreateMailbox(extension->Server(), "dbuser", 2, nullptr)) << GetLastError();
        // The last key would tell the store to delete a database mailbox.
        mvtest::setString(mvtest::productKey("MailUsers\\dbuser"), "MbxAccessKeys", "11111110");
    }
    // SetExtension was given a raw pointer while the unique_ptr kept ownership, so the pointer is
    // cleared before the object goes; the other way round it would dangle.
    void TearDown() override {
        webkeeper::SetExtension(nullptr);
        extension.reset();
    }
    // ASSERT_EQ only leaves this helper when a statement fails: the test is marked as failed, but
    // the caller runs on.
    void sql(const char* statements) {
        ASSERT_EQ(0, odbctest::OdbcConfig::runSqlite(file, statements));
    }
    std::string logOn(const char* password) {
        auto fake = webtest::sendRequest(*extension, "Authenticate",
                                         std::string("Email=dbuser&Password=") + password, "");
        return fake->out;
    }
};

TEST_F(StoreDown, LogonSaysTheStoreCannotBeReached) {
    // These two log-ons show that the store works and tells a right password from a wrong one.
    // Without them, a store that had never answered would pass the rest of the test too.
    EXPECT_TRUE(has(logOn("dbpw"), "Managing the mailbox: dbuser@main.test"));
    EXPECT_TRUE(has(logOn("wrong"), "The E-mail address or the password given was incorrect."));
    sql("DROP TABLE Mailboxes;");
    // With the table gone, the right and the wrong password must give the same answer, as neither
    // can be checked any more.
    for (const char* password : {"dbpw", "wrong"}) {
        std::string page = logOn(password);
        EXPECT_TRUE(has(page, webframe::kStoreUnreachable)) << page;
        EXPECT_FALSE(has(page, "incorrect")) << page;
    }
}

} // namespace
