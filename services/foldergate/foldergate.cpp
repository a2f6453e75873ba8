// Foldergate's hooks for the service framework: names, start, stop, control codes and counters.
#include <cstring>

#include "services/framework/heap_return.h"
#include "services/foldergate/imap_session.h"
#include "services/foldergate/message_commands.h"
#include "services/foldergate/quota_charges.h"
#include "services/foldergate/store/uid_clock.h"
#include "services/foldergate/sweeper.h"
#include "services/framework/sasl_loader.h"
#include "services/framework/service_config.h"
#include "services/framework/service_shell.h"
#include "services/framework/session_counters.h"
#include "services/framework/spool_directory.h"
#include "services/foldergate/messages.h"

const char* const CounterNameTable[] = {IMAP4_COUNTER_NAMES, nullptr};
const char* const CounterHelpTable[] = {IMAP4_COUNTER_HELP, nullptr};

const char* GetServiceName() {
    return "Foldergate";
}
const char* GetServiceDisplayName() {
    return "Mervane IMAP4 Server";
}
const char* GetServiceDependencies() {
    return "LanmanWorkstation\0Tcpip\0Afd\0NtLmSsp\0";
}
DWORD GetEventCategoryCount() {
    return 3;
}

BOOL InitService(ServerHandle* server) {
    heapreturn::KeepLargeBlocksMapped();
    foldergate::InitSessionList();
    SetConnectionRefusal("* BYE Too many connections, try again later\r\n");
    SetConnectionTimeoutLine("* BYE Autologout; idle for too long\r\n");
    LoadSpoolPaths(server);
    DWORD timeout = 0;
    GetDwordProperty(server, GetServiceName(), "Timeout", &timeout);
    foldergate::g_timeout = foldergate::EffectiveTimeout(timeout);
    // A client gone without a word is found by the probes, not by the timeout alone.
    KeepConnectionsAlive();
    if (!CreateSpoolDirectory(server))
        return FALSE;
    LoadAuthPlugins(server, GetServiceName(), "imap");
    // New folders take a UIDVALIDITY above the last one kept in the hive.
    foldergate::SetUidValidityServer(server);
    foldergate::StartIdleScan();
    foldergate::StartSharedFolderSweeper(server);
    return TRUE;
}

namespace {

// An APPEND the stop cut short was never acknowledged: the quota it took
// before its "+" goes back, with its ".TMP" file. A session a stuck worker
// still runs is left to it.
void abandonAppend(foldergate::ImapSession* session, void*) {
    {
        std::lock_guard<std::mutex> guard(session->StrandLock);
        if (session->Running)
            return;
    }
    foldergate::AbandonAppend(session);
}

// The workers are gone by now: the sessions' records can be closed.
void closeSessionLog(foldergate::ImapSession* session, void*) {
    ClientConnection* connection = session->Connection;
    DWORD network = connection->Logging.OperationNetworkConnection;
    if (network != 0) {
        std::string when = foldergate::LogTime(connection);
        foldergate::LogEntry(session, network, foldergate::kMsgImapCallIncomingAborted,
                             {connection->RemoteAddr, when.c_str()}, 0);
    }
    XLogCloseRecord(session->Log);
    session->Log = nullptr;
}

} // namespace

void TermService() {
    foldergate::StopSharedFolderSweeper();
    foldergate::ForEachSession(abandonAppend, nullptr);
    foldergate::StopQuotaCharges();
    foldergate::ForEachSession(closeSessionLog, nullptr);
    UnloadAuthPlugins();
}

void HandleUserControl(ServerHandle*, DWORD code) {
    if (code != 130 && code != 131)
        return;
    foldergate::WriteImapDump();
    if (code == 130) {
        // Restart only a service whose workers are all stuck.
        if (foldergate::WaitingWorkers() > 0)
            return;
        Sleep(500);
        if (foldergate::WaitingWorkers() > 0)
            return;
    }
    foldergate::CrashAfterDelay();
}

void InitServiceCounters(ServerHandle* server) {
    SessionCountersStart(server, "Foldergate_COUNTER_BLOCK");
}

void TermServiceCounters() {
    SessionCountersStop();
}
