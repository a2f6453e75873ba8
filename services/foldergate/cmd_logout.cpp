// LOGOUT: the farewell; the engine closes the connection once it is written.
#include "services/foldergate/selected_folder.h"

namespace foldergate {

// Closes the selected folder and queues the untagged BYE followed by the tagged OK. With arguments
// left over it answers BAD instead and the session carries on with its folder still selected.
BOOL HandleLogout(ImapSession* session) {
    EnterResponseState(session);
    const char* tag = session->Request.Tag.c_str();
    if (session->Request.Cursor != ImapRequest::npos) {
        SkipArguments(session);
        AppendResponseFormat(session->Response,
                             "%s BAD too many arguments for the LOGOUT command\r\n", tag);
        return SendResponse(session);
    }
    CloseSelectedFolder(session, false);
    AppendResponseText(session->Response, "* BYE IMAP4 Server logging out\r\n");
    AppendTaggedLine(session->Response, session->Request.Tag, "OK LOGOUT completed\r\n");
    // Set before the send, so that the completion of this very response finds the logout state.
    session->ProtocolState = AwaitingLogoutResponseCompletion;
    return SendResponse(session);
}

} // namespace foldergate
