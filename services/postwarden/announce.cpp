// The management server's DNS-SD announcement through the Avahi daemon.
#include "services/postwarden/announce.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <string>
#include <thread>

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/simple-watch.h>

#include "services/framework/service_config.h"
#include "services/framework/service_hooks.h"

namespace postwarden {

namespace {

constexpr const char* kServiceType = "_mervane._tcp";
// Renames after name collisions before giving up.
constexpr int kMaxRenames = 32;

// Everything below belongs to the announcing thread once it runs, except
// the stop pipe's write end.
struct Announcer {
    AvahiSimplePoll* poll = nullptr;
    AvahiClient* client = nullptr;
    AvahiEntryGroup* group = nullptr;
    std::string name;
    uint16_t port = 0;
    int renames = 0;
    int stopPipe[2] = {-1, -1};
    std::thread thread;
};

Announcer* g_announcer = nullptr;

void onClient(AvahiClient* client, AvahiClientState state, void* data);

void rename(Announcer* a) {
    char* next = avahi_alternative_service_name(a->name.c_str());
    if (next != nullptr) {
        a->name = next;
        avahi_free(next);
    }
    ++a->renames;
}

void publish(Announcer* a);

void onGroup(AvahiEntryGroup* group, AvahiEntryGroupState state, void* data) {
    auto* a = static_cast<Announcer*>(data);
    if (state != AVAHI_ENTRY_GROUP_COLLISION || group != a->group)
        return;
    // Another machine has the name: announce under the next one.
    rename(a);
    avahi_entry_group_reset(group);
    publish(a);
}

void publish(Announcer* a) {
    if (a->group == nullptr)
        a->group = avahi_entry_group_new(a->client, onGroup, a);
    if (a->group == nullptr || !avahi_entry_group_is_empty(a->group))
        return;
    if (a->name.empty()) {
        const char* host = avahi_client_get_host_name(a->client);
        a->name = host != nullptr && *host != '\0' ? host : "Mervane";
    }
    while (a->renames <= kMaxRenames) {
        int rc = avahi_entry_group_add_service(a->group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                               static_cast<AvahiPublishFlags>(0), a->name.c_str(),
                                               kServiceType, nullptr, nullptr, a->port, nullptr);
        if (rc == AVAHI_ERR_COLLISION) {
            rename(a);
            continue;
        }
        if (rc == AVAHI_OK)
            avahi_entry_group_commit(a->group);
        return;
    }
}

void onClient(AvahiClient* client, AvahiClientState state, void* data) {
    auto* a = static_cast<Announcer*>(data);
    a->client = client; // also during avahi_client_new, before it answers
    switch (state) {
    case AVAHI_CLIENT_S_RUNNING:
        publish(a);
        return;
    case AVAHI_CLIENT_S_COLLISION:
    case AVAHI_CLIENT_S_REGISTERING:
        // The daemon's host name changes: announce again once it runs.
        if (a->group != nullptr)
            avahi_entry_group_reset(a->group);
        return;
    case AVAHI_CLIENT_CONNECTING:
        return;
    case AVAHI_CLIENT_FAILURE:
        if (avahi_client_errno(client) == AVAHI_ERR_DISCONNECTED) {
            // The daemon went away: wait for the next one with a fresh
            // client (its groups go with the old one).
            avahi_client_free(client);
            a->client = nullptr;
            a->group = nullptr;
            int error = 0;
            if (avahi_client_new(avahi_simple_poll_get(a->poll), AVAHI_CLIENT_NO_FAIL, onClient, a,
                                 &error) != nullptr)
                return;
            a->client = nullptr; // the callback may have seen the one that failed
        }
        avahi_simple_poll_quit(a->poll);
        return;
    }
}

void onStop(AvahiWatch*, int, AvahiWatchEvent, void* data) {
    avahi_simple_poll_quit(static_cast<Announcer*>(data)->poll);
}

void run(Announcer* a) {
    const AvahiPoll* api = avahi_simple_poll_get(a->poll);
    AvahiWatch* stop = api->watch_new(api, a->stopPipe[0], AVAHI_WATCH_IN, onStop, a);
    int error = 0;
    // Connecting may wait on the bus: it happens here, never in the start.
    if (stop != nullptr) {
        if (avahi_client_new(api, AVAHI_CLIENT_NO_FAIL, onClient, a, &error) != nullptr)
            avahi_simple_poll_loop(a->poll);
        else
            a->client = nullptr; // the callback may have seen the one that failed
    }
    if (a->client != nullptr)
        avahi_client_free(a->client);
    a->client = nullptr;
    a->group = nullptr;
    if (stop != nullptr)
        api->watch_free(stop);
}

void release(Announcer* a) {
    if (a->poll != nullptr)
        avahi_simple_poll_free(a->poll);
    for (int fd : a->stopPipe)
        if (fd >= 0)
            ::close(fd);
    delete a;
}

} // namespace

void StartAnnouncement(ServerHandle* server) {
    if (g_announcer != nullptr)
        return;
    DWORD port = 0;
    if (!GetDwordProperty(server, GetServiceName(), "PortNo", &port) || port == 0 || port > 65535)
        return;
    auto* a = new (std::nothrow) Announcer;
    if (a == nullptr)
        return;
    a->port = static_cast<uint16_t>(port);
    a->poll = avahi_simple_poll_new();
    if (a->poll == nullptr || ::pipe2(a->stopPipe, O_CLOEXEC) != 0) {
        release(a);
        return;
    }
    try {
        a->thread = std::thread(run, a);
    } catch (...) {
        release(a);
        return;
    }
    g_announcer = a;
}

void StopAnnouncement() {
    Announcer* a = g_announcer;
    if (a == nullptr)
        return;
    g_announcer = nullptr;
    char byte = 1;
    while (::write(a->stopPipe[1], &byte, 1) < 0 && errno == EINTR) {
    }
    a->thread.join();
    release(a);
}

} // namespace postwarden
