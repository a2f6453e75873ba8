// The connection gate's counts and settings, without a server.
#include "services/framework/connection_gate.h"

#include <gtest/gtest.h>

namespace {

using gate::Admission;

TEST(ConnectionCaps, EachCapRefusesOnlyPastItself) {
    gate::ConnectionCaps caps;
    const uint32_t a = 1, b = 2, c = 3;
    // Two per address, three in all.
    struct Step {
        uint32_t address;
        Admission expected;
    } steps[] = {
        {a, Admission::Admit},         {a, Admission::Admit},
        {a, Admission::RefuseAddress}, {b, Admission::Admit},
        {c, Admission::RefuseTotal},   {b, Admission::RefuseTotal}, // the total is checked first
    };
    for (const Step& step : steps)
        EXPECT_EQ(caps.admit(step.address, 2, 3), step.expected) << step.address;
    EXPECT_EQ(caps.total(), 3u);
    caps.release(a);
    EXPECT_EQ(caps.admit(c, 2, 3), Admission::Admit);
    // Given back in full, nothing is left of the addresses.
    for (uint32_t address : {a, b, c})
        caps.release(address);
    EXPECT_EQ(caps.total(), 0u);
    EXPECT_EQ(caps.addresses(), 0u);
    // A refused address leaves no entry behind.
    EXPECT_EQ(caps.admit(a, 0, 3), Admission::RefuseAddress);
    EXPECT_EQ(caps.addresses(), 0u);
}

TEST(ConnectionCaps, RefusalsAreLoggedOncePerAddressPerMinute) {
    gate::ConnectionCaps caps;
    EXPECT_TRUE(caps.refusalLogged(1, 100));
    EXPECT_FALSE(caps.refusalLogged(1, 159));
    EXPECT_TRUE(caps.refusalLogged(2, 159));
    EXPECT_TRUE(caps.refusalLogged(1, 160));
    EXPECT_FALSE(caps.refusalLogged(1, 200));
    // A flood from many addresses: the table is bounded, and makes room
    // again once a window passed.
    gate::ConnectionCaps many;
    int logged = 0;
    for (uint32_t address = 10; address < 20000; ++address)
        logged += many.refusalLogged(address, 1000) ? 1 : 0;
    EXPECT_EQ(logged, 4096);
    EXPECT_FALSE(many.refusalLogged(30000, 1001));
    EXPECT_TRUE(many.refusalLogged(30000, 1060));
}

TEST(ConnectionCaps, TrimmingIsDueOnceTheCountFallsFromItsPeak) {
    gate::ConnectionCaps caps;
    for (uint32_t i = 0; i < 1000; ++i)
        caps.admit(i, 10, 5000);
    EXPECT_FALSE(caps.trimDue(256));
    for (uint32_t i = 0; i < 400; ++i)
        caps.release(i);
    EXPECT_FALSE(caps.trimDue(256)); // 600 left of 1000
    for (uint32_t i = 400; i < 900; ++i)
        caps.release(i);
    EXPECT_TRUE(caps.trimDue(256));
    // The rest of the fall drains: each further drop, then no more.
    for (uint32_t i = 900; i < 950; ++i)
        caps.release(i);
    EXPECT_TRUE(caps.trimDue(256));
    EXPECT_FALSE(caps.trimDue(256));
    EXPECT_FALSE(caps.trimDue(256)); // once per fall
}

TEST(ConnectionGateSettings, DefaultsFillZerosAndCapsStayBelowTheDescriptorLimit) {
    struct Case {
        gate::GateSettings read;
        uint64_t descriptors;
        gate::GateSettings expected;
    } cases[] = {
        {{0, 0, 0, 0}, 0, {60, 180, 1000, 10000}},
        {{5, 7, 20, 30}, 0, {5, 7, 20, 30}},
        {{0, 0, 0, 0}, 1024, {60, 180, 768, 768}},
        {{0, 0, 5000, 8000}, 20000, {60, 180, 5000, 8000}},
        {{0, 0, 9000, 0}, 4096, {60, 180, 3072, 3072}},
        {{0, 0, 0, 0}, 1, {60, 180, 1, 1}},
    };
    for (const Case& c : cases) {
        gate::GateSettings out = gate::ClampSettings(c.read, c.descriptors);
        EXPECT_EQ(out.PreLoginTimeout, c.expected.PreLoginTimeout);
        EXPECT_EQ(out.PreLoginLifetime, c.expected.PreLoginLifetime);
        EXPECT_EQ(out.MaxPerAddress, c.expected.MaxPerAddress) << c.descriptors;
        EXPECT_EQ(out.MaxConnections, c.expected.MaxConnections) << c.descriptors;
    }
}

} // namespace
