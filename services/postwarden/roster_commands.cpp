// The mail-list commands: membership plug-ins, listing, a moderator's lists, create, delete, open,
// close.
#include "services/postwarden/session.h"
#include "services/postwarden/messages.h"

#include "services/postwarden/admin_commands.h"
#include "services/postwarden/property_values.h"
#include "services/postwarden/rights.h"

namespace postwarden {

// ReplyPluginList is handed the enumeration, the record to fill and the functions that step and
// close it; what is particular to mail lists is the closing lambda, which turns each plug-in's
// flags into ability words.
void CmdListRosterServers(ManagementSession* session) {
    if (!session->Args.empty()) {
        ReplyBadSyntax(session, "521");
        return;
    }
    MembershipPluginEnumeration* plugins =
        StartMembershipPluginEnumeration(session->Connection->Server);
    if (plugins == nullptr) {
        ReplyCallError(session, 520, "StartMembershipPluginEnumeration");
        return;
    }
    MembershipPluginInfo info{};
    info.Size = MEMBERSHIP_PLUGIN_INFO_SIZE;
    ReplyPluginList(session, plugins, &info, FindNextMembershipPlugin,
                    CloseMembershipPluginEnumeration, "FindNextMembershipPlugin",
                    [](const MembershipPluginInfo& found, ReplyList& abilities) {
                        if (found.CanCreate)
                            AddAtomToken(abilities, "CREATE");
                        static const char* const kAccess[] = {"EDIT", "SHOW", "HIDE"};
                        // MemberAccess indexes the table: 0 gives EDIT, 1 SHOW and 2 HIDE. A value
                        // of 3 or more has no entry and adds no word, so a plug-in with CanCreate
                        // and an access of 1 lists CREATE SHOW.
                        if (found.MemberAccess < 3)
                            AddAtomToken(abilities, kAccess[found.MemberAccess]);
                    });
}

namespace {

// The lists of domain that listed(name) keeps, as (("name" plugin) ...) and
// status; a failed call answers with code.
template <typename Listed>
void replyRosters(ManagementSession* session, const std::string& domain, int code,
                  const char* status, Listed&& listed) {
    MailingListEnumeration* lists =
        StartMailingListEnumeration(session->Connection->Server, domain.c_str());
    if (lists == nullptr) {
        ReplyCallError(session, code, "StartMailingListEnumeration");
        return;
    }
    ReplyList data;
    // A single outer list takes the entries, so a domain where listed keeps nothing still hands an
    // empty list to EndListing.
    ReplyToken& all = AddListToken(data);
    for (;;) {
        char name[MAILING_LIST_NAME_MAX + 1];
        // length goes in as the buffer's size and comes back as the name's length, so it has to be
        // set anew for each list.
        DWORD length = sizeof name;
        LONG plugin = -1;
        if (!FindNextMailingList(lists, name, &length, &plugin))
            break;
        if (listed(name))
            AddNamedElement(all, std::string_view(name, length), plugin);
    }
    // The loop ends the same way at the last list and on a failed call. Nothing between the two
    // touches the last error, and the close is handed over as a callable because closing here
    // first could replace that error.
    EndListing(
        session, [&] { CloseMailingListEnumeration(lists); }, std::move(data), code,
        "FindNextMailingList", status);
}

} // namespace

void CmdListRosters(ManagementSession* session) {
    std::string domain;
    // On false the status line is left to AdministeredDomainArgument; a second one here would
    // break the rule of one status line per command.
    if (!AdministeredDomainArgument(session, &domain))
        return;
    replyRosters(session, domain, 520, "220 Ok", [](const char*) { return true; });
}

// Opens each list of the login's own domain in turn to ask IsRosterModerator, so the cost grows
// with the lists in the domain, not with those moderated.
void CmdListMyRosters(ManagementSession* session) {
    if (!session->Args.empty()) {
        ReplyBadSyntax(session, "531");
        return;
    }
    ServerHandle* server = session->Connection->Server;
    std::string domain = SessionUserDomain(session);
    replyRosters(session, domain, 530, "230 Ok", [&](const char* name) {
        // One list that cannot be read costs only itself its place.
        MailingListHandle* list = OpenMailingList(server, name, domain.c_str());
        // failed is both the flag and the name for the log: set here when the open fails,
        // otherwise left to IsRosterModerator, which runs only on a list that did open.
        const char* failed = list == nullptr ? "OpenMailingList" : nullptr;
        bool moderator = list != nullptr && IsRosterModerator(session, list, &failed);
        if (failed != nullptr) {
            // The error number is taken before LogEntry and CloseMailingList run, since either may
            // change it.
            std::string why = std::to_string(GetLastError());
            LogEntry(session, LOG_TYPE_ERR, session->Connection->Logging.ErrorGeneral,
                     kMsgApiFailed, {failed, why.c_str()});
        }
        if (list != nullptr)
            CloseMailingList(list);
        return moderator;
    });
}

void CmdCreateRoster(ManagementSession* session) {
    std::string text, number;
    DWORD plugin = 0;
    if (!TextArgument(session, 0, &text) || !TextArgument(session, 1, &number) ||
        !ParseNumberText(number, &plugin)) {
        ReplyBadSyntax(session, "521");
        return;
    }
    ObjectName target = AdminTarget(session, text, false, false);
    if (!MayAdministerDomain(session, target.Domain)) {
        RefuseAdministration(session);
        return;
    }
    // Asked only once the domain itself is within reach; the final true selects the policy for
    // mail lists, not the one for mailboxes.
    if (!MayCreateWithPlugin(session, target.Domain, plugin, true)) {
        ReplyStatus(session,
                    "524 " + Quote("Domain Security restrict this plugin type for mail list "
                                   "creation"));
        return;
    }
    if (!CreateMailingList(session->Connection->Server, target.Name.c_str(), plugin,
                           target.Domain.c_str())) {
        // Three expected causes get a 524 with their own words; any other error goes out as a 520
        // naming the call.
        switch (GetLastError()) {
        case ERROR_NO_SUCH_DOMAIN:
            ReplyStatus(session, "524 " + Quote("No such domain"));
            break;
        case ERROR_NOT_SUPPORTED:
            ReplyStatus(session, "524 " + Quote("No such mail list plugin"));
            break;
        case ERROR_ALREADY_EXISTS:
            ReplyStatus(session, "524 " + Quote("MailingList already exists"));
            break;
        default:
            ReplyCallError(session, 520, "CreateMailingList");
        }
        return;
    }
    ReplyStatus(session, "220 Ok");
}

void CmdDeleteRoster(ManagementSession* session) {
    std::string text;
    if (!TextArgument(session, 0, &text)) {
        ReplyBadSyntax(session, "521");
        return;
    }
    ObjectName target = AdminTarget(session, text, false, false);
    // Judged on the domain alone, before the list is looked up, so a refused session gets the same
    // answer whether or not the list exists.
    if (!MayAdministerDomain(session, target.Domain)) {
        RefuseAdministration(session);
        return;
    }
    if (!DestroyMailingList(session->Connection->Server, target.Name.c_str(),
                            target.Domain.c_str())) {
        ReplyLookupFailure(session, "524", "No such roster", "DestroyMailingList");
        return;
    }
    ReplyStatus(session, "220 Ok");
}

void CmdOpenRoster(ManagementSession* session) {
    std::string text;
    if (!TextArgument(session, 0, &text)) {
        ReplyBadSyntax(session, "530");
        return;
    }
    ObjectName target = AdminTarget(session, text, true, false);
    MailingListHandle* list =
        OpenMailingList(session->Connection->Server, target.Name.c_str(), target.Domain.c_str());
    if (list == nullptr) {
        ReplyLookupFailure(session, "534", "No such roster", "OpenMailingList");
        return;
    }
    // The right can only be judged on an open list, since a moderator is known from the list's own
    // data. A refused handle is not yet in OpenRosters, so it must be closed here or it would
    // leak.
    if (!MayOpenRoster(session, list)) {
        CloseMailingList(list);
        ReplyStatus(session, "532 " + Quote("Insufficient privilege"));
        return;
    }
    // From here the session owns the handle. The number sent, as in "230 Ok, 3", is the tag by
    // which later commands name this list.
    ReplyStatus(session, "230 Ok, " + std::to_string(AddOpenRoster(session, list)));
}

void CmdCloseRoster(ManagementSession* session) {
    if (!session->Args.empty()) {
        ReplyBadSyntax(session, "531");
        return;
    }
    // The tag is gone even when this fails, so the client cannot retry the close. The result still
    // matters, because a plug-in may write its member changes only at the close.
    if (!CloseTaggedRoster(session, session->Tag)) {
        ReplyCallError(session, 530, "CloseMailingList");
        return;
    }
    ReplyStatus(session, "230 Ok");
}

} // namespace postwarden
