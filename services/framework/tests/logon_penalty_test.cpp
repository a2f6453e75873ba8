// The log-on penalty's rules, on a clock the test gives.
#include "services/framework/logon_penalty.h"

#include <gtest/gtest.h>

namespace {

gate::PenaltySettings small() {
    gate::PenaltySettings settings;
    settings.FreeFailures = 2;
    settings.FirstMs = 1000;
    settings.MaxMs = 4000;
    settings.QueueMs = 10000;
    settings.ForgetMs = 60000;
    settings.MaxAddresses = 3;
    return settings;
}

TEST(LogonPenalty, GrowsBoundedAndSpacesTheChecksOfOneAddressOnly) {
    gate::LogonPenalty penalty(small());
    const uint32_t guesser = 1, other = 2;
    uint64_t now = 1000;
    // The free failures cost nothing.
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(penalty.reserve(guesser, now), 0u) << i;
        penalty.failed(guesser, now);
    }
    // Then the penalty doubles from the first to the bound.
    struct Row {
        uint32_t failures;
        uint64_t ms;
    } rows[] = {{0, 0}, {1, 0}, {2, 1000}, {3, 2000}, {4, 4000}, {5, 4000}, {40, 4000}};
    for (const Row& row : rows)
        EXPECT_EQ(penalty.penaltyMs(row.failures), row.ms) << row.failures;
    // Checks arriving together each get their own slot, a penalty apart,
    // counted from the last failure; past the queue they are refused.
    EXPECT_EQ(penalty.reserve(guesser, now), 1000u);
    EXPECT_EQ(penalty.reserve(guesser, now), 2000u);
    for (uint64_t expected = 3000; expected <= 10000; expected += 1000)
        EXPECT_EQ(penalty.reserve(guesser, now), expected);
    EXPECT_EQ(penalty.reserve(guesser, now), gate::LogonPenalty::kRefused);
    // Another address is never made to wait.
    EXPECT_EQ(penalty.reserve(other, now), 0u);
    // Later failures space the slots wider, up to the bound.
    now += 11000;
    for (int i = 0; i < 5; ++i)
        penalty.failed(guesser, now);
    uint64_t first = penalty.reserve(guesser, now + 4000);
    EXPECT_EQ(first, 0u);
    EXPECT_EQ(penalty.reserve(guesser, now + 4000), 4000u);
}

TEST(LogonPenalty, ARightLogInOrAQuietWhileForgetsAndTheTableIsBounded) {
    gate::LogonPenalty penalty(small());
    for (int i = 0; i < 4; ++i)
        penalty.failed(1, 0);
    EXPECT_GT(penalty.reserve(1, 0), 0u);
    penalty.succeeded(1);
    EXPECT_EQ(penalty.reserve(1, 0), 0u);
    for (int i = 0; i < 4; ++i)
        penalty.failed(1, 0);
    // Within the minute the failures still count: checks are spaced.
    EXPECT_EQ(penalty.reserve(1, 59000), 0u);
    EXPECT_EQ(penalty.reserve(1, 59000), 4000u);
    // A minute without a failure, and no slot pending: forgotten.
    EXPECT_EQ(penalty.reserve(1, 70000), 0u);
    EXPECT_EQ(penalty.addresses(), 0u);
    // Full, the table tracks no new address until old ones are forgotten.
    for (uint32_t address = 10; address < 14; ++address)
        penalty.failed(address, 100000);
    EXPECT_EQ(penalty.addresses(), 3u);
    penalty.failed(20, 200000);
    EXPECT_EQ(penalty.addresses(), 1u);
}

} // namespace
