/*
 * server.h - the server side of a service program: start and stop, the
 * listener that accepts TCP connections into ClientConnection records, the
 * list of open connections, reverse lookups of client names, and the
 * connection dump written on control code 132.
 *
 * Who includes it: the framework and the service programs (their
 * StartClientSession and CompletionWorkerThread hooks work on these records).
 *
 * Connections: the listener allocates a record, links it into the list and
 * hands it to StartClientSession, which owns it from then on: the service
 * closes the socket, unlinks the record and releases it. A record is freed
 * only when nothing refers to it any more (AcquireConnection/
 * ReleaseConnection count references; each record also carries a generation
 * number), so a late completion or timer can never reach a record that was
 * reused at the same address.
 *
 * Threads: the connection list is guarded by one lock; StartClientSession
 * runs without it; the dump calls the service's dump routine under it.
 */
#ifndef MERVANE_FRAMEWORK_SERVER_H
#define MERVANE_FRAMEWORK_SERVER_H

#include <atomic>
#include <netinet/in.h>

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
};

/* Set by StopServer; workers and the listener leave when they see it. */
extern volatile LONG ServerStopping;

BOOL StartServer();
void StopServer();
BOOL OpenDomainManager(ServerHandle* server);
BOOL OpenMailboxManager(ServerHandle* server);
HANDLE CreateServerPort(ServerHandle* server);
BOOL StartWorkerThreads(ServerHandle* server, HANDLE port);
void ListenerThread(ServerHandle* server);

void LockConnectionList();
void UnlockConnectionList();
ClientConnection* GetConnectionListHead(); /* the caller holds the lock */
/* TRUE when the record is in the list and has a session record. */
BOOL IsConnectionActive(ClientConnection* connection);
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

/* Hooks of the service (see service_shell.h for the others). */
void StartClientSession(ClientConnection* connection);
void CompletionWorkerThread(HANDLE port);

#endif
