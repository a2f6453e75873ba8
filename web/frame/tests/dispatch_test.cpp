// The command table: binding by name and position, defaults, the frame's 400
// answers, the fixed headers, the session cookie and the CSRF check.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "web/frame/command_table.h"
#include "web/frame/site.h"
#include "web/frame/tests/fake_block.h"

namespace {

using webframe::WebArgs;
using webframe::WebRequest;

// The handlers write these two and the tests read them after dispatch returns. dispatch clears
// only seenCommand; seen keeps its old contents until a handler runs.
std::vector<std::string> seen;
std::string seenCommand;

// Marks each bound value with its origin, (q) for the query and (b) otherwise. A parameter filled
// from its default is not from the query, so an empty default appears as plain "(b)". CsrfToken is
// no declared parameter of any command here and therefore arrives as an extra.
DWORD record(const char* name, WebRequest& request, const WebArgs& args) {
    seenCommand = name;
    seen.clear();
    for (size_t i = 0; i < args.size(); ++i)
        seen.push_back(args[i] + (args.FromQuery(i) ? "(q)" : "(b)"));
    if (!args.Extra("CsrfToken").empty())
        seen.push_back("csrf=" + args.Extra("CsrfToken"));
    request.write("ok");
    return request.send();
}

// A nullptr default makes a parameter required, whereas "" lets Domains be left out. The order
// counts too: a request that names no command runs the first row.
const webframe::WebCommand kTable[] = {
    {"Login", [](WebRequest& r, const WebArgs& a) { return record("Login", r, a); }, {}},
    {"DomainFunction",
     [](WebRequest& r, const WebArgs& a) { return record("DomainFunction", r, a); },
     {{"UniqueId", nullptr}, {"Domains", ""}, {"Function", nullptr}}},
    {"LogOff",
     [](WebRequest& r, const WebArgs& a) { return record("LogOff", r, a); },
     {{"UniqueId", nullptr}}},
};

struct Answer {
    std::string status, headers, out;
};

// A non-empty body turns the request into a form POST. The call has to report success even when
// the answer is a 400 page, because the frame has then still served the request.
Answer dispatch(const std::string& query, const std::string& body = "",
                const std::string& cookie = "") {
    webtest::FakeRequest fake(query);
    if (!body.empty()) {
        fake.method = "POST";
        fake.body = body;
        fake.contentType = "application/x-www-form-urlencoded";
    }
    if (!cookie.empty())
        fake.variables["HTTP_COOKIE"] = cookie;
    seenCommand.clear();
    // The request works on pointers into fake, so fake is declared first and all its fields are
    // filled before prepare().
    WebRequest request(fake.prepare());
    EXPECT_EQ(webframe::DispatchRequest(kTable, request), WEB_STATUS_SUCCESS);
    return {fake.status, fake.headers, fake.out};
}

TEST(Dispatch, BindsParameters) {
    // Named values are bound first, then bare ones fill the remaining parameters in table order.
    // In the last case Function=Edit takes its parameter by name, so id goes to UniqueId and dom,
    // from the body, to Domains.
    struct Case {
        const char* label;
        std::string query, body;
        std::string command;
        std::vector<std::string> values;
    } cases[] = {
        {"no command runs the first", "", "", "Login", {}},
        {"any case", "lOgOfF&abc", "", "LogOff", {"abc(q)"}},
        {"by position",
         "DomainFunction&id&a%2Cb&Edit",
         "",
         "DomainFunction",
         {"id(q)", "a,b(q)", "Edit(q)"}},
        {"a default",
         "DomainFunction&id",
         "Function=Create",
         "DomainFunction",
         {"id(q)", "(b)", "Create(b)"}},
        {"names in any case, body after query",
         "DomainFunction",
         "function=Delete&UNIQUEID=x&Domains=d&CsrfToken=t",
         "DomainFunction",
         {"x(b)", "d(b)", "Delete(b)", "csrf=t"}},
        {"bare values fill what names left",
         "DomainFunction&id",
         "Function=Edit&dom",
         "DomainFunction",
         {"id(q)", "dom(b)", "Edit(b)"}},
    };
    for (const Case& c : cases) {
        // The command's spelling in the request does not matter: lOgOfF must reach the handler
        // that records LogOff.
        Answer a = dispatch(c.query, c.body);
        EXPECT_EQ(a.status, "200 OK") << c.label;
        EXPECT_EQ(seenCommand, c.command) << c.label;
        if (c.values.empty()) {
            EXPECT_TRUE(seen.empty()) << c.label;
        } else {
            EXPECT_EQ(seen, c.values) << c.label;
        }
    }
}

TEST(Dispatch, FrameAnswers400AndEscapesWhatItEchoes) {
    // The cookie limit is 8,192 bytes: "c=" with 8,191 letters makes 8,193 and fails, while the
    // check after the loop sends 8,190 letters, exactly 8,192.
    struct Case {
        const char* label;
        std::string query, body, cookie;
        const char* shows;
    } cases[] = {
        {"unknown command", "<script>alert(1)</script>", "", "",
         "The command &#39;&lt;script&gt;alert(1)&lt;/script&gt;&#39; is not known."},
        {"missing parameter", "LogOff", "", "", "needs the parameter &#39;UniqueId&#39;"},
        {"bad escape", "Login&%zz", "", "", "could not be decoded"},
        {"encoded NUL", "LogOff&a%00", "", "", "could not be decoded"},
        {"too many items", "Login", std::string(100000, '&'), "", "too many parameters"},
        {"a cookie over 8 KiB", "Login", "", "c=" + std::string(8191, 'x'), "too large"},
    };
    for (const Case& c : cases) {
        Answer a = dispatch(c.query, c.body, c.cookie);
        EXPECT_EQ(a.status, "400 Bad Request") << c.label;
        EXPECT_NE(a.out.find(c.shows), std::string::npos) << c.label << "\n" << a.out;
        // The command name is echoed on the page, so its raw tag must not show up there in any
        // case.
        EXPECT_EQ(a.out.find("<script>"), std::string::npos) << c.label;
        // dispatch emptied seenCommand beforehand, so a name found here would mean that a handler
        // ran despite the refusal.
        EXPECT_TRUE(seenCommand.empty()) << c.label;
    }
    // A cookie of exactly 8 KiB still passes.
    EXPECT_EQ(dispatch("Login", "", "c=" + std::string(8190, 'x')).status, "200 OK");
}

TEST(Dispatch, EveryPageCarriesTheFixedHeaders) {
    // Login is answered by a handler and Nope by the frame's own 400 page, so both ways of sending
    // an answer are covered.
    for (const char* query : {"Login", "Nope"}) {
        Answer a = dispatch(query);
        for (const char* h : {"Content-Type: text/html; charset=utf-8\r\n",
                              "Cache-Control: no-store\r\n", "Referrer-Policy: no-referrer\r\n",
                              "X-Frame-Options: DENY\r\n", "X-Content-Type-Options: nosniff\r\n"})
            EXPECT_NE(a.headers.find(h), std::string::npos) << query << ": " << h;
    }
}

TEST(Site, CookieLookUpAndCsrf) {
    webframe::WebSite site("Webkeeper", "");
    webtest::FakeRequest fake;
    // Leads to the Secure attribute expected in the cookie below.
    fake.variables["HTTPS"] = "on";
    WebRequest request(fake.prepare());
    site.SetScriptName(request);
    EXPECT_EQ(site.ScriptName(), "webkeeper");

    auto session = std::make_unique<webframe::CWebSession>();
    webframe::CWebSessionTable::IssueIdentity(*session);
    // Copied now because the session is moved into the table a few lines further on.
    std::string id = session->Id, secret = session->CookieSecret, csrf = session->CsrfToken;
    site.SetSessionCookie(request, *session);
    site.Sessions().AddSession(std::move(session));
    // The fake receives its headers only when the answer is sent, so the cookie line cannot be
    // checked earlier.
    request.send();
    EXPECT_NE(fake.headers.find("Set-Cookie: Webkeeper=" + secret +
                                "; Path=/mervane/webkeeper; HttpOnly; SameSite=Strict; Secure\r\n"),
              std::string::npos)
        << fake.headers;

    // Without the cookie: the expired page, the session still stored.
    webtest::FakeRequest bare;
    WebRequest r1(bare.prepare());
    EXPECT_EQ(site.LookUpSession(r1, id), nullptr);
    r1.send();
    EXPECT_NE(bare.out.find("Your session has expired.  Please re-logon"), std::string::npos);
    // A wrong or absent cookie must not cost the real owner the session: the look-up fails but the
    // entry stays.
    EXPECT_TRUE(site.Sessions().Contains(id));

    webtest::FakeRequest withCookie;
    // The foreign cookie in front makes the look-up skip a pair and the blank after the semicolon.
    withCookie.variables["HTTP_COOKIE"] = "other=1; Webkeeper=" + secret;
    WebRequest r2(withCookie.prepare());
    // The session stays lent for the rest of the test. Being declared after site, it is destroyed
    // before it, while the table it has to leave still exists.
    auto taken = site.LookUpSession(r2, id);
    ASSERT_NE(taken, nullptr);

    // The CSRF token: refused without it, with another, or in the URL of a
    // GET; taken only in a posted form.
    const webframe::WebCommand check{"X", nullptr, {}};
    // The third row carries the right token and still fails, because it travels in the URL of a
    // GET. The second has the length of a real token, 32 digits, but other contents.
    const struct {
        std::string token;
        bool posted;
        bool taken;
    } cases[] = {{"", true, false},
                 {std::string(32, '0'), true, false},
                 {csrf, false, false},
                 {csrf, true, true}};
    for (const auto& c : cases) {
        const std::string& token = c.token;
        webframe::DecodedRequest decoded;
        if (c.posted)
            webframe::DecodeRequest("X", "CsrfToken=" + token, "application/x-www-form-urlencoded",
                                    decoded);
        else
            webframe::DecodeRequest("X&CsrfToken=" + token, "", "", decoded);
        webframe::WebArgs args;
        std::string missing;
        ASSERT_TRUE(webframe::BindArguments(check, decoded, args, missing));
        webtest::FakeRequest f;
        // The method has to agree with the way the token was decoded above, since the check asks
        // for both a POST and a token from the body.
        f.method = c.posted ? "POST" : "GET";
        WebRequest r(f.prepare());
        bool ok = site.CheckCsrfToken(r, *taken, args);
        r.send();
        EXPECT_EQ(ok, c.taken) << token << (c.posted ? " posted" : " in the URL");
        if (!ok) {
            EXPECT_NE(f.out.find("The form has expired.  Please open the page again."),
                      std::string::npos);
        }
    }
    // Closes the circle: the token a form receives is the one that was accepted when posted.
    EXPECT_NE(site.HiddenFields(*taken).find("NAME=CsrfToken VALUE=\"" + csrf + "\""),
              std::string::npos);
}

} // namespace
