/*
 * server.h - the server side of a service program: start and stop, the
 * listener that accepts TCP connections into ClientConnection records, the
 * list of open connections, reverse lookups of client names, and the
 * connection dump written on control code 132.
 *
 * Who includes it: the framework and the service programs (their
 * StartClientSession and CompletionWorkerThread hooks work on these records).
 *
 * Admission: each accepted socket passes the connection gate first
 * (connection_gate.h: the caps, the pre-login bounds); a connection leaves
 * the gate's count when it leaves the list.
 *
 * Start: StartServer binds and listens before it answers, so a start that
 * answers TRUE is a server that accepts; a port that cannot be had fails the
 * start (logged, and shown on stderr and to the starter).
 *
 * Connections: the workers accept (the one waiting on the port that sees
 * connections waiting, one at a time); it allocates a record, links it into
 * the list and hands it to StartClientSession on that worker, counted as
 * running, which owns it from then on: the service
 * closes the socket, unlinks the record and releases it. A record goes back
 * to the framework's pool only when nothing refers to it any more
 * (AcquireConnection/ReleaseConnection count references; each record also
 * carries a generation number). Records live in type-stable memory
 * (stable_pool.h), so asking IsConnectionActive about a record that was
 * released answers FALSE instead of reading freed memory, while the blocks
 * of a flood's records still go back to the system; a service that may see
 * a completion after it released the record holds a reference for it.
 *
 * Threads: the connection list is guarded by one lock, taken only to link,
 * unlink and walk; IsConnectionActive reads the record alone (O(1), no lock).
 * StartClientSession runs without the lock and sets pProtocolInfo under it,
 * since walkers of the list read it there; the dump calls the service's dump
 * routine under it. ServerStopping may be read from any thread.
 */
#ifndef MERVANE_FRAMEWORK_SERVER_H
#define MERVANE_FRAMEWORK_SERVER_H

#include <atomic>
#include <cstdio>
#include <netinet/in.h>

#include "connection_gate.h"
#include "service_config.h"
#include "helmhub.h"
#include "svc_io.h"

constexpr int ClientAliasSlots = 64;

struct ClientConnection {
    SOCKET Sock;
    sockaddr_in PeerAddress;
    char LocalAddressText[64];
    char LocalHostName[256];
    char RemoteAddr[64];
    char ClientName[256];
    char* ClientAliases[ClientAliasSlots]; /* NULL-ended, separately allocated */
    HANDLE Port;
    OVERLAPPED Overlapped;
    void* pProtocolInfo;
    volatile LONG SFCO;
    LONG CC;
    ServerHandle* Server;
    LONG InUse;
    LONG NoOfOperation;
    LoggingFlags Logging;
    uint16_t TarPit;
    ClientConnection* Next;
    uint64_t LastActive; /* seconds since 1970 */
    /* Lifetime: references held (the list's link counts as one until the
     * service releases it) and the record's generation number. */
    std::atomic<int> References;
    uint64_t Generation;
    /* The list's back link, and whether the record is in the list. */
    ClientConnection* Prev;
    std::atomic<bool> Linked;
    /* The connection gate's (connection_gate.h): counted against the caps,
     * accepted at (monotonic seconds), logged in, ended by the sweep. */
    std::atomic<bool> Counted;
    uint64_t AcceptedAt;
    std::atomic<bool> PastLogin;
    std::atomic<bool> GateEnded;
};

/* Set by StopServer; workers and the listener leave when they see it. */
extern std::atomic<LONG> ServerStopping;

BOOL StartServer();
void StopServer();
/* The local server for a service's start (StartServer's, the delivery
 * agent's own start): NULL on failure, which the starter is told (stderr,
 * the start-status pipe) with the error's words and the system log gets,
 * as no configured log can be opened without it. */
ServerHandle* OpenServerForStart();
BOOL OpenDomainManager(ServerHandle* server);
BOOL OpenMailboxManager(ServerHandle* server);
HANDLE CreateServerPort(ServerHandle* server);
BOOL StartWorkerThreads(ServerHandle* server, HANDLE port);
/* Accepted connections get TCP keep-alive probes (set once on the listener,
 * which they inherit it from). Called by the service's InitService. */
void KeepConnectionsAlive();
/* A DWORD setting of the service's own section (its property table's default
 * when unset); 0 when it cannot be read. */
DWORD ReadServiceSetting(ServerHandle* server, const char* name);

void LockConnectionList();
void UnlockConnectionList();
ClientConnection* GetConnectionListHead(); /* the caller holds the lock */
/* TRUE when the record is in the list and has a session record; O(1). */
BOOL IsConnectionActive(ClientConnection* connection);
/* O(1); no effect when the record is not in the list. */
void UnlinkConnection(ClientConnection* connection);
/* Drops the service's reference: the record is freed (aliases included) when
 * no completion or timer holds it any more. The caller closed the socket. */
void FreeClientConnection(ClientConnection* connection);
/* Extra references for work that may outlive the service's own use. */
void AcquireConnection(ClientConnection* connection);
void ReleaseConnection(ClientConnection* connection);

void LookupClientName(ClientConnection* connection);
BOOL LookupHostByAddress(const in_addr* address, char* nameOut, DWORD nameSize, char** aliasesOut,
                         DWORD aliasCount);
void CopyHostEntry(const struct hostent* entry, char* nameOut, DWORD nameSize, char** aliasesOut,
                   DWORD aliasCount);
void StoreClientHostEntry(const struct hostent* entry, ClientConnection* connection);

void DispatchUserControl(DWORD code);
void WriteServiceDump();
/* Opens (truncating) a dump file of that name in the run folder, never
 * through a link planted there, mode 0600; NULL on failure. */
FILE* OpenRunFolderDump(const char* fileName);

/* Hooks of the service (see service_shell.h for the others). */
void StartClientSession(ClientConnection* connection);
void CompletionWorkerThread(HANDLE port);

#endif
