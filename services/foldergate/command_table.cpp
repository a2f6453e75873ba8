// The IMAP4 command table: which commands each state takes, and the dispatchers over it.
#include "services/foldergate/imap_session.h"
#include "services/foldergate/message_commands.h"
#include "services/foldergate/selected_folder.h"

#include <cstring>
#include <strings.h>

namespace foldergate {

namespace {

// The states a command is taken in.
enum StateMask : unsigned {
    NonAuth = 1,  // before login
    Auth = 2,     // logged in, no folder selected
    Selected = 4, // a folder selected
    Any = NonAuth | Auth | Selected,
};

struct CommandEntry {
    const char* Name;
    BOOL (*Run)(ImapSession* session);
    unsigned States;
};

const CommandEntry kCommands[] = {
    {"APPEND", HandleAppend, Auth | Selected},
    {"AUTHENTICATE", StartAuthenticate, NonAuth},
    {"CAPABILITY", HandleCapability, Any},
    {"CHECK", HandleCheck, Selected},
    {"CLOSE", HandleClose, Selected},
    {"COPY", HandleCopy, Selected},
    {"EXAMINE", HandleExamine, Auth | Selected},
    {"EXPUNGE", HandleExpunge, Selected},
    {"FETCH", HandleFetch, Selected},
    {"IDLE", HandleIdle, Auth | Selected},
    {"LOGIN", HandleLogin, NonAuth},
    {"LOGOUT", HandleLogout, Any},
    {"NAMESPACE", HandleNamespace, Auth | Selected},
    {"NOOP", HandleNoop, Any},
    {"PARTIAL", HandlePartial, Selected},
    {"SEARCH", HandleSearch, Selected},
    {"SELECT", HandleSelect, Auth | Selected},
    {"STATUS", HandleStatus, Auth | Selected},
    {"STORE", HandleStore, Selected},
    {"UID", HandleUid, Selected},
};

// Commands during which message numbers must not change: their EXPUNGE
// updates wait for the next other command.
bool withholdsExpunges(const std::string& command) {
    for (const char* name : {"FETCH", "STORE", "COPY", "SEARCH"})
        if (strcasecmp(command.c_str(), name) == 0)
            return true;
    return false;
}

void dispatch(ImapSession* session, unsigned state) {
    const std::string& command = session->Request.Command;
    for (const CommandEntry& entry : kCommands)
        if ((entry.States & state) != 0 && strcasecmp(command.c_str(), entry.Name) == 0 &&
            command.size() == std::strlen(entry.Name)) {
            entry.Run(session);
            return;
        }
    HandleUnknownCommand(session);
}

} // namespace

BOOL ParseTagAndCommand(ImapSession* session) {
    std::string reply;
    if (!SplitTagAndCommand(session->Request, reply)) {
        ClearResponse(session->Response);
        AppendResponseText(session->Response, reply);
        return FALSE;
    }
    {
        std::lock_guard<std::mutex> guard(session->InfoLock);
        session->InfoCommand = Printable(session->Request.Command.substr(0, 31));
    }
    LogRequest(session);
    return TRUE;
}

void DispatchNonAuthenticated(ImapSession* session) {
    dispatch(session, NonAuth);
}

void DispatchAuthenticated(ImapSession* session) {
    dispatch(session, Auth);
}

void DispatchSelected(ImapSession* session) {
    DeliverPendingUpdates(session, !withholdsExpunges(session->Request.Command));
    dispatch(session, Selected);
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
