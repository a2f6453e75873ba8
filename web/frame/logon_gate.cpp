// The log-ons in progress per client address.
#include "web/frame/logon_gate.h"

#include <algorithm>

namespace webframe {

bool LogonGate::expire(Slots& slots, Clock::time_point now) {
    auto& held = slots.heldUntil;
    held.erase(std::remove_if(held.begin(), held.end(),
                              [now](Clock::time_point until) { return until <= now; }),
               held.end());
    return slots.checking == 0 && held.empty();
}

const char* LogonGate::Enter(const std::string& address, Clock::time_point now) {
    std::lock_guard<std::mutex> hold(lock_);
    // Addresses that stopped coming are dropped once a hold time has passed,
    // so the table never holds more than the recent ones.
    if (now >= nextSweep_) {
        for (auto it = addresses_.begin(); it != addresses_.end();)
            it = expire(it->second, now) ? addresses_.erase(it) : std::next(it);
        nextSweep_ = now + hold_;
    }
    auto it = addresses_.try_emplace(address).first;
    Slots& slots = it->second;
    bool idle = expire(slots, now);
    if (slots.checking + slots.heldUntil.size() >= limit_)
        return kTooManyLogons;
    if (checking_ >= siteLimit_) {
        if (idle)
            addresses_.erase(it);
        return kLogonsBusy;
    }
    ++slots.checking;
    ++checking_;
    return nullptr;
}

void LogonGate::Leave(const std::string& address, bool failed, Clock::time_point now) {
    std::lock_guard<std::mutex> hold(lock_);
    auto it = addresses_.find(address);
    if (it == addresses_.end() || it->second.checking == 0)
        return;
    --it->second.checking;
    --checking_;
    if (failed)
        it->second.heldUntil.push_back(now + hold_);
    else if (expire(it->second, now))
        addresses_.erase(it);
}

size_t LogonGate::Addresses() const {
    std::lock_guard<std::mutex> hold(lock_);
    return addresses_.size();
}

} // namespace webframe
