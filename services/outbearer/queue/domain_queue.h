/*
 * domain_queue.h - the delivery agent's domain queue and its pass: one node
 * per domain folder with its schedule, the delivery threads that take due
 * domains, redrives and configuration changes, the domain's stored state
 * (DOMAIN.MRI) between attempts, and the queue thread that runs the passes.
 *
 * Who includes it: the start, remote delivery (which plugs in through
 * DeliveryHooks), the dial-up manager, the counters and their tests.
 *
 * Threads: the node list and the running-thread count are under
 * DomainQueueLock; delivery threads work one domain directory each; the
 * pass runs on the queue thread, its local batches on a worker beside it.
 */
#ifndef MERVANE_OUTBEARER_QUEUE_DOMAIN_QUEUE_H
#define MERVANE_OUTBEARER_QUEUE_DOMAIN_QUEUE_H

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "helmhub.h"
#include "services/framework/service_config.h"
#include "services/outbearer/schedule_time.h"

namespace outbearer {

/* ---- Domain queue (queue.cpp) --------------------------------------------- */
enum DomainNodeState : DWORD { NodeWaiting = 0, NodeActive = 1, NodeCompleted = 2 };
inline constexpr int64_t kNeverTry = kNeverTime; /* only through IsNeverTime */

struct DomainNode {
    DomainNode* Next = nullptr;
    std::string Domain;
    std::string Path;
    int64_t NextTry = 0;
    bool Unscheduled = false;
    DWORD State = NodeWaiting;
    /* Found again by a scan while Active: the router may have filed messages
     * after its thread last looked, so a finish makes it due again. */
    bool Rescan = false;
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
/* Adds the new domain folders to the queue; a known node's next try further
 * ahead than the schedule's largest step (a clock put right since) is
 * brought back to now plus that step. */
void ScanDomainDirectories(ServerHandle* server);
/* The try count's step after the last try, bounded as above; past the
 * schedule: due now. */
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
/* Dial-up domains in state Waiting (waiting true) or Active. */
DWORD CountDialupDomains(ServerHandle* server, bool waiting);
/* Every Waiting dial-up domain due now; starts delivery threads for them. */
void MakeDialupDomainsDue(ServerHandle* server);
/* At stop: no delivery thread takes another domain or starts; waits at most
 * waitMs for the running ones to end (false when some still run, whose nodes
 * must then stay). */
bool StopDeliveryThreads(int waitMs);
/* The stop has begun: a delivery thread ends its attempt after the message
 * it sends. */
bool DeliveryStopping();
/* Frees every node (at stop, after the queue and delivery threads ended). */
void ClearDomainQueue();
/* One whole pass, in the queue thread's order, done when it returns. */
void RunPass(ServerHandle* server);
/* The queue thread: passes until stopEvent (an eventfd) is readable; its
 * worker thread delivers each sweep's local recipients and runs the lists
 * while the next sweep is routed. */
void QueueThread(ServerHandle* server, int stopEvent);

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

} // namespace outbearer

#endif
