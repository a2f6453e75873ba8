// The selected state's own commands: CHECK, CLOSE, EXPUNGE, UID, PARTIAL.
#include <strings.h>

#include "services/foldergate/fetch.h"
#include "services/foldergate/message_commands.h"
#include "services/foldergate/selected_folder.h"
#include "services/framework/svc_io.h"

namespace foldergate {

// Runs the commands that act on the folder already selected, all through session->View. CHECK
// flushes the folder's index, EXPUNGE removes deleted messages and reports them, and CLOSE removes
// them silently before giving up the view. UID reads its sub-command and passes the rest to the
// same functions that serve the plain commands, with a flag for UIDs. When the directory is busy,
// CLOSE and EXPUNGE ask RetryCommandLater first; if it agrees they return TRUE with nothing sent
// and the view still open, so the command can start over.
BOOL HandleCheck(ImapSession* session) {
    EnterResponseState(session);
    const char* tag = session->Request.Tag.c_str();
    if (session->Request.Cursor != ImapRequest::npos) {
        SkipArguments(session);
        AppendResponseFormat(session->Response, "%s BAD too many arguments for CHECK\r\n", tag);
        return SendResponse(session);
    }
    // True means that the answer is put off, so nothing may be appended or sent here.
    if (ReportExistsRecentOrPutOff(session))
        return TRUE;
    OpenFolder* folder = session->View->Folder;
    // The flush below is called in either case; only one with a sync due is announced as blocking.
    if (FolderIndexSyncDue(folder))
        SvcBlockingCall(); // a device flush: others may run meanwhile
    if (!FlushFolderIndex(folder))
        AppendResponseFormat(session->Response, "%s NO CHECK could not write the mailbox\r\n", tag);
    else
        AppendTaggedLine(session->Response, session->Request.Tag, "OK CHECK completed\r\n");
    return SendResponse(session);
}

// Sets ProtocolState itself on each path that answers: selected after a syntax error, since the
// folder stays open, and authenticated once the view is closed.
BOOL HandleClose(ImapSession* session) {
    const char* tag = session->Request.Tag.c_str();
    if (session->Request.Cursor != ImapRequest::npos) {
        SkipArguments(session);
        session->ProtocolState = AwaitingSelectedResponseCompletion;
        AppendResponseFormat(session->Response, "%s BAD too many arguments for CLOSE\r\n", tag);
        return SendResponse(session);
    }
    FolderView* view = session->View;
    // In a view that may not write, messages marked as deleted simply stay, and CLOSE still
    // succeeds.
    bool expunge = !view->ReadOnly && !view->NoWrite;
    if (expunge) {
        // The silent expunge first: a busy directory waits without closing.
        DirStep step = ExpungeFolder(view, false);
        if (step == DirStep::Busy && RetryCommandLater(session))
            return TRUE;
        // Reached when no further retry is granted. The folder is closed all the same, and the
        // alert tells the client that its deleted messages are still there.
        if (step == DirStep::Busy) {
            std::string name = Printable(session->SelectedName);
            CloseSelectedFolder(session, false);
            session->ProtocolState = AwaitingAuthResponseCompletion;
            AppendResponseFormat(
                session->Response,
                "%s OK [ALERT] CLOSEd %s, deleted messages kept: mailbox in use\r\n", tag,
                name.c_str());
            return SendResponse(session);
        }
    }
    // Taken before the close, so the answer does not depend on what CloseSelectedFolder leaves in
    // the session.
    std::string name = Printable(session->SelectedName);
    CloseSelectedFolder(session, false);
    session->ProtocolState = AwaitingAuthResponseCompletion;
    AppendResponseFormat(session->Response, "%s OK CLOSEd %s\r\n", tag, name.c_str());
    return SendResponse(session);
}

BOOL HandleExpunge(ImapSession* session) {
    EnterResponseState(session);
    const char* tag = session->Request.Tag.c_str();
    if (session->Request.Cursor != ImapRequest::npos) {
        SkipArguments(session);
        AppendResponseFormat(session->Response, "%s BAD too many arguments for EXPUNGE\r\n", tag);
        return SendResponse(session);
    }
    FolderView* view = session->View;
    // Unlike CLOSE, which skips the removal and answers OK, EXPUNGE has nothing else to do and
    // refuses.
    if (view->ReadOnly || view->NoWrite) {
        AppendResponseFormat(session->Response,
                             "%s NO EXPUNGE you do not have sufficient access rights\r\n", tag);
        return SendResponse(session);
    }
    // The true asks for the removals to be reported to the client; HandleClose passes false for
    // its silent expunge.
    DirStep step = ExpungeFolder(view, true);
    if (step == DirStep::Busy) {
        if (RetryCommandLater(session))
            return TRUE;
        AppendResponseFormat(session->Response, "%s NO EXPUNGE mailbox in use\r\n", tag);
        return SendResponse(session);
    }
    if (step == DirStep::Failed) {
        AppendResponseFormat(session->Response, "%s NO EXPUNGE failed\r\n", tag);
        return SendResponse(session);
    }
    AppendResponseFormat(session->Response, "%s OK EXPUNGE completed\r\n", tag);
    return SendResponse(session);
}

BOOL HandleUid(ImapSession* session) {
    const char* tag = session->Request.Tag.c_str();
    const char* error = nullptr;
    // Only the sub-command is consumed here. The cursor stays on its arguments, which the function
    // called below reads itself.
    const char* sub = NextArgument(session, &error);
    if (sub == nullptr) {
        EnterResponseState(session);
        AppendResponseFormat(session->Response, "%s %s for UID\r\n", tag,
                             error != nullptr ? error : "BAD too few arguments");
        return SendResponse(session);
    }
    // Matched without regard to case. The true marks the UID form; HandleFetch calls the same
    // function with false.
    if (strcasecmp(sub, "FETCH") == 0)
        return FetchCommand(session, true);
    if (strcasecmp(sub, "STORE") == 0)
        return StoreCommand(session, true);
    if (strcasecmp(sub, "COPY") == 0)
        return CopyCommand(session, true);
    if (strcasecmp(sub, "SEARCH") == 0)
        return SearchCommand(session, true);
    // Copied before SkipArguments moves the request on, as sub points at an argument read from it.
    std::string shown = Printable(sub);
    SkipArguments(session);
    EnterResponseState(session);
    AppendResponseFormat(session->Response, "%s NO command %s not recognised\r\n", tag,
                         shown.c_str());
    return SendResponse(session);
}

BOOL HandleFetch(ImapSession* session) {
    return FetchCommand(session, false);
}

// PARTIAL has a handler of its own, so in the selected state it is answered with NO, where
// HandleUnknownCommand would answer BAD.
BOOL HandlePartial(ImapSession* session) {
    EnterResponseState(session);
    SkipArguments(session);
    AppendResponseFormat(session->Response, "%s NO command unrecognized: %s\r\n",
                         session->Request.Tag.c_str(), Printable(session->Request.Command).c_str());
    return SendResponse(session);
}

} // namespace foldergate
