// The mail-list commands: membership plug-ins, listing, a moderator's lists, create, delete, open,
// close.
#include "services/postwarden/session.h"
#include "services/postwarden/messages.h"

#include "services/postwarden/property_values.h"
#include "services/postwarden/rights.h"

namespace postwarden {

namespace {

std::string syntax(const char* code) {
    return std::string(code) + " " + Quote("Bad syntax");
}

void refuseAdministration(ManagementSession* session) {
    ReplyStatus(session, "524 " + Quote("Insufficient privilege"));
}

// name[@domain] of CREATE and DELETE: the domain normalised, none the default.
ObjectName adminTarget(ManagementSession* session, const std::string& text, bool percent) {
    ObjectName target = SplitObjectName(text, percent, false);
    target.Domain =
        target.HasDomain ? NormaliseGivenDomain(session->Connection->Server, target.Domain) : "";
    return target;
}

// A list, one of the enumeration's names, as a reply element.
void addRosterElement(ReplyToken& all, const char* name, DWORD length, LONG plugin) {
    ReplyToken& element = AddListToken(all.Items);
    AddQuotedToken(element.Items, std::string_view(name, length));
    AddNumberToken(element.Items, plugin, false);
}

} // namespace

void CmdListRosterServers(ManagementSession* session) {
    if (!session->Args.empty()) {
        ReplyStatus(session, syntax("521"));
        return;
    }
    MembershipPluginEnumeration* plugins =
        StartMembershipPluginEnumeration(session->Connection->Server);
    if (plugins == nullptr) {
        ReplyCallError(session, 520, "StartMembershipPluginEnumeration");
        return;
    }
    ReplyList data;
    ReplyToken& all = AddListToken(data);
    const char* failed = nullptr;
    MembershipPluginInfo info{};
    info.Size = MEMBERSHIP_PLUGIN_INFO_SIZE;
    while (FindNextMembershipPlugin(plugins, &info)) {
        char name[1024] = "";
        if (!GetMailboxPluginString(info.Module, info.NameStringId, name, sizeof name) &&
            GetLastError() != ERROR_MORE_DATA) {
            failed = "LoadString";
            break;
        }
        ReplyToken& element = AddListToken(all.Items);
        AddQuotedToken(element.Items, name);
        AddNumberToken(element.Items, info.PluginNumber, false);
        ReplyToken& abilities = AddListToken(element.Items);
        if (info.CanCreate)
            AddAtomToken(abilities.Items, "CREATE");
        static const char* const kAccess[] = {"EDIT", "SHOW", "HIDE"};
        if (info.MemberAccess < 3)
            AddAtomToken(abilities.Items, kAccess[info.MemberAccess]);
    }
    DWORD error = GetLastError();
    CloseMembershipPluginEnumeration(plugins);
    SetLastError(error);
    if (error != ERROR_NO_MORE_ITEMS) {
        ReplyCallError(session, 520, failed != nullptr ? failed : "FindNextMembershipPlugin");
        return;
    }
    ReplyWithData(session, std::move(data), "220 Ok");
}

void CmdListRosters(ManagementSession* session) {
    std::string domain;
    if (!session->Args.empty()) {
        if (!TextArgument(session, 0, &domain)) {
            ReplyStatus(session, syntax("521"));
            return;
        }
        domain = NormaliseGivenDomain(session->Connection->Server, domain);
    }
    if (!MayAdministerDomain(session, domain)) {
        refuseAdministration(session);
        return;
    }
    MailingListEnumeration* lists =
        StartMailingListEnumeration(session->Connection->Server, domain.c_str());
    if (lists == nullptr) {
        ReplyCallError(session, 520, "StartMailingListEnumeration");
        return;
    }
    ReplyList data;
    ReplyToken& all = AddListToken(data);
    for (;;) {
        char name[MAILING_LIST_NAME_MAX + 1];
        DWORD length = sizeof name;
        LONG plugin = -1;
        if (!FindNextMailingList(lists, name, &length, &plugin))
            break;
        addRosterElement(all, name, length, plugin);
    }
    DWORD error = GetLastError();
    CloseMailingListEnumeration(lists);
    SetLastError(error);
    if (error != ERROR_NO_MORE_ITEMS) {
        ReplyCallError(session, 520, "FindNextMailingList");
        return;
    }
    ReplyWithData(session, std::move(data), "220 Ok");
}

void CmdListMyRosters(ManagementSession* session) {
    if (!session->Args.empty()) {
        ReplyStatus(session, syntax("531"));
        return;
    }
    ServerHandle* server = session->Connection->Server;
    std::string domain = SessionUserDomain(session);
    MailingListEnumeration* lists = StartMailingListEnumeration(server, domain.c_str());
    if (lists == nullptr) {
        ReplyCallError(session, 530, "StartMailingListEnumeration");
        return;
    }
    ReplyList data;
    ReplyToken& all = AddListToken(data);
    for (;;) {
        char name[MAILING_LIST_NAME_MAX + 1];
        DWORD length = sizeof name;
        LONG plugin = -1;
        if (!FindNextMailingList(lists, name, &length, &plugin))
            break;
        // One list that cannot be read costs only itself its place.
        MailingListHandle* list = OpenMailingList(server, name, domain.c_str());
        const char* failed = list == nullptr ? "OpenMailingList" : nullptr;
        bool moderator = list != nullptr && IsRosterModerator(session, list, &failed);
        if (failed != nullptr) {
            std::string why = std::to_string(GetLastError());
            LogEntry(session, LOG_TYPE_ERR, session->Connection->Logging.ErrorGeneral,
                     kMsgApiFailed, {failed, why.c_str()});
        }
        if (list != nullptr)
            CloseMailingList(list);
        if (moderator)
            addRosterElement(all, name, length, plugin);
    }
    DWORD error = GetLastError();
    CloseMailingListEnumeration(lists);
    SetLastError(error);
    if (error != ERROR_NO_MORE_ITEMS) {
        ReplyCallError(session, 530, "FindNextMailingList");
        return;
    }
    ReplyWithData(session, std::move(data), "230 Ok");
}

void CmdCreateRoster(ManagementSession* session) {
    std::string text, number;
    DWORD plugin = 0;
    if (!TextArgument(session, 0, &text) || !TextArgument(session, 1, &number) ||
        !ParseNumberText(number, &plugin)) {
        ReplyStatus(session, syntax("521"));
        return;
    }
    ObjectName target = adminTarget(session, text, false);
    if (!MayAdministerDomain(session, target.Domain)) {
        refuseAdministration(session);
        return;
    }
    if (!MayCreateWithPlugin(session, target.Domain, plugin, true)) {
        ReplyStatus(session,
                    "524 " + Quote("Domain Security restrict this plugin type for mail list "
                                   "creation"));
        return;
    }
    if (!CreateMailingList(session->Connection->Server, target.Name.c_str(), plugin,
                           target.Domain.c_str())) {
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
        ReplyStatus(session, syntax("521"));
        return;
    }
    ObjectName target = adminTarget(session, text, false);
    if (!MayAdministerDomain(session, target.Domain)) {
        refuseAdministration(session);
        return;
    }
    if (!DestroyMailingList(session->Connection->Server, target.Name.c_str(),
                            target.Domain.c_str())) {
        DWORD error = GetLastError();
        if (error == ERROR_FILE_NOT_FOUND)
            ReplyStatus(session, "524 " + Quote("No such roster"));
        else if (error == ERROR_NO_SUCH_DOMAIN)
            ReplyStatus(session, "524 " + Quote("No such domain"));
        else
            ReplyCallError(session, 520, "DestroyMailingList");
        return;
    }
    ReplyStatus(session, "220 Ok");
}

void CmdOpenRoster(ManagementSession* session) {
    std::string text;
    if (!TextArgument(session, 0, &text)) {
        ReplyStatus(session, syntax("530"));
        return;
    }
    ObjectName target = adminTarget(session, text, true);
    MailingListHandle* list =
        OpenMailingList(session->Connection->Server, target.Name.c_str(), target.Domain.c_str());
    if (list == nullptr) {
        DWORD error = GetLastError();
        if (error == ERROR_FILE_NOT_FOUND)
            ReplyStatus(session, "534 " + Quote("No such roster"));
        else if (error == ERROR_NO_SUCH_DOMAIN)
            ReplyStatus(session, "534 " + Quote("No such domain"));
        else
            ReplyCallError(session, 520, "OpenMailingList");
        return;
    }
    if (!MayOpenRoster(session, list)) {
        CloseMailingList(list);
        ReplyStatus(session, "532 " + Quote("Insufficient privilege"));
        return;
    }
    ReplyStatus(session, "230 Ok, " + std::to_string(AddOpenRoster(session, list)));
}

void CmdCloseRoster(ManagementSession* session) {
    if (!session->Args.empty()) {
        ReplyStatus(session, syntax("531"));
        return;
    }
    if (!CloseTaggedRoster(session, session->Tag)) {
        ReplyCallError(session, 530, "CloseMailingList");
        return;
    }
    ReplyStatus(session, "230 Ok");
}

} // namespace postwarden
