/*
 * moderate.h - the list moderation extension: the moderators of a mailing
 * list log on from a browser, see the postings held in the list's pending
 * folder, read one and accept, reject, discard or defer it.
 *
 * CModerationExtension is the one extension object: the local server open
 * for its life, the domain, list and mailbox managers started, the site
 * (script name, its own session table, the cookie "Moderate") and
 * TemplateFolder = MailSpoolDir + "/lists". Templates use the marker
 * "<!--Moderation#"; a list's pages are looked for in its ListDirectory,
 * then in TemplateFolder, then the built-in page.
 *
 * Sessions are CModerationSession: the frame's session (id, cookie secret,
 * CSRF token) with the list's folders and the two addresses. A Webkeeper
 * session opens nothing here: another table, another cookie.
 *
 * The commands: Login, Mod1, LogOff (logon.cpp); ReStart, Mod2, Mod3
 * (decisions.cpp). The pending store and the decisions on it live in
 * pending_store.*, the Pending and Review pages in pages.cpp.
 */
#ifndef MERVANE_WEB_MODERATE_MODERATE_H
#define MERVANE_WEB_MODERATE_MODERATE_H

#include <chrono>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "helmhub.h"
#include "support/standing/account_standing.h"
#include "web/frame/command_table.h"
#include "web/frame/page.h"
#include "web/frame/site.h"
#include "web_extension.h"

namespace moderate {

// The log-on failure delay.
using webframe::kFailedLogonDelay;

// The marker and template names of moderation pages.
extern const webframe::TemplateStyle kModerationTemplates;

class CModerationSession : public webframe::CWebSession {
  public:
    std::string ListDirectory;
    std::string PendingDirectory;
    std::string ModeratorAddress;
    std::string ListAddress;
    // A keyed digest of the password the log-on was checked against (the
    // mailbox's, else the list's), and the hive token it was last confirmed
    // under.
    std::string PasswordMark;
    mvstanding::StandingConfirmed StandingConfirmed;
};

class CModerationExtension {
  public:
    // Opens the local server, starts the managers and reads MailSpoolDir;
    // nullptr with the last error when any of it fails.
    static std::unique_ptr<CModerationExtension>
    Start(webframe::CWebSessionTable::Clock clock = webframe::CWebSessionTable::MonotonicSeconds);
    ~CModerationExtension();
    CModerationExtension(const CModerationExtension&) = delete;
    CModerationExtension& operator=(const CModerationExtension&) = delete;

    DWORD HandleRequest(WebExtensionControlBlock* block);

    ServerHandle* Server() const { return server_; }
    webframe::WebSite& Site() { return *site_; }
    // MailSpoolDir + "/lists" (no trailing '/').
    const std::string& TemplateFolder() const { return templateFolder_; }
    // MailSpoolDir + "/incoming", where rejection notices are published.
    const std::string& IncomingFolder() const { return incomingFolder_; }

    // Renders page from listDirectory's template (when given), else the
    // shared one, else the built-in page.
    void Render(webframe::CWebPage& page, webframe::WebRequest& request,
                const std::string& listDirectory, const char* fileName);
    // The moderation Error page. message and returnTo are markup whose
    // outside parts the caller escaped; returnUrl is built from UrlPart
    // pieces.
    void WriteError(webframe::WebRequest& request, const std::string& listDirectory,
                    const std::string& message, const std::string& returnTo,
                    const std::string& returnUrl);
    // The request's session, taken out of the table; with none, the
    // session-expired Error page is written.
    std::unique_ptr<CModerationSession> LookUpSession(webframe::WebRequest& request,
                                                      const std::string& id);

  private:
    CModerationExtension() = default;

    ServerHandle* server_ = nullptr;
    bool domainsStarted_ = false;
    bool listsStarted_ = false;
    bool mailboxesStarted_ = false;
    std::string templateFolder_;
    std::string incomingFolder_;
    std::unique_ptr<webframe::WebSite> site_;
};

// The running extension (set while one is started; tests set their own).
CModerationExtension& Extension();
void SetExtension(CModerationExtension* extension);

std::span<const webframe::WebCommand> Commands();

// Log-on (logon.cpp). CheckModerator checks the moderator address and
// password against the list; it rewrites list and address to local@domain
// and gives the list directory once the list was opened (listDirectory
// stays empty before); false with the refusal (markup) to show. The
// domains the two names resolved to (ResolveLogonName), when given, open the
// list and the mailbox without looking the names up again.
bool CheckModerator(ServerHandle* server, std::string& list, std::string& address,
                    const std::string& password, std::string& listDirectory, std::string& message,
                    DomainHandle* listDomainHandle = nullptr,
                    DomainHandle* addressDomainHandle = nullptr);
// Whether the session's address is still among the list's moderators, and
// the mark of the password it logs on with now (ReadModeratorStanding);
// StandingHolds: that nothing of it changed since log-on, read again only
// when the hive changed (every time for a mailbox outside the hive).
bool ReadModeratorStanding(ServerHandle* server, const CModerationSession& session,
                           std::string& passwordMark, bool& inHive);
bool StandingHolds(ServerHandle* server, CModerationSession& session);
DWORD Login(webframe::WebRequest& request, const webframe::WebArgs& args);
DWORD Mod1(webframe::WebRequest& request, const webframe::WebArgs& args);
DWORD LogOff(webframe::WebRequest& request, const webframe::WebArgs& args);

// The pages and decisions (decisions.cpp).
DWORD ReStart(webframe::WebRequest& request, const webframe::WebArgs& args);
DWORD Mod2(webframe::WebRequest& request, const webframe::WebArgs& args);
DWORD Mod3(webframe::WebRequest& request, const webframe::WebArgs& args);
// Renders the Pending page (the store listed now) and returns the session.
DWORD ShowPendingPage(webframe::WebRequest& request, std::unique_ptr<CModerationSession> session);

// The default domain's name; false with the refusal text.
bool DefaultDomain(ServerHandle* server, std::string& domain, std::string& message);

} // namespace moderate

#endif
