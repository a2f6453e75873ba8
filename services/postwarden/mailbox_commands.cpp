// The mailbox commands of administrators: plug-ins, listing, create, delete, suspend, open, close.
#include "services/postwarden/session.h"

#include "services/postwarden/admin_commands.h"
#include "services/postwarden/property_values.h"
#include "services/postwarden/rights.h"

namespace postwarden {

namespace {

// A failed creation by the thread's last error.
void replyCreateFailure(ManagementSession* session, const char* call) {
    // Failures that have a wording share code 524; the rest fall to the default, which reports the
    // failed call under 520 and returns before the 524 line. The reason comes from the last error,
    // so a caller can pick a text by setting it first, as CmdCreateMailbox does.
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
    ReplyLookupFailure(session, "524", "No such mailbox", call);
}

} // namespace

void CmdListMailboxServers(ManagementSession* session) {
    if (!session->Args.empty()) {
        ReplyBadSyntax(session, "521");
        return;
    }
    MailboxPluginEnumeration* plugins = StartMailboxPluginEnumeration(session->Connection->Server);
    if (plugins == nullptr) {
        ReplyCallError(session, 520, "StartMailboxPluginEnumeration");
        return;
    }
    MailboxPluginInfo info{};
    info.Size = MAILBOX_PLUGIN_INFO_SIZE;
    ReplyPluginList(session, plugins, &info, FindNextMailboxPlugin, CloseMailboxPluginEnumeration,
                    "FindNextMailboxPlugin",
                    [](const MailboxPluginInfo& found, ReplyList& abilities) {
                        if (found.CanCreate)
                            AddAtomToken(abilities, "CREATE");
                        if (found.CanRename)
                            AddAtomToken(abilities, "RENAME");
                        if (found.CanConfigure)
                            AddAtomToken(abilities, "CONFIGURE");
                    });
}

void CmdListMailboxes(ManagementSession* session) {
    std::string domain;
    if (!AdministeredDomainArgument(session, &domain))
        return;
    MailboxEnumeration* mailboxes =
        StartMailboxEnumeration(session->Connection->Server, domain.c_str());
    if (mailboxes == nullptr) {
        replyMailboxFailure(session, "StartMailboxEnumeration");
        return;
    }
    // One pass: each name goes straight into the reply being built.
    ReplyList data;
    // This refers to a token inside data, so names added through it land in the reply directly. It
    // must not be used once data has been moved into EndListing.
    ReplyToken& all = AddListToken(data);
    for (;;) {
        char name[65];
        // Reset in each round, because the call replaces the buffer size with the length of the
        // name it found.
        DWORD length = sizeof name;
        LONG plugin = -1;
        // Both the end of the list and a failure stop the loop here. No other call is made before
        // EndListing, so the last error it starts with is still that of FindNextMailbox; for this
        // the close is passed as a lambda and not run here.
        if (!FindNextMailbox(mailboxes, name, &length, &plugin))
            break;
        AddNamedElement(all, std::string_view(name, length), plugin);
    }
    EndListing(
        session, [&] { CloseMailboxEnumeration(mailboxes); }, std::move(data), 520,
        "FindNextMailbox", "220 Ok");
}

void CmdCreateMailbox(ManagementSession* session) {
    std::string text;
    if (!TextArgument(session, 0, &text)) {
        ReplyBadSyntax(session, "521");
        return;
    }
    ObjectName target = AdminTarget(session, text, false, true);
    ServerHandle* server = session->Connection->Server;
    // Without a plug-in number the server chooses the plug-in and reports it through the variable;
    // with one, the number must parse and MayCreateWithPlugin must agree. Both forms test the
    // syntax first and the rights second, so a malformed command gets 521 whoever sends it.
    if (session->Args.size() < 2) {
        if (!MayAdministerDomain(session, target.Domain)) {
            RefuseAdministration(session);
            return;
        }
        LONG plugin = -1;
        MailboxHandle* mailbox =
            CreateOpenMailbox(server, target.Name.c_str(), target.Domain.c_str(), &plugin);
        if (mailbox == nullptr) {
            replyCreateFailure(session, "CreateOpenMailbox");
            return;
        }
        // The command creates and does not open: the handle that comes with the new mailbox is
        // closed at once and gets no tag in the session.
        CloseMailbox(mailbox);
        ReplyStatus(session, "220 Ok, " + std::to_string(plugin));
        return;
    }
    std::string number;
    DWORD plugin = 0;
    if (!TextArgument(session, 1, &number) || !ParseNumberText(number, &plugin)) {
        ReplyBadSyntax(session, "521");
        return;
    }
    if (!MayAdministerDomain(session, target.Domain)) {
        RefuseAdministration(session);
        return;
    }
    if (!MayCreateWithPlugin(session, target.Domain, plugin, false)) {
        // The refusal comes from a check made here, not from a failed call, so the error is set by
        // hand to make replyCreateFailure choose the Domain Security text.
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
        ReplyBadSyntax(session, "521");
        return;
    }
    ObjectName target = AdminTarget(session, text, false, true);
    // The right is asked for the mailbox itself, not just for its domain as in creation, where
    // there is no mailbox yet.
    if (!MayAdministerMailbox(session, target.Name, target.Domain)) {
        RefuseAdministration(session);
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
        ReplyBadSyntax(session, "521");
        return;
    }
    ObjectName target = AdminTarget(session, text, false, true);
    // Only the three flags have a meaning: any other number, a number that
    // does not fit, a word or a list is refused, never read as 0.
    DWORD flag = 0;
    if (session->Args.size() > 1) {
        std::string flagText;
        if (!TextArgument(session, 1, &flagText) || !ParseNumberText(flagText, &flag) || flag > 2) {
            ReplyBadSyntax(session, "531");
            return;
        }
    }
    if (!MayAdministerMailbox(session, target.Name, target.Domain)) {
        RefuseAdministration(session);
        return;
    }
    ServerHandle* server = session->Connection->Server;
    // The tags are changed and written back as a whole, so bits that were read and are not one of
    // the two suspend tags go back unchanged.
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
        // A non-zero flag flips SuspendTagAll and leaves the client tag cleared. From
        // client-suspended, a first command gives all-suspended and a second lifts it; from
        // all-suspended, one is enough.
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
        ReplyBadSyntax(session, "520");
        return;
    }
    ObjectName target = SplitObjectName(text, true, false);
    ServerHandle* server = session->Connection->Server;
    std::string domain =
        NormaliseGivenDomain(server, target.HasDomain ? target.Domain : session->SessionDomain);
    // Asked before the open, so someone without rights over the domain is refused alike whether or
    // not the mailbox exists.
    if (!MayAdministerDomain(session, domain)) {
        RefuseAdministration(session);
        return;
    }
    MailboxHandle* mailbox = OpenMailbox(server, target.Name.c_str(), domain.c_str());
    if (mailbox == nullptr) {
        replyMailboxFailure(session, "OpenMailbox");
        return;
    }
    // The second check looks at the opened mailbox, not at the name that was typed. The handle has
    // no tag yet, so a refusal closes it with CloseMailbox directly.
    if (!MayAdministerOpenMailbox(session, mailbox)) {
        CloseMailbox(mailbox);
        RefuseAdministration(session);
        return;
    }
    // From here the handle is in the session's list; the number in the reply is the tag that
    // CmdCloseMailbox compares with session->Tag.
    ReplyStatus(session, "220 Ok, " + std::to_string(AddOpenMailbox(session, mailbox)));
}

void CmdCloseMailbox(ManagementSession* session) {
    if (!session->Args.empty()) {
        ReplyBadSyntax(session, "521");
        return;
    }
    // The login mailbox may go too: the session stays logged in.
    for (auto it = session->OpenMailboxes.begin(); it != session->OpenMailboxes.end(); ++it)
        if (it->Tag == session->Tag) {
            // Copied out because the erase below invalidates the iterator. LoginMailbox is cleared
            // when it is the same handle, or it would point at a closed mailbox. The entry goes
            // before CloseMailbox is called, so a failed close leaves nothing in the list to close
            // again.
            MailboxHandle* mailbox = it->Object;
            if (mailbox == session->LoginMailbox)
                session->LoginMailbox = nullptr;
            session->OpenMailboxes.erase(it);
            if (!CloseMailbox(mailbox)) {
                ReplyCallError(session, 520, "CloseMailBox");
                return;
            }
            // The iterator is invalid after the erase, so the loop must not go on to increment it.
            break;
        }
    ReplyStatus(session, "220 Ok");
}

} // namespace postwarden
