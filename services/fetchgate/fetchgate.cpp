// Fetchgate's hooks for the service framework: names, start, stop and counters.
#include <cstring>

#include "mailshelf.h"
#include "services/fetchgate/pop3_session.h"
#include "services/framework/sasl_loader.h"
#include "services/framework/service_config.h"
#include "services/framework/service_shell.h"
#include "services/framework/session_counters.h"
#include "services/framework/spool_directory.h"

// Both tables end with a null pointer, so a reader can walk them without a separate count; keep it
// last.
const char* const CounterNameTable[] = {POP3_COUNTER_NAMES, nullptr};
const char* const CounterHelpTable[] = {POP3_COUNTER_HELP, nullptr};

const char* GetServiceName() {
    return "Fetchgate";
}
const char* GetServiceDisplayName() {
    return "Mervane POP3 Server";
}
// A list of names each ended by NUL: the written final \0 plus the literal's own terminator make
// the empty string that closes it. Code that treats it as one C string sees just
// "LanmanWorkstation".
const char* GetServiceDependencies() {
    return "LanmanWorkstation\0Tcpip\0Afd\0NtLmSsp\0";
}
DWORD GetEventCategoryCount() {
    return 3;
}

BOOL InitService(ServerHandle* server) {
    SetConnectionRefusal("-ERR Too many connections, try again later\r\n");
    SetConnectionTimeoutLine("-ERR: Autologout idle too long\r\n");
    LoadSpoolPaths(server);
    DWORD timeout = 0;
    // The zero set beforehand means a lookup that stores nothing ends up at kTimeoutFloor; larger
    // values are kept as they are.
    GetDwordProperty(server, GetServiceName(), "Timeout", &timeout);
    fetchgate::g_idleTimeout =
        timeout < fetchgate::kTimeoutFloor ? fetchgate::kTimeoutFloor : timeout;
    fetchgate::InitConnectionList();
    LoadAuthPlugins(server, GetServiceName(), "pop");
    // Only this step's result decides whether start-up succeeds; the results of the earlier calls
    // are not checked.
    return CreateSpoolDirectory(server);
}

void TermService() {
    UnloadAuthPlugins();
    ShelfStopInboxLocks();
}

// Custom control codes are accepted and ignored.
void HandleUserControl(ServerHandle*, DWORD) {}

void InitServiceCounters(ServerHandle* server) {
    SessionCountersStart(server, "Fetchgate_COUNTER_BLOCK");
}

void TermServiceCounters() {
    SessionCountersStop();
}
