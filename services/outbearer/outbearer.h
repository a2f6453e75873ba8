/*
 * outbearer.h - the delivery agent's insides, shared by its sources and its
 * tests: the service state, the spool router, queued-message records, the
 * domain queue, local delivery and delivery reports.
 *
 * Who includes it: the sources of services/outbearer and its tests only.
 *
 * Threads: the router, the local queue and the orphan clean-up run on the
 * queue thread; delivery threads work one domain directory each; the counter
 * and domain-queue state have their own locks (below). Housekeeping threads
 * only call Postkit and Cofferhub.
 *
 * Errors: BOOL routines answer 0 with the Win32 code in the last error. Bad
 * spool input is logged with its path and routed, bounced or moved to
 * "dead"; it never stops the agent.
 *
 * Ownership: a QueuedMessage owns its records; FreeQueuedMessage frees all.
 */
#ifndef MERVANE_OUTBEARER_H
#define MERVANE_OUTBEARER_H

#include <atomic>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "cofferhub.h"
#include "helmhub.h"
#include "postkit_log.h"
#include "postkit_smtp.h"
#include "postkit_spool.h"
#include "services/framework/service_config.h"

namespace outbearer {

inline constexpr const char* kServiceName = "Outbearer";

/* The server handle every thread of the agent uses (set by the start). */
extern ServerHandle* Server;

/* ---- Counters (counters.cpp) ------------------------------------------- */
void CountMessageSent();
void CountLocalDelivery();
void AddBytesSent(uint64_t bytes);
void AdjustActiveConnections(int delta);
/* The block as last written, for tests: sent, local, bytes, connections. */
void CounterValues(uint32_t* sent, uint32_t* local, uint64_t* bytes, uint32_t* active);

/* ---- Spool helpers (spool_files.cpp) ----------------------------------- */
/* One safe file-name component: not empty, ".", "..", no "/", "\\", control
 * characters, no leading ".". */
bool IsSafeComponent(const std::string& name);
/* Names in directory whose extension matches ext ("RCP", any case). */
std::vector<std::string> ListFiles(const std::string& directory, const char* ext);
std::vector<std::string> ListSubdirectories(const std::string& directory);
bool FileExists(const std::string& path);
bool IsDirectory(const std::string& path);
/* -1 when the file cannot be read. */
int64_t FileSize(const std::string& path);
/* Replaces the extension of the last component ("x/B1.RCP" + "MSG"). */
std::string WithExtension(const std::string& path, const char* ext);
std::string BaseName(const std::string& path);
/* Copies a file, never replacing a target (O_EXCL); synced. */
bool CopyFileNew(const std::string& from, const std::string& to);
/* Logs message id with inserts in the ERR log when the logging flag is set. */
void LogError(const char* flag, DWORD messageId, const std::vector<std::string>& inserts);

/* ---- Records (records.cpp) ------------------------------------------------ */
enum RecipientState : DWORD {
    StatePending = 0,
    StateFailed = 1,
    StateDeferred = 2,
    StateDelivered = 3,
    StateRelayed = 4,
    StateExpanded = 5
};

struct QueuedRecipient {
    QueuedRecipient* Next = nullptr;
    RecipientInfo Recipient{};
    bool Done = false;
    DWORD State = StatePending;
    DeliveryStatus Status{};
    DWORD RetryUntil = 0;
    std::string Text; /* diagnostic text for the report */
};

struct QueuedMessage {
    QueuedMessage* Next = nullptr; /* deferred large messages */
    ServerHandle* Server = nullptr;
    MessageInfo Message{};
    QueuedRecipient* Recipients = nullptr; /* reverse file order */
    int64_t HeldSize = 0;
    std::string RemoteMta;
};

using QueueHandler = void (*)(QueuedMessage* message, void* context1, void* context2);

QueuedMessage* ReadQueuedMessage(ServerHandle* server, const std::string& path);
void FreeQueuedMessage(QueuedMessage* message);
/* Writes <id>.RCT, syncs it, renames it over path and syncs the folder; on
 * failure the old file stays whole. Done recipients are unlinked and freed. */
BOOL RewriteRecipientFile(const std::string& path, QueuedMessage* message);
BOOL ScanQueueDirectory(ServerHandle* server, const std::string& directory, QueueHandler handler,
                        void* context1, void* context2);
BOOL ProcessQueueDirectory(ServerHandle* server, const std::string& directory, QueueHandler handler,
                           void* context1, void* context2);
BOOL DeleteSpoolFile(ServerHandle* server, const std::string& path);
BOOL IsMarkedUndeletable(const std::string& path);
void WriteDeadLetter(const std::string& path, const char* reason, ServerHandle* server,
                     LogRecord* record);
/* directory + "/" + id up to "@" + ("-n") + extension (".MSG"). */
std::string BuildQueueFilePath(const char* extension, const std::string& directory, const char* id,
                               int n);
std::string BuildMessagePath(const std::string& directory, const char* id, int n);
BOOL GetDomainPostmaster(ServerHandle* server, const char* domain, char* out, DWORD size);
BOOL SetDsnOriginalRecipient(RecipientInfo* recipient);
/* Test hook: fail the n-th write of the rewrites from now (0: none). */
void FailRewriteWriteAt(int n);

/* ---- Router (router.cpp) -------------------------------------------------- */
BOOL CreateSpoolDirectories(ServerHandle* server);
/* Crash recovery before the first pass: held messages of incoming recipient
 * files go back, queue files of a cut sweep are dropped or published. */
void RecoverSpool(ServerHandle* server);
void RouteIncoming(ServerHandle* server);
void RemoveOrphanMessages();
std::string BuildDomainQueuePath(const char* domain, int index);
std::string DomainOfDirectory(const std::string& path);
BOOL ResolveAddressAlias(ServerHandle* server, const char* address, char* out, DWORD size);
BOOL SendRouteFailure(ServerHandle* server, const MessageInfo* message,
                      const RecipientInfo* recipient, const char* reason,
                      const std::string& messagePath);

/* ---- Domain queue (queue.cpp) --------------------------------------------- */
enum DomainNodeState : DWORD { NodeWaiting = 0, NodeActive = 1, NodeCompleted = 2 };
inline constexpr int64_t kNeverTry = 0x7FFFFFFF;

struct DomainNode {
    DomainNode* Next = nullptr;
    std::string Domain;
    std::string Path;
    int64_t NextTry = 0;
    bool Unscheduled = false;
    DWORD State = NodeWaiting;
};

/* One mail host of a domain. */
enum MxHostStatus : DWORD { MxUsable = 0, MxFailed = 1, MxExpired = 2 };
inline constexpr size_t kMaxMxAddresses = 10;
struct MxHost {
    WORD Preference = 0;
    DWORD Status = MxUsable;
    int64_t Expires = 0x7FFFFFFF; /* TTL end, seconds since 1970 */
    std::string Host;             /* at most 256 characters */
    WORD Port = 0;                /* 0: 25 */
    /* IPv4, network order, at most kMaxMxAddresses; empty: resolve the name. */
    std::vector<uint32_t> Addresses;
};

/* A domain's delivery state between attempts (DOMAIN.MRI): the try count and
 * time of the last counted try decide the schedule; the rest is the record
 * of the last attempt. */
struct DomainStateInfo {
    DWORD TryCount = 0;
    int64_t LastTry = 0;
    std::string Domain;      /* a CNAME answer replaces it */
    bool DnsFailure = false; /* no DNS answer could be used; not stored */
    std::string LastFailure;
    std::vector<MxHost> Hosts; /* in list order */
};

/* What remote delivery plugs in; until it does no delivery thread starts.
 * Tests inject their own attempt, state store and clock. */
struct DeliveryHooks {
    /* 0: recipients remain; nonzero: the directory is finished. */
    BOOL(*DeliverDomain)
    (ServerHandle* server, DomainNode* node, DomainStateInfo* state,
     const RetryScheduleEntry* schedule, DWORD limit) = nullptr;
    BOOL (*LoadState)(const std::string& directory, DomainStateInfo* state) = nullptr;
    BOOL (*WriteState)(const std::string& directory, const DomainStateInfo* state) = nullptr;
    void (*DeleteState)(const std::string& directory) = nullptr;
    int64_t (*Now)() = nullptr;
};
void SetDeliveryHooks(const DeliveryHooks& hooks);

std::mutex& DomainQueueLock();
DomainNode* DomainQueueHead(); /* under the lock */
int RunningDeliveryThreads();  /* under the lock */
void ScanDomainDirectories(ServerHandle* server);
void SetNextTry(DomainNode* node, const DomainStateInfo* state, const RetryScheduleEntry* schedule);
void MakeDue(DomainNode* node, bool scheduled);
void SetNever(DomainNode* node);
void StartDeliveryThreads(ServerHandle* server);
bool TakeNextDueDomain(DomainNode** node, DWORD release);
void RedriveDomainMask(ServerHandle* server, const char* mask);
void ProcessRedrives(ServerHandle* server);
bool TakeRetryNowFlag(ServerHandle* server);
void CheckConfigurationChanges(ServerHandle* server);
BOOL IsDialupDomain(ServerHandle* server, const char* domain);
BOOL IsDialupBusy();
/* Frees every node (at stop, after the queue thread ended). */
void ClearDomainQueue();
/* One whole pass, in the queue thread's order. */
void RunPass(ServerHandle* server);
/* The queue thread: passes until stopEvent (an eventfd) is readable. */
void QueueThread(ServerHandle* server, int stopEvent);

/* ---- Local delivery (local.cpp) --------------------------------------------- */
enum LocalDeliveryResult : DWORD {
    DeliveryOk = 0,
    UserNotKnown = 1,
    NoMailboxDirectory = 2,
    MailboxDirectoryNotAccessible = 3,
    MailSystemFull = 4,
    TooManyCopies = 5,
    MessageFileMissing = 6,
    DomainNotKnown = 7,
    MailboxQuotaExceeded = 8,
    SystemError = 9
};
void DeliverLocalQueue(ServerHandle* server);
DWORD DeliverLocalRecipients(QueuedMessage* message, void* unused, ServerHandle* server);
/* Sets a recipient's state, status and text from a delivery result. */
void ApplyDeliveryResult(QueuedRecipient* recipient, DWORD result, DWORD error);
std::string ExpandAgentCommand(const char* command, const char* mailbox, const char* domain,
                               const char* inbox, const char* file);
std::string ShellQuote(const std::string& text);
/* Test hook: the next count copies fail with error (a Win32 code). */
void InjectCopyFault(DWORD error, int count);
/* Waits (at most 5 s) until no mailbox agent thread runs. */
void WaitForMailboxAgents();

/* ---- Reports (report.cpp) ------------------------------------------------- */
BOOL BuildDeliveryReport(QueuedMessage* message, DWORD unused, const char* domain,
                         const char* subject, const char* extra1, const char* extra2);
std::string BuildReportText(QueuedMessage* message, const char* extra1, const char* extra2);
DWORD CommonRecipientState(const QueuedRecipient* list);

/* ---- Domain state (domain_state.cpp) ---------------------------------------- */
/* DOMAIN.MRI of a queue directory. Read: only the try count, last try and
 * hosts (in the reverse of the file's order); unknown keys are skipped,
 * non-numbers read as 0; no file is a fresh state. Load: the domain from the
 * directory name, then the file; usable hosts expired more than 60 s ago get
 * MxExpired. Write: the whole file through DOMAIN.TMP, synced and renamed, so
 * a crash leaves the old or the new one. Delete: both names, failure ignored. */
BOOL ReadDomainState(DomainStateInfo* state, const std::string& directory);
BOOL LoadDomainState(const std::string& directory, DomainStateInfo* state);
BOOL WriteDomainState(const std::string& directory, const DomainStateInfo* state);
void DeleteDomainState(const std::string& directory);

/* ---- Forwarding (forward.cpp) ----------------------------------------------- */
/* A new message in incoming for forwardTo alone (envelope only) that carries
 * the message <directory>/<id>.MSG whole under "Resent-To:", "Resent-From:",
 * "Resent-Sender:" (when given), "Resent-Message-Id:" and "Resent-Date:".
 * A message already holding a "Resent-From:" line that begins with resentFrom
 * is a loop: it goes to dead and the call fails. Addresses holding CR or LF
 * fail the call (logged). returnPath: the new envelope sender. 1 when the new
 * message was created; on failure no new file is left. */
BOOL ForwardMessage(ServerHandle* server, const std::string& directory, const char* messageId,
                    const char* forwardTo, const char* resentFrom, const char* resentSender,
                    const char* returnPath);

/* ---- Service (service.cpp, counters.cpp) ------------------------------------ */
BOOL LogMailboxDeletionReason(const char* directory, DWORD reason);
void DumpDomainTable();

} // namespace outbearer

#endif
