// NOOP: answers, after rescanning and reporting the selected folder.
#include "services/foldergate/selected_folder.h"

namespace foldergate {

// Reports folder changes before looking at the arguments, so even a NOOP answered BAD has done so.
// When the report is put off, it returns TRUE with no reply queued here.
BOOL HandleNoop(ImapSession* session) {
    EnterResponseState(session);
    if (ReportExistsRecentOrPutOff(session))
        return TRUE;
    const char* tag = session->Request.Tag.c_str();
    if (session->Request.Cursor != ImapRequest::npos) {
        SkipArguments(session);
        AppendResponseFormat(session->Response, "%s BAD NOOP too many arguments\r\n", tag);
    } else {
        AppendTaggedLine(session->Response, session->Request.Tag, "OK NOOP completed\r\n");
    }
    return SendResponse(session);
}

} // namespace foldergate
