// One level of the DNS-SD browse over libavahi-client on a private poll loop.
#include "admin/helmdesk/model/dns_sd_browse.h"

#include <unistd.h>

#include <chrono>
#include <set>
#include <tuple>

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-common/simple-watch.h>

#include "admin/helmdesk/model/browse_names.h"

namespace helmdesk {

namespace {

using Clock = std::chrono::steady_clock;

// A host announcing both types is found twice, but BrowseNameSet keeps its name once.
const char* const kHostServiceTypes[] = {"_mervane._tcp", "_ssh._tcp"};

// A walk's connection and what it has found; the client frees every browser
// and resolver still open.
struct Walk {
    AvahiSimplePoll* poll = nullptr;
    AvahiClient* client = nullptr;
    bool failed = false;
    // The two counts decide when run() ends. Each successfully created browser or resolver adds
    // one and its last callback takes one away; a missed decrement would cost the full wait, a
    // doubled one would end the walk early.
    int browsing = 0;  // browsers without "all for now" yet
    int resolving = 0; // resolvers without an answer yet
    std::set<std::tuple<std::string, std::string, std::string>> asked;
    BrowseNameSet names;

    Walk() = default;
    Walk(const Walk&) = delete;
    Walk& operator=(const Walk&) = delete;
    ~Walk() {
        // The client is attached to the poll loop, so it has to be freed first.
        if (client != nullptr)
            avahi_client_free(client);
        if (poll != nullptr)
            avahi_simple_poll_free(poll);
    }

    // Connects to the daemon; false when it is not reachable.
    bool open() {
        poll = avahi_simple_poll_new();
        if (poll == nullptr)
            return false;
        int error = 0;
        // The poll loop must exist before the client. Avahi may call onClient from inside
        // avahi_client_new, before client is assigned, so that callback touches only the failed
        // flag. If this fails, the destructor still frees the loop.
        client = avahi_client_new(avahi_simple_poll_get(poll), static_cast<AvahiClientFlags>(0),
                                  onClient, this, &error);
        return client != nullptr;
    }

    // Runs the loop until every browser said "all for now" and every
    // resolver answered, the daemon went away, or the deadline passed.
    void run(Clock::time_point deadline) {
        while (!failed && (browsing > 0 || resolving > 0)) {
            // The time left is worked out anew for each pass, so a stream of events cannot extend
            // the wait. The test below also keeps a negative timeout, which would mean waiting
            // without limit, from reaching the poll call.
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0)
                return;
            if (avahi_simple_poll_iterate(poll, static_cast<int>(left.count())) != 0)
                return;
        }
    }

    static void onClient(AvahiClient*, AvahiClientState state, void* data) {
        if (state == AVAHI_CLIENT_FAILURE)
            static_cast<Walk*>(data)->failed = true;
    }
};

// A browser's end of listing: counted once, then it stays quiet.
template <typename Browser>
void browserDone(Walk* walk, Browser* browser, int (*release)(Browser*)) {
    // Freeing the browser inside its callback ends its events, so a failure after "all for now"
    // cannot lower the count a second time.
    release(browser);
    --walk->browsing;
}

void onResolved(AvahiServiceResolver* resolver, AvahiIfIndex, AvahiProtocol,
                AvahiResolverEvent event, const char*, const char*, const char*,
                const char* hostName, const AvahiAddress*, uint16_t, AvahiStringList*,
                AvahiLookupResultFlags, void* data) {
    auto* walk = static_cast<Walk*>(data);
    // A failed lookup adds no name but still reaches the release and the count below, so run()
    // does not wait for it.
    if (event == AVAHI_RESOLVER_FOUND && hostName != nullptr)
        walk->names.add(hostName);
    avahi_service_resolver_free(resolver);
    --walk->resolving;
}

void onService(AvahiServiceBrowser* browser, AvahiIfIndex iface, AvahiProtocol protocol,
               AvahiBrowserEvent event, const char* name, const char* type, const char* domain,
               AvahiLookupResultFlags, void* data) {
    auto* walk = static_cast<Walk*>(data);
    switch (event) {
    case AVAHI_BROWSER_NEW: {
        // An incomplete announcement is skipped before anything is counted.
        if (name == nullptr || type == nullptr || domain == nullptr)
            return;
        // One instance seen on several interfaces is resolved once.
        if (!walk->asked.emplace(name, type, domain).second)
            return;
        // Only the service record's target is wanted: no text, no address.
        auto flags = static_cast<AvahiLookupFlags>(AVAHI_LOOKUP_NO_TXT | AVAHI_LOOKUP_NO_ADDRESS);
        // Only a resolver that was really created is counted; otherwise run() would wait until the
        // deadline for an answer that cannot come.
        if (avahi_service_resolver_new(avahi_service_browser_get_client(browser), iface, protocol,
                                       name, type, domain, AVAHI_PROTO_UNSPEC, flags, onResolved,
                                       walk) != nullptr)
            ++walk->resolving;
        return;
    }
    case AVAHI_BROWSER_ALL_FOR_NOW:
    // A failed browser counts as finished, so the other one can still complete the level.
    // Resolvers already started have their own count and are still awaited.
    case AVAHI_BROWSER_FAILURE:
        browserDone(walk, browser, avahi_service_browser_free);
        return;
    // A name found earlier in the walk stays even if its service disappears, and an exhausted
    // cache is not the end of the listing.
    case AVAHI_BROWSER_REMOVE:
    case AVAHI_BROWSER_CACHE_EXHAUSTED:
        return;
    }
}

// A domain needs no resolver: its name goes straight into the set, which drops repeats from
// several interfaces.
void onDomain(AvahiDomainBrowser* browser, AvahiIfIndex, AvahiProtocol, AvahiBrowserEvent event,
              const char* domain, AvahiLookupResultFlags, void* data) {
    auto* walk = static_cast<Walk*>(data);
    switch (event) {
    case AVAHI_BROWSER_NEW:
        if (domain != nullptr)
            walk->names.add(domain);
        return;
    case AVAHI_BROWSER_ALL_FOR_NOW:
    case AVAHI_BROWSER_FAILURE:
        browserDone(walk, browser, avahi_domain_browser_free);
        return;
    case AVAHI_BROWSER_REMOVE:
    case AVAHI_BROWSER_CACHE_EXHAUSTED:
        return;
    }
}

Clock::time_point deadlineAfter(int waitMs) {
    // A negative wait counts as zero. run() then returns on its first pass, leaving only names
    // added beforehand.
    return Clock::now() + std::chrono::milliseconds(waitMs < 0 ? 0 : waitMs);
}

} // namespace

BrowseLevel BrowseHosts(const std::string& domain, int waitMs) {
    // The deadline is fixed before connecting, so time spent reaching the daemon comes off the
    // wait.
    Clock::time_point deadline = deadlineAfter(waitMs);
    BrowseLevel level;
    Walk walk;
    // A domain name that is refused gives the same unavailable, empty level as a daemon that
    // cannot be reached, and no connection is tried.
    if (!IsBrowsableName(domain) || !walk.open())
        return level;
    // From here on an empty list means that nothing was found, not that the daemon is missing.
    level.available = true;
    for (const char* type : kHostServiceTypes)
        if (avahi_service_browser_new(walk.client, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, type,
                                      domain.c_str(), static_cast<AvahiLookupFlags>(0), onService,
                                      &walk) != nullptr)
            ++walk.browsing;
    walk.run(deadline);
    level.names = walk.names.sorted();
    return level;
}

BrowseLevel BrowseDomains(int waitMs) {
    Clock::time_point deadline = deadlineAfter(waitMs);
    BrowseLevel level;
    Walk walk;
    if (!walk.open())
        return level;
    level.available = true;
    // The default domain is added first, so it is listed even when no domain is announced, and its
    // spelling wins over a later one.
    walk.names.add(kDefaultBrowseDomain);
    if (avahi_domain_browser_new(walk.client, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, nullptr,
                                 AVAHI_DOMAIN_BROWSER_BROWSE, static_cast<AvahiLookupFlags>(0),
                                 onDomain, &walk) != nullptr)
        ++walk.browsing;
    walk.run(deadline);
    level.names = walk.names.sorted();
    return level;
}

std::string ThisHostName() {
    char name[256] = "";
    // The last byte is kept out of the call and stays zero, because a truncated host name need not
    // be terminated.
    if (gethostname(name, sizeof name - 1) != 0)
        return {};
    return name;
}

} // namespace helmdesk
