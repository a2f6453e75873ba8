// The log-ons per client address and the guesses' penalty: the address's
// bounds, the site's bound on the checks in progress, one account's guesses
// spaced while another account of the same address is checked at once, and
// the tables bounded.
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "web/frame/logon_account.h"
#include "web/frame/logon_gate.h"

namespace {

using webframe::kLogonsBusy;
using webframe::kTooManyLogons;
using webframe::LogonGate;
using webframe::LogonLimits;
using namespace std::chrono_literals;

const LogonGate::Clock::time_point t0{};

std::string account(const std::string& typed) {
    return webframe::ResolveLogonName(nullptr, typed).Account;
}

LogonLimits small() {
    LogonLimits limits;
    limits.Checks = 3;
    limits.Held = 4;
    limits.SiteChecks = 100;
    limits.Hold = 2000ms;
    limits.FreeFailures = 2;
    limits.FirstPenalty = 1000ms;
    limits.MaxPenalty = 4000ms;
    limits.Forget = 60s;
    limits.MaxAccounts = 3;
    return limits;
}

TEST(LogonGate, AnAddressChecksAndHoldsAtMostItsBounds) {
    LogonGate gate(small());
    const char* a = "192.0.2.1";
    // Checks in progress: three accounts at once, the fourth refused.
    for (const char* user : {"u1", "u2", "u3"})
        EXPECT_STREQ(gate.Enter(a, user, t0), nullptr) << user;
    EXPECT_STREQ(gate.Enter(a, "u4", t0), kTooManyLogons);
    // Another address is not slowed by the first one's log-ons.
    EXPECT_STREQ(gate.Enter("2001:db8::1", "u1", t0), nullptr);
    gate.Leave("2001:db8::1", "u1", false, t0);
    // Failed answers waiting to go out count apart from checks: once four
    // wait, the address is refused until the first goes out.
    for (const char* user : {"u1", "u2", "u3"})
        gate.Leave(a, user, true, t0);
    EXPECT_STREQ(gate.Enter(a, "u4", t0 + 100ms), nullptr);
    gate.Leave(a, "u4", true, t0 + 100ms);
    EXPECT_STREQ(gate.Enter(a, "u5", t0 + 1s), kTooManyLogons);
    EXPECT_STREQ(gate.Enter(a, "u5", t0 + 2000ms), nullptr);
    gate.Leave(a, "u5", false, t0 + 2000ms);
    // A Leave without an Enter changes nothing; quiet addresses leave the table.
    gate.Leave("198.51.100.7", "u1", true, t0);
    EXPECT_STREQ(gate.Enter("203.0.113.9", "x", t0 + 10s), nullptr);
    EXPECT_EQ(gate.Addresses(), 1u);
}

TEST(LogonGate, GuessesAtOneAccountAreSpacedAndAnotherAccountGetsIn) {
    LogonGate gate(small());
    const char* a = "192.0.2.1";
    struct Row {
        unsigned failures;
        std::chrono::milliseconds penalty;
    } rows[] = {{0, 0ms}, {1, 0ms}, {2, 1000ms}, {3, 2000ms}, {4, 4000ms}, {9, 4000ms}};
    for (const Row& row : rows)
        EXPECT_EQ(gate.Penalty(row.failures), row.penalty) << row.failures;

    // Guesses arriving together: the free ones are checked, checks in
    // progress counting as failures to come; the rest refused at once.
    EXPECT_STREQ(gate.Enter(a, "Victim@example.test", t0), nullptr);
    EXPECT_STREQ(gate.Enter(a, "victim@EXAMPLE.test", t0), nullptr);
    EXPECT_STREQ(gate.Enter(a, account("Any <Victim@example.test>"), t0), kTooManyLogons);
    // The same account in another written form is the same account (the
    // resolution of domains through a server: Webkeeper's tests).
    EXPECT_EQ(account("Any <victim@Example.test>"), "victim@example.test");
    EXPECT_EQ(account("One@x, two@x"), "one@x, two@x");
    gate.Leave(a, "victim@example.test", true, t0);
    gate.Leave(a, "victim@example.test", true, t0);
    // Meanwhile another account of the same address is checked at once.
    EXPECT_STREQ(gate.Enter(a, "owner@example.test", t0), nullptr);
    gate.Leave(a, "owner@example.test", false, t0);

    // From now on one check at a time, each after the penalty.
    EXPECT_STREQ(gate.Enter(a, "victim@example.test", t0 + 999ms), kTooManyLogons);
    EXPECT_STREQ(gate.Enter(a, "victim@example.test", t0 + 1000ms), nullptr);
    EXPECT_STREQ(gate.Enter(a, "victim@example.test", t0 + 1000ms), kTooManyLogons);
    gate.Leave(a, "victim@example.test", true, t0 + 1100ms);
    EXPECT_STREQ(gate.Enter(a, "victim@example.test", t0 + 3000ms), kTooManyLogons);
    EXPECT_STREQ(gate.Enter(a, "victim@example.test", t0 + 3100ms), nullptr);
    // Another address guessing the same account has its own count.
    EXPECT_STREQ(gate.Enter("192.0.2.2", "victim@example.test", t0 + 3100ms), nullptr);
    gate.Leave("192.0.2.2", "victim@example.test", true, t0 + 3100ms);

    // A right log-on of the pair forgets its failures.
    gate.Leave(a, "victim@example.test", false, t0 + 3200ms);
    EXPECT_STREQ(gate.Enter(a, "victim@example.test", t0 + 3200ms), nullptr);
    gate.Leave(a, "victim@example.test", true, t0 + 3200ms);
}

TEST(LogonGate, AQuietWhileForgetsAndThePenaltyTableIsBounded) {
    LogonGate gate(small());
    const char* a = "192.0.2.1";
    for (int i = 0; i < 3; ++i) {
        EXPECT_STREQ(gate.Enter(a, "v", t0 + i * 5s), nullptr) << i;
        gate.Leave(a, "v", true, t0 + i * 5s);
    }
    EXPECT_STREQ(gate.Enter(a, "v", t0 + 11s), kTooManyLogons);
    // A minute without a failure: forgotten.
    EXPECT_STREQ(gate.Enter(a, "v", t0 + 71s), nullptr);
    gate.Leave(a, "v", true, t0 + 71s);
    // Full, the table tracks no new pair (it is checked, uncounted) until
    // old ones are forgotten.
    for (const char* user : {"w", "x"}) {
        EXPECT_STREQ(gate.Enter(a, user, t0 + 80s), nullptr);
        gate.Leave(a, user, true, t0 + 80s);
    }
    EXPECT_EQ(gate.Accounts(), 3u);
    EXPECT_STREQ(gate.Enter(a, "y", t0 + 81s), nullptr);
    gate.Leave(a, "y", true, t0 + 81s);
    EXPECT_EQ(gate.Accounts(), 3u);
    EXPECT_STREQ(gate.Enter(a, "z", t0 + 200s), nullptr);
    EXPECT_EQ(gate.Accounts(), 1u);
}

TEST(LogonGate, TheSiteChecksAtMostItsLimitAtOnce) {
    LogonLimits limits = small();
    limits.SiteChecks = 2;
    LogonGate gate(limits);
    EXPECT_STREQ(gate.Enter("192.0.2.1", "u", t0), nullptr);
    EXPECT_STREQ(gate.Enter("192.0.2.2", "u", t0), nullptr);
    // Past the site's bound every address is refused, its own limit unused.
    EXPECT_STREQ(gate.Enter("192.0.2.3", "u", t0), kLogonsBusy);
    EXPECT_STREQ(gate.Enter("192.0.2.1", "w", t0), kLogonsBusy);
    EXPECT_EQ(gate.Addresses(), 2u);
    // A failed log-on's held answer costs no check: the site's slot comes
    // back at once.
    gate.Leave("192.0.2.1", "u", true, t0);
    EXPECT_STREQ(gate.Enter("192.0.2.1", "w", t0), nullptr);
    gate.Leave("192.0.2.2", "u", false, t0);
    gate.Leave("192.0.2.1", "w", false, t0);
    EXPECT_STREQ(gate.Enter("192.0.2.3", "u", t0), nullptr);
    EXPECT_STREQ(gate.Enter("192.0.2.4", "u", t0 + 1s), nullptr);
    EXPECT_STREQ(gate.Enter("192.0.2.5", "u", t0 + 1s), kLogonsBusy);
}

} // namespace
