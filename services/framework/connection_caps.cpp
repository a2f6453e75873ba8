// The connection gate's pure part: the counts by address and the settings.
#include "connection_gate.h"

#include <algorithm>

namespace gate {

Admission ConnectionCaps::admit(uint32_t address, DWORD maxPerAddress, DWORD maxConnections) {
    std::lock_guard<std::mutex> guard(lock_);
    if (total_ >= maxConnections)
        return Admission::RefuseTotal;
    uint32_t& count = perAddress_[address];
    if (count >= maxPerAddress) {
        if (count == 0)
            perAddress_.erase(address);
        return Admission::RefuseAddress;
    }
    ++count;
    ++total_;
    peak_ = std::max(peak_, total_);
    return Admission::Admit;
}

void ConnectionCaps::release(uint32_t address) {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = perAddress_.find(address);
    if (it == perAddress_.end())
        return;
    if (--it->second == 0)
        perAddress_.erase(it);
    --total_;
}

size_t ConnectionCaps::total() const {
    std::lock_guard<std::mutex> guard(lock_);
    return total_;
}

size_t ConnectionCaps::addresses() const {
    std::lock_guard<std::mutex> guard(lock_);
    return perAddress_.size();
}

bool ConnectionCaps::refusalLogged(uint32_t address, uint64_t now, uint64_t window) {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = lastLogged_.find(address);
    if (it == lastLogged_.end()) {
        // Bounded: the entries of past windows go, at most once a second; a
        // flood from more addresses than the table holds is logged for those
        // it holds.
        if (lastLogged_.size() >= kLoggedAddresses && now != lastPruned_) {
            lastPruned_ = now;
            std::erase_if(lastLogged_,
                          [&](const auto& entry) { return now >= entry.second + window; });
        }
        if (lastLogged_.size() >= kLoggedAddresses)
            return false;
        lastLogged_.emplace(address, now);
        return true;
    }
    if (now < it->second + window)
        return false;
    it->second = now;
    return true;
}

bool ConnectionCaps::trimDue(size_t minimumDrop) {
    std::lock_guard<std::mutex> guard(lock_);
    if (settling_) {
        // A flood drains over several looks: what its last sessions free
        // goes back too, not only what the first half did.
        settling_ = total_ < peak_;
        peak_ = std::min(peak_, total_);
        return settling_;
    }
    if (peak_ < total_ + minimumDrop || total_ > peak_ / 2)
        return false;
    peak_ = total_;
    settling_ = true;
    return true;
}

GateSettings ClampSettings(GateSettings read, uint64_t descriptors) {
    const GateSettings defaults{};
    GateSettings out = read;
    if (out.PreLoginTimeout == 0)
        out.PreLoginTimeout = defaults.PreLoginTimeout;
    if (out.PreLoginLifetime == 0)
        out.PreLoginLifetime = defaults.PreLoginLifetime;
    if (out.MaxPerAddress == 0)
        out.MaxPerAddress = defaults.MaxPerAddress;
    if (out.MaxConnections == 0)
        out.MaxConnections = defaults.MaxConnections;
    if (descriptors != 0) {
        // A quarter stays for the sessions' files, the logs and the hive.
        uint64_t bound = std::max<uint64_t>(descriptors / 4 * 3, 1);
        out.MaxConnections = static_cast<DWORD>(std::min<uint64_t>(out.MaxConnections, bound));
    }
    out.MaxPerAddress = std::min(out.MaxPerAddress, out.MaxConnections);
    return out;
}

} // namespace gate
