/*
 * admin_commands.h - what the administrators' mailbox and mail-list commands
 * share: their refusals, the target and domain arguments, and the listings
 * (the plug-in lists and the end of an enumeration).
 *
 * Who includes it: mailbox_commands.cpp and roster_commands.cpp only.
 *
 * Threads: called on the session's strand, like every command handler.
 *
 * Replies: a helper that answers false (or returns after a reply) has queued
 * the command's one status line; the caller sends nothing more.
 */
#ifndef MERVANE_POSTWARDEN_ADMIN_COMMANDS_H
#define MERVANE_POSTWARDEN_ADMIN_COMMANDS_H

#include <string>
#include <string_view>
#include <utility>

#include "services/postwarden/session.h"

namespace postwarden {

// "<code> \"Bad syntax\"".
void ReplyBadSyntax(ManagementSession* session, const char* code);
// "524 \"Insufficient privilege\"".
void RefuseAdministration(ManagementSession* session);

// name[@domain] split as SplitObjectName does, the domain normalised; no
// domain part stands for the default domain ("").
ObjectName AdminTarget(ManagementSession* session, const std::string& text, bool percent,
                       bool skipLeadingAt);

// A failed lookup by the thread's last error: "<status> \"<missing>\"" for
// ERROR_FILE_NOT_FOUND, "<status> \"No such domain\"" for
// ERROR_NO_SUCH_DOMAIN, else the failure of call with 520.
void ReplyLookupFailure(ManagementSession* session, const char* status, const char* missing,
                        const char* call);

// The optional domain argument of a listing, normalised ("" the default
// domain), which the session must administer. False once the refusal (bad
// syntax, insufficient privilege) is queued.
bool AdministeredDomainArgument(ManagementSession* session, std::string* domain);

// One listed object, ("name" plugin), appended to the list all.
void AddNamedElement(ReplyToken& all, std::string_view name, LONG plugin);

// The end of an enumeration loop: the enumeration closed (close()) with the
// loop's last error kept; ERROR_NO_MORE_ITEMS sends the data and the status
// line, any other error the failure of call with code.
template <typename Close>
void EndListing(ManagementSession* session, Close&& close, ReplyList&& data, int code,
                const char* call, const char* status) {
    DWORD error = GetLastError();
    close();
    SetLastError(error);
    if (error != ERROR_NO_MORE_ITEMS) {
        ReplyCallError(session, code, call);
        return;
    }
    ReplyWithData(session, std::move(data), status);
}

// A plug-in list, (("name" number (ability ...)) ...), from an enumeration
// that is closed here: next(plugins, info) fills *info (its Size already set),
// abilities(*info, atoms) adds the ability atoms. A name that cannot be read
// fails the command as "LoadString", a failed step as nextCall.
template <typename Enumeration, typename Info, typename Next, typename Close, typename Abilities>
void ReplyPluginList(ManagementSession* session, Enumeration* plugins, Info* info, Next&& next,
                     Close&& close, const char* nextCall, Abilities&& abilities) {
    ReplyList data;
    ReplyToken& all = AddListToken(data);
    const char* failed = nullptr;
    while (next(plugins, info)) {
        char name[1024] = "";
        if (!GetMailboxPluginString(info->Module, info->NameStringId, name, sizeof name) &&
            GetLastError() != ERROR_MORE_DATA) {
            failed = "LoadString";
            break;
        }
        ReplyToken& element = AddListToken(all.Items);
        AddQuotedToken(element.Items, name);
        AddNumberToken(element.Items, info->PluginNumber, false);
        abilities(*info, AddListToken(element.Items).Items);
    }
    EndListing(
        session, [&] { close(plugins); }, std::move(data), 520,
        failed != nullptr ? failed : nextCall, "220 Ok");
}

} // namespace postwarden

#endif
