/*
 * folder_index.h - a folder's open index: folder.imp and keyword.imp mapped
 * once per process, shared by every session (and temporary session) that has
 * the folder open.
 *
 * Who includes it: Foldergate's sources and tests.
 *
 * The table: one OpenFolder per folder directory, keyed by the directory's
 * device and inode (a folder moved by RENAME stays the same entry), with a
 * use count. AcquireFolderIndex joins or makes the entry; ReleaseFolderIndex
 * leaves it, and the last user unmaps and closes. folder.imp is mapped
 * MAP_SHARED into an address range reserved for the entry's whole life, so
 * IndexHeader() and the entries never move: growth maps more of the file at
 * the end of the range, and a rewritten file is mapped over the same range.
 *
 * Opening checks every field (index_image.h). An index of version 1 to 4 is
 * upgraded into a new file; a damaged one, or one of an unknown version, is
 * rebuilt as an empty index with a new UIDVALIDITY (and logged): the folder's
 * scan adds its message files back. An empty file counts as missing.
 *
 * Writes, and what a kill -9 leaves:
 *  - AddIndexEntry writes the entry past MessageCount, then NextUid, then
 *    MessageCount (ordered stores): a kill at any point loses at most that
 *    entry (the scan adds the file again), and never shows a UID twice.
 *  - Flags and keyword bytes are single stores into the mapping.
 *  - A new index, an upgrade, a rebuild and RewriteFolderIndex write a whole
 *    new file (temporary file, fsync, rename, directory fsync) and map it;
 *    a new index is published without replacing (renameat2 NOREPLACE), so
 *    racing creators make one file.
 * Growth and rewrites change the entry list: the caller holds the folder's
 * LockDir; the entry's own mutex orders the mapping changes within the process.
 *
 * Errors: FALSE or 0 with the Win32 code in the last error (and in *error
 * where asked): 2 no index and none to make, 206 a file name too long for an
 * entry, 87 an unsafe file name, 8 no address space, or the system's code.
 */
#ifndef MERVANE_FOLDERGATE_STORE_FOLDER_INDEX_H
#define MERVANE_FOLDERGATE_STORE_FOLDER_INDEX_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <vector>

#include "platform/win32.h"
#include "services/foldergate/store/index_format.h"

// The folder store's "index unusable" code (not in the platform's list).
#ifndef ERROR_FILE_INVALID
#define ERROR_FILE_INVALID 1006L
#endif

namespace foldergate {

struct FolderView;  // one session's view of the folder (the IMAP4 server's)
struct FolderWatch; // folder_watch.h

enum class FolderGone : uint8_t { No, Deleted, Renamed };

struct OpenFolder {
    dev_t Device = 0;
    ino_t Inode = 0;
    std::string Directory; // the folder directory as last opened, ending "/"
    int DirectoryFd = -1;  // held open: the inode cannot be reused while listed
    int IndexFd = -1;
    uint8_t* IndexBase = nullptr; // start of the reserved range; never moves
    std::atomic<size_t> IndexMapped{0};
    int KeywordFd = -1;
    char* Keywords = nullptr; // kKeywordFileSize bytes, MAP_SHARED
    int Users = 0;            // under the table's lock
    std::mutex MapLock;       // growth and rewrites of the mapping
    // Writes into the mappings (NoteMappedWrite), so that a sync with nothing
    // new behind it can be skipped. It starts above SyncedWrites: what the
    // files hold when opened may not be on the disk yet.
    std::atomic<uint64_t> MappedWrites{1};
    std::mutex SyncLock;
    uint64_t SyncedWrites = 0; // under SyncLock: MappedWrites as of the last good sync
    // ---- The sessions on the folder (the IMAP4 server's side) ----
    // Held by a session for each of its commands on the folder; entry list
    // changes and everything below happen under it.
    std::mutex FolderLock;
    std::vector<FolderView*> Views;         // the sessions with it selected, under UpdatesLock
    std::atomic<bool> DeletePending{false}; // the last user out removes the folder
    // Its name no longer leads to it (WithdrawFolderIndex): the sessions on
    // it are told at their next command and leave it.
    std::atomic<FolderGone> Gone{FolderGone::No};
    int IdleUsers = 0;                // under UpdatesLock: sessions in IDLE on it
    FolderWatch* IdleWatch = nullptr; // under UpdatesLock: IDLE's change watch
    // Directory changes IDLE's watch has seen, and their count as of the
    // start of the last scan that succeeded: the IDLE sessions woken by one
    // change share one rescan, whose news reach the others as updates.
    std::atomic<uint64_t> Changes{0};
    std::atomic<uint64_t> ChangesScanned{0};
    // The directory's LockDir mutex, opened at the first scan and kept open
    // with the folder (opening one costs a dozen system calls under a
    // process-wide lock), with the lock path it was opened for.
    std::mutex DirLockGuard;
    HANDLE DirLock = nullptr;
    std::string DirLockPath;
    // The directory as the last listing found it (ns since the epoch), so
    // that an unchanged directory need not be listed again.
    bool ScanKnown = false;
    int64_t ScanDirMtimeNs = 0;
    int64_t ScanDirCtimeNs = 0;
    int64_t ScanBeganNs = 0;
    // The same for the last sweep of orphan parse caches and stale ".TMP"
    // files, kept only when it left none of either behind (under FolderLock).
    bool SweepClean = false;
    int64_t SweepDirMtimeNs = 0;
    int64_t SweepDirCtimeNs = 0;
    int64_t SweepBeganNs = 0;
};

// The largest index a folder may have (address space reserved per entry).
constexpr size_t kIndexReserve = size_t{256} << 20;

// dirFd: the folder directory (duplicated by a new entry); directory: its
// path, for LockDir and logs. create: make a missing index. created: whether
// this call published a new folder.imp. A folder marked DeletePending is
// gone for every new use: nullptr with ERROR_FILE_NOT_FOUND.
OpenFolder* AcquireFolderIndex(int dirFd, const std::string& directory, bool create, DWORD* error,
                               bool* created);
// One more use of a folder already held (released by ReleaseFolderIndex).
void RetainFolderIndex(OpenFolder* folder);
// The last release of a folder marked DeletePending removes its files and
// directory (RemoveFolderDirectory).
void ReleaseFolderIndex(OpenFolder* folder);

inline FolderIndexHeader* IndexHeader(const OpenFolder* folder) {
    return reinterpret_cast<FolderIndexHeader*>(folder->IndexBase);
}
inline int32_t IndexMessageCount(const OpenFolder* folder) {
    return __atomic_load_n(&IndexHeader(folder)->MessageCount, __ATOMIC_ACQUIRE);
}
// Sequence numbers 1..MessageCount; nullptr outside.
FolderIndexEntry* EntryBySequence(const FolderIndexHeader* header, int32_t n);
// Binary search of the live index; nullptr when absent.
FolderIndexEntry* FindEntryByUid(const OpenFolder* folder, uint32_t uid);
// 1 + the entry's position.
int32_t SequenceOfEntry(const FolderIndexHeader* header, const FolderIndexEntry* entry);

// Appends an entry (UID = NextUid, \Recent); answers its sequence number, or
// 0 (a name over 24 characters or not one safe component, a full index, a
// folder marked DeletePending or gone: ERROR_FILE_NOT_FOUND).
// The caller holds the folder's LockDir.
int32_t AddIndexEntry(OpenFolder* folder, const char* fileName, uint64_t internalDate);
BOOL GrowFolderIndex(OpenFolder* folder);
// Writes a new folder.imp holding the entries keep() accepts, in order, with
// the header unchanged but MessageCount, and maps it (a folder gone:
// ERROR_FILE_NOT_FOUND, nothing written). The caller holds the folder's
// LockDir.
BOOL RewriteFolderIndex(OpenFolder* folder,
                        const std::function<bool(const FolderIndexEntry&)>& keep);
// Every store into a mapping (index or keywords) is followed by this call;
// FlushFolderIndex relies on it to know whether there is anything to sync.
inline void NoteMappedWrite(OpenFolder* folder) {
    folder->MappedWrites.fetch_add(1, std::memory_order_acq_rel);
}
// msync of both files (CHECK), skipped when no write was noted since the
// last one that succeeded.
BOOL FlushFolderIndex(OpenFolder* folder);
// Whether FlushFolderIndex would sync now (so the caller may let others run).
bool FolderIndexSyncDue(OpenFolder* folder);
// Tests: how many times FlushFolderIndex synced the files.
uint64_t FolderIndexSyncCount();

// Makes folder.imp and keyword.imp in a folder directory where missing;
// created: whether this call made folder.imp. Nothing stays open.
BOOL CreateFolderIndexAt(int dirFd, const std::string& directory, DWORD* error, bool* created);
BOOL CreateFolderIndex(const char* folderPath, DWORD* error, bool* created);
// CREATE: a new empty folder.imp published without replacing one (created
// false when one exists), outside the table, so that the file's syncs hold
// up no other folder's open; keyword.imp follows at the first open.
BOOL PublishNewFolderIndex(int dirFd, DWORD* error, bool* created);

// DELETE and RENAME: the entry leaves the table, so that whoever opens the
// directory next gets a fresh entry for what it then holds, and is marked
// gone for the sessions still on it; every use stays valid until released,
// and its last release removes nothing.
void WithdrawFolderIndex(OpenFolder* folder, FolderGone why);
// The same for the folder at directory (no trailing "/") and every folder
// below it, as the table last opened them.
void WithdrawFoldersBelow(const std::string& directory, FolderGone why);

// Tests: how many folders the table holds.
size_t OpenFolderCount();

} // namespace foldergate

#endif
