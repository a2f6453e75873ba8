// Updates between the sessions of a folder: queues, snapshots, delivery, flag lists.
#include <algorithm>
#include <cstring>

#include "services/foldergate/selected_folder.h"

namespace foldergate {

namespace {

const FolderIndexEntry* snapshotEntry(const FolderView* view, int32_t n) {
    return EntryBySequence(reinterpret_cast<const FolderIndexHeader*>(view->Snapshot.data()), n);
}

int32_t snapshotCount(const FolderView* view) {
    return reinterpret_cast<const FolderIndexHeader*>(view->Snapshot.data())->MessageCount;
}

// A UID's position in the view's snapshot; 0 when absent.
int32_t snapshotSequence(const FolderView* view, uint32_t uid) {
    int32_t low = 1;
    int32_t high = snapshotCount(view);
    while (low <= high) {
        int32_t middle = low + (high - low) / 2;
        uint32_t at = snapshotEntry(view, middle)->Uid;
        if (at == uid)
            return middle;
        if (at < uid)
            low = middle + 1;
        else
            high = middle - 1;
    }
    return 0;
}

// Drops entry n of the view's snapshot, which follows the client's numbering.
void eraseFromSnapshot(FolderView* view, int32_t n) {
    auto* header = reinterpret_cast<FolderIndexHeader*>(view->Snapshot.data());
    if (n < 1 || n > header->MessageCount)
        return;
    uint8_t* at =
        view->Snapshot.data() + kIndexEntryOffset + static_cast<size_t>(n - 1) * kIndexEntrySize;
    uint8_t* end = view->Snapshot.data() + kIndexEntryOffset +
                   static_cast<size_t>(header->MessageCount) * kIndexEntrySize;
    std::memmove(at, at + kIndexEntrySize, static_cast<size_t>(end - at) - kIndexEntrySize);
    --header->MessageCount;
}

// The removal of a message that a pending EXISTS announced (the client was
// never told of it) leaves the client nothing to learn: it comes out of that
// EXISTS, and the EXPUNGE numbers queued after it follow. True when it did.
// Under UpdatesLock and the folder's FolderLock (for the snapshot).
bool cancelUntold(FolderView* view, const FolderUpdate& removal) {
    auto& pending = view->Pending;
    if (view->PendingExists == 0)
        return false; // nothing announced that the client has not been told
    // Back through the queue: the message's number just after each update.
    int32_t at = removal.Count;
    size_t exists = pending.size();
    while (exists > 0) {
        const FolderUpdate& update = pending[exists - 1];
        if (update.Kind == UpdateKind::Exists && at > update.Before)
            break;
        if (update.Kind == UpdateKind::Expunge && at >= update.Count)
            ++at;
        --exists;
    }
    if (exists == 0)
        return false; // a message the client knows (or will, from an earlier count)
    --exists;
    // Forward: each later update without the message.
    for (size_t i = exists; i < pending.size(); ++i) {
        FolderUpdate& update = pending[i];
        if (update.Kind == UpdateKind::Exists) {
            --update.Count;
            if (i != exists)
                --update.Before;
        } else if (update.Kind == UpdateKind::Expunge) {
            if (update.Count > at)
                --update.Count;
            else
                --at;
        }
    }
    if (pending[exists].Count == pending[exists].Before) {
        pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(exists));
        --view->PendingExists;
    }
    if (!view->Snapshot.empty())
        eraseFromSnapshot(view, snapshotSequence(view, removal.Uid));
    return true;
}

// Appends under UpdatesLock. Flag updates of one UID and consecutive
// EXISTS coalesce (the formatting shows the state of the moment), and a
// removal may cancel against its EXISTS (cancelUntold), so a queue stays
// within the folder's size. Each append costs the same however long the
// queue (a mass EXPUNGE queues one removal per message).
void queueForOthers(OpenFolder* folder, const FolderView* except, const FolderUpdate& update) {
    std::lock_guard<TracedMutex> guard(UpdatesLock);
    for (FolderView* view : folder->Views) {
        if (view == except)
            continue;
        auto& pending = view->Pending;
        // A removed message's flag update stays queued and shows nothing:
        // its UID is gone from the index when it is formatted.
        if (update.Kind == UpdateKind::Expunge && cancelUntold(view, update))
            continue;
        bool wasEmpty = pending.empty();
        if (update.Kind == UpdateKind::Exists && !wasEmpty &&
            pending.back().Kind == UpdateKind::Exists) {
            pending.back().Count = update.Count;
            continue;
        }
        if (update.Kind == UpdateKind::Flags && view->PendingFlagUids.count(update.Uid) != 0)
            continue;
        try {
            if (update.Kind == UpdateKind::Flags)
                view->PendingFlagUids.insert(update.Uid);
            pending.push_back(update);
            if (update.Kind == UpdateKind::Exists)
                ++view->PendingExists;
        } catch (const std::bad_alloc&) {
            if (update.Kind == UpdateKind::Flags)
                view->PendingFlagUids.erase(update.Uid);
            // A view that missed a change would number messages wrongly.
            WakeSession(view->Session, WakeEnd);
            continue;
        }
        if (wasEmpty && view->Idling.load())
            WakeSession(view->Session, WakeUpdates);
    }
}

// The client's sequence number of a UID: in the snapshot while the view is
// on one, else in the live index; 0 when the client does not know it.
int32_t clientSequence(const FolderView* view, uint32_t uid) {
    int32_t n = 0;
    if (!view->Snapshot.empty()) {
        n = snapshotSequence(view, uid);
    } else if (const FolderIndexEntry* entry = FindEntryByUid(view->Folder, uid)) {
        n = SequenceOfEntry(IndexHeader(view->Folder), entry);
    }
    return n <= view->Told ? n : 0;
}

// The recent messages among those the client has been told of: never more
// than EXISTS, whatever is still queued for it.
int32_t toldRecent(const FolderView* view) {
    int32_t count = 0;
    for (uint32_t uid : view->Recent)
        if (clientSequence(view, uid) > 0)
            ++count;
    return count;
}

// Removals from a view's snapshot in delivery order, applied in one pass:
// a mass EXPUNGE must not move the snapshot's tail once per message.
// Numbers that do not descend name ever later entries of the snapshot as
// it was (each one past the removals before it); a descending one, or
// anything that reads the snapshot, applies what was collected first.
class SnapshotEraser {
  public:
    explicit SnapshotEraser(FolderView* view) : view_(view) {}
    ~SnapshotEraser() { Apply(); }
    SnapshotEraser(const SnapshotEraser&) = delete;
    SnapshotEraser& operator=(const SnapshotEraser&) = delete;

    void Erase(int32_t n) {
        if (view_->Snapshot.empty())
            return;
        if (!removed_.empty() && n < last_)
            Apply();
        int32_t count = snapshotCount(view_) - static_cast<int32_t>(removed_.size());
        if (n < 1 || n > count)
            return;
        try {
            removed_.push_back(n - 1 + static_cast<int32_t>(removed_.size()));
            last_ = n;
        } catch (const std::bad_alloc&) {
            Apply();
            eraseFromSnapshot(view_, n);
        }
    }
    void Apply() {
        if (removed_.empty())
            return;
        auto* header = reinterpret_cast<FolderIndexHeader*>(view_->Snapshot.data());
        uint8_t* entries = view_->Snapshot.data() + kIndexEntryOffset;
        size_t write = 0, r = 0;
        for (size_t k = 0; k < static_cast<size_t>(header->MessageCount); ++k) {
            if (r < removed_.size() && static_cast<size_t>(removed_[r]) == k) {
                ++r;
                continue;
            }
            if (write != k)
                std::memmove(entries + write * kIndexEntrySize, entries + k * kIndexEntrySize,
                             kIndexEntrySize);
            ++write;
        }
        header->MessageCount = static_cast<int32_t>(write);
        removed_.clear();
    }

  private:
    FolderView* view_;
    std::vector<int32_t> removed_; // indexes into the snapshot as it is, ascending
    int32_t last_ = 0;
};

void formatUpdate(FolderView* view, const FolderUpdate& update, SnapshotEraser& eraser) {
    if (update.Kind != UpdateKind::Expunge)
        eraser.Apply(); // what follows reads the snapshot
    ResponseBuffer& response = view->Session->Response;
    switch (update.Kind) {
    case UpdateKind::Exists:
        view->Told = update.Count;
        AppendResponseFormat(response, "* %d EXISTS\r\n* %d RECENT\r\n", update.Count,
                             toldRecent(view));
        break;
    case UpdateKind::Expunge:
        // Never a number the client was not given.
        if (update.Count < 1 || update.Count > view->Told)
            break;
        AppendResponseFormat(response, "* %d EXPUNGE\r\n", update.Count);
        --view->Told;
        eraser.Erase(update.Count);
        break;
    case UpdateKind::Flags: {
        const FolderIndexEntry* entry = FindEntryByUid(view->Folder, update.Uid);
        int32_t n = entry == nullptr ? 0 : clientSequence(view, update.Uid);
        if (n <= 0)
            break;
        AppendResponseFormat(response, "* %d FETCH (", n);
        WriteFlagList(view->Session, GetMessageFlags(view, entry), GetMessageKeywords(view, entry));
        if (!response.Text.empty())
            response.Text.back() = ')'; // in place of the list's trailing blank
        AppendResponseText(response, "\r\n");
        break;
    }
    }
}

} // namespace

void QueueExistsUpdate(OpenFolder* folder, const FolderView* except, int32_t before,
                       int32_t count) {
    queueForOthers(folder, except, FolderUpdate{UpdateKind::Exists, 0, count, before});
}

void QueueExpungeUpdate(OpenFolder* folder, const FolderView* except, int32_t sequence,
                        uint32_t uid) {
    queueForOthers(folder, except, FolderUpdate{UpdateKind::Expunge, uid, sequence, 0});
}

void QueueFlagsUpdate(OpenFolder* folder, const FolderView* except, uint32_t uid) {
    queueForOthers(folder, except, FolderUpdate{UpdateKind::Flags, uid, 0, 0});
}

void SnapshotOtherSessions(OpenFolder* folder, const FolderView* except) {
    std::lock_guard<TracedMutex> guard(UpdatesLock);
    const auto* live = reinterpret_cast<const uint8_t*>(IndexHeader(folder));
    size_t size =
        kIndexEntryOffset + static_cast<size_t>(IndexMessageCount(folder)) * kIndexEntrySize;
    for (FolderView* view : folder->Views) {
        if (view == except || !view->Snapshot.empty())
            continue;
        try {
            view->Snapshot.assign(live, live + size);
        } catch (const std::bad_alloc&) {
            // Without one it would number messages wrongly: it ends (on its
            // own strand, not under this lock).
            std::vector<uint8_t>().swap(view->Snapshot);
            WakeSession(view->Session, WakeEnd);
        }
    }
}

const FolderIndexHeader* CurrentHeader(const FolderView* view) {
    if (!view->Snapshot.empty())
        return reinterpret_cast<const FolderIndexHeader*>(view->Snapshot.data());
    return IndexHeader(view->Folder);
}

BOOL DeliverPendingUpdates(ImapSession* session, bool expungeAllowed) {
    FolderView* view = session->View;
    if (view == nullptr)
        return FALSE;
    // New flag names before the FETCH responses that may carry them.
    bool told = ReportNewFlags(session);
    std::vector<FolderUpdate> taken;
    {
        std::lock_guard<TracedMutex> guard(UpdatesLock);
        taken.swap(view->Pending);
        view->PendingExists = 0;
        view->PendingFlagUids.clear();
    }
    size_t done = 0;
    {
        SnapshotEraser eraser(view);
        for (; done < taken.size(); ++done) {
            if (taken[done].Kind == UpdateKind::Expunge && !expungeAllowed)
                break;
            formatUpdate(view, taken[done], eraser);
        }
    }
    bool empty;
    {
        std::lock_guard<TracedMutex> guard(UpdatesLock);
        if (done < taken.size()) {
            // What was held back goes before anything queued meanwhile.
            taken.erase(taken.begin(), taken.begin() + static_cast<std::ptrdiff_t>(done));
            taken.insert(taken.end(), view->Pending.begin(), view->Pending.end());
            view->Pending.swap(taken);
            view->PendingExists = 0;
            view->PendingFlagUids.clear();
            try {
                for (const FolderUpdate& update : view->Pending) {
                    if (update.Kind == UpdateKind::Exists)
                        ++view->PendingExists;
                    else if (update.Kind == UpdateKind::Flags)
                        view->PendingFlagUids.insert(update.Uid);
                }
            } catch (const std::bad_alloc&) {
                // Without the full set a flag update may be queued twice: harmless.
            }
        }
        empty = view->Pending.empty();
    }
    if (empty)
        std::vector<uint8_t>().swap(view->Snapshot); // back on the live index
    if (done > 0)
        return TRUE;
    return ReportChangesIfSeen(session) || told ? TRUE : FALSE;
}

bool RescanDue(const FolderView* view) {
    // Another session has scanned since the change: what it found was
    // queued for this one and is delivered as updates, without a scan each.
    const OpenFolder* folder = view->Folder;
    return folder->ChangesScanned.load(std::memory_order_acquire) <
           folder->Changes.load(std::memory_order_acquire);
}

BOOL ReportChangesIfSeen(ImapSession* session) {
    FolderView* view = session->View;
    if (view == nullptr || !view->ChangeSeen.exchange(false))
        return FALSE;
    if (!RescanDue(view))
        return FALSE;
    size_t before = session->Response.Text.size();
    DWORD error = 0;
    if (ReportExistsRecent(session, &error) == DirStep::Busy)
        view->ChangeSeen = true; // not seen yet: the next delivery tries again
    return session->Response.Text.size() > before ? TRUE : FALSE;
}

DirStep ReportExistsRecent(ImapSession* session, DWORD* error) {
    *error = 0;
    FolderView* view = session->View;
    if (view == nullptr)
        return DirStep::Done;
    // Told must equal the live count before the scan reports against it.
    DeliverPendingUpdates(session, true);
    ScanMode mode;
    mode.SendExpunges = true;
    mode.ClaimRecent = !view->NoWrite;
    DirStep step = ScanFolder(view->Folder, view->Name.LockPath, view, mode, error);
    if (step == DirStep::Busy)
        return step;
    view->Told = IndexMessageCount(view->Folder);
    AppendResponseFormat(session->Response, "* %d EXISTS\r\n* %d RECENT\r\n", view->Told,
                         toldRecent(view));
    return step;
}

bool ReportExistsRecentOrPutOff(ImapSession* session) {
    DWORD error = 0;
    if (ReportExistsRecent(session, &error) != DirStep::Busy)
        return false;
    if (RetryCommandLater(session))
        return true;
    // The directory stayed busy: the counts as the index has them.
    AppendResponseFormat(session->Response, "* %d EXISTS\r\n* %d RECENT\r\n", session->View->Told,
                         toldRecent(session->View));
    return false;
}

bool IsRecentFor(const FolderView* view, uint32_t uid) {
    return std::binary_search(view->Recent.begin(), view->Recent.end(), uid);
}

int32_t RecentCount(const FolderView* view) {
    return static_cast<int32_t>(view->Recent.size());
}

namespace {

// A snapshot holds the client's numbering only: flags are read from the live
// entry, as the flag updates this session has been sent were, so no answer
// shows flags older than an update before it. A message gone from the index
// keeps those of the snapshot.
const FolderIndexEntry* flagsEntry(const FolderView* view, const FolderIndexEntry* entry) {
    if (view->Snapshot.empty())
        return entry;
    auto at = reinterpret_cast<uintptr_t>(entry);
    auto begin = reinterpret_cast<uintptr_t>(view->Snapshot.data());
    if (at < begin || at >= begin + view->Snapshot.size())
        return entry;
    const FolderIndexEntry* live = FindEntryByUid(view->Folder, entry->Uid);
    return live != nullptr ? live : entry;
}

} // namespace

uint16_t GetMessageFlags(const FolderView* view, const FolderIndexEntry* entry) {
    entry = flagsEntry(view, entry);
    uint16_t flags = __atomic_load_n(&entry->Flags, __ATOMIC_ACQUIRE);
    if (view->PrivateFlags) {
        auto row = std::lower_bound(view->PrivateUids.begin(), view->PrivateUids.end(), entry->Uid);
        if (row != view->PrivateUids.end() && *row == entry->Uid)
            flags = view->PrivateFlagBits[static_cast<size_t>(row - view->PrivateUids.begin())];
    }
    flags = static_cast<uint16_t>(flags & ~kFlagRecent);
    return IsRecentFor(view, entry->Uid) ? static_cast<uint16_t>(flags | kFlagRecent) : flags;
}

const uint8_t* GetMessageKeywords(const FolderView* view, const FolderIndexEntry* entry) {
    if (view->PrivateFlags) {
        auto row = std::lower_bound(view->PrivateUids.begin(), view->PrivateUids.end(), entry->Uid);
        if (row != view->PrivateUids.end() && *row == entry->Uid)
            return reinterpret_cast<const uint8_t*>(
                &view->PrivateKeywords[static_cast<size_t>(row - view->PrivateUids.begin())]);
    }
    return flagsEntry(view, entry)->Keywords;
}

bool IsFlagAtom(const char* name) {
    if (*name == '\0')
        return false;
    for (const char* p = name; *p != '\0'; ++p) {
        auto c = static_cast<unsigned char>(*p);
        if (c <= 32 || c >= 127 || std::strchr("(){%*\"\\]", c) != nullptr)
            return false;
    }
    return true;
}

void WriteFlagList(ImapSession* session, uint16_t flags, const uint8_t keywords[8]) {
    static const struct {
        uint16_t Bit;
        const char* Name;
    } kFlags[] = {{kFlagAnswered, "\\Answered"}, {kFlagFlagged, "\\Flagged"},
                  {kFlagDeleted, "\\Deleted"},   {kFlagSeen, "\\Seen"},
                  {kFlagDraft, "\\Draft"},       {kFlagRecent, "\\Recent"}};
    ResponseBuffer& response = session->Response;
    AppendResponseText(response, "FLAGS (");
    bool first = true;
    for (const auto& flag : kFlags)
        if ((flags & flag.Bit) != 0) {
            if (!first)
                AppendResponseText(response, " ");
            AppendResponseText(response, flag.Name);
            first = false;
        }
    const char* names = session->View != nullptr ? session->View->Folder->Keywords : nullptr;
    for (size_t i = 0; names != nullptr && i < kKeywordSlots; ++i) {
        if ((keywords[i / 8] & (1u << (i % 8))) == 0)
            continue;
        const char* name = names + i * kKeywordSlotSize;
        if (!IsFlagAtom(name))
            continue;
        if (!first)
            AppendResponseText(response, " ");
        AppendResponseText(response, name);
        first = false;
    }
    AppendResponseText(response, ") ");
}

} // namespace foldergate
