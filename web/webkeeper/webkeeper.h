/*
 * webkeeper.h - Webkeeper, the web extension through which users, domain
 * administrators and server administrators manage mailboxes, domains and
 * the server from a browser.
 *
 * CMailboxAdminExtension is the one extension object: the local server open
 * for its life, both managers started, the site (script name, template
 * folder = the default domain's MailInBoxDir + "/", the session table with
 * the cookie "Webkeeper"). GetExtensionVersion makes it (a failure refuses
 * the start), HttpExtensionProc hands it each request, TerminateExtension
 * ends it. The host runs as the root's owner, so there is no client identity
 * to revert from.
 *
 * Sessions are CMailboxAdminSession: the frame's session with the snapshots
 * the pages read. No password is kept: log-on checks it with
 * ValidMailboxPassword and forgets it.
 *
 * The commands: Login, Authenticate, LogOff (logon.cpp), EditServer
 * (server_page.cpp), the domain commands (domain_commands.cpp), the Domain
 * page (domain_page.cpp), its mailbox forms (mailbox_commands.cpp) and the
 * Mailbox page with its form (mailbox_page.cpp, mailbox_form.cpp). A failed log-on is answered
 * 2 s later from the frame's timer, whatever the reason, and sets no cookie.
 *
 * Every domain command checks the request itself, never what the session did
 * before: the posted domain against the session's privilege and UserDomain
 * (DomainGate), and the permission values read fresh from the store for that
 * domain. Commands that change something also need the session's CsrfToken,
 * posted in a form's body: a GET or a link changes nothing.
 */
#ifndef MERVANE_WEB_WEBKEEPER_WEBKEEPER_H
#define MERVANE_WEB_WEBKEEPER_WEBKEEPER_H

#include <chrono>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cofferhub.h"
#include "helmhub.h"
#include "platform/registry.h"
#include "realmhub.h"
#include "support/standing/account_standing.h"
#include "web/frame/command_table.h"
#include "web/frame/logon_account.h"
#include "web/frame/site.h"
#include "web_extension.h"

namespace webkeeper {

// The log-on failure delay.
using webframe::kFailedLogonDelay;

// The report of a properties form that changed nothing.
constexpr const char* kNothingChanged = "Nothing was changed.";

// The pages' script start: whether the browser scripts well enough to show a
// message in the page ("Message", for two seconds) instead of an alert.
constexpr std::string_view kShowMessageScript =
    R"JS(var advanced = !!(document.getElementById && window.setTimeout);
function showMessage(text) {
  if (!advanced) { alert(text); return; }
  var area = document.getElementById("Message");
  area.textContent = text;
  window.setTimeout(function () { area.textContent = ""; }, 2000);
}
)JS";

// The number fields' check: "default" and "none" spelt as the store reads
// them, empty as 0, else a whole number of at least 0.
constexpr std::string_view kCheckNumberScript =
    R"JS(function checkNumber(field) {
  var text = field.value;
  if (text == "default" || text == "Default") { field.value = "Default"; return true; }
  if (text == "none" || text == "None") { field.value = "None"; return true; }
  if (text == "") { field.value = "0"; return true; }
  if (!/^-?[0-9]+$/.test(text)) { showMessage("That entry must be an integer."); field.focus(); return false; }
  if (parseInt(text, 10) < 0) { showMessage("That number must be at least 0."); field.value = "Default"; return false; }
  return true;
}
)JS";

struct CServerSnapshot {
    std::string ServerName; // the machine's name (the computer name for this one)
    std::vector<std::string> Domains;
    ServerHandle* Server = nullptr;
    // The server's name and every domain name, the default first, each read whole.
    void Load(ServerHandle* server);
};

struct CMailboxSnapshot {
    std::string Address;
    DWORD Privilege = 0, QuotaLimit = 0, QuotaTrigger = 0, DontDeliver = 0, EnableAutoReply = 0,
          ReplyOnce = 0, Trusted = 0, EchoMessage = 0, QuotaMsgSize = 0, QuotaNoMsgs = 0,
          QuotaTotSize = 0, QuotaLimitTime = 0, QuotaTriggerTime = 0, QuotaLastChecked = 0,
          MbxCreationDate = 0, MbxLastAccClient = 0, MessageLife = 0, MailboxLife = 0, UserType = 0,
          ReplyOnlyIfToMe = 0;
    std::string FullName, ForwardTo, CommandLine, ReplyFrom, Message, MailboxDirectory, MailboxName,
        MailboxDomain, MailboxDomain2;
    std::string AccessKeys;
    std::vector<std::string> NoReplyTo;
    bool Load(ServerHandle* server, const std::string& address);
};

// A list of names read once for every session under the same state of the
// hive: sessions hold it shared and read-only, so a thousand sessions of a
// domain of a thousand mailboxes keep one copy of its names, not a thousand.
class SharedNames {
  public:
    using List = std::vector<std::string>;
    SharedNames() : names_(empty()) {}
    const List& names() const { return *names_; }
    operator const List&() const { return *names_; }
    size_t size() const { return names_->size(); }
    List::const_iterator begin() const { return names_->begin(); }
    List::const_iterator end() const { return names_->end(); }
    void reset(std::shared_ptr<const List> names) { names_ = names ? std::move(names) : empty(); }

  private:
    static const std::shared_ptr<const List>& empty() {
        static const std::shared_ptr<const List> none = std::make_shared<const List>();
        return none;
    }
    std::shared_ptr<const List> names_;
};

// A domain's properties, mailbox and synonym lists, and the web permission
// values (Load reads all but the permissions; LoadPermissions reads one set).
// Numbers are 32-bit as stored; lifetimes and limits are read as signed.
// Each of the two remembers the local hive's change token it read under: a
// read again under an equal token (nothing in the hive changed since) would
// answer the same, so it keeps what it holds.
struct CDomainSnapshot {
    std::string Name;
    DWORD LocalFailuresToPostmaster = 0, QuotaDefaultLimit = 0, QuotaDefaultTrigger = 0,
          QuotaMsgSize = 0, QuotaNoMsgs = 0, QuotaTotSize = 0, QuotaLastChecked = 0,
          DomainDefaultMsgLife = 0, DomainDefaultMbxLife = 0, MaxNbMailboxes = 0, MaxNbRosters = 0;
    // Permission slots, named by their domain value.
    DWORD AllowNewDomainUser = 0, AllowSetSynonyms = 0, AllowSetDomainIP = 0,
          AllowSetDefaultQuotas = 0, AllowSetDefaultWarning = 0, AllowSetMsgLifeTime = 0,
          AllowSetMbxLifeTime = 0, AllowSetMaxMailboxes = 0, AllowSetMaxRosters = 0,
          DomUsrSetFullName = 0, DomUsrSetPass = 0, DomUsrSetQuotaL = 0, DomUsrSetQuotaW = 0,
          DomUsrSetMsgLife = 0, DomUsrSetMbxLife = 0, DomUsrSetForward = 0, DomUsrSetAutoReply = 0,
          NoPrivUsrSetFullName = 0, NoPrivUsrSetPass = 0, NoPrivUsrSetForward = 0,
          NoPrivUsrSetAutoReply = 0;
    std::string PostMaster, IpAddress, RegKeyName, DomainName, DomainName2, PluginEnabled;
    SharedNames Mailboxes; // shared with the other sessions' reads under the same token
    std::vector<std::string> Synonyms;

    enum class PermissionSet { Administrator, User };

    // Name := name; false (nothing else changed) when the domain cannot be
    // opened. Names are read whole.
    bool Load(ServerHandle* server, const std::string& name);
    // The slots of one set, from the domain or, under UseSvrRemoteSecurity,
    // from the server; unchanged when the domain cannot be opened.
    void LoadPermissions(const std::string& name, ServerHandle* server, PermissionSet set);

    // What a read was of, and the token it was made under.
    struct ReadMark {
        bool Kept = false;
        MvRegChangeToken Token{};
        std::string Name;
        PermissionSet Set = PermissionSet::Administrator;
    };
    ReadMark LoadedUnder, PermissionsUnder;
};

class CMailboxAdminSession : public webframe::CWebSession {
  public:
    // What the log-on admitted the account by; a later change ends the
    // session (StandingHolds).
    mvstanding::AccountStanding Standing;
    mvstanding::StandingConfirmed StandingConfirmed;
    std::vector<std::string> OfferedMailboxFields;
    CMailboxSnapshot MailboxSnapshot;
    std::vector<std::string> OfferedDomainFields;
    CDomainSnapshot DomainSnapshot;
    std::vector<std::string> OfferedServerFields;
    CServerSnapshot ServerSnapshot;
};

class CMailboxAdminExtension {
  public:
    // Opens the local server and starts the managers; nullptr with the
    // last error when any of it fails.
    static std::unique_ptr<CMailboxAdminExtension>
    Start(webframe::CWebSessionTable::Clock clock = webframe::CWebSessionTable::MonotonicSeconds);
    ~CMailboxAdminExtension();
    CMailboxAdminExtension(const CMailboxAdminExtension&) = delete;
    CMailboxAdminExtension& operator=(const CMailboxAdminExtension&) = delete;

    DWORD HandleRequest(WebExtensionControlBlock* block);

    ServerHandle* Server() const { return server_; }
    webframe::WebSite& Site() { return *site_; }

  private:
    CMailboxAdminExtension() = default;

    ServerHandle* server_ = nullptr;
    bool domainsStarted_ = false;
    bool mailboxesStarted_ = false;
    std::unique_ptr<webframe::WebSite> site_;
};

// The running extension (set while one is started; tests set their own).
CMailboxAdminExtension& Extension();
void SetExtension(CMailboxAdminExtension* extension);
// The running extension's site.
inline webframe::WebSite& Site() {
    return Extension().Site();
}

// The command table.
std::span<const webframe::WebCommand> Commands();
// Every command's last step: the session goes back to the table, the page out.
DWORD FinishRequest(webframe::WebRequest& request, std::unique_ptr<CMailboxAdminSession> session);
// The Report page (function plain text, log markup), then FinishRequest.
DWORD FinishWithReport(webframe::WebRequest& request, std::unique_ptr<CMailboxAdminSession> session,
                       const char* function, const std::string& log);
// The Confirm page (action markup; its OK posts the session's CsrfToken to
// okUrl, which names the command and its values), then FinishRequest.
DWORD FinishWithConfirm(webframe::WebRequest& request,
                        std::unique_ptr<CMailboxAdminSession> session, const std::string& action,
                        const std::string& okUrl, const std::string& cancelUrl);
// Takes a command's session (args[0]) out of the table and, for a command
// that changes something, checks its CsrfToken; nullptr once the page that
// refused has been written (the session back in the table; the caller sends
// the page).
std::unique_ptr<CMailboxAdminSession>
TakeCommandSession(webframe::WebRequest& request, const webframe::WebArgs& args, bool changes);
// TakeCommandSession, then DomainGate for domain: the session when both
// pass; else nullptr with *reply what the command answers (the page that
// refused sent, the session back in the table).
std::unique_ptr<CMailboxAdminSession>
TakeGatedSession(webframe::WebRequest& request, const webframe::WebArgs& args, bool changes,
                 const std::string& domain, const std::string& firstRefusal,
                 const std::string& secondRefusal, DWORD* reply);
// The error page whose link leads back to the session's Domain page.
DWORD ErrorToDomainPage(webframe::WebRequest& request,
                        std::unique_ptr<CMailboxAdminSession> session, const std::string& message,
                        const std::string& returnTo);

// Log-on (logon.cpp). CheckLogin checks the name typed (session.UserAddress),
// resolved by ResolveLogonName, with password and fills UserAddress,
// UserMailbox, UserDomain, Account and Privilege (above 2 taken as 2); false
// with the message (markup) to show. The second form resolves it itself.
bool CheckLogin(ServerHandle* server, webframe::CWebSession& session,
                const webframe::LogonName& name, const std::string& password, std::string& message);
bool CheckLogin(ServerHandle* server, webframe::CWebSession& session, const std::string& password,
                std::string& message);
// Reads what the session's account stands on now; false when its mailbox
// does not open.
bool ReadAccountStanding(ServerHandle* server, const CMailboxAdminSession& session,
                         mvstanding::AccountStanding& standing, bool& inHive);
// Whether a session taken out may go on: its account's standing unchanged
// since log-on (read again only when the hive changed, or every time for a
// store outside the hive).
bool StandingHolds(ServerHandle* server, CMailboxAdminSession& session);
DWORD Login(webframe::WebRequest& request, const webframe::WebArgs& args);
DWORD Authenticate(webframe::WebRequest& request, const webframe::WebArgs& args);
DWORD LogOff(webframe::WebRequest& request, const webframe::WebArgs& args);

// The Server page (server_page.cpp).
DWORD EditServer(webframe::WebRequest& request, const webframe::WebArgs& args);
// Builds and renders the Server page for a session taken out of the table,
// and returns the session to it.
DWORD ShowServerPage(webframe::WebRequest& request, std::unique_ptr<CMailboxAdminSession> session);
// Creates each domain of the comma list and renders the Report page; the
// session goes back to the table.
DWORD CreateDomainsWithReport(webframe::WebRequest& request,
                              std::unique_ptr<CMailboxAdminSession> session,
                              const std::string& domains);

// Domains (domain_page.cpp, domain_commands.cpp).
DWORD DomainFunction(webframe::WebRequest& request, const webframe::WebArgs& args);
DWORD SynonymFunction(webframe::WebRequest& request, const webframe::WebArgs& args);
DWORD EditDomain(webframe::WebRequest& request, const webframe::WebArgs& args);
DWORD ChangeDomainProperties(webframe::WebRequest& request, const webframe::WebArgs& args);
DWORD DeleteDomains(webframe::WebRequest& request, const webframe::WebArgs& args);
DWORD DeleteSynonymDomains(webframe::WebRequest& request, const webframe::WebArgs& args);
// The Domain page of the session's CurrentDomain (the UserDomain when none)
// for a session taken out of the table, which goes back to it.
DWORD ShowDomainPage(webframe::WebRequest& request, std::unique_ptr<CMailboxAdminSession> session);

// The Domain page's mailbox forms (mailbox_commands.cpp).
DWORD MailboxFunction(webframe::WebRequest& request, const webframe::WebArgs& args);
DWORD CreateMailbox(webframe::WebRequest& request, const webframe::WebArgs& args);
DWORD DeleteMailboxes(webframe::WebRequest& request, const webframe::WebArgs& args);
// The Mailbox page (mailbox_page.cpp) and its form (mailbox_form.cpp).
DWORD EditMailbox(webframe::WebRequest& request, const webframe::WebArgs& args);
DWORD ChangeMailboxProperties(webframe::WebRequest& request, const webframe::WebArgs& args);
// Sets a mailbox property and appends its report line (markup); value is
// the text, the DWORD, or the std::vector<std::string> of a multi-string.
void ReportMailboxPropertyChange(MailboxHandle* mailbox, std::string& report, const char* name,
                                 const void* value, DWORD type);
// The Mailbox page of the session's CurrentMailbox (the UserAddress when
// none) for a session taken out of the table, which goes back to it.
DWORD ShowMailboxPage(webframe::WebRequest& request, std::unique_ptr<CMailboxAdminSession> session);

// Whether two names open the same domain (synonyms and masks resolved).
bool SameDomain(ServerHandle* server, const std::string& a, const std::string& b);
// A comma list cut into its names: not trimmed, a leading ',' gives an empty
// first name, a trailing ',' adds nothing.
std::vector<std::string> SplitList(const std::string& text);
// OpenDomain for a command; on failure the Error page is written and the
// CurrentDomain cleared (the caller returns the session).
DomainHandle* OpenSessionDomain(webframe::WebRequest& request, CMailboxAdminSession& session,
                                const std::string& name);
// The domain commands' gate against the posted domain: privilege 0 never
// passes, privilege 1 only for its own domain (firstRefusal, secondRefusal);
// the domain must open. On success the CurrentDomain is the domain; on
// failure the Error page is written.
bool DomainGate(webframe::WebRequest& request, CMailboxAdminSession& session,
                const std::string& domain, const std::string& firstRefusal,
                const std::string& secondRefusal);
// Sets a domain property and appends its report line (markup).
void ReportDomainPropertyChange(DomainHandle* domain, std::string& report, const char* name,
                                const void* value, DWORD type);

// A session taken out of the table as what it is.
std::unique_ptr<CMailboxAdminSession> AsAdminSession(std::unique_ptr<webframe::CWebSession> s);

} // namespace webkeeper

#endif
