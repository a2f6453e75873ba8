// The IMAP4 command table: which commands each state takes, and the dispatchers over it.
#include "services/foldergate/imap_session.h"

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
    {"AUTHENTICATE", StartAuthenticate, NonAuth},
    {"CAPABILITY", HandleCapability, Any},
    {"LOGIN", HandleLogin, NonAuth},
    {"LOGOUT", HandleLogout, Any},
    {"NOOP", HandleNoop, Any},
};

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
