// The receiver's service hooks: names, start and stop, the alias lock, the
// connection dump, and the program entry.
#include "services/intakegate/intakegate.h"
#include "services/intakegate/messages.h"
#include "services/intakegate/resolver.h"

#include "basekit.h"
#include "rosterhub.h"
#include "services/framework/sasl_loader.h"
#include "services/framework/service_config.h"
#include "services/framework/service_shell.h"
#include "services/framework/spool_directory.h"
#include "services/framework/timer_queue.h"
#include "program_help.h"

#include <cstdio>
#include <shared_mutex>
#include <string>

namespace intakegate {

// Holds 600 until InitService stores the configured value; being atomic, it can be read by other
// threads while that happens.
std::atomic<DWORD> IdleTimeoutSeconds{600};

namespace {

// Workers read the alias map under the shared side; a reload takes it whole.
std::shared_mutex aliasLock;
// True from a successful InitListManager until TermService, so that a stop after a failed start
// does not end a list manager that was not kept.
bool holdsListManager = false;

BOOL InitListManager() {
    ManagerInitBlock block{};
    block.Size = MANAGER_INIT_BLOCK_SIZE;
    block.RequestedVersion = MANAGER_INTERFACE_VERSION;
    if (!InitMailingListManager(&block))
        return FALSE;
    // The manager is already initialised here, so a version mismatch has to end it before the call
    // fails; holdsListManager is still false and TermService would not do it.
    if (block.Version != MANAGER_INTERFACE_VERSION) {
        TermMailingListManager();
        // Set after the termination call, so that call cannot replace the code which InitService
        // logs.
        SetLastError(ERROR_REVISION_MISMATCH);
        return FALSE;
    }
    holdsListManager = true;
    return TRUE;
}

// The queue folder as the sessions build it: the spool root, "/", MailQueueDir.
std::string queueDirectory(ServerHandle* server) {
    // Trailing separators are cut from both parts before they are joined: a root of "/spool/" and
    // a name of "in/" give "/spool/in". LoadSpoolPaths must have run, since the root comes from
    // SpoolPaths.
    char name[256] = {};
    GetStringProperty(server, kServiceName, "MailQueueDir", name, sizeof name);
    std::string root = SpoolPaths.Root;
    while (!root.empty() && (root.back() == '/' || root.back() == '\\'))
        root.pop_back();
    std::string queue = name;
    while (!queue.empty() && (queue.back() == '/' || queue.back() == '\\'))
        queue.pop_back();
    return root + "/" + queue;
}

// The position in the table is the state's number, 0 to 5, so a change to the states needs the
// same change in the table and the bound.
const char* ioStateName(int state) {
    static const char* const names[] = {"NoneInProgress",  "ReadingRequest", "ReadingData",
                                        "WritingResponse", "WritingMessage", "DnsOperation"};
    return state >= 0 && state <= 5 ? names[state] : "Unknown";
}

// These states count from 1, hence the shift: state 4 reads entry 3, "Awaiting Command". State 0
// and those above 12 give "Unknown".
const char* protStateName(int state) {
    static const char* const names[] = {
        "Awaiting Response Completion",     "Awaiting Data Completion",
        "Awaiting Intermediate Completion", "Awaiting Command",
        "Awaiting Message Storage",         "Awaiting Quit Response Completion",
        "Awaiting DNS Reverse Lookup",      "Awaiting Server Auth Challenge Completion",
        "Awaiting Client Auth Response",    "Awaiting RBL Lookup",
        "Awaiting Return Path Lookup 1",    "Awaiting Return Path Lookup 2"};
    return state >= 1 && state <= 12 ? names[state - 1] : "Unknown";
}

} // namespace

// Each call needs its UnlockAliasesShared on the same thread. A thread that holds this side must
// not call CheckAliasChanges, which would wait for the thread's own lock.
void LockAliasesShared() {
    aliasLock.lock_shared();
}
void UnlockAliasesShared() {
    aliasLock.unlock_shared();
}

void CheckAliasChanges(ServerHandle* server) {
    bool reloaded;
    {
        // The exclusive lock covers just the reload; the log record is written after it is
        // released, so workers do not wait for logging.
        std::unique_lock guard(aliasLock);
        reloaded = ReloadAliasMapIfChanged(server) != FALSE;
    }
    DWORD flag = 0;
    if (!reloaded || !GetLoggingFlag(server, "ServerChangeConfiguration", &flag) || flag == 0)
        return;
    LogRecord* record = XLogOpenRecord(server, kServiceName);
    XLogAppendToRecord(LOG_TYPE_SRV, record, flag, kMsgConfigurationLoaded, 1,
                       GetServiceDisplayName());
    XLogCloseRecord(record);
}

// The text belongs to the connection, so the pointer must not be used after the connection is
// gone.
const char* ClientText(ClientConnection* connection) {
    return connection->ClientName[0] != '\0' ? connection->ClientName : connection->RemoteAddr;
}

} // namespace intakegate

using namespace intakegate;

const char* GetServiceName() {
    return kServiceName;
}
const char* GetServiceDisplayName() {
    return "Mervane SMTP Receiver";
}
// Names are separated by NULs and the list ends with two: the one written last and the literal's
// own.
const char* GetServiceDependencies() {
    return "LanmanWorkstation\0Tcpip\0Afd\0NtLmSsp\0";
}
DWORD GetEventCategoryCount() {
    return 3;
}

// The start: a receiver that cannot store mail does not listen.
BOOL InitService(ServerHandle* server) {
    SetConnectionRefusal("421 4.7.0 Too many connections, try again later\r\n");
    SetConnectionTimeoutLine("421 4.4.2 Timeout on incoming connection.\r\n");
    // Comes before queueDirectory, which builds its path from the loaded root.
    LoadSpoolPaths(server);
    LoadAliasMap(server);
    if (!CreateSpoolDirectory(server) ||
        !PrepareSpoolFolder(server, queueDirectory(server).c_str()))
        return FALSE;
    if (!InitListManager()) {
        std::string error = std::to_string(static_cast<long>(GetLastError()));
        LogServiceError(server, kMsgListManagerFailed, error.c_str(), nullptr);
        return FALSE;
    }
    DWORD idle = 600;
    GetDwordProperty(server, kServiceName, "IdleTimeout", &idle);
    // Values below 60 are raised to it: 5 becomes 60, while 900 stays 900.
    IdleTimeoutSeconds = idle < 60 ? 60 : idle;
    // A timer that cannot be scheduled is logged but does not stop the start, unlike the spool,
    // list manager and DNS steps.
    if (!ScheduleTimerCallback(10, IdleScanCallback, server, 0))
        LogServiceError(server, kMsgTimerFailed, nullptr, nullptr);
    if (!StartAsyncDns(server))
        return FALSE;
    LoadSpamFilters();
    LoadSmtpHooks(server);
    LoadAuthPlugins(server, kServiceName, "smtp");
    // Runs last, after the spool folders, alias map, list manager, filters and hooks have been set
    // up.
    RecoverQueueFiles(server);
    return TRUE;
}

// Undoes the start in reverse order: plug-ins, hooks, filters, DNS, then the list manager if it is
// held.
void TermService() {
    UnloadAuthPlugins();
    UnloadSmtpHooks();
    UnloadSpamFilters();
    StopAsyncDns();
    if (holdsListManager) {
        TermMailingListManager();
        holdsListManager = false;
    }
}

void HandleUserControl(ServerHandle*, DWORD) {}

// record must be the SmtpSession pointer itself, because a cast from void* adjusts nothing. main
// installs this routine for the framework to call.
void DumpProtocolInfo(FILE* file, void* record) {
    auto* session = static_cast<SmtpSession*>(record);
    std::fprintf(file, "\tioState: %s ProtState: %s", ioStateName(session->ioState),
                 protStateName(session->ProtState));
    std::fprintf(file, " ESMTP: %d ReqLength: %u bRequComplete: %d\n",
                 static_cast<int>(session->ESMTP), static_cast<unsigned>(session->ReqLength),
                 static_cast<int>(session->bRequComplete));
    // An AUTH exchange's line is a secret: the dump shows no more than the logs.
    std::string request = LoggedRequest(static_cast<Session*>(session));
    std::fprintf(file, "\tRequest: %s\n", request.c_str());
    std::fprintf(file, "\tResponse: %s\n", session->Response);
    std::fprintf(file, "\tRevLookFail: %d RblLookSuc: %d RcvdHelo: %d RcvdMail:%d\n\n",
                 static_cast<int>(session->RevLookFail), static_cast<int>(session->RblLookSuc),
                 static_cast<int>(session->RcvdHelo), static_cast<int>(session->RcvdMail));
}

int main(int argc, char** argv) {
    if (mvhelp::PrintIfAsked(argc, argv))
        return 0;
    // Set before ServiceProgramMain, since the service runs inside that call.
    ProtocolDumpRoutine = DumpProtocolInfo;
    return ServiceProgramExit(ServiceProgramMain(argc, argv));
}
