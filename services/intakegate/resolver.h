/*
 * resolver.h - the receiver's asynchronous DNS lookups: the reverse lookup of
 * a client (confirmed by a forward lookup of the name found), the blocklist
 * lookup, and the existence test of a sender's domain (MX, then address).
 *
 * Who includes it: the receiver's sources only. A worker opens a request for
 * a connection, starts one lookup and sets the session's ioState to
 * DnsOperation; exactly one completion (16 bytes, the connection as key, the
 * request's OVERLAPPED) comes back on the connection's port for every lookup
 * that started, also when the resolver stops (then with ERROR_CANCELLED as
 * its code). The result buffer starts with a 32-bit code (0 found, 11001 not
 * found, 11002 server failure, 11003 unusable answer, 11004 no data, 10060
 * no answer in time) followed by the host name found, NUL-terminated.
 *
 * Threads: one DNS thread owns the c-ares channel; workers hand it their
 * requests through a queue. Every lookup ends after AsyncDnsTimeout1 seconds
 * at the latest. Errors: the start calls answer FALSE with the last error.
 */
#ifndef MERVANE_INTAKEGATE_RESOLVER_H
#define MERVANE_INTAKEGATE_RESOLVER_H

#include "services/framework/server.h"

namespace intakegate {

constexpr DWORD kDnsResultSize = 4 + 1024;

struct AsyncDnsRequest;

// FALSE only when the resolver cannot run (thread or c-ares set-up); with no
// usable DomainNameServer it logs kMsgNoDnsServer once, answers TRUE and every
// open answers NULL.
BOOL StartAsyncDns(ServerHandle* server);
void StopAsyncDns();

AsyncDnsRequest* AsyncDnsAccessOpen(HANDLE port, ClientConnection* connection,
                                    OVERLAPPED* overlapped);
// Frees the request; a lookup still running completes on its own.
void AsyncDnsAccessClose(AsyncDnsRequest* request);
BOOL AsyncDnsGetHostByAddress(AsyncDnsRequest* request, const in_addr* address, char* result);
BOOL AsyncDnsGetHostByName(AsyncDnsRequest* request, const char* name, char* result);
BOOL AsyncDnsQueryMx(AsyncDnsRequest* request, const char* domain, char* result);

// The code of a result buffer, and its host name.
DWORD DnsResultCode(const char* result);
const char* DnsResultName(const char* result);

} // namespace intakegate

#endif
