/*
 * logon_gate.h - the log-ons in progress, per client address and for the
 * whole site.
 *
 * A password check costs tens of milliseconds of processor time on purpose.
 * Unbounded, one address sending hundreds of guesses at once queues every
 * other user's log-on behind its checks for many seconds. So an address may
 * hold at most `limit` log-ons at a time: one holds its slot while it is
 * checked and, when it failed, until its held-back answer goes out. Guesses
 * spread over many addresses pass that limit, so the checks in progress are
 * bounded for the whole site too (`siteLimit`, one per processor: more at
 * once only share the processors). Past either limit a log-on is refused at
 * once without a check: a right log-on then waits at most for the checks in
 * progress, never for a whole storm's, and the host's threads stay free for
 * every other page. Larger storms are a front end's to limit.
 *
 * Threads: any; one lock, held for the table operation only.
 */
#ifndef MERVANE_WEB_FRAME_LOGON_GATE_H
#define MERVANE_WEB_FRAME_LOGON_GATE_H

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace webframe {

// A failed log-on is answered this much later, whatever the reason.
constexpr std::chrono::milliseconds kFailedLogonDelay{2000};
// The log-ons one client address may have in progress at once.
constexpr unsigned kLogonsPerAddress = 8;
// The password checks in progress at once for the whole site.
inline unsigned LogonChecksPerSite() {
    return std::max(2u, std::thread::hardware_concurrency());
}
// The refusals past those limits (Error page messages).
constexpr const char* kTooManyLogons =
    "Too many log-ons from your address are in progress.  Please wait a moment and try again.";
constexpr const char* kLogonsBusy =
    "Too many log-ons are in progress.  Please wait a moment and try again.";

class LogonGate {
  public:
    using Clock = std::chrono::steady_clock;

    LogonGate(unsigned limit, std::chrono::milliseconds hold, unsigned siteLimit)
        : limit_(limit), hold_(hold), siteLimit_(siteLimit) {}

    // nullptr when the address may start a log-on: it then holds a slot,
    // which Leave gives back. Else the refusal to show: kTooManyLogons past
    // the address's limit, kLogonsBusy past the site's.
    const char* Enter(const std::string& address, Clock::time_point now = Clock::now());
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
    const unsigned siteLimit_;
    mutable std::mutex lock_;
    std::map<std::string, Slots> addresses_;
    unsigned checking_ = 0; // the whole site's
    Clock::time_point nextSweep_{};
};

} // namespace webframe

#endif
