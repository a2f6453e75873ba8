// IDLE: a session waits for its folder's changes until the client's next line.
#include "platform/ascii.h"
#include "services/foldergate/folder_watch.h"
#include "services/foldergate/selected_folder.h"

namespace foldergate {

namespace {

// The folder's directory changed (watcher thread): its IDLE sessions rescan.
void folderChanged(OpenFolder* folder) {
    std::lock_guard<TracedMutex> guard(UpdatesLock);
    folder->Changes.fetch_add(1, std::memory_order_acq_rel);
    for (FolderView* view : folder->Views)
        if (view->Idling.load()) {
            view->ChangeSeen = true;
            WakeSession(view->Session, WakeUpdates);
        }
}

} // namespace

BOOL HandleIdle(ImapSession* session) {
    EnterResponseState(session);
    const char* tag = session->Request.Tag.c_str();
    if (session->Request.Cursor != ImapRequest::npos) {
        SkipArguments(session);
        AppendResponseFormat(session->Response, "%s BAD IDLE too many arguments\r\n", tag);
        return SendResponse(session);
    }
    if (FolderView* view = session->View) {
        OpenFolder* folder = view->Folder;
        std::lock_guard<TracedMutex> guard(UpdatesLock);
        // The first IDLE user watches the directory; a watch that could not
        // be had is tried again by the next (updates of this process's own
        // sessions still arrive without it).
        if (folder->IdleWatch == nullptr)
            folder->IdleWatch = WatchFolder(folder->Directory, [folder] { folderChanged(folder); });
        ++folder->IdleUsers;
        view->Idling = true;
    }
    session->IdleTag = session->Request.Tag;
    session->IdleActive = true;
    AppendResponseText(session->Response, "+ idling\r\n");
    // Updates queued before IDLE began are due at once.
    WakeSession(session, WakeUpdates);
    return SendResponse(session);
}

void StopIdle(ImapSession* session) {
    if (!session->IdleActive)
        return;
    session->IdleActive = false;
    FolderView* view = session->View;
    FolderWatch* ended = nullptr;
    if (view != nullptr && view->Idling.load()) {
        std::lock_guard<TracedMutex> guard(UpdatesLock);
        view->Idling = false;
        OpenFolder* folder = view->Folder;
        if (--folder->IdleUsers == 0) {
            ended = folder->IdleWatch;
            folder->IdleWatch = nullptr;
        }
    }
    // Outside UpdatesLock: the cancel waits for a callback, which takes it.
    CancelFolderWatch(ended);
}

void EndIdle(ImapSession* session) {
    EnterResponseState(session);
    StopIdle(session);
    AppendResponseFormat(session->Response, "%s OK IDLE terminated\r\n", session->IdleTag.c_str());
    // Only DONE ends IDLE properly. A command sent in its place is not run,
    // but it is answered: a client waiting for its tag would hang.
    const std::string& line = session->Request.Text;
    if (!mv::ascii::equalsNoCase(line, "DONE")) {
        std::string tag = line.find(' ') == std::string::npos ? "*" : ReplyTag(line);
        AppendResponseFormat(session->Response, "%s BAD expected DONE, command not run\r\n",
                             tag.c_str());
    }
    std::string().swap(session->IdleTag);
    SendResponse(session);
}

} // namespace foldergate
