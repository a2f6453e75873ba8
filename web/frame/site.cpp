// The site's shared operations: script name, session cookie, session look-up,
// CSRF check, privilege gates and navigation values.
#include "web/frame/site.h"

#include "web/frame/command_table.h"
#include "web/frame/escape.h"
#include "web/frame/generic_pages.h"

namespace webframe {

namespace {

// A cookie path is written into a header: printable, no ';' or ','.
bool usableCookiePath(const std::string& path) {
    // SCRIPT_NAME may come back empty, and then path[0] is never read. Anything refused here
    // leaves cookiePath_ at its initial "/", so the session cookie still has a valid path.
    if (path.empty() || path[0] != '/')
        return false;
    // The unsigned type matters: bytes from 0x80 up compare as large values and are refused, where
    // a signed char would make them negative. CR and LF fall under c <= 0x20, so the path cannot
    // start another header line.
    for (unsigned char c : path)
        if (c <= 0x20 || c >= 0x7f || c == ';' || c == ',')
            return false;
    return true;
}

// textMarkup goes in as it stands, so callers pass fixed text or run HtmlEscape first; only the
// URL is escaped here.
std::string anchor(const std::string& url, const std::string& textMarkup) {
    return "<A HREF=\"" + UrlAttribute(url) + "\">" + textMarkup + "</A>";
}

} // namespace

// Walks the pairs between semicolons; the first pair of that name wins. In "other=1; Webkeeper=ab"
// the first pair ends at 7, pos becomes 8, and the blank before the second name is stripped so
// that the names compare equal.
std::string CookieValue(std::string_view header, std::string_view name) {
    size_t pos = 0;
    while (pos < header.size()) {
        size_t end = header.find(';', pos);
        if (end == std::string_view::npos)
            end = header.size();
        std::string_view pair = header.substr(pos, end - pos);
        while (!pair.empty() && pair.front() == ' ')
            pair.remove_prefix(1);
        // Cutting at the first '=' keeps later ones in the value: "a=b=c" gives "b=c". A pair
        // without '=' is skipped.
        size_t eq = pair.find('=');
        if (eq != std::string_view::npos && pair.substr(0, eq) == name)
            return std::string(pair.substr(eq + 1));
        pos = end + 1;
    }
    return "";
}

void WebSite::SetScriptName(const WebRequest& request) {
    // Threads arriving during the first call wait until it has finished, so both strings can
    // afterwards be read without a lock.
    std::call_once(scriptNameOnce_, [&] {
        std::string script = request.variable("SCRIPT_NAME");
        // For "/mervane/webkeeper" the name becomes "webkeeper", while the cookie path keeps the
        // whole text.
        size_t cut = script.find_last_of("/\\");
        scriptName_ = cut == std::string::npos ? script : script.substr(cut + 1);
        if (usableCookiePath(script))
            cookiePath_ = script;
    });
}

void WebSite::SetSessionCookie(WebRequest& request, const CWebSession& session) const {
    // Name and path must stay the same as in ClearSessionCookie: a browser only replaces a cookie
    // when both agree.
    std::string line = "Set-Cookie: " + cookieName_ + "=" + session.CookieSecret +
                       "; Path=" + cookiePath_ + "; HttpOnly; SameSite=Strict";
    std::string https = request.variable("HTTPS");
    if (NamesEqual(https, "on"))
        line += "; Secure";
    request.addHeader(line);
}

void WebSite::ClearSessionCookie(WebRequest& request) const {
    request.addHeader("Set-Cookie: " + cookieName_ + "=; Path=" + cookiePath_ +
                      "; Max-Age=0; HttpOnly; SameSite=Strict");
}

std::string WebSite::CookieSecret(const WebRequest& request) const {
    return CookieValue(request.variable("HTTP_COOKIE"), cookieName_);
}

std::unique_ptr<CWebSession> WebSite::LookUpSession(WebRequest& request, std::string_view id) {
    // The error pages below link to scriptName_, so it has to be set before the look-up can fail.
    SetScriptName(request);
    bool busy = false;
    // This can block up to the table's lend wait. A session that comes back is lent: the caller
    // gives it back with AddSession, or its destruction removes it from the table.
    std::unique_ptr<CWebSession> session = sessions_.TakeSession(id, CookieSecret(request), &busy);
    // reset() destroys the lent session, which takes it out of the table and leaves its waiters
    // with nothing.
    if (session && sessionCheck_ && !sessionCheck_(*session))
        session.reset();
    if (!session && busy)
        WriteError(request,
                   "Another request of your session is still being served.  Please try "
                   "again.",
                   "Login page", UrlPart(scriptName_));
    else if (!session)
        WriteError(request, "Your session has expired.  Please re-logon", "Login page",
                   UrlPart(scriptName_));
    return session;
}

std::string WebSite::CommandUrl(const char* command, const CWebSession& session) const {
    return UrlPart(scriptName_) + "?" + command + "&" + UrlPart(session.Id);
}

std::string WebSite::LogOffLink(const CWebSession& session) const {
    return anchor(CommandUrl("Logoff", session), "Log off");
}

std::string WebSite::EditServerLink(const CWebSession& session) const {
    if (session.Privilege < kPrivilegeServer)
        return "";
    return anchor(CommandUrl("EditServer", session), "Edit Server");
}

std::string WebSite::EditDomainLink(const CWebSession& session) const {
    if (session.Privilege == 0 || session.CurrentDomain.empty())
        return "";
    return "Edit Domain: " +
           anchor(CommandUrl("EditDomain", session), HtmlEscape(session.CurrentDomain));
}

std::string WebSite::EditMailboxLink(const CWebSession& session) const {
    if (session.CurrentMailbox.empty())
        return "";
    return "Edit Mailbox: " +
           anchor(CommandUrl("EditMailbox", session), HtmlEscape(session.CurrentMailbox));
}

bool WebSite::RequireDomainPrivilege(WebRequest& request, const CWebSession& session,
                                     const std::string& refusal) {
    // Only level 0 is refused, and it is led back to its current mailbox.
    if (session.Privilege != 0)
        return true;
    WriteError(request, refusal, "Edit mailbox '" + HtmlEscape(session.CurrentMailbox) + "'.",
               CommandUrl("EditMailbox", session));
    return false;
}

bool WebSite::RequireServerPrivilege(WebRequest& request, const CWebSession& session,
                                     const std::string& refusal) {
    // The test is >= because stored levels above 2 count as server administrator.
    if (session.Privilege >= kPrivilegeServer)
        return true;
    if (session.Privilege == 1)
        WriteError(request, refusal, "Edit domain '" + HtmlEscape(session.CurrentDomain) + "'.",
                   CommandUrl("EditDomain", session));
    else
        WriteError(request, refusal, "Edit mailbox '" + HtmlEscape(session.CurrentMailbox) + "'.",
                   CommandUrl("EditMailbox", session));
    return false;
}

std::string WebSite::HiddenFields(const CWebSession& session) {
    return "<INPUT TYPE=hidden NAME=UniqueId VALUE=\"" + HtmlEscape(session.Id) + "\">\n" +
           TokenField(session);
}

std::string WebSite::TokenField(const CWebSession& session) {
    return "<INPUT TYPE=hidden NAME=CsrfToken VALUE=\"" + HtmlEscape(session.CsrfToken) + "\">";
}

bool WebSite::CsrfTokenPosted(const WebRequest& request, const CWebSession& session,
                              const WebArgs& args) {
    // The empty test comes first because two empty texts compare equal: a session without an
    // issued token would otherwise accept a form without one.
    return request.method() == "POST" && !session.CsrfToken.empty() &&
           SecretsEqual(args.PostedExtra("CsrfToken"), session.CsrfToken);
}

bool WebSite::CheckCsrfToken(WebRequest& request, const CWebSession& session, const WebArgs& args) {
    if (CsrfTokenPosted(request, session, args))
        return true;
    WriteError(request, "The form has expired.  Please open the page again.", "Login page",
               UrlPart(scriptName_));
    return false;
}

void WebSite::WriteError(WebRequest& request, const std::string& message,
                         const std::string& returnTo, const std::string& returnUrl) {
    CErrorPage page(message, returnTo, returnUrl);
    RenderTemplate(page, request, templateFolder_, "Error.htm");
}

} // namespace webframe
