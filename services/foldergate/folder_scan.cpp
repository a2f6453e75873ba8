// The folder scan (index in line with the message files) and expunge.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <optional>
#include <string_view>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <unordered_map>
#include <unordered_set>

#include "platform/ascii.h"
#include "platform/tree.h"
#include "platform/handle.h"
#include "platform/named_mutex.h"
#include "platform/names.h"
#include "postkit_quota.h"
#include "postkit_spool.h"
#include "services/foldergate/message_commands.h"
#include "services/foldergate/selected_folder.h"
#include "services/foldergate/store/folder_files.h"

namespace foldergate {

namespace {

constexpr int64_t kSecondNs = 1000000000;
constexpr DWORD kMessageIdWaitMs = 2000;
// Fresh names tried for a file whose name is too long.
constexpr int kRenameAttempts = 4;
constexpr time_t kStaleTemporarySeconds = 3600; // a ".TMP" no live writer holds

int64_t nsOf(const timespec& t) {
    return static_cast<int64_t>(t.tv_sec) * kSecondNs + t.tv_nsec;
}

int64_t nowNs() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return nsOf(now);
}

// The folder's LockDir mutex, kept open with it; null when the folder is
// locked by another path (an alias), which then takes LockDir's own way.
HANDLE folderDirLock(OpenFolder* folder, const std::string& path) {
    std::lock_guard<std::mutex> guard(folder->DirLockGuard);
    if (folder->DirLock == nullptr) {
        folder->DirLock = OpenDirLock(path.c_str());
        folder->DirLockPath = path;
    }
    return folder->DirLockPath == path ? folder->DirLock : nullptr;
}

// The directory lock, only ever tried: a busy directory is waited for on
// the session's strand, not here.
class DirLock {
  public:
    DirLock(OpenFolder* folder, const std::string& path)
        : path_(path), mutex_(folderDirLock(folder, path)) {
        held_ = LockDirKept(mutex_, path_.c_str(), 0, &handle_) != FALSE;
    }
    ~DirLock() {
        if (held_)
            UnlockDirKept(mutex_, path_.c_str(), handle_);
    }
    DirLock(const DirLock&) = delete;
    DirLock& operator=(const DirLock&) = delete;
    bool held() const { return held_; }

  private:
    std::string path_;
    HANDLE mutex_ = nullptr;  // the folder's, kept open
    HANDLE handle_ = nullptr; // what the lock took
    bool held_ = false;
};

// The earlier of the file's birth and last-write times, as a FILETIME.
std::optional<uint64_t> internalDateOf(int dirFd, const char* name) {
    struct statx st {};
    if (statx(dirFd, name, AT_SYMLINK_NOFOLLOW, STATX_BTIME | STATX_MTIME | STATX_TYPE, &st) != 0 ||
        !S_ISREG(st.stx_mode))
        return std::nullopt;
    int64_t written = static_cast<int64_t>(st.stx_mtime.tv_sec) * kSecondNs + st.stx_mtime.tv_nsec;
    int64_t when = written;
    if ((st.stx_mask & STATX_BTIME) != 0)
        when = std::min(when, static_cast<int64_t>(st.stx_btime.tv_sec) * kSecondNs +
                                  st.stx_btime.tv_nsec);
    return FileTimeFromUnixNs(when);
}

// The message files of the folder: regular files whose names end in the
// pattern's extension (any case); no link, directory or device.
bool listMessageFiles(OpenFolder* folder, std::vector<std::string>& names) {
    const char* pattern = IndexHeader(folder)->MessagePattern;
    std::string_view extension = pattern[0] == '*' ? std::string_view(pattern + 1) : ".msg";
    DIR* dir = MvOpenFolderListing(folder->DirectoryFd);
    if (dir == nullptr)
        return false;
    while (dirent* entry = readdir(dir)) {
        std::string_view name = entry->d_name;
        if (name.size() <= extension.size() || name[0] == '.' ||
            !mv::ascii::equalsNoCase(name.substr(name.size() - extension.size()), extension))
            continue;
        if (entry->d_type != DT_REG) {
            struct stat st {};
            if (entry->d_type != DT_UNKNOWN ||
                fstatat(folder->DirectoryFd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
                !S_ISREG(st.st_mode))
                continue;
        }
        names.emplace_back(name);
    }
    closedir(dir);
    return true;
}

// A name too long for an entry gets a fresh message id (never replacing a
// file), so that its entry names it whole and keeps its UID. "" when not.
// A fresh id's name already taken means the counter is behind the folder:
// it is moved past the folder's names and the next id tried.
std::string shortenName(int dirFd, const std::string& name) {
    size_t dot = name.rfind('.');
    for (int attempt = 0; attempt < kRenameAttempts; ++attempt) {
        char id[UNIQUE_MSG_ID_SIZE];
        if (!CreateUniqueMsgId(id, sizeof id, kMessageIdWaitMs))
            return "";
        std::string renamed = std::string(id) + name.substr(dot);
        if (renamed.size() > kIndexFileNameMax)
            return "";
        if (renameat2(dirFd, name.c_str(), dirFd, renamed.c_str(), RENAME_NOREPLACE) == 0)
            return renamed;
        if (errno != EEXIST)
            return "";
        SkipTakenMessageIds(dirFd);
    }
    return "";
}

// Drops the UIDs no longer in the live index from a view's recent set.
void pruneRecent(FolderView* view) {
    auto& recent = view->Recent;
    recent.erase(
        std::remove_if(recent.begin(), recent.end(),
                       [&](uint32_t uid) { return FindEntryByUid(view->Folder, uid) == nullptr; }),
        recent.end());
}

// The removal of the entries not kept: others snapshot first, the index is
// rewritten, then every view learns each removal in order. FALSE when the
// index could not be rewritten (nothing was removed).
bool removeEntries(OpenFolder* folder, FolderView* view, const std::vector<char>& kept,
                   bool sendExpunges) {
    SnapshotOtherSessions(folder, view);
    std::vector<uint32_t> removed; // the UIDs, in order
    try {
        const FolderIndexHeader* before = IndexHeader(folder);
        for (size_t n = 0; n < kept.size(); ++n)
            if (kept[n] == 0)
                removed.push_back(EntryBySequence(before, static_cast<int32_t>(n + 1))->Uid);
    } catch (const std::bad_alloc&) {
        return false;
    }
    size_t k = 0;
    if (!RewriteFolderIndex(folder, [&](const FolderIndexEntry&) { return kept[k++] != 0; }))
        return false;
    int32_t j = 0;
    size_t r = 0;
    for (char keep : kept) {
        if (keep != 0) {
            ++j;
            continue;
        }
        if (view != nullptr && sendExpunges && j + 1 <= view->Told) {
            AppendResponseFormat(view->Session->Response, "* %d EXPUNGE\r\n", j + 1);
            --view->Told;
        }
        QueueExpungeUpdate(folder, view, j + 1, removed[r++]);
    }
    return true;
}

} // namespace

DirStep ScanFolder(OpenFolder* folder, const std::string& lockPath, FolderView* view, ScanMode mode,
                   DWORD* error) {
    *error = 0;
    // Deleted or renamed away: its directory may hold another folder's
    // messages (or index) by now, which are none of this index's business.
    // Its sessions leave it at their next command.
    if (folder->Gone.load() != FolderGone::No)
        return DirStep::Done;
    DirLock lock(folder, lockPath);
    if (!lock.held())
        return DirStep::Busy;
    // Every change counted before the listing begins is in it.
    uint64_t changes = folder->Changes.load(std::memory_order_acquire);
    try {
        FolderIndexHeader* header = IndexHeader(folder);
        int32_t count = IndexMessageCount(folder);
        struct stat dirSt {};
        bool unchanged = false;
        int64_t began = nowNs();
        if (fstat(folder->DirectoryFd, &dirSt) == 0) {
            int64_t mtime = nsOf(dirSt.st_mtim);
            int64_t ctime = nsOf(dirSt.st_ctim);
            // The last listing began a second after the directory's last
            // change: nothing can have been added or removed since.
            unchanged = folder->ScanKnown && mtime == folder->ScanDirMtimeNs &&
                        ctime == folder->ScanDirCtimeNs &&
                        folder->ScanBeganNs >= std::max(mtime, ctime) + kSecondNs;
            if (!unchanged) {
                folder->ScanKnown = true;
                folder->ScanDirMtimeNs = mtime;
                folder->ScanDirCtimeNs = ctime;
                folder->ScanBeganNs = began;
            }
        }
        if (!unchanged) {
            std::vector<std::string> files;
            if (!listMessageFiles(folder, files)) {
                folder->ScanKnown = false;
                *error = Win32FromErrno(errno);
                return DirStep::Failed;
            }
            std::unordered_map<std::string_view, int32_t> byName;
            byName.reserve(static_cast<size_t>(count) * 2);
            for (int32_t n = 1; n <= count; ++n)
                byName.emplace(EntryBySequence(header, n)->FileName, n - 1);
            std::vector<char> kept(static_cast<size_t>(count), 0);
            std::vector<std::string> added;
            bool complete = true; // every file has its entry, every entry its file
            for (std::string& name : files) {
                auto found = byName.find(name);
                if (found != byName.end()) {
                    kept[static_cast<size_t>(found->second)] = 1;
                    continue;
                }
                if (name.size() > kIndexFileNameMax) {
                    name = shortenName(folder->DirectoryFd, name);
                    if (name.empty()) {
                        complete = false;
                        continue;
                    }
                }
                if (MvIsSafeComponent(name.c_str()))
                    added.push_back(std::move(name));
            }
            byName.clear();
            // File-name order is arrival order, as POP3 numbers them.
            std::sort(added.begin(), added.end());
            int32_t grown = 0;
            for (const std::string& name : added) {
                std::optional<uint64_t> date = internalDateOf(folder->DirectoryFd, name.c_str());
                if (!date)
                    continue;
                if (AddIndexEntry(folder, name.c_str(), *date) == 0) {
                    complete = false;
                    break;
                }
                ++grown;
            }
            if (grown > 0) {
                kept.resize(static_cast<size_t>(count + grown), 1);
                QueueExistsUpdate(folder, view, count, IndexMessageCount(folder));
            }
            if (std::find(kept.begin(), kept.end(), 0) != kept.end() &&
                !removeEntries(folder, view, kept, mode.SendExpunges))
                complete = false;
            if (!complete)
                folder->ScanKnown = false; // the next scan lists again
        }
        if (view != nullptr) {
            header = IndexHeader(folder);
            count = IndexMessageCount(folder);
            pruneRecent(view);
            if (!mode.ClaimRecent)
                view->Recent.clear();
            for (int32_t n = 1; n <= count; ++n) {
                FolderIndexEntry* entry = EntryBySequence(header, n);
                if ((__atomic_load_n(&entry->Flags, __ATOMIC_ACQUIRE) & kFlagRecent) == 0)
                    continue;
                if (mode.ClaimRecent) {
                    __atomic_fetch_and(&entry->Flags, static_cast<uint16_t>(~kFlagRecent),
                                       __ATOMIC_ACQ_REL);
                    NoteMappedWrite(folder);
                }
                if (!std::binary_search(view->Recent.begin(), view->Recent.end(), entry->Uid))
                    view->Recent.insert(
                        std::upper_bound(view->Recent.begin(), view->Recent.end(), entry->Uid),
                        entry->Uid);
            }
        }
    } catch (const std::bad_alloc&) {
        folder->ScanKnown = false;
        *error = ERROR_NOT_ENOUGH_MEMORY;
        return DirStep::Failed;
    }
    uint64_t scanned = folder->ChangesScanned.load(std::memory_order_relaxed);
    while (scanned < changes && !folder->ChangesScanned.compare_exchange_weak(
                                    scanned, changes, std::memory_order_acq_rel))
        ;
    return DirStep::Done;
}

DirStep ExpungeFolder(FolderView* view, bool sendResponses) {
    if (view->ReadOnly || view->NoWrite)
        return DirStep::Done;
    OpenFolder* folder = view->Folder;
    DirLock lock(folder, view->Name.LockPath);
    if (!lock.held())
        return DirStep::Busy;
    const FolderIndexHeader* header = IndexHeader(folder);
    int32_t count = IndexMessageCount(folder);
    std::vector<char> kept;
    try {
        kept.assign(static_cast<size_t>(count), 1);
    } catch (const std::bad_alloc&) {
        return DirStep::Failed;
    }
    uint64_t bytes = 0;
    LONG messages = 0;
    bool any = false;
    // With enforced quotas the removals are held in flight from before the
    // first to their give-back: a count of the folder between them would
    // take them off twice.
    QtaInFlight* removing = nullptr;
    if (view->Session->QuotasEnabled) {
        uint64_t flagged = 0;
        LONG flaggedCount = 0;
        for (int32_t n = 1; n <= count; ++n) {
            const FolderIndexEntry* entry = EntryBySequence(header, n);
            struct stat st {};
            if ((GetMessageFlags(view, entry) & kFlagDeleted) != 0 &&
                fstatat(folder->DirectoryFd, entry->FileName, &st, AT_SYMLINK_NOFOLLOW) == 0) {
                flagged += QtaChargedBytes(static_cast<uint64_t>(st.st_size));
                ++flaggedCount;
            }
        }
        removing = HoldRemoval(view->Session, view->Name.Owner, flagged, flaggedCount);
    }
    for (int32_t n = 1; n <= count; ++n) {
        const FolderIndexEntry* entry = EntryBySequence(header, n);
        if ((GetMessageFlags(view, entry) & kFlagDeleted) == 0)
            continue;
        struct stat st {};
        bool sized = fstatat(folder->DirectoryFd, entry->FileName, &st, AT_SYMLINK_NOFOLLOW) == 0;
        if (unlinkat(folder->DirectoryFd, entry->FileName, 0) != 0) {
            if (errno != ENOENT)
                continue; // stays, still flagged
        } else {
            bytes += sized ? QtaChargedBytes(static_cast<uint64_t>(st.st_size)) : 0;
            ++messages;
        }
        // The parse cache beside it goes too.
        std::string cache = entry->FileName;
        size_t dot = cache.rfind('.');
        if (dot != std::string::npos) {
            cache.replace(dot, std::string::npos, ".stc");
            unlinkat(folder->DirectoryFd, cache.c_str(), 0);
        }
        kept[static_cast<size_t>(n - 1)] = 0;
        any = true;
    }
    if (any && !removeEntries(folder, view, kept, sendResponses))
        folder->ScanKnown = false; // the files are gone: the next scan removes their entries
    pruneRecent(view);
    GiveBackRemoved(view->Session, view->Name.Owner, bytes, messages);
    QtaSettle(removing);
    return DirStep::Done;
}

void RemoveOrphanParseCaches(OpenFolder* folder, const std::string& lockPath) {
    // A sweep that found nothing need not list the directory again until it
    // changes: an orphan or a ".TMP" file appears only by a change of it.
    struct stat dirSt {};
    int64_t began = nowNs();
    bool stated = fstat(folder->DirectoryFd, &dirSt) == 0;
    int64_t mtime = stated ? nsOf(dirSt.st_mtim) : 0;
    int64_t ctime = stated ? nsOf(dirSt.st_ctim) : 0;
    if (stated && folder->SweepClean && mtime == folder->SweepDirMtimeNs &&
        ctime == folder->SweepDirCtimeNs &&
        folder->SweepBeganNs >= std::max(mtime, ctime) + kSecondNs)
        return;
    folder->SweepClean = false;
    DirLock lock(folder, lockPath);
    if (!lock.held())
        return;
    std::unordered_set<std::string> names; // the entries' caches, lower case
    std::vector<std::string> orphans;
    std::vector<std::string> temporaries;
    try {
        const FolderIndexHeader* header = IndexHeader(folder);
        int32_t count = IndexMessageCount(folder);
        for (int32_t n = 1; n <= count; ++n)
            names.insert(
                mv::ascii::lowerCase(ParseCacheName(EntryBySequence(header, n)->FileName)));
        DIR* dir = MvOpenFolderListing(folder->DirectoryFd);
        if (dir == nullptr)
            return;
        while (dirent* entry = readdir(dir)) {
            std::string_view name = entry->d_name;
            if (name.size() > 4 && name[0] != '.' &&
                mv::ascii::equalsNoCase(name.substr(name.size() - 4), ".stc") &&
                names.count(mv::ascii::lowerCase(name)) == 0)
                orphans.emplace_back(name);
            else if (name.size() > 4 && name[0] != '.' &&
                     mv::ascii::equalsNoCase(name.substr(name.size() - 4), ".TMP"))
                temporaries.emplace_back(name);
        }
        closedir(dir);
    } catch (const std::bad_alloc&) {
        return;
    }
    if (stated && orphans.empty() && temporaries.empty()) {
        folder->SweepClean = true;
        folder->SweepDirMtimeNs = mtime;
        folder->SweepDirCtimeNs = ctime;
        folder->SweepBeganNs = began;
    }
    for (const std::string& name : orphans) {
        struct stat st {};
        if (fstatat(folder->DirectoryFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISREG(st.st_mode))
            unlinkat(folder->DirectoryFd, name.c_str(), 0);
    }
    // A message file a killed writer left half made. One being written is
    // locked (flock) by its writer, or young: the delivery agent's are not
    // locked and take moments.
    time_t now = time(nullptr);
    for (const std::string& name : temporaries) {
        int fd = openat(folder->DirectoryFd, name.c_str(),
                        O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            continue;
        struct stat st {};
        if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
            now - st.st_mtime > kStaleTemporarySeconds && flock(fd, LOCK_EX | LOCK_NB) == 0)
            unlinkat(folder->DirectoryFd, name.c_str(), 0);
        close(fd);
    }
}

bool TryDirLock(OpenFolder* folder, const std::string& lockPath, void** token) {
    HANDLE handle = nullptr;
    if (LockDirKept(folderDirLock(folder, lockPath), lockPath.c_str(), 0, &handle) == FALSE)
        return false;
    *token = handle;
    return true;
}

void ReleaseDirLock(OpenFolder* folder, const std::string& lockPath, void* token) {
    UnlockDirKept(folderDirLock(folder, lockPath), lockPath.c_str(), static_cast<HANDLE>(token));
}

} // namespace foldergate
