// The mail hosts of a destination domain: manual routes, domain literals,
// the MX lookup and the address-record fall-back, pruned at this server.
#include "services/outbearer/remote/dns.h"
#include "services/outbearer/service.h"
#include "services/outbearer/queue/domain_queue.h"

#include <arpa/inet.h>
#include <cstring>
#include <strings.h>

#include "basekit.h"
#include "postkit_log.h"
#include "services/framework/local_host.h"
#include "services/framework/service_config.h"

namespace outbearer {

namespace {

// This machine's IPv4 addresses, dotted.
std::vector<std::string> machineAddresses(ServerHandle* server) {
    std::vector<std::string> out;
    // Without a server handle, or when its key comes back null, the lookup falls back to
    // HKEY_LOCAL_MACHINE.
    HKEY machine = server != nullptr ? GetLocalMachineKey(server) : HKEY_LOCAL_MACHINE;
    char* list = GetIpAddressList(machine != nullptr ? machine : HKEY_LOCAL_MACHINE);
    if (list == nullptr)
        return out;
    // Each address ends in its own NUL and an empty string ends the list, so the step is the
    // length plus one.
    for (const char* p = list; *p != '\0'; p += std::strlen(p) + 1)
        out.emplace_back(p);
    GlobalFree(list);
    return out;
}

std::string dotted(uint32_t address) {
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &address, text, sizeof text);
    return text;
}

// A host with an explicit port never counts as this server, even under a local name. PruneMx
// passes in one address list for all its hosts, so the machine is asked only once.
bool isThisServer(const MxHost& host, const std::vector<std::string>& addresses) {
    if (host.Port != 0)
        return false;
    if (!host.Host.empty() && IsLocalHostName(host.Host.c_str()))
        return true;
    if (host.Addresses.empty())
        return false;
    std::string first = dotted(host.Addresses[0]);
    for (const std::string& a : addresses)
        if (strcasecmp(a.c_str(), first.c_str()) == 0)
            return true;
    return false;
}

} // namespace

MxHost MakeMxHost(WORD preference, const std::string& name, WORD port,
                  const std::vector<uint32_t>& addresses) {
    MxHost host;
    host.Preference = preference;
    host.Port = port;
    host.Host = name.substr(0, 256);
    if (!host.Host.empty() && host.Host[0] == '[') {
        size_t end = host.Host.find(']');
        std::string literal = host.Host.substr(1, end == std::string::npos ? end : end - 1);
        in_addr address{};
        if (inet_pton(AF_INET, literal.c_str(), &address) == 1)
            host.Addresses.push_back(address.s_addr);
        // A literal that does not parse still yields a host, with its name but no address; the
        // addresses passed in are ignored either way.
        return host;
    }
    for (uint32_t a : addresses)
        if (host.Addresses.size() < kMaxMxAddresses)
            host.Addresses.push_back(a);
    return host;
}

bool IsThisServer(ServerHandle* server, const MxHost& host) {
    return isThisServer(host, machineAddresses(server));
}

std::vector<MxHost> ManualRoutesFor(const DomainStateInfo* state, DWORD* rule) {
    std::vector<MxHost> routes;
    *rule = MANUAL_ROUTE_ADDITIONAL;
    for (const ManualRouteMask* mask = ManualRouteMap; mask != nullptr; mask = mask->Next) {
        if (!MatchWildcard(state->Domain.c_str(), mask->Domain))
            continue;
        *rule = mask->Pref;
        for (const ManualRoute* route = mask->Routes; route != nullptr; route = route->Next) {
            std::vector<uint32_t> addresses;
            // Only a dotted route gets its address here; a route given by name stays without one
            // until connectToMx looks it up.
            in_addr address{};
            if (inet_pton(AF_INET, route->Route, &address) == 1)
                addresses.push_back(address.s_addr);
            routes.push_back(MakeMxHost(static_cast<WORD>(route->PreferenceLevel), route->Route,
                                        route->Port, addresses));
        }
        // The first matching mask decides alone, even when it has no routes.
        break;
    }
    return routes;
}

// With hosts at 10, 20 (this server), 20 and 30, lowest becomes 20 and only the 30 goes. This
// server's own entry stays, because BestMxIsLocal and connectToMx must still see it.
void PruneMx(ServerHandle* server, DomainStateInfo* state) {
    std::vector<std::string> addresses = machineAddresses(server);
    bool local = false;
    WORD lowest = 0;
    for (const MxHost& host : state->Hosts)
        if (isThisServer(host, addresses) && (!local || host.Preference < lowest)) {
            local = true;
            lowest = host.Preference;
        }
    std::vector<MxHost> kept;
    for (MxHost& host : state->Hosts) {
        if (local && host.Preference > lowest)
            continue;
        if (host.Host.empty() && host.Addresses.empty())
            continue;
        kept.push_back(std::move(host));
    }
    state->Hosts = std::move(kept);
}

BOOL BestMxIsLocal(ServerHandle* server, const DomainStateInfo* state) {
    const MxHost* best = nullptr;
    // The strict comparison keeps the earliest of equally preferred hosts, so list order decides
    // whether a tie counts as local.
    for (const MxHost& host : state->Hosts)
        if (best == nullptr || host.Preference < best->Preference)
            best = &host;
    return best != nullptr && IsThisServer(server, *best) ? TRUE : FALSE;
}

BOOL IsLocalAddress(ServerHandle* server, const char* address) {
    for (const std::string& a : machineAddresses(server))
        if (strcasecmp(a.c_str(), address) == 0)
            return TRUE;
    return FALSE;
}

void ResolveMxList(ServerHandle* server, DomainStateInfo* state) {
    state->Hosts.clear();
    state->DnsFailure = false;
    DWORD rule = MANUAL_ROUTE_ADDITIONAL;
    std::vector<MxHost> routes = ManualRoutesFor(state, &rule);
    // Forced routes are taken unpruned and without DNS. If the mask has none, Hosts stays empty
    // and DeliverDomain fails the mail for good.
    if (rule == MANUAL_ROUTE_FORCE) {
        state->Hosts = std::move(routes);
        return;
    }
    if (!state->Domain.empty() && state->Domain[0] == '[') {
        state->Hosts.push_back(MakeMxHost(0, state->Domain, 0, {}));
        return;
    }
    DnsLogContext log{};
    GetLoggingFlag(server, "OperationDNSTransaction", &log.Operation);
    GetLoggingFlag(server, "ErrorDNS", &log.Error);
    if (log.Operation != 0 || log.Error != 0)
        log.Record = XLogOpenRecord(server, kServiceName);
    // This may replace state->Domain with a CNAME target, so the manual routes were matched
    // beforehand, and the address lookup below uses the new name.
    LookupMx(state, &log, 1);
    XLogCloseRecord(log.Record);
    // Pruning comes before the manual routes are added, so they are neither dropped nor able to
    // lower the cut-off.
    PruneMx(server, state);
    if (state->DnsFailure)
        return;
    // Being in front matters only among equals: connectToMx walks by preference, so an MX host at
    // 5 is still tried before a route at 10.
    if (rule == MANUAL_ROUTE_ADDITIONAL)
        state->Hosts.insert(state->Hosts.begin(), routes.begin(), routes.end());
    if (state->Hosts.empty() && rule == MANUAL_ROUTE_DEFAULT)
        state->Hosts = std::move(routes);
    if (state->Hosts.empty()) {
        MxHost host;
        switch (LookupHostAddresses(state->Domain, &host, nullptr)) {
        case HostLookup::Found:
            state->Hosts.push_back(std::move(host));
            break;
        case HostLookup::Temporary:
            state->DnsFailure = true; // a hiccup, not a name that does not resolve
            break;
        // Hosts stays empty with DnsFailure unset, which DeliverDomain takes as a permanent
        // failure; the temporary case above is counted as a failed try instead.
        case HostLookup::NotFound:
            break;
        }
    }
}

} // namespace outbearer
