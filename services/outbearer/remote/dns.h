/*
 * dns.h - the delivery agent's DNS client on c-ares and the mail hosts of a
 * domain: the name-server table, MX and address lookups, manual routes, and
 * the pruned host list remote delivery tries in order.
 *
 * Who includes it: remote delivery, the start and their tests.
 *
 * Threads: one resolution at a time per calling thread, each on its own
 * channel; the server table is filled at the start and read without a lock
 * afterwards.
 */
#ifndef MERVANE_OUTBEARER_REMOTE_DNS_H
#define MERVANE_OUTBEARER_REMOTE_DNS_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "helmhub.h"
#include "postkit_log.h"
#include "services/outbearer/queue/domain_queue.h"

namespace outbearer {

/* ---- DNS client (dns.cpp) ---------------------------------------------------- */
/* One resolution at a time per calling thread, each on its own c-ares channel
 * over the server table (filled at start, read without a lock afterwards). */
inline constexpr size_t kMaxDnsServers = 5;
struct DnsServer {
    uint32_t Address; /* IPv4, network order */
    WORD Port;        /* host order; 53 from the setting */
};
/* The logging of one resolution: OperationDNSTransaction entries to the OPR
 * log (packet dumps when its text-log bit is set), ErrorDNS ones to ERR. */
struct DnsLogContext {
    LogRecord* Record = nullptr;
    DWORD Operation = 0;
    DWORD Error = 0;
};
enum class HostLookup { Found, NotFound, Temporary };

/* DomainNameServer: up to five dotted IPv4 addresses (blanks, commas, tabs
 * and line breaks between them; other words skipped), port 53. FALSE with
 * ERROR_INCORRECT_ADDRESS (logged 0xE1400322) when none is usable. */
BOOL LoadDnsServers(ServerHandle* server);
std::vector<DnsServer> ParseDnsServerList(const char* text);
/* A lost datagram is sent again after the try's time-out (doubled after each
 * round over the servers), each try to the next server; a resolution ends
 * after the bound in any case, as a temporary failure. */
inline constexpr DWORD kDnsTryTimeoutMs = 2000;
inline constexpr int kDnsTries = 4;
inline constexpr DWORD kDnsLookupTimeoutMs = 30000;
/* Test hook: the servers (address and port), the first try's time-out and
 * the bound of a resolution in ms (0: the defaults above). */
void SetDnsServerTable(const std::vector<DnsServer>& servers, DWORD tryMs, DWORD lookupMs = 0);
/* A possibly compressed name from position (left behind it); at most 20
 * nested pointers, never past length, no control characters; the name is
 * cut to 256 characters. out may be NULL. */
bool ReadDnsName(const uint8_t* packet, size_t& position, size_t length, std::string* out,
                 int depth);
/* The MX query for state->Domain and the walk of its answer into
 * state->Hosts (a CNAME replaces the domain and is followed once). Sets
 * DnsFailure when no answer could be used (none came, a server failure, one
 * that cannot be read). TRUE when hosts were found. */
BOOL LookupMx(DomainStateInfo* state, DnsLogContext* log, int depth);
/* The name's IPv4 addresses (hosts file, then the servers) as a host of
 * preference 0. NotFound: no such name or no address; Temporary: a time-out,
 * refusal or server failure. wsaError: 0, 11001, 11004 or 11002. */
HostLookup LookupHostAddresses(const std::string& name, MxHost* host, DWORD* wsaError);

/* ---- Mail hosts of a domain (mx.cpp) ------------------------------------------ */
/* A "[a.b.c.d]" name is its own only address; else up to ten given ones. */
MxHost MakeMxHost(WORD preference, const std::string& name, WORD port,
                  const std::vector<uint32_t>& addresses);
/* The routes of the first ManualRouteMap mask matching the domain, and its
 * rule (MANUAL_ROUTE_*; ADDITIONAL when none matches). */
std::vector<MxHost> ManualRoutesFor(const DomainStateInfo* state, DWORD* rule);
/* Rebuilds state->Hosts: Force routes; a domain literal; the MX lookup
 * (pruned), with Additional routes in front and Default ones when it found
 * nothing; the domain's address record last. A temporary failure on the way
 * sets DnsFailure instead. */
void ResolveMxList(ServerHandle* server, DomainStateInfo* state);
/* Drops hosts less preferred than this server, and hosts with no name and
 * no address. */
void PruneMx(ServerHandle* server, DomainStateInfo* state);
BOOL BestMxIsLocal(ServerHandle* server, const DomainStateInfo* state);
/* On the default port, with a local host name or a first address of this
 * machine. */
bool IsThisServer(ServerHandle* server, const MxHost& host);
BOOL IsLocalAddress(ServerHandle* server, const char* address);

} // namespace outbearer

#endif
