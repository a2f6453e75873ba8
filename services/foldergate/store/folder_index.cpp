// The process's table of open folder indexes: open, check, upgrade, rebuild, map, grow, add.
#include "services/foldergate/store/folder_index.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "mailshelf.h"
#include "platform/fd_io.h"
#include "platform/handle.h"
#include "platform/lock_stripes.h"
#include "platform/names.h"
#include "services/foldergate/store/folder_files.h"
#include "services/foldergate/store/index_image.h"
#include "services/foldergate/store/store_files.h"
#include "services/foldergate/store/uid_clock.h"
#include "services/framework/service_config.h"

namespace foldergate {

namespace {

// Keeps one shared, memory-mapped message index per folder directory for the process.
// AcquireFolderIndex looks the directory up by device and inode; on a miss, openEntry gets a
// usable file from openIndexFile, maps and checks it, and adds the keyword file. Callers then read
// entries straight from the mapping, which adding, growing, rewriting and flushing also work on.
// Where two locks are nested, a directory's stripe comes before the table's lock, and an entry's
// SyncLock before its MapLock. An entry is valid just while a use of it is held, because the last
// release unmaps and deletes it.
constexpr const char* kIndexName = "folder.imp";

// Guards g_table and the Users counts, so that a count cannot reach zero between finding an entry
// and adding a use to it.
std::mutex g_tableLock;
std::map<std::pair<dev_t, ino_t>, OpenFolder*>* g_table = nullptr;
// Opening an index (files, a map, a check, perhaps a rebuild) happens under
// the lock of its directory's stripe, not the table's: one folder is opened
// once at a time, and other folders' opens and releases go on meanwhile.
mvplatform::LockStripes<> g_openLocks;
std::atomic<uint64_t> g_syncs{0};

BOOL failWith(DWORD error) {
    SetLastError(error);
    return FALSE;
}

void logRebuild(const std::string& directory, const std::string& why) {
    std::string what = "folder index rebuilt (" + why + "): " + directory + kIndexName;
    LogApiError(nullptr, what.c_str(), ERROR_FILE_INVALID);
}

// Reads from offset 0 whatever the descriptor's position. For 10000 bytes, a first pread of 4096
// leaves 5904 to ask for at offset 4096. A return of 0 before the end means the file was cut
// meanwhile, and fails instead of looping for ever.
bool readWhole(int fd, std::vector<uint8_t>& out) {
    struct stat st {};
    if (fstat(fd, &st) != 0)
        return false;
    out.resize(static_cast<size_t>(st.st_size));
    size_t done = 0;
    while (done < out.size()) {
        ssize_t n = pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// A new empty index with a fresh UIDVALIDITY; replace: over a damaged file.
BOOL publishNewIndex(int dirFd, bool replace, int* fd) {
    // fd may be null, as in openEntry's rebuild, which opens the file by name on its next pass.
    // Without replace, an existing file makes the publish fail.
    uint32_t validity = 0;
    if (!NewUidValidity(&validity))
        return FALSE;
    std::vector<uint8_t> image = NewIndexImage(validity);
    return PublishFileAt(dirFd, kIndexName, image.data(), image.size(), replace, fd);
}

// Opens folder.imp as a checked version 5 file: upgraded, rebuilt or made as
// needed. Answers the descriptor and its size.
BOOL openIndexFile(int dirFd, const std::string& directory, bool create, int* out, size_t* size,
                   bool* created) {
    *out = -1;
    // A symbolic link fails here with ELOOP because of O_NOFOLLOW, so it ends as an error and is
    // not replaced.
    int fd = openat(dirFd, kIndexName, O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno != ENOENT)
        return failWith(Win32FromErrno(errno));
    struct stat st {};
    if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
        close(fd);
        return failWith(ERROR_FILE_INVALID);
    }
    // The index is mapped shared: a file the folder's owner made or linked
    // could be cut under the mapping (SIGBUS for every session), so only the
    // service's own file is used, and any other is replaced.
    bool foreign = fd >= 0 && !ShelfIsOwnFile(fd);
    if (foreign)
        logRebuild(directory, "not the service's own file");
    // No file, an empty file and a foreign file share this path. create matters to the first
    // alone: the other two are replaced even when the caller asked for no new index, and *created
    // becomes true for them as well.
    if (fd < 0 || st.st_size == 0 || foreign) {
        bool replace = fd >= 0;
        if (fd >= 0)
            close(fd);
        if (!create && !replace)
            return failWith(ERROR_FILE_NOT_FOUND);
        if (publishNewIndex(dirFd, replace, &fd)) {
            *created = true;
        } else if (GetLastError() == ERROR_ALREADY_EXISTS) {
            // Another creator published its file after the open above. The second pass uses that
            // file, and with create false it cannot start the same race again.
            return openIndexFile(dirFd, directory, false, out, size, created);
        } else {
            return FALSE;
        }
        if (fstat(fd, &st) != 0) {
            close(fd);
            return failWith(Win32FromErrno(errno));
        }
    }
    // openEntry reserves 256 << 20 = 268435456 bytes and maps the file with MAP_FIXED, so a longer
    // file would be laid over whatever follows the range. Exactly that size still fits.
    if (static_cast<uint64_t>(st.st_size) > kIndexReserve) {
        close(fd);
        return failWith(ERROR_NOT_ENOUGH_MEMORY);
    }
    // A file shorter than four bytes counts as version 0. That, like other numbers outside 1 to 4,
    // passes through here and is judged by CheckIndexImage once mapped.
    uint32_t version = 0;
    if (pread(fd, &version, sizeof version, 0) != static_cast<ssize_t>(sizeof version))
        version = 0;
    if (version >= 1 && version <= 4) {
        std::vector<uint8_t> old;
        std::string why;
        std::optional<std::vector<uint8_t>> image;
        if (readWhole(fd, old))
            image = UpgradeIndexImage(
                old, directory,
                [dirFd](const char* name, bool birth) {
                    return MessageFileTimeAt(dirFd, name, birth);
                },
                FileTimeNow(), &why);
        close(fd);
        fd = -1;
        if (image) {
            if (!PublishFileAt(dirFd, kIndexName, image->data(), image->size(), true, &fd))
                return FALSE;
        } else {
            logRebuild(directory, why);
            if (!publishNewIndex(dirFd, true, &fd))
                return FALSE;
        }
        if (fstat(fd, &st) != 0) {
            close(fd);
            return failWith(Win32FromErrno(errno));
        }
    }
    // Whole pages: a file cut short by a crash in growth is extended with zeros.
    size_t mapped = RoundToPage(std::max<size_t>(static_cast<size_t>(st.st_size), kIndexPage));
    // The file must reach its full mapped length before openEntry maps it: touching a mapped page
    // wholly past the end of the file raises SIGBUS.
    if (!MvAllocateFile(fd, mapped)) {
        DWORD error = GetLastError();
        close(fd);
        return failWith(error);
    }
    *out = fd;
    *size = mapped;
    return TRUE;
}

// MAP_FIXED silently replaces whatever is mapped at the address, so the piece must lie inside the
// entry's own reserved range. Address and offset must be multiples of the system page size, or
// mmap refuses them.
BOOL mapAt(uint8_t* at, size_t length, int fd, size_t offset) {
    void* view = mmap(at, length, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, fd,
                      static_cast<off_t>(offset));
    if (view == MAP_FAILED)
        return failWith(Win32FromErrno(errno));
    return TRUE;
}

// Also clears up an entry that openEntry gave up half way, hence the tests for null and -1. It
// takes no lock, so the entry must not be in the table.
void closeEntry(OpenFolder* folder) {
    if (folder->IndexBase != nullptr) {
        size_t mapped = folder->IndexMapped.load();
        if (mapped > 0)
            msync(folder->IndexBase, mapped, MS_ASYNC);
        munmap(folder->IndexBase, kIndexReserve);
    }
    if (folder->IndexFd >= 0)
        close(folder->IndexFd);
    CloseKeywordFile(folder->KeywordFd, folder->Keywords);
    if (folder->DirectoryFd >= 0)
        close(folder->DirectoryFd);
    if (folder->DirLock != nullptr)
        CloseHandle(folder->DirLock);
    delete folder;
}

// Opens, checks and maps a folder's files into a new entry.
OpenFolder* openEntry(int dirFd, const std::string& directory, bool create, bool* created) {
    auto* folder = new OpenFolder;
    folder->Directory = directory;
    if (!folder->Directory.empty() && folder->Directory.back() != '/')
        folder->Directory += '/';
    folder->DirectoryFd = fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
    if (folder->DirectoryFd < 0) {
        SetLastError(Win32FromErrno(errno));
        closeEntry(folder);
        return nullptr;
    }
    size_t size = 0;
    // At most two passes: the first may find damage and publish an empty index, the second opens
    // that one. Damage again ends with ERROR_FILE_INVALID.
    for (int attempt = 0;; ++attempt) {
        if (!openIndexFile(folder->DirectoryFd, folder->Directory, create, &folder->IndexFd, &size,
                           created)) {
            closeEntry(folder);
            return nullptr;
        }
        // PROT_NONE with MAP_NORESERVE claims addresses without committing memory. mapAt then lays
        // the file over them, so growth need not move the base that entry pointers lead into.
        if (folder->IndexBase == nullptr) {
            void* range = mmap(nullptr, kIndexReserve, PROT_NONE,
                               MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
            if (range == MAP_FAILED) {
                SetLastError(ERROR_NOT_ENOUGH_MEMORY);
                closeEntry(folder);
                return nullptr;
            }
            folder->IndexBase = static_cast<uint8_t*>(range);
        }
        if (!mapAt(folder->IndexBase, size, folder->IndexFd, 0)) {
            closeEntry(folder);
            return nullptr;
        }
        folder->IndexMapped = size;
        std::string why;
        ImageCheck check = CheckIndexImage(folder->IndexBase, size, &why);
        if (check != ImageCheck::Damaged)
            break;
        // A damaged index is replaced by an empty one, once.
        logRebuild(folder->Directory, why);
        // The publish renames a new file over this one, so the descriptor would stay on the old
        // file. The -1 keeps closeEntry from closing it twice.
        close(folder->IndexFd);
        folder->IndexFd = -1;
        if (attempt > 0 || !publishNewIndex(folder->DirectoryFd, true, nullptr)) {
            if (attempt > 0)
                SetLastError(ERROR_FILE_INVALID);
            closeEntry(folder);
            return nullptr;
        }
    }
    FolderIndexHeader* header = IndexHeader(folder);
    // The file may be longer than its header says, for instance after a stop between
    // GrowFolderIndex's extension of the file and its store of Capacity. The size decides.
    int32_t capacity = CapacityOfSize(size);
    if (header->Capacity != capacity)
        __atomic_store_n(&header->Capacity, capacity, __ATOMIC_RELEASE);
    if (!OpenKeywordFile(folder->DirectoryFd, &folder->KeywordFd, &folder->Keywords)) {
        closeEntry(folder);
        return nullptr;
    }
    return folder;
}

} // namespace

// The stripe lock is held to the end, the table's lock just for the lookup and the insertion. A
// second caller for the same directory waits on the stripe, then finds the first one's entry and
// gets created false. Success gives the caller one use to release.
OpenFolder* AcquireFolderIndex(int dirFd, const std::string& directory, bool create, DWORD* error,
                               bool* created) {
    bool made = false;
    if (created != nullptr)
        *created = false;
    if (error != nullptr)
        *error = 0;
    struct stat st {};
    if (fstat(dirFd, &st) != 0 || !S_ISDIR(st.st_mode)) {
        DWORD code = S_ISDIR(st.st_mode) ? Win32FromErrno(errno) : ERROR_DIRECTORY;
        if (error != nullptr)
            *error = code;
        SetLastError(code);
        return nullptr;
    }
    auto key = std::make_pair(st.st_dev, st.st_ino);
    std::lock_guard<std::mutex> opening(
        g_openLocks.forHash(static_cast<size_t>(st.st_dev) * 31 + static_cast<size_t>(st.st_ino)));
    {
        std::lock_guard<std::mutex> guard(g_tableLock);
        if (g_table == nullptr)
            g_table = new std::map<std::pair<dev_t, ino_t>, OpenFolder*>;
        auto found = g_table->find(key);
        if (found != g_table->end()) {
            // DELETE has answered for it: it is gone for every new use,
            // though its last sessions still hold it.
            if (found->second->DeletePending.load()) {
                if (error != nullptr)
                    *error = ERROR_FILE_NOT_FOUND;
                SetLastError(ERROR_FILE_NOT_FOUND);
                return nullptr;
            }
            ++found->second->Users;
            return found->second;
        }
    }
    OpenFolder* folder = openEntry(dirFd, directory, create, &made);
    if (folder == nullptr) {
        if (error != nullptr)
            *error = GetLastError();
        return nullptr;
    }
    // Release and withdraw look the entry up by these two fields, so they must be set before it is
    // listed.
    folder->Device = st.st_dev;
    folder->Inode = st.st_ino;
    folder->Users = 1;
    // No second lookup is needed: whoever inserts this key must hold the same stripe lock, held
    // here since the first one.
    std::lock_guard<std::mutex> guard(g_tableLock);
    (*g_table)[key] = folder;
    if (created != nullptr)
        *created = made;
    return folder;
}

// The caller's own use keeps the count above zero, so the entry cannot be deleted before this lock
// is taken.
void RetainFolderIndex(OpenFolder* folder) {
    std::lock_guard<std::mutex> guard(g_tableLock);
    ++folder->Users;
}

void ReleaseFolderIndex(OpenFolder* folder) {
    if (folder == nullptr)
        return;
    std::string removed, messages, extras;
    {
        std::lock_guard<std::mutex> guard(g_tableLock);
        // The count and the erase below share one hold of the lock, so AcquireFolderIndex cannot
        // pick up an entry whose count has reached zero.
        if (--folder->Users > 0)
            return;
        auto found = g_table->find(std::make_pair(folder->Device, folder->Inode));
        // A withdrawn entry is no longer listed, and its directory may hold
        // another folder by now: nothing of it is removed here.
        bool listed = found != g_table->end() && found->second == folder;
        if (listed)
            g_table->erase(found);
        // Path and patterns are copied out now, because closeEntry unmaps the header and deletes
        // the entry. strnlen keeps a pattern without a terminator from being read past 15 bytes.
        if (listed && folder->DeletePending.load()) {
            const FolderIndexHeader* header = IndexHeader(folder);
            removed = folder->Directory;
            messages.assign(header->MessagePattern, strnlen(header->MessagePattern, 15));
            extras.assign(header->ExtraPattern, strnlen(header->ExtraPattern, 15));
        }
    }
    // No longer listed, so no one else can reach it: its unmapping and closes
    // need not hold up every other folder's open and release.
    closeEntry(folder);
    // Outside the table's lock: the removal waits for the directory's lock.
    if (!removed.empty())
        RemoveFolderDirectory(removed.c_str(), messages.c_str(), extras.c_str());
}

// The key may already belong to a newer entry for the same directory, which must stay listed,
// hence the comparison of pointers. Gone is stored either way, so a second withdrawal just changes
// the reason.
void WithdrawFolderIndex(OpenFolder* folder, FolderGone why) {
    std::lock_guard<std::mutex> guard(g_tableLock);
    auto found = g_table->find(std::make_pair(folder->Device, folder->Inode));
    if (found != g_table->end() && found->second == folder)
        g_table->erase(found);
    folder->Gone.store(why);
}

// The added slash makes whole names match: /m/INBOX/Work/ covers the folder itself, whose
// Directory ends in a slash, and /m/INBOX/Work/Old/, but not /m/INBOX/Workshop/.
void WithdrawFoldersBelow(const std::string& directory, FolderGone why) {
    std::string prefix = directory + "/";
    std::lock_guard<std::mutex> guard(g_tableLock);
    if (g_table == nullptr)
        return;
    for (auto item = g_table->begin(); item != g_table->end();) {
        if (item->second->Directory.compare(0, prefix.size(), prefix) == 0) {
            item->second->Gone.store(why);
            item = g_table->erase(item);
        } else {
            ++item;
        }
    }
}

size_t OpenFolderCount() {
    std::lock_guard<std::mutex> guard(g_tableLock);
    return g_table == nullptr ? 0 : g_table->size();
}

// Sequence 1 lies at kIndexEntryOffset, sequence 3 two entries further on. The acquire load pairs
// with AddIndexEntry's release store of the count, so a counted entry is seen complete. After
// RewriteFolderIndex the same address may hold another message.
FolderIndexEntry* EntryBySequence(const FolderIndexHeader* header, int32_t n) {
    if (n < 1 || n > __atomic_load_n(&header->MessageCount, __ATOMIC_ACQUIRE))
        return nullptr;
    auto* base = reinterpret_cast<uint8_t*>(const_cast<FolderIndexHeader*>(header));
    return reinterpret_cast<FolderIndexEntry*>(base + kIndexEntryOffset +
                                               static_cast<size_t>(n - 1) * kIndexEntrySize);
}

// The inverse of EntryBySequence, worked out by distance, so entry must point into header's own
// mapping; a copy of an entry will not do.
int32_t SequenceOfEntry(const FolderIndexHeader* header, const FolderIndexEntry* entry) {
    auto offset =
        reinterpret_cast<const uint8_t*>(entry) - reinterpret_cast<const uint8_t*>(header);
    return static_cast<int32_t>((offset - kIndexEntryOffset) / kIndexEntrySize) + 1;
}

// Relies on UIDs rising with the sequence number: AddIndexEntry hands out growing ones and
// RewriteFolderIndex keeps the order. With UIDs 3, 7, 9, 12 and 20, a search for 12 first looks at
// the third (9), moves low to 4 and finds it there.
FolderIndexEntry* FindEntryByUid(const OpenFolder* folder, uint32_t uid) {
    const FolderIndexHeader* header = IndexHeader(folder);
    int32_t count = IndexMessageCount(folder);
    if (count == 0 || uid < EntryBySequence(header, 1)->Uid ||
        uid > EntryBySequence(header, count)->Uid)
        return nullptr;
    int32_t low = 1;
    int32_t high = count;
    while (low <= high) {
        int32_t middle = low + (high - low) / 2;
        FolderIndexEntry* entry = EntryBySequence(header, middle);
        if (entry->Uid == uid)
            return entry;
        if (entry->Uid < uid)
            low = middle + 1;
        else
            high = middle - 1;
    }
    return nullptr;
}

// The order is fixed: the file is extended, then mapped, and Capacity is raised last, so whoever
// sees the larger Capacity can already store there. If a step fails, IndexMapped and Capacity keep
// their old values.
BOOL GrowFolderIndex(OpenFolder* folder) {
    std::lock_guard<std::mutex> guard(folder->MapLock);
    size_t mapped = folder->IndexMapped.load();
    size_t grown = mapped + kIndexPage;
    if (grown > kIndexReserve)
        return failWith(ERROR_NOT_ENOUGH_MEMORY);
    if (!MvAllocateFile(folder->IndexFd, grown))
        return FALSE;
    if (!mapAt(folder->IndexBase + mapped, kIndexPage, folder->IndexFd, mapped))
        return FALSE;
    folder->IndexMapped = grown;
    __atomic_store_n(&IndexHeader(folder)->Capacity, CapacityOfSize(grown), __ATOMIC_RELEASE);
    NoteMappedWrite(folder);
    return TRUE;
}

int32_t AddIndexEntry(OpenFolder* folder, const char* fileName, uint64_t internalDate) {
    // A cut name would name no file, and the next scan would add it again.
    if (fileName == nullptr || std::strlen(fileName) > kIndexFileNameMax) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return 0;
    }
    if (!MvIsSafeComponent(fileName)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // The pending removal would take it with the folder; a folder renamed
    // away no longer holds what its directory receives.
    if (folder->DeletePending.load() || folder->Gone.load() != FolderGone::No) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return 0;
    }
    FolderIndexHeader* header = IndexHeader(folder);
    int32_t count = header->MessageCount;
    // count is also the new entry's place from zero: with 4 messages it goes 4 entry sizes past
    // the first and becomes sequence 5. At Capacity that place does not exist yet.
    if (count >= header->Capacity && !GrowFolderIndex(folder))
        return 0;
    uint32_t uid = header->NextUid;
    // The highest value serves as a stop: 4294967294 can still be given out and leaves NextUid at
    // 4294967295, which refuses the next add. So uid + 1 below cannot wrap to 0.
    if (uid == UINT32_MAX) {
        SetLastError(ERROR_DISK_FULL);
        return 0;
    }
    auto* entry = reinterpret_cast<FolderIndexEntry*>(folder->IndexBase + kIndexEntryOffset +
                                                      static_cast<size_t>(count) * kIndexEntrySize);
    std::memset(entry, 0, sizeof *entry);
    std::strcpy(entry->FileName, fileName);
    entry->Uid = uid;
    SetEntryInternalDate(*entry, internalDate);
    entry->Flags = kFlagRecent;
    // NextUid follows the clock when that is ahead. After uid 500, a clock of 900 gives 900, and
    // one of 500 or less gives 501.
    uint32_t next = UidClock();
    if (next <= uid)
        next = uid + 1;
    // The entry, then NextUid, then the count: see the header.
    __atomic_store_n(&header->NextUid, next, __ATOMIC_RELEASE);
    __atomic_store_n(&header->MessageCount, count + 1, __ATOMIC_RELEASE);
    NoteMappedWrite(folder);
    return count + 1;
}

// Builds the new file in memory and swaps it in behind the same addresses. If the second and
// fourth of four entries are refused, the first and third become 1 and 2, so earlier sequence
// numbers and entry pointers no longer fit. keep runs under MapLock and must not grow, rewrite or
// flush this folder, which would lock that mutex twice.
BOOL RewriteFolderIndex(OpenFolder* folder,
                        const std::function<bool(const FolderIndexEntry&)>& keep) {
    // Its directory may hold a new folder.imp by now.
    if (folder->Gone.load() != FolderGone::No) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return FALSE;
    }
    std::lock_guard<std::mutex> guard(folder->MapLock);
    size_t mapped = folder->IndexMapped.load();
    std::vector<uint8_t> image(mapped, 0);
    // Carries NextUid over with the rest of the header, so the UIDs of dropped messages are not
    // given out again.
    std::memcpy(image.data(), folder->IndexBase, kIndexEntryOffset);
    const FolderIndexHeader* header = IndexHeader(folder);
    int32_t kept = 0;
    for (int32_t n = 1; n <= header->MessageCount; ++n) {
        const FolderIndexEntry* entry = EntryBySequence(header, n);
        if (!keep(*entry))
            continue;
        std::memcpy(image.data() + kIndexEntryOffset + static_cast<size_t>(kept) * kIndexEntrySize,
                    entry, kIndexEntrySize);
        ++kept;
    }
    auto* newHeader = reinterpret_cast<FolderIndexHeader*>(image.data());
    newHeader->MessageCount = kept;
    newHeader->Capacity = CapacityOfSize(mapped);
    int fd = -1;
    if (!PublishFileAt(folder->DirectoryFd, kIndexName, image.data(), image.size(), true, &fd))
        return FALSE;
    if (!mapAt(folder->IndexBase, mapped, fd, 0)) {
        // The old mapping stays in force over the old (now unlinked) file.
        close(fd);
        return FALSE;
    }
    // Later growth must extend the file that is now mapped, not the unlinked one.
    close(folder->IndexFd);
    folder->IndexFd = fd;
    NoteMappedWrite(folder);
    return TRUE;
}

BOOL FlushFolderIndex(OpenFolder* folder) {
    // Each msync costs a device flush even over clean pages.
    std::lock_guard<std::mutex> guard(folder->SyncLock);
    // Must be read before the msyncs. If it is 5 and a store is noted as 6 during the sync,
    // SyncedWrites becomes 5 and the next call syncs again; read afterwards, the 6 could hide a
    // store the sync missed.
    uint64_t writes = folder->MappedWrites.load(std::memory_order_acquire);
    if (writes == folder->SyncedWrites)
        return TRUE;
    int error = 0;
    {
        // The mapping must not be replaced underneath.
        std::lock_guard<std::mutex> mapGuard(folder->MapLock);
        if (msync(folder->IndexBase, folder->IndexMapped.load(), MS_SYNC) != 0)
            error = errno;
    }
    // Runs even when the index failed, so the keywords still get their sync; the index's error is
    // the one kept.
    if (msync(folder->Keywords, kKeywordFileSize, MS_SYNC) != 0 && error == 0)
        error = errno;
    g_syncs.fetch_add(1, std::memory_order_relaxed);
    if (error != 0)
        return failWith(Win32FromErrno(error)); // the mark stays: the next call tries again
    // Writes noted after the load above are synced by a later call.
    folder->SyncedWrites = writes;
    return TRUE;
}

// Waits for a flush in progress, since SyncedWrites may be read just under SyncLock.
bool FolderIndexSyncDue(OpenFolder* folder) {
    std::lock_guard<std::mutex> guard(folder->SyncLock);
    return folder->MappedWrites.load(std::memory_order_acquire) != folder->SyncedWrites;
}

uint64_t FolderIndexSyncCount() {
    return g_syncs.load(std::memory_order_relaxed);
}

// Opening is what makes the missing files, so an acquire followed at once by a release is enough.
BOOL CreateFolderIndexAt(int dirFd, const std::string& directory, DWORD* error, bool* created) {
    DWORD code = 0;
    bool made = false;
    OpenFolder* folder = AcquireFolderIndex(dirFd, directory, true, &code, &made);
    if (error != nullptr)
        *error = code;
    if (created != nullptr)
        *created = made;
    if (folder == nullptr)
        return FALSE;
    ReleaseFolderIndex(folder);
    return TRUE;
}

// An existing file counts as success: TRUE with created false, while *error holds the exists code.
// Neither pointer may be null.
BOOL PublishNewFolderIndex(int dirFd, DWORD* error, bool* created) {
    *created = false;
    *error = 0;
    if (publishNewIndex(dirFd, false, nullptr)) {
        *created = true;
        return TRUE;
    }
    *error = GetLastError();
    return *error == ERROR_ALREADY_EXISTS || *error == ERROR_FILE_EXISTS;
}

BOOL CreateFolderIndex(const char* folderPath, DWORD* error, bool* created) {
    int dirFd = open(folderPath, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dirFd < 0) {
        DWORD code = Win32FromErrno(errno);
        if (error != nullptr)
            *error = code;
        if (created != nullptr)
            *created = false;
        return failWith(code);
    }
    BOOL ok = CreateFolderIndexAt(dirFd, folderPath, error, created);
    // Carried across close, which might change the last error.
    DWORD code = GetLastError();
    close(dirFd);
    SetLastError(code);
    return ok;
}

} // namespace foldergate
