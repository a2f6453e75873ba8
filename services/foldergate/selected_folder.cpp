// A session's folders: FolderLocks, SELECT's open, the close, temporary folders.
#include "services/foldergate/selected_folder.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unistd.h>
#include <sys/stat.h>

#include "services/foldergate/store/folder_rights.h"
#include "services/foldergate/structure_cache.h"

namespace foldergate {

// Guards a folder's Views list. The open and the close both take it while they already hold the
// folder's FolderLock, so the order is FolderLock first, then this one.
TracedMutex UpdatesLock{TraceFolders};

namespace {

// An empty slot is null, so a null folder would count as held. Pass a real folder.
bool holds(const ImapSession* session, const OpenFolder* folder) {
    return session->HeldLocks[0] == folder || session->HeldLocks[1] == folder;
}

// Does nothing when the session doesn't hold the folder, so cleanup paths can call it without
// checking. It doesn't stop at the first match, so a folder must sit in at most one slot or it
// would be unlocked twice.
void forgetLock(ImapSession* session, OpenFolder* folder) {
    for (OpenFolder*& held : session->HeldLocks)
        if (held == folder) {
            held = nullptr;
            MV_TRACE(TraceReleased, TraceFolderCtrl, session, true, folder, 0);
            folder->FolderLock.unlock();
        }
}

// The private flags rows of a view that may not change the folder: its
// flag changes stay its own.
void buildPrivateFlags(FolderView* view) {
    const FolderIndexHeader* header = IndexHeader(view->Folder);
    int32_t count = IndexMessageCount(view->Folder);
    view->PrivateUids.clear();
    view->PrivateFlagBits.clear();
    view->PrivateKeywords.clear();
    // Sequence numbers start at 1 and the three vectors at 0, so message n has its row at index n
    // - 1 in each. The vectors grow together and must stay equally long.
    for (int32_t n = 1; n <= count; ++n) {
        const FolderIndexEntry* entry = EntryBySequence(header, n);
        uint64_t keywords = 0;
        // Copied as bytes, which asks nothing of the field's type or alignment.
        std::memcpy(&keywords, entry->Keywords, sizeof keywords);
        view->PrivateUids.push_back(entry->Uid);
        view->PrivateFlagBits.push_back(entry->Flags);
        view->PrivateKeywords.push_back(keywords);
    }
}

// Frees the view and its resolved name but not its Folder. The caller unlocks and releases the
// index first, while view->Folder can still be read.
void dropView(FolderView* view) {
    CloseResolvedFolder(&view->Name);
    delete view;
}

} // namespace

// Returns at once with no selected folder or when the session already holds its lock, so a command
// may call it again without blocking on itself.
void LockFolderWait(ImapSession* session) {
    if (session->View == nullptr || holds(session, session->View->Folder))
        return;
    OpenFolder* folder = session->View->Folder;
    MV_TRACE(TraceClaim, TraceFolderCtrl, session, true, folder, 0);
    folder->FolderLock.lock();
    MV_TRACE(TraceClaimed, TraceFolderCtrl, session, true, folder, 0);
    session->HeldLocks[0] = folder;
}

void UnlockFolders(ImapSession* session) {
    for (OpenFolder*& held : session->HeldLocks)
        if (held != nullptr) {
            MV_TRACE(TraceReleased, TraceFolderCtrl, session, true, held, 0);
            held->FolderLock.unlock();
            held = nullptr;
        }
}

// Adds a second folder to what the session holds. When another folder is already held, that lock
// is let go and retaken, so other sessions can change the folder in between: whatever was read
// from it before this call must be read again.
void LockTwoFolders(ImapSession* session, OpenFolder* second) {
    if (second == nullptr || holds(session, second))
        return;
    OpenFolder* own =
        session->HeldLocks[0] != nullptr ? session->HeldLocks[0] : session->HeldLocks[1];
    if (own == nullptr) {
        MV_TRACE(TraceClaim, TraceFolderCtrl, session, true, second, 0);
        second->FolderLock.lock();
        MV_TRACE(TraceClaimed, TraceFolderCtrl, session, true, second, 0);
        session->HeldLocks[0] = second;
        return;
    }
    // Both in one fixed order, so two sessions working across the same two
    // folders in opposite directions never hold one each.
    MV_TRACE(TraceReleased, TraceFolderCtrl, session, true, own, 0);
    own->FolderLock.unlock();
    // std::less orders unrelated pointers consistently, which a plain < doesn't promise. With own
    // at 0x2000 and second at 0x1000, own is unlocked, then second is locked before own.
    OpenFolder* first = std::min(own, second, std::less<OpenFolder*>());
    OpenFolder* last = first == own ? second : own;
    // Used for the trace alone; the cast keeps the low 32 bits of the address.
    uint32_t lastHandle = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(last));
    MV_TRACE(TraceClaim, TraceFolderCtrl, session, true, first, lastHandle);
    first->FolderLock.lock();
    last->FolderLock.lock();
    MV_TRACE(TraceClaimed, TraceFolderCtrl, session, true, first, lastHandle);
    // The slots don't record the locking order; forgetLock and UnlockFolders work from whichever
    // slot holds the folder.
    session->HeldLocks[0] = own;
    session->HeldLocks[1] = second;
}

// On Done the view is the session's and the folder's lock is still held, for the caller to release
// through UnlockFolders. On Failed or Busy the new view, its name and its index reference have
// been given back and session->View is unchanged.
DirStep OpenSelectedFolder(ImapSession* session, const char* name, bool forWriting, DWORD* error) {
    *error = 0;
    auto* view = new (std::nothrow) FolderView;
    if (view == nullptr) {
        *error = ERROR_NOT_ENOUGH_MEMORY;
        return DirStep::Failed;
    }
    view->Session = session;
    // ReadOnly keeps what the client asked for, NoWrite what the view may really do. A writing
    // open without the write right ends with ReadOnly false and NoWrite true.
    view->ReadOnly = !forWriting;
    view->NoWrite = !forWriting;
    // One look at the rights: without write the folder opens read-only, and
    // without lookup too it is not there at all.
    if (!ResolveMailbox(session->Store, name, kRightRead, &view->Name, error)) {
        dropView(view);
        return DirStep::Failed;
    }
    if (forWriting && (view->Name.Rights & kRightWrite) == 0) {
        if ((view->Name.Rights & kRightLookup) == 0) {
            *error = ERROR_PATH_NOT_FOUND;
            SetLastError(ERROR_PATH_NOT_FOUND);
            dropView(view);
            return DirStep::Failed;
        }
        view->NoWrite = true;
    }
    view->NoWrite = view->NoWrite || view->Name.NoWrite;
    view->PrivateFlags = view->NoWrite;
    view->Folder = AcquireFolderIndex(view->Name.DirectoryFd, view->Name.Path, view->Name.IsInbox,
                                      error, nullptr);
    if (view->Folder == nullptr) {
        if (*error == 0)
            *error = GetLastError();
        dropView(view);
        return DirStep::Failed;
    }
    LockTwoFolders(session, view->Folder);
    // Deleted or renamed while this open waited for the lock: the name
    // leads elsewhere now, and the command starts again.
    if (view->Folder->Gone.load() != FolderGone::No) {
        // Unlock before the release: afterwards this session has no claim on the folder, and its
        // mutex must not be touched.
        forgetLock(session, view->Folder);
        ReleaseFolderIndex(view->Folder);
        dropView(view);
        return DirStep::Busy;
    }
    RemoveOrphanParseCaches(view->Folder, view->Name.LockPath);
    // The view joins the folder's list only after its scan: what the scan
    // changes it learns from its opening responses, not as updates.
    ScanMode mode;
    // A view that can't write leaves the recent marks for a later session that can.
    mode.ClaimRecent = !view->NoWrite;
    DirStep step = ScanFolder(view->Folder, view->Name.LockPath, view, mode, error);
    if (step == DirStep::Done) {
        // The vectors can throw when memory runs out. The exception becomes a Failed step, so the
        // shared cleanup below still unlocks and releases the folder.
        try {
            if (view->PrivateFlags)
                buildPrivateFlags(view);
            std::lock_guard<TracedMutex> guard(UpdatesLock);
            view->Folder->Views.push_back(view);
        } catch (...) {
            *error = ERROR_FILE_INVALID;
            step = DirStep::Failed;
        }
    }
    if (step != DirStep::Done) {
        // Kept in a local because dropView deletes the view. The view isn't in Views on this path:
        // either the join wasn't reached or push_back threw and left the list as it was.
        OpenFolder* folder = view->Folder;
        forgetLock(session, folder);
        ReleaseFolderIndex(folder);
        dropView(view);
        return step;
    }
    // Taken while the lock is still held, so the count matches the index just scanned.
    view->Told = IndexMessageCount(view->Folder);
    session->View = view;
    return DirStep::Done;
}

// The close goes through whatever the expunge returns; its result reaches the caller through
// expungeStep, which may be null. Done is also reported when nothing was selected or the expunge
// was skipped.
void CloseSelectedFolder(ImapSession* session, bool expunge, DirStep* expungeStep) {
    if (expungeStep != nullptr)
        *expungeStep = DirStep::Done;
    FolderView* view = session->View;
    if (view == nullptr)
        return;
    OpenFolder* folder = view->Folder;
    LockTwoFolders(session, folder);
    if (expunge && !view->ReadOnly && !view->NoWrite) {
        DirStep step = ExpungeFolder(view, false);
        if (expungeStep != nullptr)
            *expungeStep = step;
    }
    {
        std::lock_guard<TracedMutex> guard(UpdatesLock);
        auto& views = folder->Views;
        // Must come before the view is deleted, or the folder's list would keep a dangling
        // pointer.
        views.erase(std::remove(views.begin(), views.end(), view), views.end());
    }
    session->View = nullptr;
    session->SelectedName.clear();
    forgetLock(session, folder);
    ReleaseFolderIndex(folder);
    dropView(view);
}

// Returns true when it closed the view, so the caller knows that nothing is selected any more.
bool LeaveGoneFolder(ImapSession* session) {
    FolderView* view = session->View;
    FolderGone gone = view != nullptr ? view->Folder->Gone.load() : FolderGone::No;
    if (gone == FolderGone::No)
        return false;
    // Copied first because CloseSelectedFolder clears SelectedName. The gone state was read above
    // for the same reason: the view is deleted by then.
    std::string name = Printable(session->SelectedName);
    CloseSelectedFolder(session, false);
    AppendResponseFormat(session->Response,
                         "* NO Mailbox %s was %s by another session and is no longer selected\r\n",
                         name.c_str(), gone == FolderGone::Deleted ? "deleted" : "renamed");
    return true;
}

// Takes no FolderLock; a caller that needs it locks out->Folder itself, for example through
// LockTwoFolders. After TRUE the caller owes a CloseTemporaryFolder.
BOOL OpenTemporaryFolder(ImapSession* session, const char* name, DWORD rights, TemporaryFolder* out,
                         DWORD* error) {
    *error = 0;
    if (!ResolveMailbox(session->Store, name, rights, &out->Name, error))
        return FALSE;
    out->Folder = AcquireFolderIndex(out->Name.DirectoryFd, out->Name.Path, out->Name.IsInbox,
                                     error, nullptr);
    if (out->Folder == nullptr) {
        if (*error == 0)
            *error = GetLastError();
        CloseResolvedFolder(&out->Name);
        return FALSE;
    }
    return TRUE;
}

void CloseTemporaryFolder(ImapSession* session, TemporaryFolder* temporary) {
    if (temporary->Folder != nullptr) {
        // When the temporary folder is also the selected one, the lock belongs to the session's
        // own view too and stays held. The index reference is released either way.
        bool own = session->View != nullptr && session->View->Folder == temporary->Folder;
        if (!own)
            forgetLock(session, temporary->Folder);
        ReleaseFolderIndex(temporary->Folder);
        temporary->Folder = nullptr;
    }
    CloseResolvedFolder(&temporary->Name);
}

namespace {

// The stored bytes before the message's body, when they fit one window.
std::shared_ptr<const std::string> readHead(int fd, const MessageStructure& structure) {
    const PartRecord& top = structure.Records[0];
    // The body must start inside the message and within one window. A BodyStart of 0 passes and
    // gives an empty head, which is not the same as null.
    if (top.Start != 0 || top.BodyStart > kWindowSize || top.BodyStart > top.Length)
        return nullptr;
    auto head = std::make_shared<std::string>(top.BodyStart, '\0');
    ssize_t got;
    do {
        got = pread(fd, head->data(), head->size(), 0);
    } while (got < 0 && errno == EINTR);
    // Catches a short read as well as an error, so a file shorter than its structure says yields
    // no head.
    if (got != static_cast<ssize_t>(head->size()))
        return nullptr;
    return head;
}

// Into the ring's next slot; the oldest others go while the ring holds
// more than its bytes, so a session keeps at most one structure of a
// message of many parts.
const MessageStructure* putInRing(FolderView* view,
                                  std::shared_ptr<const MessageStructure> structure) {
    unsigned at = view->NextParseSlot;
    view->ParseRing[at] = std::move(structure);
    view->NextParseSlot = (at + 1) % 4;
    size_t bytes = 0;
    for (const auto& slot : view->ParseRing)
        if (slot != nullptr)
            bytes += StructureBytes(*slot);
    // Starts after the slot just filled, which is the oldest, and stops before coming round to it.
    // With at = 3 it visits 0, 1 and 2, so the new structure stays even if it alone exceeds
    // kParseRingBytes.
    for (unsigned k = 1; k < 4 && bytes > kParseRingBytes; ++k) {
        auto& older = view->ParseRing[(at + k) % 4];
        if (older != nullptr) {
            bytes -= StructureBytes(*older);
            older.reset();
        }
    }
    // The pointer is borrowed from the slot. A later put or trim can drop the structure, so don't
    // keep it across those calls.
    return view->ParseRing[at].get();
}

} // namespace

void KeepInParseRing(FolderView* view, std::shared_ptr<const MessageStructure> structure) {
    if (structure == nullptr)
        return;
    // It is the UID's current structure: one of a replaced file goes.
    for (auto& slot : view->ParseRing) {
        // The same object is already in the ring: it keeps its slot and NextParseSlot doesn't
        // move.
        if (slot == structure)
            return;
        if (slot != nullptr && slot->Uid == structure->Uid)
            slot.reset();
    }
    putInRing(view, std::move(structure));
}

// Unlike putInRing, this empties the whole ring once it is over the limit, even when a single
// large structure is the cause. Pointers taken from the ring must no longer be in use.
void TrimParseRing(FolderView* view) {
    size_t bytes = 0;
    for (const auto& slot : view->ParseRing)
        if (slot != nullptr)
            bytes += StructureBytes(*slot);
    if (bytes <= kParseRingBytes)
        return;
    for (auto& slot : view->ParseRing)
        slot.reset();
}

// Looks in the view's ring, then in the shared entries if the file is open, and parses last. Null
// means no such message, no structure or no memory.
const MessageStructure* GetCachedMessageStructure(FolderView* view, int32_t n, int messageFd) {
    const FolderIndexHeader* header = CurrentHeader(view);
    const FolderIndexEntry* entry = EntryBySequence(header, n);
    if (entry == nullptr)
        return nullptr;
    // The open file names the shared entry; without it the file is opened below.
    struct stat message {};
    bool known = messageFd >= 0 && fstat(messageFd, &message) == 0 && S_ISREG(message.st_mode);
    // Without a file: the structure the caller already took for this
    // message. One of a file since replaced goes, so that no later lookup
    // by UID alone finds it.
    for (auto& slot : view->ParseRing) {
        if (slot == nullptr || slot->Uid != entry->Uid)
            continue;
        // With an open file the UID alone isn't enough: the slot must also carry that file's
        // stamp. Otherwise it is emptied and the search goes on.
        if (!known || slot->File == MessageFileStamp::Of(message))
            return slot.get();
        slot.reset();
    }
    std::shared_ptr<const MessageStructure> parsed;
    try {
        if (known)
            parsed = FindSharedMessage(message, entry->Uid).Structure;
        if (parsed == nullptr) {
            parsed = GetMessageStructure(view->Folder->DirectoryFd, entry->FileName, entry->Uid,
                                         messageFd);
            // Shared together with its head, which may be null. Without a known file there is
            // nothing to key the entry by, so the structure goes to this view's ring alone.
            if (parsed != nullptr && known)
                KeepSharedMessage(message, {parsed, readHead(messageFd, *parsed)});
        }
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    if (parsed == nullptr)
        return nullptr;
    return putInRing(view, std::move(parsed));
}

} // namespace foldergate
