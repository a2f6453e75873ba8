/*
 * message_commands.h - the commands that change or search a folder's
 * messages: STORE, COPY, APPEND and SEARCH, with what they share (the
 * sequence set, keyword slots, flag lists, new message files).
 *
 * Who includes it: Foldergate's command table, the UID dispatcher, these
 * commands' sources and tests.
 *
 * Locks: every function here runs on the session's strand with the
 * FolderLock of each folder it touches held (the selected folder's by the
 * engine, a second one through LockTwoFolders). Keyword names and index
 * entries are changed only under it; adding entries also takes the folder
 * directory's LockDir (WithDirLock), so a scan never sees a published
 * message file without its entry being made by the one who published it.
 *
 * New message files are never half visible: they are written under a
 * ".TMP" name (scans list only ".MSG"), synced, then published under a fresh
 * id with renameat2(RENAME_NOREPLACE), and the directory is synced before
 * the command's OK.
 */
#ifndef MERVANE_FOLDERGATE_MESSAGE_COMMANDS_H
#define MERVANE_FOLDERGATE_MESSAGE_COMMANDS_H

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "postkit_quota.h"
#include "services/foldergate/imap_session.h"
#include "services/foldergate/store/folder_index.h"

// The folder store's "not enough quota" code (not in the platform's list).
#ifndef ERROR_NOT_ENOUGH_QUOTA
#define ERROR_NOT_ENOUGH_QUOTA 1816L
#endif

namespace foldergate {

// ---- Sequence sets ----------------------------------------------------------
// One set, parsed once per command. Ranges are unordered ("4:2" is 2:4);
// Resolve turns them, with "*" standing for star, into sorted disjoint
// intervals that are then walked or searched, never re-parsed per message.
class SequenceSet {
  public:
    static constexpr uint64_t kStar = UINT64_MAX;
    struct Interval {
        uint64_t Low;
        uint64_t High;
    };
    // The whole token (digits, ",", ":", "*"); false when it is not a set.
    bool Parse(std::string_view text);
    // Sorted, merged intervals for this star.
    void Resolve(uint64_t star);
    bool Contains(uint64_t value) const;
    const std::vector<Interval>& Intervals() const { return resolved_; }

  private:
    std::vector<Interval> items_;
    std::vector<Interval> resolved_;
};

// Calls visit(n, entry) for each entry of header (1..count) whose number
// (or UID) is in the set, ascending and once each; UIDs are found by binary
// search. visit returns false to stop.
template <typename Visit>
void ForEachInSet(const FolderIndexHeader* header, int32_t count, SequenceSet& set, bool uid,
                  Visit visit);

// ---- Keywords ---------------------------------------------------------------
constexpr size_t kKeywordNameMax = 31;
// The slot of the keyword (any case, whole: a longer name than a slot keeps
// has none) in the folder's table; created (a free slot, else one no
// message uses and not in *claimed) when asked. The slot is added to
// *claimed, the slots one command has handed out so far. -1: not found, or
// no slot to be had.
int FindKeyword(OpenFolder* folder, const char* name, bool create, uint64_t* claimed = nullptr);
// The lowest slot no entry of the live index has set and not in claimed;
// -1 when none.
int FindFreeKeywordSlot(OpenFolder* folder, uint64_t claimed = 0);
// Whether a new keyword name could still be had (PERMANENTFLAGS' \*).
bool KeywordSlotsLeft(OpenFolder* folder);

// A flag list as given: system flag bits and keyword names (atoms).
struct FlagList {
    uint16_t Flags = 0;
    std::vector<std::string> Keywords;
};
enum class FlagListError { None, UnknownFlag, NotAtom, TextAfter, Unclosed };
// Reads "(" flags ")" or, when bare is allowed, blank-separated flags up to
// the end of the text. at moves past the list. bad: the offending name.
FlagListError ParseFlagList(const std::string& text, size_t* at, bool bare, FlagList* out,
                            std::string* bad);
// The keyword names into slot bits of folder (created, each new name in a
// slot of its own). On an error, with the name in *failed, the table is as
// it was and *bits unchanged: every name has its slot or none does.
enum class KeywordError { None, TooLong, NoSlot };
KeywordError KeywordBits(OpenFolder* folder, const std::vector<std::string>& names, bool create,
                         uint64_t* bits, std::string* failed);

// ---- New message files ------------------------------------------------------
// Runs step with the folder directory's LockDir held (tried once): false
// when another holds it, and step does not run.
template <typename Step>
bool WithDirLock(OpenFolder* folder, const std::string& lockPath, Step step);
bool TryDirLock(OpenFolder* folder, const std::string& lockPath, void** token);
void ReleaseDirLock(OpenFolder* folder, const std::string& lockPath, void* token);

// QtaIncrement of size bytes and the messages for the owner (always
// accepted when quotas are off). false: refused (1816). With inFlight, the
// charge is held in flight (QtaIncrementInFlight) until the caller's
// QtaSettle, once the messages are in the folder or their charge is given
// back.
bool CheckQuotaForMessage(ImapSession* session, const std::string& owner, uint64_t size,
                          DWORD messages = 1, QtaInFlight** inFlight = nullptr);
void GiveQuotaBack(ImapSession* session, const std::string& owner, uint64_t bytes, LONG messages);
// Takes removed messages (bytes: their charged sizes added up) off the
// owner's counters: queued behind the process's unenforced charges when
// quotas are not enforced (quota_charges.h), at once when they are.
void GiveBackRemoved(ImapSession* session, const std::string& owner, uint64_t bytes, LONG messages);
// Before messages are removed: with enforced quotas their charges (bytes
// added up) are held in flight (QtaRemovalInFlight) until the caller's
// QtaSettle after GiveBackRemoved; NULL otherwise.
QtaInFlight* HoldRemoval(ImapSession* session, const std::string& owner, uint64_t bytes,
                         LONG messages);

// A fresh message id ("B" and ten digits) from the process's block of the
// counter; false with the code.
bool NewMessageId(std::string* id, DWORD* error);
// A fresh id's name was taken in dirFd: the counter is behind the folder
// (restored from a backup, files copied in). Drops the process's block and
// moves the counter past the folder's names, so the next id is free.
void SkipTakenMessageIds(int dirFd);
// Publishes the ".TMP" file tmpName of dirFd under a fresh "<id>.MSG" name
// (never replacing one); the name in *published. 0 or the Win32 code.
DWORD PublishMessageFile(int dirFd, const std::string& tmpName, std::string* published);
// A fresh "<id>.TMP" created (O_EXCL) in dirFd; -1 with the code in *error.
int CreateTemporaryMessageFile(int dirFd, std::string* name, DWORD* error);
// fsync of a directory; 0 or the Win32 code.
DWORD SyncDirectory(int dirFd);

// Literal message bytes in the stored form: CRLF lines (a bare LF becomes
// CR LF), lines beginning with "." doubled, the terminating line. Feed it as
// the bytes come; Finish writes the end and syncs.
class StuffedWriter {
  public:
    explicit StuffedWriter(int fd) : fd_(fd) {}
    bool Write(const char* data, size_t length);
    bool Finish();
    uint64_t Stored() const { return stored_; }
    DWORD Error() const { return error_; }

  private:
    bool flush();
    int fd_;
    std::string buffer_;
    bool lineStart_ = true;
    bool lastCr_ = false;
    bool endsCrlf_ = false;
    uint64_t stored_ = 0;
    DWORD error_ = 0;
};

// RFC 3501 date-time ("dd-Mon-yyyy hh:mm:ss +zzzz", the day may be " d")
// with valid values, as a FILETIME; false otherwise.
bool ParseAppendDateTime(std::string_view text, uint64_t* fileTime);

// Adds the new entry's untold EXISTS for the session itself (its folder is
// the target) and delivers its pending updates.
void TellOwnExists(ImapSession* session, int32_t before, int32_t count, bool expungeAllowed);

// ---- Handlers ---------------------------------------------------------------
BOOL StoreCommand(ImapSession* session, bool uid);
BOOL CopyCommand(ImapSession* session, bool uid);
BOOL SearchCommand(ImapSession* session, bool uid);
BOOL HandleStore(ImapSession* session);
BOOL HandleCopy(ImapSession* session);
BOOL HandleSearch(ImapSession* session);
BOOL HandleAppend(ImapSession* session);
// ReadStep::LiteralOffer of APPEND's message: checks the request so far
// (target, rights, flags, date, quota for the announced size) and creates
// the ".TMP" file the literal streams into. true: the continuation is in
// Response, to be written; false: the refusal was sent (SendResponse).
bool OfferAppendLiteral(ImapSession* session);
// Drops an unfinished APPEND: its ".TMP" file, its quota and its folder.
void AbandonAppend(ImapSession* session);
// SEARCH's next turn (protocol state ContinueSendingFetchResp with Search
// set): a few thousand messages, then the response so far is written.
void ContinueSearch(ImapSession* session);
void FreeSearchRequest(ImapSession* session);

// ---- Templates --------------------------------------------------------------
template <typename Visit>
void ForEachInSet(const FolderIndexHeader* header, int32_t count, SequenceSet& set, bool uid,
                  Visit visit) {
    if (count <= 0)
        return;
    set.Resolve(uid ? EntryBySequence(header, count)->Uid : static_cast<uint64_t>(count));
    for (const SequenceSet::Interval& interval : set.Intervals()) {
        int32_t n;
        if (uid) {
            int32_t lo = 1, hi = count + 1;
            while (lo < hi) {
                int32_t mid = lo + (hi - lo) / 2;
                if (EntryBySequence(header, mid)->Uid < interval.Low)
                    lo = mid + 1;
                else
                    hi = mid;
            }
            n = lo;
        } else {
            if (interval.Low > static_cast<uint64_t>(count))
                return;
            n = static_cast<int32_t>(interval.Low < 1 ? 1 : interval.Low);
        }
        for (; n <= count; ++n) {
            FolderIndexEntry* entry = EntryBySequence(header, n);
            uint64_t key = uid ? entry->Uid : static_cast<uint64_t>(n);
            if (key > interval.High)
                break;
            if (!visit(n, entry))
                return;
        }
    }
}

template <typename Step>
bool WithDirLock(OpenFolder* folder, const std::string& lockPath, Step step) {
    struct Held {
        OpenFolder* Folder;
        const std::string& Path;
        void* Token = nullptr;
        ~Held() { ReleaseDirLock(Folder, Path, Token); }
    };
    void* token = nullptr;
    if (!TryDirLock(folder, lockPath, &token))
        return false;
    Held held{folder, lockPath, token};
    step();
    return true;
}

} // namespace foldergate

#endif
