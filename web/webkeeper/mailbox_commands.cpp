// The Domain page's mailbox forms: MailboxFunction, CreateMailbox and
// DeleteMailboxes, with the deletion's Confirm step.
//
// Each checks the posted domain through DomainGate (privilege 1 only its own
// domain), a store type against the domain's PluginEnabled read fresh, and
// each mailbox to delete against the session's privilege; creating and
// deleting need the session's CsrfToken. "Edit" leads to the Mailbox page.
#include <algorithm>
#include <memory>
#include <string>

#include "web/frame/command_table.h"
#include "web/frame/escape.h"
#include "web/frame/generic_pages.h"
#include "web/frame/page.h"
#include "web/webkeeper/webkeeper.h"

namespace webkeeper {

namespace {

using webframe::ErrorExplanation;
using webframe::HtmlEscape;
using webframe::NamesEqual;
using webframe::UrlPart;

using Session = std::unique_ptr<CMailboxAdminSession>;

struct MailboxClose {
    void operator()(MailboxHandle* mailbox) const { CloseMailbox(mailbox); }
};

webframe::WebSite& site() {
    return Extension().Site();
}

DWORD report(webframe::WebRequest& request, Session session, const char* function,
             const std::string& log) {
    {
        webframe::CReportPage page(site(), *session, function, log);
        webframe::RenderTemplate(page, request, site().TemplateFolder(), "Report.htm");
    }
    return FinishRequest(request, std::move(session));
}

std::string currentDomainText(const char* prefix, const CMailboxAdminSession& session,
                              const char* suffix) {
    return prefix + HtmlEscape(session.CurrentDomain) + suffix;
}

Session takeSession(webframe::WebRequest& request, const webframe::WebArgs& args, bool changes) {
    Session session = AsAdminSession(site().LookUpSession(request, args[0]));
    if (session && changes && !site().CheckCsrfToken(request, *session, args)) {
        site().Sessions().AddSession(std::move(session));
        return nullptr;
    }
    return session;
}

// A mailbox's Privilege read now (above 2 taken as 2); 0 when unreadable.
DWORD mailboxPrivilege(const std::string& name, const std::string& domain) {
    std::unique_ptr<MailboxHandle, MailboxClose> mailbox(
        OpenMailbox(Extension().Server(), name.c_str(), domain.c_str()));
    DWORD privilege = 0;
    DWORD size = sizeof privilege;
    if (!mailbox || !GetMailboxProperty(mailbox.get(), "Privilege", &privilege, &size, nullptr))
        return 0;
    return std::min<DWORD>(privilege, webframe::kPrivilegeServer);
}

struct PluginChoice {
    bool found = false;
    MailboxPluginInfo info{};
};

// The loaded plug-in whose display name is description (case-sensitive).
PluginChoice findPlugin(const std::string& description) {
    PluginChoice choice;
    MailboxPluginEnumeration* e = StartMailboxPluginEnumeration(Extension().Server());
    if (e == nullptr)
        return choice;
    MailboxPluginInfo info{};
    info.Size = sizeof info;
    while (FindNextMailboxPlugin(e, &info)) {
        char display[64] = "";
        if (!GetMailboxPluginString(info.Module, info.NameStringId, display, sizeof display) &&
            GetLastError() != ERROR_MORE_DATA)
            display[0] = '\0';
        display[sizeof display - 1] = '\0';
        if (description == display) {
            choice.found = true;
            choice.info = info;
            break;
        }
    }
    CloseMailboxPluginEnumeration(e);
    return choice;
}

} // namespace

DWORD MailboxFunction(webframe::WebRequest& request, const webframe::WebArgs& args) {
    const std::string& domain = args[1];
    const std::string& mailboxes = args[2];
    const std::string& function = args[3];
    Session session = takeSession(request, args, false);
    if (!session)
        return request.send();
    if (!DomainGate(request, *session, domain,
                    "Your privilege level does not allow you to manage mailboxes other than your "
                    "own.",
                    "Your privilege level only allows you to open your own domain."))
        return FinishRequest(request, std::move(session));
    if (NamesEqual(function, "Delete")) {
        if (mailboxes.empty())
            return ErrorToDomainPage(request, std::move(session),
                                     "You must supply a mailbox name to delete.",
                                     currentDomainText("Edit domain: '", *session, "'"));
        std::string action = "Are you sure that you would like to delete the following "
                             "Mailboxes:<BR>\n";
        for (const std::string& name : SplitList(mailboxes))
            action += HtmlEscape(name) + "<BR>";
        std::string ok = site().CommandUrl("DeleteMailboxes", *session) + "&" +
                         UrlPart(session->CurrentDomain) + "&" + UrlPart(mailboxes) +
                         webframe::WebSite::CsrfUrlPart(*session);
        std::string cancel = site().CommandUrl("EditDomain", *session);
        {
            webframe::CConfirmPage page(action, ok, cancel);
            webframe::RenderTemplate(page, request, site().TemplateFolder(), "Confirm.htm");
        }
        return FinishRequest(request, std::move(session));
    }
    if (NamesEqual(function, "Edit")) {
        if (mailboxes.empty())
            return ErrorToDomainPage(request, std::move(session),
                                     "You must supply a mailbox name to edit.",
                                     currentDomainText("Edit domain: '", *session, "'"));
        size_t comma = mailboxes.find(',');
        if (comma != std::string::npos) {
            std::string first = mailboxes.substr(0, comma);
            std::string back = UrlPart(site().ScriptName()) + "?MailboxFunction&" +
                               UrlPart(session->Id) + "&" + UrlPart(domain) + "&" + UrlPart(first) +
                               "&Edit";
            site().WriteError(request, "Only one mailbox may be edited at a time.",
                              "Edit mailbox '" + HtmlEscape(first + "@" + domain) + "'.", back);
            return FinishRequest(request, std::move(session));
        }
        session->CurrentMailbox = mailboxes + "@" + domain;
        return ShowMailboxPage(request, std::move(session));
    }
    return ErrorToDomainPage(request, std::move(session), "The function could not be understood,",
                             currentDomainText("Edit Domain '", *session, "'"));
}

DWORD CreateMailbox(webframe::WebRequest& request, const webframe::WebArgs& args) {
    const std::string& domain = args[1];
    const std::string& name = args[2];
    Session session = takeSession(request, args, true);
    if (!session)
        return request.send();
    if (!DomainGate(request, *session, domain,
                    "Your privilege level does not allow you to create mailboxes.",
                    "Your privilege level only allows you to open your own domain."))
        return FinishRequest(request, std::move(session));
    std::string returnTo = currentDomainText("Edit domain '", *session, "'");
    PluginChoice plugin = findPlugin(args[3]);
    if (!plugin.found)
        return ErrorToDomainPage(request, std::move(session),
                                 "The type of the mailbox could not be understood.", returnTo);
    if (!plugin.info.CanCreate)
        return ErrorToDomainPage(request, std::move(session),
                                 "Mailboxes of that type can not be created.", returnTo);
    // The Domain page offers a domain administrator only these types.
    if (session->Privilege < webframe::kPrivilegeServer) {
        CDomainSnapshot permissions;
        permissions.LoadPermissions(domain, Extension().Server(),
                                    CDomainSnapshot::PermissionSet::Administrator);
        if (permissions.PluginEnabled.find(std::to_string(plugin.info.PluginNumber)) ==
            std::string::npos)
            return ErrorToDomainPage(request, std::move(session),
                                     "The Security setting for the domain does not allow you to "
                                     "create mailboxes of that type.",
                                     returnTo);
    }
    std::string log = "Attempting to create mailbox '" + HtmlEscape(name + "@" + domain) + "'...";
    if (::CreateMailbox(Extension().Server(), name.c_str(), plugin.info.PluginNumber,
                        domain.c_str())) {
        log += "OK";
        session->CurrentMailbox = name + "@" + domain;
    } else {
        log += "Failed " + ErrorExplanation(GetLastError());
    }
    return report(request, std::move(session), "Creating a mailbox.", log);
}

DWORD DeleteMailboxes(webframe::WebRequest& request, const webframe::WebArgs& args) {
    const std::string& domain = args[1];
    Session session = takeSession(request, args, true);
    if (!session)
        return request.send();
    if (!DomainGate(request, *session, domain,
                    "Your privilege level does not allow you to delete mailboxes.",
                    "Your privilege level only allows you to open your own domain."))
        return FinishRequest(request, std::move(session));
    std::vector<std::string> names = SplitList(args[2]);
    std::string log = names.empty() ? "Nothing to do!" : "";
    for (const std::string& name : names) {
        std::string address = name + "@" + domain;
        log += "Attempting to delete Mailbox '" + HtmlEscape(name) + "'...";
        // A mailbox above the session's own level is not its to delete.
        if (mailboxPrivilege(name, domain) > session->Privilege) {
            log += "Your privilege level does not allow you to delete that mailbox.<BR>\n";
            continue;
        }
        if (DestroyMailbox(Extension().Server(), name.c_str(), domain.c_str(), TRUE,
                           DeletionReasonWebAdmin)) {
            log += "OK<BR>\n";
            if (address == session->CurrentMailbox)
                session->CurrentMailbox.clear();
        } else {
            log += "Failed " + ErrorExplanation(GetLastError()) + "<HR>";
            session->CurrentMailbox = address;
        }
    }
    return report(request, std::move(session), "Deleting a mailbox.", log);
}

} // namespace webkeeper
