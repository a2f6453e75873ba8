// Log-on, log-off and their pages.
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "basekit.h"
#include "web/frame/escape.h"
#include "web/frame/generic_pages.h"
#include "web/frame/logon_pages.h"
#include "web/frame/owned_handles.h"
#include "web/frame/page.h"
#include "web/webkeeper/webkeeper.h"

namespace webkeeper {

namespace {

using webframe::ErrorExplanation;
using webframe::UrlPart;

constexpr DWORD kDomainBuffer = 257;

constexpr const char* kRefused =
    "The E-mail address or the password given was incorrect.\nPlease re-type your E-mail "
    "address, including the domain, and password and try again.";

class CLoginPage : public webframe::CScriptLinkPage {
  public:
    explicit CLoginPage(const webframe::WebSite& site)
        : CScriptLinkPage(site, "FormURL", "?Authenticate") {}
    void WriteDefaultPage(webframe::WebRequest& request) override;
};

void CLoginPage::WriteDefaultPage(webframe::WebRequest& request) {
    request.write(R"HTML(<HTML>
<HEAD><TITLE>Login page for mailbox managing process.</TITLE>
<SCRIPT>
)HTML");
    request.write(kShowMessageScript);
    request.write(R"HTML(function fieldsChanged() {
  var form = document.forms["LogonForm"];
  form.elements["LogOn"].disabled = form.elements["Email"].value == "" || form.elements["Password"].value == "";
}
function checkLogon() {
  var form = document.forms["LogonForm"];
  if (form.elements["Email"].value == "") { showMessage("Please enter your E-mail address."); return false; }
  return true;
}
function emailKey(event) {
  if (event.key != "Enter") return true;
  var form = document.forms["LogonForm"];
  if (form.elements["Email"].value == "") { showMessage("Please enter your Email address."); form.elements["Email"].focus(); }
  else if (form.elements["Password"].value == "") { showMessage("Please enter your password."); form.elements["Password"].focus(); }
  else return true;
  return false;
}
function pageLoaded() {
  document.forms["BrowserForm"].elements["Browser"].value = advanced ? "Advanced Javascript" : "Standard Javascript";
  fieldsChanged();
}
</SCRIPT>
</HEAD>
<BODY BGCOLOR="#C0C0C0" onload="pageLoaded()">
<FORM NAME="BrowserForm"><INPUT TYPE=hidden NAME=Browser VALUE=""></FORM>
<CENTER>
<TABLE BORDER=1 CELLPADDING=6>
<TR><TH>Please fill in the form to enter the mailbox managing process.</TH></TR>
<TR><TD>
<FORM NAME="LogonForm" METHOD=POST ACTION=")HTML" +
                  GetValue("FormURL", nullptr) + R"HTML(" onsubmit="return checkLogon()">
<TABLE>
<TR><TD>Your E-mail address</TD><TD><INPUT TYPE=text NAME=Email SIZE=25 onkeydown="return emailKey(event)" oninput="fieldsChanged()"></TD></TR>
<TR><TD>Password</TD><TD><INPUT TYPE=password NAME=Password SIZE=25 oninput="fieldsChanged()"></TD></TR>
<TR><TD><INPUT TYPE=reset VALUE="Reset" onclick="window.setTimeout(fieldsChanged, 0)"></TD><TD><INPUT TYPE=submit NAME=LogOn VALUE="Log on"></TD></TR>
</TABLE>
</FORM>
</TD></TR>
<TR><TD><FONT COLOR="#FF0000"><SPAN ID="Message"></SPAN></FONT></TD></TR>
</TABLE>
</CENTER>
</BODY>
</HTML>
)HTML");
}

// The default domain for an address written without one.
bool fillDefaultDomain(ServerHandle* server, std::string& domain, std::string& message) {
    char name[kDomainBuffer] = "";
    if (!GetDefaultDomainName(server, name, sizeof name)) {
        message =
            "The default domain could not be accessed.<BR>\n" + ErrorExplanation(GetLastError());
        return false;
    }
    domain = name;
    return true;
}

// The domain a synonym (exact, else a mask) stands for; the name itself else.
std::string resolveSynonym(ServerHandle* server, const std::string& domain) {
    char target[kDomainBuffer] = "";
    if (ConvertDomainSynonym(server, domain.c_str(), target, sizeof target))
        return target;
    target[0] = '\0';
    if (IsDomainInSynonymMask(server, domain.c_str(), target, sizeof target))
        return target;
    return domain;
}

} // namespace

bool ReadAccountStanding(ServerHandle* server, const CMailboxAdminSession& session,
                         mvstanding::AccountStanding& standing, bool& inHive) {
    size_t at = session.UserAddress.rfind('@');
    std::string domain = at == std::string::npos ? "" : session.UserAddress.substr(at + 1);
    // A privilege unread, even unset, is no value a log-on admits: the session ends.
    mvstanding::StandingRules rules;
    rules.ServerOutlastsSuspension = true;
    return mvstanding::ReadAccountStanding(server, session.UserMailbox, domain, session.UserDomain,
                                           rules, standing, inHive);
}

bool StandingHolds(ServerHandle* server, CMailboxAdminSession& session) {
    return mvstanding::StandingHolds(server, session.StandingConfirmed, [&](bool& inHive) {
        mvstanding::AccountStanding current;
        return ReadAccountStanding(server, session, current, inHive) && current == session.Standing;
    });
}

bool CheckLogin(ServerHandle* server, webframe::CWebSession& session, const std::string& password,
                std::string& message) {
    return CheckLogin(server, session, webframe::ResolveLogonName(server, session.UserAddress),
                      password, message);
}

bool CheckLogin(ServerHandle* server, webframe::CWebSession& session,
                const webframe::LogonName& name, const std::string& password,
                std::string& message) {
    if (server == nullptr) {
        message = "A non-trivial server error has occurred.";
        return false;
    }
    if (name.Addresses == 0) {
        message = "The E-mail address could not be understood.";
        return false;
    }
    if (name.Addresses > 1) {
        message = "Detected the name of more that one mail Box.<BR>\n"
                  "Please type the name of only one.";
        return false;
    }
    const std::string& local = name.Local;
    std::string domain = name.Domain;
    if (domain.empty() && !fillDefaultDomain(server, domain, message))
        return false;
    session.UserAddress = local + "@" + domain;
    session.UserMailbox = local;
    session.UserDomain = resolveSynonym(server, domain);
    session.Account = name.Account;

    // A missing mailbox and a wrong password read alike, so the answer
    // tells nobody which addresses exist; a store that did not answer is no
    // wrong password. The mailbox opens through the domain the name
    // resolved to (OpenMailbox would look it up again).
    webframe::OwnedMailbox mailbox(name.Opened
                                       ? OpenMailboxByDomainHandle(local.c_str(), name.Opened.get())
                                       : OpenMailbox(server, local.c_str(), domain.c_str()));
    if (!mailbox || !ValidMailboxPassword(mailbox.get(), password.c_str())) {
        message = IsMailboxStoreFailure(GetLastError()) ? webframe::kStoreUnreachable : kRefused;
        return false;
    }
    char keys[MAILBOX_ACCESS_KEYS_SIZE] = "";
    if (!GetMailboxAccessKeys2(server, mailbox.get(), keys, sizeof keys) ||
        keys[AccessKeyRemoteAdmin] != '1') {
        message = "Cannot access Webkeeper; Missing EXTERN CONSOLE key.";
        return false;
    }
    DWORD privilege = 0;
    DWORD size = sizeof privilege;
    if (!GetMailboxProperty(mailbox.get(), "Privilege", &privilege, &size, nullptr)) {
        message = "A non-trivial error occurred while trying to obtain the mailbox's  Privilege "
                  "information.<BR>\n" +
                  ErrorExplanation(GetLastError());
        return false;
    }
    // Values above 2 would otherwise get no page at all; they mean 2.
    session.Privilege = std::min<DWORD>(privilege, webframe::kPrivilegeServer);
    if (session.Privilege < webframe::kPrivilegeServer &&
        IsDomainSuspended(server, session.UserDomain.c_str(), TRUE)) {
        message = "Cannot access Webkeeper; The domain is suspended.";
        return false;
    }
    return true;
}

DWORD Login(webframe::WebRequest& request, const webframe::WebArgs&) {
    webframe::WebSite& site = Extension().Site();
    site.SetScriptName(request);
    CLoginPage page(site);
    webframe::RenderTemplate(page, request, site.TemplateFolder(), "Login.htm");
    return request.send();
}

DWORD Authenticate(webframe::WebRequest& request, const webframe::WebArgs& args) {
    webframe::WebSite& site = Extension().Site();
    site.SetScriptName(request);
    // Credentials in a URL end up in logs and histories: only a form's body
    // is read, a query gets the log-on page.
    if (request.method() != "POST" || args.FromQuery(0) || args.FromQuery(1))
        return Login(request, args);

    // Guesses, from one address or from many, cannot queue everybody
    // else's log-ons behind their password checks. Past a limit no password
    // is looked at, so the refusal tells nothing by its time: it goes at
    // once, holding no connection the way a held-back answer does.
    // Guesses count against the mailbox the name resolves to, whatever its
    // spelling.
    const std::string from = request.variable("REMOTE_ADDR");
    const webframe::LogonName name = webframe::ResolveLogonName(Extension().Server(), args[0]);
    if (const char* refusal = site.Logons().Enter(from, name.Account)) {
        site.WriteError(request, refusal, "Login page", UrlPart(site.ScriptName()));
        return request.send();
    }
    auto session = std::make_unique<CMailboxAdminSession>();
    session->UserAddress = args[0];
    std::string message;
    bool valid = CheckLogin(Extension().Server(), *session, name, args[1], message);
    site.Logons().Leave(from, name.Account, !valid);
    if (!valid) {
        site.WriteError(request, message, "Login page", UrlPart(site.ScriptName()));
        // Every failure alike, later, from the timer: guessing gains nothing
        // from speed or from telling the reasons apart by time.
        return request.sendAfter(kFailedLogonDelay);
    }
    // What the account was admitted by, read now: a later change ends the
    // session (StandingHolds).
    bool inHive = false;
    if (!ReadAccountStanding(Extension().Server(), *session, session->Standing, inHive)) {
        site.WriteError(request, kRefused, "Login page", UrlPart(site.ScriptName()));
        return request.send();
    }
    // The session enters the table now, lent to this request until its page
    // is written; a full table refuses it rather than end another
    // account's session.
    if (!site.Sessions().RegisterSession(*session)) {
        site.WriteError(request, webframe::kLogonsBusy, "Login page", UrlPart(site.ScriptName()));
        return request.send();
    }
    site.SetSessionCookie(request, *session);
    if (session->Privilege != 0)
        session->CurrentDomain = session->UserDomain;
    session->CurrentMailbox = session->UserAddress;
    if (session->Privilege >= webframe::kPrivilegeServer)
        return ShowServerPage(request, std::move(session));
    if (session->Privilege == 1)
        return ShowDomainPage(request, std::move(session));
    return ShowMailboxPage(request, std::move(session));
}

DWORD LogOff(webframe::WebRequest& request, const webframe::WebArgs& args) {
    webframe::WebSite& site = Extension().Site();
    site.SetScriptName(request);
    // Only the session's own cookie ends it; another session's cookie stays.
    if (site.Sessions().TakeSession(args[0], site.CookieSecret(request)))
        site.ClearSessionCookie(request);
    webframe::CLogOffPage page(site, "Mailbox managing process", "BORDER=1 CELLPADDING=6",
                               "Your mailbox managing session is over.");
    webframe::RenderTemplate(page, request, site.TemplateFolder(), "LogOff.htm");
    return request.send();
}

} // namespace webkeeper
