/*
 * dns_sd_browse.h - the network as the server browse sees it: DNS-SD read
 * from the Avahi daemon over its client library (never an mDNS packet of our
 * own). One call walks one level and waits for the daemon's "all for now",
 * bounded by a deadline; what has come by then is the level.
 *
 * Hosts are those announcing _mervane._tcp or _ssh._tcp, each once by the
 * host name its service record resolves to (what ssh connects to); names the
 * registration edit would refuse are dropped (browse_names.h).
 *
 * Who includes it: the browse dialog and the tests. Blocking calls, any one
 * thread at a time per call (each call has its own connection).
 */
#ifndef MERVANE_ADMIN_HELMDESK_MODEL_DNS_SD_BROWSE_H
#define MERVANE_ADMIN_HELMDESK_MODEL_DNS_SD_BROWSE_H

#include <string>
#include <vector>

namespace helmdesk {

// The default browse domain, standing for this computer's primary domain.
inline constexpr const char* kDefaultBrowseDomain = "local";
// How long one level waits for the daemon at most.
inline constexpr int kBrowseWaitMs = 3000;

struct BrowseLevel {
    bool available = false; // the daemon answered
    std::vector<std::string> names;
};

// The hosts of a browse domain, sorted.
BrowseLevel BrowseHosts(const std::string& domain, int waitMs = kBrowseWaitMs);
// The browse domains ("local" among them), sorted.
BrowseLevel BrowseDomains(int waitMs = kBrowseWaitMs);

// This machine's host name, "" when it cannot be had.
std::string ThisHostName();

} // namespace helmdesk

#endif
