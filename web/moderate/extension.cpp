// The extension object: start-up, the command table, templates, the Error
// page and the session look-up.
#include <cstring>

#include "cofferhub.h"
#include "realmhub.h"
#include "rosterhub.h"
#include "web/frame/escape.h"
#include "web/moderate/moderate.h"

namespace moderate {

namespace {

// Set by SetExtension and not owned here. Extension() dereferences it unchecked, so it must be set
// before the first command runs and stay valid until the last one ends.
CModerationExtension* running = nullptr;

// Ends with a null entry, so it needs no separate count. The file names given to Render in the
// handlers appear here.
const char* const kTemplateNames[] = {"Error.htm",   "Login.htm",  "LogOff.htm",
                                      "Pending.htm", "Review.htm", nullptr};

// Handlers read their arguments by position, so the order of the fields is part of the contract:
// in Mod3 args[2] is Accept and args[4] is RejectTo. A field put in the middle shifts the indexes
// after it.
const webframe::WebCommand kCommands[] = {
    {"Login", Login, {}},
    {"Mod1", Mod1, {{"Email", nullptr}, {"Password", nullptr}, {"Roster", nullptr}}},
    {"ReStart", ReStart, {{"UniqueId", nullptr}}},
    {"Mod2", Mod2, {{"UniqueId", nullptr}, {"FileName", nullptr}}},
    {"Mod3",
     Mod3,
     {{"UniqueId", nullptr},
      {"FileName", nullptr},
      {"Accept", "Defer"},
      {"RejectReason", "No reason specified"},
      {"RejectTo", ""}}},
    {"LogOff", LogOff, {{"UniqueId", nullptr}}},
};

// message_ goes into the built-in page as markup, which lets DefaultDomain's text carry a line
// break tag. A caller that passes text from outside must escape it first.
class CModerationErrorPage : public webframe::CWebPage {
  public:
    CModerationErrorPage(std::string message, std::string returnTo, std::string returnUrl)
        : message_(std::move(message)), returnTo_(std::move(returnTo)),
          returnUrl_(std::move(returnUrl)) {}
    std::string GetValue(std::string_view name, webframe::TemplateFile*) override {
        if (name == "ErrorMessage")
            return message_;
        if (name == "ReturnTo")
            return returnTo_;
        // Callers pass a plain URL; it is made fit for an attribute here. The built-in page asks
        // for it through GetValue and so gets the same form.
        if (name == "ReturnURL")
            return webframe::UrlAttribute(returnUrl_);
        return "";
    }
    void WriteDefaultPage(webframe::WebRequest& request) override {
        request.write("<HTML>\n<HEAD><TITLE>Mail list moderation process - "
                      "Error!</TITLE></HEAD>\n<BODY BGCOLOR=\"#C0C0C0\">\n<CENTER>\n"
                      "<TABLE BORDER=1 WIDTH=\"75%\" CELLPADDING=4>\n<TR><TH><FONT "
                      "SIZE=\"+2\">Error!</FONT></TH></TR>\n<TR><TD>" +
                      message_ + "\n</TD></TR>\n<TR><TD>Go back to :- <A HREF=\"" +
                      GetValue("ReturnURL", nullptr) + "\">" + returnTo_ +
                      "</A></TD></TR>\n</TABLE>\n</CENTER>\n</BODY>\n</HTML>\n");
    }

  private:
    std::string message_, returnTo_, returnUrl_;
};

// The server property MailSpoolDir, read whole; "" when it cannot be read.
std::string spoolFolder(ServerHandle* server) {
    std::vector<char> buffer(261, '\0');
    // The value may grow between two calls, so the read is retried with a larger buffer, but four
    // times at most.
    for (int attempt = 0; attempt < 4; ++attempt) {
        DWORD size = static_cast<DWORD>(buffer.size());
        DWORD type = 0;
        if (GetMailServerProperty(server, nullptr, "MailSpoolDir", buffer.data(), &size, &type)) {
            std::string text(buffer.data(), strnlen(buffer.data(), buffer.size()));
            // "/data/spool//" becomes "/data/spool", so that "/lists" and "/incoming" can be
            // appended; a lone "/" is kept.
            while (text.size() > 1 && text.back() == '/')
                text.pop_back();
            return text;
        }
        // A retry makes sense only if the server asks for more than it was given; otherwise the
        // loop would repeat the same call. With 261 bytes offered and 300 reported, the next
        // buffer has 301.
        if (GetLastError() != ERROR_MORE_DATA || size <= buffer.size())
            return "";
        buffer.assign(size + 1, '\0');
    }
    return "";
}

} // namespace

const webframe::TemplateStyle kModerationTemplates{"<!--Moderation#", kTemplateNames};

CModerationExtension& Extension() {
    return *running;
}
void SetExtension(CModerationExtension* extension) {
    running = extension;
}

std::span<const webframe::WebCommand> Commands() {
    return kCommands;
}

// Returns null on failure with the cause in GetLastError(). The half-built object is then
// destroyed, and its destructor undoes just the parts whose flags or handles are set.
std::unique_ptr<CModerationExtension>
CModerationExtension::Start(webframe::CWebSessionTable::Clock clock) {
    std::unique_ptr<CModerationExtension> e(new CModerationExtension);
    e->server_ = OpenMailServer(nullptr);
    if (e->server_ == nullptr)
        return nullptr;
    auto start = [](BOOL (*init)(ManagerInitBlock*), bool& started) {
        ManagerInitBlock block{MANAGER_INIT_BLOCK_SIZE, MANAGER_INTERFACE_VERSION, 0, 0, nullptr};
        if (!init(&block))
            return false;
        // Set before the version is compared: a manager that started with the wrong version still
        // has to be terminated by the destructor.
        started = true;
        if (block.Version != MANAGER_INTERFACE_VERSION) {
            SetLastError(ERROR_REVISION_MISMATCH);
            return false;
        }
        return true;
    };
    // The chain stops at the first failure, so later managers are not started and their flags stay
    // false.
    if (!start(InitDomainManager, e->domainsStarted_) ||
        !start(InitMailingListManager, e->listsStarted_) ||
        !start(InitMailboxManager, e->mailboxesStarted_))
        return nullptr;
    std::string spool = spoolFolder(e->server_);
    if (spool.empty()) {
        // A property that is stored but empty also gives "", possibly with no error set. The
        // caller still needs a cause to report.
        if (GetLastError() == 0)
            SetLastError(ERROR_PATH_NOT_FOUND);
        return nullptr;
    }
    e->templateFolder_ = spool + "/lists";
    e->incomingFolder_ = spool + "/incoming";
    // The site gets its folder with a trailing slash, while templateFolder_ is kept without one
    // and Render adds it.
    e->site_ =
        std::make_unique<webframe::WebSite>("Moderate", e->templateFolder_ + "/", std::move(clock));
    return e;
}

// Undoes Start in reverse: sessions go while the managers still run, the managers end in the
// opposite order of their start, and the server handle is closed last. site_ is null when Start
// failed early.
CModerationExtension::~CModerationExtension() {
    if (site_)
        site_->Sessions().DeleteAllSessions();
    if (mailboxesStarted_)
        TermMailboxManager();
    if (listsStarted_)
        TermMailingListManager();
    if (domainsStarted_)
        TermDomainManager();
    if (server_ != nullptr)
        CloseMailServer(server_);
}

DWORD CModerationExtension::HandleRequest(WebExtensionControlBlock* block) {
    webframe::WebRequest request(block);
    return webframe::DispatchRequest(kCommands, request);
}

void CModerationExtension::Render(webframe::CWebPage& page, webframe::WebRequest& request,
                                  const std::string& listDirectory, const char* fileName) {
    // The list's own folder goes ahead of the shared one. Pages shown without a session, such as
    // the login page, pass an empty directory and get the shared folder alone.
    std::vector<std::string> folders;
    if (!listDirectory.empty())
        folders.push_back(listDirectory + "/");
    folders.push_back(templateFolder_ + "/");
    webframe::RenderTemplate(page, request, folders, fileName, kModerationTemplates);
}

void CModerationExtension::WriteError(webframe::WebRequest& request,
                                      const std::string& listDirectory, const std::string& message,
                                      const std::string& returnTo, const std::string& returnUrl) {
    CModerationErrorPage page(message, returnTo, returnUrl);
    Render(page, request, listDirectory, "Error.htm");
}

// Takes the session out of the table and hands it to the caller, who must put it back with
// AddSession to keep it alive. On null the error page is already written and the caller has just
// to send it.
std::unique_ptr<CModerationSession>
CModerationExtension::LookUpSession(webframe::WebRequest& request, const std::string& id) {
    // Comes first because the error page below links back through the script name.
    site_->SetScriptName(request);
    bool busy = false;
    // busy tells a session in use by another request from one that is gone; the two get different
    // messages.
    std::unique_ptr<webframe::CWebSession> taken =
        site_->Sessions().TakeSession(id, site_->CookieSecret(request), &busy);
    // Only moderation sessions are ever stored in this table.
    std::unique_ptr<CModerationSession> session(static_cast<CModerationSession*>(taken.release()));
    // A moderator taken off the list, or whose password changed, is done.
    if (session && !StandingHolds(server_, *session))
        session.reset();
    if (!session) {
        WriteError(request, "",
                   busy ? "Another request of your session is still being served.  Please try "
                          "again."
                        : "Your session has expired.  Please re-logon",
                   "Login page", webframe::UrlPart(site_->ScriptName()));
        return nullptr;
    }
    return session;
}

bool DefaultDomain(ServerHandle* server, std::string& domain, std::string& message) {
    // On failure domain is left as it was and message holds ready markup for the error page.
    char name[257] = "";
    if (!GetDefaultDomainName(server, name, sizeof name)) {
        message = "The default domain could not be accessed.<BR>\n" +
                  webframe::ErrorExplanation(GetLastError());
        return false;
    }
    domain = name;
    return true;
}

} // namespace moderate
