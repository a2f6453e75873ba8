// Idle SMTP connections kept between attempts, by next-hop address and port.
#include "services/outbearer/remote/connection_cache.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <vector>

#include "postkit_smtp.h"

namespace outbearer {

namespace {

// Enough for the hosts of the domains being delivered at once; beyond it
// the longest kept goes.
constexpr size_t kMostKept = 64;

struct Kept {
    MxConnection* Connection;
    int64_t Since; // steady milliseconds
};

std::mutex keptLock;
// Entries are appended with their time read under keptLock, so Since never decreases from front to
// back. Eviction and expiry rely on that order and look only at the front.
std::vector<Kept> kept; // oldest first

int64_t steadyMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// Port 0 stands for 25, so a host with port 0 matches a connection whose Port is 25.
WORD wirePort(WORD port) {
    return port == 0 ? 25 : port;
}

// Closes outside the lock: QUIT waits for its reply.
void closeAll(const std::vector<MxConnection*>& connections) {
    for (MxConnection* c : connections) {
        SmtpClientConnection* smtp = c->Smtp;
        // Detached first, so CloseMxConnection does not find the session already handed to
        // CloseIdleSmtpConnection.
        c->Smtp = nullptr;
        CloseIdleSmtpConnection(smtp);
        CloseMxConnection(c);
    }
}

} // namespace

void KeepMxConnection(MxConnection* c) {
    if (c == nullptr)
        return;
    if (c->Transactions == 0 || c->Transactions >= kMessagesPerConnection || c->Address == 0 ||
        !IsSmtpConnectionOpen(c->Smtp)) {
        CloseMxConnection(c);
        return;
    }
    // The connection may outlast its attempt, so these pointers are dropped; whoever takes it gets
    // them null and must set them again.
    c->Server = nullptr;
    c->State = nullptr;
    c->Schedule = nullptr;
    std::vector<MxConnection*> leaving;
    {
        std::lock_guard guard(keptLock);
        if (kept.size() >= kMostKept) {
            leaving.push_back(kept.front().Connection);
            kept.erase(kept.begin());
        }
        kept.push_back({c, steadyMs()});
    }
    closeAll(leaving);
}

MxConnection* TakeKeptConnection(const MxHost& host) {
    std::vector<MxConnection*> leaving;
    MxConnection* found = nullptr;
    {
        std::lock_guard guard(keptLock);
        int64_t now = steadyMs();
        // Walks from the oldest entry. Erasing yields the next position, so only skipped entries
        // advance the iterator. Expired or closed matches are removed on the way; other hosts'
        // entries stay, however old.
        for (auto at = kept.begin(); at != kept.end();) {
            MxConnection* c = at->Connection;
            bool ours = c->Port == wirePort(host.Port) &&
                        std::find(host.Addresses.begin(), host.Addresses.end(), c->Address) !=
                            host.Addresses.end();
            if (!ours) {
                ++at;
                continue;
            }
            int64_t since = at->Since;
            at = kept.erase(at);
            if (now - since > kIdleMilliseconds || !IsSmtpConnectionOpen(c->Smtp)) {
                leaving.push_back(c);
                continue;
            }
            found = c;
            break;
        }
    }
    closeAll(leaving);
    return found;
}

int CloseIdleConnections(bool all) {
    std::vector<MxConnection*> leaving;
    int next = -1;
    {
        std::lock_guard guard(keptLock);
        int64_t now = steadyMs();
        // The first entry still young ends the loop, since those behind it are no older.
        while (!kept.empty() && (all || now - kept.front().Since >= kIdleMilliseconds)) {
            leaving.push_back(kept.front().Connection);
            kept.erase(kept.begin());
        }
        // Kept at 10000 with now at 10500, the front gives 1500. The loop leaves only entries
        // under the limit, so the result is at least 1; time spent in closeAll is not deducted.
        if (!kept.empty())
            next = static_cast<int>(kept.front().Since + kIdleMilliseconds - now);
    }
    closeAll(leaving);
    return next;
}

} // namespace outbearer
