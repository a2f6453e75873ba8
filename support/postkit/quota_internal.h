/*
 * quota_internal.h - the pieces of Postkit's quota code shared by the Qta
 * functions, the notices and the scanner (internal to Postkit and its tests).
 *
 * A QuotaState is the working copy of one mailbox's quota properties, read
 * and written back under the quota mutex: readQuotaState (or readLevels, then
 * lockCounters) takes the mutex, writeQuotaState writes what changed and gives
 * it back. Notices are sent afterwards with sendNotices, which takes the mutex
 * again only to count the notice. Nothing here keeps state between calls
 * except the test clock and the scanner's directory for postmaster copies.
 */
#ifndef MERVANE_POSTKIT_QUOTA_INTERNAL_H
#define MERVANE_POSTKIT_QUOTA_INTERNAL_H

#include <cstdint>
#include <string>

#include "cofferhub.h"
#include "postkit_quota.h"

namespace postkit {
// The runtime file was found put back from a copy (the message-id counter
// behind the ids used): its quota counts may be behind the folders, so
// they go, and every mailbox is counted from its folder at its next use.
void forgetCountsOfACopy();
} // namespace postkit

namespace postkit::quota {

// Notice kinds, as bits of an evaluation's result.
inline constexpr unsigned kAboveWarning = 1;
inline constexpr unsigned kAboveLimit = 2;
inline constexpr unsigned kBelowLimit = 4;
inline constexpr unsigned kBelowWarning = 8;

// The eight stored properties, in the order they are read and written.
inline constexpr int kQuotaFields = 8;

struct QuotaState {
    HANDLE Mutex = nullptr; // held from read to write (not owned); NULL when it could not be had
    bool Grouped = false;   // a hive transaction spans the counters' read and write
    bool Deferred = false;  // the thread's hive syncs wait until the mutex is given back
    bool ReadGroup = false; // read without a transaction: one fresh snapshot until given back
    bool Changed = false;
    int64_t Limit = -1;   // effective, KB; 0 or -1: none
    int64_t Warning = -1; // effective, KB; 0 or -1: none
    DWORD MsgSize = 0;
    DWORD NoMsgs = 0;
    DWORD TotSize = 0;
    DWORD StoredLimit = 0xFFFFFFFFu;
    DWORD StoredTrigger = 0xFFFFFFFFu;
    bool WasOverLimit = false;
    bool WasOverWarning = false;
    DWORD LimitTime = 0;
    DWORD TriggerTime = 0;
    DWORD LastChecked = 0;
    // The fields as read, and which were there: only those that differ (or
    // were missing) are written back.
    DWORD Read[kQuotaFields] = {};
    bool Present[kQuotaFields] = {};
    // Counts the store answered as 0 of no type: none are kept for the mailbox.
    bool Defaulted[kQuotaFields] = {};
    // The counters were counted from the folder: they already hold what a
    // change made before this call (a removal, a message put) did.
    bool Recounted = false;

    QuotaState() = default;
    QuotaState(const QuotaState&) = delete;
    QuotaState& operator=(const QuotaState&) = delete;
    ~QuotaState(); // releases the mutex if still held
};

// The process's handle to the quota mutex of the current root, kept open for
// the process's life (never closed by callers); NULL when it cannot be made.
HANDLE quotaMutex();

// Takes the quota mutex (waiting without limit; an abandoned one counts as
// taken; without one the work goes on unguarded) and reads the state. With
// `update` the read opens the hive transaction the write commits.
void readQuotaState(ServerHandle* server, MailboxHandle* mailbox, QuotaState& state,
                    bool update = true);
// The levels alone, stored and effective, read without the mutex: for callers
// that only change the counters, so the domain's defaults are not read while
// others wait for the mutex.
void readLevels(ServerHandle* server, MailboxHandle* mailbox, QuotaState& state);
// After readLevels: takes the mutex as readQuotaState does, reads the stored
// levels again (resolving them again only when they changed meanwhile) and
// the counters and times; with `update` in the transaction the write
// commits, else in a read group (a write then opens its own transaction,
// and a call that writes nothing commits and syncs nothing).
void lockCounters(ServerHandle* server, MailboxHandle* mailbox, QuotaState& state,
                  bool update = true);
// Writes the properties that differ from what was read when Changed, as one
// transaction, then releases the mutex. False with the store's error when a
// write failed (the mutex is released anyway).
bool writeQuotaState(MailboxHandle* mailbox, QuotaState& state);
// Releases the mutex without writing. The hive's sync of what was committed
// is made after the mutex is given back, so other callers never wait on it.
void releaseQuotaState(QuotaState& state);

// Sets the effective Limit and Warning from StoredLimit and StoredTrigger:
// -1 stands for the mailbox's domain default (QuotaDefaultLimit,
// QuotaDefaultTrigger), itself -1 when the domain cannot be read.
void resolveLevels(ServerHandle* server, MailboxHandle* mailbox, QuotaState& state);
// Adds KB (signed) and messages to the counters, each kept within 0 and
// 0xFFFFFFFF, and marks the state changed.
void addUsage(QuotaState& state, int64_t kb, int64_t messages);
// Evaluates at now(), writes the state back (releasing the mutex), then sends
// the notices, so the mutex is never held while a notice is made. False with
// the store's error when a write failed.
bool commitQuotaState(ServerHandle* server, MailboxHandle* mailbox, QuotaState& state);

// Whether a message of `bytes` fits the state's counters and limit.
bool fits(const QuotaState& state, DWORD bytes);
// Before a refusal: counts the mailbox from its folder (marking the state
// Recounted), unless the same count was refused on before with the folder
// unchanged. True when it counted.
bool countBeforeRefusal(MailboxHandle* mailbox, QuotaState& state);
// ---- The ledger of changes in flight (quota_ledger.cpp) ------------------

// KB and messages that a mailbox's counters hold and its folder may not show
// yet: a message charged and not yet put, messages being removed whose
// give-back is not yet made. Every count from the folder adds them, so a
// count never takes back a charge made before its message is put. Entries
// live in a file of the run folder shared by every process; one left by a
// process that ended counts for nothing.
struct InFlight {
    int64_t Kb = 0;
    int64_t Messages = 0;
};
// A mailbox's key in the ledger, from its INBOX folder.
uint64_t ledgerKey(const std::string& inbox);
// Enters a change in flight (under the quota mutex, so no count from the
// folder falls between it and the change); its entry, or -1 when the ledger
// cannot take it.
int holdInFlight(uint64_t key, int64_t kb, int64_t messages);
// The change is in the folder (or will never be): its entry goes. Any thread.
void releaseInFlight(int slot);
// What is in flight for a mailbox (under the quota mutex, before its folder
// is walked).
InFlight inFlightOf(uint64_t key);
// Adds what is in flight to counts from the folder.
void addInFlight(QuotaState& state, const InFlight& flying);

// Bytes rounded up to KB, in 64 bits.
inline uint64_t kbOf(uint64_t bytes) {
    return (bytes + 1023) / 1024;
}
// Evaluates at time `now`; answers the notice bits and marks changes.
unsigned evaluate(ServerHandle* server, QuotaState& state, uint64_t now);

// The figures a notice reports, taken at evaluation.
struct NoticeFigures {
    DWORD Messages;
    DWORD UsedKb;
    int64_t Limit;
};
// Sends the notices of `bits` (after the mutex is released): into the
// mailbox's INBOX, and to the postmaster when so configured. Failures drop
// the notice silently.
void sendNotices(ServerHandle* server, MailboxHandle* mailbox, unsigned bits,
                 const NoticeFigures& figures);

// The body of a notice from a formatted text: used as it is when it ends with
// a line holding one "."; else CRLF line ends, dot-stuffed, and an end line.
std::string stuffedNoticeBody(const std::string& text);

// The current time in seconds (the test clock when one is set).
uint64_t now();
// Sets the clock for tests (0: the system's clock again).
void setClockForTests(uint64_t seconds);

// Where postmaster copies go: the scanner's directory when one was given in
// this process, else "<MailSpoolDir>/incoming".
std::string postmasterCopyDirectory(ServerHandle* server);
void setScannerDirectory(const char* directory);

// ---- The scanner --------------------------------------------------------

// What a walk of one mailbox's folders found after expiry.
struct WalkTotals {
    uint64_t MessageBytes = 0; // message files (ShelfIsMessageName)
    uint64_t MessageKb = 0;    // the same, each rounded up to KB as it was charged
    uint64_t AllBytes = 0;     // every file and directory entry
    DWORD Messages = 0;
    DWORD Expired = 0;
    uint64_t ExpiredBytes = 0;
};

// How a walk expires messages and where it logs them.
struct ExpiryContext {
    uint64_t Now = 0;
    DWORD MessageLife = 0; // days; 0: nothing expires
    LogRecord* Record = nullptr;
    DWORD Destinations = 0; // ExpiryMailbox
    std::string Prefix;     // the mailbox directory and "/": cut from logged paths
    bool FirstLogged = false;
};

// Walks a folder and its subfolders, never following a symbolic link nor
// leaving the folder (a link is neither walked, counted nor deleted):
// expires old message files (ShelfIsMessageName, with their ".stc"
// companions) and counts the rest.
void walkFolder(const std::string& folder, ExpiryContext& context, WalkTotals& totals);
// A mailbox's counts from a walk: each message rounded up to KB as its
// charge and removal are (so removals after a count never take it below the
// folder), the other files' bytes rounded once.
void countsOfWalk(const WalkTotals& walked, DWORD& msgSize, DWORD& noMsgs, DWORD& totSize);
// Deletes the daily log files older than their kinds' lifetimes.
void deleteOldLogs(ServerHandle* server, uint64_t now);
// The pause after each mailbox for a pass that counted `mailboxes`.
DWORD nextPause(uint64_t mailboxes);
// A local time as "Sun Sep 16 01:03:52 1973", with English names whatever the locale.
std::string timeText(uint64_t seconds);
// A logging property's destinations (0 when unreadable).
DWORD logDestinations(ServerHandle* server, const char* name);
// Sets the scanner's first pause for tests (0: the normal 5,000 ms).
void setFirstPauseForTests(DWORD milliseconds);

// The mailbox's INBOX folder; "" when it cannot be had.
std::string inboxDirectory(MailboxHandle* mailbox);
// Reads a REG_DWORD server property; `fallback` when it cannot be read.
DWORD serverDword(ServerHandle* server, const char* name, DWORD fallback);
// Reads a REG_DWORD mailbox property; `fallback` when it cannot be read.
DWORD mailboxDword(MailboxHandle* mailbox, const char* name, DWORD fallback);
// Reads a text mailbox property; false when it cannot be read.
bool mailboxText(MailboxHandle* mailbox, const char* name, std::string& text);

} // namespace postkit::quota

#endif
