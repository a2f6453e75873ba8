// The queue thread and its passes, the domain queue with its schedule, the
// delivery threads and retry requests.
#include "services/outbearer/queue/domain_queue.h"
#include "services/outbearer/messages.h"
#include "services/outbearer/service.h"
#include "services/framework/heap_return.h"
#include "services/outbearer/spool_files.h"
#include "services/outbearer/queue/router.h"
#include "services/outbearer/local/local.h"
#include "services/outbearer/remote/connection_cache.h"
#include "services/outbearer/remote/dialup.h"
#include "services/outbearer/lists/lists.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <chrono>
#include <cstring>
#include <optional>
#include <poll.h>
#include <strings.h>
#include <sys/inotify.h>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <unistd.h>

#include "basekit.h"
#include "platform/named_event.h"
#include "platform/registry.h"
#include "postkit_log.h"
#include "postkit_masks.h"
#include "postkit_requests.h"
#include "services/framework/local_host.h"
#include "services/framework/service_config.h"
#include "services/framework/service_hooks.h"

namespace outbearer {

namespace {

// Runs the queue: each pass routes incoming messages, delivers local mail and lists, turns the
// remote folders into DomainNode entries and starts threads for the due ones. A delivery thread
// takes a node, works on it outside the lock and hands it back through TakeNextDueDomain, which
// requeues or deletes it. queueLock guards the node list, the thread count and the stop flag.
// QueueThread repeats the passes when a recipient file appears, a retry is requested or the
// timeout ends. At shutdown StopDeliveryThreads has to succeed before ClearDomainQueue, because
// threads keep raw node pointers.
std::mutex queueLock;
DomainNode* queueHead = nullptr;
// Raised in StartDeliveryThreads and lowered in TakeNextDueDomain, both under queueLock, so
// whoever holds the lock sees a settled count.
int runningThreads = 0;
bool stoppingThreads = false;           // under queueLock
std::condition_variable threadsChanged; // runningThreads fell
// Null members are allowed. Without DeliverDomain no delivery thread starts, which is why
// deliveryThread calls that one unchecked; the state hooks are tested before use.
DeliveryHooks hooks;

int64_t now() {
    return hooks.Now != nullptr ? hooks.Now() : static_cast<int64_t>(::time(nullptr));
}

// Only a waiting node qualifies, so a domain held by one delivery thread is not handed to a
// second. The caller holds queueLock.
bool isDue(const DomainNode* node) {
    return node->State == NodeWaiting && !IsNeverTime(node->NextTry) && node->NextTry <= now();
}

// Released nodes go to the tail, so a domain that stays due does not keep the others from their
// turn. The caller holds queueLock.
void appendTail(DomainNode* node) {
    node->Next = nullptr;
    DomainNode** link = &queueHead;
    while (*link != nullptr)
        link = &(*link)->Next;
    *link = node;
}

// Takes the node out of the list without freeing it; a node that is not in the list changes
// nothing. The caller holds queueLock.
void unlink(DomainNode* node) {
    for (DomainNode** link = &queueHead; *link != nullptr; link = &(*link)->Next)
        if (*link == node) {
            *link = node->Next;
            node->Next = nullptr;
            return;
        }
}

// Each turn hands back the node of the turn before and takes the next due one, so the thread lives
// as long as it finds due domains. release tells TakeNextDueDomain what becomes of the old node:
// NodeWaiting keeps it, NodeCompleted drops it.
void deliveryThread(ServerHandle* server) {
    DomainNode* node = nullptr;
    DWORD release = NodeWaiting;
    for (;;) {
        if (!TakeNextDueDomain(&node, release))
            return;
        release = NodeWaiting;
        // A folder without recipient files has nothing to deliver and goes straight to the cleanup
        // below.
        if (ListFiles(node->Path, "RCP").empty()) {
            release = NodeCompleted;
        } else {
            DomainStateInfo state;
            if (hooks.LoadState != nullptr && !hooks.LoadState(node->Path, &state)) {
                // The node stays active during this minute, so no other thread takes it. Its
                // NextTry is unchanged, so it goes back to the tail still due and is tried again.
                Sleep(60000);
                continue;
            }
            // A domain has either a schedule or a limit: dial-up domains pass a null schedule with
            // DialupRetryLimit, the others a schedule with limit 0.
            RetryScheduleEntry* schedule = nullptr;
            DWORD limit = 0;
            if (IsDialupDomain(server, node->Domain.c_str())) {
                GetDwordProperty(server, nullptr, "DialupRetryLimit", &limit);
            } else {
                schedule = ParseRetrySchedule(server);
                if (schedule == nullptr) {
                    Sleep(60000);
                    continue;
                }
            }
            BOOL finished = hooks.DeliverDomain(server, node, &state, schedule, limit);
            if (!finished) {
                {
                    // The node is still in the shared list, so its times change under the lock.
                    // The state in memory is used because the file is written only afterwards. A
                    // dial-up domain gets no time of its own and waits for MakeDialupDomainsDue or
                    // a redrive.
                    std::lock_guard guard(queueLock);
                    node->Unscheduled = false;
                    if (schedule != nullptr)
                        SetNextTry(node, &state, schedule);
                    else
                        SetNever(node);
                }
                if (hooks.WriteState != nullptr)
                    hooks.WriteState(node->Path, &state);
            } else {
                release = NodeCompleted;
            }
            if (schedule != nullptr)
                GlobalFree(schedule);
        }
        // The state file has to go first, since rmdir removes only an empty directory. If a new
        // recipient file has arrived meanwhile, rmdir fails and the folder stays for the node's
        // rescan or a later scan.
        if (release == NodeCompleted) {
            if (hooks.DeleteState != nullptr)
                hooks.DeleteState(node->Path);
            ::rmdir(node->Path.c_str());
        }
    }
}

} // namespace

void SetDeliveryHooks(const DeliveryHooks& h) {
    std::lock_guard guard(queueLock);
    hooks = h;
}

std::mutex& DomainQueueLock() {
    return queueLock;
}
// Takes no lock itself: the caller holds DomainQueueLock for as long as it walks the nodes,
// because delivery threads relink and delete them.
DomainNode* DomainQueueHead() {
    return queueHead;
}
int RunningDeliveryThreads() {
    return runningThreads;
}

bool DeliveryStopping() {
    std::lock_guard guard(queueLock);
    return stoppingThreads;
}

// Returns true once no delivery thread is left, false if some still run after waitMs. Threads see
// the flag when they ask for their next domain, so a delivery under way is finished first. The
// flag stays set until ClearDomainQueue, and no thread starts in between.
bool StopDeliveryThreads(int waitMs) {
    std::unique_lock lock(queueLock);
    stoppingThreads = true;
    return threadsChanged.wait_for(lock, std::chrono::milliseconds(waitMs),
                                   [] { return runningThreads == 0; });
}

// Deletes active nodes as well, so it may run only when no delivery thread is left. It also lifts
// the stop flag, after which threads can start again.
void ClearDomainQueue() {
    std::lock_guard guard(queueLock);
    stoppingThreads = false;
    while (queueHead != nullptr) {
        DomainNode* next = queueHead->Next;
        delete queueHead;
        queueHead = next;
    }
}

// Zero is earlier than any present time, so a waiting node counts as due at once. Redrives pass
// scheduled as false, which marks the node Unscheduled; the dial-up and scan paths pass true.
void MakeDue(DomainNode* node, bool scheduled) {
    node->NextTry = 0;
    node->Unscheduled = !scheduled;
}

// isDue refuses this mark whatever the clock says, so the node rests until MakeDue or SetNextTry
// gives it another time.
void SetNever(DomainNode* node) {
    node->NextTry = kNeverTry;
    node->Unscheduled = false;
}

// Sets the next try to the last try plus the schedule step that the try count selects. With steps
// of 15 and 30 minutes, TryCount 1 and LastTry 1000000, the step is 30 minutes and the time
// 1000000 + 1800 = 1001800, before bounding. A null state is loaded from the node's folder; a null
// schedule leaves the node as it is.
void SetNextTry(DomainNode* node, const DomainStateInfo* state,
                const RetryScheduleEntry* schedule) {
    if (schedule == nullptr)
        return;
    DomainStateInfo loaded;
    if (state == nullptr) {
        if (hooks.LoadState != nullptr && !hooks.LoadState(node->Path, &loaded)) {
            // Due at once, so a delivery thread meets the same load; if it fails there too, that
            // thread waits a minute before the next attempt.
            MakeDue(node, true);
            return;
        }
        state = &loaded;
    }
    DWORD n = 0;
    // The schedule ends at an entry with Minutes 0, so n is the number of steps and the highest
    // usable index is n - 1.
    while (schedule[n].Minutes != 0)
        ++n;
    if (state->TryCount < n) {
        int64_t next =
            state->LastTry + static_cast<int64_t>(schedule[state->TryCount].Minutes) * 60;
        next = BoundFutureTime(next, now(), LargestStepSeconds(schedule));
        // A time that would read as the never mark is taken a second later.
        node->NextTry = IsNeverTime(next) ? next + 1 : next;
    } else {
        // The try count has passed the last step, so there is no interval left to wait and the
        // domain is due at once.
        node->NextTry = 0;
    }
    node->Unscheduled = false;
}

BOOL IsDialupBusy() {
    return GetDialupState() != DialupIdle ? TRUE : FALSE;
}

namespace {
// Which of the domains are dial-up domains, the mask read once for all.
std::vector<bool> dialupFlags(ServerHandle* server, const std::vector<std::string>& domains) {
    // The mask names the domains that are reached without dialling, so a match means not dial-up.
    // The result runs parallel to domains, index by index.
    char* mask = GetAllocatedStringProperty(server, nullptr, "NoDialupDomainMask");
    std::vector<bool> dialup;
    dialup.reserve(domains.size());
    for (const std::string& domain : domains)
        dialup.push_back(!MatchMaskList(domain.c_str(), mask));
    if (mask != nullptr)
        GlobalFree(mask);
    return dialup;
}

// The domains of the nodes in the state that are dial-up domains (the mask
// is read outside the queue lock).
std::unordered_set<std::string> dialupDomainsIn(ServerHandle* server, DWORD nodeState) {
    // The names are copied under the lock and matched after it is released. A node may change
    // state in between, so callers that act on the result check the state again.
    std::vector<std::string> names;
    {
        std::lock_guard guard(queueLock);
        for (DomainNode* q = queueHead; q != nullptr; q = q->Next)
            if (q->State == nodeState)
                names.push_back(q->Domain);
    }
    std::vector<bool> flags = dialupFlags(server, names);
    std::unordered_set<std::string> dialup;
    for (size_t i = 0; i < names.size(); ++i)
        if (flags[i])
            dialup.insert(names[i]);
    return dialup;
}
} // namespace

DWORD CountDialupDomains(ServerHandle* server, bool waiting) {
    // The names come back as a set, so two nodes of the same domain count once.
    return static_cast<DWORD>(dialupDomainsIn(server, waiting ? NodeWaiting : NodeActive).size());
}

void MakeDialupDomainsDue(ServerHandle* server) {
    std::unordered_set<std::string> dialup = dialupDomainsIn(server, NodeWaiting);
    bool any = false;
    {
        std::lock_guard guard(queueLock);
        // The state is tested again because a delivery thread may have taken the node since the
        // names were collected.
        for (DomainNode* q = queueHead; q != nullptr; q = q->Next)
            if (q->State == NodeWaiting && dialup.count(q->Domain) != 0) {
                MakeDue(q, true);
                any = true;
            }
    }
    if (any)
        StartDeliveryThreads(server);
}

BOOL IsDialupDomain(ServerHandle* server, const char* domain) {
    char* mask = GetAllocatedStringProperty(server, nullptr, "NoDialupDomainMask");
    BOOL direct = MatchMaskList(domain, mask);
    if (mask != nullptr)
        GlobalFree(mask);
    return direct ? FALSE : TRUE;
}

namespace {
// A queue folder's path as the scan compares it: folder names differ in case
// only where the file system keeps case, and the queue takes them for one.
std::string folderKey(const std::string& path) {
    std::string key = path;
    for (char& c : key)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return key;
}
} // namespace

// Adds a waiting node for each folder not yet in the queue. Folders are listed, nodes built and
// the mask read before the lock is taken, so delivery threads are not held up by that work.
void ScanDomainDirectories(ServerHandle* server) {
    RetryScheduleEntry* schedule = ParseRetrySchedule(server);
    std::vector<DomainNode*> fresh;
    std::vector<std::string> names; // their domains
    std::vector<std::string> keys;
    std::string domains = SpoolPaths.Domains;
    for (const std::string& name : ListSubdirectories(domains)) {
        if (name == "$local$")
            continue;
        auto* node = new DomainNode;
        node->Path = domains + "/" + name;
        node->Domain = DomainOfDirectory(node->Path);
        fresh.push_back(node);
        names.push_back(node->Domain);
        keys.push_back(folderKey(node->Path));
    }
    std::vector<bool> dialup = dialupFlags(server, names);
    {
        std::lock_guard guard(queueLock);
        // Known folders are looked up by key, so an idle pass over many
        // queued domains costs one look per folder, not one per pair.
        std::unordered_multimap<std::string, DomainNode*> known;
        const int64_t current = now();
        const int64_t largest = LargestStepSeconds(schedule);
        for (DomainNode* q = queueHead; q != nullptr; q = q->Next) {
            known.emplace(folderKey(q->Path), q);
            // Active nodes are left out: their time is set again when the delivery ends.
            if (q->State == NodeWaiting)
                q->NextTry = BoundFutureTime(q->NextTry, current, largest);
        }
        bool busy = IsDialupBusy() != FALSE;
        for (size_t i = 0; i < fresh.size(); ++i) {
            DomainNode* node = fresh[i];
            auto [first, last] = known.equal_range(keys[i]);
            // The thread at work may have listed the folder before the newest file came. Rescan
            // makes TakeNextDueDomain requeue the node where it would otherwise delete it. A
            // waiting node needs no mark, since its folder is read when it falls due.
            for (auto at = first; at != last; ++at)
                at->second->Rescan = at->second->Rescan || at->second->State == NodeActive;
            if (first != last) {
                delete node;
                continue;
            }
            // An ordinary domain takes its time from its stored state, so a restart does not reset
            // its schedule. A dial-up domain is due now if the line is in use, else it rests until
            // MakeDialupDomainsDue.
            node->State = NodeWaiting;
            if (!dialup[i])
                SetNextTry(node, nullptr, schedule);
            else if (busy)
                MakeDue(node, true);
            else
                SetNever(node);
            node->Next = queueHead;
            queueHead = node;
            // Entered at once, so two folders of the same listing that differ only in case, such
            // as Example.org and example.org, get one node.
            known.emplace(keys[i], node);
        }
    }
    if (schedule != nullptr)
        GlobalFree(schedule);
}

// Gives back the node in *node, if there is one, and takes the next due one in the same hold of
// the lock. On false the calling thread is already counted out and must end without calling again.
bool TakeNextDueDomain(DomainNode** node, DWORD release) {
    std::lock_guard guard(queueLock);
    if (*node != nullptr) {
        // Files came while the domain was being delivered, so the completed node is kept and made
        // due instead of deleted.
        if (release == NodeCompleted && (*node)->Rescan) {
            release = NodeWaiting; // looked at again, as a new node would be
            MakeDue(*node, true);
        }
        (*node)->Rescan = false;
        (*node)->State = release;
        unlink(*node);
        if (release == NodeCompleted)
            delete *node;
        else
            appendTail(*node);
        *node = nullptr;
    }
    // Searched from the head, where new folders are put in, so a fresh due domain comes before the
    // ones requeued at the tail. With the stop flag set nothing is handed out, however much is
    // due.
    for (DomainNode* q = queueHead; q != nullptr && !stoppingThreads; q = q->Next)
        if (isDue(q)) {
            q->State = NodeActive;
            *node = q;
            return true;
        }
    // Counted out under the same lock that found nothing due. A domain made due later is therefore
    // seen by a StartDeliveryThreads that no longer counts this thread.
    --runningThreads;
    threadsChanged.notify_all();
    return false;
}

// Starts one thread per due domain within MaxDeliveryThreads, where 0 means no limit. With a limit
// of 5, 3 threads running and 4 domains due, 2 are started. If more run than the limit allows, the
// difference is negative and the loop starts none.
void StartDeliveryThreads(ServerHandle* server) {
    if (hooks.DeliverDomain == nullptr)
        return; // remote folders wait for remote delivery
    DWORD limit = 0;
    GetDwordProperty(server, nullptr, "MaxDeliveryThreads", &limit);
    std::lock_guard guard(queueLock);
    if (stoppingThreads)
        return;
    int due = 0;
    for (DomainNode* q = queueHead; q != nullptr; q = q->Next)
        if (isDue(q))
            ++due;
    if (limit != 0 && due > static_cast<int>(limit) - runningThreads)
        due = static_cast<int>(limit) - runningThreads;
    for (int i = 0; i < due; ++i) {
        try {
            // The new thread first waits in TakeNextDueDomain for queueLock, held here, so it
            // cannot lower the count before the next line has raised it.
            std::thread(deliveryThread, server).detach();
            ++runningThreads;
        } catch (...) {
            break; // the domain waits for the next pass
        }
    }
}

void RedriveDomainMask(ServerHandle* server, const char* mask) {
    DWORD flag = 0;
    if (GetLoggingFlag(server, "ServerRetryAll", &flag) && flag != 0) {
        LogRecord* record = XLogOpenRecord(server, kServiceName);
        XLogAppendToRecord(LOG_TYPE_SRV, record, flag, kMsgRetryDomains, 2, GetServiceDisplayName(),
                           mask);
        XLogCloseRecord(record);
    }
    bool any = false;
    {
        std::lock_guard guard(queueLock);
        // Domains in delivery are passed over; their next time is set when that delivery ends.
        for (DomainNode* q = queueHead; q != nullptr; q = q->Next)
            if (q->State == NodeWaiting && MatchWildcard(q->Domain.c_str(), mask)) {
                MakeDue(q, false);
                any = true;
            }
    }
    if (any)
        StartDeliveryThreads(server);
}

void ProcessRedrives(ServerHandle* server) {
    // Any redrive also retries the local queue's deferred copies.
    RedriveLocalQueue();
    HKEY product = GetMainProductKey(server);
    if (product == nullptr)
        return;
    HKEY key = nullptr;
    if (RegCreateKeyEx(product, "Redrives", 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                       nullptr, &key, nullptr) != ERROR_SUCCESS)
        return;
    // Each name in the key is a domain mask. The value at index 0 is deleted once handled, so the
    // next one moves up to index 0. If the delete fails the loop ends, since it would read the
    // same mask again.
    for (int guard = 0; guard < 100000; ++guard) {
        char name[257] = "";
        DWORD length = sizeof name;
        if (RegEnumValue(key, 0, name, &length, nullptr, nullptr, nullptr, nullptr) !=
            ERROR_SUCCESS)
            break;
        RedriveDomainMask(server, name);
        if (RegDeleteValue(key, name) != ERROR_SUCCESS)
            break;
    }
    RegCloseKey(key);
}

bool TakeRetryNowFlag(ServerHandle* server) {
    DWORD value = 0;
    if (!GetDwordProperty(server, nullptr, "RetryNow", &value) || value == 0)
        return false;
    // Cleared before the caller processes the redrives, so a request made during that work sets
    // the flag anew and is not lost.
    DWORD zero = 0;
    SetMailServerProperty(server, nullptr, REG_DWORD, "RetryNow", &zero, sizeof zero);
    return true;
}

void CheckConfigurationChanges(ServerHandle* server) {
    bool reloaded = false;
    {
        std::lock_guard guard(queueLock);
        // The maps are reloaded only while no delivery thread runs, and holding queueLock keeps
        // new ones from starting meanwhile. Otherwise the check is left to a later pass.
        if (runningThreads != 0)
            return;
        reloaded = ReloadAliasMapIfChanged(server) != FALSE;
        // The call stands before the || so that it runs even when the alias map was reloaded; the
        // other way round it would be skipped.
        reloaded = (ReloadManualRouteMapIfChanged(server) != FALSE) || reloaded;
    }
    DWORD flag = 0;
    if (!reloaded || !GetLoggingFlag(server, "ServerChangeConfiguration", &flag) || flag == 0)
        return;
    LogRecord* record = XLogOpenRecord(server, kServiceName);
    XLogAppendToRecord(LOG_TYPE_SRV, record, flag, kMsgConfigurationLoaded, 1,
                       GetServiceDisplayName());
    XLogCloseRecord(record);
}

// The order matters: routing comes first so that this pass already finds the new recipient files,
// and the scan comes before the thread start, which counts only nodes in the queue.
void RunPass(ServerHandle* server) {
    RouteIncoming(server, {}, true);
    DeliverLocalQueue(server);
    ProcessLists(server, SpoolPaths.Lists, "");
    ScanDomainDirectories(server);
    RunDialupStep(server);
    StartDeliveryThreads(server);
    RemoveOrphanMessages();
}

namespace {

// Local delivery and the list server on a thread of their own, so the queue
// thread routes the next sweep while the last one is delivered. Work holds
// them apart from a reload of the alias map, which the lists read.
class LocalWorker {
  public:
    explicit LocalWorker(ServerHandle* server) : server_(server), thread_([this] { run(); }) {}
    // A round under way is finished before join returns; one that was wanted but not begun is
    // dropped, because run tests stopping_ first.
    ~LocalWorker() {
        {
            std::lock_guard guard(lock_);
            stopping_ = true;
        }
        changed_.notify_one();
        thread_.join();
    }
    LocalWorker(const LocalWorker&) = delete;
    LocalWorker& operator=(const LocalWorker&) = delete;

    // Another round is wanted (one more if a round runs now).
    void wake() {
        {
            std::lock_guard guard(lock_);
            wanted_ = true;
        }
        changed_.notify_one();
    }
    // Held for a whole round by run, and by QueueThread while it checks for configuration changes.
    std::mutex Work;

  private:
    void run() {
        for (;;) {
            {
                std::unique_lock lock(lock_);
                changed_.wait(lock, [this] { return wanted_ || stopping_; });
                if (stopping_)
                    return;
                // Cleared before the work, not after it, so a wake during the round leads to
                // another one. Several wakes before a round begins make one.
                wanted_ = false;
            }
            std::lock_guard guard(Work);
            DeliverLocalQueue(server_);
            ProcessLists(server_, SpoolPaths.Lists, "");
            RemoveOrphanMessages(); // the held files of what was delivered
            heapreturn::ReturnFreedHeap(false);
        }
    }

    ServerHandle* server_;
    // Guards only the two flags and is separate from Work, so wake does not wait for a round to
    // end.
    std::mutex lock_;
    std::condition_variable changed_;
    bool wanted_ = false;
    bool stopping_ = false;
    std::thread thread_; // last: it starts with the members above made
};

// A pass with the local queue and lists handed to the worker, when there is one.
void runPass(ServerHandle* server, LocalWorker* local) {
    if (local == nullptr) {
        RunPass(server);
        return;
    }
    // Each sweep's recipients are delivered while the next is routed: the
    // local ones by the worker, the remote ones by delivery threads started
    // for the sweep's domains (or by those at work on them).
    RouteIncoming(
        server,
        [server, local] {
            local->wake();
            ScanDomainDirectories(server);
            StartDeliveryThreads(server);
        },
        true);
    local->wake(); // files left for another try and the lists' schedules
    ScanDomainDirectories(server);
    RunDialupStep(server);
    StartDeliveryThreads(server);
    RemoveOrphanMessages();
}

} // namespace

void QueueThread(ServerHandle* server, int stopEvent) {
    LoadLocalHostList(server);
    HoldAllListCopies(true);
    // Watch before the first pass, so nothing published meanwhile is missed.
    int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (watch >= 0 &&
        ::inotify_add_watch(watch, SpoolPaths.Incoming, IN_CREATE | IN_MOVED_TO) < 0) {
        ::close(watch);
        watch = -1;
    }
    if (watch < 0) {
        RunPass(server);
        return;
    }
    // Leaving the function destroys the worker, which joins its thread, so QueueThread returns
    // only after the round in progress.
    std::optional<LocalWorker> worker;
    try {
        worker.emplace(server);
    } catch (const std::system_error&) {
        // No thread to spare: each pass delivers the local queue itself.
    }
    LocalWorker* local = worker ? &*worker : nullptr;
    runPass(server, local);
    HANDLE retry = CreateEvent(nullptr, FALSE, FALSE, RETRY_NOW_EVENT_NAME);
    int retryFd = retry != nullptr ? MvEventDescriptor(retry) : -1;
    for (;;) {
        DWORD timeout = 120;
        GetDwordProperty(server, kServiceName, "Timeout", &timeout);
        pollfd fds[3] = {{watch, POLLIN, 0}, {stopEvent, POLLIN, 0}, {retryFd, POLLIN, 0}};
        int count = retryFd >= 0 ? 3 : 2;
        int64_t ms = static_cast<int64_t>(timeout) * 1000;
        // Connections kept idle are closed when their time is up, between passes.
        int idle = CloseIdleConnections(false);
        // The wait is cut short for an idle connection that ends sooner: with a Timeout of 120
        // seconds and 30000 ms left for a connection, poll waits 30 seconds. When that shorter
        // wait ends, the loop starts over without a pass.
        bool idleWait = idle >= 0 && idle < ms;
        if (idleWait)
            ms = idle;
        // The wait is capped at the largest int: a Timeout of 2147484 seconds or more would not
        // fit in milliseconds.
        int rc = ::poll(fds, static_cast<nfds_t>(count),
                        ms > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(ms));
        if (rc < 0 && errno == EINTR)
            continue;
        if (fds[1].revents != 0)
            break;
        if (rc == 0 && idleWait)
            continue;
        // Drain first: a name published during the pass wakes the next one.
        // Only a recipient file makes a message routable; a message file
        // or a receiver's file under construction does not.
        bool changed = false;
        if (fds[0].revents != 0) {
            alignas(inotify_event) char buffer[8192];
            ssize_t n;
            while ((n = ::read(watch, buffer, sizeof buffer)) > 0) {
                for (char* at = buffer; at < buffer + n;) {
                    auto* event = reinterpret_cast<inotify_event*>(at);
                    size_t length = event->len > 0 ? std::strlen(event->name) : 0;
                    // An overflow means that names were lost, so it counts as a change. Otherwise
                    // the name must end in .RCP with something before it, in any case of letters:
                    // A1.rcp counts, A1.MSG does not.
                    if ((event->mask & IN_Q_OVERFLOW) != 0 ||
                        (length > 4 && strcasecmp(event->name + length - 4, ".RCP") == 0))
                        changed = true;
                    at += sizeof(inotify_event) + event->len;
                }
            }
            // No recipient file and no retry signal, so there is nothing for a pass to do.
            if (!changed && rc > 0 && fds[2].revents == 0)
                continue;
        }
        bool retried = count == 3 && fds[2].revents != 0;
        // Takes the signal of the auto-reset event without waiting; left set, it would end the
        // next poll at once.
        if (retried)
            WaitForSingleObject(retry, 0);
        if (local != nullptr) {
            std::lock_guard guard(local->Work);
            CheckConfigurationChanges(server);
        } else {
            CheckConfigurationChanges(server);
        }
        // The flag is read on a timeout too, so a RetryNow set without the event is noticed when a
        // full wait ends.
        if ((retried || rc == 0) && TakeRetryNowFlag(server))
            ProcessRedrives(server);
        runPass(server, local);
        heapreturn::ReturnFreedHeap(false);
    }
    if (retry != nullptr)
        CloseHandle(retry);
    ::close(watch);
}

} // namespace outbearer
