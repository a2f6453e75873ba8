// The unenforced quota charges of new messages: queued per mailbox, written by one thread.
#include "services/foldergate/quota_charges.h"

#include <algorithm>
#include <climits>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <tuple>

#include "platform/registry.h"
#include "postkit_quota.h"

namespace foldergate {

namespace {

using Mailbox = std::tuple<ServerHandle*, std::string, std::string>; // server, domain, owner

struct Charge {
    int64_t Kb = 0; // below 0: given back
    int64_t Messages = 0;
};

std::mutex g_lock;
std::condition_variable g_wake; // charges queued, or stop
std::condition_variable g_done; // a batch is written
std::map<Mailbox, Charge> g_pending;
uint64_t g_queued = 0;  // charges queued so far
uint64_t g_written = 0; // of those, written and synced
bool g_stopping = false;
// Never destroyed: a process that ends without StopQuotaCharges must not
// end in a joinable thread's destructor.
std::thread* g_writer = nullptr;

// One mailbox's charge in the steps QtaUpdate takes (32-bit byte counts of
// whole KB, so the steps add up as one change would).
void writeCharge(const Mailbox& mailbox, const Charge& charge) {
    ServerHandle* server = std::get<0>(mailbox);
    const std::string& domain = std::get<1>(mailbox);
    const char* domainName = domain.empty() ? nullptr : domain.c_str();
    const char* owner = std::get<2>(mailbox).c_str();
    constexpr int64_t kStepKb = INT32_MAX / 1024;
    int64_t kb = charge.Kb;
    int64_t messages = charge.Messages;
    do {
        int64_t step = std::clamp<int64_t>(kb, -kStepKb, kStepKb);
        auto count = static_cast<LONG>(std::clamp<int64_t>(messages, -INT32_MAX, INT32_MAX));
        QtaUpdate(server, domainName, owner, static_cast<LONG>(step * 1024), count);
        kb -= step;
        messages -= count;
    } while (kb != 0 || messages != 0);
}

void writerLoop() {
    std::unique_lock<std::mutex> guard(g_lock);
    for (;;) {
        g_wake.wait(guard, [] { return !g_pending.empty() || g_stopping; });
        if (g_pending.empty())
            return; // stopping, and nothing left
        std::map<Mailbox, Charge> batch;
        batch.swap(g_pending);
        uint64_t upTo = g_queued;
        guard.unlock();
        // Each update commits under the quota mutex as ever; the syncs are
        // deferred to one for the whole batch.
        MvRegDeferSync();
        for (const auto& [mailbox, charge] : batch)
            writeCharge(mailbox, charge);
        MvRegSyncDeferred();
        guard.lock();
        g_written = upTo;
        g_done.notify_all();
    }
}

} // namespace

void QueueQuotaCharge(ServerHandle* server, const std::string& domain, const std::string& owner,
                      int64_t kb, LONG messages) {
    if (kb == 0 && messages == 0)
        return;
    try {
        std::lock_guard<std::mutex> guard(g_lock);
        if (!g_stopping) {
            if (g_writer == nullptr)
                g_writer = new std::thread(writerLoop);
            Charge& charge = g_pending[Mailbox{server, domain, owner}];
            charge.Kb += kb;
            charge.Messages += messages;
            ++g_queued;
            g_wake.notify_one();
            return;
        }
    } catch (const std::exception&) {
        // No memory or no thread: charged here and now instead.
    }
    writeCharge(Mailbox{server, domain, owner}, Charge{kb, messages});
}

void FlushQuotaCharges() {
    std::unique_lock<std::mutex> guard(g_lock);
    uint64_t target = g_queued;
    g_done.wait(guard, [target] { return g_written >= target || g_writer == nullptr; });
}

void StopQuotaCharges() {
    std::thread* writer = nullptr;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        g_stopping = true;
        std::swap(writer, g_writer);
    }
    g_wake.notify_all();
    if (writer != nullptr) {
        writer->join();
        delete writer;
    }
    std::lock_guard<std::mutex> guard(g_lock);
    g_stopping = false;
    g_done.notify_all();
}

} // namespace foldergate
