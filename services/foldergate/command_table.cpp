// The IMAP4 command table: which commands each state takes and the rules
// they fall under, and the dispatchers over it.
#include "services/foldergate/folder_commands.h"
#include "services/foldergate/imap_session.h"
#include "services/foldergate/message_commands.h"
#include "services/foldergate/selected_folder.h"

#include <string_view>

#include "mailshelf.h"
#include "services/framework/command_table.h"

namespace foldergate {

namespace {

// The states a command is read in.
enum class ImapState : uint8_t { NotAuthenticated, Authenticated, FolderSelected };
using States = mv::command::StateSet<ImapState>;
using Entry = mv::command::CommandEntry<ImapSession, ImapState, BOOL>;

// The states a command is taken in.
constexpr States NonAuth{ImapState::NotAuthenticated}; // before login
constexpr States Auth{ImapState::Authenticated};       // logged in, no folder selected
constexpr States Selected{ImapState::FolderSelected};  // a folder selected
constexpr States Any = NonAuth | Auth | Selected;

// During these commands message numbers must not change: their EXPUNGE
// updates wait for the next other command (UID forms excepted: they speak
// in UIDs).
constexpr uint32_t WithholdsExpunges = mv::command::kProtocolFlags;
// These read neither the selected folder nor the session's view of it: once
// its updates are delivered they run without its lock, so the sessions that
// share a folder (a shared one, a client's several connections) do not take
// turns over their LISTs and rights.
constexpr uint32_t LeavesFolder = mv::command::kProtocolFlags << 1;

// Rows: {name, handler, states[, flags]}; a name without a handler yet is
// refused as unknown but keeps its flags.
constexpr Entry kCommands[] = {
    {"APPEND", HandleAppend, Auth | Selected},
    {"AUTHENTICATE", StartAuthenticate, NonAuth},
    {"CAPABILITY", HandleCapability, Any, LeavesFolder},
    {"CHECK", HandleCheck, Selected},
    {"CLOSE", HandleClose, Selected},
    {"COPY", HandleCopy, Selected, WithholdsExpunges},
    {"CREATE", HandleCreate, Auth | Selected},
    {"DELETE", HandleDelete, Auth | Selected},
    {"DELETEACL", HandleDeleteAcl, Auth | Selected},
    {"EXAMINE", HandleExamine, Auth | Selected},
    {"EXPUNGE", HandleExpunge, Selected},
    {"FETCH", HandleFetch, Selected, WithholdsExpunges},
    {"GETACL", HandleGetAcl, Auth | Selected, LeavesFolder},
    {"GETQUOTA", HandleGetQuota, Auth | Selected, LeavesFolder},
    {"GETQUOTAROOT", HandleGetQuotaRoot, Auth | Selected, LeavesFolder},
    {"IDLE", HandleIdle, Auth | Selected},
    {"LIST", HandleList, Auth | Selected, LeavesFolder},
    {"LISTRIGHTS", HandleListRights, Auth | Selected, LeavesFolder},
    {"LOGIN", HandleLogin, NonAuth},
    {"LOGOUT", HandleLogout, Any},
    {"LSUB", HandleLsub, Auth | Selected, LeavesFolder},
    {"MYRIGHTS", HandleMyRights, Auth | Selected, LeavesFolder},
    {"NAMESPACE", HandleNamespace, Auth | Selected, LeavesFolder},
    {"NOOP", HandleNoop, Any},
    {"PARTIAL", HandlePartial, Selected},
    {"RENAME", HandleRename, Auth | Selected},
    {"SEARCH", HandleSearch, Selected, WithholdsExpunges},
    {"SELECT", HandleSelect, Auth | Selected},
    {"SETACL", HandleSetAcl, Auth | Selected},
    {"SETQUOTA", HandleSetQuota, Auth | Selected},
    {"STATUS", HandleStatus, Auth | Selected},
    {"STORE", HandleStore, Selected, WithholdsExpunges},
    {"SUBSCRIBE", HandleSubscribe, Auth | Selected},
    {"UID", HandleUid, Selected},
    {"UNSUBSCRIBE", HandleUnsubscribe, Auth | Selected},
};
// Rows added side by side must not name a command twice.
static_assert(mv::command::VerbsAreUnique(kCommands));

// Before every command in the selected state, the refused ones included: the
// updates other sessions queued, EXPUNGEs held back during the commands above.
void deliverUpdates(ImapSession* session, ImapState state, const Entry* named) {
    if (state != ImapState::FolderSelected)
        return;
    DeliverPendingUpdates(session, named == nullptr || (named->Flags & WithholdsExpunges) == 0);
    if (named != nullptr && (named->Flags & LeavesFolder) != 0)
        UnlockFolders(session);
}

void refuse(ImapSession* session, ImapState, const Entry*) {
    HandleUnknownCommand(session);
}

const mv::command::CommandTable<ImapSession, ImapState, BOOL> kTable{
    .Entries = kCommands,
    .Prepare = deliverUpdates,
    .Refuse = refuse,
};

// A session whose mailbox was destroyed ends before its next command: the
// name may by then belong to a mailbox made again, whose mail is not its own.
bool endedForDeletedMailbox(ImapSession* session, ImapState state) {
    if (state == ImapState::NotAuthenticated || session->MailboxPin == nullptr ||
        ShelfPinHolds(session->MailboxPin) || GetLastError() != ERROR_FILE_NOT_FOUND)
        return false;
    EnterResponseState(session);
    CloseSelectedFolder(session, false);
    AppendResponseText(session->Response, "* BYE mailbox deleted\r\n");
    session->ProtocolState = AwaitingLogoutResponseCompletion;
    SendResponse(session);
    return true;
}

void dispatch(ImapSession* session, ImapState state) {
    if (endedForDeletedMailbox(session, state))
        return;
    mv::command::DispatchVerb(kTable, session, state, session->Request.Command);
}

} // namespace

BOOL ParseTagAndCommand(ImapSession* session) {
    std::string reply;
    if (!SplitTagAndCommand(session->Request, reply)) {
        ClearResponse(session->Response);
        AppendResponseText(session->Response, reply);
        return FALSE;
    }
    // The dump's copy of the command: only this strand writes it, so it is
    // compared unlocked and rewritten (locked) only when it changes.
    const std::string& command = session->Request.Command;
    char shown[32];
    size_t length = command.size() < sizeof shown - 1 ? command.size() : sizeof shown - 1;
    for (size_t i = 0; i < length; ++i) {
        char c = command[i];
        shown[i] = c < 0x20 || c > 0x7E ? '?' : c;
    }
    if (std::string_view(shown, length) != session->InfoCommand) {
        std::lock_guard<std::mutex> guard(session->InfoLock);
        session->InfoCommand.assign(shown, length);
    }
    LogRequest(session);
    return TRUE;
}

void DispatchNonAuthenticated(ImapSession* session) {
    dispatch(session, ImapState::NotAuthenticated);
}

void DispatchAuthenticated(ImapSession* session) {
    dispatch(session, ImapState::Authenticated);
}

void DispatchSelected(ImapSession* session) {
    dispatch(session, ImapState::FolderSelected);
}

BOOL HandleUnknownCommand(ImapSession* session) {
    EnterResponseState(session);
    SkipArguments(session);
    AppendResponseFormat(session->Response,
                         "%s BAD command \"%s\" unrecognized or not valid in the current state\r\n",
                         session->Request.Tag.c_str(), Printable(session->Request.Command).c_str());
    return SendResponse(session);
}

} // namespace foldergate
