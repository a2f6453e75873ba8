/*
 * selected_folder.h - a session's open folder: joining and leaving the
 * folder's OpenFolder, its locks, the scan that brings the index in line
 * with the message files, expunge, and the updates that keep every session
 * of a folder consistent with the others.
 *
 * Who includes it: Foldergate's command handlers, its engine and tests.
 *
 * Locks, in the order they may be taken:
 *  1. a folder's FolderLock (OpenFolder::FolderLock): held by the session's
 *     strand for each command on the folder (LockFolderWait; a command that
 *     reads neither the folder nor the view lets it go once the updates are
 *     delivered); two folders' locks only ever together (LockTwoFolders).
 *     Entry list changes, the views' snapshots and told counts are touched
 *     only under it.
 *  2. the folder directory's LockDir (cross-process): only ever tried
 *     without waiting; a busy directory makes the command wait on its strand
 *     (RetryCommandLater), never on a worker.
 *  3. UpdatesLock (process-wide): the folders' view lists and the views'
 *     pending updates. Nothing else is taken while it is held.
 *
 * The view invariant: what a session's client was told (Told) plus its
 * pending updates, applied in order, always equals the live index. Every
 * change of an entry list queues its EXISTS or EXPUNGE for every other view
 * of the folder; the changing session tells its own client at once (or,
 * for SELECT, in its opening responses).
 *
 * \Recent: the index bit means "not yet told to a session". A read-write
 * session's scan claims every entry carrying it into its own set (and
 * clears the bit); a read-only one counts the unclaimed entries and claims
 * none. RECENT lines and \Recent in flag lists come from the receiving
 * session's own set.
 *
 * Errors: the folder store's codes (selected_folder.cpp lists them): 32 the
 * directory lock was not had within 30 s, 5, 3, 1006, or the system's.
 */
#ifndef MERVANE_FOLDERGATE_SELECTED_FOLDER_H
#define MERVANE_FOLDERGATE_SELECTED_FOLDER_H

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "services/foldergate/head_file.h"
#include "services/foldergate/imap_session.h"
#include "services/foldergate/lock_trace.h"
#include "services/foldergate/message_structure.h"
#include "services/foldergate/store/folder_index.h"
#include "services/foldergate/store/folder_names.h"
#include "services/foldergate/structure_cache.h"

namespace foldergate {

constexpr int kLockDirWaitMs = 30000; // a command's wait for a busy directory
// Its retries on the session's strand: a directory is mostly held for well
// under a millisecond (another session's scan), so the first retry comes
// soon and the next ones back off to the longest interval.
constexpr int kRetryFirstMs = 1;
constexpr int kRetryIntervalMs = 100;

// Guards every OpenFolder's Views and every view's Pending.
extern TracedMutex UpdatesLock;

enum class UpdateKind : uint32_t { Flags = 0, Exists = 1, Expunge = 2 };

struct FolderUpdate {
    UpdateKind Kind;
    uint32_t Uid;   // Flags, Expunge: the message
    int32_t Count;  // Exists: the message count; Expunge: the sequence number
    int32_t Before; // Exists: the count before the additions it announces
};

// One session's selected folder.
struct FolderView {
    ImapSession* Session = nullptr;
    OpenFolder* Folder = nullptr;
    ResolvedFolder Name; // path, lock path, owner, name as given, rights
    bool ReadOnly = false;
    bool NoWrite = false;
    bool PrivateFlags = false;
    // ---- Under the folder's FolderLock ----
    int32_t Told = 0;                  // messages the client knows of
    std::vector<uint32_t> Recent;      // UIDs recent for this session, ascending
    std::vector<uint8_t> Snapshot;     // the client's numbering while expunges wait
    std::vector<uint32_t> PrivateUids; // with private flags: rows by UID ...
    std::vector<uint16_t> PrivateFlagBits;
    std::vector<uint64_t> PrivateKeywords;
    std::string FlagsTold;        // the flag names of the client's last FLAGS response
    bool KeywordsOpenTold = true; // its last PERMANENTFLAGS offered \*
    // The parse ring: the structures of the messages fetched last, by UID.
    std::shared_ptr<const MessageStructure> ParseRing[4];
    unsigned NextParseSlot = 0;
    CheckedFiles Checked; // message files found in place (FETCH of kept headers)
    HeadFile Heads;       // the folder's header cache file as this view read it (SEARCH)
    // ---- Under UpdatesLock ----
    std::vector<FolderUpdate> Pending;
    // What Pending holds, so that queueing one update need not walk it: its
    // EXISTS updates, and the UIDs of its flag updates.
    int32_t PendingExists = 0;
    std::unordered_set<uint32_t> PendingFlagUids;
    // ---- Any thread ----
    std::atomic<bool> ChangeSeen{false}; // IDLE saw the directory change
    std::atomic<bool> Idling{false};     // updates wake the session at once
};

// A folder open for one command without being selected (STATUS; later
// COPY, APPEND, DELETE, RENAME). It joins no view list: what its scan
// changes is queued for every view of the folder.
struct TemporaryFolder {
    OpenFolder* Folder = nullptr;
    ResolvedFolder Name;
};

// What a step that needs the directory lock did.
enum class DirStep { Done, Busy, Failed };

// ---- Locks ----------------------------------------------------------------
// Takes the selected folder's FolderLock for the command (none selected:
// nothing); UnlockFolders lets every held one go.
void LockFolderWait(ImapSession* session);
void UnlockFolders(ImapSession* session);
// Holds second's lock too (once when it is the selected folder), both taken
// together in one fixed order.
void LockTwoFolders(ImapSession* session, OpenFolder* second);

// Makes the command wait for a busy directory: the request runs again on
// the session's strand in 100 ms. FALSE once the command has waited 30 s
// (the handler then reports the directory as in use). The handler returns
// without a reply after a TRUE.
BOOL RetryCommandLater(ImapSession* session);

// ---- Open and close -------------------------------------------------------
// SELECT and EXAMINE: resolves, opens and scans (claiming \Recent when read-
// write) and becomes the session's view. Busy: RetryCommandLater. Failed:
// *error holds the code.
DirStep OpenSelectedFolder(ImapSession* session, const char* name, bool forWriting, DWORD* error);
// Leaves the selected folder (expunging first when asked and allowed; an
// expunge that finds the directory busy sets *expungeBusy and removes
// nothing). Safe without one.
void CloseSelectedFolder(ImapSession* session, bool expunge, DirStep* expungeStep = nullptr);
// A selected folder another session deleted or renamed (OpenFolder::Gone):
// the session leaves it, and an untagged NO saying so goes ahead of the
// command's reply. True when it left.
bool LeaveGoneFolder(ImapSession* session);
// STATUS and the like: the folder opened (INBOX's index made when missing).
BOOL OpenTemporaryFolder(ImapSession* session, const char* name, DWORD rights, TemporaryFolder* out,
                         DWORD* error);
void CloseTemporaryFolder(ImapSession* session, TemporaryFolder* temporary);

// ---- Scan and expunge -----------------------------------------------------
struct ScanMode {
    bool SendExpunges = false; // the view's client gets its EXPUNGE lines now
    bool ClaimRecent = false;  // the view claims \Recent (read-write views)
};
// Brings folder's index in line with its directory. view: the scanning
// session's (nullptr for a temporary folder). Additions and removals are
// queued for every other view.
DirStep ScanFolder(OpenFolder* folder, const std::string& lockPath, FolderView* view, ScanMode mode,
                   DWORD* error);
// Removes the view's \Deleted messages (files, entries), charging the owner.
DirStep ExpungeFolder(FolderView* view, bool sendResponses);
// Deletes the parse caches (*.stc) of messages the index does not hold and
// the ".TMP" message files writers left an hour ago and no longer lock;
// nothing when the directory is busy.
void RemoveOrphanParseCaches(OpenFolder* folder, const std::string& lockPath);
// The structure of message n (1..count of the view's current numbering):
// from the ring, else from the process's shared structures, else from
// GetMessageStructure, into the ring's next slot.
// Null when the message cannot be had (the ring stays as it was).
// messageFd: the message file when the caller has it open (a ring slot is
// then used only for that very file), else -1.
const MessageStructure* GetCachedMessageStructure(FolderView* view, int32_t n, int messageFd = -1);
// Puts a structure found elsewhere into the ring's next slot.
void KeepInParseRing(FolderView* view, std::shared_ptr<const MessageStructure> structure);
// The ring's bound: beyond it only the newest structure stays while a
// command uses it, and none once the command is done (TrimParseRing).
constexpr size_t kParseRingBytes = size_t{1} << 20;
void TrimParseRing(FolderView* view);

// ---- Updates between sessions ---------------------------------------------
// Queue one update for every view of the folder other than except, under
// the folder's FolderLock. Exists: the count after additions to a list of
// before entries. Expunge: the removal of uid at sequence. A queue stays
// within the folder's size: consecutive EXISTS and flag updates of one UID
// coalesce, and the removal of a message that a pending EXISTS announced
// takes it out of that EXISTS instead of queueing an EXPUNGE.
void QueueExistsUpdate(OpenFolder* folder, const FolderView* except, int32_t before, int32_t count);
void QueueExpungeUpdate(OpenFolder* folder, const FolderView* except, int32_t sequence,
                        uint32_t uid);
void QueueFlagsUpdate(OpenFolder* folder, const FolderView* except, uint32_t uid);
// Every other view on the live index takes a snapshot (before a removal).
void SnapshotOtherSessions(OpenFolder* folder, const FolderView* except);
// Formats the session's pending updates into its Response, stopping at an
// EXPUNGE when those are not allowed. TRUE when anything was written.
BOOL DeliverPendingUpdates(ImapSession* session, bool expungeAllowed);
// IDLE: when a change was seen, rescan and report. TRUE when Response grew.
BOOL ReportChangesIfSeen(ImapSession* session);
// A change IDLE's watch saw is not yet in a scan of the folder (by any
// session): the IDLE sessions woken by one change share one rescan.
bool RescanDue(const FolderView* view);
// NOOP, CHECK, IDLE: rescan and write EXPUNGE, EXISTS and RECENT lines.
DirStep ReportExistsRecent(ImapSession* session, DWORD* error);
// NOOP, CHECK: ReportExistsRecent; a busy directory puts the command off
// (true: the caller returns at once), and once the retries are spent the
// counts the session holds are reported without a rescan.
bool ReportExistsRecentOrPutOff(ImapSession* session);

// ---- Flags as a session sees them ------------------------------------------
// The header of the session's current view (its snapshot or the live index).
const FolderIndexHeader* CurrentHeader(const FolderView* view);
// An entry of either: its flags as the live index holds them (a snapshot
// keeps numbers, never older flags than an update already sent), the
// snapshot's once the message has left the index.
uint16_t GetMessageFlags(const FolderView* view, const FolderIndexEntry* entry);
const uint8_t* GetMessageKeywords(const FolderView* view, const FolderIndexEntry* entry);
// A folder whose keywords changed since the client's last FLAGS response
// (a new keyword, here or in another session) is told with a new FLAGS and
// PERMANENTFLAGS; true when they were written. Under the FolderLock.
bool ReportNewFlags(ImapSession* session);
bool IsRecentFor(const FolderView* view, uint32_t uid);
// A keyword name that may stand in a flag list (an atom); others are left
// out of every list, as the grammar has no other form for them.
bool IsFlagAtom(const char* name);
// "FLAGS (" + the set flags + the keywords' names + ") ".
void WriteFlagList(ImapSession* session, uint16_t flags, const uint8_t keywords[8]);
// The entries of a view's count of recent messages.
int32_t RecentCount(const FolderView* view);

} // namespace foldergate

#endif
