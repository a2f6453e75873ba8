// The Server page: every domain listed (default first, names whole and
// escaped), its template with a repeated block, the privilege refusal, and
// the creation of domains with its report.
#include <memory>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "basekit.h"
#include "platform/root.h"
#include "testkit/testkit.h"
#include "web/frame/tests/fake_block.h"
#include "web/webkeeper/tests/webkeeper_fixture.h"
#include "web/webkeeper/webkeeper.h"

namespace {

bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Fixture that seeds the root but leaves start() to each test, so the odd domain names below are
// in place before the extension starts. request() returns the whole fake, so tests can read
// headers as well as the page.
class ServerPage : public webtest::ExtensionTest {
  protected:
    // 250 letters plus the five of ".test" make 255 characters, long enough to show whether a page
    // cuts names short.
    const std::string longName = std::string(250, 'l') + ".test";

    void SetUp() override {
        webtest::seedWebRoot();
        // Names the domain functions would refuse, straight into the hive.
        mvtest::createKey(mvtest::productKey("Domains\\" + longName));
        // Holds all five characters that HTML treats specially. Written out raw, the quote and
        // bracket would close the VALUE attribute and start a bold tag.
        mvtest::createKey(mvtest::productKey("Domains\\x\"><b>'&y"));
    }
    std::unique_ptr<webtest::FakeRequest> request(const std::string& query,
                                                  const std::string& body = "",
                                                  const std::string& cookie = "") {
        return webtest::sendRequest(*extension, query, body, cookie);
    }
    // Logs on; answers the page, the id and the cookie.
    std::unique_ptr<webtest::FakeRequest> logOn(const std::string& who, std::string& id,
                                                std::string& cookie) {
        // `who` is already URL-encoded, and the password is derived from the part before "%40":
        // "dom%40other.test" gives "pw-dom". For a bare "admin", find returns npos and substr
        // keeps the whole name, giving "pw-admin".
        auto fake = request("Authenticate",
                            "Email=" + who + "&Password=pw-" + who.substr(0, who.find("%40")));
        std::smatch m;
        // EXPECT, because ASSERT cannot be used in a function that returns a value. If nothing
        // matches, m[1] is empty, so the id comes back empty and the cookie without a value.
        EXPECT_TRUE(std::regex_search(fake->headers, m, std::regex("Webkeeper=([0-9a-f]{32});")))
            << fake->headers << fake->out;
        cookie = "Webkeeper=" + m[1].str();
        EXPECT_TRUE(std::regex_search(fake->out, m, std::regex("&amp;([0-9a-f]{30})")));
        id = m[1].str();
        return fake;
    }
};

TEST_F(ServerPage, BuiltInPageListsEveryDomainDefaultFirst) {
    start();
    std::string id, cookie;
    // An administrator's log-on is answered with the Server page itself, so no further request is
    // needed.
    auto page = logOn("admin", id, cookie);
    const std::string& out = page->out;
    // Named after this machine, in the title and the header.
    char unc[300] = "";
    DWORD length = sizeof unc;
    ASSERT_TRUE(GetUncComputerName(unc, &length));
    // A UNC computer name starts with two backslashes, which the page leaves out.
    const std::string host = unc + 2;
    ASSERT_FALSE(host.empty());
    EXPECT_TRUE(has(out, "<TITLE>Managing the server: " + host + "</TITLE>")) << out;
    EXPECT_TRUE(has(out, "<TH>Server: " + host + "</TH>")) << out;
    size_t first = out.find("<OPTION VALUE=\"main.test\">main.test\n");
    ASSERT_NE(first, std::string::npos) << out;
    for (std::string d : {std::string("other.test"), std::string("sus.test"), longName})
        EXPECT_GT(out.find("<OPTION VALUE=\"" + d + "\">" + d + "\n"), first) << d;
    // The quote becomes &#34; and the apostrophe &#39;, while the brackets and the ampersand use
    // their named forms. The next check makes sure that the raw tag appears nowhere else on the
    // page.
    EXPECT_TRUE(has(out, "<OPTION VALUE=\"x&#34;&gt;&lt;b&gt;&#39;&amp;y\">")) << out;
    EXPECT_FALSE(has(out, "<b>"));
    EXPECT_TRUE(has(out, "ACTION=\"webkeeper?DomainFunction\""));
    EXPECT_TRUE(has(out, "<INPUT TYPE=hidden NAME=UniqueId VALUE=\"" + id + "\">"));
    EXPECT_TRUE(has(out, "NAME=CsrfToken VALUE=\""));
    EXPECT_TRUE(has(out, "<A HREF=\"webkeeper?Logoff&amp;" + id + "\">Log off</A>"));
}

TEST_F(ServerPage, TemplateRepeatsItsDomainBlock) {
    // The template folder is the default domain's mailbox folder.
    start();
    std::string folder = extension->Site().TemplateFolder();
    ASSERT_FALSE(folder.empty());
    // The folder is asked for after start() and created here, before the template is written into
    // it.
    ASSERT_TRUE(MvMakeDirs(folder.c_str(), 0700));
    mvtest::writeFile(
        folder + "Server.htm",
        "<P><!--Template#NumberDomains--> domains<!--Template#DomainListBegin-->\n"
        "<LI><!--Template#DomainListName-->\n"
        "<A HREF=\"<!--Template#DomainListEditURL-->\">e</A><!--Template#DomainListEnd-->;\n"
        "[<!--Template#DomainListName-->]\n");
    std::string id, cookie;
    auto page = logOn("admin", id, cookie);
    // Five domains: main.test, other.test and sus.test plus the two added in SetUp. The block runs
    // on to the end of the line holding its End tag, so the ";" is expected after main.test
    // although four more follow.
    std::string expected = "<P>5 domains\n<LI>main.test\n<A HREF=\"webkeeper?DomainFunction&amp;" +
                           id + "&amp;main.test&amp;Edit\">e</A>;\n";
    EXPECT_EQ(page->out.rfind(expected, 0), 0u) << page->out;
    // Inside a link the name is percent-encoded instead: the quote is %22, the brackets %3E and
    // %3C, the apostrophe %27 and the ampersand %26, so it cannot split the query.
    EXPECT_TRUE(has(page->out, "&amp;x%22%3E%3Cb%3E%27%26y&amp;Edit\">e</A>;\n")) << page->out;
    // Outside the block the name tag yields nothing, which leaves "[]" on the last line. The size
    // check keeps the subtraction from wrapping on a short page.
    EXPECT_TRUE(page->out.size() > 6 && page->out.substr(page->out.size() - 3) == "[]\n");
    size_t count = 0;
    for (size_t at = page->out.find("<LI>"); at != std::string::npos;
         at = page->out.find("<LI>", at + 1))
        ++count;
    EXPECT_EQ(count, 5u);
}

TEST_F(ServerPage, EditServerNeedsServerPrivilegeAndTheCookie) {
    start();
    std::string id, cookie, adminId, adminCookie;
    // This account may edit other.test but not the server, so the refusal offers a link to that
    // domain.
    logOn("dom%40other.test", id, cookie);
    auto refused = request("EditServer&" + id, "", cookie);
    EXPECT_TRUE(has(refused->out, "Your privilege level does not allow you to edit the server."));
    EXPECT_TRUE(has(refused->out, ">Edit domain 'other.test'.</A>")) << refused->out;

    logOn("admin", adminId, adminCookie);
    // Each row spoils one thing about a valid id and cookie pair: the cookie is missing or belongs
    // to the other live session, or the id is one digit short or long.
    struct Case {
        const char* label;
        std::string query, cookie;
    } expired[] = {
        {"no cookie", "EditServer&" + adminId, ""},
        {"another session's cookie", "EditServer&" + adminId, cookie},
        {"29 characters", "EditServer&" + adminId.substr(1), adminCookie},
        {"31 characters", "EditServer&" + adminId + "0", adminCookie},
    };
    for (const Case& c : expired)
        EXPECT_TRUE(has(request(c.query, "", c.cookie)->out, "Your session has expired."))
            << c.label;
    // The proper pair still works afterwards, so the refusals above came from the mismatch and not
    // from a session that had ended.
    EXPECT_TRUE(has(request("EditServer&" + adminId, "", adminCookie)->out, "main.test"));
}

TEST_F(ServerPage, CreateDomainsReportsEachName) {
    start();
    // Built by hand instead of by a log-on: IssueIdentity supplies the id, and privilege 2 is what
    // the administrators have.
    auto session = std::make_unique<webkeeper::CMailboxAdminSession>();
    webframe::CWebSessionTable::IssueIdentity(*session);
    session->Privilege = 2;
    // Copied now because the session is moved into CreateDomainsWithReport below and can't be read
    // afterwards.
    std::string id = session->Id;
    webtest::FakeRequest fake;
    webframe::WebRequest r(fake.prepare());
    extension->Site().SetScriptName(r);
    webkeeper::CreateDomainsWithReport(r, std::move(session), "other.test,new.test");
    EXPECT_TRUE(has(fake.out, "Report: Creating a domain.")) << fake.out;
    // 183 is the Windows code for something that already exists, as other.test does from the seed.
    // The failure must not stop the list: new.test is still created after it.
    EXPECT_TRUE(has(fake.out, "Attempting to create domain 'other.test'...Failed <HR>Error "
                              "code: 183.<BR>\nExplanation: "))
        << fake.out;
    EXPECT_TRUE(has(fake.out, "Attempting to create domain 'new.test'...OK<BR>\n"));
    EXPECT_TRUE(
        has(fake.out, "Edit Domain: <A HREF=\"webkeeper?EditDomain&amp;" + id + "\">new.test</A>"));
    // Looks the domain up directly, so the test does not rest on the report's word alone.
    DomainHandle* created = OpenDomain(extension->Server(), "new.test");
    EXPECT_NE(created, nullptr);
    if (created != nullptr)
        CloseDomain(created);
}

} // namespace
