// The connection gate at work: admission at accept, refusals, and the sweep.
#include "connection_gate.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <malloc.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "platform/registry.h"
#include "server.h"
#include "service_config.h"
#include "services/framework/messages.h"

namespace {

using gate::Admission;
using gate::GateSettings;

gate::ConnectionCaps g_caps;
std::atomic<const char*> g_refusal{nullptr};
std::atomic<const char*> g_timeoutLine{nullptr};
// The settings the accept path reads, written by the sweep.
std::atomic<DWORD> g_preLoginTimeout{GateSettings{}.PreLoginTimeout};
std::atomic<DWORD> g_preLoginLifetime{GateSettings{}.PreLoginLifetime};
std::atomic<DWORD> g_maxPerAddress{GateSettings{}.MaxPerAddress};
std::atomic<DWORD> g_maxConnections{GateSettings{}.MaxConnections};

std::mutex g_sweepLock;
std::condition_variable g_sweepWake;
bool g_sweepStop = false;
// Never destroyed: a process that exits without a stop does not end on it.
std::thread& g_sweeper = *new std::thread;

// Below this many connections given back since the peak, trimming is not
// worth its pass over the heap.
constexpr size_t kTrimDrop = 256;

uint64_t nowSeconds() {
    return GetTickCount64() / 1000;
}

uint64_t descriptorLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return 0;
    return limit.rlim_cur;
}

void loadSettings(ServerHandle* server) {
    GateSettings read{ReadServiceSetting(server, "PreLoginTimeout"),
                      ReadServiceSetting(server, "PreLoginLifetime"),
                      ReadServiceSetting(server, "MaxConnectionsPerAddress"),
                      ReadServiceSetting(server, "MaxConnections")};
    GateSettings use = gate::ClampSettings(read, descriptorLimit());
    g_preLoginTimeout = use.PreLoginTimeout;
    g_preLoginLifetime = use.PreLoginLifetime;
    g_maxPerAddress = use.MaxPerAddress;
    g_maxConnections = use.MaxConnections;
}

// Ends the sessions not logged in that outstayed their bounds, and gives
// back at once the slots of those whose peer is gone, even when the service
// is not reading from them (a greeting still waiting for its lookups), and
// of those whose socket the service closed while work of theirs is still
// under way (a lookup the session waits for before it goes).
void sweepPreLogin() {
    uint64_t now = nowSeconds();
    uint64_t timeout = g_preLoginTimeout.load();
    uint64_t lifetime = g_preLoginLifetime.load();
    const char* farewell = g_timeoutLine.load();
    LockConnectionList();
    for (ClientConnection* c = GetConnectionListHead(); c != nullptr; c = c->Next) {
        SOCKET sock = __atomic_load_n(&c->Sock, __ATOMIC_ACQUIRE);
        if (sock == INVALID_SOCKET) {
            ReleaseConnectionSlot(c);
            continue;
        }
        if (c->PastLogin.load(std::memory_order_relaxed) ||
            c->GateEnded.load(std::memory_order_relaxed))
            continue;
        uint64_t age = now > c->AcceptedAt ? now - c->AcceptedAt : 0;
        if (SvcShutdownOrphanedSocket(sock, reinterpret_cast<ULONG_PTR>(c))) {
            c->GateEnded.store(true, std::memory_order_relaxed);
            ReleaseConnectionSlot(c);
            continue;
        }
        if (age < timeout && age < lifetime)
            continue;
        // Past its lifetime at once; else only when quiet both ways, so a
        // greeting held back by slow lookups does not count as the client's.
        DWORD quietMs = age >= lifetime ? 0 : static_cast<DWORD>(timeout * 1000);
        if (SvcShutdownSocket(sock, reinterpret_cast<ULONG_PTR>(c), quietMs, farewell))
            c->GateEnded.store(true, std::memory_order_relaxed);
    }
    UnlockConnectionList();
}

void sweepLoop(ServerHandle* server) {
    std::unique_lock<std::mutex> lock(g_sweepLock);
    while (!g_sweepStop) {
        lock.unlock();
        {
            MvRegReadGroup reads;
            loadSettings(server);
        }
        sweepPreLogin();
        // A flood's sessions are gone: their heap goes back to the system
        // instead of staying resident until a next flood reuses it.
        if (g_caps.trimDue(kTrimDrop))
            malloc_trim(0);
        lock.lock();
        g_sweepWake.wait_for(lock, std::chrono::seconds(1), [] { return g_sweepStop; });
    }
}

void refuse(ServerHandle* server, int fd, uint32_t address, Admission why, DWORD cap) {
    if (const char* line = g_refusal.load())
        (void)::send(fd, line, std::strlen(line), MSG_NOSIGNAL | MSG_DONTWAIT);
    ::close(fd);
    if (!g_caps.refusalLogged(address, nowSeconds()))
        return;
    char text[INET_ADDRSTRLEN] = "";
    in_addr in{};
    in.s_addr = address;
    inet_ntop(AF_INET, &in, text, sizeof text);
    std::string line = std::string("Connections from ") + text +
                       (why == Admission::RefuseAddress
                            ? " refused: more than the connections one address may have ("
                            : " refused: more than the connections the service may have (") +
                       std::to_string(cap) + "); refusals of it are logged once a minute.";
    LogServiceError(server, kMsgServiceText, line.c_str(), nullptr);
}

} // namespace

void SetConnectionRefusal(const char* line) {
    g_refusal = line;
}

void SetConnectionTimeoutLine(const char* line) {
    g_timeoutLine = line;
}

void EndPreLogin(ClientConnection* connection) {
    if (connection != nullptr)
        connection->PastLogin.store(true, std::memory_order_relaxed);
}

BOOL AdmitConnection(ServerHandle* server, int fd, uint32_t address) {
    DWORD perAddress = g_maxPerAddress.load();
    DWORD total = g_maxConnections.load();
    Admission verdict = g_caps.admit(address, perAddress, total);
    if (verdict == Admission::Admit)
        return TRUE;
    refuse(server, fd, address, verdict, verdict == Admission::RefuseAddress ? perAddress : total);
    return FALSE;
}

void ReleaseAdmission(uint32_t address) {
    g_caps.release(address);
}

void ReleaseConnectionSlot(ClientConnection* connection) {
    if (connection != nullptr && connection->Counted.exchange(false))
        g_caps.release(connection->PeerAddress.sin_addr.s_addr);
}

void StartConnectionSweep(ServerHandle* server) {
    loadSettings(server);
    std::lock_guard<std::mutex> guard(g_sweepLock);
    if (g_sweeper.joinable())
        return;
    g_sweepStop = false;
    try {
        g_sweeper = std::thread(sweepLoop, server);
    } catch (...) {
        // Without the sweep the caps still hold; only the pre-login bounds wait.
        LogApiError(server, "_beginthread", ERROR_NOT_ENOUGH_MEMORY);
    }
}

void StopConnectionSweep() {
    {
        std::lock_guard<std::mutex> guard(g_sweepLock);
        g_sweepStop = true;
    }
    g_sweepWake.notify_all();
    if (g_sweeper.joinable())
        g_sweeper.join();
}
