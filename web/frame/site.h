/*
 * site.h - what an extension's handlers share: its relative URL
 * (ScriptName), its template folder, its session table, and the operations on
 * a request's session (the cookie, LookUpSession, the CSRF check, the
 * privilege gates and the navigation values).
 *
 * ScriptName is the text after the last '/' (or '\') of SCRIPT_NAME, set by
 * the first request (std::call_once) and read-only after. Links and forms
 * start with it, so the browser resolves them in the extension's own folder.
 * The session cookie (cookie name of the site) is sent with Path = the whole
 * SCRIPT_NAME, HttpOnly, SameSite=Strict, and Secure when HTTPS is "on".
 *
 * Threads: any; the table has its own lock and ScriptName is written once.
 */
#ifndef MERVANE_WEB_FRAME_SITE_H
#define MERVANE_WEB_FRAME_SITE_H

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "web/frame/decode.h"
#include "web/frame/logon_gate.h"
#include "web/frame/session_table.h"
#include "web/frame/web_request.h"

namespace webframe {

class WebArgs;

class WebSite {
  public:
    WebSite(std::string cookieName, std::string templateFolder,
            CWebSessionTable::Clock clock = CWebSessionTable::MonotonicSeconds)
        : cookieName_(std::move(cookieName)), templateFolder_(std::move(templateFolder)),
          sessions_(std::move(clock)) {}

    void SetScriptName(const WebRequest& request);
    const std::string& ScriptName() const { return scriptName_; }
    const std::string& TemplateFolder() const { return templateFolder_; }
    CWebSessionTable& Sessions() { return sessions_; }
    // The log-ons in progress per client address (REMOTE_ADDR) and in all.
    LogonGate& Logons() { return logons_; }

    // The Set-Cookie header that binds the session to this browser.
    void SetSessionCookie(WebRequest& request, const CWebSession& session) const;
    // The header that removes it (log-off).
    void ClearSessionCookie(WebRequest& request) const;
    // The cookie's secret from the request ("" when absent).
    std::string CookieSecret(const WebRequest& request) const;

    // TakeSession with the request's cookie; with none, the session-expired
    // Error page is written and nothing comes back (the busy page for a
    // session another request held too long). A session the extension's
    // check refuses ends here: it is destroyed and reads as expired.
    std::unique_ptr<CWebSession> LookUpSession(WebRequest& request, std::string_view id);
    // Whether a session taken out may go on; called for every look-up.
    using SessionCheck = std::function<bool(CWebSession&)>;
    void SetSessionCheck(SessionCheck check) { sessionCheck_ = std::move(check); }

    // ScriptName + "?" + command + "&" + the session's Id: a link's URL.
    std::string CommandUrl(const char* command, const CWebSession& session) const;

    // Navigation values (anchors, escaped).
    std::string LogOffLink(const CWebSession& session) const;
    std::string EditServerLink(const CWebSession& session) const;
    std::string EditDomainLink(const CWebSession& session) const;
    std::string EditMailboxLink(const CWebSession& session) const;

    // Privilege gates: TRUE when the session may go on; else the Error page
    // is written (the caller still returns the session to the table).
    bool RequireDomainPrivilege(WebRequest& request, const CWebSession& session,
                                const std::string& refusal);
    bool RequireServerPrivilege(WebRequest& request, const CWebSession& session,
                                const std::string& refusal);

    // The forms' hidden fields of a session: UniqueId and CsrfToken. The
    // token travels only in a posted form's body, never in a URL.
    static std::string HiddenFields(const CWebSession& session);
    // The CsrfToken field alone, for a form whose URL names the rest.
    static std::string TokenField(const CWebSession& session);
    // Whether a request may change something: a POST whose form body carries
    // the session's token (a link, a GET, a token in the URL never does).
    static bool CsrfTokenPosted(const WebRequest& request, const CWebSession& session,
                                const WebArgs& args);
    // A changing command calls this first: CsrfTokenPosted; else the "form
    // has expired" Error page is written.
    bool CheckCsrfToken(WebRequest& request, const CWebSession& session, const WebArgs& args);

    // The Error page, rendered with the site's templates. message and
    // returnTo are markup whose outside parts the caller escaped; returnUrl
    // is a URL built from UrlPart pieces.
    void WriteError(WebRequest& request, const std::string& message, const std::string& returnTo,
                    const std::string& returnUrl);

  private:
    std::string cookieName_;
    std::string templateFolder_;
    CWebSessionTable sessions_;
    LogonGate logons_;
    std::once_flag scriptNameOnce_;
    std::string scriptName_;
    std::string cookiePath_ = "/";
    SessionCheck sessionCheck_;
};

// The value of the named cookie in a Cookie header ("" when absent).
std::string CookieValue(std::string_view header, std::string_view name);

} // namespace webframe

#endif
