// The delivery agent's service hooks: names, its own start and stop, the
// housekeeping threads and the program entry.
#include "services/outbearer/service.h"
#include "services/outbearer/messages.h"
#include "services/outbearer/queue/router.h"
#include "services/outbearer/queue/domain_queue.h"
#include "services/outbearer/local/local.h"
#include "services/outbearer/remote/connection_cache.h"
#include "services/outbearer/remote/dns.h"
#include "services/outbearer/remote/remote.h"
#include "services/outbearer/remote/dialup.h"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <pthread.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>

#include "cofferhub.h"
#include "postkit_log.h"
#include "postkit_quota.h"
#include "realmhub.h"
#include "rosterhub.h"
#include "services/framework/server.h"
#include "services/framework/service_config.h"
#include "services/framework/service_shell.h"

namespace outbearer {

namespace {

// The server handle of the running service: opened by the start, closed by
// the stop; every part of the agent is handed it.
ServerHandle* g_server = nullptr;

using Clock = std::chrono::steady_clock;

// Each flag is set only after its manager came up and is cleared by stopServer, so a start that
// failed halfway ends just the managers it had begun.
bool domainManagerUp = false;
bool mailboxManagerUp = false;
bool listManagerUp = false;
// -1 means not created. QueueThread receives the descriptor when its thread starts; stopServer
// writes to it to ask that thread to end.
int agentStopEvent = -1;
std::thread queueThread;
std::mutex queueDoneLock;
std::condition_variable queueDoneChanged;
// Guarded by queueDoneLock. std::thread has no join with a time limit, so stopServer waits for
// this flag and joins only once it is set.
bool queueDone = false;

// Housekeeping threads: counted so the stop knows when none is left.
std::mutex houseLock;
std::condition_variable houseChanged;
// Guarded by houseLock, like houseThreads; houseChanged announces a change of either.
bool deletionCheckRunning = false;
int houseThreads = 0;

void logStartStop(DWORD messageId) {
    DWORD flag = 0;
    if (!GetLoggingFlag(g_server, "ServerStartStop", &flag) || flag == 0)
        return;
    LogRecord* record = XLogOpenRecord(g_server, kServiceName);
    XLogAppendToRecord(LOG_TYPE_SRV, record, flag, messageId, 1, GetServiceDisplayName());
    XLogCloseRecord(record);
}

// Brings one manager up and checks the version it reports in the block. On failure the last error
// is logged as a decimal number under messageId, and the caller must not set its "up" flag.
bool initManager(BOOL (*init)(ManagerInitBlock*), void (*term)(), DWORD messageId) {
    ManagerInitBlock block{};
    block.Size = MANAGER_INIT_BLOCK_SIZE;
    block.RequestedVersion = MANAGER_INTERFACE_VERSION;
    BOOL ok = init(&block);
    if (ok && block.Version != MANAGER_INTERFACE_VERSION) {
        // term runs before SetLastError, so nothing it does can replace the code that is logged
        // below.
        term();
        SetLastError(ERROR_REVISION_MISMATCH);
        ok = FALSE;
    }
    if (!ok) {
        std::string error = std::to_string(static_cast<long>(GetLastError()));
        LogServiceError(g_server, messageId, error.c_str(), nullptr);
        return false;
    }
    return true;
}

void termDomainManager() {
    TermDomainManager();
}

// Publishes one bit per loaded plugin, at its number modulo 32: plugins 1 and 3 give 2 + 8 = 10,
// and plugin 33 shares bit 1 with plugin 1. An enumeration that finds none writes 0; one that
// cannot start leaves the property as it was.
void publishPluginMasks() {
    if (MailboxPluginEnumeration* e = StartMailboxPluginEnumeration(g_server)) {
        DWORD mask = 0;
        MailboxPluginInfo info{};
        info.Size = MAILBOX_PLUGIN_INFO_SIZE;
        while (FindNextMailboxPlugin(e, &info))
            mask |= 1u << (info.PluginNumber % 32);
        CloseMailboxPluginEnumeration(e);
        SetMailServerProperty(g_server, nullptr, REG_DWORD, "MailboxPluginsLoaded", &mask,
                              sizeof mask);
    }
    if (MembershipPluginEnumeration* e = StartMembershipPluginEnumeration(g_server)) {
        DWORD mask = 0;
        MembershipPluginInfo info{};
        info.Size = MEMBERSHIP_PLUGIN_INFO_SIZE;
        while (FindNextMembershipPlugin(e, &info))
            mask |= 1u << (info.PluginNumber % 32);
        CloseMembershipPluginEnumeration(e);
        SetMailServerProperty(g_server, nullptr, REG_DWORD, "RosterPluginsLoaded", &mask,
                              sizeof mask);
    }
}

// Applies to the calling thread only, so each housekeeping routine calls it first. The result is
// not checked: if the change is refused, the thread works on at the priority it had.
void lowestPriority() {
    sched_param param{};
    pthread_setschedparam(pthread_self(), SCHED_IDLE, &param);
}

// Must be a routine's last act: once the count is 0, stopServer may go on to free what the thread
// was using.
void houseThreadEnded() {
    std::lock_guard guard(houseLock);
    --houseThreads;
    houseChanged.notify_all();
}

void quotaScannerThread() {
    lowestPriority();
    QtaScanner(g_server, SpoolPaths.Incoming);
    houseThreadEnded();
}

void mbxDeletionCallback(const char* path, DWORD reason) {
    LogMailboxDeletionReason(path, reason);
}

// Runs a check, then pauses up to 15 seconds, counted from the end of the check. The stop clears
// the flag and notifies, which cuts the pause short, but a check under way is finished first.
void deletionCheckThread() {
    lowestPriority();
    std::unique_lock lock(houseLock);
    while (deletionCheckRunning) {
        // The lock is dropped during the check; otherwise stopServer and the other housekeeping
        // thread would block on houseLock for as long as it lasts.
        lock.unlock();
        MbxDirDeletionCheck(g_server, mbxDeletionCallback);
        lock.lock();
        houseChanged.wait_for(lock, std::chrono::milliseconds(15000),
                              [] { return !deletionCheckRunning; });
    }
    // Counted down here and not through houseThreadEnded, which would lock houseLock a second time
    // in the same thread; std::mutex does not allow that.
    --houseThreads;
    houseChanged.notify_all();
}

bool startHouseThread(void (*routine)()) {
    try {
        // The lock is held from before the thread is made until it is counted. A routine that ends
        // at once has to wait for it, so the count cannot drop below 0, and a constructor that
        // throws leaves the count unchanged.
        std::lock_guard guard(houseLock);
        std::thread(routine).detach();
        ++houseThreads;
        return true;
    } catch (...) {
        LogApiError(g_server, "_beginthread", ERROR_NOT_ENOUGH_MEMORY);
        return false;
    }
}

// Returns FALSE at the first step that fails and undoes nothing itself. What is already up,
// running threads included, is left for stopServer, whose tests of the handle, the flags and the
// event allow for a partial start.
BOOL startServer() {
    ReportStartPending(10000);
    g_server = OpenServerForStart();
    if (g_server == nullptr)
        return FALSE;
    ReportStartPending(10000);
    LoadSpoolPaths(g_server);
    LoadAliasMap(g_server);
    LoadManualRouteMap(g_server);
    ReportStartPending(20000);
    if (!initManager(InitDomainManager, termDomainManager, kMsgDomainManagerFailed))
        return FALSE;
    domainManagerUp = true;
    ReportStartPending(20000);
    if (!initManager(InitMailboxManager, TermMailboxManager, kMsgMailboxManagerFailed))
        return FALSE;
    mailboxManagerUp = true;
    ReportStartPending(3000);
    if (!initManager(InitMailingListManager, TermMailingListManager, kMsgListManagerFailed))
        return FALSE;
    listManagerUp = true;
    ReportStartPending(3000);
    publishPluginMasks();
    InitServiceCounters(g_server);
    ReportStartPending(5000);
    if (!CreateSpoolDirectories(g_server))
        return FALSE;
    ReportStartPending(5000);
    if (!LoadDnsServers(g_server))
        return FALSE;
    // The hooks are in place before the queue thread is started below, so its first delivery
    // already finds them.
    DeliveryHooks hooks;
    hooks.DeliverDomain = DeliverDomain;
    hooks.LoadState = LoadDomainState;
    hooks.WriteState = WriteDomainState;
    hooks.DeleteState = DeleteDomainState;
    SetDeliveryHooks(hooks);
    ReportStartPending(5000);
    if (!InitDialupManager(g_server))
        return FALSE;
    // Non-blocking, so the stop's write cannot hang; close-on-exec, so a program started by the
    // agent does not inherit it.
    agentStopEvent = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (agentStopEvent < 0) {
        LogApiError(g_server, "CreateEvent", SetLastErrorFromErrno());
        return FALSE;
    }
    ReportStartPending(5000);
    logStartStop(kMsgServiceStarting);
    // Done before the queue thread exists, so recovery and queue processing do not work on the
    // spool at the same time.
    RecoverSpool(g_server);
    try {
        queueDone = false;
        queueThread = std::thread([] {
            QueueThread(g_server, agentStopEvent);
            std::lock_guard guard(queueDoneLock);
            queueDone = true;
            queueDoneChanged.notify_all();
        });
    } catch (...) {
        LogApiError(g_server, "_beginthread", ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    {
        std::lock_guard guard(houseLock);
        // Set before the thread starts: deletionCheckThread tests it first and would end at once
        // if it were still false.
        deletionCheckRunning = true;
    }
    if (!startHouseThread(quotaScannerThread) || !startHouseThread(deletionCheckThread))
        return FALSE;
    char host[257] = "";
    DWORD size = sizeof host;
    if (!GetMailServerConstant(g_server, "HostName", host, &size) || host[0] == '\0') {
        ShowServiceMessage("Cannot determine the Hostname and DomainName of this computer. Check "
                           "the DNS settings of this machine.",
                           MessageWarning);
        LogServiceError(g_server, kMsgNoHostName, nullptr, nullptr);
        return FALSE;
    }
    return TRUE;
}

// First asks each group of threads to end and waits a limited time for it, then decides: if one is
// still at work the process ends at once, otherwise shared state is freed, with the server handle
// last because the steps before it use it.
void stopServer() {
    QtaScanTerminate();
    {
        std::lock_guard guard(houseLock);
        deletionCheckRunning = false;
        houseChanged.notify_all();
    }
    // No link is left up: the line is dropped before the queue stops.
    ReportStopPending(35000);
    bool dialupEnded = g_server == nullptr || TermDialupManager(g_server, 30000);
    ReportStopPending(3000);
    bool queueEnded = true;
    if (agentStopEvent >= 0) {
        uint64_t one = 1;
        ssize_t ignored = ::write(agentStopEvent, &one, sizeof one);
        (void)ignored;
        // Not joinable when the start failed before the thread was made; queueEnded then stays
        // true.
        if (queueThread.joinable()) {
            std::unique_lock lock(queueDoneLock);
            queueEnded = queueDoneChanged.wait_for(lock, std::chrono::milliseconds(2500),
                                                   [] { return queueDone; });
            lock.unlock();
            // Destroying a std::thread that is still joinable terminates the program, so both
            // branches leave it unjoinable.
            if (queueEnded)
                queueThread.join();
            else
                queueThread.detach();
        }
    }
    bool houseEnded;
    {
        std::unique_lock lock(houseLock);
        houseEnded = houseChanged.wait_for(lock, std::chrono::milliseconds(2500),
                                           [] { return houseThreads == 0; });
    }
    // A delivery thread holds its domain's node, which the clean-up frees.
    bool deliveryEnded = StopDeliveryThreads(2500);
    CloseIdleConnections(true);
    // Threads still at work cannot be stopped safely; ending the process now
    // is a kill, which the spool survives, while exit() under them could crash.
    if (!queueEnded || !houseEnded || !dialupEnded || !deliveryEnded) {
        // The normal log call further down is not reached on this path, so the stop is logged
        // here.
        if (g_server != nullptr)
            logStartStop(kMsgServiceStopping);
        ::_exit(0);
    }
    WaitForMailboxAgents();
    // Closed only now that the queue thread has been joined: a closed descriptor's number can be
    // reused, and the thread would then be watching something else.
    if (agentStopEvent >= 0) {
        ::close(agentStopEvent);
        agentStopEvent = -1;
    }
    ClearDomainQueue();
    ReportStopPending(3000);
    TermServiceCounters();
    ReportStopPending(3000);
    if (mailboxManagerUp) {
        TermMailboxManager();
        mailboxManagerUp = false;
    }
    if (listManagerUp) {
        TermMailingListManager();
        listManagerUp = false;
    }
    if (domainManagerUp) {
        TermDomainManager();
        domainManagerUp = false;
    }
    if (g_server != nullptr)
        logStartStop(kMsgServiceStopping);
    ReportStopPending(3000);
    FreeAliasMap();
    FreeManualRouteMap();
    if (g_server != nullptr) {
        CloseMailServer(g_server);
        g_server = nullptr;
    }
}

void userControl(DWORD code) {
    if (code == 130)
        DumpDomainTable();
}

} // namespace

// Returns TRUE whether or not anything is logged. The restored-folder value is compared before bit
// 0x80 is removed, so it must arrive unaltered.
BOOL LogMailboxDeletionReason(const char* directory, DWORD reason) {
    if (reason == DeletionFolderRestored) {
        // Not a deletion: the folder of a destroy that did not end, put back.
        DWORD flag = 0;
        if (GetLoggingFlag(g_server, "MbxDel", &flag) && flag != 0) {
            LogRecord* record = XLogOpenRecord(g_server, kServiceName);
            XLogAppendToRecord(LOG_TYPE_EXP, record, flag, kMsgMailboxFolderRestored, 1, directory);
            XLogCloseRecord(record);
        }
        return TRUE;
    }
    // Takes off bit 0x80 only: 0x81 becomes 1 and is logged as "CONSOLE", while 0x80 becomes 0 and
    // is not logged.
    if ((reason & 0x80u) != 0)
        reason -= 0x80u;
    if (reason == 0)
        return TRUE;
    static const char* const names[] = {
        "",          "CONSOLE", "INVALID USER", "JAVA CONSOLE", "UTILITY COMMAND",
        "WEBKEEPER", "UNKNOWN", "DELETE KEY"};
    // The table holds reasons 0 to 7; a larger one is still logged, with an empty name.
    const char* name = reason <= 7 ? names[reason] : "";
    DWORD flag = 0;
    if (!GetLoggingFlag(g_server, "MbxDel", &flag) || flag == 0)
        return TRUE;
    LogRecord* record = XLogOpenRecord(g_server, kServiceName);
    XLogAppendToRecord(LOG_TYPE_EXP, record, flag, kMsgMailboxDeleted, 2, name, directory);
    XLogCloseRecord(record);
    return TRUE;
}

} // namespace outbearer

using namespace outbearer;

const char* GetServiceName() {
    return kServiceName;
}
const char* GetServiceDisplayName() {
    return "Mervane SMTP Delivery Agent";
}
const char* GetServiceDependencies() {
    // A list of names, each ended by a zero byte; the literal's own final zero adds the empty
    // entry that ends the list. Read as a plain C string it shows only the first name.
    return "LanmanWorkstation\0Tcpip\0Afd\0";
}
DWORD GetEventCategoryCount() {
    return 3;
}

// The listener-side hooks of the framework; the agent runs its own routines.
BOOL InitService(ServerHandle*) {
    return TRUE;
}
void TermService() {}
void HandleUserControl(ServerHandle*, DWORD code) {
    if (code == 130)
        DumpDomainTable();
}
void StartClientSession(ClientConnection*) {}
void CompletionWorkerThread(HANDLE) {}

int OutbearerMain(int argc, char** argv) {
    // Static, so the pointer handed to SetServerRoutines stays valid for the life of the process.
    // It is set before ServiceProgramMain is entered.
    static const ServerRoutines routines{startServer, stopServer, userControl};
    SetServerRoutines(&routines);
    return ServiceProgramExit(ServiceProgramMain(argc, argv));
}
