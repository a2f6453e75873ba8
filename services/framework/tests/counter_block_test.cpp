// The shared counter-block mechanism: what a reader of the block sees, and the counts without one.
#include "services/framework/counter_block.h"

#include "services/framework/perf_counters.h"
#include "testkit/testkit.h"

#include <cstring>
#include <gtest/gtest.h>

namespace {

constexpr uint64_t kWide = 0x100000002ull;

// The block's bytes from offset, as another process would read them.
template <typename T> T at(const void* view, size_t offset) {
    T value;
    std::memcpy(&value, static_cast<const char*>(view) + offset, sizeof value);
    return value;
}

TEST(CounterBlockMechanism, ReaderSeesTheLayoutAndItsCounts) {
    mvtest::TempRoot root;
    // A block left behind by a run that crashed, full of its counts.
    HANDLE mapping = INVALID_HANDLE_VALUE;
    void* view = CreateSharedArea(&mapping, "Blocktest_COUNTER_BLOCK");
    ASSERT_NE(view, nullptr);
    std::memset(view, 0xEE, 64);

    CounterBlock block(32);
    block.Open(nullptr, "Blocktest_COUNTER_BLOCK", 28);
    EXPECT_EQ(at<uint32_t>(view, 0), 28u);
    for (size_t offset = 4; offset < 32; offset += 4)
        EXPECT_EQ(at<uint32_t>(view, offset), 0u) << "stale count at " << offset;
    EXPECT_EQ(at<uint32_t>(view, 32), 0xEEEEEEEEu) << "past the layout nothing is written";

    // An aligned wide count and one straddling an 8-byte boundary read the same.
    block.AddWide(8, kWide);
    block.AddWide(8, kWide);
    block.AddWide(20, kWide);
    EXPECT_EQ(at<uint64_t>(view, 8), 2 * kWide);
    EXPECT_EQ(at<uint64_t>(view, 20), kWide);

    // A fall below zero stops at zero; a rise past the top wraps.
    struct Case {
        int64_t Delta;
        uint32_t Expected;
    } cases[] = {{1, 1}, {-1, 0}, {-1, 0}, {-5, 0}, {0xFFFFFFFF, 0xFFFFFFFF}, {1, 0}, {3, 3}};
    for (const Case& c : cases) {
        block.Add(4, c.Delta);
        EXPECT_EQ(at<uint32_t>(view, 4), c.Expected) << c.Delta;
    }
    CounterBlock::Values values = block.Snapshot();
    EXPECT_EQ(values.Word(0), 28u);
    EXPECT_EQ(values.Word(4), 3u);
    EXPECT_EQ(values.Wide(8), 2 * kWide);
    EXPECT_EQ(values.Wide(20), kWide);

    // Closed, the counts go on in memory only.
    block.Close();
    block.Add(4, 1);
    EXPECT_EQ(at<uint32_t>(view, 4), 3u);
    EXPECT_EQ(block.Snapshot().Word(4), 4u);

    // Opened again, the counts start over.
    block.Open(nullptr, "Blocktest_COUNTER_BLOCK", 28);
    EXPECT_EQ(block.Snapshot().Word(4), 0u);
    EXPECT_EQ(at<uint64_t>(view, 8), 0u);
    block.Close();
    ReleaseSharedArea(&mapping, &view);
}

TEST(CounterBlockMechanism, CountsWithoutABlock) {
    CounterBlock block(24);
    block.Add(20, 2);
    block.Add(20, -1);
    block.AddWide(12, kWide);
    EXPECT_EQ(block.Snapshot().Word(20), 1u);
    EXPECT_EQ(block.Snapshot().Wide(12), kWide);
    block.Close();
}

} // namespace
