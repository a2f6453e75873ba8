// The extension object: start-up, the command table and request dispatch.
#include "web/webkeeper/webkeeper.h"

#include <clocale>

#include "platform/boundary.h"
#include "web/frame/generic_pages.h"
#include "web/frame/page.h"

namespace webkeeper {

namespace {

// Starts and stops the extension, matches requests to commands, and carries sessions through them.
// Start opens the server, starts both managers and builds the site; HandleRequest dispatches
// through kCommands. A command takes its session out of the table, owns it while it works, and
// gives it back through FinishRequest or a helper that ends there. The pointer set by SetExtension
// is shared by all of them, so it must be set before anything calls Extension().
CMailboxAdminExtension* running = nullptr;

// Handlers read their arguments by position, so the order within a row is part of the handler's
// contract: TakeCommandSession expects UniqueId at args[0], and Authenticate the address at 0 and
// the password at 1.
const webframe::WebCommand kCommands[] = {
    {"Login", Login, {}},
    {"Authenticate", Authenticate, {{"Email", nullptr}, {"Password", nullptr}}},
    {"MailboxFunction",
     MailboxFunction,
     {{"UniqueId", nullptr}, {"Domain", nullptr}, {"Mailboxes", ""}, {"Function", nullptr}}},
    {"CreateMailbox",
     CreateMailbox,
     {{"UniqueId", nullptr},
      {"Domain", nullptr},
      {"Name", nullptr},
      {"MailboxTypeDescription", nullptr}}},
    {"EditMailbox", EditMailbox, {{"UniqueId", nullptr}}},
    {"ChangeMailboxProperties",
     ChangeMailboxProperties,
     {{"UniqueId", nullptr},
      {"MailboxAddress", nullptr},
      {"FullName", ""},
      {"Privilege", "None"},
      {"QuotaLimit", "0"},
      {"QuotaTrigger", "0"},
      {"PasswordAuthType", "None"},
      {"PasswordOld", ""},
      {"Password", ""},
      {"PasswordConfirm", ""},
      {"PasswordEmpty", ""},
      {"DontDeliver", ""},
      {"ForwardTo", ""},
      {"CMDLine", ""},
      {"EnableAutoReply", ""},
      {"Trusted", ""},
      {"ReplyOnce", ""},
      {"EchoMessage", ""},
      {"NoReplyTo", ""},
      {"ReplyFrom", ""},
      {"Message", ""},
      {"AccessKeys", ""},
      {"MessageLife", ""},
      {"MailboxLife", ""},
      {"ReplyOnlyIfToMe", ""}}},
    {"DeleteMailboxes",
     DeleteMailboxes,
     {{"UniqueId", nullptr}, {"Domain", nullptr}, {"Mailboxes", ""}}},
    {"DomainFunction",
     DomainFunction,
     {{"UniqueId", nullptr}, {"Domains", ""}, {"Function", nullptr}}},
    {"SynonymFunction",
     SynonymFunction,
     {{"UniqueId", nullptr},
      {"Domain", nullptr},
      {"Function", nullptr},
      {"NewSynonyms", ""},
      {"CurrentSynonyms", ""}}},
    {"EditDomain", EditDomain, {{"UniqueId", nullptr}}},
    {"ChangeDomainProperties",
     ChangeDomainProperties,
     {{"UniqueId", nullptr},
      {"Domain", nullptr},
      {"DomainIp", ""},
      {"LocalFailuresToPostmaster", ""},
      {"QuotaDefaultLimit", "0"},
      {"QuotaDefaultTrigger", "0"},
      {"DomainDefaultMsgLife", "0"},
      {"DomainDefaultMbxLife", "0"},
      {"MaxNbMailboxes", "0"},
      {"MaxNbRosters", "0"}}},
    {"DeleteDomains", DeleteDomains, {{"UniqueId", nullptr}, {"Domains", ""}}},
    {"DeleteSynonymDomains",
     DeleteSynonymDomains,
     {{"UniqueId", nullptr}, {"Domain", nullptr}, {"SynonymDomains", ""}}},
    {"EditServer", EditServer, {{"UniqueId", nullptr}}},
    {"LogOff", LogOff, {{"UniqueId", nullptr}}},
};

// Gives "" when the domain or the property cannot be read. Otherwise the result ends in a slash,
// so "/srv/pages" becomes "/srv/pages/".
std::string templateFolder(ServerHandle* server) {
    DomainHandle* domain = OpenDomain(server, "");
    if (domain == nullptr)
        return "";
    char folder[4096] = "";
    DWORD size = sizeof folder;
    DWORD type = 0;
    // A failed call or a value of another type may have left bytes in the buffer, so it is emptied
    // rather than used.
    if (!GetDomainProperty(domain, "MailInBoxDir", folder, &size, &type) || type != REG_SZ)
        folder[0] = '\0';
    // A value that fills the whole buffer might lack its terminator, and the copy into text below
    // depends on one.
    folder[sizeof folder - 1] = '\0';
    CloseDomain(domain);
    std::string text = folder;
    if (!text.empty() && text.back() != '/')
        text += '/';
    return text;
}

} // namespace

CMailboxAdminExtension& Extension() {
    return *running;
}

// The session goes back before the reply is sent, so the browser's next request can find it.
// Anything that needs the session must be done before this call.
DWORD FinishRequest(webframe::WebRequest& request, std::unique_ptr<CMailboxAdminSession> session) {
    Extension().Site().Sessions().AddSession(std::move(session));
    return request.send();
}

DWORD FinishWithReport(webframe::WebRequest& request, std::unique_ptr<CMailboxAdminSession> session,
                       const char* function, const std::string& log) {
    webframe::WebSite& site = Extension().Site();
    {
        // The page is built on *session, so the inner block ends its life before the session is
        // moved away.
        webframe::CReportPage page(site, *session, function, log);
        webframe::RenderTemplate(page, request, site.TemplateFolder(), "Report.htm");
    }
    return FinishRequest(request, std::move(session));
}

DWORD FinishWithConfirm(webframe::WebRequest& request,
                        std::unique_ptr<CMailboxAdminSession> session, const std::string& action,
                        const std::string& okUrl, const std::string& cancelUrl) {
    {
        webframe::CConfirmPage page(action, okUrl, webframe::WebSite::TokenField(*session),
                                    cancelUrl);
        webframe::RenderTemplate(page, request, Extension().Site().TemplateFolder(), "Confirm.htm");
    }
    return FinishRequest(request, std::move(session));
}

// Null means either that no session was found or that a changing command failed the token check.
// The caller then only sends the request.
std::unique_ptr<CMailboxAdminSession>
TakeCommandSession(webframe::WebRequest& request, const webframe::WebArgs& args, bool changes) {
    webframe::WebSite& site = Extension().Site();
    std::unique_ptr<CMailboxAdminSession> session =
        AsAdminSession(site.LookUpSession(request, args[0]));
    // The session itself is valid, so it returns to the table; a request refused for its token
    // does not log the user off.
    if (session && changes && !site.CheckCsrfToken(request, *session, args)) {
        site.Sessions().AddSession(std::move(session));
        return nullptr;
    }
    return session;
}

// When this returns null, *reply holds the finished result and the caller must return it at once.
// On success *reply is not written.
std::unique_ptr<CMailboxAdminSession>
TakeGatedSession(webframe::WebRequest& request, const webframe::WebArgs& args, bool changes,
                 const std::string& domain, const std::string& firstRefusal,
                 const std::string& secondRefusal, DWORD* reply) {
    std::unique_ptr<CMailboxAdminSession> session = TakeCommandSession(request, args, changes);
    if (!session) {
        *reply = request.send();
        return nullptr;
    }
    // Here a live session exists, so the refusal goes out through FinishRequest, which puts it
    // back; the branch above has none to return.
    if (!DomainGate(request, *session, domain, firstRefusal, secondRefusal)) {
        *reply = FinishRequest(request, std::move(session));
        return nullptr;
    }
    return session;
}

DWORD ErrorToDomainPage(webframe::WebRequest& request,
                        std::unique_ptr<CMailboxAdminSession> session, const std::string& message,
                        const std::string& returnTo) {
    webframe::WebSite& site = Extension().Site();
    // The link is built from *session, so this has to come before the session is moved into
    // FinishRequest.
    site.WriteError(request, message, returnTo, site.CommandUrl("EditDomain", *session));
    return FinishRequest(request, std::move(session));
}

// Stores the pointer without taking ownership; the extension must stay alive for as long as
// commands can run.
void SetExtension(CMailboxAdminExtension* extension) {
    running = extension;
}

std::span<const webframe::WebCommand> Commands() {
    return kCommands;
}

std::unique_ptr<CMailboxAdminExtension>
CMailboxAdminExtension::Start(webframe::CWebSessionTable::Clock clock) {
    // Owned from the first line, so each early return below runs the destructor, which undoes just
    // the steps that succeeded.
    std::unique_ptr<CMailboxAdminExtension> e(new CMailboxAdminExtension);
    e->server_ = OpenMailServer(nullptr);
    if (e->server_ == nullptr)
        return nullptr;
    ManagerInitBlock domains{MANAGER_INIT_BLOCK_SIZE, MANAGER_INTERFACE_VERSION, 0, 0, nullptr};
    if (!InitDomainManager(&domains))
        return nullptr;
    // Set before the version check, so that a mismatch still ends the manager that has just
    // started.
    e->domainsStarted_ = true;
    if (domains.Version != MANAGER_INTERFACE_VERSION) {
        // The init call itself succeeded, so the reason for the refusal has to be set by hand.
        SetLastError(ERROR_REVISION_MISMATCH);
        return nullptr;
    }
    ManagerInitBlock mailboxes{MANAGER_INIT_BLOCK_SIZE, MANAGER_INTERFACE_VERSION, 0, 0, nullptr};
    if (!InitMailboxManager(&mailboxes))
        return nullptr;
    e->mailboxesStarted_ = true;
    if (mailboxes.Version != MANAGER_INTERFACE_VERSION) {
        SetLastError(ERROR_REVISION_MISMATCH);
        return nullptr;
    }
    // Dates on the pages follow the machine's regional settings; the locale
    // is the process's, so it is set once here, not per session.
    setlocale(LC_TIME, "");
    e->site_ = std::make_unique<webframe::WebSite>("Webkeeper", templateFolder(e->server_),
                                                   std::move(clock));
    // Every request is judged by the account as it stands now.
    ServerHandle* server = e->server_;
    // The check captures the server handle by value, so that handle must stay open while sessions
    // can still be looked up.
    e->site_->SetSessionCheck([server](webframe::CWebSession& session) {
        return StandingHolds(server, static_cast<CMailboxAdminSession&>(session));
    });
    return e;
}

// Undoes Start in reverse order: sessions first, the server handle last, because the session check
// uses it. The tests let it run on an extension that started only in part.
CMailboxAdminExtension::~CMailboxAdminExtension() {
    if (site_)
        site_->Sessions().DeleteAllSessions();
    if (mailboxesStarted_)
        TermMailboxManager();
    if (domainsStarted_)
        TermDomainManager();
    if (server_ != nullptr)
        CloseMailServer(server_);
}

// The request wrapper lives on the stack, so handlers must not keep a reference to it past their
// return.
DWORD CMailboxAdminExtension::HandleRequest(WebExtensionControlBlock* block) {
    webframe::WebRequest request(block);
    return webframe::DispatchRequest(kCommands, request);
}

// The cast is unchecked and relies on the table holding only CMailboxAdminSession objects, the
// kind Authenticate registers. A null session stays null.
std::unique_ptr<CMailboxAdminSession> AsAdminSession(std::unique_ptr<webframe::CWebSession> s) {
    return std::unique_ptr<CMailboxAdminSession>(static_cast<CMailboxAdminSession*>(s.release()));
}

} // namespace webkeeper
