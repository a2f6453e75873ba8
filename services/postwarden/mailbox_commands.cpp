// The mailbox commands of administrators: plug-ins, listing, create, delete, suspend, open, close.
#include "services/postwarden/session.h"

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

// The target of CREATE, DELETE and SUSPEND: split at "@" (leading ones
// skipped), the domain normalised, none for the default domain.
ObjectName adminTarget(ManagementSession* session, const std::string& text) {
    ObjectName target = SplitObjectName(text, false, true);
    target.Domain =
        target.HasDomain ? NormaliseGivenDomain(session->Connection->Server, target.Domain) : "";
    return target;
}

// A failed creation by the thread's last error.
void replyCreateFailure(ManagementSession* session, const char* call) {
    DWORD error = GetLastError();
    const char* text = nullptr;
    switch (error) {
    case ERROR_INVALID_FLAGS:
        text = "Domain Security restrict this plugin type for mailbox creation";
        break;
    case ERROR_FILE_NOT_FOUND:
        text = "No willing mailbox plugin";
        break;
    case ERROR_NOT_SUPPORTED:
        text = "No such mailbox plugin";
        break;
    case ERROR_ALREADY_EXISTS:
        text = "Mailbox already exists";
        break;
    case ERROR_NONE_MAPPED:
        text = "No matching account";
        break;
    case ERROR_NO_SUCH_DOMAIN:
        text = "No such domain";
        break;
    default:
        ReplyCallError(session, 520, call);
        return;
    }
    ReplyStatus(session, "524 " + Quote(text));
}

// "No such mailbox" and "No such domain", or the failed call.
void replyMailboxFailure(ManagementSession* session, const char* call) {
    DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND)
        ReplyStatus(session, "524 " + Quote("No such mailbox"));
    else if (error == ERROR_NO_SUCH_DOMAIN)
        ReplyStatus(session, "524 " + Quote("No such domain"));
    else
        ReplyCallError(session, 520, call);
}

} // namespace

void CmdListMailboxServers(ManagementSession* session) {
    if (!session->Args.empty()) {
        ReplyStatus(session, syntax("521"));
        return;
    }
    MailboxPluginEnumeration* plugins = StartMailboxPluginEnumeration(session->Connection->Server);
    if (plugins == nullptr) {
        ReplyCallError(session, 520, "StartMailboxPluginEnumeration");
        return;
    }
    ReplyList data;
    ReplyToken& all = AddListToken(data);
    const char* failed = nullptr;
    MailboxPluginInfo info{};
    info.Size = MAILBOX_PLUGIN_INFO_SIZE;
    while (FindNextMailboxPlugin(plugins, &info)) {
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
        if (info.CanRename)
            AddAtomToken(abilities.Items, "RENAME");
        if (info.CanConfigure)
            AddAtomToken(abilities.Items, "CONFIGURE");
    }
    DWORD error = GetLastError();
    CloseMailboxPluginEnumeration(plugins);
    SetLastError(error);
    if (error != ERROR_NO_MORE_ITEMS) {
        ReplyCallError(session, 520, failed != nullptr ? failed : "FindNextMailboxPlugin");
        return;
    }
    ReplyWithData(session, std::move(data), "220 Ok");
}

void CmdListMailboxes(ManagementSession* session) {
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
    MailboxEnumeration* mailboxes =
        StartMailboxEnumeration(session->Connection->Server, domain.c_str());
    if (mailboxes == nullptr) {
        replyMailboxFailure(session, "StartMailboxEnumeration");
        return;
    }
    // One pass: each name goes straight into the reply being built.
    ReplyList data;
    ReplyToken& all = AddListToken(data);
    for (;;) {
        char name[65];
        DWORD length = sizeof name;
        LONG plugin = -1;
        if (!FindNextMailbox(mailboxes, name, &length, &plugin))
            break;
        ReplyToken& element = AddListToken(all.Items);
        AddQuotedToken(element.Items, std::string_view(name, length));
        AddNumberToken(element.Items, plugin, false);
    }
    DWORD error = GetLastError();
    CloseMailboxEnumeration(mailboxes);
    SetLastError(error);
    if (error != ERROR_NO_MORE_ITEMS) {
        ReplyCallError(session, 520, "FindNextMailbox");
        return;
    }
    ReplyWithData(session, std::move(data), "220 Ok");
}

void CmdCreateMailbox(ManagementSession* session) {
    std::string text;
    if (!TextArgument(session, 0, &text)) {
        ReplyStatus(session, syntax("521"));
        return;
    }
    ObjectName target = adminTarget(session, text);
    ServerHandle* server = session->Connection->Server;
    if (session->Args.size() < 2) {
        if (!MayAdministerDomain(session, target.Domain)) {
            refuseAdministration(session);
            return;
        }
        LONG plugin = -1;
        MailboxHandle* mailbox =
            CreateOpenMailbox(server, target.Name.c_str(), target.Domain.c_str(), &plugin);
        if (mailbox == nullptr) {
            replyCreateFailure(session, "CreateOpenMailbox");
            return;
        }
        CloseMailbox(mailbox);
        ReplyStatus(session, "220 Ok, " + std::to_string(plugin));
        return;
    }
    std::string number;
    DWORD plugin = 0;
    if (!TextArgument(session, 1, &number) || !ParseNumberText(number, &plugin)) {
        ReplyStatus(session, syntax("521"));
        return;
    }
    if (!MayAdministerDomain(session, target.Domain)) {
        refuseAdministration(session);
        return;
    }
    if (!MayCreateWithPlugin(session, target.Domain, plugin, false)) {
        SetLastError(ERROR_INVALID_FLAGS);
        replyCreateFailure(session, "CreateMailbox");
        return;
    }
    if (!CreateMailbox(server, target.Name.c_str(), plugin, target.Domain.c_str())) {
        replyCreateFailure(session, "CreateMailbox");
        return;
    }
    ReplyStatus(session, "220 Ok, " + std::to_string(plugin));
}

void CmdDeleteMailbox(ManagementSession* session) {
    std::string text;
    if (!TextArgument(session, 0, &text)) {
        ReplyStatus(session, syntax("521"));
        return;
    }
    ObjectName target = adminTarget(session, text);
    if (!MayAdministerMailbox(session, target.Name, target.Domain)) {
        refuseAdministration(session);
        return;
    }
    if (!DestroyMailbox(session->Connection->Server, target.Name.c_str(), target.Domain.c_str(),
                        TRUE, DeletionReasonJavaConsole)) {
        replyMailboxFailure(session, "DestroyMailbox");
        return;
    }
    ReplyStatus(session, "220 Ok");
}

void CmdSuspendMailbox(ManagementSession* session) {
    std::string text;
    if (!TextArgument(session, 0, &text)) {
        ReplyStatus(session, syntax("521"));
        return;
    }
    ObjectName target = adminTarget(session, text);
    std::string flagText;
    DWORD flag = TextArgument(session, 1, &flagText) ? LeadingNumberText(flagText) : 0;
    if (!MayAdministerMailbox(session, target.Name, target.Domain)) {
        refuseAdministration(session);
        return;
    }
    ServerHandle* server = session->Connection->Server;
    DWORD tags = 0;
    if (!GetMailboxAccessKeys(server, target.Domain.c_str(), target.Name.c_str(), &tags))
        tags = 0;
    if (flag == 0) {
        // A toggle: suspended in either way is lifted, else clients are suspended.
        if ((tags & (SuspendTagClient | SuspendTagAll)) != 0)
            tags &= ~(SuspendTagClient | SuspendTagAll);
        else
            tags |= SuspendTagClient;
    } else {
        tags &= ~SuspendTagClient;
        tags ^= SuspendTagAll;
    }
    if (!SetMailboxAccessKeys(server, target.Domain.c_str(), target.Name.c_str(), tags)) {
        ReplyStatus(session, "524 " + Quote("Cannot set the property"));
        return;
    }
    ReplyStatus(session, "220 Ok");
}

void CmdOpenMailbox(ManagementSession* session) {
    std::string text;
    if (!TextArgument(session, 0, &text)) {
        ReplyStatus(session, syntax("520"));
        return;
    }
    ObjectName target = SplitObjectName(text, true, false);
    ServerHandle* server = session->Connection->Server;
    std::string domain =
        NormaliseGivenDomain(server, target.HasDomain ? target.Domain : session->SessionDomain);
    if (!MayAdministerDomain(session, domain)) {
        refuseAdministration(session);
        return;
    }
    MailboxHandle* mailbox = OpenMailbox(server, target.Name.c_str(), domain.c_str());
    if (mailbox == nullptr) {
        replyMailboxFailure(session, "OpenMailbox");
        return;
    }
    if (!MayAdministerOpenMailbox(session, mailbox)) {
        CloseMailbox(mailbox);
        refuseAdministration(session);
        return;
    }
    ReplyStatus(session, "220 Ok, " + std::to_string(AddOpenMailbox(session, mailbox)));
}

void CmdCloseMailbox(ManagementSession* session) {
    if (!session->Args.empty()) {
        ReplyStatus(session, syntax("521"));
        return;
    }
    // The login mailbox may go too: the session stays logged in.
    for (auto it = session->OpenMailboxes.begin(); it != session->OpenMailboxes.end(); ++it)
        if (it->Tag == session->Tag) {
            MailboxHandle* mailbox = it->Object;
            if (mailbox == session->LoginMailbox)
                session->LoginMailbox = nullptr;
            session->OpenMailboxes.erase(it);
            if (!CloseMailbox(mailbox)) {
                ReplyCallError(session, 520, "CloseMailBox");
                return;
            }
            break;
        }
    ReplyStatus(session, "220 Ok");
}

} // namespace postwarden
