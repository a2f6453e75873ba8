/*
 * logon_penalty.h - the log-on penalty: failed log-ins of one client address
 * make that address wait before its next password is checked, so that one
 * address cannot keep a service's processors busy with guesses, whatever
 * the number of its connections. One mechanism for every service that checks
 * passwords, beside the connection caps of connection_gate.h; a log-in from
 * another address is never made to wait.
 *
 * The rules, by client address (IPv4, network order):
 *   - the first kFreeFailures failures cost nothing beyond each service's own
 *     failure delay (a user who mistypes is not slowed down);
 *   - from then on, checks of the address are spaced: each waits for a slot,
 *     and each slot is the penalty after the one before and after the last
 *     failure; the penalty doubles with each failure from FirstMs to MaxMs;
 *   - a check whose slot would come later than QueueMs from now is not made:
 *     the service answers a temporary failure ("try later") at once (after its
 *     usual failure delay), so waiting checks are few and the slots stay near;
 *   - a right log-in of the address forgets its failures; so does a quiet
 *     while (ForgetMs without a failure and no slot pending).
 * The table holds at most MaxAddresses addresses; past that, new addresses
 * are not tracked until room is made by forgetting.
 *
 * How a service uses it: before it checks a password (LOGIN, PASS, APOP,
 * AUTH, AUTHENTICATE), LogonPenaltyWait; 0: check now; kLogonPenaltyRefused:
 * answer the temporary failure without a check; else wait that many
 * milliseconds on the timer queue (no thread is held) and then check without
 * asking again. After the check, LogonPenaltyFailed or LogonPenaltySucceeded.
 *
 * Who includes it: the service programs, and tests (LogonPenalty, with its
 * own clock values). Threads: every call may be made from any thread.
 */
#ifndef MERVANE_FRAMEWORK_LOGON_PENALTY_H
#define MERVANE_FRAMEWORK_LOGON_PENALTY_H

#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "platform/win32.h"

struct ClientConnection;

namespace gate {

struct PenaltySettings {
    uint32_t FreeFailures = 10;
    uint64_t FirstMs = 1000;
    uint64_t MaxMs = 15000;
    uint64_t QueueMs = 60000;
    uint64_t ForgetMs = 600000;
    size_t MaxAddresses = 16384;
};

class LogonPenalty {
  public:
    static constexpr uint64_t kRefused = UINT64_MAX;

    explicit LogonPenalty(PenaltySettings settings = {}) : settings_(settings) {}

    /* Before a check of address at now (monotonic ms): 0 to check now,
     * kRefused to make no check, else the milliseconds to wait first; the
     * slot is then the caller's. */
    uint64_t reserve(uint32_t address, uint64_t now);
    void failed(uint32_t address, uint64_t now);
    void succeeded(uint32_t address);
    /* The spacing after `failures` failures (0 while they are free). */
    uint64_t penaltyMs(uint32_t failures) const;
    size_t addresses() const;

  private:
    struct Entry {
        uint32_t Failures = 0;
        uint64_t LastFailure = 0;
        uint64_t Next = 0; // the first free slot
    };
    bool forgotten(const Entry& entry, uint64_t now) const;
    void prune(uint64_t now);

    PenaltySettings settings_;
    mutable std::mutex lock_;
    std::unordered_map<uint32_t, Entry> entries_;
};

} // namespace gate

/* The process's penalty, by the connection's client address. */
constexpr DWORD kLogonPenaltyRefused = 0xFFFFFFFF;
DWORD LogonPenaltyWait(const ClientConnection* connection);
void LogonPenaltyFailed(const ClientConnection* connection);
void LogonPenaltySucceeded(const ClientConnection* connection);

#endif
