// The log-ons in progress per client address, and the guesses' penalty.
#include "web/frame/logon_gate.h"

#include <algorithm>

namespace webframe {

// Decides under one lock whether a password check may start, and keeps the counts that decision
// rests on. Enter drops what has run out, tests the address, then the address-and-account pair,
// then the whole site, and takes slots only after all three tests pass, so a refusal takes none. A
// caller that got nullptr must call Leave once with the same address and account. Leave returns
// the slots and turns a failure into a held slot and a later next time for the pair.
bool LogonGate::expire(Slots& slots, Clock::time_point now) {
    auto& held = slots.heldUntil;
    held.erase(std::remove_if(held.begin(), held.end(),
                              [now](Clock::time_point until) { return until <= now; }),
               held.end());
    return slots.checking == 0 && held.empty();
}

bool LogonGate::forgotten(const Failures& failures, Clock::time_point now) const {
    return failures.checking == 0 && now >= failures.next && now - failures.last >= limits_.Forget;
}

// Only A to Z are folded, whatever the locale. The newline keeps the parts apart: address "a1"
// with account "b" and address "a" with account "1b" get different keys.
std::string LogonGate::pairKey(const std::string& address, const std::string& account) {
    std::string key = address;
    key += '\n';
    for (char c : account)
        key += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    return key;
}

// With the default limits, 3 failures give 1000 ms, 4 give 2000, and 7 reach the cap of 16000. The
// loop ends once the cap is reached, however large the count.
std::chrono::milliseconds LogonGate::Penalty(unsigned failures) const {
    if (failures < limits_.FreeFailures)
        return std::chrono::milliseconds{0};
    unsigned doublings = std::min(failures - limits_.FreeFailures, 32u);
    std::chrono::milliseconds penalty = limits_.FirstPenalty;
    for (unsigned i = 0; i < doublings && penalty < limits_.MaxPenalty; ++i)
        penalty *= 2;
    return std::min(penalty, limits_.MaxPenalty);
}

const char* LogonGate::Enter(const std::string& address, const std::string& account,
                             Clock::time_point now) {
    std::lock_guard<std::mutex> hold(lock_);
    // Addresses and pairs that stopped coming are dropped once a hold time
    // has passed, so the tables never hold more than the recent ones.
    if (now >= nextSweep_) {
        for (auto it = addresses_.begin(); it != addresses_.end();)
            it = expire(it->second, now) ? addresses_.erase(it) : std::next(it);
        std::erase_if(accounts_, [&](const auto& item) { return forgotten(item.second, now); });
        nextSweep_ = now + limits_.Hold;
    }
    auto it = addresses_.try_emplace(address).first;
    Slots& slots = it->second;
    bool idle = expire(slots, now);
    // try_emplace may just have made this address's entry, so a refusal removes it again when
    // nothing in it is checked or held.
    auto refuse = [&](const char* refusal) {
        if (idle)
            addresses_.erase(it);
        return refusal;
    };
    if (slots.checking >= limits_.Checks || slots.heldUntil.size() >= limits_.Held)
        return refuse(kTooManyLogons);

    std::string key = pairKey(address, account);
    auto pair = accounts_.find(key);
    if (pair != accounts_.end() && forgotten(pair->second, now)) {
        accounts_.erase(pair);
        pair = accounts_.end();
    }
    if (pair != accounts_.end()) {
        // Past the free failures (checks in progress count as failures to
        // come): one check at a time, each after its penalty.
        const Failures& failures = pair->second;
        // With 3 free failures, 2 counted and 1 still being checked already make 3, so the next
        // guess waits for that result.
        if (failures.count + failures.checking >= limits_.FreeFailures &&
            (failures.checking > 0 || now < failures.next))
            return refuse(kTooManyLogons);
    }
    if (checking_ >= limits_.SiteChecks)
        return refuse(kLogonsBusy);

    ++slots.checking;
    ++checking_;
    if (pair == accounts_.end() && accounts_.size() < limits_.MaxAccounts)
        pair = accounts_.try_emplace(std::move(key)).first;
    if (pair != accounts_.end())
        ++pair->second.checking;
    return nullptr;
}

void LogonGate::Leave(const std::string& address, const std::string& account, bool failed,
                      Clock::time_point now) {
    std::lock_guard<std::mutex> hold(lock_);
    auto it = addresses_.find(address);
    if (it == addresses_.end() || it->second.checking == 0)
        return;
    --it->second.checking;
    --checking_;
    if (failed)
        it->second.heldUntil.push_back(now + limits_.Hold);
    else if (expire(it->second, now))
        addresses_.erase(it);

    auto pair = accounts_.find(pairKey(address, account));
    if (pair == accounts_.end() || pair->second.checking == 0)
        return;
    Failures& failures = pair->second;
    --failures.checking;
    if (!failed) {
        accounts_.erase(pair);
        return;
    }
    // Stops at the maximum, since wrapping to 0 would make the pair's guesses free again.
    if (failures.count < UINT32_MAX)
        ++failures.count;
    failures.last = now;
    // Checks that ran side by side may end in any order; max keeps next from moving back.
    failures.next = std::max(failures.next, now + Penalty(failures.count));
}

size_t LogonGate::Addresses() const {
    std::lock_guard<std::mutex> hold(lock_);
    return addresses_.size();
}

size_t LogonGate::Accounts() const {
    std::lock_guard<std::mutex> hold(lock_);
    return accounts_.size();
}

} // namespace webframe
