// NAMESPACE: the personal and shared namespaces, fixed.
#include "services/foldergate/imap_session.h"

namespace foldergate {

// Answers with constant text: a personal namespace with an empty prefix, a NIL-free entry for
// "#shared/" in second place and NIL for the third, all with "/" as separator. Leftover arguments
// get BAD and no namespace line.
BOOL HandleNamespace(ImapSession* session) {
    EnterResponseState(session);
    const char* tag = session->Request.Tag.c_str();
    if (session->Request.Cursor != ImapRequest::npos) {
        SkipArguments(session);
        AppendResponseFormat(session->Response, "%s BAD NAMESPACE too many arguments\r\n", tag);
    } else {
        AppendResponseFormat(session->Response,
                             "* NAMESPACE ((\"\" \"/\")) ((\"#shared/\" \"/\")) NIL\r\n"
                             "%s OK NAMESPACE  completed\r\n",
                             tag);
    }
    return SendResponse(session);
}

} // namespace foldergate
