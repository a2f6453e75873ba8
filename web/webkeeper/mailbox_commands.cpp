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
#include "web/frame/owned_handles.h"
#include "web/frame/page.h"
#include "web/webkeeper/webkeeper.h"

namespace webkeeper {

namespace {

using webframe::ErrorExplanation;
using webframe::HtmlEscape;
using webframe::NamesEqual;
using webframe::UrlPart;

using Session = std::unique_ptr<CMailboxAdminSession>;

// Only the domain is escaped; prefix and suffix go into the HTML as they are, so callers pass
// fixed text with its own quotes.
std::string currentDomainText(const char* prefix, const CMailboxAdminSession& session,
                              const char* suffix) {
    return prefix + HtmlEscape(session.CurrentDomain) + suffix;
}

// A mailbox's Privilege read now (above 2 taken as 2); 0 when unreadable.
DWORD mailboxPrivilege(const std::string& name, const std::string& domain) {
    // The owning handle covers every return below, so the mailbox needs no explicit close.
    webframe::OwnedMailbox mailbox(OpenMailbox(Extension().Server(), name.c_str(), domain.c_str()));
    DWORD privilege = 0;
    DWORD size = sizeof privilege;
    if (!mailbox || !GetMailboxProperty(mailbox.get(), "Privilege", &privilege, &size, nullptr))
        return 0;
    // A stored 5 counts as 2. Without the clamp, the check in DeleteMailboxes would find 5 > 2 and
    // refuse even a session of the server level.
    return std::min<DWORD>(privilege, webframe::kPrivilegeServer);
}

// info means something only when found is true; otherwise it stays zeroed, and a PluginNumber of 0
// read from it would name no choice.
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
    // The structure carries its own size, which is set once before the enumeration first fills it.
    MailboxPluginInfo info{};
    info.Size = sizeof info;
    while (FindNextMailboxPlugin(e, &info)) {
        char display[64] = "";
        // ERROR_MORE_DATA is let through with whatever text fitted; any other failure blanks the
        // name, so that text left in the buffer isn't compared.
        if (!GetMailboxPluginString(info.Module, info.NameStringId, display, sizeof display) &&
            GetLastError() != ERROR_MORE_DATA)
            display[0] = '\0';
        // Termination is forced because a cut-off string may lack it. At most 63 characters of a
        // plug-in's name therefore take part in the comparison.
        display[sizeof display - 1] = '\0';
        // The first match wins. The break, unlike a return, still passes through the close below
        // the loop.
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

// Changes no mailbox itself: "Delete" only builds the Confirm page, whose OK link runs
// DeleteMailboxes, and "Edit" selects a mailbox and shows its page. That is why the gate is called
// with false here and with true by the two commands that write.
DWORD MailboxFunction(webframe::WebRequest& request, const webframe::WebArgs& args) {
    const std::string& domain = args[1];
    const std::string& mailboxes = args[2];
    const std::string& function = args[3];
    DWORD refused = 0;
    Session session = TakeGatedSession(
        request, args, false, domain,
        "Your privilege level does not allow you to manage mailboxes other than your "
        "own.",
        "Your privilege level only allows you to open your own domain.", &refused);
    // An empty session means the gate turned the request down, and refused then holds the result
    // to pass on.
    if (!session)
        return refused;
    if (NamesEqual(function, "Delete")) {
        if (mailboxes.empty())
            return ErrorToDomainPage(request, std::move(session),
                                     "You must supply a mailbox name to delete.",
                                     currentDomainText("Edit domain: '", *session, "'"));
        std::string action = "Are you sure that you would like to delete the following "
                             "Mailboxes:<BR>\n";
        // The list is split only for display, one escaped name to a line; the link below carries
        // it whole.
        for (const std::string& name : SplitList(mailboxes))
            action += HtmlEscape(name) + "<BR>";
        // The appended parts arrive as args[1] and args[2] of DeleteMailboxes, which splits the
        // list again with SplitList. Both links are built before the session is moved away, since
        // they read from it.
        std::string ok = Site().CommandUrl("DeleteMailboxes", *session) + "&" +
                         UrlPart(session->CurrentDomain) + "&" + UrlPart(mailboxes);
        std::string cancel = Site().CommandUrl("EditDomain", *session);
        return FinishWithConfirm(request, std::move(session), action, ok, cancel);
    }
    if (NamesEqual(function, "Edit")) {
        if (mailboxes.empty())
            return ErrorToDomainPage(request, std::move(session),
                                     "You must supply a mailbox name to edit.",
                                     currentDomainText("Edit domain: '", *session, "'"));
        // One comma is enough to refuse. For "ann,bob" the page offers a link that repeats this
        // command with "ann" alone, its parts in the order read above: session, domain, mailbox,
        // function.
        size_t comma = mailboxes.find(',');
        if (comma != std::string::npos) {
            std::string first = mailboxes.substr(0, comma);
            std::string back = UrlPart(Site().ScriptName()) + "?MailboxFunction&" +
                               UrlPart(session->Id) + "&" + UrlPart(domain) + "&" + UrlPart(first) +
                               "&Edit";
            Site().WriteError(request, "Only one mailbox may be edited at a time.",
                              "Edit mailbox '" + HtmlEscape(first + "@" + domain) + "'.", back);
            return FinishRequest(request, std::move(session));
        }
        // ShowMailboxPage gets no address, so the choice travels in the session's CurrentMailbox,
        // which must be set before the call.
        session->CurrentMailbox = mailboxes + "@" + domain;
        return ShowMailboxPage(request, std::move(session));
    }
    return ErrorToDomainPage(request, std::move(session), "The function could not be understood,",
                             currentDomainText("Edit Domain '", *session, "'"));
}

// The posted type is a plug-in's display name in args[3]; findPlugin turns it into the number the
// server call needs. The refusals run from general to specific: gate, known type, creatable type,
// then the domain's own setting for sessions below the server level.
DWORD CreateMailbox(webframe::WebRequest& request, const webframe::WebArgs& args) {
    const std::string& domain = args[1];
    const std::string& name = args[2];
    DWORD refused = 0;
    Session session = TakeGatedSession(
        request, args, true, domain, "Your privilege level does not allow you to create mailboxes.",
        "Your privilege level only allows you to open your own domain.", &refused);
    if (!session)
        return refused;
    // Built once while session still owns its object; the refusals below move the session away.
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
    // The leading :: selects the server library's function. Inside this namespace the bare name
    // would find the page command itself, whose parameters differ.
    if (::CreateMailbox(Extension().Server(), name.c_str(), plugin.info.PluginNumber,
                        domain.c_str())) {
        log += "OK";
        // Only a successful creation moves the selection to the new mailbox; after a failure the
        // session keeps the one it had.
        session->CurrentMailbox = name + "@" + domain;
    } else {
        log += "Failed " + ErrorExplanation(GetLastError());
    }
    return FinishWithReport(request, std::move(session), "Creating a mailbox.", log);
}

// Works through the names one by one and logs a result for each, so a refused or failed deletion
// does not stop those after it. Privilege is read per mailbox just before its deletion, not once
// for the list.
DWORD DeleteMailboxes(webframe::WebRequest& request, const webframe::WebArgs& args) {
    const std::string& domain = args[1];
    DWORD refused = 0;
    Session session = TakeGatedSession(
        request, args, true, domain, "Your privilege level does not allow you to delete mailboxes.",
        "Your privilege level only allows you to open your own domain.", &refused);
    if (!session)
        return refused;
    std::vector<std::string> names = SplitList(args[2]);
    std::string log = names.empty() ? "Nothing to do!" : "";
    for (const std::string& name : names) {
        std::string address = name + "@" + domain;
        log += "Attempting to delete Mailbox '" + HtmlEscape(name) + "'...";
        // A mailbox above the session's own level is not its to delete.
        if (mailboxPrivilege(name, domain) > session->Privilege) {
            log += "Your privilege level does not allow you to delete that mailbox.<BR>\n";
            // Skipping here also leaves CurrentMailbox alone, so a refused name does not become
            // the selected one.
            continue;
        }
        if (DestroyMailbox(Extension().Server(), name.c_str(), domain.c_str(), TRUE,
                           DeletionReasonWebAdmin)) {
            log += "OK<BR>\n";
            // The session must not go on pointing at a mailbox that has just been destroyed.
            if (address == session->CurrentMailbox)
                session->CurrentMailbox.clear();
        } else {
            log += "Failed " + ErrorExplanation(GetLastError()) + "<HR>";
            // A failed mailbox becomes the selected one. If ann fails and bob is then deleted, ann
            // stays selected, because bob's address does not match; with several failures the last
            // one remains.
            session->CurrentMailbox = address;
        }
    }
    return FinishWithReport(request, std::move(session), "Deleting a mailbox.", log);
}

} // namespace webkeeper
