// The framework's reference service: it echoes every byte a client sends.
// Built for the tests only; it runs through the whole shell and server runtime.
#include <cstdlib>
#include <cstring>
#include <new>

#include "server.h"
#include "service_shell.h"

namespace {

// The name can be set for tests that drive it as one of the suite's services.
const char* serviceName() {
    // An empty variable counts the same as an unset one.
    const char* name = std::getenv("MERVANE_ECHO_SERVICE_NAME");
    return name != nullptr && *name != '\0' ? name : "Echogate";
}

// Both operations share the connection's one Overlapped, so a completion doesn't show which of
// them ended; this does.
enum class Step { Reading, Writing };

// The buffer is the target of the read and the source of the write, so a session has only one
// operation under way at a time.
struct EchoSession {
    Step step = Step::Reading;
    char buffer[16384];
};

// Unlinks before anything is freed, so a walk of the list can't reach a connection whose session
// is gone. The caller must not touch the connection afterwards.
void endSession(ClientConnection* connection) {
    auto* session = static_cast<EchoSession*>(connection->pProtocolInfo);
    UnlinkConnection(connection);
    SvcCloseSocket(connection->Sock);
    connection->pProtocolInfo = nullptr;
    delete session;
    FreeClientConnection(connection);
}

void startRead(ClientConnection* connection) {
    auto* session = static_cast<EchoSession*>(connection->pProtocolInfo);
    // Set before the read is issued, because its completion may reach a worker before the call
    // returns.
    session->step = Step::Reading;
    std::memset(&connection->Overlapped, 0, sizeof connection->Overlapped);
    DWORD got = 0;
    // ERROR_IO_PENDING means the read is under way, not failed. The byte count is taken from the
    // completion, so got goes unused.
    if (!SvcReadFile(SvcHandleFromFd(connection->Sock), session->buffer, sizeof session->buffer,
                     &got, &connection->Overlapped) &&
        GetLastError() != ERROR_IO_PENDING)
        endSession(connection);
}

// The next read starts only from this write's completion, because it would overwrite the bytes
// still being sent.
void startWrite(ClientConnection* connection, DWORD bytes) {
    auto* session = static_cast<EchoSession*>(connection->pProtocolInfo);
    session->step = Step::Writing;
    std::memset(&connection->Overlapped, 0, sizeof connection->Overlapped);
    DWORD sent = 0;
    if (!SvcWriteFile(SvcHandleFromFd(connection->Sock), session->buffer, bytes, &sent,
                      &connection->Overlapped) &&
        GetLastError() != ERROR_IO_PENDING)
        endSession(connection);
}

} // namespace

const char* const CounterNameTable[] = {"Echogate", "Total Connections", nullptr};
const char* const CounterHelpTable[] = {"Mervane Echo Service",
                                        "All connections since the service started.", nullptr};
const char* GetServiceName() {
    return serviceName();
}
const char* GetServiceDisplayName() {
    return "Mervane Echo Service";
}
const char* GetServiceDependencies() {
    return "\0";
}
DWORD GetEventCategoryCount() {
    return 0;
}
BOOL InitService(ServerHandle*) {
    return TRUE;
}
void TermService() {}
// Code 140 is a housekeeping pass: it walks the connections under the list's
// lock and asks about each, as a service's idle sweep does.
void HandleUserControl(ServerHandle*, DWORD code) {
    if (code != 140)
        return;
    // Held for the whole walk, since each step follows c->Next.
    LockConnectionList();
    for (ClientConnection* c = GetConnectionListHead(); c != nullptr; c = c->Next)
        IsConnectionActive(c);
    UnlockConnectionList();
}
void InitServiceCounters(ServerHandle*) {}
void TermServiceCounters() {}

void StartClientSession(ClientConnection* connection) {
    // With nothrow, running out of memory gives nullptr, and the connection is released here: no
    // read was started, so no completion would do it.
    auto* session = new (std::nothrow) EchoSession;
    if (session == nullptr) {
        UnlinkConnection(connection);
        SvcCloseSocket(connection->Sock);
        FreeClientConnection(connection);
        return;
    }
    // Under the list's lock: the dump and a housekeeping walk read it there.
    LockConnectionList();
    connection->pProtocolInfo = session;
    UnlockConnectionList();
    // Comes last: the worker needs pProtocolInfo when the read completes, and a read that fails at
    // once frees the connection.
    startRead(connection);
}

void CompletionWorkerThread(HANDLE port) {
    for (;;) {
        DWORD bytes = 0;
        ULONG_PTR key = 0;
        LPOVERLAPPED overlapped = nullptr;
        BOOL ok = SvcGetQueuedCompletionStatus(port, &bytes, &key, &overlapped, INFINITE);
        if (ServerStopping)
            return;
        auto* connection = reinterpret_cast<ClientConnection*>(key);
        // Without an overlapped there is no finished operation to handle. ERROR_ABANDONED_WAIT_0
        // says the port was closed, so the thread ends instead of looping on the error.
        if (connection == nullptr || overlapped == nullptr) {
            if (!ok && GetLastError() == ERROR_ABANDONED_WAIT_0)
                return;
            continue;
        }
        // Asked before pProtocolInfo is read, as the session may have ended while this completion
        // was queued.
        if (!IsConnectionActive(connection))
            continue;
        auto* session = static_cast<EchoSession*>(connection->pProtocolInfo);
        // A read of zero bytes means the client has closed its side.
        if (!ok || (session->step == Step::Reading && bytes == 0)) {
            endSession(connection);
            continue;
        }
        // The two steps alternate: a read of 300 bytes starts a write of 300, and its completion
        // starts the next read. Either call may free the connection, so nothing uses it
        // afterwards.
        if (session->step == Step::Reading)
            startWrite(connection, bytes);
        else
            startRead(connection);
    }
}

int main(int argc, char** argv) {
    return ServiceProgramExit(ServiceProgramMain(argc, argv));
}
