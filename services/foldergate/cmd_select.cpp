// SELECT and EXAMINE: the folder opened for the session, with its opening responses.
#include <cstring>

#include "services/foldergate/message_commands.h"
#include "services/foldergate/selected_folder.h"

namespace foldergate {

namespace {

// The system flags and the folder's keywords, as FLAGS lists them.
std::string flagNames(const OpenFolder* folder) {
    // The five system flags come first and are there even when the folder has no keywords, so the
    // result is never empty. ReportNewFlags relies on that: an empty FlagsTold can only mean that
    // nothing was told yet.
    std::string names = "\\Answered \\Flagged \\Deleted \\Seen \\Draft";
    for (size_t i = 0; i < kKeywordSlots; ++i) {
        // Keywords is one flat block of kKeywordSlots slots, each kKeywordSlotSize bytes long, so
        // slot i starts at i * kKeywordSlotSize. Names are listed in slot order.
        const char* name = folder->Keywords + i * kKeywordSlotSize;
        if (IsFlagAtom(name)) {
            names += ' ';
            names += name;
        }
    }
    return names;
}

// \* only while a new keyword could be stored.
void appendPermanentFlags(ImapSession* session, const std::string& names) {
    FolderView* view = session->View;
    // Remembered for ReportNewFlags, which compares it with the current state to notice that the
    // \* has to appear or go away.
    view->KeywordsOpenTold = KeywordSlotsLeft(view->Folder);
    // A view with PrivateFlags gets an empty list with no \*, whatever the keyword slots hold.
    if (view->PrivateFlags)
        AppendResponseText(session->Response, "* OK [PERMANENTFLAGS ()] Flags permitted.\r\n");
    else
        AppendResponseFormat(session->Response, "* OK [PERMANENTFLAGS (%s%s)] Flags permitted.\r\n",
                             names.c_str(), view->KeywordsOpenTold ? " \\*" : "");
}

// Needs an open view. It adds only the untagged lines; the caller appends the tagged OK after
// them.
void sendSelectResponses(ImapSession* session) {
    FolderView* view = session->View;
    ResponseBuffer& response = session->Response;
    const FolderIndexHeader* header = IndexHeader(view->Folder);
    int32_t count = IndexMessageCount(view->Folder);
    // Kept on the view as well as sent, since later calls of ReportNewFlags compare against
    // exactly what the client was told here.
    view->FlagsTold = flagNames(view->Folder);
    AppendResponseFormat(response, "* FLAGS (%s)\r\n", view->FlagsTold.c_str());
    AppendResponseFormat(response, "* %d EXISTS\r\n* %d RECENT\r\n", count, RecentCount(view));
    appendPermanentFlags(session, view->FlagsTold);
    // Sequence numbers start at 1. With three messages of which only the first is seen, the loop
    // reports UNSEEN 2 and stops. An empty folder, or one with every message seen, gets no UNSEEN
    // line.
    for (int32_t n = 1; n <= count; ++n)
        if ((GetMessageFlags(view, EntryBySequence(header, n)) & kFlagSeen) == 0) {
            AppendResponseFormat(response, "* OK [UNSEEN %d] Message %d is first unseen\r\n", n, n);
            break;
        }
    AppendResponseFormat(response,
                         "* OK [UIDVALIDITY %u] UIDs are valid\r\n"
                         "* OK [UIDNEXT %u] Predicted next UID\r\n",
                         header->UidValidity, header->NextUid);
    // Uses the count already sent in EXISTS rather than a fresh reading, so a message added in
    // between is not taken as told.
    view->Told = count;
}

} // namespace

// Appends new FLAGS and PERMANENTFLAGS lines if what the client last heard is out of date, and
// returns true only when it did. It does not send the response.
bool ReportNewFlags(ImapSession* session) {
    FolderView* view = session->View;
    // A view whose client was never told any (no SELECT answer yet) has nothing to update.
    if (view == nullptr || view->FlagsTold.empty())
        return false;
    std::string names = flagNames(view->Folder);
    // The \* can change while the names stay the same, so both are compared. For PrivateFlags the
    // slots do not matter, as the permanent list is empty either way.
    if (names == view->FlagsTold &&
        (view->PrivateFlags || KeywordSlotsLeft(view->Folder) == view->KeywordsOpenTold))
        return false;
    view->FlagsTold = std::move(names);
    AppendResponseFormat(session->Response, "* FLAGS (%s)\r\n", view->FlagsTold.c_str());
    // Also refreshes KeywordsOpenTold, so the next call stays silent until something changes
    // again.
    appendPermanentFlags(session, view->FlagsTold);
    return true;
}

namespace {

BOOL handleSelect(ImapSession* session, bool forWriting) {
    const char* command = forWriting ? "SELECT" : "EXAMINE";
    const char* name = ReadSingleMailboxArgument(session, command);
    // The refusal is already in the response, and nothing has been closed yet, so a malformed
    // SELECT keeps the current folder selected.
    if (name == nullptr)
        return SendResponse(session);
    const char* tag = session->Request.Tag.c_str();
    // The folder left stays mapped until the new one is open: selecting the
    // same folder again then maps and lists nothing anew.
    OpenFolder* previous = session->View != nullptr ? session->View->Folder : nullptr;
    // An extra reference, held across the close below and given back once the open has been tried,
    // whatever its outcome.
    if (previous != nullptr)
        RetainFolderIndex(previous);
    CloseSelectedFolder(session, false);
    // The old folder is gone from here on. A failed open therefore leaves the session logged in
    // with no folder selected; only DirStep::Done moves it on to the selected state.
    session->ProtocolState = AwaitingAuthResponseCompletion;
    DWORD error = 0;
    DirStep step = OpenSelectedFolder(session, name, forWriting, &error);
    ReleaseFolderIndex(previous);
    // When the retry is granted nothing is sent, because the command will run again. When it is
    // refused, the busy folder is answered like any other sharing violation, as already in use.
    if (step == DirStep::Busy) {
        if (RetryCommandLater(session))
            return TRUE;
        error = ERROR_SHARING_VIOLATION;
    }
    std::string shown = Printable(name);
    if (step == DirStep::Done) {
        // Stored as the client wrote it; HandleClose passes it through Printable for its own
        // answer.
        session->SelectedName = name;
        session->ProtocolState = AwaitingSelectedResponseCompletion;
        sendSelectResponses(session);
        AppendResponseFormat(session->Response, "%s OK %s opened %s\r\n", tag,
                             session->View->NoWrite ? "[READ-ONLY]" : "[READ-WRITE]",
                             shown.c_str());
        return SendResponse(session);
    }
    // Only the error code picks the wording here. A code without a case of its own is reported by
    // number in the default branch.
    switch (error) {
    case ERROR_SHARING_VIOLATION:
        AppendResponseFormat(session->Response, "%s NO [ALERT] %s mailbox %s is already in use\r\n",
                             tag, command, shown.c_str());
        break;
    case ERROR_ACCESS_DENIED:
        AppendResponseFormat(
            session->Response,
            "%s NO [ALERT] %s you do not have sufficient access rights for the mailbox %s \r\n",
            tag, command, shown.c_str());
        break;
    case ERROR_FILE_INVALID:
        AppendResponseFormat(
            session->Response,
            "%s NO [ALERT] %s failed for %s as the folder appears to be corrupt\r\n", tag, command,
            shown.c_str());
        break;
    default:
        AppendResponseFormat(session->Response,
                             "%s NO [ALERT] %s failed to open %s (error code=%d)\r\n", tag, command,
                             shown.c_str(), static_cast<int>(error));
        break;
    }
    return SendResponse(session);
}

} // namespace

// Reads the one mailbox name that SELECT and EXAMINE take. On null the tagged refusal is already
// in the response and the remaining arguments are skipped, so the caller only has to send it.
const char* ReadSingleMailboxArgument(ImapSession* session, const char* command) {
    const char* error = nullptr;
    const char* name = NextArgument(session, &error);
    if (name == nullptr) {
        EnterResponseState(session);
        AppendResponseFormat(session->Response, "%s %s for %s\r\n", session->Request.Tag.c_str(),
                             error != nullptr ? error : "BAD too few arguments", command);
        SkipArguments(session);
        return nullptr;
    }
    // The cursor is npos once the arguments are used up; any other value means that something
    // follows the name.
    if (session->Request.Cursor != ImapRequest::npos) {
        EnterResponseState(session);
        AppendResponseFormat(session->Response, "%s BAD too many arguments for %s\r\n",
                             session->Request.Tag.c_str(), command);
        SkipArguments(session);
        return nullptr;
    }
    EnterResponseState(session);
    return name;
}

BOOL HandleSelect(ImapSession* session) {
    return handleSelect(session, true);
}

BOOL HandleExamine(ImapSession* session) {
    return handleSelect(session, false);
}

} // namespace foldergate
