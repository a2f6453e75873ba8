// NOOP: answers, after rescanning and reporting the selected folder.
#include "services/foldergate/selected_folder.h"

namespace foldergate {

BOOL HandleNoop(ImapSession* session) {
    EnterResponseState(session);
    DWORD error = 0;
    if (ReportExistsRecent(session, &error) == DirStep::Busy) {
        if (RetryCommandLater(session))
            return TRUE;
        // The directory stayed busy: the counts as the index has them.
        AppendResponseFormat(session->Response, "* %d EXISTS\r\n* %d RECENT\r\n",
                             session->View->Told, RecentCount(session->View));
    }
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
