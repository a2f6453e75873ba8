/*
 * logon_gate.h - the log-ons in progress, per client address and for the
 * whole site, and the penalty that spaces the guesses of one account.
 *
 * A password check costs tens of milliseconds of processor time on purpose.
 * Unbounded, one address sending hundreds of guesses at once queues every
 * other user's log-on behind its checks for many seconds. So:
 *   - an address may have at most `Checks` passwords checked at a time, and
 *     at most `Held` failed answers waiting for their held-back send (their
 *     memory); the site at most `SiteChecks` checks (one per processor: more
 *     at once only share the processors);
 *   - failures of one account from one address space that pair's checks:
 *     the first `FreeFailures` cost nothing more than the held-back answer (a
 *     user who mistypes is not slowed down); from then on one check at a
 *     time, each no sooner than the penalty after the last failure, the
 *     penalty doubling from `FirstPenalty` to `MaxPenalty`. A right log-on of
 *     the pair forgets its failures; so does a quiet while (`Forget`).
 * Past any of these a log-on is refused at once without a check, so the
 * refusal tells nothing by its time and holds no connection. Guesses at one
 * account thus get a check every few seconds at most, whatever their number,
 * while a right log-on of another account from the same address (users
 * behind one gateway) is checked at once. Larger storms are a front end's to
 * limit. The penalty table holds at most `MaxAccounts` pairs; past that new
 * pairs are not tracked until room is made by forgetting. An account is the
 * mailbox a log-on name resolves to (logon_account.h), so its spellings share
 * one count.
 *
 * Threads: any; one lock, held for the table operation only.
 */
#ifndef MERVANE_WEB_FRAME_LOGON_GATE_H
#define MERVANE_WEB_FRAME_LOGON_GATE_H

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace webframe {

// A failed log-on is answered this much later, whatever the reason.
constexpr std::chrono::milliseconds kFailedLogonDelay{2000};
// The password checks in progress at once for the whole site.
inline unsigned LogonChecksPerSite() {
    return std::max(2u, std::thread::hardware_concurrency());
}
// The refusals past those limits (Error page messages).
constexpr const char* kTooManyLogons =
    "Too many log-ons from your address are in progress.  Please wait a moment and try again.";
constexpr const char* kLogonsBusy =
    "Too many log-ons are in progress.  Please wait a moment and try again.";

struct LogonLimits {
    unsigned Checks = 8; // per address, in progress
    unsigned Held = 32;  // per address, failed answers not yet sent
    unsigned SiteChecks = LogonChecksPerSite();
    std::chrono::milliseconds Hold = kFailedLogonDelay;
    unsigned FreeFailures = 3;
    std::chrono::milliseconds FirstPenalty{1000};
    std::chrono::milliseconds MaxPenalty{16000};
    std::chrono::milliseconds Forget{600000};
    size_t MaxAccounts = 16384;
};

class LogonGate {
  public:
    using Clock = std::chrono::steady_clock;

    explicit LogonGate(LogonLimits limits = {}) : limits_(limits) {}

    // nullptr when address may have account's password checked now: the
    // log-on then holds its slots, which Leave gives back. Else the refusal
    // to show: kLogonsBusy past the site's bound, kTooManyLogons past the
    // address's or while the pair waits out its penalty.
    const char* Enter(const std::string& address, const std::string& account,
                      Clock::time_point now = Clock::now());
    // The log-on was checked; a failed one holds a held answer's slot for
    // the hold time and counts against the pair.
    void Leave(const std::string& address, const std::string& account, bool failed,
               Clock::time_point now = Clock::now());

    // The spacing of a pair's checks after `failures` failures (0 while free).
    std::chrono::milliseconds Penalty(unsigned failures) const;
    // Addresses with a slot taken, pairs with failures counted (tests).
    size_t Addresses() const;
    size_t Accounts() const;

  private:
    struct Slots {
        unsigned checking = 0;
        std::vector<Clock::time_point> heldUntil;
    };
    struct Failures {
        unsigned count = 0;
        unsigned checking = 0;
        Clock::time_point last{};
        Clock::time_point next{}; // no check before
    };
    // Drops the address's holds that are over; TRUE when nothing is left.
    static bool expire(Slots& slots, Clock::time_point now);
    bool forgotten(const Failures& failures, Clock::time_point now) const;
    static std::string pairKey(const std::string& address, const std::string& account);

    const LogonLimits limits_;
    mutable std::mutex lock_;
    std::map<std::string, Slots> addresses_;
    std::map<std::string, Failures> accounts_;
    unsigned checking_ = 0; // the whole site's
    Clock::time_point nextSweep_{};
};

} // namespace webframe

#endif
