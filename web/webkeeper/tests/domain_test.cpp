// The Domain page and the domain commands through the extension's whole
// request path: what a domain administrator sees, the properties form's
// edge cases, server security's crossed lifetime pair, the list texts, the
// Confirm and Report steps, and escaping of every name they echo.
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/root.h"
#include "testkit/testkit.h"
#include "web/frame/escape.h"
#include "web/frame/tests/fake_block.h"
#include "web/webkeeper/tests/webkeeper_fixture.h"
#include "web/webkeeper/webkeeper.h"

namespace {

// A plain, case-sensitive search of the whole text. A negative check therefore needs a fragment
// that can occur nowhere else on the page, and a positive one must match the page's markup to the
// character, line breaks included.
bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// This path is relative to the product key and has to go through productKey() before use. Commands
// and manager calls take the bare name other.test.
const std::string kOther = "Domains\\other.test";

// The display name of a loaded mailbox plug-in.
std::string pluginName(DWORD number) {
    MailboxPluginEnumeration* e = StartMailboxPluginEnumeration(nullptr);
    MailboxPluginInfo info{};
    // The caller fills in Size before the first call, as the structure carries its own length.
    info.Size = sizeof info;
    std::string name;
    // The loop runs to the end of the enumeration even after a match, so the handle is closed in
    // one place below. If no plug-in has the number, or the enumeration could not start, the
    // result is an empty string.
    while (e != nullptr && FindNextMailboxPlugin(e, &info))
        if (info.PluginNumber == number) {
            char text[64] = "";
            GetMailboxPluginString(info.Module, info.NameStringId, text, sizeof text);
            name = text;
        }
    if (e != nullptr)
        CloseMailboxPluginEnumeration(e);
    return name;
}

// What a browser would remember after logging on. The id travels in URLs and as the UniqueId
// field, the cookie is the complete Webkeeper=... pair, and the token belongs in a posted body
// only. The token stays empty when the first page has no form to take it from.
struct Browser {
    std::string id, cookie, token;
};

class DomainPages : public webtest::ExtensionTest {
  protected:
    // The hive is seeded before the extension starts, so the domains and mailboxes the tests rely
    // on are there from its first request.
    void SetUp() override {
        webtest::seedWebRoot();
        start();
    }
    // Sends one request with the browser's cookie and nothing else of it: the caller has to place
    // the session id, and the token where one is needed, in the query or the body. An empty body
    // stands for a GET.
    std::unique_ptr<webtest::FakeRequest> request(const std::string& query, const std::string& body,
                                                  const Browser& b) {
        return webtest::sendRequest(*extension, query, body, b.cookie);
    }
    // Logs on; the browser's id, cookie and form token, and the first page.
    Browser logOn(const std::string& who, std::string* page = nullptr) {
        // The address arrives already URL-encoded, and the password is derived from the part
        // before the %40. For dom%40other.test it is pw-dom. For admin no %40 is found, so substr
        // takes the whole name and the password is pw-admin.
        auto fake = webtest::sendRequest(
            *extension, "Authenticate",
            "Email=" + who + "&Password=pw-" + who.substr(0, who.find("%40")), "");
        Browser b;
        std::smatch m;
        // The match refers to text inside the response, so each capture is copied out with str()
        // before the next search reuses m. EXPECT is used because a function that returns a
        // Browser cannot contain a fatal assertion.
        EXPECT_TRUE(std::regex_search(fake->headers, m, std::regex("Webkeeper=([0-9a-f]{32});")));
        b.cookie = "Webkeeper=" + m[1].str();
        // The session id is 30 hex digits, read from the Log off link of the page. The link sits
        // in an attribute, so its separator appears as &amp; and not as a bare ampersand.
        EXPECT_TRUE(std::regex_search(fake->out, m, std::regex("Logoff&amp;([0-9a-f]{30})")));
        b.id = m[1].str();
        // The token is in every form; a user's log-on page has none, so it
        // is taken from the session itself.
        if (std::regex_search(fake->out, m, std::regex("NAME=CsrfToken VALUE=\"([0-9a-f]+)\"")))
            b.token = m[1].str();
        if (page != nullptr)
            *page = fake->out;
        return b;
    }
    // Posts a form the way a page does: the URL carries the command alone, while the id and the
    // token lead the body. The fields are appended as they are, so values with special characters
    // must be encoded by the caller.
    std::string post(const Browser& b, const std::string& command, const std::string& fields) {
        return request(command, "UniqueId=" + b.id + "&CsrfToken=" + b.token + "&" + fields, b)
            ->out;
    }
    // The Confirm page's OK as a browser presses it: its form posted. The
    // token is in the form's body only, never in a URL of the page.
    std::string pressOk(const std::string& confirm, const Browser& b,
                        std::string* action = nullptr) {
        // The hidden field is written as NAME=CsrfToken VALUE=..., with a space after the name, so
        // the text CsrfToken= can appear only if a URL on the page carries the token.
        EXPECT_FALSE(has(confirm, "CsrfToken=")) << confirm;
        std::smatch m;
        // The pattern demands that the hidden token follow the FORM tag directly. The first
        // capture is the query of the form's action, the second the token.
        if (!std::regex_search(confirm, m,
                               std::regex("<FORM NAME=\"ConfirmForm\" METHOD=POST "
                                          "ACTION=\"webkeeper\\?([^\"]*)\">\n<INPUT "
                                          "TYPE=hidden NAME=CsrfToken VALUE=\"([0-9a-f]+)\">"))) {
            // An empty answer lets the caller go on: its checks for report lines then fail as
            // well, without a match being read that was never made.
            ADD_FAILURE() << "no OK form\n" << confirm;
            return "";
        }
        // A browser undoes the HTML escaping of an attribute before it sends the URL. The same is
        // done here, so that &amp; becomes the & that separates the query's parts.
        std::string query = std::regex_replace(m[1].str(), std::regex("&amp;"), "&");
        if (action != nullptr)
            *action = query;
        return request(query, "CsrfToken=" + m[2].str(), b)->out;
    }
};

TEST_F(DomainPages, DomainAdministratorLandsOnHisDomain) {
    // The size and message figures are stored values that the page shows as they stand. The 2
    // mailboxes expected below are dom and user, which the page also lists.
    mvtest::setDword(mvtest::productKey(kOther), "QuotaTotSize", 1234);
    mvtest::setDword(mvtest::productKey(kOther), "QuotaNoMsgs", 56);
    std::string page;
    Browser dom = logOn("dom%40other.test", &page);
    EXPECT_TRUE(has(page, "<TITLE>Managing the domain: other.test</TITLE>")) << page;
    EXPECT_TRUE(has(page, "Domain Size: 1234 Kb [56 Messages] in 2 mailboxes [as at "
                          "&lt;time unknown&gt;]."));
    EXPECT_TRUE(has(page, "<OPTION VALUE=\"dom\">dom\n"));
    EXPECT_TRUE(has(page, "<OPTION VALUE=\"user\">user\n"));
    EXPECT_TRUE(has(page, "<OPTION VALUE=\"syn.test\">syn.test\n"));
    EXPECT_TRUE(has(page, "<INPUT TYPE=hidden NAME=Domain VALUE=\"other.test\">"));
    // The closing quote follows the command at once, so neither the session id nor the token is
    // part of the form's URL; both travel in the body.
    EXPECT_TRUE(has(page, "ACTION=\"webkeeper?MailboxFunction\""));
    // No permission values set: every number shown as text with its copy.
    EXPECT_TRUE(has(page, "None<INPUT TYPE=hidden NAME=QuotaDefaultLimit VALUE=\"None\""));
    // What he may not change is shown with the reason, not offered.
    EXPECT_TRUE(has(page, "not allow you to add or delete synonyms.")) << page;
    EXPECT_FALSE(has(page, "NAME=NewSynonyms"));
    EXPECT_TRUE(has(page, "<P ID=NoMailboxTypes>The Security setting for the domain does not "
                          "allow you to create mailboxes: it allows no mailbox type.</P>"));
    EXPECT_FALSE(has(page, "FORM NAME=\"CreateMailboxForm\""));
    EXPECT_FALSE(has(page, "Edit Server"));

    // A user never sees a Domain page, whatever he asks for.
    Browser user = logOn("user%40other.test");
    // The user names his own valid session, so it is his privilege level that turns the request
    // down and not a failed log-on.
    EXPECT_TRUE(has(request("EditDomain&" + user.id, "", user)->out,
                    "Your privilege level does not allow you to edit domains."));
    // Edit leads to the Mailbox page of his domain's mailbox.
    auto mailbox = request("MailboxFunction&" + dom.id + "&other.test&user&Edit", "", dom);
    EXPECT_TRUE(has(mailbox->out, "<TITLE>Managing the mailbox: user@other.test</TITLE>"))
        << mailbox->out;
}

// A session's Domain page keeps what it read only while the hive is
// unchanged: a change by anyone shows on the next page.
TEST_F(DomainPages, DomainPageFollowsTheHiveBetweenRequests) {
    const std::string key = mvtest::productKey(kOther);
    mvtest::setDword(key, "UseSvrRemoteSecurity", 0);
    mvtest::setDword(key, "AllowSetSynonyms", 1);
    std::string first;
    Browser dom = logOn("dom%40other.test", &first);
    // Nothing has changed in between, so the page must be the same to the byte whether it was read
    // again or kept.
    EXPECT_EQ(request("EditDomain&" + dom.id, "", dom)->out, first);
    EXPECT_TRUE(has(first, "<INPUT TYPE=submit NAME=Function VALUE=\"Add\""));

    // A right and a figure are both changed behind the session's back. The next page has to drop
    // the Add button and show the new size, without a new log-on.
    mvtest::setDword(key, "AllowSetSynonyms", 0);
    mvtest::setDword(key, "QuotaTotSize", 4321);
    // The mailbox is made through the extension's own server handle and not through a page, so the
    // session learns of it only by noticing that the hive has changed.
    ServerHandle* server = extension->Server();
    ASSERT_TRUE(CreateMailbox(server, "late", 0, "other.test")) << GetLastError();
    std::string page = request("EditDomain&" + dom.id, "", dom)->out;
    EXPECT_TRUE(has(page, "not allow you to add or delete synonyms.")) << page;
    EXPECT_FALSE(has(page, "NAME=Function VALUE=\"Add\"")) << page;
    EXPECT_TRUE(has(page, "Domain Size: 4321 Kb [0 Messages] in 3 mailboxes"));
    EXPECT_TRUE(has(page, "<OPTION VALUE=\"late\">late\n"));
    ASSERT_TRUE(DestroyMailbox(server, "late", "other.test", FALSE, 0)) << GetLastError();
    page = request("EditDomain&" + dom.id, "", dom)->out;
    // The search covers the whole page, so the four letters may not appear even inside another
    // word. New wording with "later" or "template" in it would break this check.
    EXPECT_FALSE(has(page, "late"));
    EXPECT_TRUE(has(page, "in 2 mailboxes"));
}

// Sessions of one domain read under the same hive hold one copy of its
// mailbox list between requests, not one each.
TEST_F(DomainPages, SessionsOfADomainShareItsMailboxList) {
    Browser first = logOn("dom%40other.test");
    Browser second = logOn("dom%40other.test");
    // Takes a session out of the table by its id and its secret, which is the cookie without the
    // ten characters of Webkeeper=. The caller then owns the session and gives it back with
    // AddSession below.
    auto take = [&](const Browser& b) {
        return webkeeper::AsAdminSession(extension->Site().Sessions().TakeSession(
            b.id, b.cookie.substr(std::string("Webkeeper=").size())));
    };
    auto a = take(first), b = take(second);
    // Both are dereferenced next, so a session that was not found must end the test here.
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->DomainSnapshot.Mailboxes.size(), 2u);
    // The addresses are compared, not the contents: two equal lists held separately would fail.
    EXPECT_EQ(&a->DomainSnapshot.Mailboxes.names(), &b->DomainSnapshot.Mailboxes.names());
    extension->Site().Sessions().AddSession(std::move(a));
    extension->Site().Sessions().AddSession(std::move(b));
}

TEST_F(DomainPages, MailboxFormsCreateAndDeleteWithinTheRules) {
    const std::string key = mvtest::productKey(kOther);
    mvtest::setDword(key, "UseSvrRemoteSecurity", 0);
    ServerHandle* server = extension->Server();
    // A third mailbox besides dom and user, raised below to Privilege 2. That is the server
    // administrator's level, so a domain administrator must not be able to delete it although it
    // lies in his own domain.
    ASSERT_TRUE(CreateMailbox(server, "boss", 0, "other.test"));
    MailboxHandle* boss = OpenMailbox(server, "boss", "other.test");
    DWORD two = 2;
    ASSERT_TRUE(SetMailboxProperty(boss, REG_DWORD, "Privilege", &two, sizeof two));
    CloseMailbox(boss);
    std::string page;
    Browser dom = logOn("dom%40other.test", &page);

    // A store type outside PluginEnabled is refused on the server too.
    const std::string type = "MailboxTypeDescription=" + webframe::UrlPart(pluginName(0));
    // PluginEnabled has not been set by this test yet, so even a type that exists is refused. The
    // request is posted directly, without depending on what the page offers.
    std::string out = post(dom, "CreateMailbox", "Domain=other.test&Name=new1&" + type);
    EXPECT_TRUE(has(out, "does not allow you to create mailboxes of that type.")) << out;
    mvtest::setString(key, "PluginEnabled", "0");
    // The identical post now succeeds, and no page was opened in between: the permitted types are
    // looked up when the form arrives.
    out = post(dom, "CreateMailbox", "Domain=other.test&Name=new1&" + type);
    EXPECT_TRUE(has(out, "Attempting to create mailbox 'new1@other.test'...OK")) << out;
    // The description x names no plug-in, which is reported differently from a type that is known
    // but not permitted.
    out = post(dom, "CreateMailbox", "Domain=other.test&Name=new2&MailboxTypeDescription=x");
    EXPECT_TRUE(has(out, "The type of the mailbox could not be understood.")) << out;
    // The domain named in the form is checked against the session's own, so changing the field
    // does not lead into main.test.
    out = post(dom, "CreateMailbox", "Domain=main.test&Name=new3&" + type);
    EXPECT_TRUE(has(out, "Your privilege level only allows you to open your own domain.")) << out;

    // Deletion: Confirm carries the token; a server administrator's mailbox
    // of his domain is not his to delete.
    out = request("MailboxFunction&" + dom.id + "&other.test&new1%2Cboss%2C%3Cb%3E&Delete", "", dom)
              ->out;
    // The request listed new1,boss,<b> with its commas sent as %2C. Confirm shows all three names,
    // including the one he may not delete and the one that does not exist; they are judged only
    // when OK is pressed.
    EXPECT_TRUE(has(out, "following Mailboxes:<BR>\nnew1<BR>boss<BR>&lt;b&gt;<BR>")) << out;
    std::string confirm = out;
    // A crawler follows every link and form URL of the page by GET, also
    // with the token added, or posts without the token in the body: nothing
    // is deleted.
    auto exists = [&](const char* name) {
        // A null handle means there is no such mailbox. One that does open is closed at once, so
        // that the probe leaves no handle behind.
        MailboxHandle* m = OpenMailbox(server, name, "other.test");
        if (m != nullptr)
            CloseMailbox(m);
        return m != nullptr;
    };
    std::vector<std::string> urls;
    std::regex target("(?:HREF|ACTION)=\"webkeeper\\?([^\"]*)\"");
    // The default-constructed iterator marks the end. The regex is a named variable because the
    // iterator keeps a pointer to it and would be left dangling by a temporary.
    for (std::sregex_iterator i(confirm.begin(), confirm.end(), target), end; i != end; ++i)
        urls.push_back(std::regex_replace((*i)[1].str(), std::regex("&amp;"), "&"));
    // The number is fixed so that the loop below cannot pass by having nothing to try. A link or
    // form added to the Confirm page has to be counted here.
    ASSERT_EQ(urls.size(), 2u) << confirm;
    for (const std::string& url : urls) {
        // Each URL is tried as it stands and with the session's real token appended, so a refusal
        // cannot be put down to a wrong token.
        for (const std::string& query : {url, url + "&CsrfToken=" + dom.token})
            EXPECT_FALSE(has(request(query, "", dom)->out, "Attempting to delete")) << query;
        // The body x=1 makes this a real post whose token is still only in the URL.
        EXPECT_FALSE(
            has(request(url + "&CsrfToken=" + dom.token, "x=1", dom)->out, "Attempting to delete"))
            << url;
    }
    EXPECT_TRUE(exists("new1"));
    std::string ok;
    out = pressOk(confirm, dom, &ok);
    // Searching backwards from position 0 can match only at the start, so this tests that the OK
    // form's query begins with DeleteMailboxes.
    EXPECT_EQ(ok.rfind("DeleteMailboxes&", 0), 0u) << ok;
    EXPECT_FALSE(exists("new1"));
    EXPECT_TRUE(has(out, "Attempting to delete Mailbox 'new1'...OK<BR>\n")) << out;
    // The names are handled one after another with a result for each: new1 is deleted, boss is
    // refused and the unknown <b> fails. The refusal in the middle does not end the run.
    EXPECT_TRUE(has(out, "Attempting to delete Mailbox 'boss'...Your privilege level does not "
                         "allow you to delete that mailbox."));
    EXPECT_TRUE(has(out, "Attempting to delete Mailbox '&lt;b&gt;'...Failed"));
    // The report alone does not prove that the mailbox survived, so it is opened through the
    // manager as well.
    MailboxHandle* kept = OpenMailbox(server, "boss", "other.test");
    EXPECT_NE(kept, nullptr);
    if (kept != nullptr)
        CloseMailbox(kept);

    // Nor may he reach another domain's mailboxes, or a user any.
    out = post(dom, "DeleteMailboxes", "Domain=main.test&Mailboxes=plain");
    EXPECT_TRUE(has(out, "Your privilege level only allows you to open your own domain.")) << out;
    Browser user = logOn("user%40other.test");
    out = request("MailboxFunction&" + user.id + "&other.test&dom&Delete", "", user)->out;
    EXPECT_TRUE(has(out, "does not allow you to manage mailboxes other than your own.")) << out;
    MailboxHandle* plain = OpenMailbox(server, "plain", "main.test");
    EXPECT_NE(plain, nullptr);
    if (plain != nullptr)
        CloseMailbox(plain);
}

TEST_F(DomainPages, LongNamesListWhole) {
    // Both names are long enough that a short buffer anywhere between the store and the page would
    // cut them. The mailbox has 64 characters, the synonym 80 plus the 5 of .test.
    ServerHandle* server = extension->Server();
    std::string longName(64, 'm');
    ASSERT_TRUE(CreateMailbox(server, longName.c_str(), 0, "other.test"));
    DomainHandle* d = OpenDomain(server, "other.test");
    std::string longSynonym = std::string(80, 's') + ".test";
    ASSERT_TRUE(CreateDomainSynonym(d, longSynonym.c_str()));
    CloseDomain(d);
    std::string page;
    logOn("dom%40other.test", &page);
    // The > before the name and the line break after it are part of the search, so a name cut at
    // either end does not match.
    EXPECT_TRUE(has(page, ">" + longName + "\n")) << "mailbox of 64 characters";
    EXPECT_TRUE(has(page, ">" + longSynonym + "\n")) << "synonym of 85 characters";
    EXPECT_TRUE(has(page, "in 3 mailboxes"));
}

TEST_F(DomainPages, UserRunsNoDomainCommand) {
    const std::string key = mvtest::productKey(kOther);
    // The domain is set to allow synonym changes, so what stops the user below is his own level
    // and not the domain's security setting.
    mvtest::setDword(key, "UseSvrRemoteSecurity", 0);
    mvtest::setDword(key, "AllowSetSynonyms", 1);
    Browser user = logOn("user%40other.test");
    // His page has no form yet; his token comes from his session.
    std::string secret = user.cookie.substr(user.cookie.find('=') + 1);
    // Taking the session moves it out of the table. It has to be added back before the posts that
    // follow, which find it by the same id and cookie.
    auto session = extension->Site().Sessions().TakeSession(user.id, secret);
    ASSERT_NE(session, nullptr);
    user.token = session->CsrfToken;
    extension->Site().Sessions().AddSession(std::move(session));

    std::string out =
        post(user, "SynonymFunction", "Domain=other.test&Function=Add&NewSynonyms=evil.test");
    EXPECT_TRUE(has(out, "Your privilege level does not allow you to change domain properties."))
        << out;
    out = post(user, "ChangeDomainProperties", "Domain=other.test&LocalFailuresToPostmaster=on");
    EXPECT_TRUE(has(out, "Your privilege level does not allow you to change domain properties."));
    out = post(user, "DeleteSynonymDomains", "Domain=other.test&SynonymDomains=syn.test");
    EXPECT_TRUE(has(out, "Your privilege level does not allow you to manage domains."));
    ServerHandle* server = extension->Server();
    // With a null buffer of size 0 the call serves only to ask whether the synonym is known. The
    // user's evil.test must not be, and syn.test must have outlived his attempt to delete it.
    EXPECT_FALSE(ConvertDomainSynonym(server, "evil.test", nullptr, 0));
    EXPECT_TRUE(ConvertDomainSynonym(server, "syn.test", nullptr, 0));
    // The flag starts as true, so the read has to clear it to show that the value was never
    // written.
    bool found = true;
    mvtest::readDword(key, "LocalFailuresToPostmaster", &found);
    EXPECT_FALSE(found);
}

TEST_F(DomainPages, MailboxPageShowsWhatThePrivilegeAllows) {
    ServerHandle* server = extension->Server();
    MailboxHandle* m = OpenMailbox(server, "user", "other.test");
    ASSERT_NE(m, nullptr);
    const char* hostile = "\"><script>window.xss=1</script>";
    // The text is held by a pointer, so the length is strlen plus one for the terminator. The
    // literal below can use sizeof, which already includes it.
    ASSERT_TRUE(SetMailboxProperty(m, REG_SZ, "FullName", hostile,
                                   static_cast<DWORD>(strlen(hostile) + 1)));
    ASSERT_TRUE(SetMailboxProperty(m, REG_SZ, "CommandLine", "/bin/agent --secret",
                                   sizeof "/bin/agent --secret"));
    CloseMailbox(m);
    // The expected text is made with webframe's own escaping function, so it cannot by itself show
    // that the escaping is right. The check that no <script> appears on the page does not depend
    // on it.
    std::string escaped = webframe::HtmlEscape(hostile);

    std::string page;
    Browser user = logOn("user%40other.test", &page);
    // No permission values: the full name is text with its hidden copy; the
    // agent's command line and the password are nowhere.
    EXPECT_TRUE(has(page, escaped + "<INPUT TYPE=hidden NAME=FullName VALUE=\"" + escaped)) << page;
    EXPECT_FALSE(has(page, "<script>"));
    EXPECT_FALSE(has(page, "CMDLine"));
    EXPECT_FALSE(has(page, "--secret"));
    // Encoded Argon2 hashes begin with this prefix, so the check makes sure that the stored
    // password hash is not sent to the browser.
    EXPECT_FALSE(has(page, "$argon2"));
    EXPECT_TRUE(has(page, "[ CHANGING PASSWORD IS NOT AVAILABLE ]"));
    // Nothing he may change: the page says so, with no buttons and no list
    // of one level.
    EXPECT_TRUE(has(page, "<P ID=NothingToChange>The Security setting for the domain does not "
                          "allow you to change any property of this mailbox.</P>"));
    EXPECT_FALSE(has(page, "TYPE=submit"));
    EXPECT_FALSE(has(page, "TYPE=reset"));
    EXPECT_TRUE(
        has(page, "<TD ID=Privilege>None<INPUT TYPE=hidden NAME=Privilege VALUE=\"None\">"));

    // A server administrator sees the command line, Trusted and every level.
    Browser admin = logOn("admin");
    // The parts after the command are known by position: session id, domain, mailbox, function.
    // The administrator reads the same mailbox the user has just seen, so the differences come
    // from the viewer alone.
    page = request("MailboxFunction&" + admin.id + "&other.test&user&Edit", "", admin)->out;
    EXPECT_TRUE(has(page, "NAME=CMDLine VALUE=\"/bin/agent --secret\"")) << page;
    EXPECT_TRUE(has(page, "<INPUT TYPE=\"checkbox\" NAME=\"Trusted\">Trusted"));
    EXPECT_TRUE(has(page, "<OPTION SELECTED>None</OPTION><OPTION>Domain</OPTION>"
                          "<OPTION>Server</OPTION>"));
    EXPECT_TRUE(has(page, "<INPUT SIZE=\"38\" TYPE=text NAME=FullName VALUE=\"" + escaped));

    // A domain administrator cannot open a mailbox of another domain.
    Browser dom = logOn("dom%40other.test");
    page = request("MailboxFunction&" + dom.id + "&main.test&admin&Edit", "", dom)->out;
    EXPECT_TRUE(has(page, "Your privilege level only allows you to open your own domain.")) << page;

    // A server administrator's mailbox of his own domain he sees but may not
    // change, however much the domain allows, and the page says why.
    const std::string key = mvtest::productKey(kOther);
    // The full name and the password are opened to domain administrators, so the refusal for boss
    // below can only come from that mailbox's level. The last check of the test shows the same
    // settings at work on an ordinary mailbox.
    mvtest::setDword(key, "UseSvrRemoteSecurity", 0);
    mvtest::setDword(key, "DomUsrSetFullName", 1);
    mvtest::setDword(key, "DomUsrSetPass", 1);
    ASSERT_TRUE(CreateMailbox(server, "boss", 0, "other.test"));
    m = OpenMailbox(server, "boss", "other.test");
    DWORD two = 2;
    ASSERT_TRUE(SetMailboxProperty(m, REG_DWORD, "Privilege", &two, sizeof two));
    CloseMailbox(m);
    // The page is still shown, only without fields or buttons: he may open this mailbox but not
    // change it.
    page = request("MailboxFunction&" + dom.id + "&other.test&boss&Edit", "", dom)->out;
    EXPECT_TRUE(has(page, "<P ID=NothingToChange>This mailbox belongs to a server administrator: "
                          "your privilege level does not allow you to change it.</P>"))
        << page;
    EXPECT_FALSE(has(page, "The Security setting for the domain"));
    EXPECT_FALSE(has(page, "TYPE=submit"));
    EXPECT_FALSE(has(page, "TYPE=text NAME=FullName"));
    EXPECT_TRUE(has(page, "[ CHANGING PASSWORD IS NOT AVAILABLE ]"));
    // His own domain's user's mailbox he may change as the domain allows.
    page = request("MailboxFunction&" + dom.id + "&other.test&user&Edit", "", dom)->out;
    EXPECT_TRUE(has(page, "TYPE=text NAME=FullName")) << page;
}

TEST_F(DomainPages, MailboxFormAppliesWhatIsAllowed) {
    const std::string key = mvtest::productKey(kOther);
    mvtest::setDword(key, "UseSvrRemoteSecurity", 0);
    mvtest::setDword(key, "NoPrivUsrSetFullName", 1);
    mvtest::setDword(key, "NoPrivUsrSetPass", 1);
    ServerHandle* server = extension->Server();
    MailboxHandle* m = OpenMailbox(server, "user", "other.test");
    DWORD one = 1;
    // DontDeliver is switched on beforehand, because the form below posts it empty. If the empty
    // field were applied, the stored 1 would be lost.
    ASSERT_TRUE(SetMailboxProperty(m, REG_DWORD, "DontDeliver", &one, sizeof one));
    CloseMailbox(m);

    std::string page;
    Browser user = logOn("user%40other.test", &page);
    // His full name and password he may change: the page offers Apply.
    EXPECT_TRUE(has(page, "<INPUT TYPE=submit VALUE=\"Apply\">")) << page;
    EXPECT_FALSE(has(page, "NothingToChange"));
    std::string secret = user.cookie.substr(user.cookie.find('=') + 1);
    auto session = extension->Site().Sessions().TakeSession(user.id, secret);
    ASSERT_NE(session, nullptr);
    user.token = session->CsrfToken;
    extension->Site().Sessions().AddSession(std::move(session));
    // What the built-in page posts back, with some fields changed.
    auto form = [&](const std::string& address, std::map<std::string, std::string> changes) {
        // The base is a map, so a changed field replaces its default and is not sent twice. The
        // full name Jo <b> is part of the base, so the first post already asks for a new name with
        // markup in it.
        std::map<std::string, std::string> fields{
            {"MailboxAddress", address}, {"FullName", "Jo <b>"},
            {"Privilege", "None"},       {"QuotaLimit", "None"},
            {"QuotaTrigger", "None"},    {"MessageLife", "None"},
            {"MailboxLife", "None"},     {"PasswordAuthType", "OldPassword"}};
        // These fields go out as present but empty, which is different from leaving them out.
        for (const char* empty : {"DontDeliver", "ForwardTo", "NoReplyTo", "ReplyFrom", "Message"})
            fields[empty] = "";
        for (const auto& [name, value] : changes)
            fields[name] = value;
        std::string body;
        // The separator is added before each field but the first. The value is encoded, as an & or
        // = inside it would otherwise split the body in the wrong place.
        for (const auto& [name, value] : fields)
            body += (body.empty() ? "" : "&") + name + "=" + webframe::UrlPart(value);
        return body;
    };
    // The full name and the password are the two things this user was granted, and one post
    // changes both. The old password is pw-user, the one he logged on with.
    std::string out = post(
        user, "ChangeMailboxProperties",
        form("user@other.test",
             {{"PasswordOld", "pw-user"}, {"Password", "new-pw"}, {"PasswordConfirm", "new-pw"}}));
    EXPECT_TRUE(has(out, "Attempting to change the 'FullName' property to: Jo &lt;b&gt;.... "
                         "OK.<BR>\n"))
        << out;
    EXPECT_TRUE(has(out, "Attempting to change the password...OK.<BR>\n"));
    // Forwarding is not his: the empty DontDeliver changes nothing.
    EXPECT_FALSE(has(out, "DontDeliver")) << out;
    // The result is read back through the manager: the new password opens the mailbox, and
    // DontDeliver is still 1.
    m = OpenMailbox(server, "user", "other.test");
    EXPECT_TRUE(ValidMailboxPassword(m, "new-pw"));
    DWORD dontDeliver = 0, size = sizeof dontDeliver;
    GetMailboxProperty(m, "DontDeliver", &dontDeliver, &size, nullptr);
    EXPECT_EQ(dontDeliver, 1u);
    CloseMailbox(m);

    // Each case asks for one thing the user may not have and names the text that refuses it. They
    // run after the successful post, so the old password is new-pw by then and "bad" is wrong in
    // any event.
    struct Case {
        const char* label;
        std::string body, text;
    } cases[] = {
        {"wrong old password",
         form("user@other.test",
              {{"PasswordOld", "bad"}, {"Password", "x"}, {"PasswordConfirm", "x"}}),
         "The old password was supplied incorretly"},
        {"another mailbox of his domain", form("dom@other.test", {{"FullName", "x"}}),
         "You do not have the privileges to edit that mailbox."},
        {"a number out of range", form("user@other.test", {{"QuotaLimit", "9999999999"}}),
         "The quota limit must be an integer."},
        {"privilege above his own", form("user@other.test", {{"Privilege", "Server"}}),
         "Your privilege level does not allow you to change the 'Privilege' property."},
        {"a quota, never a user's", form("user@other.test", {{"QuotaLimit", "5"}}),
         "Your privilege level does not allow you to change the 'QuotaLimit' property."},
    };
    for (const Case& c : cases) {
        std::string answer = post(user, "ChangeMailboxProperties", c.body);
        EXPECT_TRUE(has(answer, c.text)) << c.label << "\n" << answer;
    }
    m = OpenMailbox(server, "user", "other.test");
    EXPECT_TRUE(ValidMailboxPassword(m, "new-pw"));
    // Both variables start at 9, so the 0 expected for the level has to be read from the store.
    // The size is set again before each call, because the calls take it by address and may change
    // it.
    DWORD level = 9, quota = 9;
    size = sizeof level;
    GetMailboxProperty(m, "Privilege", &level, &size, nullptr);
    size = sizeof quota;
    GetMailboxProperty(m, "QuotaLimit", &quota, &size, nullptr);
    EXPECT_EQ(level, 0u);
    EXPECT_NE(quota, 5u);
    CloseMailbox(m);
    m = OpenMailbox(server, "dom", "other.test");
    char name[64] = "";
    size = sizeof name;
    GetMailboxProperty(m, "FullName", name, &size, nullptr);
    EXPECT_STREQ(name, "");
    CloseMailbox(m);
    // Without the token nothing is applied.
    std::string noToken =
        request("ChangeMailboxProperties",
                "UniqueId=" + user.id + "&" + form("user@other.test", {{"FullName", "Other"}}),
                user)
            ->out;
    EXPECT_TRUE(has(noToken, "The form has expired.")) << noToken;
}

TEST_F(DomainPages, MailboxFieldsFollowTheDomainAdministratorsSlots) {
    const std::string key = mvtest::productKey(kOther);
    mvtest::setDword(key, "UseSvrRemoteSecurity", 0);
    Browser dom = logOn("dom%40other.test");
    Browser admin = logOn("admin");
    // One body asks for everything at once: fields that have a slot of their own, and Trusted and
    // CMDLine, which a domain administrator may never set. All posts in this test use it, so only
    // the rights and the sender differ.
    const std::string changed =
        "MailboxAddress=user%40other.test&FullName=New+Name&ForwardTo=f%40x.test"
        "&Privilege=None&QuotaLimit=300&QuotaTrigger=Default&MessageLife=Default&MailboxLife="
        "Default"
        "&ReplyFrom=me%40x.test&Message=Away&NoReplyTo=&EnableAutoReply=on"
        "&Trusted=on&CMDLine=%2Fbin%2Fagent&PasswordAuthType=None";
    // Texts the report must contain, and texts that must not appear in it. With the slots off, not
    // one field is attempted; with them on, the same body goes through, and in both runs the two
    // server-only fields are passed over without a word.
    struct Case {
        const char* label;
        bool slots;
        std::vector<std::string> lines, absent;
    } cases[] = {
        {"slots off",
         false,
         {"does not allow you to modify full name.<BR>\n",
          "does not allow you to modify forward to .<BR>\n",
          "does not allow you to modify quotas limits.<BR>\n",
          "modify auto-reply option \"Reply From\".<BR>\n",
          "does not allow you to modify \"auto-reply\".<BR>\n"},
         {"Attempting", "Trusted", "CommandLine"}},
        {"slots on",
         true,
         {"'FullName' property to: New Name.... OK.", "'ForwardTo' property to: f@x.test.... OK.",
          "'QuotaLimit' property to: 300.... OK.", "'ReplyFrom' property to: me@x.test.... OK.",
          "'EnableAutoReply' property to: Set.... OK."},
         {"Trusted", "CommandLine", "Security setting"}},
    };
    for (const Case& c : cases) {
        for (const char* slot :
             {"DomUsrSetFullName", "DomUsrSetForward", "DomUsrSetQuotaL", "DomUsrSetAutoReply"})
            mvtest::setDword(key, slot, c.slots ? 1 : 0);
        // The page he last saw decides what is offered.
        request("MailboxFunction&" + dom.id + "&other.test&user&Edit", "", dom);
        // The cases run in this order for a reason: with the slots off nothing is stored, so in
        // the second run the same body still differs from what the mailbox holds.
        std::string out = post(dom, "ChangeMailboxProperties", changed);
        for (const std::string& line : c.lines)
            EXPECT_TRUE(has(out, line)) << c.label << ": " << line << "\n" << out;
        for (const std::string& line : c.absent)
            EXPECT_FALSE(has(out, line)) << c.label << ": " << line << "\n" << out;
    }
    // Only a server administrator sets Trusted and the agent's command line.
    request("MailboxFunction&" + admin.id + "&other.test&user&Edit", "", admin);
    // The other fields were stored by the slots-on run, and what counts now are the two that only
    // this sender may set.
    std::string out = post(admin, "ChangeMailboxProperties", changed);
    EXPECT_TRUE(has(out, "'Trusted' property to: Set.... OK.")) << out;
    EXPECT_TRUE(has(out, "'CommandLine' property to: /bin/agent.... OK."));
    // The form field is called CMDLine, while the stored value is called CommandLine.
    EXPECT_EQ(mvtest::readString(mvtest::productKey("Domains\\other.test\\MailUsers\\user"),
                                 "CommandLine"),
              "/bin/agent");
}

// The Mailbox form as its page posts it back for a mailbox holding only the
// defaults, with some fields replaced.
std::string mailboxForm(const std::string& address, std::map<std::string, std::string> changes) {
    // The password fields are included but empty, and PasswordAuthType starts as Server. A test
    // that needs the old password to be checked replaces that with OldPassword.
    std::map<std::string, std::string> fields{
        {"MailboxAddress", address},   {"Privilege", "None"},   {"QuotaLimit", "None"},
        {"QuotaTrigger", "None"},      {"MessageLife", "None"}, {"MailboxLife", "None"},
        {"PasswordAuthType", "Server"}};
    for (const char* empty : {"FullName", "DontDeliver", "ForwardTo", "NoReplyTo", "ReplyFrom",
                              "Message", "CMDLine", "Password", "PasswordConfirm", "PasswordOld"})
        fields[empty] = "";
    // Assigning through the index also adds names that are missing from the defaults, which is how
    // PasswordEmpty gets into a form.
    for (const auto& [name, value] : changes)
        fields[name] = value;
    std::string body;
    for (const auto& [name, value] : fields)
        body += (body.empty() ? "" : "&") + name + "=" + webframe::UrlPart(value);
    return body;
}

TEST_F(DomainPages, EmptyPasswordOnlyByAServerAdministrator) {
    const std::string key = mvtest::productKey(kOther);
    mvtest::setDword(key, "UseSvrRemoteSecurity", 0);
    mvtest::setDword(key, "NoPrivUsrSetPass", 1);
    mvtest::setDword(key, "DomUsrSetPass", 1);
    Browser user = logOn("user%40other.test");
    Browser dom = logOn("dom%40other.test");
    Browser admin = logOn("admin");
    // The password and its confirmation differ on purpose: with PasswordEmpty set, neither may be
    // looked at.
    const std::map<std::string, std::string> empty{
        {"PasswordEmpty", "on"}, {"Password", "ignored"}, {"PasswordConfirm", "differs"}};
    // Inserting a range keeps entries that are already there, so a value given by a case wins over
    // the one from this set.
    auto with = [&](std::map<std::string, std::string> fields) {
        fields.insert(empty.begin(), empty.end());
        return mailboxForm("user@other.test", fields);
    };
    // The last member says whether the password is expected to change. In the third case nothing
    // is typed and nothing is ticked, and even a server administrator then gets a report without a
    // change.
    struct Case {
        const char* label;
        Browser* who;
        std::string body, line;
        bool changed;
    } cases[] = {
        {"a user with a wrong old password", &user,
         with({{"PasswordAuthType", "OldPassword"}, {"PasswordOld", "bad"}}),
         "The old password was supplied incorretly", false},
        {"a domain administrator without the old password", &dom, with({}),
         "Your privilege level does not allow you to change the password without supplying the "
         "old password.<BR>\n",
         false},
        {"no new password and not empty", &admin, mailboxForm("user@other.test", {}),
         "Report: Mailbox properties change", false},
        {"a server administrator", &admin, with({}),
         "Attempting to change the password...OK.<BR>\n", true},
    };
    // The case that changes the password stands last. The ones before it check that pw-user still
    // opens the mailbox, which they could not do after it.
    for (const Case& c : cases) {
        // A user lands on his own Mailbox page when he logs on. The two administrators land
        // elsewhere and have to open it first.
        if (c.who != &user)
            request("MailboxFunction&" + c.who->id + "&other.test&user&Edit", "", *c.who);
        std::string out = post(*c.who, "ChangeMailboxProperties", c.body);
        EXPECT_TRUE(has(out, c.line)) << c.label << "\n" << out;
        // PasswordEmpty skips the confirmation check.
        EXPECT_FALSE(has(out, "were different")) << c.label;
        // The three dots matter: the refusal above says "the password without", so only the line
        // that reports an attempt contains this fragment.
        EXPECT_EQ(has(out, "the password..."), c.changed) << c.label << "\n" << out;
        MailboxHandle* m = OpenMailbox(extension->Server(), "user", "other.test");
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(ValidMailboxPassword(m, "pw-user"), !c.changed) << c.label;
        // The empty password never logs on.
        EXPECT_FALSE(ValidMailboxPassword(m, "")) << c.label;
        CloseMailbox(m);
    }
}

TEST_F(DomainPages, PrivilegeOptionsFollowSessionAndMailbox) {
    const std::string key = mvtest::productKey(kOther);
    mvtest::setDword(key, "UseSvrRemoteSecurity", 0);
    ServerHandle* server = extension->Server();
    for (const char* name : {"one", "two", "four"})
        ASSERT_TRUE(CreateMailbox(server, name, 0, "other.test"));
    // A fatal assertion inside the lambda leaves only the lambda and not the test. It is permitted
    // there because the lambda returns nothing.
    auto level = [&](const char* name, DWORD privilege) {
        MailboxHandle* m = OpenMailbox(server, name, "other.test");
        ASSERT_NE(m, nullptr);
        ASSERT_TRUE(SetMailboxProperty(m, REG_DWORD, "Privilege", &privilege, sizeof privilege));
        CloseMailbox(m);
    };
    // Levels 1 and 2 are the ones the page calls Domain and Server. Level 4 has no name of its own
    // and covers a stored value outside the list.
    level("one", 1);
    level("two", 2);
    level("four", 4);
    Browser dom = logOn("dom%40other.test");
    Browser admin = logOn("admin");
    const std::string none = "<OPTION SELECTED>None</OPTION>";
    // One level or none to choose is shown as text and posted back as it is.
    auto fixed = [](const std::string& level) {
        // The level stands as visible text beside a hidden field of the same value, so posting the
        // page unchanged sends the level back as it was.
        return level + "<INPUT TYPE=hidden NAME=Privilege VALUE=\"" + level + "\">";
    };
    auto list = [](const std::string& options) {
        return "<SELECT NAME=Privilege>" + options + "</SELECT>";
    };
    // For dom the choice on user depends on AllowNewDomainUser: with 0 only None is left, so it is
    // fixed text, and with 1 Domain joins the list. The mailbox two stays fixed at Server, as he
    // can neither grant nor remove that level, and four gives an empty field. The server
    // administrator gets all three options each time, with Server selected for level 4.
    struct Case {
        Browser* who;
        const char* mailbox;
        DWORD allowNewDomainUser;
        std::string field;
    } cases[] = {
        {&dom, "user", 0, fixed("None")},
        {&dom, "user", 1, list(none + "<OPTION>Domain</OPTION>")},
        {&dom, "one", 1, list("<OPTION>None</OPTION><OPTION SELECTED>Domain</OPTION>")},
        {&dom, "two", 1, fixed("Server")},
        {&dom, "four", 1, fixed("")},
        {&admin, "user", 0, list(none + "<OPTION>Domain</OPTION><OPTION>Server</OPTION>")},
        {&admin, "one", 0,
         list("<OPTION>None</OPTION><OPTION SELECTED>Domain</OPTION><OPTION>Server</OPTION>")},
        {&admin, "two", 0,
         list("<OPTION>None</OPTION><OPTION>Domain</OPTION><OPTION SELECTED>Server</OPTION>")},
        {&admin, "four", 0,
         list("<OPTION>None</OPTION><OPTION>Domain</OPTION><OPTION SELECTED>Server</OPTION>")},
    };
    for (const Case& c : cases) {
        // The right is written just before the page is requested, so the same session sees both
        // settings in turn without logging on again.
        mvtest::setDword(key, "AllowNewDomainUser", c.allowNewDomainUser);
        std::string page =
            request("MailboxFunction&" + c.who->id + "&other.test&" + c.mailbox + "&Edit", "",
                    *c.who)
                ->out;
        // The closing TD is part of the search, so an option too many after the expected ones also
        // fails.
        EXPECT_TRUE(has(page, "<TD ID=Privilege>" + c.field + "</TD>"))
            << c.mailbox << " " << c.allowNewDomainUser << "\n"
            << page;
    }
    // A user sees only his own level.
    std::string page;
    logOn("user%40other.test", &page);
    EXPECT_TRUE(has(page, "<TD ID=Privilege>" + fixed("None") + "</TD>")) << page;
}

// A form is judged by the values as they stand when it is posted, not as
// they stood when its page was built: the forwarding right (DontDeliver
// with it, and a user's access key 6) and making a domain administrator.
TEST_F(DomainPages, MailboxFormFollowsTheValuesAtPosting) {
    const std::string key = mvtest::productKey(kOther);
    const std::string user = mvtest::productKey("Domains\\other.test\\MailUsers\\user");
    mvtest::setDword(key, "UseSvrRemoteSecurity", 0);
    // The two messages have different sources: the first comes from the domain's security
    // settings, the second from the level of the person posting.
    const std::string forward =
        "The Security setting for the domain does not allow you to modify forward to .<BR>\n";
    const std::string privilege =
        "Your privilege level does not allow you to change the 'Privilege' property.<BR>\n";
    const std::map<std::string, std::string> forwarding{{"DontDeliver", "on"},
                                                        {"ForwardTo", "f@x.test"}};
    struct Case {
        const char* who;
        // Each case opens the page with the right in force and takes it away before posting. A
        // form judged by what the page offered would go through.
        const char* off; // a domain value, or the user's key 6, turned off after the page
        std::map<std::string, std::string> changes;
        std::string refusal;
        // The number of times the refusal must appear. The forwarding form changes both
        // DontDeliver and ForwardTo, and each draws the same message, hence 2; the privilege form
        // changes one field.
        size_t count;
    } cases[] = {
        {"dom", "DomUsrSetForward", forwarding, forward, 2},
        {"dom", "AllowNewDomainUser", {{"Privilege", "Domain"}}, privilege, 1},
        {"user", "NoPrivUsrSetForward", forwarding, forward, 2},
        {"user", "key 6", forwarding, forward, 2},
    };
    for (const Case& c : cases) {
        std::string label = std::string(c.who) + ", " + c.off;
        // All three rights are switched on again for each case, because the case before has left
        // one of them off.
        for (const char* value : {"DomUsrSetForward", "AllowNewDomainUser", "NoPrivUsrSetForward"})
            mvtest::setDword(key, value, 1);
        mvtest::setString(user, "MbxAccessKeys", "11111110");
        // A user lands on his Mailbox page; the administrator opens it.
        Browser b = logOn(std::string(c.who) + "%40other.test");
        if (std::string(c.who) == "dom")
            request("MailboxFunction&" + b.id + "&other.test&user&Edit", "", b);
        // The access keys are one character each, counted from 0. Going from 11111110 to 11111100
        // turns the character at index 6 from 1 to 0 and leaves the others alone.
        if (std::string(c.off) == "key 6")
            mvtest::setString(user, "MbxAccessKeys", "11111100");
        else
            mvtest::setDword(key, c.off, 0);
        std::string out =
            post(b, "ChangeMailboxProperties", mailboxForm("user@other.test", c.changes));
        // The search resumes one character after each hit, so every occurrence is counted and the
        // loop still ends.
        size_t count = 0;
        for (size_t at = out.find(c.refusal); at != std::string::npos;
             at = out.find(c.refusal, at + 1))
            ++count;
        EXPECT_EQ(count, c.count) << label << "\n" << out;
        EXPECT_FALSE(has(out, "Attempting")) << label << "\n" << out;
        bool found = true;
        mvtest::readValue(user, "DontDeliver", &found);
        EXPECT_FALSE(found) << label;
        mvtest::readValue(user, "ForwardTo", &found);
        EXPECT_FALSE(found) << label;
        EXPECT_EQ(0u, mvtest::readDword(user, "Privilege")) << label;
    }
}

TEST_F(DomainPages, TwoSessionsEachApplyOnlyWhatTheyChanged) {
    const std::string user = mvtest::productKey("Domains\\other.test\\MailUsers\\user");
    // The values are stored before either session opens the page, so both start from the same old
    // texts.
    mvtest::setString(user, "FullName", "Old Name");
    mvtest::setString(user, "ForwardTo", "old@x.test");
    Browser first = logOn("admin");
    Browser second = logOn("admin");
    // Both pages are fetched before either form is posted. The second session's page is therefore
    // out of date by the time its own form arrives.
    for (Browser* b : {&first, &second})
        request("MailboxFunction&" + b->id + "&other.test&user&Edit", "", *b);
    // Both pages showed the old values; each posts them back but for the
    // field it changed.
    const std::map<std::string, std::string> shown{{"FullName", "Old Name"},
                                                   {"ForwardTo", "old@x.test"}};
    // The form holds the old values but for one field, as a browser would send it after a single
    // edit.
    auto form = [&](const char* field, const char* value) {
        std::map<std::string, std::string> fields = shown;
        fields[field] = value;
        return mailboxForm("user@other.test", fields);
    };
    std::string out = post(first, "ChangeMailboxProperties", form("FullName", "New Name"));
    EXPECT_TRUE(has(out, "'FullName' property to: New Name.... OK.")) << out;
    // This form still carries Old Name, although the store now says New Name. Compared with the
    // page this session was shown, that field is unchanged, so it is not written and the first
    // session's change survives.
    out = post(second, "ChangeMailboxProperties", form("ForwardTo", "new@x.test"));
    EXPECT_TRUE(has(out, "'ForwardTo' property to: new@x.test.... OK.")) << out;
    EXPECT_FALSE(has(out, "FullName")) << out;
    EXPECT_EQ(mvtest::readString(user, "FullName"), "New Name");
    EXPECT_EQ(mvtest::readString(user, "ForwardTo"), "new@x.test");
    // A form for another mailbox than the page's is measured against the
    // stored values.
    out = post(second, "ChangeMailboxProperties",
               mailboxForm("dom@other.test", {{"FullName", "Dom"}}));
    EXPECT_TRUE(has(out, "'FullName' property to: Dom.... OK.")) << out;
    EXPECT_FALSE(has(out, "ForwardTo")) << out;
}

TEST_F(DomainPages, PropertiesFormEdgeCases) {
    const std::string key = mvtest::productKey(kOther);
    // Starting values that differ from zero, so that the cases below can tell a field that was
    // overwritten from one that was left alone.
    mvtest::setDword(key, "QuotaDefaultLimit", 100);
    mvtest::setDword(key, "DomainDefaultMbxLife", 30);
    mvtest::setString(key, "IpAddress", "192.0.2.7");
    mvtest::setDword(key, "UseSvrRemoteSecurity", 0); // the domain's own values
    // Four slots are granted. Those for the two maximum counts and for the address are left out,
    // and the refusal cases depend on that.
    for (const char* slot : {"AllowSetDefaultQuotas", "AllowSetDefaultWarning",
                             "AllowSetMsgLifeTime", "AllowSetMbxLifeTime"})
        mvtest::setDword(key, slot, 1);
    std::string page;
    Browser dom = logOn("dom%40other.test", &page);
    // Without AllowSetDomainIP the address is text only.
    EXPECT_TRUE(has(page, "192.0.2.7")) << page;
    EXPECT_FALSE(has(page, "NAME=DomainIp"));
    EXPECT_TRUE(has(page, "<INPUT TYPE=text NAME=QuotaDefaultLimit VALUE=\"100"));
    EXPECT_TRUE(has(page, "None<INPUT TYPE=hidden NAME=MaxNbMailboxes VALUE=\"None"));

    // The unchanged form of what is stored now; a case replaces some fields.
    auto form = [&](const std::map<std::string, std::string>& changes) {
        // The base values are read from the hive each time the form is built, that is, just before
        // each post. A case therefore starts from whatever the cases before it have stored.
        std::map<std::string, std::string> fields{
            {"Domain", "other.test"}, {"DomainIp", mvtest::readString(key, "IpAddress")}};
        // The cast to a signed number turns a stored 0xFFFFFFFF into -1; without it the field
        // would read 4294967295, which does not fit the 32-bit range.
        for (const char* n : {"QuotaDefaultLimit", "QuotaDefaultTrigger", "DomainDefaultMsgLife",
                              "DomainDefaultMbxLife", "MaxNbMailboxes", "MaxNbRosters"})
            fields[n] = std::to_string(static_cast<int32_t>(mvtest::readDword(key, n)));
        for (const auto& [name, value] : changes)
            fields[name] = value;
        std::string body;
        for (const auto& [name, value] : fields)
            body += (body.empty() ? "" : "&") + name + "=" + webframe::UrlPart(value);
        return body;
    };
    // A number that cannot be read stops the whole form, so the valid 7 or 5 beside it is not
    // stored either. 4294967297 is 2^32 + 1 and would turn into 1 if it were cut to 32 bits. The
    // quota -5 is stored as 0 and shown as None, the lifetime -9 is stored as -1 and shown as
    // Default. A lone minus reads as 0, which is already the stored trigger, so it causes no line.
    struct Case {
        const char* label;
        std::map<std::string, std::string> changes;
        std::vector<std::string> lines, absent;
    } cases[] = {
        {"unchanged", {}, {"Report: Domain properties change"}, {"Attempting"}},
        {"not a number refuses the whole form",
         {{"QuotaDefaultTrigger", "12x"}, {"QuotaDefaultLimit", "7"}},
         {"The default quota trigger must be an integer.<BR>\n12x"},
         {"Attempting"}},
        {"out of the 32-bit range",
         {{"QuotaDefaultLimit", "4294967297"}, {"QuotaDefaultTrigger", "5"}},
         {"The default quota limit must be an integer.<BR>\n"},
         {"Attempting"}},
        {"refused without its slot",
         {{"MaxNbRosters", "4"}, {"MaxNbMailboxes", "9"}},
         {"The Security setting for the domain does not allow you to modify the maximum number of "
          "mailboxes.<BR>\n",
          "The Security setting for the domain does not allow you to modify the maximum number of "
          "mail lists.<BR>\n"},
         {"Attempting"}},
        {"empty address without AllowSetDomainIP",
         {{"DomainIp", ""}},
         {"Not enought privileges to modify the Domain IP<BR>\n"},
         {"Attempting"}},
        {"negative quota written as 0",
         {{"QuotaDefaultLimit", "-5"}},
         {"Attempting to change the 'QuotaDefaultLimit' property to: None.... OK.<BR>\n"},
         {}},
        {"lifetime below -1 written as -1",
         {{"DomainDefaultMsgLife", "-9"}},
         {"Attempting to change the 'DomainDefaultMsgLife' property to: Default.... OK.<BR>\n"},
         {"QuotaDefaultLimit"}},
        {"lone minus is 0 and words count",
         {{"QuotaDefaultTrigger", "-"}, {"DomainDefaultMbxLife", "default"}},
         {"'DomainDefaultMbxLife' property to: Default.... OK."},
         {"QuotaDefaultTrigger"}},
    };
    // The cases are posted in sequence against one hive. Later ones build on earlier ones: the
    // quota limit is 0 after the negative case, so the next form sends 0 again and must not report
    // it.
    for (const Case& c : cases) {
        std::string out = post(dom, "ChangeDomainProperties", form(c.changes));
        for (const std::string& line : c.lines)
            EXPECT_TRUE(has(out, line)) << c.label << "\n" << out;
        for (const std::string& line : c.absent)
            EXPECT_FALSE(has(out, line)) << c.label << "\n" << out;
    }
    // What is left after all the cases: the limit from -5, the message lifetime from -9 and the
    // mailbox lifetime from the word default, whose -1 reads as 0xFFFFFFFF when unsigned.
    EXPECT_EQ(mvtest::readDword(key, "QuotaDefaultLimit"), 0u);
    EXPECT_EQ(mvtest::readDword(key, "DomainDefaultMsgLife"), 0xFFFFFFFFu);
    EXPECT_EQ(mvtest::readDword(key, "DomainDefaultMbxLife"), 0xFFFFFFFFu);
    EXPECT_EQ(mvtest::readDword(key, "MaxNbMailboxes"), 0u);
    EXPECT_EQ(mvtest::readString(key, "IpAddress"), "192.0.2.7");

    // A field the last Domain page did not show is not written: the Server
    // page a server administrator starts on shows none.
    Browser admin = logOn("admin");
    std::string out = post(admin, "ChangeDomainProperties", "Domain=other.test&MaxNbRosters=3");
    EXPECT_TRUE(has(out, "Report: Domain properties change")) << out;
    EXPECT_EQ(mvtest::readDword(key, "MaxNbRosters"), 0u);
}

TEST_F(DomainPages, ServerSecurityCrossesTheLifetimePair) {
    const std::string key = mvtest::productKey(kOther);
    // With 1 the rights come from the DomSec values in the product key and not from the domain's
    // own, so the domain value set next has no effect.
    mvtest::setDword(key, "UseSvrRemoteSecurity", 1);
    mvtest::setDword(key, "AllowSetMbxLifeTime", 1); // not consulted now
    // The server's value named for the mailbox lifetime opens the message lifetime field. The
    // mailbox lifetime stays text with a hidden copy, as the two page checks below require.
    mvtest::setDword(mvtest::productKey(), "DomSecAllowSetMbxLifeTime", 1);
    std::string page;
    Browser dom = logOn("dom%40other.test", &page);
    EXPECT_TRUE(has(page, "<INPUT TYPE=text NAME=DomainDefaultMsgLife VALUE=\"None"));
    EXPECT_TRUE(has(page, "None<INPUT TYPE=hidden NAME=DomainDefaultMbxLife VALUE=\"None"));
    // Both lifetimes are posted, the permitted one and the other. A field refused for want of a
    // right does not hold back the rest, unlike a number that cannot be read, which stops the
    // whole form.
    std::string out = post(dom, "ChangeDomainProperties",
                           "Domain=other.test&DomainDefaultMsgLife=12&DomainDefaultMbxLife=13");
    EXPECT_TRUE(has(out, "'DomainDefaultMsgLife' property to: 12.... OK.")) << out;
    EXPECT_TRUE(has(out, "does not allow you to modify the default mailbox lifetime.<BR>\n"));
    EXPECT_EQ(mvtest::readDword(key, "DomainDefaultMsgLife"), 12u);
    EXPECT_EQ(mvtest::readDword(key, "DomainDefaultMbxLife"), 0u);
}

TEST_F(DomainPages, DomainFunctionsListsConfirmAndReport) {
    ServerHandle* server = extension->Server();
    for (const char* d : {"a.test", "b.test"})
        ASSERT_TRUE(CreateDomain(server, d));
    Browser admin = logOn("admin");

    // The function is sent in lower case here and as Edit further down, and both are understood.
    // Two names are too many for one edit, so the answer offers a link for each to choose from.
    std::string out = post(admin, "DomainFunction", "Domains=a.test,b.test&Function=edit");
    EXPECT_TRUE(has(out, "Only one domain may be edited at a time.")) << out;
    EXPECT_TRUE(has(out, ">Edit domain 'a.test'.</A>"));
    out = post(admin, "DomainFunction", "Domains=b.test&Function=Edit");
    EXPECT_TRUE(has(out, "<TITLE>Managing the domain: b.test</TITLE>")) << out;
    EXPECT_TRUE(has(out, "<SELECT NAME=DomainIp><OPTION VALUE=\"none\" SELECTED>none</OPTION>"));
    // The list's "none" for a domain without an address is no change.
    out = post(admin, "ChangeDomainProperties",
               "Domain=b.test&DomainIp=none&QuotaDefaultLimit=None&QuotaDefaultTrigger=None"
               "&DomainDefaultMsgLife=None&DomainDefaultMbxLife=None&MaxNbMailboxes=None"
               "&MaxNbRosters=None");
    EXPECT_TRUE(has(out, "Report: Domain properties change")) << out;
    EXPECT_FALSE(has(out, "Attempting")) << out;

    // Delete leads to Confirm, whose OK form posts the token.
    out = request("DomainFunction&" + admin.id + "&a.test%2Cb.test%2C&Delete", "", admin)->out;
    // The list was sent as a.test,b.test, with a comma at its end. That comma must not turn into a
    // third, empty name, neither on this page nor in the report that follows.
    EXPECT_TRUE(has(out, "the following domians:<BR>\na.test<BR>b.test<BR>")) << out;
    out = pressOk(out, admin);
    EXPECT_TRUE(has(out, "Attempting to delete domain 'a.test'...OK<BR>\n")) << out;
    EXPECT_TRUE(has(out, "Attempting to delete domain 'b.test'...OK<BR>\n"));
    EXPECT_FALSE(has(out, "Attempting to delete domain ''"));
    EXPECT_FALSE(mvtest::keyExists(mvtest::productKey("Domains\\a.test")));

    // A failed deletion makes the name the CurrentDomain; a leading ',' first
    // tries the default domain's empty name.
    out = post(admin, "DeleteDomains", "Domains=,other.test");
    EXPECT_TRUE(has(out, "Attempting to delete domain ''...Failed <HR>")) << out;
    // The link carries only the session id and not the domain. Which domain it opens is decided by
    // the session's CurrentDomain, so that had to be set by the failed deletion.
    EXPECT_TRUE(has(out, "Edit Domain: <A HREF=\"webkeeper?EditDomain&amp;" + admin.id +
                             "\">other.test</A>"));

    // The first three leave the Domains field out altogether, and each function has its own
    // message for that. The last one supplies a name but asks for a function that does not exist.
    struct Refusal {
        std::string fields, text;
    } refusals[] = {
        {"Function=Create", "You must supply a domain name to create."},
        {"Function=Edit", "You must supply a domain name to edit."},
        {"Function=Delete", "You must supply a domain name to delete."},
        {"Domains=x&Function=Rename", "The function could not be understood,"},
    };
    for (const Refusal& r : refusals)
        EXPECT_TRUE(has(post(admin, "DomainFunction", r.fields), r.text)) << r.fields;
}

TEST_F(DomainPages, SynonymsAddConfirmDeleteAndSlot) {
    const std::string key = mvtest::productKey(kOther);
    mvtest::setDword(key, "UseSvrRemoteSecurity", 0);
    mvtest::setDword(key, "AllowSetSynonyms", 1);
    std::string page;
    Browser dom = logOn("dom%40other.test", &page);
    EXPECT_TRUE(has(page, "<INPUT TYPE=submit NAME=Function VALUE=\"Add\""));
    // Names are separated by commas, and the report has a line of its own for each.
    std::string out =
        post(dom, "SynonymFunction",
             "Domain=other.test&Function=Add&NewSynonyms=s1.other.test,s2.other.test");
    EXPECT_TRUE(has(out, "Attempting to create synonym domain 's1.other.test'...OK<BR>\n")) << out;
    EXPECT_TRUE(has(out, "Attempting to create synonym domain 's2.other.test'...OK<BR>\n"));

    // A template's synonym block, whose delete link asks for confirmation.
    std::string folder = extension->Site().TemplateFolder();
    // The template folder need not exist yet, so it is made before the file is written. The path
    // is joined to the file name without a separator, so it has to end in one.
    ASSERT_TRUE(MvMakeDirs(folder.c_str(), 0700));
    mvtest::writeFile(folder + "Domain.htm",
                      "<!--Template#Domain--><!--Template#SynonymListBegin-->\n"
                      "<A HREF=\"<!--Template#SynonymListDeleteURL-->\">"
                      "<!--Template#SynonymListName--></A><!--Template#SynonymListEnd-->\n");
    page = request("EditDomain&" + dom.id, "", dom)->out;
    // The page now begins with the domain name put in by the first template tag, which shows that
    // the template file was used and not the built-in page.
    EXPECT_EQ(page.rfind("other.test\n<A HREF=", 0), 0u) << page;
    std::smatch m;
    // The block is repeated for each synonym, so the page holds several such links. The pattern
    // stays inside one attribute and picks the link for s1. The match points into page, so page
    // must not be assigned again until m[1] has been read.
    ASSERT_TRUE(std::regex_search(
        page, m,
        std::regex("webkeeper\\?(SynonymFunction[^\"]*CurrentSynonyms=s1\\.other\\.test)\"")));
    out = request(std::regex_replace(m[1].str(), std::regex("&amp;"), "&"), "", dom)->out;
    EXPECT_TRUE(has(out, "following synonym domians:<BR>\ns1.other.test<BR>")) << out;
    // The link led only to a Confirm page. The deletion itself takes the posted form, as it does
    // for mailboxes and domains.
    out = pressOk(out, dom);
    EXPECT_TRUE(has(out, "Attempting to delete synonym domain 's1.other.test'...OK<BR>\n")) << out;

    // The slot is read for each request, not from the last page.
    mvtest::setDword(key, "AllowSetSynonyms", 0);
    out = post(dom, "SynonymFunction", "Domain=other.test&Function=Add&NewSynonyms=s3.other.test");
    EXPECT_TRUE(has(out, "does not allow you to add synonyms")) << out;
    out = post(dom, "DeleteSynonymDomains", "Domain=other.test&SynonymDomains=s2.other.test");
    EXPECT_TRUE(has(out, "does not allow you to delete synonyms")) << out;
    ServerHandle* server = extension->Server();
    // The refusals are checked against the store: s3 was never made, and s2, created before the
    // slot was closed, is still there.
    EXPECT_FALSE(ConvertDomainSynonym(server, "s3.other.test", nullptr, 0));
    EXPECT_TRUE(ConvertDomainSynonym(server, "s2.other.test", nullptr, 0));
}

TEST_F(DomainPages, EchoedNamesAreEscaped) {
    // Four ways for a name to do harm on a page: a tag, a quote that ends an attribute, an
    // apostrophe that ends the quoting used in the reports, and text that already looks escaped
    // and would be shown wrongly if it were not escaped again.
    const char* names[] = {"<script>alert(1)</script>", "\"><img src=x onerror=alert(1)>", "'",
                           "&amp;"};
    const std::string key = mvtest::productKey(kOther);
    mvtest::setDword(key, "AllowSetSynonyms", 1);
    Browser admin = logOn("admin");
    for (const char* name : names) {
        // The same name is needed in two forms: percent-encoded for what is sent, and HTML-escaped
        // for what the page must show.
        std::string encoded = webframe::UrlPart(name);
        std::string escaped = webframe::HtmlEscape(name);
        std::string created = post(admin, "DomainFunction", "Function=Create&Domains=" + encoded);
        EXPECT_TRUE(has(created, "Attempting to create domain '" + escaped + "'...Failed"))
            << created;
        std::string confirm =
            request("DomainFunction&" + admin.id + "&" + encoded + "&Delete", "", admin)->out;
        EXPECT_TRUE(has(confirm, "domians:<BR>\n" + escaped + "<BR>")) << confirm;
        // Inside the form's action the name is percent-encoded, while the separators around it are
        // HTML-escaped, because the URL stands in an attribute.
        EXPECT_TRUE(has(confirm, "DeleteDomains&amp;" + admin.id + "&amp;" + encoded));
        std::string synonym =
            post(admin, "SynonymFunction", "Domain=other.test&Function=Add&NewSynonyms=" + encoded);
        EXPECT_TRUE(has(synonym, "create synonym domain '" + escaped + "'...Failed")) << synonym;
        // The raw name is looked for only if it contains a <. A single apostrophe or an &amp; is
        // found on any of these pages quite properly.
        for (const std::string* out : {&created, &confirm, &synonym})
            EXPECT_FALSE(has(*out, name) && std::string(name).find('<') != std::string::npos);
    }
    // Stored texts the page shows: the address (PostMaster is not shown).
    mvtest::setString(key, "IpAddress", names[1]);
    std::string page = request("DomainFunction&" + admin.id + "&other.test&Edit", "", admin)->out;
    // The escaped text is written out here and not computed, so the check also holds the quote to
    // the form &#34;.
    EXPECT_TRUE(has(page, "<OPTION VALUE=\"&#34;&gt;&lt;img src=x onerror=alert(1)&gt;\" "
                          "SELECTED>"))
        << page;
    EXPECT_FALSE(has(page, "<img"));
}

} // namespace

namespace {

// Every command that changes something takes its token from a posted form's
// body only: by GET, or with the token in the URL, it is refused and changes
// nothing.
TEST_F(DomainPages, ChangesComeOnlyFromPostedForms) {
    ServerHandle* server = extension->Server();
    // Something for DeleteDomains to aim at, so that its refusal can be seen in the store as well.
    ASSERT_TRUE(CreateDomain(server, "a.test"));
    Browser admin = logOn("admin");
    // One row for each command that changes something. They are all sent as the server
    // administrator, so that a lack of privilege does not get in the way and the place of the
    // token decides the outcome.
    const std::string fields[][2] = {
        {"DomainFunction", "Domains=x.test&Function=Create"},
        {"DeleteDomains", "Domains=a.test"},
        {"SynonymFunction", "Domain=other.test&Function=Add&NewSynonyms=g.test"},
        {"DeleteSynonymDomains", "Domain=other.test&SynonymDomains=syn.test"},
        {"ChangeDomainProperties", "Domain=other.test&MaxNbRosters=3"},
        {"CreateMailbox", "Domain=other.test&Name=x&MailboxTypeDescription=y"},
        {"DeleteMailboxes", "Domain=main.test&Mailboxes=plain"},
        {"ChangeMailboxProperties", "MailboxAddress=plain%40main.test&FullName=x"},
    };
    for (const auto& [command, rest] : fields) {
        std::string named = "UniqueId=" + admin.id + "&" + rest;
        std::string token = "&CsrfToken=" + admin.token;
        // Both ways use the session's genuine token. The first sends everything in the URL with no
        // body, the second posts the fields and leaves only the token in the URL.
        struct Way {
            const char* label;
            std::string query, body;
        } ways[] = {
            {"GET with the token", command + "&" + named + token, ""},
            {"POST with the token in the URL", command + token, named},
        };
        for (const Way& w : ways) {
            std::string out = request(w.query, w.body, admin)->out;
            EXPECT_TRUE(has(out, "The form has expired.  Please open the page again."))
                << command << ", " << w.label << "\n"
                << out;
            EXPECT_FALSE(has(out, "Attempting")) << command << ", " << w.label;
        }
    }
    // The store confirms the reports: x.test was not created, a.test was not deleted, neither
    // synonym command had an effect, and the mailbox plain can still be opened.
    EXPECT_FALSE(mvtest::keyExists(mvtest::productKey("Domains\\x.test")));
    EXPECT_TRUE(mvtest::keyExists(mvtest::productKey("Domains\\a.test")));
    EXPECT_FALSE(ConvertDomainSynonym(server, "g.test", nullptr, 0));
    EXPECT_TRUE(ConvertDomainSynonym(server, "syn.test", nullptr, 0));
    MailboxHandle* plain = OpenMailbox(server, "plain", "main.test");
    EXPECT_NE(plain, nullptr);
    if (plain != nullptr)
        CloseMailbox(plain);
}

// A synonym reaches mail for its name, so a domain administrator (granted
// AllowSetSynonyms) adds and removes only names within his domain; masks
// and other names are the server administrator's.
TEST_F(DomainPages, SynonymsOutsideTheDomainAreTheServerAdministrators) {
    const std::string key = mvtest::productKey(kOther);
    mvtest::setDword(key, "UseSvrRemoteSecurity", 0);
    mvtest::setDword(key, "AllowSetSynonyms", 1);
    ServerHandle* server = extension->Server();
    Browser dom = logOn("dom%40other.test");
    Browser admin = logOn("admin");
    // True only if the name is known and leads to other.test. A synonym that belongs to some other
    // domain does not count.
    auto stored = [&](const std::string& name) {
        char target[MV_DOMAIN_NAME_SIZE] = "";
        return ConvertDomainSynonym(server, name.c_str(), target, sizeof target) &&
               std::string(target) == "other.test";
    };
    auto add = [&](const Browser& b, const std::string& name) {
        return post(b, "SynonymFunction",
                    "Domain=other.test&Function=Add&NewSynonyms=" + webframe::UrlPart(name));
    };
    auto remove = [&](const Browser& b, const std::string& name) {
        return post(b, "DeleteSynonymDomains",
                    "Domain=other.test&SynonymDomains=" + webframe::UrlPart(name));
    };
    const std::string refused = "...Failed: only the server administrator may use a synonym "
                                "outside the domain.";
    // A name is within the domain if it ends in .other.test, and that holds for a mask such as
    // *.other.test too. Merely beginning with the domain's name, as other.test* does, is not
    // enough.
    struct Case {
        const char* synonym;
        bool within;
    } cases[] = {
        {"*", false},           {"*.test", false},         {"gmail.example", false},
        {"other.test*", false}, {"mail.other.test", true}, {"*.other.test", true},
    };
    for (const Case& c : cases) {
        std::string name = c.synonym;
        // His own try.
        std::string out = add(dom, name);
        EXPECT_EQ(has(out, "'" + name + "'...OK<BR>"), c.within) << name << "\n" << out;
        EXPECT_EQ(has(out, refused), !c.within) << name << "\n" << out;
        EXPECT_EQ(stored(name), c.within) << name;
        // Removed again, so that the server administrator's add below starts without the name in
        // either kind of case.
        if (c.within) {
            EXPECT_TRUE(has(remove(dom, name), "'" + name + "'...OK<BR>")) << name;
        }
        // The server administrator's, which he may remove only within.
        ASSERT_TRUE(has(add(admin, name), "'" + name + "'...OK<BR>")) << name;
        // For a name within the domain he may delete even a synonym the server administrator made.
        // For one outside, the deletion is refused and the name stays stored.
        out = remove(dom, name);
        EXPECT_EQ(has(out, refused), !c.within) << name << "\n" << out;
        EXPECT_EQ(stored(name), !c.within) << name;
        // The name is still there after the refusal, so the server administrator takes it out. A
        // mask left behind could otherwise answer for the names tried after it.
        if (!c.within) {
            EXPECT_TRUE(has(remove(admin, name), "'" + name + "'...OK<BR>")) << name;
        }
        EXPECT_FALSE(stored(name)) << name;
    }
    // Refused, "*" took no other domain's mail: outside names stay unknown.
    for (const char* name : {"gmail.example", "x.test"}) {
        // If a mask such as * were still in force, an unknown name could open as some domain. A
        // null handle shows that none is.
        DomainHandle* d = OpenDomain(server, name);
        EXPECT_EQ(d, nullptr) << name;
        if (d != nullptr)
            CloseDomain(d);
    }
}

// The address posted for a domain is an IPv4 address no other domain
// holds, or none; anything else is refused and the stored one stays.
TEST_F(DomainPages, DomainAddressIsAFreeIpv4Address) {
    ServerHandle* server = extension->Server();
    ASSERT_TRUE(CreateDomain(server, "b.test"));
    const std::string key = mvtest::productKey(kOther);
    mvtest::setString(mvtest::productKey("Domains\\b.test"), "IpAddress", "192.0.2.9");
    mvtest::setString(key, "IpAddress", "192.0.2.7");
    mvtest::setDword(key, "UseSvrRemoteSecurity", 0);
    mvtest::setDword(key, "AllowSetDomainIP", 1);
    struct Case {
        const char* address;
        const char* line; // in the report
        const char* stored;
    } cases[] = {
        {"not an address <b>", "'not an address &lt;b&gt;' is not an IPv4 address", "192.0.2.7"},
        {"192.0.2.999", "is not an IPv4 address", "192.0.2.7"},
        {"192.000.2.9", "is not an IPv4 address", "192.0.2.7"},
        {"::1", "is not an IPv4 address", "192.0.2.7"},
        {"192.0.2.9", "'192.0.2.9' is held by another domain", "192.0.2.7"},
        {"192.0.2.8", "'IpAddress' property to: 192.0.2.8.... OK.", "192.0.2.8"},
        {"none", "'IpAddress' property to: none.... OK.", ""},
    };
    // Both kinds of administrator run the same table, as these rules about the address do not
    // depend on the level of the person posting.
    for (bool server_admin : {false, true}) {
        mvtest::setString(key, "IpAddress", "192.0.2.7");
        Browser b = logOn(server_admin ? "admin" : "dom%40other.test");
        // The server administrator starts on a page without a DomainIp field, and a field the last
        // Domain page did not show is not written. He therefore opens the domain first, while the
        // domain administrator lands on it.
        if (server_admin)
            request("DomainFunction&" + b.id + "&other.test&Edit", "", b);
        for (const Case& c : cases) {
            std::string out = post(b, "ChangeDomainProperties",
                                   "Domain=other.test&DomainIp=" + webframe::UrlPart(c.address));
            EXPECT_TRUE(has(out, c.line)) << c.address << "\n" << out;
            EXPECT_EQ(mvtest::readString(key, "IpAddress"), c.stored) << c.address;
            // The address is put back after each case, because the later ones do change it and
            // each is meant to start from 192.0.2.7.
            mvtest::setString(key, "IpAddress", "192.0.2.7");
        }
    }
}

} // namespace
