// Server start and stop, the listener, the connection list and the dump.
#include "server.h"
#include "services/framework/messages.h"

#include <arpa/inet.h>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <new>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <type_traits>
#include <unistd.h>
#include <vector>

#include "cofferhub.h"
#include "connection_gate.h"
#include "local_host.h"
#include "platform/error_text.h"
#include "platform/registry.h"
#include "platform/root.h"
#include "postkit_log.h"
#include "realmhub.h"
#include "service_shell.h"
#include "stable_pool.h"

std::atomic<LONG> ServerStopping{0};

namespace {

ServerHandle* g_server = nullptr;
HANDLE g_port = nullptr;
SOCKET g_listenSocket = INVALID_SOCKET;
bool g_listenerNoDelay = false;   // accepted sockets inherit TCP_NODELAY
bool g_keepAlive = false;         // the service wants keep-alive probes
bool g_listenerKeepAlive = false; // accepted sockets inherit SO_KEEPALIVE
bool g_listenerWatched = false;
bool g_domainManager = false;
bool g_mailboxManager = false;
// Recursive, so a service that holds the list may still unlink a connection.
std::recursive_mutex g_connectionLock;
ClientConnection* g_connections = nullptr;
std::atomic<uint64_t> g_generation{0};
// The records' memory (see server.h). Never destroyed: a record released
// after exit began still has a home.
StablePool& g_records = *new StablePool(sizeof(ClientConnection));
// Workers still in CompletionWorkerThread; StopServer waits for none.
std::mutex g_workerLock;
std::condition_variable g_workersGone;
int g_liveWorkers = 0;
constexpr int kWorkerDrainMs = 5000;
// The listener's own configuration handle: the logging flags are read again
// only when its logging change counter moved.
ServerHandle* g_listenerConfig = nullptr;
LoggingFlags g_logging{};
bool g_loggingLoaded = false;

void logStartStop(DWORD messageId) {
    DWORD destinations = 0;
    GetLoggingFlag(g_server, "ServerStartStop", &destinations);
    if (destinations == 0)
        return;
    LogRecord* record = XLogOpenRecord(g_server, GetServiceName());
    if (record == nullptr)
        return;
    XLogAppendToRecord(LOG_TYPE_SRV, record, destinations, messageId, 1, GetServiceDisplayName());
    XLogCloseRecord(record);
}

// A step of the start failed with the last error: the starter hears why (the
// start-status pipe, stderr) in the words of the entry message `messageId`
// logs with these inserts. Without the server there is no configured log,
// so the entry goes to the system log itself.
void tellStartFailure(DWORD messageId, DWORD count, const char* const* inserts, bool systemLog) {
    DWORD error = GetLastError();
    if (char* text = XLogFormatMessage(messageId, nullptr, count, inserts)) {
        std::string lines;
        for (const char* c = text; *c != '\0'; ++c)
            if (*c != '\r')
                lines += *c;
        LocalFree(text);
        ShowServiceMessage(lines.c_str(), MessageError);
    }
    if (systemLog)
        XLogReportEvent(GetServiceName(), messageId, count, inserts);
    SetLastError(error);
}

// Opens a manager at interface version 2 through its init function.
template <typename Init, typename Term>
bool openManager(Init init, Term term, DWORD failureMessage) {
    ManagerInitBlock block{};
    block.Size = MANAGER_INIT_BLOCK_SIZE;
    block.RequestedVersion = MANAGER_INTERFACE_VERSION;
    bool ok = init(&block) != FALSE;
    if (ok && block.Version != MANAGER_INTERFACE_VERSION) {
        term();
        SetLastError(ERROR_REVISION_MISMATCH);
        ok = false;
    }
    if (!ok) {
        char error[32];
        std::snprintf(error, sizeof error, "%lu", static_cast<unsigned long>(GetLastError()));
        LogServiceError(g_server, failureMessage, error, nullptr);
        const char* inserts[] = {error};
        tellStartFailure(failureMessage, 1, inserts, false);
    }
    return ok;
}

// A setting of the service's own section. A service outside the suite's
// service list (the reference service of the tests) has no property table, so
// its settings are read straight from its parameters key.
DWORD serviceSetting(ServerHandle* server, const char* name) {
    DWORD value = 0;
    if (GetDwordProperty(server, GetServiceName(), name, &value))
        return value;
    std::string keyName = std::string(MV_SERVICES_KEY) + "\\" + GetServiceName() + "\\Parameters";
    HKEY key = nullptr;
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, keyName.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return 0;
    DWORD type = 0;
    DWORD size = sizeof value;
    if (RegQueryValueEx(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) !=
            ERROR_SUCCESS ||
        type != REG_DWORD)
        value = 0;
    RegCloseKey(key);
    return value;
}

void closePort() {
    if (g_port != nullptr) {
        SvcCloseHandle(g_port);
        g_port = nullptr;
    }
}

// Accept failures that pass: the listener logs them, waits briefly, goes on.
bool transientAcceptError(int err) {
    return err == ECONNABORTED || err == EMFILE || err == ENFILE || err == ENOBUFS ||
           err == EINTR || err == ENOMEM || err == EPROTO || err == EPERM;
}

void freeRecord(ClientConnection* connection) {
    for (int i = 0; i < ClientAliasSlots && connection->ClientAliases[i] != nullptr; ++i) {
        std::free(connection->ClientAliases[i]);
        connection->ClientAliases[i] = nullptr;
    }
    connection->pProtocolInfo = nullptr;
    connection->Linked.store(false);
    // Left as it is: a late look at it finds it unlinked, without a session.
    g_records.release(connection);
}

static_assert(std::is_trivially_destructible_v<ClientConnection>,
              "records are reused and dropped without a destructor");

ClientConnection* newRecord() {
    void* memory = g_records.allocate();
    if (memory == nullptr)
        return nullptr;
    std::memset(memory, 0, sizeof(ClientConnection));
    auto* connection = new (memory) ClientConnection();
    connection->Sock = INVALID_SOCKET;
    connection->References.store(1);
    connection->Generation = ++g_generation;
    return connection;
}

void linkConnection(ClientConnection* connection) {
    std::lock_guard<std::recursive_mutex> guard(g_connectionLock);
    connection->Prev = nullptr;
    connection->Next = g_connections;
    if (g_connections != nullptr)
        g_connections->Prev = connection;
    g_connections = connection;
    connection->Linked.store(true, std::memory_order_release);
}

unsigned listenBacklog() {
    // The kernel's own limit: a burst of clients waits in the queue instead
    // of overflowing it into SYN cookies that lose their last handshake packet.
    unsigned backlog = SOMAXCONN;
    if (FILE* file = std::fopen("/proc/sys/net/core/somaxconn", "re")) {
        unsigned value = 0;
        if (std::fscanf(file, "%u", &value) == 1 && value > 0)
            backlog = value;
        std::fclose(file);
    }
    return backlog > 65535 ? 65535 : backlog;
}

// The address the listener binds: MERVANE_LISTEN_ADDRESS (a dotted IPv4
// address, so a try-out or a test stays on loopback), else every address.
// False with the reason shown when the variable holds anything else.
bool listenAddress(ServerHandle* server, in_addr& address_r) {
    address_r.s_addr = htonl(INADDR_ANY);
    const char* text = std::getenv("MERVANE_LISTEN_ADDRESS");
    if (text == nullptr || *text == '\0')
        return true;
    if (inet_pton(AF_INET, text, &address_r) == 1)
        return true;
    LogApiError(server, "MERVANE_LISTEN_ADDRESS", ERROR_INVALID_PARAMETER);
    std::string shown(text, strnlen(text, 64));
    for (char& c : shown)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            c = '?';
    std::string message = std::string(GetServiceName()) +
                          ": The service cannot listen: MERVANE_LISTEN_ADDRESS \"" + shown +
                          "\" is not an IPv4 address such as 127.0.0.1 (unset: every address)";
    ShowServiceMessage(message.c_str(), MessageError);
    return false;
}

// The listening socket on the service's port; false with the reason logged
// and shown (the starter sees it).
bool openListener(ServerHandle* server) {
    auto port = static_cast<WORD>(serviceSetting(server, "PortNo"));
    in_addr address{};
    if (!listenAddress(server, address))
        return false;
    const char* step = "socket";
    int err = 0;
    SOCKET listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (listener < 0) {
        err = errno;
    } else {
        int on = 1;
        ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        // Replies go out in pieces (a status line, a file, a terminator):
        // without TCP_NODELAY the last piece waits for the client's delayed
        // ACK. Accepted sockets inherit it from the listener.
        g_listenerNoDelay = ::setsockopt(listener, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0;
        g_listenerKeepAlive =
            g_keepAlive && ::setsockopt(listener, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) == 0;
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr = address;
        addr.sin_port = htons(port);
        if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            step = "bind";
            err = errno;
        } else if (::listen(listener, static_cast<int>(listenBacklog())) != 0) {
            step = "listen";
            err = errno;
        }
    }
    if (err == 0) {
        g_listenSocket = listener;
        return true;
    }
    if (listener >= 0)
        ::close(listener);
    LogApiError(server, step, Win32FromErrno(err));
    // Named: the services of a try-out share one terminal.
    char text[256];
    std::snprintf(text, sizeof text, "%s: The service cannot listen on TCP port %u: %s failed: %s",
                  GetServiceName(), static_cast<unsigned>(port), step, std::strerror(err));
    ShowServiceMessage(text, MessageError);
    return false;
}

void closeListener() {
    if (g_listenSocket != INVALID_SOCKET) {
        ::close(g_listenSocket);
        g_listenSocket = INVALID_SOCKET;
    }
}

// The flags every new connection gets, read once and again after a change.
void refreshLoggingFlags(ServerHandle* server) {
    ServerHandle* config = g_listenerConfig != nullptr ? g_listenerConfig : server;
    if (!g_loggingLoaded || NewMailServerLoggingPropertiesAvailable(config)) {
        LoadLoggingFlags(config, &g_logging);
        g_loggingLoaded = true;
    }
}

void workerThread(HANDLE port) {
    CompletionWorkerThread(port);
    std::lock_guard<std::mutex> guard(g_workerLock);
    if (--g_liveWorkers == 0)
        g_workersGone.notify_all();
}

// Wakes every worker (each leaves at its next completion once ServerStopping
// is set) and waits, bounded, until none is left. True when all left.
bool drainWorkers() {
    std::unique_lock<std::mutex> lock(g_workerLock);
    int live = g_liveWorkers;
    lock.unlock();
    if (g_port != nullptr)
        for (int i = 0; i < live; ++i)
            SvcPostQueuedCompletionStatus(g_port, 0, 0, nullptr);
    lock.lock();
    return g_workersGone.wait_for(lock, std::chrono::milliseconds(kWorkerDrainMs),
                                  [] { return g_liveWorkers == 0; });
}

BOOL acceptReady(void* context);

} // namespace

DWORD ReadServiceSetting(ServerHandle* server, const char* name) {
    return serviceSetting(server, name);
}

BOOL OpenDomainManager(ServerHandle*) {
    g_domainManager = openManager(InitDomainManager, TermDomainManager, kMsgDomainManagerFailed);
    return g_domainManager ? TRUE : FALSE;
}

BOOL OpenMailboxManager(ServerHandle*) {
    g_mailboxManager =
        openManager(InitMailboxManager, TermMailboxManager, kMsgMailboxManagerFailed);
    return g_mailboxManager ? TRUE : FALSE;
}

HANDLE CreateServerPort(ServerHandle* server) {
    HANDLE port = SvcCreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0);
    if (port == nullptr)
        LogApiError(server, "CreateIOCompletionPort", GetLastError());
    return port;
}

BOOL StartWorkerThreads(ServerHandle* server, HANDLE port) {
    DWORD count = serviceSetting(server, "WorkerThreads");
    if (count == 0) {
        unsigned cpus = std::thread::hardware_concurrency();
        count = 4 * (cpus == 0 ? 1 : cpus);
    }
    for (DWORD i = 0; i < count; ++i) {
        try {
            std::lock_guard<std::mutex> guard(g_workerLock);
            std::thread(workerThread, port).detach();
            ++g_liveWorkers;
        } catch (...) {
            LogApiError(server, "_beginthread", ERROR_NOT_ENOUGH_MEMORY);
            return FALSE;
        }
    }
    return TRUE;
}

ServerHandle* OpenServerForStart() {
    ServerHandle* server = OpenMailServer(nullptr);
    if (server != nullptr)
        return server;
    // No product key or no delivery agent's key, typically.
    DWORD error = GetLastError();
    const char* words = MvErrorText(error);
    char code[192];
    std::snprintf(code, sizeof code, "%d (0x%8.8X) %s", static_cast<int>(error), error,
                  words != nullptr ? words : "");
    const char* inserts[] = {"OpenMailServer", code};
    tellStartFailure(kMsgApiFailed, 2, inserts, true);
    return nullptr;
}

BOOL StartServer() {
    ReportStartPending(2000);
    ServerStopping = 0;
    g_loggingLoaded = false;
    g_server = OpenServerForStart();
    if (g_server == nullptr)
        return FALSE;
    ReportStartPending(2000); // sockets need no start-up here
    ReportStartPending(2000);
    if (!OpenDomainManager(g_server))
        return FALSE;
    ReportStartPending(8000);
    if (!OpenMailboxManager(g_server))
        return FALSE;
    ReportStartPending(8000);
    if (!InitService(g_server))
        return FALSE;
    ReportStartPending(10000);
    g_port = CreateServerPort(g_server);
    if (g_port == nullptr)
        return FALSE;
    InitServiceCounters(g_server);
    if (!StartWorkerThreads(g_server, g_port)) {
        closePort();
        return FALSE;
    }
    ReportStartPending(3000);
    logStartStop(kMsgServiceStarting);
    ReportStartPending(5000);
    // A machine without a usable address still runs, accepting nothing.
    if (!LoadLocalHostList(g_server)) {
        LogServiceError(g_server, kMsgNoHostAddress, nullptr, nullptr);
        return TRUE;
    }
    // Bound and listening before the start answers: a start that answers
    // TRUE is a service that accepts.
    if (!openListener(g_server))
        return FALSE;
    g_listenerConfig = OpenMailServer(nullptr);
    StartConnectionSweep(g_server);
    // The workers accept: the one that sees connections waiting accepts
    // them and starts their sessions, and runs a first completion itself.
    if (!SvcWatchListener(g_port, g_listenSocket, acceptReady, g_server)) {
        LogApiError(g_server, "epoll_ctl", GetLastError());
        closeListener();
        return FALSE;
    }
    g_listenerWatched = true;
    return TRUE;
}

void StopServer() {
    ServerStopping = 1;
    // No accepting afterwards: a call under way ends first.
    if (g_listenerWatched) {
        SvcUnwatchListener(g_port, g_listenSocket);
        g_listenerWatched = false;
    }
    closeListener();
    StopConnectionSweep();
    if (g_listenerConfig != nullptr) {
        CloseMailServer(g_listenerConfig);
        g_listenerConfig = nullptr;
    }
    ReportStopPending(3000);
    ReportStopPending(3000);
    // The service's state goes only once no worker can touch it any more.
    bool drained = drainWorkers();
    if (drained)
        closePort();
    TermService();
    ReportStopPending(3000);
    TermServiceCounters();
    ReportStopPending(3000);
    if (g_server != nullptr)
        logStartStop(kMsgServiceStopping);
    ReportStopPending(3000);
    XLogShutdown();
    ReportStopPending(3000);
    FreeLocalHostList();
    if (g_mailboxManager)
        TermMailboxManager();
    if (g_domainManager)
        TermDomainManager();
    g_mailboxManager = g_domainManager = false;
    if (g_server != nullptr) {
        CloseMailServer(g_server);
        g_server = nullptr;
    }
}

namespace {

// Connections accepted under one settings snapshot: their sessions' starts
// read the same settings, so a burst costs one snapshot per batch.
constexpr int kAcceptBatch = 64;

// Out of descriptors or memory: gives the service a moment to close some
// (others run meanwhile); the listener is looked at again then.
bool pauseAccepting() {
    SvcBlockingCall();
    Sleep(100);
    return true;
}

// Accepts until nothing waits. False when the listener has to end.
bool acceptPending(ServerHandle* server, SOCKET listener) {
    MvRegReadGroup reads;
    for (int inBatch = 1;; ++inBatch) {
        if (inBatch % kAcceptBatch == 0) {
            // A long burst still sees settings changed meanwhile.
            MvRegEndReadGroup();
            MvRegBeginReadGroup();
        }
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        int fd = ::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &len,
                           SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            int err = errno;
            if (ServerStopping)
                return false;
            if (err == EAGAIN || err == EWOULDBLOCK)
                return true;
            if (err == EINTR || err == ECONNABORTED)
                continue;
            LogApiError(server, "accept", Win32FromErrno(err));
            if (!transientAcceptError(err))
                return false;
            return pauseAccepting();
        }
        // Past a cap the client is refused here, before it costs a session.
        if (!AdmitConnection(server, fd, peer.sin_addr.s_addr))
            continue;
        ClientConnection* connection = newRecord();
        if (connection == nullptr) {
            // The client is refused, not the listener: memory comes back.
            ReleaseAdmission(peer.sin_addr.s_addr);
            ::close(fd);
            LogServiceError(server, kMsgRuntimeFailed, "malloc", nullptr);
            return pauseAccepting();
        }
        int one = 1;
        if (!g_listenerNoDelay)
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (g_keepAlive && !g_listenerKeepAlive)
            setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
        connection->SFCO = 1;
        connection->Sock = fd;
        connection->PeerAddress = peer;
        connection->Counted.store(true, std::memory_order_relaxed);
        connection->AcceptedAt = GetTickCount64() / 1000;
        inet_ntop(AF_INET, &peer.sin_addr, connection->RemoteAddr, sizeof connection->RemoteAddr);
        GetSocketLocalAddress(fd, connection->LocalAddressText,
                              sizeof connection->LocalAddressText);
        GetLocalHostName(connection->LocalHostName, sizeof connection->LocalHostName);
        connection->Port =
            SvcAssociateAcceptedSocket(fd, g_port, reinterpret_cast<ULONG_PTR>(connection));
        if (connection->Port == nullptr) {
            LogApiError(server, "CreateIOCompletionPort", GetLastError());
            SvcCloseSocket(fd);
            ReleaseConnectionSlot(connection);
            freeRecord(connection);
            continue;
        }
        connection->Logging = g_logging;
        connection->Server = server;
        connection->LastActive = static_cast<uint64_t>(time(nullptr));
        linkConnection(connection);
        StartClientSession(connection);
    }
}

// The port found connections waiting: accepted on this worker. FALSE ends
// the accepting (stop, or an error that does not pass).
BOOL acceptReady(void* context) {
    auto* server = static_cast<ServerHandle*>(context);
    if (ServerStopping)
        return FALSE;
    // One look at the logging counter per batch, however many wait.
    refreshLoggingFlags(server);
    return acceptPending(server, g_listenSocket) ? TRUE : FALSE;
}

} // namespace

void KeepConnectionsAlive() {
    g_keepAlive = true;
}

void LockConnectionList() {
    g_connectionLock.lock();
}
void UnlockConnectionList() {
    g_connectionLock.unlock();
}
ClientConnection* GetConnectionListHead() {
    return g_connections;
}

BOOL IsConnectionActive(ClientConnection* connection) {
    if (connection == nullptr || !connection->Linked.load(std::memory_order_acquire))
        return FALSE;
    return connection->pProtocolInfo != nullptr ? TRUE : FALSE;
}

void UnlinkConnection(ClientConnection* connection) {
    if (connection == nullptr)
        return;
    std::lock_guard<std::recursive_mutex> guard(g_connectionLock);
    if (!connection->Linked.load(std::memory_order_relaxed))
        return;
    if (connection->Prev != nullptr)
        connection->Prev->Next = connection->Next;
    else
        g_connections = connection->Next;
    if (connection->Next != nullptr)
        connection->Next->Prev = connection->Prev;
    connection->Next = connection->Prev = nullptr;
    connection->Linked.store(false, std::memory_order_release);
    ReleaseConnectionSlot(connection);
}

void AcquireConnection(ClientConnection* connection) {
    if (connection != nullptr)
        connection->References.fetch_add(1);
}

void ReleaseConnection(ClientConnection* connection) {
    if (connection != nullptr && connection->References.fetch_sub(1) == 1)
        freeRecord(connection);
}

void FreeClientConnection(ClientConnection* connection) {
    ReleaseConnection(connection);
}

void CopyHostEntry(const hostent* entry, char* nameOut, DWORD nameSize, char** aliasesOut,
                   DWORD aliasCount) {
    if (nameSize > 0)
        nameOut[0] = '\0';
    if (aliasCount > 0)
        aliasesOut[0] = nullptr;
    if (entry == nullptr)
        return;
    if (nameSize > 0 && entry->h_name != nullptr) {
        std::strncpy(nameOut, entry->h_name, nameSize - 1);
        nameOut[nameSize - 1] = '\0';
    }
    DWORD stored = 0;
    for (char** alias = entry->h_aliases; alias != nullptr && *alias != nullptr; ++alias) {
        if (stored + 1 >= aliasCount)
            break;
        char* copy = strdup(*alias);
        if (copy == nullptr)
            break;
        aliasesOut[stored++] = copy;
    }
    if (aliasCount > 0)
        aliasesOut[stored] = nullptr;
}

BOOL LookupHostByAddress(const in_addr* address, char* nameOut, DWORD nameSize, char** aliasesOut,
                         DWORD aliasCount) {
    hostent entry{};
    hostent* result = nullptr;
    char buffer[8192];
    int err = 0;
    gethostbyaddr_r(address, sizeof *address, AF_INET, &entry, buffer, sizeof buffer, &result,
                    &err);
    CopyHostEntry(result, nameOut, nameSize, aliasesOut, aliasCount);
    return result != nullptr ? TRUE : FALSE;
}

void StoreClientHostEntry(const hostent* entry, ClientConnection* connection) {
    CopyHostEntry(entry, connection->ClientName, sizeof connection->ClientName,
                  connection->ClientAliases, ClientAliasSlots);
}

void LookupClientName(ClientConnection* connection) {
    if (connection->ClientName[0] != '\0')
        return;
    LookupHostByAddress(&connection->PeerAddress.sin_addr, connection->ClientName,
                        sizeof connection->ClientName, connection->ClientAliases, ClientAliasSlots);
}

void DispatchUserControl(DWORD code) {
    if (code == 132)
        WriteServiceDump();
    else
        HandleUserControl(g_server, code);
}

FILE* OpenRunFolderDump(const char* fileName) {
    const char* run = MvGetRunDir();
    if (run == nullptr)
        return nullptr;
    std::string path = std::string(run) + "/" + fileName;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return nullptr;
    FILE* file = ::fdopen(fd, "w");
    if (file == nullptr)
        ::close(fd);
    return file;
}

void WriteServiceDump() {
    FILE* file = OpenRunFolderDump("REDODURODOR.IVE");
    if (file == nullptr)
        return;
    std::fprintf(file, "Mail Service Information Dump for %s\n", GetServiceName());
    std::fprintf(file, "=================================================\n");
    int count = 0;
    {
        std::lock_guard<std::recursive_mutex> guard(g_connectionLock);
        for (ClientConnection* c = g_connections; c != nullptr; c = c->Next) {
            char when[64];
            time_t last = static_cast<time_t>(c->LastActive);
            struct tm local {};
            // The time text carries its own line feed, ahead of the line's.
            bool haveTime = localtime_r(&last, &local) != nullptr && asctime_r(&local, when);
            std::fprintf(file,
                         "Sock: %u, RemoteAddr: %s SFCO: %u CC: %d InUse: %d NoOfOperation: %d "
                         "TarPit: %u LastActive:%s\n",
                         static_cast<unsigned>(c->Sock), c->RemoteAddr,
                         static_cast<unsigned>(c->SFCO), static_cast<int>(c->CC),
                         static_cast<int>(c->InUse), static_cast<int>(c->NoOfOperation),
                         static_cast<unsigned>(c->TarPit), haveTime ? when : "<NULL>");
            if (c->pProtocolInfo != nullptr) {
                if (ProtocolDumpRoutine != nullptr)
                    ProtocolDumpRoutine(file, c->pProtocolInfo);
                else
                    std::fprintf(file, "\tNo protocol Dump Routine\n");
            } else {
                std::fprintf(file, "\tpProtocolInfo == NULL\n");
            }
            // What the connection gate counts: a session whose peer is gone
            // has given its slot back while it closes.
            if (c->Counted.load(std::memory_order_relaxed))
                ++count;
        }
    }
    std::fprintf(file, "==============\n");
    std::fprintf(file, "%d Connections.\n", count);
    std::fclose(file);
}
