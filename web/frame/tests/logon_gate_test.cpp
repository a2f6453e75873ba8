// The log-ons per client address: the limit, slots given back by a right
// log-on at once and by a failed one after the hold, other addresses
// untouched; and the site's bound on the checks in progress.
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "web/frame/logon_gate.h"

namespace {

using webframe::kLogonsBusy;
using webframe::kTooManyLogons;
using webframe::LogonGate;
using namespace std::chrono_literals;

bool admitted(LogonGate& gate, const char* address, LogonGate::Clock::time_point when) {
    return gate.Enter(address, when) == nullptr;
}

TEST(LogonGate, AnAddressHoldsAtMostTheLimitAndFailuresUntilTheirAnswer) {
    LogonGate gate(3, 2000ms, 100);
    const LogonGate::Clock::time_point t0{};
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(admitted(gate, "192.0.2.1", t0)) << i;
    EXPECT_FALSE(admitted(gate, "192.0.2.1", t0));
    // Another address is not slowed by the first one's log-ons.
    EXPECT_TRUE(admitted(gate, "2001:db8::1", t0));
    gate.Leave("2001:db8::1", false, t0);

    // A right log-on gives its slot back at once; failed ones hold theirs
    // until their answer goes out.
    gate.Leave("192.0.2.1", false, t0);
    gate.Leave("192.0.2.1", true, t0);
    gate.Leave("192.0.2.1", true, t0 + 100ms);
    EXPECT_TRUE(admitted(gate, "192.0.2.1", t0 + 1s));
    EXPECT_FALSE(admitted(gate, "192.0.2.1", t0 + 1999ms));
    EXPECT_TRUE(admitted(gate, "192.0.2.1", t0 + 2000ms));
    EXPECT_FALSE(admitted(gate, "192.0.2.1", t0 + 2050ms));
    EXPECT_TRUE(admitted(gate, "192.0.2.1", t0 + 2100ms));

    // A Leave without an Enter changes nothing.
    gate.Leave("198.51.100.7", true, t0);
    gate.Leave("192.0.2.1", false, t0 + 3s);
    gate.Leave("192.0.2.1", false, t0 + 3s);
    gate.Leave("192.0.2.1", false, t0 + 3s);
    gate.Leave("192.0.2.1", false, t0 + 3s);
    // Addresses whose log-ons are all over leave the table.
    EXPECT_TRUE(admitted(gate, "203.0.113.9", t0 + 10s));
    EXPECT_EQ(gate.Addresses(), 1u);
}

TEST(LogonGate, TheSiteChecksAtMostItsLimitAtOnce) {
    LogonGate gate(2, 2000ms, 2);
    const LogonGate::Clock::time_point t0{};
    EXPECT_STREQ(gate.Enter("192.0.2.1", t0), nullptr);
    EXPECT_STREQ(gate.Enter("192.0.2.2", t0), nullptr);
    // Past the site's bound every address is refused, its own limit unused.
    EXPECT_STREQ(gate.Enter("192.0.2.3", t0), kLogonsBusy);
    EXPECT_STREQ(gate.Enter("192.0.2.1", t0), kLogonsBusy);
    EXPECT_EQ(gate.Addresses(), 2u);
    // A failed log-on's held answer costs no check: the site's slot comes
    // back at once, the address's after the hold.
    gate.Leave("192.0.2.1", true, t0);
    EXPECT_STREQ(gate.Enter("192.0.2.1", t0), nullptr);
    EXPECT_STREQ(gate.Enter("192.0.2.1", t0), kTooManyLogons);
    gate.Leave("192.0.2.2", false, t0);
    gate.Leave("192.0.2.1", false, t0);
    EXPECT_STREQ(gate.Enter("192.0.2.3", t0), nullptr);
    EXPECT_STREQ(gate.Enter("192.0.2.4", t0 + 1s), nullptr);
    EXPECT_STREQ(gate.Enter("192.0.2.5", t0 + 1s), kLogonsBusy);
}

} // namespace
