// Postwarden's hooks for the service framework: names, start, stop and counters.
#include <string>

#include "cofferhub.h"
#include "postkit_log.h"
#include "realmhub.h"
#include "rosterhub.h"
#include "services/framework/heap_return.h"
#include "services/framework/sasl_loader.h"
#include "services/framework/service_config.h"
#include "services/framework/service_shell.h"
#include "services/postwarden/announce.h"
#include "services/postwarden/counters.h"
#include "services/postwarden/messages.h"
#include "services/postwarden/session.h"

// Starts and stops the management service for the framework and holds the property tables the
// command code looks names up in. InitService brings up the mailbox manager, then the mailing-list
// manager, both through initManager, which stores each manager's rule table in a global. It then
// loads the authentication plug-ins and starts the announcement. Flags record what came up, and
// TermService reads them so that it ends only those parts, in reverse order. The rule accessors
// return null until InitService has filled the tables and again after TermService.
const char* const CounterNameTable[] = {"Postwarden", "Total Connections", "Active Connections",
                                        "Total Logon Failures", nullptr};
// Pairs with CounterNameTable by index, so both must change together and keep the closing null.
// The last text is two adjacent literals joined into one; a comma between them would add an entry.
const char* const CounterHelpTable[] = {
    "Mervane Mail Management Server",
    "The number of connections accepted since the service was last started.",
    "The number of connections open now.",
    "The number of refused logins since the service was last started. Can indicate whether "
    "password guessing programs are being used against the service.",
    nullptr};

namespace {

bool g_mailboxManagerUp = false;
bool g_rosterManagerUp = false;
bool g_pluginsLoaded = false;
const PropertyRule* g_mailboxProperties = nullptr;
const PropertyRule* g_rosterProperties = nullptr;

// A manager answering another interface version: one entry in the system
// log only (a record of its own), naming the library and both versions.
void reportVersionMismatch(ServerHandle* server, const char* library, DWORD found) {
    LogRecord* record = XLogOpenRecord(server, GetServiceName());
    std::string version = std::to_string(found);
    // The "2" is the required version as text, separate from MANAGER_INTERFACE_VERSION, so a
    // change to one needs the other. The order matches %1 to %3 of the message.
    const char* inserts[] = {library, "2", version.c_str()};
    XLogAppendToRecordArray(LOG_TYPE_ERR, record, LOG_DEST_EVENTLOG,
                            postwarden::kMsgVersionMismatch, 3, inserts);
    XLogCloseRecord(record);
}

// InitMailboxManager or InitMailingListManager with the version check; the
// manager's property table on success.
bool initManager(ServerHandle* server, BOOL (*init)(ManagerInitBlock*), void (*term)(),
                 const char* call, const char* library, const PropertyRule** rules) {
    // Zeroed first, so the fields not set here start out empty.
    ManagerInitBlock block{};
    block.Size = MANAGER_INIT_BLOCK_SIZE;
    block.RequestedVersion = MANAGER_INTERFACE_VERSION;
    if (!init(&block)) {
        LogApiError(server, call, GetLastError());
        return false;
    }
    if (block.Version != MANAGER_INTERFACE_VERSION) {
        reportVersionMismatch(server, library, block.Version);
        // init succeeded, so the manager is running and must be ended before reporting failure;
        // the caller's flag stays false and TermService will not do it.
        term();
        return false;
    }
    *rules = block.PropertyRules;
    return true;
}

void termMailboxManager() {
    TermMailboxManager();
}

} // namespace

namespace postwarden {

const PropertyRule* MailboxPropertyRules() {
    return g_mailboxProperties;
}

const PropertyRule* RosterPropertyRules() {
    return g_rosterProperties;
}

// Walks the table until the entry with a null Name, comparing case-sensitively. A null table
// counts as empty, so lookups before startup return null.
const PropertyRule* FindPropertyRule(const PropertyRule* rules, const std::string& name) {
    for (const PropertyRule* rule = rules; rule != nullptr && rule->Name != nullptr; ++rule)
        if (name == rule->Name)
            return rule;
    return nullptr;
}

} // namespace postwarden

const char* GetServiceName() {
    return "Postwarden";
}
const char* GetServiceDisplayName() {
    return "Mervane Mail Management Server";
}
const char* GetServiceDependencies() {
    // The literal holds two null bytes, the written one and the implicit terminator, which is the
    // Win32 form of an empty string list.
    return "\0";
}
DWORD GetEventCategoryCount() {
    return 3;
}

BOOL InitService(ServerHandle* server) {
    heapreturn::KeepLargeBlocksMapped();
    SetConnectionRefusal("500 \"Too many connections, try again later\"\r\n");
    SetConnectionTimeoutLine("500 \"Timeout on incoming connection\"\r\n");
    LoadSpoolPaths(server);
    // The flag is set before the test, so if the second manager fails, this one is still marked as
    // up and TermService can end it.
    g_mailboxManagerUp = initManager(server, InitMailboxManager, termMailboxManager,
                                     "InitMailboxManager", "Cofferhub", &g_mailboxProperties);
    if (!g_mailboxManagerUp)
        return FALSE;
    g_rosterManagerUp = initManager(server, InitMailingListManager, TermMailingListManager,
                                    "InitMailingListManager", "Rosterhub", &g_rosterProperties);
    if (!g_rosterManagerUp)
        return FALSE;
    // Zero plug-ins loaded does not stop the service; the flag only decides whether TermService
    // unloads them.
    g_pluginsLoaded = LoadAuthPlugins(server, GetServiceName(), "postwarden") != 0;
    postwarden::StartAnnouncement(server);
    return TRUE;
}

void TermService() {
    postwarden::StopAnnouncement();
    if (g_pluginsLoaded)
        UnloadAuthPlugins();
    if (g_rosterManagerUp)
        TermMailingListManager();
    if (g_mailboxManagerUp)
        TermMailboxManager();
    // Clearing the flags and tables makes a second call skip the managers and plug-ins, and keeps
    // the accessors from returning tables of managers that have ended.
    g_pluginsLoaded = g_rosterManagerUp = g_mailboxManagerUp = false;
    g_mailboxProperties = g_rosterProperties = nullptr;
}

void HandleUserControl(ServerHandle*, DWORD) {}

void InitServiceCounters(ServerHandle* server) {
    postwarden::CountersStart(server);
}

void TermServiceCounters() {
    postwarden::CountersStop();
}
