// NOOP: nothing to do but answer (and report folder changes once a folder is open).
#include "services/foldergate/imap_session.h"

namespace foldergate {

BOOL HandleNoop(ImapSession* session) {
    EnterResponseState(session);
    const char* tag = session->Request.Tag.c_str();
    if (session->Request.Cursor != ImapRequest::npos) {
        SkipArguments(session);
        AppendResponseFormat(session->Response, "%s BAD NOOP too many arguments\r\n", tag);
    } else {
        AppendResponseFormat(session->Response, "%s OK NOOP completed\r\n", tag);
    }
    return SendResponse(session);
}

} // namespace foldergate
