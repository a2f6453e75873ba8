/*
 * logon_gate.h - the log-ons each client address has in progress.
 *
 * A password check costs tens of milliseconds of processor time on purpose.
 * Unbounded, one address sending hundreds of guesses at once queues every
 * other user's log-on behind its checks for many seconds. So an address may
 * hold at most `limit` log-ons at a time: one holds its slot while it is
 * checked and, when it failed, until its held-back answer goes out. Past the
 * limit a log-on is refused at once without a check, and the addresses of
 * others are not slowed by that one's guesses.
 *
 * Threads: any; one lock, held for the table operation only.
 */
#ifndef MERVANE_WEB_FRAME_LOGON_GATE_H
#define MERVANE_WEB_FRAME_LOGON_GATE_H

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace webframe {

// A failed log-on is answered this much later, whatever the reason.
constexpr std::chrono::milliseconds kFailedLogonDelay{2000};
// The log-ons one client address may have in progress at once.
constexpr unsigned kLogonsPerAddress = 8;
// The refusal past that limit (an Error page message).
constexpr const char* kTooManyLogons =
    "Too many log-ons from your address are in progress.  Please wait a moment and try again.";

class LogonGate {
  public:
    using Clock = std::chrono::steady_clock;

    LogonGate(unsigned limit, std::chrono::milliseconds hold) : limit_(limit), hold_(hold) {}

    // TRUE when the address may start a log-on: it then holds a slot, which
    // Leave gives back.
    bool Enter(const std::string& address, Clock::time_point now = Clock::now());
    // The log-on was checked; a failed one keeps its slot for the hold time.
    void Leave(const std::string& address, bool failed, Clock::time_point now = Clock::now());

    // Addresses with a slot taken (tests).
    size_t Addresses() const;

  private:
    struct Slots {
        unsigned checking = 0;
        std::vector<Clock::time_point> heldUntil;
    };
    // Drops the address's holds that are over; TRUE when nothing is left.
    static bool expire(Slots& slots, Clock::time_point now);

    const unsigned limit_;
    const std::chrono::milliseconds hold_;
    mutable std::mutex lock_;
    std::map<std::string, Slots> addresses_;
    Clock::time_point nextSweep_{};
};

} // namespace webframe

#endif
