// The log-on penalty: failures of one client address space its next checks.
#include "services/framework/logon_penalty.h"

#include <algorithm>

#include "services/framework/server.h"

namespace gate {

// Keeps a mutex-guarded table of failures by address and turns it into waits. A failure creates or
// raises an entry, a reservation books the entry's next slot, and a success erases it. The free
// functions at the end feed one process-wide instance with the connection's address and the tick
// count.
uint64_t LogonPenalty::penaltyMs(uint32_t failures) const {
    if (failures < settings_.FreeFailures)
        return 0;
    // With the defaults, 10 failures give 1000 ms, 13 give 8000, and 14 reach 16000, cut to 15000.
    uint32_t doublings = std::min<uint32_t>(failures - settings_.FreeFailures, 32);
    uint64_t penalty = settings_.FirstMs;
    for (uint32_t i = 0; i < doublings && penalty < settings_.MaxMs; ++i)
        penalty *= 2;
    return std::min(penalty, settings_.MaxMs);
}

bool LogonPenalty::forgotten(const Entry& entry, uint64_t now) const {
    // Next is never before LastFailure, so the first test also keeps the unsigned subtraction from
    // wrapping.
    return now >= entry.Next && now - entry.LastFailure >= settings_.ForgetMs;
}

// The caller must hold lock_.
void LogonPenalty::prune(uint64_t now) {
    std::erase_if(entries_, [&](const auto& item) { return forgotten(item.second, now); });
}

uint64_t LogonPenalty::reserve(uint32_t address, uint64_t now) {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = entries_.find(address);
    if (it == entries_.end())
        return 0;
    Entry& entry = it->second;
    if (forgotten(entry, now)) {
        entries_.erase(it);
        return 0;
    }
    uint64_t penalty = penaltyMs(entry.Failures);
    if (penalty == 0)
        return 0;
    uint64_t slot = std::max(now, entry.Next);
    // A refusal leaves Next alone, so refused checks do not lengthen the queue.
    if (slot - now > settings_.QueueMs)
        return kRefused;
    // With Next 5000, now 3000 and penalty 1000, this caller waits 2000 and the next one 3000.
    entry.Next = slot + penalty;
    return slot - now;
}

void LogonPenalty::failed(uint32_t address, uint64_t now) {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = entries_.find(address);
    if (it == entries_.end()) {
        if (entries_.size() >= settings_.MaxAddresses)
            prune(now);
        if (entries_.size() >= settings_.MaxAddresses)
            return;
        it = entries_.emplace(address, Entry{}).first;
    }
    Entry& entry = it->second;
    // Wrapping to 0 would make failures free again.
    if (entry.Failures < UINT32_MAX)
        ++entry.Failures;
    entry.LastFailure = now;
    // The maximum keeps slots already promised to waiting checks.
    entry.Next = std::max(entry.Next, now + penaltyMs(entry.Failures));
}

void LogonPenalty::succeeded(uint32_t address) {
    std::lock_guard<std::mutex> guard(lock_);
    entries_.erase(address);
}

size_t LogonPenalty::addresses() const {
    std::lock_guard<std::mutex> guard(lock_);
    return entries_.size();
}

} // namespace gate

namespace {

gate::LogonPenalty& processPenalty() {
    static gate::LogonPenalty penalty;
    return penalty;
}

uint32_t addressOf(const ClientConnection* connection) {
    return connection->PeerAddress.sin_addr.s_addr;
}

} // namespace

DWORD LogonPenaltyWait(const ClientConnection* connection) {
    uint64_t wait = processPenalty().reserve(addressOf(connection), GetTickCount64());
    if (wait == gate::LogonPenalty::kRefused)
        return kLogonPenaltyRefused;
    // Capped one below the refusal value, so a long wait cannot read as a refusal.
    return static_cast<DWORD>(std::min<uint64_t>(wait, kLogonPenaltyRefused - 1));
}

void LogonPenaltyFailed(const ClientConnection* connection) {
    processPenalty().failed(addressOf(connection), GetTickCount64());
}

void LogonPenaltySucceeded(const ClientConnection* connection) {
    processPenalty().succeeded(addressOf(connection));
}
